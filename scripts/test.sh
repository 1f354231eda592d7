#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test, the bounded fuzzing runs included. Before building, it checks the layering of
# the includes, the formatting of the changed lines and the translation catalogues against the code
# (scripts/check-layers.sh, check-format.sh, check-catalogues.sh).
#
# Environment: CORVANTA_FUZZ_SECONDS (default 60) bounds each fuzzing run; 0 skips them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test
bash scripts/check-layers.sh
# Formatting of the lines this change touches (the branch against main, or the last commit).
bash scripts/check-format.sh
# Every message id of the code translated in the German, French and Italian catalogues.
bash scripts/check-catalogues.sh

jobs="$(nproc)"
fuzz_seconds="${CORVANTA_FUZZ_SECONDS:-60}"

# The fuzz targets need clang's libFuzzer; they get a build folder of their own.
fuzz_dir=""
if [ "$fuzz_seconds" != 0 ] && command -v clang++ >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTA_FUZZ=ON
  cmake --build build-fuzz -j "$jobs"
  fuzz_dir="$(pwd)/build-fuzz/tests/fuzz"
fi

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTA_SANITIZE=ON -DCORVANTA_WERROR=ON \
  -DCORVANTA_FUZZ_BIN_DIR="$fuzz_dir" -DCORVANTA_FUZZ_SECONDS="$fuzz_seconds"
cmake --build build-test -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd build-test
ctest --output-on-failure -j "$jobs"
