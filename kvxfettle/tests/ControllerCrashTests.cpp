// The journal's crash test at record level: a child process saves, replaces
// and deletes records through a journaled controller and is killed at a
// failpoint of the commit; the parent then finds exactly the state before or
// after the batch (directory listing, every record's bytes, free totals),
// read-only and after a writable reopen, and datcheck finds the file clean.
// Then a child killed between two commits, while the file holds bytes that
// bypassed the journal: the committed state, clean, and it takes more writes.

#include "ControllerTestUtil.h"

#include "JournalFailpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr uint32_t kJournaled = kDatOpenWritable | kDatOpenJournaled;

// The batch: new records, replacements (some compressed, some larger),
// deletions, large records past the old end, an entry-only change and an
// iteration.
bool RunBatch(SimpleDiskController& con)
{
    bool ok = true;
    for (uint32_t id = 1; id <= 300; id += 3)
        ok = ok && Save(con, id, RecordPayload(id, 2, 100 + id * 7), 2, id % 2 ? kSaveStore : kSaveCompress);
    for (uint32_t id = 2; id <= 300; id += 9)
        ok = ok && con.PurgeData(id, 0);
    for (uint32_t id = 1000; id < 1200; ++id)
        ok = ok && Save(con, id, RecordPayload(id, 0, 40 + id % 500), 2, kSaveCompress);
    // Large records grow the file: they land past its committed end and
    // bypass the journal.
    for (uint32_t id = 2000; id < 2004; ++id)
        ok = ok && Save(con, id, RecordPayload(id, 0, 400000 + id), 2, kSaveStore);
    DirEntry entry;
    entry.dataId = 3;
    entry.format = 5;
    entry.iteration = 2;
    RecordBuffer unused;
    DataRequest entryOnly(kSaveEntryOnly);
    ok = ok && con.SaveData(entry, unused, entryOnly);
    const uint64_t stamp = 0x1234;
    return ok && con.AddIteration(2, &stamp);
}

JournalFailpoint g_point;
uint32_t g_count;

void KillHere(JournalFailpoint point, uint32_t count)
{
    if (point == g_point && count == g_count)
        ::raise(SIGKILL);
}

uint32_t g_rangesApplied;

void CountRanges(JournalFailpoint point, uint32_t count)
{
    if (point == JournalFailpoint::AfterRangeApplied)
        g_rangesApplied = count;
}

struct CrashCase {
    JournalFailpoint point;
    uint32_t count;
    bool after;
};

DatState StateAt(const std::string& path, uint32_t flags)
{
    auto con = OpenDat(path.substr(0, path.rfind('/')), path.substr(path.rfind('/') + 1).c_str(), flags);
    return StateOf(*con);
}

// The batch run without a kill on a copy of `base` ("after.dat" in
// `folder`) opened with `flags`: the state it leaves and the number of
// ranges its commit (at the close) applies.
void RunUncrashed(const std::string& folder, const Bytes& base, uint32_t flags,
    const std::function<bool(SimpleDiskController&)>& batch, DatState& after, uint32_t& ranges)
{
    const std::string path = folder + "/after.dat";
    WriteAll(path, base);
    {
        auto con = OpenDat(folder, "after.dat", flags);
        ASSERT_TRUE(batch(*con));
        g_rangesApplied = 0;
        SetJournalFailpointHook(CountRanges);
        const bool closed = con->CloseFile();
        SetJournalFailpointHook(nullptr);
        ASSERT_TRUE(closed);
    }
    ranges = g_rangesApplied;
    after = StateAt(path, kDatOpenReadOnly);
}

// For each case, a child opens a copy of `base` as "crash.dat" in `folder`
// with `flags`, runs `batch` and closes the file, and is killed at the
// case's failpoint of that commit; the file then reads as `before` or
// `after` (read-only and after a writable reopen) and checks clean.
void ExpectEachKillLeavesBeforeOrAfter(const std::string& folder, const Bytes& base, uint32_t flags,
    const std::function<bool(SimpleDiskController&)>& batch, const std::vector<CrashCase>& cases,
    const DatState& before, const DatState& after)
{
    const std::string name = "crash.dat";
    const std::string path = folder + "/" + name;
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "failpoint " << static_cast<int>(c.point) << "/" << c.count);
        WriteAll(path, base);
        ::unlink((path + ".jrnl").c_str());
        g_point = c.point;
        g_count = c.count;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetJournalFailpointHook(KillHere);
            auto con = NewController();
            DiskConParams p = DatParams(folder, name.c_str(), flags);
            if (!con->InitFile(p, nullptr) || !batch(*con))
                ::_exit(2);
            (void)con->CloseFile(); // commits the batch: the failpoint kills the process in it
            ::_exit(3); // the failpoint was not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);

        const DatState& expected = c.after ? after : before;
        EXPECT_EQ(Difference(expected, StateAt(path, kDatOpenReadOnly | kDatOpenJournaled)), "")
            << "read-only";
        EXPECT_EQ(Difference(expected, StateAt(path, kJournaled)), "") << "reopened";
        const DatCheckResult check = CheckDatFile(path);
        EXPECT_TRUE(check.Clean()) << check.Text();
    }
}

// Version 112, and version 111 with small blocks (records are chains, free
// space a linked list whose links live in the free blocks).
class ControllerCrash : public ::testing::TestWithParam<std::pair<int32_t, uint32_t>> {
protected:
    ScratchDir dir;
};

TEST_P(ControllerCrash, EveryFailpointLeavesBeforeOrAfter)
{
    const std::string folder = dir.File("");
    {
        auto con = CreateDat(folder, "base.dat", GetParam().first, GetParam().second,
            kDatOpenJournaled | kDatOpenTrackIterations);
        for (uint32_t id = 1; id <= 300; ++id)
            ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, 60 + id * 3), 1, kSaveCompress));
        con->EnableIterationTracking();
        const uint64_t stamp = 0x1111;
        ASSERT_TRUE(con->AddIteration(1, &stamp));
    }
    const Bytes base = ReadAll(dir.File("base.dat"));
    {
        const DatCheckResult baseCheck = CheckDatFile(dir.File("base.dat"));
        EXPECT_TRUE(baseCheck.Clean()) << "base: " << baseCheck.Text();
    }
    const DatState before = StateAt(dir.File("base.dat"), kDatOpenReadOnly);

    DatState after;
    uint32_t ranges = 0;
    ASSERT_NO_FATAL_FAILURE(
        RunUncrashed(folder, base, kJournaled | kDatOpenTrackIterations, RunBatch, after, ranges));
    ASSERT_GT(ranges, 2u);
    ASSERT_NE(Difference(before, after), "");

    std::vector<CrashCase> cases = {
        {JournalFailpoint::BeforeJournalWrite, 0, false},
        {JournalFailpoint::AfterDirectWrite, 0, false},
        {JournalFailpoint::AfterDirectSync, 0, false},
        {JournalFailpoint::AfterJournalSync, 0, false},
        {JournalFailpoint::AfterMarkerSet, 0, true},
        {JournalFailpoint::AfterMarkerClear, 0, true},
    };
    for (const uint32_t k : {1u, 2u, ranges / 2, ranges - 1, ranges})
        cases.push_back({JournalFailpoint::AfterRangeApplied, k, true});
    ExpectEachKillLeavesBeforeOrAfter(
        folder, base, kJournaled | kDatOpenTrackIterations, RunBatch, cases, before, after);
}

// The base of the kill between commits: 40 records of one size, stored in
// file order, so that records side by side free blocks side by side.
void SaveBase(SimpleDiskController& con)
{
    for (uint32_t id = 1; id <= 40; ++id)
        ASSERT_TRUE(Save(con, id, RecordPayload(id, 1, 600), 1, kSaveStore));
}

// The committed batch: neighbours freed (in variant 111 their blocks follow
// one another in the free list).
bool RunFirstBatch(SimpleDiskController& con)
{
    bool ok = true;
    for (const uint32_t id : {10u, 11u, 20u, 21u, 30u, 31u})
        ok = ok && con.PurgeData(id, 0);
    return ok;
}

// The batch the kill cuts short: a small record cuts the free head, a second
// cuts the first freed block, whose rest then joins its neighbour (the next
// head) into one free block, and a third fills that block across the
// neighbour's header; then rewrites, purges and a record larger than the
// write-behind buffer, which sends what the journal left out to the file.
bool RunSecondBatch(SimpleDiskController& con)
{
    bool ok = Save(con, 100, RecordPayload(100, 2, 100), 2, kSaveStore) &&
        Save(con, 101, RecordPayload(101, 2, 100), 2, kSaveStore) &&
        Save(con, 102, RecordPayload(102, 2, 1000), 2, kSaveStore);
    for (uint32_t id = 2; id <= 40; id += 5)
        ok = ok && Save(con, id, RecordPayload(id, 2, 300 + id * 40), 2, kSaveStore);
    for (const uint32_t id : {3u, 4u, 25u})
        ok = ok && con.PurgeData(id, 0);
    return ok && Save(con, 200, RecordPayload(200, 2, 5 << 20), 2, kSaveStore);
}

TEST_P(ControllerCrash, KilledBetweenCommitsTheFileIsTheCommittedStateAndTakesMoreWrites)
{
    const std::string folder = dir.File("");
    {
        auto con = CreateDat(folder, "between.dat", GetParam().first, GetParam().second, kDatOpenJournaled);
        ASSERT_NO_FATAL_FAILURE(SaveBase(*con));
    }
    const Bytes base = ReadAll(dir.File("between.dat"));
    // The committed state, from the first batch run without a kill.
    WriteAll(dir.File("committed.dat"), base);
    {
        auto con = OpenDat(folder, "committed.dat", kJournaled);
        ASSERT_TRUE(RunFirstBatch(*con));
        ASSERT_TRUE(con->CloseFile());
    }
    const DatState committed = StateAt(dir.File("committed.dat"), kDatOpenReadOnly);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto con = NewController();
        DiskConParams p = DatParams(folder, "between.dat", kJournaled);
        if (!con->InitFile(p, nullptr) || !RunFirstBatch(*con) || !con->Flush(true) || !RunSecondBatch(*con))
            ::_exit(2);
        ::raise(SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
    ASSERT_FALSE(Exists(dir.File("between.dat.jrnl"))) << "a forced flush leaves no journal";
    ASSERT_NE(ReadAll(dir.File("between.dat")), ReadAll(dir.File("committed.dat")))
        << "the second batch wrote to the file before its commit";

    // As it was left, and after a writable open.
    {
        const DatCheckResult check = CheckDatFile(dir.File("between.dat"));
        EXPECT_TRUE(check.Clean()) << check.Text();
    }
    EXPECT_EQ(
        Difference(committed, StateAt(dir.File("between.dat"), kDatOpenReadOnly | kDatOpenJournaled)), "");

    // More writes, and the file they leave checks clean.
    {
        auto con = OpenDat(folder, "between.dat", kJournaled);
        EXPECT_EQ(Difference(committed, StateOf(*con)), "") << "reopened";
        ASSERT_TRUE(RunSecondBatch(*con));
        ASSERT_TRUE(con->CloseFile());
    }
    {
        auto con = OpenDat(folder, "committed.dat", kJournaled);
        ASSERT_TRUE(RunSecondBatch(*con));
        ASSERT_TRUE(con->CloseFile());
    }
    EXPECT_EQ(Difference(StateAt(dir.File("committed.dat"), kDatOpenReadOnly),
                  StateAt(dir.File("between.dat"), kDatOpenReadOnly)),
        "");
    const DatCheckResult check = CheckDatFile(dir.File("between.dat"));
    EXPECT_TRUE(check.Clean()) << check.Text();
}

// The first commit of a version-111 file opened for upgrade (as the dat set
// opens every dat) carries its version-112 header and free map. Killed at
// each failpoint of that commit, the file is read as it was (no marker) or
// as the commit leaves it (marker set, the journal complete), read-only and
// after a writable reopen: a read-only opening chooses its reader from the
// header as the pending journal leaves it, so that with the marker set and
// the header range not yet applied it reads every record as version 112,
// not as the version the disk still says.
TEST(ConvertedCrash, AKillInTheFirstCommitOfAConvertedFileLeavesEveryRecordReadable)
{
    ScratchDir dir;
    const std::string folder = dir.File("");
    constexpr uint32_t kConverting = kJournaled | kDatOpenUpgrade | kDatOpenTrackIterations;
    {
        auto con = CreateDat(folder, "base.dat", 111, 64, kDatOpenJournaled | kDatOpenTrackIterations);
        for (uint32_t id = 1; id <= 120; ++id)
            ASSERT_TRUE(
                Save(*con, id, RecordPayload(id, 1, 80 + id * 5), 1, id % 2 ? kSaveStore : kSaveCompress));
        for (uint32_t id = 3; id <= 120; id += 7)
            ASSERT_TRUE(con->PurgeData(id, 0));
    }
    const Bytes base = ReadAll(dir.File("base.dat"));
    const DatState before = StateAt(dir.File("base.dat"), kDatOpenReadOnly);
    // The batch: the conversion and a few records in the converted file.
    const auto batch = [](SimpleDiskController& con) {
        bool ok = true;
        for (uint32_t id = 500; id < 520; ++id)
            ok = ok && Save(con, id, RecordPayload(id, 2, 300), 2, kSaveStore);
        return ok;
    };
    DatState after;
    uint32_t ranges = 0;
    ASSERT_NO_FATAL_FAILURE(RunUncrashed(folder, base, kConverting, batch, after, ranges));
    ASSERT_GT(ranges, 1u);
    ASSERT_EQ(Le32(ReadAll(dir.File("after.dat")), kDatHeaderAt + kDatHeaderEngineVersion), 112u);

    std::vector<CrashCase> cases = {
        {JournalFailpoint::AfterJournalSync, 0, false},
        {JournalFailpoint::AfterMarkerSet, 0, true},
        {JournalFailpoint::AfterMarkerClear, 0, true},
    };
    // The header is among the first ranges (they are applied from the lowest offset on).
    for (const uint32_t k : std::set<uint32_t>{1u, 2u, 3u, ranges / 2, ranges})
        cases.push_back({JournalFailpoint::AfterRangeApplied, k, true});
    ExpectEachKillLeavesBeforeOrAfter(folder, base, kConverting, batch, cases, before, after);
}

INSTANTIATE_TEST_SUITE_P(Variants, ControllerCrash,
    ::testing::Values(std::make_pair(int32_t{112}, 0u), std::make_pair(int32_t{111}, 64u)),
    [](const ::testing::TestParamInfo<std::pair<int32_t, uint32_t>>& info) {
        return "V" + std::to_string(info.param.first);
    });

} // namespace
