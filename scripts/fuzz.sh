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
# the committed ones with -merge=1 before they are committed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

seconds=${1:-600}
regex=${2:-.}
build=${KORVI_FUZZ_BUILD_DIR:-build-fuzz}
out=${KORVI_FUZZ_OUT:-$build/campaign-$(date +%Y%m%d-%H%M%S)}
parallel=${KORVI_FUZZ_PARALLEL:-1}
forks=${KORVI_FUZZ_FORKS:-1}

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DKORVI_SANITIZE=fuzzer-no-link,address,undefined -DKORVI_FUZZ=ON \
  -DKORVI_BUILD_TESTS=OFF -DKORVI_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "${KORVI_FUZZ_BUILD_JOBS:-$(nproc)}"

targets=()
for manifest in "$build"/fuzz-targets/*; do
  name=$(basename "$manifest")
  [[ "$name" =~ $regex ]] && targets+=("$name")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz target matches '$regex'" >&2
  exit 1
fi
mkdir -p "$out"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local name=$1 exe corpus work
  { read -r exe; read -r corpus; } < "$build/fuzz-targets/$name"
  work="$out/$name"
  mkdir -p "$work/corpus" "$work/findings"
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/corpus/"
  local mode=()
  if [ "$forks" -gt 1 ]; then mode=(-fork="$forks" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1); fi
  (cd "$work" && "$exe" "${mode[@]}" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" \
     -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" > "$work/log" 2>&1) || true
}

summary() {
  local name=$1 work="$out/$1" runs rate findings
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | awk '{s += $2} END {print s + 0}')
  if [ "$runs" -eq 0 ]; then runs=$(grep -o '^#[0-9]*' "$work/log" | tail -1 | tr -d '#'); fi
  rate=$(grep -o 'exec/s: [0-9]*' "$work/log" | tail -1 | awk '{print $2}')
  findings=$(find "$work/findings" -type f | wc -l)
  printf '%-40s %12s %8s %8s\n' "$name" "${runs:-0}" "${rate:-0}" "$findings"
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "fuzzing $name for ${seconds}s"
  run_target "$name" &
done
wait

printf '\n%-40s %12s %8s %8s\n' target runs exec/s findings
for name in "${targets[@]}"; do summary "$name"; done
echo "findings, logs and grown corpora: $out"
