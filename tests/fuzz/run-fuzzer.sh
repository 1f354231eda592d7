#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time on a scratch copy of its seed corpus, so new
# inputs never land in the source tree. Every seed is run first: the inputs of crashes found
# before are kept among the seeds, so each run replays them. Inputs are at most MAX_LEN bytes
# (default 8192); a single allocation over 512 MiB counts as a crash.
# Usage: run-fuzzer.sh BINARY SEED_DIR SECONDS [MAX_LEN]
set -euo pipefail
bin="$1"
seeds="$2"
seconds="$3"
max_len="${4:-8192}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$work/corpus"
cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
# Not exec: the shell must outlive the fuzzer so that the EXIT trap removes the scratch folder.
status=0
"$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len="$max_len" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" || status=$?
cd /
if [ "$status" -ne 0 ]; then
  # A failing run keeps the folder: it holds the crash input needed to reproduce the failure.
  trap - EXIT
  echo "run-fuzzer: $bin failed with status $status; inputs and artifacts kept in $work" >&2
fi
exit "$status"
