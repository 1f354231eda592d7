# Sourced by scripts/update-catalogues.sh and scripts/check-catalogues.sh: what the message
# extraction reads and how. extract_messages OUT writes the template of every message id the C++
# sources of both programs hold into OUT.
#
# The keywords are the functions that translate: tr_fmt (one text), tr_n (singular, plural and a
# count), the plain gettext of a few service texts, and N_, which marks an id kept in a table or a
# variable and translated where it is shown.
catalogue_languages=(de en fr it)
# Languages whose every entry must be translated; English ids are their own texts.
translated_languages=(de fr it)

# The C++ files of both programs under ROOT, as paths relative to it; every file counts, committed
# or not.
catalogue_sources() {
  local folders=() folder
  for folder in core daemon gui glib i18n; do [ -d "$1/$folder" ] && folders+=("$folder"); done
  (cd "$1" && find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' \) | LC_ALL=C sort)
}

extract_messages() {
  local root="$1" out="$2" version
  version="$(sed -n 's/^project(corvanta VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
  # Locations without line numbers: a moved line changes no catalogue.
  (cd "$root" && catalogue_sources "$root" | xargs xgettext --language=C++ --from-code=UTF-8 \
    --keyword=tr_fmt --keyword=tr_n:1,2 --keyword=gettext --keyword=N_ \
    --add-location=file --no-wrap --package-name=corvanta --package-version="$version" \
    --output="$out")
  # xgettext's placeholder title and copyright lines give way to what the file is.
  sed -i -e '1i # Template of every Corvanta user-interface text, made by scripts/update-catalogues.sh: do not edit.' -e '1,/^msgid/{/^# /d;/^#$/d}' "$out"
}

# True when the files differ in more than the creation-date header line, which every run changes.
differs_beyond_date() {
  ! diff -q <(grep -v '^"POT-Creation-Date:' "$1") <(grep -v '^"POT-Creation-Date:' "$2") >/dev/null
}
