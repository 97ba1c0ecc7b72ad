#!/usr/bin/env python3
"""skips.py against CTest JUnit files of a run with and without skips."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "skips.py")


def case(name, output, skipped):
    mark = '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>' if skipped else ""
    status = "notrun" if skipped else "run"
    return f'<testcase name="{name}" status="{status}">{mark}<system-out>{output}</system-out></testcase>'


def gtest_skip(name, reason):
    return (f"[ RUN      ] {name}\n/src/x_test.cpp:12: Skipped\n{reason}\n"
            f"[  SKIPPED ] {name} (0 ms)\n[  SKIPPED ] 1 test, listed below:\n")


PASSED = case("Net.Passes", "[ RUN      ] Net.Passes\n[       OK ] Net.Passes (0 ms)\n", False)
SOAK = case("Package.Huge", gtest_skip("Package.Huge", "set ZEM_SOAK=1 to run"), True)
TOOL = case("Reader.AgainstW3m", gtest_skip("Reader.AgainstW3m", "w3m is not installed"), True)


class Skips(unittest.TestCase):
    def run_on(self, cases, ci):
        with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
            f.write(f'<?xml version="1.0"?><testsuite>{"".join(cases)}</testsuite>')
        env = dict(os.environ)
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        try:
            return subprocess.run([sys.executable, SCRIPT, f.name], env=env, capture_output=True, text=True)
        finally:
            os.unlink(f.name)

    def test_the_run_stands_or_fails(self):
        rows = [
            # cases, under CI, exit status, lines that must be printed
            ([PASSED], True, 0, []),
            ([PASSED, SOAK], True, 0, ["Package.Huge: set ZEM_SOAK=1 to run"]),
            ([PASSED, TOOL], False, 0, ["Reader.AgainstW3m: w3m is not installed"]),
            ([PASSED, TOOL, SOAK], True, 1, ["Reader.AgainstW3m: w3m is not installed", "other than ZEM_SOAK"]),
        ]
        for cases, ci, status, lines in rows:
            with self.subTest(cases=len(cases), ci=ci):
                got = self.run_on(cases, ci)
                self.assertEqual(got.returncode, status, got.stdout + got.stderr)
                for line in lines:
                    self.assertIn(line, got.stdout + got.stderr)

    def test_an_unreadable_file_is_an_error(self):
        got = subprocess.run([sys.executable, SCRIPT, "/nonexistent/junit.xml"], capture_output=True, text=True)
        self.assertEqual(got.returncode, 2)


if __name__ == "__main__":
    unittest.main()
