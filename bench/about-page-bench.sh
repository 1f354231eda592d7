#!/usr/bin/env bash
# The About page under Xvfb in a throw-away home folder with the fake backup client: the page built
# and shown until its first frame is drawn (goal under 100 ms), while the client's version is
# asked on a worker; then the probe alone for comparison, over RUNS rounds each
# (about_page_bench). No service is needed. Use an optimised build for real figures.
# Usage: bench/about-page-bench.sh [BUILD_DIR] [RUNS=30]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build-rel}")"
runs="${2:-30}"

. "$here/../scripts/lib/private-bus.sh"
rerun_under_xvfb "$build" bench/about_page_bench -- "$build" "$runs"
start_throwaway_home
export GSETTINGS_BACKEND=memory GTK_A11Y=none LANGUAGE=en
export CORVANTA_PBS_CLIENT="$here/../tests/fakes/pbs/proxmox-backup-client"
"$build/bench/about_page_bench" "$runs"
