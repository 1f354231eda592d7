#!/usr/bin/env bash
# Measures corvanta-daemon's start: the time from starting the process to owning its bus name,
# and its resident memory once it serves, with an empty database and with 50 profiles (one run
# each). It runs on a private bus with a throw-away home folder.
# Usage: bench/daemon-startup.sh [BUILD_DIR]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/private-bus.sh"
build="${1:-build}"
daemon="$build/daemon/corvanta-daemon"
seed="$build/bench/seed_profiles"
[ -x "$daemon" ] && [ -x "$seed" ] || { echo "build first: $daemon, $seed" >&2; exit 1; }

# The bus, the stand-ins (the health check at start notifies through them) and $work; each
# measured start below gets a home folder of its own in $work.
start_throwaway_home

measure() {
  local label="$1" home="$2" runs=5 total=0 best=999999 rss=0 anon=0 pss=0
  for _ in $(seq $runs); do
    local log="$work/log" start end pid
    : > "$log"
    start=$(date +%s%N)
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" "$daemon" > "$log" 2>&1 &
    pid=$!
    until grep -q "Corvanta daemon running" "$log"; do
      kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
      sleep 0.001
    done
    end=$(date +%s%N)
    local ms=$(( (end - start) / 1000000 ))
    total=$((total + ms)); [ "$ms" -lt "$best" ] && best=$ms
    sleep 0.2
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
    anon=$(awk '/RssAnon/ {print $2}' "/proc/$pid/status")
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
    kill "$pid"; wait "$pid" 2>/dev/null || true
  done
  printf '%-16s start to bus name: best %d ms, mean %d ms; resident %d KiB (private %d KiB, proportional %d KiB)\n' \
    "$label" "$best" $((total / runs)) "$rss" "$anon" "$pss"
}

mkdir -p "$work/empty" "$work/fifty"
measure "empty database" "$work/empty"
HOME="$work/fifty" XDG_CONFIG_HOME="$work/fifty/.config" XDG_DATA_HOME="$work/fifty/.local/share" "$seed" 50 1 0
measure "50 profiles" "$work/fifty"
