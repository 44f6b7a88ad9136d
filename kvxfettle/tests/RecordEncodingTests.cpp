// Record compression: the decision table, round trips, the format checked
// against Python's zlib (an inflater and deflater that are not ours), and
// damaged compressed payloads, which must fail without a crash or an
// allocation the payload cannot justify.
#include "TestFiles.h"

#include "kvxfettle/RecordEncoding.h"
#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// Builds a RecordBuffer sized to the payload, copies the bytes in and sets its format, so a test
// can check the format survives compression and expansion.
RecordBuffer BufferWith(const Bytes& payload, uint32_t format = 0)
{
    RecordBuffer buffer(static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), buffer.Payload());
    buffer.format = format;
    return buffer;
}

Bytes PayloadOf(const RecordBuffer& buffer)
{
    // Copies out only the payload region, so results compare with == against the input Bytes.
    return Bytes(buffer.Payload(), buffer.Payload() + buffer.PayloadLength());
}

// Text-like bytes that compress to roughly a third.
Bytes Text(size_t length, uint32_t seed)
{
    // There are seven words, which matches the random() % 7 below. Each word is followed by one
    // random lowercase letter, so the text repeats but not exactly.
    static const char* const kWords[] = {
        "dat ", "record ", "iteration ", "patch ", "block ", "node ", "zlib "};
    std::mt19937 random(seed);
    Bytes bytes;
    while (bytes.size() < length) {
        const char* word = kWords[random() % 7];
        bytes.insert(bytes.end(), word, word + std::strlen(word));
        bytes.push_back(static_cast<uint8_t>('a' + random() % 26));
    }
    // Trims the last word, so the length is exact even when a word runs past it.
    bytes.resize(length);
    return bytes;
}

// Every byte comes straight from the seeded generator: the bytes are nearly incompressible yet the
// same for each seed.
Bytes Noise(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(length);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// zlib's own stream length for `payload` at the default level.
uLong StreamLength(const Bytes& payload)
{
    // compressBound is zlib's worst case, so compress2 has room for any input. n goes in as the
    // room and comes back as the stream length, the reference CompressRecord is held to.
    Bytes out(compressBound(payload.size()));
    uLongf n = out.size();
    EXPECT_EQ(compress2(out.data(), &n, payload.data(), payload.size(), Z_DEFAULT_COMPRESSION), Z_OK);
    return n;
}

TEST(RecordEncoding, CompressibleIds)
{
    // Ordinary ids, up to 0xFFFEFFFF, are compressible. Of the ids from 0xFFFF0000 up, only
    // 0xFFFF0006, 0xFFFF0007 and 0xFFFF0009 are.
    const std::pair<uint32_t, bool> cases[] = {
        {1, true},
        {0x01000001, true},
        {0xFFFEFFFF, true},
        {0xFFFF0000, false},
        {0xFFFF0001, false},
        {0xFFFF0005, false},
        {0xFFFF0006, true},
        {0xFFFF0007, true},
        {0xFFFF0008, false},
        {0xFFFF0009, true},
        {0xFFFF000A, false},
        {0xFFFFFFFF, false},
    };
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(IsCompressibleId(id), expected) << std::hex << id;
}

TEST(RecordEncoding, DecisionTable)
{
    struct Case {
        uint64_t payload;
        uint64_t stream;
        bool kept;
    };
    // Each case is the payload length and zlib's stream length, for the 4-byte length word plus
    // stream a reader gets. For {500000000, 499600000}, 10 × 500,000,000 = 5,000,000,000, above
    // the 4,294,967,295 a uint32_t holds.
    const Case cases[] = {
        {16, 5, false}, // 16 bytes or less: never
        {17, 11, false}, // would be stored as 15 bytes, below the 16 a reader accepts
        {17, 12, true}, // 16 bytes stored, 70%
        {40, 12, true}, {100, 95, false}, // the stream must fit in P - 5 bytes ...
        {100, 96, false}, // ... and does not
        {1000, 800, true}, // exactly 80% is kept
        {1000, 801, false}, {1000000, 900000, false}, // 90%, saving 100,000
        {10000000, 9000000, true}, // 90%, saving 1,000,000
        {3000000, 2490000, false}, // 83%, saving 510,000
        {3000000, 2488000, true}, // 83%, saving 512,000
        {500000000, 499600000, false}, // 10 * n passes 2^32: 64-bit products
        {500000000, 400000000, true},
        {uint64_t{kMaxUncompressedLength} + 1, 1000, false}, // too large for a reader to expand
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeepsCompressedForm(c.payload, c.stream), c.kept) << c.payload << " / " << c.stream;
}

TEST(RecordEncoding, CompressAndExpand)
{
    struct Case {
        const char* name;
        Bytes payload;
        bool compressed;
    };
    // The expected flag is whether CompressRecord keeps the compressed form. Noise of any size and
    // payloads of 17 bytes or less stay as they are.
    const Case cases[] = {
        {"16 zero bytes", Bytes(16, 0), false},
        {"17 zero bytes (an 11-byte stream)", Bytes(17, 0), false},
        {"40 zero bytes (a 12-byte stream)", Bytes(40, 0), true},
        {"17 bytes of noise", Noise(17, 1), false},
        {"4 KB of noise", Noise(4096, 2), false},
        {"4 KB of text", Text(4096, 3), true},
        {"1 MB of text", Text(1 << 20, 4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Format 7 is set on the source so that the two checks of format below show it carried
        // through both directions.
        const RecordBuffer source = BufferWith(c.payload, 7);
        RecordBuffer compressed;
        ASSERT_EQ(CompressRecord(source, compressed), c.compressed);
        // Payloads of 16 bytes or less never reach the stream test, so only longer ones are
        // cross-checked against the decision table.
        if (c.payload.size() > 16) {
            EXPECT_EQ(c.compressed, KeepsCompressedForm(c.payload.size(), StreamLength(c.payload)));
        }
        // A refused compression leaves nothing to inspect.
        if (!c.compressed)
            continue;
        EXPECT_EQ(compressed.format, 7u);
        EXPECT_GE(compressed.PayloadLength(), kMinCompressedPayload);
        EXPECT_EQ(Le32(PayloadOf(compressed), 0), c.payload.size());
        // The stored payload is exactly the length word plus zlib's default-level stream, byte for
        // byte in length.
        EXPECT_EQ(compressed.PayloadLength(), 4 + StreamLength(c.payload));
        RecordBuffer expanded;
        ASSERT_TRUE(DecompressRecord(compressed, expanded));
        EXPECT_EQ(PayloadOf(expanded), c.payload);
        EXPECT_EQ(expanded.format, 7u);
    }
    // The 17-byte case, as zlib itself sees it: its stream of 11 bytes passes
    // the ratio rule, so only the 16-byte minimum keeps it uncompressed.
    EXPECT_EQ(StreamLength(Bytes(17, 0)), 11u);
}

TEST(RecordEncoding, HighlyCompressiblePayloadsExpandWithinTheRatioBound)
{
    // Ten million zeros deflate to a tiny stream. Expanding it must still be accepted, even with a
    // very large announced length per stream byte.
    const Bytes zeros(10'000'000, 0);
    RecordBuffer compressed;
    ASSERT_TRUE(CompressRecord(BufferWith(zeros), compressed));
    RecordBuffer expanded;
    ASSERT_TRUE(DecompressRecord(compressed, expanded));
    EXPECT_EQ(expanded.PayloadLength(), zeros.size());
    EXPECT_TRUE(
        std::all_of(expanded.Payload(), expanded.Payload() + zeros.size(), [](uint8_t b) { return b == 0; }));
}

// A compressed payload: the length word, then the stream.
Bytes CompressedPayload(uint32_t length, const Bytes& stream)
{
    Bytes payload;
    // The little-endian length word goes first, as Le32(…, 0) reads it back.
    AppendLe32(payload, length);
    payload.insert(payload.end(), stream.begin(), stream.end());
    return payload;
}

Bytes Stream(const Bytes& raw)
{
    Bytes out(compressBound(raw.size()));
    uLongf n = out.size();
    // Unlike StreamLength, this returns the stream itself, trimmed to its real length.
    EXPECT_EQ(compress(out.data(), &n, raw.data(), raw.size()), Z_OK);
    out.resize(n);
    return out;
}

TEST(RecordEncoding, DamagedPayloadsFailWithoutAllocating)
{
    const Bytes raw = Text(5000, 9);
    const Bytes good = Stream(raw);
    Bytes flipped = good;
    // Flips one bit in the middle of the deflate data, leaving the zlib header intact.
    flipped[good.size() / 2] ^= 0x10;
    Bytes badCheck = good;
    badCheck.back() ^= 0x01; // the Adler-32 trailer
    struct Case {
        const char* name;
        Bytes payload;
    };
    // For the case "beyond what the stream can hold", the length is 1032 × 12 + 1 = 12,385. That
    // is one past 1032 output bytes for each of 12 stream bytes.
    const Case cases[] = {
        {"15 bytes", Slice(CompressedPayload(5000, good), 0, 15)},
        {"empty", {}},
        {"length 0xFFFFFFFF", CompressedPayload(0xFFFFFFFF, good)},
        {"length 0xFFFFFFFF, 12 bytes of stream", CompressedPayload(0xFFFFFFFF, Slice(good, 0, 12))},
        {"length beyond the fixed maximum",
            CompressedPayload(kMaxUncompressedLength + 1, Bytes(2'000'000, 0))},
        {"length beyond what the stream can hold", CompressedPayload(1032 * 12 + 1, Stream(Bytes(100, 0)))},
        {"length one short", CompressedPayload(4999, good)},
        {"length one long", CompressedPayload(5001, good)},
        {"truncated stream", CompressedPayload(5000, Slice(good, 0, good.size() - 10))},
        {"flipped bit", CompressedPayload(5000, flipped)},
        {"bad check value", CompressedPayload(5000, badCheck)},
        {"not a zlib stream", CompressedPayload(5000, Noise(400, 5))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target starts with 3 bytes, so the check of PayloadLength() shows a failure empties
        // it rather than leaving it untouched.
        RecordBuffer target = BufferWith(Bytes(3, 1));
        EXPECT_FALSE(DecompressRecord(BufferWith(c.payload), target));
        EXPECT_EQ(target.PayloadLength(), 0u);
        // Nothing near the announced length was ever allocated.
        EXPECT_LT(target.bytes.capacity(), 64u * 1024);
    }
    RecordBuffer target;
    // The undamaged payload still expands, so each failure above comes from its damage and not
    // from the helpers.
    ASSERT_TRUE(DecompressRecord(BufferWith(CompressedPayload(5000, good)), target));
    EXPECT_EQ(PayloadOf(target), raw);
}

TEST(RecordEncoding, RandomDamageNeverCrashes)
{
    const Bytes raw = Text(3000, 21);
    const Bytes good = CompressedPayload(3000, Stream(raw));
    std::mt19937 random(77);
    int expanded = 0;
    // Each round makes 1 to 4 random byte overwrites. One round in four also cuts the payload to a
    // random shorter length, which can be 0.
    for (int round = 0; round < 3000; ++round) {
        Bytes payload = good;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e)
            payload[random() % payload.size()] = static_cast<uint8_t>(random());
        if (random() % 4 == 0)
            payload.resize(random() % payload.size());
        // A heap block of exactly the payload's size, so that reading past it
        // shows under the address sanitizer.
        RecordBuffer source;
        // kHeadRoom bytes sit ahead of the payload, as in every RecordBuffer. shrink_to_fit is
        // asked so that the capacity ends where the payload does.
        source.bytes.assign(payload.size() + RecordBuffer::kHeadRoom, 0);
        source.bytes.shrink_to_fit();
        std::copy(payload.begin(), payload.end(), source.Payload());
        RecordBuffer target;
        // Damage can leave a stream that still inflates. Any success must still produce exactly
        // the announced length.
        if (DecompressRecord(source, target)) {
            ++expanded;
            EXPECT_EQ(target.PayloadLength(), Le32(payload, 0));
        } else {
            EXPECT_EQ(target.PayloadLength(), 0u);
        }
    }
    // At least one round must fail, which shows the damage reached the decoder.
    EXPECT_LT(expanded, 3000);
}

// ---- the format against Python's zlib ----

// Runs the Python side of the format check over `folder`.
void RunPython(const char* command, const std::string& folder)
{
    // The script's path comes from the environment. The ASSERTs only end this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    const char* source = std::getenv("ELD_TEST_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "ELD_TEST_SOURCE_DIR is set by CTest";
    const std::string script = std::string(source) + "/kvxfettle/tests/record_zlib.py";
    // Runs python3 with the script, the command ("inflate" or "deflate") and the folder. Any exit
    // status but 0 fails the test.
    const testsupport::ProcessResult result =
        testsupport::RunProcess({"/usr/bin/python3", script, command, folder});
    ASSERT_EQ(result.exitStatus, 0) << "python3 " << command << " failed";
}

std::vector<Bytes> FormatPayloads()
{
    // Each of these must be kept compressed (asserted in both tests), so every one passes the
    // decision table.
    return {Bytes(40, 0), Text(100, 1), Text(4096, 2), Text(300000, 3), Bytes(70000, 0xAB)};
}

TEST(RecordEncoding, PythonInflatesWhatWeCompress)
{
    ScratchDir dir;
    const std::vector<Bytes> payloads = FormatPayloads();
    for (size_t i = 0; i < payloads.size(); ++i) {
        RecordBuffer compressed;
        ASSERT_TRUE(CompressRecord(BufferWith(payloads[i]), compressed)) << i;
        // Each file i.z holds the whole stored payload, length word included. The Python side
        // writes what it inflates to i.raw.
        WriteAll(dir.File(std::to_string(i) + ".z"), PayloadOf(compressed));
    }
    ASSERT_NO_FATAL_FAILURE(RunPython("inflate", dir.File("")));
    for (size_t i = 0; i < payloads.size(); ++i)
        EXPECT_EQ(ReadAll(dir.File(std::to_string(i) + ".raw")), payloads[i]) << i;
}

TEST(RecordEncoding, WeExpandWhatPythonCompresses)
{
    ScratchDir dir;
    const std::vector<Bytes> payloads = FormatPayloads();
    for (size_t i = 0; i < payloads.size(); ++i)
        WriteAll(dir.File(std::to_string(i) + ".raw"), payloads[i]);
    ASSERT_NO_FATAL_FAILURE(RunPython("deflate", dir.File("")));
    for (size_t i = 0; i < payloads.size(); ++i) {
        const Bytes stored = ReadAll(dir.File(std::to_string(i) + ".z"));
        RecordBuffer expanded;
        // Python's i.z files are treated as stored payloads. Format 3 checks that expansion keeps
        // the source's format.
        ASSERT_TRUE(DecompressRecord(BufferWith(stored, 3), expanded)) << i;
        EXPECT_EQ(PayloadOf(expanded), payloads[i]) << i;
        EXPECT_EQ(expanded.format, 3u);
        // Both sides use zlib's default level: the same bytes.
        RecordBuffer ours;
        ASSERT_TRUE(CompressRecord(BufferWith(payloads[i]), ours));
        // The whole stored payload is compared, so the length word must match too, not only the
        // stream.
        EXPECT_EQ(PayloadOf(ours), stored) << i;
    }
}

} // namespace
