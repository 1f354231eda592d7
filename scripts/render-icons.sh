#!/usr/bin/env bash
# Renders the application icon's PNG sizes from its SVG (data/icons/hicolor/scalable) into the
# hicolor tree beside it, and the tray's built-in picture (gui/desktop/builtin-icon.png). The PNGs
# are kept in the repository, so building needs no SVG renderer; run this after changing the SVG.
# Needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."

svg=data/icons/hicolor/scalable/apps/ch.quillfern.corvanta.svg
for size in 16 22 24 32 48 64 128 256 512; do
  out="data/icons/hicolor/${size}x${size}/apps/ch.quillfern.corvanta.png"
  mkdir -p "$(dirname "$out")"
  rsvg-convert --width "$size" --height "$size" --output "$out" "$svg"
done
cp data/icons/hicolor/256x256/apps/ch.quillfern.corvanta.png gui/desktop/builtin-icon.png
