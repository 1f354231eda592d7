#!/usr/bin/env bash
# Every page of the desktop program's window visited in turn under Xvfb (page_visits_bench), against
# a corvanta-daemon on a private bus with 20 profiles of 500 runs each (10,000 runs) and a profile
# "Bench" with SNAPSHOTS snapshots on the fake backup client's server: each page's first visit and
# its revisits, from the switch to the final content and the frames drawn, and the program's memory
# after one, three and ROUNDS rounds. Then the peer: the memory Déjà Dup's Preferences window adds
# (when deja-dup is installed), under the same Xvfb.
# Usage: bench/page-visits-bench.sh [BUILD_DIR] [ROUNDS=50] [TIMED_ROUNDS=5] [SNAPSHOTS=200]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build-rel}")"
rounds="${2:-50}"
timed="${3:-5}"
export BENCH_SNAPSHOTS="${4:-200}"

. "$here/../scripts/lib/private-bus.sh"
rerun_under_xvfb "$build" bench/page_visits_bench bench/seed_profiles daemon/corvanta-daemon -- "$build" "$rounds" "$timed" "$BENCH_SNAPSHOTS"
start_throwaway_home
export GSETTINGS_BACKEND=memory GTK_A11Y=none LANGUAGE=en
export BENCH_PROFILES=0
start_benchmark_service "$build"
"$build/bench/seed_profiles" 20 500 > /dev/null
"$build/bench/page_visits_bench" "$rounds" "$timed"

# The peer: Déjà Dup's main window, then its Preferences window opened through its application
# actions; the resident memory before and after, once each settled.
command -v deja-dup > /dev/null || { echo "deja-dup is not installed: no peer figure"; exit 0; }
rss() { awk '/^VmRSS/ {print $2 / 1024}' "/proc/$1/status"; }
deja-dup > "$work/deja-dup.log" 2>&1 &
peer=$!
pids+=("$peer")
for _ in $(seq 100); do gdbus introspect --session --dest org.gnome.DejaDup --object-path /org/gnome/DejaDup > /dev/null 2>&1 && break; sleep 0.1; done
sleep 3
before="$(rss "$peer")"
gdbus call --session --dest org.gnome.DejaDup --object-path /org/gnome/DejaDup \
  --method org.gtk.Actions.Activate preferences '[]' '{}' > /dev/null
sleep 3
after="$(rss "$peer")"
echo "peer: $(dpkg-query -W -f '${Package} ${Version}' deja-dup 2> /dev/null || echo deja-dup)"
awk -v a="$before" -v b="$after" 'BEGIN {printf "peer RSS %.1f MiB, with its Preferences window %.1f MiB (+%.1f)\n", a, b, b - a}'
