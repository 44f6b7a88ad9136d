"""The operator's hostile bodies (CTest operator_hostile): each is read back
here by the structure its format describes (not by the launcher's readers)
and must be what the README promises: nesting and entity references of the
size asked for, the sizes the picture headers declare and the sizes their
decoders are led to, and the `hostile` fault and document values of a
scenario."""

import os
import struct
import sys
import unittest
import xml.parsers.expat
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from opcore import hostile  # noqa: E402
from opcore.scenario import FaultRule, ScenarioError, document_text  # noqa: E402


def png_chunks(data):
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xffffffff, kind
        yield kind, body
        at += 12 + length


def jpeg_markers(data):
    """(marker, segment) in order; the entropy-coded data after a scan is
    passed over up to the next marker."""
    assert data.startswith(b"\xff\xd8")
    at = 2
    while at < len(data):
        assert data[at] == 0xff, at
        marker = data[at + 1]
        at += 2
        if marker == 0xd9:
            yield marker, b""
            return
        length, = struct.unpack(">H", data[at:at + 2])
        yield marker, data[at + 2:at + length]
        at += length
        if marker == 0xda:
            while not (data[at] == 0xff and data[at + 1] not in (0x00,) and not 0xd0 <= data[at + 1] <= 0xd7):
                at += 1


class XmlBodies(unittest.TestCase):
    def test_deep_nesting_has_the_levels_its_size_asks_for(self):
        data, kind = hostile.body("xml_deep", 7000)
        self.assertEqual(kind, "text/xml; charset=utf-8")
        self.assertEqual(len(data), 7000)
        depth = deepest = 0
        parser = xml.parsers.expat.ParserCreate()

        def start(name, attributes):
            nonlocal depth, deepest
            depth += 1
            deepest = max(deepest, depth)

        def end(name):
            nonlocal depth
            depth -= 1
        parser.StartElementHandler = start
        parser.EndElementHandler = end
        parser.Parse(data, True)
        self.assertEqual(deepest, 1000)
        self.assertEqual(len(hostile.body("xml_deep")[0]), 210000)

    def test_entity_references_fill_the_size_and_expand_a_thousandfold(self):
        data, _ = hostile.body("xml_entities", 40000)
        self.assertLessEqual(abs(len(data) - 40000), 3)
        self.assertIn(b"<!DOCTYPE d [<!ENTITY e \"", data)
        self.assertIn(b'"' + b"x" * 4000 + b'"', data)
        head, _, rest = data.partition(b"<d>")
        self.assertTrue(rest.endswith(b"</d>\n"))
        references = rest[:-len(b"</d>\n")]
        self.assertEqual(references, b"&e;" * (len(references) // 3), "nothing but references")
        self.assertGreater(len(references) // 3, 10000, "each of them 4,000 characters")


class Pictures(unittest.TestCase):
    def test_gif_screen_is_large_and_its_frame_one_pixel(self):
        data, kind = hostile.body("gif_screen")
        self.assertEqual(kind, "image/gif")
        self.assertEqual(data[:6], b"GIF89a")
        self.assertEqual(struct.unpack("<HH", data[6:10]), (16000, 16000))
        self.assertEqual(data[10] & 0x80, 0, "no global colour table")
        self.assertEqual(data[13], 0x2c)
        self.assertEqual(struct.unpack("<HHHH", data[14:22]), (0, 0, 1, 1))
        self.assertEqual(data[-1], 0x3b)

    def check_zero_png(self, data, width, height):
        chunks = list(png_chunks(data))
        self.assertEqual([kind for kind, _ in chunks], [b"IHDR", b"IDAT", b"IEND"])
        self.assertEqual(struct.unpack(">IIBBBBB", chunks[0][1]), (width, height, 8, 6, 0, 0, 0))
        inflater = zlib.decompressobj()
        zeros = bytes(1 << 24)
        compressed = chunks[1][1]
        total = 0
        while compressed and not inflater.eof:
            piece = inflater.decompress(compressed, len(zeros))
            self.assertEqual(piece, zeros[:len(piece)], "zeros only")
            total += len(piece)
            compressed = inflater.unconsumed_tail
        self.assertTrue(inflater.eof, "the stream ends, its Adler-32 checked")
        self.assertEqual(total, height * (1 + 4 * width))

    def test_png_holds_all_its_pixels_in_little_space(self):
        data, kind = hostile.body("png_pixels")
        self.assertEqual(kind, "image/png")
        self.assertLess(len(data), 2 << 20)
        self.check_zero_png(data, 20000, 20000)

    def test_icon_and_cursor_directories_understate_their_png(self):
        for name, kind in (("ico_directory", 1), ("cur_directory", 2)):
            with self.subTest(name):
                data, _ = hostile.body(name)
                self.assertEqual(struct.unpack("<HHH", data[:6]), (0, kind, 1))
                width, height, _, _, _, _, size, offset = struct.unpack("<BBBBHHII", data[6:22])
                self.assertEqual((width, height, offset), (16, 16, 22))
                self.assertEqual(size, len(data) - 22)
                # The PNG the test above reads whole.
                self.assertEqual(data[offset:], hostile.body("png_pixels")[0])

    def test_jpeg_has_its_scans_over_one_frame(self):
        data, kind = hostile.body("jpeg_scans")
        self.assertEqual(kind, "image/jpeg")
        markers = list(jpeg_markers(data))
        frames = [segment for marker, segment in markers if 0xc0 <= marker <= 0xcf and marker not in (0xc4, 0xc8)]
        self.assertEqual(len(frames), 1)
        self.assertEqual(markers[1][0] if markers[0][0] == 0xdb else markers[0][0], 0xc2, "progressive")
        self.assertEqual(struct.unpack(">BHHB", frames[0][:6]), (8, 1700, 1700, 1))
        self.assertEqual(sum(1 for marker, _ in markers if marker == 0xda), 100000)
        self.assertEqual(markers[-1][0], 0xd9)

    def test_the_headers_of_the_other_formats_declare_the_large_size(self):
        bmp, _ = hostile.body("bmp_pixels")
        self.assertEqual(bmp[:2], b"BM")
        self.assertEqual(struct.unpack("<ii", bmp[18:26]), (20000, 20000))
        for name, magic in (("pbm_pixels", b"P4"), ("pgm_pixels", b"P5"), ("ppm_pixels", b"P6")):
            data, _ = hostile.body(name)
            self.assertEqual(data.split()[:3], [magic, b"20000", b"20000"])
        self.assertIn(b"_width 20000", hostile.body("xbm_pixels")[0])
        self.assertIn(b'"20000 20000 1 1"', hostile.body("xpm_pixels")[0])


class Fonts(unittest.TestCase):
    def test_the_woff_table_inflates_to_a_gibibyte_of_zeros(self):
        data, kind = hostile.body("woff_tables")
        self.assertEqual(kind, "text/css")
        self.assertLess(len(data), 2 << 20)
        (signature, flavor, length, tables, reserved, total, major, minor,
         *rest) = struct.unpack(">4sIIHHIHHIIIII", data[:44])
        self.assertEqual((signature, flavor, length, tables, reserved), (b"wOFF", 0x00010000, len(data), 1, 0))
        self.assertEqual(rest, [0, 0, 0, 0, 0])
        tag, offset, compressed, original, _ = struct.unpack(">4sIIII", data[44:64])
        self.assertEqual((tag, offset, original), (b"glyf", 64, 1 << 30))
        self.assertEqual(total, 12 + 16 + original)
        self.assertLessEqual(offset + compressed, len(data))
        # The table is a zlib stream: its header, one stand-alone block of a
        # mebibyte of zeros (a full flush ends it) repeated, an empty final
        # block and the Adler-32 of the zeros. One block is inflated; the
        # rest is read as that block again (inflating a gibibyte would take
        # half a minute).
        stream = data[offset:offset + compressed]
        inflater = zlib.decompressobj()
        first = inflater.decompress(stream[:2 + 4096])
        self.assertEqual(first.count(0), len(first))
        block_length = (compressed - 2 - 6) // 1024
        block = stream[2:2 + block_length]
        self.assertEqual(stream, stream[:2] + block * 1024 + b"\x03\x00" + struct.pack(">I", (original % 65521) << 16 | 1))
        one = zlib.decompressobj()
        self.assertEqual(one.decompress(stream[:2] + block), b"\0" * (1 << 20))
        self.assertFalse(one.eof)


class Scenario(unittest.TestCase):
    def test_the_fault_names_a_body_and_only_xml_takes_a_size(self):
        rule = FaultRule("f", {"hostile": "xml_deep", "size": 70})
        self.assertEqual(rule.kind, "hostile")
        self.assertEqual(rule.describe(), "hostile xml_deep 70")
        self.assertEqual(FaultRule("f", {"hostile": "gif_screen"}).describe(), "hostile gif_screen")
        for raw in ({"hostile": "nothing"}, {"hostile": "gif_screen", "size": 10}, {"hostile": "xml_deep", "size": 0},
                    {"hostile": "xml_deep", "status": 500}):
            with self.subTest(raw), self.assertRaises(ScenarioError):
                FaultRule("f", raw)

    def test_a_document_value_is_text_or_a_hostile_xml_body(self):
        self.assertEqual(document_text("w", "k", "<Status/>"), "<Status/>")
        self.assertEqual(document_text("w", "k", {"hostile": "xml_deep", "size": 14}), "<a><a></a></a>")
        for value in ({"hostile": "gif_screen"}, {"hostile": "xml_deep", "size": -1}, 3, None):
            with self.subTest(value), self.assertRaises(ScenarioError):
                document_text("w", "k", value)


if __name__ == "__main__":
    unittest.main()
