#!/bin/sh
# Renders the PNG sizes of the program icon from ostrane-velloq.svg (needs rsvg-convert from
# librsvg2-bin). The PNGs are kept in the repository, so a build does not need this.
set -eu
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" -o "ostrane-velloq-$size.png" ostrane-velloq.svg
done
