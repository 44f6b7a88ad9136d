#!/usr/bin/env python3
"""Writes a file-patching fixture from a description (independent of the
C++ client).

    patchfixture.py description.json out-folder

Description:
    {"files": [{"name": "bin/new.txt", "content": "text" | "size": n, "seed": s,
                "mode": "plain" | "forward" | "nokey" | "delete" | "empty",
                "compressed": bool, "applyLast": bool, "old": "installed text",
                "oldMode": 493, "faults": [{"status": 404, "times": 2}, ...],
                "corrupt": "served" | "decrypted" | "key"}, ...],
     "servers": 1, "file_servers": "text with {base}", "minimum_speed": n,
     "product": "NIMRA", "tls": {"cert": pem, "key": pem, "port": n}}

Output in out-folder:
    install/   the tree before patching (every "old" text)
    after/     the expected installation after patching
    backup/    the expected backup folder
    files<i>/  the file-server tree of server i: <folder>/<targetDigest>/<name>
    expected.json  {path: [md5, mode]} of after/ (modes as the client sets them)
and on stdout the scenario (JSON) for the operator: one "static" route per
server ("/files<i>/") with each file's faults on its download path, and the
patch server's file_check reply with every entry field.

A forward copy: the plaintext, zlib-compressed (window 15, with header) when
"compressed", padded to a multiple of 8 with 1 to 8 bytes of the pad length,
then 3DES in counter mode from counter 0 (the operator's patchcrypto).
keyText is the hex of: packed "3des", u32 24, the 24 key bytes, u32 24.
"""

import hashlib
import json
import os
import random
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from opcore import archive, patchcrypto  # noqa: E402

FOLDER = "files"


def md5(data):
    return hashlib.md5(data).hexdigest().upper()


def key_text(key):
    header = archive.Writer().string(b"3des").u32(24).raw(key).u32(24).bytes()
    return header.hex()


def content_of(spec):
    if "content" in spec:
        return spec["content"].encode() * spec.get("repeat", 1)
    rng = random.Random(spec.get("seed", 1))
    return bytes(rng.getrandbits(8) for _ in range(spec.get("size", 0)))


def new_mode(data, old_mode):
    if old_mode is not None:
        return old_mode & 0o777
    if data[:4] == b"\x7fELF" or data[:2] == b"#!":
        return 0o755 & ~UMASK
    return 0o644 & ~UMASK


def write(path, data, mode=None):
    # A list name may hold a lone surrogate (a name the client must refuse):
    # its file on this side gets the surrogate's bytes as they are.
    path = path.encode("utf-8", "surrogatepass")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def main():
    description = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    servers = description.get("servers", 1)
    entries, faults, expected = [], [[] for _ in range(servers)], {}
    for spec in description["files"]:
        name = spec["name"]
        rel = name.replace("\\", "/")
        mode = spec.get("mode", "plain")
        old = spec.get("old")
        old_mode = spec.get("oldMode", 0o644)
        if old is not None:
            write(os.path.join(out, "install", rel), old.encode(), old_mode)
        if mode == "delete":
            entries.append({"name": name, "targetDigest": "", "folder": FOLDER, "size": 0})
            if old is not None:
                write(os.path.join(out, "backup", rel), old.encode(), old_mode)
            continue
        data = b"" if mode == "empty" else content_of(spec)
        digest = md5(data)
        entry = {"name": name, "targetDigest": digest, "downloadDigest": digest, "folder": FOLDER,
                 "size": len(data), "applyLast": bool(spec.get("applyLast", False))}
        served = data
        if mode in ("forward", "nokey"):
            body = data
            if spec.get("compressed"):
                body = zlib.compress(body, 9)
                if len(body) >= len(data):
                    raise SystemExit(f"{name}: does not compress; a compressed copy must be smaller")
            if mode == "forward":
                key = bytes(random.Random(spec.get("seed", 7) + 99).getrandbits(8) for _ in range(24))
                plain = body
                if spec.get("corrupt") == "decrypted":
                    plain = plain[:-1] + bytes([plain[-1] ^ 1])
                served = patchcrypto.crypt(key, patchcrypto.pad(plain))
                entry["keyText"] = key_text(key)
                if spec.get("corrupt") == "key":
                    entry["keyText"] = "zz" + entry["keyText"][2:]
            else:
                served = body
                entry["keyText"] = "NOKEY"
            entry["forwardDigest"] = md5(served)
            entry["downloadSize"] = len(body) if spec.get("compressed") else 0
        if spec.get("corrupt") == "served":
            served = served[:-1] + bytes([served[-1] ^ 0xFF]) if served else b"x"
        for i in range(servers):
            write(os.path.join(out, f"files{i}", FOLDER, digest, rel), served)
        for fault in spec.get("faults", []):
            rule = dict(fault)
            server = rule.pop("server", 0)
            rule["path"] = f"/files{server}/{FOLDER}/{digest}/{rel}"
            faults[server].append(rule)
        entries.append(entry)
        if not spec.get("applyLast") and spec.get("corrupt") is None:
            write(os.path.join(out, "after", rel), data)
            expected[rel] = [digest, new_mode(data, old_mode if old is not None else None)]
            if old is not None:
                write(os.path.join(out, "backup", rel), old.encode(), old_mode)
    for spec in description["files"]:
        rel = spec["name"].replace("\\", "/")
        if spec.get("old") is not None and rel not in expected and spec.get("mode") != "delete":
            write(os.path.join(out, "after", rel), spec["old"].encode(), spec.get("oldMode", 0o644))
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f)
    routes = [{"prefix": "/stateless2", "service": "patch_server",
               "file_check": {description.get("product", "NIMRA"): {
                   "entries": entries,
                   "file_servers": description.get(
                       "file_servers", ",".join(f"{{base}}/files{i}/" for i in range(servers))),
                   "minimum_speed": description.get("minimum_speed", 0)}}}]
    for i in range(servers):
        routes.append({"prefix": f"/files{i}/", "service": "static",
                       "root": os.path.abspath(os.path.join(out, f"files{i}")), "faults": faults[i]})
    scenario = {"routes": routes}
    if "tls" in description:
        # The operator's HTTPS listener ({"cert", "key", "port"}); a file
        # server list may name it by its fixed port.
        scenario["tls"] = description["tls"]
    json.dump(scenario, sys.stdout)


UMASK = os.umask(0o022)
os.umask(UMASK)

if __name__ == "__main__":
    main()
