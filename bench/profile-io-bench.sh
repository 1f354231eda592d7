#!/usr/bin/env bash
# Measures the profile file export and import of the desktop program (profile_io_bench) against
# the real service on a private bus, in a throw-away home with 20 seeded profiles and the fake
# backup client. Usage: bench/profile-io-bench.sh [BUILD_DIR] [ROUNDS=50]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/private-bus.sh"
build="${1:-build}"
rounds="${2:-50}"
bench="$build/bench/profile_io_bench"
[ -x "$build/daemon/corvanta-daemon" ] && [ -x "$bench" ] || { echo "build first: $bench" >&2; exit 1; }

start_throwaway_home
start_benchmark_service "$build"
"$bench" "$rounds"
