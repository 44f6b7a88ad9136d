#!/usr/bin/env bash
# The run command with a display variable that names no server: it must end
# with a non-zero status and say why, not start the launcher and report 0.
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
