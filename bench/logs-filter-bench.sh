#!/usr/bin/env bash
# The log page's filtering per keystroke over 500 entries, under a private X server.
#   bench/logs-filter-bench.sh [BUILD_DIR]      (default: build-rel; a release build gives the real figures)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-rel}"
cmake --build "$build" --target logs_filter_bench >/dev/null
export GDK_BACKEND=x11 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GTK_A11Y=none LANGUAGE=en
exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/logs_filter_bench"
