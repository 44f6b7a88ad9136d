// A dat of 100000 records written, closed, reopened, checked by datcheck and
// read back; and readers beside a writer on a shared controller.

#include "ControllerTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// Small payloads of varied length; every fourth one is saved compressible.
Bytes SmallPayload(uint32_t id)
{
    // Lengths run from 8 to 127. For id 0x01000000 the product 620756992 leaves 112 modulo 120, so
    // the length is 120.
    return RecordPayload(id, 1, 8 + (id * 37) % 120);
}

// The test counts entries, so ids must not collide. Since 1000003 is prime and i stays below it, i
// * 7919 modulo 1000003 is different for each i.
uint32_t IdAt(uint32_t i)
{
    // Spread over the id range, not in insertion order.
    return 0x01000000u + (i * 7919u) % 1000003u;
}

TEST(ControllerScale, HundredThousandRecordsSurviveCloseAndReopen)
{
    constexpr uint32_t kRecords = 100000;
    ScratchDir dir;
    {
        auto con = CreateDat(dir.File(""), "big.dat", 112, 0, kDatOpenJournaled);
        for (uint32_t i = 0; i < kRecords; ++i) {
            const uint32_t id = IdAt(i);
            ASSERT_TRUE(Save(*con, id, SmallPayload(id), 1, i % 4 == 0 ? kSaveCompress : kSaveStore)) << i;
            // A Flush(false) follows saves 999, 1999 and so on.
            if (i % 1000 == 999) {
                ASSERT_TRUE(con->Flush(false));
            }
        }
        ASSERT_TRUE(con->Flush(true));
        ASSERT_TRUE(con->CloseFile());
    }
    // The check runs on the closed file.
    const DatCheckResult check = CheckDatFile(dir.File("big.dat"));
    ASSERT_TRUE(check.Clean()) << check.Text();
    EXPECT_EQ(check.tree.entries.size(), kRecords + 1); // with the iteration record

    auto con = OpenDat(dir.File(""), "big.dat", kDatOpenReadOnly);
    std::vector<DirEntry> entries;
    ASSERT_TRUE(con->GetMembers(entries, 0));
    ASSERT_EQ(entries.size(), kRecords + 1);
    for (uint32_t i = 0; i < kRecords; ++i) {
        const uint32_t id = IdAt(i);
        const std::optional<Bytes> bytes = Load(*con, id);
        ASSERT_TRUE(bytes.has_value()) << id;
        ASSERT_EQ(*bytes, SmallPayload(id)) << id;
    }
}

TEST(ControllerThreads, ReadersBesideAWriterAfterTheListing)
{
    ScratchDir dir;
    constexpr uint32_t kStable = 400;
    {
        // This controller is destroyed at the end of the block, before the shared opening.
        auto con = CreateDat(dir.File(""), "t.dat");
        for (uint32_t id = 1; id <= kStable; ++id)
            ASSERT_TRUE(Save(*con, id, RecordPayload(id, 0, 50 + id % 300), 1, kSaveCompress));
    }
    auto con = OpenDat(dir.File(""), "t.dat", kDatOpenWritable | kDatOpenShared);
    std::vector<DirEntry> entries;
    ASSERT_TRUE(con->GetMembers(entries, 0)); // from now on reads share the lock

    std::atomic<bool> failed{false};
    std::atomic<uint32_t> written{0};
    std::vector<std::thread> readers;
    for (uint32_t t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (uint32_t n = 0; n < 1500 && !failed; ++n) {
                // Readers cycle over ids 1..400. For t = 1 and n = 0 the id is 1 + 101 = 102.
                const uint32_t id = 1 + (n * 13 + t * 101) % kStable;
                const std::optional<Bytes> bytes = Load(*con, id);
                if (!bytes || *bytes != RecordPayload(id, 0, 50 + id % 300))
                    failed = true;
                // written is stored only after Save returns, so record 10000 + w - 1 already
                // exists and its length must not be negative.
                const uint32_t w = written.load();
                if (w > 0 && con->GetDataLength(10000 + w - 1) < 0)
                    failed = true;
            }
        });
    }
    for (uint32_t n = 0; n < 300; ++n) {
        // The exclusive guard is released at the end of each iteration.
        DatLockGuard guard = con->Lock(DatLockGuard::kExclusive);
        ASSERT_TRUE(Save(*con, 10000 + n, RecordPayload(10000 + n, 0, 500), 1, kSaveCompress));
        written = n + 1;
    }
    // The readers are joined before failed is read, so every reader has finished.
    for (std::thread& t : readers)
        t.join();
    EXPECT_FALSE(failed);
    ASSERT_TRUE(con->Flush(true));
    const DatCheckResult check = CheckDatFile(dir.File("t.dat"));
    EXPECT_TRUE(check.Clean()) << check.Text();
}

} // namespace
