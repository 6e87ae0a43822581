#!/usr/bin/env bash
# Tests of the web page: node unit tests of the page helpers, then browser tests in headless
# Chromium against the mock API and, when KORVANE_BINARY names a built korvane, against it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
npm ci --no-audit --no-fund --silent
node --test unit/
if [ -n "${KORVANE_BINARY:-}" ]; then
  echo "browser tests: mock API, and the real korvane at $KORVANE_BINARY" >&2
else
  echo "browser tests: mock API only (set KORVANE_BINARY to add the real korvane)" >&2
fi
node --test --test-concurrency=1 e2e/
