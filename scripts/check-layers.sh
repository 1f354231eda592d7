#!/usr/bin/env bash
# Checks the layering of the source tree: a file includes only headers of its own chapter or of a
# lower one, and the service and the desktop program never include each other.
#
#   core/base < i18n < core/model < core/secrets < core/client < core/store < core/jobs < glib
#   < daemon | gui
#
# glib/ (GLib/GIO helpers shared by the service and the desktop program) sits above core but
# includes only core/base, so the desktop program can use it without the rest of core's chapters.
# gui/link/ (the desktop program's link to the service) is built without the toolkit: it includes
# no GTK or libadwaita header and, of gui/, only gui/link/ itself, so nothing in it leans on widgets.
# Tests, benchmarks and fuzz targets may include anything. Usage: scripts/check-layers.sh [ROOT]
# (default: the repository this script belongs to). Exits 1 and names every offending line.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# The rank of a project path, into `rank_of`; empty for paths outside the layered tree. (Set, not
# printed: a command substitution per include forked thousands of subshells.)
rank() {
  case "$1" in
    core/base/*) rank_of=0 ;;
    i18n/*) rank_of=1 ;;
    core/model/*) rank_of=2 ;;
    core/secrets/*) rank_of=3 ;;
    core/client/*) rank_of=4 ;;
    core/store/*) rank_of=5 ;;
    core/jobs/*) rank_of=6 ;;
    glib/*) rank_of=7 ;;
    daemon/*|gui/*) rank_of=8 ;;
    core/*) rank_of=99 ;;  # a core file outside every chapter
    *) rank_of="" ;;
  esac
}

status=0
# One grep over all files (a process per file was most of the check's time): the layered files,
# each core file outside every chapter named once.
files=()
while IFS= read -r file; do
  rank "$file"
  [ -n "$rank_of" ] || continue
  if [ "$rank_of" = 99 ]; then
    echo "$file: lies outside every chapter of core/" >&2
    status=1
    continue
  fi
  files+=("$file")
done < <(find core i18n glib daemon gui -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)
[ "${#files[@]}" -gt 0 ] || files=(/dev/null)

while IFS=: read -r file line target; do
  rank "$file"
  from="$rank_of"
  rank "$target"
  to="$rank_of"
  [ -n "$to" ] || continue
  bad=""
  if [ "$to" = 99 ]; then
    bad="includes a core header outside every chapter"
  elif [ "$to" -gt "$from" ]; then
    bad="includes a higher chapter"
  elif [ "$from" = 7 ] && [ "$to" -ge 1 ] && [ "$to" -le 6 ]; then
    bad="glib/ includes only core/base"
  elif [ "$to" = 8 ] && [ "${file%%/*}" != "${target%%/*}" ]; then
    bad="the service and the desktop program never include each other"
  elif [[ "$file" == gui/link/* && "$target" == gui/* && "$target" != gui/link/* ]]; then
    bad="gui/link/ includes no widget code"
  fi
  if [ -n "$bad" ]; then
    echo "$file:$line: $bad: $target" >&2
    status=1
  fi
done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "${files[@]}" \
           | sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1:\2:\3/' || true)

link_files=()
for file in "${files[@]}"; do
  [[ "$file" == gui/link/* ]] && link_files+=("$file")
done
if [ "${#link_files[@]}" -gt 0 ]; then
  while IFS=: read -r file line target; do
    echo "$file:$line: gui/link/ includes no toolkit header: <$target>" >&2
    status=1
  done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(gtk/|gdk/|gsk/|adwaita\.h)' "${link_files[@]}" \
             | sed -E 's/^([^:]+):([0-9]+):[^<]*<([^>]+)>.*/\1:\2:\3/' || true)
fi

if [ "$status" = 0 ]; then
  echo "Layer check: every include stays in its chapter or goes lower."
fi
exit "$status"
