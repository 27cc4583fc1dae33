#!/usr/bin/env bash
# Installs what is missing, builds every deliverable in Release and runs the main job
# that exists today (see README.md, "What runs today").
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# ccache keys objects by paths relative to the checkout, so a clone in another folder
# reuses what an earlier build compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

build=${KORVI_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVI_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

echo "Built: $(find "$build" -maxdepth 3 -name 'lib*.so*' -type f -printf '%f ')"
echo "No daemon or engine program exists yet: the libraries above are what runs today."
