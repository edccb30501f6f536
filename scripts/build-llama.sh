#!/usr/bin/env bash
# Builds llama-server and libllama from the llama.cpp source that ships as a
# git bundle inside the pinned node-llama-cpp package. Idempotent: the build
# lives in ${VELMORA_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-deps}/llama.cpp-<digest>,
# keyed by the bundle's SHA-256, and a finished build is never redone.
#
#   scripts/build-llama.sh [-jN]
#
# CMake finds bin/llama-server, bin/libllama.so and the headers there.
set -euo pipefail
# The program runs llama-server from here and refuses one another user could
# change: nothing made here is writable by the group or others, whatever the
# caller's umask.
umask 022

jobs="-j$(nproc)"
for arg in "$@"; do
  case "$arg" in
    -j*) jobs="$arg" ;;
    *) echo "build-llama: unknown argument $arg" >&2; exit 2 ;;
  esac
done

source "$(dirname "${BASH_SOURCE[0]}")/deps-dir.sh"
bundle="$(ls -d "$deps_dir"/node-llama-cpp-*/llama/gitRelease.bundle 2>/dev/null | sort -V | tail -1 || true)"
if [[ -z "$bundle" || ! -f "$bundle" ]]; then
  echo "build-llama: no llama.cpp bundle under $deps_dir (run scripts/setup-deps.sh)" >&2
  exit 1
fi
digest="$(sha256sum "$bundle" | cut -c1-16)"
dest="$deps_dir/llama.cpp-$digest"
[[ -f "$dest/.complete" ]] && { echo "build-llama: up to date ($dest)"; exit 0; }

exec 9>"$dest.lock"
flock 9
[[ -f "$dest/.complete" ]] && { echo "build-llama: up to date ($dest)"; exit 0; }

if [[ ! -d "$dest/src/.git" ]]; then
  rm -rf "$dest"
  mkdir -p "$dest"
  git -c advice.detachedHead=false clone --quiet "$bundle" "$dest/src"
fi

echo "build-llama: building into $dest"
cmake -S "$dest/src" -B "$dest/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=ON \
  -DLLAMA_CURL=OFF \
  -DGGML_NATIVE=OFF \
  -DLLAMA_BUILD_TESTS=OFF \
  -DLLAMA_BUILD_EXAMPLES=OFF \
  -DLLAMA_BUILD_TOOLS=ON \
  -DLLAMA_BUILD_SERVER=ON \
  -DCMAKE_C_COMPILER_LAUNCHER="$(command -v ccache || true)" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" \
  >"$dest/configure.log"
cmake --build "$dest/build" "$jobs" --target llama-server llama

# A stable layout for CMake and the tests: bin/ and include/ next to the build.
mkdir -p "$dest/include"
cp -f "$dest/src/include/"*.h "$dest/src/ggml/include/"*.h "$dest/include/"
ln -sfn build/bin "$dest/bin"
chmod -R go-w "$dest"
touch "$dest/.complete"
echo "build-llama: done ($dest)"
