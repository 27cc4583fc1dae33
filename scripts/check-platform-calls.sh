#!/usr/bin/env bash
# Linux-only calls and paths belong in the platform layers (core/lib/platform/linux/,
# client/lib/platform/linux/ and the kernel shim's kext/lib/platform/linux/), behind the seams the
# libraries call; tests, benchmarks, fuzz targets and test helpers may use them directly.
# Prints file:line of each one found elsewhere (comments aside) and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

pattern='"/proc|/proc/|"/sys/|/sys/(class|block|fs|devices|kernel)|\bpipe2\b|fadvise|\bSYS_[a-z]|\bepoll|\binotify|\bprctl\b|\bgetdents'
found=$(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp' |
  grep -v -E '^(core|client|kext)/lib/platform/linux/|_(test|bench|fuzz)\.cpp$|(^|/)testing/|/test_support/' |
  xargs -r grep -n -H -E "$pattern" |
  grep -v -E '^[^:]+:[0-9]+:\s*(//|\*|/\*)' || true)
if [ -n "$found" ]; then
  echo "$found"
  echo "platform-call check: Linux-only calls or paths outside the platform layers; put them behind a platform seam" >&2
  exit 1
fi
echo "platform-call check: Linux-only calls and paths stay in the platform layers"
