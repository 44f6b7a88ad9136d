#pragma once
// The disk controller of a whole dat archive: the dat itself (extent 0), its
// extension files "<base>_aux_<i>.datx" (extents 1, 2, ...) and an optional
// overlay "<dat name>.ovl". Each file is a SimpleDiskController that uses the
// compound's one lock, so Lock on the compound excludes every file operation
// of the archive.
//
// An ordinary record (id below 0xFFFF0000) lives in one extent. Without an
// overlay, reads ask the extents in order. A record the archive holds is
// replaced in the file that holds it; when that file is full it moves to a
// later one (never an earlier one) and every other copy of it is removed
// once the new one is written. A new record goes to the first extent that
// takes it. A kill between two files' commits of a move can leave the new
// copy behind the old one (which reads; the iteration is unrecorded): the
// first change of the next opening keeps the newer copy of every id held
// twice. The iteration guard applies to the copy a read serves, whichever
// file would take the save (a full holder, the overlay), so reads never go
// back in iteration; a request no file takes changes nothing. When none does (every file full), a new
// extension file is made with the record in it; it gets its name only once it is whole and synced, so a crash
// leaves either no file or a whole one, which the next open takes in even when extent 0 does not count it
// yet. A write that reports failure has written nothing of its record (a record no new file can hold leaves
// no file behind).
//
// The first write after an open gives the set a new GUID and restamps every
// extent (extent 0 last) before its record is written, so the files written
// during one opening share a GUID no older copy of any of them has. A new
// archive's GUID comes from the GUID source; a renewed one is NextSetGuid of
// the GUID extent 0 holds. A crash between two files' commits of that first
// flush leaves some extension files one renewal ahead of extent 0: the open
// accepts an extension file whose GUID is extent 0's or NextSetGuid of it,
// nothing else.
//
// A maximum file size (DiskConParams::maximumSize, 0 for none) below
// kSmallestMaximumSize is refused at open and create (-101): every file keeps
// BlockFile::kReservedRoom below its maximum for its own records, so such an
// archive could never be written.
//
// With an overlay, the extents open read-only and every change goes to the
// overlay; an opening that makes the overlay commits what the extents hold
// pending first, and lets them go unwritten from then on. Deletions and entry-only changes of records that
// live in the extents are kept in the fix-up map (record 0xFFFF0006 of the overlay), which is one with that
// record: written when it changed, replaced by a record written through the archive, emptied by its purge. A
// fix-up goes only once the overlay took the write that replaces it. A later open with kDatOpenMergeOverlay
// writes the overlay into the extents; the overlay file itself is left for the caller to remove.
//
// Flush without an overlay commits the extension files first and extent 0
// last: extent 0 holds the iteration record, so a crash between two files'
// commits can leave records without their iteration but never an iteration
// without its records. For the same reason a flush stops at the first file
// that fails (the others keep their batches), and a close lets the files
// after a failed one go without committing. With an overlay, a batch whose
// fix-ups cannot be written is not committed either. Whether a file whose
// commit failed committed is what its disk holds (its journal marker read
// back), never whether the last call succeeded; DiscardChanges removes an
// extension file this opening made only while no file that counts it or
// gave it a record may have committed, and never one extent 0 counts on
// disk.
// Closing releases the files in the same order.
//
// Single-file mode (kDatOpenSingleFile): a thin wrapper around extent 0.
//
// Results: true on success; the disk error code (DatErrors.h) from
// GetLastError. An extent stamp that does not fit its archive gives -102.
// Failures of the compound are logged at level 1 on the default channel.

#include "kvxfettle/DatLock.h"
#include "kvxfettle/DiskCon.h"
#include "kvxfettle/SimpleDiskController.h"

#include <platform/FdIo.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace kvxfettle {

class CompoundDiskController : public DiskCon {
public:
    // Where new set GUIDs come from (CreateGuid unless replaced): false when
    // no fresh GUID could be made.
    using GuidSource = std::function<bool(GUID*)>;

    // Initial size of a new file when the parameters give 0.
    static constexpr uint32_t kDefaultInitialSize = 0x100000;
    // The smallest maximum file size an archive takes (besides 0, none): the
    // room kept for reserved records and one growth step for the others.
    static constexpr uint32_t kSmallestMaximumSize = BlockFile::kReservedRoom + BlockFile::kGrowthUnit;

    CompoundDiskController();
    ~CompoundDiskController() override;

    // Replaces the GUID source (nullptr: CreateGuid again).
    void SetGuidSource(GuidSource source);

    // True when nothing of the archive `name` (a dat's file name) is there:
    // nothing at all stands at folder/name (a link is not followed), and no
    // overlay beside it or in `overlayFolder` (a stub a failed creation left
    // counts as none). Anything else that is there is the archive, whole or
    // damaged: it opens or is refused, never taken for absent.
    [[nodiscard]] static bool IsAbsent(
        const CoreString& name, const CoreWString& folder, const CoreWString& overlayFolder);

    // The set GUID a renewal gives the set that holds `guid`: a fixed
    // bijective mix of its 128 bits, never zero and never `guid` itself.
    [[nodiscard]] static GUID NextSetGuid(const GUID& guid);

    // Opens the archive. `params.overlayFolder`, when not empty, is the
    // overlay folder the caller resolved (the dat set's); otherwise it comes
    // from the settings of the dat's own folder. `params.maximumSize` is the
    // largest size of every file of the archive. Whether the archive has an
    // overlay is decided again once extent 0 is open (and locked), before
    // anything is written: an overlay another opening made in between is
    // used. With kDatOpenDeferWrites every file is opened and checked, and
    // holds its lock, but nothing is written (CompleteOpening).
    [[nodiscard]] bool InitFile(DiskConParams& params, int32_t* error) override;
    // Ends an opening made with kDatOpenDeferWrites: every file's pending
    // journal replayed (a stale one deleted), a version-111 file converted,
    // the extension files a crash left unfinished removed, the overlay made
    // that the flags ask for. False (the archive let go, `error` set) when
    // that fails; true when there was nothing to end. An opening never
    // completed writes nothing, at its close neither.
    [[nodiscard]] bool CompleteOpening(int32_t* error = nullptr);
    bool IsDeferred() const { return m_deferred; }
    [[nodiscard]] bool CloseFile() override;
    [[nodiscard]] bool LoadData(
        uint32_t dataId, RecordBuffer& buffer, DirEntry* entry, DataRequest& request) override;
    [[nodiscard]] bool SaveData(DirEntry& entry, RecordBuffer& buffer, DataRequest& request) override;
    [[nodiscard]] bool PurgeData(uint32_t dataId, int32_t maximumIteration) override;
    [[nodiscard]] bool GetMembers(std::vector<DirEntry>& entries, uint32_t unused) override;
    [[nodiscard]] bool VerifyIndex() override;
    uint64_t GetFreeBytes() override;
    uint64_t GetFileSize() override;
    [[nodiscard]] bool ExchangeHeaderValue(uint32_t* oldValue, uint32_t newValue) override;
    [[nodiscard]] bool GetHeaderValue(uint32_t* value) override;
    [[nodiscard]] bool SetHeaderStamp(const uint8_t* stamp) override;
    [[nodiscard]] bool GetHeaderStamp(uint8_t* stamp) override;
    [[nodiscard]] bool GetInfo(DiskConParams& info) override;
    [[nodiscard]] bool Flush(bool force) override;
    [[nodiscard]] int32_t GetDataLength(uint32_t dataId) override;
    [[nodiscard]] int32_t GetUncompressedLength(uint32_t dataId) override;
    uint32_t GetDataTime(uint32_t dataId) override;
    [[nodiscard]] int32_t GetDataIteration(uint32_t dataId) override;
    uint32_t GetDataFormat(uint32_t dataId) override;
    uint32_t IsDataCompressed(uint32_t dataId) override;
    bool IsOverlayInSync() override;
    [[nodiscard]] RecordRead FindVersionStamp() override;
    [[nodiscard]] bool WriteVersionStamp() override;
    const ExtentStamp* GetExtentStamp() override;
    const GUID* GetExtentSetGuid() override;
    uint32_t GetExtentCount() override;
    [[nodiscard]] bool CapIterations(int32_t limit) override;
    [[nodiscard]] bool ReassignIterations(std::span<const IterationIds> iterations) override;
    void EnableIterationTracking() override;
    DatLockGuard Lock(uint32_t mode) override;
    [[nodiscard]] bool SetIdentity(DatIdentity identity) override;
    // Refused as SaveData would refuse it before renewing the set GUID (or,
    // with an overlay, before the overlay's save).
    [[nodiscard]] bool RefusesSaveOf(
        const DirEntry& entry, const RecordBuffer& buffer, const DataRequest& request) override;
    // Lets every file go without a write and opens the archive again with
    // the parameters of its opening (kept from InitFile). The files'
    // controllers are new ones: what GetController gave before is gone.
    [[nodiscard]] bool DiscardChanges() override;

    // 47: adds the iteration to the compound's set and, with its stamp, to
    // every extent's record (with an overlay: to the overlay's). False unless
    // iterations are tracked.
    [[nodiscard]] virtual bool RecordIteration(int32_t iteration, const uint64_t* value);
    // 48: the index of the file that holds the record (an extent's index), -1
    // for the overlay, a fixed-up entry or an absent record.
    [[nodiscard]] virtual int32_t GetDataExtent(uint32_t dataId);
    // 49: -1 the overlay, 0 to count - 1 an extent; otherwise nullptr.
    [[nodiscard]] virtual SimpleDiskController* GetController(int32_t index);

    bool HasOverlay() const { return m_overlay != nullptr; }
    // Closes without a write: nothing this opening wrote is committed, no
    // header or close marker is written (a probe of whether the archive
    // opens writable).
    void Discard();
    const FixupMap& Fixups() const { return m_fixups; }

private:
    using FilePtr = std::unique_ptr<SimpleDiskController>;

    // A new simple controller on the compound's lock (or on one of its own)
    // whose records take the compound's clock.
    FilePtr NewFile(bool ownLock);
    [[nodiscard]] bool Fail(int32_t error);
    static void LogFailure(const char* format, ...);

    // A file an opening made and named, as a failure path may remove it:
    // only while it is still the file at that name.
    struct MadeFile {
        CoreString path;
        platform::FileIdentity identity;
        bool valid = false;
    };
    // How often an opening looks again whether the archive has an overlay.
    static constexpr int kOverlayDecisions = 3;
    // The folder that holds the archive's overlay (beside the dat, then the
    // overlay folder) into `found`, empty when none does; false when the
    // installation's settings, which name the overlay folder, cannot be read.
    [[nodiscard]] bool FindOverlayFolder(const DiskConParams& params, CoreWString& found) const;
    // A refused opening: the overlay it made goes (by identity, while held),
    // its files are let go unwritten (closed when `creating`); `rc` is
    // reported (in `error` too).
    [[nodiscard]] bool FailOpening(int32_t rc, const MadeFile& createdOverlay, bool creating, int32_t* error);
    [[nodiscard]] bool InitializeExtents(DiskConParams& params, int32_t& error);
    [[nodiscard]] bool InitializeExtent(DiskConParams& params, int32_t& error);
    [[nodiscard]] bool OpenExtensionFiles(DiskConParams& params, int32_t& error);
    [[nodiscard]] bool MergeOverlay(SimpleDiskController& overlay);
    // Makes the overlay (flag 0x20000) whole under a temporary name, renames
    // it into place (never over a file there) and opens it; `made` names it
    // once it has that name. When another opening's whole overlay took the
    // name first, that one is opened and used instead (`made` stays empty).
    // False with nothing left behind but what `made` names.
    [[nodiscard]] bool CreateOverlay(int32_t& error, MadeFile& made);
    // The number of files extent 0's stamp counts as the disk holds it
    // (its pending journal laid over), read through `held`, a descriptor of
    // extent 0 that keeps its lock; UINT32_MAX when it cannot be read.
    [[nodiscard]] uint32_t CountedOnDisk(const platform::UniqueFd& held) const;
    // Removes the extension files `made` (the last of an archive of `files`
    // files, in order) that DiscardChanges drops, while `held` keeps extent
    // 0's lock: newest first, never one extent 0 counts on disk.
    void RemoveMadeExtents(
        const std::vector<MadeFile>& made, size_t files, const platform::UniqueFd& held) const;
    // Lets every file go without a write (a refused opening), then as
    // ForgetFiles.
    void DiscardFiles();
    // Drops the files and the state of an opening.
    void ForgetFiles();
    // A new extension file holding the record (SaveToExtents); false, with
    // no file left behind, when it cannot be made or cannot hold the record.
    [[nodiscard]] bool AddExtent(DirEntry& entry, RecordBuffer& buffer, DataRequest& request);
    // Removes "<base>_aux_<i>.datx.new" files, births a crash cut short.
    void RemoveUnfinishedExtents(const CoreWString& folder) const;
    // Stamps every extent k as {set GUID, k, count}, extent 0 last; with
    // `newGuid` the set GUID is renewed first (and kept as it was when a
    // stamp cannot be written).
    [[nodiscard]] bool StampExtents(bool newGuid);
    CoreString BaseName() const;
    CoreString ExtentName(uint32_t index) const;

    // The first extent that holds the id (its index), or -1; `error` -102
    // when a damaged directory cut the search short.
    [[nodiscard]] int32_t FindInExtents(uint32_t dataId, DirEntry& entry, int32_t& error);
    // A copy of a record in an extent: the extent's index and its entry.
    struct Copy {
        size_t file;
        DirEntry entry;
    };
    // Every extent's copy of the id, in file order (the first is the one a
    // read finds); false with `error` -102 when a damaged directory cut a
    // lookup short (that file may hold one).
    [[nodiscard]] bool FindCopies(uint32_t dataId, std::vector<Copy>& copies, int32_t& error);
    // The entry a read reports (overlay, fix-up or extent); false when the
    // id is absent (`error` 0) or a lookup failed (`error`).
    [[nodiscard]] bool Reported(uint32_t dataId, DirEntry& entry, int32_t& error);
    // Before a change without an overlay: the set GUID renewed at the first
    // write of the opening (`write`), and at its first change every ordinary
    // id left in one file (RemoveStaleCopies). False when the renewal or the
    // listing failed.
    [[nodiscard]] bool BeginChange(bool write);
    // Of every ordinary id held by more than one extent, keeps the copy of
    // the highest iteration (of equal ones the first in file order) and
    // purges the others (a purge that fails is logged: the copy stays
    // behind the record). False when a file cannot be listed.
    [[nodiscard]] bool RemoveStaleCopies();
    // Purges every copy in `copies` but the one in extent `kept` (failures
    // are logged: such a copy lies behind the record).
    void DropCopies(uint32_t dataId, const std::vector<Copy>& copies, size_t kept);
    // Before the first write of an opening renews the set GUID: true to go
    // on, with `skipped` when the save writes nothing (the iteration guard
    // keeps a newer record, or it brings no data for a record and is not an
    // entry-only change of a held one: the save is done); false (error 0,
    // -102 or -103) for a save refused without a change: an in-place write
    // with no record of its iteration, a lookup a damaged directory cut
    // short, or an ordinary record no file can hold for its size
    // (RefusedForSizeEverywhere).
    [[nodiscard]] bool SettleBeforeRenewal(
        const DirEntry& entry, const RecordBuffer& buffer, const DataRequest& request, bool& skipped);
    // True when every extent refuses a record of `storedLength` bytes for its
    // size, and so would a new extension file even with all its room free.
    [[nodiscard]] bool RefusedForSizeEverywhere(uint64_t storedLength, uint32_t dataId);
    [[nodiscard]] bool SaveToExtents(DirEntry& entry, RecordBuffer& buffer, DataRequest& request);
    [[nodiscard]] bool SaveToOverlay(DirEntry& entry, RecordBuffer& buffer, DataRequest& request);
    [[nodiscard]] bool SaveEntryOnlyToOverlay(DirEntry& entry, RecordBuffer& buffer, DataRequest& request);
    [[nodiscard]] bool PurgeWithOverlay(uint32_t dataId, int32_t maximumIteration);
    // Writes the fix-up map into the overlay when it changed since it was
    // read or written (true when there was nothing to write).
    [[nodiscard]] bool WriteChangedFixups();
    // The map becomes what the overlay's fix-up record holds; false (the map
    // as it was, marked changed so that the next flush writes it back) when
    // the record cannot be read.
    [[nodiscard]] bool TakeFixupsFromOverlay();
    // Reads the overlay's fix-ups into the map at an opening: true when read
    // or absent (none); false, logged, with the read's code when it fails.
    [[nodiscard]] bool ReadOverlayFixups(SimpleDiskController& overlay);
    // Logs that `what` could not be read while opening the archive and gives
    // the code the opening fails with (the last error, else -102).
    [[nodiscard]] int32_t ReadFailure(const char* what);
    const Fixup* FindFixup(uint32_t dataId) const;
    // The file that answers a property query: the overlay when it knows the
    // id, else the first extent that does; nullptr when none, and when a
    // lookup fails on the way (the last error has its code: a later file's
    // copy may be an older one).
    SimpleDiskController* FileFor(uint32_t dataId);
    // A record property: `absent` for a deletion mark, else the answer of
    // FileFor's file.
    template <typename T> T Property(uint32_t dataId, T absent, T (SimpleDiskController::*get)(uint32_t));
    SimpleDiskController* FirstFile() const;
    // Runs `step` on every extent from the last to extent 0, stopping at
    // the process's failpoint between files; false when any step failed.
    [[nodiscard]] bool ForExtentsLastFirst(const std::function<bool(SimpleDiskController&)>& step);

    DatLock m_lock;
    std::vector<FilePtr> m_extents;
    FilePtr m_overlay;
    FixupMap m_fixups;
    // The map differs from the overlay's fix-up record.
    bool m_fixupsDirty = false;
    // The first change of this opening has left every ordinary id in one file.
    bool m_copiesChecked = false;
    GuidSource m_guidSource;
    GUID m_setGuid{};
    bool m_guidRenewed = false;
    bool m_singleFile = false;
    // Opened with kDatOpenDeferWrites, not yet completed; the overlay the
    // completion makes.
    bool m_deferred = false;
    bool m_overlayWanted = false;
    // The overlay an opening with kDatOpenMergeOverlay merges into the
    // extents when it is completed.
    FilePtr m_merge;
    bool m_sharedLock = false;
    uint32_t m_openFlags = 0;
    uint32_t m_initialSize = kDefaultInitialSize;
    uint32_t m_maximumSize = DiskConParams::kNoMaximum;
    CoreWString m_overlayFolder;
    // The extension files this opening made (AddExtent), the last ones of
    // m_extents in order, while no file made before them that gave up a
    // copy of a record they hold (m_gaveToMade) has committed: their
    // records are new ones or moved ones whose old copies are still
    // committed, and DiscardChanges removes them (by identity) with the
    // changes it drops.
    std::vector<MadeFile> m_madeExtents;
    // The files made before m_madeExtents that purged a copy of a record
    // whose copy now lies in one of those: once such a file commits, the
    // made file may hold the only copy.
    std::set<size_t> m_gaveToMade;
    // The caller's parameters of this opening, for DiscardChanges.
    DiskConParams m_openParams;
    ExtentStamp m_noStamp;
};

} // namespace kvxfettle
