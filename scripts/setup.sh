#!/usr/bin/env bash
# Installs the Debian packages korvane needs (only those missing) and builds it.
# Usage: scripts/setup.sh [release|test]   (default: release)
set -euo pipefail
mode=${1:-release}
root=$(cd "$(dirname "$0")/.." && pwd)

build_packages=(
  g++ cmake ninja-build ccache pkg-config git
  libsimdjson-dev nlohmann-json3-dev libbson-dev libzip-dev libdeflate-dev libarchive-dev libcli11-dev
  libfmt-dev libre2-dev libcmark-dev libhowardhinnant-date-dev libssl-dev liblz4-dev
  libzstd-dev libxxhash-dev libstemmer-dev libicu-dev libcpp-httplib-dev uuid-dev libmimalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
test_packages=(
  libsqlite3-dev libleveldb-dev libxapian-dev clang libclang-rt-14-dev zip unzip python3
  chromium nodejs xdg-utils desktop-file-utils dpkg-dev lintian man-db
)

wanted=("${build_packages[@]}")
[ "$mode" = test ] && wanted+=("${test_packages[@]}")

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "korvane setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

jobs=$(nproc)
# CI builds a fresh clone in another folder: let ccache match objects across folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=time_macros,include_file_mtime
if [ "$mode" = test ]; then
  build="$root/build/test"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOR_SANITIZE=ON \
    -DKOR_BUILD_TESTS=ON -DKOR_BUILD_BENCH=OFF -DKOR_WERROR=${KOR_WERROR:-OFF} \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >&2
else
  build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOR_BUILD_TESTS=OFF >&2
fi
cmake --build "$build" -j "$jobs" >&2
