#!/usr/bin/env bash
# Installs what is missing, builds korvane and starts it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" release
exec "$root/build/release/src/korvane" "$@"
