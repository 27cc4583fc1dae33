#!/usr/bin/env bash
# Every tracked C++ file must be as clang-format 14 writes it with the project's .clang-format.
# Prints the files that differ and fails; `scripts/check-format.sh --fix` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ] || ! "$format" --version | grep -q 'version 14\.'; then
  echo "format check: clang-format 14 is needed (Debian package clang-format-14)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 50 "$format" -i
  exit 0
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 50 "$format" --dry-run --Werror 2> /tmp/format-check.$$; then
  grep -E '^[^ ].*: error:' /tmp/format-check.$$ | sed -E 's/:[0-9]+:[0-9]+: error:.*//' | sort -u
  rm -f /tmp/format-check.$$
  echo "format check: the files above differ from clang-format's output; run scripts/check-format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/format-check.$$
echo "format check: every C++ file is formatted"
