"""The two blobs of a data check, written from their byte description (it
shares nothing with the C++ codec of the dat library).

Iteration state (message 236, what the client reports): a versioned archive
(opcore/archive.py) declaring 'KVXV' 5 and 'KVXP', holding a message
reference: u32 236, then the body as a buffer. The body is version-less with
'Iter' 2:
  u8 flags byte; u32 kind; u32 unused;
  u32 n, n x (u64 identity, iteration set)   the dats' histories
  u32 m, m x (u64 identity, iteration set)   the stored iterations
  u32 flags (bit 1 high detail, bit 0 patch-time manager)

Server response (message 185): a versioned archive declaring 'Core' 2 and
'Iter' 2 with u32 185 and the body as a buffer:
  u8 flags byte; u32 count, count x u32 values (one per sorted download key);
  set map of the download sets; set map of the extra keys;
  u32 count, count x u64 extra values (per sorted extra key);
  per sorted extra key: u32 count, count x u32 data ids (none: recorded only)
A set map is u8 prime index (of the table of hash sizes), packed count, then
(u64 identity, iteration set) entries. When 10 x n > L for the archive's
n bytes and L = n, the blob goes out as [u32 L][zlib stream].

Iteration set ('Iter' v): u32 count of numbers; items until that many are
produced: u32 w; as i32 negative, a run of -w numbers from the u32 that
follows; else one number (31 bits, bit 31 copied from bit 30). v >= 2: u32
count of stamps, each i32 iteration and u64 stamp. Keys sort by the identity
as a signed 64-bit number, then the iteration.
"""

import json
import os
import struct
import sys
import zlib

from . import archive

TAG_KVXV = 0x4B565856
TAG_KVXP = 0x4B565850
TAG_ITER = 0x49746572
STATE_ID = 236
RESPONSE_ID = 185
PRIMES = [11, 23, 47, 89, 191, 383, 761, 1531, 3067, 6143, 12281, 24571, 49139, 98299, 196597, 393209,
          786431, 1572853, 3145721, 6291449, 12582893, 25165813, 50331599]


def signed64(value):
    return value - (1 << 64) if value >= 1 << 63 else value


def key_order(key):
    return (signed64(key[0]), key[1])


def read_set(reader, version):
    count = reader.u32()
    if count > 500000:
        raise archive.ArchiveError(f"iteration set of {count} numbers")
    numbers = []
    while len(numbers) < count:
        word = reader.u32()
        if word >= 0x80000000:
            first = reader.u32()
            numbers.extend(struct.unpack("<i", struct.pack("<I", (first + i) & 0xFFFFFFFF))[0]
                           for i in range((1 << 32) - word))
        else:
            numbers.append(word - (1 << 31) if word & 0x40000000 else word)
    stamps = []
    if version >= 2:
        for _ in range(reader.u32()):
            iteration = struct.unpack("<i", reader.take(4))[0]
            stamps.append({"iteration": iteration, "stamp": struct.unpack("<Q", reader.take(8))[0]})
    return {"numbers": numbers[:count], "stamps": stamps}


def write_set(writer, numbers, stamps=(), version=2):
    numbers = sorted(set(numbers))
    writer.u32(len(numbers))
    i = 0
    while i < len(numbers):
        j = i
        while j + 1 < len(numbers) and numbers[j + 1] == numbers[j] + 1:
            j += 1
        if j - i + 1 >= 3:
            writer.u32((1 << 32) - (j - i + 1)).u32(numbers[i] & 0xFFFFFFFF)
        else:
            for n in numbers[i:j + 1]:
                writer.u32(n & 0x7FFFFFFF)
        i = j + 1
    if version >= 2:
        writer.u32(len(stamps))
        for s in stamps:
            writer.raw(struct.pack("<iQ", s["iteration"], s["stamp"]))


def decode_state(data):
    """The iteration state as a dict (raises ArchiveError on bad bytes)."""
    reader, versions = archive.read_versioned(data)
    message_id = reader.u32()
    if message_id != STATE_ID:
        raise archive.ArchiveError(f"message {message_id}, not {STATE_ID}")
    body = archive.Reader(reader.buffer())
    reader.finish()
    state = {"versions": {struct.pack(">I", t).decode("latin-1"): v for t, v in versions.items()},
             "flags_byte": body.u8(), "kind": body.u32(), "unused": body.u32()}
    for name in ("histories", "stored"):
        entries = []
        count = body.u32()
        if count * 12 > body.remaining():
            raise archive.ArchiveError(f"{count} dat entries in {body.remaining()} bytes")
        for _ in range(count):
            identity = struct.unpack("<Q", body.take(8))[0]
            entries.append({"identity": identity, **read_set(body, 2)})
        state[name] = entries
    state["flags"] = body.u32()
    body.finish()
    return state


def encode_response(spec):
    """Response bytes from {"downloads": [{identity, iteration, value}],
    "extras": [{identity, iteration, value, ids}]} and the hostile switches
    message_id, bucket_index, value_count_delta, extra_value_count_delta,
    iter_version (0: no 'Iter' entry), compress (the [u32 L][zlib] form,
    refused where the reader would not take it as compressed) and
    claimed_length (that form with this L in place of the real one)."""
    version = spec.get("iter_version", 2)
    downloads = {(d["identity"], d["iteration"]): d["value"] for d in spec.get("downloads", [])}
    extras = sorted(spec.get("extras", []), key=lambda e: key_order((e["identity"], e["iteration"])))
    listed = dict(downloads)
    for e in extras:
        if e.get("ids"):
            listed[(e["identity"], e["iteration"])] = e.get("size", 0)
    values = [listed[k] for k in sorted(listed, key=key_order)]
    values += [0] * max(0, spec.get("value_count_delta", 0))
    if spec.get("value_count_delta", 0) < 0:
        values = values[:spec["value_count_delta"]]
    body = archive.Writer().u8(0).u32(len(values))
    for v in values:
        body.u32(v)

    def set_map(keys):
        groups = {}
        for identity, iteration in keys:
            groups.setdefault(identity, []).append(iteration)
        body.u8(spec.get("bucket_index", 1)).packed(len(groups))
        for identity, numbers in groups.items():
            body.raw(struct.pack("<Q", identity))
            write_set(body, numbers, (), version)

    set_map(downloads.keys())
    set_map([(e["identity"], e["iteration"]) for e in extras])
    extra_values = [e["value"] for e in extras]
    delta = spec.get("extra_value_count_delta", 0)
    extra_values = extra_values + [0] * delta if delta >= 0 else extra_values[:delta]
    body.u32(len(extra_values))
    for v in extra_values:
        body.raw(struct.pack("<q", v))
    for e in extras:
        ids = e.get("ids") or []
        body.u32(len(ids))
        for i in ids:
            body.u32(i)
    fields = archive.Writer().u32(spec.get("message_id", RESPONSE_ID)).buffer(body.bytes()).bytes()
    versions = [(archive.CORE_TAG, 2)] + ([(TAG_ITER, version)] if version else [])
    data = archive.write_versioned(fields, versions)
    if "claimed_length" in spec:
        # A length prefix that lies (a huge L): the reader must not trust it.
        return struct.pack("<I", spec["claimed_length"]) + zlib.compress(data)
    if spec.get("compress", False):
        packed = struct.pack("<I", len(data)) + zlib.compress(data)
        if 10 * len(packed) <= len(data):
            raise archive.ArchiveError("the reader would not take this blob as compressed")
        return packed
    return data


ANSWER_SWITCHES = ("message_id", "claimed_length", "bucket_index", "value_count_delta", "extra_value_count_delta",
                   "compress")
# Faults of the finished blob, as the route faults of the same names do to a
# reply body: `truncate` keeps its first N bytes, `garbage` (true or N)
# replaces it by random bytes of its length (or N).
BLOB_FAULTS = ("truncate", "garbage")
_ITERATION_KEYS = {"identity", "iteration", "kind", "item", "value", "ids", "name", "comment"}
_ANSWER_KEYS = {"iterations", "comment"} | set(ANSWER_SWITCHES) | set(BLOB_FAULTS)


def _number(where, key, value, low, high):
    if isinstance(value, str):
        try:
            value = int(value, 0)
        except ValueError:
            raise ValueError(f"{where}: '{key}' value {value!r} is not a number") from None
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{where}: '{key}' must be a number from {low} to {high}")
    return value


def parse_answer(raw, resolve=lambda path: path):
    """Checks a `dat_iterations` object and gives it back normalised:
    identities as unsigned 64-bit numbers, item paths through `resolve`.
    Raises ValueError naming the key that is wrong."""
    if not isinstance(raw, dict):
        raise ValueError("dat_iterations: must be an object")
    unknown = sorted(set(raw) - _ANSWER_KEYS)
    if unknown:
        raise ValueError(f"dat_iterations: unknown key(s) {', '.join(unknown)}")
    iterations = raw.get("iterations", [])
    if not isinstance(iterations, list):
        raise ValueError("dat_iterations: 'iterations' must be a list")
    answer = {"iterations": []}
    for i, it in enumerate(iterations):
        where = f"dat_iterations.iterations[{i}]"
        if not isinstance(it, dict):
            raise ValueError(f"{where}: must be an object")
        unknown = sorted(set(it) - _ITERATION_KEYS)
        if unknown:
            raise ValueError(f"{where}: unknown key(s) {', '.join(unknown)}")
        for key in ("identity", "iteration", "kind"):
            if key not in it:
                raise ValueError(f"{where}: '{key}' is missing")
        kind = it["kind"]
        if kind not in ("download", "record"):
            raise ValueError(f"{where}: 'kind' must be \"download\" or \"record\"")
        identity = _number(where, "identity", it["identity"], -(1 << 63), (1 << 64) - 1) & ((1 << 64) - 1)
        ids = it.get("ids", [])
        if not isinstance(ids, list):
            raise ValueError(f"{where}: 'ids' must be a list of data ids")
        ids = [_number(where, "ids", d, 0, 0xFFFFFFFF) for d in ids]
        if kind == "download" and (not ids or not isinstance(it.get("item"), str)):
            raise ValueError(f"{where}: a download needs its 'item' file and a non-empty 'ids' list")
        if kind == "record" and ids:
            raise ValueError(f"{where}: a record carries no data ids")
        answer["iterations"].append({
            "identity": identity, "iteration": _number(where, "iteration", it["iteration"], -(1 << 31), (1 << 31) - 1),
            "kind": kind, "item": resolve(it["item"]) if kind == "download" else None,
            "value": _number(where, "value", it.get("value", -1), -(1 << 63), (1 << 63) - 1),
            "ids": ids, "name": it.get("name")})
    for key in ANSWER_SWITCHES:
        if key in raw and key != "compress":
            low, high = {"message_id": (0, 0xFFFFFFFF), "claimed_length": (0, 0xFFFFFFFF),
                         "bucket_index": (0, 255)}.get(key, (-1000, 1000))
            answer[key] = _number(f"dat_iterations", key, raw[key], low, high)
    if "compress" in raw:
        if not isinstance(raw["compress"], bool):
            raise ValueError("dat_iterations: 'compress' must be true or false")
        answer["compress"] = raw["compress"]
    if "truncate" in raw:
        answer["truncate"] = _number("dat_iterations", "truncate", raw["truncate"], 0, 0xFFFFFFFF)
    if "garbage" in raw:
        garbage = raw["garbage"]
        answer["garbage"] = -1 if garbage is True else _number("dat_iterations", "garbage", garbage, 0, 1 << 24)
    return answer


def _holds(entries, identity, iteration):
    return any(e["identity"] == identity and iteration in e["numbers"] for e in entries)


def plan_answer(state, answer):
    """What the server answers a decoded iteration state with, under a
    normalised `dat_iterations` object: {"spec" (for encode_response),
    "file_count", "byte_count", "downloads" [{identity, iteration, item,
    name, size}], "stored", "records", "held" [keys]}.

    An iteration its dat's reported history holds is left out. One among the
    stored iterations goes out with value 0 (the client applies it from its
    store, nothing is downloaded). A download goes out as an extra key with
    its ids and value = the item file's size; a record as an extra key with
    an empty id list. Every extra key carries the iteration's item value."""
    extras = []
    result = {"file_count": 0, "byte_count": 0, "downloads": [], "stored": [], "records": [], "held": []}
    for it in answer["iterations"]:
        key = {"identity": it["identity"], "iteration": it["iteration"]}
        if _holds(state.get("histories", []), it["identity"], it["iteration"]):
            result["held"].append(key)
            continue
        extra = dict(key, value=it["value"], ids=it["ids"], size=0)
        if it["kind"] == "record":
            result["records"].append(key)
        elif _holds(state.get("stored", []), it["identity"], it["iteration"]):
            result["stored"].append(key)
        else:
            size = os.path.getsize(it["item"])
            if size > 0xFFFFFFFF:
                raise ValueError(f"item {it['item']} is larger than a u32 value")
            extra["size"] = size
            result["downloads"].append(dict(key, item=it["item"], name=it["name"], size=size))
            result["file_count"] += 1
            result["byte_count"] += size
        extras.append(extra)
    spec = {"downloads": [], "extras": extras}
    spec.update({k: answer[k] for k in ANSWER_SWITCHES if k in answer})
    result["spec"] = spec
    return result


def answer_state(state_bytes, answer):
    """(response bytes, plan) for an iteration state's bytes; raises
    ArchiveError for a state that cannot be read."""
    plan = plan_answer(decode_state(state_bytes), answer)
    data = encode_response(plan["spec"])
    if "truncate" in answer:
        data = data[:answer["truncate"]]
    if "garbage" in answer:
        data = os.urandom(len(data) if answer["garbage"] < 0 else answer["garbage"])
    return data, plan


def journal_state(state):
    """The decoded state with identities as 16-digit hexadecimal text (a JSON
    reader holding numbers as doubles would round them)."""
    shown = dict(state)
    for name in ("histories", "stored"):
        shown[name] = [dict(e, identity=f"0x{e['identity']:016x}") for e in state.get(name, [])]
    return shown


def main(argv):
    if len(argv) == 3 and argv[0] == "decode":
        with open(argv[1], "rb") as f:
            state = decode_state(f.read())
        with open(argv[2], "w", encoding="utf-8") as f:
            json.dump(state, f, indent=1, sort_keys=True)
        return 0
    if len(argv) == 4 and argv[0] == "answer":
        with open(argv[1], "rb") as f:
            state = f.read()
        with open(argv[2], encoding="utf-8") as f:
            raw = json.load(f)
        folder = os.path.dirname(os.path.abspath(argv[2]))
        try:
            answer = parse_answer(raw, lambda path: os.path.join(folder, path))
            data, plan = answer_state(state, answer)
        except (ValueError, OSError, archive.ArchiveError) as e:
            print(f"datiter: {e}", file=sys.stderr)
            return 1
        with open(argv[3], "wb") as f:
            f.write(data)
        del plan["spec"]
        json.dump(plan, sys.stdout, sort_keys=True)
        print()
        return 0
    if len(argv) == 3 and argv[0] == "encode":
        with open(argv[1], encoding="utf-8") as f:
            spec = json.load(f)
        with open(argv[2], "wb") as f:
            f.write(encode_response(spec))
        return 0
    print("usage: datiter.py decode STATE OUT.json | encode SPEC.json OUT | answer STATE ITERATIONS.json OUT",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
