#!/usr/bin/env bash
# One status list's warm cost: the benchmark service (20 profiles of 25 runs) asked ListStatuses
# CALLS times in a row, then in turn the floor, a plain GDBus service (`idle_floor --serve`)
# answering a text as long as the status list; each with the round trip and the service's
# processor time a call. Run it on two quiet cores, pairs of builds in turn.
# Usage: bench/status-loop.sh [BUILD_DIR=build-rel] [CALLS=3000]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build-rel}")"
calls="${2:-3000}"
for p in daemon/corvanta-daemon bench/seed_profiles bench/idle_floor; do
  [ -x "$build/$p" ] || { echo "build first: $build/$p" >&2; exit 1; }
done
. "$here/../scripts/lib/private-bus.sh"
start_throwaway_home
start_benchmark_service "$build"
daemon=(ch.quillfern.corvanta.daemon /ch/quillfern/corvanta/daemon ch.quillfern.corvanta.daemon ListStatuses)
floor=(ch.quillfern.corvanta.bench.IdleFloor /ch/quillfern/corvanta/bench/IdleFloor ch.quillfern.corvanta.bench.IdleFloor Ask)
answer_bytes="$(gdbus call --session --dest "${daemon[0]}" --object-path "${daemon[1]}" --method "${daemon[2]}.${daemon[3]}" | wc -c)"
"$build/bench/idle_floor" --serve "$answer_bytes" > /dev/null 2>&1 &
floor_service=$!
pids+=("$floor_service")
until gdbus call --session --dest "${floor[0]}" --object-path "${floor[1]}" --method "${floor[2]}.${floor[3]}" > /dev/null 2>&1; do
  sleep 0.05
done
# A first round warms both; only the second is printed.
"$build/bench/idle_floor" --loop 300 "$daemon_pid" "${daemon[@]}" > /dev/null
"$build/bench/idle_floor" --loop "$calls" "$daemon_pid" "${daemon[@]}"
"$build/bench/idle_floor" --loop "$calls" "$floor_service" "${floor[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
