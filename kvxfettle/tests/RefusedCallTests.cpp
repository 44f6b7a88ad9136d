// A disk that refuses one call at any point of an item's application: every
// write, pwrite, fsync, fdatasync, ftruncate, rename, close, creating open,
// pread and unlink made on the archive's files by the opening (with the
// product's flags), ApplyItem (the server's ids as its filter) and the close
// after it, refused in turn with EIO, ENOSPC and EDQUOT, and where a disk may
// have done the work before it reported the failure (a write, a rename),
// done all the same. The shapes: an item that moves a record out of a full
// file into an extension file it makes; one that puts a new record there,
// so that extent 0 and _aux_1 count the new file; with an overlay; with an
// overlay the opening makes; the first shape on version-111 files the
// opening converts; and an archive whose opening replays a journal a kill
// left after its marker.
//
// The oracle, whatever call failed: the archive opens, read-only and
// writable, and both read the same; every record is its old or its new
// version (absent counts as one); the iteration is recorded only with every
// record new, and is whenever ApplyItem reported success; a failure is
// reported (by the opening, ApplyItem or the close) unless the archive is
// exactly as one application leaves it; and the item applied again reaches
// the end of one application with every file clean and no made name left.
//
// CI visits a seeded sample of each shape: the commit points (each
// file's marker write, refused after it landed and refused with the read
// of the header after it, and the sync after its marker's clear), and a
// few kinds of call on a file drawn from the seed,
// each refused at one of its calls. KVXFETTLE_REFUSED_CALLS_FULL=1 visits
// every call with each errno and effect; KVXFETTLE_REFUSED_CALLS_SEED picks
// another sample.

#include "BlockTestUtil.h"
#include "ItemTestUtil.h"
#include "ManagerTestUtil.h"
#include "RefusedCalls.h"

#include "DatSetTestHooks.h"
#include "JournalFailpoint.h"
#include "kvxfettle/DatManagers.h"
#include "kvxfettle/DatSet.h"
#include "kvxfettle/DataIdTypeTable.h"
#include "kvxfettle/FettleResults.h"
#include "kvxfettle/ForwardItem.h"
#include "testsupport/Sanitized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr int32_t kIteration = 12;
constexpr int64_t kValue = 0x0DDBA11CAFEF00D5;
constexpr uint32_t kMaximum = CompoundDiskController::kSmallestMaximumSize;
// The server's ids of the iteration: 7 is left out (the item's record of it
// is not written), 103 is held and has no record (purged), 9 is new.
const std::set<uint32_t> kServerIds = {3, 8, 9, 10, 101, 103};
constexpr uint32_t kKiB = 1024;

enum class Base {
    Extents,
    Overlay,
    Version111,
    Pending
};
struct Shape {
    const char* what;
    Base base;
    uint32_t flags; // beside the dat set's
    const char* item;
};
const Shape kShapes[] = {
    {"a record moved into an extension file the item makes", Base::Extents, 0, "moves"},
    {"a new record in an extension file the item makes", Base::Extents, 0, "grows"},
    {"with an overlay", Base::Overlay, kDatOpenCreateOverlay, "small"},
    {"with an overlay the opening makes", Base::Extents, kDatOpenCreateOverlay, "small"},
    {"version 111, converted by the opening", Base::Version111, 0, "moves"},
    {"a commit cut after its marker, replayed by the opening", Base::Pending, 0, "grows"},
};

// The bases are the item archive (client_general.dat with records 1, 2, 3,
// _aux_1.datx with 101, 102, 103) with both files filled to less than
// kFiller of room. "moves": 8 (new, more than that room) goes to an
// extension file the item makes, which every file then counts; 101 no
// longer fits in the file that holds it and moves into that new file; 3 is
// replaced, 10 is new and compressed, 2 is purged, 7 left out by the filter.
// "grows": the same without the move, so that only extent 0 and _aux_1
// count the new file. "small": records the one overlay file takes. "prior":
// an item of iteration 11 whose commit a kill cut after extent 0's marker,
// so that the opening replays its journal.
constexpr uint32_t kFiller = 48 * kKiB;
std::vector<ItemSpec> Items()
{
    ItemSpec moves;
    moves.name = "moves";
    moves.keyValue = kValue;
    moves.purge = {2};
    moves.records = {{8, RecordPayload(8, 12, kFiller + 8 * kKiB), 2},
        {101, RecordPayload(101, 12, kFiller + 4 * kKiB), 2}, {3, RecordPayload(3, 12, 250), 2},
        {7, RecordPayload(7, 12, 90), 3}, {10, RecordPayload(10, 12, 4000), 5, true}};

    ItemSpec grows = moves;
    grows.name = "grows";
    grows.records.erase(grows.records.begin() + 1);

    ItemSpec small = moves;
    small.name = "small";
    small.purge = {2, 102};

    // Of an earlier iteration, cut after its marker in extent 0.
    ItemSpec prior;
    prior.name = "prior";
    prior.keyValue = kValue;
    prior.records = {{1, RecordPayload(1, 11, 300), 2}, {2, RecordPayload(2, 11, 300), 2}};
    return {moves, grows, small, prior};
}

// The kinds of call a disk may carry out before it reports a failure; for a
// read, the effect is a read cut short (a listing is only refused).
bool MayBeDone(int kind)
{
    return kind == kRefusedWrite || kind == kRefusedPwrite || kind == kRefusedRename ||
        (RefusedCallReads(kind) && kind != kRefusedListing);
}

struct Refusal {
    uint32_t nth; // the nth call counted (from 1)
    int error;
    bool done;
    uint32_t count = 1; // with the calls after it
};

std::string Text(const Refusal& refusal, int kind, const std::string& path)
{
    return std::string(RefusedCallName(kind)) + " of '" + path + "' (call " + std::to_string(refusal.nth) +
        ") refused with " +
        (refusal.error == EIO             ? "EIO"
                : refusal.error == ENOSPC ? "ENOSPC"
                                          : "EDQUOT") +
        (refusal.done ? (RefusedCallReads(kind) ? ", cut short" : ", done all the same") : "") +
        (refusal.count > 1 ? " with the " + std::to_string(refusal.count - 1) + " call(s) after it" : "");
}

// A call the disk saw: its kind and the file it named.
struct Call {
    int kind;
    std::string path;
};

constexpr bool kSanitized = testsupport::kAddressSanitized;

bool Full()
{
    const char* full = std::getenv("KVXFETTLE_REFUSED_CALLS_FULL");
    return full && std::string(full) == "1";
}

// What the disk saw of one application: the calls in order, and those of
// the opening's and the item's commits where each file's batch becomes the
// file's state or not (numbered from 1): the write that sets its journal
// marker and the sync after the write that clears it.
struct Sequence {
    std::vector<Call> calls;
    std::vector<uint32_t> commitPoints;
};

// Kinds of call and files drawn into the sample of each shape besides its
// commit points.
constexpr size_t kDrawnGroups = kSanitized ? 3 : 8;

// Every refusal of the sweep, or the sample: each commit point (a marker
// write refused after it landed, and refused with the read that looks for
// it), and kDrawnGroups kinds of call on a file,
// each refused at one of its calls, all drawn from `seed` with an errno and
// effect.
std::vector<Refusal> Refusals(const Sequence& sequence, uint64_t seed)
{
    const std::vector<Call>& calls = sequence.calls;
    std::vector<Refusal> all;
    const int errors[] = {EIO, ENOSPC, EDQUOT};
    if (Full()) {
        for (uint32_t i = 0; i < calls.size(); ++i)
            for (const int error : errors)
                for (const bool done : {false, true})
                    // A read is refused with EIO whatever is asked for.
                    if ((!done || MayBeDone(calls[i].kind)) &&
                        (error == EIO || !RefusedCallReads(calls[i].kind)))
                        all.push_back({i + 1, error, done});
        for (const uint32_t nth : sequence.commitPoints)
            for (const int error : errors)
                if (MayBeDone(calls[nth - 1].kind))
                    all.push_back({nth, error, false, 2});
        return all;
    }
    std::mt19937_64 random(seed);
    for (const uint32_t nth : sequence.commitPoints) {
        const bool write = MayBeDone(calls[nth - 1].kind);
        all.push_back({nth, errors[random() % 3], write});
        // A marker write refused, and the read of the header after it too:
        // whether it landed cannot be told, so the batch may be there.
        if (write)
            all.push_back({nth, errors[random() % 3], false, 2});
    }
    std::map<std::pair<int, std::string>, std::vector<uint32_t>> groups;
    for (uint32_t i = 0; i < calls.size(); ++i)
        groups[{calls[i].kind, calls[i].path}].push_back(i + 1);
    std::vector<std::pair<int, std::vector<uint32_t>>> drawn;
    for (const auto& [key, points] : groups)
        drawn.push_back({key.first, points});
    std::shuffle(drawn.begin(), drawn.end(), random);
    drawn.resize(std::min(drawn.size(), kDrawnGroups));
    for (const auto& [kind, points] : drawn) {
        const uint32_t nth = points[random() % points.size()];
        all.push_back({nth, errors[random() % 3], MayBeDone(kind) && random() % 2 == 0});
    }
    return all;
}

// Counts the calls at the journal's failpoints of a counting run, for the
// commit points (see Sequence).
std::vector<uint32_t> g_commitPoints;
void NoteCommitPoint(JournalFailpoint point, uint32_t)
{
    const uint32_t counted = RefusedCallsCounted();
    if (point == JournalFailpoint::AfterJournalSync)
        g_commitPoints.push_back(counted + 2); // the header read, then the marker's write
    else if (point == JournalFailpoint::AfterMarkerClear)
        g_commitPoints.push_back(counted); // the sync after the clear
}

uint64_t Seed()
{
    const char* text = std::getenv("KVXFETTLE_REFUSED_CALLS_SEED");
    return text ? std::strtoull(text, nullptr, 0) : 93;
}

// The names that exist only while a change is made: none may be left once
// an opening that completed has closed.
std::vector<std::string> MadeNamesLeft(const std::string& folder)
{
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".new") || name.ends_with(".jrnl"))
            left.push_back(name);
    }
    return left;
}

// The archive's files, for datcheck.
std::vector<std::string> ArchiveFiles(const std::string& folder)
{
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".dat") || name.ends_with(".datx") || name.ends_with(".ovl"))
            files.push_back(name);
    }
    return files;
}

constexpr uint32_t kReadOnlyFlags =
    kDatOpenReadOnly | kDatOpenJournaled | kDatOpenShared | kDatOpenTrackIterations;

class RefusedCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static DataIdTypeTable table;
        (void)InstallDataIdTypeTable(&table);
        s_dir = std::make_unique<ScratchDir>();
        RefusedCallsSyncsFreeIn(s_dir->File("").c_str());
        s_items = BuildItems(s_dir->File("items"), Items());
        BuildBase(Base::Extents, 112);
        BuildBase(Base::Version111, 111);
        BuildPending();
        // The overlay made by an opening of its own.
        CopyFolder(BaseFolder(Base::Extents), BaseFolder(Base::Overlay));
        auto con = OpenCompound(BaseFolder(Base::Overlay), kItemDatName,
            kArchiveFlags | kDatOpenCreateOverlay, nullptr, kMaximum);
        ASSERT_NE(con, nullptr);
        ASSERT_TRUE(con->HasOverlay());
        ASSERT_TRUE(con->CloseFile());
    }

    static void TearDownTestSuite()
    {
        RefusedCallsSyncsFreeIn(nullptr);
        s_items.clear();
        s_dir.reset();
    }

    static std::string BaseFolder(Base base) { return s_dir->File("base-" + std::to_string(int(base))); }

    // The item archive of files of `version`, both filled (see Items).
    static void BuildBase(Base base, int32_t version)
    {
        const std::string folder = BaseFolder(base);
        std::filesystem::create_directories(folder);
        std::vector<ArchiveFile> files(2);
        for (uint32_t k = 0; k < 2; ++k) {
            files[k].name = kItemDatFiles[k];
            files[k].version = version;
            ExtentStamp stamp;
            stamp.setGuid = NumberedGuid(7);
            stamp.index = k;
            stamp.count = 2;
            files[k].stamp = stamp;
            for (uint32_t r = 1; r <= 3; ++r)
                files[k].records.emplace_back(100 * k + r, 200);
        }
        BuildFiles(folder, files);
        // Fillers until a third file is needed; that one's filler and file
        // go again, and the two files count two.
        {
            auto con = OpenCompound(folder, kItemDatName, kArchiveFlags, nullptr, kMaximum);
            ASSERT_NE(con, nullptr);
            uint32_t id = 1000;
            while (con->GetExtentCount() < 3) {
                ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, kFiller), 1)) << id;
                ++id;
            }
            ASSERT_EQ(con->GetDataExtent(id - 1), 2);
            ASSERT_TRUE(con->PurgeData(id - 1, 0));
            ASSERT_TRUE(con->CloseFile());
        }
        ASSERT_TRUE(std::filesystem::remove(folder + "/client_general_aux_2.datx"));
        for (const std::string& name : kItemDatFiles) {
            auto con = OpenDat(folder, name.c_str(), kDatOpenWritable | kDatOpenJournaled);
            ASSERT_NE(con, nullptr);
            ExtentStamp stamp = *con->GetExtentStamp();
            stamp.count = 2;
            ASSERT_TRUE(con->SetExtentStamp(stamp));
            ASSERT_TRUE(con->CloseFile());
        }
    }

    // The first base with "prior" applied by a child killed after extent
    // 0's marker (the second file's: _aux_1 commits first).
    static void BuildPending()
    {
        const std::string folder = BaseFolder(Base::Pending);
        CopyFolder(BaseFolder(Base::Extents), folder);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto con = OpenCompound(folder, kItemDatName, DatSet::kOpenFlags, nullptr, kMaximum);
            if (!con)
                ::_exit(4);
            SetJournalFailpointHook([](JournalFailpoint point, uint32_t) {
                static int markers = 0;
                if (point == JournalFailpoint::AfterMarkerSet && ++markers == 2)
                    ::raise(SIGKILL);
            });
            Bytes data = s_items.at("prior");
            const std::set<uint32_t> ids = {1, 2};
            (void)ApplyItem({static_cast<int64_t>(kItemDatIdentity), 11}, data, kValue, *con, nullptr, &ids);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_TRUE(std::filesystem::exists(folder + "/client_general.dat.jrnl"));
    }

    static std::unique_ptr<CompoundDiskController> Open(
        const std::string& folder, const Shape& shape, int32_t* error = nullptr)
    {
        return OpenCompound(folder, kItemDatName, DatSet::kOpenFlags | shape.flags, error, kMaximum);
    }

    static HRESULT Apply(CompoundDiskController& con, const Shape& shape)
    {
        Bytes data = s_items.at(shape.item);
        return ApplyItem(
            {static_cast<int64_t>(kItemDatIdentity), kIteration}, data, kValue, con, nullptr, &kServerIds);
    }

    std::string Fresh(const Shape& shape)
    {
        const std::string folder = s_dir->File("case-" + std::to_string(++s_cases));
        CopyFolder(BaseFolder(shape.base), folder);
        return folder;
    }

    struct Ends {
        LogicalDat before;
        LogicalDat after;
    };
    // The archive before the item and after one application, and the calls
    // that application made (opening and close included).
    Ends EndsOf(const Shape& shape, Sequence& sequence)
    {
        Ends ends;
        {
            // On a copy of its own: a writable look replays a pending journal.
            const std::string look = Fresh(shape);
            ends.before = LogicalOf(look);
            std::filesystem::remove_all(look);
        }
        const std::string folder = Fresh(shape);
        RefusedCallsArm(folder.c_str());
        {
            g_commitPoints.clear();
            SetJournalFailpointHook(NoteCommitPoint);
            auto con = Open(folder, shape);
            EXPECT_NE(con, nullptr);
            if (con) {
                EXPECT_EQ(Apply(*con, shape), S_OK);
            }
            SetJournalFailpointHook(nullptr);
            sequence.commitPoints = g_commitPoints;
            if (con) {
                EXPECT_TRUE(con->CloseFile());
            }
        }
        const unsigned counted = RefusedCallsCounted();
        RefusedCallsDisarm();
        for (unsigned i = 0; i < counted; ++i)
            sequence.calls.push_back({RefusedCallKindAt(i), RefusedCallPathAt(i)});
        for (const uint32_t nth : sequence.commitPoints) {
            const Call& call = sequence.calls.at(nth - 1);
            const bool sync = call.kind == kRefusedFdatasync;
            EXPECT_TRUE(sync || call.kind == kRefusedPwrite) << nth << " " << RefusedCallName(call.kind);
        }
        ends.after = LogicalOf(folder);
        EXPECT_EQ(OldOrNewProblems(ends.after, ends.before, ends.after, kIteration), "");
        EXPECT_NE(ends.before, ends.after);
        std::filesystem::remove_all(folder);
        return ends;
    }

    // One application (opening, ApplyItem, close) with `refusal`, and the
    // oracle. Returns whether the failure was reported.
    bool RunRefused(const Shape& shape, const Ends& ends, const Refusal& refusal, const std::string& what)
    {
        SCOPED_TRACE(what);
        const std::string folder = Fresh(shape);
        bool opened = false;
        HRESULT hr = S_OK;
        bool closed = false;
        bool openAfter = false;
        int32_t openError = 0;
        RefusedCallsArm(folder.c_str());
        RefusedCallsRefuse(refusal.nth, refusal.count, refusal.error, refusal.done ? 1 : 0);
        {
            auto con = Open(folder, shape, &openError);
            opened = con != nullptr;
            if (con) {
                hr = Apply(*con, shape);
                openAfter = con->IsOpen();
                closed = con->CloseFile();
            }
        }
        const bool reached = RefusedCallsReached() != 0;
        RefusedCallsDisarm();
        EXPECT_TRUE(reached) << "the call refused was not made";

        // The archive opens both ways, and both read one state.
        const LogicalDat seen = LogicalOf(folder, kItemDatName, kReadOnlyFlags);
        const LogicalDat now = LogicalOf(folder); // a pending journal is replayed
        EXPECT_EQ(seen, now) << "read-only, the archive reads\n"
                             << Describe(seen) << "\nwritable\n"
                             << Describe(now);
        EXPECT_EQ(OldOrNewProblems(now, ends.before, ends.after, kIteration), "") << Describe(now);
        const bool applied = opened && SUCCEEDED(hr);
        // One call refused: the item fails at it, and the archive opened
        // again after it (DiscardChanges) makes no call refused.
        if (opened && refusal.count == 1) {
            EXPECT_TRUE(openAfter) << "the archive is closed after the item (" << hr << ")";
        }
        if (applied) {
            EXPECT_EQ(now, ends.after) << "ApplyItem reported success (" << hr << "), yet\n" << Describe(now);
        }
        const bool reported = !applied || !closed;
        if (!reported) {
            EXPECT_EQ(now, ends.after) << "nothing reported the failure, yet\n" << Describe(now);
        }

        // Applied again, the item reaches the end of one application.
        {
            auto con = Open(folder, shape, &openError);
            EXPECT_NE(con, nullptr) << "the writable opening after the failure fails: " << openError;
            if (con) {
                const HRESULT again = Apply(*con, shape);
                EXPECT_TRUE(again == S_OK || again == S_FALSE) << "applied again: " << again;
                EXPECT_TRUE(con->CloseFile());
            }
        }
        const LogicalDat end = LogicalOf(folder);
        EXPECT_EQ(end, ends.after) << "applied again, the archive reads\n" << Describe(end);
        EXPECT_EQ(CheckFiles(folder, ArchiveFiles(folder)), "");
        EXPECT_EQ(MadeNamesLeft(folder), std::vector<std::string>());
        std::filesystem::remove_all(folder);
        return reported;
    }

    static std::unique_ptr<ScratchDir> s_dir;
    static std::map<std::string, Bytes> s_items;
    static int s_cases;
};

std::unique_ptr<ScratchDir> RefusedCalls::s_dir;
std::map<std::string, Bytes> RefusedCalls::s_items;
int RefusedCalls::s_cases = 0;

// The table: each shape, each call of its sequence refused (a sample in CI,
// see above). Prints the calls the sequence made and those whose refusal
// nothing reported (the archive then being exactly as one application
// leaves it).
TEST_F(RefusedCalls, ACallRefusedAnywhereInAnItemLeavesEveryRecordOldOrNewAndTheArchiveOpen)
{
    const uint64_t seed = Seed();
    std::printf("[ refused calls ] seed %llu%s\n", static_cast<unsigned long long>(seed),
        Full() ? ", every call" : "");
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        Sequence sequence;
        const Ends ends = EndsOf(shape, sequence);
        const std::vector<Call>& calls = sequence.calls;
        ASSERT_FALSE(sequence.commitPoints.empty());
        ASSERT_GT(calls.size(), 20u);
        std::map<std::string, int> kinds;
        for (const Call& call : calls)
            ++kinds[std::string(RefusedCallName(call.kind)) + " " + call.path];
        std::printf("[ %s ] %zu calls:", shape.what, calls.size());
        for (const auto& [key, count] : kinds)
            std::printf(" %s x%d;", key.c_str(), count);
        std::printf("\n");
        if (std::getenv("KVXFETTLE_REFUSED_CALLS_LIST"))
            for (size_t i = 0; i < calls.size(); ++i)
                std::printf("  %zu %s %s\n", i + 1, RefusedCallName(calls[i].kind), calls[i].path.c_str());
        std::string unreported;
        const std::vector<Refusal> refusals = Refusals(sequence, seed);
        for (const Refusal& refusal : refusals) {
            const Call& call = calls[refusal.nth - 1];
            const std::string what = std::string(shape.what) + ": " + Text(refusal, call.kind, call.path);
            if (!RunRefused(shape, ends, refusal, what))
                unreported += "\n  " + Text(refusal, call.kind, call.path);
            if (HasFatalFailure())
                return;
        }
        std::printf("[ %s ] %zu refusals; not reported (the item whole):%s\n", shape.what, refusals.size(),
            unreported.empty() ? " none" : unreported.c_str());
    }
}

// A change of one file reads what it overwrites, to put it back if the
// change fails (the undo of a directory change): every read of a save that
// splits nodes, of a save in place and of a purge refused in turn, with EIO
// and cut short. The change fails at the read (or succeeds, a read tried
// again) and the file stays whole: it opens, checks clean, and every record
// reads old or new (new when the change reported success). A write whose old
// bytes could not be read used to go ahead, and when a later write of the
// change failed, its rollback was taken for broken: the changed nodes stayed
// in memory and the next commit wrote a file no opening reads (an extension
// file's restamping, found by the full sweep above).
TEST_F(RefusedCalls, AReadRefusedInAChangeOfAFileLeavesItWhole)
{
    const std::string base = s_dir->File("one-file");
    std::filesystem::create_directories(base);
    {
        auto con = CreateDat(base, "x.dat", 112, 0, kDatOpenJournaled);
        for (uint32_t id = 1; id <= 60; ++id)
            ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, 40 + id * 7)));
        ASSERT_TRUE(con->CloseFile());
    }
    struct Change {
        const char* what;
        std::function<bool(DiskCon&)> apply;
    };
    const Change changes[] = {
        {"new records that split nodes",
            [](DiskCon& con) {
                for (uint32_t id = 100; id < 140; ++id) {
                    if (!Save(con, id, RecordPayload(id, 2, 300)))
                        return false;
                }
                return true;
            }},
        {"a record replaced", [](DiskCon& con) { return Save(con, 30, RecordPayload(30, 2, 900)); }},
        {"a record purged", [](DiskCon& con) { return con.PurgeData(20, 0); }},
    };
    const auto records = [](const std::string& folder) { return ReadRecords(folder, 140, "x.dat"); };
    const std::map<uint32_t, Bytes> before = records(base);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        // The opening's reads count too: an opening that fails changes nothing.
        const auto run = [&](const std::string& folder) {
            auto con = NewController();
            DiskConParams params =
                DatParams(folder, "x.dat", kDatOpenWritable | kDatOpenJournaled, DiskConParams::kAnyVersion);
            int32_t error = 0;
            if (!con->InitFile(params, &error))
                return false;
            const bool applied = change.apply(*con);
            const bool closed = con->CloseFile();
            return applied && closed;
        };
        std::map<uint32_t, Bytes> after;
        std::vector<uint32_t> reads;
        {
            const std::string folder = s_dir->File("one-file-look");
            CopyFolder(base, folder);
            RefusedCallsArm(folder.c_str());
            EXPECT_TRUE(run(folder));
            const unsigned counted = RefusedCallsCounted();
            RefusedCallsDisarm();
            for (unsigned i = 0; i < counted; ++i)
                if (RefusedCallKindAt(i) == kRefusedRead)
                    reads.push_back(i + 1);
            after = records(folder);
            std::filesystem::remove_all(folder);
        }
        ASSERT_FALSE(reads.empty());
        // Under the sanitizers every third read (of each effect in turn).
        const size_t stride = kSanitized ? 3 : 1;
        for (size_t k = 0; k < reads.size(); k += stride) {
            const uint32_t nth = reads[k];
            for (const bool cut : {false, true}) {
                if (kSanitized && cut != (k / stride % 2 == 1))
                    continue;
                SCOPED_TRACE("pread " + std::to_string(nth) + (cut ? " cut short" : " refused"));
                const std::string folder = s_dir->File("one-file-case");
                CopyFolder(base, folder);
                RefusedCallsArm(folder.c_str());
                RefusedCallsRefuse(nth, 1, EIO, cut ? 1 : 0);
                const bool succeeded = run(folder);
                RefusedCallsDisarm();
                {
                    // A commit whose marker may be on disk is replayed here.
                    auto con = NewController();
                    DiskConParams params = DatParams(
                        folder, "x.dat", kDatOpenWritable | kDatOpenJournaled, DiskConParams::kAnyVersion);
                    int32_t error = 0;
                    EXPECT_TRUE(con->InitFile(params, &error)) << "the file opens no more: " << error;
                    EXPECT_TRUE(con->CloseFile());
                }
                EXPECT_EQ(CheckFiles(folder, {"x.dat"}), "");
                const std::map<uint32_t, Bytes> now = records(folder);
                if (succeeded) {
                    EXPECT_EQ(now, after) << "reported success";
                } else {
                    for (uint32_t id = 1; id < 140; ++id) {
                        const auto seen = now.find(id);
                        const auto old = before.find(id);
                        const auto fresh = after.find(id);
                        const bool isOld = (seen == now.end()) == (old == before.end()) &&
                            (seen == now.end() || seen->second == old->second);
                        const bool isNew = (seen == now.end()) == (fresh == after.end()) &&
                            (seen == now.end() || seen->second == fresh->second);
                        EXPECT_TRUE(isOld || isNew) << "record " << id;
                    }
                }
                std::filesystem::remove_all(folder);
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

// The dat set's openings, as the managers make them: the set decides (every
// dat opened writable without its writes), then completes the opening it
// hands out, which writes: a journal a kill left after its marker replayed,
// a version-111 file converted, a new overlay made (the extents' pending
// conversion committed first), an unfinished extension file a crash left
// removed. Each call of the set's opening and of the close after it is
// refused in turn (a sample in CI, as above).
//
// The oracle: the archive reads as before, read-only and writable; a dat
// that does not open stops the set with a failure, never passed over; a
// refused write, sync, creation, rename, close or removal is reported as
// the write it is (0x8D5C0381), never as a damaged dat (0x8D5C0382, which
// the managers report as damaged data); the set opened again completes the
// opening, leaving no made name and every file clean.
struct SetShape {
    const char* what;
    Base base;
    const char* settings; // gamedata.ini's [datafiles], or nothing
    bool leftover; // an unfinished extension file a crash left
};
const SetShape kSetShapes[] = {
    {"a journal a kill left after its marker, replayed", Base::Pending, nullptr, true},
    {"version 111, converted", Base::Version111, nullptr, false},
    {"version 111, converted, and an overlay made", Base::Version111, "createOverlay=1\n", false},
    {"an overlay made", Base::Extents, "createOverlay=1\n", true},
};

CoreWString Wide(const std::string& text)
{
    return CoreString(std::string_view(text)).ToWide();
}

// The dat set's opening of the archive in `folder` and its close.
struct SetRun {
    bool opened = false;
    bool closed = false;
    HRESULT error = S_OK;
};
SetRun RunSet(const std::string& folder)
{
    SetRun run;
    DatSet set;
    if (!set.Open(Wide(folder), false, "client_*.dat")) {
        ADD_FAILURE() << "the set finds no dat in " << folder;
        return run;
    }
    auto con = set.OpenNext(run.error);
    run.opened = con != nullptr;
    if (con) {
        run.closed = con->CloseFile();
        HRESULT after = S_OK;
        EXPECT_EQ(set.OpenNext(after), nullptr);
        EXPECT_EQ(after, S_OK);
    }
    return run;
}

class RefusedCallsInTheSet : public RefusedCalls {
protected:
    std::string FreshSet(const SetShape& shape)
    {
        const std::string folder = s_dir->File("set-" + std::to_string(++s_cases));
        CopyFolder(BaseFolder(shape.base), folder);
        if (shape.settings) {
            const std::string text = std::string("[datafiles]\n") + shape.settings;
            WriteAll(folder + "/gamedata.ini", Bytes(text.begin(), text.end()));
        }
        if (shape.leftover)
            WriteAll(folder + "/client_general_aux_2.datx.new", Bytes(4096, 0x5A));
        return folder;
    }

    void SetUp() override { SetDatSetMaximumFileSize(kMaximum); }
    void TearDown() override { SetDatSetMaximumFileSize(DiskConParams::kNoMaximum); }

    // The archive, read-only and writable, reads `before`; the set opens it
    // again and completes the opening.
    void CheckAfter(const std::string& folder, const SetShape& shape, const LogicalDat& before,
        bool leftoverMayStay = false)
    {
        const LogicalDat seen = LogicalOf(folder, kItemDatName, kReadOnlyFlags);
        EXPECT_EQ(seen, before) << "read-only, the archive reads\n" << Describe(seen);
        const LogicalDat now = LogicalOf(folder);
        EXPECT_EQ(now, before) << "writable, the archive reads\n" << Describe(now);
        const SetRun again = RunSet(folder);
        EXPECT_TRUE(again.opened) << "the set opened again stops: " << std::hex << again.error;
        EXPECT_TRUE(again.closed);
        EXPECT_EQ(LogicalOf(folder), before);
        EXPECT_EQ(CheckFiles(folder, ArchiveFiles(folder)), "");
        // Left alone: a stale journal or unfinished extension file whose
        // removal (or listing) was refused, beside extents the overlay keeps read-only
        // from then on (nothing counts or reads them; an opening that
        // merges the overlay removes them).
        std::vector<std::string> left = MadeNamesLeft(folder);
        if (leftoverMayStay)
            std::erase_if(left, [](const std::string& name) { return !name.ends_with(".ovl.jrnl"); });
        EXPECT_EQ(left, std::vector<std::string>());
        if (shape.settings) {
            EXPECT_TRUE(std::filesystem::exists(folder + "/client_general.dat.ovl"));
        }
    }
};

TEST_F(RefusedCallsInTheSet, ACallRefusedWhileTheSetCompletesAnOpeningIsReportedAsTheRefusalNeverAsDamage)
{
    const uint64_t seed = Seed();
    for (const SetShape& shape : kSetShapes) {
        SCOPED_TRACE(shape.what);
        LogicalDat before;
        {
            const std::string look = FreshSet(shape);
            before = LogicalOf(look);
            std::filesystem::remove_all(look);
        }
        Sequence sequence;
        {
            const std::string folder = FreshSet(shape);
            RefusedCallsArm(folder.c_str());
            g_commitPoints.clear();
            SetJournalFailpointHook(NoteCommitPoint);
            const SetRun run = RunSet(folder);
            SetJournalFailpointHook(nullptr);
            const unsigned counted = RefusedCallsCounted();
            RefusedCallsDisarm();
            ASSERT_TRUE(run.opened) << std::hex << run.error;
            ASSERT_TRUE(run.closed);
            sequence.commitPoints = g_commitPoints;
            for (unsigned i = 0; i < counted; ++i)
                sequence.calls.push_back({RefusedCallKindAt(i), RefusedCallPathAt(i)});
            CheckAfter(folder, shape, before);
            std::filesystem::remove_all(folder);
        }
        std::printf("[ the set: %s ] %zu calls\n", shape.what, sequence.calls.size());
        if (std::getenv("KVXFETTLE_REFUSED_CALLS_LIST"))
            for (size_t i = 0; i < sequence.calls.size(); ++i)
                std::printf("  %zu %s %s\n", i + 1, RefusedCallName(sequence.calls[i].kind),
                    sequence.calls[i].path.c_str());
        ASSERT_GT(sequence.calls.size(), 10u);
        for (const Refusal& refusal : Refusals(sequence, seed)) {
            const Call& call = sequence.calls[refusal.nth - 1];
            SCOPED_TRACE(Text(refusal, call.kind, call.path));
            const std::string folder = FreshSet(shape);
            RefusedCallsArm(folder.c_str());
            RefusedCallsRefuse(refusal.nth, refusal.count, refusal.error, refusal.done ? 1 : 0);
            const SetRun run = RunSet(folder);
            const bool reached = RefusedCallsReached() != 0;
            RefusedCallsDisarm();
            EXPECT_TRUE(reached) << "the call refused was not made";
            if (!run.opened) {
                EXPECT_TRUE(FAILED(run.error)) << "the dat was passed over";
                if (!RefusedCallReads(call.kind)) {
                    EXPECT_NE(run.error, kJournalErrCannotOpen) << "a refused call reported as a damaged dat";
                }
            }
            // A removal refused, or the listing that finds what to remove:
            // what it would have removed stays beside the overlay made.
            CheckAfter(folder, shape, before,
                shape.settings && (call.kind == kRefusedUnlink || call.kind == kRefusedListing));
            std::filesystem::remove_all(folder);
            if (HasFatalFailure())
                return;
        }
    }
}

// Through the managers: a write refused while the set completes an opening
// fails their initialisation with "cannot save data files", never with
// "damaged data".
TEST_F(RefusedCallsInTheSet, TheManagersReportARefusedWriteOfAnOpeningAsAFailedSave)
{
    const SetShape& shape = kSetShapes[0]; // a journal replayed
    const auto init = [](const std::string& folder) {
        auto* manager = new PatchtimeManager();
        const HRESULT hr = manager->Init(Wide(folder).Data(), "English", 0, nullptr);
        manager->Release();
        return hr;
    };
    uint32_t nth = 0;
    {
        const std::string folder = FreshSet(shape);
        RefusedCallsArm(folder.c_str());
        EXPECT_EQ(init(folder), S_OK);
        const unsigned counted = RefusedCallsCounted();
        RefusedCallsDisarm();
        for (unsigned i = 0; i < counted && nth == 0; ++i)
            if (RefusedCallKindAt(i) == kRefusedPwrite && std::string(RefusedCallPathAt(i)) == kItemDatName)
                nth = i + 1; // the replay's first range
        std::filesystem::remove_all(folder);
    }
    ASSERT_NE(nth, 0u);
    for (const int error : {EIO, ENOSPC, EDQUOT}) {
        const std::string folder = FreshSet(shape);
        RefusedCallsArm(folder.c_str());
        RefusedCallsRefuse(nth, 1, error, 0);
        EXPECT_EQ(init(folder), E_KVXFETTLE_SAVE_FAILED) << error;
        RefusedCallsDisarm();
        EXPECT_EQ(init(folder), S_OK) << error;
        std::filesystem::remove_all(folder);
    }
}

// Another process holds the dat (a game client, a second launcher) and lets
// it go right after this one's lock was refused, at each moment the set's
// opening lets its refused file go: the dat is whole, so the set passes it
// over (or opens it), never reporting it damaged (0x8D5C0382). "In use" is
// told by the refused lock itself; a second look after the holder let go
// found no holder, and the set stopped with the damaged-dat code.
int g_holderFd = -1;
void LetTheHolderGo()
{
    if (g_holderFd >= 0)
        ::close(g_holderFd);
    g_holderFd = -1;
}

TEST_F(RefusedCallsInTheSet, ADatWhoseHolderLetsGoRightAfterItsLockWasRefusedIsNeverReportedDamaged)
{
    const SetShape shape{"the archive", Base::Extents, nullptr, false};
    const auto hold = [](const std::string& folder) {
        g_holderFd = ::open((folder + "/client_general.dat").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(g_holderFd, 0);
        ASSERT_EQ(::flock(g_holderFd, LOCK_EX | LOCK_NB), 0);
    };
    // The closes of the dat's refused files while it is held throughout.
    std::vector<uint32_t> closes;
    {
        const std::string folder = FreshSet(shape);
        hold(folder);
        RefusedCallsArm(folder.c_str());
        const SetRun run = RunSet(folder);
        const unsigned counted = RefusedCallsCounted();
        RefusedCallsDisarm();
        LetTheHolderGo();
        EXPECT_FALSE(run.opened);
        EXPECT_EQ(run.error, S_OK) << "held throughout: " << std::hex << run.error;
        for (unsigned i = 0; i < counted; ++i)
            if (RefusedCallKindAt(i) == kRefusedClose && std::string(RefusedCallPathAt(i)) == kItemDatName)
                closes.push_back(i + 1);
        std::filesystem::remove_all(folder);
    }
    ASSERT_FALSE(closes.empty());
    for (const uint32_t nth : closes) {
        SCOPED_TRACE("the holder lets go at call " + std::to_string(nth));
        const std::string folder = FreshSet(shape);
        hold(folder);
        RefusedCallsArm(folder.c_str());
        RefusedCallsOnCall(nth, LetTheHolderGo);
        const SetRun run = RunSet(folder);
        RefusedCallsDisarm();
        LetTheHolderGo();
        EXPECT_NE(run.error, kJournalErrCannotOpen) << "a dat in use reported damaged";
        EXPECT_TRUE(run.opened || run.error == S_OK) << std::hex << run.error;
        std::filesystem::remove_all(folder);
    }
}

// ---------------------------------------------------------------------------
// A read that fails is never "none": every read of a patch through the
// managers (the dat set's opening, the history check, the iteration state,
// the commit with a stored item, a downloaded item and the close) refused in
// turn, with EIO and cut short, in three shapes: a dat of this product; a
// dat of another product with a conversion record for this one (the history
// check converts it); an archive whose overlay holds a deletion mark. Each
// run is the patch client's sequence: Init with the product stamp, the
// iteration list, the server's response (iteration 12 stored in bindat,
// 13 downloaded), WriteHistory (the commit applies 12), StoreForwardIteration
// of 13, Shutdown.
//
// The oracle, whatever read failed: the archive reads the same read-only and
// writable; 13 is never recorded without 12 (the iterations of a dat are
// applied in order); a recorded iteration has every record of its state,
// and every other record is its state before or after the next iteration;
// a dat stamped with this product holds its conversion (the record gone,
// its iterations in the history), one that is not keeps the record; the
// deletion the overlay holds stays; success reported only with the whole
// patch; and a run without refusals then reaches the end of a whole patch.
//
// CI refuses each read of the reserved records (product stamp, conversion
// record, fix-ups, iteration record, version and extent stamps: found by
// their offsets) both ways, the first read of each file and kind of read,
// and a sample drawn from a seed (KVXFETTLE_REFUSED_CALLS_SEED); under the
// sanitizers only the reserved records' reads are also cut short.
// KVXFETTLE_REFUSED_READS_FULL=1 refuses every read both ways;
// KVXFETTLE_REFUSED_READS_ONLY=<shape index>:<call> runs one of them.

constexpr int32_t kEarlier = 12;
constexpr int32_t kLater = 13;
constexpr GUID kProduct = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kOtherProduct = {0x99999999, 0x8888, 0x7777, {8, 7, 6, 5, 4, 3, 2, 1}};
// The iterations the conversion record carries.
const std::vector<int32_t> kConverted = {5, 6};

struct ReadShape {
    const char* what;
    bool overlay;
    bool conversion;
};
const ReadShape kReadShapes[] = {
    {"a dat of this product", false, false},
    {"a dat of another product with a conversion record", false, true},
    {"an overlay holding a deletion mark", true, false},
};

bool FullReads()
{
    const char* full = std::getenv("KVXFETTLE_REFUSED_READS_FULL");
    return full && std::string(full) == "1";
}

// What one run of the patch client's sequence reported.
struct ManagerRun {
    HRESULT init = E_FAIL;
    HRESULT list = E_FAIL;
    HRESULT response = E_FAIL;
    HRESULT commit = E_FAIL;
    HRESULT store = E_FAIL;

    bool Succeeded() const
    {
        return init == S_OK && list == S_OK && response == S_OK && commit == S_OK && store == S_OK;
    }
    std::string Text() const
    {
        char text[160];
        std::snprintf(text, sizeof text,
            "init 0x%08x, list 0x%08x, response 0x%08x, commit 0x%08x, store 0x%08x",
            static_cast<uint32_t>(init), static_cast<uint32_t>(list), static_cast<uint32_t>(response),
            static_cast<uint32_t>(commit), static_cast<uint32_t>(store));
        return text;
    }
};

bool Holds(const std::vector<int32_t>& iterations, int32_t iteration)
{
    return std::find(iterations.begin(), iterations.end(), iteration) != iterations.end();
}

// A record's version in `dat` (none when absent).
std::optional<LogicalRecord> VersionIn(const LogicalDat& dat, uint32_t id)
{
    const auto it = dat.records.find(id);
    return it == dat.records.end() ? std::optional<LogicalRecord>() : it->second;
}

// The records of `now` against the states before the two iterations
// (`before`), after the first (`first`) and after both (`both`): what
// breaks the order and old-or-new promises.
std::string OrderProblems(
    const LogicalDat& now, const LogicalDat& before, const LogicalDat& first, const LogicalDat& both)
{
    std::ostringstream out;
    const bool earlier = Holds(now.iterations, kEarlier);
    const bool later = Holds(now.iterations, kLater);
    if (later && !earlier)
        out << "iteration 13 is recorded without 12; ";
    std::set<uint32_t> ids;
    for (const LogicalDat* dat : {&now, &before, &first, &both})
        for (const auto& [id, record] : dat->records)
            ids.insert(id);
    for (const uint32_t id : ids) {
        const auto seen = VersionIn(now, id);
        const bool ok = later ? seen == VersionIn(both, id)
            : earlier         ? seen == VersionIn(first, id) || seen == VersionIn(both, id)
                              : seen == VersionIn(before, id) || seen == VersionIn(first, id);
        if (!ok)
            out << "record " << id << " is not a version its history allows; ";
    }
    return out.str();
}

class RefusedReads : public RefusedCalls {
protected:
    static void SetUpTestSuite()
    {
        s_readDir = std::make_unique<ScratchDir>();
        RefusedCallsSyncsFreeIn(s_readDir->File("").c_str());
        // 12 writes record 4, replaces 1 and purges 2; 13 replaces 3 and
        // purges 4: applied after 13, 12 would bring 4 back.
        ItemSpec earlier;
        earlier.name = "earlier";
        earlier.purge = {2};
        earlier.records = {{4, RecordPayload(4, kEarlier, 300), 2}, {1, RecordPayload(1, kEarlier, 250), 2}};
        ItemSpec later;
        later.name = "later";
        later.purge = {4};
        later.records = {{3, RecordPayload(3, kLater, 180), 2}};
        s_readItems = BuildItems(s_readDir->File("items"), {earlier, later});
        for (size_t i = 0; i < std::size(kReadShapes); ++i)
            BuildReadBase(i);
    }
    static void TearDownTestSuite()
    {
        RefusedCallsSyncsFreeIn(nullptr);
        s_readDir.reset();
    }

    static std::string ReadBase(size_t shape) { return s_readDir->File("base-" + std::to_string(shape)); }

    static void BuildReadBase(size_t index)
    {
        const ReadShape& shape = kReadShapes[index];
        const std::string folder = ReadBase(index);
        std::filesystem::create_directories(folder + "/bindat");
        BuildItemArchive(folder);
        {
            auto con = OpenCompound(
                folder, kItemDatName, kArchiveFlags | (shape.overlay ? kDatOpenCreateOverlay : 0u));
            ASSERT_NE(con, nullptr);
            if (shape.overlay) {
                ASSERT_TRUE(con->HasOverlay());
                ASSERT_TRUE(con->PurgeData(103, 0)); // a deletion mark of a record in _aux_1
            }
            if (shape.conversion) {
                IterationLog log;
                log.productStamp = kProduct;
                ASSERT_TRUE(con->GetHeaderStamp(log.headerStamp.data()));
                log.versionStamp = con->GetVersionStamp();
                for (const int32_t n : kConverted)
                    log.iterations.AddIteration(n, 0x1000 + static_cast<uint64_t>(n));
                ASSERT_TRUE(con->WriteIterationLog(log));
                ASSERT_TRUE(con->WriteProductStamp(kOtherProduct));
            } else {
                ASSERT_TRUE(con->WriteProductStamp(kProduct));
            }
            ASSERT_TRUE(con->Flush(true));
            ASSERT_TRUE(con->CloseFile());
        }
        // Iteration 12 stored by an earlier forward run, complete.
        StoreItem(folder, kEarlier, "earlier");
    }

    // The item `name` stored in bindat as iteration `iteration`: version,
    // state -2 (complete), length, the item.
    static void StoreItem(const std::string& folder, int32_t iteration, const char* name)
    {
        const Bytes& item = s_readItems.at(name);
        Bytes file(16);
        StoreLE32(file.data(), 20040913);
        StoreLE64(file.data() + 4, static_cast<uint64_t>(-2));
        StoreLE32(file.data() + 12, static_cast<uint32_t>(item.size()));
        file.insert(file.end(), item.begin(), item.end());
        WriteAll(folder + "/bindat/client_general.dat-" + std::to_string(iteration) + ".bin", file);
    }

    // A patch-time manager of the install in `folder` with the response of
    // 12 and 13, each stored (value 0) or to download.
    static PatchtimeManager* ManagerFor(const std::string& folder, bool earlierStored, bool laterStored)
    {
        auto* manager = new PatchtimeManager();
        EXPECT_EQ(
            manager->Init(Wide(folder).Data(), "English", 0, reinterpret_cast<const uint8_t*>(&kProduct)),
            S_OK);
        ResponseSpec spec;
        spec.extraKeys = {{kItemDatIdentity, {kEarlier, kLater}}};
        spec.extraValues = {-1, -1};
        spec.dataIds = {{1, 2, 4}, {3, 4}};
        spec.values = {earlierStored ? 0 : static_cast<uint32_t>(s_readItems.at("earlier").size()),
            laterStored ? 0 : static_cast<uint32_t>(s_readItems.at("later").size())};
        TestBuffer response(ResponseBytes(spec));
        EXPECT_EQ(manager->LoadIterationResponse(&response), S_OK);
        return manager;
    }

    // The server's response: 12 stored (value 0), and with `later` 13 to
    // download; the ids of each.
    static Bytes Response(bool later)
    {
        ResponseSpec spec;
        spec.extraKeys = {{kItemDatIdentity,
            later ? std::vector<int32_t>{kEarlier, kLater} : std::vector<int32_t>{kEarlier}}};
        spec.extraValues = {-1};
        spec.dataIds = {{1, 2, 4}};
        spec.values = {0};
        if (later) {
            spec.extraValues.push_back(-1);
            spec.dataIds.push_back({3, 4});
            spec.values.push_back(static_cast<uint32_t>(s_readItems.at("later").size()));
        }
        return ResponseBytes(spec);
    }

    // The patch client's sequence on the install in `folder`.
    static ManagerRun RunManager(const std::string& folder, bool later = true)
    {
        ManagerRun run;
        RecordingSink sink;
        auto* manager = new PatchtimeManager();
        run.init =
            manager->Init(Wide(folder).Data(), "English", 0, reinterpret_cast<const uint8_t*>(&kProduct));
        if (run.init == S_OK) {
            IOEBuffer* list = nullptr;
            run.list = manager->GetIterationList(&list);
            if (list)
                list->Release();
        }
        if (run.list == S_OK) {
            TestBuffer response(Response(later));
            run.response = manager->LoadIterationResponse(&response);
        }
        if (run.response == S_OK) {
            run.commit = manager->WriteHistory(&sink, nullptr);
            if (run.commit == S_OK) {
                EXPECT_TRUE(sink.WaitDone());
                const auto calls = sink.Calls();
                run.commit = calls.empty() ? E_FAIL : calls.back().result;
            }
        }
        // Stored whatever the commit gave, as a client that did not stop
        // would: the manager keeps the order itself.
        if (run.response == S_OK) {
            if (later) {
                TestBuffer data(s_readItems.at("later"));
                run.store = manager->StoreForwardIteration("client_general.dat-13", &data, nullptr);
            } else {
                run.store = S_OK;
            }
        }
        manager->Shutdown();
        manager->Release();
        return run;
    }

    std::string ReadFresh(size_t shape)
    {
        const std::string folder = s_readDir->File("case-" + std::to_string(++s_readCases));
        std::filesystem::remove_all(folder);
        std::filesystem::copy(ReadBase(shape), folder, std::filesystem::copy_options::recursive);
        return folder;
    }

    struct ReadEnds {
        LogicalDat before;
        LogicalDat first;
        LogicalDat both;
    };
    ReadEnds EndsOf(size_t shape)
    {
        ReadEnds ends;
        const std::string before = ReadFresh(shape);
        ends.before = LogicalOf(before);
        const std::string first = ReadFresh(shape);
        EXPECT_TRUE(RunManager(first, false).Succeeded());
        ends.first = LogicalOf(first);
        const std::string both = ReadFresh(shape);
        const ManagerRun run = RunManager(both);
        EXPECT_TRUE(run.Succeeded()) << run.Text();
        ends.both = LogicalOf(both);
        EXPECT_TRUE(Holds(ends.both.iterations, kEarlier) && Holds(ends.both.iterations, kLater))
            << Describe(ends.both);
        EXPECT_FALSE(ends.both.records.contains(4)) << "13 purges 4";
        for (const std::string& folder : {before, first, both})
            std::filesystem::remove_all(folder);
        return ends;
    }

    // The offsets of the archive's reserved records (product stamp,
    // conversion record, fix-ups, iteration records, stamps) in each file.
    static std::set<std::pair<std::string, long long>> ReservedOffsets(const std::string& folder)
    {
        std::set<std::pair<std::string, long long>> offsets;
        for (const char* name :
            {"client_general.dat", "client_general_aux_1.datx", "client_general.dat.ovl"}) {
            if (!std::filesystem::exists(folder + "/" + name))
                continue;
            auto con = OpenDat(folder, name, kDatOpenReadOnly | kDatOpenJournaled | kDatOpenAnyKind);
            if (!con)
                continue;
            for (uint32_t id = 0xFFFF0001; id <= 0xFFFF0009; ++id) {
                DirEntry entry;
                if (con->GetEntry(id, entry))
                    offsets.insert({name, entry.offset});
            }
            EXPECT_TRUE(con->CloseFile());
        }
        return offsets;
    }

    // Runs the sequence with `refusal` and checks the oracle; returns
    // whether a failure was reported.
    bool RunRefusedRead(size_t shape, const ReadEnds& ends, const Refusal& refusal, const std::string& what)
    {
        SCOPED_TRACE(what);
        const std::string folder = ReadFresh(shape);
        RefusedCallsArm(folder.c_str());
        RefusedCallsRefuse(refusal.nth, 1, EIO, refusal.done ? 1 : 0);
        const ManagerRun run = RunManager(folder);
        const bool reached = RefusedCallsReached() != 0;
        RefusedCallsDisarm();
        EXPECT_TRUE(reached) << "the read refused was not made";
        CheckState(shape, folder, ends, run);
        // A run without refusals reaches the end of a whole patch.
        const ManagerRun again = RunManager(folder);
        EXPECT_TRUE(again.Succeeded()) << "the run after: " << again.Text();
        const LogicalDat end = LogicalOf(folder);
        EXPECT_EQ(end.records, ends.both.records) << "the run after ends with\n" << Describe(end);
        EXPECT_EQ(CheckFiles(folder, ArchiveFiles(folder)), "");
        std::filesystem::remove_all(folder);
        return !run.Succeeded();
    }

    void CheckState(size_t shape, const std::string& folder, const ReadEnds& ends, const ManagerRun& run)
    {
        const LogicalDat seen = LogicalOf(folder, kItemDatName, kReadOnlyFlags);
        const LogicalDat now = LogicalOf(folder);
        EXPECT_EQ(seen, now) << "read-only, the archive reads\n"
                             << Describe(seen) << "\nwritable\n"
                             << Describe(now);
        EXPECT_EQ(OrderProblems(now, ends.before, ends.first, ends.both), "") << run.Text() << "\n"
                                                                              << Describe(now);
        if (run.Succeeded()) {
            EXPECT_EQ(now.records, ends.both.records) << "success reported, yet\n" << Describe(now);
            EXPECT_TRUE(Holds(now.iterations, kLater)) << "success reported without 13 recorded";
        }
        // The product stamp: this product's only with the conversion done.
        auto con = OpenCompound(folder, kItemDatName, kReadOnlyFlags);
        ASSERT_NE(con, nullptr);
        GUID stamp{};
        IterationLog log;
        const bool stamped = con->ReadProductStamp(stamp);
        const bool logged = con->ReadIterationLog(log);
        EXPECT_TRUE(stamped);
        if (kReadShapes[shape].conversion) {
            if (stamp == kProduct) {
                EXPECT_FALSE(logged) << "stamped as this product's with its conversion record left";
                for (const int32_t n : kConverted)
                    EXPECT_TRUE(Holds(now.iterations, n)) << "stamped as this product's without converting";
            } else {
                EXPECT_TRUE(stamp == kOtherProduct && logged) << "neither converted nor as it was";
            }
        } else {
            EXPECT_TRUE(stamp == kProduct);
        }
        if (kReadShapes[shape].overlay) {
            EXPECT_FALSE(now.records.contains(103)) << "the overlay's deletion is lost";
        }
        EXPECT_TRUE(con->CloseFile());
    }

    static std::unique_ptr<ScratchDir> s_readDir;
    static std::map<std::string, Bytes> s_readItems;
    static int s_readCases;
};

std::unique_ptr<ScratchDir> RefusedReads::s_readDir;
std::map<std::string, Bytes> RefusedReads::s_readItems;
int RefusedReads::s_readCases = 0;

TEST_F(RefusedReads, AReadRefusedOrCutShortAnywhereInAPatchIsNeverTakenForNone)
{
    const uint64_t seed = Seed();
    std::printf("[ refused reads ] seed %llu%s\n", static_cast<unsigned long long>(seed),
        FullReads() ? ", every read" : "");
    constexpr size_t kDrawn = kSanitized ? 6 : 16;
    for (size_t shape = 0; shape < std::size(kReadShapes); ++shape) {
        SCOPED_TRACE(kReadShapes[shape].what);
        const ReadEnds ends = EndsOf(shape);
        // The reads of a whole run, and where the reserved records lie.
        std::vector<Call> calls;
        std::vector<long long> offsets;
        {
            const std::string folder = ReadFresh(shape);
            RefusedCallsArm(folder.c_str());
            EXPECT_TRUE(RunManager(folder).Succeeded());
            const unsigned counted = RefusedCallsCounted();
            RefusedCallsDisarm();
            for (unsigned i = 0; i < counted; ++i) {
                calls.push_back({RefusedCallKindAt(i), RefusedCallPathAt(i)});
                offsets.push_back(RefusedCallOffsetAt(i));
            }
            std::filesystem::remove_all(folder);
        }
        const auto reserved = ReservedOffsets(ReadBase(shape));
        std::vector<uint32_t> reads;
        std::vector<uint32_t> chosen;
        std::set<std::pair<int, std::string>> firstOfGroup;
        for (uint32_t i = 0; i < calls.size(); ++i) {
            if (!RefusedCallReads(calls[i].kind))
                continue;
            reads.push_back(i + 1);
            if (FullReads() || reserved.contains({calls[i].path, offsets[i]}) ||
                firstOfGroup.insert({calls[i].kind, calls[i].path}).second)
                chosen.push_back(i + 1);
        }
        ASSERT_GT(reads.size(), 20u);
        if (!FullReads()) {
            std::mt19937_64 random(seed + shape);
            for (size_t k = 0; k < kDrawn; ++k)
                chosen.push_back(reads[random() % reads.size()]);
            std::sort(chosen.begin(), chosen.end());
            chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        }
        std::map<std::string, int> kinds;
        for (const uint32_t nth : reads)
            ++kinds[std::string(RefusedCallName(calls[nth - 1].kind)) + " " + calls[nth - 1].path];
        std::printf("[ %s ] %zu reads:", kReadShapes[shape].what, reads.size());
        for (const auto& [key, count] : kinds)
            std::printf(" %s x%d;", key.c_str(), count);
        std::printf("\n");
        std::string unreported;
        size_t runs = 0;
        const char* only = std::getenv("KVXFETTLE_REFUSED_READS_ONLY");
        for (const uint32_t nth : chosen) {
            if (only && std::to_string(shape) + ":" + std::to_string(nth) != only)
                continue;
            const Call& call = calls[nth - 1];
            // Under the sanitizers a read is cut short only where a reserved
            // record lies; the others are refused.
            const bool reservedRead = reserved.contains({call.path, offsets[nth - 1]});
            for (const bool cut : {false, true}) {
                if (cut && (!MayBeDone(call.kind) || (kSanitized && !FullReads() && !reservedRead)))
                    continue;
                const Refusal refusal{nth, EIO, cut};
                const std::string what = std::string(kReadShapes[shape].what) + ": " +
                    Text(refusal, call.kind, call.path) + " at " + std::to_string(offsets[nth - 1]);
                ++runs;
                if (!RunRefusedRead(shape, ends, refusal, what) && !cut)
                    unreported += "\n  " + what;
                if (HasFatalFailure())
                    return;
            }
        }
        // A refused read whose failure nothing reported left the whole patch
        // (the oracle checked it): a read tried again or whose use is given
        // up (listed in docs/dat-storage.md).
        std::printf("[ %s ] %zu runs; refused reads not reported (the patch whole):%s\n",
            kReadShapes[shape].what, runs, unreported.empty() ? " none" : unreported.c_str());
    }
}

// A dat's iterations are applied in order only, and its run stops at the
// first that fails. Two items of one dat: 12 stored, its commit refused by
// a disk that refuses every write (nearly full: it holds no more of 12),
// then 13 (stored too, or downloaded) with the disk back: 13 is not applied
// (applied, 12 after it would bring back record 4, which 13 purges). The
// next run applies both in order. And the other way round: 13 stored, 12 to
// download: the commit keeps 13 until 12 is applied, then applies it.
TEST_F(RefusedReads, AnIterationIsNeverAppliedAfterAnEarlierOneOfItsDatFailed)
{
    const size_t shape = 0;
    const ReadEnds ends = EndsOf(shape);
    for (const bool laterStored : {false, true}) {
        SCOPED_TRACE(laterStored ? "13 stored as well" : "13 downloaded");
        const std::string folder = ReadFresh(shape);
        if (laterStored)
            StoreItem(folder, kLater, "later");
        RecordingSink sink;
        PatchtimeManager* manager = ManagerFor(folder, true, laterStored);
        // Every write of the commit refused: the disk is full.
        RefusedCallsArm(folder.c_str());
        RefusedCallsRefuse(1, 100000, ENOSPC, 0);
        RefusedCallsRefuseOnly(1u << kRefusedWrite | 1u << kRefusedPwrite | 1u << kRefusedFtruncate |
            1u << kRefusedCreate | 1u << kRefusedFdatasync | 1u << kRefusedFsync);
        ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
        ASSERT_TRUE(sink.WaitDone());
        RefusedCallsDisarm();
        EXPECT_TRUE(FAILED(sink.Calls().back().result)) << "the refused commit reported success";
        if (!laterStored) {
            TestBuffer data(s_readItems.at("later"));
            EXPECT_EQ(manager->StoreForwardIteration("client_general.dat-13", &data, nullptr),
                E_KVXFETTLE_SAVE_FAILED)
                << "13 applied while 12 is not";
        }
        manager->Shutdown();
        manager->Release();
        const LogicalDat now = LogicalOf(folder);
        EXPECT_FALSE(Holds(now.iterations, kLater)) << Describe(now);
        EXPECT_EQ(OrderProblems(now, ends.before, ends.first, ends.both), "") << Describe(now);

        // The next run, the disk back: both in order.
        std::filesystem::remove(folder + "/bindat/client_general.dat-13.bin");
        const ManagerRun again = RunManager(folder);
        EXPECT_TRUE(again.Succeeded()) << again.Text();
        const LogicalDat end = LogicalOf(folder);
        EXPECT_EQ(end.records, ends.both.records) << Describe(end);
        EXPECT_FALSE(end.records.contains(4)) << "12 applied after 13";
        std::filesystem::remove_all(folder);
    }
    // 13 stored, 12 to download: 13 waits for 12 and follows it.
    {
        const std::string folder = ReadFresh(shape);
        std::filesystem::remove(folder + "/bindat/client_general.dat-12.bin");
        StoreItem(folder, kLater, "later");
        RecordingSink sink;
        PatchtimeManager* manager = ManagerFor(folder, false, true);
        ASSERT_EQ(manager->WriteHistory(&sink, nullptr), S_OK);
        ASSERT_TRUE(sink.WaitDone());
        EXPECT_EQ(sink.Calls().back().result, S_OK);
        EXPECT_TRUE(std::filesystem::exists(folder + "/bindat/client_general.dat-13.bin")) << "13 before 12";
        TestBuffer data(s_readItems.at("earlier"));
        EXPECT_EQ(manager->StoreForwardIteration("client_general.dat-12", &data, nullptr), S_OK);
        manager->Shutdown();
        manager->Release();
        const LogicalDat end = LogicalOf(folder);
        EXPECT_TRUE(Holds(end.iterations, kEarlier) && Holds(end.iterations, kLater)) << Describe(end);
        EXPECT_EQ(end.records, ends.both.records) << Describe(end);
        EXPECT_FALSE(std::filesystem::exists(folder + "/bindat/client_general.dat-13.bin"));
        std::filesystem::remove_all(folder);
    }
}

} // namespace
