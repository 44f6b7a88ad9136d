// A damaged placement word never places a write over live data: a root
// offset that points into free space, or a free extent moved over live
// records with the totals unchanged, leaves the dat readable and refused for
// writing, so the dat set is read-only. Driven through the dat set, with
// saves of 3,000 bytes and 256 KiB: every saved record reads back whole and
// every old record reads the same, or the save is refused.

#include "CompoundTestUtil.h"
#include "LogCapture.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatSet.h"

#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr uint32_t kRecords = 9;
constexpr uint32_t kPurged = 5;

class PlacementDamage : public ::testing::Test {
protected:
    ScratchDir dir;
    LogCapture log{dir};
};

// x.dat of `version` with records 1..9 of 200 bytes, record 5 purged (a
// small free block between live records).
void BuildDat(const std::string& folder, int32_t version)
{
    std::vector<std::pair<uint32_t, uint32_t>> records;
    for (uint32_t id = 1; id <= kRecords; ++id)
        records.emplace_back(id, 200);
    BuildFiles(folder, {{"x.dat", std::nullopt, records, version}});
    auto con = OpenDat(folder, "x.dat", kDatOpenWritable | kDatOpenJournaled);
    ASSERT_NE(con, nullptr);
    ASSERT_TRUE(con->PurgeData(kPurged, 0));
    ASSERT_TRUE(con->CloseFile());
}

// The root node copied into free space (MoveRootIntoFreeSpace).
void RootIntoFreeSpace(const std::string& folder)
{
    const std::string path = folder + "/x.dat";
    const DatLayout layout = LayoutOf(folder);
    Bytes file = ReadAll(path);
    ASSERT_TRUE(MoveRootIntoFreeSpace(file, layout.free));
    WriteAll(path, file);
}

// The free-map extent the purged record left moved over record 2, of the
// same size (MoveFreeExtent).
void ExtentOverRecords(const std::string& folder)
{
    const std::string path = folder + "/x.dat";
    const DatLayout layout = LayoutOf(folder);
    const auto second = std::find_if(
        layout.entries.begin(), layout.entries.end(), [](const DirEntry& e) { return e.dataId == 2; });
    ASSERT_NE(second, layout.entries.end());
    Bytes file = ReadAll(path);
    ASSERT_TRUE(MoveFreeExtent(file, second->firstBlockSize, second->offset));
    WriteAll(path, file);
}

TEST_F(PlacementDamage, ADamagedPlacementWordNeverPlacesAWriteOverLiveData)
{
    struct Case {
        const char* what;
        int32_t version;
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"version 112, root offset into free space", 112, RootIntoFreeSpace},
        {"version 111, root offset into free space", 111, RootIntoFreeSpace},
        {"version 112, a free extent moved over a record", 112, ExtentOverRecords},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir install;
        const std::string folder = install.File("");
        BuildDat(folder, c.version);
        const std::map<uint32_t, Bytes> before = ReadRecords(folder, kRecords);
        ASSERT_EQ(before.size(), kRecords - 1);
        c.damage(folder);
        const Bytes damaged = ReadAll(folder + "/x.dat");

        // The controller: refused for writing (-101), read-only it reads.
        {
            DiskConParams p = DatParams(folder, "x.dat", kDatOpenWritable | kDatOpenJournaled, -1);
            int32_t error = 0;
            SimpleDiskController plain;
            EXPECT_FALSE(plain.InitFile(p, &error));
            EXPECT_EQ(error, kDiskErrBadData);
        }
        std::map<uint32_t, Bytes> saved;
        {
            DatSet set;
            ASSERT_TRUE(set.Open(CoreWString(std::u16string_view(U16(folder))), false, "x.dat"));
            HRESULT error = E_FAIL;
            auto con = set.OpenNext(error);
            ASSERT_NE(con, nullptr) << log.Text();
            EXPECT_EQ(error, S_OK);
            EXPECT_TRUE(con->IsReadOnly()) << "a dat whose placement words are damaged opened writable";
            for (const auto& [id, length] : {std::pair<uint32_t, uint32_t>{20, 3000}, {21, 256 * 1024}}) {
                const Bytes payload = RecordPayload(id, 1, length);
                if (Save(*con, id, payload, 2))
                    saved[id] = payload;
            }
            (void)con->Flush(true); // a refused flush is fine: the oracle reads what is there
            (void)con->CloseFile();
        }
        if (saved.empty()) {
            EXPECT_TRUE(ReadAll(folder + "/x.dat") == damaged) << "a refused dat was written";
        }
        auto reader = OpenDat(folder, "x.dat", kDatOpenReadOnly | kDatOpenJournaled);
        ASSERT_NE(reader, nullptr);
        for (const auto& [id, payload] : before)
            EXPECT_EQ(Load(*reader, id), payload) << "old record " << id << " changed";
        for (const auto& [id, payload] : saved)
            EXPECT_EQ(Load(*reader, id), payload) << "saved record " << id << " does not read back";
    }
}

} // namespace
