#!/usr/bin/env bash
# The Restore page chosen with PROFILES profiles and a backup client that answers each call after
# DELAY_MS, under Xvfb against a corvanta-daemon on a private bus (throw-away home folder, the fake
# backup client): the time from choosing the page to the first snapshot row drawn, against one
# listing of the chosen profile's snapshots, and the page's stored keys beside it
# (restore_first_row_bench). Use an optimised build for real figures.
# Usage: bench/restore-first-row-bench.sh [BUILD_DIR] [RUNS=5] [PROFILES=20] [DELAY_MS=200]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build-rel}")"
runs="${2:-5}"
profiles="${3:-20}"
delay="${4:-200}"

. "$here/../scripts/lib/private-bus.sh"
rerun_under_xvfb "$build" bench/restore_first_row_bench daemon/corvanta-daemon -- "$build" "$runs" "$profiles" "$delay"
export BENCH_PROFILES=0
start_page_benchmark "$build"
"$build/bench/restore_first_row_bench" "$runs" "$profiles" "$delay"
