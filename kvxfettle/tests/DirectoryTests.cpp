// The directory B-tree on real files of both variants: node shapes after the
// splits, borrows and merges that matter (checked on the file's bytes with
// the independent tree checker), copy-on-write replacement, failed writes,
// damaged nodes, the node cache and the iteration rewrites.
#include "DirectoryTestUtil.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

using Levels = std::vector<std::vector<uint32_t>>;
using Ids = std::vector<uint32_t>;

Ids Without(Ids ids, uint32_t id)
{
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    return ids;
}

Ids Join(Ids a, const Ids& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DirectoryTest : public ::testing::TestWithParam<uint32_t> {
protected:
    ScratchDir scratch;
    DirDat d{scratch.File("dir.dat")};

    uint32_t Version() const { return GetParam(); }

    void SetUp() override { ASSERT_EQ(d.Create(Version()), kDiskOk); }

    void InsertAll(const Ids& ids)
    {
        for (const uint32_t id : ids)
            ASSERT_EQ(d.Insert(id), kDiskOk) << id;
    }

    TreeCheckResult CleanCheck()
    {
        TreeCheckResult check = d.Check();
        EXPECT_TRUE(check.Clean()) << check.Text();
        return check;
    }

    Ids Listed()
    {
        std::vector<DirEntry> list;
        EXPECT_TRUE(d.dir.ListEntries(list));
        Ids ids;
        for (const DirEntry& entry : list)
            ids.push_back(entry.dataId);
        return ids;
    }
};

// ---- splits ----

TEST_P(DirectoryTest, SixtySecondInsertSplitsTheRootLeaf)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 610)));
    const TreeCheckResult full = CleanCheck();
    EXPECT_EQ(full.CountsByLevel(), (Levels{{61}}));

    ASSERT_EQ(d.Insert(620), kDiskOk);
    const TreeCheckResult split = CleanCheck();
    EXPECT_EQ(split.CountsByLevel(), (Levels{{1}, {30, 31}}));
    // A new root holds the old entry 30; the old root stays as the left leaf.
    EXPECT_NE(split.root, full.root);
    EXPECT_EQ(d.dat.header.RootOffset(), split.root.offset);
    EXPECT_EQ(split.nodes[0].ids, (Ids{310}));
    EXPECT_EQ(split.nodes[1].place, full.root);
    EXPECT_EQ(split.nodes[1].ids, IdRange(10, 300));
    EXPECT_EQ(split.nodes[2].ids, IdRange(320, 620));
    EXPECT_EQ(split.Ids(), IdRange(10, 620));
}

TEST_P(DirectoryTest, AnIdEqualToTheSeparatorThatMovedUpIsRefused)
{
    // Root [310], leaves 10..300 and 320..620, the right one filled to 61.
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 620)));
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(621, 650, 1)));
    DirEntry before;
    ASSERT_TRUE(d.dir.FindEntry(620, before));
    // 620 is the right leaf's entry 30: the split moves it up, and the same id
    // must not go in a second time (left or right). The refused insert is
    // undone whole, the split with it.
    EXPECT_EQ(d.Insert(620, Bytes(10, 1)), kDiskErrBadData);
    const TreeCheckResult check = CleanCheck();
    EXPECT_EQ(check.CountsByLevel(), (Levels{{1}, {30, 61}}));
    EXPECT_EQ(check.nodes[0].ids, (Ids{310}));
    EXPECT_EQ(check.Ids(), Join(IdRange(10, 620), IdRange(621, 650, 1)));
    DirEntry after;
    ASSERT_TRUE(d.dir.FindEntry(620, after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(d.Load(620), PayloadFor(620));
    // Ids beside the separator go to their sides.
    ASSERT_EQ(d.Insert(619), kDiskOk);
    ASSERT_EQ(d.Insert(651), kDiskOk);
    const TreeCheckResult sides = CleanCheck();
    EXPECT_EQ(sides.CountsByLevel(), (Levels{{2}, {30, 31, 31}}));
    EXPECT_EQ(sides.nodes[2].ids.back(), 619u);
    EXPECT_EQ(sides.nodes[3].ids.back(), 651u);
}

TEST_P(DirectoryTest, AnExistingIdIsNeverInsertedTwice)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll({5, 7, 9}));
    const uint32_t freeBefore = d.dat.header.FreeBytes();
    EXPECT_EQ(d.Insert(7, Bytes(30, 3)), kDiskErrBadData);
    EXPECT_EQ(d.dat.header.FreeBytes(), freeBefore); // no record was stored
    EXPECT_EQ(Listed(), (Ids{5, 7, 9}));
    EXPECT_EQ(d.Load(7), PayloadFor(7));
}

// ---- deletes ----

TEST_P(DirectoryTest, DeleteBorrowsFromAFullerLeftSibling)
{
    // Root [310]; left 5, 10..300 (31); right 320..610 (30).
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 610)));
    ASSERT_EQ(d.Insert(5), kDiskOk);
    const TreeCheckResult before = CleanCheck();
    ASSERT_EQ(before.CountsByLevel(), (Levels{{1}, {31, 30}}));
    DirEntry victim;
    ASSERT_TRUE(d.dir.FindEntry(400, victim));

    ASSERT_EQ(d.dir.DeleteRecord(400), kDiskOk);
    const TreeCheckResult after = CleanCheck();
    // The separator moved down to the front of the right leaf, the left
    // leaf's last entry up.
    EXPECT_EQ(after.CountsByLevel(), (Levels{{1}, {30, 30}}));
    EXPECT_EQ(after.nodes[0].ids, (Ids{300}));
    EXPECT_EQ(after.nodes[1].ids, Join({5}, IdRange(10, 290)));
    EXPECT_EQ(after.nodes[2].ids, Without(IdRange(310, 610), 400));
    EXPECT_EQ(after.root, before.root);
    EXPECT_TRUE(after.IsFree({victim.firstBlockSize, victim.offset}));
    EXPECT_FALSE(d.dir.FindEntry(400, victim));
    EXPECT_EQ(d.Load(300), PayloadFor(300));
    EXPECT_EQ(d.Load(310), PayloadFor(310));
}

TEST_P(DirectoryTest, DeleteBorrowsFromAFullerRightSibling)
{
    // Root [310]; left 10..300 (30); right 320..610, 615 (31).
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 610)));
    ASSERT_EQ(d.Insert(615), kDiskOk);
    ASSERT_EQ(d.dir.DeleteRecord(100), kDiskOk);
    const TreeCheckResult after = CleanCheck();
    EXPECT_EQ(after.CountsByLevel(), (Levels{{1}, {30, 30}}));
    EXPECT_EQ(after.nodes[0].ids, (Ids{320}));
    EXPECT_EQ(after.nodes[1].ids, Without(IdRange(10, 310), 100));
    EXPECT_EQ(after.nodes[2].ids, Join(IdRange(330, 610), {615}));
}

TEST_P(DirectoryTest, MergeThatEmptiesTheRootMakesTheMergedLeafTheRoot)
{
    // Root [310]; leaves 10..300 and 320..610, 30 entries each.
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 620)));
    ASSERT_EQ(d.dir.DeleteRecord(620), kDiskOk);
    const TreeCheckResult before = CleanCheck();
    ASSERT_EQ(before.CountsByLevel(), (Levels{{1}, {30, 30}}));
    const Extent left = before.nodes[1].place;
    const Extent right = before.nodes[2].place;
    DirEntry victim;
    ASSERT_TRUE(d.dir.FindEntry(310, victim));

    ASSERT_EQ(d.dir.DeleteRecord(310), kDiskOk);
    const TreeCheckResult after = CleanCheck();
    // 30 + 1 + 30 = 61 merged into the left leaf, which became the root and
    // then gave up the entry: a root leaf of 60.
    EXPECT_EQ(after.CountsByLevel(), (Levels{{60}}));
    EXPECT_EQ(after.root, left);
    EXPECT_EQ(d.dat.header.RootOffset(), left.offset);
    EXPECT_EQ(d.dat.header.RootSize(), left.size);
    EXPECT_EQ(after.Ids(), Without(IdRange(10, 610), 310));
    // The old root, the right leaf and the record are free space now.
    EXPECT_TRUE(after.IsFree(before.root));
    EXPECT_TRUE(after.IsFree(right));
    EXPECT_TRUE(after.IsFree({victim.firstBlockSize, victim.offset}));
    EXPECT_FALSE(d.dir.FindEntry(310, victim));
}

TEST_P(DirectoryTest, DeletingAnInternalEntryTakesItsPredecessorOrSuccessor)
{
    // Root [310]; left 10..300 plus 301 (31), right 320..620 (31).
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 620)));
    ASSERT_EQ(d.Insert(301), kDiskOk);
    DirEntry predecessor;
    ASSERT_TRUE(d.dir.FindEntry(301, predecessor));
    ASSERT_EQ(d.dir.DeleteRecord(310), kDiskOk);
    TreeCheckResult check = CleanCheck();
    EXPECT_EQ(check.nodes[0].ids, (Ids{301}));
    EXPECT_EQ(check.CountsByLevel(), (Levels{{1}, {30, 31}}));
    // Only the entry moved: the record stays where it was.
    DirEntry moved;
    ASSERT_TRUE(d.dir.FindEntry(301, moved));
    EXPECT_EQ(moved, predecessor);
    EXPECT_EQ(d.Load(301), PayloadFor(301));

    // Left now 30: the successor (first of the right leaf) comes up.
    ASSERT_EQ(d.dir.DeleteRecord(301), kDiskOk);
    check = CleanCheck();
    EXPECT_EQ(check.nodes[0].ids, (Ids{320}));
    EXPECT_EQ(check.CountsByLevel(), (Levels{{1}, {30, 30}}));
    EXPECT_EQ(check.Ids(), Without(IdRange(10, 620), 310));
}

TEST_P(DirectoryTest, DeleteOfAMissingIdChangesNothingButMayFillOnTheWay)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 100)));
    EXPECT_EQ(d.dir.DeleteRecord(15), kDiskErrFailed);
    EXPECT_EQ(d.dir.DeleteRecord(0), kDiskErrFailed);
    EXPECT_EQ(Listed(), IdRange(10, 100));
    CleanCheck();
}

TEST_P(DirectoryTest, ThreeLevelTreeEmptiesCompletely)
{
    // Enough ids for three levels, deleted in an order that exercises every
    // fill: from the middle outwards.
    Ids ids = IdRange(1, 4000, 1);
    ASSERT_NO_FATAL_FAILURE(InsertAll(ids));
    TreeCheckResult check = CleanCheck();
    ASSERT_EQ(check.CountsByLevel().size(), 3u);
    std::vector<uint32_t> order;
    for (uint32_t k = 0; k < 2000; ++k) {
        order.push_back(2000 - k);
        order.push_back(2001 + k);
    }
    for (size_t n = 0; n < order.size(); ++n) {
        ASSERT_EQ(d.dir.DeleteRecord(order[n]), kDiskOk) << order[n];
        DirEntry gone;
        ASSERT_FALSE(d.dir.FindEntry(order[n], gone)) << order[n];
        if (n % 500 == 499) {
            check = CleanCheck();
            ASSERT_TRUE(check.Clean()) << "after " << n + 1 << " deletes";
        }
    }
    check = CleanCheck();
    EXPECT_EQ(check.CountsByLevel(), (Levels{{0}}));
    EXPECT_TRUE(Listed().empty());
}

// ---- replacement ----

TEST_P(DirectoryTest, UpdateStoresTheNewCopyBeforeFreeingTheOld)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll({100, 200, 300}));
    DirEntry old;
    ASSERT_TRUE(d.dir.FindEntry(200, old));
    const Bytes fresh = PayloadFor(200, 1);
    WriteHook hook;
    ASSERT_EQ(d.Update(200, fresh, 4), kDiskOk);
    const std::vector<WriteHook::Write> log = WriteHook::Log();

    DirEntry now;
    ASSERT_TRUE(d.dir.FindEntry(200, now));
    EXPECT_NE(now.offset, old.offset);
    EXPECT_EQ(now.iteration, 4);
    EXPECT_EQ(now.length, fresh.size());
    EXPECT_EQ(d.Load(200), fresh);
    const TreeCheckResult check = CleanCheck();
    EXPECT_TRUE(check.IsFree({old.firstBlockSize, old.offset}));

    // The new record's bytes were written before anything touched the old
    // block (variant 111 links it into the free list by writing its header;
    // variant 112 frees in memory, and a best fit would have reused the old
    // place had it been freed first, as the new copy has the same size).
    auto firstAt = [&](uint32_t offset) {
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].offset == offset)
                return i;
        }
        return log.size();
    };
    ASSERT_LT(firstAt(now.offset), log.size());
    if (Version() == 111) {
        ASSERT_LT(firstAt(old.offset), log.size());
        EXPECT_LT(firstAt(now.offset), firstAt(old.offset));
    }
}

TEST_P(DirectoryTest, EntryOnlyUpdateChangesTimeIterationAndFormatOnly)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll({100, 200, 300}));
    DirEntry old;
    ASSERT_TRUE(d.dir.FindEntry(200, old));
    const uint32_t freeBefore = d.dat.header.FreeBytes();
    DirEntry request = EntryFor(200, 9, 3, 5555);
    request.length = DirEntry::kEntryOnly;
    request.offset = 77; // ignored
    request.flags = DirEntry::kCompressedFlag; // ignored
    RecordBuffer buffer = BufferOf(Bytes(5, 1));
    ASSERT_EQ(d.dir.UpdateRecord(d.dir.FindEntryNode(200), request, buffer), kDiskOk);
    DirEntry now;
    ASSERT_TRUE(d.dir.FindEntry(200, now));
    DirEntry expected = old;
    expected.time = 5555;
    expected.iteration = 9;
    expected.format = 3;
    EXPECT_EQ(now, expected);
    EXPECT_EQ(d.dat.header.FreeBytes(), freeBefore);
    EXPECT_EQ(d.Load(200), PayloadFor(200));
    CleanCheck();
    // And an entry-only request cannot insert.
    EXPECT_EQ(d.dir.InsertRecord(request, buffer), kDiskErrBadData);
}

TEST_P(DirectoryTest, UpdateRefusesANodeThatDoesNotHoldTheId)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 620)));
    RecordBuffer buffer = BufferOf(Bytes(8, 1));
    DirNode* left = d.dir.FindEntryNode(10);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(d.dir.UpdateRecord(left, EntryFor(600), buffer), kDiskErrBadData);
    EXPECT_EQ(d.dir.UpdateRecord(nullptr, EntryFor(600), buffer), kDiskErrBadData);
    DirNode stray = *left;
    EXPECT_EQ(d.dir.UpdateRecord(&stray, EntryFor(10), buffer), kDiskErrBadData);
    EXPECT_EQ(d.Load(10), PayloadFor(10));
}

TEST_P(DirectoryTest, AFailedRecordWriteLeavesTheDirectoryAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 300)));
    const Ids ids = Listed();
    DirEntry old;
    ASSERT_TRUE(d.dir.FindEntry(200, old));
    // Nothing is freed here, so free space is one block or extent at the
    // end, and the next record goes to its start: a write there fails.
    auto failNextRecord = [&] {
        std::vector<BlockExtent> free;
        uint64_t total = 0;
        ASSERT_EQ(d.file().ListFreeBlocks(free, total), kDiskOk);
        ASSERT_EQ(free.size(), 1u);
        WriteHook::FailAt(free[0].offset + 8);
    };
    {
        WriteHook hook;
        ASSERT_NO_FATAL_FAILURE(failNextRecord());
        EXPECT_EQ(d.Insert(999), kDiskErrWrite);
        ASSERT_NO_FATAL_FAILURE(failNextRecord());
        EXPECT_EQ(d.Update(200, PayloadFor(200, 1)), kDiskErrWrite);
    }
    DirEntry missing;
    EXPECT_FALSE(d.dir.FindEntry(999, missing));
    DirEntry now;
    ASSERT_TRUE(d.dir.FindEntry(200, now));
    EXPECT_EQ(now, old);
    EXPECT_EQ(d.Load(200), PayloadFor(200));
    EXPECT_EQ(Listed(), ids);
    // On disk too, after a reopen (the failed writes may have used up
    // storage, so no coverage here).
    d.Close();
    ASSERT_EQ(d.Open(), kDiskOk);
    const TreeCheckResult check = d.Check(false);
    EXPECT_TRUE(check.Clean()) << check.Text();
    EXPECT_EQ(check.Ids(), ids);
    EXPECT_EQ(d.Load(200), PayloadFor(200));
}

TEST_P(DirectoryTest, AFailedNodeWriteUndoesTheInsertWhole)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll({10, 20}));
    const uint32_t root = d.dat.header.RootOffset();
    const uint32_t freeBefore = d.dat.header.FreeBytes();
    {
        WriteHook hook;
        WriteHook::FailAt(root + 8);
        EXPECT_EQ(d.Insert(30), kDiskErrWrite);
    }
    // Neither the entry nor its stored record remains; the same insert then
    // succeeds.
    EXPECT_EQ(Listed(), (Ids{10, 20}));
    EXPECT_EQ(d.dat.header.FreeBytes(), freeBefore);
    EXPECT_EQ(d.dir.FlushDirectory(), kDiskOk);
    d.Close();
    ASSERT_EQ(d.Open(), kDiskOk);
    EXPECT_EQ(Listed(), (Ids{10, 20}));
    ASSERT_EQ(d.Insert(30), kDiskOk);
    EXPECT_EQ(d.Load(30), PayloadFor(30));
    CleanCheck();
}

// ---- lookups, empty and damaged directories ----

TEST_P(DirectoryTest, EmptyDirectoryListsAndFindsNothing)
{
    std::vector<DirEntry> list{DirEntry{}};
    EXPECT_TRUE(d.dir.ListEntries(list));
    EXPECT_TRUE(list.empty());
    DirEntry entry;
    EXPECT_FALSE(d.dir.FindEntry(1, entry));
    EXPECT_EQ(d.dir.FindEntryNode(1), nullptr);
    EXPECT_EQ(d.dir.DeleteRecord(1), kDiskErrFailed);
    const TreeCheckResult check = CleanCheck();
    EXPECT_EQ(check.CountsByLevel(), (Levels{{0}}));
    // Id 0 is never valid, not even for an insert.
    RecordBuffer buffer = BufferOf(Bytes(4, 1));
    EXPECT_EQ(d.dir.InsertRecord(EntryFor(0), buffer), kDiskErrBadData);
    EXPECT_FALSE(d.dir.FindEntry(0, entry));
    // A buffer without any bytes adds nothing.
    RecordBuffer none;
    EXPECT_EQ(d.dir.InsertRecord(EntryFor(5), none), kDiskOk);
    EXPECT_FALSE(d.dir.FindEntry(5, entry));
}

TEST_P(DirectoryTest, EntriesKeepTheirFieldsAcrossAReopen)
{
    RecordBuffer buffer = BufferOf(Bytes(100, 9));
    DirEntry entry = EntryFor(0x01000042, -3, 7, 0x5F000000);
    entry.flags = DirEntry::kCompressedFlag | 0x80; // only bits 0 and 1 are kept
    entry.fileIndex = 12; // the caller's words are not stored
    entry.reserved = 5;
    ASSERT_EQ(d.dir.InsertRecord(entry, buffer), kDiskOk);
    RecordBuffer empty(0);
    ASSERT_EQ(d.dir.InsertRecord(EntryFor(0x01000043), empty), kDiskOk);
    d.Close();
    ASSERT_EQ(d.Open(), kDiskOk);
    std::vector<DirEntry> list;
    ASSERT_TRUE(d.dir.ListEntries(list));
    ASSERT_EQ(list.size(), 2u);
    const DirEntry& stored = list[0];
    EXPECT_EQ(stored.dataId, 0x01000042u);
    EXPECT_EQ(stored.iteration, -3);
    EXPECT_EQ(stored.format, 7);
    EXPECT_EQ(stored.time, 0x5F000000u);
    EXPECT_EQ(stored.length, 100u);
    EXPECT_EQ(stored.flags, Version() == 112 ? 3 : 1);
    EXPECT_EQ(stored.reserved, 0u);
    EXPECT_EQ(stored.fileIndex, 0u);
    EXPECT_EQ(d.Load(0x01000042), Bytes(100, 9));
    EXPECT_EQ(list[1].length, 0u);
    EXPECT_EQ(list[1].offset, 0u);
    EXPECT_EQ(d.dir.DeleteRecord(0x01000043), kDiskOk);
    CleanCheck();
}

TEST_P(DirectoryTest, CachedNodeWithTooManyEntriesIsNotWalked)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 620)));
    DirNode* right = d.dir.FindEntryNode(620);
    ASSERT_NE(right, nullptr);
    right->count = 62;
    std::vector<DirEntry> list;
    EXPECT_FALSE(d.dir.ListEntries(list)); // incomplete
    Ids ids;
    for (const DirEntry& entry : list)
        ids.push_back(entry.dataId);
    EXPECT_EQ(ids, IdRange(10, 310));
    DirEntry entry;
    EXPECT_FALSE(d.dir.FindEntry(620, entry));
    right->count = 31;
}

TEST_P(DirectoryTest, ModeBitTwoForbidsNodeReads)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 620)));
    d.Close();
    ASSERT_EQ(d.Open(), kDiskOk); // only the root is cached
    d.dat.header.SetModeWord(kDatModeDirectoryListed | kDatModeNodesInMemory);
    DirEntry entry;
    EXPECT_TRUE(d.dir.FindEntry(310, entry)); // in the root
    EXPECT_FALSE(d.dir.FindEntry(600, entry)); // its leaf may not be read
    d.dat.header.SetModeWord(0);
    std::vector<DirEntry> list;
    ASSERT_TRUE(d.dir.ListEntries(list)); // everything cached now
    d.dat.header.SetModeWord(kDatModeDirectoryListed | kDatModeNodesInMemory);
    EXPECT_TRUE(d.dir.FindEntry(600, entry));
}

TEST_P(DirectoryTest, CapAndReassignIterations)
{
    ASSERT_NO_FATAL_FAILURE(InsertAll(IdRange(10, 900)));
    for (const uint32_t id : IdRange(10, 900)) {
        DirEntry request = EntryFor(id, static_cast<int32_t>(id / 10) - 20);
        request.length = DirEntry::kEntryOnly;
        RecordBuffer none;
        ASSERT_EQ(d.dir.UpdateRecord(d.dir.FindEntryNode(id), request, none), kDiskOk);
    }
    d.Close();
    ASSERT_EQ(d.Open(), kDiskOk); // a cold cache: Cap must read every node
    ASSERT_EQ(d.dir.CapIterations(30), kDiskOk);
    d.Close();
    ASSERT_EQ(d.Open(), kDiskOk);
    std::vector<DirEntry> list;
    ASSERT_TRUE(d.dir.ListEntries(list));
    ASSERT_EQ(list.size(), 90u);
    for (const DirEntry& entry : list)
        EXPECT_EQ(entry.iteration, std::min(static_cast<int32_t>(entry.dataId / 10) - 20, 30))
            << entry.dataId;

    const std::vector<IterationIds> iterations = {{3, {10, 20, 12345}}, {7, {20, 900}}, {-2, {30}}};
    d.Close();
    ASSERT_EQ(d.Open(), kDiskOk);
    ASSERT_EQ(d.dir.ReassignIterations(iterations), kDiskOk);
    d.Close();
    ASSERT_EQ(d.Open(), kDiskOk);
    ASSERT_TRUE(d.dir.ListEntries(list));
    for (const DirEntry& entry : list) {
        const int32_t expected = entry.dataId == 10     ? 3
            : entry.dataId == 20 || entry.dataId == 900 ? 7
            : entry.dataId == 30                        ? -2
                                                        : 1;
        EXPECT_EQ(entry.iteration, expected) << entry.dataId;
    }
    CleanCheck();
}

INSTANTIATE_TEST_SUITE_P(Variants, DirectoryTest, ::testing::Values(111u, 112u),
    [](const testing::TestParamInfo<uint32_t>& info) { return "V" + std::to_string(info.param); });

// ---- hand-built files ----

class DirectoryImageTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    DirDat d{scratch.File("image.dat")};

    int32_t OpenImage(const DatImage& image)
    {
        image.Save(d.path);
        return d.Open();
    }
};

TEST_F(DirectoryImageTest, MinimalArchivesOpenAndList)
{
    for (const uint32_t version : {111u, 112u}) {
        SCOPED_TRACE(version);
        const MinimalDat minimal(version);
        ASSERT_EQ(OpenImage(minimal.image), kDiskOk);
        std::vector<DirEntry> list;
        ASSERT_TRUE(d.dir.ListEntries(list));
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].dataId, 0x01000001u);
        EXPECT_EQ(list[1].dataId, 0xFFFF0001u);
        DirEntry hello;
        ASSERT_TRUE(d.dir.FindEntry(0x01000001, hello));
        EXPECT_EQ(hello.offset, MinimalDat::kHelloOffset);
        EXPECT_EQ(hello.length, 5u);
        EXPECT_EQ(hello.format, 1);
        EXPECT_EQ(hello.firstBlockSize, 16u);
        EXPECT_EQ(d.Load(0x01000001), (Bytes{'h', 'e', 'l', 'l', 'o'}));
        EXPECT_EQ(d.Load(0xFFFF0001), Bytes(8, 0));
        EXPECT_EQ(d.file().CheckFreeSpace(), kDiskOk);
        const TreeCheckResult check = CheckDatTree(minimal.image.bytes());
        EXPECT_TRUE(check.Clean()) << check.Text();
        d.Close();
    }
}

TEST_F(DirectoryImageTest, IdZeroIsNeverFound)
{
    MinimalDat minimal(111);
    // The same root with an entry of id 0 in front (sorted first).
    minimal.rootBody = LeafNodeBody({DirEntryBytes(0, 1, 0, MinimalDat::kHelloOffset, 5, 16),
        DirEntryBytes(0, 1, 0x01000001, MinimalDat::kHelloOffset, 5, 16)});
    minimal.image.PutChain({{MinimalDat::kRootSize, MinimalDat::kRootOffset}}, minimal.rootBody);
    ASSERT_EQ(OpenImage(minimal.image), kDiskOk);
    DirEntry entry;
    EXPECT_FALSE(d.dir.FindEntry(0, entry));
    EXPECT_EQ(d.dir.FindEntryNode(0), nullptr);
    EXPECT_TRUE(d.dir.FindEntry(0x01000001, entry));
}

TEST_F(DirectoryImageTest, InvalidOrUnreadableRootsAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(MinimalDat&)> damage;
        int32_t expected;
    };
    const Case cases[] = {
        {"count 62",
            [](MinimalDat& m) {
                PutLe32(m.rootBody, 496, 62);
                m.image.PutChain({{MinimalDat::kRootSize, MinimalDat::kRootOffset}}, m.rootBody);
            },
            kDiskErrBadData},
        {"child place with the free mark",
            [](MinimalDat& m) {
                PutLe32(m.rootBody, 8 * 2 + 4, 0x1001);
                m.image.PutChain({{MinimalDat::kRootSize, MinimalDat::kRootOffset}}, m.rootBody);
            },
            kDiskErrBadData},
        {"the same id twice",
            [](MinimalDat& m) {
                m.rootBody = LeafNodeBody({DirEntryBytes(0, 1, 0x01000001, MinimalDat::kHelloOffset, 5, 16),
                    DirEntryBytes(0, 1, 0x01000001, MinimalDat::kIterationsOffset, 8, 16)});
                m.image.PutChain({{MinimalDat::kRootSize, MinimalDat::kRootOffset}}, m.rootBody);
            },
            kDiskErrBadData},
        {"ids out of order",
            [](MinimalDat& m) {
                m.rootBody =
                    LeafNodeBody({DirEntryBytes(0, 2, 0xFFFF0001, MinimalDat::kIterationsOffset, 8, 16),
                        DirEntryBytes(0, 1, 0x01000001, MinimalDat::kHelloOffset, 5, 16)});
                m.image.PutChain({{MinimalDat::kRootSize, MinimalDat::kRootOffset}}, m.rootBody);
            },
            kDiskErrBadData},
        {"root outside the file", [](MinimalDat& m) { m.image.Set(DatField::RootOffset, 0x200000); },
            kDiskErrFailed},
        {"no root", [](MinimalDat& m) { m.image.Set(DatField::RootOffset, 0); }, kDiskErrFailed},
        {"root chain too short", [](MinimalDat& m) { m.image.Set(DatField::RootSize, 100); }, kDiskErrFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinimalDat minimal(111);
        c.damage(minimal);
        EXPECT_EQ(OpenImage(minimal.image), c.expected);
        EXPECT_FALSE(d.dir.IsOpen());
        d.Close();
    }
}

TEST_F(DirectoryImageTest, HandBuiltTreeIsReadAndChanged)
{
    const DatImage image = TwoLevelImage(2460);
    const TreeCheckResult built = CheckDatTree(image.bytes());
    ASSERT_TRUE(built.Clean()) << built.Text();
    ASSERT_EQ(OpenImage(image), kDiskOk);
    std::vector<DirEntry> list;
    ASSERT_TRUE(d.dir.ListEntries(list));
    EXPECT_EQ(list.size(), 61u);
    ASSERT_EQ(d.Insert(31, Bytes(3, 3)), kDiskOk);
    ASSERT_EQ(d.dir.DeleteRecord(1000), kDiskOk); // merge around the root entry
    const TreeCheckResult check = d.Check();
    EXPECT_TRUE(check.Clean()) << check.Text();
    EXPECT_EQ(check.CountsByLevel(), (Levels{{1}, {30, 30}}));
    EXPECT_EQ(check.nodes[0].ids, (Ids{31}));
}

TEST_F(DirectoryImageTest, OversizedNodeBlockIsRenamedWhenARewriteCutsIt)
{
    // A variant-111 rewrite of the left leaf cuts its 4000-byte block to 2460
    // and frees the rest: the root's child place must follow, or the check
    // sees the node overlap the freed rest.
    Extent left;
    const DatImage image = TwoLevelImage(4000, &left);
    ASSERT_TRUE(CheckDatTree(image.bytes()).Clean());
    ASSERT_EQ(OpenImage(image), kDiskOk);
    ASSERT_EQ(d.Insert(31, Bytes(3, 3)), kDiskOk);
    const TreeCheckResult check = d.Check();
    EXPECT_TRUE(check.Clean()) << check.Text();
    ASSERT_EQ(check.nodes.size(), 3u);
    EXPECT_EQ(check.nodes[1].place, (Extent{2460, left.offset}));
    EXPECT_TRUE(check.IsFree({4000 - 2460, left.offset + 2460}));
    // The same for the root: the header follows.
    DatImage rootImage(0x10000, 111, 0);
    rootImage.PutChain({{4000, 1024}}, LeafNodeBody({DirEntryBytes(0, 1, 7, 0, 0, 0)}));
    rootImage.PutFreeList({{0x10000 - 5024, 5024}});
    rootImage.Set(DatField::RootOffset, 1024);
    rootImage.Set(DatField::RootSize, 4000);
    d.Close();
    ASSERT_EQ(OpenImage(rootImage), kDiskOk);
    ASSERT_EQ(d.Insert(8, Bytes(3, 3)), kDiskOk);
    EXPECT_EQ(d.dat.header.RootSize(), 2460u);
    const TreeCheckResult rootCheck = d.Check();
    EXPECT_TRUE(rootCheck.Clean()) << rootCheck.Text();
}

TEST_F(DirectoryImageTest, DamagedChildrenAreMissingNotFatal)
{
    // A child place with the free mark makes the root invalid at open.
    EXPECT_EQ(OpenImage(TwoLevelImage(2460, nullptr, true)), kDiskErrBadData);
    d.Close();

    // A child whose count is 62 is not valid: treated as missing.
    DatImage image = TwoLevelImage(2460);
    Extent left{2460, 1024 + 2460};
    PutLe32(image.bytes(), left.offset + 8 + 496, 62);
    ASSERT_EQ(OpenImage(image), kDiskOk);
    DirEntry entry;
    EXPECT_FALSE(d.dir.FindEntry(5, entry));
    EXPECT_TRUE(d.dir.FindEntry(1005, entry));
    std::vector<DirEntry> list;
    EXPECT_FALSE(d.dir.ListEntries(list));
    EXPECT_EQ(list.size(), 31u);
    EXPECT_EQ(d.dir.CapIterations(0), kDiskErrBadData);
    EXPECT_NE(d.dir.DeleteRecord(5), kDiskOk);
    EXPECT_NE(d.Insert(6), kDiskOk);
    d.Close();

    // A child holding an id twice, or ids outside the range the root gives
    // it: a lookup that reaches it cannot tell whether the id is there
    // (-102), and the listing is incomplete, so that the two never disagree.
    // Lookups that do not pass through it are unaffected.
    struct Placement {
        const char* what;
        uint32_t slot; // the left leaf's entry slot changed
        uint32_t id; // its new id
        uint32_t lookup; // an id whose walk passes the leaf
    };
    const Placement placements[] = {
        {"an id twice", 10, 10, 20},
        {"an id out of order", 10, 2, 20},
        {"the root's id again", 29, 1000, 15},
        {"an id above the root's", 29, 1001, 15},
    };
    for (const Placement& p : placements) {
        SCOPED_TRACE(p.what);
        DatImage damaged = TwoLevelImage(2460);
        PutLe32(damaged.bytes(), left.offset + 8 + 500 + 32 * p.slot + 4, p.id);
        ASSERT_EQ(OpenImage(damaged), kDiskOk);
        int32_t error = kDiskOk;
        EXPECT_FALSE(d.dir.FindEntry(p.lookup, entry, &error));
        EXPECT_EQ(error, kDiskErrRead);
        EXPECT_EQ(d.dir.FindEntryNode(p.lookup, &error), nullptr);
        EXPECT_EQ(error, kDiskErrRead);
        EXPECT_TRUE(d.dir.FindEntry(1005, entry, &error));
        EXPECT_EQ(error, kDiskOk);
        EXPECT_FALSE(d.dir.FindEntry(2000, entry, &error));
        EXPECT_EQ(error, kDiskOk) << "absent, on a sound walk";
        EXPECT_FALSE(d.dir.ListEntries(list));
        d.Close();
    }

    // A child that names the root: a loop, which every walk must survive.
    DatImage loop = TwoLevelImage(2460);
    Bytes body = ReadPayload(loop.bytes(), {2460, 1024, kChainRecord, kNodeBodySize, "node"}).value();
    PutLe32(body, 8 + 0, 2460);
    PutLe32(body, 8 + 4, 1024);
    loop.PutChain({{2460, 1024}}, body);
    ASSERT_EQ(OpenImage(loop), kDiskOk);
    EXPECT_FALSE(d.dir.FindEntry(1500, entry));
    EXPECT_FALSE(d.dir.ListEntries(list));
    EXPECT_NE(d.Insert(1500), kDiskOk);
    EXPECT_NE(d.dir.DeleteRecord(1500), kDiskOk);
    d.dir.ClearNodeCache();
}

} // namespace

namespace {

// Every call holds the directory's spin lock from start to end, so calls
// from several threads (each on its own ids) leave one sound tree.
TEST(DirectoryThreads, ConcurrentCallsAreSerialised)
{
    ScratchDir scratch;
    DirDat d{scratch.File("threads.dat")};
    ASSERT_EQ(d.Create(112, 0, 0x400000), kDiskOk);
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kPerThread = 200;
    std::vector<std::thread> threads;
    std::atomic<uint32_t> failures{0};
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t k = 1; k <= kPerThread; ++k) {
                const uint32_t id = k * kThreads + t;
                RecordBuffer buffer = BufferOf(PayloadFor(id));
                DirEntry entry;
                if (d.dir.InsertRecord(EntryFor(id), buffer) != kDiskOk || !d.dir.FindEntry(id, entry))
                    ++failures;
                // Every third one goes again.
                if (k % 3 == 0 && d.dir.DeleteRecord(id) != kDiskOk)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0u);
    std::vector<DirEntry> list;
    ASSERT_TRUE(d.dir.ListEntries(list));
    EXPECT_EQ(list.size(), kThreads * (kPerThread - kPerThread / 3));
    const TreeCheckResult check = d.Check();
    EXPECT_TRUE(check.Clean()) << check.Text();
}

} // namespace
