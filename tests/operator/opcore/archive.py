"""The archive byte format of the patch server's envelopes, written from its
byte description (it shares nothing with the C++ codec, so a misreading on
one side shows up against the other).

Every field follows the previous one with no gaps; integers are
little-endian.

  bool           1 byte, 0 or 1
  u32            4 bytes
  packed count   below 0x80: 1 byte; below 0x4000: 0x80 | bits 8-13, bits 0-7;
                 else 0xC0 | bits 24-29, bits 16-23, bits 0-15 as a u16
  narrow string  packed byte count, the bytes
  wide string    packed count of UTF-16 units, the units (u16 each)
  buffer         u32 length, the bytes

A versioned archive starts with a u32 header word: the 'Core' version when
the version table holds only ('Core', v); otherwise 0x80000000 | the offset of
the table, which follows the last field: u32 count, then the pairs from the
last added to the first, each u32 tag, u32 version. A reader takes the
placeholder 'Mgic' or a word with bit 30 set as 'Core' 2. A version-less
archive is just the fields.
"""

import struct

CORE_TAG = 0x436F7265  # 'Core'
PLACEHOLDER = 0x4D676963  # 'Mgic'
TABLE_BIT = 0x80000000
CORE_TWO_BIT = 0x40000000
VALUE_MASK = 0x3FFFFFFF


class ArchiveError(Exception):
    """Bytes that do not hold what the reader expects."""


class Reader:
    """Reads fields from `data[pos:end]`, checking every length against what
    remains before it takes anything."""

    def __init__(self, data, pos=0, end=None):
        self.data = bytes(data)
        self.pos = pos
        self.end = len(self.data) if end is None else end

    def remaining(self):
        return self.end - self.pos

    def take(self, count, what="field"):
        if count < 0 or count > self.remaining():
            raise ArchiveError(f"{what}: {count} bytes wanted at offset {self.pos}, {self.remaining()} left")
        piece = self.data[self.pos:self.pos + count]
        self.pos += count
        return piece

    def u8(self):
        return self.take(1, "u8")[0]

    def u16(self):
        return struct.unpack("<H", self.take(2, "u16"))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4, "u32"))[0]

    def boolean(self):
        value = self.u8()
        if value not in (0, 1):
            raise ArchiveError(f"bool: byte {value} at offset {self.pos - 1}")
        return value == 1

    def packed(self):
        b0 = self.u8()
        if b0 < 0x80:
            return b0
        b1 = self.u8()
        if not b0 & 0x40:
            return ((b0 & 0x3F) << 8) | b1
        return ((((b0 & 0x3F) << 8) | b1) << 16) | self.u16()

    def string(self):
        """A narrow string, as bytes."""
        return self.take(self.packed(), "narrow string")

    def wstring(self):
        count = self.packed()
        raw = self.take(2 * count, "wide string")
        return raw.decode("utf-16-le", errors="surrogatepass")

    def buffer(self):
        return self.take(self.u32(), "buffer")

    def finish(self):
        """Every field was read: nothing may be left before the end."""
        if self.pos != self.end:
            raise ArchiveError(f"{self.end - self.pos} bytes left over at offset {self.pos}")


class Writer:
    def __init__(self):
        self.parts = []

    def bytes(self):
        return b"".join(self.parts)

    def raw(self, data):
        self.parts.append(bytes(data))
        return self

    def u8(self, value):
        return self.raw(struct.pack("<B", value))

    def u32(self, value):
        return self.raw(struct.pack("<I", value & 0xFFFFFFFF))

    def boolean(self, value):
        return self.u8(1 if value else 0)

    def packed(self, value):
        if value < 0x80:
            return self.u8(value)
        if value < 0x4000:
            return self.raw(bytes([0x80 | (value >> 8), value & 0xFF]))
        if value <= VALUE_MASK:
            return self.raw(bytes([0xC0 | (value >> 24), (value >> 16) & 0xFF]) + struct.pack("<H", value & 0xFFFF))
        raise ArchiveError(f"packed count {value} too large")

    def string(self, data):
        return self.packed(len(data)).raw(data)

    def wstring(self, text):
        units = text.encode("utf-16-le", errors="surrogatepass")
        return self.packed(len(units) // 2).raw(units)

    def buffer(self, data):
        return self.u32(len(data)).raw(data)


def read_versioned(data):
    """(reader over the fields, {tag: version}) of a versioned archive; the
    reader ends where the version table starts."""
    data = bytes(data)
    head = Reader(data)
    word = head.u32()
    if word == PLACEHOLDER or word & CORE_TWO_BIT:
        return Reader(data, 4), {CORE_TAG: 2}
    if not word & TABLE_BIT:
        return Reader(data, 4), {CORE_TAG: word & VALUE_MASK}
    offset = word & VALUE_MASK
    if offset < 4 or offset > len(data):
        raise ArchiveError(f"version table offset {offset} outside the {len(data)} bytes")
    table = Reader(data, offset)
    count = table.u32()
    if count * 8 > table.remaining():
        raise ArchiveError(f"version table of {count} pairs in {table.remaining()} bytes")
    versions = {}
    for _ in range(count):
        tag = table.u32()
        versions[tag] = table.u32()
    table.finish()
    return Reader(data, 4, offset), versions


def write_versioned(fields, versions):
    """A versioned archive of the field bytes; `versions` lists the (tag,
    version) pairs in the order they were declared."""
    if len(versions) == 1 and versions[0][0] == CORE_TAG:
        return struct.pack("<I", versions[0][1] & VALUE_MASK) + fields
    if len(versions) < 2:
        raise ArchiveError("a version table needs 'Core' alone or two pairs or more")
    table = Writer().u32(len(versions))
    for tag, version in reversed(versions):
        table.u32(tag).u32(version)
    return struct.pack("<I", TABLE_BIT | (4 + len(fields))) + fields + table.bytes()
