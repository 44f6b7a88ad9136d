// Every word a write follows, damaged: the header's (free head and tail,
// counts, totals, root, file size), every directory node's child places,
// count and entry words (offset, length, first-piece size, flags), every
// record's link or fragment head and descriptors, every free block's link
// (version 111) or free-map pair (version 112). A worn dat (records freed
// and written again, some of them in several pieces) with one such word set
// to a value past the end (where the next growth goes), near another
// record or free block, near its own value, a flipped bit, small or any;
// then two launches, each of which grows the file, replaces and purges
// records of one and of several pieces (the owner of the damaged word among
// them) and saves new ones into what that freed; the second launch works on
// what the first left (a version-111 file converted by the dat set). Through
// the dat set and through a plain writable opening. Oracle: every record
// reported saved (save, forced flush and close all true) reads back whole,
// a purge reported done leaves no record, every other record that read
// before reads the same, and a dat that opened read-only before still does.
// A seeded sample in CI (KVXFETTLE_STRUCTURE_WORD_SEED replays one,
// KVXFETTLE_STRUCTURE_WORD_CASES sets how many); KVXFETTLE_STRUCTURE_WORD_FULL=1
// runs every word with every kind of value.

#include "CompoundTestUtil.h"
#include "DirectoryTestUtil.h"
#include "LogCapture.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatSet.h"
#include "kvxfettle/DirNode.h"

#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace structure_words {

constexpr uint32_t kH = kDatHeaderOffset;
constexpr uint32_t kLastId = 400;

// A worn x.dat of `version`: ids 1..130 of 100 to 500 bytes, every third
// purged, the iteration record, then ids 201 and 202 written longer than any
// free block (in several pieces: a chain through the free list, or a
// fragment list), so that a few hundred bytes stay free and any save of
// some size grows the file.
void BuildWorn(const std::string& folder, uint32_t version)
{
    {
        DirDat d{folder + "/x.dat"};
        ASSERT_EQ(d.Create(version, version == 111 ? 64 : 0, 0x20000), kDiskOk);
        for (uint32_t id = 1; id <= 130; ++id)
            ASSERT_EQ(d.Insert(id, RecordPayload(id, 1, 100 + id * 37 % 400)), kDiskOk);
        for (uint32_t id = 3; id <= 130; id += 3)
            ASSERT_EQ(d.dir.DeleteRecord(id), kDiskOk);
        // Record 190 takes the free tail but 2 KiB.
        const uint32_t largest = d.LargestFreeBlock();
        ASSERT_GT(largest, 4096u);
        ASSERT_EQ(d.Insert(190, RecordPayload(190, 1, largest - 8 - 2048)), kDiskOk);
        d.Close();
    }
    {
        auto con = OpenDat(folder, "x.dat", kDatOpenWritable | kDatOpenJournaled);
        ASSERT_NE(con, nullptr);
        ASSERT_TRUE(con->WriteIterations());
        ASSERT_TRUE(con->Flush(true));
        ASSERT_TRUE(con->CloseFile());
    }
    for (const uint32_t id : {201u, 202u}) {
        DirDat d{folder + "/x.dat"};
        ASSERT_EQ(d.Open(), kDiskOk);
        uint64_t total = 0;
        const uint32_t largest = d.LargestFreeBlock(&total);
        const uint32_t length =
            static_cast<uint32_t>(std::min<uint64_t>(largest - 8 + 600, total > 2048 ? total - 2048 : 0));
        ASSERT_GT(length, largest) << "not enough free space for a record of several pieces";
        ASSERT_EQ(d.Insert(id, RecordPayload(id, 1, length)), kDiskOk);
        d.Close();
    }
}

struct Base {
    Bytes file;
    DatLayout layout;
    std::vector<uint32_t> single; // ids of records in one piece
    std::vector<uint32_t> several; // ids of records in several pieces
    struct Place {
        uint32_t at;
        uint32_t owner; // the record it belongs to, 0 for none
        const char* what;
    };
    std::vector<Place> words;
};

// The words a write follows, each with the record it belongs to (0: none).
void ListWords(const std::string& folder, uint32_t version, Base& base)
{
    for (uint32_t at = kH; at < kH + kDatHeaderSize; at += 4) {
        const uint32_t field = at - kH;
        // Identity, stamps, versions and the journal marker decide whether
        // the file opens at all; they place nothing.
        if (field == kDatHeaderMagic || field == kDatHeaderIdentityHigh || field == kDatHeaderIdentityLow ||
            field == kDatHeaderJournalMarker || field == kDatHeaderValue ||
            field == kDatHeaderEngineVersion || field == kDatHeaderGameVersion ||
            (field >= kDatHeaderStamp && field < kDatHeaderHeaderSize))
            continue;
        base.words.push_back({at, 0, "header"});
    }
    DirDat d{folder + "/x.dat"};
    ASSERT_EQ(d.Open(kDatOpenReadOnly), kDiskOk);
    std::vector<BlockPtr> nodes;
    std::vector<DirEntry> records;
    ASSERT_TRUE(d.dir.ListPlaces(nodes, records));
    for (const BlockPtr& node : nodes) {
        const uint32_t body = node.offset + kDatBlockHeaderSize;
        base.words.push_back({node.offset, 0, "node block header"});
        base.words.push_back({node.offset + 4, 0, "node block header"});
        const uint32_t count = Word(base.file, body + 496);
        base.words.push_back({body + 496, 0, "node count"});
        if (Word(base.file, body + 4) != 0) {
            for (uint32_t i = 0; i <= count; ++i) {
                base.words.push_back({body + 8 * i, 0, "child size"});
                base.words.push_back({body + 8 * i + 4, 0, "child offset"});
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t entry = body + 500 + 32 * i;
            uint32_t id = Word(base.file, entry + 4);
            if (id > kLastId)
                id = 0; // a reserved record: not changed by the launches
            static const char* const kFields[] = {
                "entry flags", "entry id", "entry offset", "entry length", "entry first-piece size"};
            int f = 0;
            for (const uint32_t field : {0u, 4u, 8u, 12u, 24u})
                base.words.push_back({entry + field, id, kFields[f++]});
        }
    }
    for (const DirEntry& e : records) {
        if (e.offset == 0)
            continue;
        std::vector<BlockExtent> pieces;
        ASSERT_EQ(d.file().ListRecordBlocks(e.Place(), pieces), kDiskOk);
        (pieces.size() > 1 ? base.several : base.single).push_back(e.dataId);
        if (e.IsFragmentList()) {
            const uint32_t owner = e.dataId <= kLastId ? e.dataId : 0;
            base.words.push_back({e.offset, owner, "fragment head"});
            base.words.push_back({e.offset + 4, owner, "fragment head"});
            for (uint32_t k = 1; k < pieces.size(); ++k) {
                const uint32_t descriptor =
                    e.offset + e.firstBlockSize - 8 * (static_cast<uint32_t>(pieces.size()) - k);
                base.words.push_back({descriptor, owner, "fragment descriptor size"});
                base.words.push_back({descriptor + 4, owner, "fragment descriptor offset"});
            }
        } else {
            const uint32_t owner = e.dataId <= kLastId ? e.dataId : 0;
            for (const BlockExtent& piece : pieces) {
                base.words.push_back({piece.offset, owner, "chain link size"});
                base.words.push_back({piece.offset + 4, owner, "chain link offset"});
            }
        }
    }
    std::vector<BlockExtent> free;
    uint64_t total = 0;
    ASSERT_EQ(d.file().ListFreeBlocks(free, total), kDiskOk);
    if (version == 111) {
        for (const BlockExtent& block : free) {
            base.words.push_back({block.offset, 0, "free link size"});
            base.words.push_back({block.offset + 4, 0, "free link offset"});
        }
    } else {
        const uint32_t head = Word(base.file, kH + kDatHeaderFreeHead);
        for (uint32_t i = 0; i < 2 * free.size() + 4; ++i)
            base.words.push_back({head + 4 * i, 0, "free map word"});
    }
    d.dir.ClearNodeCache();
    d.dat.holder.Discard();
}

enum class Way {
    DatSet,
    Plain
};

struct Op {
    bool purge;
    uint32_t id;
    uint32_t length;
};

// What a launch was told: the ids reported saved (with their payloads),
// purged, and those it tried to change and was refused.
struct Reported {
    std::map<uint32_t, Bytes> saved;
    std::set<uint32_t> purged;
    std::set<uint32_t> tried;
};

std::unique_ptr<SimpleDiskController> TryOpen(const std::string& folder, uint32_t flags)
{
    auto con = NewController();
    DiskConParams p = DatParams(folder, "x.dat", flags, DiskConParams::kAnyVersion);
    int32_t error = 0;
    if (!con->InitFile(p, &error))
        return nullptr;
    return con;
}

std::optional<std::map<uint32_t, Bytes>> ReadAllRecords(const std::string& folder)
{
    auto con = TryOpen(folder, kDatOpenReadOnly | kDatOpenJournaled);
    if (!con)
        return std::nullopt;
    std::map<uint32_t, Bytes> records;
    for (uint32_t id = 1; id <= kLastId; ++id) {
        if (const std::optional<Bytes> payload = Load(*con, id))
            records[id] = *payload;
    }
    (void)con->CloseFile();
    return records;
}

void Apply(DiskCon& con, const std::vector<Op>& ops, uint32_t round, Reported& reported)
{
    for (const Op& op : ops) {
        reported.tried.insert(op.id);
        if (op.purge) {
            if (con.PurgeData(op.id, 0))
                reported.purged.insert(op.id);
            continue;
        }
        // Zeros after the first KiB: a version-111 link into it reads as
        // the end of a chain.
        Bytes payload = RecordPayload(op.id, 10 + round, std::min(op.length, 1024u));
        payload.resize(op.length, 0);
        if (Save(con, op.id, payload, 2 + static_cast<int32_t>(round), kSaveStore))
            reported.saved[op.id] = payload;
    }
    const bool flushed = con.Flush(true);
    if (!con.CloseFile() || !flushed) {
        reported.saved.clear();
        reported.purged.clear();
    }
}

// One launch; false when the opening refused writing (the dat set fell
// back to read-only, or the plain opening failed).
bool Launch(
    const std::string& folder, Way way, const std::vector<Op>& ops, uint32_t round, Reported& reported)
{
    if (way == Way::DatSet) {
        DatSet set;
        if (!set.Open(CoreWString(std::u16string_view(U16(folder))), false, "x.dat"))
            return false;
        HRESULT error = E_FAIL;
        auto con = set.OpenNext(error);
        if (!con || con->IsReadOnly())
            return false;
        Apply(*con, ops, round, reported);
        return true;
    }
    auto con = TryOpen(folder, kDatOpenWritable | kDatOpenJournaled);
    if (!con)
        return false;
    Apply(*con, ops, round, reported);
    return true;
}

// The changes of the two launches: `owner` (the record whose word is
// damaged, 0 for none) replaced or purged with the others.
std::vector<Op> LaunchOps(const Base& base, uint32_t round, uint32_t owner, bool purgeOwner)
{
    std::vector<Op> ops;
    const uint32_t fresh = 300 + 20 * round;
    ops.push_back({false, fresh, round == 0 ? 0x8000u : 0x4000u}); // grows the file
    std::set<uint32_t> used;
    if (owner != 0) {
        ops.push_back({purgeOwner, owner, 300});
        used.insert(owner);
    }
    // The i-th id of `ids` not changed yet.
    const auto pick = [&](const std::vector<uint32_t>& ids, size_t i) -> uint32_t {
        for (size_t k = 0; k < ids.size(); ++k) {
            const uint32_t id = ids[(i + k) % ids.size()];
            if (used.insert(id).second)
                return id;
        }
        return 0;
    };
    const auto add = [&](bool purge, uint32_t id, uint32_t length) {
        if (id != 0)
            ops.push_back({purge, id, length});
    };
    add(false, pick(base.several, round), 700);
    add(true, pick(base.several, round + 1), 0);
    add(false, pick(base.single, 3 + 7 * round), 250);
    add(true, pick(base.single, 11 + 5 * round), 0);
    uint32_t id = fresh + 1;
    for (const uint32_t length : {100u, 200u, 1000u, 4000u, 10000u, 60000u, 200u, 100u})
        ops.push_back({false, id++, length});
    return ops;
}

class StructureWord : public ::testing::Test {
protected:
    ScratchDir dir;
    LogCapture log{dir};
    std::map<uint32_t, Base> bases;

    void SetUp() override
    {
        for (const uint32_t version : {111u, 112u}) {
            ScratchDir build;
            ASSERT_NO_FATAL_FAILURE(BuildWorn(build.File(""), version));
            Base& base = bases[version];
            base.file = ReadAll(build.File("x.dat"));
            base.layout = LayoutOf(build.File(""));
            ASSERT_NO_FATAL_FAILURE(ListWords(build.File(""), version, base));
            ASSERT_FALSE(base.several.empty());
        }
    }

    // The damaged file, two launches; the oracle after each.
    void Run(const Bytes& file, const Base& base, Way way, uint32_t owner, bool purgeOwner)
    {
        ScratchDir install;
        const std::string folder = install.File("");
        WriteAll(folder + "/x.dat", file);
        std::optional<std::map<uint32_t, Bytes>> before = ReadAllRecords(folder);
        for (uint32_t round = 0; round < 2; ++round) {
            SCOPED_TRACE("launch " + std::to_string(round + 1));
            Reported reported;
            const bool writable = Launch(
                folder, way, LaunchOps(base, round, round == 0 ? owner : 0, purgeOwner), round, reported);
            if (std::getenv("KVXFETTLE_STRUCTURE_WORD_LOG"))
                std::printf("%s\n", log.Text().c_str());
            log.Clear();
            const std::optional<std::map<uint32_t, Bytes>> after = ReadAllRecords(folder);
            if (before) {
                ASSERT_TRUE(after.has_value()) << "the dat no longer opens read-only";
            }
            if (!after)
                return;
            for (const auto& [id, payload] : reported.saved) {
                const auto found = after->find(id);
                EXPECT_TRUE(found != after->end() && found->second == payload)
                    << "record " << id << ", reported saved, does not read back: "
                    << (found == after->end() ? std::string("gone")
                                              : "read " + std::to_string(found->second.size()) +
                                   " bytes of " + std::to_string(payload.size()));
            }
            for (const uint32_t id : reported.purged)
                EXPECT_EQ(after->count(id), 0u) << "record " << id << ", reported purged, is there";
            if (before) {
                for (const auto& [id, payload] : *before) {
                    if (reported.tried.count(id))
                        continue;
                    const auto found = after->find(id);
                    EXPECT_TRUE(found != after->end() && found->second == payload)
                        << "record " << id << ", not changed, "
                        << (found == after->end() ? "gone" : "changed");
                }
            }
            if (::testing::Test::HasFailure())
                return;
            if (!writable)
                return;
            before = after;
        }
    }
};

TEST_F(StructureWord, EveryDamagedWordLeavesEveryRecordSavedOrAsItWas)
{
    struct Pick {
        uint32_t version;
        size_t word;
    };
    std::vector<Pick> picks;
    for (const auto& [version, base] : bases)
        for (size_t i = 0; i < base.words.size(); ++i)
            picks.push_back({version, i});
    constexpr int kKinds = 7;
    const char* seedText = std::getenv("KVXFETTLE_STRUCTURE_WORD_SEED");
    const uint32_t seed = seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 0)) : 0x5EED93u;
    const char* countText = std::getenv("KVXFETTLE_STRUCTURE_WORD_CASES");
    const bool full = std::getenv("KVXFETTLE_STRUCTURE_WORD_FULL") != nullptr;
    const size_t count = full ? picks.size() * kKinds * 2
        : countText           ? std::strtoul(countText, nullptr, 0)
                              : 24;
    const char* firstText = std::getenv("KVXFETTLE_STRUCTURE_WORD_FIRST");
    const size_t first = firstText ? std::strtoul(firstText, nullptr, 0) : 0;
    std::printf("structure words: seed 0x%X, %zu cases of %zu words\n", seed, count, picks.size());
    const bool keepGoing = std::getenv("KVXFETTLE_STRUCTURE_WORD_KEEP_GOING") != nullptr;
    std::mt19937 random(seed);
    for (size_t i = 0; i < first + count; ++i) {
        const Pick pick = picks[full ? i / (kKinds * 2) % picks.size() : random() % picks.size()];
        const int kind = full ? static_cast<int>(i / 2 % kKinds) : static_cast<int>(random() % kKinds);
        const Way way = (full ? i % 2 : random() % 2) != 0 ? Way::Plain : Way::DatSet;
        const bool purgeOwner = (random() % 2) != 0;
        const Base& base = bases.at(pick.version);
        const auto [at, owner, kindOfWord] = base.words[pick.word];
        const uint32_t end = Word(base.file, kH + kDatHeaderFileSize);
        const uint32_t old = Word(base.file, at);
        const auto delta = [&] { return static_cast<uint32_t>(4 * (random() % 65)) - 128; };
        uint32_t value = 0;
        switch (kind) {
        case 0: value = end + static_cast<uint32_t>(random() % 0x8000) / 4 * 4; break;
        case 1: value = base.layout.entries[random() % base.layout.entries.size()].offset + delta(); break;
        case 2:
            value = base.layout.free.empty()
                ? end
                : base.layout.free[random() % base.layout.free.size()].offset + delta();
            break;
        case 3: value = static_cast<uint32_t>(random() % 65); break;
        case 4: value = static_cast<uint32_t>(random()); break;
        case 5: value = old + delta(); break;
        default: value = old ^ (1u << (random() % 32)); break;
        }
        if (i < first || value == old)
            continue;
        Bytes file = base.file;
        SetWord(file, at, value);
        char what[200];
        std::snprintf(what, sizeof what, "case %zu: version %u, %s at %u (record %u) 0x%08X -> 0x%08X, %s%s",
            i, pick.version, kindOfWord, at, owner, old, value,
            way == Way::DatSet ? "dat set" : "plain opening",
            owner ? (purgeOwner ? ", owner purged" : ", owner replaced") : "");
        SCOPED_TRACE(what);
        ASSERT_NO_FATAL_FAILURE(Run(file, base, way, owner, purgeOwner));
        if (HasFailure() && !keepGoing)
            return;
    }
}

// Every place the directory's walk follows (the header's root, each child
// place of a node) set past the file's end, where the first launch's growth
// save lies, through both ways, the owner of nothing replaced or purged:
// every case, not a sample. The plain reading let a walk that failed pass,
// and a later change read the grown bytes as a node and wrote it over the
// saved record (record 300 or 305 read back changed).
TEST_F(StructureWord, DirectoryPlacePastTheEndIsNeverWrittenThrough)
{
    size_t cases = 0;
    for (const auto& [version, base] : bases) {
        const uint32_t end = Word(base.file, kH + kDatHeaderFileSize);
        for (const Base::Place& place : base.words) {
            if (std::string(place.what) != "child offset" && place.at != kH + kDatHeaderRootOffset)
                continue;
            if (Word(base.file, place.at) == 0)
                continue; // a leaf's unused child place
            for (const uint32_t past : {0u, 0x4000u}) {
                for (const Way way : {Way::DatSet, Way::Plain}) {
                    Bytes file = base.file;
                    SetWord(file, place.at, end + past);
                    SCOPED_TRACE("version " + std::to_string(version) + ", " + place.what + " at " +
                        std::to_string(place.at) + " -> end + " + std::to_string(past) +
                        (way == Way::DatSet ? ", dat set" : ", plain opening"));
                    ASSERT_NO_FATAL_FAILURE(Run(file, base, way, 0, false));
                    ASSERT_FALSE(HasFailure());
                    ++cases;
                }
            }
        }
    }
    EXPECT_GE(cases, 16u);
}

} // namespace structure_words
