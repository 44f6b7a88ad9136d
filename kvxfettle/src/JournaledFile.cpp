#include "kvxfettle/JournaledFile.h"

#include "JournalFailpoint.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/Journal.h"

#include "corelib/CLog.h"

#include <platform/FdIo.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace kvxfettle {

namespace {

// The write-behind buffer of bytes that bypass the journal.
constexpr size_t kDirectBuffer = 4 << 20;
// A write below this size that lies apart from the buffer's run goes to the
// file at once and leaves the run alone; a larger one starts a new run.
constexpr size_t kDirectAside = 64 << 10;
// A gap up to this size between the run and a write past it is filled from
// the file rather than ending the run.
constexpr uint64_t kDirectGap = 64 << 10;

// Level and channel of the journal's reports (names of this file's own: the
// library's sources are compiled several to a unit).
constexpr uint32_t kJournalLogLevel = 1;
constexpr uint32_t kJournalLogChannel = 0;

} // namespace

bool JournaledFile::IsJournaled() const
{
    return (m_flags & kDatOpenJournaled) != 0;
}

bool JournaledFile::IsReadOnly() const
{
    return (m_flags & kDatOpenReadOnly) != 0;
}

bool JournaledFile::NeedsFlush() const
{
    return IsJournaled() && !IsReadOnly() && m_marker == 0 && (!m_pending.Empty() || m_directBytes > 0) &&
        BatchBytes() >= kJournalThreshold;
}

int32_t JournaledFile::Open(std::u16string_view path, uint8_t* prologue, uint32_t flags, int made)
{
    if (m_file.IsOpen())
        return kDiskErrOpen;
    m_pending.Clear();
    m_marker = 0;
    m_flags = flags;
    m_direct.clear();
    m_directBytes = 0;
    m_directFailed = false;
    m_unreferenced.Clear();
    m_journalKept = false;
    m_recoveryDeferred = false;
    m_batchReachable = false;
    try {
        m_path = std::filesystem::path(path).string(); // UTF-16 to UTF-8
    } catch (const std::exception&) {
        return kDiskErrOpen;
    }
    m_journalPath = IsJournaled() ? m_path + Journal::kSuffix : std::string();
    if (const int32_t rc = m_file.RawOpen(m_path, flags, made); rc != kDiskOk)
        return rc;
    m_logicalSize = m_file.PhysicalSize();

    const bool create = (flags & kDatOpenCreate) != 0;
    if (IsJournaled() && !create) {
        if (IsReadOnly()) {
            // A reader reads the file as it is when the journal is damaged or
            // gone; a marker or journal it cannot read fails the open.
            if (const int32_t rc = OverlayJournal(false); rc != kDiskOk)
                return Fail(rc);
        } else if (flags & kDatOpenDeferWrites) {
            if (const int32_t rc = OverlayJournal(true); rc != kDiskOk)
                return Fail(rc);
            m_recoveryDeferred = true;
        } else if (const int32_t rc = RecoverJournal(); rc != kDiskOk) {
            return rc;
        }
    }
    if (create) {
        if (prologue) {
            if (const int32_t rc = m_file.RawWriteAt(prologue, kDatPrologueSize, 0); rc != kDiskOk)
                return Fail(rc);
            m_logicalSize = std::max(m_logicalSize, m_file.PhysicalSize());
        }
        m_committedEnd = m_file.PhysicalSize();
        return kDiskOk;
    }
    m_committedEnd = m_file.PhysicalSize();
    if (flags & (kDatOpenSequentialBuild | kDatOpenRepairShort))
        return RepairOrCheckSize(prologue);
    if (prologue) {
        if (const int32_t rc = m_file.RawReadAt(prologue, kDatPrologueSize, 0); rc != kDiskOk)
            return Fail(rc);
    }
    return kDiskOk;
}

int32_t JournaledFile::RecoverJournal()
{
    uint32_t marker = 0;
    // A file too short for a header (a new one) cannot carry a marker.
    if (m_file.PhysicalSize() >= kDatPrologueSize) {
        if (const int32_t rc = ReadJournalMarker(marker); rc != kDiskOk)
            return Fail(rc);
    }
    if (marker == 0) {
        // A stale journal, or none; whatever else stands at its name goes
        // too, or the first commit could not make its journal (what cannot
        // go is reported: every commit of the file fails until it does).
        (void)RawFile::ClearTemporaryName(m_journalPath); // that commit fails too
        return kDiskOk;
    }
    uint64_t logicalSize = 0;
    std::string why;
    if (const int32_t rc = Journal::Read(m_journalPath, marker, m_pending, logicalSize, &why);
        rc != kDiskOk) {
        // Never replayed: the file stays as it is, and every writable
        // opening refuses it (a reader reads it as it is when the journal
        // is damaged).
        LogUnusedJournal(why, rc);
        return Fail(kDiskErrPending);
    }
    m_logicalSize = logicalSize;
    return Commit(marker, false);
}

int32_t JournaledFile::OverlayJournal(bool required)
{
    // A reader must not see a half-applied batch, and must not touch the dat
    // or its journal: when the journal is complete, its ranges are laid over
    // the file in memory; otherwise the file is read as it is.
    uint32_t marker = 0;
    if (m_file.PhysicalSize() < kDatPrologueSize)
        return kDiskOk;
    if (const int32_t rc = ReadStoredMarker(marker); rc != kDiskOk)
        return rc;
    if (marker == 0)
        return kDiskOk;
    uint64_t logicalSize = 0;
    std::string why;
    if (const int32_t rc = Journal::Read(m_journalPath, marker, m_pending, logicalSize, &why);
        rc != kDiskOk) {
        m_pending.Clear();
        LogUnusedJournal(why, rc);
        // A journal read that the disk refused says nothing of the batch:
        // the file is not read as if no journal were pending.
        if (rc == kDiskErrRead)
            return kDiskErrRead;
        return required ? kDiskErrPending : kDiskOk;
    }
    m_logicalSize = logicalSize;
    // The completed batch ends with the marker cleared.
    const uint8_t cleared[4] = {};
    m_pending.Merge(kDatJournalMarkerOffset, cleared, sizeof cleared);
    return kDiskOk;
}

void JournaledFile::LogUnusedJournal(const std::string& why, int32_t code) const
{
    LogPrintf(kJournalLogLevel, kJournalLogChannel,
        "%s: a commit is pending, and its journal is not replayed (%s, 0x%08x): the file is read as it "
        "is and is not written.\n",
        m_path.c_str(), why.c_str(), static_cast<uint32_t>(code));
}

int32_t JournaledFile::CompleteOpen()
{
    if (!m_recoveryDeferred)
        return kDiskOk;
    m_recoveryDeferred = false;
    // The batch read above is read again and replayed from the journal,
    // which the opening's lock kept as it was.
    m_pending.Clear();
    m_logicalSize = m_file.PhysicalSize();
    if (const int32_t rc = RecoverJournal(); rc != kDiskOk)
        return rc;
    m_committedEnd = m_file.PhysicalSize();
    return kDiskOk;
}

int32_t JournaledFile::RepairOrCheckSize(uint8_t* prologue)
{
    uint8_t head[kDatPrologueSize];
    if (const int32_t rc = m_file.RawReadAt(head, kDatPrologueSize, 0); rc != kDiskOk)
        return Fail(rc);
    const bool sequential = (m_flags & kDatOpenSequentialBuild) != 0;
    if (sequential && !IsReadOnly())
        return Fail(kDiskErrShortFile);
    const uint32_t fileSize = LoadLE32(head + kDatHeaderOffset + kDatHeaderFileSize);
    const uint32_t freeHead = LoadLE32(head + kDatHeaderOffset + kDatHeaderFreeHead);
    if (!sequential && m_file.PhysicalSize() < fileSize) {
        // Bounded as every growth is: a file size word far past the end
        // (0x7FFFFFF0 made a 2 GB file of a few KiB) is refused, as
        // without the flag.
        const bool repairable = (m_flags & kDatOpenRepairShort) && !IsReadOnly() &&
            freeHead < m_file.PhysicalSize() && fileSize - m_file.PhysicalSize() <= kMaxRepairBytes;
        if (!repairable)
            return Fail(kDiskErrShortFile);
        if (const int32_t rc = RawSetLogicalSize(fileSize); rc != kDiskOk)
            return Fail(rc);
        const uint8_t zero = 0;
        if (const int32_t rc = m_file.RawWriteAt(&zero, 1, fileSize - 1); rc != kDiskOk)
            return Fail(rc);
        m_logicalSize = std::max(m_logicalSize, m_file.PhysicalSize());
    }
    if (prologue)
        std::memcpy(prologue, head, kDatPrologueSize);
    return kDiskOk;
}

int32_t JournaledFile::ReadAt(void* buffer, uint32_t length, uint32_t offset)
{
    if (!m_file.IsOpen())
        return kDiskErrRead;
    if (IsJournaled() && m_marker != 0)
        return kDiskErrPending;
    if (!IsJournaled() && !(m_flags & kDatOpenSequentialBuild))
        return m_file.RawReadAt(buffer, length, offset);

    const uint64_t end = uint64_t{offset} + length;
    if (end > kDatOffsetLimit)
        return kDiskErrRead;
    if (!(m_flags & (kDatOpenSequentialBuild | kDatOpenRepairShort)) && end > m_logicalSize)
        return kDiskErrRead;
    // Bytes past the physical end read as zero, then pending writes on top.
    const uint64_t physical = m_file.PhysicalSize();
    const uint32_t inFile =
        offset < physical ? static_cast<uint32_t>(std::min<uint64_t>(length, physical - offset)) : 0;
    if (inFile > 0) {
        if (const int32_t rc = m_file.RawReadAt(buffer, inFile, offset); rc != kDiskOk)
            return rc;
    }
    std::memset(static_cast<uint8_t*>(buffer) + inFile, 0, length - inFile);
    if (IsJournaled()) {
        if (!m_direct.empty())
            PendingWrites::CopyOverlap(m_direct.data(), m_direct.size(), m_directStart,
                static_cast<uint8_t*>(buffer), length, offset);
        m_pending.Overlay(buffer, length, offset);
    }
    return kDiskOk;
}

int32_t JournaledFile::WriteAt(const void* buffer, uint32_t length, uint32_t offset)
{
    if (!m_file.IsOpen() || IsReadOnly() || m_recoveryDeferred)
        return kDiskErrWrite;
    if (!IsJournaled()) {
        const int32_t rc = m_file.RawWriteAt(buffer, length, offset);
        m_logicalSize = std::max(m_logicalSize, m_file.PhysicalSize());
        return rc;
    }
    if (m_marker != 0)
        return kDiskErrPending;
    if (uint64_t{offset} + length > kDatOffsetLimit)
        return kDiskErrWrite;
    // Bytes that overwrite a committed state wait for the journal; bytes past
    // the committed end or in space the block file named unreferenced go to
    // the file once. A write may be cut into pieces of both kinds.
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const uint64_t end = uint64_t{offset} + length;
    uint64_t at = offset;
    while (at < end) {
        uint64_t pieceEnd = end;
        bool direct = at >= m_committedEnd;
        if (!direct) {
            pieceEnd = std::min(pieceEnd, m_committedEnd);
            uint64_t nextStart = 0;
            if (const uint64_t rangeEnd = m_unreferenced.EndOfRangeAt(at, nextStart); rangeEnd != 0) {
                direct = true;
                pieceEnd = std::min(pieceEnd, rangeEnd);
            } else {
                pieceEnd = std::min(pieceEnd, nextStart);
            }
        }
        const auto n = static_cast<uint32_t>(pieceEnd - at);
        const uint8_t* piece = bytes + (at - offset);
        if (direct) {
            if (const int32_t rc = WriteDirect(piece, n, at); rc != kDiskOk)
                return rc;
            // Pending bytes of the same place (none in a sound batch) must
            // not win over these at the commit.
            m_pending.Patch(piece, n, at);
        } else {
            m_pending.Merge(static_cast<uint32_t>(at), piece, n);
        }
        at = pieceEnd;
    }
    return kDiskOk;
}

void JournaledFile::MarkUnreferenced(uint64_t offset, uint64_t length)
{
    if (IsJournaled() && offset < m_committedEnd)
        m_unreferenced.Add(offset, std::min(offset + length, m_committedEnd));
}

int32_t JournaledFile::WriteDirect(const uint8_t* bytes, uint32_t length, uint64_t offset)
{
    static_assert(kDirectBuffer <= DirectBytes::kCapacity);
    if (m_directFailed)
        return kDiskErrWrite;
    const uint64_t end = offset + length;
    const uint64_t bufferEnd = m_directStart + m_direct.size();
    bool continues = !m_direct.empty() && offset >= m_directStart && offset <= bufferEnd &&
        end - m_directStart <= kDirectBuffer;
    if (!continues && !m_direct.empty() && offset > bufferEnd && offset - bufferEnd <= kDirectGap &&
        end - m_directStart <= kDirectBuffer) {
        // A little way past the run (the padding of a block, a header ahead
        // of its block): the run takes the gap with the bytes the file holds
        // there, which it writes back unchanged.
        continues = FillDirectGap(offset);
    }
    if (!continues) {
        const bool apart = end <= m_directStart || offset > bufferEnd;
        if (m_direct.empty() || !apart || length >= kDirectAside) {
            // Anything that meets the buffer goes after it; a large write
            // elsewhere starts a new run.
            if (const int32_t rc = DrainDirect(); rc != kDiskOk)
                return rc;
        }
        if (!m_direct.empty() || length >= kDirectBuffer) {
            // A small write apart from the run (a node rewritten in place)
            // or one large enough to go out on its own: at once.
            m_directBytes += length;
            if (m_file.RawWriteAt(bytes, length, static_cast<uint32_t>(offset)) != kDiskOk) {
                m_directFailed = true;
                return kDiskErrWrite;
            }
            return kDiskOk;
        }
        m_directStart = offset;
    }
    const size_t at = static_cast<size_t>(offset - m_directStart);
    if (at + length > m_direct.size()) {
        m_directBytes += at + length - m_direct.size();
        m_direct.resize(at + length);
    }
    std::memcpy(m_direct.data() + at, bytes, length);
    return kDiskOk;
}

bool JournaledFile::FillDirectGap(uint64_t offset)
{
    const uint64_t from = m_directStart + m_direct.size();
    const size_t at = m_direct.size();
    m_direct.resize(static_cast<size_t>(offset - m_directStart));
    const uint64_t physical = m_file.PhysicalSize();
    uint32_t fromFile = 0;
    if (from < physical) {
        fromFile = static_cast<uint32_t>(std::min(offset, physical) - from);
        if (m_file.RawReadAt(m_direct.data() + at, fromFile, from) != kDiskOk) {
            m_direct.resize(at);
            return false;
        }
    }
    std::memset(m_direct.data() + at + fromFile, 0, static_cast<size_t>(offset - from) - fromFile);
    m_directBytes += offset - from; // written with the run
    return true;
}

int32_t JournaledFile::DrainDirect()
{
    if (m_direct.empty())
        return kDiskOk;
    const int32_t rc = m_file.RawWriteAt(
        m_direct.data(), static_cast<uint32_t>(m_direct.size()), static_cast<uint32_t>(m_directStart));
    m_direct.clear(); // the capacity stays for the next bytes
    if (rc != kDiskOk) {
        // Writes that were reported done are lost: the batch must never commit.
        m_directFailed = true;
        return kDiskErrWrite;
    }
    return kDiskOk;
}

int32_t JournaledFile::DrainForCommit()
{
    if (m_directFailed)
        return kJournalErrRefused;
    if (m_direct.empty())
        return kDiskOk;
    if (DrainDirect() != kDiskOk)
        return kJournalErrRefused;
    KVXFETTLE_FAILPOINT(JournalFailpoint::AfterDirectWrite, 0);
    return kDiskOk;
}

int32_t JournaledFile::Flush(bool force)
{
    if ((IsJournaled() && m_marker != 0) || IsReadOnly() || m_recoveryDeferred)
        return kJournalErrRefused;
    if (IsJournaled() && (!m_pending.Empty() || m_directBytes > 0)) {
        if (!force && BatchBytes() < kJournalThreshold)
            return kDiskOk;
        if (const int32_t rc = WriteJournal(); rc != kDiskOk)
            return rc;
        // A commit at the threshold keeps its journal for the next one to
        // overwrite; a forced one leaves none.
        return Commit(m_marker, !force);
    }
    if (!force)
        return kDiskOk;
    if (const int32_t rc = m_file.RawFlush(); rc != kDiskOk)
        return rc;
    if (m_journalKept) {
        // The last commit's cleared marker is durable now.
        ::unlink(m_journalPath.c_str());
        m_journalKept = false;
    }
    return kDiskOk;
}

int32_t JournaledFile::Close()
{
    if (!m_file.IsOpen())
        return kDiskErrClose;
    // An opening never completed has written nothing and writes nothing.
    if (!IsReadOnly() && !m_recoveryDeferred) {
        if (const int32_t rc = Flush(true); rc != kDiskOk)
            return rc;
    }
    m_pending.Clear();
    m_direct.clear();
    m_directBytes = 0;
    return m_file.RawClose();
}

int32_t JournaledFile::RawReserveBytes(uint32_t count)
{
    if (IsJournaled() && m_marker != 0)
        return kDiskErrPending;
    // A journaled file may already have grown in memory, so the larger of the
    // two sizes is the one that grows.
    const uint64_t size = std::max(m_file.PhysicalSize(), m_logicalSize);
    if (size + count > UINT32_MAX)
        return kDiskErrWrite;
    if (m_flags & kDatOpenSequentialBuild)
        return kDiskOk;
    if (IsJournaled()) {
        m_logicalSize = size + count;
        return kDiskOk;
    }
    const int32_t rc = m_file.RawSetPhysicalSize(size + count);
    m_logicalSize = std::max(m_logicalSize, m_file.PhysicalSize());
    return rc;
}

int32_t JournaledFile::RawSetLogicalSize(uint64_t size)
{
    if (IsJournaled() && m_marker != 0)
        return kDiskErrPending;
    if (m_flags & kDatOpenSequentialBuild)
        return kDiskOk;
    if (IsJournaled()) {
        m_logicalSize = std::max(m_logicalSize, size);
        return kDiskOk;
    }
    const int32_t rc = m_file.RawSetPhysicalSize(size);
    m_logicalSize = std::max(m_logicalSize, m_file.PhysicalSize());
    return rc;
}

int32_t JournaledFile::RawRestoreSize(uint64_t size)
{
    if (IsJournaled() && m_marker != 0)
        return kDiskErrPending;
    if (m_flags & kDatOpenSequentialBuild)
        return kDiskOk;
    if (IsJournaled()) {
        m_logicalSize = std::max(size, m_file.PhysicalSize());
        m_pending.DiscardFrom(m_logicalSize);
        if (m_directStart >= m_logicalSize)
            m_direct.clear();
        else if (m_directStart + m_direct.size() > m_logicalSize)
            m_direct.resize(static_cast<size_t>(m_logicalSize - m_directStart));
        return kDiskOk;
    }
    // A plain file keeps the grown tail: the restored header does not count
    // it, so nothing reads or frees it.
    return kDiskOk;
}

int32_t JournaledFile::ReadStoredMarker(uint32_t& value)
{
    uint8_t header[kDatHeaderSize];
    if (const int32_t rc = m_file.RawReadAt(header, kDatHeaderSize, kDatHeaderOffset); rc != kDiskOk)
        return rc;
    value = LoadLE32(header + kDatHeaderJournalMarker);
    return kDiskOk;
}

int32_t JournaledFile::ReadJournalMarker(uint32_t& value)
{
    if (!IsReadOnly()) {
        if (const int32_t rc = m_file.RawFlush(); rc != kDiskOk)
            return rc;
    }
    if (const int32_t rc = ReadStoredMarker(value); rc != kDiskOk)
        return rc;
    m_marker = value;
    return kDiskOk;
}

int32_t JournaledFile::SetJournalMarker(uint32_t value)
{
    return StoreMarker(value, true, true);
}

int32_t JournaledFile::StoreMarker(uint32_t value, bool syncFirst, bool syncAfter)
{
    // The dat is synced first so that, when the marker is cleared, every
    // applied range is on disk before the header says the batch is done
    // (and, when it is set, every byte that bypassed the journal). A caller
    // that has just synced says so.
    if (syncFirst) {
        if (const int32_t rc = m_file.RawFlush(); rc != kDiskOk)
            return rc;
    }
    uint8_t header[kDatHeaderSize];
    if (const int32_t rc = m_file.RawReadAt(header, kDatHeaderSize, kDatHeaderOffset); rc != kDiskOk)
        return rc;
    const uint32_t stored = LoadLE32(header + kDatHeaderJournalMarker);
    if (stored != m_marker || (stored == 0) == (value == 0))
        return kDiskErrBadData;
    StoreLE32(header + kDatHeaderJournalMarker, value);
    if (const int32_t rc = m_file.RawWriteAt(header, kDatHeaderSize, kDatHeaderOffset); rc != kDiskOk) {
        // A write that reports a failure may have landed all the same: the
        // marker is what the disk holds.
        ReadMarkerBack(value);
        return rc;
    }
    m_marker = value; // on disk now, even if the sync below fails
    return syncAfter ? m_file.RawFlush() : kDiskOk;
}

void JournaledFile::ReadMarkerBack(uint32_t value)
{
    uint32_t stored = 0;
    if (ReadStoredMarker(stored) == kDiskOk)
        m_marker = stored;
    else if (value != 0)
        m_marker = value;
}

int32_t JournaledFile::WriteJournal()
{
    if (m_marker != 0)
        return kJournalErrAlreadyPending;
    m_batchReachable = false;
    KVXFETTLE_FAILPOINT(JournalFailpoint::BeforeJournalWrite, 0);
    if (const int32_t rc = DrainForCommit(); rc != kDiskOk)
        return rc;
    // One sync of the dat makes what bypassed the journal durable before the
    // marker can name it (nothing is written to the dat between it and the
    // marker, so it is also the sync the marker wants first), and makes the
    // cleared marker of the last commit durable before its journal, kept on
    // disk, is overwritten.
    if (m_file.RawFlush() != kDiskOk)
        return kJournalErrRefused;
    KVXFETTLE_FAILPOINT(JournalFailpoint::AfterDirectSync, 0);
    uint32_t marker = 0;
    // A reader refuses a journal with a range past its logical size (only
    // damage makes one), so the size written covers every range; applying
    // such a range grows the file to its end all the same.
    if (!m_pending.Empty()) {
        const auto& [offset, bytes] = *m_pending.Ranges().rbegin();
        m_logicalSize = std::max<uint64_t>(m_logicalSize, uint64_t{offset} + bytes.size());
    }
    const int32_t written = Journal::Write(m_journalPath, m_logicalSize, m_pending, marker);
    m_journalKept = false;
    if (written != kDiskOk)
        return written;
    KVXFETTLE_FAILPOINT(JournalFailpoint::AfterJournalSync, 0);
    const int32_t rc = StoreMarker(marker, false, true);
    // A marker on disk (or that may be) is the commit point: the next
    // writable open replays the journal whatever happens to this opening.
    // Until the header says otherwise, every later call of this opening
    // refuses (kDiskErrPending).
    m_batchReachable = m_marker != 0;
    if (rc != kDiskOk)
        return rc;
    KVXFETTLE_FAILPOINT(JournalFailpoint::AfterMarkerSet, 0);
    return kDiskOk;
}

int32_t JournaledFile::Commit(uint32_t marker, bool keepJournal)
{
    if (marker != m_marker)
        return kDiskErrPending;
    m_batchReachable = true;
    // From here on the journal holds the batch: any failure closes the file,
    // and the next writable open replays the journal.
    if (m_logicalSize > m_file.PhysicalSize()) {
        if (m_file.RawSetPhysicalSize(m_logicalSize) != kDiskOk)
            return Fail(kDiskErrExtend);
    }
    // A pending header write may carry an old marker; the marker on disk is
    // the journal's until the batch is complete.
    uint8_t markerBytes[4];
    StoreLE32(markerBytes, marker);
    m_pending.Patch(markerBytes, sizeof markerBytes, kDatJournalMarkerOffset);
    uint32_t applied = 0;
    for (const auto& [offset, bytes] : m_pending.Ranges()) {
        if (const int32_t rc = m_file.RawWriteAt(bytes.data(), static_cast<uint32_t>(bytes.size()), offset);
            rc != kDiskOk)
            return Fail(rc);
        ++applied;
        KVXFETTLE_FAILPOINT(JournalFailpoint::AfterRangeApplied, applied);
    }
    // Kept, the journal needs no sync after the clear: until the next
    // commit's first sync makes the clear durable, a crash finds the marker
    // set or cleared, and the journal whole beside it either way.
    if (const int32_t rc = StoreMarker(0, true, !keepJournal); rc != kDiskOk)
        return Fail(rc);
    KVXFETTLE_FAILPOINT(JournalFailpoint::AfterMarkerClear, 0);
    m_pending.Clear();
    m_directBytes = 0;
    m_committedEnd = m_file.PhysicalSize();
    m_unreferenced.Clear(); // what is free now is a matter of the new state
    ++m_commits;
    m_batchReachable = false; // no batch left half done
    m_journalKept = keepJournal;
    if (!keepJournal)
        ::unlink(m_journalPath.c_str());
    return kDiskOk;
}

int32_t JournaledFile::Fail(int32_t error)
{
    if (m_file.IsOpen())
        (void)m_file.RawClose(); // already failing with error: that is the code to report
    m_pending.Clear();
    m_direct.clear();
    m_directBytes = 0;
    return error;
}

} // namespace kvxfettle
