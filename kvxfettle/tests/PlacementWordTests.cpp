// Damaged placement words beyond a root or a free extent over live data:
// free blocks that overlap each other or loop, a directory entry naming
// another record's block or the free-map block, a child place naming free
// space, an entry or a free extent near 4 GiB, a file size word near 4 GiB
// on a sparse file of that size. Each is driven through the dat set with an
// update of an old record and new ones: every record reported saved (save,
// forced flush and close all true) reads back whole and every other record
// reads as it did before the saves, or the dat opens read-only / the save is
// refused.
//
// And the cost of the writable opening's placement check: a directory of
// a few thousand entries whose records share one long chain must not make
// the opening walk that chain once per entry.

#include "CompoundTestUtil.h"
#include "LogCapture.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatSet.h"
#include "kvxfettle/DirNode.h"

#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace placement_words {

constexpr uint32_t kH = kDatHeaderOffset;

uint32_t Word(const Bytes& file, uint32_t at)
{
    return LoadLE32(file.data() + at);
}
void SetWord(Bytes& file, uint32_t at, uint32_t value)
{
    StoreLE32(file.data() + at, value);
}

// Where the stored entry of `e` lies in the file: its id, offset and length
// words side by side; 0 when not found once.
uint32_t StoredEntryAt(const Bytes& file, const DirEntry& e)
{
    uint32_t found = 0;
    int hits = 0;
    for (uint32_t at = kDatDataStart; at + 32 <= file.size(); ++at) {
        if (Word(file, at + 4) == e.dataId && Word(file, at + 8) == e.offset &&
            Word(file, at + 12) == e.length) {
            found = at;
            ++hits;
        }
    }
    return hits == 1 ? found : 0;
}

// x.dat of `version` with records 1..count of 200 bytes and record 5 purged
// (a small free block between live records), and a large free tail.
void BuildDat(const std::string& folder, int32_t version, uint32_t count)
{
    std::vector<std::pair<uint32_t, uint32_t>> records;
    for (uint32_t id = 1; id <= count; ++id)
        records.emplace_back(id, 200);
    BuildFiles(folder, {{"x.dat", std::nullopt, records, version}});
    auto con = OpenDat(folder, "x.dat", kDatOpenWritable | kDatOpenJournaled);
    ASSERT_NE(con, nullptr);
    ASSERT_TRUE(con->PurgeData(5, 0));
    ASSERT_TRUE(con->CloseFile());
}

// ---- damages: each edits the file's bytes, false when it cannot apply ----

using Damage = std::function<bool(Bytes&, const DatLayout&)>;

// Version 111: the free list replaced by two 8 KiB blocks of the largest
// free block that overlap by 4 KiB (A at its start, B 4 KiB on), the totals
// as the list says (the rest of the block is left out). Both lie in free
// space, and together they are smaller than the data area.
bool OverlappingFreeBlocks(Bytes& file, const DatLayout& layout)
{
    const auto largest = std::max_element(layout.free.begin(), layout.free.end(),
        [](const BlockExtent& a, const BlockExtent& b) { return a.size < b.size; });
    if (largest == layout.free.end() || largest->size < 32768)
        return false;
    const uint32_t a = largest->offset;
    SetWord(file, a, 8192);
    SetWord(file, a + 4, (a + 4096) | kFreeMark);
    SetWord(file, a + 4096, 0);
    SetWord(file, a + 4096 + 4, kFreeMark);
    SetWord(file, kH + kDatHeaderFreeHead, a);
    SetWord(file, kH + kDatHeaderFreeHeadSize, 8192);
    SetWord(file, kH + kDatHeaderFreeTail, a + 4096);
    SetWord(file, kH + kDatHeaderFreeCount, 2);
    SetWord(file, kH + kDatHeaderFreeBytes, 2 * (8192 - 8));
    return true;
}

// Version 111: the first two free blocks name each other (a loop).
bool FreeListLoop(Bytes& file, const DatLayout& layout)
{
    if (layout.free.size() < 2)
        return false;
    const BlockExtent a = layout.free[0];
    const BlockExtent b = layout.free[1];
    SetWord(file, a.offset, b.size);
    SetWord(file, a.offset + 4, b.offset | kFreeMark);
    SetWord(file, b.offset, a.size);
    SetWord(file, b.offset + 4, a.offset | kFreeMark);
    SetWord(file, kH + kDatHeaderFreeHead, a.offset);
    SetWord(file, kH + kDatHeaderFreeHeadSize, a.size);
    return true;
}

// Version 112: the small free extent moved 8 bytes into the large one, the
// totals those of the two merged (what the map loads to).
bool OverlappingFreeExtents(Bytes& file, const DatLayout& layout)
{
    if (layout.free.size() != 2)
        return false;
    const BlockExtent small = layout.free[0].size < layout.free[1].size ? layout.free[0] : layout.free[1];
    const BlockExtent large = layout.free[0].size < layout.free[1].size ? layout.free[1] : layout.free[0];
    if (!MoveFreeExtent(file, small.size, large.offset + 8))
        return false;
    SetWord(file, kH + kDatHeaderFreeCount, 1);
    SetWord(file, kH + kDatHeaderFreeBytes, large.size - 8);
    return true;
}

// Record 3's entry names record 7's block (both 200 bytes).
bool EntryOverAnotherRecord(Bytes& file, const DatLayout& layout)
{
    const DirEntry* victim = layout.Entry(7);
    const DirEntry* damaged = layout.Entry(3);
    if (!victim || !damaged)
        return false;
    const uint32_t at = StoredEntryAt(file, *damaged);
    if (at == 0)
        return false;
    SetWord(file, at + 8, victim->offset);
    SetWord(file, at + 24, victim->firstBlockSize);
    return true;
}

// Version 112: record 3's entry names the free-map block.
bool EntryOverTheFreeMap(Bytes& file, const DatLayout& layout)
{
    const DirEntry* damaged = layout.Entry(3);
    const uint32_t map = Word(file, kH + kDatHeaderFreeHead);
    const uint32_t mapSize = Word(file, kH + kDatHeaderFreeHeadSize);
    if (!damaged || map == 0 || mapSize < damaged->length + 8)
        return false;
    const uint32_t at = StoredEntryAt(file, *damaged);
    if (at == 0)
        return false;
    SetWord(file, at + 8, map);
    SetWord(file, at + 24, mapSize);
    return true;
}

// A child place of the root (its second) names the small free block; the
// subtree it named cannot be reached.
bool ChildIntoFreeSpace(Bytes& file, const DatLayout& layout)
{
    const uint32_t root = Word(file, kH + kDatHeaderRootOffset);
    const uint32_t body = root + kDatBlockHeaderSize;
    if (layout.free.empty() || body + DirNode::kBodySize > file.size())
        return false;
    const uint32_t count = Word(file, body + DirNode::kCountOffset);
    if (count == 0 || count >= DirNode::kMaxEntries || Word(file, body + 8 + 4) == 0)
        return false;
    const BlockExtent small = *std::min_element(layout.free.begin(), layout.free.end(),
        [](const BlockExtent& a, const BlockExtent& b) { return a.size < b.size; });
    SetWord(file, body + 8, small.size);
    SetWord(file, body + 8 + 4, small.offset);
    return true;
}

// Record 3's entry names a block 4 KiB below 4 GiB, far past the file.
bool EntryNearFourGiB(Bytes& file, const DatLayout& layout)
{
    const DirEntry* damaged = layout.Entry(3);
    const uint32_t at = damaged ? StoredEntryAt(file, *damaged) : 0;
    if (at == 0)
        return false;
    SetWord(file, at + 8, 0xFFFFF000u);
    return true;
}

// Version 112: the small free extent moved 4 KiB below 4 GiB, the totals
// unchanged.
bool FreeExtentNearFourGiB(Bytes& file, const DatLayout& layout)
{
    const BlockExtent small = *std::min_element(layout.free.begin(), layout.free.end(),
        [](const BlockExtent& a, const BlockExtent& b) { return a.size < b.size; });
    return MoveFreeExtent(file, small.size, 0xFFFFF000u);
}

// The file made sparse to 16 MiB below 4 GiB, its size word saying so (the
// bytes past the old end are neither free nor held).
bool SparseNearFourGiB(Bytes& file, const DatLayout&)
{
    SetWord(file, kH + kDatHeaderFileSize, 0xFF000000u);
    return true;
}

class PlacementWord : public ::testing::Test {
protected:
    ScratchDir dir;
    LogCapture log{dir};
};

// The oracle of the table: the dat set opens the damaged dat; an update of
// record 3 and new records 20 (3,000 bytes) and 21 (256 KiB) are saved;
// then every record reported saved reads back and every other record reads
// as it did after the damage. Two small new records (150 and 190 bytes)
// take what a 200-byte record frees; one of 10,000 bytes needs two blocks.
TEST_F(PlacementWord, EveryRecordSavedReadsBackAndEveryOtherReadsAsBefore)
{
    struct Case {
        const char* what;
        int32_t version;
        uint32_t records;
        Damage damage;
        uint64_t sparseSize = 0;
    };
    const Case cases[] = {
        {"version 111, two free blocks that overlap", 111, 9, OverlappingFreeBlocks},
        {"version 111, a free list that loops", 111, 9, FreeListLoop},
        {"version 112, two free extents that overlap", 112, 9, OverlappingFreeExtents},
        {"version 111, an entry naming another record's block", 111, 9, EntryOverAnotherRecord},
        {"version 112, an entry naming another record's block", 112, 9, EntryOverAnotherRecord},
        {"version 112, an entry naming the free-map block", 112, 9, EntryOverTheFreeMap},
        {"version 111, a child place naming a free block", 111, 130, ChildIntoFreeSpace},
        {"version 112, a child place naming a free block", 112, 130, ChildIntoFreeSpace},
        {"version 111, an entry near 4 GiB", 111, 9, EntryNearFourGiB},
        {"version 112, an entry near 4 GiB", 112, 9, EntryNearFourGiB},
        {"version 112, a free extent near 4 GiB", 112, 9, FreeExtentNearFourGiB},
        {"version 111, a file size near 4 GiB, sparse", 111, 9, SparseNearFourGiB, 0xFF000000u},
        {"version 112, a file size near 4 GiB, sparse", 112, 9, SparseNearFourGiB, 0xFF000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir install;
        const std::string folder = install.File("");
        const std::string path = folder + "/x.dat";
        BuildDat(folder, c.version, c.records);
        {
            Bytes file = ReadAll(path);
            ASSERT_TRUE(c.damage(file, LayoutOf(folder))) << "the damage does not apply";
            WriteAll(path, file);
            if (c.sparseSize != 0) {
                ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.sparseSize)), 0);
            }
        }
        const std::map<uint32_t, Bytes> before = ReadRecords(folder, c.records);
        std::map<uint32_t, Bytes> saved;
        bool readOnly = false;
        {
            DatSet set;
            ASSERT_TRUE(set.Open(CoreWString(std::u16string_view(U16(folder))), false, "x.dat"));
            HRESULT error = E_FAIL;
            auto con = set.OpenNext(error);
            ASSERT_NE(con, nullptr) << log.Text();
            readOnly = con->IsReadOnly();
            std::map<uint32_t, Bytes> reported;
            for (const auto& [id, length] : {std::pair<uint32_t, uint32_t>{3, 200}, {22, 150}, {23, 190},
                     {24, 10000}, {20, 3000}, {21, 256 * 1024}}) {
                const Bytes payload = RecordPayload(id, 2, length);
                if (Save(*con, id, payload, 2))
                    reported[id] = payload;
            }
            const bool flushed = con->Flush(true);
            if (con->CloseFile() && flushed)
                saved = reported;
        }
        log.Clear();
        std::printf(
            "[%s] opened %s, saved %zu of 6\n", c.what, readOnly ? "read-only" : "writable", saved.size());
        auto reader = OpenDat(folder, "x.dat", kDatOpenReadOnly | kDatOpenJournaled);
        ASSERT_NE(reader, nullptr) << log.Text();
        for (const auto& [id, payload] : before) {
            if (!saved.count(id)) {
                EXPECT_EQ(Load(*reader, id), payload) << "record " << id << ", not saved, changed";
            }
        }
        for (const auto& [id, payload] : saved)
            EXPECT_EQ(Load(*reader, id), payload)
                << "record " << id << ", reported saved, does not read back";
    }
}

// The placement check reads, for each entry whose record does not fit its
// first block, the links of the rest of its chain. Entries that all name
// one long chain (2,000 entries, one 2 MiB record in 64-byte blocks: 32,768
// links) make it read every link once per entry: 65 million reads for a
// directory of 2,000 entries. The writable opening must cost what the
// directory costs: here at most a few times a read-only opening plus one
// walk of the file's chains.
TEST_F(PlacementWord, AWritableOpeningCostsWhatTheDirectoryCosts)
{
    constexpr uint32_t kEntries = 2000;
    ScratchDir install;
    const std::string folder = install.File("");
    {
        // Version 111, block size 64: a 2 MiB record is a chain of 64-byte
        // blocks once the free space it is written to is cut to that size.
        auto con = CreateDat(folder, "x.dat", 111, 64, kDatOpenJournaled);
        ASSERT_NE(con, nullptr);
        for (uint32_t id = 1; id <= kEntries; ++id)
            ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, 16), 1));
        ASSERT_TRUE(con->Flush(true));
        ASSERT_TRUE(con->CloseFile());
    }
    // The long chain: 32,768 blocks of 64 bytes laid at the file's end,
    // each naming the next; every entry names its start with a length of
    // 2 MiB (within the data area).
    const std::string path = folder + "/x.dat";
    Bytes file = ReadAll(path);
    const DatLayout layout = LayoutOf(folder);
    ASSERT_GE(layout.entries.size(), kEntries);
    constexpr uint32_t kBlocks = 32768;
    const uint32_t start = static_cast<uint32_t>(file.size());
    file.resize(file.size() + uint64_t{kBlocks} * 64, 0x5A);
    for (uint32_t i = 0; i < kBlocks; ++i) {
        const uint32_t at = start + 64 * i;
        SetWord(file, at, i + 1 < kBlocks ? 64 : 0);
        SetWord(file, at + 4, i + 1 < kBlocks ? at + 64 : 0);
    }
    SetWord(file, kH + kDatHeaderFileSize, static_cast<uint32_t>(file.size()));
    uint32_t patched = 0;
    for (const DirEntry& e : layout.entries) {
        if (e.dataId > kEntries)
            continue; // a reserved record
        const uint32_t at = StoredEntryAt(file, e);
        if (at == 0)
            continue;
        SetWord(file, at + 8, start);
        SetWord(file, at + 12, 2u << 20);
        SetWord(file, at + 24, 64);
        ++patched;
    }
    ASSERT_GT(patched, kEntries / 2);
    WriteAll(path, file);

    auto timeOpening = [&](uint32_t flags) {
        const auto begin = std::chrono::steady_clock::now();
        auto con = NewController();
        DiskConParams p = DatParams(folder, "x.dat", flags | kDatOpenJournaled, -1);
        int32_t error = 0;
        const bool opened = con->InitFile(p, &error);
        if (opened)
            (void)con->CloseFile();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    const double readOnly = timeOpening(kDatOpenReadOnly);
    // Bounded: a child that takes longer than this is stopped
    // (KVXFETTLE_OPENING_LIMIT seconds sets it, to measure the whole cost).
    const char* limitText = std::getenv("KVXFETTLE_OPENING_LIMIT");
    const double kLimit = limitText ? std::atof(limitText) : 20.0;
    const auto begin = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(static_cast<unsigned>(kLimit));
        (void)timeOpening(kDatOpenWritable);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const double writable = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("opening read-only %.3f s, writable %.3f s%s\n", readOnly, writable,
        WIFSIGNALED(status) ? " (stopped at the limit)" : "");
    EXPECT_TRUE(WIFEXITED(status)) << "the writable opening ran past " << kLimit << " s";
    // The pairwise walk took 128 s; one walk takes well under a second,
    // 2.5 s under AddressSanitizer on a machine running three other builds.
    EXPECT_LT(writable, 10.0 + 20 * readOnly);
}

} // namespace placement_words
