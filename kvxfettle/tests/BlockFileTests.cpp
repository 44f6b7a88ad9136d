// The dat file layout and the block files as whole files: the hand-built
// minimal archives, files the code creates against hand-computed bytes, the
// choice of variant, the header rules, the upgrade of a version-111 file.
#include "BlockTestUtil.h"

#include "BlockFileV111.h"
#include "BlockFileV112.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/JournaledFile.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// Writable and upgrade together: the variant test shows a version-111 file becomes variant 112
// only with both bits set and none of read-only, create or sequential build.
constexpr uint32_t kUpgrade = kDatOpenWritable | kDatOpenUpgrade;
// The minimal-archive open passes only these bits, with no writable or read-only bit, and must
// still succeed for both variants.
constexpr uint32_t kControllerFlags = 0x40 | 0x80; // mode and iteration bits pass through

// Rereads the whole file on every call, so a test sees the word actually written to disk rather
// than the header held in memory; the field's enum value is its byte offset inside the header.
uint32_t DiskField(const std::string& path, DatField field)
{
    return Le32(ReadAll(path), kDatHeaderAt + static_cast<uint32_t>(field));
}

// The variant is told apart by the dynamic type of the object the holder owns.
bool IsV112(BlockFileHolder& holder)
{
    return dynamic_cast<BlockFileV112*>(holder.Get()) != nullptr;
}

// The expected bytes of a file the code created: the image plus the
// identity and game version DatUnderTest::Create gives, and the close marker.
void AsCreated(DatImage& image)
{
    // Both identity words are overwritten, so the identity given to the DatImage constructor does
    // not matter for a created file.
    image.Set(DatField::IdentityHigh, 0x01030000);
    image.Set(DatField::GameVersion, 7);
    const uint8_t marker[5] = {0x00, 0x50, 0x4C, 0x00, 0x00};
    // Byte 256 is where the Close tests also look for these same five marker bytes.
    std::copy(marker, marker + 5, image.bytes().begin() + 256);
}

// Each parameter is an engine version; every test instance gets its own scratch directory, so the
// two variants never share a file.
class MinimalDatTest : public ::testing::TestWithParam<uint32_t> {
protected:
    ScratchDir dir;
    std::string path = dir.File("client_minimal.dat");
};

TEST_P(MinimalDatTest, OpensAndReadsAtBlockLevel)
{
    const uint32_t version = GetParam();
    const MinimalDat dat(version);
    dat.image.Save(path);
    // Variant 112 addresses records as fragment lists and variant 111 as block chains, so each
    // pointer built below uses the kind matching the file.
    const uint32_t kind = version == 112 ? kFragmentList : kBlockChain;
    const uint32_t S = MinimalDat::kSize;

    DatUnderTest t;
    ASSERT_EQ(t.Open(path, kControllerFlags), kDiskOk);
    EXPECT_EQ(IsV112(t.holder), version == 112);
    EXPECT_EQ(t.header.Magic(), 0x5442u);
    EXPECT_EQ(t.header.BlockSize(), 0u);
    EXPECT_EQ(t.header.FileSize(), S);
    EXPECT_EQ(t.header.EngineVersion(), version);
    EXPECT_EQ(t.header.GameVersion(), 0u);
    // The root field values come from the hand-built image, which shows the header was read from
    // disk and not defaulted.
    EXPECT_EQ(t.header.Field(kDatHeaderRootOffset), MinimalDat::kRootOffset);
    EXPECT_EQ(t.header.Field(kDatHeaderRootSize), MinimalDat::kRootSize);
    const DatIdentity identity = t.header.GetIdentity();
    // Kind and SubKind agree with the 0x03 and 0x01 bytes of the high identity word.
    EXPECT_EQ(identity, DatIdentity(0x01030000, 0));
    EXPECT_EQ(identity.Kind(), 3);
    EXPECT_EQ(identity.SubKind(), 1);

    EXPECT_EQ(t.file().CheckFreeSpace(), kDiskOk);
    std::vector<BlockExtent> free;
    uint64_t total = 0;
    ASSERT_EQ(t.file().ListFreeBlocks(free, total), kDiskOk);
    // The free region of the 112 fixture begins 32 bytes later than that of the 111 fixture; in
    // both it runs to the end of the file.
    const uint32_t freeStart = version == 112 ? MinimalDat::kFreeStart + 32 : MinimalDat::kFreeStart;
    // Extents are {size, offset}: a single free extent from freeStart to the file's end S.
    EXPECT_EQ(free, (std::vector<BlockExtent>{{S - freeStart, freeStart}}));
    // The total leaves out the 8-byte header of each free block; with one block that is S -
    // freeStart - 8.
    EXPECT_EQ(total, S - freeStart - 8);

    Bytes hello;
    // BlockPtr is {size, offset, kind, count}: five payload bytes are read out of a 16-byte block.
    BlockPtr place{16, MinimalDat::kHelloOffset, kind, 0};
    ASSERT_EQ(ReadThrough(t.file(), place, 5, hello), kDiskOk);
    EXPECT_EQ(hello, (Bytes{'h', 'e', 'l', 'l', 'o'}));

    Bytes iterations;
    ASSERT_EQ(ReadThrough(t.file(), {16, MinimalDat::kIterationsOffset, kind, 0}, 8, iterations), kDiskOk);
    EXPECT_EQ(iterations, Bytes(8, 0));

    // The directory reads its nodes with length 0: the buffer's own length.
    RecordBuffer node(kNodeBodySize);
    BlockPtr root{MinimalDat::kRootSize, MinimalDat::kRootOffset, kind, 0};
    // Besides filling the buffer, the read sets the pointer's count, which the next check expects
    // to be one block.
    ASSERT_EQ(t.file().ReadRecord(node, root, 0), kDiskOk);
    EXPECT_EQ(PayloadOf(node), dat.rootBody);
    EXPECT_EQ(root.count, 1u);

    std::vector<BlockExtent> blocks;
    // A one-block record lists just its own extent, in the same {size, offset} form as the free
    // list.
    ASSERT_EQ(t.file().ListRecordBlocks(place, blocks), kDiskOk);
    EXPECT_EQ(blocks, (std::vector<BlockExtent>{{16, MinimalDat::kHelloOffset}}));
    // Closing first lets the checker read the bytes as they stand on disk.
    t.holder.Reset();

    // The independent checker agrees that the fixture is whole.
    const BlockCheckResult check = CheckDatBlocks(ReadAll(path),
        {RefOf(root, kNodeBodySize, "root"), RefOf(place, 5, "hello"),
            RefOf({16, MinimalDat::kIterationsOffset, kind, 0}, 8, "iterations")});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

// Runs every MinimalDatTest for engine versions 111 and 112.
INSTANTIATE_TEST_SUITE_P(BothVariants, MinimalDatTest, ::testing::Values(111u, 112u));

TEST(BlockFileCreate, Variant111MatchesHandComputedBytes)
{
    ScratchDir dir;
    const std::string path = dir.File("created.dat");
    constexpr uint32_t S = 0x10000;
    DatUnderTest t;
    // Arguments are path, engine version, block size, file size and flags.
    ASSERT_EQ(t.Create(path, 111, 0, S, kDatOpenWritable), kDiskOk);
    EXPECT_FALSE(IsV112(t.holder));
    // Resetting the holder closes the file, which writes the close marker the expected image
    // contains.
    t.holder.Reset();

    // One free block at 1024 of size S - 1024, its header (0, 1).
    DatImage expected(S, 111, 0);
    // The same extent in {size, offset} form: size S - 1024 at offset 1024.
    expected.PutFreeList({{S - 1024, 1024}});
    AsCreated(expected);
    // The whole file is compared byte for byte, so any stray write anywhere shows up here.
    EXPECT_EQ(ReadAll(path), expected.bytes());
}

TEST(BlockFileCreate, Variant112MatchesHandComputedBytes)
{
    ScratchDir dir;
    const std::string path = dir.File("created.dat");
    constexpr uint32_t S = 0x10000;
    DatUnderTest t;
    ASSERT_EQ(t.Create(path, 112, 0, S, kDatOpenWritable), kDiskOk);
    EXPECT_TRUE(IsV112(t.holder));
    // Until the free map is saved, the header on disk says so.
    EXPECT_EQ(DiskField(path, DatField::FreeHead), 0xFFFFFFFFu);
    t.holder.Reset();

    // Close saved the map: a block of 8 * 1 + 8016 bytes cut from the front
    // of the one extent, listing what is left of it.
    DatImage expected(S, 112, 0);
    // The map block is {8024, 1024}, so what is left starts at 1024 + 8024 = 9048 and is S - 9048
    // = 56488 bytes long.
    expected.PutFreeMap({8024, 1024}, {{S - 9048, 9048}});
    AsCreated(expected);
    EXPECT_EQ(ReadAll(path), expected.bytes());
}

TEST(BlockFileCreate, SequentialBuildReservesTheFirstBlockAndEndsWhereTheTailBegan)
{
    ScratchDir dir;
    const std::string path = dir.File("sequential.dat");
    constexpr uint32_t S = 0x10000;
    constexpr uint32_t kFlags = kDatOpenWritable | kDatOpenSequentialBuild;
    DatUnderTest t;
    // A block size of 64 here becomes the reserved first block of the sequential build.
    ASSERT_EQ(t.Create(path, 111, 64, S, kFlags), kDiskOk);
    // Before any record: the free block starts after the reserved one.
    EXPECT_EQ(t.header.FreeHead(), 1024u + 64);
    EXPECT_EQ(t.header.FreeHeadSize(), S - 1088);
    const Bytes payload = Pattern(100, 1);
    RecordBuffer buffer = BufferOf(payload);
    BlockPtr place;
    // The first record is cut from the free head, so it lands at 1088.
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    EXPECT_EQ(place.offset, 1088u);
    // The size is 108: the 100 payload bytes plus 8.
    EXPECT_EQ(place.size, 108u);
    t.holder.Reset();

    // The file ends with the record; the free list is the reserved block.
    DatImage expected(1196, 111, 64);
    expected.Set(DatField::FileSize, 1196);
    // The reserved 64-byte block at 1024 becomes the only entry of the free list.
    expected.PutFreeList({{64, 1024}});
    expected.PutChain({{108, 1088}}, payload);
    AsCreated(expected);
    EXPECT_EQ(ReadAll(path), expected.bytes());

    // It opens normally and is whole.
    DatUnderTest again;
    // Reopened without the sequential flag, as an ordinary writable file.
    ASSERT_EQ(again.Open(path, kDatOpenWritable), kDiskOk);
    EXPECT_EQ(again.file().CheckFreeSpace(), kDiskOk);
    Bytes read;
    ASSERT_EQ(ReadThrough(again.file(), place, 100, read), kDiskOk);
    EXPECT_EQ(read, payload);
    again.holder.Reset();
    const BlockCheckResult check = CheckDatBlocks(ReadAll(path), {RefOf(place, 100)});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST(BlockFileCreate, SequentialBuildWithBlockSizeZeroReservesABlockHeader)
{
    // The reserved block must hold its header, or the first record would be
    // written over it and the free list left at Close would name that record.
    ScratchDir dir;
    const std::string path = dir.File("sequential0.dat");
    DatUnderTest t;
    ASSERT_EQ(t.Create(path, 111, 0, 0x10000, kDatOpenWritable | kDatOpenSequentialBuild), kDiskOk);
    const Bytes payload = Pattern(40, 2);
    RecordBuffer buffer = BufferOf(payload);
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    // With block size 0 the reserved block is only its 8-byte header, so the record starts at 1024
    // + 8 = 1032.
    EXPECT_EQ(place.offset, 1032u);
    t.holder.Reset();

    const Bytes file = ReadAll(path);
    // Raw header words at offset 320 plus the field offset; the free list is the 8-byte reserved
    // block, which has no usable bytes, hence free bytes 0 below.
    EXPECT_EQ(Le32(file, 320 + 0x60), 8u); // free head size: the reserved block
    EXPECT_EQ(Le32(file, 320 + 0x5C), 0u); // free bytes
    const BlockCheckResult check = CheckDatBlocks(file, {RefOf(place, 40)});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST(BlockFileCreate, SequentialBuildOfVariant112StartsWithNothingFree)
{
    ScratchDir dir;
    const std::string path = dir.File("sequential112.dat");
    DatUnderTest t;
    ASSERT_EQ(t.Create(path, 112, 64, 0x10000, kDatOpenWritable | kDatOpenSequentialBuild), kDiskOk);
    // No free extent is made at all: the file ends at 1024, and every record extends it.
    EXPECT_EQ(t.header.FileSize(), 1024u);
    EXPECT_EQ(t.header.FreeCount(), 0u);
    const Bytes payload = Pattern(300, 3);
    RecordBuffer buffer = BufferOf(payload);
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    EXPECT_EQ(place.offset, 1024u); // the file grew for it
    // The size is 308: 300 payload bytes plus 8.
    EXPECT_EQ(place.size, 308u);
    t.holder.Reset();

    DatUnderTest again;
    // Read-only reopen shows the grown file is consistent without a writer.
    ASSERT_EQ(again.Open(path, kDatOpenReadOnly), kDiskOk);
    Bytes read;
    ASSERT_EQ(ReadThrough(again.file(), place, 300, read), kDiskOk);
    EXPECT_EQ(read, payload);
}

TEST(BlockFileCreate, BlockSizeMustBeAMultipleOfFour)
{
    struct Case {
        uint32_t blockSize;
        int32_t result;
    };
    // Sizes that are not multiples of four are refused with kDiskErrBadData; 0 and any multiple of
    // four pass, including 108, which is not a power of two.
    const Case cases[] = {{6, kDiskErrBadData}, {2, kDiskErrBadData}, {0x102, kDiskErrBadData}, {0, kDiskOk},
        {4, kDiskOk}, {64, kDiskOk}, {108, kDiskOk}};
    ScratchDir dir;
    // Every case reuses one path; each DatUnderTest goes out of scope at the end of its iteration,
    // closing the file before the next Create.
    for (const uint32_t version : {111u, 112u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "version " << version << ", block size " << c.blockSize);
            DatUnderTest t;
            EXPECT_EQ(
                t.Create(dir.File("sizes.dat"), version, c.blockSize, 0x10000, kDatOpenWritable), c.result);
            // The holder is filled only when Create succeeds, so a refused size leaves nothing
            // open.
            EXPECT_EQ(static_cast<bool>(t.holder), c.result == kDiskOk);
        }
    }
}

TEST(BlockFileCreate, FileTooSmallForOneFreeBlockIsRefused)
{
    ScratchDir dir;
    for (const uint32_t version : {111u, 112u}) {
        DatUnderTest t;
        // 1032 leaves 1032 - 1024 = 8 bytes, room for exactly one free block header; 1028 leaves
        // only 4 and is refused.
        EXPECT_EQ(t.Create(dir.File("small.dat"), version, 0, 1028, kDatOpenWritable), kDiskErrBadData);
        EXPECT_EQ(t.Create(dir.File("small.dat"), version, 0, 1032, kDatOpenWritable), kDiskOk);
    }
}

TEST(BlockFileHolder, ChoosesTheVariantFromVersionAndFlags)
{
    struct Case {
        uint32_t version;
        uint32_t flags;
        BlockFileVariant variant;
    };
    // Versions below 111, or unset, give no variant; 112 and above always give V112 whatever the
    // flags; 111 gives V112 only for writable plus upgrade without read-only, create or sequential
    // build, and unrelated bits such as 0x100 and 0x40 change nothing.
    const Case cases[] = {
        {110, 0, BlockFileVariant::None},
        {0xFFFFFFFF, 0, BlockFileVariant::None}, // -1: not set
        {111, 0, BlockFileVariant::V111},
        {111, kDatOpenWritable, BlockFileVariant::V111},
        {111, kDatOpenUpgrade, BlockFileVariant::V111},
        {111, kUpgrade, BlockFileVariant::V112},
        {111, kUpgrade | 0x100 | 0x40, BlockFileVariant::V112},
        {111, kUpgrade | kDatOpenReadOnly, BlockFileVariant::V111},
        {111, kUpgrade | kDatOpenCreate, BlockFileVariant::V111},
        {111, kUpgrade | kDatOpenSequentialBuild, BlockFileVariant::V111},
        {112, 0, BlockFileVariant::V112},
        {112, kDatOpenReadOnly, BlockFileVariant::V112},
        {113, 0, BlockFileVariant::V112},
    };
    // The flags are printed in hex on failure so the failing bit combination can be read directly.
    for (const Case& c : cases)
        EXPECT_EQ(BlockFileHolder::ChooseVariant(c.version, c.flags), c.variant)
            << "version " << c.version << ", flags 0x" << std::hex << c.flags;
}

TEST(BlockFileHolder, UnknownVersionLeavesTheHolderEmpty)
{
    ScratchDir dir;
    const std::string path = dir.File("old.dat");
    MinimalDat dat(111);
    // Only the version word is changed, so the refusal comes from the version and not from the
    // layout.
    dat.image.Set(DatField::EngineVersion, 110);
    dat.image.Save(path);
    DatUnderTest t;
    // The holder is filled first, so the failed open below shows that it empties a holder that was
    // already in use.
    ASSERT_EQ(t.Create(dir.File("keep.dat"), 111, 0, 0x10000, kDatOpenWritable), kDiskOk);
    EXPECT_EQ(t.Open(path, kDatOpenWritable), kDiskErrOpen);
    EXPECT_FALSE(t.holder);

    DatUnderTest create;
    // Header built by hand for CreateBlockFile, which takes the header, the name, the folder and
    // the flags.
    create.header.ResetToNewFile();
    create.header.SetFileSize(0x10000);
    create.header.SetEngineVersion(110);
    EXPECT_EQ(create.holder.CreateBlockFile(create.header, U16(dir.File("new.dat")), u"", kDatOpenCreate),
        kDiskErrOpen);
    EXPECT_FALSE(create.holder);
}

TEST(BlockFileHolder, CreatorVersionOfZeroOrLessMeans111)
{
    ScratchDir dir;
    // Zero and 0xFFFFFFFF, which is -1 as a signed value, both count as zero or less.
    for (const uint32_t version : {0u, 0xFFFFFFFFu}) {
        DatUnderTest t;
        ASSERT_EQ(t.Create(dir.File("v.dat"), version, 0, 0x10000, kDatOpenWritable), kDiskOk);
        EXPECT_EQ(t.header.EngineVersion(), 111u);
        EXPECT_FALSE(IsV112(t.holder));
    }
}

TEST(BlockFileHolder, JoinsTheFolderAndTheName)
{
    ScratchDir dir;
    // An empty name yields the scratch directory itself, passed as the folder.
    const std::string folder = dir.File("");
    MinimalDat(111).image.Save(dir.File("client_joined.dat"));
    DatUnderTest t;
    // The name and the folder are given separately, and the holder must join them to find the
    // file.
    EXPECT_EQ(t.holder.OpenBlockFile(t.header, u"client_joined.dat", U16(folder), 0), kDiskOk);
    // A separator is added only when the folder lacks one; an absolute name ignores the folder,
    // and an empty folder leaves the name as it is.
    EXPECT_EQ(BlockFile::JoinPath(u"a.dat", u"/x/y"), u"/x/y/a.dat");
    EXPECT_EQ(BlockFile::JoinPath(u"a.dat", u"/x/y/"), u"/x/y/a.dat");
    EXPECT_EQ(BlockFile::JoinPath(u"/z/a.dat", u"/x"), u"/z/a.dat");
    EXPECT_EQ(BlockFile::JoinPath(u"a.dat", u""), u"a.dat");
}

TEST(BlockFileOpen, BadMagicFailsAndClosesTheFile)
{
    ScratchDir dir;
    const std::string path = dir.File("bad.dat");
    for (const uint32_t version : {111u, 112u}) {
        MinimalDat dat(version);
        // Only the magic word differs from a valid fixture.
        dat.image.Set(DatField::Magic, 0x5443);
        dat.image.Save(path);
        DatUnderTest t;
        // A bad magic is reported as a read error, not an open error.
        EXPECT_EQ(t.Open(path, kDatOpenWritable), kDiskErrRead);
        EXPECT_FALSE(t.holder);
        // Closed: a writer gets the file at once.
        JournaledFile other;
        // The in-use test shows an open writer blocks others, so this success shows the failed
        // open released the file.
        EXPECT_EQ(other.Open(U16(path), nullptr, kDatOpenWritable), kDiskOk);
    }
}

TEST(BlockFileOpen, MissingFileCannotBeOpened)
{
    ScratchDir dir;
    DatUnderTest t;
    // Flags 0 asks for a plain open; a missing file gives kDiskErrOpen.
    EXPECT_EQ(t.Open(dir.File("none.dat"), 0), kDiskErrOpen);
    EXPECT_FALSE(t.holder);
}

TEST(BlockFileOpen, FileInUseByAWriterIsRefused)
{
    ScratchDir dir;
    const std::string path = dir.File("busy.dat");
    MinimalDat(112).image.Save(path);
    DatUnderTest writer;
    ASSERT_EQ(writer.Open(path, kDatOpenWritable), kDiskOk);
    DatUnderTest second;
    // While the writer holds the file, both a writable and a read-only open are refused with
    // kDiskErrInUse.
    EXPECT_EQ(second.Open(path, kDatOpenWritable), kDiskErrInUse);
    EXPECT_EQ(second.Open(path, kDatOpenReadOnly), kDiskErrInUse);
}

TEST(DatIdentity, CompactFormsAreConverted)
{
    struct Case {
        uint32_t high;
        uint32_t low;
        uint32_t newHigh;
        uint32_t newLow;
    };
    const Case cases[] = {
        {0x01030000, 0, 0x01030000, 0}, // already the full form
        {0x01030000, 0x1234, 0x01030000, 0x1234},
        {1, 0x12345678, 0x01780000, 0}, // k = 1: the low byte joins k
        {4, 0xAB, 0x04AB0000, 0}, {3, 0x00120034, 0x03120000, 0x34}, // other k: bits 16-23 of low + (k << 8)
        {0x0201, 0x00FF0005, 0x01FF0000, 0x0005}, // (0xFF + 0x20100) << 16, in 32 bits
    };
    for (const Case& c : cases) {
        // Each case converts a pair of header words and compares both resulting words; on failure
        // the input pair is printed in hex.
        const DatIdentity identity = DatIdentity::FromHeaderWords(c.high, c.low);
        EXPECT_EQ(identity.High(), c.newHigh) << std::hex << c.high << " " << c.low;
        EXPECT_EQ(identity.Low(), c.newLow) << std::hex << c.high << " " << c.low;
    }
    DatFileHeader header;
    header.SetField(kDatHeaderIdentityHigh, 1);
    header.SetField(kDatHeaderIdentityLow, 0x22);
    // GetIdentity converts the compact form when it reads the fields, while the stored fields keep
    // their raw words.
    EXPECT_EQ(header.GetIdentity(), DatIdentity(0x01220000, 0));
    EXPECT_EQ(header.Field(kDatHeaderIdentityHigh), 1u); // the header keeps what was stored
}

TEST(BlockFileHeader, SetIdentityChangesTheHeaderOnlyWhenTheValueDiffers)
{
    ScratchDir dir;
    const std::string path = dir.File("identity.dat");
    MinimalDat dat(111);
    // The file stores a compact identity whose converted form is 0x040A0000:0.
    dat.image.Set(DatField::IdentityHigh, 4);
    dat.image.Set(DatField::IdentityLow, 0x0A);
    dat.image.Save(path);
    DatUnderTest t;
    ASSERT_EQ(t.Open(path, kDatOpenWritable), kDiskOk);
    // The compact form converts to 0x040A0000:0; setting that value changes
    // nothing (the header keeps its compact words).
    EXPECT_EQ(t.file().SetIdentity(DatIdentity(0x040A0000, 0)), kDiskOk);
    // Comparison is made against the converted value, so an equal identity does not mark the
    // header dirty.
    EXPECT_FALSE(t.file().IsHeaderDirty());
    EXPECT_EQ(t.file().SetIdentity(DatIdentity(0x02050000, 9)), kDiskOk);
    EXPECT_TRUE(t.file().IsHeaderDirty());
    ASSERT_EQ(t.file().WriteHeader(), kDiskOk);
    // After a real change the header holds the full form, not compact words.
    EXPECT_EQ(DiskField(path, DatField::IdentityHigh), 0x02050000u);
    EXPECT_EQ(DiskField(path, DatField::IdentityLow), 9u);
}

TEST(BlockFileHeader, UnchangedHeaderIsWrittenOnce)
{
    // The hook object is alive for the whole test, which lets the static CountAt and FailAt calls
    // act on writes.
    WriteHook hook;
    ScratchDir dir;
    const std::string path = dir.File("header.dat");
    for (const uint32_t version : {111u, 112u}) {
        MinimalDat(version).image.Save(path);
        DatUnderTest t;
        ASSERT_EQ(t.Open(path, kDatOpenWritable), kDiskOk);
        // A field is set directly on the in-memory header, giving WriteHeader something to write.
        t.header.SetField(kDatHeaderValue, 42);
        WriteHook::CountAt(320);
        EXPECT_EQ(t.file().WriteHeader(), kDiskOk);
        EXPECT_EQ(t.file().WriteHeader(), kDiskOk);
        // The first call writes the header and the second finds it unchanged, so exactly one write
        // reaches offset 320 for each variant.
        EXPECT_EQ(WriteHook::Count(), 1u) << "version " << version;
        EXPECT_FALSE(t.file().IsHeaderDirty());
    }
}

TEST(BlockFileHeader, FailedHeaderWriteIsTriedAgain)
{
    WriteHook hook;
    ScratchDir dir;
    const std::string path = dir.File("retry.dat");
    MinimalDat(111).image.Save(path);
    DatUnderTest t;
    ASSERT_EQ(t.Open(path, kDatOpenWritable), kDiskOk);
    t.header.SetField(kDatHeaderValue, 42);
    // The write of the Value field is made to fail.
    WriteHook::FailAt(320 + kDatHeaderValue);
    EXPECT_EQ(t.file().WriteHeader(), kDiskErrWrite);
    // After a failed write the header stays dirty, so a later WriteHeader tries again rather than
    // thinking the header is saved.
    EXPECT_TRUE(t.file().IsHeaderDirty());
    // With the failure point moved off the header, the retry goes through and the value reaches
    // disk.
    WriteHook::FailAt(0xFFFFFFFF);
    EXPECT_EQ(t.file().WriteHeader(), kDiskOk);
    EXPECT_EQ(DiskField(path, DatField::HeaderValue), 42u);
}

TEST(BlockFileClose, CloseMarkerIsWrittenAndTheFailureReportedWhenTheHeaderWriteFails)
{
    WriteHook hook;
    ScratchDir dir;
    const std::string sequential = dir.File("sequential.dat");
    const std::string mapped = dir.File("mapped.dat");
    const Bytes marker = {0x00, 0x50, 0x4C, 0x00, 0x00};
    {
        // Variant 111 in a sequential build writes its header at Close.
        DatUnderTest t;
        ASSERT_EQ(
            t.Create(sequential, 111, 64, 0x10000, kDatOpenWritable | kDatOpenSequentialBuild), kDiskOk);
        // The header write fails at its file size field.
        WriteHook::FailAt(320 + kDatHeaderFileSize);
        // Close reports the failure, and the marker check below shows it still writes the close
        // marker.
        EXPECT_EQ(t.file().Close(), kDiskErrWrite);
        WriteHook::FailAt(0xFFFFFFFF);
    }
    EXPECT_EQ(Slice(ReadAll(sequential), 256, 5), marker);
    {
        // Variant 112 saves its free map and writes its header at Close; the
        // header write fails.
        DatUnderTest t;
        ASSERT_EQ(t.Create(mapped, 112, 0, 0x10000, kDatOpenWritable), kDiskOk);
        // This time the failure hits the free head field, the word that records that the map was
        // saved.
        WriteHook::FailAt(320 + kDatHeaderFreeHead);
        EXPECT_EQ(t.file().Close(), kDiskErrWrite);
        WriteHook::FailAt(0xFFFFFFFF);
    }
    EXPECT_EQ(Slice(ReadAll(mapped), 256, 5), marker);
    // The map never reached the disk, which the next open sees.
    DatUnderTest again;
    // The free head on disk keeps the unsaved mark, so the next open refuses the file with
    // kDiskErrPending.
    EXPECT_EQ(again.Open(mapped, kDatOpenWritable), kDiskErrPending);
}

TEST(BlockFileUpgrade, Version111OpenedForUpgradeRoundTripsAs112)
{
    ScratchDir dir;
    const std::string path = dir.File("upgrade.dat");
    constexpr uint32_t S = MinimalDat::kSize;
    const MinimalDat dat(111);
    dat.image.Save(path);
    const BlockPtr hello{16, MinimalDat::kHelloOffset, kBlockChain, 0};
    Bytes read;
    BlockPtr added;
    const Bytes addedPayload = Pattern(5000, 9);
    {
        DatUnderTest t;
        // Opening for upgrade turns a version-111 file into variant 112.
        ASSERT_EQ(t.Open(path, kUpgrade), kDiskOk);
        ASSERT_TRUE(IsV112(t.holder));
        EXPECT_EQ(t.header.EngineVersion(), 112u);
        // On disk: version 112, free map not yet saved.
        EXPECT_EQ(DiskField(path, DatField::EngineVersion), 112u);
        EXPECT_EQ(DiskField(path, DatField::FreeHead), 0xFFFFFFFFu);
        EXPECT_EQ(t.file().CheckFreeSpace(), kDiskOk);
        std::vector<BlockExtent> free;
        uint64_t total = 0;
        ASSERT_EQ(t.file().ListFreeBlocks(free, total), kDiskOk);
        // One free extent of size S - 3516 at 3516; its total is 8 bytes less, S - 3524.
        EXPECT_EQ(free, (std::vector<BlockExtent>{{S - 3516, 3516}}));
        EXPECT_EQ(total, S - 3524);
        // Old records stay chains.
        ASSERT_EQ(ReadThrough(t.file(), hello, 5, read), kDiskOk);
        EXPECT_EQ(read, (Bytes{'h', 'e', 'l', 'l', 'o'}));
        RecordBuffer buffer = BufferOf(addedPayload);
        ASSERT_EQ(t.file().WriteRecord(buffer, added, 0), kDiskOk);
        // Records written after the upgrade are fragment lists.
        EXPECT_EQ(added.kind, kFragmentList);
        ASSERT_EQ(t.file().Flush(true), kDiskOk);
        // Flush(true) saves the free map, which replaces the unsaved mark in the header.
        EXPECT_NE(DiskField(path, DatField::FreeHead), 0xFFFFFFFFu);
    }
    DatUnderTest again;
    // A reopen with flags 0 still gives variant 112, since the file's version is now 112.
    ASSERT_EQ(again.Open(path, 0), kDiskOk);
    EXPECT_TRUE(IsV112(again.holder));
    EXPECT_EQ(again.file().CheckFreeSpace(), kDiskOk);
    ASSERT_EQ(ReadThrough(again.file(), hello, 5, read), kDiskOk);
    EXPECT_EQ(read, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    ASSERT_EQ(ReadThrough(again.file(), added, 5000, read), kDiskOk);
    EXPECT_EQ(read, addedPayload);
    again.holder.Reset();
    // The checker must accept the old chains and the new fragment list together in one file.
    const BlockCheckResult check = CheckDatBlocks(ReadAll(path),
        {RefOf({MinimalDat::kRootSize, MinimalDat::kRootOffset, kBlockChain, 0}, kNodeBodySize, "root"),
            RefOf(hello, 5, "hello"),
            RefOf({16, MinimalDat::kIterationsOffset, kBlockChain, 0}, 8, "iterations"),
            RefOf(added, 5000, "added")});
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST(BlockFileUpgrade, MultiBlockChainsAndAScatteredFreeListSurviveTheUpgrade)
{
    ScratchDir dir;
    const std::string path = dir.File("chains.dat");
    std::vector<std::pair<BlockPtr, Bytes>> records;
    {
        DatUnderTest t;
        ASSERT_EQ(t.Create(path, 111, 64, 0x40000, kDatOpenWritable), kDiskOk);
        for (uint32_t i = 0; i < 12; ++i) {
            // Sizes 40 + 97i give records of differing lengths, so the freed blocks do not line
            // up.
            const Bytes payload = Pattern(40 + 97 * i, i);
            RecordBuffer buffer = BufferOf(payload);
            BlockPtr place;
            ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
            records.push_back({place, payload});
        }
        // Every other record grows: its old block, then one cut from the free
        // head. The others are freed: a free list of separate blocks.
        std::vector<std::pair<BlockPtr, Bytes>> kept;
        for (size_t i = 1; i < records.size(); i += 2) {
            auto& [place, payload] = records[i];
            payload = Pattern(3 * payload.size(), static_cast<uint32_t>(100 + i));
            RecordBuffer buffer = BufferOf(payload);
            ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
            // Growing in place keeps the old block and adds one from the free head, so each grown
            // record has two blocks.
            EXPECT_EQ(place.count, 2u);
            kept.push_back(records[i]);
        }
        for (size_t i = 0; i < records.size(); i += 2)
            ASSERT_EQ(t.file().FreeRecord(records[i].first), kDiskOk);
        // Writes the header so the reopen below reads the current free counts.
        ASSERT_EQ(t.file().WriteHeader(), kDiskOk);
        records = kept;
    }
    uint64_t freeBytes111 = 0;
    uint32_t freeCount111 = 0;
    {
        DatUnderTest t;
        ASSERT_EQ(t.Open(path, 0), kDiskOk);
        freeBytes111 = t.header.FreeBytes();
        freeCount111 = t.header.FreeCount();
        // More than two free blocks proves the free list really is scattered.
        EXPECT_GT(freeCount111, 2u);
    }
    {
        DatUnderTest t;
        ASSERT_EQ(t.Open(path, kUpgrade), kDiskOk);
        // b + 8c is kept, whatever merged.
        EXPECT_EQ(uint64_t{t.header.FreeBytes()} + 8 * t.header.FreeCount(), freeBytes111 + 8 * freeCount111);
        for (auto& [place, payload] : records) {
            Bytes read;
            ASSERT_EQ(ReadThrough(t.file(), place, static_cast<uint32_t>(payload.size()), read), kDiskOk);
            EXPECT_EQ(read, payload);
        }
        // Freeing an old chain gives its blocks to the free map.
        ASSERT_EQ(t.file().FreeRecord(records.back().first), kDiskOk);
        records.pop_back();
    }
    DatUnderTest again;
    ASSERT_EQ(again.Open(path, 0), kDiskOk);
    EXPECT_EQ(again.file().CheckFreeSpace(), kDiskOk);
    std::vector<RecordRef> refs;
    for (auto& [place, payload] : records) {
        Bytes read;
        ASSERT_EQ(ReadThrough(again.file(), place, static_cast<uint32_t>(payload.size()), read), kDiskOk);
        EXPECT_EQ(read, payload);
        refs.push_back(RefOf(place, static_cast<uint32_t>(payload.size())));
    }
    again.holder.Reset();
    // Only the records still kept are passed, so the checker must find every other block free.
    const BlockCheckResult check = CheckDatBlocks(ReadAll(path), refs);
    EXPECT_TRUE(check.Clean()) << check.Text();
}

TEST(BlockFileOpen, Variant112LeftWithAnUnsavedFreeMapIsRefused)
{
    ScratchDir dir;
    // Hand-built: free head 0xFFFFFFFF on disk.
    const std::string built = dir.File("built.dat");
    MinimalDat dat(112);
    // A valid 112 fixture except for the unsaved mark in its free head.
    dat.image.Set(DatField::FreeHead, 0xFFFFFFFF);
    dat.image.Save(built);
    DatUnderTest t;
    EXPECT_EQ(t.Open(built, kDatOpenWritable), kDiskErrPending);
    EXPECT_FALSE(t.holder);
    // Read-only opens are refused just the same, since the free map on disk cannot be trusted.
    EXPECT_EQ(t.Open(built, kDatOpenReadOnly), kDiskErrPending);

    // Made by the code: a file without the journal flag, copied while open
    // after its free space changed (what a crash would leave).
    const std::string live = dir.File("live.dat");
    const std::string crashed = dir.File("crashed.dat");
    DatUnderTest writer;
    ASSERT_EQ(writer.Create(live, 112, 0, 0x10000, kDatOpenWritable), kDiskOk);
    // Close saves the free map, so the reopen below starts from a saved file.
    ASSERT_EQ(writer.file().Close(), kDiskOk);
    writer.holder.Reset();
    ASSERT_EQ(writer.Open(live, kDatOpenWritable), kDiskOk);
    RecordBuffer buffer = BufferOf(Pattern(100, 1));
    BlockPtr place;
    ASSERT_EQ(writer.file().WriteRecord(buffer, place, 0), kDiskOk);
    // The record changed free space, so this header write puts the unsaved mark on disk;
    // NeedsFlush confirms the map is still pending.
    ASSERT_EQ(writer.file().WriteHeader(), kDiskOk);
    EXPECT_TRUE(writer.file().NeedsFlush());
    // Copying the live file now captures what a crash would leave behind: the unsaved mark.
    WriteAll(crashed, ReadAll(live));
    DatUnderTest reader;
    EXPECT_EQ(reader.Open(crashed, kDatOpenWritable), kDiskErrPending);
    // Flush(true) saves the map and clears the mark, so a fresh copy opens normally.
    ASSERT_EQ(writer.file().Flush(true), kDiskOk);
    EXPECT_FALSE(writer.file().NeedsFlush());
    WriteAll(crashed, ReadAll(live));
    EXPECT_EQ(reader.Open(crashed, kDatOpenWritable), kDiskOk);
}

TEST(BlockFileOpen, WithTheJournalTheUnsavedMarkNeverReachesTheDisk)
{
    ScratchDir dir;
    const std::string path = dir.File("journaled.dat");
    // With the journal flag set, the unsaved mark is never written to disk.
    constexpr uint32_t kJournaled = kDatOpenWritable | kDatOpenJournaled;
    DatUnderTest t;
    ASSERT_EQ(t.Create(path, 112, 0, 0x10000, kJournaled), kDiskOk);
    RecordBuffer buffer = BufferOf(Pattern(100, 1));
    BlockPtr place;
    ASSERT_EQ(t.file().WriteRecord(buffer, place, 0), kDiskOk);
    ASSERT_EQ(t.file().WriteHeader(), kDiskOk);
    // Even after a record changed free space and the header was written, the free head on disk is
    // not the unsaved mark.
    EXPECT_NE(DiskField(path, DatField::FreeHead), 0xFFFFFFFFu);
    ASSERT_EQ(t.file().Flush(true), kDiskOk);
    EXPECT_NE(DiskField(path, DatField::FreeHead), 0xFFFFFFFFu);
    // After the flush the free head is a real, non-zero position.
    EXPECT_NE(DiskField(path, DatField::FreeHead), 0u);
    t.holder.Reset();
    DatUnderTest again;
    // Reopened with the journal flag, the free space checks out and the record reads back intact.
    ASSERT_EQ(again.Open(path, kJournaled), kDiskOk);
    EXPECT_EQ(again.file().CheckFreeSpace(), kDiskOk);
    Bytes read;
    ASSERT_EQ(ReadThrough(again.file(), place, 100, read), kDiskOk);
    EXPECT_EQ(read, Pattern(100, 1));
}

} // namespace
