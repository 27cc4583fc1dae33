#!/usr/bin/env bash
# Makes the README's screenshots of the desktop app again from the whole system's walk: `scripts/run.sh desktop`
# without a display (as root: FUSE, loop devices, btrfs) walks the first run and one backup on a virtual display and
# leaves a picture of each step in its working folder's screenshots/; each one the README shows is copied into
# docs/screenshots/ under a short name. KORVI_DESKTOP_FOLDER names a working folder whose walk already ran (the run is
# then skipped); KORVI_BUILD_DIR and KORVI_JOBS go to the run command. Fails naming a picture the walk did not leave.
set -euo pipefail
cd "$(dirname "$0")/.."

out=docs/screenshots
mkdir -p "$out"

# <step of the walk> <README name>
shots=(
  "permission-page|permission-page.png"
  "welcome|welcome.png"
  "sign-in-sheet|sign-in-sheet.png"
  "summary|summary.png"
  "backup-question|backup-question.png"
  "popup-backing-up|popup-backing-up.png"
  "popup|popup.png"
  "activity-window|activity-window.png"
  "settings|settings.png"
  "about-box|about-box.png"
)

if [ -n "${KORVI_DESKTOP_FOLDER:-}" ]; then
  folder=$KORVI_DESKTOP_FOLDER
else
  folder=$(mktemp -d)
  trap 'rm -rf "$folder"' EXIT
  env -u DISPLAY KORVI_DESKTOP_FOLDER="$folder" scripts/run.sh desktop
fi

for shot in "${shots[@]}"; do
  IFS='|' read -r step name <<< "$shot"
  if [ ! -f "$folder/screenshots/$step.png" ]; then
    echo "the walk left no picture of the step $step in $folder/screenshots" >&2
    exit 1
  fi
  cp "$folder/screenshots/$step.png" "$out/$name"
  echo "$out/$name"
done
