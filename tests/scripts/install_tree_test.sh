#!/usr/bin/env bash
# `cmake --install` into two temporary prefixes that are not on PATH, a plain one and one with a
# blank: each tree holds both programs, the applications-menu entry naming the installed program
# and its icon, and the icon in every hicolor size; the entry passes desktop-file-validate and GLib
# loads it by its id (GDesktopAppInfo, as menus and gtk-launch do); the installed program, started
# with nothing of the build on PATH, starts the service program installed beside it, and its window
# carries the class the entry names.
# Runs on a display of its own: tests/gui/run-with-display.sh bash install_tree_test.sh BUILD PROBE
# (PROBE: the build's tests/helpers/desktop_entry_probe).
set -euo pipefail
build="$1"
probe="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/lib/private-bus.sh
source "$root/scripts/lib/private-bus.sh"

if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "desktop-file-validate is missing (scripts/deps.sh test installs desktop-file-utils)" >&2
  exit 1
fi
if ! command -v xwininfo >/dev/null 2>&1; then
  echo "xwininfo is missing (scripts/deps.sh test installs x11-utils)" >&2
  exit 1
fi

# A private bus, a home of its own and the test stand-ins (systemctl among them) first on PATH;
# PATH then holds the stand-ins and the system's folders only, so nothing of the build or of a
# prefix can be found there.
start_throwaway_home
export PATH="$root/tests/fakes/bin:/usr/bin:/bin"
export XDG_DATA_DIRS="/nonexistent"
unset CORVANTA_DEV_I18N_DIR
if command -v corvanta-daemon >/dev/null 2>&1; then
  echo "corvanta-daemon is on PATH ($(command -v corvanta-daemon)): the test cannot tell where it was found" >&2
  exit 1
fi

entry=share/applications/ch.quillfern.corvanta.desktop
entry_id=ch.quillfern.corvanta.desktop

# Reads KEY from the probe's output in "$1".
probed() { sed -n "s/^$2=//p" <<<"$1"; }

# Waits (up to 30 s) until the service's bus name has an owner; prints the owner's process id.
service_pid() {
  local reply
  for _ in $(seq 300); do
    if reply="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID ch.quillfern.corvanta.daemon 2>/dev/null)"; then
      sed -E 's/^\(uint32 ([0-9]+),\)$/\1/' <<<"$reply"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

check_prefix() {
  local prefix="$1" fail=0
  echo "== prefix: $prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  (cd "$prefix" && find . -type f | sort)

  expect_file() {
    if [ ! -f "$prefix/$1" ]; then
      echo "missing: $1" >&2
      fail=1
    fi
  }
  expect_file bin/corvanta
  expect_file bin/corvanta-daemon
  expect_file "$entry"
  for size in 16 22 24 32 48 64 128 256 512; do
    expect_file "share/icons/hicolor/${size}x${size}/apps/ch.quillfern.corvanta.png"
  done
  expect_file share/icons/hicolor/scalable/apps/ch.quillfern.corvanta.svg
  expect_file share/icons/hicolor/symbolic/apps/ch.quillfern.corvanta-symbolic.svg
  [ "$fail" = 0 ] || return 1

  # Exec is a command line (quoted when the prefix holds a blank); TryExec a plain file name.
  local exec_line="Exec=$prefix/bin/corvanta"
  case "$prefix" in *" "*) exec_line="Exec=\"$prefix/bin/corvanta\"" ;; esac
  grep -qxF "$exec_line" "$prefix/$entry" || { echo "no line $exec_line" >&2; return 1; }
  grep -qxF "TryExec=$prefix/bin/corvanta" "$prefix/$entry" || { echo "TryExec is not $prefix/bin/corvanta" >&2; return 1; }
  grep -qxF "Icon=ch.quillfern.corvanta" "$prefix/$entry" || { echo "Icon is not the application id" >&2; return 1; }
  for code in de fr it; do
    grep -q "^Comment\[$code\]=" "$prefix/$entry" || { echo "no Comment[$code]" >&2; return 1; }
    grep -q "^Name\[$code\]=" "$prefix/$entry" || { echo "no Name[$code]" >&2; return 1; }
  done

  # Hints are advice; errors and warnings fail.
  local report
  report="$(desktop-file-validate --no-hints "$prefix/$entry" 2>&1)" || { echo "$report" >&2; return 1; }
  if [ -n "$report" ]; then
    echo "$report" >&2
    return 1
  fi
  echo "desktop-file-validate: $entry passes"

  # GLib finds the entry by its id under the prefix's data folder and keeps it (its TryExec names
  # an existing program), and starts the installed program as a menu does.
  local loaded
  loaded="$(XDG_DATA_HOME="$prefix/share" "$probe" "$entry_id" --launch)" ||
    { echo "GLib does not load or start $prefix/$entry" >&2; return 1; }
  echo "$loaded"
  [ "$(probed "$loaded" commandline)" = "${exec_line#Exec=}" ] || { echo "GLib reads another command line" >&2; return 1; }
  [ "$(probed "$loaded" filename)" = "$prefix/$entry" ] || { echo "GLib loaded another entry" >&2; return 1; }
  local wm_class gui_pid
  wm_class="$(probed "$loaded" startup_wm_class)"
  [ -n "$wm_class" ] || { echo "the entry names no StartupWMClass" >&2; return 1; }
  gui_pid="$(probed "$loaded" pid)"
  pids+=("$gui_pid")
  [ "$(readlink "/proc/$gui_pid/exe")" = "$prefix/bin/corvanta" ] || { echo "GLib started another program" >&2; return 1; }

  # The installed program starts the service program beside it, which PATH does not know.
  local pid
  if ! pid="$(service_pid)"; then
    echo "the installed program did not start the service" >&2
    return 1
  fi
  pids+=("$pid")
  local program
  program="$(readlink "/proc/$pid/exe")"
  echo "service started: $program (process $pid)"
  [ "$program" = "$prefix/bin/corvanta-daemon" ] || { echo "the service started is not the installed one" >&2; return 1; }

  # Its window carries the class the entry names (the window's instance name, as docks match it).
  local found=""
  for _ in $(seq 300); do
    if xwininfo -root -tree 2>/dev/null | grep -qF "(\"$wm_class\" "; then
      found=1
      break
    fi
    sleep 0.1
  done
  [ -n "$found" ] || { echo "no window of class $wm_class:" >&2; xwininfo -root -tree >&2; return 1; }
  echo "window class: $wm_class"

  kill "$gui_pid" "$pid" 2>/dev/null || true
  for p in "$gui_pid" "$pid"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
}

check_prefix "$work/opt/corvanta"
check_prefix "$work/prefix with blank"
echo "install tree: both prefixes pass"
