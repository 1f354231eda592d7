#!/usr/bin/env bash
# The desktop program and the service over a long run, under Xvfb in a throw-away home with its
# own session bus: PROFILES profiles (default 20) back up a small folder every minute through the
# fake backup client (which keeps every snapshot), while the program's pages are visited in turn,
# one every PAGE_SECONDS (default 5), by clicks on the sidebar. Every SAMPLE_SECONDS it prints both
# programs' resident memory, open files and threads, the runs finished so far and the load
# average; at the end a summary at the start, after each ten minutes and at the end, and the
# change over the second half beside the first (memory that levels off grows less and less).
# Use an optimised build. Needs xdotool and sqlite3 besides Xvfb.
# Usage: bench/long-run.sh [BUILD_DIR] [MINUTES=60] [SAMPLE_SECONDS=60]
#   LONG_RUN_OUT=FILE  also writes the samples there (tab-separated)
#   HISTORY_RUNS=N     seeds one more (hourly) profile with N past runs first, so that the lists that
#                      keep a bounded number of entries (the Log page's 500) are full from the start
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build}")"
minutes="${2:-60}"
sample="${3:-60}"
profiles="${PROFILES:-20}"
page_seconds="${PAGE_SECONDS:-5}"

. "$here/../scripts/lib/private-bus.sh"
rerun_under_xvfb "$build" gui/corvanta daemon/corvanta-daemon bench/seed_profiles -- "$build" "$minutes" "$sample"
for tool in xdotool sqlite3; do
  command -v "$tool" > /dev/null || { echo "$tool is missing" >&2; exit 1; }
done
start_throwaway_home
export GSETTINGS_BACKEND=memory GTK_A11Y=none LANGUAGE=en CORVANTA_LOG=corvanta=info
export CORVANTA_PBS_CLIENT="$here/../tests/fakes/pbs/proxmox-backup-client" CORVANTA_FAKE_PBS_STATE="$work/pbs"
export CORVANTA_CONNECTIVITY_ADDR=127.0.0.1:9 CORVANTA_CONNECTIVITY_HOST=localhost
export CORVANTA_RELEASES_API_URL=http://127.0.0.1:9/releases
mkdir -p "$CORVANTA_FAKE_PBS_STATE" "$HOME/Documents"
for i in 1 2 3; do echo "note $i" > "$HOME/Documents/note-$i.txt"; done
cat > "$CORVANTA_FAKE_PBS_STATE/server.json" << 'JSON'
{"host": "backup-nas", "credentials": [{"auth_id": "alice@pbs!nightly", "secret": "7c4e1b2a-9d3f-4a6e-8b5c-0f1e2d3c4b5a"}],
 "datastores": {"store1": {"namespaces": [], "snapshots": []}}}
JSON
"$build/bench/seed_profiles" busy "$profiles" "* * * * *"
[ "${HISTORY_RUNS:-0}" = 0 ] || "$build/bench/seed_profiles" 1 "$HISTORY_RUNS" 0 > /dev/null
start_daemon "$build/daemon/corvanta-daemon"
database="$(find "$XDG_DATA_HOME" -name '*.db' | head -n1)"

"$build/gui/corvanta" > "$work/gui.log" 2>&1 &
gui_pid=$!
pids+=("$gui_pid")
for _ in $(seq 600); do
  grep -q "main window mapped" "$work/gui.log" && break
  kill -0 "$gui_pid" 2> /dev/null || { cat "$work/gui.log" >&2; exit 1; }
  sleep 0.05
done

# The sidebar's rows, top to bottom (Overview to About), in the window as Xvfb places it: at the
# screen's top left corner, without decorations.
page_rows=(70 116 162 208 254 300 346)
visit_pages() {
  local i=0
  while kill -0 "$gui_pid" 2> /dev/null; do
    xdotool mousemove 100 "${page_rows[i % ${#page_rows[@]}]}" click 1 2> /dev/null || true
    i=$((i + 1))
    sleep "$page_seconds"
  done
}
visit_pages &
pids+=("$!")

status_field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# "rss_mib fds threads" of a process.
process_figures() {
  local kib fds
  kib="$(status_field "$1" VmRSS)"
  fds="$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2> /dev/null | wc -l)"
  printf '%s %s %s' "$(awk -v k="$kib" 'BEGIN {printf "%.1f", k / 1024}')" "$fds" "$(status_field "$1" Threads)"
}
runs_finished() { sqlite3 -readonly "$database" "SELECT count(*) FROM runs WHERE finished_at IS NOT NULL" 2> /dev/null || echo "?"; }

samples="$work/samples.tsv"
header="minute\tgui_rss_mib\tgui_fds\tgui_threads\tservice_rss_mib\tservice_fds\tservice_threads\truns\tload1"
echo -e "$header" | tee "$samples"
start=$(date +%s)
end=$((start + minutes * 60))
while :; do
  now=$(date +%s)
  kill -0 "$gui_pid" 2> /dev/null || { echo "the desktop program ended" >&2; tail -n 20 "$work/gui.log" >&2; exit 1; }
  kill -0 "$daemon_pid" 2> /dev/null || { echo "the service ended" >&2; tail -n 20 "$work/daemon.log" >&2; exit 1; }
  read -r g_rss g_fds g_thr <<< "$(process_figures "$gui_pid")"
  read -r s_rss s_fds s_thr <<< "$(process_figures "$daemon_pid")"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(awk -v s=$((now - start)) 'BEGIN {printf "%.1f", s / 60}')" \
    "$g_rss" "$g_fds" "$g_thr" "$s_rss" "$s_fds" "$s_thr" "$(runs_finished)" "$(cut -d' ' -f1 /proc/loadavg)" |
    tee -a "$samples"
  [ "$now" -lt "$end" ] || break
  sleep $((end - now < sample ? end - now : sample))
done
[ -z "${LONG_RUN_OUT:-}" ] || cp "$samples" "$LONG_RUN_OUT"

# The start, every ten minutes and the end; then the growth of each half of the run.
echo
echo "summary (start, each 10 minutes, end):"
awk -F'\t' 'NR == 1 {print; next} {rows[NR] = $0; m[NR] = $1} END {
  next_mark = 0
  for (i = 2; i <= NR; i++) {
    if (i == 2 || i == NR || m[i] + 0 >= next_mark) { print rows[i]; while (next_mark <= m[i] + 0) next_mark += 10 }
  }
}' "$samples"
awk -F'\t' 'NR > 1 {m[++n] = $1; g[n] = $2; s[n] = $5} END {
  if (n < 3) exit
  h = int((n + 1) / 2)
  printf "desktop program: %+.1f MiB in the first half (%.0f min), %+.1f MiB in the second (%.0f min)\n",
    g[h] - g[1], m[h] - m[1], g[n] - g[h], m[n] - m[h]
  printf "service: %+.1f MiB in the first half, %+.1f MiB in the second\n", s[h] - s[1], s[n] - s[h]
}' "$samples"
