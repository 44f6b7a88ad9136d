// The bodies of the controller's own records, against bytes written by hand
// from the documented layouts, and the rules of iteration sets.

#include "TestFiles.h"

#include "kvxfettle/ExtentStamp.h"
#include "kvxfettle/FixupMap.h"
#include "kvxfettle/IterationLog.h"
#include "kvxfettle/IterationSet.h"
#include "kvxfettle/RecordBuffer.h"
#include "kvxfettle/ReservedRecords.h"
#include "kvxfettle/VersionStamp.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// Hexadecimal text, spaces ignored, as bytes.
Bytes Hex(const std::string& text)
{
    // Spaces are stripped first, so grouped text like "04030201 0605" reads as one run of digits.
    // "0D 02" gives {0x0D, 0x02}, and empty text gives no bytes.
    Bytes bytes;
    std::string digits;
    for (const char c : text) {
        if (c != ' ')
            digits += c;
    }
    // Digits are taken in pairs. The test i + 1 < size drops a trailing odd digit instead of
    // reading past the end.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A failed encode counts as a non-fatal failure. Whatever the payload holds is still returned, so
// the comparison that follows also reports.
Bytes Encode(CSerializable& object, std::initializer_list<ArchiveTagVersion> versions)
{
    RecordBuffer buffer;
    EXPECT_TRUE(EncodeArchiveBody(object, versions, buffer));
    return Bytes(buffer.Payload(), buffer.Payload() + buffer.PayloadLength());
}

bool Decode(CSerializable& object, std::initializer_list<ArchiveTagVersion> versions, const Bytes& bytes)
{
    return DecodeArchiveBody(object, versions, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The first test below expects unsorted, repeated input given here to encode as the sorted,
// deduplicated set.
IterationSet SetOf(std::vector<int32_t> numbers)
{
    IterationSet set;
    set.SetNumbers(std::move(numbers));
    return set;
}

// The first three GUID fields are written little-endian and the last eight bytes in order, so
// 0x01020304 appears as 04030201 in kGuidBytes.
const GUID kGuid{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
const char* const kGuidBytes = "04030201 0605 0807 090A0B0C0D0E0F10";

// At version 2 a body is the count of numbers, the number words, then a stamp count. Three or more
// consecutive numbers become a negated run length before the first of them: {5, 6, 7, 9} gives 4,
// FDFFFFFF (-3), 5, 9, 0. The pair 5, 6 stays as two words.
TEST(IterationSetBody, RunsOfThreeOrMoreAndSingles)
{
    struct Case {
        std::vector<int32_t> numbers;
        const char* body; // version 2, no stamps
    };
    const Case cases[] = {
        {{5, 6, 7, 9}, "04000000 FDFFFFFF 05000000 09000000 00000000"},
        {{5, 6, 9}, "03000000 05000000 06000000 09000000 00000000"},
        {{9, 7, 5, 6, 6}, "04000000 FDFFFFFF 05000000 09000000 00000000"}, // sorted, deduplicated
        {{}, "00000000 00000000"},
        {{-1, 1}, "02000000 FFFFFF7F 01000000 00000000"}, // 31 bits
        {{1, 2, 3, 4, 5, 100, 101, 102}, "08000000 FBFFFFFF 01000000 FDFFFFFF 64000000 00000000"},
    };
    for (const Case& c : cases) {
        IterationSet set = SetOf(c.numbers);
        // Each golden body must come out of the encoder and also read back to the same numbers.
        EXPECT_EQ(Encode(set, {{kTagIter, 2}}), Hex(c.body)) << c.body;
        EXPECT_TRUE(set.IsSorted());
        IterationSet read;
        ASSERT_TRUE(Decode(read, {{kTagIter, 2}}, Hex(c.body))) << c.body;
        EXPECT_EQ(read.Numbers(), set.Numbers()) << c.body;
    }
}

// At version 2 the stamps follow the numbers: a count, then for each stamp the iteration as 32
// bits and the stamp as 64 bits, little-endian. Version 1 ends after the numbers.
TEST(IterationSetBody, StampsAtVersionTwoOnly)
{
    IterationSet set = SetOf({7});
    set.AddIteration(8, 0x1122334455667788ull);
    EXPECT_EQ(
        Encode(set, {{kTagIter, 2}}), Hex("02000000 07000000 08000000 01000000 08000000 8877665544332211"));
    EXPECT_EQ(Encode(set, {{kTagIter, 1}}), Hex("02000000 07000000 08000000"));

    IterationSet read;
    // The reader accepts a stamp for iteration 8 although the only number is 7.
    ASSERT_TRUE(Decode(read, {{kTagIter, 2}}, Hex("01000000 07000000 01000000 08000000 8877665544332211")));
    ASSERT_EQ(read.Stamps().size(), 1u);
    // The middle field of IterationStamp is not in the bytes and reads as 0.
    EXPECT_EQ(read.Stamps()[0], (IterationStamp{8, 0, 0x1122334455667788ull}));
    // Version 1 reads no stamps; version 3 is refused.
    IterationSet v1;
    ASSERT_TRUE(Decode(v1, {{kTagIter, 1}}, Hex("01000000 07000000")));
    EXPECT_TRUE(v1.Stamps().empty());
    IterationSet v3;
    EXPECT_FALSE(Decode(v3, {{kTagIter, 3}}, Hex("00000000 00000000")));
}

TEST(IterationSetBody, ReaderChecks)
{
    struct Case {
        const char* body;
        bool ok;
        std::vector<int32_t> numbers;
    };
    // Numbers are stored in 31 bits, and bit 30 is copied into bit 31 on reading. So 0x40000000
    // reads as 0xC0000000, and -1, written as 7FFFFFFF, reads back as -1.
    const Case cases[] = {
        {"01000000 00000040 00000000", true, {static_cast<int32_t>(0xC0000000)}}, // bit 30 -> bit 31
        {"01000000 FFFFFF3F 00000000", true, {0x3FFFFFFF}},
        {"02000000 FDFFFFFF 05000000 00000000", false, {}}, // a run longer than the count
        {"03000000 05000000", false, {}}, // short
        {"21A10700 00000000", false, {}}, // 500001 numbers
        {"01000000 05000000 02000000 01000000 0000000000000000", false, {}}, // stamps past the end
        {"01000000 00000080 01000000", false, {}}, // a run of 2^31
    };
    for (const Case& c : cases) {
        IterationSet set;
        EXPECT_EQ(Decode(set, {{kTagIter, 2}}, Hex(c.body)), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(set.Numbers(), c.numbers) << c.body;
            EXPECT_TRUE(set.IsSorted());
        }
    }
}

// Each stamped AddIteration appends the number and the stamp. Beyond eleven stamps the oldest
// goes, so after 1..15 the stamps cover 5..15.
TEST(IterationSetRules, StampsKeepTheLastElevenInOrder)
{
    IterationSet set;
    for (int32_t i = 1; i <= 15; ++i)
        set.AddIteration(i, 1000 + i);
    ASSERT_EQ(set.Stamps().size(), 11u);
    EXPECT_EQ(set.Stamps().front().iteration, 5);
    EXPECT_EQ(set.Stamps().back().iteration, 15);
    EXPECT_EQ(set.Numbers().size(), 15u);
    // IsSorted is false here even though 1..15 arrived in ascending order.
    EXPECT_FALSE(set.IsSorted());

    // Not above the first kept stamp, or below 1: the number only.
    const std::vector<IterationStamp> before = set.Stamps();
    set.AddIteration(5, 99);
    set.AddIteration(3, 99);
    set.AddIteration(0, 99);
    set.AddIteration(-4, 99);
    EXPECT_EQ(set.Stamps(), before);
    // The four numbers are appended even where they repeat (15 + 4 = 19), while the stamps stay
    // unchanged.
    EXPECT_EQ(set.Numbers().size(), 19u);

    // Between kept stamps: inserted in order after dropping the first.
    set.AddIteration(9, 7);
    ASSERT_EQ(set.Stamps().size(), 11u);
    EXPECT_EQ(set.Stamps().front().iteration, 6);
    EXPECT_EQ(set.Stamps()[3], (IterationStamp{9, 0, 7}));
    EXPECT_EQ(set.Stamps()[4].iteration, 9);
}

TEST(IterationSetRules, NoStampAddsTheNumberAndStillDropsTheFirst)
{
    IterationSet set;
    for (int32_t i = 1; i <= 11; ++i)
        set.AddIteration(i, i);
    // With eleven stamps held, kNoStamp still appends 12 and drops the oldest stamp, leaving ten
    // stamps, 2..11.
    set.AddIteration(12, IterationSet::kNoStamp);
    EXPECT_EQ(set.Numbers().back(), 12);
    ASSERT_EQ(set.Stamps().size(), 10u);
    EXPECT_EQ(set.Stamps().front().iteration, 2);
    EXPECT_EQ(set.Stamps().back().iteration, 11);

    IterationSet small;
    small.AddIteration(1, IterationSet::kNoStamp);
    EXPECT_TRUE(small.Stamps().empty());
}

// SameStamps compares only the number counts and the stamps, so {1, 2, 3} and {4, 5, 6} match.
TEST(IterationSetRules, ComparisonLooksAtCountsAndStampsOnly)
{
    IterationSet a = SetOf({1, 2, 3});
    IterationSet b = SetOf({4, 5, 6});
    EXPECT_TRUE(a.SameStamps(b));
    a.AddIteration(7, 70);
    b.AddIteration(9, 70);
    EXPECT_FALSE(a.SameStamps(b)); // same stamp, other iteration
    IterationSet c = SetOf({1, 2, 3});
    c.AddIteration(7, 70);
    EXPECT_TRUE(a.SameStamps(c));
    c.AddIteration(8, IterationSet::kNoStamp);
    EXPECT_FALSE(a.SameStamps(c)); // one more number
    // Highest is the largest number whatever the order, and 0 for an empty set.
    EXPECT_EQ(SetOf({3, 9, 4}).Highest(), 9);
    EXPECT_EQ(SetOf({}).Highest(), 0);
}

TEST(VersionStampBody, GuidsAndPackedText)
{
    VersionStamp stamp(kGuid, GUID{}, CoreString("v1"));
    // The body is the two GUIDs, then one length byte and the text: 02, then 76 31 for "v1".
    const Bytes body = Hex(std::string(kGuidBytes) + "00000000 0000 0000 0000000000000000 02 7631");
    EXPECT_EQ(Encode(stamp, {}), body);
    EXPECT_TRUE(stamp.IsValid());

    // Decoding replaces the placeholder text "x" and the zero GUIDs the stamp was built with.
    VersionStamp read(GUID{}, GUID{}, CoreString("x"));
    ASSERT_TRUE(Decode(read, {}, body));
    EXPECT_EQ(read.Guid1(), kGuid);
    EXPECT_EQ(std::string(read.Text().View()), "v1");

    // Two zero GUIDs and a fifteen-byte text (length 0F) decode successfully, yet the result is
    // not IsValid.
    Bytes invalid = Hex("00000000 0000 0000 0000000000000000 00000000 0000 0000 0000000000000000 0F");
    for (const char c : std::string("INVALID_VERSION"))
        invalid.push_back(static_cast<uint8_t>(c));
    ASSERT_TRUE(Decode(read, {}, invalid));
    EXPECT_FALSE(read.IsValid());
    // A text longer than what is left fails.
    invalid.pop_back();
    EXPECT_FALSE(Decode(read, {}, invalid));
}

// A default ExtentStamp has a zero GUID, index 0 and count 1. Its body is the GUID followed by the
// index and the count.
TEST(ExtentStampBody, GuidIndexCount)
{
    ExtentStamp stamp;
    EXPECT_EQ(stamp.setGuid, GUID{});
    EXPECT_EQ(stamp.index, 0u);
    EXPECT_EQ(stamp.count, 1u);
    stamp.setGuid = kGuid;
    stamp.index = ExtentStamp::kOverlayIndex;
    stamp.count = 3;
    const Bytes body = Hex(std::string(kGuidBytes) + "FFFFFFFF 03000000");
    EXPECT_EQ(Encode(stamp, {}), body);
    ExtentStamp read;
    ASSERT_TRUE(Decode(read, {}, body));
    EXPECT_EQ(read, stamp);
}

// The body starts with a one-byte index into a prime table, not the bucket count itself. A request
// for 90000 is written as index 13 and reads back as 98299.
TEST(FixupMapBody, PrimeIndexPackedCountSortedEntries)
{
    FixupMap map;
    map.SetBucketCount(90000); // smallest prime not below: 98299, index 13
    map.Entries()[0x200] = {Fixup::kDeleted, 0, 0};
    map.Entries()[0x100] = {7, 2, 1000};
    // After the index comes a one-byte entry count, then each entry as its key and three 32-bit
    // fields. Entries go in ascending key order although 0x200 was inserted first, and kDeleted is
    // written as FFFFFFFF.
    const Bytes body = Hex("0D 02 00010000 07000000 02000000 E8030000 00020000 FFFFFFFF 00000000 00000000");
    EXPECT_EQ(Encode(map, {{kTagFxup, 1}}), body);

    FixupMap read;
    // The preset entry 5 must be gone after decoding, because the result has to equal map exactly.
    read.Entries()[5] = {};
    ASSERT_TRUE(Decode(read, {{kTagFxup, 1}}, body));
    EXPECT_EQ(read, map);
    EXPECT_EQ(read.BucketCount(), 98299u);

    struct Case {
        const char* body;
        bool ok;
    };
    // Index 22 is the highest accepted. Refused are index 23 and above, a repeated key 1, an entry
    // count with too few entries behind it, and a missing count byte.
    const Case cases[] = {
        {"16 00", true}, // index 22, the last prime
        {"17 00", false}, // index 23
        {"FF 00", false},
        {"00 02 01000000 01000000 01000000 01000000 01000000 02000000 02000000 02000000", false}, // duplicate
        {"00 02 01000000 01000000 01000000 01000000", false}, // count past the end
        {"00", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Decode(read, {{kTagFxup, 1}}, Hex(c.body)), c.ok) << c.body;

    FixupMap huge;
    // A request above every prime is clamped to index 22, and the empty map encodes as 16 00.
    huge.SetBucketCount(0xFFFFFFFF); // above every prime: the last index
    EXPECT_EQ(Encode(huge, {{kTagFxup, 1}}), Hex("16 00"));
}

// The log body is the twenty header bytes, the product GUID, the version stamp, the iteration set,
// the fix-up map and the overlay set, back to back.
TEST(IterationLogBody, AllPartsInOrder)
{
    IterationLog log;
    for (uint8_t i = 0; i < 20; ++i)
        log.headerStamp[i] = static_cast<uint8_t>(i + 1);
    log.productStamp = kGuid;
    log.versionStamp = VersionStamp(GUID{}, kGuid, CoreString("ab"));
    log.iterations = SetOf({1, 2, 3});
    log.iterations.AddIteration(4, 0x10);
    log.fixups.Entries()[9] = {2, 1, 5};
    log.overlayIterations = SetOf({8});
    // {1, 2, 3, 4} becomes one run, FCFFFFFF from 1, with one stamp for 4. A fix-up map whose
    // bucket count was never set is written with index 00.
    const Bytes body = Hex(std::string("0102030405060708090A0B0C0D0E0F1011121314") + kGuidBytes +
        "00000000 0000 0000 0000000000000000" + kGuidBytes + "02 6162" +
        "04000000 FCFFFFFF 01000000 01000000 04000000 1000000000000000" +
        "00 01 09000000 02000000 01000000 05000000" + "01000000 08000000 00000000");
    EXPECT_EQ(Encode(log, {{kTagPCvt, 1}, {kTagIter, 2}}), body);

    IterationLog read;
    // The preset entry 77 checks that decoding replaces the fix-up map rather than merging into
    // it.
    read.fixups.Entries()[77] = {};
    ASSERT_TRUE(Decode(read, {{kTagPCvt, 1}, {kTagIter, 2}}, body));
    EXPECT_EQ(read.headerStamp, log.headerStamp);
    EXPECT_EQ(read.productStamp, kGuid);
    EXPECT_EQ(read.versionStamp.Guid2(), kGuid);
    EXPECT_EQ(read.iterations.Numbers(), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(read.iterations.Stamps().size(), 1u);
    EXPECT_EQ(read.fixups, log.fixups);
    EXPECT_EQ(read.overlayIterations.Numbers(), std::vector<int32_t>{8});

    // Dropping the last byte of the overlay set's stamp count is enough to fail the whole log.
    Bytes cut = body;
    cut.pop_back();
    EXPECT_FALSE(Decode(read, {{kTagPCvt, 1}, {kTagIter, 2}}, cut));
}

// The record `id` holding `object`: both readers over both forms, and every
// damaged word of the checked form.
template <class T>
void ExpectRecordCheck(uint32_t id, T& object, std::initializer_list<ArchiveTagVersion> versions)
{
    SCOPED_TRACE(id);
    const Bytes plain = Encode(object, versions);
    RecordBuffer buffer;
    ASSERT_TRUE(EncodeRecordBody(id, object, versions, buffer));
    const Bytes checked(buffer.Payload(), buffer.Payload() + buffer.PayloadLength());
    // The checked form is the plain body plus kRecordCheckSize bytes. The golden bytes below show
    // these as a CRC-32 word and the tag word.
    ASSERT_EQ(checked.size(), plain.size() + kRecordCheckSize);
    // What a reading gives, encoded again; nullopt when it fails.
    const auto read = [&](const Bytes& bytes, uint32_t as, bool earlierReader) -> std::optional<Bytes> {
        T read;
        const bool ok = earlierReader
            ? Decode(read, versions, bytes)
            : DecodeRecordBody(as, read, versions, bytes.data(), static_cast<uint32_t>(bytes.size()));
        return ok ? std::optional<Bytes>(Encode(read, versions)) : std::nullopt;
    };
    // A reader without the check takes the checked record for what it was;
    // this one reads a record without it as before.
    EXPECT_EQ(read(checked, id, true), plain);
    EXPECT_EQ(read(checked, id, false), plain);
    EXPECT_EQ(read(plain, id, false), plain);
    // Under another id the check does not hold.
    EXPECT_EQ(read(checked, kProductStampId, false), std::nullopt);
    // Every word at every byte: refused, or the record as written (the tag
    // damaged: read as one without its check, whose body is sound).
    size_t refused = 0;
    // Each start byte and each of five XOR patterns gives one damaged copy. Patterns apply
    // little-endian, so 0x100 changes only byte at + 1, and 0x00010001 changes bytes at and at +
    // 2.
    for (size_t at = 0; at + 4 <= checked.size(); ++at) {
        for (const uint32_t flip : {1u, 0x100u, 0x80000000u, 0xFFFFFFFFu, 0x00010001u}) {
            Bytes damaged = checked;
            for (size_t b = 0; b < 4; ++b)
                damaged[at + b] ^= static_cast<uint8_t>(flip >> (8 * b));
            const std::optional<Bytes> seen = read(damaged, id, false);
            EXPECT_TRUE(!seen || *seen == plain) << "word at " << at << " ^ " << flip;
            refused += seen ? 0 : 1;
        }
    }
    // At least one copy must be refused; a reader that ignored the check would pass the loop
    // above.
    EXPECT_GT(refused, 0u);
}

// The record check (ReservedRecords.h): golden bytes, and each kind of
// record through ExpectRecordCheck.
TEST(RecordCheck, GoldenBytesBothFormsAndEveryDamagedWord)
{
    // A fix-up map as DiskCon writes it: the body, the CRC-32 of the id
    // (06 00 FF FF) and the body, then "RCRC".
    FixupMap map;
    map.SetBucketCount(90000);
    map.Entries()[0x200] = {Fixup::kDeleted, 0, 0};
    map.Entries()[0x100] = {7, 2, 1000};
    RecordBuffer written;
    ASSERT_TRUE(EncodeRecordBody(kFixupRecordId, map, {{kTagFxup, 1}}, written));
    EXPECT_EQ(Bytes(written.Payload(), written.Payload() + written.PayloadLength()),
        Hex("0D 02 00010000 07000000 02000000 E8030000 00020000 FFFFFFFF 00000000 00000000 431C74CD "
            "52435243"));

    // The same stamped set is checked under both the iteration id and the overlay id, and the log
    // reuses the golden fix-up map.
    IterationSet iterations = SetOf({1, 2, 3, 9});
    iterations.AddIteration(10, 0x1234);
    VersionStamp version(kGuid, GUID{}, CoreString("text"));
    ExtentStamp extent;
    extent.setGuid = kGuid;
    extent.index = 1;
    extent.count = 2;
    IterationLog log;
    log.productStamp = kGuid;
    log.iterations = SetOf({4, 5});
    log.fixups = map;
    ExpectRecordCheck(kIterationRecordId, iterations, {{kTagIter, 2}});
    ExpectRecordCheck(kOverlayIterationsId, iterations, {{kTagIter, 2}});
    ExpectRecordCheck(kVersionStampId, version, {});
    ExpectRecordCheck(kExtentStampId, extent, {});
    ExpectRecordCheck(kFixupRecordId, map, {{kTagFxup, 1}});
    ExpectRecordCheck(kIterationLogId, log, {{kTagPCvt, 1}, {kTagIter, 2}});
}
} // namespace
