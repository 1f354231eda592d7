#!/usr/bin/env bash
# Idle cost of the desktop program on its overview, beside its peer, in one run under one Xvfb:
# `corvanta` against a corvanta-daemon on a private bus with 20 profiles and 500 activity entries,
# its tray registered with a stand-in StatusNotifierWatcher (`tray_bench --watcher`; TRAY=0 serves
# none, so the tray never registers and never polls), and Déjà Dup on its first page in the same
# throw-away home. After SETTLE seconds it measures over IDLE seconds, for the program, the service
# and the peer: processor time a minute (user + system of the whole process from /proc/PID/stat,
# threads that ended included, in clock ticks; and of the live threads from their schedstat, in
# nanoseconds), and for the service the method calls it received and the connections they came
# from (dbus-monitor); with the context switches a minute of the live threads (on a virtual machine
# each switch costs far more than the work around it), each process's resident memory, and the three
# busiest threads of the program, the service and the floors' clients with their page faults; then
# one call's warm cost, the service's status list and the floors' answer asked LOOP_CALLS (2000)
# times in a row each.
# Goal: at most 30 ms a minute each, with 20 profiles; the peer's is 0.
# Beside them the floor of the polling itself (`idle_floor`): a client that makes the same calls at
# the same times (every 2 s from a thread on a connection of its own, every 15 s six in a row on
# the shared one) and a service that answers each at once with a text as long as the service's
# status list, measured alike. A second such pair, "sized", holds as much memory as the program and
# the service (started once they have settled): on a virtual machine that shadows the guest's page
# tables a thread's wake-up costs more the larger its process is, so this pair is the floor of the
# same calls at the program's and the service's size.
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
# The floor answers with as many bytes as the service's status list.
answer_bytes="$(gdbus call --session --dest ch.quillfern.corvanta.daemon --object-path /ch/quillfern/corvanta/daemon \
  --method ch.quillfern.corvanta.daemon.ListStatuses | wc -c)"
"$build/bench/idle_floor" --serve "$answer_bytes" > "$work/floor-service.log" 2>&1 &
floor_service=$!
pids+=("$floor_service")
"$build/bench/idle_floor" --poll > "$work/floor-client.log" 2>&1 &
floor_client=$!
pids+=("$floor_client")
sleep "$settle"
rss_mib() { awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$1/status"; }
# The same floor again at the sizes of the program and the service, started once they have settled:
# on a virtual machine that shadows page tables a wake-up costs more in a larger process.
IDLE_FLOOR_NAME=ch.quillfern.corvanta.bench.IdleFloorSized \
  "$build/bench/idle_floor" --serve "$answer_bytes" "$(rss_mib "$daemon_pid")" > "$work/floor-service-sized.log" 2>&1 &
sized_service=$!
pids+=("$sized_service")
IDLE_FLOOR_NAME=ch.quillfern.corvanta.bench.IdleFloorSized "$build/bench/idle_floor" --poll "$(rss_mib "$ours")" > "$work/floor-client-sized.log" 2>&1 &
sized_client=$!
pids+=("$sized_client")
sleep 5
for p in "$ours" "$peer" "$daemon_pid" "$floor_service" "$floor_client" "$sized_service" "$sized_client"; do
  kill -0 "$p" 2> /dev/null || { echo "a program ended early" >&2; cat "$work"/*.log >&2; exit 1; }
done

dbus-monitor --session "type='method_call',destination='ch.quillfern.corvanta.daemon'" > "$work/calls.txt" 2> /dev/null &
pids+=($!)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# One line per live thread: id, name, processor time (ns, schedstat), context switches and page
# faults (minor; on a virtual machine each costs tens of microseconds).
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s %s %s\n' "${t##*/}" "$(tr ' ' _ < "$t/comm" 2> /dev/null)" \
      "$(cut -d' ' -f1 "$t/schedstat" 2> /dev/null)" \
      "$(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status" 2> /dev/null)" \
      "$(sed 's/.*) //' "$t/stat" 2> /dev/null | cut -d' ' -f8)"
  done 2> /dev/null | awk 'NF == 5'
}
declare -A t0
for p in "$ours" "$daemon_pid" "$peer" "$floor_client" "$floor_service" "$sized_client" "$sized_service"; do
  t0[$p]="$(ticks "$p")"
  threads "$p" > "$work/threads-$p.0"
done
sleep "$idle"
hz="$(getconf CLK_TCK)"
# The threads alive at both ends: their processor time and switches over the interval (a thread
# that ended or started in between is left out; the whole process's figure has them).
thread_deltas() {
  threads "$1" > "$work/threads-$1.1"
  awk 'NR == FNR {ns[$1] = $3; cs[$1] = $4; pf[$1] = $5; next} ($1 in ns) {print $2, $3 - ns[$1], $4 - cs[$1], $5 - pf[$1]}' \
    "$work/threads-$1.0" "$work/threads-$1.1"
}
row() {
  local name="$1" p="$2"
  thread_deltas "$p" > "$work/deltas-$p"
  awk -v name="$name" -v k="$(($(ticks "$p") - t0[$p]))" -v hz="$hz" -v t="$idle" \
    -v rss="$(rss_mib "$p")" \
    '{n += $2; c += $3} END {printf "%-22s %8.0f %12.1f %14.0f %8d\n", name, k * 1000 / hz * 60 / t, n / 1e6 * 60 / t, c * 60 / t, rss}' \
    "$work/deltas-$p"
}
echo "idle ${idle} s on the overview after ${settle} s, tray $([ "${TRAY:-1}" = 0 ] && echo "not registered" || echo "registered")"
printf '%-22s %8s %12s %14s %8s\n' program "ms/min" "live ms/min" "switches/min" "RSS MiB"
row corvanta "$ours"
row corvanta-daemon "$daemon_pid"
row deja-dup "$peer"
row "floor client" "$floor_client"
row "floor service" "$floor_service"
row "floor client, sized" "$sized_client"
row "floor service, sized" "$sized_service"
busiest() {
  echo "$1's busiest threads (live ms/min, switches/min, page faults/min):"
  sort -k2 -n -r "$work/deltas-$2" | head -n 3 |
    awk -v t="$idle" '{printf "  %-16s %10.1f %8.0f %8.0f\n", $1, $2 / 1e6 * 60 / t, $3 * 60 / t, $4 * 60 / t}'
}
busiest "the program" "$ours"
busiest "the service" "$daemon_pid"
busiest "the sized floor service" "$sized_service"
busiest "the floor client" "$floor_client"
busiest "the sized floor client" "$sized_client"
calls="$(grep -c '^method call' "$work/calls.txt" || true)"
senders="$(grep '^method call' "$work/calls.txt" | sed -n 's/.* sender=\([^ ]*\) .*/\1/p' | sort -u | wc -l)"
awk -v c="$calls" -v s="$senders" -v t="$idle" \
  'BEGIN {printf "calls to the service: %.1f a minute from %.1f connections a minute\n", c * 60 / t, s * 60 / t}'
grep '^method call' "$work/calls.txt" | sed -n 's/.* member=\([^ ]*\).*/\1/p' | sort | uniq -c | sort -rn |
  awk -v t="$idle" '{printf "  %-24s %5.1f a minute\n", $2, $1 * 60 / t}'
# The warm cost of one call, asked in a row over one connection after the idle time: the service's
# status list beside the floors' answers of the same length.
loops="${LOOP_CALLS:-2000}"
echo "one call warm, $loops in a row (the service's processor time a call):"
floor_path=/ch/quillfern/corvanta/bench/IdleFloor
floor_interface=ch.quillfern.corvanta.bench.IdleFloor
printf '  %-22s ' corvanta-daemon
"$build/bench/idle_floor" --loop "$loops" "$daemon_pid" ch.quillfern.corvanta.daemon /ch/quillfern/corvanta/daemon \
  ch.quillfern.corvanta.daemon ListStatuses
printf '  %-22s ' "floor service"
"$build/bench/idle_floor" --loop "$loops" "$floor_service" "$floor_interface" "$floor_path" "$floor_interface" Ask
printf '  %-22s ' "floor service, sized"
"$build/bench/idle_floor" --loop "$loops" "$sized_service" ch.quillfern.corvanta.bench.IdleFloorSized "$floor_path" \
  "$floor_interface" Ask
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
