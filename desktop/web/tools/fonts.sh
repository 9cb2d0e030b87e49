#!/usr/bin/env bash
# Refreshes the committed fonts in public/fonts from the npm font packages. Run by hand after
# changing a font package's version; the build itself only copies public/fonts.
# The web view gets the display and body fonts as TrueType, converted from the packages' WOFF2
# with Debian's fontTools (the system python3, which has the brotli module).
set -euo pipefail
cd "$(dirname "$0")/.."
src=node_modules/@fontsource-variable
out=public/fonts
mkdir -p "$out"
/usr/bin/python3 -m fontTools.ttLib.woff2 decompress \
  "$src/bricolage-grotesque/files/bricolage-grotesque-latin-standard-normal.woff2" -o "$out/bricolage.ttf"
/usr/bin/python3 -m fontTools.ttLib.woff2 decompress \
  "$src/atkinson-hyperlegible-next/files/atkinson-hyperlegible-next-latin-wght-normal.woff2" -o "$out/atkinson-next.ttf"
cp "$src/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2" "$out/jetbrains-mono.woff2"
cp "$src/bricolage-grotesque/LICENSE" "$out/OFL-Bricolage.txt"
cp "$src/atkinson-hyperlegible-next/LICENSE" "$out/OFL-Atkinson.txt"
cp "$src/jetbrains-mono/LICENSE" "$out/OFL-JetBrainsMono.txt"
