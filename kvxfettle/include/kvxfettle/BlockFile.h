#pragma once
// The block file: the owner of one open dat file. It keeps the controller's
// header object up to date, writes it back when it changed, and stores
// records in blocks of the data area (from offset 1024 on), with free space
// kept in one of two on-disk variants chosen from the engine datpack version:
//   BlockFileV111  block chains and a linked free list;
//   BlockFileV112  fragment lists and a free map (also for upgraded files).
// The controller reaches a block file only through its BlockFileHolder.
//
// All I/O goes through the journaled file. Results are 0 or the negative
// disk codes of DatErrors.h:
//   -2    no variant for the version, or the file cannot be opened
//   -7    a variant-112 file left open with an unsaved free map
//   -101  bad block size at creation; free space inconsistent
//   -102  a read failed or met damaged data (bad magic, a chain or fragment
//         outside the file, a free mark inside a record, a looped chain)
//   -103  a write failed; a size would overflow
//   -104  not supported by this class
//   -105  extending the file failed
//   -106  a chain ended early; no free block left (variant 111)
//
// Every walk over blocks is bounded: the blocks of one chain or list lie in
// the data area and never overlap, so their sizes add up to at most its
// length; a walk that goes further is looping and fails.
//
// One thread at a time: the controller's lock serialises every call.

#include "kvxfettle/BlockPtr.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileHeader.h"
#include "kvxfettle/DatIdentity.h"
#include "kvxfettle/IntervalSet.h"
#include "kvxfettle/JournaledFile.h"
#include "kvxfettle/RecordBuffer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kvxfettle {

class BlockFile {
public:
    BlockFile() = default;
    virtual ~BlockFile() = default;
    BlockFile(const BlockFile&) = delete;
    BlockFile& operator=(const BlockFile&) = delete;

    // Stores the record again at its place. The directory's only use: a node
    // is one contiguous block or fragment, its payload 8 bytes into it.
    [[nodiscard]] virtual int32_t RewriteRecord(RecordBuffer& buffer, BlockPtr& place) = 0;
    // Fills the buffer's payload (at least `length` bytes; 0 = the buffer's
    // own payload length) with the record at `place`; sets place.count.
    [[nodiscard]] virtual int32_t ReadRecord(RecordBuffer& buffer, BlockPtr& place, uint32_t length);
    // Writes the header when it differs from the copy last read or written.
    [[nodiscard]] virtual int32_t WriteHeader();
    virtual bool IsHeaderDirty() const;
    // Reads the header at 320 into `header`; -102 (and the file closed) for a
    // bad magic.
    [[nodiscard]] virtual int32_t ReadHeader(DatFileHeader& header);
    [[nodiscard]] virtual int32_t Flush(bool force);
    virtual bool NeedsFlush() const;
    // Creates the file `folder`/`path` for the prepared header (block size,
    // file size, identity and versions set by the caller).
    [[nodiscard]] virtual int32_t Create(
        DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags) = 0;
    // Opens the file and reads its header. Opened with write access, a file
    // whose block size no block of it can have (not a multiple of 4, or
    // larger than its data area) is refused (-101) before anything is
    // written: every allocation would fail or grow the file by gigabytes.
    // Read-only it opens, and its records read. `made`: as for
    // RawFile::RawOpen.
    [[nodiscard]] virtual int32_t Open(DatFileHeader& header, std::u16string_view path,
        std::u16string_view folder, uint32_t flags, int made = -1);
    // Ends an open once the controller has checked the file (versions,
    // kind, directory): a version-111 file opened for upgrade is converted
    // to the 112 layout here, never before, so that a file the controller
    // refuses stays as it was. 0 for every other file.
    [[nodiscard]] virtual int32_t Upgrade();
    // Ends an open made with kDatOpenDeferWrites (JournaledFile::CompleteOpen);
    // Upgrade follows it.
    [[nodiscard]] int32_t CompleteOpen() { return m_file.CompleteOpen(); }
    // Writes the close marker (always) and closes the file.
    [[nodiscard]] virtual int32_t Close() = 0;
    // Extends the file by `bytes` and adds them to free space.
    [[nodiscard]] virtual int32_t Grow(uint32_t bytes) = 0;
    // Stores the payload and returns its place (kind and count filled in).
    // Variant 111 reuses the chain named by `place` ((0, 0) for a new record);
    // variant 112 always allocates anew, at most `maxFragments` fragments
    // (0 = the default limit).
    [[nodiscard]] virtual int32_t WriteRecord(
        RecordBuffer& buffer, BlockPtr& place, uint32_t maxFragments) = 0;
    // Writes or reads payload bytes [start, start + bytes.size()) of an
    // existing record of `length` payload bytes, in place.
    [[nodiscard]] virtual int32_t WriteRange(
        std::span<const uint8_t> bytes, uint32_t start, const BlockPtr& place, uint32_t length);
    [[nodiscard]] virtual int32_t ReadRange(
        std::span<uint8_t> bytes, uint32_t start, const BlockPtr& place, uint32_t length);
    // Returns every block or fragment of the record to free space.
    [[nodiscard]] virtual int32_t FreeRecord(const BlockPtr& place) = 0;
    // Checks the free list, or loads (and so checks) the free map.
    [[nodiscard]] virtual int32_t CheckFreeSpace();
    // Stores a new identity in the header when it differs from the cache.
    [[nodiscard]] virtual int32_t SetIdentity(DatIdentity identity);
    // Every free block or extent, and the sum of (size - 8) over them.
    [[nodiscard]] virtual int32_t ListFreeBlocks(std::vector<BlockExtent>& list, uint64_t& total) = 0;
    // Calls `visit` with every block or fragment of the record at `place`, in
    // order: the pieces FreeRecord returns to free space (a variant-111 chain
    // up to a next offset of 0 or a free mark; a variant-112 fragment list's
    // fragment 0 and its descriptors' fragments, or a chain up to a next size
    // of 0). Stops, with 0, once `visit` returns false. kDiskErrRead for a
    // piece outside the data area, a chain that meets a block twice or a
    // place of another kind (FreeRecord fails there too); a failed read's
    // code. Reads block headers and descriptors, never a record's data.
    using PieceVisitor = std::function<bool(BlockExtent)>;
    [[nodiscard]] virtual int32_t VisitRecordPieces(const BlockPtr& place, const PieceVisitor& visit);
    // Every block or fragment of a record (VisitRecordPieces).
    [[nodiscard]] int32_t ListRecordBlocks(const BlockPtr& place, std::vector<BlockExtent>& list);

    // True when a record of `length` payload bytes holds all of them in the
    // first block or fragment its place names. Both writers give such a
    // record no other piece: a chain's first block ends the chain (0, 0), a
    // fragment list's first fragment names no other (k = 0). A record that
    // needs more always has a first piece shorter than 8 + length.
    static bool FitsFirstPiece(const BlockPtr& place, uint64_t length)
    {
        return uint64_t{place.size} >= kDatBlockHeaderSize + length;
    }
    // Before a write frees a record of `length` payload bytes (the directory
    // replacing or deleting it): kDiskOk when the pieces FreeRecord would
    // free are the record's own. The writable opening claims every piece of
    // a record that needs more than one (SimpleDiskController::
    // CheckPlacement) but only the first piece of one that fits it, whose
    // link or descriptor it does not read: such a record must have no other
    // piece, or freeing it would free what the damaged link names (another
    // record, the free map, bytes past the end that growth hands out).
    // kDiskErrRead for such a link, or a first piece that cannot be read;
    // nothing is changed. A sequential build frees only the first block.
    [[nodiscard]] int32_t CheckRecordBeforeFree(const BlockPtr& place, uint32_t length);

    // Room ordinary ids leave below a maximum file size, for reserved records.
    static constexpr uint32_t kReservedRoom = 0x800000;
    // Files grow in whole steps of this size.
    static constexpr uint32_t kGrowthUnit = 0x100000;

    // The controller's rule before a record write of `payloadLength` bytes
    // under `dataId`: keeps free room for the record and 50 directory nodes,
    // growing the file in whole MiB when it may (flag 2). Ordinary ids must
    // leave kReservedRoom below `maxFileSize` (0 = no maximum) for reserved
    // records. False refuses the write, with `error` -103 or 0 (not writable)
    // or the growth's error.
    [[nodiscard]] bool EnsureSpaceForWrite(
        uint32_t payloadLength, uint32_t dataId, uint32_t maxFileSize, int32_t& error);

    // What the rule above decides for a file of `fileSize` bytes with
    // `freeBytes` free and the given block size, without changing anything:
    // kDiskErrWrite when the write is refused for its size, else kDiskOk
    // with `grow` the bytes the file must grow by first (0: none).
    struct SpacePlan {
        int32_t error = kDiskOk;
        uint64_t grow = 0;
    };
    [[nodiscard]] static SpacePlan PlanSpaceForWrite(uint64_t payloadLength, uint32_t dataId,
        uint32_t maxFileSize, uint32_t fileSize, uint32_t freeBytes, uint32_t blockSize);

    // The largest block size a file may have to be written: far above any
    // this system creates, so that nothing a file claims scales what a write
    // reserves or a block takes (a node's block, 50 of them kept free).
    static constexpr uint32_t kMaxBlockSize = 0x10000;

    // True when a file may be created with the block size: 0 or a multiple
    // of 4, at most kMaxBlockSize.
    [[nodiscard]] static bool BlockSizeAllowed(uint32_t blockSize);
    // True when the block size is one that a block of this file can have:
    // allowed, and no larger than the data area (every block is at least
    // that large and lies in it).
    [[nodiscard]] bool BlockSizeFits() const;
    // True when the header's file size is one the file can have for writing:
    // at least the data start, and no more than the file's real size (growth
    // starts from it, so a larger claim would grow the file by gigabytes). A
    // sequential build (read-only) grows by writing and is not asked.
    [[nodiscard]] bool FileSizeFits() const;

    // True when a record of `payloadLength` bytes could lie in this file:
    // every record's blocks or fragments lie in the data area, so a longer
    // length (from a damaged directory entry) cannot be true and must not
    // size a buffer.
    [[nodiscard]] bool CanHoldPayload(uint64_t payloadLength) const { return payloadLength <= DataBytes(); }

    // Undo of one change of the file. The directory runs each change of the
    // tree between BeginUndo and EndUndo; when a write fails part way,
    // RollBack puts back every byte the change overwrote, the header, the
    // free-space state and the file's size, so that a failed change leaves
    // the file exactly as it was. Space that was free when the undo began
    // (and was not freed by the change itself) holds nothing live but the
    // 8-byte header of a free block: the allocators name what they take
    // from it (NoteTaken), and writes inside it are not recorded.
    void BeginUndo();
    void EndUndo();
    // Nothing to do outside an undo. Its own failure (an old byte that could
    // not be read or put back) is returned; the file is then damaged.
    [[nodiscard]] int32_t RollBack();
    // True when the change has written, allocated or freed anything, or
    // changed the header, since BeginUndo.
    [[nodiscard]] bool UndoTouched() const;

    bool IsOpen() const { return m_file.IsOpen(); }
    bool IsWritable() const { return m_writable; }
    bool IsSequentialBuild() const { return m_sequential; }
    DatFileHeader* Header() const { return m_header; }
    const JournaledFile& File() const { return m_file; }

    // The file a (path, folder) pair names: the path itself when the folder
    // is empty or the path absolute, else folder/path.
    static std::u16string JoinPath(std::u16string_view path, std::u16string_view folder);

protected:
    // Reads and writes through the journaled file.
    [[nodiscard]] int32_t ReadAt(void* buffer, uint32_t length, uint32_t offset);
    [[nodiscard]] int32_t WriteAt(const void* buffer, uint32_t length, uint32_t offset);
    [[nodiscard]] int32_t ReadBlockHeader(uint32_t offset, BlockExtent& next);
    [[nodiscard]] int32_t WriteBlockHeader(uint32_t offset, uint32_t nextSize, uint32_t nextOffset);

    // End of the used area that really exists: the header's file size, but
    // never past the file's own end (a damaged header may claim more).
    uint64_t FileEnd() const;
    // True when the block lies in the data area of the file and can hold its
    // 8-byte header.
    bool InFile(BlockExtent block) const;
    // Length of the data area: the bound of every walk.
    uint64_t DataBytes() const;
    // The smallest free block or extent that may be split off or left over:
    // the block size, and never less than a block header.
    uint32_t MinimumRemainder() const;
    // 8 + payload raised to the block size and rounded up to a multiple of 4.
    uint64_t BlockBytesFor(uint64_t payload) const;

    // Opens the journaled file for Create: the prologue written is zeros with
    // the header at 320, and the shadow matches it.
    [[nodiscard]] int32_t CreateFile(
        DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags);
    // Raises the file to `size` bytes (the prologue already counts).
    [[nodiscard]] int32_t ReserveTo(uint32_t size);
    // The first step of Grow: makes the file `bytes` longer and returns the
    // new space, which the variant then adds to its free space. Free space
    // is only counted once the file really is that long.
    [[nodiscard]] int32_t Extend(uint32_t bytes, BlockExtent& added);
    // Writes `bytes` (104) as the header when they differ from the shadow.
    [[nodiscard]] int32_t WriteHeaderBytes(const uint8_t* bytes);
    // Close marker, close, forget the header object. Returns `earlier` (the
    // first failure of the variant's own closing writes) when it is one, else
    // the first failure here.
    [[nodiscard]] int32_t CloseFile(int32_t earlier = kDiskOk);

    // Moves `count` bytes between the caller's range (from index `from` on)
    // and the file at `offset`: the read or the write of a range operation.
    using RangeIo = std::function<int32_t(uint32_t from, uint32_t count, uint32_t offset)>;
    static RangeIo ReadInto(BlockFile& file, std::span<uint8_t> bytes);
    static RangeIo WriteFrom(BlockFile& file, std::span<const uint8_t> bytes);

    // Block-chain operations shared by both variants.
    [[nodiscard]] int32_t ReadChain(RecordBuffer& buffer, BlockPtr& place, uint32_t length);
    // Payload [start, start + count) of a chain of `length` payload bytes;
    // `damaged` is the code for a damaged chain (-102 read, -103 write).
    [[nodiscard]] int32_t ChainRange(uint32_t count, uint32_t start, const BlockPtr& place, uint32_t length,
        int32_t damaged, const RangeIo& io);
    // The blocks of a chain from `first`, as VisitRecordPieces gives them:
    // up to a next offset of 0 or a free mark, or, `toSizeZero`, up to a next
    // size of 0 with every free mark taken off (a variant-112 free).
    [[nodiscard]] int32_t VisitChain(BlockExtent first, bool toSizeZero, const PieceVisitor& visit);
    // Every block of a variant-111 free list (from the header's free head),
    // reading only their headers; -101 when one has no free mark or the
    // walk leaves the data area or meets a block twice.
    [[nodiscard]] int32_t ListFreeListBlocks(std::vector<BlockExtent>& list, uint64_t& total);

    // Variant state beyond the header that an undo saves and puts back.
    virtual void SaveUndoState() { }
    virtual void RestoreUndoState() { }
    bool UndoActive() const { return m_undo.active; }
    // A block taken from free space for a record, a node or the free map.
    // `link`: what its first 8 bytes held as a link of the free list
    // (variant 111), which the committed state and an undo still need;
    // nullptr when nothing in a free extent is live (variant 112). Unless
    // the block meets space freed in this batch, the rest of it holds
    // nothing the committed state reads but the headers a merge swallowed
    // (NoteAbsorbed): the journaled file is told of the rest, and writes
    // there go to the file once.
    void NoteTaken(BlockExtent block, const BlockExtent* link);
    // Bytes that the current state still names (a record, a node, the free
    // map's block) go back to free space: until the next commit they stay
    // live in the committed state (and in the state an undo returns to), so
    // taking them again does not make them unreferenced.
    void NoteReleased(BlockExtent block);
    // A merge of two free blocks (variant 111) makes the 8-byte header at
    // `headerOffset` part of the larger block. The committed state's free
    // list (and an undo's) may still pass through it, so until the next
    // commit it is never counted as unreferenced or fresh when the larger
    // block is taken.
    void NoteAbsorbed(uint32_t headerOffset);

    DatFileHeader* m_header = nullptr;
    std::array<uint8_t, kDatHeaderSize> m_shadow{};
    JournaledFile m_file;
    bool m_writable = false;
    bool m_sequential = false;

private:
    // Keeps the bytes at [offset, offset + length) as they are now, but for
    // the parts in fresh space or past the size the undo began with.
    void RecordUndo(uint32_t offset, uint32_t length);
    void KeepUndoBytes(uint32_t offset, const uint8_t* bytes, uint32_t length);
    // Forgets what was freed and absorbed in the batch once the file has
    // committed it.
    void ForgetCommittedBatch();
    IntervalSet& FreedInBatch();
    IntervalSet& AbsorbedInBatch();

    struct UndoRecord {
        uint32_t offset = 0;
        std::vector<uint8_t> bytes;
    };
    struct Undo {
        bool active = false;
        bool broken = false; // an old byte could not be read: its write was refused
        bool touched = false; // a write was tried, or space taken or freed
        std::array<uint8_t, kDatHeaderSize> header{};
        std::array<uint8_t, kDatHeaderSize> shadow{};
        uint64_t size = 0;
        std::vector<UndoRecord> records;
        IntervalSet fresh;
        IntervalSet released;
    };
    Undo m_undo;
    IntervalSet m_freedInBatch;
    IntervalSet m_absorbedInBatch;
    uint64_t m_batchCommits = 0;
};

// Bounds a walk over the blocks of one chain or list (see BlockFile): the
// blocks of a sound chain are disjoint and in the data area, so a walk that
// meets a block twice, or whose blocks add up to more than the data area, is
// going round in circles.
class BlockWalk {
public:
    explicit BlockWalk(uint64_t dataBytes) : m_left(dataBytes) { }
    // Counts one more block; false when the walk has gone too far.
    [[nodiscard]] bool Step(BlockExtent block)
    {
        if (block.size > m_left || !m_seen.insert(block.offset).second)
            return false;
        m_left -= block.size;
        return true;
    }

private:
    uint64_t m_left;
    std::unordered_set<uint32_t> m_seen;
};

} // namespace kvxfettle
