#!/usr/bin/env bash
# Runs a command on a virtual X server of its own (one screen of 1280x800, 24 bits), the way each
# widget test case runs under CTest. Xvfb picks a free display number itself and reports it
# (-displayfd), so cases started side by side never race for a number or share a server.
# Usage: tests/gui/run-with-display.sh COMMAND [ARG...]
set -euo pipefail

work="$(mktemp -d)"
xvfb_pid=""
stop() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
# The display number arrives once the server accepts connections; nothing when it failed to start.
display=""
read -r display < "$work/display" || true
if [ -z "$display" ]; then
  echo "run-with-display.sh: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
"$@"
