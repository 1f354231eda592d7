# Sourced by the benchmark and screenshot scripts. start_private_bus starts a private session bus
# in the folder "$1" and exports its address; it sets bus_pid, which the caller's cleanup kills.
start_private_bus() {
  local dir="$1"
  cat > "$dir/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$dir/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=1 > "$dir/address" 2>/dev/null &
  bus_pid=$!
  for _ in $(seq 200); do [ -s "$dir/address" ] && break; sleep 0.01; done
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$dir/address")"
  export DBUS_SESSION_BUS_ADDRESS
}

# A throw-away world for the scripts that run the real programs: the folder $work with a private
# session bus and a home folder (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR in it), the
# test stand-ins first on PATH (notify-send, systemctl, nmcli; their logs in $work). An EXIT trap
# ends every process listed in `pids` (newest first) and removes $work; a script appends the
# processes it starts to `pids`.
start_throwaway_home() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  work="$(mktemp -d)"
  pids=()
  trap end_throwaway_home EXIT
  start_private_bus "$work"
  pids+=("$bus_pid")
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  export PATH="$root/tests/fakes/bin:$PATH" CORVANTA_FAKE_LOG_DIR="$work/fake-log"
  export CORVANTA_FAKE_NOTIFY_LOG="$work/notify.jsonl"
  mkdir -p "$CORVANTA_FAKE_LOG_DIR"
}

end_throwaway_home() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2> /dev/null || true; done
  # A backup client that the service started outlives it and may still write its state for a
  # moment: try again rather than leave the folder behind.
  for i in 1 2 3 4 5; do
    rm -rf "$work" 2> /dev/null && return 0
    sleep 1
  done
  rm -rf "$work"
}

# Starts the service program "$1" in the throw-away world (its log: $work/daemon.log), sets
# daemon_pid and returns once it serves.
start_daemon() {
  "$1" > "$work/daemon.log" 2>&1 &
  daemon_pid=$!
  pids+=("$daemon_pid")
  until grep -q "Corvanta daemon running" "$work/daemon.log"; do
    kill -0 "$daemon_pid" 2> /dev/null || { cat "$work/daemon.log" >&2; exit 1; }
    sleep 0.01
  done
}

# The world of the desktop program's benchmarks, inside the throw-away home: the fake backup client
# with an empty store, outside probes pointed at loopback, 20 profiles with 25 runs each (500
# activity entries; BENCH_PROFILES=N seeds N profiles instead, 0 none), and the service of the
# build folder "$1" started.
start_benchmark_service() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  export CORVANTA_PBS_CLIENT="$root/tests/fakes/pbs/proxmox-backup-client" CORVANTA_FAKE_PBS_STATE="$work/pbs"
  export CORVANTA_CONNECTIVITY_ADDR=127.0.0.1:9 CORVANTA_CONNECTIVITY_HOST=localhost
  export CORVANTA_RELEASES_API_URL=http://127.0.0.1:9/releases
  mkdir -p "$CORVANTA_FAKE_PBS_STATE"
  echo '{"datastores": {"store1": {"snapshots": []}}}' > "$CORVANTA_FAKE_PBS_STATE/server.json"
  local profiles="${BENCH_PROFILES:-20}"
  [ "$profiles" = 0 ] || "$1/bench/seed_profiles" "$profiles" 25 > /dev/null
  start_daemon "$1/daemon/corvanta-daemon"
}

# The desktop program's benchmarks draw on a private X server. Called first by such a script, with
# the build folder, the programs the script needs (paths below that folder), "--" and the
# script's own arguments: outside that server it checks for xvfb-run and the programs, then runs the
# script again under Xvfb (1280x800, 24 bit) with those arguments; inside, it returns.
rerun_under_xvfb() {
  if [ "${CORVANTA_BENCH_INNER:-}" = 1 ]; then return 0; fi
  local build="$1"
  shift
  command -v xvfb-run > /dev/null || { echo "xvfb-run is missing: scripts/deps.sh test" >&2; exit 1; }
  while [ "$1" != -- ]; do
    [ -x "$build/$1" ] || { echo "build first: $build/$1" >&2; exit 1; }
    shift
  done
  shift
  CORVANTA_BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
}

# The world of a benchmark of the desktop program's pages, inside Xvfb: the throw-away home,
# settings in memory, no accessibility bus, English texts, and the benchmark service of the build
# folder "$1" started.
start_page_benchmark() {
  start_throwaway_home
  export GSETTINGS_BACKEND=memory GTK_A11Y=none LANGUAGE=en
  start_benchmark_service "$1"
}
