#!/usr/bin/env bash
# Regenerates locale/corvanta.pot from the C++ sources and merges it into every catalogue
# (locale/de.po, en.po, fr.po, it.po): new ids arrive untranslated, changed ids fuzzy (with the old
# id as a hint), ids the code no longer holds are dropped. A file is rewritten only when more than
# its creation date changes. Run it after adding or changing a user-visible text, then translate
# what scripts/check-catalogues.sh lists.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=lib/catalogues.sh
source "$root/scripts/lib/catalogues.sh"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

pot="$root/locale/corvanta.pot"
extract_messages "$root" "$tmp/corvanta.pot"
if [ ! -f "$pot" ] || differs_beyond_date "$pot" "$tmp/corvanta.pot"; then
  cp "$tmp/corvanta.pot" "$pot"
  echo "updated locale/corvanta.pot"
fi

for code in "${catalogue_languages[@]}"; do
  po="$root/locale/$code.po"
  # English ids are their own texts: a near match to another id would only plant a wrong one.
  matching=(--previous)
  [ "$code" = en ] && matching=(--no-fuzzy-matching)
  msgmerge --quiet "${matching[@]}" --no-wrap --add-location=file --output-file="$tmp/merged.po" "$po" "$pot"
  msgattrib --no-obsolete --no-wrap --output-file="$tmp/$code.po" "$tmp/merged.po"
  if differs_beyond_date "$po" "$tmp/$code.po"; then
    cp "$tmp/$code.po" "$po"
    echo "updated locale/$code.po"
  fi
done
