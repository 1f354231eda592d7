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

. "$here/../scripts/lib/private-bus.sh"
rerun_under_xvfb "$build" bench/editor_bench daemon/corvanta-daemon bench/seed_profiles -- "$build" "$runs"
start_page_benchmark "$build"
"$build/bench/editor_bench" "$runs"
