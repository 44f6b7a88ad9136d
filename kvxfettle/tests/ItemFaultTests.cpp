// An item's application under every fault it can meet, as one table: a
// record the archive refuses (the first, a middle or the last of the item's
// records: for its format, for its size, for a payload that does not
// expand), a failed write at each block write of the application (its
// purges, its records, its iteration, its flush), and a kill at each
// failpoint of its commit (between the archive's files too); each without
// and with an overlay, the item filtered by the server's ids of its
// iteration as the patch-time manager filters it. The oracle: every record
// reads as before the item or as the item left it (a purged one absent),
// never neither; the iteration is recorded only when every record is the
// item's; a refused item changes no byte, a failed one leaves the archive as
// it was; applying the item again reaches the state of one application.

#include "BlockTestUtil.h"
#include "ItemTestUtil.h"

#include "JournalFailpoint.h"
#include "kvxfettle/DatKind.h"
#include "kvxfettle/DataIdTypeTable.h"
#include "kvxfettle/FettleResults.h"
#include "kvxfettle/ForwardItem.h"

#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr int32_t kIteration = 12;
constexpr int64_t kValue = 0x0DDBA11CAFEF00D5;
constexpr uint32_t kMaximum = CompoundDiskController::kSmallestMaximumSize;
// The server's ids of the iteration: the item's records but 7, 103 (held,
// no record: purged) and 9 (held by no file), and the refused records'
// ids, so that they are written.
const std::set<uint32_t> kServerIds = {3, 8, 9, 101, 103, 50, 51, 52};

// Counts the commit's failpoints, or kills the process at the n-th.
uint32_t g_pointsSeen = 0;
uint32_t g_killAt = 0;
void OnFailpoint(JournalFailpoint, uint32_t)
{
    if (++g_pointsSeen == g_killAt)
        ::raise(SIGKILL);
}

// An item of the test: the main one (101 lives in the extension file, 3 in
// the dat, 8 is new and compressed, 7 is left out by the filter, 2 and 102
// purged), with a refused record put in at `at` (none: -1).
ItemSpec MainItem(
    const std::string& name, int at = -1, RecordSpec refused = {}, const std::string& damage = "{}")
{
    ItemSpec item;
    item.name = name;
    item.handBack = 4321;
    item.keyValue = kValue; // enciphered, as the server sends them
    item.purge = {2, 102};
    item.records = {{101, RecordPayload(101, 12, 300), 2}, {3, RecordPayload(3, 12, 250), 2},
        {7, RecordPayload(7, 12, 90), 3}, {8, RecordPayload(8, 12, 4000), 5, true}};
    if (at >= 0)
        item.records.insert(item.records.begin() + at, refused);
    item.damage = damage;
    return item;
}

// A payload that announces 1000 bytes and holds no zlib stream.
Bytes NoStream()
{
    Bytes bytes(40, 0xA5);
    StoreLE32(bytes.data(), 1000);
    return bytes;
}

struct Shape {
    const char* what;
    uint32_t flags;
};
const Shape kShapes[] = {
    {"without an overlay", kArchiveFlags},
    {"with an overlay", kArchiveFlags | kDatOpenCreateOverlay},
};

class ItemFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static DataIdTypeTable table;
        (void)InstallDataIdTypeTable(&table);
    }

    void SetUp() override
    {
        const int middle = 2;
        const int last = 4;
        items = BuildItems(dir.File("items"),
            {MainItem("main"), MainItem("format 0, first", 0, {50, Bytes(30, 1), 0}),
                MainItem("format 0, middle", middle, {50, Bytes(30, 1), 0}),
                MainItem("format 0, last", last, {50, Bytes(30, 1), 0}),
                MainItem("too large, middle", middle, {51, RecordPayload(51, 12, 0x100000), 2}),
                MainItem("no stream, last", last, {52, NoStream(), 2},
                    R"({"record_flag": {")" + std::to_string(last) + R"(": 1}})")});
    }

    // The archive every case starts from, per shape: the item archive (with
    // the overlay made by an opening of its own).
    std::string Base(const Shape& shape)
    {
        const std::string folder = dir.File(std::string("base-") + std::to_string(&shape - kShapes));
        if (!std::filesystem::exists(folder)) {
            std::filesystem::create_directories(folder);
            BuildItemArchive(folder);
            auto con = Open(folder, shape);
            EXPECT_NE(con, nullptr);
            if (con) {
                EXPECT_EQ(con->HasOverlay(), (shape.flags & kDatOpenCreateOverlay) != 0);
                EXPECT_TRUE(con->CloseFile());
            }
        }
        return folder;
    }

    static std::unique_ptr<CompoundDiskController> Open(const std::string& folder, const Shape& shape)
    {
        return OpenCompound(folder, kItemDatName, shape.flags, nullptr, kMaximum);
    }

    // A copy of the shape's base in a folder of its own.
    std::string Fresh(const Shape& shape)
    {
        const std::string folder = dir.File("case-" + std::to_string(++cases));
        CopyFolder(Base(shape), folder);
        return folder;
    }

    HRESULT Apply(CompoundDiskController& con, const std::string& item) const
    {
        Bytes data = items.at(item);
        uint32_t handBack = 0;
        const HRESULT hr = ApplyItem(
            {static_cast<int64_t>(kItemDatIdentity), kIteration}, data, kValue, con, &handBack, &kServerIds);
        EXPECT_TRUE(FAILED(hr) || handBack == 4321u);
        return hr;
    }

    // The archive before the item and after one application. The item is
    // the first write of its opening: its commit holds the set GUID's renewal
    // too.
    struct Ends {
        LogicalDat before;
        LogicalDat after;
    };
    Ends EndsOf(const Shape& shape)
    {
        const std::string folder = Fresh(shape);
        Ends ends;
        ends.before = LogicalOf(folder);
        auto con = Open(folder, shape);
        EXPECT_NE(con, nullptr);
        if (!con)
            return ends;
        EXPECT_EQ(Apply(*con, "main"), S_OK);
        EXPECT_TRUE(con->CloseFile());
        ends.after = LogicalOf(folder);
        return ends;
    }

    // The count `around` keeps of one application (its writes, its
    // failpoints) to a fresh copy: it installs its hook around the call it
    // is given.
    uint32_t Counted(const Shape& shape, const std::function<uint32_t(const std::function<void()>&)>& around)
    {
        const std::string folder = Fresh(shape);
        auto con = Open(folder, shape);
        EXPECT_NE(con, nullptr);
        if (!con)
            return 0;
        const uint32_t count = around([&] { EXPECT_EQ(Apply(*con, "main"), S_OK); });
        EXPECT_TRUE(con->CloseFile());
        return count;
    }

    // Every record is its old or its new version (absent counts as one),
    // and the iteration is recorded only with every record new.
    static void ExpectOldOrNew(const LogicalDat& now, const Ends& ends, const std::string& what)
    {
        EXPECT_EQ(OldOrNewProblems(now, ends.before, ends.after, kIteration), "") << what << "\n"
                                                                                  << Describe(now);
    }

    // Applying the item again (or finding it applied) reaches the end of one
    // application; every file is clean.
    void ExpectRerunReachesTheEnd(
        const std::string& folder, const Shape& shape, const Ends& ends, const std::string& what)
    {
        {
            auto con = Open(folder, shape);
            ASSERT_NE(con, nullptr) << what;
            const HRESULT hr = Apply(*con, "main");
            EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << what << ": " << hr;
            EXPECT_TRUE(con->CloseFile()) << what;
        }
        const LogicalDat now = LogicalOf(folder);
        EXPECT_EQ(now, ends.after) << what << "\n" << Describe(now);
        std::vector<std::string> files = kItemDatFiles;
        if (shape.flags & kDatOpenCreateOverlay)
            files.push_back(std::string(kItemDatName) + ".ovl");
        EXPECT_EQ(CheckFiles(folder, files), "") << what;
    }

    ScratchDir dir;
    std::map<std::string, Bytes> items;
    int cases = 0;
};

// A record the archive refuses whatever it holds refuses the item before
// anything is written: the purges and the records before it included, and
// the set GUID stays. Every file is byte-identical after the close.
TEST_F(ItemFaults, ARefusedRecordRefusesTheItemBeforeAnythingChanges)
{
    const int32_t kind = FindDatKind(DatIdentity(kItemDatIdentity));
    ASSERT_GE(kind, 0);
    const struct {
        const char* item;
        bool expands; // the kind stores compressed records expanded
    } rows[] = {
        {"format 0, first", false},
        {"format 0, middle", false},
        {"format 0, last", false},
        {"too large, middle", false},
        {"no stream, last", true},
    };
    for (const Shape& shape : kShapes) {
        for (const auto& row : rows) {
            const std::string what = std::string(shape.what) + ", " + row.item;
            SCOPED_TRACE(what);
            const std::string folder = Fresh(shape);
            const auto image = FolderImage(folder);
            ASSERT_TRUE(SetDatKindFlags(kind, row.expands ? 0 : kDatKindFlagKeepCompressed));
            auto con = Open(folder, shape);
            ASSERT_NE(con, nullptr);
            EXPECT_EQ(Apply(*con, row.item), E_KVXFETTLE_SAVE_FAILED);
            EXPECT_TRUE(con->CloseFile());
            ASSERT_TRUE(SetDatKindFlags(kind, kDatKindFlagKeepCompressed));
            EXPECT_TRUE(FolderImage(folder) == image) << "a refused item writes nothing";
        }
    }
}

// The k-th block write of the application fails, for every k: a purge, a
// record, the set GUID's renewal, the iteration or the flush fails part way.
// Nothing of the item reaches the files at the close that follows (with an
// overlay the archive is as it was; without one, a file that committed
// before a later file's commit failed holds records without their
// iteration), the iteration is not recorded, and the item applies on a
// rerun.
TEST_F(ItemFaults, AWriteFailedAtAnyPointOfTheApplicationLeavesTheArchiveAsItWas)
{
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        const Ends ends = EndsOf(shape);
        const uint32_t writes = Counted(shape, [](const std::function<void()>& apply) {
            WriteHook hook;
            apply();
            return static_cast<uint32_t>(WriteHook::Log().size());
        });
        ASSERT_GT(writes, 5u);
        for (uint32_t k = 1; k <= writes; ++k) {
            const std::string what = std::string(shape.what) + ", write " + std::to_string(k) + " of " +
                std::to_string(writes) + " failed";
            const std::string folder = Fresh(shape);
            HRESULT hr = S_OK;
            {
                auto con = Open(folder, shape);
                ASSERT_NE(con, nullptr) << what;
                {
                    WriteHook hook;
                    WriteHook::FailNth(k);
                    hr = Apply(*con, "main");
                }
                // Its close commits whatever is still pending.
                (void)con->CloseFile();
            }
            const LogicalDat now = LogicalOf(folder);
            ExpectOldOrNew(now, ends, what);
            // A failure before the commit leaves the archive as it was; one in
            // the commit of a file after another file committed leaves
            // records without their iteration (the server sends it again).
            const bool recorded =
                std::find(now.iterations.begin(), now.iterations.end(), kIteration) != now.iterations.end();
            EXPECT_TRUE(SUCCEEDED(hr) || !recorded) << what << ": failed (" << hr << "), yet recorded";
            if (FAILED(hr) && (shape.flags & kDatOpenCreateOverlay)) {
                EXPECT_EQ(now, ends.before) << what << ": failed (" << hr << "), yet\n" << Describe(now);
            }
            ExpectRerunReachesTheEnd(folder, shape, ends, what);
        }
    }
}

// A kill at each failpoint the application's commit passes (each file's
// journal steps, and between the files of an archive without an overlay):
// the next opening finds every record old or new and the iteration recorded
// only with all of them; the old copy of a record the item moves between
// files is never gone before its new copy is.
TEST_F(ItemFaults, AKillAtAnyFailpointOfTheCommitLeavesEveryRecordOldOrNew)
{
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        const Ends ends = EndsOf(shape);
        const uint32_t points = Counted(shape, [](const std::function<void()>& apply) {
            g_pointsSeen = 0;
            g_killAt = 0;
            SetJournalFailpointHook(OnFailpoint);
            apply();
            SetJournalFailpointHook(nullptr);
            return g_pointsSeen;
        });
        ASSERT_GE(points, 5u);
        for (uint32_t at = 1; at <= points; ++at) {
            const std::string what = std::string(shape.what) + ", killed at failpoint " + std::to_string(at) +
                " of " + std::to_string(points);
            const std::string folder = Fresh(shape);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto con = Open(folder, shape);
                if (!con)
                    ::_exit(4);
                g_pointsSeen = 0;
                g_killAt = at;
                SetJournalFailpointHook(OnFailpoint);
                Bytes data = items.at("main");
                (void)ApplyItem({static_cast<int64_t>(kItemDatIdentity), kIteration}, data, kValue, *con,
                    nullptr, &kServerIds);
                ::_exit(3); // not reached
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << what << ": the child ended with " << status;
            const LogicalDat now = LogicalOf(folder); // a pending journal is replayed
            ExpectOldOrNew(now, ends, what);
            ExpectRerunReachesTheEnd(folder, shape, ends, what);
        }
    }
}

} // namespace
