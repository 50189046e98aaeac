#!/usr/bin/env bash
# Renders the committed PNG icons from the SVGs. Run by hand after editing an SVG; the build never runs it.
# Needs rsvg-convert (apt-get install librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 48 64 128 256; do
    mkdir -p "$size"
    for name in varq application-x-varq; do
        rsvg-convert --width "$size" --height "$size" --output "$size/$name.png" "$name.svg"
    done
done
