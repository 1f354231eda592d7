#!/usr/bin/env bash
# Checks that the C++ lines a change touches follow .clang-format. Only changed lines are checked:
# older code that deviates is left alone until someone changes it.
#
# Which change: the commits of this branch and the working tree (uncommitted and untracked files
# included), measured from
#   - the merge base with origin/main (or with main when there is no origin/main), on a branch
#     that has commits of its own;
#   - otherwise (HEAD is main itself, as in CI's clean clone, or there is no main) the last commit:
#     HEAD~1. A merge commit brings changes that were checked on their branch, so then only the
#     working tree is checked; so it is too when HEAD~1 is missing (a shallow clone of depth 1).
# CORVANTA_FORMAT_BASE=<commit> sets the base by hand.
#
# Usage: scripts/check-format.sh [ROOT]     Exits 1 and shows how each offending place should read.
# To fix them: the same diff into `clang-format-diff -p1 -i` (see the end of this script).
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

command -v clang-format > /dev/null || { echo "clang-format is missing: scripts/deps.sh test" >&2; exit 1; }
command -v clang-format-diff > /dev/null || { echo "clang-format-diff is missing: scripts/deps.sh test" >&2; exit 1; }
if ! git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  echo "Format check: not a git checkout, nothing to compare with; skipped."
  exit 0
fi

base="${CORVANTA_FORMAT_BASE:-}"
head="$(git rev-parse -q --verify HEAD || true)"
if [ -z "$base" ] && [ -n "$head" ]; then
  for main in origin/main main; do
    git rev-parse -q --verify "$main^{commit}" > /dev/null || continue
    fork="$(git merge-base HEAD "$main" || true)"
    [ -n "$fork" ] && [ "$fork" != "$head" ] && base="$fork"
    break
  done
fi
if [ -z "$base" ] && [ -n "$head" ]; then
  if git rev-parse -q --verify "HEAD^2" > /dev/null; then
    base="$head"  # a merge commit: the working tree only
  else
    base="$(git rev-parse -q --verify "HEAD~1" || echo "$head")"
  fi
fi
[ -n "$base" ] || { echo "Format check: no commit yet; skipped."; exit 0; }

# C++ sources of the project; generated and third-party folders have none.
cxx='\.(cpp|hpp|h)$'

# The change as one unified diff without context: tracked files against the base (renames kept as
# such, so a moved file counts only with its edited lines), then every untracked source whole.
change="$(mktemp)"
trap 'rm -f "$change"' EXIT
git diff -M -U0 --no-color --diff-filter=ACMR "$base" -- . > "$change"
while IFS= read -r file; do
  git diff --no-index -U0 --no-color -- /dev/null "$file" >> "$change" || true
done < <(git ls-files --others --exclude-standard | grep -E "$cxx" || true)

wrong="$(clang-format-diff -p1 -sort-includes -binary clang-format -regex '.*\.(cpp|hpp|h)' < "$change")"
if [ -n "$wrong" ]; then
  echo "$wrong"
  echo "Format check: the lines above (changed since ${base:0:12}) do not follow .clang-format." >&2
  echo "Reformat just them: git diff -U0 ${base:0:12} | clang-format-diff -p1 -sort-includes -i" >&2
  exit 1
fi
echo "Format check: every changed C++ line follows .clang-format (changes since ${base:0:12})."
