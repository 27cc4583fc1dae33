#!/usr/bin/env bash
# Runs the fuzz targets of a built fuzz tree (scripts/fuzz.sh builds it and calls this):
# each on a copy of its committed corpus, then prints runs, executions per second and
# findings per target.
#
#   scripts/fuzz-run.sh <build> <out> <seconds-per-target> <target-regex>
#
# <out> gets each target's grown corpus, log and findings. KORVI_FUZZ_PARALLEL and
# KORVI_FUZZ_FORKS as for scripts/fuzz.sh. Exits 1, with a line per target, when a target
# did not run (its program did not start or ended before libFuzzer's final statistics)
# or left a finding.
set -euo pipefail

if [ "$#" -ne 4 ]; then
  echo "usage: $0 <build> <out> <seconds-per-target> <target-regex>" >&2
  exit 2
fi
# Absolute, since each target runs in its own folder.
build=$(realpath -m "$1")
out=$(realpath -m "$2")
seconds=$3
regex=$4
parallel=${KORVI_FUZZ_PARALLEL:-1}
forks=${KORVI_FUZZ_FORKS:-1}

targets=()
for manifest in "$build"/fuzz-targets/*; do
  [ -f "$manifest" ] || continue
  name=$(basename "$manifest")
  [[ "$name" =~ $regex ]] && targets+=("$name")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz target matches '$regex' in $build/fuzz-targets" >&2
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
  if [ -d "$corpus" ]; then cp -r "$corpus/." "$work/corpus/"; fi
  local mode=()
  if [ "$forks" -gt 1 ]; then mode=(-fork="$forks" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1); fi
  # A finding ends libFuzzer with a non-zero status; the summary reads the log and the
  # findings folder, so the status is only kept for its line.
  local status=0
  (cd "$work" && "$exe" "${mode[@]}" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" \
     -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" > "$work/log" 2>&1) || status=$?
  echo "$status" > "$work/status"
}

summary() {
  local name=$1 work="$out/$1" runs rate findings status
  status=$(cat "$work/status" 2> /dev/null || echo "none")
  runs=$( (grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" 2> /dev/null || true) |
    awk '{s += $2} END {print s + 0}')
  # Fork mode prints no final statistics: its last status line counts.
  if [ "$runs" -eq 0 ]; then
    runs=$( (grep -o '^#[0-9]*' "$work/log" 2> /dev/null || true) | tail -1 | tr -d '#')
    runs=${runs:-0}
  fi
  rate=$( (grep -o 'exec/s: [0-9]*' "$work/log" 2> /dev/null || true) | tail -1 | awk '{print $2}')
  findings=$(find "$work/findings" -type f 2> /dev/null | wc -l)
  printf '%-40s %12s %8s %8s\n' "$name" "$runs" "${rate:-0}" "$findings"
  if [ "$runs" -eq 0 ]; then
    problems+=("$name did not run (exit status $status; see $work/log)")
  elif [ "$findings" -gt 0 ]; then
    problems+=("$name left $findings finding(s) in $work/findings")
  fi
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "fuzzing $name for ${seconds}s"
  run_target "$name" &
done
wait

problems=()
printf '\n%-40s %12s %8s %8s\n' target runs exec/s findings
for name in "${targets[@]}"; do summary "$name"; done
echo "findings, logs and grown corpora: $out"
if [ "${#problems[@]}" -gt 0 ]; then
  printf 'FUZZ CAMPAIGN FAILED: %s\n' "${problems[@]}" >&2
  exit 1
fi
