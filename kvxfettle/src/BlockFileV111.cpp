#include "BlockFileV111.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include <algorithm>
#include <cstring>

namespace kvxfettle {

namespace {

constexpr uint32_t kPlaceholderOffset = 0xFFFFFFFF;
constexpr uint32_t kCheckChunk = 0x10000;

} // namespace

void BlockFileV111::EmptyFreeList()
{
    DatFileHeader& h = *m_header;
    h.SetFreeHead(0);
    h.SetFreeTail(0);
    h.SetFreeCount(0);
    h.SetFreeBytes(0);
    h.SetFreeHeadSize(0);
}

int32_t BlockFileV111::Create(
    DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags)
{
    const uint32_t blockSize = header.BlockSize();
    if (!BlockSizeAllowed(blockSize))
        return kDiskErrBadData;
    // A sequential build reserves the block at 1024 for the free list it
    // leaves at Close; it holds at least a block header, so that a block size
    // of 0 or 4 does not make it overlap the first record.
    const bool sequential = (flags & kDatOpenSequentialBuild) != 0;
    const uint64_t first =
        kDatDataStart + (sequential ? std::max<uint64_t>(blockSize, kDatBlockHeaderSize) : uint64_t{0});
    if (first + kDatBlockHeaderSize > UINT32_MAX)
        return kDiskErrBadData;
    // Outside a sequential build the one free block must hold its header.
    if (!sequential && header.FileSize() < first + kDatBlockHeaderSize)
        return kDiskErrBadData;

    header.SetStructureSizes();
    if (const int32_t rc = CreateFile(header, path, folder, flags); rc != kDiskOk)
        return rc;
    const uint32_t start = static_cast<uint32_t>(first);
    if (sequential) {
        if (const int32_t rc = WriteBlockHeader(kDatDataStart, 0, kFreeMark); rc != kDiskOk)
            return rc;
        header.SetFileSize(std::max(header.FileSize(), start));
    }
    if (const int32_t rc = ReserveTo(header.FileSize()); rc != kDiskOk)
        return rc;
    if (const int32_t rc = WriteBlockHeader(start, 0, kFreeMark); rc != kDiskOk)
        return rc;
    const uint32_t size = header.FileSize() - start;
    header.SetFreeHead(start);
    header.SetFreeTail(start);
    header.SetFreeCount(1);
    header.SetFreeHeadSize(size);
    // A sequential build may start with an empty tail block: no free bytes.
    header.SetFreeBytes(size >= kDatBlockHeaderSize ? size - kDatBlockHeaderSize : 0);
    m_dirty = true;
    return WriteHeader();
}

int32_t BlockFileV111::Close()
{
    int32_t rc = kDiskOk;
    if (m_file.IsReadOnly()) {
        // Nothing to write (an existing sequential build opens read-only only).
    } else if (m_sequential && m_header) {
        DatFileHeader& h = *m_header;
        if (h.FreeCount() == 1 && uint64_t{h.FreeHead()} + h.FreeHeadSize() == h.FileSize())
            h.SetFileSize(h.FreeHead());
        const uint32_t reserved = ReservedBlockSize();
        h.SetFreeHead(kDatDataStart);
        h.SetFreeTail(kDatDataStart);
        h.SetFreeCount(1);
        h.SetFreeHeadSize(reserved);
        h.SetFreeBytes(reserved - kDatBlockHeaderSize);
        rc = WriteHeader(); // the close marker follows whatever happens
    } else if (m_header && (m_dirty || IsHeaderDirty())) {
        // Free-list changes not yet in the header (a record freed since the
        // last write that wrote it) go out with the batch, or the list on
        // disk would hold blocks the header does not count.
        rc = WriteHeader();
    }
    return CloseFile(rc);
}

void BlockFileV111::SaveUndoState()
{
    m_undoDirty = m_dirty;
}

void BlockFileV111::RestoreUndoState()
{
    m_dirty = m_undoDirty;
}

int32_t BlockFileV111::WriteHeader()
{
    m_dirty = false;
    return BlockFile::WriteHeader();
}

int32_t BlockFileV111::TakeBlock(uint64_t payload, BlockExtent& block)
{
    if (m_sequential)
        return TakeSequential(payload, block);
    DatFileHeader& h = *m_header;
    const uint32_t count = h.FreeCount();
    if (count == 0)
        return kDiskErrShortFile;
    const BlockExtent head{h.FreeHeadSize(), h.FreeHead()};
    if (!InFile(head) || h.FreeBytes() < head.size - kDatBlockHeaderSize)
        return kDiskErrBadData;
    BlockExtent next;
    if (const int32_t rc = ReadBlockHeader(head.offset, next); rc != kDiskOk)
        return rc;
    if (!(next.offset & kFreeMark))
        return kDiskErrBadData; // a record block where the free list goes on
    h.SetFreeHead(next.offset & ~kFreeMark);
    h.SetFreeHeadSize(next.size);
    h.SetFreeCount(count - 1);
    h.SetFreeBytes(h.FreeBytes() - (head.size - kDatBlockHeaderSize));
    if (count == 1)
        h.SetFreeTail(0);
    m_dirty = true;
    block = head;
    NoteTaken(head, &next);
    return kDiskOk;
}

int32_t BlockFileV111::TakeSequential(uint64_t payload, BlockExtent& block)
{
    // The one free block is the tail of the file: take it whole when it is
    // large enough, else extend it (or the file) to the size wanted.
    DatFileHeader& h = *m_header;
    const uint64_t wanted = BlockBytesFor(payload);
    const uint64_t fileSize = h.FileSize();
    uint64_t newSize = fileSize;
    if (h.FreeCount() == 0) {
        block = {static_cast<uint32_t>(wanted), h.FileSize()};
        newSize = fileSize + wanted;
    } else if (h.FreeHeadSize() >= wanted) {
        block = {h.FreeHeadSize(), h.FreeHead()};
    } else {
        block = {static_cast<uint32_t>(wanted), h.FreeHead()};
        newSize = fileSize + (wanted - h.FreeHeadSize());
    }
    if (wanted > UINT32_MAX || newSize > UINT32_MAX)
        return kDiskErrWrite;
    h.SetFileSize(static_cast<uint32_t>(newSize));
    EmptyFreeList();
    m_dirty = true;
    return kDiskOk;
}

int32_t BlockFileV111::ReleaseBlock(BlockExtent block)
{
    if (m_sequential)
        return ReleaseSequential(block);
    if (!InFile(block))
        return kDiskErrBadData;
    DatFileHeader& h = *m_header;
    const uint32_t o = block.offset;
    const uint32_t s = block.size;
    uint32_t count = h.FreeCount();
    uint32_t head = h.FreeHead();
    uint32_t headSize = h.FreeHeadSize();
    uint32_t tail = h.FreeTail();
    uint32_t bytes = h.FreeBytes();
    if (count != 0 && (o == head || o == tail))
        return kDiskOk;
    if (count == 0) {
        if (const int32_t rc = WriteBlockHeader(o, 0, kFreeMark); rc != kDiskOk)
            return rc;
        head = tail = o;
        headSize = s;
    } else if (uint64_t{head} + headSize == o) {
        // Right behind the head block: it grows.
        NoteAbsorbed(o);
        headSize += s;
        --count;
        bytes += kDatBlockHeaderSize;
    } else if (block.End() == head) {
        // Right before the head block: the block takes over its link.
        BlockExtent link;
        if (const int32_t rc = ReadBlockHeader(head, link); rc != kDiskOk)
            return rc;
        if (const int32_t rc = WriteBlockHeader(o, link.size, link.offset); rc != kDiskOk)
            return rc;
        NoteAbsorbed(head);
        if (tail == head)
            tail = o;
        head = o;
        headSize += s;
        --count;
        bytes += kDatBlockHeaderSize;
    } else if (tail != 0) {
        if (tail < kDatDataStart || uint64_t{tail} + kDatBlockHeaderSize > h.FileSize())
            return kDiskErrBadData;
        if (const int32_t rc = WriteBlockHeader(o, 0, kFreeMark); rc != kDiskOk)
            return rc;
        if (const int32_t rc = WriteBlockHeader(tail, s, o | kFreeMark); rc != kDiskOk)
            return rc;
        tail = o;
    } else {
        if (const int32_t rc = WriteBlockHeader(o, headSize, head | kFreeMark); rc != kDiskOk)
            return rc;
        head = o;
        headSize = s;
    }
    h.SetFreeHead(head);
    h.SetFreeHeadSize(headSize);
    h.SetFreeTail(tail);
    h.SetFreeCount(count + 1);
    h.SetFreeBytes(bytes + (s - kDatBlockHeaderSize));
    m_dirty = true;
    return kDiskOk;
}

int32_t BlockFileV111::ReleaseSequential(BlockExtent block)
{
    // Only the tail of the file comes back in a sequential build: the unused
    // end of the last block, or growth. A block anywhere else stays where it
    // is (a leak), since treating it as the tail would cut the file short.
    if (block.offset == kPlaceholderOffset || block.size < kDatBlockHeaderSize)
        return kDiskOk;
    DatFileHeader& h = *m_header;
    const uint64_t end = block.End();
    uint32_t headSize = h.FreeHeadSize();
    if (h.FreeCount() == 0) {
        if (end != h.FileSize())
            return kDiskOk;
        h.SetFreeHead(block.offset);
        h.SetFreeTail(block.offset);
        h.SetFreeCount(1);
        headSize = block.size;
    } else if (h.FreeCount() == 1) {
        if (uint64_t{h.FreeHead()} + headSize == block.offset) {
            headSize += block.size;
        } else if (end == h.FreeHead()) {
            h.SetFreeHead(block.offset);
            h.SetFreeTail(block.offset);
            headSize += block.size;
        } else {
            return kDiskOk;
        }
    } else {
        return kDiskOk;
    }
    h.SetFreeHeadSize(headSize);
    h.SetFreeBytes(headSize - kDatBlockHeaderSize);
    if (end > h.FileSize())
        h.SetFileSize(static_cast<uint32_t>(end));
    m_dirty = true;
    return kDiskOk;
}

int32_t BlockFileV111::ReleaseChain(BlockExtent first, std::unordered_set<uint32_t>& seen)
{
    BlockExtent block = first;
    while (block.offset != 0 && !(block.offset & kFreeMark)) {
        // Every block of a chain is met once; a second visit is a loop.
        if (!InFile(block) || !seen.insert(block.offset).second)
            return kDiskErrRead;
        BlockExtent next;
        if (const int32_t rc = ReadBlockHeader(block.offset, next); rc != kDiskOk)
            return rc;
        NoteReleased(block);
        if (const int32_t rc = ReleaseBlock(block); rc != kDiskOk)
            return rc;
        block = next;
    }
    return kDiskOk;
}

int32_t BlockFileV111::WriteChainBlock(
    RecordBuffer& buffer, BlockExtent block, uint32_t position, uint32_t count, BlockExtent next)
{
    // The block's header goes under its data, over 8 buffer bytes that are
    // put back afterwards: one write per block.
    uint8_t* at = buffer.bytes.data() + position;
    uint8_t saved[kDatBlockHeaderSize];
    std::memcpy(saved, at, sizeof saved);
    StoreLE32(at, next.size);
    StoreLE32(at + 4, next.offset);
    const int32_t rc = WriteAt(at, kDatBlockHeaderSize + count, block.offset);
    std::memcpy(at, saved, sizeof saved);
    return rc;
}

int32_t BlockFileV111::WriteRecord(RecordBuffer& buffer, BlockPtr& place, uint32_t /*maxFragments*/)
{
    if (place.kind != kBlockChain && place.offset != 0)
        return kDiskErrWrite;
    const uint32_t payload = buffer.PayloadLength();
    if (m_sequential && buffer.firstWord == RecordBuffer::kPlaceholder) {
        // A zero-filled placeholder: nothing is stored.
        if (payload > UINT32_MAX - kDatBlockHeaderSize)
            return kDiskErrWrite;
        place = {payload + kDatBlockHeaderSize, kPlaceholderOffset, kBlockChain, 0};
        return kDiskOk;
    }

    // Each pass picks the block for the next `data` bytes (from the top of
    // the payload down) and writes the block of the previous pass, whose
    // header names it. Blocks of the old chain are reused first, then the free
    // list's head is taken.
    std::unordered_set<uint32_t> seen; // blocks of the old chain met so far
    BlockExtent oldNext{place.size, place.offset}; // what the old chain offers next
    BlockPtr result{0, 0, kBlockChain, 0};
    BlockExtent prev;
    uint32_t prevPosition = 0;
    uint32_t prevData = 0;
    bool havePrev = false;
    bool prevSplit = false;
    uint32_t remaining = payload;
    for (;;) {
        const bool last = remaining == 0;
        // The previous block's header on disk names what its old chain (or the
        // free list) had after it. A split block's old chain is already freed.
        if (havePrev && !prevSplit) {
            if (const int32_t rc = ReadBlockHeader(prev.offset, oldNext); rc != kDiskOk)
                return rc;
        }
        BlockExtent block{0, 0};
        uint32_t data = 0;
        bool split = false;
        bool taken = false; // from the free list, not from the old chain
        if (!last) {
            if ((oldNext.offset & ~kFreeMark) == 0 || (oldNext.offset & kFreeMark)) {
                taken = true;
                // The old chain is used up. Always the current free head: a
                // split may have merged the free block that followed into it.
                if (!m_sequential && m_header->FreeCount() == 0)
                    return kDiskErrShortFile;
                if (const int32_t rc = TakeBlock(remaining, block); rc != kDiskOk)
                    return rc;
            } else {
                block = oldNext;
                if (!InFile(block) || !seen.insert(block.offset).second)
                    return kDiskErrRead;
            }
            data = std::min(block.size - kDatBlockHeaderSize, remaining);
            remaining -= data;
            const uint64_t needed = BlockBytesFor(data);
            // Split only when the surplus can stand as a free block of its own;
            // a smaller one stays part of this block.
            if (uint64_t{block.size} >= needed + MinimumRemainder()) {
                BlockExtent rest;
                if (const int32_t rc = ReadBlockHeader(block.offset, rest); rc != kDiskOk)
                    return rc;
                const BlockExtent surplus{
                    block.size - static_cast<uint32_t>(needed), block.offset + static_cast<uint32_t>(needed)};
                block.size = static_cast<uint32_t>(needed);
                // The surplus of an old chain's block held what the old
                // state names; that of a free block held nothing.
                if (!taken)
                    NoteReleased(surplus);
                if (const int32_t rc = ReleaseBlock(surplus); rc != kDiskOk)
                    return rc;
                if (const int32_t rc = ReleaseChain(rest, seen); rc != kDiskOk)
                    return rc;
                oldNext = {0, 0};
                split = true;
            }
        }
        if (havePrev) {
            if (const int32_t rc = WriteChainBlock(buffer, prev, prevPosition, prevData, block);
                rc != kDiskOk)
                return rc;
        } else {
            result.size = block.size;
            result.offset = block.offset;
        }
        if (last)
            break;
        havePrev = true;
        prev = block;
        prevPosition = remaining;
        prevData = data;
        prevSplit = split;
        ++result.count;
    }
    // What is left of the old chain goes back to the free list.
    if ((oldNext.offset & ~kFreeMark) != 0 && !(oldNext.offset & kFreeMark)) {
        if (const int32_t rc = ReleaseChain(oldNext, seen); rc != kDiskOk)
            return rc;
    }
    if (m_dirty) {
        if (const int32_t rc = WriteHeader(); rc != kDiskOk)
            return rc;
    }
    place = result;
    return kDiskOk;
}

int32_t BlockFileV111::RewriteRecord(RecordBuffer& buffer, BlockPtr& place)
{
    return WriteRecord(buffer, place, 0);
}

int32_t BlockFileV111::ReadRecord(RecordBuffer& buffer, BlockPtr& place, uint32_t length)
{
    if (place.kind != kBlockChain && place.offset != 0)
        return kDiskErrRead;
    return ReadChain(buffer, place, length);
}

int32_t BlockFileV111::FreeRecord(const BlockPtr& place)
{
    if (place.offset == 0)
        return kDiskOk;
    if (place.kind != kBlockChain)
        return kDiskErrRead;
    if (m_sequential)
        return ReleaseBlock({place.size, place.offset});
    std::unordered_set<uint32_t> seen;
    return ReleaseChain({place.size, place.offset}, seen);
}

int32_t BlockFileV111::Grow(uint32_t bytes)
{
    BlockExtent added;
    if (const int32_t rc = Extend(bytes, added); rc != kDiskOk)
        return rc;
    if (const int32_t rc = ReleaseBlock(added); rc != kDiskOk)
        return rc;
    return WriteHeader();
}

int32_t BlockFileV111::CheckFreeSpace()
{
    const DatFileHeader& h = *m_header;
    BlockWalk walk(DataBytes());
    std::vector<uint8_t> chunk;
    uint64_t sum = 0;
    uint32_t last = 0;
    BlockExtent block{h.FreeHeadSize(), h.FreeHead()};
    while ((block.offset & ~kFreeMark) != 0) {
        block.offset &= ~kFreeMark;
        if (!InFile(block) || !walk.Step(block))
            return kDiskErrBadData;
        BlockExtent next;
        if (const int32_t rc = ReadBlockHeader(block.offset, next); rc != kDiskOk)
            return rc;
        if (!(next.offset & kFreeMark))
            return kDiskErrBadData;
        // The whole block must be readable, a piece at a time.
        for (uint64_t at = block.offset + uint64_t{kDatBlockHeaderSize}; at < block.End();) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kCheckChunk, block.End() - at));
            chunk.resize(n);
            if (const int32_t rc = ReadAt(chunk.data(), n, static_cast<uint32_t>(at)); rc != kDiskOk)
                return rc;
            at += n;
        }
        sum += block.size - kDatBlockHeaderSize;
        last = block.offset;
        block = next;
    }
    return last == h.FreeTail() && sum == h.FreeBytes() ? kDiskOk : kDiskErrBadData;
}

int32_t BlockFileV111::ListFreeBlocks(std::vector<BlockExtent>& list, uint64_t& total)
{
    return ListFreeListBlocks(list, total);
}

} // namespace kvxfettle
