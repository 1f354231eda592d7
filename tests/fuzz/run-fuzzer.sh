#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time on a scratch copy of its seed corpus, so new
# inputs never land in the source tree. Usage: run-fuzzer.sh BINARY SEED_DIR SECONDS
set -euo pipefail
bin="$1"
seeds="$2"
seconds="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$work/corpus"
cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
# Not exec: the shell must outlive the fuzzer so that the EXIT trap removes the scratch folder.
status=0
"$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=8192 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" || status=$?
cd /
if [ "$status" -ne 0 ]; then
  # A failing run keeps the folder: it holds the crash input needed to reproduce the failure.
  trap - EXIT
  echo "run-fuzzer: $bin failed with status $status; inputs and artifacts kept in $work" >&2
fi
exit "$status"
