#!/usr/bin/env bash
# Fuzz campaign: builds every fuzz target (*_fuzz.cpp) as a libFuzzer program in a clang
# tree with AddressSanitizer and UndefinedBehaviorSanitizer, runs each on a copy of its
# committed corpus and prints runs, executions per second and findings per target.
#
#   scripts/fuzz.sh [seconds-per-target] [target-regex]
#
# KORVI_FUZZ_BUILD_DIR  the clang tree (build-fuzz)
# KORVI_FUZZ_OUT        where each target's grown corpus, log and findings go
#                       (<build>/campaign-<date>)
# KORVI_FUZZ_PARALLEL   targets run at once (1)
# KORVI_FUZZ_FORKS      libFuzzer processes per target (1; above 1 a target runs in fork
#                       mode and keeps going after a finding)
# An allocation above 2 GiB, an input slower than 10 s, a sanitizer report or an exception
# the target does not expect is a finding. Grown corpora are meant to be minimised into
# the committed ones with -merge=1 before they are committed. Exits 1 when a target did not
# run or left a finding (scripts/fuzz-run.sh runs the built targets).
set -euo pipefail
# Folders given relative to the caller's folder stay so after the move to the checkout.
build=$(realpath -m "${KORVI_FUZZ_BUILD_DIR:-$(dirname "$0")/../build-fuzz}")
out=$(realpath -m "${KORVI_FUZZ_OUT:-$build/campaign-$(date +%Y%m%d-%H%M%S)}")
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

seconds=${1:-600}
regex=${2:-.}

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DKORVI_SANITIZE=fuzzer-no-link,address,undefined -DKORVI_FUZZ=ON \
  -DKORVI_BUILD_TESTS=OFF -DKORVI_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "${KORVI_FUZZ_BUILD_JOBS:-$(nproc)}"

exec bash scripts/fuzz-run.sh "$build" "$out" "$seconds" "$regex"
