#!/usr/bin/env bash
# Sets up, builds and runs every test. Prints CTest's summary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh" -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=ON
cd "${VELMORA_BUILD_DIR:-$root/build}"
# The suite runs with a temporary folder of its own, which must be empty
# afterwards: a test leaves nothing behind.
run_tmp="$(mktemp -d "${TMPDIR:-/tmp}/velmora-test-run.XXXXXX")"
# It goes however the script ends, an interrupted run included (a test may
# have left folders in it that cannot be entered).
trap 'chmod -R u+rwx "$run_tmp" 2>/dev/null || true; rm -rf "$run_tmp"' EXIT
status=0
TMPDIR="$run_tmp" ctest --output-on-failure -j "$(nproc)" --timeout 600 || status=$?
left="$(find "$run_tmp" -mindepth 1 -maxdepth 1 -printf '  %f\n')"
if [ -n "$left" ]; then
  echo "The test run left these in the temporary folder:"
  echo "$left"
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
