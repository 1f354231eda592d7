#!/usr/bin/env bash
# Runs scripts/check-layers.sh on small made-up trees: a tree that keeps the rules passes, and each
# kind of offending include fails with its file and line named.
# Usage: tests/scripts/check_layers_test.sh [CHECK_LAYERS_SCRIPT]
set -euo pipefail
check="${1:-$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A tree that keeps every rule: the link uses GIO and its own headers, the pages use the toolkit and
# the chapters below them, the window includes the pages.
make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"/{core/base,core/model,glib,daemon,gui/link,gui/desktop,gui/compat,gui/widgets,gui/state}
  mkdir -p "$work/tree"/{gui/overview,gui/log,gui/tray,gui/app}
  cd "$work/tree"
  echo '#pragma once' > core/base/text.hpp
  printf '#pragma once\n#include "core/base/text.hpp"\n' > core/model/profile.hpp
  printf '#pragma once\n#include "core/base/text.hpp"\n' > glib/glib_ptr.hpp
  printf '#include "core/model/profile.hpp"\n#include "glib/glib_ptr.hpp"\n' > daemon/main.cpp
  printf '#pragma once\n#include <gio/gio.h>\n#include "glib/glib_ptr.hpp"\n' > gui/link/dbus_client.hpp
  printf '#include "gui/link/dbus_client.hpp"\n\n#include <string>\n\n#include "core/model/profile.hpp"\n' \
    > gui/link/dbus_client.cpp
  printf '#pragma once\n#include <adwaita.h>\n#include <gtk/gtk.h>\n' > gui/widgets/util.hpp
  printf '#pragma once\n#include <gtk/gtk.h>\n' > gui/desktop/icons.hpp
  printf '#pragma once\n#include "gui/desktop/icons.hpp"\n' > gui/compat/adw12.hpp
  printf '#pragma once\n#include "gui/compat/adw12.hpp"\n' > gui/widgets/main_window.hpp
  printf '#pragma once\n#include "gui/widgets/main_window.hpp"\n' > gui/state/status_poll.hpp
  printf '#include "gui/state/status_poll.hpp"\n' > gui/state/status_poll.cpp
  printf '#pragma once\n' > gui/overview/dashboard.hpp
  printf '#include <gtk/gtk.h>\n#include "gui/link/dbus_client.hpp"\n#include "gui/widgets/util.hpp"\n' \
    > gui/overview/dashboard.cpp
  printf '#include "gui/state/status_poll.hpp"\n' > gui/log/logs.cpp
  printf '#pragma once\n' > gui/tray/tray.hpp
  printf '#include "gui/overview/dashboard.hpp"\n#include "gui/tray/tray.hpp"\n' > gui/tray/tray.cpp
  printf '#pragma once\n' > gui/app/window.hpp
  printf '#include "gui/app/window.hpp"\n#include "gui/overview/dashboard.hpp"\n#include "gui/tray/tray.hpp"\n' \
    > gui/app/window.cpp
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

make_tree
add_line gui/log/logs.cpp '#include "gui/overview/dashboard.hpp"'
expect_fail "a page including another page" \
  "gui/log/logs.cpp:2: a page never includes another page: gui/overview/dashboard.hpp"

make_tree
add_line gui/widgets/util.hpp '#include "gui/overview/dashboard.hpp"'
expect_fail "gui/widgets including a page" "gui/widgets/util.hpp:4: gui/widgets/ includes no page: gui/overview/dashboard.hpp"

for file in gui/state/status_poll.cpp gui/overview/dashboard.cpp gui/tray/tray.cpp gui/widgets/util.hpp; do
  make_tree
  add_line "$file" '#include "gui/app/window.hpp"'
  line="$(wc -l < "$work/tree/$file")"
  expect_fail "$file including the window" \
    "$file:$line: only gui/app/ includes the window; use gui/widgets/main_window.hpp: gui/app/window.hpp"
done

make_tree
add_line gui/state/status_poll.cpp '#include "gui/overview/dashboard.hpp"'
expect_fail "shared state including a page" \
  "gui/state/status_poll.cpp:2: includes a higher chapter of gui/: gui/overview/dashboard.hpp"

make_tree
add_line gui/overview/dashboard.cpp '#include "gui/tray/tray.hpp"'
expect_fail "a page including the tray" "gui/overview/dashboard.cpp:4: includes a higher chapter of gui/: gui/tray/tray.hpp"

make_tree
add_line gui/desktop/icons.hpp '#include "gui/compat/adw12.hpp"'
expect_fail "the desktop chapter including compat" \
  "gui/desktop/icons.hpp:3: includes a higher chapter of gui/: gui/compat/adw12.hpp"

make_tree
mkdir -p "$work/tree/gui/pages"
echo '#pragma once' > "$work/tree/gui/pages/old.hpp"
expect_fail "a folder outside the chapters of gui/" "gui/pages/old.hpp: lies outside every chapter of gui/"

make_tree
add_line gui/state/status_poll.cpp '#include "gui/state/toasts.hpp"'
printf '#pragma once\n' > "$work/tree/gui/state/toasts.hpp"
printf '#include "gui/state/toasts.hpp"\n#include "gui/state/status_poll.hpp"\n' > "$work/tree/gui/state/toasts.cpp"
expect_fail "two modules that need each other" \
  "gui/state/status_poll.cpp:2 includes gui/state/toasts.hpp and gui/state/toasts.cpp:2 includes gui/state/status_poll.hpp: two modules need each other"

# No pair is let through by name: two widget modules that need each other fail like any other.
make_tree
printf '#pragma once\n' > "$work/tree/gui/widgets/message.hpp"
printf '#include "gui/widgets/message.hpp"\n#include "gui/widgets/util.hpp"\n' > "$work/tree/gui/widgets/message.cpp"
printf '#include "gui/widgets/util.hpp"\n#include "gui/widgets/message.hpp"\n' > "$work/tree/gui/widgets/util.cpp"
expect_fail "two widget modules that need each other" \
  "gui/widgets/message.cpp:2 includes gui/widgets/util.hpp and gui/widgets/util.cpp:2 includes gui/widgets/message.hpp: two modules need each other"

# Two headers of one chapter that include each other.
make_tree
add_line gui/state/status_poll.hpp '#include "gui/state/backup_actions.hpp"'
printf '#pragma once\n#include "gui/state/status_poll.hpp"\n' > "$work/tree/gui/state/backup_actions.hpp"
expect_fail "two headers that include each other" \
  "gui/state/backup_actions.hpp:2 includes gui/state/status_poll.hpp and gui/state/status_poll.hpp:3 includes gui/state/backup_actions.hpp: two modules need each other"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
