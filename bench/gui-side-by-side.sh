#!/usr/bin/env bash
# The desktop program beside the GNOME desktop's own backup tool (Déjà Dup, Debian's package),
# measured the same way in one run under one Xvfb, so that the figures compare:
#   mapped   time from starting the program to its first visible top-level window (xdotool);
#   settled  time from mapping to the window's last visible change (the window's pixels captured
#            with xwd every 50 ms until they have not changed for SETTLE_QUIET seconds), and from
#            the start to that change; for our program also from mapping to the end of the
#            overview's first refresh (its log events "main window mapped" and "dashboard refresh
#            cycle ended");
#   RSS      resident memory IDLE seconds after the last start, both programs left on their
#            first page;
#   idle CPU CPU time (user + system) each spends during the following minute.
# Our program runs against a corvanta-daemon on a private bus with 20 profiles and 500 activity
# entries (throw-away home, the test stand-ins); the peer starts on its first page with no backup
# configured, in the same throw-away home. Installs the peer and the X tools when missing (root).
# Use an optimised build (scripts/run.sh makes one in build/). GSK_RENDERER=cairo measures both with
# GTK's software renderer instead of GL on Mesa's rasteriser.
# SMAPS_OUT=DIR saves both programs' /proc/PID/smaps when resident memory is read.
# Usage: bench/gui-side-by-side.sh [BUILD_DIR] [RUNS=5] [IDLE_SECONDS=30]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build}")"
runs="${2:-5}"
idle="${3:-30}"
settle_quiet="${SETTLE_QUIET:-2}"

if [ "${CORVANTA_BENCH_INNER:-}" != 1 ]; then
  missing=()
  command -v deja-dup > /dev/null || missing+=(deja-dup)
  command -v xdotool > /dev/null || missing+=(xdotool)
  command -v xwd > /dev/null || missing+=(x11-apps)
  command -v xvfb-run > /dev/null || missing+=(xvfb xauth)
  if [ "${#missing[@]}" -gt 0 ]; then
    [ "$(id -u)" = 0 ] || { echo "needs ${missing[*]} (run as root to install them)" >&2; exit 1; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null
  fi
  for p in gui/corvanta daemon/corvanta-daemon bench/seed_profiles; do
    [ -x "$build/$p" ] || { echo "build first: $build/$p" >&2; exit 1; }
  done
  CORVANTA_BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$runs" "$idle"
fi

. "$here/../scripts/lib/private-bus.sh"
start_throwaway_home
export GSETTINGS_BACKEND=memory GTK_A11Y=none
start_benchmark_service "$build"
# The peer ignores it; ours logs the events the fill is timed by.
export CORVANTA_LOG=corvanta=info,corvanta::window=debug

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The first visible top-level window of process $1, waiting up to 30 s.
wait_for_window() {
  local pid="$1" wid
  for _ in $(seq 3000); do
    wid="$(xdotool search --onlyvisible --pid "$pid" 2> /dev/null | head -n1 || true)"
    [ -n "$wid" ] && { echo "$wid"; return 0; }
    kill -0 "$pid" 2> /dev/null || return 1
    sleep 0.01
  done
  return 1
}

# Milliseconds after $2 (ms since the epoch) of the last change of window $1's pixels, once they
# have stayed the same for $settle_quiet seconds (at most 15 s of watching).
settled_after() {
  local wid="$1" mapped_at="$2" last="" last_change now sum
  last_change="$mapped_at"
  local deadline=$(($(now_ms) + 15000))
  while :; do
    now="$(now_ms)"
    sum="$(xwd -silent -id "$wid" 2> /dev/null | md5sum | cut -d' ' -f1)"
    if [ "$sum" != "$last" ]; then
      last="$sum"
      last_change="$now"
    elif [ $((now - last_change)) -ge $((settle_quiet * 1000)) ] || [ "$now" -ge "$deadline" ]; then
      echo $((last_change - mapped_at))
      return
    fi
    sleep 0.05
  done
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Milliseconds from the first log line holding $2 to the first holding $3 in log $1.
log_gap_ms() {
  local a b
  a="$(grep -m1 "$2" "$1" | awk '{print $1}')"
  b="$(grep -m1 "$3" "$1" | awk '{print $1}')"
  [ -n "$a" ] && [ -n "$b" ] || { echo "n/a"; return; }
  echo $((($(date -d "$b" +%s%N) - $(date -d "$a" +%s%N)) / 1000000))
}

# measure NAME COMMAND...: RUNS starts; the last one is left running (its pid in last_pid).
measure() {
  local name="$1"
  shift
  local mapped=() settled=() from_start=() filled=() i start pid wid mapped_at
  for i in $(seq "$runs"); do
    start="$(now_ms)"
    "$@" > "$work/$name-$i.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    wid="$(wait_for_window "$pid")" || { echo "$name: no window" >&2; cat "$work/$name-$i.log" >&2; exit 1; }
    mapped_at="$(now_ms)"
    mapped+=($((mapped_at - start)))
    settled+=("$(settled_after "$wid" "$mapped_at")")
    from_start+=($((mapped[-1] + settled[-1])))
    filled+=("$(log_gap_ms "$work/$name-$i.log" "main window mapped" "dashboard refresh cycle ended")")
    echo "$name run $i: mapped after ${mapped[-1]} ms, settled ${settled[-1]} ms after mapping" \
      "(${from_start[-1]} ms after the start); overview filled ${filled[-1]} ms after mapping (log)"
    if [ "$i" -lt "$runs" ]; then
      kill "$pid"
      wait "$pid" 2> /dev/null || true
    fi
  done
  last_pid="$pid"
  result_mapped+=("$name $(median "${mapped[@]}")")
  result_settled+=("$name $(median "${settled[@]}")")
  result_from_start+=("$name $(median "${from_start[@]}")")
}

result_mapped=()
result_settled=()
result_from_start=()
measure corvanta "$build/gui/corvanta"
ours="$last_pid"
measure deja-dup deja-dup
peer="$last_pid"

sleep "$idle"
rss() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$1/status"; }
ours_rss="$(rss "$ours")"
peer_rss="$(rss "$peer")"
# SMAPS_OUT=DIR keeps both programs' memory maps at that moment, to see where the memory goes.
if [ -n "${SMAPS_OUT:-}" ]; then
  mkdir -p "$SMAPS_OUT"
  cp "/proc/$ours/smaps" "$SMAPS_OUT/corvanta.smaps"
  cp "/proc/$peer/smaps" "$SMAPS_OUT/deja-dup.smaps"
fi
ours_t0="$(cpu_ticks "$ours")"
peer_t0="$(cpu_ticks "$peer")"
sleep 60
hz="$(getconf CLK_TCK)"
ours_cpu="$(awk -v a="$ours_t0" -v b="$(cpu_ticks "$ours")" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz}')"
peer_cpu="$(awk -v a="$peer_t0" -v b="$(cpu_ticks "$peer")" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz}')"

echo
echo "renderer: ${GSK_RENDERER:-default (GL)}; medians over $runs starts"
printf '%-10s %12s %14s %22s %10s %16s\n' program "mapped (ms)" "settled (ms)" "settled from start (ms)" "RSS (MiB)" \
  "idle CPU (s/min)"
printf '%-10s %12s %14s %22s %10s %16s\n' corvanta "${result_mapped[0]#* }" "${result_settled[0]#* }" \
  "${result_from_start[0]#* }" "$ours_rss" "$ours_cpu"
printf '%-10s %12s %14s %22s %10s %16s\n' deja-dup "${result_mapped[1]#* }" "${result_settled[1]#* }" \
  "${result_from_start[1]#* }" "$peer_rss" "$peer_cpu"
awk -v a="${result_mapped[0]#* }" -v b="${result_mapped[1]#* }" -v c="$ours_rss" -v d="$peer_rss" \
  -v e="${result_settled[0]#* }" -v f="${result_settled[1]#* }" -v g="${result_from_start[0]#* }" \
  -v h="${result_from_start[1]#* }" 'BEGIN {
  printf "ratios corvanta/deja-dup: mapped %.2f, settled after mapping %.2f, settled from the start %.2f, RSS %.2f\n",
    a / b, (f > 0 ? e / f : 0), g / h, c / d }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
