"""The operator's file-check codec against the hand-written golden bytes in
tests/fixtures/patch/ (CTest operator_patch_codecs). The client's codec is
checked against the same bytes by fettle_patch_messages."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from opcore import archive  # noqa: E402
from opcore import datacheck  # noqa: E402
from opcore import filecheck  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "patch")


def golden(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        text = "".join(line.split("#", 1)[0] for line in f)
    return bytes.fromhex("".join(text.split()))


# The entry of the entry_*.hex files.
ENTRY = filecheck.entry(name="a\\b", targetDigest="T", size=5, downloadDigest="D", folder="f",
                        keyText="K", applyLast=True, onlyIfPresent=True, downloadSize=3)

ALL_KINDS = [
    filecheck.entry(name="p", targetDigest="A1", size=1, downloadDigest="A1", folder="f"),
    filecheck.entry(name="d", size=2),
    filecheck.entry(name="k", targetDigest="A3", size=3, downloadDigest="A3", folder="f",
                    forwardDigest="B3", keyText="0102"),
    filecheck.entry(name="n", targetDigest="A4", size=4, downloadDigest="A4", folder="f",
                    forwardDigest="B4", keyText="NOKEY"),
    filecheck.entry(name="h", targetDigest="A5", size=5, downloadDigest="A5", folder="f", forwardDigest="B5"),
    filecheck.entry(name="l", targetDigest="A6", size=6, downloadDigest="A6", folder="f", applyLast=True),
    filecheck.entry(name="c", targetDigest="A7", size=7, downloadDigest="A7", folder="f", knownFile=True),
    filecheck.entry(name="o", targetDigest="A8", size=8, downloadDigest="A8", folder="f", onlyIfPresent=True),
    filecheck.entry(name="z", targetDigest="A9", size=20, downloadDigest="A9", folder="f",
                    forwardDigest="B9", keyText="NOKEY", downloadSize=9),
]
STAMP = "{01020304-0506-0708-090A-0B0C0D0E0F10}"


def entry_bytes(e, version):
    return filecheck.write_entry(archive.Writer(), e, version).bytes()


class RequestTest(unittest.TestCase):
    def test_nimra_request_matches_the_golden_bytes_both_ways(self):
        data = golden("request_nimra.hex")
        self.assertEqual(filecheck.write_request(7, "NIMRA", {"platform": "win32", "language": "English"}), data)
        r = archive.Reader(data)
        self.assertEqual((r.u8(), r.u32()), (0, 7))
        self.assertEqual(filecheck.read_request_fields(r), {
            "product": "NIMRA", "parameters": [["language", "English"], ["platform", "win32"]], "version": 9})

    def test_a_request_without_version_reads_as_zero_and_a_huge_count_is_refused(self):
        data = filecheck.write_request(1, "X", {}, version=0)
        r = archive.Reader(data)
        r.u8(), r.u32()
        self.assertEqual(filecheck.read_request_fields(r)["version"], 0)
        bad = archive.Writer().wstring("X").u32(0xFFFFFFFF).bytes()
        with self.assertRaises(archive.ArchiveError):
            filecheck.read_request_fields(archive.Reader(bad))


class ReplyTest(unittest.TestCase):
    def test_the_reply_with_every_kind_matches_the_golden_bytes_both_ways(self):
        data = golden("reply_all_kinds.hex")
        self.assertEqual(filecheck.write_reply(42, 0, ALL_KINDS, "s1,s2", 1000, STAMP), data)
        reply = filecheck.read_reply(data)
        self.assertEqual(reply["entries"], ALL_KINDS)
        self.assertEqual((reply["context"], reply["result"], reply["file_servers"], reply["minimum_speed"],
                          reply["check_stamp"]), (42, 0, "s1,s2", 1000, STAMP))

    def test_a_reply_below_nine_leaves_out_what_its_version_cannot_carry(self):
        cases = [
            (8, {"o"}),
            (7, {"o", "k", "n", "h", "z"}),
            (6, {"o", "k", "n", "h", "z", "l"}),
            (4, {"o", "k", "n", "h", "z", "l", "c"}),
        ]
        for version, left_out in cases:
            with self.subTest(version=version):
                kept = [e for e in ALL_KINDS if e["name"] not in left_out]
                expected = archive.Writer().u8(0).u32(1).u32(0).packed(len(kept))
                for e in kept:
                    expected.raw(entry_bytes(e, version))
                expected.wstring("").u32(0)
                if version >= 7:
                    expected.raw(filecheck.guid_bytes(STAMP))
                self.assertEqual(filecheck.write_reply(1, 0, ALL_KINDS, "", 0, STAMP, version), expected.bytes())

    def test_a_count_beyond_the_bytes_and_a_bool_of_two_are_refused(self):
        head = archive.Writer().u8(0).u32(1).u32(0)
        with self.assertRaises(archive.ArchiveError):
            filecheck.read_reply(head.bytes() + bytes([0x7F]) + bytes(10))
        bad = bytearray(golden("entry_v9.hex"))
        bad[-7] = 2  # knownFile
        with self.assertRaises(archive.ArchiveError):
            filecheck.read_entry(archive.Reader(bytes(bad)))


class DataCheckTest(unittest.TestCase):
    def test_the_request_matches_the_golden_bytes_both_ways(self):
        data = golden("datacheck_request.hex")
        self.assertEqual(datacheck.write_request(7, "NIMRA", b"\x01\x02\x03"), data)
        r = archive.Reader(data)
        self.assertEqual((r.u8(), r.u32()), (0, 7))
        self.assertEqual(datacheck.read_request_fields(r),
                         {"product": "NIMRA", "data": "010203", "version": 9, "forward": False})

    def test_the_reply_matches_the_golden_bytes_both_ways(self):
        data = golden("datacheck_reply.hex")
        self.assertEqual(datacheck.write_reply(42, 0, "s1,s2", b"\xaa\xbb", 2, 256, 1, 0, 1000), data)
        self.assertEqual(datacheck.read_reply(data), {
            "flags": 0, "context": 42, "result": 0, "file_servers": "s1,s2", "data": b"\xaa\xbb",
            "file_count": 2, "byte_count": 256, "unlock_count": 1, "empty_count": 0, "minimum_speed": 1000})

    def test_no_blob_an_empty_blob_and_lengths_past_the_bytes(self):
        for data in (None, b"", b"x"):
            with self.subTest(data=data):
                raw = datacheck.write_reply(1, 0, "", data, 0xFFFFFFFF, 0, 0, 0, 0)
                reply = datacheck.read_reply(raw)
                self.assertEqual((reply["data"], reply["file_count"]), (data, 0xFFFFFFFF))
                r = archive.Reader(datacheck.write_request(1, "P", data, forward=True))
                r.u8(), r.u32()
                self.assertEqual(datacheck.read_request_fields(r)["data"], None if data is None else data.hex())
        for length in (2, 0xFFFFFFF0, 0xFFFFFFFF):
            with self.subTest(length=length):
                raw = archive.Writer().u8(0).u32(1).u32(0).wstring("").boolean(True).u32(length).raw(b"x").bytes()
                with self.assertRaises(archive.ArchiveError):
                    datacheck.read_reply(raw + bytes(20))


class EntryVersionTest(unittest.TestCase):
    def test_the_writers_version_rules(self):
        nokey = dict(ENTRY, keyText="NOKEY")
        cases = [
            (ENTRY, 9, "entry_v9.hex"),
            (ENTRY, 8, "entry_v8.hex"),
            (ENTRY, 7, "entry_v7.hex"),
            (ENTRY, 6, "entry_v6.hex"),
            (ENTRY, 5, "entry_v5.hex"),
            (nokey, 6, "entry_nokey_v6.hex"),
            (nokey, 5, "entry_nokey_v5.hex"),
            (ENTRY, 0, "entry_v0.hex"),
        ]
        for e, version, name in cases:
            with self.subTest(file=name):
                self.assertEqual(entry_bytes(e, version), golden(name))
        with self.assertRaises(archive.ArchiveError):
            entry_bytes(dict(ENTRY, knownFile=True), 4)

    def test_the_reader_takes_all_eleven_fields(self):
        self.assertEqual(filecheck.read_entry(archive.Reader(golden("entry_v9.hex"))), ENTRY)


class ForwardCopyTest(unittest.TestCase):
    """The fixture generator's forward copies: key text, padding and
    compression, against bytes written out by hand."""

    def setUp(self):
        import patchfixture  # noqa: E402 (beside this file)
        from opcore import patchcrypto  # noqa: E402
        self.fixture = patchfixture
        self.crypto = patchcrypto

    def test_key_text_is_the_clear_header(self):
        key = bytes(range(24))
        expected = "04" + b"3des".hex() + "18000000" + key.hex() + "18000000"
        self.assertEqual(self.fixture.key_text(key), expected)

    def test_padding_rows(self):
        for size, count in ((0, 8), (1, 7), (7, 1), (8, 8), (9, 7), (0x3FFFF, 1), (0x40000, 8)):
            padded = self.crypto.pad(b"x" * size)
            self.assertEqual(len(padded), size + count)
            self.assertEqual(padded[size:], bytes([count]) * count)
            if size:  # a pad that fills the whole text is refused (empty files are never forward copies)
                self.assertEqual(self.crypto.unpad(padded), b"x" * size)

    def test_counter_mode_continues_and_decrypts(self):
        key = bytes(range(1, 25))
        plain = bytes(range(256)) * 3
        sealed = self.crypto.crypt(key, self.crypto.pad(plain))
        self.assertEqual(len(sealed) % 8, 0)
        self.assertEqual(self.crypto.unpad(self.crypto.crypt(key, sealed)), plain)

    def test_compressed_copy_is_a_zlib_stream_with_header(self):
        import zlib
        body = zlib.compress(b"patch " * 100, 9)
        self.assertEqual(body[0] & 0x0F, 8)  # deflate
        self.assertEqual(body[0] >> 4, 7)  # window 15
        self.assertEqual(zlib.decompress(body), b"patch " * 100)


if __name__ == "__main__":
    unittest.main()
