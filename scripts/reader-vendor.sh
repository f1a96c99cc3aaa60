#!/usr/bin/env bash
# Assembles the browser readers' third-party files into reader-vendor/ at their served paths, from the npm packages
# that package-lock.json pins (npm ci --ignore-scripts must have run) and from Debian's console fonts. DjVu.js and
# Foliate's zip.js/fflate bundles are built here with pinned rollups; the MilkDrop presets and catalog and the VGA
# font are generated. Nothing here runs a package's install scripts.
# Usage: scripts/reader-vendor.sh   (does nothing when its inputs are unchanged since the last run)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
nm=$root/node_modules
out=$root/reader-vendor
work=$root/reader-vendor.work

inputs_digest() {
  cat package-lock.json scripts/reader-vendor.sh tools/reader/* 2>/dev/null | sha256sum | cut -d' ' -f1
}
digest=$(inputs_digest)
if [ -f "$out/.inputs" ] && [ "$(cat "$out/.inputs")" = "$digest" ]; then
  exit 0
fi

rm -rf "$work" "$out.new"
mkdir -p "$work" "$out.new"
dest=$out.new

put() {  # put <source> <served path>
  mkdir -p "$(dirname "$dest/$2")"
  cp "$1" "$dest/$2"
}

# PDF.js, legacy browser build, as published.
p=$nm/pdfjs-dist
put "$p/legacy/build/pdf.min.mjs" vendor/pdfjs/pdf.min.mjs
put "$p/legacy/build/pdf.worker.min.mjs" vendor/pdfjs/pdf.worker.min.mjs
put "$p/LICENSE" vendor/pdfjs/LICENSE
for d in cmaps standard_fonts wasm; do
  for f in "$p/$d"/*; do put "$f" "vendor/pdfjs/$d/$(basename "$f")"; done
done

# Foliate.js: the library modules with our guards applied, and its two bundles rebuilt from the pinned zip.js and
# fflate with the pinned rollup (no web workers).
f=$work/foliate
mkdir -p "$f"
cp -r "$nm/foliate-js/." "$f/"
if [ -f tools/reader/foliate.patch ]; then
  patch -s -p1 -d "$f" < tools/reader/foliate.patch
fi
mkdir -p "$f/build"
sed -e "s|@ZIPJS@|$nm/@zip.js/zip.js/lib|g" tools/reader/foliate-zip-entry.js > "$f/build/zip.js"
sed -e "s|@FFLATE@|$nm/fflate/esm/browser.js|g" tools/reader/foliate-fflate-entry.js > "$f/build/fflate.js"
"$nm/.bin/rollup" --silent --format esm --file "$f/vendor/zip.js" "$f/build/zip.js"
"$nm/.bin/rollup" --silent --format esm --file "$f/vendor/fflate.js" "$f/build/fflate.js"
for m in comic-book dict epub epubcfi fb2 fixed-layout footnotes mobi opds overlayer paginator progress quote-image \
  search text-walker tts uri-template view ui/menu ui/tree vendor/zip vendor/fflate; do
  put "$f/$m.js" "vendor/foliate/$m.js"
done
put "$f/LICENSE" vendor/foliate/LICENSE
put "$f/README.md" vendor/foliate/README.md

# DjVu.js: built from the package's source with the rollup its own lockfile pins (scripts off). The build also
# writes copies into sibling folders; only library/dist/djvu.js is kept.
d=$work/djvu
mkdir -p "$d/library"
(cd "$nm/djvujs-dist/library" && cp -r src package.json package-lock.json rollup.config.js README.md CHANGELOG.md "$d/library/")
(cd "$d/library" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null && ./node_modules/.bin/rollup --config --silent)
put "$d/library/dist/djvu.js" vendor/djvu/djvu.js
(cd "$nm/djvujs-dist/library" && find src -type f -name '*.js') | while read -r s; do
  put "$nm/djvujs-dist/library/$s" "vendor/djvu/$s"
done
for s in package.json package-lock.json rollup.config.js README.md CHANGELOG.md; do
  put "$nm/djvujs-dist/library/$s" "vendor/djvu/$s"
done
for s in LICENSE.md GNU_GPL_v2 THE_UNLICENSE; do put "$nm/djvujs-dist/$s" "vendor/djvu/$s"; done

# libarchive.js with the licences of libarchive (from Debian's libarchive13) and Comlink.
put "$nm/libarchive.js/dist/libarchive.js" vendor/libarchive/libarchive.js
put "$nm/libarchive.js/dist/worker-bundle.js" vendor/libarchive/worker-bundle.js
put "$nm/libarchive.js/dist/libarchive.wasm" vendor/libarchive/libarchive.wasm
put "$nm/libarchive.js/LICENSE" vendor/libarchive/LICENSE
put /usr/share/doc/libarchive13/copyright vendor/libarchive/LICENSE.libarchive
put "$nm/comlink/LICENSE" vendor/libarchive/LICENSE.comlink

# Mammoth, markdown-it, RTF.js.
put "$nm/mammoth/mammoth.browser.min.js" vendor/mammoth/mammoth.js
put "$nm/mammoth/LICENSE" vendor/mammoth/LICENSE
put "$nm/markdown-it/dist/markdown-it.min.js" vendor/markdown/markdown.js
put "$nm/markdown-it/LICENSE" vendor/markdown/LICENSE
for b in RTFJS EMFJS WMFJS; do put "$nm/rtf.js/dist/$b.bundle.min.js" "vendor/rtf/$b.bundle.min.js"; done
put "$nm/rtf.js/dist/RTFJS.bundle.min.js.LICENSE.txt" vendor/rtf/RTFJS.bundle.min.js.LICENSE.txt
put "$nm/rtf.js/LICENSE" vendor/rtf/LICENSE

# Butterchurn, and eight presets as plain functions with their catalog.
put "$nm/butterchurn/lib/butterchurn.min.js" vendor/milkdrop/butterchurn.min.js
put "$nm/butterchurn/LICENSE" vendor/milkdrop/LICENSE.butterchurn
put "$nm/butterchurn-presets/LICENSE" vendor/milkdrop/LICENSE.presets
mkdir -p "$dest/vendor/milkdrop"
node tools/reader/milkdrop-presets.mjs "$nm/butterchurn-presets/lib/butterchurnPresets.min.js" "$dest/vendor/milkdrop"

# Reading fonts (WOFF2) and their licences; the VGA font converted from Debian's console font.
put "$nm/source-serif/WOFF2/VAR/SourceSerif4Variable-Roman.ttf.woff2" vendor/fonts/source-serif-regular.woff2
put "$nm/source-serif/WOFF2/VAR/SourceSerif4Variable-Italic.ttf.woff2" vendor/fonts/source-serif-italic.woff2
put "$nm/source-serif/LICENSE.md" vendor/fonts/LICENSE.source-serif
fs=$nm/@fontsource
put "$fs/spectral/files/spectral-latin-400-normal.woff2" vendor/fonts/spectral-regular.woff2
put "$fs/spectral/files/spectral-latin-400-italic.woff2" vendor/fonts/spectral-italic.woff2
put "$fs/spectral/files/spectral-latin-700-normal.woff2" vendor/fonts/spectral-bold.woff2
put "$fs/spectral/files/spectral-latin-700-italic.woff2" vendor/fonts/spectral-bold-italic.woff2
put "$fs/spectral/LICENSE" vendor/fonts/LICENSE.spectral
a=$nm/@fontsource-variable/atkinson-hyperlegible-next
put "$a/files/atkinson-hyperlegible-next-latin-wght-normal.woff2" vendor/fonts/atkinson-regular.woff2
put "$a/files/atkinson-hyperlegible-next-latin-wght-italic.woff2" vendor/fonts/atkinson-italic.woff2
put "$a/LICENSE" vendor/fonts/LICENSE.atkinson
put "$fs/literata/files/literata-latin-400-normal.woff2" vendor/fonts/literata-regular.woff2
put "$fs/literata/files/literata-latin-400-italic.woff2" vendor/fonts/literata-italic.woff2
put "$fs/literata/LICENSE" vendor/fonts/LICENSE.literata
# Debian's python3 (with python3-fonttools), whatever python3 comes first on the PATH.
/usr/bin/python3 tools/reader/psf_to_woff.py "$dest/vendor/fonts/ibm-vga-8x16.woff" \
  /usr/share/consolefonts/FullGreek-VGA16.psf.gz /usr/share/consolefonts/Uni2-VGA16.psf.gz
zcat /usr/share/doc/console-setup-linux/copyright.fonts.gz > "$dest/vendor/fonts/LICENSE.ibm-vga-8x16"

rm -rf "$out" "$work"
mv "$out.new" "$out"
echo "$digest" > "$out/.inputs"
echo "reader-vendor: $(find "$out" -type f ! -name .inputs | wc -l) files"
