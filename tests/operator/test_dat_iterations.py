"""The operator's dat_iterations answer (CTest operator_dat_iterations):
given an iteration state a dat manager sent and a scenario's iterations, the
response the patch server sends. The state is written here field by field
and the response read back by a small reader of its own, both from the byte
description of the two messages."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from opcore import archive  # noqa: E402
from opcore import datacheck  # noqa: E402
from opcore import datiter  # noqa: E402
from opcore.scenario import ScenarioError  # noqa: E402
from services import patch_server  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GENERAL = 0x0300000A00000001  # above 2^53, and sorting below CELL as a signed number
CELL = 0x8100000200000002  # negative as a signed 64-bit number
ENGLISH = 0x0300000500000003


def state_bytes(histories=(), stored=(), flags=1):
    """Message 236 as a dat manager writes it: histories and stored as
    [(identity, [numbers])]."""
    body = archive.Writer().u8(0).u32(7).u32(0)
    for entries in (histories, stored):
        body.u32(len(entries))
        for identity, numbers in entries:
            body.raw(struct.pack("<Q", identity))
            datiter.write_set(body, numbers, [])
    body.u32(flags)
    fields = archive.Writer().u32(datiter.STATE_ID).buffer(body.bytes()).bytes()
    return archive.write_versioned(fields, [(datiter.TAG_KVXV, 5), (datiter.TAG_KVXP, 0x00750481)])


def read_response(data):
    """The response's fields as the client builds them: {values, downloads,
    records, extra (key -> value), ids (key -> list)}; keys (identity as
    unsigned, iteration)."""
    length = struct.unpack("<I", data[:4])[0]
    if len(data) * 10 > length:
        try:
            inflated = zlib.decompress(data[4:])
            if len(inflated) <= length:
                data = inflated
        except zlib.error:
            pass
    reader, versions = archive.read_versioned(data)
    if reader.u32() != datiter.RESPONSE_ID:
        raise archive.ArchiveError("not a response")
    body = archive.Reader(reader.buffer())
    reader.finish()
    version = versions.get(datiter.TAG_ITER, 0)
    body.u8()
    values = [body.u32() for _ in range(body.u32())]

    def set_map():
        index = body.u8()
        if index >= 13:
            raise archive.ArchiveError(f"bucket index {index}")
        keys = []
        for _ in range(body.packed()):
            identity = struct.unpack("<Q", body.take(8))[0]
            keys += [(identity, n) for n in datiter.read_set(body, version)["numbers"]]
        return keys

    downloads = set_map()
    extra_keys = sorted(set_map(), key=datiter.key_order)
    extra_values = [struct.unpack("<q", body.take(8))[0] for _ in range(body.u32())]
    if len(extra_values) != len(extra_keys):
        raise archive.ArchiveError("extra value count")
    records, ids = [], {}
    for key in extra_keys:
        listed = [body.u32() for _ in range(body.u32())]
        if listed:
            downloads.append(key)
            ids[key] = listed
        else:
            records.append(key)
    body.finish()
    downloads.sort(key=datiter.key_order)
    if len(values) != len(downloads):
        raise archive.ArchiveError("value count")
    return {"values": dict(zip(downloads, values)), "downloads": downloads, "records": sorted(records),
            "extra": dict(zip(extra_keys, extra_values)), "ids": ids}


class _ItemFolder(unittest.TestCase):
    """A folder with three item files (300, 1 and 0 bytes) and a scenario."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        for name, size in (("g12.item", 300), ("e3.item", 1), ("c9.item", 0)):
            with open(os.path.join(self.dir.name, name), "wb") as f:
                f.write(b"\x01" * size)

    def answer(self, iterations, **switches):
        raw = {"iterations": iterations, **switches}
        return datiter.parse_answer(raw, lambda p: os.path.join(self.dir.name, p))

    SCENARIO = [
        {"identity": f"0x{GENERAL:016x}", "iteration": 12, "kind": "download", "item": "g12.item",
         "value": 0x1234, "ids": [5, 6]},
        {"identity": ENGLISH, "iteration": 3, "kind": "download", "item": "e3.item", "value": -1, "ids": [9]},
        {"identity": CELL, "iteration": 7, "kind": "record", "value": 77},
    ]


class AnswerTest(_ItemFolder):
    def test_downloads_and_records_against_an_empty_history(self):
        data, plan = datiter.answer_state(state_bytes([(GENERAL, [1, 2, 3]), (CELL, []), (ENGLISH, [])]),
                                          self.answer(self.SCENARIO))
        r = read_response(data)
        self.assertEqual(r["downloads"], [(ENGLISH, 3), (GENERAL, 12)], "sorted by identity")
        self.assertEqual(r["values"], {(GENERAL, 12): 300, (ENGLISH, 3): 1}, "value = item size")
        self.assertEqual(r["records"], [(CELL, 7)])
        self.assertEqual(r["extra"], {(GENERAL, 12): 0x1234, (ENGLISH, 3): -1, (CELL, 7): 77})
        self.assertEqual(r["ids"], {(GENERAL, 12): [5, 6], (ENGLISH, 3): [9]})
        self.assertEqual((plan["file_count"], plan["byte_count"]), (2, 301))
        self.assertEqual([(d["identity"], d["iteration"], d["size"]) for d in plan["downloads"]],
                         [(GENERAL, 12, 300), (ENGLISH, 3, 1)])

    def test_held_iterations_are_left_out_and_stored_ones_go_out_with_value_zero(self):
        state = state_bytes([(GENERAL, [10, 11, 12]), (CELL, [7]), (ENGLISH, [])], [(ENGLISH, [3])])
        data, plan = datiter.answer_state(state, self.answer(self.SCENARIO))
        r = read_response(data)
        self.assertEqual(r["downloads"], [(ENGLISH, 3)])
        self.assertEqual(r["values"], {(ENGLISH, 3): 0}, "applied from the store, not downloaded")
        self.assertEqual(r["ids"], {(ENGLISH, 3): [9]})
        self.assertEqual(r["extra"], {(ENGLISH, 3): -1})
        self.assertEqual(r["records"], [])
        self.assertEqual((plan["file_count"], plan["byte_count"]), (0, 0))
        self.assertEqual(plan["held"], [{"identity": GENERAL, "iteration": 12}, {"identity": CELL, "iteration": 7}])
        self.assertEqual(plan["stored"], [{"identity": ENGLISH, "iteration": 3}])

    def test_everything_held_gives_an_empty_response(self):
        state = state_bytes([(GENERAL, [12]), (CELL, [7]), (ENGLISH, [3])])
        data, plan = datiter.answer_state(state, self.answer(self.SCENARIO))
        r = read_response(data)
        self.assertEqual((r["downloads"], r["records"], r["extra"]), ([], [], {}))
        self.assertEqual((plan["file_count"], plan["byte_count"]), (0, 0))

    def test_a_held_number_of_another_dat_does_not_count(self):
        data, _ = datiter.answer_state(state_bytes([(CELL, [12])]), self.answer(self.SCENARIO[:1]))
        self.assertEqual(read_response(data)["downloads"], [(GENERAL, 12)])

    def test_item_size_extremes(self):
        iterations = [{"identity": 1, "iteration": 1, "kind": "download", "item": "c9.item", "ids": [1]}]
        data, plan = datiter.answer_state(state_bytes(), self.answer(iterations))
        self.assertEqual(read_response(data)["values"], {(1, 1): 0})
        self.assertEqual(plan["file_count"], 1)

    def test_hostile_switches(self):
        state = state_bytes()
        cases = [
            ({"message_id": 184}, "not a response"),
            ({"bucket_index": 22}, "bucket index"),
            ({"bucket_index": 13}, "bucket index"),
            ({"value_count_delta": 1}, "value count"),
            ({"value_count_delta": -1}, "value count"),
            ({"extra_value_count_delta": 1}, "extra value count"),
            ({"extra_value_count_delta": -1}, "extra value count"),
        ]
        for switches, fault in cases:
            with self.subTest(switches):
                data, _ = datiter.answer_state(state, self.answer(self.SCENARIO, **switches))
                with self.assertRaisesRegex(archive.ArchiveError, fault):
                    read_response(data)

    def test_blob_faults(self):
        state = state_bytes()
        plain, _ = datiter.answer_state(state, self.answer(self.SCENARIO))
        for n in (0, 1, 3, 4, len(plain) - 1):
            with self.subTest(truncate=n):
                cut, _ = datiter.answer_state(state, self.answer(self.SCENARIO, truncate=n))
                self.assertEqual(cut, plain[:n])
                with self.assertRaises((archive.ArchiveError, struct.error)):
                    read_response(cut)
        same, _ = datiter.answer_state(state, self.answer(self.SCENARIO, truncate=len(plain) + 1))
        self.assertEqual(same, plain)
        noise, _ = datiter.answer_state(state, self.answer(self.SCENARIO, garbage=True))
        self.assertEqual(len(noise), len(plain))
        self.assertNotEqual(noise, plain)
        noise, _ = datiter.answer_state(state, self.answer(self.SCENARIO, garbage=7))
        self.assertEqual(len(noise), 7)
        with self.assertRaisesRegex(ValueError, "garbage"):
            self.answer(self.SCENARIO, garbage="x")

    def test_compressed_and_lying_length(self):
        state = state_bytes()
        plain, _ = datiter.answer_state(state, self.answer(self.SCENARIO))
        packed, _ = datiter.answer_state(state, self.answer(self.SCENARIO, compress=True))
        self.assertEqual(struct.unpack("<I", packed[:4])[0], len(plain))
        self.assertEqual(zlib.decompress(packed[4:]), plain)
        self.assertEqual(read_response(packed), read_response(plain))
        for length in (0, 1, len(plain) - 1, 0xFFFFFFFF):
            with self.subTest(length=length):
                lying, _ = datiter.answer_state(state, self.answer(self.SCENARIO, claimed_length=length))
                self.assertEqual(struct.unpack("<I", lying[:4])[0], length)
                self.assertEqual(zlib.decompress(lying[4:]), plain)

    def test_unusable_scenarios_name_the_key(self):
        cases = [
            ([{"identity": 1, "iteration": 1, "kind": "patch"}], "kind"),
            ([{"identity": 1, "iteration": 1, "kind": "download", "item": "g12.item"}], "non-empty 'ids'"),
            ([{"identity": 1, "iteration": 1, "kind": "download", "ids": [1]}], "'item'"),
            ([{"identity": 1, "iteration": 1, "kind": "record", "ids": [1]}], "no data ids"),
            ([{"identity": 1, "kind": "record"}], "'iteration' is missing"),
            ([{"identity": "x", "iteration": 1, "kind": "record"}], "not a number"),
            ([{"identity": 1 << 64, "iteration": 1, "kind": "record"}], "'identity'"),
            ([{"identity": 1, "iteration": 1 << 31, "kind": "record"}], "'iteration'"),
            ([{"identity": 1, "iteration": 1, "kind": "record", "colour": 1}], "colour"),
        ]
        for iterations, text in cases:
            with self.subTest(text):
                with self.assertRaisesRegex(ValueError, text):
                    self.answer(iterations)
        with self.assertRaisesRegex(ValueError, "unknown key"):
            datiter.parse_answer({"iterations": [], "cut": 3})

    def test_an_unreadable_state_is_refused(self):
        good = state_bytes()
        for data in (b"", good[:-1], b"\x01\x02\x03\x00\xff"):
            with self.subTest(len(data)):
                with self.assertRaises(archive.ArchiveError):
                    datiter.answer_state(data, self.answer(self.SCENARIO))

    def test_journal_state_shows_identities_as_text(self):
        shown = datiter.journal_state(datiter.decode_state(state_bytes([(GENERAL, [1])], [(CELL, [2])])))
        self.assertEqual(shown["histories"][0]["identity"], "0x0300000a00000001")
        self.assertEqual(shown["stored"][0]["identity"], "0x8100000200000002")
        self.assertEqual(shown["flags"], 1)

    def test_the_command_line_form(self):
        state = os.path.join(self.dir.name, "state.bin")
        with open(state, "wb") as f:
            f.write(state_bytes([(GENERAL, [12])]))
        scenario = os.path.join(self.dir.name, "iterations.json")
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump({"iterations": self.SCENARIO, "compress": True}, f)
        out = os.path.join(self.dir.name, "response.bin")
        run = subprocess.run([sys.executable, os.path.join(HERE, "datiter.py"), "answer", state, scenario, out],
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        plan = json.loads(run.stdout)
        self.assertEqual((plan["file_count"], plan["byte_count"]), (1, 1))
        self.assertEqual(plan["downloads"][0]["item"], os.path.join(self.dir.name, "e3.item"))
        with open(out, "rb") as f:
            self.assertEqual(read_response(f.read())["downloads"], [(ENGLISH, 3)])
        with open(state, "wb") as f:
            f.write(b"junk")
        run = subprocess.run([sys.executable, os.path.join(HERE, "datiter.py"), "answer", state, scenario, out],
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 1)
        self.assertIn("datiter:", run.stderr)


class _Route:
    def __init__(self, options):
        self.options, self.where, self.prefix = options, "routes[0]", "/stateless2"


class _Context:
    def __init__(self, folder):
        self.folder = folder

    def resolve(self, path):
        return os.path.join(self.folder, path)


class PatchServerTest(_ItemFolder):
    """The patch server's data_check reply under dat_iterations, from the
    request envelope to the reply's fields (the session layer aside)."""

    def server(self, reply):
        return patch_server.create(_Route({"data_check": {"NIMRA": reply}}), _Context(self.dir.name))

    @staticmethod
    def envelope(blob):
        request = datacheck.write_request(9, "NIMRA", blob)
        fields = (archive.Writer().u32(datacheck.REQUEST_TYPE).u32(patch_server.SERVER_SERVICE[0])
                  .u32(patch_server.SERVER_SERVICE[1]).buffer(request).bytes())
        return patch_server._read_envelope(archive.write_versioned(fields, [(archive.CORE_TAG, 2), (patch_server.TAG_ENVELOPE, 1)]))

    def reply(self, server, blob):
        message = self.envelope(blob)
        message_type, _, body = server._data_check_reply(message, "http://127.0.0.1:1")
        self.assertEqual(message_type, datacheck.REPLY_TYPE)
        return message, datacheck.read_reply(body)

    def test_the_reply_answers_the_requests_state(self):
        server = self.server({"file_servers": "{base}/items", "dat_iterations": {"iterations": self.SCENARIO}})
        message, reply = self.reply(server, state_bytes([(GENERAL, [12]), (CELL, []), (ENGLISH, [])]))
        self.assertEqual((reply["context"], reply["file_servers"]), (9, "http://127.0.0.1:1/items"))
        self.assertEqual((reply["file_count"], reply["byte_count"]), (1, 1))
        r = read_response(reply["data"])
        self.assertEqual((r["downloads"], r["records"]), ([(ENGLISH, 3)], [(CELL, 7)]))
        state = message["data_check"]["state"]
        self.assertEqual([e["identity"] for e in state["histories"]],
                         ["0x0300000a00000001", "0x8100000200000002", "0x0300000500000003"])
        self.assertEqual(state["histories"][0]["numbers"], [12])
        self.assertEqual(state["flags"], 1)

    def test_an_unreadable_state_or_none_gets_no_blob(self):
        server = self.server({"dat_iterations": {"iterations": self.SCENARIO}})
        for blob in (b"\x01\x02", None):
            with self.subTest(blob):
                message, reply = self.reply(server, blob)
                self.assertIsNone(reply["data"])
                self.assertEqual((reply["file_count"], reply["byte_count"]), (0, 0))
                self.assertEqual("state_error" in message["data_check"], blob is not None)
                self.assertNotIn("state", message["data_check"])

    def test_switches_reach_the_blob(self):
        server = self.server({"dat_iterations": {"iterations": self.SCENARIO, "bucket_index": 22}})
        _, reply = self.reply(server, state_bytes())
        with self.assertRaisesRegex(archive.ArchiveError, "bucket index"):
            read_response(reply["data"])

    def test_counts_and_data_are_not_given_beside_dat_iterations(self):
        for key in ("data", "file_count", "byte_count"):
            with self.subTest(key):
                with self.assertRaisesRegex(ScenarioError, key):
                    self.server({"dat_iterations": {}, key: 0 if key != "data" else "00"})
        with self.assertRaisesRegex(ScenarioError, "dat_iterations.iterations"):
            self.server({"dat_iterations": {"iterations": [{"kind": "record"}]}})


if __name__ == "__main__":
    unittest.main()
