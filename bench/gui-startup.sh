#!/usr/bin/env bash
# Start-up of the desktop program under Xvfb, against a corvanta-daemon on a private bus with 20
# profiles and 500 activity entries (throw-away home folder, stand-ins for systemctl and
# notify-send): the time from starting `corvanta` to its main window being mapped and to the end
# of the overview's first refresh (the log events "main window mapped" and "dashboard refresh
# cycle ended"), over RUNS starts; then the resident memory after IDLE seconds on the overview.
# Use an optimised build (scripts/run.sh makes one in build/). Xvfb has no GPU: GTK's default GL
# renderer then runs on Mesa's software rasteriser, which alone adds tens of MiB and some start-up
# time; GSK_RENDERER=cairo bench/gui-startup.sh measures with the software renderer GTK also has.
# Usage: bench/gui-startup.sh [BUILD_DIR] [RUNS] [IDLE_SECONDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build}")"
runs="${2:-5}"
idle="${3:-60}"

. "$here/../scripts/lib/private-bus.sh"
rerun_under_xvfb "$build" gui/corvanta daemon/corvanta-daemon bench/seed_profiles -- "$build" "$runs" "$idle"
start_throwaway_home
export GSETTINGS_BACKEND=memory GTK_A11Y=none CORVANTA_LOG=corvanta=info,corvanta::window=debug
start_benchmark_service "$build"

# Milliseconds from `start` (ns since the epoch) to the first log line holding `event`.
elapsed_ms() {
  local log="$1" event="$2" start="$3" stamp
  stamp="$(grep -m1 "$event" "$log" | awk '{print $1}')"
  [ -n "$stamp" ] || { echo "n/a"; return; }
  echo $(( ($(date -d "$stamp" +%s%N) - start) / 1000000 ))
}

wait_for() {
  local log="$1" event="$2"
  for _ in $(seq 600); do
    grep -q "$event" "$log" && return 0
    sleep 0.05
  done
  return 1
}

mapped=()
filled=()
for i in $(seq "$runs"); do
  log="$work/gui-$i.log"
  start=$(date +%s%N)
  "$build/gui/corvanta" > "$log" 2>&1 &
  gui_pid=$!
  pids+=("$gui_pid")
  wait_for "$log" "main window mapped" || { cat "$log" >&2; exit 1; }
  wait_for "$log" "dashboard refresh cycle ended" || true
  mapped+=("$(elapsed_ms "$log" "main window mapped" "$start")")
  filled+=("$(elapsed_ms "$log" "dashboard refresh cycle ended" "$start")")
  echo "run $i: window mapped after ${mapped[-1]} ms, overview's first refresh ended after ${filled[-1]} ms"
  if [ "$i" -lt "$runs" ]; then
    kill "$gui_pid"
    wait "$gui_pid" 2> /dev/null || true
  fi
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "median: mapped $(median "${mapped[@]}") ms, overview filled $(median "${filled[@]}") ms"

sleep "$idle"
rss_kib=$(awk '/^VmRSS/ {print $2}' "/proc/$gui_pid/status")
echo "resident memory after ${idle} s idle on the overview: $((rss_kib / 1024)) MiB (${rss_kib} KiB)"
