#pragma once
// The disk controller of one physical file: a dat, one of its extension
// files or its overlay. It owns the file's header object (with the mode word
// and the archive's lock), its block file (through a BlockFileHolder), its
// directory and its extent stamp.
//
// Opening (InitFile) creates or opens the block file, checks the datpack
// versions (111 and 112 accept each other), opens the directory, reads the
// version and extent stamps and, when asked, the iteration record, and
// finds the dat's kind. Records are read, written and deleted by data id
// with the request modes of DataRequest.h; every write keeps free room for
// itself (EnsureSpaceForWrite), takes the present time when the entry has
// none, and skips a record older than the stored one (the iteration guard,
// checked before the room, so a full file keeps its newer record too). An
// entry-only change of a stored record needs no room; an entry-only save of
// a new id stores the payload as in mode 1, not marked compressed.
// A lookup that a damaged directory node cuts short fails the operation with
// -102 (nothing is written), not as an absent record.
//
// Opening never changes a file it refuses: a version-111 file opened for
// upgrade is converted after every check has passed, and a refused file is
// let go without a write. With kDatOpenDeferWrites an accepted file is not
// written either until CompleteOpening. A writable opening refuses a file whose header
// words would make a write reach far past what the file holds: a block size
// no block of it can have or above BlockFile::kMaxBlockSize (-101), a file
// size past the file's end (-106) or below its data area (-101), and a
// placement no write may follow (CheckPlacement, -101): two things a write
// follows sharing a byte (a free block or extent, a directory node, a
// record's block or fragment, the free-map block, the prologue), which a
// root offset into free space, a moved free extent or an entry naming
// another record's block makes, or a chain link, fragment descriptor or
// directory child place that cannot be walked (past the end); a read-only
// one reads it. A record that
// fits its first piece and yet names another is refused when a save or a
// purge would free it (-102, logged): it is never freed.
//
// CloseFile writes the directory, then closes the block file, which commits
// what the opening wrote: false (with the commit's error, or that of a flush
// of this opening that failed before) when it could not. A read-only file
// writes nothing, at its close neither.

#include "kvxfettle/BlockFileHolder.h"
#include "kvxfettle/DatDirectory.h"
#include "kvxfettle/DatFileHeader.h"
#include "kvxfettle/DiskCon.h"

#include <functional>

namespace kvxfettle {

class SimpleDiskController : public DiskCon {
public:
    // `archiveLock`: the lock all files of an archive share, or nullptr for a
    // lock of the controller's own.
    explicit SimpleDiskController(DatLock* archiveLock = nullptr);
    ~SimpleDiskController() override;

    [[nodiscard]] bool InitFile(DiskConParams& params, int32_t* error) override;
    [[nodiscard]] bool CloseFile() override;
    // Closes without a write: nothing this opening wrote is committed (the
    // journaled writes are dropped), no directory node, header or close
    // marker is written. For an archive whose opening is refused after this
    // file opened.
    void Discard();
    // Ends an opening made with kDatOpenDeferWrites, which has checked the
    // file and holds its lock but written nothing: a pending journal is
    // replayed (or a stale one deleted) and a version-111 file opened for
    // upgrade converted. Until then the file takes no write (a close lets it
    // go unwritten). False, with the file let go, when that fails; true
    // when there was nothing to end.
    [[nodiscard]] bool CompleteOpening();
    bool IsDeferred() const { return m_deferred; }
    [[nodiscard]] bool LoadData(
        uint32_t dataId, RecordBuffer& buffer, DirEntry* entry, DataRequest& request) override;
    [[nodiscard]] bool SaveData(DirEntry& entry, RecordBuffer& buffer, DataRequest& request) override;
    [[nodiscard]] bool PurgeData(uint32_t dataId, int32_t maximumIteration) override;
    [[nodiscard]] bool GetMembers(std::vector<DirEntry>& entries, uint32_t unused) override;
    uint64_t GetFreeBytes() override;
    uint64_t GetFileSize() override;
    [[nodiscard]] bool ExchangeHeaderValue(uint32_t* oldValue, uint32_t newValue) override;
    [[nodiscard]] bool GetHeaderValue(uint32_t* value) override;
    [[nodiscard]] bool SetHeaderStamp(const uint8_t* stamp) override;
    [[nodiscard]] bool GetHeaderStamp(uint8_t* stamp) override;
    [[nodiscard]] bool GetInfo(DiskConParams& info) override;
    [[nodiscard]] bool Flush(bool force) override;
    // After a Flush that failed: whether its batch may be the file's state
    // now or at the next writable open, as the disk tells it
    // (JournaledFile::BatchMayBeCommitted); a file without a journal may.
    bool MayHaveCommitted() const;
    [[nodiscard]] int32_t GetDataLength(uint32_t dataId) override;
    [[nodiscard]] int32_t GetUncompressedLength(uint32_t dataId) override;
    uint32_t GetDataTime(uint32_t dataId) override;
    [[nodiscard]] int32_t GetDataIteration(uint32_t dataId) override;
    uint32_t GetDataFormat(uint32_t dataId) override;
    uint32_t IsDataCompressed(uint32_t dataId) override;
    bool IsOverlayInSync() override;
    const ExtentStamp* GetExtentStamp() override;
    const GUID* GetExtentSetGuid() override;
    uint32_t GetExtentCount() override;
    [[nodiscard]] bool CapIterations(int32_t limit) override;
    [[nodiscard]] bool ReassignIterations(std::span<const IterationIds> iterations) override;
    void EnableIterationTracking() override;
    DatLockGuard Lock(uint32_t mode) override;
    [[nodiscard]] bool SetIdentity(DatIdentity identity) override;

    // 47-50
    virtual BlockFileHolder& GetBlockFileHolder();
    // The extent stamp <-> record 0xFFFF0005 (format 1). A read that fails
    // leaves the stamp as it was, as an absent record does; FindExtentStamp
    // tells the two apart.
    [[nodiscard]] virtual bool WriteExtentStamp();
    [[nodiscard]] virtual bool ReadExtentStamp();
    [[nodiscard]] RecordRead FindExtentStamp();
    // Replaces the extent stamp and writes it.
    [[nodiscard]] virtual bool SetExtentStamp(const ExtentStamp& stamp);

    // The directory's lookup, without the lock: the entry of `dataId`, or
    // false with `error` (when given) -102 when a damaged node cut the walk
    // short (the record may be there), else 0.
    [[nodiscard]] bool FindEntry(uint32_t dataId, DirEntry& entry, int32_t* error = nullptr);
    // FindEntry for the property slots: the lookup's code becomes the last
    // error.
    [[nodiscard]] bool FindForProperty(uint32_t dataId, DirEntry& entry);

    // The iteration guard of a save: true when `stored` must stay because it
    // is newer than `entry` (an id that carries iterations, `entry`'s
    // iteration not 0, option 0x10 clear in `mode`). The save is then
    // skipped and reported as done.
    [[nodiscard]] static bool KeepsNewerRecord(const DirEntry& stored, const DirEntry& entry, uint32_t mode);
    // Whether an in-place save (mode 6) writes past the end of the record
    // `stored`: its write is refused then.
    [[nodiscard]] static bool PastRecord(
        const DirEntry& stored, const RecordBuffer& buffer, const DataRequest& request);
    // True when every file refuses the save whatever it holds: id 0, format
    // 0, mode 0 or 7, and with `checkPayload` a mode-3 payload that cannot be
    // a compressed record (option 0x20 clear) or a mode-4 payload that does
    // not decompress.
    [[nodiscard]] static bool RefusesSave(
        const DirEntry& entry, const RecordBuffer& buffer, const DataRequest& request, bool checkPayload);

    // True when EnsureSpaceForWrite refuses a record of `storedLength` bytes
    // under `dataId` for its size, whatever the file could grow by (a
    // failed growth is not foreseen). Changes nothing.
    [[nodiscard]] bool RefusesForSize(uint64_t storedLength, uint32_t dataId);
    // The size rule of a save, for a place that answers `refused` for a
    // stored length: true when the form the save would store is refused
    // (the payload as it is; the announced length of a mode-4 payload; in
    // mode 2 the compressed form, asked only when the plain one is refused).
    [[nodiscard]] static bool SaveRefusedForSize(const DirEntry& entry, const RecordBuffer& buffer,
        const DataRequest& request, const std::function<bool(uint64_t storedLength)>& refused);

    [[nodiscard]] bool RefusesSaveOf(
        const DirEntry& entry, const RecordBuffer& buffer, const DataRequest& request) override;
    [[nodiscard]] bool DiscardChanges() override;

    uint32_t MaximumSize() const { return m_maximumSize; }
    uint32_t ModeWord() const { return m_header.ModeWord(); }

private:
    // The lock mode a request gets: none without sharing, exclusive until the
    // directory has been listed, then as asked.
    uint32_t EffectiveLockMode(uint32_t mode) const;
    [[nodiscard]] int32_t Create(const DiskConParams& params, const CoreWString& name);
    [[nodiscard]] int32_t Open(DiskConParams& params, const CoreWString& name);
    // For a writable opening: 0 when no two things a write follows share a
    // byte (the prologue, the free-map block, the directory's nodes, each
    // record's blocks or fragments as FreeRecord would free them, the free
    // blocks or extents); -101 (logged) at the first that does, when a
    // node's or record's pieces cannot be walked (a link past the end, a
    // loop), when the directory cannot be walked whole (a child place past
    // the end or out of order), or when the free space cannot be listed. Each block is visited
    // at most once (a claimed-range set), so its cost follows the file's
    // structure, however many entries name one chain. It reads the nodes,
    // the free space and the links or descriptors of the records that need
    // more than their first piece; a record that fits its first piece is
    // claimed from its entry alone, and its link is read when a change is
    // about to free it (BlockFile::CheckRecordBeforeFree). Never a record's
    // data.
    [[nodiscard]] int32_t CheckPlacement();
    // Logs a save or purge the directory refused, with its code.
    void LogRefusedChange(const char* operation, uint32_t dataId, int32_t error) const;
    // Reads the stored form of `entry` into `buffer`, as the load mode says.
    [[nodiscard]] int32_t ReadStored(const DirEntry& entry, RecordBuffer& buffer, const DataRequest& request);
    // Writes changed nodes and the header.
    [[nodiscard]] int32_t WriteDirectoryAndHeader();
    [[nodiscard]] bool Fail(int32_t error);
    // Logs that `what` of the file `name` could not be read while opening
    // it, and gives the code the opening fails with (the read's, else -102).
    [[nodiscard]] int32_t LoggedReadFailure(const char* what, const CoreString& name);

    DatFileHeader m_header;
    BlockFileHolder m_holder;
    DatDirectory m_directory{m_holder};
    uint32_t m_maximumSize = DiskConParams::kNoMaximum;
    ExtentStamp m_extentStamp;
    // The first failure of Flush in this opening.
    int32_t m_flushError = kDiskOk;
    // The parameters of this opening, for DiscardChanges.
    DiskConParams m_openParams;
    // Opened with kDatOpenDeferWrites and not yet completed.
    bool m_deferred = false;
};

} // namespace kvxfettle
