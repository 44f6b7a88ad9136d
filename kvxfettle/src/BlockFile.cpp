#include "kvxfettle/BlockFile.h"

#include "BlockFileFailpoint.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include <algorithm>
#include <cstring>

namespace kvxfettle {

namespace {

// Free room kept for directory nodes: 50 blocks of at least a node's size.
constexpr uint64_t kReserveNodes = 50;
constexpr uint64_t kNodeRecordSize = 2452;

bool IsReservedId(uint32_t dataId)
{
    return (dataId >> 16) == 0xFFFF;
}

} // namespace

std::u16string BlockFile::JoinPath(std::u16string_view path, std::u16string_view folder)
{
    if (folder.empty() || (!path.empty() && path.front() == u'/'))
        return std::u16string(path);
    std::u16string joined(folder);
    if (joined.back() != u'/')
        joined += u'/';
    joined += path;
    return joined;
}

int32_t BlockFile::ReadAt(void* buffer, uint32_t length, uint32_t offset)
{
    return m_file.ReadAt(buffer, length, offset);
}

int32_t BlockFile::WriteAt(const void* buffer, uint32_t length, uint32_t offset)
{
    m_undo.touched = true;
    if (const int32_t injected = KVXFETTLE_BLOCK_WRITE_FAILPOINT(offset, length); injected != 0)
        return injected;
    if (m_undo.active) {
        // Bytes the change could not put back are never written over: the
        // change fails here, and its rollback restores what it wrote before.
        RecordUndo(offset, length);
        if (m_undo.broken)
            return kDiskErrRead;
    }
    return m_file.WriteAt(buffer, length, offset);
}

// ---- undo ----

void BlockFile::BeginUndo()
{
    m_undo.active = m_header != nullptr && m_file.IsOpen() && !m_file.IsReadOnly();
    if (!m_undo.active)
        return;
    m_undo.broken = false;
    m_undo.touched = false;
    m_undo.records.clear();
    m_undo.fresh.Clear();
    m_undo.released.Clear();
    std::memcpy(m_undo.header.data(), m_header->Bytes(), kDatHeaderSize);
    m_undo.shadow = m_shadow;
    m_undo.size = std::max(m_file.PhysicalSize(), m_file.LogicalSize());
    SaveUndoState();
}

void BlockFile::EndUndo()
{
    m_undo.active = false;
    m_undo.records.clear();
    m_undo.fresh.Clear();
    m_undo.released.Clear();
}

int32_t BlockFile::RollBack()
{
    if (!m_undo.active)
        return kDiskOk;
    m_undo.active = false;
    // An old byte that could not be read (`broken`) refused the write it
    // belonged to: every byte written has its old bytes here, so the
    // rollback is whole.
    int32_t rc = kDiskOk;
    // Latest first, so that where a change wrote twice the oldest bytes win.
    for (auto it = m_undo.records.rbegin(); it != m_undo.records.rend(); ++it) {
        const int32_t put =
            m_file.WriteAt(it->bytes.data(), static_cast<uint32_t>(it->bytes.size()), it->offset);
        if (rc == kDiskOk)
            rc = put;
    }
    if (m_header)
        std::memcpy(m_header->Bytes(), m_undo.header.data(), kDatHeaderSize);
    m_shadow = m_undo.shadow;
    if (const int32_t sized = m_file.RawRestoreSize(m_undo.size); rc == kDiskOk)
        rc = sized;
    RestoreUndoState();
    EndUndo();
    return rc;
}

void BlockFile::ForgetCommittedBatch()
{
    if (m_file.Commits() != m_batchCommits) {
        m_batchCommits = m_file.Commits();
        m_freedInBatch.Clear();
        m_absorbedInBatch.Clear();
    }
}

IntervalSet& BlockFile::FreedInBatch()
{
    ForgetCommittedBatch();
    return m_freedInBatch;
}

IntervalSet& BlockFile::AbsorbedInBatch()
{
    ForgetCommittedBatch();
    return m_absorbedInBatch;
}

bool BlockFile::UndoTouched() const
{
    return m_undo.touched ||
        (m_header && std::memcmp(m_header->Bytes(), m_undo.header.data(), kDatHeaderSize) != 0);
}

void BlockFile::NoteTaken(BlockExtent block, const BlockExtent* link)
{
    m_undo.touched = true;
    const uint32_t head = link ? kDatBlockHeaderSize : 0;
    if (block.size <= head)
        return;
    // The headers of free blocks merged into this one stay live: the list
    // of the committed state (and of an undo) may still pass through them.
    const IntervalSet& absorbed = AbsorbedInBatch();
    if (!FreedInBatch().Overlaps(block.offset, block.End())) {
        absorbed.ForEachGap(block.offset + uint64_t{head}, block.End(), [this](uint64_t start, uint64_t end) {
            m_file.MarkUnreferenced(start, end - start);
            return true;
        });
    }
    if (!m_undo.active || m_undo.released.Overlaps(block.offset, block.End()))
        return; // may hold what the old state still names: writes are recorded
    if (link) {
        uint8_t bytes[kDatBlockHeaderSize];
        StoreLE32(bytes, link->size);
        StoreLE32(bytes + 4, link->offset);
        KeepUndoBytes(block.offset, bytes, sizeof bytes);
    }
    absorbed.ForEachGap(block.offset, block.End(), [this](uint64_t start, uint64_t end) {
        m_undo.fresh.Add(start, end);
        return true;
    });
}

void BlockFile::NoteReleased(BlockExtent block)
{
    m_undo.touched = true;
    FreedInBatch().Add(block.offset, block.End());
    if (m_undo.active)
        m_undo.released.Add(block.offset, block.End());
}

void BlockFile::NoteAbsorbed(uint32_t headerOffset)
{
    AbsorbedInBatch().Add(headerOffset, uint64_t{headerOffset} + kDatBlockHeaderSize);
}

void BlockFile::KeepUndoBytes(uint32_t offset, const uint8_t* bytes, uint32_t length)
{
    const uint64_t end = std::min<uint64_t>(uint64_t{offset} + length, m_undo.size);
    if (offset >= end)
        return;
    UndoRecord record;
    record.offset = offset;
    record.bytes.assign(bytes, bytes + (end - offset));
    m_undo.records.push_back(std::move(record));
}

void BlockFile::RecordUndo(uint32_t offset, uint32_t length)
{
    if (offset == kDatHeaderOffset && length == kDatHeaderSize) {
        // The shadow is the header as the file holds it: no read needed.
        KeepUndoBytes(offset, m_undo.shadow.data(), kDatHeaderSize);
        return;
    }
    // Past the old size there was nothing: restoring the size drops it. In
    // fresh space nothing was live. Every other part is kept.
    const uint64_t end = std::min<uint64_t>(uint64_t{offset} + length, m_undo.size);
    m_undo.fresh.ForEachGap(offset, end, [this](uint64_t start, uint64_t pieceEnd) {
        UndoRecord record;
        record.offset = static_cast<uint32_t>(start);
        record.bytes.resize(static_cast<size_t>(pieceEnd - start));
        if (m_file.ReadAt(record.bytes.data(), static_cast<uint32_t>(record.bytes.size()), record.offset) !=
            kDiskOk) {
            m_undo.broken = true;
            return false;
        }
        m_undo.records.push_back(std::move(record));
        return true;
    });
}

int32_t BlockFile::ReadBlockHeader(uint32_t offset, BlockExtent& next)
{
    uint8_t bytes[kDatBlockHeaderSize];
    if (const int32_t rc = ReadAt(bytes, sizeof bytes, offset); rc != kDiskOk)
        return rc;
    next = {LoadLE32(bytes), LoadLE32(bytes + 4)};
    return kDiskOk;
}

int32_t BlockFile::WriteBlockHeader(uint32_t offset, uint32_t nextSize, uint32_t nextOffset)
{
    uint8_t bytes[kDatBlockHeaderSize];
    StoreLE32(bytes, nextSize);
    StoreLE32(bytes + 4, nextOffset);
    return WriteAt(bytes, sizeof bytes, offset);
}

uint64_t BlockFile::FileEnd() const
{
    const uint64_t size = m_header->FileSize();
    // A sequential build grows by writing, so its header leads the way.
    if (m_sequential)
        return size;
    return std::min(size, std::max(m_file.PhysicalSize(), m_file.LogicalSize()));
}

bool BlockFile::InFile(BlockExtent block) const
{
    return block.offset >= kDatDataStart && block.size >= kDatBlockHeaderSize && block.End() <= FileEnd();
}

uint64_t BlockFile::DataBytes() const
{
    const uint64_t end = FileEnd();
    return end > kDatDataStart ? end - kDatDataStart : 0;
}

uint32_t BlockFile::MinimumRemainder() const
{
    return std::max(m_header->BlockSize(), kDatBlockHeaderSize);
}

uint64_t BlockFile::BlockBytesFor(uint64_t payload) const
{
    const uint64_t bytes = std::max<uint64_t>(kDatBlockHeaderSize + payload, m_header->BlockSize());
    return (bytes + 3) & ~uint64_t{3};
}

int32_t BlockFile::CreateFile(
    DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags)
{
    m_header = &header;
    m_writable = (flags & kDatOpenWritable) != 0;
    m_sequential = (flags & kDatOpenSequentialBuild) != 0;
    // The header goes into the prologue so that it is on disk from the start
    // (a journal marker is set in it at the first commit).
    uint8_t prologue[kDatPrologueSize] = {};
    std::memcpy(prologue + kDatHeaderOffset, header.Bytes(), kDatHeaderSize);
    std::memcpy(m_shadow.data(), header.Bytes(), kDatHeaderSize);
    return m_file.Open(JoinPath(path, folder), prologue, flags | kDatOpenCreate);
}

int32_t BlockFile::ReserveTo(uint32_t size)
{
    // The prologue is already there, so only the rest is reserved; the file
    // then ends at the header's file size.
    const uint64_t current = std::max(m_file.PhysicalSize(), m_file.LogicalSize());
    if (size <= current)
        return kDiskOk;
    return m_file.RawReserveBytes(static_cast<uint32_t>(size - current));
}

int32_t BlockFile::Extend(uint32_t bytes, BlockExtent& added)
{
    const uint32_t oldSize = m_header->FileSize();
    const uint64_t newSize = uint64_t{oldSize} + bytes;
    // The new space must hold a block header, and the size stay 32-bit.
    if (bytes < kDatBlockHeaderSize || newSize > UINT32_MAX)
        return kDiskErrWrite;
    if (const int32_t rc = m_file.RawSetLogicalSize(newSize); rc != kDiskOk)
        return rc;
    m_header->SetFileSize(static_cast<uint32_t>(newSize));
    added = {bytes, oldSize};
    return kDiskOk;
}

int32_t BlockFile::Open(
    DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags, int made)
{
    m_header = &header;
    std::memcpy(m_shadow.data(), header.Bytes(), kDatHeaderSize);
    m_writable = (flags & kDatOpenWritable) != 0;
    m_sequential = (flags & kDatOpenSequentialBuild) != 0;
    if (const int32_t rc = m_file.Open(JoinPath(path, folder), nullptr, flags, made); rc != kDiskOk)
        return rc;
    int32_t rc = ReadHeader(header);
    // Header words that would make a write reach far past anything the file
    // holds are refused for writing; read-only the records still read.
    if (rc == kDiskOk && !m_file.IsReadOnly()) {
        if (!BlockSizeFits())
            rc = kDiskErrBadData;
        else if (!FileSizeFits())
            rc = header.FileSize() < kDatDataStart ? kDiskErrBadData : kDiskErrShortFile;
    }
    if (rc != kDiskOk && m_file.IsOpen())
        (void)m_file.Close(); // nothing was written: this only lets the file go
    return rc;
}

int32_t BlockFile::Upgrade()
{
    return kDiskOk;
}

bool BlockFile::BlockSizeAllowed(uint32_t blockSize)
{
    return blockSize % 4 == 0 && blockSize <= kMaxBlockSize;
}

bool BlockFile::BlockSizeFits() const
{
    const uint32_t blockSize = m_header->BlockSize();
    return BlockSizeAllowed(blockSize) && blockSize <= DataBytes();
}

bool BlockFile::FileSizeFits() const
{
    const uint32_t size = m_header->FileSize();
    return m_sequential ||
        (size >= kDatDataStart && size <= std::max(m_file.PhysicalSize(), m_file.LogicalSize()));
}

int32_t BlockFile::ReadHeader(DatFileHeader& header)
{
    uint8_t bytes[kDatHeaderSize];
    if (const int32_t rc = ReadAt(bytes, kDatHeaderSize, kDatHeaderOffset); rc != kDiskOk)
        return rc;
    std::memcpy(header.Bytes(), bytes, kDatHeaderSize);
    std::memcpy(m_shadow.data(), bytes, kDatHeaderSize);
    // The identity is this file's: a header object opened before on another
    // file must not keep that one's.
    header.SetCachedIdentity(DatIdentity());
    if (header.Magic() != kDatMagic) {
        (void)m_file.Close(); // the bad magic is the error to report; nothing was written
        return kDiskErrRead;
    }
    header.SetStructureSizes();
    return kDiskOk;
}

int32_t BlockFile::WriteHeaderBytes(const uint8_t* bytes)
{
    if (std::memcmp(bytes, m_shadow.data(), kDatHeaderSize) == 0)
        return kDiskOk;
    // The shadow takes the bytes only once they are written, so that a failed
    // write is tried again by the next call.
    const int32_t rc = WriteAt(bytes, kDatHeaderSize, kDatHeaderOffset);
    if (rc == kDiskOk)
        std::memcpy(m_shadow.data(), bytes, kDatHeaderSize);
    return rc;
}

int32_t BlockFile::WriteHeader()
{
    if (!m_header)
        return kDiskErrWrite; // closed
    return WriteHeaderBytes(m_header->Bytes());
}

bool BlockFile::IsHeaderDirty() const
{
    return m_header && std::memcmp(m_header->Bytes(), m_shadow.data(), kDatHeaderSize) != 0;
}

int32_t BlockFile::Flush(bool force)
{
    return m_file.Flush(force);
}

bool BlockFile::NeedsFlush() const
{
    return m_file.NeedsFlush();
}

int32_t BlockFile::CloseFile(int32_t earlier)
{
    // The file is closed whatever failed before; the first failure is the
    // result, so that a close never reports a write that did not happen.
    int32_t rc = earlier;
    if (m_file.IsOpen() && !m_file.IsReadOnly()) { // read-only files keep their marker
        const int32_t marker = WriteAt(kDatCloseMarker, sizeof kDatCloseMarker, kDatCloseMarkerOffset);
        if (rc == kDiskOk)
            rc = marker;
    }
    const int32_t closed = m_file.Close();
    if (rc == kDiskOk)
        rc = closed;
    m_header = nullptr;
    return rc;
}

int32_t BlockFile::CheckFreeSpace()
{
    return kDiskErrUnsupported;
}

int32_t BlockFile::SetIdentity(DatIdentity identity)
{
    if (m_header->CachedIdentity().IsEmpty())
        m_header->GetIdentity();
    if (identity != m_header->CachedIdentity())
        m_header->SetIdentity(identity);
    return kDiskOk;
}

int32_t BlockFile::ReadRecord(RecordBuffer& buffer, BlockPtr& place, uint32_t length)
{
    return ReadChain(buffer, place, length);
}

BlockFile::RangeIo BlockFile::ReadInto(BlockFile& file, std::span<uint8_t> bytes)
{
    return [&file, bytes](uint32_t from, uint32_t count, uint32_t offset) {
        return file.ReadAt(bytes.data() + from, count, offset);
    };
}

BlockFile::RangeIo BlockFile::WriteFrom(BlockFile& file, std::span<const uint8_t> bytes)
{
    return [&file, bytes](uint32_t from, uint32_t count, uint32_t offset) {
        return file.WriteAt(bytes.data() + from, count, offset);
    };
}

int32_t BlockFile::WriteRange(
    std::span<const uint8_t> bytes, uint32_t start, const BlockPtr& place, uint32_t length)
{
    if (bytes.size() > UINT32_MAX)
        return kDiskErrWrite;
    return ChainRange(
        static_cast<uint32_t>(bytes.size()), start, place, length, kDiskErrWrite, WriteFrom(*this, bytes));
}

int32_t BlockFile::ReadRange(std::span<uint8_t> bytes, uint32_t start, const BlockPtr& place, uint32_t length)
{
    if (bytes.size() > UINT32_MAX)
        return kDiskErrRead;
    return ChainRange(
        static_cast<uint32_t>(bytes.size()), start, place, length, kDiskErrRead, ReadInto(*this, bytes));
}

int32_t BlockFile::VisitRecordPieces(const BlockPtr& place, const PieceVisitor& visit)
{
    if (place.kind != kBlockChain)
        return kDiskErrRead;
    return VisitChain({place.size, place.offset}, false, visit);
}

int32_t BlockFile::ListRecordBlocks(const BlockPtr& place, std::vector<BlockExtent>& list)
{
    list.clear();
    return VisitRecordPieces(place, [&](BlockExtent piece) {
        list.push_back(piece);
        return true;
    });
}

int32_t BlockFile::CheckRecordBeforeFree(const BlockPtr& place, uint32_t length)
{
    if (m_sequential || (place.offset == 0 && place.size == 0) || !FitsFirstPiece(place, length))
        return kDiskOk;
    uint32_t pieces = 0;
    const int32_t rc = VisitRecordPieces(place, [&pieces](BlockExtent) { return ++pieces < 2; });
    return rc == kDiskOk && pieces == 1 ? kDiskOk : kDiskErrRead;
}

int32_t BlockFile::ListFreeListBlocks(std::vector<BlockExtent>& list, uint64_t& total)
{
    list.clear();
    total = 0;
    BlockWalk walk(DataBytes());
    BlockExtent block{m_header->FreeHeadSize(), m_header->FreeHead()};
    while ((block.offset & ~kFreeMark) != 0) {
        block.offset &= ~kFreeMark;
        if (!InFile(block) || !walk.Step(block))
            return kDiskErrBadData;
        list.push_back(block);
        total += block.size - kDatBlockHeaderSize;
        if (const int32_t rc = ReadBlockHeader(block.offset, block); rc != kDiskOk)
            return rc;
        if (!(block.offset & kFreeMark))
            return kDiskErrBadData;
    }
    return kDiskOk;
}

int32_t BlockFile::ReadChain(RecordBuffer& buffer, BlockPtr& place, uint32_t length)
{
    const uint32_t wanted = length != 0 ? length : buffer.PayloadLength();
    if (buffer.bytes.size() < uint64_t{RecordBuffer::kHeadRoom} + wanted || (place.offset & kFreeMark))
        return kDiskErrRead;
    place.count = 0;
    if (wanted == 0)
        return kDiskOk;

    // The chain runs backwards through the payload: each block is read
    // straight to its place, its header landing on the 8 bytes below its data
    // (read over by the next block, or the head room, restored at the end).
    uint8_t headRoom[RecordBuffer::kHeadRoom];
    std::memcpy(headRoom, buffer.bytes.data(), sizeof headRoom);
    uint32_t remaining = wanted;
    uint32_t count = 0;
    BlockExtent block{place.size, place.offset};
    BlockWalk walk(DataBytes());
    int32_t rc = kDiskOk;
    while (block.offset != 0 && remaining > 0) {
        if (!InFile(block) || !walk.Step(block)) {
            rc = kDiskErrRead;
            break;
        }
        const uint32_t n = std::min(block.size - kDatBlockHeaderSize, remaining);
        remaining -= n;
        uint8_t* at = buffer.bytes.data() + remaining;
        if ((rc = ReadAt(at, kDatBlockHeaderSize + n, block.offset)) != kDiskOk)
            break;
        ++count;
        block = {LoadLE32(at), LoadLE32(at + 4)};
        if (block.offset & kFreeMark) {
            rc = kDiskErrRead;
            break;
        }
    }
    if (rc == kDiskOk && remaining > 0)
        rc = kDiskErrShortFile;
    std::memcpy(buffer.bytes.data(), headRoom, sizeof headRoom);
    place.count = count;
    return rc;
}

int32_t BlockFile::ChainRange(uint32_t count, uint32_t start, const BlockPtr& place, uint32_t length,
    int32_t damaged, const RangeIo& io)
{
    if (count == 0)
        return kDiskOk;
    if (uint64_t{start} + count > length || (place.offset & kFreeMark))
        return damaged;
    // Block b0 holds payload [hi - (size - 8), hi) with hi = length; each
    // following block the positions just below.
    BlockExtent block{place.size, place.offset};
    BlockWalk walk(DataBytes());
    uint64_t hi = length;
    uint64_t lo = 0;
    for (;;) {
        if (!InFile(block) || !walk.Step(block))
            return damaged;
        const uint64_t capacity = block.size - kDatBlockHeaderSize;
        lo = hi > capacity ? hi - capacity : 0;
        if (start >= lo)
            break;
        const uint64_t end = uint64_t{start} + count;
        if (end > lo) {
            // The top of the range lies in this block: move it, keep the rest.
            const uint32_t n = static_cast<uint32_t>(end - lo);
            const uint32_t from = static_cast<uint32_t>(lo - start);
            if (const int32_t rc = io(from, n, block.offset + kDatBlockHeaderSize); rc != kDiskOk)
                return rc;
            count -= n;
        }
        BlockExtent next;
        if (const int32_t rc = ReadBlockHeader(block.offset, next); rc != kDiskOk)
            return rc;
        if (next.offset == 0)
            return kDiskErrShortFile;
        if (next.offset & kFreeMark)
            return damaged;
        block = next;
        hi = lo;
    }
    return io(0, count, static_cast<uint32_t>(block.offset + kDatBlockHeaderSize + (start - lo)));
}

int32_t BlockFile::VisitChain(BlockExtent first, bool toSizeZero, const PieceVisitor& visit)
{
    BlockExtent block = first;
    BlockWalk walk(DataBytes());
    while (toSizeZero ? block.size != 0 : block.offset != 0 && !(block.offset & kFreeMark)) {
        block.offset &= ~kFreeMark;
        if (!InFile(block) || !walk.Step(block))
            return kDiskErrRead;
        if (!visit(block))
            return kDiskOk;
        if (const int32_t rc = ReadBlockHeader(block.offset, block); rc != kDiskOk)
            return rc;
    }
    return kDiskOk;
}

BlockFile::SpacePlan BlockFile::PlanSpaceForWrite(uint64_t payloadLength, uint32_t dataId,
    uint32_t maxFileSize, uint32_t fileSize, uint32_t freeBytes, uint32_t blockSize)
{
    SpacePlan plan;
    // A node's block is at least the block size, which a writable file has
    // at most kMaxBlockSize: never scaled by more than that.
    const uint64_t nodeBlock = std::max<uint64_t>(std::min(blockSize, kMaxBlockSize), kNodeRecordSize);
    const uint64_t reserve = payloadLength + kReserveNodes * nodeBlock;
    if (!IsReservedId(dataId)) {
        // Taken modulo 2^32: with no maximum (0) the room wraps to a large value.
        const uint32_t room = maxFileSize - fileSize + freeBytes;
        if (room >= kReservedRoom && room - kReservedRoom < reserve) {
            plan.error = kDiskErrWrite;
            return plan;
        }
    }
    if (freeBytes > reserve)
        return plan;
    plan.grow = (reserve - freeBytes + kGrowthUnit) & ~uint64_t{kGrowthUnit - 1};
    const uint64_t newSize = uint64_t{fileSize} + plan.grow;
    if ((maxFileSize != 0 && newSize > maxFileSize) || newSize > UINT32_MAX)
        plan.error = kDiskErrWrite;
    return plan;
}

bool BlockFile::EnsureSpaceForWrite(
    uint32_t payloadLength, uint32_t dataId, uint32_t maxFileSize, int32_t& error)
{
    const SpacePlan plan = PlanSpaceForWrite(payloadLength, dataId, maxFileSize, m_header->FileSize(),
        m_header->FreeBytes(), m_header->BlockSize());
    error = plan.error;
    if (error != kDiskOk)
        return false;
    if (plan.grow == 0)
        return true;
    if (!m_writable)
        return false;
    error = Grow(static_cast<uint32_t>(plan.grow));
    return error == kDiskOk;
}

} // namespace kvxfettle
