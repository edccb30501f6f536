#!/usr/bin/env bash
# Configures and builds into ${VELMORA_BUILD_DIR:-build}.
#
# The default is an optimised build without debug information (-O2): it
# compiles in about half the time of RelWithDebInfo, which matters on small
# CI machines. CMAKE_BUILD_TYPE=RelWithDebInfo (or Debug) in the environment
# chooses another configuration.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "$@" >/dev/null
cmake --build "$build"
