#!/usr/bin/env bash
# Builds the project's libFuzzer targets with clang and runs each one for a bounded time.
# Usage: scripts/fuzz.sh [SECONDS]   (or KOR_FUZZ_SECONDS; default 60 per target)
# KOR_FUZZ_TARGETS="a_fuzz b_fuzz" limits the run to those targets.
# A target's seed corpus is <dir>/fuzz/corpus/<target>/ and its dictionary, when
# present, <dir>/fuzz/<target>.dict. New inputs go to build/fuzz/corpus/<target>/,
# so the committed corpus only changes by hand; crash inputs land in build/fuzz/crashes/.
# Exits non-zero when a target finds a crash, a leak or a timeout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${KOR_FUZZ_SECONDS:-60}}
build="$root/build/fuzz"
jobs=${KOR_FUZZ_JOBS:-2}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOR_FUZZ=ON -DKOR_SANITIZE=ON -DKOR_BUILD_TESTS=OFF -DKOR_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >&2

# Every linked executable whose name ends in _fuzz.
mapfile -t targets < <(ninja -C "$build" -t targets all |
  sed -n 's/^\(.*\/\)\{0,1\}\([A-Za-z0-9_]*_fuzz\): CXX_EXECUTABLE_LINKER.*$/\2/p' | sort -u)
if [ -n "${KOR_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<< "$KOR_FUZZ_TARGETS"
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets configured" >&2
  exit 0
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >&2

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
  binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  seeds=$(find "$root/scrivel" "$root/varnel" "$root/src" -type d -path "*/fuzz/corpus/$target" 2>/dev/null | head -n 1)
  work="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$work" "$crashes"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$crashes/")
  if [ -n "$seeds" ] && [ -f "$(dirname "$seeds")/../$target.dict" ]; then
    args+=(-dict="$(dirname "$seeds")/../$target.dict")
  fi
  echo "fuzz: $target for ${seconds}s" >&2
  if ! "$binary" "${args[@]}" "$work" ${seeds:+"$seeds"}; then
    echo "fuzz: $target FAILED; inputs in $crashes" >&2
    status=1
  fi
done
exit $status
