#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# ${VELMORA_SANITIZE_BUILD_DIR:-build-asan} and runs every test there. Prints
# CTest's summary. Dependencies must be set up (scripts/setup-deps.sh).
#
# Leaks are reported by LeakSanitizer when a program ends; the only ones
# suppressed are in third-party libraries (scripts/sanitize/lsan.supp).
# Build-time tools run without leak checks, so a leak there cannot fail the
# build. Benchmarks are left out (ctest does not run them). Extra arguments
# go to ctest (e.g. -R platform).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_SANITIZE_BUILD_DIR:-$root/build-asan}"
jobs="${VELMORA_SANITIZE_JOBS:-$(nproc)}"
supp="$root/scripts/sanitize"
# The sanitizer's own memory use makes the default optimised build the
# fastest to test; debug information gives reports their line numbers.
export ASAN_OPTIONS="detect_leaks=0"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
  -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
# Children that the tests start (ffmpeg, yt-dlp, llama-server) are not
# instrumented and ignore these; our own programs (velmora, invoke, the speech
# worker) inherit them.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:suppressions=$supp/asan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
