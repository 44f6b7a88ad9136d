// A dat with its extension files and overlay as one archive: opening (the
// extent files and their stamps), routing of reads and writes, the overlay
// with its fix-ups, the set GUID, full extents, the merge, overlay creation
// and the single-file mode.

#include "CompoundTestUtil.h"
#include "LogCapture.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatSet.h"
#include "kvxfettle/DirNode.h"
#include "kvxfettle/ReservedRecords.h"

#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

constexpr uint32_t kOpenWritable = kArchiveFlags;

std::string AuxName(uint32_t k)
{
    return "x_aux_" + std::to_string(k) + ".datx";
}

std::vector<std::string> ArchiveNames(uint32_t n)
{
    std::vector<std::string> names{"x.dat"};
    for (uint32_t k = 1; k < n; ++k)
        names.push_back(AuxName(k));
    return names;
}

ExtentStamp Stamp(uint32_t guid, uint32_t index, uint32_t count)
{
    ExtentStamp stamp;
    stamp.setGuid = NumberedGuid(guid);
    stamp.index = index;
    stamp.count = count;
    return stamp;
}

// The stamp of set GUID 7 after `renewals` renewals.
ExtentStamp Renewed(uint32_t renewals, uint32_t index, uint32_t count)
{
    ExtentStamp stamp = Stamp(7, index, count);
    for (uint32_t i = 0; i < renewals; ++i)
        stamp.setGuid = CompoundDiskController::NextSetGuid(stamp.setGuid);
    return stamp;
}

std::set<uint32_t> MemberIds(DiskCon& con)
{
    std::vector<DirEntry> entries;
    EXPECT_TRUE(con.GetMembers(entries, 0));
    std::set<uint32_t> ids;
    for (const DirEntry& entry : entries)
        ids.insert(entry.dataId);
    return ids;
}

class Compound : public ::testing::Test {
protected:
    std::string Folder() const { return dir.File(""); }
    std::map<std::string, Bytes> Snapshot(const std::vector<std::string>& names) const
    {
        std::map<std::string, Bytes> bytes;
        for (const std::string& name : names)
            bytes[name] = ReadAll(dir.File(name));
        return bytes;
    }

    ScratchDir dir;
    LogCapture log{dir};
};

// ---- opening ----

struct OpenCase {
    const char* what;
    std::function<void(const std::string&)> build;
    bool opens;
    int32_t error; // when it does not open
    const char* logged; // text the failure log holds ("" none)
    uint32_t extents; // when it opens
    uint32_t flags = 0; // besides the archive's
};

// Every file of a folder, by name.
std::map<std::string, Bytes> FolderImage(const std::string& folder)
{
    std::map<std::string, Bytes> image;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        image[entry.path().filename().string()] = ReadAll(entry.path().string());
    return image;
}

TEST_F(Compound, OpeningChecksTheExtensionFilesAndTheirStamps)
{
    const std::vector<OpenCase> cases = {
        {"a gap in the extension files",
            [](const std::string& f) {
                BuildFiles(f,
                    {{"x.dat", Stamp(7, 0, 3), {{1, 50}}}, {AuxName(1), Stamp(7, 1, 3), {}},
                        {AuxName(3), Stamp(7, 3, 3), {}}});
            },
            false, kDiskErrRead,
            "CompoundDiskController::InitializeExtents: Missing extent file x_aux_2.datx", 0},
        {"fewer files than the stamp counts",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", Stamp(7, 0, 3), {}}, {AuxName(1), Stamp(7, 1, 3), {}}});
            },
            false, kDiskErrRead,
            "CompoundDiskController::InitializeExtents: Incorrect extent count for file x.dat. expected 3 "
            "extents but found only 2.",
            0},
        {"an extension file of another set",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", Stamp(7, 0, 2), {}}, {AuxName(1), Stamp(8, 1, 2), {}}});
            },
            false, kDiskErrRead, "CompoundDiskController::InitializeExtent: Extent stamp mismatch.", 0},
        // A crash between two files' commits of a renewal leaves extension
        // files one renewal ahead of x.dat; never behind, never two ahead.
        {"extension files one renewal ahead",
            [](const std::string& f) {
                BuildFiles(f,
                    {{"x.dat", Stamp(7, 0, 3), {}}, {AuxName(1), Stamp(7, 1, 3), {{101, 200}}},
                        {AuxName(2), Renewed(1, 2, 3), {{201, 200}}}});
            },
            true, 0, "", 3},
        {"an extension file one renewal behind",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", Renewed(1, 0, 2), {}}, {AuxName(1), Stamp(7, 1, 2), {}}});
            },
            false, kDiskErrRead, "Extent stamp mismatch.", 0},
        {"an extension file two renewals ahead",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", Stamp(7, 0, 2), {}}, {AuxName(1), Renewed(2, 1, 2), {}}});
            },
            false, kDiskErrRead, "Extent stamp mismatch.", 0},
        {"one renewal ahead at another index",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", Stamp(7, 0, 2), {}}, {AuxName(1), Renewed(1, 2, 2), {}}});
            },
            false, kDiskErrRead, "Extent stamp mismatch.", 0},
        {"an extension file at another index",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", Stamp(7, 0, 2), {}}, {AuxName(1), Stamp(7, 2, 2), {}}});
            },
            false, kDiskErrRead, "Extent stamp mismatch.", 0},
        // An extension file gets its name only whole and stamped {set GUID,
        // n, n + 1}; a crash before x.dat commits the new count leaves it
        // beyond the count, and the open takes it in.
        {"an extension file born after x.dat's last commit",
            [](const std::string& f) {
                BuildFiles(f,
                    {{"x.dat", Stamp(7, 0, 2), {}}, {AuxName(1), Stamp(7, 1, 2), {{101, 200}}},
                        {AuxName(2), Stamp(7, 2, 3), {{201, 200}}}});
            },
            true, 0, "", 3},
        {"an extension file born one renewal ahead",
            [](const std::string& f) {
                BuildFiles(f,
                    {{"x.dat", Stamp(7, 0, 2), {}}, {AuxName(1), Renewed(1, 1, 2), {{101, 200}}},
                        {AuxName(2), Renewed(1, 2, 3), {{201, 200}}}});
            },
            true, 0, "", 3},
        {"an extension file born beside a plain dat",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", std::nullopt, {}}, {AuxName(1), Stamp(7, 1, 2), {{101, 200}}}});
            },
            true, 0, "", 2},
        {"a file beyond the count of another set",
            [](const std::string& f) {
                BuildFiles(f,
                    {{"x.dat", Stamp(7, 0, 2), {}}, {AuxName(1), Stamp(7, 1, 2), {}},
                        {AuxName(2), Stamp(8, 2, 3), {}}});
            },
            false, kDiskErrRead, "Extent stamp mismatch.", 0},
        {"a file beyond the count without a stamp",
            [](const std::string& f) {
                BuildFiles(f,
                    {{"x.dat", Stamp(7, 0, 2), {}}, {AuxName(1), Stamp(7, 1, 2), {}},
                        {AuxName(2), std::nullopt, {}}});
            },
            false, kDiskErrRead,
            "CompoundDiskController::InitializeExtent: Attempting to load a second extent on a simple file.",
            0},
        {"an unfinished extension file",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", Stamp(7, 0, 2), {}}, {AuxName(1), Stamp(7, 1, 2), {{101, 200}}}});
                WriteAll(f + "/" + AuxName(2) + ".new", Bytes(1000, 0x5A));
            },
            true, 0, "", 2},
        {"a plain dat",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", std::nullopt, {{1, 50}}}});
            },
            true, 0, "", 1},
        {"a plain dat and a second file without a stamp",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", std::nullopt, {}}, {AuxName(1), std::nullopt, {}}});
            },
            false, kDiskErrRead,
            "CompoundDiskController::InitializeExtent: Attempting to load a second extent on a simple file.",
            0},
        {"a name only equal ignoring case",
            [](const std::string& f) {
                BuildFiles(f, {{"x.dat", Stamp(7, 0, 2), {}}, {"x_AUX_1.datx", Stamp(7, 1, 2), {}}});
            },
            false, kDiskErrRead, "Missing extent file x_aux_1.datx", 0},
        {"eleven extension files", [](const std::string& f) { BuildArchive(f, "x", 12, NumberedGuid(7), 1); },
            true, 0, "", 12},
        // Refused after a version-111 x.dat opened for upgrade: its
        // conversion is not written.
        {"a version-111 dat with x_aux_2 and no x_aux_1",
            [](const std::string& f) {
                BuildFiles(f,
                    {{"x.dat", Stamp(7, 0, 3), {{1, 50}}, 111},
                        {AuxName(2), Stamp(7, 2, 3), {{201, 200}}, 111}});
            },
            false, kDiskErrRead, "Missing extent file x_aux_1.datx", 0, kDatOpenUpgrade},
        {"a version-111 dat whose extension file is a plain dat",
            [](const std::string& f) {
                BuildFiles(f,
                    {{"x.dat", Stamp(7, 0, 2), {{1, 50}}, 111},
                        {AuxName(1), std::nullopt, {{101, 200}}, 111}});
            },
            false, kDiskErrRead, "Attempting to load a second extent on a simple file.", 0, kDatOpenUpgrade},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir case_dir;
        const std::string folder = case_dir.File("");
        c.build(folder);
        const std::map<std::string, Bytes> before = FolderImage(folder);
        log.Clear();
        int32_t error = 1;
        auto con = OpenCompound(folder, "x.dat", kOpenWritable | c.flags, &error);
        EXPECT_EQ(con != nullptr, c.opens) << log.Text();
        if (!c.opens) {
            EXPECT_EQ(error, c.error);
            EXPECT_NE(log.TextAt(1).find(c.logged), std::string::npos) << log.TextAt(1);
            EXPECT_TRUE(FolderImage(folder) == before) << "a refused opening wrote";
            continue;
        }
        ASSERT_EQ(con->GetExtentCount(), c.extents);
        for (uint32_t k = 1; k < c.extents; ++k) {
            ASSERT_NE(con->GetController(static_cast<int32_t>(k)), nullptr);
            EXPECT_EQ(std::string(con->GetController(static_cast<int32_t>(k))->Name().View()), AuxName(k));
            // Every file's records are reachable through the archive.
            EXPECT_EQ(Load(*con, 100 * k + 1), RecordPayload(100 * k + 1, 1, 200));
            EXPECT_EQ(con->GetDataExtent(100 * k + 1), static_cast<int32_t>(k));
        }
        EXPECT_EQ(con->GetController(static_cast<int32_t>(c.extents)), nullptr);
        EXPECT_EQ(con->GetController(-1), nullptr);
    }
}

TEST_F(Compound, CreatingAnArchiveReplacesItsExtensionFilesAndNeedsAFreshGuid)
{
    BuildArchive(Folder(), "x", 3, NumberedGuid(7));
    {
        uint32_t guids = 0;
        auto con = NewCompound(&guids);
        DiskConParams p = CompoundParams(Folder(), "x.dat", kOpenWritable | kDatOpenCreate);
        ASSERT_TRUE(con->InitFile(p, nullptr)) << log.Text();
        EXPECT_EQ(con->GetExtentCount(), 1u);
        EXPECT_EQ(guids, 1u);
        EXPECT_EQ(*con->GetExtentSetGuid(), NumberedGuid(1000));
        // A write in the opening that created the set keeps its GUID.
        ASSERT_TRUE(Save(*con, 5, RecordPayload(5, 1, 30)));
        EXPECT_EQ(guids, 1u);
    }
    EXPECT_FALSE(Exists(dir.File(AuxName(1))));
    EXPECT_FALSE(Exists(dir.File(AuxName(2))));
    EXPECT_EQ(StampOf(Folder(), "x.dat"), Stamp(1000, 0, 1));

    // Without a fresh GUID no set is made.
    auto con = NewCompound();
    con->SetGuidSource([](GUID* out) {
        *out = GUID{};
        return false;
    });
    DiskConParams p = CompoundParams(Folder(), "x.dat", kOpenWritable | kDatOpenCreate);
    EXPECT_FALSE(con->InitFile(p, nullptr));
    EXPECT_FALSE(con->IsOpen());
}

// ---- without an overlay ----

TEST_F(Compound, TheFirstWriteOfEveryOpeningRenewsTheSetGuid)
{
    BuildArchive(Folder(), "x", 3, NumberedGuid(7));
    const auto names = ArchiveNames(3);
    // The one set GUID every file's stamp holds (zero when they differ): read
    // from the files themselves once the archive is closed.
    auto sharedGuid = [&](CompoundDiskController* con) {
        std::set<std::vector<uint8_t>> guids;
        GUID one{};
        for (uint32_t k = 0; k < 3; ++k) {
            const ExtentStamp stamp = con ? *con->GetController(static_cast<int32_t>(k))->GetExtentStamp()
                                          : StampOf(Folder(), names[k]);
            EXPECT_EQ(stamp.index, k);
            EXPECT_EQ(stamp.count, 3u);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&stamp.setGuid);
            guids.insert(std::vector<uint8_t>(bytes, bytes + sizeof(GUID)));
            one = stamp.setGuid;
        }
        return guids.size() == 1 ? one : GUID{};
    };
    // A renewal derives its GUID from the one the files hold; the source
    // (which makes new archives) is not asked.
    // At the smallest maximum, so that a record no file can hold for its size
    // is at hand.
    uint32_t drawn = 0;
    auto open = [&]() {
        auto con = NewCompound(&drawn);
        DiskConParams p = CompoundParams(Folder(), "x.dat", kOpenWritable);
        p.maximumSize = CompoundDiskController::kSmallestMaximumSize;
        EXPECT_TRUE(con->InitFile(p, nullptr)) << log.Text();
        return con;
    };
    const GUID first = CompoundDiskController::NextSetGuid(NumberedGuid(7));
    const GUID second = CompoundDiskController::NextSetGuid(first);
    EXPECT_FALSE(first == NumberedGuid(7));
    EXPECT_FALSE(second == first);
    EXPECT_FALSE(second == NumberedGuid(7));
    // Saves every file refuses for their payload: mode 3 with bytes that
    // cannot be a compressed record, mode 4 with bytes that do not expand;
    // and for its size: 2 MiB that no file, nor a new extension file, can
    // hold below the maximum (stored as it is, or compressed when that
    // helps, which it does not for random bytes).
    Bytes notCompressed(40, 0x5A);
    PutLe32(notCompressed, 0, 8); // announces fewer bytes than it holds
    Bytes tooLarge(2 << 20);
    std::mt19937 random(79);
    for (uint8_t& b : tooLarge)
        b = static_cast<uint8_t>(random());
    struct Step {
        const char* what;
        bool reopen;
        uint32_t refusedMode; // 0: a save that is stored
        GUID guid; // on disk afterwards
        bool forItsSize = false; // refused with -103 for tooLarge
    };
    const std::vector<Step> steps = {
        {"a save refused for its mode-3 payload", false, kSaveCompressed, NumberedGuid(7)},
        {"a save refused for its mode-4 payload", false, kSaveDecompress, NumberedGuid(7)},
        {"a save refused for its size", false, kSaveStore, NumberedGuid(7), true},
        {"a save refused for its size when compressed", false, kSaveCompress, NumberedGuid(7), true},
        {"first save after open", false, 0, first},
        {"second save", false, 0, first},
        {"first save after a reopen", true, 0, second},
        {"second save after a reopen", false, 0, second},
    };
    auto con = open();
    EXPECT_EQ(*con->GetExtentSetGuid(), NumberedGuid(7));
    uint32_t id = 900;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.reopen) {
            con.reset();
            con = open();
            EXPECT_EQ(*con->GetExtentSetGuid(), first) << "the GUID the files hold";
        }
        if (step.refusedMode != 0) {
            const auto before = Snapshot(names);
            EXPECT_FALSE(Save(*con, id, step.forItsSize ? tooLarge : notCompressed, 2, step.refusedMode));
            EXPECT_EQ(con->GetLastError(), step.forItsSize ? kDiskErrWrite : kDiskOk);
            ASSERT_TRUE(con->Flush(true));
            EXPECT_TRUE(Snapshot(names) == before) << "a refused save changes no file";
            EXPECT_FALSE(Exists(dir.File(AuxName(3)))) << "nor makes one";
            EXPECT_FALSE(Exists(dir.File(AuxName(3) + ".new")));
        } else {
            ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, 40), 2));
            ASSERT_TRUE(con->Flush(true));
        }
        ++id;
        EXPECT_EQ(*con->GetExtentSetGuid(), step.guid);
        EXPECT_EQ(sharedGuid(con.get()), step.guid);
    }
    con.reset();
    EXPECT_EQ(sharedGuid(nullptr), second);
    EXPECT_EQ(drawn, 0u);
    EXPECT_EQ(CheckFiles(Folder(), names), "");
}

// A call that writes nothing renews nothing: the set GUID (renewed by the
// first write of an opening, and every file restamped with it) stays, and
// every file is byte-identical after the close. The rows that write renew
// it, as before.
TEST_F(Compound, ACallThatWritesNothingLeavesTheSetGuid)
{
    const auto names = ArchiveNames(2);
    const uint64_t stamp = 0x55;
    const uint64_t otherStamp = 0x66;
    auto entryOnlyOfNoData = [](uint32_t id) {
        return [id](CompoundDiskController& con) {
            DirEntry entry;
            entry.dataId = id;
            entry.format = 2;
            entry.iteration = 3;
            RecordBuffer none;
            DataRequest request(kSaveEntryOnly);
            return con.SaveData(entry, none, request);
        };
    };
    const struct {
        const char* what;
        std::function<bool(CompoundDiskController&)> call;
        bool writes;
    } rows[] = {
        {"an iteration recorded with its stamp",
            [&](CompoundDiskController& con) { return con.AddIteration(4, &stamp); }, false},
        {"an iteration recorded, without a stamp",
            [](CompoundDiskController& con) { return con.AddIteration(4, nullptr); }, false},
        {"an iteration below the first stamp's, recorded",
            [](CompoundDiskController& con) { return con.AddIteration(2, nullptr); }, false},
        {"the same set",
            [](CompoundDiskController& con) {
                IterationSet set;
                return con.GetIterations(set) && con.SetIterations(set);
            },
            false},
        {"the same set, its numbers unsorted and twice",
            [](CompoundDiskController& con) {
                IterationSet set;
                if (!con.GetIterations(set))
                    return false;
                std::vector<int32_t> numbers = set.Numbers();
                std::reverse(numbers.begin(), numbers.end());
                numbers.push_back(numbers.front());
                set.SetNumbers(numbers);
                return con.SetIterations(set);
            },
            false},
        {"an entry-only save of an absent id without data", entryOnlyOfNoData(4242), false},
        {"a save of an absent id without data",
            [](CompoundDiskController& con) {
                DirEntry entry;
                entry.dataId = 4243;
                entry.format = 2;
                RecordBuffer none;
                DataRequest request(kSaveStore);
                return con.SaveData(entry, none, request);
            },
            false},
        {"an iteration recorded, with another stamp",
            [&](CompoundDiskController& con) { return con.AddIteration(4, &otherStamp); }, true},
        {"a new iteration", [&](CompoundDiskController& con) { return con.AddIteration(5, &stamp); }, true},
        {"another set",
            [](CompoundDiskController& con) {
                IterationSet set;
                if (!con.GetIterations(set))
                    return false;
                set.AddIteration(6, IterationSet::kNoStamp);
                return con.SetIterations(set);
            },
            true},
        {"an entry-only save of a held id", entryOnlyOfNoData(2), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string folder = dir.File(std::string("case-") + std::to_string(&row - rows));
        std::filesystem::create_directories(folder);
        BuildArchive(folder, "x", 2, NumberedGuid(7));
        {
            auto con = OpenCompound(folder, "x.dat", kOpenWritable);
            ASSERT_NE(con, nullptr);
            ASSERT_TRUE(con->AddIteration(2, nullptr));
            ASSERT_TRUE(con->AddIteration(3, &otherStamp));
            ASSERT_TRUE(con->AddIteration(4, &stamp));
            ASSERT_TRUE(con->CloseFile());
        }
        std::map<std::string, Bytes> before;
        for (const std::string& name : names)
            before[name] = ReadAll(folder + "/" + name);
        const GUID held = StampOf(folder, "x.dat").setGuid;
        auto con = OpenCompound(folder, "x.dat", kOpenWritable);
        ASSERT_NE(con, nullptr);
        EXPECT_TRUE(row.call(*con));
        ASSERT_TRUE(con->CloseFile());
        std::map<std::string, Bytes> after;
        for (const std::string& name : names)
            after[name] = ReadAll(folder + "/" + name);
        const GUID now = StampOf(folder, "x.dat").setGuid;
        if (row.writes) {
            EXPECT_EQ(now, CompoundDiskController::NextSetGuid(held));
        } else {
            EXPECT_EQ(now, held);
            EXPECT_TRUE(after == before) << "no file changed";
        }
        EXPECT_EQ(CheckFiles(folder, names), "");
    }
}

TEST_F(Compound, FullExtentsSpillIntoTheNextAndANewExtensionFile)
{
    // The smallest maximum: 8 MiB kept for each file's own records leave
    // 1 MiB, the initial size, for the others; a few hundred records fill
    // each file (a file keeps room for its directory nodes free).
    constexpr uint32_t kMax = CompoundDiskController::kSmallestMaximumSize;
    constexpr uint32_t kInitial = 0x100000;
    auto con = NewCompound();
    DiskConParams p = CompoundParams(Folder(), "x.dat", kOpenWritable | kDatOpenCreate);
    p.initialSize = kInitial;
    p.maximumSize = kMax;
    ASSERT_TRUE(con->InitFile(p, nullptr)) << log.Text();
    const uint64_t stamp = 0x77;
    ASSERT_TRUE(con->AddIteration(3, &stamp));
    std::map<uint32_t, int32_t> where;
    uint32_t id = 1;
    for (; id < 2000 && con->GetExtentCount() < 3; ++id) {
        ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, 3000), 3)) << id;
        where[id] = con->GetDataExtent(id);
        ASSERT_LE(con->GetController(where[id])->GetFileSize(), kInitial);
    }
    ASSERT_EQ(con->GetExtentCount(), 3u) << "a third file was made";
    EXPECT_EQ(con->GetController(2)->GetFileSize(), kInitial) << "the archive's initial size";
    EXPECT_TRUE(con->GetController(2)->GetBlockFileHolder()->File().IsJournaled()) << "as the others are";
    // Records fill extent 0, then extent 1, then the new file, in order.
    int32_t last = 0;
    std::set<int32_t> used;
    for (const auto& [record, extent] : where) {
        EXPECT_GE(extent, last) << record;
        last = extent;
        used.insert(extent);
    }
    EXPECT_EQ(used, (std::set<int32_t>{0, 1, 2}));
    ASSERT_TRUE(con->Flush(true));
    const GUID guid = *con->GetExtentSetGuid();
    IterationSet expected;
    ASSERT_TRUE(con->GetIterations(expected));
    con.reset();

    for (uint32_t k = 0; k < 3; ++k) {
        const ExtentStamp onDisk = StampOf(Folder(), ArchiveNames(3)[k]);
        EXPECT_EQ(onDisk.setGuid, guid) << k;
        EXPECT_EQ(onDisk.index, k);
        EXPECT_EQ(onDisk.count, 3u);
    }
    auto added =
        OpenDat(Folder(), AuxName(2).c_str(), kDatOpenReadOnly | kDatOpenJournaled | kDatOpenTrackIterations);
    IterationSet carried;
    ASSERT_TRUE(added->GetIterations(carried));
    EXPECT_EQ(carried.Numbers(), expected.Numbers());
    EXPECT_EQ(carried.Stamps(), expected.Stamps());
    added.reset();

    // Everything reads back through a reopened archive.
    auto reopened = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenReadOnly, nullptr, kMax);
    ASSERT_NE(reopened, nullptr) << log.Text();
    for (const auto& [record, extent] : where) {
        EXPECT_EQ(reopened->GetDataExtent(record), extent);
        EXPECT_EQ(Load(*reopened, record), RecordPayload(record, 1, 3000));
    }
    reopened.reset();
    EXPECT_EQ(CheckFiles(Folder(), ArchiveNames(3)), "");
}

// ---- at the size limit ----

constexpr uint32_t kLimit = CompoundDiskController::kSmallestMaximumSize;

// A new archive x.dat at the smallest maximum, filled with 3000-byte records
// (ids from 1, iteration 1) until it has `files` files; the last id written.
uint32_t FillArchive(const std::string& folder, uint32_t files)
{
    auto con = CreateSmallArchive(folder, "x.dat");
    if (!con)
        return 0;
    const uint32_t last = FillUntil(*con, files);
    EXPECT_TRUE(con->CloseFile());
    return last;
}

// The files of x.dat's archive on disk match the count its stamps give.
void ExpectFilesAsStamped(const std::string& folder)
{
    const ExtentStamp first = StampOf(folder, "x.dat");
    for (uint32_t k = 1; k < first.count; ++k) {
        EXPECT_TRUE(Exists(folder + "/" + AuxName(k))) << k;
        const ExtentStamp stamp = StampOf(folder, AuxName(k));
        EXPECT_EQ(stamp.setGuid, first.setGuid) << k;
        EXPECT_EQ(stamp.index, k);
        EXPECT_EQ(stamp.count, first.count) << k;
    }
    EXPECT_FALSE(Exists(folder + "/" + AuxName(first.count)));
    EXPECT_FALSE(Exists(folder + "/" + AuxName(first.count) + ".new"));
    EXPECT_EQ(CheckFiles(folder, ArchiveNames(first.count)), "");
}

TEST_F(Compound, AMaximumBelowWhatAFileKeepsForItsOwnRecordsIsRefused)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    const std::string fresh = dir.File("fresh");
    std::filesystem::create_directories(fresh);
    // Every file keeps 8 MiB below its maximum for its own records; with
    // less than one growth step above that, no record could be written.
    for (const uint32_t maximum : {1u, 0x200000u, 0x800000u, kLimit - 1}) {
        SCOPED_TRACE(maximum);
        log.Clear();
        int32_t error = 0;
        EXPECT_EQ(OpenCompound(Folder(), "x.dat", kOpenWritable, &error, maximum), nullptr);
        EXPECT_EQ(error, kDiskErrBadData);
        EXPECT_NE(log.TextAt(1).find("maximum file size"), std::string::npos) << log.TextAt(1);
        EXPECT_EQ(
            OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenReadOnly, &error, maximum), nullptr);
        auto con = NewCompound();
        DiskConParams p = CompoundParams(fresh, "x.dat", kOpenWritable | kDatOpenCreate);
        p.maximumSize = maximum;
        error = 0;
        EXPECT_FALSE(con->InitFile(p, &error));
        EXPECT_EQ(error, kDiskErrBadData);
        EXPECT_FALSE(Exists(fresh + "/x.dat"));
    }
    for (const uint32_t maximum : {0u, kLimit, DiskConParams::kNoMaximum}) {
        SCOPED_TRACE(maximum);
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable, nullptr, maximum);
        ASSERT_NE(con, nullptr) << log.Text();
        EXPECT_TRUE(Save(*con, 50, RecordPayload(50, 1, 100)));
    }
}

// Reopened with every file full for ordinary records and the last one about
// 900 KiB from full, the archive takes every write: the first write of each
// opening restamps the full files too (from the room they keep for their own
// records), and a new extension file follows the last.
TEST_F(Compound, AFullArchiveStaysWritableAcrossReopens)
{
    uint32_t last = FillArchive(Folder(), 3);
    std::map<uint32_t, Bytes> expected;
    for (uint32_t id = 1; id <= last; ++id)
        expected[id] = RecordPayload(id, 1, 3000);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int32_t error = 0;
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable, &error, kLimit);
        ASSERT_NE(con, nullptr) << error << log.Text();
        for (int k = 0; k < 150; ++k) {
            const uint32_t id = ++last;
            expected[id] = RecordPayload(id, 2, 3000);
            ASSERT_TRUE(Save(*con, id, expected[id], 2)) << id << ": " << con->GetLastError();
        }
        // A record of a full file rewritten larger moves to a later file.
        const uint32_t moved = static_cast<uint32_t>(round + 1);
        expected[moved] = RecordPayload(moved, 3, 6000 + 1000 * round);
        ASSERT_TRUE(Save(*con, moved, expected[moved], 3));
        EXPECT_GT(con->GetDataExtent(moved), 0);
        EXPECT_EQ(con->GetController(0)->GetDataLength(moved), -1) << "the old copy is gone";
        ASSERT_TRUE(con->CloseFile());
    }
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenReadOnly, nullptr, kLimit);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(con->GetExtentCount(), 4u) << "450 KiB more than the last file held";
    for (const auto& [id, payload] : expected)
        ASSERT_EQ(Load(*con, id), payload) << id;
    EXPECT_EQ(MemberIds(*con).size(), expected.size() + 1) << "the records and the iteration record";
    con.reset();
    ExpectFilesAsStamped(Folder());
}

// A write that reports failure has written nothing of its record: a record
// no new file can hold leaves no file, a stored record keeps its payload,
// and the files on disk stay the ones the stamps count.
TEST_F(Compound, AWriteThatReportsFailureWroteNothing)
{
    FillArchive(Folder(), 2);
    {
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable, nullptr, kLimit);
        ASSERT_NE(con, nullptr);
        const Bytes huge = RecordPayload(9000, 1, 0x100000);
        EXPECT_FALSE(Save(*con, 9000, huge, 2));
        EXPECT_EQ(con->GetLastError(), kDiskErrWrite);
        EXPECT_FALSE(Load(*con, 9000).has_value());
        EXPECT_EQ(con->GetExtentCount(), 2u);
        EXPECT_FALSE(Exists(dir.File(AuxName(2))));
        EXPECT_FALSE(Exists(dir.File(AuxName(2) + ".new")));
        EXPECT_FALSE(Save(*con, 1, huge, 2));
        EXPECT_EQ(Load(*con, 1), RecordPayload(1, 1, 3000));
        EXPECT_EQ(con->GetDataIteration(1), 1);
        ASSERT_TRUE(con->CloseFile());
    }
    ExpectFilesAsStamped(Folder());
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenReadOnly, nullptr, kLimit);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(con->GetExtentCount(), 2u);
    EXPECT_EQ(Load(*con, 1), RecordPayload(1, 1, 3000));
    EXPECT_FALSE(Load(*con, 9000).has_value());
}

// Closing the archive commits every file's batch: when a commit fails (the
// files may not grow past a limit, as on a full disk) CloseFile says so
// with the commit's error, whether the writes went to the dat or to its
// overlay. The writes are gone at the next open.
TEST_F(Compound, ACloseWhoseCommitFailsReportsIt)
{
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "an overlay" : "no overlay");
        ScratchDir scratch;
        const std::string folder = scratch.File("");
        BuildArchive(folder, "x", 1, NumberedGuid(7));
        std::vector<std::string> names = {"x.dat"};
        if (overlay) {
            auto con = OpenCompound(folder, "x.dat", kOpenWritable | kDatOpenCreateOverlay);
            ASSERT_NE(con, nullptr);
            ASSERT_TRUE(con->HasOverlay());
            ASSERT_TRUE(con->CloseFile());
            names.push_back("x.dat.ovl");
        }
        size_t largest = 0;
        for (const std::string& name : names)
            largest = std::max(largest, ReadAll(folder + "/" + name).size());
        constexpr uint32_t kFirstNew = 9000;
        const int status = RunWithFileSizeLimit(largest + 0x10000, [&] {
            auto con = OpenCompound(folder, "x.dat", kOpenWritable);
            if (!con || con->HasOverlay() != overlay)
                return 1;
            // More than any file has free: they grow the file that takes them.
            for (uint32_t id = kFirstNew; id < kFirstNew + 3; ++id) {
                if (!Save(*con, id, RecordPayload(id, 1, 0x100000 + id), 2))
                    return 2;
            }
            if (con->CloseFile())
                return 3;
            return con->GetLastError() == kJournalErrRefused ? 0 : 4;
        });
        EXPECT_EQ(status, 0);
        auto con = OpenCompound(folder, "x.dat", kOpenWritable | kDatOpenReadOnly);
        ASSERT_NE(con, nullptr);
        EXPECT_EQ(con->HasOverlay(), overlay);
        EXPECT_EQ(Load(*con, 1), RecordPayload(1, 1, 200));
        for (uint32_t id = kFirstNew; id < kFirstNew + 3; ++id)
            EXPECT_FALSE(Load(*con, id).has_value()) << id;
        con.reset();
        EXPECT_EQ(CheckFiles(folder, names), "");
    }
}

// The first write of an opening, a record that outgrows its full file:
// the set GUID renewed in both files, the record written into x_aux_1, its
// old copy purged from x.dat. Failed at any one of its writes, it fails with
// nothing of its record written (the old copy read, no new one anywhere) or
// succeeds whole (a failed file passed over); the same write then succeeds,
// and after a close every file holds the one renewal of the GUID.
TEST_F(Compound, AWriteFailedAtAnyOfItsWritesLeavesTheRecordAsItWas)
{
    const std::string base = dir.File("base");
    std::filesystem::create_directories(base);
    ASSERT_NE(FillArchive(base, 2), 0u);
    const GUID held = StampOf(base, "x.dat").setGuid;
    const Bytes old = RecordPayload(1, 1, 3000);
    const Bytes moved = RecordPayload(1, 2, 6000);
    const std::string work = dir.File("work");
    CopyFolder(base, work);
    size_t writes = 0;
    {
        auto con = OpenCompound(work, "x.dat", kOpenWritable, nullptr, kLimit);
        ASSERT_NE(con, nullptr);
        WriteHook hook;
        ASSERT_TRUE(Save(*con, 1, moved, 2));
        writes = WriteHook::Log().size();
        EXPECT_EQ(con->GetDataExtent(1), 1);
    }
    ASSERT_GE(writes, 4u) << "two stamps, the record and its node, the purge";
    for (uint32_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE(n);
        CopyFolder(base, work);
        auto con = OpenCompound(work, "x.dat", kOpenWritable, nullptr, kLimit);
        ASSERT_NE(con, nullptr);
        bool saved = false;
        {
            WriteHook hook;
            WriteHook::FailNth(n);
            saved = Save(*con, 1, moved, 2);
        }
        if (saved) {
            EXPECT_EQ(Load(*con, 1), moved);
        } else {
            EXPECT_EQ(Load(*con, 1), old);
            EXPECT_EQ(con->GetDataIteration(1), 1);
            for (uint32_t k = 1; k < con->GetExtentCount(); ++k)
                EXPECT_EQ(con->GetController(static_cast<int32_t>(k))->GetDataLength(1), -1) << k;
        }
        ASSERT_TRUE(Save(*con, 1, moved, 2));
        EXPECT_EQ(Load(*con, 1), moved);
        EXPECT_EQ(con->GetController(0)->GetDataLength(1), -1);
        ASSERT_TRUE(con->CloseFile());
        ExpectFilesAsStamped(work);
        EXPECT_EQ(StampOf(work, "x.dat").setGuid, CompoundDiskController::NextSetGuid(held));
    }
}

// An entry-only save (mode 5) changes the entry's iteration and format and
// keeps the stored payload, in whichever file holds the record, as the
// single-file controller does.
TEST_F(Compound, AnEntryOnlySaveChangesOnlyTheEntry)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    {
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable);
        ASSERT_NE(con, nullptr);
        ASSERT_FALSE(con->HasOverlay());
        for (const uint32_t id : {2u, 102u}) {
            SCOPED_TRACE(id);
            ASSERT_TRUE(EntryOnly(*con, id, 9, 5));
            EXPECT_EQ(Load(*con, id), RecordPayload(id, 1, 200));
            EXPECT_EQ(con->GetDataIteration(id), 9);
            EXPECT_EQ(con->GetDataFormat(id), 5u);
            EXPECT_EQ(con->GetDataExtent(id), id > 100 ? 1 : 0);
        }
        ASSERT_TRUE(con->Flush(true));
    }
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenReadOnly);
    ASSERT_NE(con, nullptr);
    std::map<uint32_t, DirEntry> compound;
    for (const uint32_t id : {2u, 102u}) {
        EXPECT_EQ(Load(*con, id), RecordPayload(id, 1, 200)) << id;
        EXPECT_EQ(con->GetDataIteration(id), 9);
        EXPECT_EQ(con->GetDataFormat(id), 5u);
        ASSERT_TRUE(con->GetEntry(id, compound[id]));
    }
    con.reset();

    // The single-file controller, the same save on a copy of x.dat.
    const std::string single = dir.File("single");
    std::filesystem::create_directories(single);
    BuildFiles(single, {{"y.dat", std::nullopt, {{2, 200}}}});
    auto file = OpenDat(single, "y.dat", kDatOpenWritable | kDatOpenJournaled);
    ASSERT_TRUE(EntryOnly(*file, 2, 9, 5));
    DirEntry own;
    ASSERT_TRUE(file->GetEntry(2, own));
    EXPECT_EQ(own.length, compound[2].length);
    EXPECT_EQ(own.iteration, compound[2].iteration);
    EXPECT_EQ(own.format, compound[2].format);
    EXPECT_EQ(Load(*file, 2), RecordPayload(2, 1, 200));
}

// ---- whatever file takes a change: the iteration guard, refusals, purges ----

constexpr uint32_t kHeld = 1; // iteration 5, held by the file that takes changes
constexpr uint32_t kDoomed = 2; // iteration 5, deleted by the rows
constexpr uint32_t kNewerInDat = 3; // iteration 5 in x.dat, never in an overlay
constexpr uint32_t kPurgedTwice = 4; // iteration 5 in x.dat, purged, saved older and purged again
constexpr uint32_t kFresh = 9500; // held by no file

// Where the file that takes an archive's changes stands.
struct Shape {
    const char* what;
    bool overlay;
    bool full; // that file is full (x.dat, or the overlay)
};

Bytes HeldPayload(uint32_t id, int32_t iteration)
{
    return RecordPayload(id, static_cast<uint32_t>(iteration), 3000);
}

// The archive x.dat at the smallest maximum, opened writable in `shape`:
// kHeld and kDoomed at iteration 5 in x.dat, which is then filled up (no
// overlay, full), or in x_aux_1 after it (no overlay, room), or in the
// overlay over their iteration-1 copies in x.dat, the overlay then filled up
// when it is to be full. kNewerInDat and kPurgedTwice at iteration 5 in x.dat.
std::unique_ptr<CompoundDiskController> OpenShape(const std::string& folder, const Shape& shape)
{
    {
        auto con = CreateSmallArchive(folder, "x.dat");
        if (!con)
            return nullptr;
        auto saveHeld = [&](int32_t iteration) {
            return Save(*con, kHeld, HeldPayload(kHeld, iteration), iteration) &&
                Save(*con, kDoomed, HeldPayload(kDoomed, iteration), iteration);
        };
        const bool inDat = shape.overlay || shape.full;
        bool ok = Save(*con, kNewerInDat, HeldPayload(kNewerInDat, 5), 5) &&
            Save(*con, kPurgedTwice, HeldPayload(kPurgedTwice, 5), 5);
        ok = ok && (!inDat || saveHeld(shape.overlay ? 1 : 5)) && FillUntil(*con, 2, 100) != 0;
        ok = ok && (inDat || saveHeld(5)) && con->CloseFile();
        if (!ok) {
            ADD_FAILURE() << "building the archive: " << con->GetLastError();
            return nullptr;
        }
    }
    auto con = OpenCompound(
        folder, "x.dat", kOpenWritable | (shape.overlay ? kDatOpenCreateOverlay : 0u), nullptr, kLimit);
    if (!con || !shape.overlay)
        return con;
    if (!Save(*con, kHeld, HeldPayload(kHeld, 5), 5) || !Save(*con, kDoomed, HeldPayload(kDoomed, 5), 5)) {
        ADD_FAILURE() << "the overlay's copies: " << con->GetLastError();
        return nullptr;
    }
    for (uint32_t id = 20000; shape.full; ++id) {
        if (!Save(*con, id, HeldPayload(id, 5), 5)) {
            EXPECT_EQ(con->GetLastError(), kDiskErrWrite) << "the overlay is full";
            break;
        }
        if (id == 22000) {
            ADD_FAILURE() << "the overlay never fills";
            return nullptr;
        }
    }
    return con;
}

// Whichever file would take a change, with or without room: an older
// iteration (or an older entry-only change) is skipped and reported done,
// reads never go back in iteration, a purge up to an older iteration keeps
// a newer record, a record purged, saved again at an older iteration and
// purged up to that iteration stays absent (the extents' newer copy does not
// come back), a refused save or a failed purge leaves the archive as it
// was (a deletion included) with the file's own error and no new file, an
// entry-only change of a stored record needs no room, and an entry-only
// save of a new id marked compressed stores it readable.
TEST_F(Compound, ChangesFollowOneSetOfRulesWhicheverFileTakesThem)
{
    const std::vector<Shape> shapes = {
        {"no overlay, full holder", false, true},
        {"no overlay, holder with room", false, false},
        {"an overlay with room", true, false},
        {"a full overlay", true, true},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        ScratchDir scratch;
        const std::string folder = scratch.File("");
        auto con = OpenShape(folder, shape);
        ASSERT_NE(con, nullptr) << log.Text();
        const uint32_t files = con->GetExtentCount();
        ASSERT_EQ(files, 2u);
        if (!shape.overlay) {
            ASSERT_EQ(con->GetDataExtent(kHeld), shape.full ? 0 : 1);
        }

        // Older iterations are skipped, reported as done: in the holder, in
        // the overlay, and over a newer record the overlay would hide.
        for (const uint32_t id : {kHeld, kNewerInDat}) {
            SCOPED_TRACE(id);
            EXPECT_TRUE(Save(*con, id, HeldPayload(id, 3), 3));
            EXPECT_EQ(con->GetLastError(), kDiskOk);
            EXPECT_TRUE(EntryOnly(*con, id, 3, 7));
            EXPECT_EQ(Load(*con, id), HeldPayload(id, 5));
            EXPECT_EQ(con->GetDataIteration(id), 5);
            EXPECT_EQ(con->GetDataFormat(id), 1u);
        }
        // A purge up to an older iteration keeps the newer record (with an
        // overlay: the overlay's, over an extent copy of iteration 1).
        EXPECT_FALSE(con->PurgeData(kHeld, 3));
        EXPECT_EQ(Load(*con, kHeld), HeldPayload(kHeld, 5));
        // A purge whose delete fails: the file's error, the record kept.
        {
            WriteHook hook;
            WriteHook::FailNth(1);
            EXPECT_FALSE(con->PurgeData(kHeld, 0));
        }
        EXPECT_EQ(con->GetLastError(), kDiskErrWrite);
        EXPECT_EQ(Load(*con, kHeld), HeldPayload(kHeld, 5));

        // Purged, saved again older (a full overlay has no room for it: the
        // deletion stays) and purged up to that iteration: absent, as the
        // extents' newer copy stays hidden.
        ASSERT_TRUE(con->PurgeData(kPurgedTwice, 0));
        const bool resaved = Save(*con, kPurgedTwice, HeldPayload(kPurgedTwice, 3), 3);
        EXPECT_EQ(resaved, !(shape.overlay && shape.full)) << con->GetLastError();
        EXPECT_EQ(Load(*con, kPurgedTwice),
            resaved ? std::optional<Bytes>(HeldPayload(kPurgedTwice, 3)) : std::nullopt);
        EXPECT_EQ(con->PurgeData(kPurgedTwice, 4), resaved);
        EXPECT_FALSE(Load(*con, kPurgedTwice).has_value());
        EXPECT_EQ(con->GetDataIteration(kPurgedTwice), 0);
        EXPECT_EQ(MemberIds(*con).count(kPurgedTwice), 0u);

        // A refused save after a deletion: still deleted.
        ASSERT_TRUE(con->PurgeData(kDoomed, 0));
        EXPECT_FALSE(Save(*con, kDoomed, Bytes(12, 1), 6, kSaveCompressed));
        EXPECT_EQ(con->GetLastError(), kDiskOk);
        // Four times the room the purge freed: a full overlay refuses it.
        const Bytes large = RecordPayload(kDoomed, 6, 12000);
        if (shape.overlay && shape.full) {
            EXPECT_FALSE(Save(*con, kDoomed, large, 6));
            EXPECT_EQ(con->GetLastError(), kDiskErrWrite);
        }
        EXPECT_FALSE(Load(*con, kDoomed).has_value());
        EXPECT_EQ(MemberIds(*con).count(kDoomed), 0u);
        // A save every file refuses: the refusal, no new file.
        EXPECT_FALSE(Save(*con, kFresh, Bytes(12, 1), 6, kSaveCompressed));
        EXPECT_EQ(con->GetLastError(), kDiskOk);
        EXPECT_EQ(con->GetExtentCount(), files);
        EXPECT_FALSE(Exists(folder + "/" + AuxName(files)));
        EXPECT_FALSE(Exists(folder + "/" + AuxName(files) + ".new"));

        // An entry-only change of a stored record needs no room.
        EXPECT_TRUE(EntryOnly(*con, kHeld, 9, 4)) << con->GetLastError();
        // An entry-only save of a new id marked compressed stores the
        // payload as it is, readable (a full overlay has no room for it).
        const uint32_t plain = kFresh + 1;
        DirEntry entry;
        entry.dataId = plain;
        entry.format = 2;
        entry.iteration = 6;
        entry.flags = DirEntry::kCompressedFlag;
        const Bytes plainPayload = RecordPayload(plain, 6, 12000);
        RecordBuffer buffer = BufferOf(plainPayload);
        DataRequest request(kSaveEntryOnly);
        const bool stored = con->SaveData(entry, buffer, request);
        EXPECT_EQ(stored, !(shape.overlay && shape.full)) << con->GetLastError();

        for (const bool reopened : {false, true}) {
            SCOPED_TRACE(reopened ? "reopened" : "open");
            if (reopened) {
                ASSERT_TRUE(con->CloseFile());
                con = OpenCompound(folder, "x.dat", kOpenWritable | kDatOpenReadOnly, nullptr, kLimit);
                ASSERT_NE(con, nullptr);
                ASSERT_EQ(con->HasOverlay(), shape.overlay);
            }
            EXPECT_EQ(Load(*con, kHeld), HeldPayload(kHeld, 5));
            EXPECT_EQ(con->GetDataIteration(kHeld), 9);
            EXPECT_EQ(con->GetDataFormat(kHeld), 4u);
            EXPECT_EQ(Load(*con, kNewerInDat), HeldPayload(kNewerInDat, 5));
            EXPECT_EQ(con->GetDataIteration(kNewerInDat), 5);
            EXPECT_FALSE(Load(*con, kDoomed).has_value());
            EXPECT_FALSE(Load(*con, kPurgedTwice).has_value());
            EXPECT_FALSE(Load(*con, kFresh).has_value());
            EXPECT_EQ(Load(*con, plain), stored ? std::optional<Bytes>(plainPayload) : std::nullopt);
            EXPECT_EQ(con->IsDataCompressed(plain), 0u);
        }
        con.reset();
        std::vector<std::string> names = ArchiveNames(files);
        if (shape.overlay)
            names.push_back("x.dat.ovl");
        EXPECT_EQ(CheckFiles(folder, names), "");
    }
}

// A fix-up record written through the archive (as the history restore
// writes one) is the archive's fix-up map from then on: a flush or a close
// does not write the older map over it, and a purge of the record leaves
// no fix-up behind.
TEST_F(Compound, AFixupRecordWrittenThroughTheArchiveStaysWritten)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    FixupMap restored;
    restored.Entries()[101] = Fixup{Fixup::kDeleted, 0, kFixedTime};
    restored.Entries()[102] = Fixup{8, 6, kFixedTime};
    auto expectRestored = [&](CompoundDiskController& con) {
        EXPECT_TRUE(con.Fixups() == restored);
        EXPECT_FALSE(Load(con, 101).has_value());
        EXPECT_EQ(con.GetDataIteration(102), 8);
        EXPECT_EQ(con.GetDataFormat(102), 6u);
        EXPECT_EQ(Load(con, 2), RecordPayload(2, 1, 200)) << "the mark the written map replaced";
        EXPECT_EQ(con.GetDataIteration(3), 1) << "the change the written map replaced";
    };
    {
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenCreateOverlay);
        ASSERT_NE(con, nullptr) << log.Text();
        ASSERT_TRUE(con->PurgeData(2, 0));
        ASSERT_TRUE(EntryOnly(*con, 3, 9, 4));
        ASSERT_TRUE(con->WriteFixups(restored));
        expectRestored(*con);
        ASSERT_TRUE(con->Flush(true));
        expectRestored(*con);
    }
    {
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable);
        ASSERT_NE(con, nullptr);
        expectRestored(*con);
        // Purged: no fix-up left, in memory or on disk.
        ASSERT_TRUE(con->PurgeData(kFixupRecordId, 0));
        EXPECT_TRUE(con->Fixups().Entries().empty());
        EXPECT_EQ(Load(*con, 101), RecordPayload(101, 1, 200));
    }
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenReadOnly);
    ASSERT_NE(con, nullptr);
    EXPECT_TRUE(con->Fixups().Entries().empty());
    EXPECT_EQ(con->GetController(-1)->GetDataLength(kFixupRecordId), -1);
    EXPECT_EQ(Load(*con, 101), RecordPayload(101, 1, 200));
    EXPECT_EQ(con->GetDataIteration(102), 1);
    con.reset();
    EXPECT_EQ(CheckFiles(Folder(), {"x.dat.ovl", "x.dat", AuxName(1)}), "");
}

// A damaged node (one id twice) on x.dat's walk to a record fails the read
// with -102 instead of passing on to the older copy x_aux_1 holds; the
// listing fails; records whose walk does not pass the node read.
TEST_F(Compound, ADamagedDirectoryIsNotPassedOver)
{
    std::vector<std::pair<uint32_t, uint32_t>> records;
    for (uint32_t id = 1; id <= 70; ++id)
        records.emplace_back(id, 40); // two levels
    BuildFiles(Folder(), {{"x.dat", Stamp(7, 0, 2), records}, {AuxName(1), Stamp(7, 1, 2), {{5, 40}}}});
    Bytes bytes = ReadAll(dir.File("x.dat"));
    const uint32_t root = LoadLE32(bytes.data() + kDatHeaderOffset + kDatHeaderRootOffset);
    const uint32_t leaf = LoadLE32(bytes.data() + root + 8 + 4); // child place 0: ids 1, 2, ...
    ASSERT_NE(leaf, 0u);
    const size_t slots = leaf + 8 + DirNode::kEntriesOffset;
    std::copy(bytes.begin() + slots, bytes.begin() + slots + 32, bytes.begin() + slots + 32);
    WriteAll(dir.File("x.dat"), bytes);

    {
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenReadOnly);
        ASSERT_NE(con, nullptr) << log.Text();
        EXPECT_FALSE(Load(*con, 5).has_value());
        EXPECT_EQ(con->GetLastError(), kDiskErrRead);
        DirEntry entry;
        EXPECT_FALSE(con->GetEntry(5, entry));
        std::vector<DirEntry> entries;
        EXPECT_FALSE(con->GetMembers(entries, 0));
        EXPECT_EQ(Load(*con, 70), RecordPayload(70, 1, 40));
    }
    // A directory that cannot be walked whole leaves places unclaimed that a
    // write could be handed: the writable opening refuses the archive, and
    // nothing is written.
    log.Clear();
    EXPECT_EQ(OpenCompound(Folder(), "x.dat", kOpenWritable), nullptr);
    EXPECT_NE(log.Text().find("x.dat is refused for writing: its directory cannot be walked whole"),
        std::string::npos)
        << log.Text();
    EXPECT_EQ(ReadAll(dir.File("x.dat")), bytes);
}

// A writable open removes what a crash left of an extension file's birth
// (never part of the archive); a read-only open leaves it.
TEST_F(Compound, AnUnfinishedExtensionFileIsRemovedByAWritableOpen)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    const std::string unfinished = dir.File(AuxName(2) + ".new");
    WriteAll(unfinished, Bytes(1000, 0x5A));
    {
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenReadOnly);
        ASSERT_NE(con, nullptr);
        EXPECT_EQ(con->GetExtentCount(), 2u);
    }
    EXPECT_TRUE(Exists(unfinished));
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(con->GetExtentCount(), 2u);
    EXPECT_FALSE(Exists(unfinished));
}

TEST_F(Compound, InPlaceWritesAndVersionStampsReachTheRightExtents)
{
    BuildArchive(Folder(), "x", 3, NumberedGuid(7));
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable);
    ASSERT_NE(con, nullptr) << log.Text();

    struct InPlace {
        uint32_t id;
        int32_t iteration;
        bool written;
    };
    const std::vector<InPlace> cases = {{201, 1, true}, {201, 2, false}, {101, 1, true}, {999, 1, false}};
    std::map<uint32_t, Bytes> models;
    for (const InPlace& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.id << "/" << c.iteration);
        Bytes& model = models.try_emplace(c.id, RecordPayload(c.id, 1, 200)).first->second;
        const Bytes patch = {1, 2, 3, 4};
        DirEntry entry;
        entry.dataId = c.id;
        entry.format = 1;
        entry.iteration = c.iteration;
        RecordBuffer buffer = BufferOf(patch);
        DataRequest request(kSaveInPlace, 10);
        EXPECT_EQ(con->SaveData(entry, buffer, request), c.written);
        if (c.written)
            std::copy(patch.begin(), patch.end(), model.begin() + 10);
        if (c.id != 999) {
            EXPECT_EQ(Load(*con, c.id), model);
        }
    }

    VersionStamp stamp(NumberedGuid(41), NumberedGuid(42), CoreString("v-test"));
    RecordBuffer buffer;
    ASSERT_TRUE(EncodeArchiveBody(stamp, {}, buffer));
    DirEntry entry;
    entry.dataId = kVersionStampId;
    entry.format = 1;
    buffer.format = 1;
    DataRequest store(kSaveStore);
    ASSERT_TRUE(con->SaveData(entry, buffer, store));
    EXPECT_EQ(con->GetVersionStamp().Guid1(), NumberedGuid(41));
    con.reset();
    for (const std::string& name : ArchiveNames(3)) {
        auto file = OpenDat(Folder(), name.c_str(), kDatOpenReadOnly | kDatOpenJournaled);
        EXPECT_EQ(file->GetVersionStamp().Guid1(), NumberedGuid(41)) << name;
        EXPECT_EQ(std::string(file->GetVersionStamp().Text().View()), "v-test") << name;
    }
    EXPECT_EQ(CheckFiles(Folder(), ArchiveNames(3)), "");
}

TEST_F(Compound, TheExtentStampRecordIsNeverServedNorWritten)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    for (const uint32_t flags : {uint32_t{kOpenWritable}, uint32_t{kOpenWritable | kDatOpenCreateOverlay}}) {
        SCOPED_TRACE(flags);
        auto con = OpenCompound(Folder(), "x.dat", flags);
        ASSERT_NE(con, nullptr) << log.Text();
        EXPECT_EQ(con->HasOverlay(), (flags & kDatOpenCreateOverlay) != 0);
        EXPECT_FALSE(Load(*con, kExtentStampId).has_value());
        EXPECT_EQ(con->GetDataExtent(kExtentStampId), -1);
        EXPECT_FALSE(Save(*con, kExtentStampId, Bytes(24, 0)));
        EXPECT_EQ(MemberIds(*con).count(kExtentStampId), 0u);
    }
    EXPECT_EQ(StampOf(Folder(), "x.dat"), Stamp(7, 0, 2));
    EXPECT_EQ(CheckFiles(Folder(), {"x.dat.ovl", "x.dat", AuxName(1)}), "");
}

// ---- with an overlay ----

TEST_F(Compound, AnOverlayTakesEveryChangeAndLeavesTheExtentsAsTheyWere)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    // The overlay is made by an opening that asks for it.
    ASSERT_NE(OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenCreateOverlay), nullptr) << log.Text();
    ASSERT_TRUE(Exists(dir.File("x.dat.ovl")));
    const auto extents = Snapshot(ArchiveNames(2));

    struct Expect {
        uint32_t id;
        std::optional<Bytes> bytes;
        int32_t iteration;
        uint32_t format;
        int32_t extent;
    };
    std::vector<Expect> expected;
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "after a reopen" : "while open");
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable);
        ASSERT_NE(con, nullptr) << log.Text();
        ASSERT_TRUE(con->HasOverlay());
        if (!reopen) {
            ASSERT_TRUE(Save(*con, 1, RecordPayload(1, 5, 300), 5)); // a record of extent 0 replaced
            ASSERT_TRUE(Save(*con, 500, RecordPayload(500, 5, 80), 5)); // a new record
            ASSERT_TRUE(Save(*con, 501, RecordPayload(501, 5, 80), 5));
            ASSERT_TRUE(con->PurgeData(501, 0)); // a record of the overlay deleted
            ASSERT_TRUE(con->PurgeData(2, 0)); // records of the extents deleted
            ASSERT_TRUE(con->PurgeData(101, 0));
            ASSERT_TRUE(con->PurgeData(102, 0));
            ASSERT_TRUE(EntryOnly(*con, 3, 9, 4)); // entry-only changes of extent records
            ASSERT_TRUE(EntryOnly(*con, 103, 0, 6));
            ASSERT_TRUE(EntryOnly(*con, 500, 6, 2)); // a record the overlay holds
            ASSERT_FALSE(con->PurgeData(777, 0)) << "nothing to purge";
            EXPECT_FALSE(con->PurgeData(102, 0)) << "a second purge finds nothing";
            expected = {
                {1, RecordPayload(1, 5, 300), 5, 1, -1},
                {500, RecordPayload(500, 5, 80), 6, 2, -1},
                {501, std::nullopt, 0, 0, -1},
                {2, std::nullopt, 0, 0, -1},
                {101, std::nullopt, 0, 0, -1},
                {102, std::nullopt, 0, 0, -1},
                {3, RecordPayload(3, 1, 200), 9, 4, -1},
                {103, RecordPayload(103, 1, 200), 1, 6, -1},
                {203, std::nullopt, 0, 0, -1},
                {1000, std::nullopt, 0, 0, -1},
            };
        }
        const std::set<uint32_t> members = MemberIds(*con);
        for (const Expect& e : expected) {
            SCOPED_TRACE(e.id);
            EXPECT_EQ(Load(*con, e.id), e.bytes);
            EXPECT_EQ(members.count(e.id), e.bytes ? 1u : 0u);
            EXPECT_EQ(con->GetDataExtent(e.id), e.extent);
            EXPECT_EQ(con->GetDataIteration(e.id), e.iteration);
            EXPECT_EQ(con->GetDataFormat(e.id), e.format);
            EXPECT_EQ(con->GetDataLength(e.id), e.bytes ? static_cast<int32_t>(e.bytes->size()) : -1);
        }
        std::vector<DirEntry> entries;
        ASSERT_TRUE(con->GetMembers(entries, 0));
        for (const DirEntry& entry : entries) {
            // Each entry names its file: the overlay and fix-ups as -1.
            if (entry.dataId == 3) {
                EXPECT_EQ(entry.iteration, 9);
                EXPECT_EQ(entry.format, 4u);
            }
            EXPECT_EQ(entry.fileIndex, 0xFFFFFFFFu) << entry.dataId;
        }
        EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.dataId < b.dataId; }));
        ASSERT_TRUE(con->Flush(true));
    }
    EXPECT_EQ(Snapshot(ArchiveNames(2)), extents) << "the extents are byte-identical";
    EXPECT_EQ(CheckFiles(Folder(), {"x.dat.ovl"}), "");
}

TEST_F(Compound, APurgeAfterAnEntryOnlyChangeDeletesTheRecord)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenCreateOverlay);
    ASSERT_NE(con, nullptr) << log.Text();
    struct Case {
        uint32_t id;
        int32_t maximum;
        bool purged;
    };
    // Entry-only changes to iteration 6; a purge up to 5 leaves them.
    const std::vector<Case> cases = {{1, 5, false}, {2, 6, true}, {101, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(EntryOnly(*con, c.id, 6, 3));
        EXPECT_EQ(con->PurgeData(c.id, c.maximum), c.purged);
        EXPECT_EQ(Load(*con, c.id).has_value(), !c.purged);
        EXPECT_EQ(MemberIds(*con).count(c.id), c.purged ? 0u : 1u);
        EXPECT_EQ(con->GetDataIteration(c.id), c.purged ? 0 : 6);
    }
    ASSERT_TRUE(con->Flush(true));
    con.reset();
    EXPECT_EQ(CheckFiles(Folder(), {"x.dat.ovl", "x.dat", AuxName(1)}), "");
}

TEST_F(Compound, AMergeWritesTheOverlayIntoTheExtents)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    {
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenCreateOverlay);
        ASSERT_NE(con, nullptr) << log.Text();
        ASSERT_TRUE(Save(*con, 2, RecordPayload(2, 4, 500), 4, kSaveCompress));
        ASSERT_TRUE(Save(*con, 600, RecordPayload(600, 4, 90), 4));
        ASSERT_TRUE(con->PurgeData(1, 0));
        ASSERT_TRUE(con->PurgeData(102, 0));
        ASSERT_TRUE(EntryOnly(*con, 103, 8, 7));
        const uint64_t stamp = 0x99;
        ASSERT_TRUE(con->AddIteration(4, &stamp));
        ASSERT_TRUE(con->Flush(true));
    }
    const Bytes overlay = ReadAll(dir.File("x.dat.ovl"));
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenMergeOverlay);
    ASSERT_NE(con, nullptr) << log.Text();
    EXPECT_FALSE(con->HasOverlay());
    EXPECT_EQ(Load(*con, 2), RecordPayload(2, 4, 500));
    EXPECT_EQ(con->IsDataCompressed(2), 1u) << "stored as the overlay held it";
    EXPECT_EQ(Load(*con, 600), RecordPayload(600, 4, 90));
    EXPECT_FALSE(Load(*con, 1).has_value());
    EXPECT_FALSE(Load(*con, 102).has_value());
    EXPECT_EQ(con->GetDataIteration(103), 8);
    EXPECT_EQ(con->GetDataFormat(103), 7u);
    EXPECT_GE(con->GetDataExtent(103), 0);
    EXPECT_EQ(Load(*con, 103), RecordPayload(103, 1, 200));
    IterationSet iterations;
    ASSERT_TRUE(con->GetIterations(iterations));
    ASSERT_TRUE(con->Flush(true));
    con.reset();
    EXPECT_EQ(ReadAll(dir.File("x.dat.ovl")), overlay) << "the overlay stays on disk as it was";
    auto dat = OpenDat(Folder(), "x.dat", kDatOpenReadOnly | kDatOpenJournaled | kDatOpenTrackIterations);
    ASSERT_TRUE(dat->GetIterations(iterations));
    iterations.SortUnique();
    EXPECT_EQ(iterations.Numbers(), (std::vector<int32_t>{4}));
    dat.reset();
    EXPECT_EQ(CheckFiles(Folder(), ArchiveNames(2)), "");
}

TEST_F(Compound, ACreatedOverlayCarriesTheDatsHeaderAndIterationsAndIsJournaled)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    uint8_t headerStamp[20];
    for (uint8_t i = 0; i < 20; ++i)
        headerStamp[i] = static_cast<uint8_t>(0xA0 + i);
    {
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable);
        ASSERT_NE(con, nullptr);
        ASSERT_TRUE(con->ExchangeHeaderValue(nullptr, 0x5150));
        ASSERT_TRUE(con->SetHeaderStamp(headerStamp));
        const uint64_t stamp = 0x1234;
        ASSERT_TRUE(con->AddIteration(2, &stamp));
        ASSERT_TRUE(con->AddIteration(3, &stamp));
    }
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenCreateOverlay);
    ASSERT_NE(con, nullptr) << log.Text();
    SimpleDiskController* overlay = con->GetController(-1);
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->GetBlockFileHolder()->File().IsJournaled());
    EXPECT_NE(overlay->ModeWord() & kDatModeShared, 0u);
    uint32_t value = 0;
    ASSERT_TRUE(con->GetHeaderValue(&value));
    EXPECT_EQ(value, 0x5150u);
    uint8_t read[20];
    ASSERT_TRUE(con->GetHeaderStamp(read));
    EXPECT_EQ(Bytes(read, read + 20), Bytes(headerStamp, headerStamp + 20));
    IterationSet dat;
    ASSERT_TRUE(con->GetIterations(dat));
    IterationSet overlayRecord;
    IterationSet overlayOwn;
    ASSERT_TRUE(overlay->ReadOverlayIterations(overlayRecord));
    overlay->EnableIterationTracking();
    ASSERT_TRUE(overlay->ReadIterations());
    ASSERT_TRUE(overlay->GetIterations(overlayOwn));
    for (IterationSet* set : {&dat, &overlayRecord, &overlayOwn})
        set->SortUnique();
    EXPECT_EQ(dat.Numbers(), (std::vector<int32_t>{2, 3}));
    for (const IterationSet* set : {&overlayRecord, &overlayOwn}) {
        EXPECT_EQ(set->Numbers(), dat.Numbers());
        EXPECT_EQ(set->Stamps(), dat.Stamps());
    }
    EXPECT_TRUE(con->IsOverlayInSync());
    DiskConParams info;
    ASSERT_TRUE(con->GetInfo(info));
    EXPECT_EQ(std::string(info.name.View()), "x.dat.ovl");
    EXPECT_EQ(info.flags, kDatOpenWritable);
    EXPECT_EQ(info.initialSize, 0x10000u);
    con.reset();
    EXPECT_EQ(CheckFiles(Folder(), {"x.dat.ovl", "x.dat", AuxName(1)}), "");
}

TEST_F(Compound, AnOverlayOutOfStepWithTheDatIsRefusedUnlessTheCheckIsSkipped)
{
    BuildArchive(Folder(), "x", 1, NumberedGuid(7));
    ASSERT_NE(OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenCreateOverlay), nullptr) << log.Text();
    {
        // The dat moves on without its overlay.
        auto dat = OpenDat(Folder(), "x.dat", kDatOpenWritable | kDatOpenJournaled | kDatOpenTrackIterations);
        const uint64_t stamp = 0x4444;
        ASSERT_TRUE(dat->AddIteration(9, &stamp));
    }
    struct Case {
        uint32_t flags;
        bool opens;
    };
    for (const Case& c : {Case{kOpenWritable, false}, Case{kOpenWritable | kDatOpenMayBeMissing, true},
             Case{kOpenWritable & ~kDatOpenTrackIterations, true}}) {
        SCOPED_TRACE(c.flags);
        auto con = OpenCompound(Folder(), "x.dat", c.flags);
        EXPECT_EQ(con != nullptr, c.opens);
    }
    EXPECT_EQ(CheckFiles(Folder(), {"x.dat.ovl", "x.dat"}), "");
}

TEST_F(Compound, RecordIterationAddsToEveryFilesOwnRecord)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    for (const std::string& name : ArchiveNames(2)) {
        auto file =
            OpenDat(Folder(), name.c_str(), kDatOpenWritable | kDatOpenJournaled | kDatOpenTrackIterations);
        const uint64_t stamp = 0x22;
        ASSERT_TRUE(file->AddIteration(2, &stamp));
    }
    {
        auto con = OpenCompound(Folder(), "x.dat", kOpenWritable);
        ASSERT_NE(con, nullptr);
        const uint64_t stamp = 0x44;
        ASSERT_TRUE(con->RecordIteration(4, &stamp));
        IterationSet set;
        ASSERT_TRUE(con->GetIterations(set));
        set.SortUnique();
        EXPECT_EQ(set.Numbers(), (std::vector<int32_t>{2, 4}));
    }
    for (const std::string& name : ArchiveNames(2)) {
        auto file =
            OpenDat(Folder(), name.c_str(), kDatOpenReadOnly | kDatOpenJournaled | kDatOpenTrackIterations);
        IterationSet set;
        ASSERT_TRUE(file->GetIterations(set));
        set.SortUnique();
        EXPECT_EQ(set.Numbers(), (std::vector<int32_t>{2, 4})) << name;
    }
    // With an overlay the files do not track iterations.
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenCreateOverlay);
    ASSERT_NE(con, nullptr);
    const uint64_t stamp = 0x55;
    EXPECT_FALSE(con->RecordIteration(5, &stamp));
    con.reset();
    EXPECT_EQ(CheckFiles(Folder(), {"x.dat.ovl", "x.dat", AuxName(1)}), "");
}

TEST_F(Compound, AReadOnlyOpeningCreatesNoOverlay)
{
    BuildArchive(Folder(), "x", 1, NumberedGuid(7));
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenReadOnly | kDatOpenCreateOverlay);
    ASSERT_NE(con, nullptr) << log.Text();
    EXPECT_TRUE(con->IsReadOnly());
    EXPECT_FALSE(con->HasOverlay());
    EXPECT_FALSE(Exists(dir.File("x.dat.ovl")));
    EXPECT_FALSE(Save(*con, 9, RecordPayload(9, 1, 10)));
}

// A full disk while the first writable opening makes the overlay (each file
// may grow only to a limit, in a child process): the opening fails and
// leaves no overlay, nor its temporary file, and the dat as it was; a
// read-only opening reads the archive, and with room again the opening makes
// the overlay and the archive opens with it. An overlay file shorter than its
// prologue (what such a creation left before) counts as absent: the
// archive opens read-only without it, and a writable opening makes a whole
// one in its place, through the dat set too. (A longer one that does not
// match its header is damaged, not absent: OverlayDamage.)
TEST_F(Compound, AFullDiskAtOverlayCreationLeavesNoOverlayAndTheArchiveOpensOnceThereIsRoom)
{
    const uint32_t kCreate = kOpenWritable | kDatOpenCreateOverlay;
    const std::string overlay = dir.File("x.dat.ovl");
    BuildArchive(Folder(), "x", 1, NumberedGuid(7));
    const Bytes dat = ReadAll(dir.File("x.dat"));
    auto expectReads = [&](uint32_t flags) {
        auto con = OpenCompound(Folder(), "x.dat", flags);
        ASSERT_NE(con, nullptr) << log.Text();
        for (uint32_t id = 1; id <= 3; ++id)
            EXPECT_EQ(Load(*con, id), RecordPayload(id, 1, 200)) << id;
    };
    // From nothing written up to the overlay's whole initial size less one.
    for (const uint64_t limit :
        {uint64_t{0}, uint64_t{100}, uint64_t{kDatPrologueSize}, uint64_t{kDatPrologueSize} + 1,
            uint64_t{4096}, uint64_t{CompoundDiskController::kDefaultInitialSize} - 1}) {
        SCOPED_TRACE(::testing::Message() << "files limited to " << limit << " bytes");
        const int status = RunWithFileSizeLimit(limit, [&] {
            int32_t error = 0;
            auto con = OpenCompound(Folder(), "x.dat", kCreate, &error);
            return con ? 1 : error == kDiskOk ? 2 : 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(Exists(overlay)) << "a failed creation left the overlay";
        EXPECT_FALSE(Exists(overlay + ".new"));
        EXPECT_TRUE(ReadAll(dir.File("x.dat")) == dat);
        expectReads(kOpenWritable | kDatOpenReadOnly);
        {
            auto con = OpenCompound(Folder(), "x.dat", kCreate);
            ASSERT_NE(con, nullptr) << log.Text();
            EXPECT_TRUE(con->HasOverlay());
        }
        expectReads(kOpenWritable);
        ASSERT_TRUE(std::filesystem::remove(overlay));
    }
    {
        auto con = OpenCompound(Folder(), "x.dat", kCreate);
        ASSERT_NE(con, nullptr);
        ASSERT_TRUE(Save(*con, 9, RecordPayload(9, 1, 100)));
    }
    const Bytes whole = ReadAll(overlay);
    for (const size_t length : {size_t{0}, size_t{100}, size_t{kDatPrologueSize} - 1}) {
        SCOPED_TRACE(::testing::Message() << "an overlay cut to " << length << " bytes");
        WriteAll(overlay, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        auto readOnly = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenReadOnly);
        ASSERT_NE(readOnly, nullptr) << log.Text();
        EXPECT_FALSE(readOnly->HasOverlay());
        EXPECT_EQ(Load(*readOnly, 1), RecordPayload(1, 1, 200));
        readOnly.reset();
        const std::string settings = "[datafiles]\ncreateOverlay=1\n";
        WriteAll(dir.File("gamedata.ini"), Bytes(settings.begin(), settings.end()));
        DatSet set;
        ASSERT_TRUE(set.Open(CoreWString(std::u16string_view(U16(Folder()))), false, "x.dat"));
        HRESULT setError = E_FAIL;
        std::unique_ptr<CompoundDiskController> opened = set.OpenNext(setError);
        ASSERT_NE(opened, nullptr) << log.Text();
        EXPECT_EQ(setError, S_OK);
        EXPECT_FALSE(opened->IsReadOnly());
        EXPECT_TRUE(opened->HasOverlay());
        EXPECT_EQ(Load(*opened, 1), RecordPayload(1, 1, 200));
        EXPECT_TRUE(opened->CloseFile());
        std::filesystem::remove(dir.File("gamedata.ini"));
        EXPECT_GE(ReadAll(overlay).size(), uint64_t{CompoundDiskController::kDefaultInitialSize});
        EXPECT_EQ(CheckFiles(Folder(), {"x.dat.ovl", "x.dat"}), "");
    }
}

TEST_F(Compound, SingleFileModeUsesTheDatAlone)
{
    BuildArchive(Folder(), "x", 2, NumberedGuid(7));
    const Bytes aux = ReadAll(dir.File(AuxName(1)));
    auto con = OpenCompound(Folder(), "x.dat", kOpenWritable | kDatOpenSingleFile | kDatOpenCreateOverlay);
    ASSERT_NE(con, nullptr) << log.Text();
    EXPECT_EQ(con->GetExtentCount(), 1u);
    EXPECT_FALSE(con->HasOverlay());
    EXPECT_FALSE(Load(*con, 101).has_value());
    EXPECT_EQ(MemberIds(*con).count(101), 0u);
    EXPECT_EQ(MemberIds(*con).count(kExtentStampId), 1u) << "extent 0's own listing";
    ASSERT_TRUE(Save(*con, 101, RecordPayload(101, 3, 20), 3));
    EXPECT_EQ(con->GetDataExtent(101), 0);
    EXPECT_TRUE(con->PurgeData(1, 0));
    EXPECT_TRUE(con->VerifyIndex());
    con.reset();
    EXPECT_EQ(ReadAll(dir.File(AuxName(1))), aux);
    EXPECT_FALSE(Exists(dir.File("x.dat.ovl")));
    EXPECT_EQ(StampOf(Folder(), "x.dat"), Stamp(7, 0, 2)) << "no set GUID is renewed";
    EXPECT_EQ(CheckFiles(Folder(), {"x.dat"}), "");
}

} // namespace
