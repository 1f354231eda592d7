#!/usr/bin/env bash
# Runs scripts/check-catalogues.sh on a small made-up tree: complete catalogues pass, and each kind
# of fault (an id missing, untranslated or fuzzy, a plural form left empty, a placeholder dropped or
# added, a word the catalogue avoids, a catalogue msgfmt refuses) fails with the catalogue and the
# id named.
# Usage: tests/scripts/check_catalogues_test.sh [CHECK_CATALOGUES_SCRIPT]
set -euo pipefail
check="${1:-$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-catalogues.sh}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# po CODE PLURAL_RULE ENTRIES: a catalogue with a header and the given entries.
po() {
  printf 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: %s\\n"\n' "$1"
  printf '"Plural-Forms: nplurals=2; plural=%s;\\n"\n\n%s\n' "$2" "$3"
}

# A tree whose code holds one plain text and one with a count, and whose catalogues translate both.
make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"/{gui/pages,locale}
  cd "$work/tree"
  echo 'project(corvanta VERSION 1.0.0 LANGUAGES CXX)' > CMakeLists.txt
  cat > gui/pages/page.cpp <<'CPP'
std::string a() { return tr_fmt("Backup of {name} finished"); }
std::string b(int n) { return tr_n("{count} backup", "{count} backups", n, {{"count", "1"}}); }
CPP
  po de '(n != 1)' 'msgid "Backup of {name} finished"
msgstr "Sicherung von {name} abgeschlossen"

msgid "{count} backup"
msgid_plural "{count} backups"
msgstr[0] "{count} Sicherung"
msgstr[1] "{count} Sicherungen"' > locale/de.po
  po fr '(n > 1)' 'msgid "Backup of {name} finished"
msgstr "Sauvegarde de {name} terminée"

msgid "{count} backup"
msgid_plural "{count} backups"
msgstr[0] "{count} sauvegarde"
msgstr[1] "{count} sauvegardes"' > locale/fr.po
  po it '(n != 1)' 'msgid "Backup of {name} finished"
msgstr "Backup di {name} completato"

msgid "{count} backup"
msgid_plural "{count} backups"
msgstr[0] "{count} backup"
msgstr[1] "{count} backup"' > locale/it.po
  # English ids are their own texts: an empty catalogue is enough.
  po en '(n != 1)' '' > locale/en.po
  cd - > /dev/null
}

# expect_pass NAME | expect_fail NAME PATTERN: runs the check on the tree as it is now.
expect_pass() {
  if ! out="$(bash "$check" "$work/tree" 2>&1)"; then
    echo "FAIL $1: the check refused complete catalogues:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
expect_fail() {
  if out="$(bash "$check" "$work/tree" 2>&1)"; then
    echo "FAIL $1: the check passed" >&2
    failures=$((failures + 1))
  elif ! grep -qF -- "$2" <<< "$out"; then
    echo "FAIL $1: no line with '$2' in:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
# edit FILE SED_SCRIPT: changes a file of the tree in place.
edit() { sed -i "$2" "$work/tree/$1"; }

make_tree
expect_pass "complete catalogues"

make_tree
echo 'std::string c() { return tr_fmt("Restore started"); }' >> "$work/tree/gui/pages/page.cpp"
expect_fail "an id no catalogue has" "locale/de.po: missing: 'Restore started'"

make_tree
edit locale/fr.po 's/^msgstr "Sauvegarde de {name} terminée"/msgstr ""/'
expect_fail "an untranslated id" "locale/fr.po: untranslated: 'Backup of {name} finished'"

make_tree
edit locale/it.po 's/^msgstr\[1\] .*/msgstr[1] ""/'
expect_fail "an empty plural form" "locale/it.po: untranslated: '{count} backup'"

make_tree
edit locale/de.po 's/^msgid "Backup of {name} finished"/#, fuzzy\n&/'
expect_fail "a fuzzy translation" "locale/de.po: fuzzy: 'Backup of {name} finished'"

make_tree
edit locale/de.po 's/Sicherung von {name} abgeschlossen/Sicherung abgeschlossen/'
expect_fail "a dropped placeholder" "locale/de.po: placeholder drops {name}: 'Backup of {name} finished'"

make_tree
edit locale/fr.po 's/{count} sauvegardes/{count} sauvegardes de {name}/'
expect_fail "an added placeholder" "locale/fr.po: placeholder adds {name}: '{count} backup'"

make_tree
edit locale/de.po 's/Sicherung von {name} abgeschlossen/Schnappschuss von {name} abgeschlossen/'
expect_fail "a word the catalogue avoids" "locale/de.po: says 'schnappschuss' for 'Snapshot': 'Backup of {name} finished'"

make_tree
edit locale/de.po 's/^msgstr\[1\] .*//'
expect_fail "a plural catalogue msgfmt refuses" "locale/de.po: msgfmt --check: "

make_tree
# One ends with a line break, the other not: msgfmt refuses what would print differently.
printf 'msgid "Done\\n"\nmsgstr "Done"\n' >> "$work/tree/locale/en.po"
expect_fail "an English catalogue msgfmt refuses" "locale/en.po: msgfmt --check: "

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
