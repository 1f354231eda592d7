#!/usr/bin/env bash
# Installs what is missing, builds Corvanta, starts the service on the session bus and opens the
# desktop program's window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh run
# A Release build, as a fresh Release build folder makes by default: only what this script runs (the
# two programs, their catalogues and icons), its files joined in batches. scripts/test.sh compiles
# exactly this with warnings failing, so it prints none. The options are given, not left to their
# defaults, so a `build` folder an older version configured is brought to the same.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTA_UNITY=ON -DCORVANTA_BUILD_TESTS=OFF \
  -DCORVANTA_BUILD_BENCH=OFF -DCORVANTA_BUILD_TOOLS=OFF
cmake --build build

daemon=build/daemon/corvanta-daemon
gui=build/gui/corvanta
# The programs of a build tree find their catalogues through this development variable.
export CORVANTA_DEV_I18N_DIR="$PWD/build/dev/i18n"
# The desktop program starts the service itself when it is missing; it looks for it on PATH.
export PATH="$PWD/build/daemon:$PATH"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No graphical session (a console or remote shell): run the service alone.
  echo "No graphical session (DISPLAY or WAYLAND_DISPLAY); starting only corvanta-daemon."
  bus_socket="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/bus"
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "$bus_socket" ]; then
    echo "No D-Bus session bus found; starting one for corvanta-daemon."
    exec dbus-run-session -- "$daemon"
  fi
  exec "$daemon"
fi

bus_socket="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/bus"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "$bus_socket" ]; then
  # A display but no session bus: give both programs a session bus of their own.
  echo "No D-Bus session bus found; starting one for Corvanta."
  exec dbus-run-session -- bash -c '"$1" & daemon_pid=$!; "$2"; kill "$daemon_pid" 2>/dev/null' _ "$daemon" "$gui"
fi
# The service keeps running after the window is closed; it is started here unless it already runs.
if ! gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner ch.quillfern.corvanta.daemon 2>/dev/null | grep -q true; then
  "$daemon" > /dev/null 2>&1 &
fi
exec "$gui"
