#!/usr/bin/env bash
# The run command with a display variable that names no server: it must end
# with a non-zero status and say why, not start the launcher and report 0,
# and say so before it builds anything. Also its --help.
# Arguments: the build folder, a folder for the run.
set -uo pipefail
build="$1" run="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
# A display number whose local socket does not exist (abstract or on disk).
number=97
while [ -e "/tmp/.X11-unix/X$number" ] || grep -q "@/tmp/.X11-unix/X$number\$" /proc/net/unix 2>/dev/null; do
  number=$((number + 1))
done
for display in ":$number" "127.0.0.1:$number" "no-colon"; do
  output="$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" ELD_RUN_BUILD_DIR="$build" \
    ELD_RUN_DIR="$run" bash "$root/scripts/run-launcher" 2>&1)"
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "DISPLAY=$display: the run command ended with 0" >&2
    echo "$output" >&2
    exit 1
  fi
  if ! grep -q "Cannot start the launcher in a window: DISPLAY=$display" <<<"$output"; then
    echo "DISPLAY=$display: no line saying why:" >&2
    echo "$output" >&2
    exit 1
  fi
  echo "DISPLAY=$display: status $status; $(head -n 1 <<<"$output")"
done

# The display is judged before anything is built: with a build folder that
# holds nothing the answer is still the display's.
output="$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=":$number" ELD_RUN_BUILD_DIR="$run/nothing-built" \
  ELD_RUN_DIR="$run" bash "$root/scripts/run-launcher" 2>&1)"
if ! grep -q "Cannot start the launcher in a window: DISPLAY=:$number" <<<"$output"; then
  echo "the display was not judged before the build:" >&2
  echo "$output" >&2
  exit 1
fi

# --help prints the usage with status 0, an unknown argument with status 2;
# neither installs or builds anything (no build folder is named, so anything
# past the usage would).
for call in "--help 0" "--bogus 2"; do
  read -r argument expected <<<"$call"
  output="$(env -u ELD_RUN_BUILD_DIR bash "$root/scripts/run-launcher" "$argument" 2>&1)"
  status=$?
  if [ "$status" -ne "$expected" ] || ! grep -q '^Usage: bash scripts/run-launcher' <<<"$output" ||
    [ "$(wc -l <<<"$output")" -gt 20 ]; then
    echo "$argument: status $status:" >&2
    echo "$output" >&2
    exit 1
  fi
done
echo "--help and a display that does not answer: no build"
