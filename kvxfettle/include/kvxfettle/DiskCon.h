#pragma once
// The disk controller: the object through which the library uses a dat
// archive. It opens or creates the archive's files, checks that they suit
// this executable, keeps their header and directory, reads, writes and
// deletes records by data id, tracks the patch iterations applied and keeps
// the stamps. SimpleDiskController drives one file; a compound controller
// drives a dat with its extension files and overlay through the same
// interface.
//
// The virtual operations are declared in slot order (0 the destructor, 1
// InitFile ... 46 WriteIterations); subclasses add theirs after them. Each
// returns true on success unless stated; the disk error code (DatErrors.h)
// of the last operation is then available from GetLastError.
//
// Slots 3, 4, 8, 10, 35 to 42, 45 and 46 are implemented here on top of
// LoadData (5), SaveData (6) and Lock (43); 33 and 34 have base forms.
//
// Threads: with open flag 0x40 every operation takes the archive's
// reader/writer lock through Lock: exclusively until the directory has been
// listed once (GetMembers), then shared for reads and exclusive for writes.
// Without 0x40 no lock is taken and the caller serialises every call.

#include "kvxfettle/DatIdentity.h"
#include "kvxfettle/DatLockGuard.h"
#include "kvxfettle/DataRequest.h"
#include "kvxfettle/DirEntry.h"
#include "kvxfettle/DiskConParams.h"
#include "kvxfettle/ExtentStamp.h"
#include "kvxfettle/FixupMap.h"
#include "kvxfettle/IterationLog.h"
#include "kvxfettle/IterationSet.h"
#include "kvxfettle/RecordBuffer.h"
#include "kvxfettle/ReservedRecords.h"
#include "kvxfettle/VersionStamp.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

namespace kvxfettle {

struct IterationIds;

// Seconds since 1970-01-01 UTC: the write time of records saved with time 0.
using RecordClock = std::function<uint32_t()>;

// What a read of one record (or of its directory entry) found. Only kAbsent
// means that there is none: a read the disk refused or cut short, a
// directory that cannot be walked to the id, or bytes that do not decode are
// kFailed, and the caller fails with it (GetLastError has the disk code)
// rather than going on as if the record were not there.
enum class RecordRead {
    kRead,
    kAbsent,
    kFailed
};

class DiskCon {
public:
    DiskCon();
    // Slot 0: a subclass closes (CloseFile) and frees everything.
    virtual ~DiskCon();
    DiskCon(const DiskCon&) = delete;
    DiskCon& operator=(const DiskCon&) = delete;

    // 1: opens or creates; false (state and *error untouched) when already open.
    [[nodiscard]] virtual bool InitFile(DiskConParams& params, int32_t* error) = 0;
    // 2: flushes the directory and closes.
    [[nodiscard]] virtual bool CloseFile() = 0;
    // 3, 4: SaveData of entry.length zero bytes under the exclusive lock, the
    // buffer's first word 0xFFFFFFFF (3: a sequential build stores nothing)
    // or 0 (4).
    [[nodiscard]] virtual bool SaveZeroFilledNoId(DirEntry& entry, DataRequest& request);
    [[nodiscard]] virtual bool SaveZeroFilled(DirEntry& entry, DataRequest& request);
    // 5: reads a record (DataRequest.h for the modes); `entry` may be null.
    [[nodiscard]] virtual bool LoadData(
        uint32_t dataId, RecordBuffer& buffer, DirEntry* entry, DataRequest& request) = 0;
    // 6: writes a record (DataRequest.h for the modes and options).
    [[nodiscard]] virtual bool SaveData(DirEntry& entry, RecordBuffer& buffer, DataRequest& request) = 0;
    // 7: deletes a record; maximumIteration 0 = any, else a record with a
    // higher iteration (signed) is kept.
    [[nodiscard]] virtual bool PurgeData(uint32_t dataId, int32_t maximumIteration) = 0;
    // 8: the record's directory entry.
    [[nodiscard]] virtual bool GetEntry(uint32_t dataId, DirEntry& entry);
    // 9: every directory entry in ascending id order.
    [[nodiscard]] virtual bool GetMembers(std::vector<DirEntry>& entries, uint32_t unused) = 0;
    // 10: true when the whole directory can be read.
    [[nodiscard]] virtual bool VerifyIndex();
    // 11, 12: free bytes and file size.
    virtual uint64_t GetFreeBytes() = 0;
    virtual uint64_t GetFileSize() = 0;
    // 13: sets the header value and writes directory and header; returns the
    // old value. Read-only: old 0, nothing changes, false.
    [[nodiscard]] virtual bool ExchangeHeaderValue(uint32_t* oldValue, uint32_t newValue) = 0;
    // 14
    [[nodiscard]] virtual bool GetHeaderValue(uint32_t* value) = 0;
    // 15: sets the 20-byte header stamp and writes directory and header;
    // false when read-only or not open.
    [[nodiscard]] virtual bool SetHeaderStamp(const uint8_t* stamp) = 0;
    // 16
    [[nodiscard]] virtual bool GetHeaderStamp(uint8_t* stamp) = 0;
    // 17: the present parameters (name, folder, identity, sizes, versions,
    // flags 4 read-only and 2 growth, the version stamp's GUIDs and text).
    [[nodiscard]] virtual bool GetInfo(DiskConParams& info) = 0;
    // 18: commits the journal when forced or when 10 MiB are pending.
    [[nodiscard]] virtual bool Flush(bool force) = 0;
    // 19-24: properties of one record; -1 (lengths) or 0 when absent.
    [[nodiscard]] virtual int32_t GetDataLength(uint32_t dataId) = 0;
    [[nodiscard]] virtual int32_t GetUncompressedLength(uint32_t dataId) = 0;
    virtual uint32_t GetDataTime(uint32_t dataId) = 0;
    [[nodiscard]] virtual int32_t GetDataIteration(uint32_t dataId) = 0;
    virtual uint32_t GetDataFormat(uint32_t dataId) = 0;
    virtual uint32_t IsDataCompressed(uint32_t dataId) = 0;
    // 25
    virtual bool IsOverlayInSync() = 0;
    // 26, 27: the version stamp <-> record 0xFFFF0003. The reads of the
    // reserved records (26, 36, 38, 39, 42, 45) are true when the record was
    // read; false with the last error kDiskOk when it is absent, and with the
    // failure's code otherwise (FindVersionStamp and the other Finds below
    // tell the two apart for the caller).
    [[nodiscard]] virtual bool ReadVersionStamp();
    [[nodiscard]] virtual bool WriteVersionStamp();
    // 28-30: the extent stamp, its set GUID and its count.
    virtual const ExtentStamp* GetExtentStamp() = 0;
    virtual const GUID* GetExtentSetGuid() = 0;
    virtual uint32_t GetExtentCount() = 0;
    // 31: every record whose iteration exceeds the limit gets the limit.
    [[nodiscard]] virtual bool CapIterations(int32_t limit) = 0;
    // 32: every record gets the iteration that last names it (1 when none).
    [[nodiscard]] virtual bool ReassignIterations(std::span<const IterationIds> iterations) = 0;
    // 33: base: nothing.
    virtual void EnableIterationTracking();
    // 34
    [[nodiscard]] virtual int32_t GetLastError();
    // 35-42: the reserved records 0xFFFF0006 to 0xFFFF0009.
    [[nodiscard]] virtual bool WriteFixups(FixupMap& fixups);
    [[nodiscard]] virtual bool ReadFixups(FixupMap& fixups);
    [[nodiscard]] virtual bool WriteIterationLog(IterationLog& log);
    [[nodiscard]] virtual bool ReadIterationLog(IterationLog& log);
    [[nodiscard]] virtual bool ReadProductStamp(GUID& stamp);
    [[nodiscard]] virtual bool WriteProductStamp(const GUID& stamp);
    [[nodiscard]] virtual bool WriteOverlayIterations(IterationSet& iterations);
    [[nodiscard]] virtual bool ReadOverlayIterations(IterationSet& iterations);
    // 43: a guard on the archive's lock (mode 1 shared, 2 exclusive) that
    // takes nothing without open flag 0x40 and takes it exclusively until the
    // directory has been listed once. Asking a shared guard for 2 upgrades it.
    virtual DatLockGuard Lock(uint32_t mode) = 0;
    // 44: stores a new identity in the file's header.
    [[nodiscard]] virtual bool SetIdentity(DatIdentity identity) = 0;
    // 45, 46: the controller's iteration set <-> record 0xFFFF0001.
    [[nodiscard]] virtual bool ReadIterations();
    [[nodiscard]] virtual bool WriteIterations();

    // Beyond the slots: for a caller whose change takes several steps (an
    // item: purges, records, its iteration) and must leave the archive as it
    // was when a step fails.
    //
    // True when SaveData would refuse the save before writing anything,
    // whatever the archive holds then: a read-only controller, a request no
    // file takes (its id, format, mode or payload), an in-place write with
    // no record of its iteration, a lookup a damaged directory cuts short,
    // or an ordinary record that no file (nor, in an archive, a new
    // extension file) can hold for its size. GetLastError then gives the
    // error SaveData would give. A save the iteration guard skips, or one
    // that brings no data, is not refused. Changes nothing.
    [[nodiscard]] virtual bool RefusesSaveOf(
        const DirEntry& entry, const RecordBuffer& buffer, const DataRequest& request) = 0;
    // Drops every change not committed yet (a failed change's, and whatever
    // this opening left pending before it) and reads the files again as the
    // last commit left them, as a new opening with the same parameters
    // would: nothing of the dropped changes reaches the files later. False
    // when the files could not be opened again (the controller is then
    // closed). Nothing to drop (read-only, closed): true.
    [[nodiscard]] virtual bool DiscardChanges() = 0;

    // The reserved reads above, told apart: read, absent (the only "none"),
    // or failed. A failed read leaves the object as it was (the fix-up map
    // and the log may be partly filled; the caller drops them then).
    [[nodiscard]] RecordRead FindIterationRecord();
    // The version stamp as slot 26 reads it (an archive: its overlay's, else
    // its first file's that has one).
    [[nodiscard]] virtual RecordRead FindVersionStamp();
    [[nodiscard]] RecordRead FindFixups(FixupMap& fixups);
    [[nodiscard]] RecordRead FindIterationLog(IterationLog& log);
    [[nodiscard]] RecordRead FindProductStamp(GUID& stamp);
    [[nodiscard]] RecordRead FindOverlayIterations(IterationSet& iterations);
    // The directory entry of `dataId` as GetEntry gives it, told apart the
    // same way.
    [[nodiscard]] RecordRead LookUpEntry(uint32_t dataId, DirEntry& entry);

    // Copies the iteration set; false unless iterations are tracked.
    [[nodiscard]] bool GetIterations(IterationSet& out);
    // Caps every record at the set's highest number, then takes a copy of
    // the set and writes it. A tracked set that gives the same record is not
    // written again (IterationSet::SameRecord).
    [[nodiscard]] bool SetIterations(const IterationSet& iterations);
    // Adds one iteration (with its stamp; null = no stamp) and writes the
    // set; false without tracking. An iteration the set holds already
    // (IterationSet::Holds) writes nothing and gives true.
    [[nodiscard]] bool AddIteration(int32_t iteration, const uint64_t* stamp);
    // Under the exclusive lock: the identity of the controller and (slot 44)
    // of the file.
    [[nodiscard]] bool SetIdentityValue(DatIdentity identity);

    bool IsOpen() const { return m_open; }
    bool IsReadOnly() const { return m_readOnly; }
    bool IsTracking() const { return m_tracking; }
    DatIdentity Identity() const { return m_identity; }
    [[nodiscard]] int32_t KindIndex() const { return m_kindIndex; }
    const VersionStamp& GetVersionStamp() const { return m_versionStamp; }
    // Replaces the version stamp in memory (WriteVersionStamp stores it);
    // the caller holds the exclusive lock.
    void SetVersionStamp(const VersionStamp& stamp) { m_versionStamp = stamp; }
    const CoreString& Name() const { return m_name; }
    const CoreWString& Folder() const { return m_folder; }

    // The clock of record times (the system clock unless replaced).
    void SetRecordClock(RecordClock clock);
    uint32_t RecordTime() const;

protected:
    // Loads a reserved record in its readable form (decompressed); with
    // `exclusive` under the exclusive lock. LoadData reports an absent id as
    // false with the last error kDiskOk, and a failed read with its code.
    [[nodiscard]] RecordRead LoadReserved(
        uint32_t dataId, RecordBuffer& buffer, DirEntry& entry, bool exclusive);
    // A reserved record's body into `object` with the tag versions: kRead,
    // or kFailed with the last error kDiskErrRead (bytes that do not decode
    // are damage, never an absent record).
    [[nodiscard]] RecordRead DecodeReserved(RecordRead loaded, CSerializable& object,
        std::initializer_list<ArchiveTagVersion> versions, const RecordBuffer& buffer);
    // A stamp record (version or extent stamp, format 1) into `stamp`: one
    // in another format counts as absent (it is not read).
    [[nodiscard]] RecordRead FindStamp(uint32_t dataId, CSerializable& stamp);
    // The bool form of a Find: true only when the record was read.
    static bool WasRead(RecordRead read) { return read == RecordRead::kRead; }
    // Serialises the object with the tag versions and saves it under the
    // reserved id with the format, iteration and SaveData mode given.
    [[nodiscard]] bool SaveReserved(uint32_t dataId, CSerializable& object,
        std::initializer_list<ArchiveTagVersion> versions, uint16_t format, int32_t iteration, uint32_t mode,
        bool exclusive);
    [[nodiscard]] bool SaveZeroFilledWith(uint32_t firstWord, DirEntry& entry, DataRequest& request);
    void SetLastError(int32_t error) { m_lastError.store(error); }

    bool m_open = false;
    bool m_readOnly = false;
    bool m_growth = false;
    DatIdentity m_identity;
    VersionStamp m_versionStamp;
    CoreString m_name;
    CoreWString m_folder;
    bool m_tracking = false;
    IterationSet m_iterations;
    int32_t m_kindIndex = -1;

private:
    std::atomic<int32_t> m_lastError{0};
    RecordClock m_clock;
};

} // namespace kvxfettle
