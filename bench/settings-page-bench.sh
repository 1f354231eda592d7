#!/usr/bin/env bash
# The Settings page under Xvfb against a corvanta-daemon on a private bus (throw-away home folder,
# stand-ins for systemctl and notify-send) holding 50 profiles: the page built and shown until its
# first frame is drawn, and a change saved, applied and copied into every profile, over RUNS
# rounds each (settings_page_bench). Use an optimised build for real figures.
# Usage: bench/settings-page-bench.sh [BUILD_DIR] [RUNS=30]    (BENCH_PROFILES=50 by default)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build-rel}")"
runs="${2:-30}"

if [ "${CORVANTA_BENCH_INNER:-}" != 1 ]; then
  command -v xvfb-run > /dev/null || { echo "xvfb-run is missing: scripts/deps.sh test" >&2; exit 1; }
  for p in bench/settings_page_bench daemon/corvanta-daemon bench/seed_profiles; do
    [ -x "$build/$p" ] || { echo "build first: $build/$p" >&2; exit 1; }
  done
  CORVANTA_BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$runs"
fi

. "$here/../scripts/lib/private-bus.sh"
start_throwaway_home
export GSETTINGS_BACKEND=memory GTK_A11Y=none LANGUAGE=en BENCH_PROFILES="${BENCH_PROFILES:-50}"
start_benchmark_service "$build"
"$build/bench/settings_page_bench" "$runs"
