#!/usr/bin/env python3
"""Reports the tests a CTest run skipped, with the reason each gave.

usage: skips.py JUNIT-FILE

CTest's JUnit file (ctest --output-junit) holds every test's output; a test
that called GTEST_SKIP printed its reason after "Skipped". Locally the skips
are listed and the run stands. Under CI=true every tool a test needs is
installed, so a skip for any reason but the soak variable means an oracle
went missing unnoticed: the run fails, naming the tests and why.
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

SOAK_VARIABLE = "ZEM_SOAK"


def skip_reason(output):
    """The text a test gave when it skipped: the lines after the first
    "file:line: Skipped" up to GoogleTest's own "[  SKIPPED ]" line."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if re.search(r": Skipped$", line):
            reason = []
            for rest in lines[i + 1:]:
                if rest.startswith("[  SKIPPED ]"):
                    break
                reason.append(rest.strip())
            return " ".join(r for r in reason if r) or "(no reason given)"
    return "(no reason given)"


def skipped_tests(junit_path):
    """(name, reason) of every test the run skipped, in the file's order."""
    root = ElementTree.parse(junit_path).getroot()
    found = []
    for case in root.iter("testcase"):
        if case.find("skipped") is None:
            continue
        out = case.find("system-out")
        found.append((case.get("name", "?"), skip_reason(out.text if out is not None and out.text else "")))
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: skips.py JUNIT-FILE", file=sys.stderr)
        return 2
    try:
        skips = skipped_tests(argv[1])
    except (OSError, ElementTree.ParseError) as e:
        print(f"skips: cannot read {argv[1]}: {e}", file=sys.stderr)
        return 2
    if not skips:
        return 0
    soak = [(n, r) for n, r in skips if SOAK_VARIABLE in r]
    missing = [(n, r) for n, r in skips if SOAK_VARIABLE not in r]
    print(f"{len(skips)} tests skipped:")
    for name, reason in missing + soak:
        print(f"  {name}: {reason}")
    if os.environ.get("CI") == "true" and missing:
        print(f"CI: {len(missing)} tests skipped for a reason other than {SOAK_VARIABLE}: "
              "what they need must be installed here", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
