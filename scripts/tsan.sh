#!/usr/bin/env bash
# Builds the engines' tests with ThreadSanitizer and runs them once. Not part of the default
# test command: the instrumented build is slow and only worth running after concurrency changes.
# Usage: scripts/tsan.sh [GTEST_FILTER]   (default: every test of varnel_tests and scrivel_tests)
# KOR_TSAN_JOBS sets the build parallelism (default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/tsan"
filter=${1:-*}
jobs=${KOR_TSAN_JOBS:-2}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_SANITIZE=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >&2
cmake --build "$build" -j "$jobs" --target varnel_tests scrivel_tests >&2

# halt_on_error: a race fails the run instead of scrolling past.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
for t in varnel/varnel_tests scrivel/scrivel_tests; do
  echo "tsan: $t" >&2
  if ! "$build/$t" --gtest_filter="$filter"; then
    echo "tsan: $t FAILED" >&2
    status=1
  fi
done
exit $status
