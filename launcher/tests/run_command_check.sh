#!/usr/bin/env bash
# The README's run command on what this build made (ELD_RUN_BUILD_DIR and
# ELD_RUN_DIR come from the test's environment): it must end with 0 after
# saving a picture, having reached the login phase and asked the operator
# at least twice (data centre and configuration, then the download lists).
# Usage: run_command_check.sh <scripts/run-launcher>
set -uo pipefail
out="$(bash "$1" 2>&1)"
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 0 ]; then
  exit "$status"
fi
if ! grep -q '^Launch phase when the picture was taken: PhaseType_Authentication$' <<<"$out"; then
  echo "FAIL: the launcher did not reach the login phase" >&2
  exit 1
fi
requests="$(sed -n 's/^Requests the test operator received: \([0-9]*\)$/\1/p' <<<"$out")"
if [ -z "$requests" ] || [ "$requests" -lt 2 ]; then
  echo "FAIL: the operator received ${requests:-no} requests, expected at least 2" >&2
  exit 1
fi
