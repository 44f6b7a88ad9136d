// The seed corpora of the dat fuzz targets, replayed through the targets'
// own bodies in every build (a bounded smoke run of the fuzzers): each seed,
// truncations of it, and seeded random mutations. A target aborts on a
// broken invariant; AddressSanitizer builds also catch reads outside the
// input. The process's peak memory must stay far below what a length from
// the input could make it allocate.
//
// With KVXFETTLE_WRITE_SEEDS set to a folder, the seeds are written there
// instead (record/, datfile/, journal/), from the code below.
#include "DatFuzzHarness.h"
#include "DirectoryTestUtil.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DirNode.h"
#include "kvxfettle/RecordEncoding.h"
#include "kvxfettle/SimpleDiskController.h"

#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <tuple>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

namespace fs = std::filesystem;

using Target = std::function<void(const uint8_t*, size_t)>;

constexpr int kTruncations = 24;
constexpr int kMutations = 48;
constexpr long kPeakBoundKiB = 512 * 1024;

// Runs the target over `bytes` in a heap block of exactly its size.
void Run(const Target& target, const Bytes& bytes)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    if (const char* dump = std::getenv("KVXFUZZ_DEBUG_DUMP"))
        WriteAll(dump, bytes);
    target(exact.get(), bytes.size());
}

size_t Replay(const Target& target, const std::string& folder)
{
    std::vector<fs::path> seeds;
    for (const auto& item : fs::directory_iterator(fs::path(KVXFETTLE_FUZZ_CORPUS) / folder))
        seeds.push_back(item.path());
    std::sort(seeds.begin(), seeds.end());
    std::mt19937 random(0x5EED);
    for (const fs::path& seed : seeds) {
        SCOPED_TRACE(seed.filename().string());
        const Bytes bytes = ReadAll(seed.string());
        Run(target, bytes);
        for (int i = 1; i <= kTruncations && !bytes.empty(); ++i)
            Run(target, Bytes(bytes.begin(), bytes.begin() + bytes.size() * i / (kTruncations + 1)));
        // Mutations: a few bytes set at random, half of them in the first
        // 4 KiB (header, root node, first records), where lengths live.
        for (int i = 0; i < kMutations && !bytes.empty(); ++i) {
            Bytes mutated = bytes;
            const int changes = 1 + static_cast<int>(random() % 8);
            for (int c = 0; c < changes; ++c) {
                const size_t span = c % 2 == 0 ? std::min<size_t>(mutated.size(), 4096) : mutated.size();
                const size_t at = random() % span;
                mutated[at] = static_cast<uint8_t>(random() % 4 == 0 ? 0xFF : random());
            }
            Run(target, mutated);
        }
    }
    return seeds.size();
}

long PeakKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// ---- the seeds ----

Bytes JournalBytes(uint64_t logicalSize, const std::vector<std::pair<uint32_t, Bytes>>& ranges)
{
    Bytes journal(8);
    StoreLE64(journal.data(), logicalSize);
    for (const auto& [offset, bytes] : ranges) {
        Bytes head(16, 0);
        StoreLE32(head.data(), static_cast<uint32_t>(bytes.size()));
        StoreLE64(head.data() + 8, offset);
        journal.insert(journal.end(), head.begin(), head.end());
        journal.insert(journal.end(), bytes.begin(), bytes.end());
    }
    return journal;
}

void WriteSeeds(const fs::path& root)
{
    for (const char* folder : {"record", "datfile", "journal"})
        fs::create_directories(root / folder);

    // Records: a compressed payload and a leaf node body.
    RecordBuffer text(600);
    for (uint32_t i = 0; i < 600; ++i)
        text.Payload()[i] = static_cast<uint8_t>("hello dat "[i % 10]);
    RecordBuffer compressed;
    ASSERT_TRUE(CompressRecord(text, compressed));
    WriteAll((root / "record/compressed_text.bin").string(),
        Bytes(compressed.Payload(), compressed.Payload() + compressed.PayloadLength()));
    DirNode node;
    node.count = 2;
    node.entries[0] = EntryFor(0x01000001);
    node.entries[1] = EntryFor(0x01000002);
    Bytes body(DirNode::kBodySize);
    node.Store(body.data());
    WriteAll((root / "record/leaf_node.bin").string(), body);

    // Whole dats: small files of both variants, built through the block
    // files and the directory, one with multi-block chains.
    struct DatSeed {
        const char* name;
        uint32_t version;
        uint32_t blockSize;
        uint32_t records;
        uint32_t length;
    };
    for (const DatSeed& s :
        {DatSeed{"v111_three_records.dat", 111, 0, 3, 40}, DatSeed{"v112_three_records.dat", 112, 0, 3, 40},
            DatSeed{"v111_chains.dat", 111, 64, 4, 300}, DatSeed{"v112_freed.dat", 112, 0, 6, 200}}) {
        ScratchDir scratch;
        DirDat d{scratch.File("seed.dat")};
        ASSERT_EQ(d.Create(s.version, s.blockSize, 0x3000), kDiskOk);
        for (uint32_t id = 1; id <= s.records; ++id)
            ASSERT_EQ(d.Insert(0x01000000 + id, PayloadFor(id, 0, s.length)), kDiskOk);
        if (s.records > 3) {
            ASSERT_EQ(d.dir.DeleteRecord(0x01000002), kDiskOk);
            ASSERT_EQ(d.dir.DeleteRecord(0x01000004), kDiskOk);
        }
        d.Close();
        WriteAll((root / "datfile" / s.name).string(), ReadAll(scratch.File("seed.dat")));
    }
    WriteAll((root / "datfile/empty.dat").string(), {});

    // A version-111 dat whose block size is damaged to one no block can have:
    // it reads read-only, and its writable opening for upgrade must leave it
    // readable.
    {
        Bytes bytes = ReadAll((root / "datfile/v111_three_records.dat").string());
        StoreLE32(bytes.data() + kDatHeaderOffset + kDatHeaderBlockSize, 0xFFFFFFF0);
        WriteAll((root / "datfile/v111_huge_block_size.dat").string(), bytes);
    }

    // Header words whose plain reading let one save grow the file by
    // gigabytes: a file size past the end of the file, and a block size at
    // the ceiling a writable file may have (the save stays bounded) and
    // just past it (refused for writing).
    for (const auto& [name, field, value] :
        {std::tuple{"v112_file_size_past_end.dat", kDatHeaderFileSize, 0x7FFFFFF0u},
            std::tuple{"v111_file_size_near_4gib.dat", kDatHeaderFileSize, 0xFFFFFFF0u},
            std::tuple{"v112_block_size_at_ceiling.dat", kDatHeaderBlockSize, 0x10000u},
            std::tuple{"v111_block_size_past_ceiling.dat", kDatHeaderBlockSize, 0x10004u}}) {
        const std::string from = std::string(name).substr(0, 4) + "_three_records.dat";
        Bytes bytes = ReadAll((root / "datfile" / from).string());
        StoreLE32(bytes.data() + kDatHeaderOffset + field, value);
        WriteAll((root / "datfile" / name).string(), bytes);
    }

    // A directory node holding an id twice (the finding that made a listing
    // and a lookup disagree): a two-level tree of 70 records, one leaf
    // damaged, the second copy with a length the file cannot hold.
    {
        ScratchDir scratch;
        DirDat d{scratch.File("seed.dat")};
        ASSERT_EQ(d.Create(112, 0, 0x3000), kDiskOk);
        for (uint32_t id = 1; id <= 70; ++id)
            ASSERT_EQ(d.Insert(0x01000000 + id, PayloadFor(id, 0, 16)), kDiskOk);
        d.Close();
        Bytes bytes = ReadAll(scratch.File("seed.dat"));
        const uint32_t rootOffset = LoadLE32(bytes.data() + kDatHeaderOffset + kDatHeaderRootOffset);
        const uint32_t leaf = LoadLE32(bytes.data() + rootOffset + 8 + 4); // child place 0
        ASSERT_NE(leaf, 0u) << "the tree has two levels";
        const size_t slot = leaf + 8 + DirNode::kEntriesOffset;
        std::copy(bytes.begin() + slot, bytes.begin() + slot + 32, bytes.begin() + slot + 32);
        StoreLE32(bytes.data() + slot + 32 + 12, 398697216);
        WriteAll((root / "datfile/v112_duplicate_id.dat").string(), bytes);
    }

    // Dats of the general kind, which the dat set opens: the target saves a
    // record into them through the set as well. Two of each variant have a
    // damaged placement word: the root node in free space, and (version 112)
    // a free extent moved over a live record of its size, the totals
    // unchanged. A record reported saved must read back and the others read
    // the same: the writable opening refuses them.
    for (const auto& [version, name] : {std::pair{112u, "v112_general"}, std::pair{111u, "v111_general"}}) {
        Bytes bytes;
        {
            // Six records, two of them deleted, in a file with room for a
            // root node's copy in its free space.
            ScratchDir scratch;
            DirDat d{scratch.File("seed.dat")};
            ASSERT_EQ(d.Create(version, 0, 0x6000), kDiskOk);
            for (uint32_t id = 1; id <= 6; ++id)
                ASSERT_EQ(d.Insert(0x01000000 + id, PayloadFor(id, 0, 200)), kDiskOk);
            ASSERT_EQ(d.dir.DeleteRecord(0x01000002), kDiskOk);
            ASSERT_EQ(d.dir.DeleteRecord(0x01000004), kDiskOk);
            d.Close();
            bytes = ReadAll(scratch.File("seed.dat"));
        }
        StoreLE32(bytes.data() + kDatHeaderOffset + kDatHeaderIdentityHigh, 0x01030000);
        StoreLE32(bytes.data() + kDatHeaderOffset + kDatHeaderIdentityLow, 0);
        WriteAll((root / "datfile" / (std::string(name) + ".dat")).string(), bytes);
        std::vector<BlockExtent> free;
        std::vector<DirEntry> entries;
        {
            ScratchDir scratch;
            WriteAll(scratch.File("seed.dat"), bytes);
            SimpleDiskController con;
            DiskConParams p(CoreString("seed.dat"), CoreWString(std::u16string_view(U16(scratch.File("")))),
                0, kDatOpenReadOnly | kDatOpenAnyKind, 0x10000, 0, DiskConParams::kAnyVersion,
                DiskConParams::kAnyVersion, 0, GUID{}, GUID{}, CoreString("SEED"));
            ASSERT_TRUE(con.InitFile(p, nullptr));
            uint64_t total = 0;
            ASSERT_EQ(con.GetBlockFileHolder().Get()->ListFreeBlocks(free, total), kDiskOk);
            ASSERT_TRUE(con.GetMembers(entries, 0));
            ASSERT_TRUE(con.CloseFile());
        }
        Bytes rootMoved = bytes;
        ASSERT_TRUE(MoveRootIntoFreeSpace(rootMoved, free));
        WriteAll((root / "datfile" / (std::string(name) + "_root_in_free_space.dat")).string(), rootMoved);
        if (std::string(name) == "v112_general") {
            const auto first = std::find_if(
                entries.begin(), entries.end(), [](const DirEntry& e) { return e.dataId == 0x01000001; });
            ASSERT_NE(first, entries.end());
            Bytes extentMoved = bytes;
            ASSERT_TRUE(MoveFreeExtent(extentMoved, first->firstBlockSize, first->offset));
            WriteAll((root / "datfile" / (std::string(name) + "_free_extent_over_a_record.dat")).string(),
                extentMoved);
        }
    }

    // Dats of the general kind with little free room (200-byte records
    // until no free block holds 1500 bytes), so that the target's first save
    // grows the file and lies at the old end.
    const auto littleRoom = [](uint32_t version) {
        ScratchDir scratch;
        {
            DirDat d{scratch.File("seed.dat")};
            EXPECT_EQ(d.Create(version, 0, 0x6000), kDiskOk);
            for (uint32_t id = 1; id <= 1000 && d.LargestFreeBlock() >= 1500; ++id)
                EXPECT_EQ(d.Insert(0x01000000 + id, PayloadFor(id, 0, 200)), kDiskOk);
            d.Close();
        }
        Bytes bytes = ReadAll(scratch.File("seed.dat"));
        StoreLE32(bytes.data() + kDatHeaderOffset + kDatHeaderIdentityHigh, 0x01030000);
        StoreLE32(bytes.data() + kDatHeaderOffset + kDatHeaderIdentityLow, 0);
        return bytes;
    };

    // A damaged link past the end: the first record (the one the target
    // replaces) names, as its next block or fragment, 1 KiB just past the
    // file's end, where the growth of the target's first save puts that
    // record. The plain reading freed it at the replace and stored a later
    // save over the grown record, every call reporting success.
    for (const auto& [version, name] : {std::pair{112u, "v112_general_link_past_the_end"},
             std::pair{111u, "v111_general_link_past_the_end"}}) {
        Bytes bytes = littleRoom(version);
        ASSERT_FALSE(::testing::Test::HasFailure());
        ScratchDir scratch;
        WriteAll(scratch.File("seed.dat"), bytes);
        DirEntry first;
        {
            SimpleDiskController con;
            DiskConParams p(CoreString("seed.dat"), CoreWString(std::u16string_view(U16(scratch.File("")))),
                0, kDatOpenReadOnly | kDatOpenAnyKind, 0x10000, 0, DiskConParams::kAnyVersion,
                DiskConParams::kAnyVersion, 0, GUID{}, GUID{}, CoreString("SEED"));
            ASSERT_TRUE(con.InitFile(p, nullptr));
            ASSERT_TRUE(con.GetEntry(0x01000001, first));
            ASSERT_TRUE(con.CloseFile());
        }
        const uint32_t end = LoadLE32(bytes.data() + kDatHeaderOffset + kDatHeaderFileSize);
        uint32_t link = first.offset;
        if (version == 112) {
            StoreLE32(bytes.data() + first.offset, 1); // k = 1: its last 8 bytes a descriptor
            link = first.offset + first.firstBlockSize - 8;
        }
        StoreLE32(bytes.data() + link, 1024);
        StoreLE32(bytes.data() + link + 4, end + 256);
        WriteAll((root / "datfile" / (std::string(name) + ".dat")).string(), bytes);
    }

    // A directory child place past the end: the root's last child named
    // 256 bytes past the file's end. The root's last entry is made id
    // 0x01000F01 and the last child's ids follow it, so the target's first
    // save (0x01000F00, which grows the file) goes to the child before and
    // its last (0x01000F02) to the damaged one. The plain reading let the
    // listing fail and the opening write: the first save grew the file, and
    // the last read the bytes it had written there as a node and wrote that
    // node over it, every call reporting success.
    for (const auto& [version, name] : {std::pair{112u, "v112_general_child_past_the_end"},
             std::pair{111u, "v111_general_child_past_the_end"}}) {
        Bytes bytes = littleRoom(version);
        ASSERT_FALSE(::testing::Test::HasFailure());
        const uint32_t rootOffset = LoadLE32(bytes.data() + kDatHeaderOffset + kDatHeaderRootOffset);
        const uint32_t body = rootOffset + kDatBlockHeaderSize;
        const uint32_t count = LoadLE32(bytes.data() + body + DirNode::kCountOffset);
        ASSERT_NE(LoadLE32(bytes.data() + body + 4), 0u) << "the tree has two levels";
        StoreLE32(bytes.data() + body + DirNode::kEntriesOffset + 32 * (count - 1) + 4, 0x01000F01);
        const uint32_t last = LoadLE32(bytes.data() + body + 8 * count + 4) + kDatBlockHeaderSize;
        for (uint32_t k = 0; k < LoadLE32(bytes.data() + last + DirNode::kCountOffset); ++k)
            StoreLE32(bytes.data() + last + DirNode::kEntriesOffset + 32 * k + 4, 0x01000F03 + k);
        const uint32_t end = LoadLE32(bytes.data() + kDatHeaderOffset + kDatHeaderFileSize);
        StoreLE32(bytes.data() + body + 8 * count + 4, end + 256);
        WriteAll((root / "datfile" / (std::string(name) + ".dat")).string(), bytes);
    }

    // Journals for the journal target's dat.
    const std::vector<uint8_t>& dat = kvxfuzz::JournalBaseDat();
    const uint64_t size = dat.size();
    const Bytes header(dat.begin() + 320, dat.begin() + 424);
    Bytes node0(dat.begin() + 1032, dat.begin() + 1032 + 64);
    WriteAll((root / "journal/no_range.jrnl").string(), JournalBytes(size, {}));
    WriteAll(
        (root / "journal/header_and_node.jrnl").string(), JournalBytes(size, {{320, header}, {1032, node0}}));
    WriteAll((root / "journal/grows_the_file.jrnl").string(),
        JournalBytes(size + 0x1000, {{static_cast<uint32_t>(size + 0x0F00), Bytes(0x100, 0xAB)}}));
    Bytes freeBytes = header;
    StoreLE32(freeBytes.data() + kDatHeaderFreeBytes, 0x7FFFFFFF);
    WriteAll((root / "journal/damaged_free_bytes.jrnl").string(), JournalBytes(size, {{320, freeBytes}}));
    WriteAll((root / "journal/above_4gib.jrnl").string(), JournalBytes(64ull << 30, {}));
    // As this program writes them: with the check record; and one whose range
    // offset was moved onto the header after its check word was written (the
    // harness gives every journal the marker of its bytes: the sum kept).
    const Bytes checked = WithCheckRecord(JournalBytes(size, {{320, header}, {1032, node0}}));
    WriteAll((root / "journal/header_and_node_checked.jrnl").string(), checked);
    Bytes moved = checked;
    StoreLE32(moved.data() + 8 + 16 + header.size() + 8, 1024);
    WriteAll((root / "journal/checked_range_moved.jrnl").string(), moved);
}

TEST(FuzzCorpus, ReplaysEachTarget)
{
    if (const char* out = std::getenv("KVXFETTLE_WRITE_SEEDS")) {
        WriteSeeds(out);
        GTEST_SKIP() << "seeds written to " << out;
    }
    const long before = PeakKiB();
    EXPECT_GE(Replay(kvxfuzz::FuzzRecord, "record"), 2u);
    EXPECT_GE(Replay(kvxfuzz::FuzzWholeDat, "datfile"), 20u);
    EXPECT_GE(Replay(kvxfuzz::FuzzJournal, "journal"), 7u);
    EXPECT_LT(PeakKiB() - before, kPeakBoundKiB);
}

} // namespace
