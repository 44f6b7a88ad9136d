// What a journaled batch writes once and what it journals, on real files of
// both variants: records written into free space the committed state does
// not read bypass the journal; space freed in the same batch, a
// variant-111 free-list link and the header stay journaled; every record
// reads back before and after the commit and the file checks clean.
#include "DirectoryTestUtil.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include <gtest/gtest.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr uint32_t kJournaled = kDatOpenWritable | kDatOpenJournaled;

class WriteOnce : public ::testing::TestWithParam<uint32_t> {
protected:
    ScratchDir scratch;
    std::string path = scratch.File("once.dat");

    // A committed file of `fileSize` bytes holding ids 1..count (payloads of
    // `length` bytes), opened journaled.
    void MakeAndOpen(DirDat& d, uint32_t count, uint32_t length)
    {
        {
            DirDat maker{path};
            ASSERT_EQ(maker.Create(GetParam(), 0, 0x100000), kDiskOk);
            for (uint32_t id = 1; id <= count; ++id)
                ASSERT_EQ(maker.Insert(id, PayloadFor(id, 0, length)), kDiskOk);
            maker.Close();
        }
        ASSERT_EQ(d.Open(kJournaled), kDiskOk);
    }
    uint64_t Journaled(DirDat& d) { return d.file().File().Pending().ByteCount(); }
    // True when pending journal ranges hold every byte of [start, end).
    static bool InJournal(DirDat& d, uint64_t start, uint64_t end)
    {
        for (const auto& [offset, bytes] : d.file().File().Pending().Ranges()) {
            if (offset <= start && start < offset + bytes.size())
                start = offset + bytes.size();
        }
        return start >= end;
    }
};

TEST_P(WriteOnce, RecordsInCommittedFreeSpaceBypassTheJournal)
{
    DirDat d{path};
    ASSERT_NO_FATAL_FAILURE(MakeAndOpen(d, 5, 100));
    const uint64_t committedEnd = d.file().File().CommittedEnd();
    // Ten records of 20 KiB into the committed file's free space.
    for (uint32_t id = 100; id < 110; ++id)
        ASSERT_EQ(d.Insert(id, PayloadFor(id, 0, 20000)), kDiskOk);
    EXPECT_EQ(d.file().File().CommittedEnd(), committedEnd); // no growth: inside the file
    // What is journaled is the header, the node and (variant 111) the links
    // of the blocks taken: a few KiB, not the 200 KB of records.
    EXPECT_LT(Journaled(d), 20000u);
    for (uint32_t id = 100; id < 110; ++id)
        EXPECT_EQ(d.Load(id), PayloadFor(id, 0, 20000)) << id;
    const TreeCheckResult check = d.Check(true); // commits
    EXPECT_TRUE(check.Clean()) << check.Text();
    d.Close();
    ASSERT_EQ(d.Open(kJournaled), kDiskOk);
    for (uint32_t id = 100; id < 110; ++id)
        EXPECT_EQ(d.Load(id), PayloadFor(id, 0, 20000)) << id;
}

TEST_P(WriteOnce, SpaceFreedInTheBatchIsJournaledWhenTakenAgain)
{
    DirDat d{path};
    ASSERT_NO_FATAL_FAILURE(MakeAndOpen(d, 30, 20000));
    // Records 10..19 and 30 leave. A new record then goes where they were:
    // variant 112 takes the best fit (the run of 10..19), variant 111 the
    // free head (30's block, merged with the free space behind it). Their
    // bytes are what the committed state still reads: a crash before the
    // commit must find them, so the new bytes are journaled.
    for (uint32_t id = 10; id < 20; ++id)
        ASSERT_EQ(d.dir.DeleteRecord(id), kDiskOk);
    ASSERT_EQ(d.dir.DeleteRecord(30), kDiskOk);
    const uint64_t before = Journaled(d);
    DirEntry old;
    ASSERT_TRUE(d.dir.FindEntry(9, old));
    ASSERT_EQ(d.Insert(500, PayloadFor(500, 0, 20000)), kDiskOk);
    DirEntry fresh;
    ASSERT_TRUE(d.dir.FindEntry(500, fresh));
    EXPECT_LT(fresh.offset, d.file().File().CommittedEnd());
    EXPECT_TRUE(InJournal(d, fresh.offset, fresh.offset + 8 + 20000));
    EXPECT_GE(Journaled(d), before);
    EXPECT_EQ(d.Load(500), PayloadFor(500, 0, 20000));
    // After the commit the same space counts as free in the committed state.
    const TreeCheckResult check = d.Check(false);
    EXPECT_TRUE(check.Clean()) << check.Text();
    ASSERT_EQ(d.dir.DeleteRecord(500), kDiskOk);
    ASSERT_EQ(d.dir.FlushDirectory(), kDiskOk);
    ASSERT_EQ(d.file().WriteHeader(), kDiskOk);
    ASSERT_EQ(d.file().Flush(true), kDiskOk);
    const uint64_t afterCommit = Journaled(d);
    ASSERT_EQ(d.Insert(600, PayloadFor(600, 0, 15000)), kDiskOk); // into the committed free space
    EXPECT_LT(Journaled(d) - afterCommit, 15000u);
    DirEntry again;
    ASSERT_TRUE(d.dir.FindEntry(600, again));
    EXPECT_FALSE(InJournal(d, again.offset + 8, again.offset + 8 + 15000));
    EXPECT_EQ(d.Load(600), PayloadFor(600, 0, 15000));
    EXPECT_EQ(d.Load(9), PayloadFor(9, 0, 20000));
    const TreeCheckResult last = d.Check(false);
    EXPECT_TRUE(last.Clean()) << last.Text();
}

INSTANTIATE_TEST_SUITE_P(Variants, WriteOnce, ::testing::Values(111u, 112u),
    [](const ::testing::TestParamInfo<uint32_t>& info) { return "V" + std::to_string(info.param); });

} // namespace
