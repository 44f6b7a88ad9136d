/*
 * Tests JournaledFile, which holds writes below the committed end in a pending batch that ReadAt
 * sees, and commits the batch on a forced Flush or on an unforced one once NeedsFlush holds. A
 * commit writes and syncs a journal, sets a non-zero marker in the dat's header at kMarkerAt,
 * applies each range, clears the marker and leaves no journal behind. Opening a dat whose marker
 * is set replays a sound journal when writable, or refuses with kDiskErrPending and leaves both
 * files untouched; a read-only opening shows the batch without writing. Bytes past the committed
 * end and in space marked unreferenced go to the file directly. Failpoint hooks record the files'
 * state in globals while a commit runs.
 */
#include "TestFiles.h"

#include "JournalFailpoint.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/JournaledFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <cstring>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr uint32_t kWritableJournaled = kDatOpenWritable | kDatOpenJournaled;
constexpr uint32_t kReadOnlyJournaled = kDatOpenReadOnly | kDatOpenJournaled;
// The header starts at byte 320 (see the prologue test) and the marker is its word at 0x2C, so 320
// + 0x2C = 364.
constexpr uint32_t kMarkerAt = 364;

// Reads bytes of a file through a plain descriptor of its own, while the
// file under test may hold it open.
Bytes Peek(const std::string& path, off_t at, size_t count)
{
    // A descriptor of its own sees only what is on disk, never the pending batch the JournaledFile
    // holds in memory.
    Bytes out(count);
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? ::pread(fd, out.data(), count, at) : -1;
    if (fd >= 0)
        ::close(fd);
    // A failed open or pread (-1) and an empty read both give an empty result; a short read keeps
    // only the bytes read.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

class JournaledFileTest : public ::testing::Test {
protected:
    ScratchDir dir;
    // Each test gets a fresh scratch folder, so no dat or journal is carried over from another
    // test.
    std::string dat = dir.File("client_test.dat");
    std::string journal = dat + ".jrnl";

    // A dat whose header says the "ABCD" journal is pending, with that journal
    // beside it (its last byte XORed with `corrupt`) or without it.
    Bytes LayOutPendingDat(bool withJournal, uint8_t corrupt)
    {
        // The header carries the marker of the "ABCD" journal, so the dat reads as pending whether
        // or not the journal is there.
        const Bytes dat0 = MakeDat(0x1000, kAbcdMarker);
        WriteAll(dat, dat0);
        // The cases of one test share these paths, so a journal left by an earlier case is removed
        // first.
        std::filesystem::remove(journal);
        if (withJournal)
            WriteAll(journal, Corrupted(corrupt));
        return dat0;
    }

    static Bytes Corrupted(uint8_t corrupt)
    {
        Bytes bytes = kAbcdJournal;
        // A `corrupt` of 0 leaves the journal sound; any other value changes its last byte.
        bytes.back() ^= corrupt;
        return bytes;
    }

    Bytes Read(JournaledFile& file, uint32_t offset, uint32_t length, int32_t expect = kDiskOk)
    {
        // Filling with 0xCC shows any byte the read failed to fill, which a zero fill could hide
        // where zeros are expected.
        Bytes out(length, 0xCC);
        EXPECT_EQ(file.ReadAt(out.data(), length, offset), expect);
        return out;
    }
};

TEST_F(JournaledFileTest, WritesStayPendingUntilAForcedFlush)
{
    const Bytes before = MakeDat(0x2000);
    WriteAll(dat, before);
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    ASSERT_EQ(file.WriteAt("hello", 5, 0x1000), kDiskOk);
    EXPECT_EQ(Read(file, 0x1000, 5), Bytes({'h', 'e', 'l', 'l', 'o'}));
    // An unforced flush below the threshold leaves the dat byte for byte as it was.
    EXPECT_EQ(file.Flush(false), kDiskOk); // below the threshold: nothing moves
    EXPECT_EQ(ReadAll(dat), before);
    EXPECT_EQ(file.Pending().RangeCount(), 1u);

    ASSERT_EQ(file.Flush(true), kDiskOk);
    EXPECT_TRUE(file.Pending().Empty());
    // The byte count still holds 8 once the batch is empty: the journal's logical-size field is
    // counted in every batch (compare 8 + 16 + 0x10 below).
    EXPECT_EQ(file.Pending().ByteCount(), 8u);
    EXPECT_FALSE(Exists(journal));
    Bytes after = before;
    std::memcpy(after.data() + 0x1000, "hello", 5);
    EXPECT_EQ(ReadAll(dat), after);
    EXPECT_EQ(file.Close(), kDiskOk);
    // A second Close finds nothing open and returns kDiskErrClose.
    EXPECT_EQ(file.Close(), kDiskErrClose);
}

TEST_F(JournaledFileTest, ForcedFlushWithNothingPendingWritesNoJournal)
{
    const Bytes before = MakeDat(0x2000);
    WriteAll(dat, before);
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    // With no ranges the commit sets no marker, so no journal is written and the dat keeps every
    // byte.
    EXPECT_EQ(file.Flush(true), kDiskOk);
    EXPECT_FALSE(Exists(journal));
    EXPECT_EQ(file.JournalMarker(), 0u);
    EXPECT_EQ(file.Close(), kDiskOk);
    EXPECT_EQ(ReadAll(dat), before);
}

TEST_F(JournaledFileTest, ReadsPastThePhysicalEndSeeZerosAndPendingWrites)
{
    WriteAll(dat, MakeDat(0x800));
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    // Reserving grows the logical size (0x800 + 0x1000 = 0x1800) but not the physical file.
    ASSERT_EQ(file.RawReserveBytes(0x1000), kDiskOk);
    EXPECT_EQ(file.LogicalSize(), 0x1800u);
    EXPECT_EQ(file.PhysicalSize(), 0x800u);
    ASSERT_EQ(file.WriteAt("xyz", 3, 0x900), kDiskOk);
    ASSERT_EQ(file.WriteAt("q", 1, 0x7FF), kDiskOk);

    // The read starts 0x10 bytes before the physical end: index 0xF is the 'q' at 0x7FF, index
    // 0x110 is 0x900, and every other byte past 0x800 reads as zero.
    const Bytes got = Read(file, 0x7F0, 0x200);
    Bytes expected = Slice(MakeDat(0x800), 0x7F0, 0x10);
    expected.resize(0x200, 0);
    expected[0xF] = 'q';
    std::memcpy(expected.data() + 0x110, "xyz", 3);
    EXPECT_EQ(got, expected);
    // 0x17FF + 2 = 0x1801 ends one byte past the logical size 0x1800.
    Read(file, 0x17FF, 2, kDiskErrRead); // past the logical size
    // An offset of 0xFFFFFFFF plus a length of 2 wraps in 32 bits, and the read must still be
    // refused.
    Read(file, 0xFFFFFFFF, 2, kDiskErrRead);

    // The commit grows the file to its logical size.
    ASSERT_EQ(file.Close(), kDiskOk);
    const Bytes onDisk = ReadAll(dat);
    ASSERT_EQ(onDisk.size(), 0x1800u);
    EXPECT_EQ(Slice(onDisk, 0x7F0, 0x200), expected);
}

TEST_F(JournaledFileTest, UnforcedFlushCommitsAtTenMegabytes)
{
    // The bytes overwrite the committed file, so all of them are journaled.
    constexpr uint32_t kTotal = 10u << 20;
    // The file already holds every offset written below, so all of them lie under the committed
    // end and enter the batch.
    WriteAll(dat, MakeDat(0x1000 + kTotal));
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    Bytes chunk(4096);
    // Stop exactly one record head short of the threshold: 8 + 16 + length.
    const uint32_t belowThreshold = static_cast<uint32_t>(JournaledFile::kJournalThreshold) - 8 - 16 - 1;
    for (uint32_t written = 0; written < belowThreshold;) {
        const uint32_t n = std::min<uint32_t>(4096, belowThreshold - written);
        // Each 4 KiB chunk is filled with its own index (written >> 12), so a byte read back tells
        // which chunk it came from.
        std::memset(chunk.data(), static_cast<int>(written >> 12), n);
        ASSERT_EQ(file.WriteAt(chunk.data(), n, 0x1000 + written), kDiskOk);
        written += n;
    }
    EXPECT_FALSE(file.NeedsFlush());
    EXPECT_EQ(file.Flush(false), kDiskOk);
    EXPECT_FALSE(file.Pending().Empty());
    ASSERT_EQ(file.WriteAt("!", 1, 0x1000 + belowThreshold), kDiskOk);
    // The contiguous writes merged into one range, so the count is 8 + 16 + (belowThreshold + 1),
    // exactly the threshold.
    EXPECT_EQ(file.Pending().ByteCount(), JournaledFile::kJournalThreshold);
    EXPECT_TRUE(file.NeedsFlush());
    ASSERT_EQ(file.Flush(false), kDiskOk);
    EXPECT_TRUE(file.Pending().Empty());
    // Peek reads the disk while the file is still open, showing that the unforced flush committed
    // the batch there and did not just keep it.
    const Bytes onDisk = Peek(dat, 0x1000 + belowThreshold - 1, 2);
    EXPECT_EQ(onDisk, Bytes({static_cast<uint8_t>((belowThreshold - 1) >> 12), '!'}));
    EXPECT_EQ(file.Close(), kDiskOk);
}

// The journal's size each time one has been written and synced.
std::string g_journalPath;
// The hook is given only the failpoint and a number, so the path it reads and the sizes it records
// live in globals.
std::vector<uint64_t> g_journalSizes;
void RecordJournalSize(JournalFailpoint point, uint32_t)
{
    if (point == JournalFailpoint::AfterJournalSync)
        g_journalSizes.push_back(ReadAll(g_journalPath).size());
}

TEST_F(JournaledFileTest, BytesPastTheCommittedEndBypassTheJournal)
{
    WriteAll(dat, MakeDat(0x1000));
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    EXPECT_EQ(file.CommittedEnd(), 0x1000u);
    // The logical size becomes 0x1000 + 0x900000 while the committed end stays at the old 0x1000.
    ASSERT_EQ(file.RawReserveBytes(0x900000), kDiskOk);
    // Straddling the committed end: the part below is journaled, the rest is
    // written once. Then far past it (more than the write-behind buffer, in
    // pieces that continue each other) and a write back inside it.
    const Bytes straddle(0x100, 0x5A);
    // The write covers 0xFF0 ... 0x10F0: 0x10 bytes below the committed end enter the batch and
    // 0xF0 go to the file.
    ASSERT_EQ(file.WriteAt(straddle.data(), 0x100, 0x1000 - 0x10), kDiskOk);
    Bytes big(0x800000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    for (uint32_t at = 0; at < big.size(); at += 0x10000)
        ASSERT_EQ(file.WriteAt(big.data() + at, 0x10000, 0x2000 + at), kDiskOk);
    const Bytes patch(0x20, 0xC3);
    ASSERT_EQ(file.WriteAt(patch.data(), 0x20, 0x3000), kDiskOk);
    // The patch at 0x3000 lies 0x1000 bytes into `big`, which starts at 0x2000, so the expected
    // bytes are patched there.
    std::copy(patch.begin(), patch.end(), big.begin() + 0x1000);
    // Only the 0x10 straddling bytes are pending: 8 for the logical size, 16 for the one record
    // head, 0x10 of data.
    EXPECT_EQ(file.Pending().ByteCount(), 8u + 16u + 0x10u);
    EXPECT_FALSE(file.NeedsFlush()); // 8 MiB and a little: below the threshold

    // Reads see every byte, wherever it is.
    Bytes seen(big.size());
    ASSERT_EQ(file.ReadAt(seen.data(), static_cast<uint32_t>(seen.size()), 0x2000), kDiskOk);
    EXPECT_TRUE(seen == big);
    Bytes edge(0x100);
    ASSERT_EQ(file.ReadAt(edge.data(), 0x100, 0x1000 - 0x10), kDiskOk);
    EXPECT_EQ(edge, straddle);

    g_journalPath = file.JournalPath();
    g_journalSizes.clear();
    SetJournalFailpointHook(RecordJournalSize);
    const int32_t rc = file.Flush(true);
    SetJournalFailpointHook(nullptr);
    ASSERT_EQ(rc, kDiskOk);
    // The journal held the logical size and the one journaled range only
    // (and its check record).
    EXPECT_EQ(g_journalSizes, (std::vector<uint64_t>{8 + 16 + 0x10 + 16}));
    // The commit moves the committed end up to the logical size.
    EXPECT_EQ(file.CommittedEnd(), 0x1000u + 0x900000u);
    ASSERT_EQ(file.Close(), kDiskOk);
    const Bytes onDisk = ReadAll(dat);
    ASSERT_EQ(onDisk.size(), 0x1000u + 0x900000u);
    EXPECT_EQ(Slice(onDisk, 0x1000 - 0x10, 0x100), straddle);
    EXPECT_TRUE(Slice(onDisk, 0x2000, big.size()) == big);
}

TEST_F(JournaledFileTest, BytesInSpaceNamedUnreferencedBypassTheJournalUntilTheCommit)
{
    WriteAll(dat, MakeDat(0x10000));
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    file.MarkUnreferenced(0x4000, 0x1000);
    // 0x4000 ... 0x5000 and 0x5000 ... 0x5800 touch, so one range 0x4000 ... 0x5800 is
    // unreferenced.
    file.MarkUnreferenced(0x5000, 0x800); // touches the first: one range
    const Bytes bytes(0x1810, 0x3C);
    // The write covers 0x3FF8 ... 0x5808, overhanging the unreferenced range by 8 bytes at each
    // end.
    ASSERT_EQ(file.WriteAt(bytes.data(), 0x1810, 0x3FF8), kDiskOk);
    // Journaled: the 8 bytes before the range and the 8 after it.
    EXPECT_EQ(file.Pending().RangeCount(), 2u);
    EXPECT_EQ(file.Pending().ByteCount(), 8u + 2 * (16u + 8u));
    Bytes seen(0x1810);
    ASSERT_EQ(file.ReadAt(seen.data(), 0x1810, 0x3FF8), kDiskOk);
    EXPECT_EQ(seen, bytes);
    ASSERT_EQ(file.Flush(true), kDiskOk);
    EXPECT_EQ(Slice(ReadAll(dat), 0x3FF8, 0x1810), bytes);
    // The commit ends the batch: the same bytes are journaled again.
    ASSERT_EQ(file.WriteAt(bytes.data(), 0x100, 0x4100), kDiskOk);
    EXPECT_EQ(file.Pending().ByteCount(), 8u + 16u + 0x100u);
    EXPECT_EQ(file.Close(), kDiskOk);
}

TEST_F(JournaledFileTest, TheWriteBehindRunKeepsWhatTheFileHoldsInAGap)
{
    WriteAll(dat, MakeDat(0x1000));
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    ASSERT_EQ(file.RawReserveBytes(0x100000), kDiskOk);
    constexpr uint32_t kRun = 0x40000;
    // Every write is copied over zeros, because reserved bytes never written read as zero both
    // through the file and on disk.
    Bytes expected(0x100000 + 0x1000, 0);
    auto write = [&](uint32_t offset, const Bytes& bytes) {
        ASSERT_EQ(file.WriteAt(bytes.data(), static_cast<uint32_t>(bytes.size()), offset), kDiskOk);
        std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
    };
    // F starts a run; a large write elsewhere sends F to the file and starts
    // another run, which a write then continues up to just before F.
    ASSERT_NO_FATAL_FAILURE(write(kRun + 0x200, Bytes(16, 0xF1)));
    ASSERT_NO_FATAL_FAILURE(write(kRun - 0x20000, Bytes(0x20000, 0x22)));
    ASSERT_NO_FATAL_FAILURE(write(kRun, Bytes(0x100, 0x33)));
    // Past a gap that holds F: the run takes the gap with F in it.
    ASSERT_NO_FATAL_FAILURE(write(kRun + 0x300, Bytes(0x10, 0x44)));
    // A small write behind the run goes out at once.
    ASSERT_NO_FATAL_FAILURE(write(0x2000, Bytes(0x40, 0x55)));
    Bytes seen(0x30000);
    // The span 0x20000 ... 0x50000 holds both runs, F and the gap around it, so any byte the run
    // lost in the gap shows here.
    ASSERT_EQ(file.ReadAt(seen.data(), 0x30000, kRun - 0x20000), kDiskOk);
    EXPECT_TRUE(seen == Slice(expected, kRun - 0x20000, 0x30000));
    ASSERT_EQ(file.Close(), kDiskOk);
    const Bytes onDisk = ReadAll(dat);
    EXPECT_TRUE(Slice(onDisk, 0x2000, 0x40) == Slice(expected, 0x2000, 0x40));
    EXPECT_TRUE(Slice(onDisk, kRun - 0x20000, 0x30000) == Slice(expected, kRun - 0x20000, 0x30000));
}

TEST_F(JournaledFileTest, BytesPastTheCommittedEndCountTowardsTheThreshold)
{
    WriteAll(dat, MakeDat(0x1000));
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    // The reserve makes the whole threshold's worth of bytes lie past the committed end, where
    // they bypass the batch.
    ASSERT_EQ(file.RawReserveBytes(JournaledFile::kJournalThreshold), kDiskOk);
    const Bytes chunk(0x10000, 0x77);
    uint32_t at = 0x1000;
    // The loop stops while one more chunk would reach the reserved end; that last chunk is written
    // below.
    for (; at + chunk.size() < 0x1000 + JournaledFile::kJournalThreshold; at += 0x10000)
        ASSERT_EQ(file.WriteAt(chunk.data(), 0x10000, at), kDiskOk);
    EXPECT_FALSE(file.NeedsFlush());
    ASSERT_EQ(file.WriteAt(chunk.data(), 0x10000, at), kDiskOk);
    // Bytes written past the committed end are in no journal, yet they are counted towards
    // NeedsFlush.
    EXPECT_TRUE(file.NeedsFlush());
    ASSERT_EQ(file.Flush(false), kDiskOk);
    EXPECT_FALSE(file.NeedsFlush());
    // The unforced flush committed, so the committed end reached the logical size 0x1000 +
    // kJournalThreshold.
    EXPECT_EQ(file.CommittedEnd(), 0x1000u + JournaledFile::kJournalThreshold);
    EXPECT_EQ(file.Close(), kDiskOk);
}

TEST_F(JournaledFileTest, JournalMarkerRules)
{
    WriteAll(dat, MakeDat(0x1000));
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    uint32_t marker = 99;
    ASSERT_EQ(file.ReadJournalMarker(marker), kDiskOk);
    EXPECT_EQ(marker, 0u);
    // The marker can only go from zero to non-zero or from non-zero to zero; setting zero over
    // zero is refused.
    EXPECT_EQ(file.SetJournalMarker(0), kDiskErrBadData); // zero to zero
    ASSERT_EQ(file.SetJournalMarker(0x1234), kDiskOk);
    EXPECT_EQ(Le32(Peek(dat, kMarkerAt, 4), 0), 0x1234u);
    EXPECT_EQ(file.SetJournalMarker(0x5678), kDiskErrBadData); // non-zero to non-zero

    // While a marker is pending the file refuses reads, writes, size changes
    // and flushes.
    Bytes buffer(4);
    EXPECT_EQ(file.ReadAt(buffer.data(), 4, 0), kDiskErrPending);
    EXPECT_EQ(file.WriteAt("x", 1, 0), kDiskErrPending);
    EXPECT_EQ(file.RawReserveBytes(10), kDiskErrPending);
    EXPECT_EQ(file.RawSetLogicalSize(0x5000), kDiskErrPending);
    // A flush while a marker is pending is refused with kJournalErrRefused, not kDiskErrPending.
    EXPECT_EQ(file.Flush(true), kJournalErrRefused);

    // The stored marker must be the one the file last read or wrote.
    {
        const int fd = ::open(dat.c_str(), O_WRONLY);
        const uint8_t other[4] = {9, 9, 0, 0};
        // Another writer puts 0x0909 (bytes 9, 9, 0, 0 little-endian) at the marker's place behind
        // the file's back.
        ASSERT_EQ(::pwrite(fd, other, 4, kMarkerAt), 4);
        ::close(fd);
    }
    // The clear is refused because the disk holds 0x0909, not the 0x1234 the file last wrote.
    EXPECT_EQ(file.SetJournalMarker(0), kDiskErrBadData);
    ASSERT_EQ(file.ReadJournalMarker(marker), kDiskOk);
    EXPECT_EQ(marker, 0x0909u);
    // Once the file has read 0x0909, clearing it to zero succeeds.
    ASSERT_EQ(file.SetJournalMarker(0), kDiskOk);
    EXPECT_EQ(Le32(Peek(dat, kMarkerAt, 4), 0), 0u);
    EXPECT_EQ(file.Close(), kDiskOk);
}

TEST_F(JournaledFileTest, HeaderWriteWithAnOldMarkerDoesNotChangeTheMarker)
{
    WriteAll(dat, MakeDat(0x1000));
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    // The 104-byte header at 320 covers 320 ... 424, so its word at 0x2C is the marker's place.
    Bytes header = Slice(MakeDat(0x1000), 320, 104);
    PutLe32(header, 0x30, 0xABCD); // header value
    PutLe32(header, 0x2C, 0x12345678); // a stale marker
    ASSERT_EQ(file.WriteAt(header.data(), 104, 320), kDiskOk);
    // Without the marker bytes being replaced, the commit would store the
    // stale value and its marker clear would then be refused.
    ASSERT_EQ(file.Flush(true), kDiskOk);
    const Bytes onDisk = ReadAll(dat);
    EXPECT_EQ(Le32(onDisk, kMarkerAt), 0u);
    EXPECT_EQ(Le32(onDisk, 320 + 0x30), 0xABCDu);
    ASSERT_EQ(file.Close(), kDiskOk);
    JournaledFile again;
    // The reopening succeeds only if no marker is left set in the header.
    EXPECT_EQ(again.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
}

// Records the marker bytes at 364 each time a range has been applied.
std::string g_peekPath;
std::vector<Bytes> g_markerWhileApplying;
void RecordMarker(JournalFailpoint point, uint32_t)
{
    if (point == JournalFailpoint::AfterRangeApplied)
        g_markerWhileApplying.push_back(Peek(g_peekPath, kMarkerAt, 4));
}

TEST_F(JournaledFileTest, RangeCoveringPartOfTheMarkerKeepsTheMarkerWhileApplying)
{
    WriteAll(dat, MakeDat(0x1000));
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    const uint8_t over[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The write overlaps the marker's first two bytes, 364 and 365.
    ASSERT_EQ(file.WriteAt(over, 4, 362), kDiskOk); // bytes 362..365
    ASSERT_EQ(file.WriteAt(over, 4, 0x800), kDiskOk);
    g_peekPath = dat;
    g_markerWhileApplying.clear();
    SetJournalFailpointHook(RecordMarker);
    const int32_t rc = file.Flush(true);
    SetJournalFailpointHook(nullptr);
    ASSERT_EQ(rc, kDiskOk);
    // The journal of this batch, built by hand, gives the marker.
    Bytes expectedJournal;
    AppendLe64(expectedJournal, 0x1000);
    for (uint32_t offset : {362u, 0x800u}) {
        AppendLe32(expectedJournal, 4);
        AppendLe32(expectedJournal, 0);
        AppendLe64(expectedJournal, offset);
        expectedJournal.insert(expectedJournal.end(), over, over + 4);
    }
    // The journal holds all four 0xEE bytes of the first range; only what lands in the dat at 364
    // and 365 is held back.
    const uint32_t marker = JournalMarkerOf(WithCheckRecord(expectedJournal));
    // One hook call per applied range, and the stored marker is the journal's own after each of
    // them.
    ASSERT_EQ(g_markerWhileApplying.size(), 2u);
    EXPECT_EQ(Le32(g_markerWhileApplying[0], 0), marker);
    EXPECT_EQ(Le32(g_markerWhileApplying[1], 0), marker);
    const Bytes onDisk = ReadAll(dat);
    // 362 and 363 took the written bytes, while 364 ... 367 hold the cleared marker, not 0xEE.
    EXPECT_EQ(Slice(onDisk, 362, 6), Bytes({0xEE, 0xEE, 0, 0, 0, 0}));
    EXPECT_EQ(file.Close(), kDiskOk);
}

TEST_F(JournaledFileTest, WritableOpenReplaysAPendingJournal)
{
    Bytes dat0 = MakeDat(0x1000, kAbcdMarker);
    WriteAll(dat, dat0);
    WriteAll(journal, kAbcdJournal);
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    EXPECT_FALSE(Exists(journal));
    // After a replay the marker is cleared and the journal deleted before Open returns.
    EXPECT_EQ(file.JournalMarker(), 0u);
    EXPECT_EQ(Read(file, 0x400, 4), Bytes({'A', 'B', 'C', 'D'}));
    ASSERT_EQ(file.Close(), kDiskOk);
    Bytes expected = dat0;
    // The replay writes "ABCD" at 0x400 and leaves the marker at zero; every other byte of the dat
    // stays as it was.
    PutLe32(expected, kMarkerAt, 0);
    std::memcpy(expected.data() + 0x400, "ABCD", 4);
    EXPECT_EQ(ReadAll(dat), expected);
}

TEST_F(JournaledFileTest, WritableOpenRefusesAJournalItCannotReplay)
{
    struct Case {
        const char* name;
        bool journalPresent;
        uint8_t corruptByte; // XORed into the journal's last byte
    };
    const Case cases[] = {{"journal missing", false, 0}, {"sum differs", true, 0x01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes dat0 = LayOutPendingDat(c.journalPresent, c.corruptByte);
        JournaledFile file;
        // A missing journal and a journal whose sum is not the header's marker are refused alike,
        // with the dat and the journal left as they were.
        EXPECT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskErrPending);
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(ReadAll(dat), dat0);
        EXPECT_EQ(Exists(journal), c.journalPresent);
    }
}

TEST_F(JournaledFileTest, WritableOpenDeletesAStaleJournal)
{
    const Bytes dat0 = MakeDat(0x1000);
    WriteAll(dat, dat0);
    WriteAll(journal, kAbcdJournal);
    JournaledFile file;
    // The header's marker is zero, so the journal is not this dat's: it is deleted and none of its
    // bytes are applied.
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    EXPECT_FALSE(Exists(journal));
    EXPECT_EQ(Read(file, 0x400, 4), Slice(dat0, 0x400, 4));
    EXPECT_EQ(file.Close(), kDiskOk);
    EXPECT_EQ(ReadAll(dat), dat0);
}

TEST_F(JournaledFileTest, ReadOnlyOpenOfAPendingDat)
{
    struct Case {
        const char* name;
        bool journalPresent;
        uint8_t corruptByte;
        bool seesBatch;
    };
    const Case cases[] = {
        {"valid journal: reads the completed batch", true, 0, true},
        {"journal missing: reads the file as it is", false, 0, false},
        {"sum differs: reads the file as it is", true, 0x40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes dat0 = LayOutPendingDat(c.journalPresent, c.corruptByte);
        JournaledFile file;
        ASSERT_EQ(file.Open(U16(dat), nullptr, kReadOnlyJournaled), kDiskOk);
        const Bytes all = Read(file, 0, 0x1000);
        Bytes expected = dat0;
        if (c.seesBatch) {
            PutLe32(expected, kMarkerAt, 0);
            std::memcpy(expected.data() + 0x400, "ABCD", 4);
        }
        EXPECT_EQ(all, expected);
        // A read-only opening refuses writes with kDiskErrWrite, not with kDiskErrPending.
        EXPECT_EQ(file.WriteAt("x", 1, 0), kDiskErrWrite);
        EXPECT_EQ(file.Flush(true), kJournalErrRefused);
        EXPECT_EQ(file.Close(), kDiskOk);
        // Nothing on disk changed, and the journal is left for a writer.
        EXPECT_EQ(ReadAll(dat), dat0);
        EXPECT_EQ(Exists(journal), c.journalPresent);
        if (c.journalPresent) {
            EXPECT_EQ(ReadAll(journal), Corrupted(c.corruptByte));
        }
    }
}

TEST_F(JournaledFileTest, FailedJournalWriteKeepsTheBatchForAnotherTry)
{
    const Bytes dat0 = MakeDat(0x1000);
    WriteAll(dat, dat0);
    JournaledFile file;
    ASSERT_EQ(file.Open(U16(dat), nullptr, kWritableJournaled), kDiskOk);
    ASSERT_EQ(file.WriteAt("data", 4, 0x500), kDiskOk);
    // A folder holding a file where the journal goes (an empty one is
    // removed as anything else planted at the name is).
    std::filesystem::create_directory(journal);
    // The folder and the file inside it keep the journal from being created at that name.
    std::ofstream(journal + "/kept") << "x";
    EXPECT_EQ(file.Flush(true), kDiskErrOpen);
    // The failed journal write set no marker, so the dat is untouched and the batch stays pending
    // for the next flush.
    EXPECT_EQ(file.JournalMarker(), 0u);
    EXPECT_EQ(ReadAll(dat), dat0);
    EXPECT_EQ(file.Pending().RangeCount(), 1u);

    std::filesystem::remove_all(journal);
    // With the obstacle gone, the same pending batch commits on a second try.
    ASSERT_EQ(file.Flush(true), kDiskOk);
    EXPECT_EQ(Slice(ReadAll(dat), 0x500, 4), Bytes({'d', 'a', 't', 'a'}));
    EXPECT_EQ(file.Close(), kDiskOk);
}

TEST_F(JournaledFileTest, PrologueIsWrittenOnCreateAndReadOnOpen)
{
    Bytes prologue(424, 0);
    // Words at 320 and 328 fall in the header, which runs from 320 to the prologue's end at 424.
    PutLe32(prologue, 320, 0x5442);
    PutLe32(prologue, 328, 0x2000);
    JournaledFile created;
    ASSERT_EQ(created.Open(U16(dat), prologue.data(), kDatOpenCreate | kWritableJournaled), kDiskOk);
    EXPECT_EQ(ReadAll(dat), prologue);
    ASSERT_EQ(created.RawSetLogicalSize(0x2000), kDiskOk);
    // The write fills the last three bytes, 0x1FFD ... 0x1FFF, of the new logical size.
    ASSERT_EQ(created.WriteAt("end", 3, 0x1FFD), kDiskOk);
    ASSERT_EQ(created.Close(), kDiskOk);
    EXPECT_EQ(ReadAll(dat).size(), 0x2000u);

    // The 0xFF fill shows that Open overwrote all 424 bytes with the prologue read from the file.
    Bytes readBack(424, 0xFF);
    JournaledFile opened;
    ASSERT_EQ(opened.Open(U16(dat), readBack.data(), kReadOnlyJournaled), kDiskOk);
    EXPECT_EQ(readBack, prologue);
    EXPECT_EQ(opened.Close(), kDiskOk);
}

TEST_F(JournaledFileTest, ShortFileRepairAndChecks)
{
    // A file of 0x1000 bytes whose header claims `claimed` bytes. The repair
    // (flag 0x800) adds at most kMaxRepairBytes: a file size word that
    // claims more is refused as without the flag, so no word read from the
    // file grows it by more than a constant (0x7FFFFFF0 grew a 4 KiB file to
    // 2 GB).
    constexpr uint32_t kShort = 0x1000;
    // The largest file size a repair accepts; the boundary cases take kShort + 1 and kLimit, and
    // kLimit + 1 is refused.
    constexpr uint32_t kLimit = kShort + JournaledFile::kMaxRepairBytes;
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t freeHead;
        int32_t result;
        uint64_t sizeAfter;
        // The file size the header claims, 0x3000 unless a case gives its own.
        uint32_t claimed = 0x3000;
    };
    const Case cases[] = {
        {"repair grows the file", kDatOpenWritable | kDatOpenRepairShort, 1024, kDiskOk, 0x3000},
        {"repaired through the journaled file too", kWritableJournaled | kDatOpenRepairShort, 1024, kDiskOk,
            0x3000},
        {"a tail of one byte", kDatOpenWritable | kDatOpenRepairShort, 1024, kDiskOk, kShort + 1, kShort + 1},
        {"a tail at the limit", kDatOpenWritable | kDatOpenRepairShort, 1024, kDiskOk, kLimit, kLimit},
        {"a tail past the limit", kDatOpenWritable | kDatOpenRepairShort, 1024, kDiskErrShortFile, kShort,
            kLimit + 1},
        {"a tail past the limit, journaled", kWritableJournaled | kDatOpenRepairShort, 1024,
            kDiskErrShortFile, kShort, kLimit + 4},
        {"a file size of 2 GiB", kDatOpenWritable | kDatOpenRepairShort, 1024, kDiskErrShortFile, kShort,
            0x7FFFFFF0},
        {"a file size near 4 GiB", kWritableJournaled | kDatOpenRepairShort, 1024, kDiskErrShortFile, kShort,
            0xFFFFFFFF},
        {"read-only is not repaired", kDatOpenReadOnly | kDatOpenRepairShort, 1024, kDiskErrShortFile,
            kShort},
        {"free head past the end is not repaired", kDatOpenWritable | kDatOpenRepairShort, kShort,
            kDiskErrShortFile, kShort},
        {"sequential build may not write", kDatOpenWritable | kDatOpenSequentialBuild, 1024,
            kDiskErrShortFile, kShort},
        {"sequential build may read", kDatOpenReadOnly | kDatOpenSequentialBuild, 1024, kDiskOk, kShort},
        {"no check without those flags", kDatOpenWritable, 1024, kDiskOk, kShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes short0 = MakeDat(0x3000);
        // A full 0x3000-byte dat is cut to 0x1000, so the header claims bytes the file no longer
        // has.
        short0.resize(kShort);
        PutLe32(short0, 320 + 0x08, c.claimed);
        // A free head of 1024 lies inside the short file, while kShort lies at its very end.
        PutLe32(short0, 320 + 0x14, c.freeHead);
        WriteAll(dat, short0);
        JournaledFile file;
        EXPECT_EQ(file.Open(U16(dat), nullptr, c.flags), c.result);
        EXPECT_EQ(file.IsOpen(), c.result == kDiskOk);
        if (file.IsOpen()) {
            EXPECT_EQ(file.Close(), kDiskOk);
        }
        const Bytes after = ReadAll(dat);
        ASSERT_EQ(after.size(), c.sizeAfter);
        // A repair only appends: the first kShort bytes are unchanged in every case.
        EXPECT_EQ(Slice(after, 0, kShort), short0);
        if (c.sizeAfter > kShort) {
            // The tail a repair adds is zeros, checked through its last byte.
            EXPECT_EQ(after.back(), 0);
        }
    }
}

} // namespace
