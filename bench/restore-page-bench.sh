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

. "$here/../scripts/lib/private-bus.sh"
rerun_under_xvfb "$build" bench/restore_page_bench daemon/corvanta-daemon -- "$build" "$runs" "$snapshots"
export BENCH_PROFILES=0
start_page_benchmark "$build"
"$build/bench/restore_page_bench" "$runs" "$snapshots"
