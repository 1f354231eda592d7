#!/usr/bin/env bash
# Installs what is missing, builds Corvanta and starts the service on the session bus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTA_BUILD_TESTS=OFF
cmake --build build

daemon=build/daemon/corvanta-daemon
# The programs of a build tree find their catalogues through this development variable.
export CORVANTA_DEV_I18N_DIR="$PWD/build/dev/i18n"
bus_socket="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/bus"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "$bus_socket" ]; then
  # No session bus (a console or remote shell): give the service a session bus of its own.
  echo "No D-Bus session bus found; starting one for corvanta-daemon."
  exec dbus-run-session -- "$daemon"
fi
exec "$daemon"
