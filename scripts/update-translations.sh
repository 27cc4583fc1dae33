#!/usr/bin/env bash
# Brings the desktop texts' translation files (ui-agent/translations/<code>.ts) up to date with the string
# table: new English texts join each file as unfinished entries, translations of texts no longer in the table
# are dropped. Translations are then edited in the .ts files; the build compiles them with lrelease.
# Arguments: the language codes to update (default: every file in the folder).
set -euo pipefail
cd "$(dirname "$0")/.."

lupdate=$(command -v lupdate || true)
[ -x "$lupdate" ] || lupdate=/usr/lib/qt6/bin/lupdate
if [ ! -x "$lupdate" ]; then
  echo "update-translations: lupdate is needed (Debian package qt6-l10n-tools)" >&2
  exit 1
fi

codes=("$@")
if [ "${#codes[@]}" -eq 0 ]; then
  for f in ui-agent/translations/*.ts; do codes+=("$(basename "$f" .ts)"); done
fi
for code in "${codes[@]}"; do
  "$lupdate" -silent -locations none -no-obsolete -extensions h,cpp,inc ui-agent/include ui-agent/lib -ts "ui-agent/translations/$code.ts"
done
