/*
 * Implements the block-file test helpers. A process-wide write hook keeps its counters, fail
 * settings and log in file-scope atomics and a mutex-guarded vector, so WriteHook's static members
 * and the installed Hook function work on the same state. DatUnderTest::Create builds a header and
 * creates the file through the holder. RecordBuffers carry the payload after kHeadRoom leading
 * bytes. Payload patterns are deterministic, and the read-back and range helpers compare file
 * contents against a model. Two routines damage a raw file image in place by rewriting a header
 * word or a free-map word.
 */
#include "BlockTestUtil.h"

#include "BlockFileFailpoint.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatOpenFlags.h"

#include "corelib/LittleEndian.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

using namespace kvxfettle;

namespace kvxfettle_test {

namespace {

// 0xFFFFFFFF as the count or fail offset means unset; only a write reaching that last 32-bit
// offset could match it.
std::atomic<uint32_t> g_countOffset{0xFFFFFFFF};
std::atomic<uint32_t> g_count{0};
std::atomic<uint32_t> g_failOffset{0xFFFFFFFF};
std::atomic<uint32_t> g_failCountdown{0};
std::mutex g_logLock;
std::vector<WriteHook::Write> g_log;

// Runs for every block write. It counts writes that start exactly at the count offset, logs the
// write, then fails it if the countdown reaches zero on this write or if the fail offset lies
// inside [offset, offset + length). A failed write is still counted and logged, because both
// happen first.
int32_t Hook(uint32_t offset, uint32_t length)
{
    if (offset == g_countOffset.load())
        ++g_count;
    {
        std::lock_guard<std::mutex> hold(g_logLock);
        g_log.push_back({offset, length});
    }
    // The countdown only moves while it is non-zero. FailNth(2) lets one write through, fails the
    // second, and lets later writes pass again.
    if (g_failCountdown.load() != 0 && --g_failCountdown == 0)
        return kDiskErrWrite;
    const uint32_t fail = g_failOffset.load();
    // The sum is widened to 64 bits so it cannot wrap. For example, offset 0x1000 with length
    // 0x200 fails any fail offset from 0x1000 through 0x11FF.
    if (fail >= offset && uint64_t{fail} < uint64_t{offset} + length)
        return kDiskErrWrite;
    return kDiskOk;
}

} // namespace

// Resets all shared state before installing the hook, so settings from an earlier WriteHook do not
// carry over.
WriteHook::WriteHook()
{
    g_countOffset = 0xFFFFFFFF;
    g_failOffset = 0xFFFFFFFF;
    g_failCountdown = 0;
    g_count = 0;
    ClearLog();
    SetBlockWriteHook(&Hook);
}

WriteHook::~WriteHook()
{
    SetBlockWriteHook(nullptr);
}

void WriteHook::CountAt(uint32_t offset)
{
    // The count is zeroed before the offset changes, so Count reflects only writes at the new
    // offset.
    g_count = 0;
    g_countOffset = offset;
}

void WriteHook::FailAt(uint32_t offset)
{
    g_failOffset = offset;
}

void WriteHook::FailNth(uint32_t n)
{
    g_failCountdown = n;
}

uint32_t WriteHook::Count()
{
    return g_count.load();
}

std::vector<WriteHook::Write> WriteHook::Log()
{
    std::lock_guard<std::mutex> hold(g_logLock);
    // Returns a copy taken under the lock, so the caller never iterates the live log.
    return g_log;
}

void WriteHook::ClearLog()
{
    std::lock_guard<std::mutex> hold(g_logLock);
    g_log.clear();
}

int32_t DatUnderTest::Create(
    const std::string& path, uint32_t version, uint32_t blockSize, uint32_t fileSize, uint32_t flags)
{
    // Builds a fresh header with the given sizes and version plus a fixed identity and game
    // version. kDatOpenCreate is always added to the caller's flags.
    header.ResetToNewFile();
    header.SetBlockSize(blockSize);
    header.SetFileSize(fileSize);
    header.SetIdentity(DatIdentity(0x01030000, 0));
    header.SetEngineVersion(version);
    header.SetGameVersion(7);
    return holder.CreateBlockFile(header, U16(path), u"", flags | kDatOpenCreate);
}

RecordBuffer BufferOf(const Bytes& payload)
{
    // The payload is copied after the first kHeadRoom bytes of the buffer; PayloadOf takes it back
    // from the same position.
    RecordBuffer buffer(static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), buffer.bytes.begin() + RecordBuffer::kHeadRoom);
    return buffer;
}

Bytes PayloadOf(const RecordBuffer& buffer)
{
    // A buffer no longer than its head room gives an empty payload instead of an invalid range.
    if (buffer.bytes.size() <= RecordBuffer::kHeadRoom)
        return {};
    return Bytes(buffer.bytes.begin() + RecordBuffer::kHeadRoom, buffer.bytes.end());
}

Bytes Pattern(size_t length, uint32_t seed)
{
    Bytes bytes(length);
    // A linear congruential sequence started from seed; each byte is bits 16 to 23 of the state,
    // so the same length and seed always give the same bytes.
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

int32_t ReadThrough(BlockFile& file, BlockPtr place, uint32_t length, Bytes& out)
{
    RecordBuffer buffer(length);
    // The payload is taken even when the read fails; the caller checks the returned code.
    const int32_t rc = file.ReadRecord(buffer, place, length);
    out = PayloadOf(buffer);
    return rc;
}

RecordRef RefOf(const BlockPtr& place, uint32_t length, const std::string& name)
{
    return {place.size, place.offset, place.kind, length, name};
}

Extent ExtentOf(const BlockExtent& extent)
{
    return {extent.size, extent.offset};
}

void BlockFileTest::OpenBytes(const Bytes& bytes, uint32_t flags)
{
    // The holder is reset first, so the file is not held open while its bytes are replaced.
    t.holder.Reset();
    WriteAll(path, bytes);
    ASSERT_EQ(t.Open(path, flags), kDiskOk);
}

BlockCheckResult BlockFileTest::Check(const std::vector<RecordRef>& records, bool coverage)
{
    // Uses EXPECT rather than ASSERT because the function returns a value; the check still runs
    // after a failed write.
    EXPECT_EQ(t.file().WriteHeader(), kDiskOk);
    EXPECT_EQ(t.file().Flush(true), kDiskOk);
    return CheckDatBlocks(ReadAll(path), records, {coverage});
}

BlockPtr BlockFileTest::WriteExpecting(
    const Bytes& payload, uint32_t maxFragments, const std::vector<BlockExtent>& pieces)
{
    RecordBuffer buffer = BufferOf(payload);
    BlockPtr place;
    EXPECT_EQ(t.file().WriteRecord(buffer, place, maxFragments), kDiskOk);
    std::vector<BlockExtent> listed;
    EXPECT_EQ(t.file().ListRecordBlocks(place, listed), kDiskOk);
    EXPECT_EQ(listed, pieces);
    Bytes read;
    EXPECT_EQ(ReadThrough(t.file(), place, static_cast<uint32_t>(payload.size()), read), kDiskOk);
    EXPECT_EQ(read, payload);
    const RecordRef ref = RefOf(place, static_cast<uint32_t>(payload.size()));
    const BlockCheckResult check = Check({ref}, false);
    EXPECT_TRUE(check.Clean()) << check.Text();
    EXPECT_EQ(ReadPayload(ReadAll(path), ref), payload);
    return place;
}

void ExerciseRanges(BlockFile& file, const BlockPtr& place, Bytes& model,
    const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
{
    // seed restarts at 1000 on each call, so the same range list always writes the same bytes.
    // Every start + count must fit within the model.
    const uint32_t length = static_cast<uint32_t>(model.size());
    uint32_t seed = 1000;
    for (const auto& [start, count] : ranges) {
        SCOPED_TRACE(testing::Message() << start << " + " << count);
        Bytes piece(count);
        ASSERT_EQ(file.ReadRange(piece, start, place, length), kDiskOk);
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), model.begin() + start));
        const Bytes fresh = Pattern(count, ++seed);
        ASSERT_EQ(file.WriteRange(fresh, start, place, length), kDiskOk);
        std::copy(fresh.begin(), fresh.end(), model.begin() + start);
        Bytes read;
        ASSERT_EQ(ReadThrough(file, place, length, read), kDiskOk);
        EXPECT_EQ(read, model);
    }
}

// Reads the root offset and size from the header and picks the largest free extent. It refuses
// when that extent cannot hold 4096 + rootSize + 8 bytes, or when the copy or the current root
// would run past the end of the file. For example, a 0x2000-byte extent at 0x8000 with a
// 0x100-byte root puts the copy at 0x9000 and stores 0x9000 as the root offset; the old root bytes
// stay where they were.
bool MoveRootIntoFreeSpace(Bytes& file, const std::vector<kvxfettle::BlockExtent>& free)
{
    using namespace kvxfettle;
    const uint32_t root = LoadLE32(file.data() + kDatHeaderOffset + kDatHeaderRootOffset);
    const uint32_t rootSize = LoadLE32(file.data() + kDatHeaderOffset + kDatHeaderRootSize);
    const auto largest = std::max_element(
        free.begin(), free.end(), [](const BlockExtent& a, const BlockExtent& b) { return a.size < b.size; });
    if (largest == free.end() || largest->size < 4096u + rootSize + 8 ||
        uint64_t{largest->offset} + 4096 + rootSize > file.size() || uint64_t{root} + rootSize > file.size())
        return false;
    const uint32_t copy = largest->offset + 4096;
    std::copy_n(file.begin() + root, rootSize, file.begin() + copy);
    StoreLE32(file.data() + kDatHeaderOffset + kDatHeaderRootOffset, copy);
    return true;
}

// Walks the free map as 8-byte pairs (a size, then an offset), starting after the block header and
// stopping at the map's end or at a zero size. A map offset of 0 means there is no map.
bool MoveFreeExtent(Bytes& file, uint32_t size, uint32_t offset)
{
    using namespace kvxfettle;
    const uint32_t map = LoadLE32(file.data() + kDatHeaderOffset + kDatHeaderFreeHead);
    const uint32_t mapSize = LoadLE32(file.data() + kDatHeaderOffset + kDatHeaderFreeHeadSize);
    if (map == 0 || uint64_t{map} + mapSize > file.size())
        return false;
    for (uint64_t at = uint64_t{map} + kDatBlockHeaderSize; at + 8 <= uint64_t{map} + mapSize; at += 8) {
        const uint32_t pairSize = LoadLE32(file.data() + at);
        if (pairSize == 0)
            break;
        // A pair already at offset is skipped, so true means that a word actually changed.
        if (pairSize == size && LoadLE32(file.data() + at + 4) != offset) {
            StoreLE32(file.data() + at + 4, offset);
            return true;
        }
    }
    return false;
}

} // namespace kvxfettle_test
