#!/usr/bin/env bash
# scripts/fuzz-run.sh over real libFuzzer programs built here with clang: a target that runs
# is counted from a campaign folder given relative to the caller, and a target that does
# not start or leaves a finding fails the campaign with a line naming it.
set -euo pipefail
runner=$(realpath "$(dirname "$0")/fuzz-run.sh")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

mkdir -p src build/fuzz-targets corpus
cat > src/clean.c << 'C'
#include <stddef.h>
#include <stdint.h>
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { (void)data; (void)size; return 0; }
C
cat > src/crash.c << 'C'
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { (void)data; (void)size; abort(); }
C
for program in clean crash; do clang -fsanitize=fuzzer -o "build/$program" "src/$program.c"; done
echo seed > corpus/seed
manifest() { printf '%s\n%s\n' "$2" "$scratch/corpus" > "build/fuzz-targets/$1"; }

failures=0
# name | program | expected exit status | a line the output must hold
cases=(
  "clean|$scratch/build/clean|0|^clean +[1-9][0-9]* "
  "missing|$scratch/build/no-such-program|1|FUZZ CAMPAIGN FAILED: missing did not run"
  "crash|$scratch/build/crash|1|FUZZ CAMPAIGN FAILED: crash left 1 finding"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name program want line <<< "$row"
  rm -rf build/fuzz-targets/* build/campaign
  manifest "$name" "$program"
  status=0
  bash "$runner" build build/campaign 1 "^$name\$" > output 2>&1 || status=$?
  if [ "$status" -ne "$want" ] || ! grep -Eq "$line" output; then
    echo "case $name: exit status $status (want $want), no line matching '$line' in:"
    cat output
    failures=$((failures + 1))
  fi
  if [ "$name" = clean ] && [ ! -s build/campaign/clean/log ]; then
    echo "case clean: no log in the relative campaign folder"
    failures=$((failures + 1))
  fi
done
echo "$((${#cases[@]} - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
