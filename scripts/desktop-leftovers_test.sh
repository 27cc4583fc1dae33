#!/usr/bin/env bash
# korvi-desktop (the program behind `scripts/run.sh desktop`) on a working folder where an earlier run was killed:
# what that run's record names (its processes, one of them in a session of its own, one its console user's session
# started, as a bus's launcher starts the bus; a mount, a loop device and its console user's folder in /tmp) is listed
# by --leftovers, then ended before anything starts and said, also when the program's output is a pipe whose reader is
# gone; so is what the stand-in Mac's own record in the kept state names (its image's loop device and a mount), counted
# in the same line; another account's process under the run's mark stays, and --leftovers finds nothing afterwards.
# The start then fails at once on purpose (the folder's "control" is a file), which is said and ends with status 1.
# A run killed while the stand-in Mac's reconcile step waits (its image's loop device held open) leaves the staged
# copy of the stand-in's tools that step runs from: its record names it, --leftovers lists it, and the next run ends it.
# Needs root, FUSE, loop devices, btrfs and nats-server, as the program does. The record is written by its one writer
# (korvi-run-record), whose own run is the killed one.
#   desktop-leftovers_test.sh KORVI_DESKTOP_PROGRAM KORVI_RUN_RECORD_PROGRAM
set -euo pipefail
program=$1
record_writer=$2
scratch=$(mktemp -d)
# A working folder the console user can enter, as the program asks of any.
chmod 0755 "$scratch"
# The stand-in Mac's world in the kept state, as its record names its paths.
mac=$(realpath "$scratch")/state/mac/world
# Ends what a case planted and the program did not end.
release() {
  for pid in ${planted_pids:-} ${spared:-}; do kill -9 "$pid" 2>/dev/null || true; done
  umount -l "$scratch/state/mnt" 2>/dev/null || true
  # Only while it still holds our image: once the program detached it, its number is another test's to take.
  local device
  if [[ -f $scratch/state/disk.img ]]; then
    for device in $(losetup -n -O NAME -j "$scratch/state/disk.img"); do losetup -d "$device" 2>/dev/null || true; done
  fi
  [[ -z ${planted_folder:-} ]] || rm -rf "$planted_folder"
  for pid in ${holder:-} ${admin:-}; do kill -9 "$pid" 2>/dev/null || true; done
  [[ ${staged:-} != /tmp/korvi-test-* ]] || rm -rf "$staged"
  umount -l "$mac/backing-disk3" 2>/dev/null || true
  if [[ -f $mac/backing-disk3.img ]]; then
    for device in $(losetup -n -O NAME -j "$mac/backing-disk3.img"); do losetup -d "$device" 2>/dev/null || true; done
  fi
  planted_pids=
  spared=
  planted_loop=
  planted_folder=
  holder=
  admin=
  staged=
}
cleanup() {
  release
  rm -rf "$scratch" "$scratch.out" "$scratch.left"
}
trap cleanup EXIT

# A killed earlier run: its record in run-record, processes it marked (one detached), a mount, a loop device and a
# folder of the console user's.
plant() {
  release
  rm -rf "${scratch:?}"/*
  mkdir -p "$scratch/state/mnt"
  echo > "$scratch/control"
  # The writer is the run: it says who it is, takes the entries, and is gone once its input ends.
  coproc writer { "$record_writer" "$scratch/run-record" "$(id -u nobody)"; }
  local writer_pid=$writer_PID entries=${writer[1]} starter ticks
  read -r starter ticks <&"${writer[0]}"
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
  truncate -s 1M "$scratch/state/disk.img"
  planted_loop=$(losetup -f --show "$scratch/state/disk.img")
  planted_folder=$(setpriv --reuid nobody --regid nogroup --clear-groups mktemp -d /tmp/korvi-test-planted-XXXXXX)
  setpriv --reuid nobody --regid nogroup --clear-groups touch "$planted_folder/bus"
  # The mount is recorded before it is made, over the folder's file system.
  printf 'mount %s\nloop %s %s\nfolder 0 %s\n' "$scratch/state/mnt" "$planted_loop" "$scratch/state/disk.img" \
    "$planted_folder" >&"$entries"
  exec {entries}>&-
  wait "$writer_pid" || { echo "the record's writer failed"; exit 1; }
  mount -t tmpfs -o size=1m none "$scratch/state/mnt"
  # The stand-in Mac's own record, as a run killed once its disk was backed leaves it: its image on a loop device and
  # a mount, each recorded in this boot by device numbers, file identity and sequence number.
  mkdir -p "$mac/backing-disk3"
  truncate -s 1M "$mac/backing-disk3.img"
  mac_loop=$(losetup -f --show "$mac/backing-disk3.img")
  mount -t tmpfs -o size=1m none "$mac/backing-disk3"
  python3 - "$mac" "$mac_loop" << 'EOF'
import json, os, sys
world, loop = sys.argv[1:]
boot = open("/proc/sys/kernel/random/boot_id").read().strip()
image, top = world + "/backing-disk3.img", world + "/backing-disk3"
file, device, mounted = os.stat(image), os.stat(loop), os.stat(top)
with open(f"/sys/block/{os.path.basename(loop)}/diskseq") as f:
    seq = int(f.read())
attached = [
    {"kind": "loop", "owner": "disk3", "boot": boot, "path": image, "file": [file.st_dev, file.st_ino], "device": loop,
     "number": f"{os.major(device.st_rdev)}:{os.minor(device.st_rdev)}", "seq": seq},
    {"kind": "mount", "owner": "disk3", "boot": boot, "source": "none",
     "number": f"{os.major(mounted.st_dev)}:{os.minor(mounted.st_dev)}", "target": top}]
with open(world + "/world.json", "w") as f:
    json.dump({"attached": attached}, f)
EOF
}

failures=0
fail() {
  echo "FAIL ($1): $2"
  failures=$((failures + 1))
}

# How the output leaves the program: kept in a file, or a pipe closed before the program writes.
for output in file closed; do
  plant
  listed=$("$program" --leftovers "$scratch") && fail "$output" "--leftovers found nothing before the run"
  for line in "^process $detached started at [0-9]+ \(sleep\) \[started-by-the-run\]\$" \
    "^mount $scratch/state/mnt \[recorded-mount\]\$" "^loop device $planted_loop on .* \[recorded-loop\]\$" \
    "^folder $planted_folder \(uid $(id -u nobody)\) \[recorded-folder\]\$" "\[console-session\]\$" \
    "^mount-left $mac/backing-disk3 \[stand-in Mac's record\]\$" \
    "^loop-left $mac_loop on $mac/backing-disk3.img \[stand-in Mac's record\]\$"; do
    grep -q -E -- "$line" <<< "$listed" || fail "$output" "--leftovers printed no line /$line/ in:$(printf '\n%s' "$listed")"
  done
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
  [[ ! -e $planted_folder ]] || fail "$output" "the console user's folder $planted_folder is still there"
  ! grep -q " $mac/backing-disk3 " /proc/self/mountinfo || fail "$output" "the stand-in Mac's mount is still there"
  [[ -z $(losetup -n -O NAME -j "$mac/backing-disk3.img") ]] || fail "$output" "the stand-in Mac's image is attached"
  left=0
  "$program" --leftovers "$scratch" > "$scratch.left" || left=$?
  [[ $left == 0 ]] || fail "$output" "--leftovers exited $left after the run:$(printf '\n'; cat "$scratch.left")"
  if [[ $output == file ]]; then
    for line in "^Ended what an earlier run left: .* $detached[ ,].* 2 mount\(s\), 2 loop device\(s\)" \
      "^  unmounted $scratch/state/mnt\$" "^  unmounted $mac/backing-disk3\$" "^  detached $mac_loop\$" \
      "^  detached $planted_loop\$" "^  removed $planted_folder\$" "^FAILED to start: " "^Stopped\.\$"; do
      grep -q -E -- "$line" "$scratch.out" || fail "$output" "no line /$line/ in:$(printf '\n'; cat "$scratch.out")"
    done
  fi
  release
done
# Killed while the stand-in Mac's reconcile step waits for its image's loop device, which a process holds open.
plant
python3 - "$mac/world.json" << 'EOF'
import json, sys
with open(sys.argv[1]) as f:
    world = json.load(f)
world["reconcile"] = {"wait": 60}
with open(sys.argv[1], "w") as f:
    json.dump(world, f)
EOF
sleep 1000 < "$mac_loop" > /dev/null 2>&1 &
holder=$!
DISPLAY=:424242 "$program" "$scratch" > "$scratch.out" 2>&1 &
run=$!
# The step's admin.py, a child of the run's, from the staged copy: "python3 STAGED/standin/admin.py restart".
script=
for ((tries = 0; tries < 600; ++tries)); do
  read -r admin _ script _ < <(ps -o pid=,args= --ppid "$run" | grep -E '/standin/admin\.py restart$') || true
  [[ -z $script ]] || break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $script ]]; then
  fail killed "the run's reconcile step was not seen:$(printf '\n'; cat "$scratch.out")"
  kill -9 "$run" 2>/dev/null || true
else
  staged=$(dirname "$(dirname "$script")")
  kill -9 "$run" 2>/dev/null || true
  wait "$run" 2>/dev/null || true
  # Named in the killed run's record; listed while it is there (any test program's start sweeps root's folders of
  # makers that are gone, this one's too).
  grep -qxF "folder 0 $staged" "$scratch/run-record" ||
    fail killed "the run's record does not name the staged tools $staged:$(printf '\n'; cat "$scratch/run-record")"
  listed=$("$program" --leftovers "$scratch") || true
  [[ ! -e $staged ]] || grep -q -E -- "^folder $staged \(uid 0\) \[recorded-folder\]\$" <<< "$listed" ||
    fail killed "--leftovers did not list the staged tools $staged in:$(printf '\n%s' "$listed")"
  # Once the holder lets go, the step ends by itself.
  kill -9 "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  for ((tries = 0; tries < 600; ++tries)); do
    kill -0 "$admin" 2>/dev/null || break
    sleep 0.1
  done
  status=0
  DISPLAY=:424242 "$program" "$scratch" > "$scratch.out" 2>&1 || status=$?
  [[ $status == 1 ]] || fail killed "the next run's exit status $status, not 1"
  [[ ! -e $staged ]] || fail killed "the next run left the staged tools $staged:$(printf '\n'; cat "$scratch.out")"
  left=0
  "$program" --leftovers "$scratch" > "$scratch.left" || left=$?
  [[ $left == 0 ]] || fail killed "--leftovers exited $left after the next run:$(printf '\n'; cat "$scratch.left")"
fi
wait "$run" 2>/dev/null || true
release
[[ $failures == 0 ]] && echo "desktop leftovers: every case passed"
exit $((failures > 0))
