#pragma once
// The lowest layer of a dat archive: one open file (a dat, an extension file
// or an overlay) with positioned reads and writes.
//
// Opened journaled (kDatOpenJournaled), writes do not reach the file at once:
// they gather in memory (PendingWrites) and a flush moves the whole batch
// atomically:
//   1. write the journal (dat path + ".jrnl", made new: what stood at the
//      name goes first, a link is never written through) and make it
//      durable, with its folder entry;
//   2. set the journal marker in the dat header (offset 364) to the journal's
//      checksum, syncing the dat before and after;
//   3. apply every range to the dat (never changing the marker bytes), grow
//      the file to its logical size;
//   4. clear the marker (synced), delete the journal.
// A commit made by an unforced flush at the threshold leaves out the sync
// after the clear and keeps the journal: the next commit syncs the dat
// first (the clear is then durable) and replaces it; a forced flush or
// Close syncs and deletes it. Until then a crash finds the marker set and
// the journal whole (the batch is replayed) or the marker clear (the
// journal is stale).
// A crash before step 2 leaves the dat as it was (the next writable open
// deletes the stale journal); a crash after it leaves a marker that the next
// writable open completes by replaying the journal; a crash after step 4's
// clear leaves only a stale journal.
//
// Written once where nothing live is overwritten: bytes at or past the end
// of the file as the last commit (or the open) left it belong to no
// committed state, and neither do bytes of free space that the block file
// takes for the batch and names (MarkUnreferenced), so they bypass the
// journal. They gather in a small write-behind buffer that goes to the file
// as it fills; the rest is written before step 1, and the sync of the dat
// ahead of the marker in step 2 makes them durable before the marker makes
// them reachable. A crash before the marker leaves them where the committed
// state reads nothing (past the end its header names, or in its free
// space); the journal holds only what overwrites committed bytes (header,
// free-space structures and links, directory nodes, records rewritten in
// place), and stays a journal of the format that any reader replays. A
// failed write of such bytes fails every later flush of the batch, so that
// a batch missing bytes is never committed.
//
// A read-only open of a dat with a pending marker does not touch the dat or
// the journal: when the journal is there and its sum matches, its ranges are
// laid over the file in memory so reads see the completed batch; otherwise
// the file is read as it is.
//
// File offsets are 32-bit, sizes 64-bit. Results are the disk error codes and
// journal HRESULTs of DatErrors.h. No locking: the controller's lock
// serialises every call.

#include "kvxfettle/IntervalSet.h"
#include "kvxfettle/PendingWrites.h"
#include "kvxfettle/RawFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvxfettle {

class JournaledFile {
public:
    // Pending bytes (journal size) from which an unforced flush commits.
    static constexpr uint64_t kJournalThreshold = 0xA00000;

    JournaledFile() = default;
    // Closes the handle without flushing: an uncommitted batch is dropped.
    ~JournaledFile() = default;
    JournaledFile(const JournaledFile&) = delete;
    JournaledFile& operator=(const JournaledFile&) = delete;

    // Opens the file at `path` with the flags of DatOpenFlags.h. `prologue`,
    // when given, is 424 bytes: written at offset 0 on create, else filled
    // from the file. A writable journaled open completes a pending journal
    // (kDiskErrPending when it cannot) and deletes a stale one. `made`: as
    // for RawFile::RawOpen.
    // With kDatOpenRepairShort (writable) a file shorter than its header's
    // file size is brought to that size, zero-filled, when the header's free
    // head lies in what it holds and the missing tail is at most
    // kMaxRepairBytes; any other short file fails (kDiskErrShortFile).
    [[nodiscard]] int32_t Open(std::u16string_view path, uint8_t* prologue, uint32_t flags, int made = -1);

    // The most a repair adds to a short file: what one growth step of a
    // write that stores no record may add (50 nodes of the largest block a
    // writable file may have, 64 KiB each, and one 1 MiB growth unit),
    // rounded up to whole MiB. A file size word that claims more is a
    // damaged word, not a tail a crash cut off: no word read from a file
    // scales what the file is grown by.
    static constexpr uint32_t kMaxRepairBytes = 0x500000;

    [[nodiscard]] int32_t ReadAt(void* buffer, uint32_t length, uint32_t offset);
    [[nodiscard]] int32_t WriteAt(const void* buffer, uint32_t length, uint32_t offset);

    // Commits the pending batch when forced or when it has reached
    // kJournalThreshold; with force and nothing pending, syncs the file.
    [[nodiscard]] int32_t Flush(bool force);

    // Ends an opening made with kDatOpenDeferWrites: the pending journal it
    // read as a reader does is replayed, or a stale one deleted, as a
    // writable open does at once. 0 when there is nothing to do.
    [[nodiscard]] int32_t CompleteOpen();

    // Forced flush (unless read-only), then closes the handle.
    [[nodiscard]] int32_t Close();

    // Size changes of the block files: a journaled file only records its new
    // logical size, which the commit applies.
    [[nodiscard]] int32_t RawReserveBytes(uint32_t count);
    [[nodiscard]] int32_t RawSetLogicalSize(uint64_t size);
    // Takes the file back to `size` after an operation that grew it failed
    // and was undone: a journaled file forgets the growth and every pending
    // byte past it; a plain file keeps its tail, which the header no longer
    // counts.
    [[nodiscard]] int32_t RawRestoreSize(uint64_t size);

    // The journal marker as stored in the header; the value is kept.
    [[nodiscard]] int32_t ReadJournalMarker(uint32_t& value);
    // Stores a new marker: syncs, re-reads the header and refuses
    // (kDiskErrBadData) unless the stored marker is the kept one and exactly
    // one of stored and new is zero; writes the header, syncs again.
    [[nodiscard]] int32_t SetJournalMarker(uint32_t value);

    // After a commit that failed (a Flush, Close or the replay of an
    // opening): whether its batch may be the file's state now or at the
    // next writable open, applied or with its marker on disk (the journal is
    // then replayed). Told by what the disk holds, the marker read back
    // after a call that reported a failure (a write may have landed all the
    // same), never by whether the last call succeeded; when the header
    // cannot be read, it may. False when the failure came before the marker
    // was stored, and after a commit that succeeded.
    bool BatchMayBeCommitted() const { return m_batchReachable; }

    bool IsOpen() const { return m_file.IsOpen(); }
    // A new descriptor of the open file (RawFile::Duplicate).
    [[nodiscard]] int Duplicate() const { return m_file.Duplicate(); }
    uint32_t Flags() const { return m_flags; }
    bool IsJournaled() const;
    bool IsReadOnly() const;
    uint64_t PhysicalSize() const { return m_file.PhysicalSize(); }
    uint64_t LogicalSize() const { return m_logicalSize; }
    uint32_t JournalMarker() const { return m_marker; }
    const PendingWrites& Pending() const { return m_pending; }
    const std::string& Path() const { return m_path; }
    const std::string& JournalPath() const { return m_journalPath; }

    // True when an unforced Flush would commit: journaled, writable, no
    // marker pending, pending bytes (with the bytes written past the
    // committed end since the last commit) at or above kJournalThreshold.
    bool NeedsFlush() const;
    // The end of the file as the last commit or the open left it.
    uint64_t CommittedEnd() const { return m_committedEnd; }
    // The block file's word that the committed state keeps nothing in these
    // bytes (free space it took for the current batch that was free when
    // the batch began): until the next commit, writes there bypass the
    // journal like bytes past the committed end.
    void MarkUnreferenced(uint64_t offset, uint64_t length);
    // Commits made since the open: a new one starts a new batch.
    uint64_t Commits() const { return m_commits; }

private:
    [[nodiscard]] int32_t ReadStoredMarker(uint32_t& value);
    [[nodiscard]] int32_t RecoverJournal();
    // What a reader of a marked file reads: with `required`, a journal that
    // cannot be used fails (kDiskErrPending), as a writable open fails;
    // without, a damaged or missing journal leaves the file as it is. A read
    // the disk refuses (the marker's, the journal's) fails either way.
    [[nodiscard]] int32_t OverlayJournal(bool required);
    // Logs that the pending journal is not used, and why.
    void LogUnusedJournal(const std::string& why, int32_t code) const;
    [[nodiscard]] int32_t RepairOrCheckSize(uint8_t* prologue);
    [[nodiscard]] int32_t WriteJournal();
    // Applies the batch and clears the marker; `keepJournal` leaves the
    // journal on disk (and the clear unsynced) for the next commit.
    [[nodiscard]] int32_t Commit(uint32_t marker, bool keepJournal);
    [[nodiscard]] int32_t Fail(int32_t error);
    // Bytes past the committed end: into the write-behind buffer, which
    // goes to the file first when they do not continue it.
    [[nodiscard]] int32_t WriteDirect(const uint8_t* bytes, uint32_t length, uint64_t offset);
    // Writes the write-behind buffer out.
    [[nodiscard]] int32_t DrainDirect();
    // Extends the write-behind buffer up to `offset` with the bytes the file
    // holds there (zeros past its end); false when they cannot be read.
    [[nodiscard]] bool FillDirectGap(uint64_t offset);
    // Drains what bypassed the journal ahead of a commit; fails for good
    // once such a write has failed.
    [[nodiscard]] int32_t DrainForCommit();
    // SetJournalMarker, with the sync before it left out when `syncFirst`
    // is false (the caller has just synced), and the one after it when
    // `syncAfter` is false (see Commit).
    [[nodiscard]] int32_t StoreMarker(uint32_t value, bool syncFirst, bool syncAfter);
    // After a marker write that reported a failure: the kept marker becomes
    // what the header holds now (`value` when it cannot be read and `value`
    // sets a marker: it may have landed).
    void ReadMarkerBack(uint32_t value);
    uint64_t BatchBytes() const { return m_pending.ByteCount() + m_directBytes; }

    RawFile m_file;
    uint32_t m_flags = 0;
    uint64_t m_logicalSize = 0;
    PendingWrites m_pending;
    uint32_t m_marker = 0;
    uint64_t m_committedEnd = 0;
    // The bytes of the write-behind buffer: one block of kCapacity bytes,
    // allocated at first use and kept, grown without zero-filling (every
    // byte is written before it is read).
    class DirectBytes {
    public:
        static constexpr size_t kCapacity = 4 << 20;
        bool empty() const { return m_size == 0; }
        size_t size() const { return m_size; }
        uint8_t* data() { return m_bytes.get(); }
        const uint8_t* data() const { return m_bytes.get(); }
        void clear() { m_size = 0; }
        // `size` is at most kCapacity.
        void resize(size_t size)
        {
            if (!m_bytes)
                m_bytes = std::make_unique_for_overwrite<uint8_t[]>(kCapacity);
            m_size = size;
        }

    private:
        std::unique_ptr<uint8_t[]> m_bytes;
        size_t m_size = 0;
    };

    // The write-behind buffer of bytes that bypass the journal: its file
    // offset and bytes.
    uint64_t m_directStart = 0;
    DirectBytes m_direct;
    uint64_t m_directBytes = 0; // written past the committed end since the last commit
    bool m_directFailed = false;
    // The last commit kept its journal on disk, its marker clear not synced.
    bool m_journalKept = false;
    // What MarkUnreferenced named for this batch, below the committed end.
    IntervalSet m_unreferenced;
    uint64_t m_commits = 0;
    // BatchMayBeCommitted.
    bool m_batchReachable = false;
    // Opened with kDatOpenDeferWrites: the journal is replayed or removed
    // only by CompleteOpen.
    bool m_recoveryDeferred = false;
    std::string m_path;
    std::string m_journalPath;
};

} // namespace kvxfettle
