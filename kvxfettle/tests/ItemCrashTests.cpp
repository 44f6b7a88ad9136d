// Crashes around forward items: a save killed before the item is marked
// complete, the forced flush after an application killed at each point of
// the journal's commit, and a process killed after an application before
// any flush. The parent holds no file open across a fork.

#include "ItemTestUtil.h"

#include "JournalFailpoint.h"
#include "LookasideFailpoint.h"
#include "kvxfettle/DataIdTypeTable.h"
#include "kvxfettle/FettleResults.h"
#include "kvxfettle/ForwardItem.h"
#include "kvxfettle/LookasideStore.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr int32_t kCrashIteration = 12;
constexpr int64_t kCrashValue = 0x1234567890ABCDEF;

// Kill at `point` the `occurrence`-th time it is reached (counting from 1).
JournalFailpoint g_itemKillPoint;
uint32_t g_itemKillOccurrence = 0;
uint32_t g_itemSeen = 0;

void KillAtOccurrence(JournalFailpoint point, uint32_t)
{
    if (point == g_itemKillPoint && ++g_itemSeen == g_itemKillOccurrence)
        ::raise(SIGKILL);
}

void KillNow()
{
    ::raise(SIGKILL);
}

// Runs `body` in a child; expects the child to die of SIGKILL.
void RunChildKilled(const std::function<void()>& body)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        ::_exit(3); // the kill point was not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

class ItemCrash : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static DataIdTypeTable table;
        (void)InstallDataIdTypeTable(&table);
    }

    void SetUp() override
    {
        ItemSpec base;
        base.handBack = 77;
        base.keyValue = kCrashValue;
        // Records of extent 0 only: its commit is the archive's commit.
        ItemSpec local = base;
        local.name = "local";
        local.purge = {2};
        local.records = {{1, Bytes(900, 0x31), 1}, {4, Bytes(5000, 0x34), 2}, {5, Bytes(17, 0x35), 3}};
        // Records of both files.
        ItemSpec both = base;
        both.name = "both";
        both.purge = {2, 102};
        both.records = {{1, Bytes(900, 0x31), 1}, {103, Bytes(2500, 0x43), 2}, {6, Bytes(40, 0x36), 3}};
        items = BuildItems(dir.File("items"), {local, both});
    }

    // A fresh archive in `name`; its folder.
    std::string FreshArchive(const std::string& name)
    {
        const std::string folder = dir.File(name);
        std::filesystem::create_directories(folder);
        BuildItemArchive(folder);
        return folder;
    }

    // The record the crash runs write before the item, in its own opening
    // (the reference run too).
    static void WarmUp(const std::string& folder)
    {
        auto con = OpenCompound(folder, kItemDatName, kArchiveFlags);
        ASSERT_NE(con, nullptr);
        ASSERT_TRUE(Save(*con, 900, Bytes(10, 9), 2));
        ASSERT_TRUE(con->CloseFile());
    }

    // The reference run without a crash.
    LogicalDat Uncrashed(const std::string& item)
    {
        const std::string folder = FreshArchive("reference-" + item + std::to_string(++references));
        WarmUp(folder);
        ApplyIn(folder, item, true);
        return LogicalOf(folder);
    }

    void ApplyIn(const std::string& folder, const std::string& item, bool close)
    {
        auto con = OpenCompound(folder, kItemDatName, kArchiveFlags);
        ASSERT_NE(con, nullptr);
        Bytes data = items.at(item);
        uint32_t handBack = 0;
        ASSERT_EQ(ApplyItem({static_cast<int64_t>(kItemDatIdentity), kCrashIteration}, data, kCrashValue,
                      *con, &handBack, nullptr),
            S_OK);
        EXPECT_EQ(handBack, 77u);
        if (close) {
            ASSERT_TRUE(con->CloseFile());
        } else {
            con.release(); // the process ends without closing
        }
    }

    ScratchDir dir;
    std::map<std::string, Bytes> items;
    int references = 0;
};

TEST_F(ItemCrash, ASaveKilledBeforeItIsCompleteReadsAsIncomplete)
{
    DatNameMaps maps;
    ForwardPatchingLookasideManager store(maps);
    ASSERT_TRUE(store.Init(CoreWString(std::u16string_view(U16(dir.File("bindat"))))));
    const ItemKey key{static_cast<int64_t>(kItemDatIdentity), kCrashIteration};
    const Bytes& item = items.at("local");
    ASSERT_NO_FATAL_FAILURE(RunChildKilled([&] {
        SetLookasideFailpointHook(KillNow);
        (void)store.SaveItem(key, item);
    }));
    int64_t state = kItemStateComplete;
    Bytes data;
    ASSERT_TRUE(store.LoadItem(store.ItemPath(key), &state, &data));
    EXPECT_EQ(state, kItemStateWriting);
    EXPECT_EQ(data, item) << "the data itself was written";
    EXPECT_FALSE(store.LoadCompleteItem(store.ItemPath(key), data));

    // Saving again completes it.
    ASSERT_TRUE(store.SaveItem(key, item));
    ASSERT_TRUE(store.LoadCompleteItem(store.ItemPath(key), data));
    EXPECT_EQ(data, item);
}

// A kill point of the commit: `point` reached for the `occurrence`-th time.
struct ItemKillCase {
    const char* what;
    JournalFailpoint point;
    uint32_t occurrence;
};

TEST_F(ItemCrash, TheForcedFlushAfterAnApplicationKilledAtEachJournalPoint)
{
    // "local" changes extent 0 only: its commit is all or nothing. "both"
    // changes both files: the extension file commits first, so records of it
    // may show without the iteration, which extent 0 records last.
    const ItemKillCase cases[] = {
        {"first file, before its journal", JournalFailpoint::BeforeJournalWrite, 1},
        {"first file, journal durable", JournalFailpoint::AfterJournalSync, 1},
        {"first file, marker set", JournalFailpoint::AfterMarkerSet, 1},
        {"first file, a range applied", JournalFailpoint::AfterRangeApplied, 1},
        {"first file, marker cleared", JournalFailpoint::AfterMarkerClear, 1},
        {"between the files", JournalFailpoint::BetweenArchiveFiles, 1},
        {"second file, before its journal", JournalFailpoint::BeforeJournalWrite, 2},
        {"second file, journal durable", JournalFailpoint::AfterJournalSync, 2},
        {"second file, marker set", JournalFailpoint::AfterMarkerSet, 2},
        {"second file, a range applied", JournalFailpoint::AfterRangeApplied, 2},
        {"second file, marker cleared", JournalFailpoint::AfterMarkerClear, 2},
    };
    for (const char* item : {"local", "both"}) {
        const LogicalDat reference = Uncrashed(item);
        const std::string base = FreshArchive(std::string("untouched-") + item);
        WarmUp(base);
        const LogicalDat untouched = LogicalOf(base);
        for (const ItemKillCase& c : cases) {
            const std::string what = std::string(item) + ", " + c.what;
            const std::string folder = FreshArchive(std::string(item) + "-" + std::to_string(&c - cases));
            WarmUp(folder);
            g_itemKillPoint = c.point;
            g_itemKillOccurrence = c.occurrence;
            g_itemSeen = 0;
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // A first write and forced flush in this opening commit the new
                // set GUID, so the next commit holds the item alone. In an
                // archive of several files the item's own flush commits every
                // changed file; the forced flush after it then has nothing
                // left, and the kill points lie in the former.
                auto con = OpenCompound(folder, kItemDatName, kArchiveFlags);
                if (!con || !Save(*con, 901, Bytes(10, 8), 2) || !con->Flush(true))
                    ::_exit(4);
                SetJournalFailpointHook(KillAtOccurrence);
                Bytes data = items.at(item);
                if (ApplyItem({static_cast<int64_t>(kItemDatIdentity), kCrashIteration}, data, kCrashValue,
                        *con, nullptr, nullptr) != S_OK)
                    ::_exit(5);
                (void)con->Flush(true);
                ::_exit(3); // the point was not reached
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 3) << what;
                // Only "local" leaves a file without a commit: there is no second one.
                EXPECT_TRUE(std::string(item) == "local" && c.occurrence == 2 &&
                    c.point != JournalFailpoint::AfterRangeApplied)
                    << what << ": not reached";
                continue;
            }
            ASSERT_EQ(WTERMSIG(status), SIGKILL) << what;

            // The reopen replays a pending journal; then the files are clean.
            LogicalDat after = LogicalOf(folder);
            after.records.erase(901);
            EXPECT_EQ(CheckFiles(folder, kItemDatFiles), "") << what;
            const bool recorded = std::find(after.iterations.begin(), after.iterations.end(),
                                      kCrashIteration) != after.iterations.end();
            if (recorded) {
                EXPECT_EQ(after, reference) << what << ": recorded, but\n" << Describe(after);
                continue;
            }
            if (std::string(item) == "local") {
                EXPECT_EQ(after, untouched) << what << ": not recorded, but\n" << Describe(after);
            }
            // Not recorded: the item is applied again and reaches the same state.
            ASSERT_NO_FATAL_FAILURE(ApplyIn(folder, item, true)) << what;
            after = LogicalOf(folder);
            after.records.erase(901);
            EXPECT_EQ(after, reference) << what;
            EXPECT_EQ(CheckFiles(folder, kItemDatFiles), "") << what;
        }
    }
}

TEST_F(ItemCrash, AKillAfterTheApplicationBeforeAnyFlush)
{
    for (const char* item : {"local", "both"}) {
        const LogicalDat reference = Uncrashed(item);
        const std::string folder = FreshArchive(std::string("unflushed-") + item);
        WarmUp(folder);
        ASSERT_NO_FATAL_FAILURE(RunChildKilled([&] {
            ApplyIn(folder, item, false);
            ::raise(SIGKILL);
        }));
        EXPECT_EQ(CheckFiles(folder, kItemDatFiles), "") << item;
        // Whatever survived, applying again (or finding it applied) reaches
        // the state of one uncrashed application.
        {
            auto con = OpenCompound(folder, kItemDatName, kArchiveFlags);
            ASSERT_NE(con, nullptr);
            Bytes data = items.at(item);
            const HRESULT hr = ApplyItem({static_cast<int64_t>(kItemDatIdentity), kCrashIteration}, data,
                kCrashValue, *con, nullptr, nullptr);
            EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << item;
            ASSERT_TRUE(con->CloseFile());
        }
        EXPECT_EQ(LogicalOf(folder), reference) << item << "\n" << Describe(LogicalOf(folder));
        EXPECT_EQ(CheckFiles(folder, kItemDatFiles), "") << item;
    }
}

// ApplyItem's S_OK means durable, whatever the archive's shape: a kill
// right after it returned, with no flush or close of the caller's, leaves
// the iteration recorded and its records and purges in place.
TEST_F(ItemCrash, AnItemIsDurableWhenApplyItemReturnsWhateverTheArchivesShape)
{
    struct Shape {
        const char* what;
        std::function<void(const std::string&)> build;
        std::function<std::unique_ptr<DiskCon>(const std::string&, uint32_t)> open;
    };
    auto oneFile = [](const std::string& folder) {
        CreateInstallDat(folder, kItemDatName, kItemDatIdentity);
    };
    auto compound = [](uint32_t extra) {
        return [extra](const std::string& folder, uint32_t flags) -> std::unique_ptr<DiskCon> {
            return OpenCompound(folder, kItemDatName, flags | extra);
        };
    };
    const std::vector<Shape> shapes = {
        {"a one-file archive", oneFile, compound(0)},
        {"a two-file archive", BuildItemArchive, compound(0)},
        {"single-file mode", oneFile, compound(kDatOpenSingleFile)},
        {"an overlay", BuildItemArchive, compound(kDatOpenCreateOverlay)},
        {"a plain controller", oneFile,
            [](const std::string& folder, uint32_t flags) -> std::unique_ptr<DiskCon> {
                return OpenDat(folder, kItemDatName, flags & ~kDatOpenShared);
            }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        const std::string folder = dir.File(std::string("shape-") + std::to_string(&shape - shapes.data()));
        std::filesystem::create_directories(folder);
        shape.build(folder);
        ASSERT_NO_FATAL_FAILURE(RunChildKilled([&] {
            std::unique_ptr<DiskCon> con = shape.open(folder, kArchiveFlags);
            if (!con)
                ::_exit(4);
            Bytes data = items.at("local");
            if (ApplyItem({static_cast<int64_t>(kItemDatIdentity), kCrashIteration}, data, kCrashValue, *con,
                    nullptr, nullptr) != S_OK)
                ::_exit(5);
            ::raise(SIGKILL);
        }));
        std::unique_ptr<DiskCon> con = shape.open(folder, kArchiveFlags | kDatOpenReadOnly);
        ASSERT_NE(con, nullptr);
        IterationSet recorded;
        ASSERT_TRUE(con->GetIterations(recorded));
        recorded.SortUnique();
        EXPECT_NE(std::find(recorded.Numbers().begin(), recorded.Numbers().end(), kCrashIteration),
            recorded.Numbers().end());
        EXPECT_EQ(Load(*con, 1), Bytes(900, 0x31));
        EXPECT_EQ(Load(*con, 4), Bytes(5000, 0x34));
        EXPECT_EQ(Load(*con, 5), Bytes(17, 0x35));
        EXPECT_FALSE(Load(*con, 2).has_value()) << "purged";
    }
}

} // namespace
