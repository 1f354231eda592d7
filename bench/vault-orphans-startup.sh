#!/usr/bin/env bash
# Measures corvanta-daemon's start with ORPHANS vault entries the database no longer needs: the time
# from its exec to owning its bus name, the main thread's time on a processor until then, and the
# time until every orphan went (the removal runs after the name is owned). The database holds one
# profile (with its secret) and ORPHANS references on its record of ones to remove, as that many
# profiles created and deleted, each delete cut short after its commit, leave them: an entry and a
# temporary of an interrupted write per reference. Before each start the world is put back as it
# was; beside it, the same start without orphans. Runs on a private bus with a throw-away home
# folder; prints the median of RUNS starts with the best.
# Usage: bench/vault-orphans-startup.sh [BUILD_DIR] [RUNS=7] [ORPHANS=10000] [DAEMON]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/private-bus.sh"
build="${1:-build}"
runs="${2:-7}"
orphans="${3:-10000}"
daemon="${4:-$build/daemon/corvanta-daemon}"
seed="$build/bench/seed_profiles"
[ -x "$daemon" ] && [ -x "$seed" ] || { echo "build first: $daemon, $seed" >&2; exit 1; }
command -v sqlite3 > /dev/null || { echo "needs the sqlite3 command" >&2; exit 1; }

start_throwaway_home

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int(NR / 2) + 1]}'; }

# The world every start begins from: one profile and one plain start behind it.
template="$work/template"
mkdir -p "$template"
HOME="$template" XDG_CONFIG_HOME="$template/.config" XDG_DATA_HOME="$template/.local/share" "$seed" 1 1 0
(
  HOME="$template" XDG_CONFIG_HOME="$template/.config" XDG_DATA_HOME="$template/.local/share" \
    start_daemon "$daemon"
  kill "$daemon_pid"
  wait "$daemon_pid" 2> /dev/null || true
)

kept=$(find "$template/.config/corvanta" -name '*secret-*' ! -name '*.lock' | wc -l)

# The orphans' world, made once: $orphans references on the database's record, each with an entry
# and a temporary (the entry bytes are never read).
orphaned="$work/orphaned"
cp -a "$template" "$orphaned"
(
  cd "$orphaned/.config/corvanta/vault"
  {
    echo "BEGIN;"
    for ((id = 1; id <= orphans; id++)); do
      ref=$(printf '%032x' "$id")
      printf 'CVX2orphan' > "secret-$ref.enc"
      printf 'CVX2orphan' > ".secret-$ref.enc.tmp-0123456789abcdef"
      echo "INSERT INTO secret_removals (ref) VALUES ('$ref');"
    done
    echo "COMMIT;"
  } | sqlite3 "$orphaned/.local/share/corvanta/corvanta.db"
)

# Puts the world back into "$1", with or without the orphans ($2: 0 or not).
prepare() {
  local home="$1" count="$2"
  rm -rf "$home"
  if [ "$count" -eq 0 ]; then cp -a "$template" "$home"; else cp -a "$orphaned" "$home"; fi
}

measure() {
  local label="$1" count="$2" times=() cpus=() tidies=() best=999999
  for _ in $(seq "$runs"); do
    local home="$work/run" log="$work/log" pid
    prepare "$home" "$count"
    : > "$log"
    (
      echo "${EPOCHREALTIME/./}" > "$work/exec-time"
      HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" exec "$daemon"
    ) > "$log" 2>&1 &
    pid=$!
    until grep -q "Corvanta daemon running" "$log"; do
      kill -0 "$pid" 2> /dev/null || { cat "$log" >&2; exit 1; }
      sleep 0.001
    done
    local oncpu named ms left
    read -r oncpu _ _ < "/proc/$pid/task/$pid/schedstat"
    cpus+=($((oncpu / 1000000)))
    named=$(date -u -d "$(awk '/Corvanta daemon running/ {print $1; exit}' "$log")" +%s%6N)
    ms=$(( (named - $(cat "$work/exec-time")) / 1000 ))
    times+=("$ms")
    [ "$ms" -lt "$best" ] && best=$ms
    # The removal after the name: until the vault holds only what the profile needs.
    until [ "$(find "$home/.config/corvanta/vault" -name 'secret-*' | wc -l)" -le "$kept" ]; do
      kill -0 "$pid" 2> /dev/null || { cat "$log" >&2; exit 1; }
      sleep 0.005
    done
    tidies+=($(( (${EPOCHREALTIME/./} - $(cat "$work/exec-time")) / 1000 )))
    kill "$pid"; wait "$pid" 2> /dev/null || true
    left=$(find "$home/.config/corvanta" -name '*secret-*' ! -name '*.lock' | wc -l)
    [ "$left" -eq "$kept" ] || { echo "$label: $left secret files left in the vault (expected $kept)" >&2; exit 1; }
  done
  printf '%-22s exec to bus name: median %d ms (best %d ms); main thread on a processor: median %d ms; ' \
    "$label" "$(median "${times[@]}")" "$best" "$(median "${cpus[@]}")"
  printf 'exec to every orphan gone: median %d ms\n' "$(median "${tidies[@]}")"
}

measure "no orphans" 0
measure "$orphans orphan entries" "$orphans"
