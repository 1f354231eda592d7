#!/usr/bin/env bash
# The tray's idle cost (tray_bench): processor time and extra resident memory of a registered tray
# polling a real corvanta-daemon with 20 profiles every 2 s, over IDLE_SECONDS, in a throw-away home
# with its own session bus. Goal: under 1 % of one core and under 5 MiB extra.
# Usage: bench/tray-bench.sh [BUILD_DIR] [IDLE_SECONDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build}")"
idle="${2:-60}"
for p in bench/tray_bench daemon/corvanta-daemon bench/seed_profiles; do
  [ -x "$build/$p" ] || { echo "build first: $build/$p" >&2; exit 1; }
done
. "$here/../scripts/lib/private-bus.sh"
start_throwaway_home
start_benchmark_service "$build"
"$build/bench/tray_bench" "$idle"
