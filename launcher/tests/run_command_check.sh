#!/usr/bin/env bash
# The README's run command on what this build made (ELD_RUN_BUILD_DIR and
# ELD_RUN_DIR come from the test's environment): it must end with 0 after
# saving a picture, having reached the login phase and asked the operator
# for the data centre, the configuration, the download lists, the agreements
# they name, the banner and the news feed.
# With ELD_RUN_RESTART_AFTER_MS set the launcher restarts itself once: the
# command must wait for the restarted launcher, whose picture and phase it
# reports, and the operator must still answer it; the restarted launcher
# must write NimraLauncher.log, also while the first one is slow to end
# (ELD_RUN_SLOW_SHUTDOWN_MS).
# Usage: run_command_check.sh <scripts/run-launcher>
set -uo pipefail
out="$(bash "$1" 2>&1)"
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 0 ]; then
  exit "$status"
fi
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
grep -q '^Launch phase when the picture was taken: PhaseType_Authentication$' <<<"$out" ||
  fail "the launcher did not reach the login phase"
requests="$(sed -n 's/^Requests the test operator received: \([0-9]*\)$/\1/p' <<<"$out")"
if [ -z "$requests" ] || [ "$requests" -lt 2 ]; then
  fail "the operator received ${requests:-no} requests, expected at least 2"
fi

# The account the run's settings hold is still known after it.
grep -qx 'UserName=demo' "$ELD_RUN_DIR/home/Documents/UserPreferences.ini" ||
  fail "the settings no longer hold the account demo"

journal="$ELD_RUN_DIR/operator/journal.jsonl"
# The requests of one path that the operator answered with 200 or 304.
answered() {
  /usr/bin/python3 - "$journal" "$1" <<'PY'
import json, sys
count = 0
with open(sys.argv[1]) as f:
    for line in f:
        request = json.loads(line)
        if request["path"] == sys.argv[2] and request["status"] in (200, 304):
            count += 1
print(count)
PY
}
for path in /GLS.DataCenterServer/Service.asmx /config/launcher.config /cdn/raw_files.xml \
  /cdn/legal/en/eula.html /cdn/legal/de/eula.html /site/banner.png /news/en/launcher-feed.xml; do
  [ "$(answered "$path")" -ge 1 ] || fail "no answered request for $path"
done

if [ -n "${ELD_RUN_RESTART_AFTER_MS:-}" ]; then
  grep -q '^The launcher restarted itself; waiting for the new one.$' <<<"$out" ||
    fail "the command did not wait for the restarted launcher"
  # Both launchers fetched the data centre, and the operator answered both.
  [ "$(answered /GLS.DataCenterServer/Service.asmx)" -ge 2 ] ||
    fail "the restarted launcher got no answer from the operator"
  # The restarted launcher kept going after the first one's end.
  log="$ELD_RUN_DIR/home/.local/share/Eldavorn"
  [ -f "$log/NimraLauncher.log" ] && [ -f "$log/NimraLauncher_1.log" ] ||
    fail "expected the logs of two launchers in $log"
  # The restarted launcher writes the log by its name, also while the first
  # one is still ending (ELD_RUN_SLOW_SHUTDOWN_MS); the first one's lines,
  # those of its end included, are in generation 1.
  grep -q 'launcher_snapshot: picture taken' "$log/NimraLauncher.log" ||
    fail "the restarted launcher did not write NimraLauncher.log"
  ! grep -q 'launcher_snapshot: restarting' "$log/NimraLauncher.log" ||
    fail "NimraLauncher.log holds the first launcher's lines"
  grep -q 'launcher_snapshot: restarting' "$log/NimraLauncher_1.log" ||
    fail "NimraLauncher_1.log does not hold the first launcher's lines"
  if [ -n "${ELD_RUN_SLOW_SHUTDOWN_MS:-}" ]; then
    grep -q 'launcher_snapshot: shut down' "$log/NimraLauncher_1.log" ||
      fail "the first launcher's last lines are not in NimraLauncher_1.log"
  fi
fi
