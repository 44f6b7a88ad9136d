// Every write of a change fails in turn. For an insert that splits a leaf, a
// delete that merges two and a copy-on-write update, on both variants, plain
// and journaled: the k-th block write of the change fails, for every k up to
// the number of writes the change makes; the change must report the failure
// and leave the tree, the free space and the header exactly as they were, in
// memory and in the file after a reopen, and the same change must then
// succeed. Then the writes of Flush and Close of both variants: each failure
// is reported, and what is on disk afterwards is whole.
#include "DirectoryTestUtil.h"

#include "BlockFileV112.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

using Ids = std::vector<uint32_t>;

// What a reader can see of a dat: every entry with its stored payload, the
// free blocks or extents, and the header.
struct DatState {
    std::vector<DirEntry> entries;
    std::vector<Bytes> payloads;
    std::vector<std::pair<uint32_t, uint32_t>> free; // (offset, size)
    Bytes header;

    bool operator==(const DatState&) const = default;
};

DatState Capture(DirDat& d)
{
    DatState state;
    EXPECT_TRUE(d.dir.ListEntries(state.entries));
    for (const DirEntry& entry : state.entries)
        state.payloads.push_back(d.Load(entry.dataId));
    std::vector<BlockExtent> free;
    uint64_t total = 0;
    EXPECT_EQ(d.file().ListFreeBlocks(free, total), kDiskOk);
    for (const BlockExtent& extent : free)
        state.free.emplace_back(extent.offset, extent.size);
    state.header.assign(d.dat.header.Bytes(), d.dat.header.Bytes() + kDatHeaderSize);
    return state;
}

struct Change {
    const char* name;
    // Ids stored in the file before the change; ids deleted after that.
    Ids stored;
    Ids deleted;
    std::function<int32_t(DirDat&)> run;
};

Ids Join(Ids a, const Ids& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Root [310] over leaves 10..300 (30) and 320..620 (31), the right one then
// filled to 61 with 621..650: inserting 651 splits it.
Change InsertWithSplit()
{
    return {"insert with split", Join(IdRange(10, 620), IdRange(621, 650, 1)), {},
        [](DirDat& d) { return d.Insert(651); }};
}

// Root [310] over two leaves of 30: deleting 10 merges them into the root.
Change DeleteWithMerge()
{
    return {"delete with merge", IdRange(10, 620), {620}, [](DirDat& d) { return d.dir.DeleteRecord(10); }};
}

// A new, longer copy of 200 replaces the old one.
Change CopyOnWriteUpdate()
{
    return {"copy-on-write update", IdRange(10, 620), {},
        [](DirDat& d) { return d.Update(200, PayloadFor(200, 1, 3000), 2); }};
}

using SweepParam = std::tuple<uint32_t, bool, int>;

class WriteFailureSweep : public ::testing::TestWithParam<SweepParam> {
protected:
    ScratchDir scratch;
    std::string path = scratch.File("sweep.dat");

    uint32_t Version() const { return std::get<0>(GetParam()); }
    uint32_t Flags() const { return kDatOpenWritable | (std::get<1>(GetParam()) ? kDatOpenJournaled : 0u); }
    Change TheChange() const
    {
        switch (std::get<2>(GetParam())) {
        case 0: return InsertWithSplit();
        case 1: return DeleteWithMerge();
        default: return CopyOnWriteUpdate();
        }
    }

    // The file before the change, as bytes.
    Bytes BaseFile(const Change& change)
    {
        DirDat d{path};
        EXPECT_EQ(d.Create(Version()), kDiskOk);
        for (const uint32_t id : change.stored)
            EXPECT_EQ(d.Insert(id), kDiskOk) << id;
        for (const uint32_t id : change.deleted)
            EXPECT_EQ(d.dir.DeleteRecord(id), kDiskOk) << id;
        d.Close();
        return ReadAll(path);
    }
};

TEST_P(WriteFailureSweep, EachFailedWriteLeavesTheTreeAsItWas)
{
    const Change change = TheChange();
    const Bytes base = BaseFile(change);

    // The writes the change makes when none fails.
    size_t writes = 0;
    {
        WriteAll(path, base);
        DirDat d{path};
        ASSERT_EQ(d.Open(Flags()), kDiskOk);
        WriteHook hook;
        ASSERT_EQ(change.run(d), kDiskOk) << change.name;
        writes = WriteHook::Log().size();
    }
    ASSERT_GE(writes, 2u) << change.name; // the record or a node, and more

    for (uint32_t k = 1; k <= writes; ++k) {
        SCOPED_TRACE(std::string(change.name) + ", write " + std::to_string(k) + " of " +
            std::to_string(writes) + " fails");
        WriteAll(path, base);
        DirDat d{path};
        ASSERT_EQ(d.Open(Flags()), kDiskOk);
        const DatState before = Capture(d);
        {
            WriteHook hook;
            WriteHook::FailNth(k);
            EXPECT_NE(change.run(d), kDiskOk);
        }
        EXPECT_TRUE(Capture(d) == before) << "in memory";
        d.Close();
        ASSERT_EQ(d.Open(Flags()), kDiskOk);
        EXPECT_TRUE(Capture(d) == before) << "after a reopen";
        // Nothing is left over: the change now succeeds and the file is sound,
        // every byte of it accounted for.
        EXPECT_EQ(change.run(d), kDiskOk);
        const TreeCheckResult check = d.Check(true);
        EXPECT_TRUE(check.Clean()) << check.Text();
    }
}

std::string SweepName(const ::testing::TestParamInfo<SweepParam>& info)
{
    static const char* const changes[] = {"InsertWithSplit", "DeleteWithMerge", "CopyOnWriteUpdate"};
    return "V" + std::to_string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "Journaled" : "Plain") +
        changes[std::get<2>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Changes, WriteFailureSweep,
    ::testing::Combine(::testing::Values(111u, 112u), ::testing::Bool(), ::testing::Values(0, 1, 2)),
    SweepName);

// ---- Flush and Close ----

class FlushCloseSweep : public ::testing::TestWithParam<uint32_t> {
protected:
    ScratchDir scratch;
    std::string path = scratch.File("flush.dat");
    Ids kept;

    // A file with free space in several places, opened, with a few changes
    // since its last flush: the header (and a variant-112 free map) are
    // changed in memory only.
    void OpenChanged(DirDat& d, const Bytes& base)
    {
        WriteAll(path, base);
        ASSERT_EQ(d.Open(kDatOpenWritable | kDatOpenJournaled), kDiskOk);
        for (uint32_t id = 2000; id < 2010; ++id)
            ASSERT_EQ(d.Insert(id, PayloadFor(id, 0, 700)), kDiskOk);
        ASSERT_EQ(d.dir.DeleteRecord(30), kDiskOk);
        d.dat.header.SetField(kDatHeaderValue, 0x51);
    }

    Bytes Base()
    {
        DirDat d{path};
        EXPECT_EQ(d.Create(GetParam()), kDiskOk);
        for (uint32_t id = 10; id <= 400; id += 10)
            EXPECT_EQ(d.Insert(id, PayloadFor(id, 0, 100 + id)), kDiskOk);
        for (uint32_t id = 20; id <= 400; id += 40)
            EXPECT_EQ(d.dir.DeleteRecord(id), kDiskOk);
        d.Close();
        kept.clear();
        for (uint32_t id = 10; id <= 400; id += 10) {
            if (id % 40 != 20 && id != 30)
                kept.push_back(id);
        }
        for (uint32_t id = 2000; id < 2010; ++id)
            kept.push_back(id);
        return ReadAll(path);
    }

    // Counts the block writes of `op` on the changed file, then runs it once
    // for each of them failing; `op` must report each failure, and `after`
    // checks what it left.
    void SweepWrites(const char* what, const Bytes& base, const std::function<int32_t(DirDat&)>& op,
        const std::function<void(DirDat&)>& after)
    {
        size_t writes = 0;
        {
            DirDat d{path};
            ASSERT_NO_FATAL_FAILURE(OpenChanged(d, base));
            WriteHook hook;
            ASSERT_EQ(op(d), kDiskOk);
            writes = WriteHook::Log().size();
        }
        ASSERT_GE(writes, 1u); // the header or the close marker at least
        for (uint32_t k = 1; k <= writes; ++k) {
            SCOPED_TRACE(std::string(what) + " write " + std::to_string(k) + " of " + std::to_string(writes) +
                " fails");
            DirDat d{path};
            ASSERT_NO_FATAL_FAILURE(OpenChanged(d, base));
            {
                WriteHook hook;
                WriteHook::FailNth(k);
                EXPECT_EQ(op(d), kDiskErrWrite);
            }
            after(d);
        }
    }

    // The reopened file holds every record of the changed state and is sound.
    void ExpectWhole(DirDat& d)
    {
        std::vector<DirEntry> entries;
        ASSERT_TRUE(d.dir.ListEntries(entries));
        Ids ids;
        for (const DirEntry& entry : entries)
            ids.push_back(entry.dataId);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, kept);
        for (const uint32_t id : kept)
            EXPECT_EQ(d.Load(id), PayloadFor(id, 0, id >= 2000 ? 700 : 100 + id)) << id;
        EXPECT_EQ(d.dat.header.Field(kDatHeaderValue), 0x51u);
        const TreeCheckResult check = d.Check(false);
        EXPECT_TRUE(check.Clean()) << check.Text();
    }
};

TEST_P(FlushCloseSweep, AFailedFlushWriteIsReportedAndTheFlushCanBeDoneAgain)
{
    const Bytes base = Base();
    auto flush = [](DirDat& d) {
        int32_t rc = d.dir.FlushDirectory();
        if (rc == kDiskOk)
            rc = d.file().WriteHeader();
        if (rc == kDiskOk)
            rc = d.file().Flush(true);
        return rc;
    };
    SweepWrites("flush", base, flush, [&](DirDat& d) {
        EXPECT_EQ(flush(d), kDiskOk);
        d.Close();
        ASSERT_EQ(d.Open(), kDiskOk);
        ExpectWhole(d);
    });
}

TEST_P(FlushCloseSweep, AFailedCloseWriteIsReported)
{
    const Bytes base = Base();
    auto close = [](DirDat& d) {
        EXPECT_EQ(d.dir.FlushDirectory(), kDiskOk);
        return d.file().Close();
    };
    SweepWrites("close", base, close, [&](DirDat& d) {
        d.dir.ClearNodeCache();
        d.dat.holder.Reset();
        // The file is closed whatever failed. What the close did write is on
        // disk whole; a variant-112 map that could not be saved leaves the
        // dirty mark, and the file is refused rather than used with a stale map.
        const int32_t rc = d.Open();
        if (rc == kDiskErrPending) {
            EXPECT_EQ(GetParam(), 112u);
            return;
        }
        ASSERT_EQ(rc, kDiskOk);
        // The close marker or the header may be what failed: the records and
        // the tree are there all the same.
        std::vector<DirEntry> entries;
        ASSERT_TRUE(d.dir.ListEntries(entries));
        for (const uint32_t id : kept)
            EXPECT_EQ(d.Load(id), PayloadFor(id, 0, id >= 2000 ? 700 : 100 + id)) << id;
    });
}

TEST(CloseReportsTheFreeMap, AFailedFreeMapSaveIsTheResultOfClose)
{
    ScratchDir scratch;
    const std::string path = scratch.File("map.dat");
    DirDat d{path};
    ASSERT_EQ(d.Create(112), kDiskOk);
    for (uint32_t id = 10; id <= 100; id += 10)
        ASSERT_EQ(d.Insert(id), kDiskOk);
    ASSERT_EQ(d.dir.DeleteRecord(50), kDiskOk);
    ASSERT_EQ(d.dir.FlushDirectory(), kDiskOk);
    auto* file = dynamic_cast<BlockFileV112*>(d.dat.holder.Get());
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->IsFreeMapDirty());
    {
        WriteHook hook;
        WriteHook::FailNth(1); // the free map's block is the first write
        EXPECT_EQ(d.file().Close(), kDiskErrWrite);
        ASSERT_FALSE(WriteHook::Log().empty());
    }
    d.dir.ClearNodeCache();
    d.dat.holder.Reset();
    EXPECT_EQ(d.Open(), kDiskErrPending);
}

INSTANTIATE_TEST_SUITE_P(Variants, FlushCloseSweep, ::testing::Values(111u, 112u),
    [](const ::testing::TestParamInfo<uint32_t>& info) { return "V" + std::to_string(info.param); });

} // namespace
