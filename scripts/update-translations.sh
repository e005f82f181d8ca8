#!/usr/bin/env bash
# Brings the Chinese catalogue, translations/cantora_zh_CN.ts, up to date
# with the texts of the code (src/jobs, src/cli and src/ui), keeping every
# translation already made; fill in what lupdate marks "unfinished"
# afterwards. English is the texts' own language and needs no catalogue.
#
#   scripts/update-translations.sh           update translations/
#   scripts/update-translations.sh --check   fail when the catalogue misses a
#                                            text, keeps a gone one, or leaves
#                                            one untranslated
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
lupdate=${LUPDATE:-/usr/lib/qt6/bin/lupdate}
check=false
[ "${1:-}" = "--check" ] && check=true

target=$root/translations
if $check; then
  target=$(mktemp -d)
  trap 'rm -rf "$target"' EXIT
  cp "$root/translations/cantora_zh_CN.ts" "$target/"
fi

sources=("$root/src/jobs" "$root/src/cli" "$root/src/ui")
options=(-silent -locations none -no-obsolete -extensions cpp,h -I "$root/src")
ts=cantora_zh_CN.ts
"$lupdate" "${options[@]}" "${sources[@]}" -target-language zh_CN -ts "$target/$ts"

$check || exit 0
status=0
if ! diff -u "$root/translations/$ts" "$target/$ts"; then
  echo "translations/$ts is not up to date with the code: run scripts/update-translations.sh" >&2
  status=1
fi
if grep -n -B2 'type="unfinished"' "$target/$ts" >&2; then
  echo "translations/$ts has texts without a translation (above)" >&2
  status=1
fi
exit $status
