#!/usr/bin/env bash
# Makes the README's screenshots of the desktop app again: one run of the app's first-run walk in a built
# tree (default build-dev; KORVI_BUILD_DIR names another) leaves a picture of each step as a test artifact,
# and each one the README shows is copied into docs/screenshots/ under a short name. Fails naming a picture
# the walk did not leave (a step it did not reach, or a skip where the machine cannot run it).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KORVI_BUILD_DIR:-build-dev}
program=ui_agent_korvi-backup_test
walk=FirstRunTest.TheFirstRunGoesFromThePermissionsThroughTheSignInToTheFirstBackup
artifacts="$build/test-artifacts/$program"
out=docs/screenshots
mkdir -p "$out"

# <step of the walk> <README name>
shots=(
  "permission-page|permission-page.png"
  "welcome|welcome.png"
  "sign-in-sheet|sign-in-sheet.png"
  "summary|summary.png"
  "backup-question|backup-question.png"
  "popup|popup.png"
  "activity-window|activity-window.png"
  "settings|settings.png"
  "about-box|about-box.png"
)

binary=$(find "$build" -name "$program" -type f -perm -u+x | head -n 1)
if [ -z "$binary" ]; then
  echo "$program is not built in $build" >&2
  exit 1
fi
binary=$(realpath "$binary")
for shot in "${shots[@]}"; do rm -f "$artifacts/$walk-${shot%%|*}.png"; done
# From the build root, as ctest runs it.
log=$(mktemp)
if ! (cd "$build" && "$binary" --gtest_filter="$walk") > "$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"

for shot in "${shots[@]}"; do
  IFS='|' read -r step name <<< "$shot"
  if [ ! -f "$artifacts/$walk-$step.png" ]; then
    echo "the walk left no picture of the step $step" >&2
    exit 1
  fi
  cp "$artifacts/$walk-$step.png" "$out/$name"
  echo "$out/$name"
done
