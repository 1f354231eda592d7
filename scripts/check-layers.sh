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
#
# Inside the desktop program the chapters are, lowest first:
#
#   gui/link < gui/desktop < gui/compat < gui/widgets < gui/state
#   < gui/overview | gui/log | gui/profiles | gui/restore | gui/keys | gui/settings | gui/about
#   < gui/tray < gui/app
#
# The pages (the middle line) never include one another, gui/widgets includes no page, and only
# gui/app/ includes the window (gui/app/window.hpp): lower code reaches it through the main-window
# interface (gui/widgets/main_window.hpp). Across the whole tree no two modules (a header and its
# source) include each other.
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

# The rank of a gui/ path inside the desktop program, into `gui_rank_of`; 99 for a folder outside
# every chapter of gui/. Pages share one rank and are told apart by folder.
gui_rank() {
  case "$1" in
    gui/link/*) gui_rank_of=0 ;;
    gui/desktop/*) gui_rank_of=1 ;;
    gui/compat/*) gui_rank_of=2 ;;
    gui/widgets/*) gui_rank_of=3 ;;
    gui/state/*) gui_rank_of=4 ;;
    gui/overview/*|gui/log/*|gui/profiles/*|gui/restore/*|gui/keys/*|gui/settings/*|gui/about/*) gui_rank_of=5 ;;
    gui/tray/*) gui_rank_of=6 ;;
    gui/app/*) gui_rank_of=7 ;;
    *) gui_rank_of=99 ;;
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
  if [[ "$file" == gui/* ]]; then
    gui_rank "$file"
    if [ "$gui_rank_of" = 99 ]; then
      echo "$file: lies outside every chapter of gui/" >&2
      status=1
      continue
    fi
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
  elif [[ "$file" == gui/* && "$target" == gui/* ]]; then
    gui_rank "$file"
    gui_from="$gui_rank_of"
    gui_rank "$target"
    gui_to="$gui_rank_of"
    if [ "$target" = gui/app/window.hpp ] && [[ "$file" != gui/app/* ]]; then
      bad="only gui/app/ includes the window; use gui/widgets/main_window.hpp"
    elif [ "$gui_from" = 3 ] && [ "$gui_to" = 5 ]; then
      bad="gui/widgets/ includes no page"
    elif [ "$gui_from" = 5 ] && [ "$gui_to" = 5 ] && [ "${file%/*}" != "${target%/*}" ]; then
      bad="a page never includes another page"
    elif [ "$gui_to" = 99 ]; then
      bad="includes a folder outside every chapter of gui/"
    elif [ "$gui_to" -gt "$gui_from" ]; then
      bad="includes a higher chapter of gui/"
    fi
  fi
  if [ -n "$bad" ]; then
    echo "$file:$line: $bad: $target" >&2
    status=1
  fi
done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "${files[@]}" \
           | sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1:\2:\3/' || true)

# Two modules that need each other: a file of module A includes a header of module B and a file of
# B includes a header of A (a module is a file's path without its ending). Every such pair fails:
# what both need goes into a lower module of its own, or the lower one is handed a callback.
while IFS='|' read -r _ _ where; do
  echo "$where: two modules need each other" >&2
  status=1
done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "${files[@]}" \
           | sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1:\2:\3/' \
           | awk -F: '
               { from = $1; sub(/\.(cpp|hpp|h)$/, "", from); to = $3; sub(/\.(cpp|hpp|h)$/, "", to)
                 if (from == to) next
                 key = from SUBSEP to
                 if (!(key in where)) where[key] = $1 ":" $2 " includes " $3 }
               END { for (key in where) { split(key, m, SUBSEP)
                       back = m[2] SUBSEP m[1]
                       if ((back in where) && m[1] < m[2])
                         print m[1] "|" m[2] "|" where[key] " and " where[back] } }' \
           | sort || true)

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
