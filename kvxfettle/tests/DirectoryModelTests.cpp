// Random inserts, updates (with and without a record), deletes and lookups
// against a std::map, on both variants. After each phase the file must pass
// the independent tree check (order, fill, equal leaf depth, child places,
// and at block level: every node and record inside the file, disjoint, no
// byte unaccounted for), list exactly the model and hold every payload;
// then it is closed and opened again, so the next phase starts from a cold
// node cache.
#include "DirectoryTestUtil.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include "testsupport/Sanitized.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr uint32_t kSeeds[] = {11, 12};
// Two seeds of 5 phases of 10,000 operations: 100,000 per variant (3,000 a
// phase under AddressSanitizer).
constexpr int kPhases = 5;
constexpr int kOperationsPerPhase = testsupport::RoundsForBuild(10000, 3000);

struct Stored {
    uint32_t version = 0; // which payload (PayloadFor)
    uint32_t length = 0;
    int32_t iteration = 0;
    uint16_t format = 0;
};

// What each phase aims at: how many ids it draws from and how often it
// inserts and deletes (the rest are updates and lookups).
struct Phase {
    uint32_t keySpace;
    uint32_t insertPercent;
    uint32_t deletePercent;
};

constexpr Phase kPlan[kPhases] = {
    {12000, 70, 5}, // grow to three levels
    {12000, 30, 30}, // churn
    {12000, 5, 75}, // shrink to a few entries
    {30000, 60, 15}, // grow again over a wider range
    {30000, 25, 40}, // churn with deletes ahead
};

class DirectoryModel {
public:
    DirectoryModel(uint32_t version, uint32_t seed, const std::string& path)
        : m_version(version), m_random(seed), m_d(path)
    {
    }

    void Run()
    {
        ASSERT_EQ(m_d.Create(m_version), kDiskOk);
        for (int phase = 0; phase < kPhases; ++phase) {
            SCOPED_TRACE(testing::Message() << "phase " << phase);
            m_phase = kPlan[phase];
            for (int op = 0; op < kOperationsPerPhase; ++op)
                ASSERT_NO_FATAL_FAILURE(Step());
            ASSERT_NO_FATAL_FAILURE(Verify());
            m_d.Close();
            ASSERT_EQ(m_d.Open(), kDiskOk);
            ASSERT_NO_FATAL_FAILURE(CompareList());
        }
        m_d.Close();
    }

private:
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(m_random() % n); }

    // Ids of the phase's key space, spread over the whole 32-bit range (so
    // that the unsigned order matters), with a few reserved ids.
    uint32_t RandomId()
    {
        const uint32_t k = Below(m_phase.keySpace);
        if (k % 1000 == 7)
            return 0xFFFF0000u + k % 10;
        return 1 + k * 143107u; // below 2^32 for any key space used here
    }

    uint32_t RandomLength()
    {
        const uint32_t r = Below(100);
        if (r < 5)
            return 0;
        if (r < 90)
            return 1 + Below(120);
        return 120 + Below(3000);
    }

    void EnsureSpace(uint32_t length, uint32_t id)
    {
        int32_t error = 0;
        ASSERT_TRUE(m_d.file().EnsureSpaceForWrite(length, id, 0, error)) << error;
    }

    void Insert(uint32_t id)
    {
        const Stored stored{++m_writes, RandomLength(), static_cast<int32_t>(Below(50)), 1};
        ASSERT_NO_FATAL_FAILURE(EnsureSpace(stored.length, id));
        RecordBuffer buffer = BufferOf(PayloadFor(id, stored.version, stored.length));
        const DirEntry entry = EntryFor(id, stored.iteration, stored.format);
        const bool present = m_model.count(id) != 0;
        ASSERT_EQ(m_d.dir.InsertRecord(entry, buffer), present ? kDiskErrBadData : kDiskOk) << id;
        if (!present)
            m_model[id] = stored;
        DirEntry found;
        ASSERT_TRUE(m_d.dir.FindEntry(id, found));
        ASSERT_EQ(found.length, m_model[id].length);
    }

    void Update(uint32_t id)
    {
        Stored& stored = m_model[id];
        DirNode* node = m_d.dir.FindEntryNode(id);
        ASSERT_NE(node, nullptr) << id;
        if (Below(5) == 0) {
            DirEntry request =
                EntryFor(id, static_cast<int32_t>(Below(50)), static_cast<uint16_t>(1 + Below(3)));
            request.length = DirEntry::kEntryOnly;
            RecordBuffer none;
            ASSERT_EQ(m_d.dir.UpdateRecord(node, request, none), kDiskOk);
            stored.iteration = request.iteration;
            stored.format = request.format;
            return;
        }
        const Stored fresh{++m_writes, RandomLength(), static_cast<int32_t>(Below(50)), 2};
        ASSERT_NO_FATAL_FAILURE(EnsureSpace(fresh.length, id));
        node = m_d.dir.FindEntryNode(id); // growing the file leaves the tree alone, but be strict
        RecordBuffer buffer = BufferOf(PayloadFor(id, fresh.version, fresh.length));
        ASSERT_EQ(m_d.dir.UpdateRecord(node, EntryFor(id, fresh.iteration, fresh.format), buffer), kDiskOk);
        stored = fresh;
    }

    void Delete(uint32_t id)
    {
        const bool present = m_model.erase(id) != 0;
        ASSERT_EQ(m_d.dir.DeleteRecord(id), present ? kDiskOk : kDiskErrFailed) << id;
        DirEntry gone;
        ASSERT_FALSE(m_d.dir.FindEntry(id, gone)) << id;
    }

    void Find(uint32_t id)
    {
        DirEntry found;
        const auto it = m_model.find(id);
        ASSERT_EQ(m_d.dir.FindEntry(id, found), it != m_model.end()) << id;
        if (it != m_model.end()) {
            ASSERT_EQ(found.iteration, it->second.iteration);
            ASSERT_EQ(found.format, it->second.format);
            ASSERT_EQ(found.length, it->second.length);
        }
    }

    // A present id near a random one (or any random id when there is none).
    uint32_t PresentId()
    {
        const auto it = m_model.lower_bound(RandomId());
        if (it != m_model.end())
            return it->first;
        return m_model.empty() ? RandomId() : m_model.begin()->first;
    }

    void Step()
    {
        const uint32_t r = Below(100);
        if (r < m_phase.insertPercent)
            return Insert(Below(20) == 0 ? PresentId() : RandomId());
        if (r < m_phase.insertPercent + m_phase.deletePercent)
            return Delete(Below(10) == 0 ? RandomId() : PresentId());
        if (m_model.empty() || Below(4) == 0)
            return Find(Below(2) == 0 ? PresentId() : RandomId());
        return Update(PresentId());
    }

    void CompareList()
    {
        std::vector<DirEntry> list;
        ASSERT_TRUE(m_d.dir.ListEntries(list));
        ASSERT_EQ(list.size(), m_model.size());
        auto it = m_model.begin();
        for (const DirEntry& entry : list) {
            ASSERT_EQ(entry.dataId, it->first);
            ASSERT_EQ(entry.length, it->second.length) << entry.dataId;
            ASSERT_EQ(entry.iteration, it->second.iteration) << entry.dataId;
            ASSERT_EQ(entry.format, it->second.format) << entry.dataId;
            ++it;
        }
    }

    void Verify()
    {
        ASSERT_NO_FATAL_FAILURE(CompareList());
        const TreeCheckResult check = m_d.Check();
        ASSERT_TRUE(check.Clean()) << check.Text();
        ASSERT_EQ(check.entries.size(), m_model.size());
        const Bytes file = ReadAll(m_d.path);
        auto it = m_model.begin();
        for (const TreeEntry& entry : check.entries) {
            ASSERT_EQ(entry.id, it->first);
            ASSERT_EQ(ReadPayload(file, entry.Record()),
                PayloadFor(it->first, it->second.version, it->second.length))
                << entry.id;
            ++it;
        }
    }

    uint32_t m_version;
    std::mt19937 m_random;
    DirDat m_d;
    std::map<uint32_t, Stored> m_model;
    Phase m_phase{};
    uint32_t m_writes = 0;
};

class DirectoryModelTest : public ::testing::TestWithParam<uint32_t> { };

TEST_P(DirectoryModelTest, RandomOperationsMatchAMap)
{
    for (const uint32_t seed : kSeeds) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        ScratchDir dir;
        DirectoryModel model(GetParam(), seed, dir.File("model.dat"));
        ASSERT_NO_FATAL_FAILURE(model.Run());
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, DirectoryModelTest, ::testing::Values(111u, 112u),
    [](const testing::TestParamInfo<uint32_t>& info) { return "V" + std::to_string(info.param); });

} // namespace
