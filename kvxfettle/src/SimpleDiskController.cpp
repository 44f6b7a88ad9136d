#include "kvxfettle/SimpleDiskController.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatKind.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/IntervalSet.h"
#include "kvxfettle/RecordEncoding.h"

#include "corelib/CLog.h"
#include "corelib/LittleEndian.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kvxfettle {

namespace {

constexpr uint32_t kLogInfo = 3;
constexpr uint32_t kDefaultChannel = 0;
constexpr uint16_t kStampFormat = 1;

bool IsZero(const GUID& guid)
{
    return guid == GUID{};
}

// 111 and 112 read each other's files; otherwise every version that is asked
// for (not -1) must match.
bool VersionsSuit(int32_t fileEngine, int32_t fileGame, const DiskConParams& params)
{
    const int32_t wanted = params.engineVersion;
    const auto v111 = static_cast<int32_t>(kDatVersion111);
    const auto v112 = static_cast<int32_t>(kDatVersion112);
    if ((fileEngine == v111 && wanted == v112) || (fileEngine == v112 && wanted == v111))
        return true;
    if (wanted >= 0 && wanted != fileEngine)
        return false;
    return !(params.gameVersion >= 0 && params.ignoreGameVersion == 0 && params.gameVersion != fileGame);
}

} // namespace

SimpleDiskController::SimpleDiskController(DatLock* archiveLock) : m_header(archiveLock)
{
}

SimpleDiskController::~SimpleDiskController()
{
    // No one is left to tell; owners that need the result close the file first.
    (void)CloseFile();
    m_holder.Reset();
}

bool SimpleDiskController::Fail(int32_t error)
{
    SetLastError(error);
    return false;
}

int32_t SimpleDiskController::LoggedReadFailure(const char* what, const CoreString& name)
{
    const int32_t error = GetLastError() != kDiskOk ? GetLastError() : kDiskErrRead;
    LogPrintf(kLogInfo, kDefaultChannel,
        "SimpleDiskController::InitFile: %s of %s cannot be read (%d): the file is not opened\n", what,
        name.Data(), static_cast<int>(error));
    return error;
}

uint32_t SimpleDiskController::EffectiveLockMode(uint32_t mode) const
{
    const uint32_t word = m_header.ModeWord();
    if (!(word & kDatModeShared) || mode == DatLockGuard::kNone)
        return DatLockGuard::kNone;
    if (!(word & kDatModeDirectoryListed))
        return DatLockGuard::kExclusive;
    return mode;
}

DatLockGuard SimpleDiskController::Lock(uint32_t mode)
{
    return DatLockGuard(m_header.Lock(), EffectiveLockMode(mode));
}

BlockFileHolder& SimpleDiskController::GetBlockFileHolder()
{
    return m_holder;
}

// ---- opening and closing ----

int32_t SimpleDiskController::Create(const DiskConParams& params, const CoreWString& name)
{
    m_header.ResetToNewFile();
    m_header.SetBlockSize(params.blockSize);
    m_header.SetFileSize(params.initialSize);
    m_header.SetIdentity(DatIdentity(params.identity));
    m_header.SetEngineVersion(static_cast<uint32_t>(params.engineVersion));
    m_header.SetGameVersion(static_cast<uint32_t>(params.gameVersion));
    int32_t rc =
        m_holder.CreateBlockFile(m_header, name.View(), params.folder.View(), params.flags | kDatOpenCreate);
    if (rc == kDiskOk)
        rc = m_directory.CreateDirectory(m_header);
    if (rc == kDiskOk)
        rc = m_holder->WriteHeader();
    if (rc == kDiskOk && !(params.flags & kDatOpenSequentialBuild) && !WriteIterations())
        rc = GetLastError() != kDiskOk ? GetLastError() : kDiskErrWrite;
    if (rc == kDiskOk)
        m_versionStamp = VersionStamp(params.stampGuid1, params.stampGuid2, params.stampText);
    return rc;
}

int32_t SimpleDiskController::Open(DiskConParams& params, const CoreWString& name)
{
    int32_t rc =
        m_holder.OpenBlockFile(m_header, name.View(), params.folder.View(), params.flags, params.made);
    if (rc != kDiskOk)
        return rc;
    params.identity = m_header.GetIdentity().Value();
    const auto fileEngine = static_cast<int32_t>(m_header.EngineVersion());
    const auto fileGame = static_cast<int32_t>(m_header.GameVersion());
    LogPrintf(kLogInfo, kDefaultChannel,
        "\n\nDiskCon::InitFile:\n  datfile \"%s\" stamped with datpack versions eng:%ld, game:%ld,\n  "
        "executable supporting datpack versions eng:%ld, game: %ld.\n\n",
        params.name.Data(), long{fileEngine}, long{fileGame}, long{params.engineVersion},
        long{params.gameVersion});
    if (!VersionsSuit(fileEngine, fileGame, params)) {
        LogPrintf(kLogInfo, kDefaultChannel,
            "\n\nDiskCon::InitFile: ERROR: datfile \"%s\" incompatible with runtime executable!\n\n delete "
            "offending datfiles or use a different exe version.\n",
            params.name.Data());
        std::printf("\n\nERROR datfile \"%s\" incompatible with runtime executable! \n (see log file for "
                    "details)\n\n",
            params.name.Data());
        std::fflush(stdout);
        return kDiskErrVersion;
    }
    if ((rc = m_directory.OpenDirectory(m_header)) != kDiskOk)
        return rc;
    // A stamp that is not there is a file without one; a stamp whose read
    // fails is not: the extent stamp says which set the file belongs to and
    // how many files it has, and the default (a set of one) would take in or
    // leave out files by mistake.
    const RecordRead version = FindVersionStamp();
    if (version == RecordRead::kFailed)
        return LoggedReadFailure("its version stamp", params.name);
    if (version == RecordRead::kAbsent)
        LogPrintf(kLogInfo, kDefaultChannel,
            "\n\nDiskCon::InitFile: Warning: datfile \"%s\" did not contain any GUID version stamp "
            "information!\n\n",
            params.name.Data());
    if (IsZero(m_versionStamp.Guid1()))
        m_versionStamp.SetGuid1(params.stampGuid1);
    if (FindExtentStamp() == RecordRead::kFailed)
        return LoggedReadFailure("its extent stamp", params.name);
    return kDiskOk;
}

bool SimpleDiskController::InitFile(DiskConParams& params, int32_t* error)
{
    if (m_open)
        return false;
    m_header.SetModeWord((params.flags & kDatOpenShared) ? kDatModeShared : 0);
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    m_maximumSize = params.maximumSize;
    m_readOnly = (params.flags & kDatOpenReadOnly) != 0;
    m_growth = (params.flags & kDatOpenWritable) != 0;
    m_tracking = false;
    m_iterations.Clear();
    m_kindIndex = kNoDatKind;
    m_versionStamp = VersionStamp();
    m_extentStamp = ExtentStamp();
    m_flushError = kDiskOk;
    SetLastError(kDiskOk);

    m_name = params.name;
    m_folder = params.folder;
    const CoreWString name = params.name.ToWide();
    int32_t rc = (params.flags & kDatOpenCreate) ? Create(params, name) : Open(params, name);
    if (rc == kDiskOk && (params.flags & kDatOpenTrackIterations)) {
        // Tracking needs the record: a file without one is refused as one
        // whose record cannot be read is.
        const RecordRead read = FindIterationRecord();
        if (read == RecordRead::kRead) {
            m_tracking = true;
            EnableIterationTracking();
        } else {
            rc = read == RecordRead::kFailed ? LoggedReadFailure("its iteration record", params.name)
                                             : kDiskErrRead;
        }
    }
    if (rc != kDiskOk)
        LogPrintf(kLogInfo, kDefaultChannel,
            "SimpleDiskController::InitFile failed with PDISKERR error code [%d]\n", rc);
    m_identity = m_header.GetIdentity();
    if (rc == kDiskOk) {
        m_kindIndex = FindDatKind(m_identity);
        if (m_kindIndex == kNoDatKind && !(params.flags & kDatOpenAnyKind)) {
            rc = kDiskErrBadData;
            LogPrintf(kLogInfo, kDefaultChannel,
                "SimpleDiskController::InitFile : bad data - failed index check\n");
        } else if (!m_readOnly && (params.flags & kDatOpenWalkDirectory)) {
            // A walk that fails is a directory this opening cannot know whole.
            std::vector<DirEntry> entries;
            if (!GetMembers(entries, 0))
                rc = LoggedReadFailure("its directory", params.name);
        }
    }
    const bool opening = !(params.flags & kDatOpenCreate);
    // A placement word no write may follow (free space over the directory or
    // a record) makes the file read-only, as a damaged block size does: the
    // first write would go over live data. Checked before a conversion,
    // which a file it refuses never gets.
    if (rc == kDiskOk && opening && !m_readOnly && !(params.flags & kDatOpenSequentialBuild))
        rc = CheckPlacement();
    m_deferred = rc == kDiskOk && opening && !m_readOnly && (params.flags & kDatOpenDeferWrites);
    if (rc == kDiskOk && opening && !m_deferred) {
        // A version-111 file opened for upgrade is converted only now that
        // its versions, kind and directory have been accepted: a file the
        // open refuses stays as it was.
        rc = m_holder->Upgrade();
        if (rc != kDiskOk)
            LogPrintf(kLogInfo, kDefaultChannel,
                "SimpleDiskController::InitFile failed with PDISKERR error code [%d]\n", rc);
    }
    // A refused file is let go without a write, not even the close marker.
    if (rc != kDiskOk && opening)
        m_holder.Discard();
    m_open = rc == kDiskOk;
    if (m_open) {
        m_openParams = params; // a copy leaves the maximum size out
        m_openParams.maximumSize = params.maximumSize;
        m_openParams.flags &= ~kDatOpenDeferWrites; // a reopening is whole at once
    }
    if (error)
        *error = rc;
    SetLastError(rc);
    return m_open;
}

bool SimpleDiskController::CompleteOpening()
{
    if (!m_open || !m_deferred)
        return true;
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    m_deferred = false;
    int32_t rc = m_holder->CompleteOpen();
    if (rc == kDiskOk)
        rc = m_holder->Upgrade();
    if (rc != kDiskOk) {
        LogPrintf(kLogInfo, kDefaultChannel,
            "SimpleDiskController::InitFile failed with PDISKERR error code [%d]\n", rc);
        m_directory.ClearNodeCache();
        m_holder.Discard();
        m_open = false;
    }
    SetLastError(rc);
    return rc == kDiskOk;
}

int32_t SimpleDiskController::CheckPlacement()
{
    BlockFile& file = *m_holder.Get();
    // Every byte of a sound file belongs to at most one thing a write
    // follows: the prologue, the free-map block, a directory node, a record's
    // blocks or fragments, a free block or extent. Each is claimed once, as
    // the walk meets it, and the first claim on a byte claimed before
    // refuses the file. So every block is visited at most once: entries
    // that share a chain stop the walk at the second entry's first block.
    IntervalSet claimed;
    const char* why = nullptr;
    auto claim = [&](BlockExtent piece, const char* what) {
        if (claimed.Overlaps(piece.offset, piece.End())) {
            why = what;
            return false;
        }
        claimed.Add(piece.offset, piece.End());
        return true;
    };
    // The pieces of a node or record, as FreeRecord would free them. Its
    // first piece is claimed as its entry gives it, without a read: a first
    // piece whose size reaches over another's bytes (or past the end, where
    // growth puts new records) is a place no write may follow. A record that
    // fits its first piece (`length` given) has no other in a sound file;
    // its link or descriptor is not read here but before it is freed
    // (BlockFile::CheckRecordBeforeFree), so the opening reads the directory
    // and the links of the records that need them, not a header per record.
    // Any other is walked: a walk that fails (a link past the end, a loop, a
    // read that fails) is damage that a later free would follow, as is a
    // piece over another's bytes.
    auto claimRecord = [&](const BlockPtr& place, const uint32_t* length, const char* what,
                           const char* unwalkable) {
        if (place.offset == 0 && place.size == 0)
            return true;
        const BlockExtent head{place.size, place.offset};
        if (!claim(head, what))
            return false;
        if (length && BlockFile::FitsFirstPiece(place, *length))
            return true;
        bool first = true;
        const int32_t walked = file.VisitRecordPieces(place, [&](BlockExtent piece) {
            const bool isHead = first && piece == head;
            first = false;
            return isHead || claim(piece, what);
        });
        if (walked != kDiskOk && !why)
            why = unwalkable;
        return why == nullptr;
    };
    (void)claim({kDatDataStart, 0}, "the prologue");
    // Past the file's end is where its growth puts new blocks: nothing the
    // directory holds may lie there.
    const uint64_t end = m_header.FileSize();
    if (end < UINT32_MAX)
        (void)claim({static_cast<uint32_t>(UINT32_MAX - end), static_cast<uint32_t>(end)}, "the file's end");
    if (m_header.EngineVersion() >= kDatVersion112 && m_header.FreeHead() != 0)
        (void)claim({m_header.FreeHeadSize(), m_header.FreeHead()}, "the free-map block overlaps live data");
    // A directory that cannot be walked whole (a child that cannot be read,
    // a loop, a node out of the place its parent gives it) is damage, as a
    // record's walk that fails is: what a child place names was never
    // claimed, so a write may be handed it. A child place past the end read
    // as a node once the growth of a save put bytes there, and a later
    // change of the directory wrote that node over the saved record.
    std::vector<BlockPtr> nodes;
    std::vector<DirEntry> records;
    if (!m_directory.ListPlaces(nodes, records))
        why = "its directory cannot be walked whole";
    for (size_t i = 0; i < nodes.size() && !why; ++i)
        (void)claimRecord(nodes[i], nullptr,
            i == 0 ? "the directory's root overlaps live data" : "a directory node overlaps live data",
            "a directory node's blocks cannot be walked");
    for (size_t i = 0; i < records.size() && !why; ++i)
        (void)claimRecord(records[i].Place(), &records[i].length, "a record overlaps live data",
            "a record's blocks or fragments cannot be walked");
    std::vector<BlockExtent> free;
    uint64_t total = 0;
    if (!why && file.ListFreeBlocks(free, total) != kDiskOk)
        why = "its free space cannot be listed";
    for (size_t i = 0; i < free.size() && !why; ++i)
        (void)claim(free[i], "free space overlaps live data");
    if (!why)
        return kDiskOk;
    LogPrintf(kLogInfo, kDefaultChannel, "SimpleDiskController::InitFile: %s is refused for writing: %s\n",
        m_name.Data(), why);
    return kDiskErrBadData;
}

void SimpleDiskController::LogRefusedChange(const char* operation, uint32_t dataId, int32_t error) const
{
    // A damaged record (a link or descriptor its entry does not need, which
    // the directory refuses to free) is read -102; so is a damaged node.
    LogPrintf(kLogInfo, kDefaultChannel,
        "SimpleDiskController::%s: record 0x%08lx of \"%s\" is left as it was, error %d%s\n", operation,
        static_cast<unsigned long>(dataId), m_name.Data(), static_cast<int>(error),
        error == kDiskErrRead ? " (damaged: the record or the directory names blocks it cannot hold)" : "");
}

bool SimpleDiskController::CloseFile()
{
    if (!m_open) {
        SetLastError(kDiskOk);
        return true;
    }
    if (m_deferred) {
        // Never completed: it has written nothing and writes nothing.
        Discard();
        return true;
    }
    m_header.SetModeWord(m_header.ModeWord() & ~(kDatModeDirectoryListed | kDatModeNodesInMemory));
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    int32_t rc = kDiskOk;
    if (!m_readOnly)
        rc = m_directory.FlushDirectory();
    m_directory.ClearNodeCache();
    // The block file is closed here, not left open until the controller
    // goes: its close commits what this opening wrote, and a commit that
    // fails loses those writes, which the caller must hear of. After a
    // failed flush of this opening the close fails as well; its error is
    // the one that says why.
    const int32_t closed = m_holder.Close();
    if (rc == kDiskOk)
        rc = closed;
    if (rc != kDiskOk && m_flushError != kDiskOk)
        rc = m_flushError;
    SetLastError(rc);
    m_extentStamp = ExtentStamp();
    m_open = false;
    return rc == kDiskOk;
}

void SimpleDiskController::Discard()
{
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    m_deferred = false;
    m_directory.ClearNodeCache();
    m_holder.Discard();
    m_extentStamp = ExtentStamp();
    m_open = false;
    SetLastError(kDiskOk);
}

bool SimpleDiskController::DiscardChanges()
{
    if (!m_open || m_readOnly)
        return true;
    // Held across the reopen: no other thread of the archive sees the file
    // closed in between.
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    DiskConParams params = m_openParams;
    params.maximumSize = m_openParams.maximumSize;
    // The file is there now; a creation that was never committed does not
    // open, and the controller stays closed.
    params.flags &= ~kDatOpenCreate;
    Discard();
    int32_t error = kDiskOk;
    if (InitFile(params, &error))
        return true;
    LogPrintf(kLogInfo, kDefaultChannel,
        "SimpleDiskController::DiscardChanges: \"%s\" could not be opened again, error %d\n", m_name.Data(),
        static_cast<int>(error));
    return false;
}

bool SimpleDiskController::SaveRefusedForSize(const DirEntry& entry, const RecordBuffer& buffer,
    const DataRequest& request, const std::function<bool(uint64_t)>& refused)
{
    const uint32_t mode = request.mode & kSaveModeMask;
    uint64_t stored = buffer.PayloadLength();
    if (mode == kSaveDecompress)
        stored = buffer.PayloadLength() >= kCompressedLengthSize ? LoadLE32(buffer.Payload()) : 0;
    if (!refused(stored))
        return false;
    if (mode == kSaveCompress && IsCompressibleId(entry.dataId)) {
        // Stored compressed when that makes it smaller: only then is its
        // stored length known.
        RecordBuffer compressed;
        if (CompressRecord(buffer, compressed) && !refused(compressed.PayloadLength()))
            return false;
    }
    return true;
}

bool SimpleDiskController::PastRecord(
    const DirEntry& stored, const RecordBuffer& buffer, const DataRequest& request)
{
    return buffer.PayloadLength() != 0 && uint64_t{request.start} + buffer.PayloadLength() > stored.length;
}

bool SimpleDiskController::RefusesSaveOf(
    const DirEntry& entry, const RecordBuffer& buffer, const DataRequest& request)
{
    const auto refuse = [this](int32_t error) {
        SetLastError(error);
        return true;
    };
    if (m_readOnly || RefusesSave(entry, buffer, request, true))
        return refuse(kDiskOk);
    if (!m_holder)
        return refuse(kDiskErrClose);
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    const uint32_t mode = request.mode & kSaveModeMask;
    DirEntry stored;
    int32_t found = kDiskOk;
    const bool held = FindEntry(entry.dataId, stored, &found);
    if (found != kDiskOk)
        return refuse(found);
    SetLastError(kDiskOk);
    if (mode == kSaveInPlace) {
        // As the save: a range past the stored record fails its write.
        if (held && stored.iteration == entry.iteration && PastRecord(stored, buffer, request))
            return refuse(kDiskErrWrite);
        return !held || stored.iteration != entry.iteration;
    }
    // Skipped, or writing nothing, or needing no room.
    if ((held && KeepsNewerRecord(stored, entry, request.mode)) || (mode == kSaveEntryOnly && held) ||
        buffer.bytes.size() < RecordBuffer::kHeadRoom)
        return false;
    if (SaveRefusedForSize(
            entry, buffer, request, [&](uint64_t length) { return RefusesForSize(length, entry.dataId); }))
        return refuse(kDiskErrWrite);
    return false;
}

bool SimpleDiskController::RefusesForSize(uint64_t storedLength, uint32_t dataId)
{
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    return m_open &&
        BlockFile::PlanSpaceForWrite(storedLength, dataId, m_maximumSize, m_header.FileSize(),
            m_header.FreeBytes(), m_header.BlockSize())
            .error != kDiskOk;
}

// ---- records ----

bool SimpleDiskController::FindEntry(uint32_t dataId, DirEntry& entry, int32_t* error)
{
    return m_directory.FindEntry(dataId, entry, error);
}

int32_t SimpleDiskController::ReadStored(
    const DirEntry& entry, RecordBuffer& buffer, const DataRequest& request)
{
    BlockPtr place = entry.Place();
    // The entry's length sizes the buffers below: a length no record of this
    // file can have is a damaged entry, refused before anything is allocated.
    if (!m_holder->CanHoldPayload(entry.length)) {
        LogPrintf(kLogInfo, kDefaultChannel,
            "SimpleDiskController::LoadData: damaged entry of id 0x%08lx: length %lu is longer than the "
            "file \"%s\" can hold\n",
            static_cast<unsigned long>(entry.dataId), static_cast<unsigned long>(entry.length),
            m_name.Data());
        return kDiskErrRead;
    }
    const bool raw = (request.mode & kLoadRaw) != 0;
    if (raw && (request.mode & kLoadRange))
        return m_holder.ReadRange(
            {buffer.Payload(), buffer.PayloadLength()}, request.start, place, entry.length);
    if (entry.IsCompressed() && !raw) {
        RecordBuffer local;
        RecordBuffer& work = (request.mode & kLoadScratch) && request.scratch ? *request.scratch : local;
        work.SetPayloadLength(entry.length);
        work.format = entry.format;
        if (const int32_t rc = m_holder->ReadRecord(work, place, entry.length); rc != kDiskOk)
            return rc;
        // A stored payload that does not expand to its announced length is
        // damaged data.
        return DecompressRecord(work, buffer) ? kDiskOk : kDiskErrRead;
    }
    if (raw && (request.mode & kLoadCallerSized)) {
        // The first bytes of the payload, as many as the buffer holds.
        const uint32_t n = std::min(buffer.PayloadLength(), entry.length);
        if (n == 0)
            return kDiskOk;
        if (n == entry.length)
            return m_holder->ReadRecord(buffer, place, n);
        return m_holder.ReadRange({buffer.Payload(), n}, 0, place, entry.length);
    }
    buffer.SetPayloadLength(entry.length);
    if (entry.length == 0)
        return kDiskOk;
    return m_holder->ReadRecord(buffer, place, entry.length);
}

bool SimpleDiskController::LoadData(
    uint32_t dataId, RecordBuffer& buffer, DirEntry* entryOut, DataRequest& request)
{
    DirEntry entry;
    int32_t rc = kDiskOk;
    if (request.mode & kLoadEntryOnly) {
        // A walk cut short by a damaged node is a failed read, not an absent record.
        if (!FindEntry(dataId, entry, &rc))
            return Fail(rc);
        if (entryOut)
            *entryOut = entry;
        return true;
    }
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    if (!m_holder)
        return Fail(kDiskErrClose);
    // Absent: false with the last error kDiskOk, which a reader of a
    // reserved record tells from a failed read.
    if (!FindEntry(dataId, entry, &rc))
        return Fail(rc);
    if (entryOut)
        *entryOut = entry;
    buffer.format = entry.format;
    rc = ReadStored(entry, buffer, request);
    buffer.format = entry.format;
    SetLastError(rc);
    return rc == kDiskOk;
}

bool SimpleDiskController::KeepsNewerRecord(const DirEntry& stored, const DirEntry& entry, uint32_t mode)
{
    return !(mode & kSaveNoIterationGuard) && entry.iteration != 0 && stored.iteration > entry.iteration &&
        IsCompressibleId(entry.dataId);
}

namespace {

// A payload stored marked compressed must at least hold its announced length
// and a stream, and announce no fewer bytes than it holds.
bool IsPlausibleCompressedForm(const RecordBuffer& stored)
{
    return stored.PayloadLength() >= kMinCompressedPayload &&
        LoadLE32(stored.Payload()) >= stored.PayloadLength();
}

} // namespace

bool SimpleDiskController::RefusesSave(
    const DirEntry& entry, const RecordBuffer& buffer, const DataRequest& request, bool checkPayload)
{
    const uint32_t mode = request.mode & kSaveModeMask;
    if (entry.dataId == 0 || entry.format == 0 || mode == 0 || mode == 7)
        return true;
    if (!checkPayload)
        return false;
    if (mode == kSaveCompressed && !(request.mode & kSaveNoCompressedCheck))
        return !IsPlausibleCompressedForm(buffer);
    if (mode == kSaveDecompress) {
        RecordBuffer expanded;
        return !DecompressRecord(buffer, expanded);
    }
    return false;
}

bool SimpleDiskController::SaveData(DirEntry& entry, RecordBuffer& buffer, DataRequest& request)
{
    if (m_readOnly || m_deferred || RefusesSave(entry, buffer, request, false))
        return Fail(kDiskOk);
    if (!m_holder)
        return Fail(kDiskErrClose);
    // Callers hold the exclusive lock; taking it again here costs nothing and
    // keeps a caller that forgot it from racing the readers.
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    const uint32_t mode = request.mode & kSaveModeMask;

    if (mode == kSaveInPlace) {
        DirEntry stored;
        int32_t found = kDiskOk;
        if (!FindEntry(entry.dataId, stored, &found) || stored.iteration != entry.iteration)
            return Fail(found);
        const int32_t rc = m_holder->WriteRange(
            {buffer.Payload(), buffer.PayloadLength()}, request.start, stored.Place(), stored.length);
        SetLastError(rc);
        return rc == kDiskOk;
    }

    if (mode != kSaveEntryOnly)
        entry.flags &= static_cast<uint16_t>(~DirEntry::kCompressedFlag);
    if (entry.time == 0)
        entry.time = RecordTime();

    // The stored form: the caller's buffer itself where it is stored as it
    // is (the block file leaves it as it found it), else the working copy.
    RecordBuffer local;
    RecordBuffer& work = (request.mode & kSaveScratch) && request.scratch ? *request.scratch : local;
    RecordBuffer* stored = &buffer;
    switch (mode) {
    case kSaveStore:
    case kSaveEntryOnly: break;
    case kSaveCompress:
        if (IsCompressibleId(entry.dataId) && CompressRecord(buffer, work)) {
            work.firstWord = buffer.firstWord;
            stored = &work;
            entry.flags |= DirEntry::kCompressedFlag;
        }
        break;
    case kSaveCompressed: entry.flags |= DirEntry::kCompressedFlag; break;
    case kSaveDecompress:
        if (!DecompressRecord(buffer, work))
            return Fail(kDiskOk);
        work.firstWord = buffer.firstWord;
        stored = &work;
        break;
    default: return Fail(kDiskOk);
    }
    entry.length = stored->PayloadLength();

    if (entry.IsCompressed() && mode != kSaveEntryOnly && !(request.mode & kSaveNoCompressedCheck) &&
        !IsPlausibleCompressedForm(*stored))
        return Fail(kDiskOk);
    if ((request.mode & kSaveReturnStored) && mode != kSaveEntryOnly) {
        if (stored != &buffer)
            buffer.bytes = stored->bytes;
        buffer.format = entry.format;
    }

    // A walk cut short by a damaged node cannot tell an update from an
    // insert: nothing is written.
    int32_t rc = kDiskOk;
    DirNode* node = m_directory.FindEntryNode(entry.dataId, &rc);
    if (rc != kDiskOk)
        return Fail(rc);
    DirEntry current;
    if (node) {
        uint32_t at = 0;
        node->Search(entry.dataId, at);
        current = node->entries[at];
        // A newer record stays: a patch that is older than what the file
        // holds does not take it back. Checked before the room: a full file
        // keeps its newer record as well, and reports the skipped save as
        // done, so that no caller looks for another place for it.
        if (KeepsNewerRecord(current, entry, request.mode))
            return !Fail(kDiskOk);
    } else if (mode == kSaveEntryOnly) {
        // A new id takes the payload as in mode 1, so it is not compressed
        // whatever the entry says: marked compressed, it could not be read.
        entry.flags &= static_cast<uint16_t>(~DirEntry::kCompressedFlag);
    }
    // An entry-only change of a stored record rewrites its node in place and
    // needs no room; anything else keeps room for its payload and the nodes.
    // Growth changes the free space, not the tree: `node` stays valid.
    const bool entryOnly = node && mode == kSaveEntryOnly;
    if (!entryOnly && !m_holder->EnsureSpaceForWrite(entry.length, entry.dataId, m_maximumSize, rc))
        return Fail(rc);

    if (node) {
        if (entryOnly)
            entry.length = DirEntry::kEntryOnly;
        entry.offset = current.offset;
        entry.firstBlockSize = current.firstBlockSize;
        rc = m_directory.UpdateRecord(node, entry, *stored);
    } else {
        rc = m_directory.InsertRecord(entry, *stored);
    }
    SetLastError(rc);
    if (rc != kDiskOk) {
        LogRefusedChange("SaveData", entry.dataId, rc);
        return false;
    }
    // The record is stored; this only refreshes entry from the directory, which otherwise keeps the values
    // just written.
    (void)FindEntry(entry.dataId, entry);
    return true;
}

bool SimpleDiskController::PurgeData(uint32_t dataId, int32_t maximumIteration)
{
    if (m_readOnly || m_deferred)
        return Fail(kDiskOk);
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    DirEntry entry;
    int32_t found = kDiskOk;
    if (!FindEntry(dataId, entry, &found))
        return Fail(found);
    if (maximumIteration != 0 && entry.iteration > maximumIteration)
        return Fail(kDiskOk);
    guard.Lock(EffectiveLockMode(DatLockGuard::kExclusive));
    const int32_t rc = m_directory.DeleteRecord(dataId);
    SetLastError(rc);
    if (rc != kDiskOk)
        LogRefusedChange("PurgeData", dataId, rc);
    return rc == kDiskOk;
}

bool SimpleDiskController::GetMembers(std::vector<DirEntry>& entries, uint32_t)
{
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    entries.clear();
    if (!m_directory.ListEntries(entries))
        return Fail(kDiskErrFailed);
    const uint32_t word = m_header.ModeWord();
    if (!(word & kDatModeDirectoryListed))
        m_header.SetModeWord(word | kDatModeDirectoryListed | (m_readOnly ? kDatModeNodesInMemory : 0));
    SetLastError(kDiskOk);
    return true;
}

bool SimpleDiskController::Flush(bool force)
{
    if (m_readOnly || m_deferred || !m_holder)
        return true;
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    // Nodes whose write failed earlier and the header (free space, root) go
    // out with the batch, so that what the flush commits is one whole state.
    int32_t rc = m_directory.IsOpen() ? m_directory.FlushDirectory() : kDiskOk;
    if (rc == kDiskOk)
        rc = m_holder->WriteHeader();
    if (rc == kDiskOk)
        rc = m_holder->Flush(force);
    if (rc != kDiskOk && m_flushError == kDiskOk)
        m_flushError = rc;
    SetLastError(rc);
    return rc == kDiskOk;
}

bool SimpleDiskController::MayHaveCommitted() const
{
    const BlockFile* file = m_holder.Get();
    return !file || !file->File().IsJournaled() || file->File().BatchMayBeCommitted();
}

// ---- header ----

uint64_t SimpleDiskController::GetFreeBytes()
{
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    return m_header.FreeBytes();
}

uint64_t SimpleDiskController::GetFileSize()
{
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    return m_header.FileSize();
}

int32_t SimpleDiskController::WriteDirectoryAndHeader()
{
    if (!m_open || !m_holder)
        return kDiskOk;
    int32_t rc = m_directory.FlushDirectory();
    if (rc == kDiskOk)
        rc = m_holder->WriteHeader();
    return rc;
}

bool SimpleDiskController::ExchangeHeaderValue(uint32_t* oldValue, uint32_t newValue)
{
    if (oldValue)
        *oldValue = 0;
    if (m_readOnly)
        return Fail(kDiskOk);
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    if (oldValue)
        *oldValue = m_header.Field(kDatHeaderValue);
    m_header.SetField(kDatHeaderValue, newValue);
    const int32_t rc = WriteDirectoryAndHeader();
    SetLastError(rc);
    return rc == kDiskOk;
}

bool SimpleDiskController::GetHeaderValue(uint32_t* value)
{
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    if (value)
        *value = m_header.Field(kDatHeaderValue);
    return true;
}

bool SimpleDiskController::SetHeaderStamp(const uint8_t* stamp)
{
    if (m_readOnly || !m_open)
        return Fail(kDiskOk);
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    std::memcpy(m_header.Bytes() + kDatHeaderStamp, stamp, kDatHeaderStampSize);
    const int32_t rc = WriteDirectoryAndHeader();
    SetLastError(rc);
    return rc == kDiskOk;
}

bool SimpleDiskController::GetHeaderStamp(uint8_t* stamp)
{
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    std::memcpy(stamp, m_header.Bytes() + kDatHeaderStamp, kDatHeaderStampSize);
    return true;
}

bool SimpleDiskController::GetInfo(DiskConParams& info)
{
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    info.name = m_name;
    info.folder = m_folder;
    info.identity = m_identity.Value();
    info.initialSize = m_header.FileSize();
    info.maximumSize = m_maximumSize;
    info.blockSize = m_header.BlockSize();
    info.engineVersion = static_cast<int32_t>(m_header.EngineVersion());
    info.gameVersion = static_cast<int32_t>(m_header.GameVersion());
    info.flags = (m_readOnly ? kDatOpenReadOnly : 0) | (m_growth ? kDatOpenWritable : 0);
    info.stampGuid1 = m_versionStamp.Guid1();
    info.stampGuid2 = m_versionStamp.Guid2();
    info.stampText = m_versionStamp.Text();
    return true;
}

bool SimpleDiskController::SetIdentity(DatIdentity identity)
{
    if (!m_holder)
        return Fail(kDiskErrClose);
    const int32_t rc = m_holder->SetIdentity(identity);
    SetLastError(rc);
    return rc == kDiskOk;
}

// ---- record properties ----

// The property slots answer -1 or 0 for an absent record, as the interface
// has it; a lookup that fails answers the same, with its code as the last
// error (0 when the record is absent), so that a caller can tell.
bool SimpleDiskController::FindForProperty(uint32_t dataId, DirEntry& entry)
{
    int32_t error = kDiskOk;
    const bool found = FindEntry(dataId, entry, &error);
    SetLastError(error);
    return found;
}

int32_t SimpleDiskController::GetDataLength(uint32_t dataId)
{
    DirEntry entry;
    return FindForProperty(dataId, entry) ? static_cast<int32_t>(entry.length) : -1;
}

int32_t SimpleDiskController::GetUncompressedLength(uint32_t dataId)
{
    DirEntry entry;
    if (!FindForProperty(dataId, entry))
        return -1;
    if (!entry.IsCompressed())
        return static_cast<int32_t>(entry.length);
    RecordBuffer head(kCompressedLengthSize);
    DataRequest request(kLoadRaw | kLoadCallerSized);
    if (!LoadData(dataId, head, nullptr, request))
        return -1;
    return static_cast<int32_t>(LoadLE32(head.Payload()));
}

uint32_t SimpleDiskController::GetDataTime(uint32_t dataId)
{
    DirEntry entry;
    return FindForProperty(dataId, entry) ? entry.time : 0;
}

int32_t SimpleDiskController::GetDataIteration(uint32_t dataId)
{
    DirEntry entry;
    return FindForProperty(dataId, entry) ? entry.iteration : 0;
}

uint32_t SimpleDiskController::GetDataFormat(uint32_t dataId)
{
    DirEntry entry;
    return FindForProperty(dataId, entry) ? entry.format : 0;
}

uint32_t SimpleDiskController::IsDataCompressed(uint32_t dataId)
{
    DirEntry entry;
    return FindForProperty(dataId, entry) && entry.IsCompressed() ? 1 : 0;
}

// ---- stamps and iterations ----

bool SimpleDiskController::IsOverlayInSync()
{
    return true;
}

const ExtentStamp* SimpleDiskController::GetExtentStamp()
{
    return &m_extentStamp;
}

const GUID* SimpleDiskController::GetExtentSetGuid()
{
    return &m_extentStamp.setGuid;
}

uint32_t SimpleDiskController::GetExtentCount()
{
    return m_extentStamp.count;
}

bool SimpleDiskController::WriteExtentStamp()
{
    return SaveReserved(kExtentStampId, m_extentStamp, {}, kStampFormat, 0, kSaveStore, false);
}

RecordRead SimpleDiskController::FindExtentStamp()
{
    // Read into a copy: a record that does not read leaves the stamp as it was.
    ExtentStamp stamp;
    const RecordRead read = FindStamp(kExtentStampId, stamp);
    if (read == RecordRead::kRead)
        m_extentStamp = stamp;
    return read;
}

bool SimpleDiskController::ReadExtentStamp()
{
    return WasRead(FindExtentStamp());
}

bool SimpleDiskController::SetExtentStamp(const ExtentStamp& stamp)
{
    m_extentStamp = stamp;
    return WriteExtentStamp();
}

bool SimpleDiskController::CapIterations(int32_t limit)
{
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    const int32_t rc = m_directory.CapIterations(limit);
    SetLastError(rc);
    return rc == kDiskOk;
}

bool SimpleDiskController::ReassignIterations(std::span<const IterationIds> iterations)
{
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    const int32_t rc = m_directory.ReassignIterations(iterations);
    SetLastError(rc);
    return rc == kDiskOk;
}

void SimpleDiskController::EnableIterationTracking()
{
    m_tracking = true;
    m_header.SetModeWord(m_header.ModeWord() | kDatModeTracking);
}

} // namespace kvxfettle
