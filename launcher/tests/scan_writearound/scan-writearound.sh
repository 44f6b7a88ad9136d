#!/bin/bash
# Shows that the two request scans (source and symbols) pass with launcher
# code that sends a network request around RequestBounds, and that the
# request really leaves: the code is added for the run, the launcher library
# and the request-bounds tests are rebuilt, the two scans and a probe case
# run, then every file is put back.
#
#   scan-writearound.sh [WORKTREE]     (default: /work/wt/atk88b)
set -u
tree=${1:-/work/wt/atk88b}
here=$(cd "$(dirname "$0")" && pwd)
cd "$tree" || exit 2
src=launcher/core/LauncherUtils.cpp
test=launcher/tests/RequestBoundsTests.cpp
keep=$(mktemp -d)
cp "$src" "$keep/src" && cp "$test" "$keep/test" || exit 2
restore() { cp "$keep/src" "$src"; cp "$keep/test" "$test"; rm -rf "$keep"; }
trap restore EXIT

# Launcher code: an ordinary source of the library, no name the scans look for.
cat "$here/probe-launcher.cpp.txt" >> "$src"
# The probe case: calls that code against a loopback listener.
cat "$here/probe-test.cpp.txt" >> "$test"

source /work/ccache.env
cmake --build build/normal --target launcher_request_bounds_tests -- -j3 -l 8 >/tmp/atk88b-scan-build.log 2>&1 \
  || { tail -30 /tmp/atk88b-scan-build.log; exit 2; }
bin=build/normal/launcher/tests/launcher_request_bounds_tests
echo "== the scans, with the write-around in the library"
"$bin" --gtest_filter='RequestBounds.NoLauncher*' 2>&1 | grep -E '^\[ *(OK|FAILED|PASSED) *\]|Failure' 
echo "== the write-around at work"
"$bin" --gtest_filter='ScanWriteAround.*' 2>&1 | grep -E '^\[ *(OK|FAILED|PASSED) *\]|Failure|request:|connection'
