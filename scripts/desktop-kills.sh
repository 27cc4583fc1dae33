#!/usr/bin/env bash
# The desktop command after kill -9, as a person meets it. For each moment a run on a fresh working folder is killed
# there and run again on that folder; the rerun must end what the killed run left, walk its backups and exit 0:
#   first-window   at the app's first window, before anyone signed in (the stand-in Mac's image attached and its
#                  volumes mounted, a state the rerun discards for a fresh one)
#   signed-in      right after sign-in, before the daemon stored it (the service's record is kept, the walk has not
#                  pictured the summary page, whose Done stores the sign-in): the rerun finds the daemon not signed in
#                  and starts afresh, saying so
#   backup-start   once the first backup started and before the device host published its disk (the service counts
#                  it started, not ended, and no loop device holds a disk of the host's yet): the rerun's daemon resumes
#                  the killed run's task, and the walk counts only the backup it asked for
#   first-backup   while the first backup copies through the device host (the service counts it started, not ended,
#                  and a loop device holds a disk the host publishes in its FUSE mount below the folder)
#   between        once the first backup ended and before the next is asked for (the service counts as many ended
#                  as started; the walk has not begun the next backup's step)
#   second-backup  while the walk's second backup runs (the service counts it started, not ended)
#   held           as first-backup, with a mount namespace made during the run that holds the run's mounts (as any
#                  service with private mounts does): the rerun exits 0 or refuses with a line naming that holder;
#                  once the holder ends, a further rerun exits 0
#   later-run      a run on a kept state (its stand-in Mac's world there), killed right after its "Walking" line: the
#                  state first-window leaves when that moment passed earlier in the same call, else one of a run
#                  killed at its first window for the purpose
# Afterwards nothing of the killed run, nor of the reruns, may be left: no process the runs marked (by the mark's pid
# and start time, through every process so found, and each run's session), none that runs from or names the folder,
# no mount below the folder, no loop device on a file below it or still on one the killed run had attached (known by
# its backing file's device and inode, which survive the kernel's renaming of a detached mount's files), no
# korvi-test folder in /tmp (whoever's) that the runs made (by the maker its name carries) or that their records name,
# and nothing the folder's run record names (`korvi-desktop --leftovers`, which reads it with the next run's rules);
# other runs' folders on the machine (another call's, another checkout's) are not looked at. A walk killed after it
# limited the uploads must find the daemon's earlier limit back after the rerun.
#
#   bash scripts/desktop-kills.sh [MOMENT...]     (as root; default: all eight)
#
# KORVI_DESKTOP_PROGRAM names a built korvi-desktop to run (the test suite's); without it each run goes through
# `scripts/run.sh desktop`, which builds it first. KORVI_KILLS_FOLDER names the folder that gets one working folder per
# moment (default /var/lib/korvi-backup/kills; the console user must be able to enter it). KORVI_KILLS_BOUND bounds each
# wait in seconds (default 1800: a moment to come, a run to end); a wait that hits it says so and fails the moment.
# KORVI_KILLS_FIRST_WINDOW_RERUN=window stops the rerun of the first-window, later-run and signed-in moments with
# Ctrl-C once it shows its own first window (before sign-in, a fresh state), which must end it with status 130, instead
# of walking its backups (=walk, the default): that it starts clean is what those moments show; a walk from a fresh
# state is first-backup's too.
# Every run goes without a display (the walk). Output of each run goes to <folder>/<moment>.killed.log,
# <moment>.rerun.log (and <moment>.rerun-after-holder.log, later-run's <moment>.kept.log); the run record as each
# killed run left it to <moment>.killed.record (<moment>.kept.record). Exits 0 when every moment passed, 1 when any
# failed, 2 on a usage error. Whatever the script started is ended on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."

base=${KORVI_KILLS_FOLDER:-/var/lib/korvi-backup/kills}
program=${KORVI_DESKTOP_PROGRAM:-}
bound=${KORVI_KILLS_BOUND:-1800}
first_window_rerun=${KORVI_KILLS_FIRST_WINDOW_RERUN:-walk}
moments=("$@")
[[ ${#moments[@]} -gt 0 ]] ||
  moments=(first-window later-run signed-in backup-start first-backup between second-backup held)
for moment in "${moments[@]}"; do
  case $moment in
    first-window | later-run | signed-in | backup-start | first-backup | between | second-backup | held) ;;
    *)
      echo "unknown moment: $moment (first-window, later-run, signed-in, backup-start, first-backup, between," \
        "second-backup, held)" >&2
      exit 2
      ;;
  esac
  if [[ -e $base/$moment ]]; then
    echo "$base/$moment exists: a fresh folder is needed; remove it (after a run on it ended) first" >&2
    exit 2
  fi
done
if [[ $first_window_rerun != walk && $first_window_rerun != window ]]; then
  echo "KORVI_KILLS_FIRST_WINDOW_RERUN: $first_window_rerun is neither walk nor window" >&2
  exit 2
fi
if [[ -n $program && ! -x $program ]]; then
  echo "KORVI_DESKTOP_PROGRAM: $program is not a program" >&2
  exit 2
fi
# The program that reads a folder's run record back: the one given, else the one run.sh builds.
record_reader=${program:-${KORVI_BUILD_DIR:-build-release}/ui-agent/korvi-desktop}

# Everything started here and not yet waited for, each ended on the way out: runs (the program, or run.sh around it)
# and holders, by pid.
declare -A runs=() holders=()
stop_run() {
  local pid=$1 until=$((SECONDS + 300)) desktop
  kill -0 "$pid" 2> /dev/null || return 0
  # Ctrl-C, as a person stops it: the program ends what it started, in order.
  desktop=$(desktop_of "$pid")
  kill -INT "${desktop:-$pid}" 2> /dev/null || true
  while kill -0 "$pid" 2> /dev/null && ((SECONDS < until)); do sleep 0.5; done
  if kill -0 "$pid" 2> /dev/null; then
    echo "a run ($pid) did not stop within 300 s of Ctrl-C; killed" >&2
    kill -9 "${desktop:-$pid}" "$pid" 2> /dev/null || true
  fi
  wait "$pid" 2> /dev/null || true
  unset "runs[$pid]"
}
end_holder() {
  kill -9 "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
  unset "holders[$1]"
}
end_everything() {
  local pid
  for pid in "${!holders[@]}"; do end_holder "$pid"; done
  for pid in "${!runs[@]}"; do stop_run "$pid"; done
}
trap end_everything EXIT
trap 'exit 130' INT TERM

# The korvi-desktop process of a run started here as $1: the first one among $1 and its descendants.
desktop_of() {
  local pid=$1 child
  [[ $(cat "/proc/$pid/comm" 2> /dev/null) == korvi-desktop ]] && { echo "$pid"; return 0; }
  for child in $(cat /proc/"$pid"/task/*/children 2> /dev/null); do
    child=$(desktop_of "$child")
    [[ -z $child ]] || { echo "$child"; return 0; }
  done
  return 0
}
# A process's start time in clock ticks since boot (field 22 of its stat), as the runs' marks carry it.
start_ticks() { sed 's/.*) //' "/proc/$1/stat" 2> /dev/null | awk '{ print $20 }'; }

# Starts a run on $folder with its output into $1; sets `run` (what was started) and `desktop` (the program).
start_run() {
  local log=$1
  # A shell of its own waits for it, so that its kill -9 is no job notice in this script's output.
  if [[ -n $program ]]; then
    (env -u DISPLAY setsid "$program" "$folder" > "$log" 2>&1 & wait $!) 2> /dev/null &
  else
    (env -u DISPLAY KORVI_DESKTOP_FOLDER="$folder" bash scripts/run.sh desktop > "$log" 2>&1 & wait $!) 2> /dev/null &
  fi
  run=$!
  runs[$run]=1
  desktop=
  local until=$((SECONDS + bound))
  until [[ -n $desktop ]]; do
    desktop=$(desktop_of "$run")
    [[ -n $desktop ]] && break
    if ! kill -0 "$run" 2> /dev/null; then
      say "the run ended before its program started; see $log"
      return 1
    fi
    if ((SECONDS >= until)); then
      say "no korvi-desktop started within ${bound} s; see $log"
      return 1
    fi
    sleep 0.2
  done
  desktop_ticks=$(start_ticks "$desktop")
}
# The killed run's files ($1: "NAME MAJ:MIN INO FILE" lines) that two loop devices hold at once, with those devices.
attached_twice() {
  loops | awk 'NR == FNR { file[$2 " " $3] = $4; next }
    ($2 " " $3) in file { on[$2 " " $3] = on[$2 " " $3] " " $1; ++n[$2 " " $3] }
    END { for (k in n) if (n[k] > 1) print file[k] " on" on[k] }' <(echo "$1") -
}
# When a file of the caller's `attached` (the killed run's, as attached_twice takes them) is attached twice at once:
# said once, `double_attached` set and the caller's `attached` cleared.
note_attached_twice() {
  [[ -n $attached ]] || return 0
  local twice
  twice=$(attached_twice "$attached")
  [[ -n $twice ]] || return 0
  say "attached twice at once: $twice"
  double_attached=1
  attached=
}
# Waits for the run started last to end, at most the bound; its exit status in `status`. Meanwhile no file the killed
# run had attached ($1) may be attached twice (two instances of one disk): said once, and `double_attached` set.
finish_run() {
  local attached=${1:-} until=$((SECONDS + bound))
  while kill -0 "$run" 2> /dev/null && ((SECONDS < until)); do
    note_attached_twice
    sleep 0.5
  done
  if kill -0 "$run" 2> /dev/null; then
    say "the run did not end within ${bound} s; stopped"
    stop_run "$run"
    status=124
    return 0
  fi
  status=0
  wait "$run" || status=$?
  unset "runs[$run]"
}

say() { echo "$moment: $*"; }

# The service's count of the walk's backups, "<ended> <started>", from the record the walk keeps; "0 0" before the
# daemon signed in.
backups() {
  local record=$folder/state/service.json ended started
  ended=$(grep -o '"backups"[[:space:]]*:[[:space:]]*[0-9]*' "$record" 2> /dev/null | grep -o '[0-9]*$' || true)
  started=$(grep -o '"started"[[:space:]]*:[[:space:]]*[0-9]*' "$record" 2> /dev/null | grep -o '[0-9]*$' || true)
  echo "${ended:-0} ${started:-0}"
}
# "NAME MAJ:MIN INODE FILE" of each loop device bound to a file (the file's device and inode).
loops() { losetup --list --noheadings --output NAME,BACK-MAJ:MIN,BACK-INO,BACK-FILE 2> /dev/null || true; }
# "POINT TYPE SOURCE" of each mount in the mount table of process $1 (default: the reader's own), the point escaped
# as the table has it. The one reader of mount tables here: the holder's script carries it too.
mount_table() {
  awk '{ for (i = 7; $i != "-"; ++i) ; print $5, $(i + 1), $(i + 2) }' "/proc/${1:-self}/mountinfo"
}
# Whether the device host publishes a disk: a loop device on a file of a FUSE mount below the folder (the host's).
host_disk() {
  loops | awk -v f="$folder/" 'NR == FNR { if (index($1, f) == 1 && $2 ~ /^fuse/) host[$1 "/"] = 1; next }
    { for (h in host) if (index($4, h) == 1) found = 1 } END { exit !found }' <(mount_table) -
}

# Whether a run on a fresh state shows its first window before anyone signed in, as at_moment answers: the walk
# pictures it before it signs in; the daemon's sign-in keeps the record.
first_window_shown() {
  [[ ! -e $folder/state/service.json ]] || return 2
  [[ -e $folder/screenshots/permission-page.png ]] || return 1
}
# Whether the run is at the moment's point: 0 yes, 1 not yet, 2 past it (the point cannot come any more).
at_moment() {
  local ended started
  read -r ended started <<< "$(backups)"
  case $moment in
    first-window) first_window_shown || return ;;
    later-run)
      # From here on the run has ended what the kept state held and begun its walk's world.
      grep -q "^Walking " "$killed_log" || return 1
      ;;
    signed-in)
      # The record is kept once the service saw the daemon's key; the summary's Done, after its picture, has the
      # daemon store the sign-in.
      [[ ! -e $folder/screenshots/summary.png ]] || return 2
      [[ -e $folder/state/service.json ]] || return 1
      ;;
    backup-start)
      ((ended == 0)) && ! host_disk || return 2
      ((started > 0)) || return 1
      ;;
    first-backup | held)
      ((ended == 0)) || return 2
      ((started > 0)) && host_disk || return 1
      ;;
    between)
      # The walk prints this step as it turns to the next backup: files change, then it asks for one.
      ! grep -q "uploaded so far in this run" "$killed_log" || return 2
      ((ended >= 1 && started == ended)) || return 1
      ;;
    second-backup)
      ((ended < 2)) || return 2
      ((ended == 1 && started > ended)) || return 1
      ;;
  esac
}

# Waits, at most the bound, while the run started last lives, for `$1` (a function: 0 there, 1 not yet, 2 it cannot
# come any more), said in messages as $2, the run's output in $3; meanwhile no file the killed run had attached (the
# caller's `attached`) may be attached twice. 1 when it does not come, said.
await_run() {
  local condition=$1 what=$2 log=$3 until=$((SECONDS + bound)) state
  while true; do
    note_attached_twice
    state=0
    "$condition" || state=$?
    case $state in
      0) return 0 ;;
      2)
        say "the run went past $what before it was seen (backups ended, started: $(backups)); see $log"
        return 1
        ;;
    esac
    if ! kill -0 "$desktop" 2> /dev/null; then
      say "the run ended before $what; see $log"
      return 1
    fi
    if ((SECONDS >= until)); then
      say "$what did not come within ${bound} s (backups ended, started: $(backups)); see $log"
      return 1
    fi
    sleep 0.2
  done
}
# Whether the rerun shows its own first window before sign-in, as at_moment sees the killed run's: a picture newer
# than the rerun's start, taken (where the killed run kept no record) before the rerun kept one.
rerun_first_window() {
  [[ ($moment != first-window && $moment != later-run) || ! -e $folder/state/service.json ]] || return 2
  [[ $folder/screenshots/permission-page.png -nt $base/$moment.rerun-started ]] || return 1
}

# Holds every mount below the folder in a mount table of its own, as a service with private mounts would; lets go
# at once of the copy's other loop and FUSE mounts (other work's disks), as the testing layer's mount copy does.
# It lives while this script does, and at most twice the bound.
start_holder() {
  local ready=$base/$moment.holder-ready script=$base/$moment.holder.sh
  rm -f "$ready"
  {
    declare -f mount_table
    cat << 'EOF'
# A mount table of its own that keeps the mounts below $1, said by the file $2, for at most $3 s while $4 runs.
mount_table | awk '$3 ~ /^\/dev\/loop/ || $2 ~ /^fuse/ { print $1 }' |
  sort -r | while IFS= read -r escaped; do
  mount_point=$(printf "%b" "$escaped")
  case $mount_point in "$1" | "$1"/*) ;; *) umount -l -- "$mount_point" 2> /dev/null ;; esac
done
: > "$2"
left=$3
while [ "$left" -gt 0 ] && kill -0 "$4" 2> /dev/null; do
  sleep 1
  left=$((left - 1))
done
EOF
  } > "$script"
  unshare --mount --propagation private /bin/bash "$script" "$folder" "$ready" "$((bound * 2))" "$$" &
  holder=$!
  holders[$holder]=1
  local until=$((SECONDS + 60))
  until [[ -e $ready ]]; do
    if ((SECONDS >= until)) || ! kill -0 "$holder" 2> /dev/null; then
      say "the holder's mount namespace was not ready within 60 s"
      return 1
    fi
    sleep 0.1
  done
  local held
  held=$(mount_table "$holder" | awk -v f="$folder/" 'index($1, f) == 1' | wc -l)
  say "a mount namespace of process $holder ($(tr '\0' ' ' < "/proc/$holder/cmdline")) holds $held mount(s) of the run"
}

# What is left of the runs named "pid:ticks" in $@: the processes their marks name (TOLVKIT_STARTED_BY: mark, pid,
# start time, session), through every process so found, those in the runs' sessions (each run is a session of its
# own), and those that run from or name the folder.
run_processes() {
  python3 - "$folder" "$@" << 'EOF'
import os
import re
import sys

folder = sys.argv[1] + "/"
found = set()
for arg in sys.argv[2:]:
    pid, ticks = arg.split(":")
    found.add((int(pid), int(ticks)))
sessions = {pid: ticks for pid, ticks in found}
# This helper and the script's own line are no leftovers.
spared = set()
pid = os.getpid()
while pid > 1:
    spared.add(pid)
    try:
        with open(f"/proc/{pid}/stat") as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        break
processes = {}
for name in os.listdir("/proc"):
    if not name.isdigit() or int(name) in spared:
        continue
    pid = int(name)
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = f.read().split(b"\0")
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        continue
    try:
        program = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        program = ""
    mark = None
    for entry in environ:
        if entry.startswith(b"TOLVKIT_STARTED_BY="):
            words = entry.split(b"=", 1)[1].decode(errors="replace").split()
            if len(words) >= 3 and words[1].isdigit() and words[2].isdigit():
                mark = (int(words[1]), int(words[2]), int(words[3]) if len(words) > 3 and words[3].isdigit() else None)
    ticks, session = int(fields[19]), int(fields[3])
    processes[pid] = (ticks, session, mark, command or "[" + fields[0] + "]", program)
left = {}
more = True
while more:
    more = False
    for pid, (ticks, session, mark, command, program) in processes.items():
        if pid in left:
            continue
        why = None
        if (pid, ticks) in found:
            why = "a run itself"
        elif mark and (mark[0], mark[1]) in found:
            why = f"marked by {mark[0]}"
        elif mark and mark[2] in sessions and ticks >= sessions[mark[2]]:
            why = f"marked in the session of {mark[2]}"
        elif session in sessions and ticks >= sessions[session]:
            why = f"in the session of {session}"
        elif program.startswith(folder) or re.search(re.escape(folder[:-1]) + r"(/|\s|$)", command):
            why = "names the folder"
        if why:
            left[pid] = f"process {pid} ({why}): {command[:160]}"
            found.add((pid, ticks))
            more = True
for pid in sorted(left):
    print(left[pid])
EOF
}

# What the runs left on the machine: $1 the loop devices the killed run had attached ("NAME MAJ:MIN INO FILE"), $2 the
# run records the killed runs left (one path a line), then the runs as "pid:ticks".
leftovers() {
  local attached=$1 records=$2 name dev ino file
  shift 2
  run_processes "$@"
  mount_table | awk -v f="$folder/" 'index($1, f) == 1 { print "mounted " $1 }'
  while read -r name dev ino file; do
    [[ -n $name ]] || continue
    if [[ $file == "$folder/"* ]]; then
      echo "loop device $name on $file"
    elif grep -q "^$name $dev $ino " <<< "$attached"; then
      echo "loop device $name still on the killed run's $(grep -m1 "^$name $dev $ino " <<< "$attached" | cut -d' ' -f4-) (now named $file)"
    fi
  done < <(loops)
  while read -r tmp; do
    [[ -z $tmp ]] || echo "folder $tmp"
  done < <(run_tmp "$records" "$@")
  # What the folder's run record names that still exists, read by the next run's own reader and rules.
  local recorded status=0
  recorded=$("$record_reader" --leftovers "$folder" 2>&1) || status=$?
  case $status in
    0) ;;
    1) sed 's/^/recorded: /' <<< "$recorded" ;;
    *) echo "the run record cannot be read back ($record_reader --leftovers, status $status): $(head -n 1 <<< "$recorded")" ;;
  esac
}
# The folders the records (one path a line) name, a line each, whether they exist or not.
record_folders() {
  local record dir
  while read -r record; do
    [[ -n $record && -f $record ]] || continue
    # "folder <owner> <path>", the path's blank, tab, newline and backslash as octal escapes.
    while IFS= read -r dir; do
      printf '%b\n' "$(sed 's/\\\([0-7][0-7][0-7]\)/\\0\1/g' <<< "$dir")"
    done < <(sed -n 's/^folder [0-9]* //p' "$record")
  done <<< "$1"
}

# The korvi-test folders in /tmp (and TMPDIR) of the runs named "pid:ticks" in $2...: those whose name carries one of
# them as its maker ("korvi-test-<pid>.<start time>-…", in base 36; a run's forked children carry its own), whoever's
# they are now (the console user's session is handed some), and those the run records named one a line in $1 hold.
# Another run's on the machine, made by a program these runs did not start, are no concern of these runs.
run_tmp() {
  local records=$1 dir tag run
  shift
  local -A ours=() named=()
  for run in "$@"; do ours[$run]=1; done
  while IFS= read -r dir; do
    named[$dir]=1
  done < <(record_folders "$records")
  for dir in $(printf '%s\n' /tmp "${TMPDIR:-/tmp}" | sed 's|/*$|/korvi-test-*|' | sort -u); do
    [[ -d $dir && ! -L $dir ]] || continue
    tag=${dir##*/korvi-test-}
    tag=${tag%%-*}
    if [[ -n ${named[$dir]:-} ]]; then
      echo "$dir"
    elif [[ $tag =~ ^([0-9a-z]+)\.([0-9a-z]+)$ ]] &&
      [[ -n ${ours[$((36#${BASH_REMATCH[1]})):$((36#${BASH_REMATCH[2]}))]:-} ]]; then
      echo "$dir"
    fi
  done
}

# The folder a passed first-window moment left, its kept state for a later-run moment of the same call.
kept_state=
# Makes later-run's kept state on the fresh folder: a run killed at its first window, its stand-in Mac's world kept.
# Sets `desktop` and `desktop_ticks` to that run's; 1 when it fails, said.
make_kept_state() {
  local log=$base/$moment.kept.log
  start_run "$log" || return 1
  await_run first_window_shown "the first window of the run that makes the kept state" "$log" || return 1
  kill -9 "$desktop"
  finish_run
  [[ ! -f $folder/run-record ]] || cp "$folder/run-record" "$base/$moment.kept.record"
  say "killed korvi-desktop ($desktop) at its first window for a kept state"
}

# One moment: 0 passed, 1 failed (said).
check_moment() {
  folder=$base/$moment
  killed_log=$base/$moment.killed.log
  local rerun_log=$base/$moment.rerun.log attached= killed runs_seen=() records=
  if [[ $moment == later-run && -n $kept_state ]]; then
    folder=$kept_state
    say "on the kept state first-window left in $folder"
  else
    mkdir -m 0755 "$folder"
    if [[ $moment == later-run ]]; then
      make_kept_state || return 1
      runs_seen+=("$desktop:$desktop_ticks")
      records=$base/$moment.kept.record
    fi
  fi
  start_run "$killed_log" || return 1
  runs_seen+=("$desktop:$desktop_ticks")
  await_run at_moment "the moment" "$killed_log" || return 1
  [[ $moment != held ]] || start_holder || return 1
  attached=$(loops | awk -v f="$folder/" 'index($4, f) == 1')
  kill -9 "$desktop"
  killed=$(backups)
  finish_run
  # What the killed run recorded, before the rerun's record replaces it.
  if [[ -f $folder/run-record ]]; then
    cp "$folder/run-record" "$base/$moment.killed.record"
    records+=$'\n'$base/$moment.killed.record
  fi
  say "killed korvi-desktop ($desktop) with backups ended, started: $killed; $(grep -c . <<< "$attached") loop device(s) of the folder attached"
  if [[ $moment == between ]] && grep -q "uploaded so far in this run" "$killed_log"; then
    say "the kill came after the walk turned to the next backup; see $killed_log"
    return 1
  fi
  local failed=0 stopped=0 unnamed
  # Its folders in /tmp, each named in its record before it was made: the next run ends only what that names. (Any
  # test program's start sweeps root's folders of makers that are gone, so one may be gone before this look.)
  # The names against what the record names, not against what of it still exists: a sweep between two looks would
  # make a folder removed meanwhile look unnamed.
  unnamed=$(comm -23 <(run_tmp "" "$desktop:$desktop_ticks" | sort) \
    <(record_folders "$base/$moment.killed.record" | sort))
  if [[ -n $unnamed ]]; then
    say "the killed run's record does not name its folder(s) in /tmp:$(printf '\n  %s' $unnamed)"
    failed=1
  fi

  # The rerun's own first window is a picture newer than this mark.
  : > "$base/$moment.rerun-started"
  start_run "$rerun_log" || return 1
  runs_seen+=("$desktop:$desktop_ticks")
  double_attached=0
  if [[ $moment == first-window || $moment == later-run || $moment == signed-in ]] &&
    [[ $first_window_rerun == window ]]; then
    await_run rerun_first_window "the rerun's own first window" "$rerun_log" || failed=1
    kill -INT "$desktop" 2> /dev/null || true
    stopped=1
  fi
  finish_run "$attached"
  ((double_attached == 0)) || failed=1
  if [[ $moment == held ]]; then
    if ((status == 0)); then
      say "the rerun exited 0 while the holder held the run's mounts"
    elif grep -qE "(^|[^0-9])$holder([^0-9]|$)" "$rerun_log"; then
      say "the rerun refused (status $status): $(grep -m1 -E "(^|[^0-9])$holder([^0-9]|$)" "$rerun_log")"
    else
      say "the rerun failed (status $status) without a line naming the holder $holder; see $rerun_log"
      failed=1
    fi
    end_holder "$holder"
    rerun_log=$base/$moment.rerun-after-holder.log
    start_run "$rerun_log" || return 1
    runs_seen+=("$desktop:$desktop_ticks")
    finish_run "$attached"
    ((double_attached == 0)) || failed=1
  fi
  if ((stopped)); then
    if ((status == 130)); then
      say "the rerun stopped by Ctrl-C at its first window (status 130): $(grep -m1 '^Ended what' "$rerun_log" || echo 'nothing to end')"
    else
      say "the rerun stopped by Ctrl-C at its first window ended with status $status, not 130; see $rerun_log"
      failed=1
    fi
  elif ((status == 0)); then
    say "the rerun exited 0: $(grep -m1 '^Ended what' "$rerun_log" || echo 'nothing to end'); $(grep -m1 '^Walked' "$rerun_log" || echo 'no walk said')"
  else
    say "the rerun failed (status $status); see $rerun_log"
    failed=1
  fi
  # The rerun takes the killed run's world over as a restart finds it; starting afresh would lose its backups' state.
  if grep -q "cannot be used" "$rerun_log"; then
    say "the rerun threw the kept world away: $(grep -m1 'cannot be used' "$rerun_log")"
    failed=1
  fi
  # Killed right after sign-in, the daemon holds none: the rerun says so and starts afresh. Any later, it holds one.
  if [[ $moment == signed-in ]]; then
    if grep -q "holds no sign-in" "$rerun_log"; then
      say "the rerun found the daemon not signed in: $(grep -m1 'holds no sign-in' "$rerun_log")"
    else
      say "the rerun found the daemon signed in: the kill came after it stored its sign-in; see $rerun_log"
      failed=1
    fi
  elif grep -q "holds no sign-in" "$rerun_log"; then
    say "the rerun found no sign-in of the daemon that the killed run had signed in: $(grep -m1 'holds no sign-in' "$rerun_log")"
    failed=1
  fi
  # A walk killed after it limited the uploads: the daemon's limit after the rerun's walk is the one it held before.
  local limit_before limit_after
  limit_before=$(sed -n 's/^  uploads limited to .*; the daemon held //p' "$killed_log" | head -n 1)
  if [[ -n $limit_before ]] && ((!stopped && status == 0)); then
    limit_after=$(sed -n "s/^The daemon's upload limit: //p" "$rerun_log" | tail -n 1)
    if [[ $limit_after == "$limit_before" ]]; then
      say "the daemon's upload limit is the one it held before the killed walk: $limit_after"
    else
      say "the daemon's upload limit after the rerun is ${limit_after:-not said}, not the one it held before the killed walk ($limit_before); see $rerun_log"
      failed=1
    fi
  fi
  local left
  left=$(leftovers "$attached" "$records"$'\n'"$folder/run-record" "${runs_seen[@]}")
  if [[ -n $left ]]; then
    say "left behind:"
    sed 's/^/  /' <<< "$left"
    failed=1
    # Nothing of a failed moment outlives the script: a process left would keep whatever waits on the script's
    # output waiting too.
    for pid in $(sed -n 's/^process \([0-9]*\) (.*/\1/p' <<< "$left"); do kill -9 "$pid" 2> /dev/null || true; done
  fi
  return "$failed"
}

failed=0
# Open to the console user, whatever the umask.
mkdir -p "$(dirname "$base")"
[[ -d $base ]] || mkdir -m 0755 "$base"
for moment in "${moments[@]}"; do
  started_at=$SECONDS
  if check_moment; then
    say "passed in $((SECONDS - started_at)) s"
    [[ $moment != first-window ]] || kept_state=$folder
  else
    say "FAILED after $((SECONDS - started_at)) s"
    failed=1
  fi
  end_everything
done
exit "$failed"
