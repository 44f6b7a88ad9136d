#pragma once
// Helpers of the block-file tests: opening and creating through the holder,
// record buffers, payload patterns, and the bridge to the independent
// checker of the test support library.

#include "DatBlockCheck.h"
#include "DatImage.h"
#include "TestFiles.h"

#include "kvxfettle/BlockFileHolder.h"
#include "kvxfettle/BlockPtr.h"
#include "kvxfettle/DatFileHeader.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/RecordBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kvxfettle_test {

// The size of the files most block tests lay out.
inline constexpr uint32_t kFileSize = 0x10000;

// A header and a holder: what a controller keeps for one file.
struct DatUnderTest {
    kvxfettle::DatFileHeader header;
    kvxfettle::BlockFileHolder holder;

    // Opens as the controller does: a version-111 file for upgrade is
    // converted once it is open, and let go without a write when that fails.
    int32_t Open(const std::string& path, uint32_t flags)
    {
        int32_t rc = holder.OpenBlockFile(header, U16(path), u"", flags);
        if (rc == kvxfettle::kDiskOk && (rc = holder->Upgrade()) != kvxfettle::kDiskOk)
            holder.Discard();
        return rc;
    }
    // Creates a file of `fileSize` bytes with a known identity.
    int32_t Create(
        const std::string& path, uint32_t version, uint32_t blockSize, uint32_t fileSize, uint32_t flags);
    kvxfettle::BlockFile& file() { return *holder.Get(); }
};

kvxfettle::RecordBuffer BufferOf(const Bytes& payload);
Bytes PayloadOf(const kvxfettle::RecordBuffer& buffer);
// `length` bytes that differ from record to record (by `seed`).
Bytes Pattern(size_t length, uint32_t seed);

// Reads the record at `place` through the block file.
int32_t ReadThrough(kvxfettle::BlockFile& file, kvxfettle::BlockPtr place, uint32_t length, Bytes& out);

RecordRef RefOf(const kvxfettle::BlockPtr& place, uint32_t length, const std::string& name = "record");
Extent ExtentOf(const kvxfettle::BlockExtent& extent);

// A scratch folder, a dat path in it and the file under test.
class BlockFileTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string path = dir.File("test.dat");
    DatUnderTest t;

    // Makes the bytes the file and opens it.
    void OpenBytes(const Bytes& bytes, uint32_t flags = kvxfettle::kDatOpenWritable);
    void OpenImage(const DatImage& image, uint32_t flags = kvxfettle::kDatOpenWritable)
    {
        OpenBytes(image.bytes(), flags);
    }
    // Writes the header, flushes, and checks the file with the independent
    // checker (`coverage`: every byte of the data area must be accounted for).
    BlockCheckResult Check(const std::vector<RecordRef>& records, bool coverage = true);
    // Writes `payload` as a new record and expects it in `pieces`; reads it
    // back through the block file and the independent reader and checks the
    // file (without coverage).
    kvxfettle::BlockPtr WriteExpecting(
        const Bytes& payload, uint32_t maxFragments, const std::vector<kvxfettle::BlockExtent>& pieces);
};

// Reads each (start, count) range of the record, compares it with the model
// of its payload, writes new bytes there and reads the whole record back.
void ExerciseRanges(kvxfettle::BlockFile& file, const kvxfettle::BlockPtr& place, Bytes& model,
    const std::vector<std::pair<uint32_t, uint32_t>>& ranges);

// The block write hook of the test build: counts writes at an offset, fails
// writes that touch an offset, and keeps a log of every write in order.
// Installed for the lifetime of the object.
class WriteHook {
public:
    struct Write {
        uint32_t offset = 0;
        uint32_t length = 0;
    };

    WriteHook();
    ~WriteHook();
    static void CountAt(uint32_t offset);
    static void FailAt(uint32_t offset);
    // Fails the n-th write from now on (1 = the next one), whatever its
    // offset; 0 fails none.
    static void FailNth(uint32_t n);
    static uint32_t Count();
    // The writes made since the hook was installed or the log cleared.
    static std::vector<Write> Log();
    static void ClearLog();
};

// Damaged placement words of a whole dat file's bytes, for the tests and
// seeds of the rule that free space never lies over live data.
// The root node copied 4 KiB into the largest of `free` (the file's free
// blocks or extents) and named by the header's root offset: the copy reads
// as a valid root, and the next write that takes that free space lands on
// it. False when no free block is large enough.
[[nodiscard]] bool MoveRootIntoFreeSpace(Bytes& file, const std::vector<kvxfettle::BlockExtent>& free);
// The first free-map pair (version 112) of a free extent of `size` bytes
// moved to `offset`, the totals unchanged: with a live record of that size
// at `offset`, its bytes are free space to the next write. False when the
// map holds no such extent.
[[nodiscard]] bool MoveFreeExtent(Bytes& file, uint32_t size, uint32_t offset);

} // namespace kvxfettle_test
