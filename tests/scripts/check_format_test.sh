#!/usr/bin/env bash
# Runs scripts/check-format.sh in a made-up repository: old lines that deviate from .clang-format
# are left alone, a badly formatted line of the last commit, of the working tree, of a new untracked
# file or of a branch's commit fails, and a moved file counts only with its edited lines.
# Usage: tests/scripts/check_format_test.sh [REPOSITORY_ROOT]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
git_() { git -C "$work/repo" -c user.name=test -c user.email=test@localhost -c init.defaultBranch=main "$@"; }

make_repo() {
  rm -rf "$work/repo"
  mkdir -p "$work/repo/scripts" "$work/repo/src"
  cp "$root/.clang-format" "$work/repo/"
  cp "$root/scripts/check-format.sh" "$work/repo/scripts/"
  # An old file that deviates: its lines are never checked unless changed.
  printf 'int  old_one( int x ){return x;}\nint old_two() { return 2; }\n' > "$work/repo/src/old.cpp"
  git_ init -q
  git_ add -A
  git_ commit -q -m first
}
check() { bash "$work/repo/scripts/check-format.sh" > "$work/out" 2>&1; }
expect_pass() {
  if check; then echo "ok   $1"; else echo "FAIL $1: the check refused:" >&2; cat "$work/out" >&2; failures=$((failures + 1)); fi
}
expect_fail() {
  if check; then
    echo "FAIL $1: the check passed" >&2
    failures=$((failures + 1))
  elif ! grep -qF -- "$2" "$work/out"; then
    echo "FAIL $1: no '$2' in:" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

make_repo
printf 'int new_one() { return 1; }\n' > "$work/repo/src/new.cpp"
git_ add -A && git_ commit -q -m second
expect_pass "a well formatted last commit beside old deviating lines"

make_repo
printf 'int new_one( ){return 1;}\n' > "$work/repo/src/new.cpp"
git_ add -A && git_ commit -q -m second
expect_fail "a badly formatted line of the last commit" "+++ src/new.cpp"

make_repo
printf 'int old_three( ){return 3;}\n' >> "$work/repo/src/old.cpp"
expect_fail "a badly formatted line in the working tree" "+int old_three() { return 3; }"

make_repo
printf 'int loose( ){return 1;}\n' > "$work/repo/src/loose.hpp"
expect_fail "a new untracked file" "+++ src/loose.hpp"

make_repo
git_ mv src/old.cpp src/moved.cpp
printf 'int old_three() { return 3; }\n' >> "$work/repo/src/moved.cpp"
git_ commit -q -am moved
expect_pass "a moved file with a well formatted edit"

make_repo
git_ checkout -q -b topic
printf 'int topic_one( ){return 1;}\n' > "$work/repo/src/topic.cpp"
git_ add -A && git_ commit -q -m "topic one"
printf 'int topic_two() { return 2; }\n' > "$work/repo/src/topic_two.cpp"
git_ add -A && git_ commit -q -m "topic two"
expect_fail "a branch's earlier commit (measured from the merge base with main)" "+++ src/topic.cpp"

make_repo
git_ checkout -q -b topic
printf 'int topic_one( ){return 1;}\n' > "$work/repo/src/topic.cpp"
git_ add -A && git_ commit -q -m "topic one"
git_ checkout -q main
git_ merge -q --no-ff -m merge topic
expect_pass "a merge commit on main (its branch was checked on its own)"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
