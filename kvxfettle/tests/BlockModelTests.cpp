// Random writes, rewrites, range writes and frees against an in-memory model,
// on both variants and several block sizes. After every batch the file must
// pass the independent structural check (records inside the file, pairwise
// disjoint, disjoint from free space, free totals equal to the header, no
// byte of the data area unaccounted for) and every record must read back
// through both readers; after a reopen as well.
#include "BlockTestUtil.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// One parameter of the suite. The version and block size go to Create, the flags are used both to
// create and to reopen in Run, and name becomes the test's name.
struct Variant {
    const char* name;
    uint32_t version;
    uint32_t blockSize;
    uint32_t flags;
};

// Lets gtest show a failing parameter by its name rather than its raw bytes; gtest finds it by
// argument-dependent lookup in the same namespace as Variant.
void PrintTo(const Variant& variant, std::ostream* out)
{
    *out << variant.name;
}

// Each version is paired with block size 0 and two other sizes, and one entry per version also
// turns on journaling.
const Variant kVariants[] = {
    {"V111_BlockSize0", 111, 0, kDatOpenWritable},
    {"V111_BlockSize64", 111, 64, kDatOpenWritable},
    {"V111_BlockSize108_Journaled", 111, 108, kDatOpenWritable | kDatOpenJournaled},
    {"V112_BlockSize0", 112, 0, kDatOpenWritable},
    {"V112_BlockSize4", 112, 4, kDatOpenWritable},
    {"V112_BlockSize64_Journaled", 112, 64, kDatOpenWritable | kDatOpenJournaled},
};

constexpr uint32_t kSeeds[] = {1, 2, 3};
constexpr int kOperationsPerSeed = 3400; // over 10,000 per variant
// Because 3400 is a multiple of 850, op 3400 ends a batch, so every operation is verified once
// before the reopen.
constexpr int kBatch = 850; // four checked batches per seed
constexpr size_t kMaxLive = 250;

// The model's view of one stored record: where the file put it, and the bytes it must read back
// as.
struct Record {
    BlockPtr place;
    Bytes payload;
    bool node = false; // one contiguous block or fragment, rewritten in place
};

class BlockModel {
public:
    // The seed makes the sequence of operations repeatable. The Variant is held by reference, so
    // it must outlive the model.
    BlockModel(const Variant& variant, uint32_t seed, const std::string& path)
        : m_variant(variant), m_random(seed), m_path(path)
    {
    }

    // Creates the file and runs the operations, with a full Verify every kBatch steps. It then
    // writes the header, drops the holder and reopens with the same flags, and checks that the
    // version survived and the reopened file still verifies.
    void Run()
    {
        ASSERT_EQ(
            m_dat.Create(m_path, m_variant.version, m_variant.blockSize, 0x40000, m_variant.flags), kDiskOk);
        for (int op = 1; op <= kOperationsPerSeed; ++op) {
            ASSERT_NO_FATAL_FAILURE(Step());
            if (op % kBatch == 0) {
                ASSERT_NO_FATAL_FAILURE(Verify("batch " + std::to_string(op / kBatch)));
            }
        }
        // Writing the header before Reset makes the reopened header reflect the last operations.
        ASSERT_EQ(m_dat.file().WriteHeader(), kDiskOk);
        m_dat.holder.Reset();
        ASSERT_EQ(m_dat.Open(m_path, m_variant.flags), kDiskOk);
        EXPECT_EQ(m_dat.header.EngineVersion(), m_variant.version);
        ASSERT_NO_FATAL_FAILURE(Verify("after reopen"));
        m_dat.holder.Reset();
    }

private:
    // n must be non-zero. Callers pass constants, the live count (at least 20 whenever Step gets
    // here) or length - start (at least 1).
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(m_random() % n); }

    // Length mix: 3% are empty, 60% are 1 to 300 bytes, 25% are 300 to 2999 and 12% are 3000 to
    // 19999.
    uint32_t RandomLength()
    {
        const uint32_t r = Below(100);
        if (r < 3)
            return 0;
        if (r < 63)
            return 1 + Below(300);
        if (r < 88)
            return 300 + Below(2700);
        return 3000 + Below(17000);
    }

    uint32_t RandomLiveId()
    {
        auto it = m_live.begin();
        std::advance(it, Below(static_cast<uint32_t>(m_live.size())));
        return it->first;
    }

    void EnsureSpace(uint32_t length, uint32_t id)
    {
        int32_t error = -1;
        ASSERT_TRUE(m_dat.file().EnsureSpaceForWrite(length, id, 0, error)) << error;
    }

    void Insert()
    {
        Record record;
        // One insert in ten is a node of kNodeBodySize bytes. It is written with a fragment limit
        // of 1, so Rewrite can keep it in place.
        record.node = Below(10) == 0;
        const uint32_t length = record.node ? kNodeBodySize : RandomLength();
        // Each payload gets a new seed, so a record read from the wrong place shows up as a
        // mismatch.
        record.payload = Pattern(length, ++m_seed);
        const uint32_t id = m_nextId++;
        ASSERT_NO_FATAL_FAILURE(EnsureSpace(length, id));
        RecordBuffer buffer = BufferOf(record.payload);
        ASSERT_EQ(m_dat.file().WriteRecord(buffer, record.place, record.node ? 1 : 0), kDiskOk);
        // Only version 112 asserts that a node came out as a single piece.
        if (record.node && m_variant.version == 112) {
            ASSERT_EQ(record.place.count, 1u);
        }
        m_live[id] = record;
    }

    void Rewrite(uint32_t id)
    {
        Record& record = m_live[id];
        if (record.node) {
            // Same length, new bytes, same place.
            const BlockPtr before = record.place;
            record.payload = Pattern(record.payload.size(), ++m_seed);
            RecordBuffer buffer = BufferOf(record.payload);
            ASSERT_EQ(m_dat.file().RewriteRecord(buffer, record.place), kDiskOk);
            ASSERT_EQ(record.place.offset, before.offset);
            return;
        }
        // A non-node rewrite draws a new random length, which may be shorter, longer or zero.
        const Bytes payload = Pattern(RandomLength(), ++m_seed);
        ASSERT_NO_FATAL_FAILURE(EnsureSpace(static_cast<uint32_t>(payload.size()), id));
        RecordBuffer buffer = BufferOf(payload);
        if (m_variant.version == 111) {
            // Variant 111 reuses the old chain.
            ASSERT_EQ(m_dat.file().WriteRecord(buffer, record.place, 0), kDiskOk);
        } else {
            // Copy on write, as the directory does: store anew, then free.
            BlockPtr place;
            ASSERT_EQ(m_dat.file().WriteRecord(buffer, place, 0), kDiskOk);
            // The new copy is stored while the old one is still allocated, so the write cannot
            // take the old record's space.
            ASSERT_EQ(m_dat.file().FreeRecord(record.place), kDiskOk);
            record.place = place;
        }
        record.payload = payload;
    }

    void Ranges(uint32_t id)
    {
        Record& record = m_live[id];
        const uint32_t length = static_cast<uint32_t>(record.payload.size());
        if (length == 0)
            return;
        // start lies in [0, length) and count in [1, length - start], so the range always stays
        // inside the record. For example, length 10 and start 7 give a count of 1 to 3.
        const uint32_t start = Below(length);
        const uint32_t count = 1 + Below(length - start);
        Bytes piece(count);
        // The range is read first, to check the model's current bytes there, before new bytes
        // overwrite it.
        ASSERT_EQ(m_dat.file().ReadRange(piece, start, record.place, length), kDiskOk);
        ASSERT_TRUE(std::equal(piece.begin(), piece.end(), record.payload.begin() + start));
        piece = Pattern(count, ++m_seed);
        ASSERT_EQ(m_dat.file().WriteRange(piece, start, record.place, length), kDiskOk);
        std::copy(piece.begin(), piece.end(), record.payload.begin() + start);
    }

    // r runs from 0 to 99. Below 20 live records Step always inserts. Otherwise r < 35 inserts
    // while under kMaxLive, r < 60 rewrites, r < 75 exercises a range, and the rest free a random
    // record. At kMaxLive, r < 35 falls through to a rewrite, so the live set stops growing.
    void Step()
    {
        const uint32_t r = Below(100);
        if (m_live.size() < 20 || (r < 35 && m_live.size() < kMaxLive))
            return Insert();
        const uint32_t id = RandomLiveId();
        if (r < 60)
            return Rewrite(id);
        if (r < 75)
            return Ranges(id);
        ASSERT_EQ(m_dat.file().FreeRecord(m_live[id].place), kDiskOk);
        m_live.erase(id);
    }

    // Writes the header and flushes so the bytes on disk are current. It then checks free space
    // three ways: the file's own check, the listed free total against the header's, and the
    // independent checker over the raw bytes with every live record.
    void Verify(const std::string& when)
    {
        SCOPED_TRACE(when);
        BlockFile& file = m_dat.file();
        ASSERT_EQ(file.WriteHeader(), kDiskOk);
        ASSERT_EQ(file.Flush(true), kDiskOk);
        EXPECT_EQ(file.CheckFreeSpace(), kDiskOk);
        std::vector<BlockExtent> free;
        uint64_t total = 0;
        ASSERT_EQ(file.ListFreeBlocks(free, total), kDiskOk);
        EXPECT_EQ(total, m_dat.header.FreeBytes());

        const Bytes bytes = ReadAll(m_path);
        std::vector<RecordRef> refs;
        // Ids become ref names so that each ref can be mapped back to its model record below.
        for (const auto& [id, record] : m_live)
            refs.push_back(
                RefOf(record.place, static_cast<uint32_t>(record.payload.size()), std::to_string(id)));
        const BlockCheckResult check = CheckDatBlocks(bytes, refs);
        ASSERT_TRUE(check.Clean()) << check.Text();
        for (size_t i = 0; i < refs.size(); ++i) {
            const Record& record = m_live[static_cast<uint32_t>(std::stoul(refs[i].name))];
            // Each record is read twice: straight from the raw bytes by the independent reader,
            // and through the block file.
            ASSERT_EQ(ReadPayload(bytes, refs[i]), record.payload) << "record " << refs[i].name;
            Bytes read;
            ASSERT_EQ(ReadThrough(file, record.place, refs[i].length, read), kDiskOk)
                << "record " << refs[i].name;
            ASSERT_EQ(read, record.payload) << "record " << refs[i].name;
        }
    }

    const Variant& m_variant;
    std::mt19937 m_random;
    std::string m_path;
    DatUnderTest m_dat;
    std::map<uint32_t, Record> m_live;
    // Ids only increase, so an id is never reused after a free.
    uint32_t m_nextId = 0x01000001;
    // A single counter feeds Pattern for inserts, rewrites and range writes alike.
    uint32_t m_seed = 0;
};

class BlockModelTest : public ::testing::TestWithParam<Variant> { };

// Each seed gets a fresh scratch folder and a fresh model, so the seeds share no file.
TEST_P(BlockModelTest, RandomOperationsKeepTheFileWhole)
{
    for (const uint32_t seed : kSeeds) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        ScratchDir dir;
        BlockModel model(GetParam(), seed, dir.File("model.dat"));
        ASSERT_NO_FATAL_FAILURE(model.Run());
    }
}

// Test names come from Variant::name, so each entry needs a unique name made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, BlockModelTest, ::testing::ValuesIn(kVariants),
    [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

} // namespace
