"""Generated files: deterministic bodies made from a seed when the operator
starts, served with the static route's rules.

    {"prefix": "/big/", "service": "generated", "folder": "generated",
     "files": {"game.bin": {"size": 20971521, "seed": 7}}}

Each file is written into "folder" (relative to the scenario's folder;
default "generated") from random.Random(seed).randbytes, taken 1 MiB at a
time from one generator, so large bodies never sit in memory and nothing
large is kept in the repository. "generated.json" in the same folder then
lists every file: {"game.bin": {"size": ..., "md5": "...", "sha256": "..."}}
(lower-case hex), for tests to write their download lists. A file whose
recorded size and seed match is not made again (a test that restarts the
operator over the same folder pays once).

Requests are answered as by the static service (Range, If-Modified-Since,
Last-Modified; "last_modified" is accepted too).
"""

import hashlib
import json
import os
import random

from opcore.scenario import ScenarioError
from services.static import StaticFiles

OPTIONS = {"files", "folder", "last_modified"}

_CHUNK = 1 << 20
_MAX_SIZE = 1 << 34


def create(route, context):
    files = route.options.get("files")
    if not isinstance(files, dict) or not files:
        raise ScenarioError(f"{route.where}: 'files' must map file names to {{size, seed}}")
    folder_option = route.options.get("folder", "generated")
    if not isinstance(folder_option, str):
        raise ScenarioError(f"{route.where}: 'folder' must name a folder")
    folder = os.path.realpath(context.resolve(folder_option))
    os.makedirs(folder, exist_ok=True)
    index_path = os.path.join(folder, "generated.json")
    try:
        with open(index_path, encoding="utf-8") as f:
            previous = json.load(f)
    except (OSError, ValueError):
        previous = {}
    index = {}
    for name, spec in files.items():
        where = f"{route.where}.files[{name!r}]"
        if not name or "/" in name or "\\" in name or name in (".", "..", "generated.json"):
            raise ScenarioError(f"{where}: not a plain file name")
        if not isinstance(spec, dict) or set(spec) - {"size", "seed"}:
            raise ScenarioError(f"{where}: must be {{\"size\": N, \"seed\": N}}")
        size, seed = spec.get("size"), spec.get("seed", 0)
        if isinstance(size, bool) or not isinstance(size, int) or not 0 <= size <= _MAX_SIZE:
            raise ScenarioError(f"{where}: 'size' must be a byte count up to {_MAX_SIZE}")
        if isinstance(seed, bool) or not isinstance(seed, int):
            raise ScenarioError(f"{where}: 'seed' must be an integer")
        path = os.path.join(folder, name)
        old = previous.get(name)
        if (isinstance(old, dict) and old.get("size") == size and old.get("seed") == seed
                and os.path.isfile(path) and os.path.getsize(path) == size):
            index[name] = old
            continue
        index[name] = dict(_generate(path, size, seed), seed=seed)
    with open(index_path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(index, f, indent=1, sort_keys=True)
    os.replace(index_path + ".tmp", index_path)
    last_modified = route.options.get("last_modified", True)
    if not isinstance(last_modified, (bool, str)):
        raise ScenarioError(f"{route.where}: 'last_modified' must be true, false or an HTTP date")
    return StaticFiles(route.prefix, folder, last_modified)


def _generate(path, size, seed):
    """Writes the body of `size` bytes made from `seed`; its size and digests."""
    generator = random.Random(seed)
    md5 = hashlib.md5()
    sha256 = hashlib.sha256()
    remaining = size
    with open(path + ".tmp", "wb") as f:
        while remaining > 0:
            piece = generator.randbytes(min(_CHUNK, remaining))
            md5.update(piece)
            sha256.update(piece)
            f.write(piece)
            remaining -= len(piece)
    os.replace(path + ".tmp", path)
    return {"size": size, "md5": md5.hexdigest(), "sha256": sha256.hexdigest()}
