#!/usr/bin/env bash
# Makes the README's screenshots of the desktop app again: runs the GUI tests that leave them as test
# artifacts in a built tree (default build-dev; KORVI_BUILD_DIR names another) and copies each into
# docs/screenshots/ under a short name. The app's own run (the first-run walk) gives what it reaches; the
# windows it does not reach yet come from their window tests. Fails naming a picture no test left.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KORVI_BUILD_DIR:-build-dev}
artifacts="$build/test-artifacts"
out=docs/screenshots
mkdir -p "$out"

# <test program> <gtest filter> <artifact file> <README name>
shots=(
  "ui_agent_korvi-backup_test|FirstRunTest.*|FirstRunTest.TheAppStartsAtThePermissionTheMacLacksAndASecondLaunchHandsOver-permission-page.png|permission-page.png"
  "ui_agent_connection-wizard_test|WizardTest.HidingASheetBeforeItWasEverShownDoesNothing|WizardTest.HidingASheetBeforeItWasEverShownDoesNothing-welcome.png|welcome.png"
  "ui_agent_connection-wizard_test|WizardTest.TheSignInSheetReturnsOkOrZeroWhenHiddenAndIsReused|WizardTest.TheSignInSheetReturnsOkOrZeroWhenHiddenAndIsReused-sign-in.png|sign-in-sheet.png"
  "ui_agent_connection-wizard_test|WizardTest.TheSummaryPageShowsTheStoredRepliesAndDoneAsksForTheDevice|WizardTest.TheSummaryPageShowsTheStoredRepliesAndDoneAsksForTheDevice-summary-several-sites.png|summary.png"
  "ui_agent_tray_icon_test|SystemTrayTest.*|SystemTrayTest.popup-under-the-icon.png|popup.png"
  "ui_agent_tray_test|TrayDaemonTest.PanesAndActivityWindowFromTheDaemonsStatus|TrayDaemonTest.PanesAndActivityWindowFromTheDaemonsStatus-activity.png|activity-window.png"
  "ui_agent_settings_test|SettingsWindowTest.*|SettingsWindowTest.note-business.png|settings.png"
  "ui_agent_dialogs_test|DialogsTest.TheAboutBoxShowsNameVersionAndNotice|DialogsTest.TheAboutBoxShowsNameVersionAndNotice-about.png|about-box.png"
)

for shot in "${shots[@]}"; do
  IFS='|' read -r program filter artifact name <<< "$shot"
  binary=$(find "$build" -name "$program" -type f -perm -u+x | head -n 1)
  if [ -z "$binary" ]; then
    echo "$program is not built in $build" >&2
    exit 1
  fi
  binary=$(realpath "$binary")
  # From the build root, as ctest runs them.
  log=$(mktemp)
  if ! (cd "$build" && "$binary" --gtest_filter="$filter") > "$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  if [ ! -f "$artifacts/$program/$artifact" ]; then
    echo "$program left no $artifact" >&2
    exit 1
  fi
  cp "$artifacts/$program/$artifact" "$out/$name"
  echo "$out/$name"
done
