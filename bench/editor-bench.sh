#!/usr/bin/env bash
# The profile editor under Xvfb against a corvanta-daemon on a private bus (throw-away home folder,
# stand-ins for systemctl and notify-send): opening the editor for a stored profile with 200 folders
# and 20 hook steps until its first frame is drawn, and a Save round trip of that profile until the
# editor closes, over RUNS rounds each (editor_bench). Use an optimised build for real figures.
# Usage: bench/editor-bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build}")"
runs="${2:-20}"

if [ "${CORVANTA_BENCH_INNER:-}" != 1 ]; then
  command -v xvfb-run > /dev/null || { echo "xvfb-run is missing: scripts/deps.sh test" >&2; exit 1; }
  for p in bench/editor_bench daemon/corvanta-daemon bench/seed_profiles; do
    [ -x "$build/$p" ] || { echo "build first: $build/$p" >&2; exit 1; }
  done
  CORVANTA_BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$runs"
fi

. "$here/../scripts/lib/private-bus.sh"
start_throwaway_home
export GSETTINGS_BACKEND=memory GTK_A11Y=none LANGUAGE=en
start_benchmark_service "$build"
"$build/bench/editor_bench" "$runs"
