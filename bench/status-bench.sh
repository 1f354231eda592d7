#!/usr/bin/env bash
# Measures what the tray and the dashboard poll: ListStatuses and ListRecentActivity(500) round
# trips to a real corvanta-daemon on a private bus, with 50 profiles of 10,000 runs each; then the
# service's context switches (all its threads) over 60 s of idling with nothing due. Runs with a
# throw-away home folder and a notify-send stand-in.
# Usage: bench/status-bench.sh [BUILD_DIR] [CALLS] [IDLE_SECONDS]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/private-bus.sh"
build="${1:-build}"
calls="${2:-200}"
idle="${3:-60}"
daemon="$build/daemon/corvanta-daemon"
bench="$build/bench/status_bench"
seed="$build/bench/seed_profiles"
[ -x "$daemon" ] && [ -x "$bench" ] && [ -x "$seed" ] || { echo "build first: $daemon, $bench, $seed" >&2; exit 1; }

# The health check at start notifies through the stand-in, never the desktop's own tool.
start_throwaway_home

start=$(date +%s%N)
"$seed" 50 10000
echo "seeded 50 profiles x 10000 runs in $(( ($(date +%s%N) - start) / 1000000 )) ms"

start_daemon "$daemon"

"$bench" measure "$calls"

# Context switches of every thread of the service, voluntary and involuntary.
switches() {
  cat /proc/"$daemon_pid"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ {v += $2} /^nonvoluntary_ctxt_switches/ {n += $2} END {print v, n}'
}
sleep 2  # let the calls' threads end
read -r v0 n0 < <(switches)
threads=$(ls /proc/"$daemon_pid"/task | wc -l)
sleep "$idle"
read -r v1 n1 < <(switches)
echo "idle ${idle} s with ${threads} threads: $((v1 - v0)) voluntary, $((n1 - n0)) involuntary context switches"
