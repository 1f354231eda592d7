#!/usr/bin/env bash
# The Restore page under Xvfb against a corvanta-daemon on a private bus (throw-away home folder,
# the fake backup client holding SNAPSHOTS snapshots, the newest with a folder of 10,000 files):
# the snapshot list and that folder loaded, and a search typed over it, each from the service's
# answer (or the keystroke) to the rows drawn, with the GTK thread's processor time and its longest
# stall (restore_page_bench). Use an optimised build for real figures.
# Usage: bench/restore-page-bench.sh [BUILD_DIR] [RUNS=10] [SNAPSHOTS=1000]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build-rel}")"
runs="${2:-10}"
snapshots="${3:-1000}"

if [ "${CORVANTA_BENCH_INNER:-}" != 1 ]; then
  command -v xvfb-run > /dev/null || { echo "xvfb-run is missing: scripts/deps.sh test" >&2; exit 1; }
  for p in bench/restore_page_bench daemon/corvanta-daemon; do
    [ -x "$build/$p" ] || { echo "build first: $build/$p" >&2; exit 1; }
  done
  CORVANTA_BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$runs" "$snapshots"
fi

. "$here/../scripts/lib/private-bus.sh"
start_throwaway_home
export GSETTINGS_BACKEND=memory GTK_A11Y=none LANGUAGE=en BENCH_PROFILES=0
start_benchmark_service "$build"
"$build/bench/restore_page_bench" "$runs" "$snapshots"
