#!/usr/bin/env bash
# Measures a backup's start (RunBackup call to reply, every check passing against a loopback
# server that accepts) and the service's CPU time per 1,000 progress lines of the backup client,
# with a real corvanta-daemon on a private bus and the fake backup client as the server. Runs with
# a throw-away home folder; notify-send and nmcli are the stand-ins.
# BENCH_INSTANT_TOOLS=1 puts instant stand-ins (dash scripts that answer at once) in front of the
# client's `version` and of notify-send, so the reply shows the service's own time; the start-up
# of the `version` stand-in, printed first, is then the floor.
# Usage: bench/backup-bench.sh [BUILD_DIR] [STARTS] [LINES]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/private-bus.sh"
build="${1:-build}"
starts="${2:-30}"
lines="${3:-20000}"
here="$(cd "$(dirname "$0")" && pwd)"
daemon="$build/daemon/corvanta-daemon"
bench="$build/bench/backup_bench"
[ -x "$daemon" ] && [ -x "$bench" ] || { echo "build first: $daemon, $bench" >&2; exit 1; }

start_throwaway_home
export CORVANTA_PBS_CLIENT="$here/../tests/fakes/pbs/proxmox-backup-client" CORVANTA_FAKE_PBS_STATE="$work/pbs"
# The connectivity probe and the server: loopback listeners that accept.
python3 - "$work/ports" <<'PY' &
import socket, sys, time
socks = []
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(512); socks.append(s)
open(sys.argv[1], "w").write(" ".join(str(s.getsockname()[1]) for s in socks) + "\n")
while True:
    time.sleep(3600)
PY
pids+=($!)
for _ in $(seq 200); do [ -s "$work/ports" ] && break; sleep 0.01; done
read -r probe_port server_port < "$work/ports"
export CORVANTA_CONNECTIVITY_ADDR="127.0.0.1:$probe_port" CORVANTA_CONNECTIVITY_HOST=localhost
export CORVANTA_SYSFS_ROOT="$work/sysfs"
mkdir -p "$HOME/Documents" "$work/pbs" "$work/sysfs" "$XDG_CONFIG_HOME/corvanta"
# BENCH_LIVE_NOTIFICATION=0 turns the live progress notification off.
if [ "${BENCH_LIVE_NOTIFICATION:-1}" = 0 ]; then
  echo '{"notifications":{"notify_on_backup_progress":false}}' > "$XDG_CONFIG_HOME/corvanta/app-settings.json"
fi
echo hello > "$HOME/Documents/notes.txt"
secret="5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c"
cat > "$work/pbs/server.json" <<JSON
{"host": "127.0.0.1", "port": $server_port,
 "credentials": [{"auth_id": "alice@pbs!nightly", "secret": "$secret"}],
 "datastores": {"store1": {"namespaces": [], "snapshots": []}}}
JSON

if [ "${BENCH_INSTANT_TOOLS:-0}" = 1 ]; then
  mkdir -p "$work/instant"
  printf '#!/bin/sh\necho 1\n' > "$work/instant/notify-send"
  printf '#!/bin/sh\nif [ "$1" = version ]; then echo "client version: 9.9.9"; exit 0; fi\nexec "%s" "$@"\n' \
    "$CORVANTA_PBS_CLIENT" > "$work/instant/proxmox-backup-client"
  chmod +x "$work/instant/notify-send" "$work/instant/proxmox-backup-client"
  export PATH="$work/instant:$PATH" CORVANTA_PBS_CLIENT="$work/instant/proxmox-backup-client"
fi

start_daemon "$daemon"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$server_port" "$HOME/Documents" "$work/pbs" "$daemon_pid" "$starts" "$lines"
