#!/usr/bin/env bash
# Installs what is missing, builds Corvanta and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTA_BUILD_TESTS=OFF
cmake --build build

if [ -x build/daemon/corvanta-daemon ]; then
  exec build/daemon/corvanta-daemon
fi
echo "Built the shared library. This build has no program to start yet (see README.md)."
