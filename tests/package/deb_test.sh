#!/usr/bin/env bash
# Builds the .deb from a build tree and checks what it installs and declares.
# Usage: deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "deb_test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$work/out" -maxdepth 1 -name "korvane_${version}_*.deb" | head -n 1)
[ -n "$deb" ] || fail "no korvane_${version}_*.deb in $(ls "$work/out")"

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/korvane ./usr/share/applications/korvane.desktop \
            ./usr/share/icons/hicolor/64x64/apps/korvane.png; do
  grep -q " $path\$" <<<"$contents" || fail "$path missing from the package:"$'\n'"$contents"
done
# Nothing else of the build tree (tests, libraries, headers) is packaged.
others=$(awk '{print $6}' <<<"$contents" | grep -v '/$' |
         grep -v -e '^./usr/bin/korvane$' -e '^./usr/share/applications/korvane.desktop$' \
                 -e '^./usr/share/icons/hicolor/64x64/apps/korvane.png$' || true)
[ -z "$others" ] || fail "unexpected files in the package:"$'\n'"$others"
grep -q -- "-rwxr-xr-x .* ./usr/bin/korvane\$" <<<"$contents" || fail "the program is not executable"

info=$(dpkg-deb -I "$deb")
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = korvane ] || fail "package name: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture: $(field Architecture)"
depends=$(field Depends)
for lib in libc6 libarchive libzip libbson libre2 libssl; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ -n "$(field Maintainer)" ] || fail "no maintainer"

# The unpacked files work: the program runs, the desktop entry names it and is valid.
dpkg-deb -x "$deb" "$work/root"
out=$("$work/root/usr/bin/korvane" --version)
[ "$out" = "korvane v$version" ] || fail "korvane --version printed: $out"
grep -qx "Exec=korvane" "$work/root/usr/share/applications/korvane.desktop" || fail "desktop entry Exec"
grep -qx "Icon=korvane" "$work/root/usr/share/applications/korvane.desktop" || fail "desktop entry Icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/root/usr/share/applications/korvane.desktop"
fi
echo "deb_test: $(basename "$deb") ok"
