#!/usr/bin/env bash
# The desktop command after kill -9, as a person meets it: for each moment (during the first backup, between the
# backups, during the walk's second backup) a run on a fresh working folder is killed there, and the next run on
# that folder must end what the killed run left, walk its backups and exit 0, leaving no process, mount or loop
# device of the folder behind. A desktop walk takes minutes, so this is run by hand, not by the test suite.
#
#   sudo bash scripts/desktop-kills.sh [MOMENT...]     MOMENT: first-backup, between, second-backup (default: all)
#
# KORVI_KILLS_FOLDER names the folder that gets one working folder per moment (default
# /var/lib/korvi-backup/kills; the console user must be able to enter it). Output of each run goes to
# <folder>/<moment>.killed.log and <moment>.rerun.log. Exits 1 when any rerun fails or leaves something behind.
set -euo pipefail
cd "$(dirname "$0")/.."

base=${KORVI_KILLS_FOLDER:-/var/lib/korvi-backup/kills}
moments=("$@")
[[ ${#moments[@]} -gt 0 ]] || moments=(first-backup between second-backup)

# The line of the walk after which a moment's kill comes, and how long after it.
declare -A after=([first-backup]="uploads limited to" [between]="uploaded so far in this run"
  [second-backup]="backing up again")
declare -A delay=([first-backup]=5 [between]=0 [second-backup]=5)

program_of() { pgrep -f "ui-agent/korvi-desktop $1\$" | head -n 1; }

loops() { losetup --list --noheadings --output NAME,BACK-FILE 2>/dev/null || true; }

# What a run on folder $1 left: processes naming the folder, mounts below it, loop devices over its files, and loop
# devices bound since $2 (the list before the killed run) to a file gone from its name: one in a mount of the folder
# (the device host's disks) that went while the device held it.
leftovers() {
  local folder=$1 before=$2 name file
  pgrep -af -- "$folder/" | grep -v "desktop-kills.sh" || true
  awk -v f="$folder/" 'index($5, f) == 1 { print "mounted " $5 }' /proc/self/mountinfo
  while read -r name file; do
    if [[ $file == "$folder/"* ]] || { [[ ! -e $file ]] && ! grep -qxF "$name $file" <<< "$before"; }; then
      echo "loop device $name $file"
    fi
  done < <(loops | awk '{ print $1, $2 }')
}

failed=0
mkdir -p "$base"
for moment in "${moments[@]}"; do
  if [[ -z ${after[$moment]:-} ]]; then
    echo "unknown moment: $moment (first-backup, between, second-backup)" >&2
    exit 2
  fi
  folder=$base/$moment
  if [[ -e $folder ]]; then
    echo "$folder exists: a fresh folder is needed; remove it (after a run on it ended) first" >&2
    exit 2
  fi
  loops_before=$(loops | awk '{ print $1, $2 }')
  killed_log=$base/$moment.killed.log
  rerun_log=$base/$moment.rerun.log
  KORVI_DESKTOP_FOLDER=$folder bash scripts/run.sh desktop > "$killed_log" 2>&1 &
  runner=$!
  until grep -q -- "${after[$moment]}" "$killed_log" 2>/dev/null; do
    if ! kill -0 "$runner" 2>/dev/null; then
      echo "$moment: the run ended before \"${after[$moment]}\"; see $killed_log"
      failed=1
      continue 2
    fi
    sleep 0.5
  done
  sleep "${delay[$moment]}"
  pid=$(program_of "$folder")
  kill -9 "$pid"
  wait "$runner" || true
  echo "$moment: killed korvi-desktop ($pid) ${delay[$moment]} s after \"${after[$moment]}\""
  if KORVI_DESKTOP_FOLDER=$folder bash scripts/run.sh desktop > "$rerun_log" 2>&1; then
    echo "$moment: the rerun exited 0: $(grep -m1 '^Ended what' "$rerun_log" || echo 'nothing to end'); $(grep -m1 '^Walked' "$rerun_log")"
  else
    echo "$moment: the rerun failed; see $rerun_log"
    failed=1
  fi
  # The rerun takes the killed run's world over as a restart finds it; starting afresh would lose its backups' state.
  if grep -q "cannot be used" "$rerun_log"; then
    echo "$moment: the rerun threw the kept world away: $(grep -m1 'cannot be used' "$rerun_log")"
    failed=1
  fi
  left=$(leftovers "$folder" "$loops_before")
  if [[ -n $left ]]; then
    echo "$moment: left behind:"
    echo "$left" | sed 's/^/  /'
    failed=1
  fi
done
exit "$failed"
