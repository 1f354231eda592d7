#!/usr/bin/env bash
# Installs what is missing, builds the two programs optimised with warnings failing (GCC warns
# about some code only then), builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (as a unity build, checked by scripts/check-unity.py) and runs every test, the bounded fuzzing
# runs included. Before building, it checks the layering of the includes, the formatting of the
# changed lines and the translation catalogues against the code (scripts/check-layers.sh,
# check-format.sh, check-catalogues.sh).
#
# Each step's time is printed when it ends, and all of them at the end, so every CI log shows where
# the time goes (bench/README.md has the figures of a two-core machine).
#
# Environment: CORVANTA_FUZZ_SECONDS (default 60) is the fuzzing time, shared by the fuzz targets
# (at least 5 s each); 0 skips the fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")/.."

step_names=()
step_seconds=()
script_start=$SECONDS
# Runs the rest of the line as one named step and records how long it took.
step() {
  local name="$1" start=$SECONDS
  shift
  echo "== ${name}"
  "$@"
  step_names+=("$name")
  step_seconds+=($((SECONDS - start)))
  printf '== %s: %dm%02ds\n' "$name" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60))
}
print_steps() {
  local status=$? i
  echo "== Step times"
  for i in "${!step_names[@]}"; do
    printf '   %-18s %4dm%02ds\n' "${step_names[$i]}" $((step_seconds[i] / 60)) $((step_seconds[i] % 60))
  done
  printf '   %-18s %4dm%02ds%s\n' "total" $(((SECONDS - script_start) / 60)) $(((SECONDS - script_start) % 60)) \
    "$([ "$status" = 0 ] || echo " (failed)")"
}
trap print_steps EXIT

jobs="$(nproc)"
fuzz_seconds="${CORVANTA_FUZZ_SECONDS:-60}"

step packages bash scripts/deps.sh test
# The layering of the includes; the formatting of the lines this change touches (the branch against
# main, or the last commit); every message id of the code translated in the German, French and
# Italian catalogues.
checks() {
  bash scripts/check-layers.sh
  bash scripts/check-format.sh
  bash scripts/check-catalogues.sh
}
step checks checks

# The fuzz targets need clang's libFuzzer; they get a build folder of their own.
fuzz_dir=""
if [ "$fuzz_seconds" != 0 ] && command -v clang++ >/dev/null 2>&1; then
  fuzz_build() {
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTA_FUZZ=ON
    cmake --build build-fuzz -j "$jobs"
  }
  step "fuzz build" fuzz_build
  fuzz_dir="$(pwd)/build-fuzz/tests/fuzz"
fi

# GCC warns about some code only when it optimises it (std::string and std::variant code inlined
# into ours), and differently for files joined in a batch than for files alone: the build users
# make is compiled once more, warnings failing. That is a Release build with its default options
# (the two programs, joined in batches) and ./scripts/run.sh's build, which gives the same options.
optimised_build() {
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTA_WERROR=ON -DCORVANTA_UNITY=ON \
    -DCORVANTA_BUILD_TESTS=OFF -DCORVANTA_BUILD_BENCH=OFF -DCORVANTA_BUILD_TOOLS=OFF
  cmake --build build-release -j "$jobs"
}
step "optimised build" optimised_build

sanitizer_build() {
  # The benchmarks and the picture tools run in no test: they stay out of this build. The files of
  # each target are compiled joined in batches (a third of the compile time); the batches are
  # checked for names that would clash or leak when joined before anything compiles. Line tables
  # (-g1) are all the sanitizers' reports need.
  cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTA_SANITIZE=ON -DCORVANTA_WERROR=ON \
    -DCORVANTA_BUILD_BENCH=OFF -DCORVANTA_BUILD_TOOLS=OFF -DCORVANTA_UNITY=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCORVANTA_FUZZ_BIN_DIR="$fuzz_dir" -DCORVANTA_FUZZ_SECONDS="$fuzz_seconds"
  python3 scripts/check-unity.py build-test
  cmake --build build-test -j "$jobs"
}
step "sanitizer build" sanitizer_build

# intercept_tls_get_addr=0: up to GCC 13 the runtime's __tls_get_addr hook takes a dynamic TLS
# block that happens to start 16 bytes into a page for an old glibc's header and reads the two
# words before it; the leak check's tracer then dies on that range at exit ("Tracer caught signal
# 11") after every test passed. Without the hook those blocks are not scanned.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
step tests ctest --test-dir build-test --output-on-failure -j "$jobs"
