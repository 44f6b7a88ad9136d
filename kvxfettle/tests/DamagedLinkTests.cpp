// A damaged link is never a place to write. A chain link or a fragment
// descriptor that points past the file's end, into another record or into
// free space (the free-map block, a free block) is damage: a record whose
// pieces cannot be walked, or overlap another's, makes the writable opening
// refuse the dat (it opens read-only); a record that fits its first piece
// and yet names another (a link the opening does not read) is refused when
// a save or a purge would free it. The launch the table plays is the one
// that lost records: a save that grows the file (its new space lies where a
// link past the old end points), then a replace or a purge of the damaged
// record, then new saves that take whatever that freed. Through the dat set
// (version 111 files are converted there) and through a plain writable
// opening (version 111 stays 111). Oracle: every record reported saved
// (save, forced flush and close all true) reads back whole, every other
// record reads as it did before, or the opening or the save is refused.

#include "CompoundTestUtil.h"
#include "DirectoryTestUtil.h"
#include "LogCapture.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatSet.h"

#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace damaged_links {

constexpr uint32_t kH = kDatHeaderOffset;
constexpr uint32_t kRecords = 9; // ids 1..9, 200 bytes; 2, 4 and 6 deleted
constexpr uint32_t kSingle = 3; // a record in one block or fragment
constexpr uint32_t kChained = 20; // a record of two pieces
constexpr uint32_t kGrown = 30; // the save that grows the file
// More than the free room the build leaves (a few hundred bytes): it grows
// the file by 1 MiB and lies at the old end.
constexpr uint32_t kGrownLength = 0x8000;

uint32_t Word(const Bytes& file, uint32_t at)
{
    return LoadLE32(file.data() + at);
}
void SetWord(Bytes& file, uint32_t at, uint32_t value)
{
    StoreLE32(file.data() + at, value);
}

// x.dat of `version` (block size 64 for 111): records 1..9 of 200 bytes,
// 2, 4 and 6 deleted, an iteration record, and record 20 in two pieces: the
// rest of the free space (about 150 KiB) as its first block or fragment,
// and 108 bytes cut from a deleted record's old block (a chain's second
// block, or fragment 1). So the file keeps a few hundred bytes free, and
// any save grows it by 1 MiB. Built on the block file (the controller keeps
// room that would give record 20 one piece); the iteration record by a
// writable opening, while the file still has room for it.
void BuildDat(const std::string& folder, uint32_t version)
{
    {
        DirDat d{folder + "/x.dat"};
        ASSERT_EQ(d.Create(version, version == 111 ? 64 : 0, 0x30000), kDiskOk);
        for (uint32_t id = 1; id <= kRecords; ++id)
            ASSERT_EQ(d.Insert(id, RecordPayload(id, 1, 200)), kDiskOk);
        for (const uint32_t id : {2u, 4u, 6u})
            ASSERT_EQ(d.dir.DeleteRecord(id), kDiskOk);
        d.Close();
    }
    {
        auto con = OpenDat(folder, "x.dat", kDatOpenWritable | kDatOpenJournaled);
        ASSERT_NE(con, nullptr);
        const uint64_t size = con->GetFileSize();
        ASSERT_TRUE(con->WriteIterations());
        ASSERT_TRUE(con->Flush(true));
        ASSERT_EQ(con->GetFileSize(), size) << "the iteration record grew the file";
        ASSERT_TRUE(con->CloseFile());
    }
    {
        DirDat d{folder + "/x.dat"};
        ASSERT_EQ(d.Open(), kDiskOk);
        std::vector<BlockExtent> free;
        uint64_t total = 0;
        ASSERT_EQ(d.file().ListFreeBlocks(free, total), kDiskOk);
        const BlockExtent largest = *std::max_element(free.begin(), free.end(),
            [](const BlockExtent& a, const BlockExtent& b) { return a.size < b.size; });
        ASSERT_GT(largest.size, 0x10000u);
        ASSERT_EQ(d.Insert(kChained, RecordPayload(kChained, 1, largest.size - 8 + 100)), kDiskOk);
        d.Close();
    }
    const DatLayout layout = LayoutOf(folder);
    const DirEntry* chained = layout.Entry(kChained);
    ASSERT_NE(chained, nullptr);
    ASSERT_LT(chained->firstBlockSize, 8 + chained->length) << "record 20 is in one piece";
}

// Where a damage points.
enum class Target {
    PastTheEnd,
    AnotherRecord,
    FreeSpace
};

// The extent the damaged link names.
bool TargetOf(Target target, const Bytes& file, const DatLayout& layout, uint32_t version, BlockExtent& out)
{
    switch (target) {
    case Target::PastTheEnd:
        // Inside what the next growth adds, where the growing save goes.
        out = {4096, Word(file, kH + kDatHeaderFileSize) + 0x1000};
        return true;
    case Target::AnotherRecord: {
        const DirEntry& victim = *layout.Entry(7);
        out = {victim.firstBlockSize, victim.offset};
        return true;
    }
    case Target::FreeSpace:
        if (version >= 112) {
            out = {Word(file, kH + kDatHeaderFreeHeadSize), Word(file, kH + kDatHeaderFreeHead)};
            return out.offset != 0;
        }
        for (const BlockExtent& block : layout.free) {
            if (block.size >= 64 && block.size < 4096) {
                out = block;
                return true;
            }
        }
        return false;
    }
    return false;
}

// Makes `id`'s first block or fragment name `target` as its next piece:
// a version-111 chain's link, or a fragment list's descriptor (a record in
// one fragment gets k = 1, its last 8 bytes the descriptor).
bool DamageLink(Bytes& file, const DatLayout& layout, uint32_t version, uint32_t id, BlockExtent target)
{
    const DirEntry& e = *layout.Entry(id);
    const uint32_t first = e.offset;
    if (version == 111) {
        SetWord(file, first, target.size);
        SetWord(file, first + 4, target.offset);
        return true;
    }
    if (!e.IsFragmentList())
        return false;
    const uint32_t k = Word(file, first);
    const uint32_t descriptor = first + e.firstBlockSize - 8 * std::max(k, 1u);
    SetWord(file, first, std::max(k, 1u));
    SetWord(file, descriptor, target.size);
    SetWord(file, descriptor + 4, target.offset);
    return true;
}

struct Case {
    uint32_t version;
    uint32_t damaged; // kSingle or kChained
    Target target;
    bool purge; // else a replace
    bool throughSet; // else a plain writable opening (no conversion)
};

std::string Describe(const Case& c)
{
    static const char* const kTargets[] = {"past the end", "into another record", "into free space"};
    return "version " + std::to_string(c.version) + ", " +
        (c.damaged == kSingle ? "a one-piece record's " : "a two-piece record's ") +
        (c.version == 111 ? "chain link " : "fragment descriptor ") + kTargets[static_cast<int>(c.target)] +
        ", grow then " + (c.purge ? "purge" : "replace") + (c.throughSet ? ", dat set" : ", plain opening");
}

// One sound dat of each version, copied for each case.
struct Base {
    Bytes file;
    DatLayout layout;
};

// What a case's launch met: the opening refused (read-only), or the change
// of the damaged record refused.
struct Met {
    bool readOnly = false;
    bool changeRefused = false;
};

class DamagedLink : public ::testing::Test {
protected:
    ScratchDir dir;
    LogCapture log{dir};
    std::map<uint32_t, Base> bases;

    void SetUp() override
    {
        for (const uint32_t version : {111u, 112u}) {
            ScratchDir build;
            ASSERT_NO_FATAL_FAILURE(BuildDat(build.File(""), version));
            bases[version] = {ReadAll(build.File("x.dat")), LayoutOf(build.File(""))};
        }
    }

    // The launch: the growing save, the replace or purge of the damaged
    // record, new saves into what that freed; the ids reported saved.
    static std::map<uint32_t, Bytes> Launch(DiskCon& con, const Case& c, bool& damagedGone)
    {
        std::map<uint32_t, Bytes> reported;
        auto save = [&](uint32_t id, uint32_t length) {
            // Zeros after its first 1 KiB: a version-111 link into it reads
            // as the end of a chain there, so a free that follows one frees
            // one block of it and goes no further (what a record of zeros, a
            // common payload, left to the plain reading).
            Bytes payload = RecordPayload(id, 2, std::min(length, 1024u));
            payload.resize(length, 0);
            if (Save(con, id, payload, 2, kSaveStore))
                reported[id] = payload;
        };
        save(kGrown, kGrownLength);
        if (c.purge)
            damagedGone = con.PurgeData(c.damaged, 0);
        else
            save(c.damaged, 300);
        // Small ones take a freed piece where they fit it best (version
        // 112). A version-111 file takes the head of its free list first,
        // the rest of the growth, and puts a freed block at its end: there
        // the last one, larger than all free space, runs through every free
        // block, the last freed among them, before it reaches the growth.
        uint32_t id = 31;
        for (const uint32_t length : {100u, 200u, 1000u, 4000u, 10000u, 60000u, 200u, 100u})
            save(id++, length);
        if (c.version == 111 && !c.throughSet)
            save(id, 0x100000);
        const bool flushed = con.Flush(true);
        if (!con.CloseFile() || !flushed) {
            reported.clear();
            damagedGone = false;
        }
        return reported;
    }

    // The damaged `file` as x.dat of an installation of its own, launched
    // as `c` says; the oracle on a read-only opening after it.
    void Run(const Bytes& file, const Case& c, const std::string& what, Met& met)
    {
        ScratchDir install;
        const std::string folder = install.File("");
        WriteAll(folder + "/x.dat", file);
        const std::map<uint32_t, Bytes> before = ReadRecords(folder, kChained);
        std::map<uint32_t, Bytes> saved;
        bool damagedGone = false;
        met = Met{};
        if (c.throughSet) {
            DatSet set;
            ASSERT_TRUE(set.Open(CoreWString(std::u16string_view(U16(folder))), false, "x.dat"));
            HRESULT error = E_FAIL;
            auto con = set.OpenNext(error);
            ASSERT_NE(con, nullptr) << log.Text();
            met.readOnly = con->IsReadOnly();
            saved = Launch(*con, c, damagedGone);
        } else {
            auto con = NewController();
            DiskConParams p = DatParams(folder, "x.dat", kDatOpenWritable | kDatOpenJournaled, -1);
            int32_t error = 0;
            if (con->InitFile(p, &error))
                saved = Launch(*con, c, damagedGone);
            else
                met.readOnly = true;
        }
        met.changeRefused = !met.readOnly && !damagedGone && !saved.count(c.damaged);
        std::printf("[%s] %s, saved %zu%s\n", what.c_str(),
            met.readOnly ? "opened read-only" : "opened writable", saved.size(),
            met.readOnly ? ""
                         : (met.changeRefused ? ", its change refused" : ", the damaged record changed"));
        log.Clear();
        auto reader = OpenDat(folder, "x.dat", kDatOpenReadOnly | kDatOpenJournaled);
        ASSERT_NE(reader, nullptr) << log.Text();
        for (const auto& [id, payload] : before) {
            if (saved.count(id) || (id == c.damaged && damagedGone))
                continue;
            EXPECT_EQ(Load(*reader, id), payload) << "record " << id << ", not saved, changed";
        }
        for (const auto& [id, payload] : saved)
            EXPECT_EQ(Load(*reader, id), payload)
                << "record " << id << ", reported saved, does not read back";
        if (damagedGone) {
            EXPECT_EQ(Load(*reader, c.damaged), std::nullopt) << "the purged record is still there";
        }
    }
};

TEST_F(DamagedLink, AReplaceOrPurgeAfterGrowthNeverWritesOverLiveData)
{
    std::vector<Case> cases;
    for (const uint32_t version : {111u, 112u})
        for (const uint32_t damaged : {kSingle, kChained})
            for (const Target target : {Target::PastTheEnd, Target::AnotherRecord, Target::FreeSpace})
                for (const bool purge : {false, true})
                    for (const bool throughSet : {true, false})
                        cases.push_back({version, damaged, target, purge, throughSet});
    int refusedOpenings = 0;
    int refusedChanges = 0;
    for (const Case& c : cases) {
        const std::string what = Describe(c);
        SCOPED_TRACE(what);
        const Base& base = bases.at(c.version);
        Bytes file = base.file;
        BlockExtent target;
        ASSERT_TRUE(TargetOf(c.target, file, base.layout, c.version, target)) << "no target";
        ASSERT_TRUE(DamageLink(file, base.layout, c.version, c.damaged, target))
            << "the damage does not apply";
        Met met;
        ASSERT_NO_FATAL_FAILURE(Run(file, c, what, met));
        refusedOpenings += met.readOnly ? 1 : 0;
        refusedChanges += met.changeRefused ? 1 : 0;
    }
    // The table reaches both refusals.
    EXPECT_GT(refusedOpenings, 0);
    EXPECT_GT(refusedChanges, 0);
}

// The words of every record's pieces (a chain block's link, a fragment
// list's head and descriptors), each set to a value drawn from a seeded
// random source: past the end (where the growth goes), near another
// record's or a free block's offset, a small number, any 32-bit value; then
// the launch of the table, with the same oracle. A sample of
// KVXFETTLE_DAMAGED_LINK_WORDS (24) in CI from KVXFETTLE_DAMAGED_LINK_SEED
// (printed); KVXFETTLE_DAMAGED_LINK_FULL=1 sets every word to one value of
// each kind, with each follow-up.
TEST_F(DamagedLink, ASeededSampleOfDamagedRecordPieceWordsNeverWritesOverLiveData)
{
    struct Word {
        uint32_t version;
        uint32_t owner; // the record whose piece holds it
        uint32_t at;
    };
    std::vector<Word> words;
    for (const auto& [version, base] : bases) {
        for (const DirEntry& e : base.layout.entries) {
            if (e.dataId > kChained || e.offset == 0)
                continue;
            words.push_back({version, e.dataId, e.offset});
            words.push_back({version, e.dataId, e.offset + 4});
            if (e.dataId != kChained)
                continue;
            // Its second piece's header (version 111) or its descriptor.
            const uint32_t second = version == 111 ? damaged_links::Word(base.file, e.offset + 4)
                                                   : e.offset + e.firstBlockSize - 8;
            words.push_back({version, e.dataId, second});
            words.push_back({version, e.dataId, second + 4});
        }
    }
    ASSERT_GE(words.size(), 28u);
    constexpr int kKinds = 5;
    auto valueOf = [&](std::mt19937& random, const Word& w, int kind) -> uint32_t {
        const Base& base = bases.at(w.version);
        const uint32_t end = damaged_links::Word(base.file, kH + kDatHeaderFileSize);
        const auto delta = [&] { return static_cast<uint32_t>(4 * (random() % 33)) - 64; };
        switch (kind) {
        case 0: return end + static_cast<uint32_t>(random() % kGrownLength); // where the growth save goes
        case 1: return base.layout.entries[random() % base.layout.entries.size()].offset + delta();
        case 2:
            return base.layout.free.empty()
                ? end
                : base.layout.free[random() % base.layout.free.size()].offset + delta();
        case 3: return static_cast<uint32_t>(random() % 65);
        default: return static_cast<uint32_t>(random());
        }
    };
    const char* seedText = std::getenv("KVXFETTLE_DAMAGED_LINK_SEED");
    const uint32_t seed = seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 0)) : 0x11A4B;
    const char* countText = std::getenv("KVXFETTLE_DAMAGED_LINK_WORDS");
    const bool full = std::getenv("KVXFETTLE_DAMAGED_LINK_FULL") != nullptr;
    const size_t count = full ? words.size() * kKinds * 4
        : countText           ? std::strtoul(countText, nullptr, 0)
                              : 24;
    std::printf("damaged record-piece words: seed 0x%X, %zu cases of %zu words\n", seed, count, words.size());
    std::mt19937 random(seed);
    for (size_t i = 0; i < count; ++i) {
        const Word& w = words[full ? i / (kKinds * 4) : random() % words.size()];
        const int kind = full ? static_cast<int>(i / 4 % kKinds) : static_cast<int>(random() % kKinds);
        const Case c{w.version, w.owner, Target::PastTheEnd, full ? (i % 2) != 0 : (random() % 2) != 0,
            full ? (i / 2 % 2) != 0 : (random() % 2) != 0};
        Bytes file = bases.at(w.version).file;
        const uint32_t value = valueOf(random, w, kind);
        SetWord(file, w.at, value);
        char what[160];
        std::snprintf(what, sizeof what, "version %u, record %u's word at %u = 0x%08X, %s, %s", w.version,
            w.owner, w.at, value, c.purge ? "purge" : "replace", c.throughSet ? "dat set" : "plain opening");
        SCOPED_TRACE(what);
        Met met;
        ASSERT_NO_FATAL_FAILURE(Run(file, c, what, met));
    }
}

} // namespace damaged_links
