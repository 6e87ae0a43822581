#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build and runs every test.
# KOR_FUZZ_SECONDS=N also runs each fuzz target for N seconds; KOR_LONG_TESTS=1 turns on the
# long variants of the crash and load tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

(cd "$root/build/test" && ctest --output-on-failure -j 2 --timeout 1500)

# The web page: node unit tests and headless-browser tests, against a mock API and against the
# built program.
KORVANE_BINARY="$root/build/test/src/korvane" bash "$root/tests/browser/run.sh"

if [ -n "${KOR_FUZZ_SECONDS:-}" ]; then
  bash "$root/scripts/fuzz.sh" "$KOR_FUZZ_SECONDS"
fi
