#!/usr/bin/env bash
# Sets up, builds and runs velmora with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup-deps.sh" >&2
"$root/scripts/build.sh" -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >&2
exec "${VELMORA_BUILD_DIR:-$root/build}/src/main/velmora" "$@"
