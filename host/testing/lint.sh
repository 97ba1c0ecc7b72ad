#!/usr/bin/env bash
# The tree's naming check: clang-tidy's identifier-naming over every .cpp of the
# tree (a header is checked through the files that include it, with the
# .clang-tidy nearest to it), and the one rule clang-tidy cannot say: constants
# carry no k prefix. Prints each offending name once; exits 1 when there is one.
# Usage: lint.sh BUILD-DIR [FILE-REGEX]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:?usage: lint.sh BUILD-DIR [FILE-REGEX]}"
jobs="${ZEM_JOBS:-$(nproc)}"
quoted_root=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
filter="${2:-^$quoted_root/(?!build[^/]*/|\.cache/).*\.cpp\$}"

status=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run-clang-tidy-19 -p "$build" -j "$jobs" -quiet \
  -warnings-as-errors='readability-identifier-naming' -source-filter "$filter" >"$out" 2>&1 || status=1
# A header's warning comes once per file that includes it.
grep -E '(warning|error): ' "$out" | sort -u || true
if [ $status -ne 0 ] && ! grep -qE '(warning|error): ' "$out"; then
  cat "$out" >&2   # clang-tidy itself failed: show why
fi
if git -C "$root" grep -nE '\b(constexpr|const)\b[^=;(]*\bk[A-Z][A-Za-z0-9]*\s*(=|\{|\[)' -- '*.h' '*.cpp' '*.in'; then
  echo "lint: constants are lowerCamel with no k prefix" >&2
  status=1
fi
[ $status -eq 0 ] && echo "lint: every name follows the convention"
exit $status
