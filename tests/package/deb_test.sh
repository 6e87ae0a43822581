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
packaged=(./usr/bin/korvane ./usr/share/applications/korvane.desktop
          ./usr/share/icons/hicolor/64x64/apps/korvane.png ./usr/share/man/man1/korvane.1.gz
          ./usr/share/bash-completion/completions/korvane ./usr/share/doc/korvane/copyright
          ./usr/share/doc/korvane/changelog.gz)
for path in "${packaged[@]}"; do
  grep -q " $path\$" <<<"$contents" || fail "$path missing from the package:"$'\n'"$contents"
done
# Nothing else of the build tree (tests, libraries, headers) is packaged.
others=$(awk '{print $6}' <<<"$contents" | grep -v '/$' | grep -v -x -F "$(printf '%s\n' "${packaged[@]}")" || true)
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

# The manual page is the help: every command has its section, and man reads it without a word.
page=$work/root/usr/share/man/man1/korvane.1.gz
for command in import search serve install export stats conversation on-this-day; do
  zcat "$page" | grep -qx ".SS $command" || fail "the manual page has no section for $command"
done
man_out=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null) ||
  fail "man could not read the page"
[ -z "$man_out" ] || fail "man warns about the page:"$'\n'"$man_out"

# The completion offers the commands, a command's options, and the values of a few of them.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _korvane; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$work/root/usr/share/bash-completion/completions/korvane" "$@"
}
[ "$(complete_words korvane on | tr '\n' ' ')" = "on-this-day " ] || fail "completion of 'on': $(complete_words korvane on)"
[ "$(complete_words korvane --db-path /tmp search --l | tr '\n' ' ')" = "--limit " ] ||
  fail "completion of 'search --l': $(complete_words korvane --db-path /tmp search --l)"
[ "$(complete_words korvane stats --format '' | tr '\n' ' ')" = "text json " ] ||
  fail "completion of 'stats --format': $(complete_words korvane stats --format '')"
[ "$(complete_words korvane help se | tr '\n' ' ')" = "search serve " ] || fail "completion of 'help se'"

# lintian, the Debian package checker, finds no error and no warning.
if command -v lintian >/dev/null; then
  findings=$(lintian --fail-on none --suppress-tags-from-file /dev/null "$deb" 2>&1 | grep -E '^(E|W): ' || true)
  [ -z "$findings" ] || fail "lintian:"$'\n'"$findings"
else
  fail "lintian is not installed (scripts/setup.sh test installs it)"
fi
echo "deb_test: $(basename "$deb") ok"
