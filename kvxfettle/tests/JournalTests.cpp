#include "TestFiles.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/Journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

#include <random>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

class JournalCodec : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string path = dir.File("client_test.dat.jrnl");
};

TEST_F(JournalCodec, WritesTheDocumentedBytesAndSum)
{
    PendingWrites pending;
    pending.Merge(0x400, "ABCD", 4);
    uint32_t marker = 0;
    ASSERT_EQ(Journal::Write(path, 0x1000, pending, marker), kDiskOk);
    EXPECT_EQ(ReadAll(path), kAbcdCheckedJournal);
    EXPECT_EQ(marker, kAbcdCheckedMarker);
    EXPECT_EQ(WithCheckRecord(kAbcdJournal), kAbcdCheckedJournal);

    // An empty batch: the logical size (8 zero bytes) and the check record
    // (the CRC-32 of 8 zero bytes is 0x6522DF69), summing to 3487.
    ASSERT_EQ(Journal::Write(path, 0, PendingWrites(), marker), kDiskOk);
    EXPECT_EQ(ReadAll(path),
        Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x69, 0xDF, 0x22, 0x65, 'J', 'R', 'N', 'L', 'C', 'R', 'C',
            '1'}));
    EXPECT_EQ(marker, 3487u);
}

TEST_F(JournalCodec, WritesRecordsInOffsetOrderAndSumsLargeRanges)
{
    PendingWrites pending;
    Bytes big(200000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 31);
    pending.Merge(5000, big.data(), static_cast<uint32_t>(big.size()));
    pending.Merge(10, "xy", 2);
    uint32_t marker = 0;
    ASSERT_EQ(Journal::Write(path, 0x123456789ull, pending, marker), kDiskOk);

    Bytes expected;
    AppendLe64(expected, 0x123456789ull);
    AppendLe32(expected, 2);
    AppendLe32(expected, 0);
    AppendLe64(expected, 10);
    expected.push_back('x');
    expected.push_back('y');
    AppendLe32(expected, static_cast<uint32_t>(big.size()));
    AppendLe32(expected, 0);
    AppendLe64(expected, 5000);
    expected.insert(expected.end(), big.begin(), big.end());
    expected = WithCheckRecord(expected);
    EXPECT_EQ(ReadAll(path), expected);
    EXPECT_EQ(marker, JournalMarkerOf(expected));
}

// The journal as this program writes it, and as an earlier version wrote
// it (no check record: read with the marker's sum alone).
TEST_F(JournalCodec, ReadsTheDocumentedJournalWithAndWithoutItsCheckRecord)
{
    for (const auto& [journal, marker] :
        {std::pair{kAbcdCheckedJournal, kAbcdCheckedMarker}, std::pair{kAbcdJournal, kAbcdMarker}}) {
        SCOPED_TRACE(journal.size());
        WriteAll(path, journal);
        PendingWrites pending;
        uint64_t logicalSize = 0;
        ASSERT_EQ(Journal::Read(path, marker, pending, logicalSize), kDiskOk);
        EXPECT_EQ(logicalSize, 0x1000u);
        ASSERT_EQ(pending.RangeCount(), 1u);
        EXPECT_EQ(pending.Ranges().at(0x400), Bytes({'A', 'B', 'C', 'D'}));
        EXPECT_EQ(pending.ByteCount(), kAbcdJournal.size()); // the check record is no range
    }
}

// Every 32-bit word of a journal damaged, with values that keep the marker's
// sum (the marker given is the damaged bytes' own): the check word refuses
// each one. The one exception is the check record's tag: a journal without
// it reads as an earlier version's, and its ranges are the sound ones.
TEST_F(JournalCodec, EveryDamagedWordIsRefusedWhateverTheSumSays)
{
    PendingWrites sound;
    sound.Merge(0x400, "ABCDEFGH", 8);
    sound.Merge(0x1F8, "xyz!", 4);
    uint32_t marker = 0;
    ASSERT_EQ(Journal::Write(path, 0x2000, sound, marker), kDiskOk);
    const Bytes journal = ReadAll(path);
    const uint32_t values[] = {0, 1, 0x0A, 0x18, 0x140, 0x400, 0x1FFC, 0x2000, 0x7FFFFFFF, 0xFFFFFFFF};
    std::mt19937 random(4242);
    int refused = 0;
    for (size_t at = 0; at + 4 <= journal.size(); at += 4) {
        for (size_t k = 0; k < std::size(values) + 4; ++k) {
            Bytes damaged = journal;
            const uint32_t value = k < std::size(values) ? values[k] : static_cast<uint32_t>(random());
            PutLe32(damaged, at, value);
            if (damaged == journal)
                continue;
            SCOPED_TRACE("word at " + std::to_string(at) + " = " + std::to_string(value));
            WriteAll(path, damaged);
            PendingWrites pending;
            uint64_t logicalSize = 0;
            const int32_t rc = Journal::Read(path, JournalMarkerOf(damaged), pending, logicalSize);
            const bool tag = at >= journal.size() - 8;
            if (rc == kDiskOk) {
                EXPECT_TRUE(tag) << "a damaged journal replayed";
                EXPECT_EQ(pending.Ranges(), sound.Ranges());
            } else {
                EXPECT_EQ(rc, kJournalErrBadJournal);
                EXPECT_TRUE(pending.Empty());
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, 100);
}

TEST_F(JournalCodec, ZeroLengthRecordIsSummedAndIgnored)
{
    Bytes journal;
    AppendLe64(journal, 0x2000);
    AppendLe32(journal, 0); // a record of no bytes
    AppendLe32(journal, 0);
    AppendLe64(journal, 0x700);
    AppendLe32(journal, 2);
    AppendLe32(journal, 0);
    AppendLe64(journal, 0x800);
    journal.push_back('h');
    journal.push_back('i');
    WriteAll(path, journal);

    PendingWrites pending;
    uint64_t logicalSize = 0;
    // A sum over the records without the empty one's head must not match.
    Bytes withoutEmpty(journal.begin(), journal.begin() + 8);
    withoutEmpty.insert(withoutEmpty.end(), journal.begin() + 24, journal.end());
    EXPECT_EQ(
        Journal::Read(path, JournalMarkerOf(withoutEmpty), pending, logicalSize), kJournalErrBadJournal);

    ASSERT_EQ(Journal::Read(path, JournalMarkerOf(journal), pending, logicalSize), kDiskOk);
    ASSERT_EQ(pending.RangeCount(), 1u);
    EXPECT_EQ(pending.Ranges().at(0x800), Bytes({'h', 'i'}));
}

TEST_F(JournalCodec, LogicalSizeWithTopBitKeepsItsLowHalf)
{
    Bytes journal;
    AppendLe64(journal, 0x8000000100003000ull);
    WriteAll(path, journal);
    PendingWrites pending;
    uint64_t logicalSize = 0;
    ASSERT_EQ(Journal::Read(path, JournalMarkerOf(journal), pending, logicalSize), kDiskOk);
    EXPECT_EQ(logicalSize, 0x3000u);
}

TEST_F(JournalCodec, RefusesDamagedJournals)
{
    struct Case {
        const char* name;
        Bytes journal;
    };
    Bytes longer = kAbcdJournal;
    longer.push_back(0);
    Bytes hugeLength = kAbcdJournal;
    PutLe32(hugeLength, 8, 0xFFFFFFF0u); // more bytes than the journal has
    Bytes pastFourGiB = kAbcdJournal;
    PutLe32(pastFourGiB, 16, 0xFFFFFFFEu); // 4 bytes at 4 GiB - 2
    Bytes aboveFourGiB = kAbcdJournal;
    PutLe32(aboveFourGiB, 0, 1);
    PutLe32(aboveFourGiB, 4, 1); // logical size 4 GiB + 1: no dat is that long
    Bytes pastLogicalSize = kAbcdJournal;
    PutLe32(pastLogicalSize, 16, 0x0FFD); // "ABCD" ends 1 byte past the logical size 0x1000
    const Case cases[] = {
        {"logical size above 4 GiB", aboveFourGiB},
        {"record past the logical size", pastLogicalSize},
        {"one byte too long", longer},
        {"one byte too short", Bytes(kAbcdJournal.begin(), kAbcdJournal.end() - 1)},
        {"shorter than the size field", Bytes(kAbcdJournal.begin(), kAbcdJournal.begin() + 7)},
        {"record head cut short", Bytes(kAbcdJournal.begin(), kAbcdJournal.begin() + 20)},
        {"length beyond the journal", hugeLength},
        {"record past 4 GiB", pastFourGiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(path, c.journal);
        PendingWrites pending;
        uint64_t logicalSize = 77;
        EXPECT_EQ(
            Journal::Read(path, JournalMarkerOf(c.journal), pending, logicalSize), kJournalErrBadJournal);
        EXPECT_TRUE(pending.Empty());
        EXPECT_EQ(logicalSize, 77u);
    }
    // Sound bytes, wrong marker.
    WriteAll(path, kAbcdJournal);
    PendingWrites pending;
    uint64_t logicalSize = 0;
    EXPECT_EQ(Journal::Read(path, kAbcdMarker + 1, pending, logicalSize), kJournalErrBadJournal);
    EXPECT_TRUE(pending.Empty());
}

TEST_F(JournalCodec, AcceptsARecordEndingAtALogicalSizeOf4GiB)
{
    Bytes journal = kAbcdJournal;
    PutLe32(journal, 0, 0);
    PutLe32(journal, 4, 1); // 4 GiB
    PutLe32(journal, 16, 0xFFFFFFFCu); // the last 4 bytes
    WriteAll(path, journal);
    PendingWrites pending;
    uint64_t logicalSize = 0;
    ASSERT_EQ(Journal::Read(path, JournalMarkerOf(journal), pending, logicalSize), kDiskOk);
    EXPECT_EQ(logicalSize, uint64_t{1} << 32);
    EXPECT_EQ(pending.Ranges().at(0xFFFFFFFCu), Bytes({'A', 'B', 'C', 'D'}));
}

// The running sum one byte at a time, straight from its description: the
// reference the library's routine must equal.
void ReferenceSum(ChecksumState& state, const uint8_t* bytes, size_t count)
{
    uint32_t r = state.r;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = bytes[i] ^ (r >> 8);
        state.sum += c;
        r = ((c + r) * state.c1 + state.c2) % 65536;
    }
    state.r = static_cast<uint16_t>(r);
}

TEST(JournalChecksum, EqualsTheByteLoopForEveryLengthAndSplit)
{
    std::mt19937 random(0xC0FFEE);
    Bytes bytes(4096);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    for (size_t length = 0; length <= bytes.size(); ++length) {
        ChecksumState expected = Journal::ChecksumSeed();
        ReferenceSum(expected, bytes.data(), length);
        const uint32_t split = length == 0 ? 0 : static_cast<uint32_t>(random() % (length + 1));
        ChecksumState actual = Journal::ChecksumSeed();
        ChecksumUpdate(actual, bytes.data(), split);
        ChecksumUpdate(actual, bytes.data() + split, static_cast<uint32_t>(length - split));
        ASSERT_EQ(actual.sum, expected.sum) << "length " << length << ", split " << split;
        ASSERT_EQ(actual.r, expected.r) << "length " << length << ", split " << split;
    }
    // Other constants, and the known journal sums.
    ChecksumState other{1, 65535, 65535, 0xFFFFFFF0u};
    ChecksumState reference = other;
    ChecksumUpdate(other, bytes.data(), 4096);
    ReferenceSum(reference, bytes.data(), 4096);
    EXPECT_EQ(other.sum, reference.sum);
    EXPECT_EQ(other.r, reference.r);
    EXPECT_EQ(JournalMarkerOf(Bytes(8, 0)), 1156u);
    EXPECT_EQ(JournalMarkerOf(kAbcdJournal), kAbcdMarker);
}

TEST_F(JournalCodec, MissingAndUnopenableJournals)
{
    PendingWrites pending;
    uint64_t logicalSize = 0;
    EXPECT_EQ(Journal::Read(path, kAbcdMarker, pending, logicalSize), kJournalErrMissing);

    // Held exclusively by a writer: the reader cannot share it.
    WriteAll(path, kAbcdJournal);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(Journal::Read(path, kAbcdMarker, pending, logicalSize), kJournalErrCannotOpen);
    ::close(fd);
    EXPECT_EQ(Journal::Read(path, kAbcdMarker, pending, logicalSize), kDiskOk);
}

TEST_F(JournalCodec, WriteFailsCleanlyWhenTheJournalCannotBeCreated)
{
    // A folder that holds a file where the journal goes: an empty one would
    // be removed as anything else planted at the name is.
    std::filesystem::create_directory(path);
    std::ofstream(path + "/kept") << "x";
    PendingWrites pending;
    pending.Merge(0, "x", 1);
    uint32_t marker = 99;
    EXPECT_EQ(Journal::Write(path, 1, pending, marker), kDiskErrOpen);
    EXPECT_EQ(marker, 99u);
}

} // namespace
