// Crash tests of the archive: a child process writes a batch through a
// compound controller and is killed at a failpoint of the batch's commit
// (between the commits of two files, or inside one file's journal commit);
// the parent then reopens the archive and finds a state the batch allows,
// and datcheck finds every file clean.

#include "CompoundTestUtil.h"
#include "LogCapture.h"

#include "JournalFailpoint.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/IterationSet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// Files that hold about 900 KiB of ordinary records.
constexpr uint32_t kMax = CompoundDiskController::kSmallestMaximumSize;
constexpr int32_t kIteration = 5;
constexpr uint64_t kIterationStamp = 0x5555;
const std::vector<uint32_t> kSmallIds = {1, 2}; // land in extent 0
const std::vector<uint32_t> kLargeIds = {1001, 1002, 1003}; // too large for extent 0: x_aux_1

Bytes BatchPayload(uint32_t id)
{
    return RecordPayload(id, 7, id > 1000 ? 20000 : 300);
}

// The kill point: `point` reached with `count` (as the journal counts) for
// the `occurrence`-th time once the archive's files have been committed
// `between` times one after another (the point between two files' commits:
// its `between`-th time).
struct KillPoint {
    JournalFailpoint point;
    uint32_t count;
    uint32_t between;
    uint32_t occurrence = 1;
};

KillPoint g_kill;
uint32_t g_betweenSeen = 0;
uint32_t g_pointSeen = 0;

void KillAt(JournalFailpoint point, uint32_t count)
{
    if (point == JournalFailpoint::BetweenArchiveFiles) {
        ++g_betweenSeen;
        if (g_kill.point == point && g_betweenSeen == g_kill.between)
            ::raise(SIGKILL);
        return;
    }
    if (point == g_kill.point && count == g_kill.count && g_betweenSeen >= g_kill.between &&
        ++g_pointSeen == g_kill.occurrence)
        ::raise(SIGKILL);
}

// Runs `body` in a child that stops at the kill point; expects the kill.
void RunKilled(const KillPoint& kill, const std::function<bool()>& body)
{
    g_kill = kill;
    g_betweenSeen = 0;
    g_pointSeen = 0;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetJournalFailpointHook(KillAt);
        ::_exit(body() ? 3 : 2); // 3: the failpoint was not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
}

std::string ToHex(uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

class CompoundCrash : public ::testing::Test {
protected:
    ScratchDir dir;
    LogCapture log{dir};
};

// ---- without an overlay: extent 0 last ----

// x.dat filled to its maximum but for room for small records, and x_aux_1
// with plenty of room.
void BuildFullArchive(const std::string& folder)
{
    auto con = CreateSmallArchive(folder, "x.dat");
    ASSERT_NE(con, nullptr);
    ASSERT_NE(FillUntil(*con, 2), 0u);
    // Room for the small records, not for a large record (a 3000-byte
    // record was the first not to fit).
    for (uint32_t id = 1; id <= 4; ++id)
        ASSERT_TRUE(con->PurgeData(id, 0));
    ASSERT_TRUE(con->Flush(true));
}

// The batch of iteration 5, by default after a first committed write (so
// that the set GUID of this opening is already on disk in every file);
// without it the batch's flush is the first of the opening and renews the
// set GUID in both files.
bool RunExtentBatch(const std::string& folder, bool warmUp = true)
{
    int32_t error = 0;
    auto con = OpenCompound(folder, "x.dat", kArchiveFlags, &error, kMax);
    if (!con || (warmUp && (!Save(*con, 50, RecordPayload(50, 1, 10), 1) || !con->Flush(true)))) {
        ADD_FAILURE() << "warm-up " << error << " " << (con ? con->GetLastError() : 0);
        return false;
    }
    for (const auto* ids : {&kSmallIds, &kLargeIds}) {
        for (const uint32_t id : *ids) {
            if (!Save(*con, id, BatchPayload(id), kIteration)) {
                ADD_FAILURE() << "save " << id << " " << con->GetLastError();
                return false;
            }
        }
    }
    const uint64_t stamp = kIterationStamp;
    return con->AddIteration(kIteration, &stamp) && con->Flush(true);
}

struct ArchiveView {
    bool recorded = false;
    std::map<uint32_t, std::optional<Bytes>> records;
    std::map<uint32_t, int32_t> extents;
};

ArchiveView ViewOf(const std::string& folder)
{
    ArchiveView view;
    int32_t error = 0;
    auto con = OpenCompound(folder, "x.dat", kArchiveFlags, &error, kMax);
    EXPECT_NE(con, nullptr) << "the archive opens after the crash, error " << error;
    if (!con)
        return view;
    IterationSet iterations;
    EXPECT_TRUE(con->GetIterations(iterations));
    iterations.SortUnique();
    const auto& numbers = iterations.Numbers();
    view.recorded = std::find(numbers.begin(), numbers.end(), kIteration) != numbers.end();
    for (const auto* ids : {&kSmallIds, &kLargeIds}) {
        for (const uint32_t id : *ids) {
            view.records[id] = Load(*con, id);
            view.extents[id] = con->GetDataExtent(id);
        }
    }
    return view;
}

TEST_F(CompoundCrash, AnIterationIsNeverRecordedWithoutItsRecords)
{
    const std::string base = dir.File("base");
    std::filesystem::create_directories(base);
    BuildFullArchive(base);

    // The uncrashed batch puts the small records into extent 0, the large
    // ones into x_aux_1 and the iteration into extent 0.
    const std::string reference = dir.File("reference");
    CopyFolder(base, reference);
    ASSERT_TRUE(RunExtentBatch(reference)) << log.Text();
    const ArchiveView after = ViewOf(reference);
    ASSERT_TRUE(after.recorded);
    for (const uint32_t id : kSmallIds)
        ASSERT_EQ(after.extents.at(id), 0) << id;
    for (const uint32_t id : kLargeIds)
        ASSERT_EQ(after.extents.at(id), 1) << id;
    {
        auto con = OpenCompound(reference, "x.dat", kArchiveFlags, nullptr, kMax);
        ASSERT_NE(con, nullptr);
        EXPECT_EQ(con->GetDataExtent(kIterationRecordId), 0);
    }

    struct Case {
        const char* what;
        KillPoint kill;
        bool between; // killed between the two files' commits
    };
    const std::vector<Case> cases = {
        // The warm-up flush passes the point once; the batch's flush is the
        // second time.
        {"between x_aux_1 and x.dat", {JournalFailpoint::BetweenArchiveFiles, 1, 2}, true},
        {"x.dat before its journal", {JournalFailpoint::BeforeJournalWrite, 0, 2}, false},
        {"x.dat journal durable", {JournalFailpoint::AfterJournalSync, 0, 2}, false},
        {"x.dat marker set", {JournalFailpoint::AfterMarkerSet, 0, 2}, false},
        {"x.dat first range applied", {JournalFailpoint::AfterRangeApplied, 1, 2}, false},
        {"x.dat marker cleared", {JournalFailpoint::AfterMarkerClear, 0, 2}, false},
    };
    const std::string work = dir.File("work");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyFolder(base, work);
        RunKilled(c.kill, [&] { return RunExtentBatch(work); });
        // A commit cut short is finished or undone by the reopen.
        const ArchiveView view = ViewOf(work);
        EXPECT_EQ(CheckFiles(work, {"x.dat", "x_aux_1.datx"}), "") << "after the reopen";
        if (c.between) {
            EXPECT_FALSE(view.recorded);
            // x_aux_1 was committed first: its records are there.
            for (const uint32_t id : kLargeIds)
                EXPECT_EQ(view.records.at(id), BatchPayload(id)) << id;
        }
        if (view.recorded) {
            for (const auto& [id, bytes] : view.records)
                EXPECT_EQ(bytes, BatchPayload(id)) << "record " << id << " of the recorded iteration";
        } else {
            for (const uint32_t id : kSmallIds)
                EXPECT_FALSE(view.records.at(id).has_value()) << "extent 0 is as before: " << id;
        }
    }
}

// The first flush of an opening renews the set GUID in every file. Killed
// between the two files' commits, x_aux_1 holds the new GUID and x.dat the
// old one: the archive still opens (the new GUID follows from the old one),
// and the batch run again reaches the uncrashed end with one GUID in both
// files.
TEST_F(CompoundCrash, AKillInTheFirstFlushOfAnOpeningLeavesAnArchiveThatOpens)
{
    const std::string base = dir.File("base");
    std::filesystem::create_directories(base);
    BuildFullArchive(base);
    const std::string reference = dir.File("reference");
    CopyFolder(base, reference);
    ASSERT_TRUE(RunExtentBatch(reference, false)) << log.Text();
    const ArchiveView after = ViewOf(reference);
    ASSERT_TRUE(after.recorded);

    const std::string work = dir.File("work");
    CopyFolder(base, work);
    const ExtentStamp before = StampOf(work, "x.dat");
    RunKilled({JournalFailpoint::BetweenArchiveFiles, 0, 1}, [&] { return RunExtentBatch(work, false); });
    // The window: x_aux_1 committed with the renewed GUID, x.dat not.
    const GUID renewed = CompoundDiskController::NextSetGuid(before.setGuid);
    EXPECT_EQ(StampOf(work, "x.dat").setGuid, before.setGuid);
    EXPECT_EQ(StampOf(work, "x_aux_1.datx").setGuid, renewed);
    EXPECT_EQ(CheckFiles(work, {"x.dat", "x_aux_1.datx"}), "");
    const ArchiveView crashed = ViewOf(work);
    EXPECT_FALSE(crashed.recorded);
    for (const uint32_t id : kLargeIds)
        EXPECT_EQ(crashed.records.at(id), BatchPayload(id)) << id;

    ASSERT_TRUE(RunExtentBatch(work, false)) << log.Text();
    const ArchiveView rerun = ViewOf(work);
    EXPECT_TRUE(rerun.recorded);
    EXPECT_EQ(rerun.records, after.records);
    EXPECT_EQ(rerun.extents, after.extents);
    // The rerun's renewal gave x.dat the GUID x_aux_1 already held.
    EXPECT_EQ(StampOf(work, "x.dat").setGuid, renewed);
    EXPECT_EQ(StampOf(work, "x_aux_1.datx").setGuid, renewed);
    EXPECT_EQ(CheckFiles(work, {"x.dat", "x_aux_1.datx"}), "");
}

// ---- an extension file's birth ----

// x.dat and x_aux_1 both full for 3000-byte records (x_aux_1 filled through
// its own controller, which makes no new file); the ids of the last record
// of each.
struct FullPair {
    uint32_t inDat = 0;
    uint32_t inAux = 0;
};

FullPair BuildFullPair(const std::string& folder)
{
    FullPair last;
    auto con = CreateSmallArchive(folder, "x.dat");
    if (!con)
        return last;
    uint32_t id = FillUntil(*con, 2);
    last.inDat = id - 1; // the last save made x_aux_1
    SimpleDiskController& aux = *con->GetController(1);
    while (id < 4000 && Save(aux, id + 1, RecordPayload(id + 1, 1, 3000), 1))
        last.inAux = ++id;
    EXPECT_EQ(aux.GetLastError(), kDiskErrWrite) << "x_aux_1 is full";
    EXPECT_TRUE(con->Flush(true));
    EXPECT_TRUE(con->CloseFile());
    return last;
}

constexpr int32_t kBirthIteration = 6;

// The batch that needs a new file: two new records (the first makes
// x_aux_2), and a record of each full file rewritten larger, which moves
// them to x_aux_2.
std::map<uint32_t, Bytes> BirthBatch(const FullPair& full)
{
    return {{7001, RecordPayload(7001, kBirthIteration, 3000)},
        {7002, RecordPayload(7002, kBirthIteration, 3000)},
        {full.inAux, RecordPayload(full.inAux, kBirthIteration, 6000)},
        {full.inDat, RecordPayload(full.inDat, kBirthIteration, 6000)}};
}

bool RunBirthBatch(const std::string& folder, const FullPair& full, bool warmUp)
{
    auto con = OpenCompound(folder, "x.dat", kArchiveFlags, nullptr, kMax);
    if (!con || (warmUp && (!Save(*con, 50, RecordPayload(50, 1, 10), 1) || !con->Flush(true))))
        return false;
    for (const auto& [id, payload] : BirthBatch(full)) {
        if (!Save(*con, id, payload, kBirthIteration)) {
            ADD_FAILURE() << "save " << id << " " << con->GetLastError();
            return false;
        }
    }
    const uint64_t stamp = 0x6666;
    return con->GetExtentCount() == 3 && con->AddIteration(kBirthIteration, &stamp) && con->Flush(true);
}

// The records of the batch as the archive shows them, whether the iteration
// is recorded, and the number of files.
struct BirthView {
    bool opens = false;
    bool recorded = false;
    uint32_t extents = 0;
    std::map<uint32_t, std::optional<Bytes>> records;
};

BirthView BirthViewOf(const std::string& folder, const FullPair& full, uint32_t flags)
{
    BirthView view;
    int32_t error = 0;
    auto con = OpenCompound(folder, "x.dat", flags, &error, kMax);
    view.opens = con != nullptr;
    if (!con)
        return view;
    IterationSet iterations;
    (void)con->GetIterations(iterations);
    iterations.SortUnique();
    const auto& numbers = iterations.Numbers();
    view.recorded = std::find(numbers.begin(), numbers.end(), kBirthIteration) != numbers.end();
    view.extents = con->GetExtentCount();
    for (const auto& [id, payload] : BirthBatch(full))
        view.records[id] = Load(*con, id);
    return view;
}

std::vector<std::string> ArchiveFiles(const std::string& folder)
{
    std::vector<std::string> names{"x.dat"};
    for (uint32_t k = 1; Exists(folder + "/x_aux_" + std::to_string(k) + ".datx"); ++k)
        names.push_back("x_aux_" + std::to_string(k) + ".datx");
    return names;
}

// Killed at every step of an extension file's birth and of the commit that
// follows it, the archive opens read-only and writable, with the new file
// taken in (when it got its name) or absent (before), never a record lost:
// a record moved to the new file shows either copy. A recorded iteration
// has all its records; otherwise the batch run again reaches the uncrashed
// end.
TEST_F(CompoundCrash, AKillWhileAnExtensionFileIsBornLeavesAnArchiveThatOpens)
{
    const std::string base = dir.File("base");
    std::filesystem::create_directories(base);
    const FullPair full = BuildFullPair(base);
    ASSERT_NE(full.inDat, 0u);
    ASSERT_NE(full.inAux, 0u);
    const std::map<uint32_t, Bytes> batch = BirthBatch(full);

    const std::string reference = dir.File("reference");
    CopyFolder(base, reference);
    ASSERT_TRUE(RunBirthBatch(reference, full, true)) << log.Text();
    const BirthView after = BirthViewOf(reference, full, kArchiveFlags | kDatOpenReadOnly);
    ASSERT_TRUE(after.recorded);
    ASSERT_EQ(after.extents, 3u);
    for (const auto& [id, payload] : batch)
        ASSERT_EQ(after.records.at(id), payload) << id;

    // The batch's own order (by id): the record of x.dat moves first and
    // makes x_aux_2, then the record of x_aux_1 moves there, then the new
    // records; the flush commits x_aux_2, x_aux_1, x.dat.
    struct Case {
        const char* what;
        KillPoint kill;
        bool warmUp;
        bool named; // x_aux_2 exists under its name after the kill
        uint32_t committed; // files whose part of the batch the reopen finds committed, from the last
    };
    const std::vector<Case> cases = {
        {"x_aux_2 made, empty", {JournalFailpoint::ExtensionFileCreated, 2, 0}, true, false, 0},
        {"x_aux_2 written and synced, not renamed", {JournalFailpoint::ExtensionFileWritten, 2, 0}, true,
            false, 0},
        {"x_aux_2 renamed, the others not restamped", {JournalFailpoint::ExtensionFileAdded, 2, 0}, true,
            true, 0},
        // The warm-up's commit of x.dat passes each journal point once
        // after the first point between files; x_aux_2's commit comes next.
        {"x_aux_2 before its journal", {JournalFailpoint::BeforeJournalWrite, 0, 1, 2}, true, true, 0},
        {"x_aux_2 marker set", {JournalFailpoint::AfterMarkerSet, 0, 1, 2}, true, true, 1},
        {"between x_aux_2 and x_aux_1", {JournalFailpoint::BetweenArchiveFiles, 2, 2}, true, true, 1},
        {"between x_aux_1 and x.dat", {JournalFailpoint::BetweenArchiveFiles, 1, 3}, true, true, 2},
        {"x.dat marker set", {JournalFailpoint::AfterMarkerSet, 0, 3}, true, true, 3},
        {"x.dat first range applied", {JournalFailpoint::AfterRangeApplied, 1, 3}, true, true, 3},
        // The first flush of an opening also renews the set GUID: x_aux_2
        // and x_aux_1 then hold the renewed one, x.dat the old one.
        {"first flush, between x_aux_2 and x_aux_1", {JournalFailpoint::BetweenArchiveFiles, 2, 1}, false,
            true, 1},
        {"first flush, between x_aux_1 and x.dat", {JournalFailpoint::BetweenArchiveFiles, 1, 2}, false, true,
            2},
    };
    const std::string work = dir.File("work");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyFolder(base, work);
        RunKilled(c.kill, [&] { return RunBirthBatch(work, full, c.warmUp); });
        EXPECT_EQ(Exists(work + "/x_aux_2.datx"), c.named);

        // A reader first (it replays nothing and removes nothing), then a
        // writer.
        const BirthView read = BirthViewOf(work, full, kArchiveFlags | kDatOpenReadOnly);
        ASSERT_TRUE(read.opens) << log.Text();
        const BirthView view = BirthViewOf(work, full, kArchiveFlags);
        ASSERT_TRUE(view.opens) << log.Text();
        EXPECT_EQ(view.recorded, read.recorded);
        EXPECT_EQ(view.extents, c.named ? 3u : 2u);
        EXPECT_FALSE(Exists(work + "/x_aux_2.datx.new")) << "removed by the writable open";
        // A moved record's new copy may lie behind its old one until the
        // next change of the archive.
        EXPECT_EQ(CheckFiles(work, ArchiveFiles(work), {full.inDat, full.inAux}), "");
        // Extent 0, committed last, holds the iteration: recorded only with
        // every record. Before, a moved record shows its old copy until the
        // file it moved out of is committed (its purge), never neither; a
        // new record (in whichever file the purges made room) shows with its
        // bytes or not at all.
        EXPECT_EQ(view.recorded, c.committed == 3);
        for (const auto& [id, payload] : batch) {
            const std::optional<Bytes>& seen = view.records.at(id);
            if (view.recorded) {
                EXPECT_EQ(seen, payload) << "record " << id << " of the recorded iteration";
            } else if (id == full.inDat || id == full.inAux) {
                const bool moved = id == full.inAux && c.committed >= 2;
                EXPECT_EQ(seen, moved ? payload : RecordPayload(id, 1, 3000)) << "moved record " << id;
            } else {
                EXPECT_TRUE(!seen || *seen == payload) << id;
            }
        }

        ASSERT_TRUE(RunBirthBatch(work, full, true)) << log.Text();
        const BirthView rerun = BirthViewOf(work, full, kArchiveFlags | kDatOpenReadOnly);
        EXPECT_TRUE(rerun.recorded);
        EXPECT_EQ(rerun.extents, 3u);
        EXPECT_EQ(rerun.records, after.records);
        EXPECT_EQ(StampOf(work, "x.dat").count, 3u);
        EXPECT_EQ(StampOf(work, "x_aux_2.datx").index, 2u);
        EXPECT_FALSE(Exists(work + "/x_aux_3.datx"));
        EXPECT_EQ(CheckFiles(work, ArchiveFiles(work)), "");
    }
}

// At the size limit a record no new file can hold fails, leaves no file
// behind, and a normal close after it leaves the files the stamps count; a
// kill while its doomed file is made leaves only the temporary file, which
// the next writable open removes.
TEST_F(CompoundCrash, ARecordRefusedAtTheSizeLimitLeavesTheFilesAsStamped)
{
    const std::string base = dir.File("base");
    std::filesystem::create_directories(base);
    const FullPair full = BuildFullPair(base);
    const Bytes huge = RecordPayload(9000, 1, 0x100000);
    auto refused = [&](const std::string& folder) {
        auto con = OpenCompound(folder, "x.dat", kArchiveFlags, nullptr, kMax);
        if (!con || !Save(*con, 7001, RecordPayload(7001, 2, 3000), 2))
            return false; // a new file for this one
        const bool saved = Save(*con, 9000, huge, 2);
        EXPECT_FALSE(saved);
        EXPECT_EQ(con->GetLastError(), kDiskErrWrite);
        return !saved && con->CloseFile();
    };

    const std::string work = dir.File("work");
    CopyFolder(base, work);
    ASSERT_TRUE(refused(work)) << log.Text();
    EXPECT_EQ(ArchiveFiles(work), (std::vector<std::string>{"x.dat", "x_aux_1.datx", "x_aux_2.datx"}));
    EXPECT_FALSE(Exists(work + "/x_aux_3.datx.new"));
    for (const std::string& name : ArchiveFiles(work))
        EXPECT_EQ(StampOf(work, name).count, 3u) << name;
    EXPECT_EQ(CheckFiles(work, ArchiveFiles(work)), "");
    {
        auto con = OpenCompound(work, "x.dat", kArchiveFlags, nullptr, kMax);
        ASSERT_NE(con, nullptr) << log.Text();
        EXPECT_EQ(Load(*con, 7001), RecordPayload(7001, 2, 3000));
        EXPECT_FALSE(Load(*con, 9000).has_value());
        EXPECT_EQ(Load(*con, full.inAux), RecordPayload(full.inAux, 1, 3000));
    }

    CopyFolder(base, work);
    RunKilled({JournalFailpoint::ExtensionFileCreated, 3, 0}, [&] { return refused(work); });
    EXPECT_TRUE(Exists(work + "/x_aux_3.datx.new"));
    auto con = OpenCompound(work, "x.dat", kArchiveFlags, nullptr, kMax);
    ASSERT_NE(con, nullptr) << log.Text();
    EXPECT_FALSE(Exists(work + "/x_aux_3.datx.new"));
    EXPECT_EQ(con->GetExtentCount(), 3u) << "x_aux_2 got its name before the kill";
    EXPECT_EQ(Load(*con, 7001), RecordPayload(7001, 2, 3000));
    con.reset();
    EXPECT_EQ(CheckFiles(work, ArchiveFiles(work)), "");
}

// ---- a record moved, cut short, moved again ----

constexpr uint32_t kBigRecord = 40000;

// x.dat at the smallest maximum with 40000-byte records (iteration 1) until
// there are four files; the ids x_aux_1 holds.
std::vector<uint32_t> BuildFourFiles(const std::string& folder)
{
    std::vector<uint32_t> inAux1;
    auto con = CreateSmallArchive(folder, "x.dat");
    if (!con)
        return inAux1;
    for (uint32_t id = 1; con->GetExtentCount() < 4; ++id) {
        if (id > 400 || !Save(*con, id, RecordPayload(id, 1, kBigRecord), 1)) {
            ADD_FAILURE() << "record " << id << ": " << con->GetLastError();
            return {};
        }
        if (con->GetDataExtent(id) == 1)
            inAux1.push_back(id);
    }
    EXPECT_TRUE(con->CloseFile());
    return inAux1;
}

bool RecordIterationOf(CompoundDiskController& con, int32_t iteration)
{
    const uint64_t stamp = 0x1000 + static_cast<uint64_t>(iteration);
    return con.AddIteration(iteration, &stamp);
}

// A record of x_aux_1 grown at iteration 2 moves to x_aux_3 (x_aux_1 and
// x_aux_2 are full); the flush is killed between x_aux_3's commit and the
// others', so x_aux_1 keeps its old copy (which reads, the iteration not
// recorded) and x_aux_3 holds the new one. Iteration 2 is then redone with
// two purges in x_aux_1 first (room for the record there), and iteration 3
// grows the record into a new x_aux_4. Every read then serves iteration 3,
// and no record is held by two files; datcheck finds the cut's copy.
TEST_F(CompoundCrash, ACopyLeftByACutMoveNeverHidesALaterIteration)
{
    const std::string base = dir.File("base");
    std::filesystem::create_directories(base);
    const std::vector<uint32_t> inAux1 = BuildFourFiles(base);
    ASSERT_GE(inAux1.size(), 3u);
    const uint32_t moved = inAux1[0];
    const Bytes first = RecordPayload(moved, 1, kBigRecord);
    const Bytes second = RecordPayload(moved, 2, 60000);
    const Bytes third = RecordPayload(moved, 3, 850000);
    auto open = [&](uint32_t flags) { return OpenCompound(base, "x.dat", flags, nullptr, kMax); };

    RunKilled({JournalFailpoint::BetweenArchiveFiles, 0, 1}, [&] {
        auto con = open(kArchiveFlags);
        if (!con || !Save(*con, moved, second, 2) || con->GetDataExtent(moved) != 3)
            ::_exit(4);
        return RecordIterationOf(*con, 2) && con->Flush(true);
    });
    std::vector<std::string> names = {"x.dat", "x_aux_1.datx", "x_aux_2.datx", "x_aux_3.datx"};
    {
        auto con = open(kArchiveFlags | kDatOpenReadOnly);
        ASSERT_NE(con, nullptr) << log.Text();
        EXPECT_EQ(Load(*con, moved), first) << "the old copy, iteration 2 not recorded";
        EXPECT_EQ(con->GetDataIteration(moved), 1);
        EXPECT_EQ(con->GetController(3)->GetDataIteration(moved), 2) << "the new copy, behind it";
    }
    const std::string found = CheckFiles(base, names);
    EXPECT_NE(found.find("record 0x" + ToHex(moved) + " of "), std::string::npos) << found;
    EXPECT_NE(found.find("x_aux_1.datx (iteration 1) x_aux_3.datx (iteration 2)"), std::string::npos)
        << found;

    {
        auto con = open(kArchiveFlags);
        ASSERT_NE(con, nullptr) << log.Text();
        ASSERT_TRUE(con->PurgeData(inAux1[1], 0));
        ASSERT_TRUE(con->PurgeData(inAux1[2], 0));
        ASSERT_TRUE(Save(*con, moved, second, 2));
        ASSERT_TRUE(RecordIterationOf(*con, 2));
        EXPECT_EQ(Load(*con, moved), second);
        ASSERT_TRUE(Save(*con, moved, third, 3));
        ASSERT_TRUE(RecordIterationOf(*con, 3));
        EXPECT_EQ(con->GetExtentCount(), 5u);
        EXPECT_EQ(con->GetDataExtent(moved), 4) << "a new file";
        ASSERT_TRUE(con->CloseFile());
    }
    names.push_back("x_aux_4.datx");
    auto con = open(kArchiveFlags | kDatOpenReadOnly);
    ASSERT_NE(con, nullptr) << log.Text();
    IterationSet iterations;
    ASSERT_TRUE(con->GetIterations(iterations));
    iterations.SortUnique();
    EXPECT_EQ(iterations.Numbers(), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(Load(*con, moved), third);
    EXPECT_EQ(con->GetDataIteration(moved), 3);
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(con->GetController(static_cast<int32_t>(k))->GetDataLength(moved), -1) << k;
    con.reset();
    EXPECT_EQ(CheckFiles(base, names), "");
}

// ---- an overlay's forced flush ----

// `copyTo`: where the committed overlay is copied before the archive closes.
bool RunOverlayBatch(const std::string& folder, const std::string& copyTo = "")
{
    auto con = OpenCompound(folder, "x.dat", kArchiveFlags);
    if (!con || !con->HasOverlay())
        return false;
    bool ok = true;
    for (uint32_t id = 500; id < 540; ++id)
        ok = ok && Save(*con, id, RecordPayload(id, 3, 700), 3, kSaveCompress);
    ok = ok && Save(*con, 1, RecordPayload(1, 3, 900), 3);
    ok = ok && con->PurgeData(2, 0) && con->PurgeData(101, 0);
    DirEntry entry;
    entry.dataId = 102;
    entry.format = 9;
    entry.iteration = 3;
    RecordBuffer unused;
    DataRequest request(kSaveEntryOnly);
    ok = ok && con->SaveData(entry, unused, request);
    const uint64_t stamp = 0x33;
    ok = ok && con->AddIteration(3, &stamp) && con->Flush(true);
    if (ok && !copyTo.empty())
        WriteAll(copyTo + "/x.dat.ovl", ReadAll(folder + "/x.dat.ovl"));
    return ok;
}

DatState OverlayState(const std::string& folder)
{
    auto con = OpenDat(folder, "x.dat.ovl", kDatOpenReadOnly | kDatOpenJournaled);
    return StateOf(*con);
}

TEST_F(CompoundCrash, AnOverlayIsAsCrashSafeAsTheDatUnderIt)
{
    const std::string base = dir.File("base");
    std::filesystem::create_directories(base);
    BuildArchive(base, "x", 2, NumberedGuid(7));
    ASSERT_NE(OpenCompound(base, "x.dat", kArchiveFlags | kDatOpenCreateOverlay), nullptr) << log.Text();
    const DatState before = OverlayState(base);

    // The overlay's state after an uncrashed batch: a copy of its bytes
    // taken while the archive is still open (closing writes again).
    const std::string reference = dir.File("reference");
    CopyFolder(base, reference);
    const std::string afterFolder = dir.File("after");
    std::filesystem::create_directories(afterFolder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The batch and a copy of the committed overlay, in a child so that
        // the parent holds no file open across the forks below.
        ::_exit(RunOverlayBatch(reference, afterFolder) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const DatState after = OverlayState(afterFolder);
    ASSERT_NE(Difference(before, after), "");

    const std::vector<KillPoint> kills = {
        {JournalFailpoint::BeforeJournalWrite, 0, 0},
        {JournalFailpoint::AfterJournalSync, 0, 0},
        {JournalFailpoint::AfterMarkerSet, 0, 0},
        {JournalFailpoint::AfterRangeApplied, 1, 0},
        {JournalFailpoint::AfterRangeApplied, 3, 0},
        {JournalFailpoint::AfterMarkerClear, 0, 0},
    };
    const std::string work = dir.File("work");
    for (const KillPoint& kill : kills) {
        SCOPED_TRACE(
            ::testing::Message() << "failpoint " << static_cast<int>(kill.point) << "/" << kill.count);
        CopyFolder(base, work);
        RunKilled(kill, [&] { return RunOverlayBatch(work); });
        const DatState state = OverlayState(work);
        const bool isBefore = Difference(before, state).empty();
        const bool isAfter = Difference(after, state).empty();
        EXPECT_TRUE(isBefore || isAfter) << "before:\n"
                                         << Difference(before, state) << "after:\n"
                                         << Difference(after, state);
        int32_t error = 0;
        auto con = OpenCompound(work, "x.dat", kArchiveFlags, &error);
        EXPECT_NE(con, nullptr) << "error " << error;
        EXPECT_NE(error, kDiskErrPending);
        con.reset();
        EXPECT_EQ(CheckFiles(work, {"x.dat.ovl", "x.dat", "x_aux_1.datx"}), "");
    }
}

} // namespace
