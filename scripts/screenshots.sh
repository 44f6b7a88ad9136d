#!/usr/bin/env bash
# Renders one PNG per page of the launcher's main window (offscreen unless
# QT_QPA_PLATFORM says otherwise, e.g. "xcb" under xvfb-run), with the demo's
# skin, banner and news as the README's run command shows them, and checks
# that there are eleven of them, each a non-empty 720 x 553 image. The
# pictures are for people to look at; nothing compares their pixels.
#
#   scripts/screenshots.sh [program [output folder]]
#
# Defaults: the normal test build's launcher_page_screenshots, writing to
# build/normal/screenshots. The test command runs it as the CTest test
# "launcher_screenshots".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-$root/build/normal/launcher/tests/launcher_page_screenshots}"
out="${2:-$root/build/normal/screenshots}"

# Nothing of the user's home is touched: Qt and fontconfig get their own.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/runtime" && chmod 700 "$scratch/runtime"

mkdir -p "$out"
rm -f "$out"/page_*.png
HOME="$scratch" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CACHE_HOME="$scratch/cache" \
  XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
  QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$program" "$out" "$root/tests/operator/scenarios/demo.json"

python3 - "$out" <<'PY'
import glob, os, struct, sys
pages = sorted(glob.glob(os.path.join(sys.argv[1], "page_*.png")))
problems = []
if len(pages) != 11:
    problems.append("expected 11 pages, found %d" % len(pages))
for path in pages:
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        problems.append("%s: not a PNG" % path)
        continue
    width, height = struct.unpack(">II", head[16:24])
    if (width, height) != (720, 553):
        problems.append("%s: %dx%d, expected 720x553" % (path, width, height))
for problem in problems:
    print(problem, file=sys.stderr)
if problems:
    sys.exit(1)
print("%d page screenshots in %s" % (len(pages), sys.argv[1]))
PY
