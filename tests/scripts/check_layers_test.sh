#!/usr/bin/env bash
# Runs scripts/check-layers.sh on small made-up trees: a tree that keeps the rules passes, and each
# kind of offending include fails with its file and line named.
# Usage: tests/scripts/check_layers_test.sh [CHECK_LAYERS_SCRIPT]
set -euo pipefail
check="${1:-$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A tree that keeps every rule: the link uses GIO and its own headers, the pages use the toolkit.
make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"/{core/base,core/model,glib,daemon,gui/link,gui/pages,gui/widgets,gui/app}
  cd "$work/tree"
  echo '#pragma once' > core/base/text.hpp
  printf '#pragma once\n#include "core/base/text.hpp"\n' > core/model/profile.hpp
  printf '#pragma once\n#include "core/base/text.hpp"\n' > glib/glib_ptr.hpp
  printf '#include "core/model/profile.hpp"\n#include "glib/glib_ptr.hpp"\n' > daemon/main.cpp
  printf '#pragma once\n#include <gio/gio.h>\n#include "glib/glib_ptr.hpp"\n' > gui/link/dbus_client.hpp
  printf '#include "gui/link/dbus_client.hpp"\n\n#include <string>\n\n#include "core/model/profile.hpp"\n' \
    > gui/link/dbus_client.cpp
  printf '#pragma once\n#include <adwaita.h>\n#include <gtk/gtk.h>\n' > gui/widgets/util.hpp
  printf '#include <gtk/gtk.h>\n#include "gui/link/dbus_client.hpp"\n#include "gui/widgets/util.hpp"\n' \
    > gui/pages/dashboard.cpp
  printf '#include "gui/overview/dashboard.hpp"\n' > gui/app/window.cpp
  cd - > /dev/null
}

# expect_pass NAME | expect_fail NAME PATTERN: runs the check on the tree as it is now.
expect_pass() {
  if ! out="$(bash "$check" "$work/tree" 2>&1)"; then
    echo "FAIL $1: the check refused a tree that keeps the rules:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
expect_fail() {
  if out="$(bash "$check" "$work/tree" 2>&1)"; then
    echo "FAIL $1: the check passed" >&2
    failures=$((failures + 1))
  elif ! grep -qF -- "$2" <<< "$out"; then
    echo "FAIL $1: no line with '$2' in:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
# add_line FILE TEXT: appends TEXT as the file's last line.
add_line() { echo "$2" >> "$work/tree/$1"; }

make_tree
expect_pass "a tree that keeps the rules"

make_tree
add_line core/base/text.hpp '#include "core/model/profile.hpp"'
expect_fail "an include of a higher chapter" "core/base/text.hpp:2: includes a higher chapter"

make_tree
add_line daemon/main.cpp '#include "gui/link/dbus_client.hpp"'
expect_fail "the service including the desktop program" \
  "daemon/main.cpp:3: the service and the desktop program never include each other"

make_tree
add_line gui/link/dbus_client.cpp '#include <gtk/gtk.h>'
expect_fail "gtk in the link" "gui/link/dbus_client.cpp:6: gui/link/ includes no toolkit header: <gtk/gtk.h>"

make_tree
add_line gui/link/dbus_client.hpp '#include <adwaita.h>'
expect_fail "libadwaita in the link" "gui/link/dbus_client.hpp:4: gui/link/ includes no toolkit header: <adwaita.h>"

for folder in app pages widgets compat profiles restore tray desktop; do
  make_tree
  add_line gui/link/dbus_client.cpp "#include \"gui/$folder/some.hpp\""
  expect_fail "gui/$folder in the link" "gui/link/dbus_client.cpp:6: gui/link/ includes no widget code: gui/$folder/some.hpp"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
