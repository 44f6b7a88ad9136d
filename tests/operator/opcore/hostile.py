"""Hostile bodies: XML that nests or expands without end, and pictures whose
decoder would allocate far more than their bytes (or than their headers)
say, or take long to decode.

Every body is written here from the formats' own descriptions (XML 1.0, PNG,
GIF89a, the icon directory, JFIF/JPEG, BMP, the PBM family, XBM, XPM), not
from the launcher's readers, and is made once per (name, size) and kept.

    body(name, size=None) -> (bytes, content_type)

XML (`size`: the body's length in bytes, about):
  xml_deep      <a> elements nested in one another (7 bytes a level; the
                default 210,000 bytes are 30,000 levels)
  xml_entities  a document type declaration with one internal entity of
                4,000 characters, referenced until the body has `size` bytes
                (default 284,000)

Pictures (`size` unused):
  gif_screen      a 16000 x 16000 logical screen holding one 1 x 1 frame
  ico_directory   an icon whose directory says 16 x 16, holding a 20000 x
                  20000 RGBA PNG of real (zero) pixel data
  cur_directory   the same as a cursor
  png_pixels      that 20000 x 20000 PNG alone
  jpeg_scans      a 1700 x 1700 grey progressive JPEG of 100,000 scans
  bmp_pixels      a BMP header of 20000 x 20000 at 32 bits, no pixel data
  pbm_pixels, pgm_pixels, ppm_pixels
                  binary PBM, PGM and PPM headers of 20000 x 20000
  xbm_pixels      an XBM header of 20000 x 20000
  xpm_pixels      an XPM header of 20000 x 20000 in one colour

Fonts (`size` unused):
  woff_tables     a WOFF font of one table whose compressed megabyte
                  inflates to a gibibyte of zeros, sent as a style sheet
                  (text/css)
"""

import struct
import threading
import zlib

XML_NAMES = ("xml_deep", "xml_entities")
PICTURE_NAMES = ("gif_screen", "ico_directory", "cur_directory", "png_pixels", "jpeg_scans", "bmp_pixels",
                 "pbm_pixels", "pgm_pixels", "ppm_pixels", "xbm_pixels", "xpm_pixels")
FONT_NAMES = ("woff_tables",)
NAMES = XML_NAMES + PICTURE_NAMES + FONT_NAMES

_DEFAULT_SIZES = {"xml_deep": 210000, "xml_entities": 284000}
_BIG = 20000  # the width and height of the large pictures

_cache = {}
_lock = threading.Lock()


def body(name, size=None):
    """The hostile body `name` of about `size` bytes (XML only) and its
    Content-Type."""
    if name not in NAMES:
        raise ValueError(f"no hostile body named {name!r}")
    key = (name, size)
    with _lock:
        if key not in _cache:
            _cache[key] = _make(name, size if size is not None else _DEFAULT_SIZES.get(name))
        return _cache[key]


def text(name, size=None):
    """An XML body as text, for a document sent inside another one."""
    if name not in XML_NAMES:
        raise ValueError(f"{name!r} is no XML body")
    return body(name, size)[0].decode("utf-8")


def _make(name, size):
    if name == "xml_deep":
        levels = max(1, size // 7)
        return b"<a>" * levels + b"</a>" * levels, "text/xml; charset=utf-8"
    if name == "xml_entities":
        head = (b'<?xml version="1.0"?>\n<!DOCTYPE d [<!ENTITY e "' + b"x" * 4000 + b'">]>\n<d>')
        tail = b"</d>\n"
        references = max(1, (size - len(head) - len(tail)) // 3)
        return head + b"&e;" * references + tail, "text/xml; charset=utf-8"
    if name == "gif_screen":
        return _gif(16000, 16000), "image/gif"
    if name == "png_pixels":
        return _png_zero_rgba(_BIG, _BIG), "image/png"
    if name in ("ico_directory", "cur_directory"):
        return _icon(2 if name == "cur_directory" else 1, _png_zero_rgba(_BIG, _BIG)), "image/x-icon"
    if name == "jpeg_scans":
        return _progressive_jpeg(1700, 1700, 100000), "image/jpeg"
    if name == "bmp_pixels":
        info = struct.pack("<IiiHHIIiiII", 40, _BIG, _BIG, 1, 32, 0, 0, 2835, 2835, 0, 0)
        return b"BM" + struct.pack("<IHHI", 14 + len(info), 0, 0, 14 + len(info)) + info, "image/bmp"
    if name == "pbm_pixels":
        return f"P4\n{_BIG} {_BIG}\n".encode("ascii"), "image/x-portable-bitmap"
    if name == "pgm_pixels":
        return f"P5\n{_BIG} {_BIG}\n255\n".encode("ascii"), "image/x-portable-graymap"
    if name == "ppm_pixels":
        return f"P6\n{_BIG} {_BIG}\n255\n".encode("ascii"), "image/x-portable-pixmap"
    if name == "xbm_pixels":
        return (f"#define h_width {_BIG}\n#define h_height {_BIG}\nstatic char h_bits[] = {{\n0x00,\n"
                .encode("ascii")), "image/x-xbitmap"
    if name == "woff_tables":
        return _woff_of_zeros(1 << 30), "text/css"
    if name == "xpm_pixels":
        return (f'/* XPM */\nstatic char *h[] = {{\n"{_BIG} {_BIG} 1 1",\n"  c #000000",\n'
                .encode("ascii")), "image/x-xpixmap"
    raise AssertionError(name)


# --- WOFF --------------------------------------------------------------------

def _woff_of_zeros(size):
    """A WOFF 1.0 font (TrueType flavour) of one table, 'glyf', of `size`
    zero bytes stored compressed (a zlib stream, as the format stores a
    table whose compressed length is below its original one). The header's
    total sfnt size is that of the font it stands for: its 12-byte offset
    table, one 16-byte table record and the table."""
    table = _zero_zlib(size)
    padded = table + b"\0" * (-len(table) % 4)
    header_length, entry_length = 44, 20
    offset = header_length + entry_length
    total_sfnt = 12 + 16 + size + (-size % 4)
    header = struct.pack(">4sIIHHIHHIIIII", b"wOFF", 0x00010000, offset + len(padded), 1, 0, total_sfnt,
                         1, 0, 0, 0, 0, 0, 0)
    entry = struct.pack(">4sIIII", b"glyf", offset, len(table), size, 0)
    return header + entry + padded


# --- GIF ---------------------------------------------------------------------

def _gif(screen_width, screen_height):
    """A logical screen of the given size without a colour table, holding one
    1 x 1 frame (LZW code size 2: clear, the pixel 0, end)."""
    screen = struct.pack("<HHBBB", screen_width, screen_height, 0, 0, 0)
    frame = b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00"
    return b"GIF89a" + screen + frame + b"\x3b"


# --- PNG ---------------------------------------------------------------------

def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)


def _zero_zlib(total):
    """A zlib stream of `total` zero bytes. One megabyte compressed and
    flushed in full (which makes its blocks stand alone) is repeated, then
    the rest, then an empty final block; the Adler-32 of zeros is
    (total mod 65521) << 16 | 1."""
    piece = 1 << 20

    def blocks(count):
        compressor = zlib.compressobj(9)
        data = compressor.compress(b"\0" * count) + compressor.flush(zlib.Z_FULL_FLUSH)
        return data[:2], data[2:]

    header, whole = blocks(piece)
    count, rest = divmod(total, piece)
    stream = header + whole * count
    if rest:
        stream += blocks(rest)[1]
    adler = ((total % 65521) << 16) | 1
    return stream + b"\x03\x00" + struct.pack(">I", adler)


def _png_zero_rgba(width, height):
    """An RGBA PNG of 8 bits a sample whose every pixel is 0, with its real
    compressed pixel data (rows of filter type 0)."""
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    data = _zero_zlib(height * (1 + 4 * width))
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", data) + _chunk(b"IEND", b"")


# --- Icons and cursors -------------------------------------------------------

def _icon(kind, image):
    """An icon (kind 1) or cursor (kind 2) directory of one 16 x 16 entry that
    holds `image`."""
    directory = struct.pack("<HHH", 0, kind, 1)
    entry = struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


# --- JPEG --------------------------------------------------------------------

class _BitWriter:
    """Entropy-coded data: bits from the most significant end, a 0x00 after
    every 0xFF byte, the last byte padded with ones."""

    def __init__(self):
        self.out = bytearray()
        self.bits = 0
        self.count = 0

    def put(self, value, length):
        for shift in range(length - 1, -1, -1):
            self.bits = (self.bits << 1) | ((value >> shift) & 1)
            self.count += 1
            if self.count == 8:
                self._flush_byte()

    def _flush_byte(self):
        self.out.append(self.bits)
        if self.bits == 0xff:
            self.out.append(0)
        self.bits = 0
        self.count = 0

    def finish(self):
        if self.count:
            self.put((1 << (8 - self.count)) - 1, 8 - self.count)
        return bytes(self.out)


def _segment(marker, data):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(data) + 2) + data


def _huffman_table(table_class, table_id, lengths_to_symbols):
    counts = [0] * 16
    symbols = b""
    for length in sorted(lengths_to_symbols):
        counts[length - 1] = len(lengths_to_symbols[length])
        symbols += bytes(lengths_to_symbols[length])
    return bytes([(table_class << 4) | table_id]) + bytes(counts) + symbols


def _progressive_jpeg(width, height, scans):
    """A one-component progressive JPEG: a DC scan of zero differences, then
    `scans` - 1 AC scans whose every block is in one run of end-of-bands."""
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    parts = [b"\xff\xd8", _segment(0xdb, b"\x00" + b"\x01" * 64),
             _segment(0xc2, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00"),
             # DC: symbol 0 (no difference) is the code "0"; AC: EOB14 (0xE0)
             # is "0", EOB13 (0xD0) "10".
             _segment(0xc4, _huffman_table(0, 0, {1: [0]}) + _huffman_table(1, 0, {1: [0xe0], 2: [0xd0]}))]
    dc = _BitWriter()
    for _ in range(blocks):
        dc.put(0, 1)
    parts += [_segment(0xda, b"\x01\x01\x00\x00\x00\x00"), dc.finish()]
    # An end-of-band run of r (2^n + n extra bits) for every block, in runs of
    # at most 32767.
    ac = _BitWriter()
    left = blocks
    while left:
        run = min(left, 32767)
        if run >= 1 << 14:
            ac.put(0, 1)
            ac.put(run - (1 << 14), 14)
        else:
            size = run.bit_length() - 1
            if size == 13:
                ac.put(0b10, 2)
                ac.put(run - (1 << 13), 13)
            else:
                raise AssertionError("runs below 8192 are not needed for these sizes")
        left -= run
    scan = _segment(0xda, b"\x01\x01\x00\x01\x3f\x00") + ac.finish()
    parts.append(scan * (scans - 1))
    parts.append(b"\xff\xd9")
    return b"".join(parts)
