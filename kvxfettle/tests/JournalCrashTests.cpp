// Crash tests of the commit sequence: a child process commits a batch and is
// killed with SIGKILL at a failpoint; the parent then checks that the dat
// holds exactly the state before the batch or exactly the state after it.

#include "TestFiles.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/JournalFailpoint.h"
#include "kvxfettle/JournaledFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

using namespace kvxfettle;
using namespace kvxtest;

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
        file.Flush(true);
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
        {"AfterJournalSync", JournalFailpoint::AfterJournalSync, 0, false, false, true},
        {"AfterDirectSync", JournalFailpoint::AfterDirectSync, 0, false, false, true},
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

} // namespace
