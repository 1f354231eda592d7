#!/usr/bin/env bash
# The service's cost when nothing is due: a real corvanta-daemon on a private bus with 20 profiles
# of 25 runs (as the desktop program's benchmarks seed them), after its start-up work (the at-login
# pass comes 15 s after the start), asked what the desktop program asks while it shows the overview
# with its tray: ListStatuses every 2 s (the tray), and every 15 s the overview's refresh
# (PbsClientAvailable, ListStatuses, ListRecentActivity, IsOnboardingCompleted, PauseAllBackups,
# ListActiveMounts); BENCH_POLL=0 asks nothing. Prints the processor time a minute of all its
# threads (from /proc/PID/task/*/schedstat, the live threads) and of the whole process (from
# /proc/PID/stat: ended threads and reaped children too, in ticks of 10 ms), then the process's own
# clock in nanoseconds (every thread, ended ones too, no children: the figure to compare when one
# build ends its threads and another keeps them), its context switches a minute (live threads) and
# the load average. The floor of a process that only sleeps is 0.
# Usage: bench/service-idle-bench.sh [BUILD=build-rel] [IDLE_SECONDS=120] [SETTLE_SECONDS=20]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/private-bus.sh"
build="${1:-build-rel}"
idle="${2:-120}"
settle="${3:-20}"
[ -x "$build/daemon/corvanta-daemon" ] && [ -x "$build/bench/seed_profiles" ] ||
  { echo "build first: $build/daemon/corvanta-daemon, $build/bench/seed_profiles" >&2; exit 1; }

start_throwaway_home
start_benchmark_service "$build"

cpu_ns() { cat /proc/"$daemon_pid"/task/*/schedstat 2> /dev/null | awk '{s += $1} END {printf "%d\n", s}'; }
ticks() { awk '{print $14 + $15 + $16 + $17}' /proc/"$daemon_pid"/stat; }
# The process's processor-time clock (clock_getcpuclockid): its threads, live and ended.
process_ns() { python3 -c 'import sys, time; print(time.clock_gettime_ns(((~int(sys.argv[1])) << 3) | 2))' "$daemon_pid"; }
switches() {
  cat /proc/"$daemon_pid"/task/*/status 2> /dev/null |
    awk '/^voluntary_ctxt_switches/ {v += $2} /^nonvoluntary_ctxt_switches/ {n += $2} END {print v + n}'
}
call() {
  gdbus call --session --dest ch.quillfern.corvanta.daemon --object-path /ch/quillfern/corvanta/daemon \
    --method "ch.quillfern.corvanta.daemon.$1" "${@:2}" > /dev/null 2>&1 || true
}
poll() {
  local n=0
  while :; do
    if [ $((n % 15)) = 0 ]; then
      call PbsClientAvailable; call ListStatuses; call ListRecentActivity 6; call IsOnboardingCompleted
      call PauseAllBackups; call ListActiveMounts
    fi
    [ $((n % 2)) = 0 ] && call ListStatuses
    sleep 1
    n=$((n + 1))
  done
}
if [ "${BENCH_POLL:-1}" = 1 ]; then
  poll &
  pids+=($!)
fi
sleep "$settle"
c0=$(cpu_ns)
p0=$(process_ns)
t0=$(ticks)
s0=$(switches)
sleep "$idle"
c1=$(cpu_ns)
p1=$(process_ns)
t1=$(ticks)
s1=$(switches)
threads=$(ls /proc/"$daemon_pid"/task | wc -l)
hz=$(getconf CLK_TCK)
awk -v c="$((c1 - c0))" -v p="$((p1 - p0))" -v k="$((t1 - t0))" -v hz="$hz" -v s="$((s1 - s0))" -v t="$idle" -v th="$threads" \
  -v polled="${BENCH_POLL:-1}" 'BEGIN {
  printf "idle %d s (%s), %d threads at the end: %.1f ms of processor time a minute (live threads); %.0f ms with ended threads and children (%d ms ticks); %.1f context switches a minute\n",
    t, polled == 1 ? "polled as the overview and tray do" : "not polled", th, c / 1e6 * 60 / t, k * 1000 / hz * 60 / t, 1000 / hz, s * 60 / t
  printf "the process clock (every thread, ended ones too): %.1f ms a minute\n", p / 1e6 * 60 / t }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
