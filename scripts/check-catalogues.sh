#!/usr/bin/env bash
# Checks the translation catalogues against the code: every message id the C++ sources hold (the
# same extraction as scripts/update-catalogues.sh) must be in locale/de.po, fr.po and it.po,
# translated and not fuzzy, with exactly the "{placeholder}" names of its id in every translation;
# and every catalogue (en.po too) must pass `msgfmt --check`. Usage: scripts/check-catalogues.sh
# [ROOT] (default: the repository this script belongs to). Exits 1 and names every fault.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "${1:-$here/..}" && pwd)"
# shellcheck source=lib/catalogues.sh
source "$here/lib/catalogues.sh"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

status=0
for code in "${catalogue_languages[@]}"; do
  if ! msgfmt --check --output-file=/dev/null "$root/locale/$code.po" 2> "$tmp/msgfmt"; then
    sed "s|^|locale/$code.po: msgfmt --check: |" "$tmp/msgfmt"
    status=1
  fi
done

extract_messages "$root" "$tmp/corvanta.pot"
catalogues=()
for code in "${translated_languages[@]}"; do catalogues+=("locale/$code.po"); done
(cd "$root" && python3 "$here/lib/check_catalogues.py" "$tmp/corvanta.pot" "${catalogues[@]}") || status=1

if [ "$status" != 0 ]; then
  echo "The catalogues do not match the code: run scripts/update-catalogues.sh, then translate what is listed." >&2
elif [ -f "$root/locale/corvanta.pot" ] && differs_beyond_date "$root/locale/corvanta.pot" "$tmp/corvanta.pot"; then
  # Not a fault: every catalogue has what the code needs; the template is refreshed by the script.
  echo "note: locale/corvanta.pot is older than the code; scripts/update-catalogues.sh refreshes it"
fi
exit "$status"
