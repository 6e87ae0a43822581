#!/usr/bin/env bash
# One-time vendoring of the web page's published assets (highlight.js and the fonts) from npm
# into static/. The results are committed, so the build itself never needs the network; rerun
# this only to refresh them. Needs npm, and /usr/bin/python3 with fontTools and brotli (Debian:
# python3-fonttools python3-brotli).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
static="$root/static"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

packages=(
  @highlightjs/cdn-assets@10.5.0
  @fontsource/lato@5.3.0
  @fontsource/dosis@5.3.0
  @fontsource/fondamento@5.3.0
  @fontsource/iosevka@5.3.0
)
(cd "$work" && npm pack --silent "${packages[@]}" >/dev/null)
for tgz in "$work"/*.tgz; do
  name=$(basename "$tgz" .tgz)
  mkdir -p "$work/$name"
  tar xzf "$tgz" -C "$work/$name" --strip-components=1
done
hl="$work/highlightjs-cdn-assets-10.5.0"
lato="$work/fontsource-lato-5.3.0/files"
dosis="$work/fontsource-dosis-5.3.0/files"
fond="$work/fontsource-fondamento-5.3.0/files"
iose="$work/fontsource-iosevka-5.3.0/files"

# highlight.js: the minified common build already carries the JSON grammar.
rm -rf "$static/highlight"
mkdir -p "$static/highlight/styles"
cp "$hl/highlight.min.js" "$static/highlight/highlight.pack.js"
cp "$hl/LICENSE" "$static/highlight/LICENSE"
for f in "$hl"/styles/*; do
  base=$(basename "$f")
  case "$base" in
    *.min.css) cp "$f" "$static/highlight/styles/${base%.min.css}.css" ;;
    *.css) ;;  # only the minified copy of each scheme is kept
    *) cp "$f" "$static/highlight/styles/$base" ;;
  esac
done

rm -rf "$static/fonts"
mkdir -p "$static/fonts"
for w in 300 400 500 700; do
  for subset in latin latin-ext vietnamese; do
    cp "$dosis/dosis-$subset-$w-normal.woff2" "$static/fonts/dosis-$w-$subset.woff2"
  done
done
# Lato: regular, italic (content warnings) and bold, each in latin and latin-ext.
i=0
for f in latin-400-normal latin-400-italic latin-700-normal \
         latin-ext-400-normal latin-ext-400-italic latin-ext-700-normal; do
  cp "$lato/lato-$f.woff2" "$static/fonts/lato-$i.woff2"
  i=$((i + 1))
done
cp "$fond/fondamento-latin-400-normal.woff2" "$static/fonts/fondamento-0.woff2"
cp "$fond/fondamento-latin-ext-400-normal.woff2" "$static/fonts/fondamento-1.woff2"

# Iosevka Slab is not published on npm: plain Iosevka stands in under the slab names. The
# published files carry every character variant of the family (about 7 MB per weight as .ttf);
# they are cut down to the latin range the page shows, with the default layout features, so
# that the binary that embeds them stays small.
latin_range=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['latin'])" \
  "$work/fontsource-lato-5.3.0/unicode.json")  # iosevka publishes no ranges
declare -A weight_name=([300]=light [400]=regular [500]=medium)
for w in 300 400 500; do
  out="$static/fonts/iosevka-slab-${weight_name[$w]}"
  /usr/bin/python3 -m fontTools.subset "$iose/iosevka-latin-$w-normal.woff2" \
    --unicodes="$latin_range" --output-file="$out.ttf"
  for flavor in woff woff2; do
    /usr/bin/python3 -c "
import sys
from fontTools.ttLib import TTFont
font = TTFont(sys.argv[1])
font.flavor = sys.argv[2]
font.save(sys.argv[3])" "$out.ttf" "$flavor" "$out.$flavor"
  done
done

# The font licences travel inside fonts/index.css, which keeps the served file table to the
# page's own files.
{
  echo "/* Fonts of the korvane web page, vendored from npm by scripts/vendor_assets.sh."
  echo "   'Iosevka Slab Web' is served from plain Iosevka (@fontsource/iosevka@5.3.0), cut down to"
  echo "   its latin range."
  for pkg in lato dosis fondamento iosevka; do
    echo
    echo "   ===== @fontsource/$pkg@5.3.0: LICENSE ====="
    echo
    sed 's#\*/#* /#g; s/^/   /' "$work/fontsource-$pkg-5.3.0/LICENSE"
  done
  echo "*/"
  cat <<'EOF'

@font-face {
  font-family: 'Iosevka Slab Web';
  font-style: normal;
  font-weight: 300;
  font-display: swap;
  src: url('iosevka-slab-light.woff2') format('woff2'), url('iosevka-slab-light.woff') format('woff'), url('iosevka-slab-light.ttf') format('truetype');
}
@font-face {
  font-family: 'Iosevka Slab Web';
  font-style: normal;
  font-weight: 400;
  font-display: swap;
  src: url('iosevka-slab-regular.woff2') format('woff2'), url('iosevka-slab-regular.woff') format('woff'), url('iosevka-slab-regular.ttf') format('truetype');
}
@font-face {
  font-family: 'Iosevka Slab Web';
  font-style: normal;
  font-weight: 500;
  font-display: swap;
  src: url('iosevka-slab-medium.woff2') format('woff2'), url('iosevka-slab-medium.woff') format('woff'), url('iosevka-slab-medium.ttf') format('truetype');
}
EOF
  latin=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['latin'])" "$work/fontsource-lato-5.3.0/unicode.json")
  latin_ext=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['latin-ext'])" "$work/fontsource-lato-5.3.0/unicode.json")
  viet=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['vietnamese'])" "$work/fontsource-dosis-5.3.0/unicode.json")
  face() {  # family style weight file range
    printf "@font-face {\n  font-family: '%s';\n  font-style: %s;\n  font-weight: %s;\n  font-display: swap;\n  src: url('%s') format('woff2');\n  unicode-range: %s;\n}\n" "$@"
  }
  face Lato normal 400 lato-0.woff2 "$latin"
  face Lato italic 400 lato-1.woff2 "$latin"
  face Lato normal 700 lato-2.woff2 "$latin"
  face Lato normal 400 lato-3.woff2 "$latin_ext"
  face Lato italic 400 lato-4.woff2 "$latin_ext"
  face Lato normal 700 lato-5.woff2 "$latin_ext"
  for w in 300 400 500 700; do
    face Dosis normal "$w" "dosis-$w-latin.woff2" "$latin"
    face Dosis normal "$w" "dosis-$w-latin-ext.woff2" "$latin_ext"
    face Dosis normal "$w" "dosis-$w-vietnamese.woff2" "$viet"
  done
  face Fondamento normal 400 fondamento-0.woff2 "$latin"
  face Fondamento normal 400 fondamento-1.woff2 "$latin_ext"
} > "$static/fonts/index.css"

echo "vendored into $static: $(find "$static/highlight" "$static/fonts" -type f | wc -l) files" >&2
