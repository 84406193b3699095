#!/usr/bin/env bash
# Renders the desktop icon's PNG sizes (48, 64, 128 and 256 pixels, for app grids and the
# desktop entry) from data/icons/quorvel.svg into data/icons/quorvel-SIZE.png. The 16 and 32
# pixel icons are drawn by hand and kept as they are. Needs rsvg-convert (Debian: librsvg2-bin).
# Run it after changing the SVG and commit what it writes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v rsvg-convert >/dev/null; then
  echo "make-icons.sh: rsvg-convert is missing (Debian: apt-get install librsvg2-bin)" >&2
  exit 1
fi
for size in 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio \
    "$root/data/icons/quorvel.svg" --output "$root/data/icons/quorvel-$size.png"
  echo "data/icons/quorvel-$size.png"
done
