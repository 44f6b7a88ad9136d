#include "BlockFileV112.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"

#include <algorithm>
#include <cstring>

namespace kvxfettle {

namespace {

// A new free-map block has room for this many bytes beyond the map: 1001
// more extents before it must move.
constexpr uint64_t kFreeMapSlack = 8016;
constexpr uint32_t kDescriptorChunk = 512;
constexpr uint32_t kMapChunk = 0x10000;

} // namespace

// The descriptors of a fragment list, read from the end of fragment 0 a
// chunk at a time, so that a damaged count never sizes an allocation.
class BlockFileV112::Descriptors {
public:
    Descriptors(BlockFileV112& file, BlockExtent first, uint32_t k) : m_file(file), m_first(first), m_k(k) { }

    // Takes all k descriptors from fragment 0's bytes already in memory.
    void Preload(const uint8_t* bytes)
    {
        m_chunk.resize(m_k);
        for (uint32_t i = 0; i < m_k; ++i)
            m_chunk[i] = {LoadLE32(bytes + 8 * i), LoadLE32(bytes + 8 * i + 4)};
        m_loaded = m_k;
    }

    // The next fragment; -106 after the last.
    int32_t Next(BlockExtent& fragment)
    {
        if (m_next == m_chunk.size()) {
            if (m_loaded == m_k)
                return kDiskErrShortFile;
            const uint32_t n = std::min(kDescriptorChunk, m_k - m_loaded);
            const uint32_t at = m_first.offset + m_first.size - 8 * m_k + 8 * m_loaded;
            uint8_t bytes[8 * kDescriptorChunk];
            if (const int32_t rc = m_file.ReadAt(bytes, 8 * n, at); rc != kDiskOk)
                return rc;
            m_chunk.resize(n);
            for (uint32_t i = 0; i < n; ++i)
                m_chunk[i] = {LoadLE32(bytes + 8 * i), LoadLE32(bytes + 8 * i + 4)};
            m_loaded += n;
            m_next = 0;
        }
        fragment = m_chunk[m_next++];
        return kDiskOk;
    }

private:
    BlockFileV112& m_file;
    BlockExtent m_first;
    uint32_t m_k;
    uint32_t m_loaded = 0;
    std::vector<BlockExtent> m_chunk;
    size_t m_next = 0;
};

// ---- free map ----

void BlockFileV112::RemoveExtent(BlockExtent extent)
{
    DatFileHeader& h = *m_header;
    m_map.Erase(extent);
    if (UndoActive())
        m_mapUndo.push_back({extent, false});
    h.SetFreeCount(h.FreeCount() - 1);
    h.SetFreeBytes(h.FreeBytes() - (extent.size - kDatBlockHeaderSize));
    m_mapDirty = m_headerDirty = true;
}

void BlockFileV112::ReleaseExtent(BlockExtent extent)
{
    if (extent.size == 0)
        return;
    uint64_t start = extent.offset;
    uint64_t end = extent.End();
    for (const BlockExtent& other : m_map.Touching(start, end)) {
        RemoveExtent(other);
        start = std::min<uint64_t>(start, other.offset);
        end = std::max(end, other.End());
    }
    const BlockExtent merged{static_cast<uint32_t>(end - start), static_cast<uint32_t>(start)};
    m_mapDirty = m_headerDirty = true;
    if (merged.size < kDatBlockHeaderSize)
        return; // every extent made here holds a header; this never happens
    DatFileHeader& h = *m_header;
    m_map.Insert(merged);
    if (UndoActive())
        m_mapUndo.push_back({merged, true});
    h.SetFreeCount(h.FreeCount() + 1);
    h.SetFreeBytes(h.FreeBytes() + (merged.size - kDatBlockHeaderSize));
}

std::optional<BlockExtent> BlockFileV112::TakeExtent(uint64_t wanted)
{
    const std::optional<BlockExtent> found = m_map.SmallestAtLeast(wanted);
    if (found)
        RemoveExtent(*found);
    return found;
}

int32_t BlockFileV112::LoadFreeMap()
{
    if (m_mapLoaded)
        return kDiskOk;
    // The header still names a variant-111 free list, not a map.
    if (m_upgradePending)
        return kDiskErrBadData;
    DatFileHeader& h = *m_header;
    m_map.Clear();
    const BlockExtent block{h.FreeHeadSize(), h.FreeHead()};
    if (block.offset == 0 && block.size == 0) {
        m_mapLoaded = true;
        m_mapDirty = false;
        return kDiskOk;
    }
    if (!InFile(block))
        return kDiskErrRead;
    const uint32_t count = h.FreeCount();
    const uint32_t bytes = h.FreeBytes();
    h.SetFreeCount(0);
    h.SetFreeBytes(0);
    int32_t rc = ReadMapPairs(block);
    if (rc == kDiskOk && 8 * uint64_t{count} + bytes != 8 * uint64_t{h.FreeCount()} + h.FreeBytes())
        rc = kDiskErrRead;
    m_mapDirty = m_headerDirty = false;
    if (rc != kDiskOk) {
        // The header keeps what it said; nothing of the damaged map is used.
        m_map.Clear();
        h.SetFreeCount(count);
        h.SetFreeBytes(bytes);
        return rc;
    }
    m_mapLoaded = true;
    return kDiskOk;
}

int32_t BlockFileV112::ReadMapPairs(BlockExtent block)
{
    std::vector<uint8_t> chunk;
    for (uint64_t at = block.offset + uint64_t{kDatBlockHeaderSize}; at + 8 <= block.End();) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(kMapChunk, (block.End() - at) & ~uint64_t{7}));
        chunk.resize(n);
        if (const int32_t rc = ReadAt(chunk.data(), n, static_cast<uint32_t>(at)); rc != kDiskOk)
            return rc;
        for (uint32_t i = 0; i < n; i += 8) {
            const BlockExtent extent{LoadLE32(chunk.data() + i), LoadLE32(chunk.data() + i + 4)};
            if (extent.size == 0)
                return kDiskOk;
            // An extent must lie in the data area, apart from the map's block.
            if (!InFile(extent) || (extent.End() > block.offset && extent.offset < block.End()))
                return kDiskErrRead;
            ReleaseExtent(extent);
        }
        at += n;
    }
    return kDiskOk;
}

int32_t BlockFileV112::SaveFreeMap()
{
    if (const int32_t rc = LoadFreeMap(); rc != kDiskOk)
        return rc;
    DatFileHeader& h = *m_header;
    if (8 * uint64_t{m_map.Count()} + 16 >= h.FreeHeadSize()) {
        // The block moves: the old one is freed first, the new one has room
        // to spare and is one fragment.
        if (h.FreeHead() != 0 || h.FreeHeadSize() != 0) {
            // The committed state reads its map there until the next commit.
            NoteReleased({h.FreeHeadSize(), h.FreeHead()});
            ReleaseExtent({h.FreeHeadSize(), h.FreeHead()});
        }
        h.SetFreeHead(0);
        h.SetFreeHeadSize(0);
        std::vector<BlockExtent> fragments;
        const uint64_t payload = 8 * uint64_t{m_map.Count()} + kFreeMapSlack - kDatBlockHeaderSize;
        if (const int32_t rc = AllocateFragments(payload, 1, fragments); rc != kDiskOk)
            return rc;
        h.SetFreeHead(fragments[0].offset);
        h.SetFreeHeadSize(fragments[0].size);
    }
    // (0, 0), the pairs, (0, 0); what follows in the block is not read.
    std::vector<uint8_t> bytes(8 * size_t{m_map.Count()} + 16, 0);
    size_t at = 8;
    for (const BlockExtent& extent : m_map.InOffsetOrder()) {
        StoreLE32(bytes.data() + at, extent.size);
        StoreLE32(bytes.data() + at + 4, extent.offset);
        at += 8;
    }
    if (const int32_t rc = WriteAt(bytes.data(), static_cast<uint32_t>(bytes.size()), h.FreeHead());
        rc != kDiskOk)
        return rc;
    m_mapDirty = false;
    m_headerDirty = true;
    return kDiskOk;
}

int32_t BlockFileV112::AllocateFragments(
    uint64_t payload, uint32_t maxFragments, std::vector<BlockExtent>& fragments)
{
    fragments.clear();
    if (const int32_t rc = LoadFreeMap(); rc != kDiskOk)
        return rc;
    const uint32_t perBlock = m_header->BlockSize() / 8;
    const uint32_t limit =
        maxFragments > 0 && (maxFragments <= perBlock || perBlock == 0) ? maxFragments : perBlock;
    int64_t remaining = static_cast<int64_t>(payload);
    while (!m_map.Empty()) {
        const uint64_t wanted = BlockBytesFor(static_cast<uint64_t>(remaining));
        if (std::optional<BlockExtent> fit = TakeExtent(wanted)) {
            if (fit->size - wanted >= MinimumRemainder()) {
                ReleaseExtent(
                    {static_cast<uint32_t>(fit->size - wanted), fit->offset + static_cast<uint32_t>(wanted)});
                fit->size = static_cast<uint32_t>(wanted);
            }
            NoteTaken(*fit, nullptr);
            fragments.push_back(*fit);
            return kDiskOk;
        }
        if (limit != 0 && fragments.size() + 1 >= limit)
            break; // the next fragment is the last one allowed
        // Fragment 0 holds a descriptor of every other fragment; it must keep
        // room for one more after this (the last). Only a block size below 16
        // (no fragment limit) can make it too small.
        const BlockExtent largest = *m_map.Largest();
        const uint64_t first = fragments.empty() ? largest.size : fragments.front().size;
        if (first < kDatBlockHeaderSize + 8 * (fragments.size() + 1))
            break;
        RemoveExtent(largest);
        NoteTaken(largest, nullptr);
        fragments.push_back(largest);
        remaining += int64_t{kDatBlockHeaderSize} - largest.size;
        if (remaining <= 0)
            return kDiskOk;
    }
    const uint64_t grow = BlockBytesFor(static_cast<uint64_t>(remaining));
    std::optional<BlockExtent> grown;
    if (grow <= UINT32_MAX && Grow(static_cast<uint32_t>(grow)) == kDiskOk)
        grown = TakeExtent(grow);
    if (!grown) {
        for (const BlockExtent& fragment : fragments)
            ReleaseExtent(fragment); // nothing was written: they are free again
        fragments.clear();
        return kDiskErrWrite;
    }
    NoteTaken(*grown, nullptr);
    fragments.push_back(*grown);
    return kDiskOk;
}

int32_t BlockFileV112::Grow(uint32_t bytes)
{
    if (const int32_t rc = LoadFreeMap(); rc != kDiskOk)
        return rc;
    BlockExtent added;
    if (const int32_t rc = Extend(bytes, added); rc != kDiskOk)
        return rc;
    ReleaseExtent(added);
    return kDiskOk;
}

void BlockFileV112::SaveUndoState()
{
    m_mapUndo.clear();
    m_undoFlags = {m_mapLoaded, m_mapDirty, m_headerDirty};
}

void BlockFileV112::RestoreUndoState()
{
    if (!m_undoFlags[0]) {
        m_map.Clear(); // loaded by the change: the next use loads it again
    } else {
        for (auto it = m_mapUndo.rbegin(); it != m_mapUndo.rend(); ++it) {
            if (it->inserted)
                m_map.Erase(it->extent);
            else
                m_map.Insert(it->extent);
        }
    }
    m_mapUndo.clear();
    m_mapLoaded = m_undoFlags[0];
    m_mapDirty = m_undoFlags[1];
    m_headerDirty = m_undoFlags[2];
}

// ---- header and life cycle ----

int32_t BlockFileV112::Create(
    DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags)
{
    if (!BlockSizeAllowed(header.BlockSize()))
        return kDiskErrBadData;
    const bool sequential = (flags & kDatOpenSequentialBuild) != 0;
    if (!sequential && header.FileSize() < kDatDataStart + kDatBlockHeaderSize)
        return kDiskErrBadData;
    header.SetStructureSizes();
    if (const int32_t rc = CreateFile(header, path, folder, flags); rc != kDiskOk)
        return rc;
    header.SetFreeHead(0);
    header.SetFreeHeadSize(0);
    header.SetFreeTail(0);
    header.SetFreeCount(0);
    header.SetFreeBytes(0);
    m_map.Clear();
    m_mapLoaded = true;
    if (sequential) {
        header.SetFileSize(kDatDataStart);
    } else {
        if (const int32_t rc = ReserveTo(header.FileSize()); rc != kDiskOk)
            return rc;
        ReleaseExtent({header.FileSize() - kDatDataStart, kDatDataStart});
    }
    return WriteHeader();
}

int32_t BlockFileV112::ReadHeader(DatFileHeader& header)
{
    if (const int32_t rc = BlockFile::ReadHeader(header); rc != kDiskOk)
        return rc;
    m_map.Clear();
    m_mapLoaded = m_mapDirty = m_headerDirty = false;
    // Converted only once the controller has accepted the file (Upgrade).
    m_upgradePending = header.EngineVersion() == kDatVersion111;
    if (m_upgradePending)
        return kDiskOk;
    if (header.FreeHead() == kDatFreeMapDirty)
        return kDiskErrPending;
    return kDiskOk;
}

int32_t BlockFileV112::Upgrade()
{
    if (!m_upgradePending)
        return kDiskOk;
    const int32_t rc = UpgradeFrom111();
    if (rc == kDiskOk)
        m_upgradePending = false;
    return rc;
}

int32_t BlockFileV112::UpgradeFrom111()
{
    // The whole free list goes into the free map, walked as one chain from
    // its head; its end (0, 1) ends the walk.
    DatFileHeader& h = *m_header;
    const uint32_t count = h.FreeCount();
    const uint32_t bytes = h.FreeBytes();
    m_mapLoaded = true;
    h.SetFreeCount(0);
    h.SetFreeBytes(0);
    int32_t rc = FreeRecord({h.FreeHeadSize(), h.FreeHead(), kBlockChain, 0});
    if (rc == kDiskOk &&
        uint64_t{bytes} + 8 * uint64_t{count} != uint64_t{h.FreeBytes()} + 8 * uint64_t{h.FreeCount()})
        rc = kDiskErrRead;
    if (rc != kDiskOk) {
        // Refused as it is: nothing of the conversion stays.
        m_map.Clear();
        m_mapLoaded = m_mapDirty = m_headerDirty = false;
        h.SetFreeCount(count);
        h.SetFreeBytes(bytes);
        return rc;
    }
    h.SetFreeHead(0);
    h.SetFreeHeadSize(0);
    h.SetEngineVersion(kDatVersion112);
    m_headerDirty = m_mapDirty = true;
    // On disk: free head 0xFFFFFFFF until the map is saved. A failed write is
    // tried again by the next Flush or Close, which reports it.
    (void)WriteHeader();
    return kDiskOk;
}

int32_t BlockFileV112::WriteHeader()
{
    if (!m_header)
        return kDiskErrWrite; // closed
    m_headerDirty = false;
    std::array<uint8_t, kDatHeaderSize> bytes;
    std::memcpy(bytes.data(), m_header->Bytes(), kDatHeaderSize);
    if (m_mapDirty)
        StoreLE32(bytes.data() + kDatHeaderFreeHead, kDatFreeMapDirty);
    return WriteHeaderBytes(bytes.data());
}

bool BlockFileV112::IsHeaderDirty() const
{
    return BlockFile::IsHeaderDirty() || m_mapDirty || m_headerDirty;
}

bool BlockFileV112::NeedsFlush() const
{
    return BlockFile::NeedsFlush() || m_mapDirty || IsHeaderDirty();
}

int32_t BlockFileV112::Flush(bool force)
{
    int32_t rc = m_mapDirty && m_header ? SaveFreeMap() : kDiskOk;
    const int32_t headerRc = WriteHeader();
    if (rc == kDiskOk)
        rc = headerRc;
    if (rc != kDiskOk)
        return rc;
    return BlockFile::Flush(force);
}

int32_t BlockFileV112::Close()
{
    int32_t rc = kDiskOk;
    // A read-only file writes nothing: its header object may differ from the
    // disk (the structure sizes are set in memory whatever the file holds).
    if (m_header && !m_file.IsReadOnly()) {
        if (m_mapDirty)
            rc = SaveFreeMap();
        // The header follows whatever happens: with the map unsaved it keeps
        // the dirty mark, so the next open refuses the file (-7).
        const int32_t headerRc = WriteHeader();
        if (rc == kDiskOk)
            rc = headerRc;
    }
    return CloseFile(rc);
}

// ---- records ----

int32_t BlockFileV112::ReadFragmentHead(const BlockPtr& place, int32_t damaged, uint32_t& k)
{
    const BlockExtent first{place.size, place.offset};
    if (!InFile(first))
        return damaged;
    uint8_t head[kDatBlockHeaderSize];
    if (const int32_t rc = ReadAt(head, sizeof head, first.offset); rc != kDiskOk)
        return rc;
    k = LoadLE32(head);
    if (kDatBlockHeaderSize + 8 * uint64_t{k} > first.size)
        return damaged;
    return kDiskOk;
}

int32_t BlockFileV112::WriteRecord(RecordBuffer& buffer, BlockPtr& place, uint32_t maxFragments)
{
    const uint32_t payload = buffer.PayloadLength();
    if (payload == 0) {
        place = {0, 0, kFragmentList, 0};
        return kDiskOk;
    }
    std::vector<BlockExtent> fragments;
    if (const int32_t rc = AllocateFragments(payload, maxFragments, fragments); rc != kDiskOk)
        return rc;
    const uint32_t k = static_cast<uint32_t>(fragments.size() - 1);
    const BlockExtent first = fragments.front();
    uint8_t* bytes = buffer.bytes.data(); // head room, then the payload
    StoreLE32(bytes, k);
    StoreLE32(bytes + 4, 0);
    if (k == 0) {
        if (const int32_t rc = WriteAt(bytes, kDatBlockHeaderSize + payload, first.offset); rc != kDiskOk)
            return rc;
    } else {
        if (first.size < kDatBlockHeaderSize + 8 * uint64_t{k})
            return kDiskErrWrite;
        const uint32_t part0 = std::min(first.size - kDatBlockHeaderSize - 8 * k, payload);
        uint32_t position = part0;
        for (uint32_t i = 1; i <= k && position < payload; ++i) {
            const uint32_t n = std::min(fragments[i].size, payload - position);
            if (const int32_t rc = WriteAt(bytes + kDatBlockHeaderSize + position, n, fragments[i].offset);
                rc != kDiskOk)
                return rc;
            position += n;
        }
        if (position < payload)
            return kDiskErrWrite;
        // Fragment 0 whole: head, first payload part, the descriptors.
        std::vector<uint8_t> head(first.size, 0);
        std::memcpy(head.data(), bytes, kDatBlockHeaderSize + part0);
        uint8_t* descriptor = head.data() + first.size - 8 * k;
        for (uint32_t i = 1; i <= k; ++i, descriptor += 8) {
            StoreLE32(descriptor, fragments[i].size);
            StoreLE32(descriptor + 4, fragments[i].offset);
        }
        if (const int32_t rc = WriteAt(head.data(), first.size, first.offset); rc != kDiskOk)
            return rc;
    }
    place = {first.size, first.offset, kFragmentList, k + 1};
    return kDiskOk;
}

int32_t BlockFileV112::RewriteRecord(RecordBuffer& buffer, BlockPtr& place)
{
    const uint32_t payload = buffer.PayloadLength();
    if (payload == 0)
        return kDiskOk;
    return WriteRange(std::span<const uint8_t>(buffer.Payload(), payload), 0, place, payload);
}

int32_t BlockFileV112::ReadRecord(RecordBuffer& buffer, BlockPtr& place, uint32_t length)
{
    if (place.kind == kBlockChain)
        return ReadChain(buffer, place, length);
    return ReadFragments(buffer, place, length);
}

int32_t BlockFileV112::ReadFragments(RecordBuffer& buffer, BlockPtr& place, uint32_t length)
{
    const uint32_t wanted = length != 0 ? length : buffer.PayloadLength();
    if (buffer.bytes.size() < uint64_t{RecordBuffer::kHeadRoom} + wanted)
        return kDiskErrRead;
    place.count = 0;
    if (place.offset == 0)
        return wanted == 0 ? kDiskOk : kDiskErrShortFile;
    const BlockExtent first{place.size, place.offset};
    if (!InFile(first))
        return kDiskErrRead;

    // Fragment 0 is read at the buffer's start (head into the head room),
    // as far as the buffer reaches.
    uint8_t* bytes = buffer.bytes.data();
    uint8_t headRoom[RecordBuffer::kHeadRoom];
    std::memcpy(headRoom, bytes, sizeof headRoom);
    const uint32_t firstRead =
        static_cast<uint32_t>(std::min<uint64_t>(first.size, kDatBlockHeaderSize + uint64_t{wanted}));
    int32_t rc = ReadAt(bytes, firstRead, first.offset);
    const uint32_t k = LoadLE32(bytes);
    // A record that fits its first fragment has no other (FitsFirstPiece):
    // a descriptor there is damage, and would read another record's bytes.
    if (rc == kDiskOk &&
        (kDatBlockHeaderSize + 8 * uint64_t{k} > first.size || (k != 0 && FitsFirstPiece(place, wanted))))
        rc = kDiskErrRead;
    if (rc == kDiskOk) {
        const uint32_t part0 = first.size - kDatBlockHeaderSize - 8 * k;
        Descriptors descriptors(*this, first, k);
        if (firstRead == first.size)
            descriptors.Preload(bytes + kDatBlockHeaderSize + part0);
        uint32_t position = std::min(part0, wanted);
        while (rc == kDiskOk && position < wanted) {
            BlockExtent fragment;
            if ((rc = descriptors.Next(fragment)) != kDiskOk)
                break;
            if (!InFile(fragment)) {
                rc = kDiskErrRead;
                break;
            }
            const uint32_t n = std::min(fragment.size, wanted - position);
            rc = ReadAt(bytes + kDatBlockHeaderSize + position, n, fragment.offset);
            position += n;
        }
        if (rc == kDiskOk)
            place.count = k + 1;
    }
    std::memcpy(bytes, headRoom, sizeof headRoom);
    return rc;
}

int32_t BlockFileV112::FragmentRange(uint32_t count, uint32_t start, const BlockPtr& place, uint32_t length,
    int32_t damaged, const RangeIo& io)
{
    if (count == 0)
        return kDiskOk;
    if (uint64_t{start} + count > length)
        return damaged;
    uint32_t k = 0;
    if (const int32_t rc = ReadFragmentHead(place, damaged, k); rc != kDiskOk)
        return rc;
    // As ReadFragments: a descriptor in a record that fits its first
    // fragment is damage, and a write through it would land on another's.
    if (k != 0 && FitsFirstPiece(place, length))
        return damaged;
    const BlockExtent first{place.size, place.offset};
    const uint64_t part0 = first.size - kDatBlockHeaderSize - 8 * uint64_t{k};
    uint64_t position = start;
    uint32_t done = 0;
    if (position < part0) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(part0 - position, count));
        if (const int32_t rc = io(0, n, static_cast<uint32_t>(first.offset + kDatBlockHeaderSize + position));
            rc != kDiskOk)
            return rc;
        done = n;
        position += n;
    }
    Descriptors descriptors(*this, first, k);
    uint64_t base = part0; // payload position where the next fragment starts
    while (done < count) {
        BlockExtent fragment;
        if (const int32_t rc = descriptors.Next(fragment); rc != kDiskOk)
            return rc;
        if (!InFile(fragment))
            return damaged;
        const uint64_t end = base + fragment.size;
        if (position < end) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - position, count - done));
            if (const int32_t rc = io(done, n, static_cast<uint32_t>(fragment.offset + (position - base)));
                rc != kDiskOk)
                return rc;
            done += n;
            position += n;
        }
        base = end;
    }
    return kDiskOk;
}

int32_t BlockFileV112::WriteRange(
    std::span<const uint8_t> bytes, uint32_t start, const BlockPtr& place, uint32_t length)
{
    if (place.kind == kBlockChain)
        return BlockFile::WriteRange(bytes, start, place, length);
    if (bytes.size() > UINT32_MAX)
        return kDiskErrWrite;
    return FragmentRange(
        static_cast<uint32_t>(bytes.size()), start, place, length, kDiskErrWrite, WriteFrom(*this, bytes));
}

int32_t BlockFileV112::ReadRange(
    std::span<uint8_t> bytes, uint32_t start, const BlockPtr& place, uint32_t length)
{
    if (place.kind == kBlockChain)
        return BlockFile::ReadRange(bytes, start, place, length);
    if (bytes.size() > UINT32_MAX)
        return kDiskErrRead;
    return FragmentRange(
        static_cast<uint32_t>(bytes.size()), start, place, length, kDiskErrRead, ReadInto(*this, bytes));
}

int32_t BlockFileV112::VisitRecordPieces(const BlockPtr& place, const PieceVisitor& visit)
{
    // A chain ends at a next size of 0: (0, 0) for a record, (0, 1) for a
    // free list being upgraded.
    if (place.kind != kFragmentList)
        return VisitChain({place.size, place.offset}, true, visit);
    if (place.offset == 0)
        return kDiskOk;
    uint32_t k = 0;
    if (const int32_t rc = ReadFragmentHead(place, kDiskErrRead, k); rc != kDiskOk)
        return rc;
    if (!visit({place.size, place.offset}))
        return kDiskOk;
    Descriptors descriptors(*this, {place.size, place.offset}, k);
    for (uint32_t i = 0; i < k; ++i) {
        BlockExtent fragment;
        if (const int32_t rc = descriptors.Next(fragment); rc != kDiskOk)
            return rc;
        if (!InFile(fragment))
            return kDiskErrRead;
        if (!visit(fragment))
            return kDiskOk;
    }
    return kDiskOk;
}

int32_t BlockFileV112::FreeRecord(const BlockPtr& place)
{
    if (const int32_t rc = LoadFreeMap(); rc != kDiskOk)
        return rc;
    // Every piece is found and checked before any is freed.
    std::vector<BlockExtent> pieces;
    if (const int32_t rc = ListRecordBlocks(place, pieces); rc != kDiskOk)
        return rc;
    for (const BlockExtent& piece : pieces) {
        NoteReleased(piece);
        ReleaseExtent(piece);
    }
    return kDiskOk;
}

int32_t BlockFileV112::CheckFreeSpace()
{
    return LoadFreeMap();
}

int32_t BlockFileV112::ListFreeBlocks(std::vector<BlockExtent>& list, uint64_t& total)
{
    // Before its conversion the header names a variant-111 free list.
    if (m_upgradePending)
        return ListFreeListBlocks(list, total);
    list.clear();
    total = 0;
    if (const int32_t rc = LoadFreeMap(); rc != kDiskOk)
        return rc;
    list = m_map.InOffsetOrder();
    for (const BlockExtent& extent : list)
        total += extent.size - kDatBlockHeaderSize;
    return kDiskOk;
}

} // namespace kvxfettle
