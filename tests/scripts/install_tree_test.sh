#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the tree holds both programs, the applications-menu
# entry naming the installed program and its icon, and the icon in every hicolor size; the entry
# passes desktop-file-validate. Usage: install_tree_test.sh <build folder>
set -euo pipefail
build="$1"

prefix="$(mktemp -d)/prefix with blank"
trap 'rm -rf -- "$(dirname "$prefix")"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "Installed files:"
(cd "$prefix" && find . -type f | sort)

fail=0
expect_file() {
  if [ ! -f "$prefix/$1" ]; then
    echo "missing: $1" >&2
    fail=1
  fi
}
entry=share/applications/ch.quillfern.corvanta.desktop
expect_file bin/corvanta
expect_file bin/corvanta-daemon
expect_file "$entry"
for size in 16 22 24 32 48 64 128 256 512; do
  expect_file "share/icons/hicolor/${size}x${size}/apps/ch.quillfern.corvanta.png"
done
expect_file share/icons/hicolor/scalable/apps/ch.quillfern.corvanta.svg
expect_file share/icons/hicolor/symbolic/apps/ch.quillfern.corvanta-symbolic.svg
[ "$fail" = 0 ] || exit 1

# The entry starts the program of this prefix (quoted: the prefix holds a blank) by its icon name.
grep -qxF "Exec=\"$prefix/bin/corvanta\"" "$prefix/$entry" || { echo "Exec does not name $prefix/bin/corvanta" >&2; exit 1; }
grep -qxF "Icon=ch.quillfern.corvanta" "$prefix/$entry" || { echo "Icon is not the application id" >&2; exit 1; }
for code in de fr it; do
  grep -q "^Comment\[$code\]=" "$prefix/$entry" || { echo "no Comment[$code]" >&2; exit 1; }
  grep -q "^Name\[$code\]=" "$prefix/$entry" || { echo "no Name[$code]" >&2; exit 1; }
done

if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "desktop-file-validate is missing (scripts/deps.sh test installs desktop-file-utils)" >&2
  exit 1
fi
# Hints are advice; errors and warnings fail.
report="$(desktop-file-validate --no-hints "$prefix/$entry" 2>&1)" || { echo "$report" >&2; exit 1; }
if [ -n "$report" ]; then
  echo "$report" >&2
  exit 1
fi
echo "desktop-file-validate: $entry passes"
