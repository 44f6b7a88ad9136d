"""The file-check exchange of the patch server, written from its byte
description (it shares nothing with the C++ codec).

Request 0x2f000001, after the flags byte and the u32 context number:
product (wide string); u32 count, then (key, value) wide-string pairs in key
order; u32 version, present only when not 0 (a reader takes 0 when no bytes
remain). A count larger than the bytes left is an error.

Reply 0x2f100001, after the flags byte and the context number: u32 result;
packed count, then the entries; file servers (wide string); u32 minimum
bytes per second (from version 4); check stamp GUID (u32, u16, u16, 8
bytes; from version 7). Readers read every field.

Entry: name, targetDigest (wide), size (u32), downloadDigest, folder,
forwardDigest (wide), keyText (narrow), knownFile, applyLast, onlyIfPresent
(bools), downloadSize (u32). A writer at version v writes applyLast only
from 7, onlyIfPresent only from 9, downloadSize only when v is not 0; below 5
knownFile is an error; below 6 keyText "NOKEY" is written empty; at 0 an
entry whose downloadSize is below its size gets an empty keyText. A reply
written below 9 leaves out what its version cannot express: below 5 knownFile
entries, below 7 applyLast, below 8 those with a forwardDigest, below 9
onlyIfPresent.
"""

import uuid

from opcore import archive

REQUEST_TYPE = 0x2f000001
REPLY_TYPE = 0x2f100001
VERSION = 9

ENTRY_FIELDS = ("name", "targetDigest", "size", "downloadDigest", "folder", "forwardDigest", "keyText",
                "knownFile", "applyLast", "onlyIfPresent", "downloadSize")
_DEFAULTS = {"name": "", "targetDigest": "", "size": 0, "downloadDigest": "", "folder": "",
             "forwardDigest": "", "keyText": "", "knownFile": False, "applyLast": False,
             "onlyIfPresent": False, "downloadSize": 0}


def entry(**fields):
    """An entry with every field, the missing ones at their defaults."""
    unknown = set(fields) - set(ENTRY_FIELDS)
    if unknown:
        raise ValueError(f"unknown entry field(s) {', '.join(sorted(unknown))}")
    full = dict(_DEFAULTS)
    full.update(fields)
    return full


def expressible(e, version):
    if version < 5 and e["knownFile"]:
        return False
    if version < 7 and e["applyLast"]:
        return False
    if version < 8 and e["forwardDigest"]:
        return False
    if version < 9 and e["onlyIfPresent"]:
        return False
    return True


def write_entry(w, e, version=VERSION):
    e = entry(**e)
    w.wstring(e["name"]).wstring(e["targetDigest"]).u32(e["size"]).wstring(e["downloadDigest"])
    w.wstring(e["folder"]).wstring(e["forwardDigest"])
    key = e["keyText"].encode("latin-1") if isinstance(e["keyText"], str) else bytes(e["keyText"])
    if version < 6 and key == b"NOKEY":
        key = b""
    if version == 0 and e["downloadSize"] < e["size"]:
        key = b""
    w.string(key)
    if version < 5 and e["knownFile"]:
        raise archive.ArchiveError("a knownFile entry cannot be written below version 5")
    w.boolean(e["knownFile"])
    if version >= 7:
        w.boolean(e["applyLast"])
    if version >= 9:
        w.boolean(e["onlyIfPresent"])
    if version != 0:
        w.u32(e["downloadSize"])
    return w


def read_entry(r):
    e = {"name": r.wstring(), "targetDigest": r.wstring(), "size": r.u32(), "downloadDigest": r.wstring(),
         "folder": r.wstring(), "forwardDigest": r.wstring()}
    e["keyText"] = r.string().decode("latin-1")
    e["knownFile"] = r.boolean()
    e["applyLast"] = r.boolean()
    e["onlyIfPresent"] = r.boolean()
    e["downloadSize"] = r.u32()
    return e


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def guid_text(raw):
    return "{" + str(uuid.UUID(bytes_le=bytes(raw))).upper() + "}"


def write_request(context, product, parameters, version=VERSION):
    w = archive.Writer().u8(0).u32(context).wstring(product).u32(len(parameters))
    for key in sorted(parameters):
        w.wstring(key).wstring(parameters[key])
    if version:
        w.u32(version)
    return w.bytes()


def read_request_fields(r):
    """The request's fields after the context number: {product, parameters
    (list of [key, value] in order), version}."""
    product = r.wstring()
    count = r.u32()
    if count > r.remaining():
        raise archive.ArchiveError(f"{count} parameters in {r.remaining()} bytes")
    parameters = [[r.wstring(), r.wstring()] for _ in range(count)]
    version = r.u32() if r.remaining() else 0
    return {"product": product, "parameters": parameters, "version": version}


def write_reply_fields(result, entries, file_servers, minimum_speed, check_stamp, version=VERSION):
    """The reply's fields after the context number (result first)."""
    kept = [e for e in (entry(**x) for x in entries) if expressible(e, version)]
    w = archive.Writer().u32(result).packed(len(kept))
    for e in kept:
        write_entry(w, e, version)
    w.wstring(file_servers)
    if version >= 4:
        w.u32(minimum_speed)
    if version >= 7:
        w.raw(guid_bytes(check_stamp) if isinstance(check_stamp, str) else bytes(check_stamp))
    return w.bytes()


def write_reply(context, result, entries, file_servers, minimum_speed, check_stamp, version=VERSION):
    return archive.Writer().u8(0).u32(context).bytes() + write_reply_fields(
        result, entries, file_servers, minimum_speed, check_stamp, version)


def read_reply(data):
    """{flags, context, result, entries (in wire order), file_servers,
    minimum_speed, check_stamp}."""
    r = archive.Reader(data)
    reply = {"flags": r.u8(), "context": r.u32(), "result": r.u32()}
    count = r.packed()
    if count > r.remaining():
        raise archive.ArchiveError(f"{count} entries in {r.remaining()} bytes")
    reply["entries"] = [read_entry(r) for _ in range(count)]
    reply["file_servers"] = r.wstring()
    reply["minimum_speed"] = r.u32()
    reply["check_stamp"] = guid_text(r.take(16, "check stamp"))
    r.finish()
    return reply
