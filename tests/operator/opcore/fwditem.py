"""Forward-patch items of the dat library, built from their byte
description (nothing here is taken from the C++ reader, so a misreading on
one side shows up against the other).

All integers are little-endian.

Item message (type 4), a version-less message body:
  u8  flags byte (0)
  u32 hand-back value
  forward data: u64 dat identity, u32 value, first id list, purge id list;
                each list a u32 count and that many u32 data ids
  packed count of records, then per record: u32 tag 181, u32 length M,
                M bytes of one record message

Record message (type 181):
  u8 flags byte, u64 value, u32 value, u32 data id, u32 value,
  u8 compressed flag (0 or 1), u32 format,
  record bytes: u32 L, 4 reserved bytes, L - 8 payload bytes (L counts
  itself, the reserved bytes and the payload: the 8 head-room bytes of a
  record buffer and its payload)

A compressed payload is u32 uncompressed length + one zlib stream.

Item data: u32 tag 181, u32 N, the N message bytes. With an item value
other than -1 the item data is enciphered: padded (patchcrypto.pad) and run
through 3DES in counter mode from counter 0 under the item key of the value.

Item key: 24 bytes in three 8-byte parts; byte k of part p is byte
arrangement[p][k] of the value's 8 little-endian bytes. The arrangements come
from kvxfettle/data/fixed-values.json.

Lookaside file: u32 version 20040913, i64 state (-2 complete, 0 while being
written), u32 N, N bytes of item data.
"""

import json
import os
import struct
import zlib

from opcore import patchcrypto
from opcore.archive import Writer

ITEM_TAG = 181
LOOKASIDE_VERSION = 20040913
STATE_COMPLETE = -2

FIXED_VALUES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "kvxfettle", "data",
                            "fixed-values.json")


def load_fixed(path=FIXED_VALUES):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def item_key(value, fixed=None):
    fixed = fixed or load_fixed()
    raw = struct.pack("<q", value)
    return bytes(raw[index] for part in fixed["item_key"] for index in part)


def encipher(data, value, fixed=None):
    return patchcrypto.crypt(item_key(value, fixed), patchcrypto.pad(data))


def compressed_payload(payload):
    return struct.pack("<I", len(payload)) + zlib.compress(payload)


def record_message(data_id, payload, compressed=False, fmt=0, value64=0, value1=0, value2=0, reserved=0,
                   length=None, flag=None):
    """One record message body. `length` replaces L, `flag` the compressed
    byte (damage)."""
    w = Writer().u8(0)
    w.raw(struct.pack("<Q", value64 & 0xFFFFFFFFFFFFFFFF)).u32(value1).u32(data_id).u32(value2)
    w.u8(flag if flag is not None else (1 if compressed else 0)).u32(fmt)
    w.u32(length if length is not None else 8 + len(payload)).u32(reserved).raw(payload)
    return w.bytes()


def item_message(hand_back, identity, value, first, purge, records, packed_count=None, purge_count=None,
                 record_lengths=None):
    """The type-4 body. `records` are record message bodies. The keyword
    arguments replace a count or a record's M (damage)."""
    w = Writer().u8(0).u32(hand_back)
    w.raw(struct.pack("<Q", identity & 0xFFFFFFFFFFFFFFFF)).u32(value)
    w.u32(len(first))
    for data_id in first:
        w.u32(data_id)
    w.u32(purge_count if purge_count is not None else len(purge))
    for data_id in purge:
        w.u32(data_id)
    w.packed(packed_count if packed_count is not None else len(records))
    for i, body in enumerate(records):
        length = len(body)
        if record_lengths and i in record_lengths:
            length = record_lengths[i]
        w.u32(ITEM_TAG).u32(length).raw(body)
    return w.bytes()


def container(message, length=None):
    return struct.pack("<II", ITEM_TAG, len(message) if length is None else length) + message


def lookaside_file(data, state=STATE_COMPLETE, version=LOOKASIDE_VERSION):
    return struct.pack("<IqI", version, state, len(data)) + data


def pattern(seed, count):
    """Deterministic payload bytes that differ from seed to seed."""
    return bytes((seed * 131 + i * 7 + (i >> 8)) & 0xFF for i in range(count))


def build(spec, fixed=None):
    """Item data from a JSON-like spec:
      hand_back, identity, value (forward-data u32), first, purge: lists of ids
      records: [{id, format, payload (hex) | size + seed, compress, value64,
                 value1, value2, reserved}]
      key_value: item value (-1 plain, else enciphered)
      damage: {packed_count, purge_count, record_length: {index: M},
               record_L: {index: L}, record_flag: {index: byte},
               container_length, cut}
    """
    damage = spec.get("damage", {})
    bodies = []
    for i, r in enumerate(spec.get("records", [])):
        payload = bytes.fromhex(r["payload"]) if "payload" in r else pattern(r.get("seed", i), r.get("size", 32))
        if r.get("compress"):
            payload = compressed_payload(payload)
        bodies.append(record_message(
            r["id"], payload, compressed=r.get("compress", False), fmt=r.get("format", 0),
            value64=r.get("value64", 0), value1=r.get("value1", 0), value2=r.get("value2", 0),
            reserved=r.get("reserved", 0), length=damage.get("record_L", {}).get(str(i)),
            flag=damage.get("record_flag", {}).get(str(i))))
    message = item_message(
        spec.get("hand_back", 0), spec["identity"], spec.get("value", 0), spec.get("first", []),
        spec.get("purge", []), bodies, packed_count=damage.get("packed_count"),
        purge_count=damage.get("purge_count"),
        record_lengths={int(k): v for k, v in damage.get("record_length", {}).items()})
    data = container(message, damage.get("container_length"))
    key_value = spec.get("key_value", -1)
    if key_value != -1:
        data = encipher(data, key_value, fixed)
    if "cut" in damage:
        data = data[:damage["cut"]]
    return data
