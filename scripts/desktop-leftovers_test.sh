#!/usr/bin/env bash
# korvi-desktop (the program behind `scripts/run.sh desktop`) on a working folder where an earlier run was killed:
# that run's processes (one of them in a session of its own, one its console user's session started, as a bus's
# launcher starts the bus), a mount below its state and a loop device on a file there are ended before anything starts
# and said, also when the program's output is a pipe whose reader is gone; another account's process under the run's
# mark stays.
# The start then fails at once on purpose (the folder's "control" is a file), which is said and ends with status 1.
# Needs root, FUSE, loop devices, btrfs and nats-server, as the program does.
#   desktop-leftovers_test.sh KORVI_DESKTOP_PROGRAM
set -euo pipefail
program=$1
scratch=$(mktemp -d)
# A working folder the console user can enter, as the program asks of any.
chmod 0755 "$scratch"
# Ends what a case planted and the program did not end.
release() {
  for pid in ${planted_pids:-} ${spared:-}; do kill -9 "$pid" 2>/dev/null || true; done
  umount -l "$scratch/state/mnt" 2>/dev/null || true
  [[ -z ${planted_loop:-} ]] || losetup -d "$planted_loop" 2>/dev/null || true
  planted_pids=
  spared=
  planted_loop=
}
cleanup() {
  release
  rm -rf "$scratch" "$scratch.out"
}
trap cleanup EXIT

# A killed earlier run: its record in run.lock, two processes it marked (one detached), a mount and a loop device.
plant() {
  release
  rm -rf "${scratch:?}"/*
  mkdir -p "$scratch/state/mnt"
  echo > "$scratch/control"
  sleep 1000 > /dev/null 2>&1 &
  local starter=$!
  local ticks
  ticks=$(awk '{print $22}' "/proc/$starter/stat")
  printf 'korvi-test %s %s\nconsole %s\n' "$starter" "$ticks" "$(id -u nobody)" > "$scratch/run.lock"
  TOLVKIT_STARTED_BY="korvi-test $starter $ticks" sleep 1000 > /dev/null 2>&1 &
  planted_pids=$!
  TOLVKIT_STARTED_BY="korvi-test $starter $ticks" setsid sleep 1000 > /dev/null 2>&1 &
  detached=$!
  # The console user's, started by what the run started as that user: no note of root's names it.
  TOLVKIT_STARTED_BY="korvi-test $starter $ticks" setpriv --reuid nobody --regid nogroup --clear-groups \
    sleep 1000 > /dev/null 2>&1 &
  local console=$!
  planted_pids="$planted_pids $detached $console"
  TOLVKIT_STARTED_BY="korvi-test $starter $ticks" setpriv --reuid 65533 --regid 65533 --clear-groups \
    sleep 1000 > /dev/null 2>&1 &
  spared=$!
  # Each runs as its account before the program looks.
  until [[ $(awk '/^Uid:/ {print $2}' "/proc/$spared/status") == 65533 &&
    $(awk '/^Uid:/ {print $2}' "/proc/$console/status") == $(id -u nobody) ]]; do sleep 0.05; done
  kill -9 "$starter"
  wait "$starter" 2>/dev/null || true
  mount -t tmpfs -o size=1m none "$scratch/state/mnt"
  truncate -s 1M "$scratch/state/disk.img"
  planted_loop=$(losetup -f --show "$scratch/state/disk.img")
}

failures=0
fail() {
  echo "FAIL ($1): $2"
  failures=$((failures + 1))
}

# How the output leaves the program: kept in a file, or a pipe closed before the program writes.
for output in file closed; do
  plant
  status=0
  if [[ $output == file ]]; then
    DISPLAY=:424242 "$program" "$scratch" > "$scratch.out" 2>&1 || status=$?
  else
    # A pipe whose read end is closed before the program starts; a death by SIGPIPE shows as 141.
    DISPLAY=:424242 python3 -c '
import os, subprocess, sys
read, write = os.pipe()
os.close(read)
code = subprocess.call(sys.argv[1:], stdout=write, stderr=write)
sys.exit(128 - code if code < 0 else code)' "$program" "$scratch" || status=$?
  fi
  [[ $status == 1 ]] || fail "$output" "exit status $status, not 1"
  for pid in $planted_pids; do
    ! kill -0 "$pid" 2>/dev/null || fail "$output" "the earlier run's process $pid still runs"
  done
  kill -0 "$spared" 2>/dev/null || fail "$output" "another account's process $spared was ended"
  ! grep -q " $scratch/state/mnt " /proc/self/mountinfo || fail "$output" "$scratch/state/mnt is still mounted"
  backing=$(cat "/sys/block/${planted_loop#/dev/}/loop/backing_file" 2>/dev/null || true)
  [[ $backing != "$scratch/state/disk.img" ]] || fail "$output" "$planted_loop still holds $scratch/state/disk.img"
  if [[ $output == file ]]; then
    for line in "^Ended what an earlier run left: .* $detached[ ,]" "^  unmounted $scratch/state/mnt\$" \
      "^  detached $planted_loop\$" "^FAILED to start: " "^Stopped\.\$"; do
      grep -q -E -- "$line" "$scratch.out" || fail "$output" "no line /$line/ in:$(printf '\n'; cat "$scratch.out")"
    done
  fi
  release
done
[[ $failures == 0 ]] && echo "desktop leftovers: every case passed"
exit $((failures > 0))
