#!/usr/bin/env bash
# Idle cost of the desktop program on its overview, beside its peer, in one run under one Xvfb:
# `corvanta` against a corvanta-daemon on a private bus with 20 profiles and 500 activity entries,
# its tray registered with a stand-in StatusNotifierWatcher (`tray_bench --watcher`; TRAY=0 serves
# none, so the tray never registers and never polls), and Déjà Dup on its first page in the same
# throw-away home. After SETTLE seconds it measures over IDLE seconds, for the program, the service
# and the peer: processor time a minute (user + system of the whole process from /proc/PID/stat,
# threads that ended included, in clock ticks; and of the live threads from their schedstat, in
# nanoseconds), and for the service the method calls it received and the connections they came
# from (dbus-monitor). Goal: at most 30 ms a minute each, with 20 profiles; the peer's is 0.
# Beside them the floor of the polling itself (`idle_floor`): a client that makes the same calls at
# the same times (every 2 s from a thread on a connection of its own, every 15 s six in a row on
# the shared one) and a service that answers each at once with a fixed text, measured alike.
# WATCHER=PATH takes the watcher stand-in from another build (to measure an older program).
# Usage: bench/overview-idle.sh [BUILD_DIR=build-rel] [IDLE_SECONDS=120] [SETTLE_SECONDS=20]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build-rel}")"
idle="${2:-120}"
settle="${3:-20}"
watcher="${WATCHER:-$build/bench/tray_bench}"

. "$here/../scripts/lib/private-bus.sh"
if [ "${CORVANTA_BENCH_INNER:-}" != 1 ]; then
  command -v deja-dup > /dev/null || { echo "needs deja-dup (apt-get install deja-dup)" >&2; exit 1; }
  command -v dbus-monitor > /dev/null || { echo "needs dbus-monitor" >&2; exit 1; }
  [ "${TRAY:-1}" = 0 ] || [ -x "$watcher" ] || { echo "build first: $watcher" >&2; exit 1; }
fi
rerun_under_xvfb "$build" gui/corvanta daemon/corvanta-daemon bench/seed_profiles bench/idle_floor -- "$build" "$idle" "$settle"
start_throwaway_home
export GSETTINGS_BACKEND=memory GTK_A11Y=none LANGUAGE=en
start_benchmark_service "$build"

if [ "${TRAY:-1}" != 0 ]; then
  "$watcher" --watcher &
  pids+=($!)
fi
"$build/gui/corvanta" > "$work/corvanta.log" 2>&1 &
ours=$!
pids+=("$ours")
deja-dup > "$work/deja-dup.log" 2>&1 &
peer=$!
pids+=("$peer")
"$build/bench/idle_floor" --serve > "$work/floor-service.log" 2>&1 &
floor_service=$!
pids+=("$floor_service")
"$build/bench/idle_floor" --poll > "$work/floor-client.log" 2>&1 &
floor_client=$!
pids+=("$floor_client")
sleep "$settle"
for p in "$ours" "$peer" "$daemon_pid" "$floor_service" "$floor_client"; do
  kill -0 "$p" 2> /dev/null || { echo "a program ended early" >&2; cat "$work"/*.log >&2; exit 1; }
done

dbus-monitor --session "type='method_call',destination='ch.quillfern.corvanta.daemon'" > "$work/calls.txt" 2> /dev/null &
pids+=($!)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
live_ns() { cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{s += $1} END {printf "%d\n", s}'; }
declare -A t0 n0
for p in "$ours" "$daemon_pid" "$peer" "$floor_client" "$floor_service"; do
  t0[$p]="$(ticks "$p")"
  n0[$p]="$(live_ns "$p")"
done
sleep "$idle"
hz="$(getconf CLK_TCK)"
row() {
  local name="$1" p="$2"
  awk -v name="$name" -v k="$(($(ticks "$p") - t0[$p]))" -v n="$(($(live_ns "$p") - n0[$p]))" -v hz="$hz" -v t="$idle" \
    'BEGIN {printf "%-16s %10.0f %12.1f\n", name, k * 1000 / hz * 60 / t, n / 1e6 * 60 / t}'
}
echo "idle ${idle} s on the overview after ${settle} s, tray $([ "${TRAY:-1}" = 0 ] && echo "not registered" || echo "registered")"
printf '%-16s %10s %12s\n' program "ms/min" "live ms/min"
row corvanta "$ours"
row corvanta-daemon "$daemon_pid"
row deja-dup "$peer"
row "floor client" "$floor_client"
row "floor service" "$floor_service"
calls="$(grep -c '^method call' "$work/calls.txt" || true)"
senders="$(grep '^method call' "$work/calls.txt" | sed -n 's/.* sender=\([^ ]*\) .*/\1/p' | sort -u | wc -l)"
awk -v c="$calls" -v s="$senders" -v t="$idle" \
  'BEGIN {printf "calls to the service: %.1f a minute from %.1f connections a minute\n", c * 60 / t, s * 60 / t}'
grep '^method call' "$work/calls.txt" | sed -n 's/.* member=\([^ ]*\).*/\1/p' | sort | uniq -c | sort -rn |
  awk -v t="$idle" '{printf "  %-24s %5.1f a minute\n", $2, $1 * 60 / t}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
