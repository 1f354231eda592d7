#!/usr/bin/env bash
# Runs a test program that is to fail only its leak check, and passes when it did: every test
# passed, the program still ended with a failure, and its output holds each given text (fixed
# strings, in any order). The program's output is printed either way.
# Usage: tests/gui/expect-leak-report.sh TEXT... -- COMMAND [ARG...]
set -uo pipefail

expected=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  expected+=("$1")
  shift
done
if [ $# -lt 2 ]; then
  echo "usage: $0 TEXT... -- COMMAND [ARG...]" >&2
  exit 2
fi
shift

output="$("$@" 2>&1)"
status=$?
printf '%s\n' "$output"

failed=0
if [ "$status" = 0 ]; then
  echo "expect-leak-report.sh: the program ended without a failure; the leak check was to fail it" >&2
  failed=1
fi
for text in "[  PASSED  ]" "ERROR: LeakSanitizer: detected memory leaks" "${expected[@]}"; do
  if ! grep -qF -- "$text" <<<"$output"; then
    echo "expect-leak-report.sh: not in the output: $text" >&2
    failed=1
  fi
done
if grep -qF -- "[  FAILED  ]" <<<"$output"; then
  echo "expect-leak-report.sh: a test failed; only the leak check was to fail" >&2
  failed=1
fi
exit "$failed"
