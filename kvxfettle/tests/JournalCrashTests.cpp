// Crash tests of the commit sequence: a child process commits a batch and is
// killed with SIGKILL at a failpoint; the parent then checks that the dat
// holds exactly the state before the batch or exactly the state after it.

#include "TestFiles.h"

#include "JournalFailpoint.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/JournaledFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr uint32_t kDatSize = 0x10000;
constexpr uint32_t kRangesInBatch = 4;

// One batch of a block file's kind: a header rewrite that carries a stale
// marker, a grown file, writes that merge into four journaled ranges, and
// bytes past the old end, which bypass the journal.
int32_t RunBatch(JournaledFile& file)
{
    int32_t rc = file.RawReserveBytes(0x4000);
    Bytes header = MakeDat(kDatSize);
    header = Bytes(header.begin() + 320, header.begin() + 424);
    PutLe32(header, 0x08, kDatSize + 0x4000); // file size
    PutLe32(header, 0x2C, 0xDEADBEEF); // a stale marker
    PutLe32(header, 0x30, 0x600D); // header value
    if (rc == kDiskOk)
        rc = file.WriteAt(header.data(), 104, 320);
    Bytes block(5000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(0xA0 + i % 50);
    if (rc == kDiskOk)
        rc = file.WriteAt(block.data(), 100, 2000);
    if (rc == kDiskOk)
        rc = file.WriteAt(block.data(), 3000, 10000);
    if (rc == kDiskOk)
        rc = file.WriteAt(block.data() + 100, 2000, 13000); // joins [10000, 15000)
    if (rc == kDiskOk)
        rc = file.WriteAt("!", 1, 30000);
    if (rc == kDiskOk)
        rc = file.WriteAt(block.data(), 4000, kDatSize + 0x100); // past the old end
    return rc;
}

JournalFailpoint g_killPoint;
uint32_t g_killCount;

void KillHere(JournalFailpoint point, uint32_t count)
{
    if (point == g_killPoint && count == g_killCount)
        ::raise(SIGKILL);
}

struct CrashCase {
    const char* name;
    JournalFailpoint point;
    uint32_t count;
    bool expectAfter; // the state the failpoint must give
    bool markerPending; // what the crash leaves in the header
    bool journalWritten; // and beside it
};

void PrintTo(const CrashCase& c, std::ostream* os)
{
    *os << c.name << "/" << c.count;
}

class JournalCrash : public ::testing::TestWithParam<CrashCase> {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new ScratchDir();
        s_before = new Bytes(MakeDat(kDatSize));
        // "After" comes from the same batch committed without a crash.
        const std::string path = s_dir->File("uncrashed.dat");
        WriteAll(path, *s_before);
        JournaledFile file;
        ASSERT_EQ(file.Open(U16(path), nullptr, kDatOpenWritable | kDatOpenJournaled), kDiskOk);
        ASSERT_EQ(RunBatch(file), kDiskOk);
        ASSERT_EQ(file.Pending().RangeCount(), kRangesInBatch);
        ASSERT_EQ(file.Close(), kDiskOk);
        s_after = new Bytes(ReadAll(path));
    }

    static void TearDownTestSuite()
    {
        delete s_after;
        delete s_before;
        delete s_dir;
    }

    static ScratchDir* s_dir;
    static Bytes* s_before;
    static Bytes* s_after;
};

ScratchDir* JournalCrash::s_dir = nullptr;
Bytes* JournalCrash::s_before = nullptr;
Bytes* JournalCrash::s_after = nullptr;

TEST_P(JournalCrash, LeavesExactlyBeforeOrAfter)
{
    const CrashCase& c = GetParam();
    ASSERT_NE(*s_before, *s_after);
    ASSERT_EQ(s_after->size(), kDatSize + 0x4000u);
    const std::string dat = s_dir->File(std::string("crash-") + c.name + std::to_string(c.count) + ".dat");
    const std::string journal = dat + ".jrnl";
    WriteAll(dat, *s_before);

    // The parent holds nothing open: the child opens, writes and dies.
    g_killPoint = c.point;
    g_killCount = c.count;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetJournalFailpointHook(KillHere);
        JournaledFile file;
        if (file.Open(U16(dat), nullptr, kDatOpenWritable | kDatOpenJournaled) != kDiskOk ||
            RunBatch(file) != kDiskOk)
            ::_exit(2);
        (void)file.Flush(true); // the failpoint kills the child inside it
        ::_exit(3); // the failpoint was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    // What the crash left.
    const Bytes crashed = ReadAll(dat);
    ASSERT_GE(crashed.size(), 424u);
    EXPECT_EQ(Le32(crashed, 364) != 0, c.markerPending);
    EXPECT_EQ(Exists(journal), c.journalWritten);
    const Bytes& expected = c.expectAfter ? *s_after : *s_before;
    // Before the marker, the bytes written past the old end may be in the
    // file already: past the end its header names, where nothing reads
    // them. Everything up to that end is exactly the expected state.
    auto expectState = [&](const Bytes& file) {
        ASSERT_GE(file.size(), expected.size());
        EXPECT_TRUE(Bytes(file.begin(), file.begin() + expected.size()) == expected);
        if (file.size() > expected.size()) {
            EXPECT_FALSE(c.expectAfter);
            EXPECT_EQ(Le32(file, 320 + 0x08), expected.size()); // the header's file size
        }
    };

    // A reader sees the expected state without changing anything.
    {
        JournaledFile reader;
        ASSERT_EQ(reader.Open(U16(dat), nullptr, kDatOpenReadOnly | kDatOpenJournaled), kDiskOk);
        Bytes seen(reader.LogicalSize());
        ASSERT_EQ(reader.ReadAt(seen.data(), static_cast<uint32_t>(seen.size()), 0), kDiskOk);
        expectState(seen);
        ASSERT_EQ(reader.Close(), kDiskOk);
        EXPECT_EQ(ReadAll(dat), crashed);
    }

    // A writable reopen completes or drops the batch.
    JournaledFile reopened;
    ASSERT_EQ(reopened.Open(U16(dat), nullptr, kDatOpenWritable | kDatOpenJournaled), kDiskOk);
    EXPECT_FALSE(Exists(journal));
    ASSERT_EQ(reopened.Close(), kDiskOk);
    expectState(ReadAll(dat));
}

std::vector<CrashCase> AllFailpoints()
{
    std::vector<CrashCase> cases = {
        {"BeforeJournalWrite", JournalFailpoint::BeforeJournalWrite, 0, false, false, false},
        {"AfterDirectWrite", JournalFailpoint::AfterDirectWrite, 0, false, false, false},
        {"AfterDirectSync", JournalFailpoint::AfterDirectSync, 0, false, false, false},
        {"AfterJournalSync", JournalFailpoint::AfterJournalSync, 0, false, false, true},
        {"AfterMarkerSet", JournalFailpoint::AfterMarkerSet, 0, true, true, true},
    };
    for (uint32_t k = 1; k <= kRangesInBatch; ++k)
        cases.push_back({"AfterRangeApplied", JournalFailpoint::AfterRangeApplied, k, true, true, true});
    cases.push_back({"AfterMarkerClear", JournalFailpoint::AfterMarkerClear, 0, true, false, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryFailpoint, JournalCrash, ::testing::ValuesIn(AllFailpoints()),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
        return std::string(info.param.name) + std::to_string(info.param.count);
    });

// ---- a commit at the threshold, then another ----

// Batch A is committed by an unforced flush at the threshold (10 MiB past
// the old end, and a header rewrite): its journal stays on disk, the clear
// of its marker unsynced. Batch B then commits with a forced flush, killed
// at each failpoint: before B's marker the file must hold exactly A's
// state, after it B's.
int32_t RunBatchA(JournaledFile& file)
{
    const uint32_t grow = static_cast<uint32_t>(JournaledFile::kJournalThreshold);
    int32_t rc = file.RawReserveBytes(grow);
    Bytes header = MakeDat(kDatSize);
    header = Bytes(header.begin() + 320, header.begin() + 424);
    PutLe32(header, 0x08, kDatSize + grow);
    PutLe32(header, 0x30, 0xAAAA);
    if (rc == kDiskOk)
        rc = file.WriteAt(header.data(), 104, 320);
    Bytes chunk(0x10000);
    for (uint32_t at = 0; rc == kDiskOk && at < grow; at += 0x10000) {
        std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>(at >> 16));
        rc = file.WriteAt(chunk.data(), 0x10000, kDatSize + at);
    }
    if (rc == kDiskOk && !file.NeedsFlush())
        rc = kDiskErrFailed;
    if (rc == kDiskOk)
        rc = file.Flush(false);
    return rc;
}

int32_t RunBatchB(JournaledFile& file)
{
    Bytes header(104);
    int32_t rc = file.ReadAt(header.data(), 104, 320);
    PutLe32(header, 0x30, 0xBBBB);
    if (rc == kDiskOk)
        rc = file.WriteAt(header.data(), 104, 320);
    const Bytes bytes(3000, 0x5B);
    if (rc == kDiskOk)
        rc = file.WriteAt(bytes.data(), 3000, 4000); // over committed bytes
    if (rc == kDiskOk)
        rc = file.WriteAt(bytes.data(), 3000, kDatSize + 0x1000); // over batch A's bytes
    const uint32_t end = kDatSize + static_cast<uint32_t>(JournaledFile::kJournalThreshold);
    if (rc == kDiskOk)
        rc = file.RawReserveBytes(0x2000);
    if (rc == kDiskOk)
        rc = file.WriteAt(bytes.data(), 3000, end + 0x100); // past batch A's end
    return rc;
}

class TwoBatchCrash : public ::testing::TestWithParam<CrashCase> {
protected:
    ScratchDir dir;
};

TEST_P(TwoBatchCrash, LeavesTheFirstOrTheSecondBatch)
{
    const CrashCase& c = GetParam();
    const Bytes base = MakeDat(kDatSize);
    // The states after A and after B, from runs without a crash.
    const std::string clean = dir.File("clean.dat");
    WriteAll(clean, base);
    Bytes afterA;
    Bytes afterB;
    {
        JournaledFile file;
        ASSERT_EQ(file.Open(U16(clean), nullptr, kDatOpenWritable | kDatOpenJournaled), kDiskOk);
        ASSERT_EQ(RunBatchA(file), kDiskOk);
        EXPECT_TRUE(file.Pending().Empty());
        EXPECT_TRUE(Exists(clean + ".jrnl")); // kept for the next commit
        afterA = ReadAll(clean);
        ASSERT_EQ(RunBatchB(file), kDiskOk);
        ASSERT_EQ(file.Flush(true), kDiskOk);
        EXPECT_FALSE(Exists(clean + ".jrnl"));
        afterB = ReadAll(clean);
        ASSERT_EQ(file.Close(), kDiskOk);
    }
    ASSERT_NE(afterA, afterB);
    ASSERT_EQ(Le32(afterA, 364), 0u);

    const std::string dat = dir.File("crash.dat");
    WriteAll(dat, base);
    g_killPoint = c.point;
    g_killCount = c.count;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        JournaledFile file;
        if (file.Open(U16(dat), nullptr, kDatOpenWritable | kDatOpenJournaled) != kDiskOk ||
            RunBatchA(file) != kDiskOk || RunBatchB(file) != kDiskOk)
            ::_exit(2);
        SetJournalFailpointHook(KillHere); // batch B's commit only
        (void)file.Flush(true); // the failpoint kills the child inside it
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);

    const Bytes& expected = c.expectAfter ? afterB : afterA;
    {
        JournaledFile reader;
        ASSERT_EQ(reader.Open(U16(dat), nullptr, kDatOpenReadOnly | kDatOpenJournaled), kDiskOk);
        Bytes seen(expected.size());
        ASSERT_EQ(reader.ReadAt(seen.data(), static_cast<uint32_t>(seen.size()), 0), kDiskOk);
        EXPECT_TRUE(seen == expected);
    }
    JournaledFile reopened;
    ASSERT_EQ(reopened.Open(U16(dat), nullptr, kDatOpenWritable | kDatOpenJournaled), kDiskOk);
    EXPECT_FALSE(Exists(dat + ".jrnl"));
    ASSERT_EQ(reopened.Close(), kDiskOk);
    // Batch B's bytes past A's end may be there, past the end A's header
    // names; everything up to it is exactly the expected state.
    const Bytes reopenedBytes = ReadAll(dat);
    ASSERT_GE(reopenedBytes.size(), expected.size());
    EXPECT_TRUE(Bytes(reopenedBytes.begin(), reopenedBytes.begin() + expected.size()) == expected);
    if (reopenedBytes.size() > expected.size()) {
        EXPECT_FALSE(c.expectAfter);
        EXPECT_EQ(Le32(reopenedBytes, 320 + 0x08), expected.size());
    }
}

std::vector<CrashCase> SecondBatchFailpoints()
{
    std::vector<CrashCase> cases = {
        {"BeforeJournalWrite", JournalFailpoint::BeforeJournalWrite, 0, false, false, true},
        {"AfterDirectWrite", JournalFailpoint::AfterDirectWrite, 0, false, false, true},
        {"AfterDirectSync", JournalFailpoint::AfterDirectSync, 0, false, false, true},
        {"AfterJournalSync", JournalFailpoint::AfterJournalSync, 0, false, false, true},
        {"AfterMarkerSet", JournalFailpoint::AfterMarkerSet, 0, true, true, true},
        {"AfterRangeApplied", JournalFailpoint::AfterRangeApplied, 1, true, true, true},
        {"AfterMarkerClear", JournalFailpoint::AfterMarkerClear, 0, true, false, true},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryFailpoint, TwoBatchCrash, ::testing::ValuesIn(SecondBatchFailpoints()),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
        return std::string(info.param.name) + std::to_string(info.param.count);
    });

} // namespace
