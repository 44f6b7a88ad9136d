#!/usr/bin/python3
"""Writes forward-patch items of the dat library into a folder.

usage: build_items.py SPEC.json OUTDIR

SPEC.json: {"items": [{"name": ..., <item spec, see opcore/fwditem.build>,
                       "lookaside": {"state": -2, "version": 20040913}}]}
Each item becomes OUTDIR/<name>.item (the item data); with "lookaside" also
OUTDIR/<name>.bin (the lookaside file holding that data). The optional
"key_of" list names item values whose keys go to OUTDIR/key_<value>.hex.
Exit status 0, or 2 for an unusable spec.
"""

import sys

sys.dont_write_bytecode = True  # never leave caches in the source tree

import json
import os

from opcore import fwditem


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            spec = json.load(f)
        fixed = fwditem.load_fixed()
        os.makedirs(argv[2], exist_ok=True)
        for item in spec.get("items", []):
            data = fwditem.build(item, fixed)
            with open(os.path.join(argv[2], item["name"] + ".item"), "wb") as f:
                f.write(data)
            if "lookaside" in item:
                lookaside = item["lookaside"]
                with open(os.path.join(argv[2], item["name"] + ".bin"), "wb") as f:
                    f.write(fwditem.lookaside_file(data, lookaside.get("state", fwditem.STATE_COMPLETE),
                                                   lookaside.get("version", fwditem.LOOKASIDE_VERSION)))
        for value in spec.get("key_of", []):
            with open(os.path.join(argv[2], f"key_{value}.hex"), "w", encoding="ascii") as f:
                f.write(fwditem.item_key(value, fixed).hex())
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"build_items: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
