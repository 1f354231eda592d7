#!/usr/bin/env bash
# Measures corvanta-daemon's start: the time from its exec to owning its bus name, and its
# resident memory once it serves, with an empty database and with 50 profiles (one run each). It
# runs on a private bus with a throw-away home folder. Prints the median of RUNS starts, with the
# best and the mean, and how many shared libraries the serving process has mapped. The start is
# timed from the clock read just before the exec to the time stamp of the service's "running" log
# line (written once RequestName has answered); the time until this script sees that line (after
# its fork, polling the log) follows as "seen". The main thread's own time on a processor up to
# that point, its time spent waiting for one, and its page faults come from the kernel's counters:
# on a busy machine the wait says how much of the start was load.
# Usage: bench/daemon-startup.sh [BUILD_DIR] [RUNS=11]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/private-bus.sh"
build="${1:-build}"
runs="${2:-11}"
daemon="$build/daemon/corvanta-daemon"
seed="$build/bench/seed_profiles"
[ -x "$daemon" ] && [ -x "$seed" ] || { echo "build first: $daemon, $seed" >&2; exit 1; }

# The bus, the stand-ins (the health check at start notifies through them) and $work; each
# measured start below gets a home folder of its own in $work.
start_throwaway_home

# The middle value of the numbers given (the upper one of the two middle ones for an even count).
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int(NR / 2) + 1]}'; }

measure() {
  local label="$1" home="$2" total=0 best=999999 rss=0 anon=0 pss=0 libs=0 times=() seen=() rsses=() cpus=()
  local waits=() faults=()
  for _ in $(seq "$runs"); do
    local log="$work/log" start end pid
    : > "$log"
    start=$(date +%s%N)
    # The forked shell notes the clock (a built-in, no further process) just before it becomes the
    # service.
    (
      echo "${EPOCHREALTIME/./}" > "$work/exec-time"
      HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" exec "$daemon"
    ) > "$log" 2>&1 &
    pid=$!
    until grep -q "Corvanta daemon running" "$log"; do
      kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
      sleep 0.001
    done
    end=$(date +%s%N)
    local oncpu waited
    read -r oncpu waited _ < "/proc/$pid/task/$pid/schedstat"
    cpus+=($((oncpu / 1000000))); waits+=($((waited / 1000000)))
    faults+=("$(awk '{print $10}' "/proc/$pid/task/$pid/stat")")
    seen+=($(( (end - start) / 1000000 )))
    local named ms
    named=$(date -u -d "$(awk '/Corvanta daemon running/ {print $1; exit}' "$log")" +%s%6N)
    ms=$(( (named - $(cat "$work/exec-time")) / 1000 ))
    total=$((total + ms)); [ "$ms" -lt "$best" ] && best=$ms
    times+=("$ms")
    sleep 0.2
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
    rsses+=("$rss")
    anon=$(awk '/RssAnon/ {print $2}' "/proc/$pid/status")
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
    libs=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$pid/maps" | sort -u | wc -l)
    kill "$pid"; wait "$pid" 2>/dev/null || true
  done
  printf '%-16s exec to bus name: median %d ms (best %d ms, mean %d ms; seen: median %d ms); resident median' \
    "$label" "$(median "${times[@]}")" "$best" $((total / runs)) "$(median "${seen[@]}")"
  printf ' %d KiB (last: %d KiB, private %d KiB, proportional %d KiB); %d shared libraries mapped\n' \
    "$(median "${rsses[@]}")" "$rss" "$anon" "$pss" "$libs"
  printf '%-16s main thread to bus name: median %d ms on a processor, median %d ms waiting for one, median %d' \
    "" "$(median "${cpus[@]}")" "$(median "${waits[@]}")" "$(median "${faults[@]}")"
  printf ' page faults\n'
}


mkdir -p "$work/empty" "$work/fifty"
measure "empty database" "$work/empty"
HOME="$work/fifty" XDG_CONFIG_HOME="$work/fifty/.config" XDG_DATA_HOME="$work/fifty/.local/share" "$seed" 50 1 0
measure "50 profiles" "$work/fifty"
