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

. "$here/../scripts/lib/private-bus.sh"
rerun_under_xvfb "$build" bench/settings_page_bench daemon/corvanta-daemon bench/seed_profiles -- "$build" "$runs"
export BENCH_PROFILES="${BENCH_PROFILES:-50}"
start_page_benchmark "$build"
"$build/bench/settings_page_bench" "$runs"
