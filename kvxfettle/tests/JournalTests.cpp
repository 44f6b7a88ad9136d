#include "TestFiles.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/Journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxtest;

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
    EXPECT_EQ(ReadAll(path), kAbcdJournal);
    EXPECT_EQ(marker, kAbcdMarker);

    // An empty batch: only the logical size, 8 zero bytes summing to 1156.
    ASSERT_EQ(Journal::Write(path, 0, PendingWrites(), marker), kDiskOk);
    EXPECT_EQ(ReadAll(path), Bytes(8, 0));
    EXPECT_EQ(marker, 1156u);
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
    EXPECT_EQ(ReadAll(path), expected);
    EXPECT_EQ(marker, JournalMarkerOf(expected));
}

TEST_F(JournalCodec, ReadsTheDocumentedJournal)
{
    WriteAll(path, kAbcdJournal);
    PendingWrites pending;
    uint64_t logicalSize = 0;
    ASSERT_EQ(Journal::Read(path, kAbcdMarker, pending, logicalSize), kDiskOk);
    EXPECT_EQ(logicalSize, 0x1000u);
    ASSERT_EQ(pending.RangeCount(), 1u);
    EXPECT_EQ(pending.Ranges().at(0x400), Bytes({'A', 'B', 'C', 'D'}));
    EXPECT_EQ(pending.ByteCount(), kAbcdJournal.size());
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
    const Case cases[] = {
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
    std::filesystem::create_directory(path); // a folder where the journal goes
    PendingWrites pending;
    pending.Merge(0, "x", 1);
    uint32_t marker = 99;
    EXPECT_EQ(Journal::Write(path, 1, pending, marker), kDiskErrOpen);
    EXPECT_EQ(marker, 99u);
}

} // namespace
