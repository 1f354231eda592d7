#!/usr/bin/env bash
# One refresh of the Profiles page with 200 profiles, from the service's answer to the rows drawn,
# under a private X server.
#   bench/profiles-page-bench.sh [BUILD_DIR] [PROFILES=200] [REFRESHES=30]   (default: build-rel)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-rel}"
cmake --build "$build" --target profiles_page_bench >/dev/null
export GDK_BACKEND=x11 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GTK_A11Y=none LANGUAGE=en
exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/profiles_page_bench" "${2:-200}" "${3:-30}"
