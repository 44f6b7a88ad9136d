#include "kvxfettle/CompoundDiskController.h"

#include "JournalFailpoint.h"
#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatFolders.h"
#include "kvxfettle/DatKind.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/RawFile.h"
#include "kvxfettle/RecordEncoding.h"

#include "corelib/CLog.h"
#include "corelib/CoreGuid.h"

#include <platform/Win32Error.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kvxfettle {

namespace {

constexpr uint32_t kLogFailure = 1;
constexpr uint32_t kLogInfo = 3;
constexpr uint32_t kDefaultChannel = 0;
constexpr int32_t kOverlayIndex = -1;
// An extension file before it is whole: "<base>_aux_<i>.datx.new".
constexpr const char* kUnfinishedSuffix = ".new";

// The fix-up record's own iteration (DiskCon::WriteFixups).
constexpr int32_t kFixupRecordIteration = 1;

bool IsZero(const GUID& guid)
{
    return guid == GUID{};
}

// Ordinary records live in one file of an archive; the reserved records
// have placements of their own (every file's extent stamp, iteration record
// and version stamp).
bool LivesInOneFile(uint32_t dataId)
{
    return dataId < kReservedIdFirst;
}

// The index i of "<base>_aux_<i>.datx" (ASCII letter case ignored, as the
// walk found it), or 0 when the name has another form.
uint64_t ExtensionIndex(const std::string& name, const std::string& base)
{
    const std::string head = base + "_aux_";
    const std::string tail = ".datx";
    if (name.size() <= head.size() + tail.size())
        return 0;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(digits);
}

// Whether a regular file at `path` is shorter than the prologue: what a
// creation under the overlay's own name, cut short, left (a full disk, a
// crash). It holds nothing.
bool IsOverlayStub(const char* path)
{
    struct stat info { };
    return ::lstat(path, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<uint64_t>(info.st_size) < kDatPrologueSize;
}

// Whether an overlay is there. Only what a failed creation can leave counts
// as absent: nothing at the name, or a stub shorter than the prologue (the
// temporary "<name>.new" is never looked at). Anything else is an overlay,
// whole or damaged: a damaged one (its size word past its end, its end cut,
// a FIFO, a folder or a dangling link a rename put there) may hold the
// archive's newest records, so it is opened (read-only) or refused as a
// damaged dat is, never passed over or replaced.
bool OverlayIsPresent(const CoreWString& path)
{
    const CoreString native = CoreString::FromWide(path.Data());
    struct stat info { };
    if (::lstat(native.Data(), &info) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    return !IsOverlayStub(native.Data());
}

// Removes `made` only while it is still the file at its name: a failure path
// never removes a file another opening put there. The name is looked at and
// removed relative to its folder, opened once, so a folder swapped on the way
// between the two steps cannot redirect the removal. True when it is gone.
bool RemoveIfStillMade(const char* path, const platform::FileIdentity& made)
{
    const std::string text(path);
    const size_t slash = text.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : text.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0)
        return false;
    struct stat info { };
    const bool same = ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        platform::FileIdentity{info.st_dev, info.st_ino} == made;
    // Best effort: a file left is whole and holds nothing of a commit yet.
    const bool removed = same && ::unlinkat(at, name.c_str(), 0) == 0;
    ::close(at);
    return removed;
}

// Keeps the file `maker` has just made open (and locked: the duplicate
// shares the maker's lock) past the maker's close, so that it is never
// looked for by a name again.
void KeepMadeFile(SimpleDiskController& maker, platform::UniqueFd& made)
{
    const BlockFile* file = maker.GetBlockFileHolder().Get();
    made.Reset(file ? file->File().Duplicate() : -1);
}

// Removes the file `made` is open on from `path`, only while it is still
// the file at that name.
void RemoveMadeFile(const std::string& path, const platform::UniqueFd& made)
{
    platform::FileIdentity identity;
    if (platform::IdentityOfFile(made.Get(), identity))
        RemoveIfStillMade(path.c_str(), identity);
}

// Whether the overlay's engine version can be the one its archive left: an
// overlay is made with the dat's version and converted before the dat is
// (CompleteOpening), so it is never older than the dat. An older one is a
// damaged word: read with the older layout its records are not found, and
// the dat's older copies would be taken for the newest.
bool OverlayVersionFits(SimpleDiskController& overlay, SimpleDiskController& dat)
{
    DiskConParams overlayInfo;
    DiskConParams datInfo;
    (void)overlay.GetInfo(overlayInfo); // always true
    (void)dat.GetInfo(datInfo);
    if (overlayInfo.engineVersion >= datInfo.engineVersion)
        return true;
    LogPrintf(kLogFailure, kDefaultChannel,
        "CompoundDiskController::InitFile: the overlay %s has engine version %ld, older than its dat's %ld; "
        "refused\n",
        overlayInfo.name.Data(), long{overlayInfo.engineVersion}, long{datInfo.engineVersion});
    return false;
}

// Gives the file that `maker` made at `temporaryPath` (and `made` keeps
// open, KeepMadeFile) its name `path`: the maker is closed (its writes
// synced), the failpoint `beforeRename` (with `count`) reached, the file
// renamed without replacing a file there, and the name checked to hold that
// same file and no other name (a link, a hard link to another file, a FIFO
// or a folder put at the temporary name meanwhile is refused), then the
// folder synced. The opening that takes the file in opens it through `made`
// (DiskConParams::made), never by its name. False with `error`, and `taken`
// when a file was at `path` already; what this opening made is removed by
// identity, except once it holds its name (only the folder's sync failed):
// the caller decides.
bool NameMadeFile(SimpleDiskController& maker, const std::string& temporaryPath, const std::string& path,
    JournalFailpoint beforeRename, uint32_t count, const platform::UniqueFd& made, int32_t& error,
    bool& taken)
{
    taken = false;
    platform::FileIdentity identity;
    const bool identified = platform::IdentityOfFile(made.Get(), identity);
    // Closing writes the rest and syncs the file.
    if (!maker.CloseFile() || !identified) {
        error = maker.GetLastError() != kDiskOk ? maker.GetLastError() : kDiskErrWrite;
        if (identified)
            RemoveIfStillMade(temporaryPath.c_str(), identity);
        return false;
    }
    KVXFETTLE_FAILPOINT(beforeRename, count);
    // Only the file made is given the archive's name: whatever else took
    // the temporary name meanwhile (a link, a hard link, a FIFO, a folder)
    // stays where it is, and the opening is refused.
    if (!platform::NameHoldsOnlyFile(temporaryPath.c_str(), made.Get())) {
        LogPrintf(kLogFailure, kDefaultChannel,
            "CompoundDiskController: %s no longer holds the file made there alone; refused",
            temporaryPath.c_str());
        RemoveIfStillMade(temporaryPath.c_str(), identity);
        error = kDiskErrWrite;
        return false;
    }
    // Never over a file of that name: it is not this opening's to replace.
    if (::renameat2(AT_FDCWD, temporaryPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        taken = errno == EEXIST;
        error = kDiskErrWrite;
        RemoveIfStillMade(temporaryPath.c_str(), identity);
        if (!taken)
            LogPrintf(kLogFailure, kDefaultChannel, "CompoundDiskController: Failed to rename %s to %s",
                temporaryPath.c_str(), path.c_str());
        return false;
    }
    // What the rename moved is what held the temporary name then: a link,
    // a hard link to another file, a FIFO or a folder put there after the
    // file was made is refused, and so is the made file with a second name.
    if (!platform::NameHoldsOnlyFile(path.c_str(), made.Get())) {
        LogPrintf(kLogFailure, kDefaultChannel,
            "CompoundDiskController: %s does not hold the file made under %s alone; refused", path.c_str(),
            temporaryPath.c_str());
        RemoveIfStillMade(path.c_str(), identity);
        error = kDiskErrWrite;
        return false;
    }
    if (RawFile::SyncFolderOf(path) != kDiskOk) {
        LogPrintf(kLogFailure, kDefaultChannel, "CompoundDiskController: Failed to sync the folder of %s",
            path.c_str());
        error = kDiskErrWrite;
        return false;
    }
    return true;
}

// The finaliser of splitmix64: a bijection of 64 bits.
uint64_t Mix64(uint64_t x)
{
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

GUID FromHalves(uint64_t low, uint64_t high)
{
    GUID guid{};
    guid.Data1 = static_cast<uint32_t>(low);
    guid.Data2 = static_cast<uint16_t>(low >> 32);
    guid.Data3 = static_cast<uint16_t>(low >> 48);
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(high >> (8 * i));
    return guid;
}

} // namespace

GUID CompoundDiskController::NextSetGuid(const GUID& guid)
{
    // Four Feistel rounds over the two 64-bit halves: a bijection, so a
    // renewal never gives back the GUID of an earlier one nearby in the chain
    // by accident; zero and the input itself are stepped over.
    static constexpr uint64_t kRoundKeys[4] = {
        0x5D1C6E0A2B7F4391ull, 0xA3E9C4781F0D6B25ull, 0x3C71B8E94A06D5F2ull, 0xE8245F0B97C3A16Dull};
    uint64_t low = uint64_t{guid.Data1} | uint64_t{guid.Data2} << 32 | uint64_t{guid.Data3} << 48;
    uint64_t high = 0;
    for (int i = 0; i < 8; ++i)
        high |= uint64_t{guid.Data4[i]} << (8 * i);
    GUID next{};
    do {
        for (const uint64_t key : kRoundKeys) {
            low ^= Mix64(high ^ key);
            std::swap(low, high);
        }
        next = FromHalves(low, high);
    } while (IsZero(next) || next == guid);
    return next;
}

CompoundDiskController::CompoundDiskController() : m_guidSource(CreateGuid)
{
}

CompoundDiskController::~CompoundDiskController()
{
    // No one is left to tell; owners that need the result close the file first.
    (void)CloseFile();
}

void CompoundDiskController::SetGuidSource(GuidSource source)
{
    m_guidSource = source ? std::move(source) : GuidSource(CreateGuid);
}

CompoundDiskController::FilePtr CompoundDiskController::NewFile(bool ownLock)
{
    auto file = std::make_unique<SimpleDiskController>(ownLock ? nullptr : &m_lock);
    file->SetRecordClock([this] { return RecordTime(); });
    return file;
}

bool CompoundDiskController::Fail(int32_t error)
{
    SetLastError(error);
    return false;
}

int32_t CompoundDiskController::ReadFailure(const char* what)
{
    const int32_t error = GetLastError() != kDiskOk ? GetLastError() : kDiskErrRead;
    LogFailure("CompoundDiskController::InitFile: %s of %s cannot be read (%d); the archive is not opened",
        what, m_name.Data(), static_cast<int>(error));
    SetLastError(error);
    return error;
}

void CompoundDiskController::LogFailure(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogWriteV(kLogFailure, kDefaultChannel, format, args);
    va_end(args);
}

DatLockGuard CompoundDiskController::Lock(uint32_t mode)
{
    return DatLockGuard(m_lock, m_sharedLock ? mode : DatLockGuard::kNone);
}

SimpleDiskController* CompoundDiskController::FirstFile() const
{
    if (m_overlay)
        return m_overlay.get();
    return m_extents.empty() ? nullptr : m_extents.front().get();
}

CoreString CompoundDiskController::BaseName() const
{
    const std::string_view name = m_name.View();
    const size_t dot = name.rfind('.');
    return CoreString(dot == std::string_view::npos ? name : name.substr(0, dot));
}

CoreString CompoundDiskController::ExtentName(uint32_t index) const
{
    return CoreString::Format("%s_aux_%d.datx", BaseName().Data(), static_cast<int>(index));
}

// ---- opening ----

bool CompoundDiskController::InitFile(DiskConParams& params, int32_t* error)
{
    if (m_open)
        return false;
    DatLockGuard guard(m_lock, DatLockGuard::kExclusive);
    // The working copy: a copy resets the maximum size and the overlay
    // folder, which this archive takes from the caller's record.
    DiskConParams work(params);
    work.maximumSize = params.maximumSize;
    const bool track = (work.flags & kDatOpenTrackIterations) != 0;
    const bool defer = (work.flags & kDatOpenDeferWrites) != 0;
    work.flags &= ~(kDatOpenTrackIterations | kDatOpenDeferWrites);
    m_openFlags = work.flags;
    m_name = params.name;
    m_folder = params.folder;
    m_singleFile = (work.flags & kDatOpenSingleFile) != 0;
    m_sharedLock = (work.flags & kDatOpenShared) != 0;
    m_maximumSize = params.maximumSize;
    m_tracking = false;
    m_iterations.Clear();
    m_fixups.Clear();
    m_fixupsDirty = false;
    m_copiesChecked = false;
    m_deferred = false;
    m_overlayWanted = false;
    m_overlayFolder = CoreWString();
    SetLastError(kDiskOk);
    int32_t rc = kDiskOk;
    const bool creating = (work.flags & kDatOpenCreate) != 0;

    m_initialSize = params.initialSize != 0 ? params.initialSize : kDefaultInitialSize;
    if (m_maximumSize != 0 && m_maximumSize < kSmallestMaximumSize) {
        // Ordinary records leave kReservedRoom below the maximum: with less
        // above it than one growth step, no record of the archive could
        // ever be written, nor a full file's stamps after a reopen.
        LogFailure(
            "CompoundDiskController::InitFile: maximum file size %lu of %s is below %lu (the %lu bytes "
            "every file keeps for its own records and one growth step)",
            static_cast<unsigned long>(m_maximumSize), m_name.Data(),
            static_cast<unsigned long>(kSmallestMaximumSize),
            static_cast<unsigned long>(BlockFile::kReservedRoom));
        return FailOpening(kDiskErrBadData, MadeFile(), creating, error);
    }

    // Whether the archive has an overlay is decided again once extent 0 is
    // open: an opening that makes an overlay holds extent 0 writable from
    // before it looks until the overlay has its name, so an overlay that
    // appeared between the look and the open (another launch made it) is
    // seen, and the archive is opened again with it. Its files write
    // nothing until the opening is completed, so a second look loses
    // nothing.
    bool decided = false;
    const CoreWString folder = m_folder.IsEmpty() ? CoreWString(u".") : m_folder;
    for (int attempt = 0; attempt < kOverlayDecisions && !decided; ++attempt) {
        CoreWString found;
        if (!m_singleFile && !FindOverlayFolder(params, found))
            return FailOpening(
                ReadFailure("the settings that name the overlay folder"), MadeFile(), creating, error);
        m_overlayFolder = found;
        if (found.IsEmpty() && !m_singleFile && (work.flags & kDatOpenCreateOverlay))
            // A folder the caller resolved is where a new overlay belongs;
            // alone, the archive puts it beside the dat.
            m_overlayFolder = params.overlayFolder.IsEmpty() ? folder : params.overlayFolder;
        DiskConParams files(work);
        files.maximumSize = work.maximumSize;
        if (!creating)
            files.flags |= kDatOpenDeferWrites;
        if (!InitializeExtents(files, rc))
            return FailOpening(rc, MadeFile(), creating, error);
        CoreWString again;
        decided = creating || m_singleFile || !found.IsEmpty() || (work.flags & kDatOpenNoOverlay) ||
            (FindOverlayFolder(params, again) && again.IsEmpty());
        if (!decided) {
            LogPrintf(kLogInfo, kDefaultChannel,
                "CompoundDiskController::InitFile: an overlay of %s was made meanwhile; opening it again",
                m_name.Data());
            DiscardFiles();
        }
    }
    if (!decided) {
        LogFailure("CompoundDiskController::InitFile: the overlay of %s keeps changing", m_name.Data());
        return FailOpening(kDiskErrRead, MadeFile(), creating, error);
    }

    if (track) {
        // The extents read their own records as well, so that an iteration
        // added to each of them (RecordIteration) extends what it holds. An
        // archive without the record is not tracked; one whose record (or a
        // file's) cannot be read is not opened: a history taken for empty
        // would be written back as such.
        const RecordRead read = FindIterationRecord();
        if (read == RecordRead::kFailed)
            return FailOpening(ReadFailure("the iteration record"), MadeFile(), creating, error);
        if (read == RecordRead::kRead) {
            m_tracking = true;
            for (const FilePtr& extent : m_extents) {
                // A file without a record starts empty.
                if (extent->IsOpen() && extent->FindIterationRecord() == RecordRead::kFailed) {
                    SetLastError(extent->GetLastError());
                    return FailOpening(
                        ReadFailure("the iteration record of a file"), MadeFile(), creating, error);
                }
                extent->EnableIterationTracking();
            }
        }
    }
    m_overlayWanted = (work.flags & kDatOpenCreateOverlay) && !m_overlay && !m_singleFile && !m_readOnly;

    m_open = true;
    params.identity = m_identity.Value();
    // A copy leaves the maximum size and the overlay folder out.
    m_openParams = params;
    m_openParams.maximumSize = params.maximumSize;
    m_openParams.overlayFolder = params.overlayFolder;
    m_openParams.flags &= ~kDatOpenDeferWrites; // a reopening is whole at once
    m_deferred = true;
    if (defer) {
        SetLastError(kDiskOk);
        if (error)
            *error = kDiskOk;
        return true;
    }
    return CompleteOpening(error);
}

bool CompoundDiskController::CompleteOpening(int32_t* error)
{
    DatLockGuard guard(m_lock, DatLockGuard::kExclusive);
    if (!m_open || !m_deferred)
        return true;
    m_deferred = false;
    const bool creating = (m_openFlags & kDatOpenCreate) != 0;
    // What an opening writes, now that the archive is taken: each file's
    // pending journal replayed (or a stale one deleted) and a version-111
    // file converted, the births a crash cut short removed, a new overlay.
    if (m_overlay && !m_overlay->CompleteOpening())
        return FailOpening(m_overlay->GetLastError(), MadeFile(), creating, error);
    for (const FilePtr& extent : m_extents) {
        if (!extent->CompleteOpening())
            return FailOpening(extent->GetLastError(), MadeFile(), creating, error);
    }
    if (m_merge) {
        const bool merged = MergeOverlay(*m_merge);
        m_merge.reset();
        m_fixups.Clear();
        if (!merged)
            return FailOpening(GetLastError(), MadeFile(), creating, error);
    }
    // Only while extent 0 is held writable: no opening is making one now.
    if (!m_singleFile && !m_readOnly && !m_overlay)
        RemoveUnfinishedExtents(m_folder.IsEmpty() ? CoreWString(u".") : m_folder);

    MadeFile createdOverlay;
    if (m_overlayWanted) {
        int32_t rc = kDiskOk;
        // What the extents hold pending is committed before the overlay is
        // made (extent 0 last): the overlay then takes every change, so
        // nothing else would ever commit a new archive's creation or a
        // version-111 file's conversion, and an archive whose base was never
        // committed opens no more (a failed first item's DiscardChanges, a
        // crash). From then on the extents are let go unwritten (CloseFile):
        // a commit of theirs cut short would stay pending under the overlay,
        // whose openings keep the extents read-only.
        for (size_t i = m_extents.size(); i-- > 0;) {
            SimpleDiskController& extent = *m_extents[i];
            if (!extent.Flush(true))
                return FailOpening(extent.GetLastError() != kDiskOk ? extent.GetLastError() : kDiskErrWrite,
                    MadeFile(), creating, error);
        }
        if (!CreateOverlay(rc, createdOverlay))
            return FailOpening(rc, createdOverlay, creating, error);
    }
    if (!createdOverlay.valid && m_overlay) {
        m_versionStamp = m_overlay->GetVersionStamp();
        if (IsZero(m_versionStamp.Guid1()) && !m_extents.empty())
            m_versionStamp = m_extents.front()->GetVersionStamp();
    }
    m_kindIndex = FindDatKind(m_identity);
    if (!(m_openFlags & kDatOpenMayBeMissing) && !IsOverlayInSync())
        return FailOpening(GetLastError(), createdOverlay, creating, error);
    SetLastError(kDiskOk);
    if (error)
        *error = kDiskOk;
    return true;
}

bool CompoundDiskController::FailOpening(
    int32_t rc, const MadeFile& createdOverlay, bool creating, int32_t* error)
{
    if (rc == kDiskOk)
        rc = GetLastError();
    // The overlay this opening made goes only while the opening still holds
    // it (its write lock: no one else has it open for writing) and it is
    // still the file at its name. Without the lock, another opening may be
    // using it: it stays.
    if (createdOverlay.valid && m_overlay && m_overlay->IsOpen() && !m_overlay->IsReadOnly())
        RemoveIfStillMade(createdOverlay.path.Data(), createdOverlay.identity);
    // A refused opening writes nothing: the files it opened are let go
    // without committing what the opening wrote (a version-111 file's
    // conversion, a merge). A refused creation is closed as before (its
    // files were made new anyway).
    m_deferred = false;
    if (creating)
        (void)CloseFile(); // the error to report is rc
    else
        DiscardFiles();
    SetLastError(rc);
    if (error)
        *error = rc;
    return false;
}

bool CompoundDiskController::IsAbsent(
    const CoreString& name, const CoreWString& folder, const CoreWString& overlayFolder)
{
    const CoreWString at = folder.IsEmpty() ? CoreWString(u".") : folder;
    const CoreString dat = CoreString::FromWide(JoinDatPath(at, name.ToWide().View()).Data());
    struct stat info { };
    if (::lstat(dat.Data(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return false;
    const std::u16string overlayName = std::u16string(name.ToWide().View()) + u".ovl";
    return !OverlayIsPresent(JoinDatPath(at, overlayName)) &&
        (overlayFolder.IsEmpty() || !OverlayIsPresent(JoinDatPath(overlayFolder, overlayName)));
}

bool CompoundDiskController::FindOverlayFolder(const DiskConParams& params, CoreWString& found) const
{
    found = CoreWString();
    const CoreWString folder = m_folder.IsEmpty() ? CoreWString(u".") : m_folder;
    CoreWString resolved = params.overlayFolder;
    if (resolved.IsEmpty()) {
        const DatFolders folders = ResolveDatFolders(folder);
        if (!folders.readable)
            return false;
        resolved = folders.overlayFolder;
    }
    const std::u16string overlayName = std::u16string(m_name.ToWide().View()) + u".ovl";
    if (OverlayIsPresent(JoinDatPath(folder, overlayName)))
        found = folder;
    else if (OverlayIsPresent(JoinDatPath(resolved, overlayName)))
        found = resolved;
    return true;
}

bool CompoundDiskController::CreateOverlay(int32_t& error, MadeFile& made)
{
    // The overlay gets its name only when it is whole, as an extension file
    // does: made new under "<name>.ovl.new" (what stood there is removed, a
    // link is never written through), filled, closed (synced), renamed into
    // place without replacing a file there, and opened again through the
    // descriptor that made it (NameMadeFile), never by its name. A failure (a
    // full disk) removes what it made; a crash leaves at most the temporary
    // file, which the next creation replaces. Only an opening holding extent
    // 0 writable gets here, so no two of them make an overlay at once.
    DiskConParams info;
    (void)GetInfo(info); // always true
    const CoreString name = CoreString::Format("%s.ovl", m_name.Data());
    const CoreString temporary = CoreString::Format("%s%s", name.Data(), kUnfinishedSuffix);
    const std::string path =
        CoreString::FromWide(JoinDatPath(m_overlayFolder, name.ToWide().View()).Data()).Data();
    const std::string temporaryPath =
        CoreString::FromWide(JoinDatPath(m_overlayFolder, temporary.ToWide().View()).Data()).Data();
    info.name = temporary;
    info.folder = m_overlayFolder;
    info.flags = kDatOpenCreate | kDatOpenWritable | kDatOpenTemporaryName;
    info.initialSize = kDefaultInitialSize;
    info.maximumSize = m_maximumSize;
    platform::UniqueFd madeFile;
    bool whole = false;
    bool another = false;
    {
        FilePtr maker = NewFile(true);
        if (!maker->InitFile(info, &error)) {
            // The name is this opening's alone (extent 0 is held writable):
            // what the failed creation left there goes.
            (void)RawFile::ClearTemporaryName(temporaryPath); // best effort: the next creation does
            LogFailure("CompoundDiskController::InitFile: Failed to create overlay file");
        } else {
            KeepMadeFile(*maker, madeFile);
            uint32_t value = 0;
            uint8_t stamp[kDatHeaderStampSize];
            IterationSet iterations;
            SimpleDiskController& dat = *m_extents.front();
            whole = dat.GetHeaderValue(&value) && maker->ExchangeHeaderValue(nullptr, value) &&
                GetIterations(iterations) && maker->WriteOverlayIterations(iterations) &&
                maker->SetIterations(iterations) && dat.GetHeaderStamp(stamp) && maker->SetHeaderStamp(stamp);
            if (!whole) {
                error = maker->GetLastError();
                LogFailure("CompoundDiskController::InitFile: Failed to initialize overlay file");
                maker->Discard();
                RemoveMadeFile(temporaryPath, madeFile);
            } else {
                // A stub at the name holds nothing (a creation under that
                // name cut short, OverlayIsPresent): the rename may take it.
                if (IsOverlayStub(path.c_str()))
                    (void)::unlink(path.c_str()); // else the rename below reports the name taken
                whole = NameMadeFile(
                    *maker, temporaryPath, path, JournalFailpoint::OverlayMade, 0, madeFile, error, another);
                // Once it has its name it is whole: a failure after the
                // rename (the folder's sync) leaves it for the next opening.
            }
        }
    }
    if (whole) {
        KVXFETTLE_FAILPOINT(JournalFailpoint::OverlayRenamed, 0);
    } else if (!another) {
        if (error == kDiskOk)
            error = kDiskErrWrite;
        return false;
    } else {
        // Another opening's overlay took the name since this one looked: it
        // is the archive's overlay now, and this opening uses it.
        LogPrintf(kLogInfo, kDefaultChannel,
            "CompoundDiskController::InitFile: %s was made meanwhile; using it", path.c_str());
        error = kDiskOk;
    }
    // Opened journaled and on the archive's lock, as the extents are: an
    // overlay takes every change of the archive and must survive a crash as
    // well as the dat does.
    info.name = name;
    info.flags = kDatOpenWritable | (m_openFlags & (kDatOpenJournaled | kDatOpenShared));
    info.made = whole ? madeFile.Get() : -1;
    FilePtr overlay = NewFile(false);
    if (!overlay->InitFile(info, &error)) {
        LogFailure("CompoundDiskController::InitFile: Failed to reopen overlay file");
        if (whole)
            RemoveMadeFile(path, madeFile); // still locked through madeFile: no one uses it
        return false;
    }
    m_overlay = std::move(overlay);
    if (whole && platform::IdentityOfFile(madeFile.Get(), made.identity)) {
        made.path = CoreString(std::string_view(path));
        made.valid = true;
    }
    // An overlay without fix-ups has none; one whose fix-ups cannot be read
    // is not used: the next flush would write the map without them.
    if (!made.valid && !ReadOverlayFixups(*m_overlay)) {
        error = GetLastError();
        return false;
    }
    return true;
}

bool CompoundDiskController::InitializeExtents(DiskConParams& params, int32_t& error)
{
    FilePtr merge;
    if (!m_singleFile && !m_overlayFolder.IsEmpty()) {
        DiskConParams overlayParams(params);
        overlayParams.maximumSize = params.maximumSize;
        overlayParams.name = CoreString::Format("%s.ovl", m_name.Data());
        overlayParams.folder = m_overlayFolder;
        overlayParams.identity = 0;
        if (OverlayIsPresent(JoinDatPath(m_overlayFolder, overlayParams.name.ToWide().View())) &&
            !(params.flags & kDatOpenNoOverlay)) {
            FilePtr overlay = NewFile(false);
            if (!overlay->InitFile(overlayParams, &error)) {
                LogFailure("CompoundDiskController::InitializeExtents: Failed to open overlay file");
                return false;
            }
            if (!ReadOverlayFixups(*overlay)) {
                error = GetLastError();
                return false;
            }
            if (params.flags & kDatOpenMergeOverlay) {
                merge = std::move(overlay);
            } else {
                m_overlay = std::move(overlay);
                params.flags |= kDatOpenReadOnly;
            }
        }
    }

    if (!InitializeExtent(params, error)) {
        const bool missing = !DatPathExists(JoinDatPath(params.folder, params.name.ToWide().View()));
        if (!((params.flags & kDatOpenMayBeMissing) && m_overlay && missing))
            return false;
        error = kDiskOk;
    }
    SimpleDiskController& dat = *m_extents.front();
    if (m_overlay && dat.IsOpen() && !OverlayVersionFits(*m_overlay, dat)) {
        error = kDiskErrVersion;
        return false;
    }
    if (!m_singleFile) {
        const uint32_t expected = dat.IsOpen() ? dat.GetExtentCount() : 1;
        if (!OpenExtensionFiles(params, error))
            return false;
        // More files than extent 0 counts: an extension file appears under
        // its name only whole and stamped for this set (AddExtent), so one
        // whose stamp fits was born after extent 0's last commit and is
        // taken in (its records may be there without their iteration). The
        // next write restamps every file with the count.
        if (m_extents.size() < expected) {
            LogFailure("CompoundDiskController::InitializeExtents: Incorrect extent count for file %s. "
                       "expected %d extents but found only %d.",
                m_name.Data(), static_cast<int>(expected), static_cast<int>(m_extents.size()));
            error = kDiskErrRead; // as a missing extent file
            return false;
        }
    }

    SimpleDiskController& from = m_overlay ? *m_overlay : dat;
    m_readOnly = from.IsReadOnly();
    DiskConParams info;
    (void)from.GetInfo(info); // always true
    m_growth = (info.flags & kDatOpenWritable) != 0;
    m_identity = from.Identity();
    m_versionStamp = from.GetVersionStamp();

    // The merge writes: it follows once the opening is completed.
    m_merge = std::move(merge);
    return true;
}

bool CompoundDiskController::OpenExtensionFiles(DiskConParams& params, int32_t& error)
{
    const CoreWString folder = m_folder.IsEmpty() ? CoreWString(u".") : m_folder;
    const std::string base(BaseName().View());
    // A listing cut short would leave out extension files (their records,
    // or the only copy of a moved one): the opening fails instead.
    std::vector<std::string> names;
    if (!ListMatchingNames(folder, (base + "_aux_*.datx").c_str(), names)) {
        LogFailure(
            "CompoundDiskController::InitializeExtents: the folder of %s cannot be listed", m_name.Data());
        error = kDiskErrRead;
        return false;
    }
    // In the order of their decimal index: byte order would put _aux_10
    // before _aux_2 and fail every archive of ten or more extension files.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const uint64_t ia = ExtensionIndex(a, base);
        const uint64_t ib = ExtensionIndex(b, base);
        return ia != ib ? ia < ib : a < b;
    });

    for (uint32_t i = 1; i <= names.size(); ++i) {
        const CoreString expected = ExtentName(i);
        const bool exact = names[i - 1] == expected.View();
        if (params.flags & kDatOpenCreate) {
            if (!exact)
                continue;
            const CoreString path =
                CoreString::FromWide(JoinDatPath(folder, expected.ToWide().View()).Data());
            if (::unlink(path.Data()) != 0 && errno != ENOENT) {
                const uint32_t code = platform::Win32ErrorFromErrno(errno);
                LogFailure(
                    "CompoundDiskController::InitializeExtents: Failed to delete extent file %s, 0x%08x",
                    path.Data(), 0x80070000u | (code & 0xFFFF));
                return false;
            }
            continue;
        }
        if (!exact) {
            // Records of the archive are missing: refused with an error that
            // stops the dat set, never passed over as if there were no dat.
            LogFailure("CompoundDiskController::InitializeExtents: Missing extent file %s", expected.Data());
            error = kDiskErrRead;
            return false;
        }
        DiskConParams extent(params);
        extent.maximumSize = params.maximumSize;
        extent.name = expected;
        extent.identity = 0;
        if (!InitializeExtent(extent, error)) {
            LogFailure(
                "CompoundDiskController::InitializeExtents: Failed to open extent file %s", expected.Data());
            return false;
        }
    }
    return true;
}

bool CompoundDiskController::InitializeExtent(DiskConParams& params, int32_t& error)
{
    m_extents.push_back(NewFile(false));
    SimpleDiskController& file = *m_extents.back();
    if (!file.InitFile(params, &error))
        return Fail(error);
    if (m_singleFile)
        return true;
    if (params.flags & kDatOpenCreate) {
        if (!StampExtents(IsZero(m_setGuid))) {
            error = GetLastError();
            return false;
        }
        m_guidRenewed = true;
        return true;
    }
    const ExtentStamp stamp = *file.GetExtentStamp();
    const uint32_t position = static_cast<uint32_t>(m_extents.size() - 1);
    if (IsZero(stamp.setGuid) && position != 0) {
        LogFailure(
            "CompoundDiskController::InitializeExtent: Attempting to load a second extent on a simple file.");
        error = kDiskErrRead; // files that are no set: refused as a missing one is
        return Fail(error);
    }
    if (IsZero(m_setGuid)) {
        m_setGuid = stamp.setGuid;
        return true;
    }
    // An extension file one renewal ahead of extent 0 was committed before
    // extent 0 in the first flush of an opening that a crash cut short: its
    // records are there without their iteration, which extent 0 records
    // last. The next first write renews every file to that same GUID.
    const bool sameSet = stamp.setGuid == m_setGuid || stamp.setGuid == NextSetGuid(m_setGuid);
    if (!sameSet || stamp.index != position) {
        LogFailure("CompoundDiskController::InitializeExtent: Extent stamp mismatch.");
        error = kDiskErrRead;
        return Fail(kDiskErrRead);
    }
    return true;
}

bool CompoundDiskController::StampExtents(bool newGuid)
{
    const GUID previous = m_setGuid;
    if (newGuid && IsZero(m_setGuid)) {
        GUID guid{};
        // Without a fresh GUID the files could not be told from an older copy.
        if (!m_guidSource(&guid) || IsZero(guid)) {
            LogFailure(
                "CompoundDiskController::InitializeExtent: Failed to set the extent stamp for extent %d", 0);
            return Fail(kDiskErrWrite);
        }
        m_setGuid = guid;
    } else if (newGuid) {
        // Derived, not drawn: an open can tell an extension file this renewal
        // reached before a crash from a stale or foreign one.
        m_setGuid = NextSetGuid(m_setGuid);
    }
    const auto count = static_cast<uint32_t>(m_extents.size());
    // Extent 0 last: a failure part way leaves extent 0 with the GUID it had
    // and the others with that GUID or the renewed one, which an open takes;
    // the next write renews again from the GUID it had.
    for (uint32_t k = count; k-- > 0;) {
        ExtentStamp stamp;
        stamp.setGuid = m_setGuid;
        stamp.index = k;
        stamp.count = count;
        if (!m_extents[k]->SetExtentStamp(stamp)) {
            LogFailure(
                "CompoundDiskController::InitializeExtent: Failed to set the extent stamp for extent %d",
                static_cast<int>(k));
            m_setGuid = previous;
            const int32_t rc = m_extents[k]->GetLastError();
            return Fail(rc != kDiskOk ? rc : kDiskErrWrite);
        }
    }
    return true;
}

bool CompoundDiskController::MergeOverlay(SimpleDiskController& overlay)
{
    uint32_t value = 0;
    uint8_t stamp[kDatHeaderStampSize];
    (void)overlay.GetHeaderValue(&value); // always true
    (void)overlay.GetHeaderStamp(stamp); // always true
    // The merge writes through the compound's own operations, which without
    // an overlay reach the extents.
    if (!ExchangeHeaderValue(nullptr, value) || !SetIdentityValue(overlay.Identity()) ||
        !SetHeaderStamp(stamp))
        return false;
    m_versionStamp = overlay.GetVersionStamp();

    std::vector<DirEntry> members;
    if (!overlay.GetMembers(members, 0)) {
        LogFailure(
            "CompoundDiskController::InitializeExtents: Failed to get members for the overlay file during "
            "overlay merge.");
        return Fail(overlay.GetLastError());
    }
    auto saveFailed = [this]() {
        LogFailure("CompoundDiskController::InitializeExtents: Failed to save data during overlay merge.");
        return false;
    };
    for (const DirEntry& member : members) {
        RecordBuffer buffer;
        DataRequest raw(kLoadRaw);
        DirEntry entry;
        if (!overlay.LoadData(member.dataId, buffer, &entry, raw)) {
            LogFailure("CompoundDiskController::InitializeExtents: Failed to load data from the overlay file "
                       "during overlay merge.");
            return Fail(overlay.GetLastError());
        }
        if (member.dataId == kOverlayIterationsId)
            continue;
        if (member.dataId != kFixupRecordId) {
            // The overlay's copy is what every read served (it hid the
            // extents' copy), so it replaces the extents' one whatever
            // their iterations: a record saved after its deletion may be
            // older than the copy the deletion hid.
            DataRequest save((entry.IsCompressed() ? kSaveCompressed : kSaveStore) | kSaveNoIterationGuard);
            if (!SaveData(entry, buffer, save))
                return saveFailed();
            continue;
        }
        for (const auto& [id, fixup] : m_fixups.Entries()) {
            // A record already gone needs no mark and no change; one whose
            // lookup or read fails is not taken for gone (the fix-up would
            // be lost with the overlay).
            if (fixup.iteration == Fixup::kDeleted) {
                if (!PurgeData(id, 0) && GetLastError() != kDiskOk)
                    return saveFailed();
                continue;
            }
            RecordBuffer record;
            DirEntry stored;
            if (!LoadData(id, record, &stored, raw)) {
                if (GetLastError() != kDiskOk)
                    return saveFailed();
                continue; // the record left the archive since the change
            }
            stored.iteration = fixup.iteration;
            stored.format = static_cast<uint16_t>(fixup.format);
            stored.time = fixup.time;
            DataRequest save((stored.IsCompressed() ? kSaveCompressed : kSaveStore) | kSaveNoIterationGuard);
            if (!SaveData(stored, record, save))
                return saveFailed();
        }
    }
    return true;
}

// ---- closing and flushing ----

bool CompoundDiskController::ForExtentsLastFirst(const std::function<bool(SimpleDiskController&)>& step)
{
    bool ok = true;
    for (size_t i = m_extents.size(); i-- > 0;) {
        ok = step(*m_extents[i]) && ok;
        if (i > 0)
            KVXFETTLE_FAILPOINT(JournalFailpoint::BetweenArchiveFiles, static_cast<uint32_t>(i));
    }
    return ok;
}

bool CompoundDiskController::CloseFile()
{
    DatLockGuard guard(m_lock, DatLockGuard::kExclusive);
    if (m_deferred) {
        // Never completed: it has written nothing and writes nothing.
        Discard();
        return true;
    }
    int32_t first = kDiskOk;
    bool ok = true;
    const bool underOverlay = m_overlay != nullptr;
    if (m_overlay) {
        if (m_overlay->IsOpen() && !WriteChangedFixups()) {
            ok = false;
            first = m_overlay->GetLastError();
            // Its batch without the fix-ups would commit records and an
            // iteration without the deletions that came with them.
            m_overlay->Discard();
        } else if (!m_overlay->CloseFile()) {
            // Its close commits its batch: a failure there is this close's.
            ok = false;
            first = m_overlay->GetLastError();
        }
        m_overlay.reset();
    }
    // Extension files are closed (and their pending batches committed)
    // before extent 0, as Flush orders them. Once a close has failed, the
    // files that commit after it are let go without their batches: extent 0
    // would record an iteration whose records a later file did not commit.
    // Under an overlay the extents take no change (one this opening made
    // has committed them first), and are let go unwritten.
    bool failed = false;
    (void)ForExtentsLastFirst([&](SimpleDiskController& extent) {
        if (failed || underOverlay) {
            extent.Discard();
        } else if (!extent.CloseFile()) {
            ok = false;
            failed = true;
            if (first == kDiskOk)
                first = extent.GetLastError();
        }
        return true;
    });
    ForgetFiles();
    SetLastError(first);
    return ok;
}

void CompoundDiskController::Discard()
{
    if (!m_open)
        return;
    DiscardFiles();
    m_open = false;
    SetLastError(kDiskOk);
}

bool CompoundDiskController::DiscardChanges()
{
    DatLockGuard guard(m_lock, DatLockGuard::kExclusive);
    if (!m_open || m_readOnly)
        return true;
    DiskConParams params = m_openParams;
    params.maximumSize = m_openParams.maximumSize;
    params.overlayFolder = m_openParams.overlayFolder;
    // The files are there now (an overlay or extension file this opening
    // made is whole under its name); a creation that was never committed
    // does not open, and the archive stays closed.
    params.flags &= ~kDatOpenCreate;
    {
        // Extent 0 stays held (its lock is the descriptor's) until every
        // made file that goes is gone: no other opening takes or makes one
        // meanwhile. It is let go before the archive is opened again: the
        // lock of a descriptor still held refuses every other open of the
        // file, this process's too.
        const BlockFile* first = m_extents.empty() ? nullptr : m_extents.front()->GetBlockFileHolder().Get();
        const platform::UniqueFd held(first ? first->File().Duplicate() : -1);
        std::vector<MadeFile> made = std::move(m_madeExtents);
        const size_t files = m_extents.size();
        DiscardFiles();
        RemoveMadeExtents(made, files, held);
    }
    int32_t error = kDiskOk;
    if (InitFile(params, &error))
        return true;
    LogFailure("CompoundDiskController::DiscardChanges: %s could not be opened again, error %d",
        m_name.Data(), static_cast<int>(error));
    return false;
}

uint32_t CompoundDiskController::CountedOnDisk(const platform::UniqueFd& held) const
{
    // Read through the held descriptor, as the next opening reads the file:
    // its pending journal laid over it.
    DiskConParams params = m_openParams;
    params.flags = kDatOpenReadOnly | (m_openFlags & kDatOpenJournaled) | kDatOpenAnyKind;
    params.made = held.Get();
    const auto dat = std::make_unique<SimpleDiskController>(); // large for a thread's stack
    int32_t error = kDiskOk;
    if (held.Get() < 0 || !dat->InitFile(params, &error))
        return UINT32_MAX; // unknown: it may count every file
    const uint32_t counted = dat->GetExtentCount();
    (void)dat->CloseFile(); // read-only: writes nothing
    return counted;
}

void CompoundDiskController::RemoveMadeExtents(
    const std::vector<MadeFile>& made, size_t files, const platform::UniqueFd& held) const
{
    if (made.empty())
        return;
    // A file another committed file counts is the archive's: only one that
    // extent 0 as the disk holds it does not count goes. Newest first, each
    // only while its name still holds the file made (looked at and removed
    // relative to its folder); one left keeps those before it, so the
    // indices have no gap.
    const uint32_t counted = CountedOnDisk(held);
    size_t index = files;
    for (auto file = made.rbegin(); file != made.rend(); ++file) {
        if (--index < counted || !file->valid || !RemoveIfStillMade(file->path.Data(), file->identity))
            break;
    }
}

void CompoundDiskController::DiscardFiles()
{
    DatLockGuard guard(m_lock, DatLockGuard::kExclusive);
    if (m_overlay)
        m_overlay->Discard();
    m_overlay.reset();
    for (const FilePtr& extent : m_extents)
        extent->Discard();
    ForgetFiles();
}

void CompoundDiskController::ForgetFiles()
{
    m_deferred = false;
    m_overlayWanted = false;
    m_merge.reset();
    m_overlay.reset();
    m_extents.clear();
    m_madeExtents.clear();
    m_gaveToMade.clear();
    m_fixups.Clear();
    m_fixupsDirty = false;
    m_copiesChecked = false;
    m_setGuid = GUID{};
    m_guidRenewed = false;
    m_tracking = false;
    m_open = false;
}

bool CompoundDiskController::Flush(bool force)
{
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    if (m_singleFile)
        return m_extents.empty() || m_extents.front()->Flush(force);
    if (m_overlay) {
        // The fix-ups go in the overlay's batch; without them the batch is
        // not committed (its records and iteration without its deletions).
        const bool ok = WriteChangedFixups() && m_overlay->Flush(true);
        SetLastError(m_overlay->GetLastError());
        return ok;
    }
    bool all = force;
    if (m_extents.size() >= 2) {
        for (const FilePtr& extent : m_extents) {
            const BlockFile* file = extent->GetBlockFileHolder().Get();
            all = all || (file && file->NeedsFlush());
        }
    }
    // Up to the first file that fails: the files that commit after it
    // (extent 0 last, with the iteration record) keep their batches for a
    // later flush, so no iteration is recorded without its records.
    int32_t first = kDiskOk;
    size_t index = m_extents.size();
    const bool ok = ForExtentsLastFirst([&](SimpleDiskController& extent) {
        if (first != kDiskOk)
            return false;
        // Once extent 0 (the iteration record and the count of files) or a
        // file that gave a record up to a file this opening made commits,
        // or may have, the made files are the archive's: they may hold the
        // only copy of a moved record, or the records of a recorded
        // iteration. "May have" is what the disk holds after the failure
        // (its journal marker read back: a commit cut after its marker, or
        // a sync that failed after the marker was cleared, is committed),
        // never whether the flush reported success.
        const bool decides = --index < m_extents.size() - m_madeExtents.size() &&
            (index == 0 || m_gaveToMade.count(index) != 0);
        const bool flushed = extent.Flush(all);
        if (decides && (flushed || extent.MayHaveCommitted())) {
            m_madeExtents.clear();
            m_gaveToMade.clear();
        }
        if (flushed)
            return true;
        first = extent.GetLastError();
        if (first == kDiskOk)
            first = kDiskErrWrite;
        return false;
    });
    SetLastError(first);
    return ok;
}

// ---- records ----

const Fixup* CompoundDiskController::FindFixup(uint32_t dataId) const
{
    const auto it = m_fixups.Entries().find(dataId);
    return it == m_fixups.Entries().end() ? nullptr : &it->second;
}

int32_t CompoundDiskController::FindInExtents(uint32_t dataId, DirEntry& entry, int32_t& error)
{
    error = kDiskOk;
    for (size_t i = 0; i < m_extents.size(); ++i) {
        if (!m_extents[i]->IsOpen())
            continue;
        if (m_extents[i]->FindEntry(dataId, entry, &error))
            return static_cast<int32_t>(i);
        // A damaged directory may hide the record: a later file's copy of it
        // would be an older one.
        if (error != kDiskOk)
            return -1;
    }
    return -1;
}

bool CompoundDiskController::LoadData(
    uint32_t dataId, RecordBuffer& buffer, DirEntry* entryOut, DataRequest& request)
{
    if (dataId == kExtentStampId)
        return Fail(kDiskOk);
    if (m_singleFile) {
        if (m_extents.empty())
            return Fail(kDiskErrClose);
        const bool ok = m_extents.front()->LoadData(dataId, buffer, entryOut, request);
        SetLastError(m_extents.front()->GetLastError());
        return ok;
    }
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    DirEntry entry;
    const Fixup* fixup = m_overlay ? FindFixup(dataId) : nullptr;
    if (fixup && fixup->iteration == Fixup::kDeleted)
        return Fail(kDiskOk);
    // Presence first (an entry lookup reads no record), so that a failed
    // read is told from an absent record.
    SimpleDiskController* file = nullptr;
    int32_t index = kOverlayIndex;
    int32_t found = kDiskOk;
    if (m_overlay && m_overlay->FindEntry(dataId, entry, &found)) {
        file = m_overlay.get();
    } else {
        if (found == kDiskOk)
            index = FindInExtents(dataId, entry, found);
        if (found != kDiskOk || index < 0)
            return Fail(found);
        file = m_extents[static_cast<size_t>(index)].get();
    }
    if (!file->LoadData(dataId, buffer, &entry, request))
        return Fail(file->GetLastError() != kDiskOk ? file->GetLastError() : kDiskErrRead);
    entry.fileIndex = static_cast<uint32_t>(index);
    if (index >= 0 && fixup) {
        entry.iteration = fixup->iteration;
        entry.format = static_cast<uint16_t>(fixup->format);
        if (fixup->time != 0)
            entry.time = fixup->time;
        entry.fileIndex = static_cast<uint32_t>(kOverlayIndex);
        if (!(request.mode & kLoadRaw))
            buffer.format = fixup->format;
    }
    if (entryOut)
        *entryOut = entry;
    SetLastError(kDiskOk);
    return true;
}

bool CompoundDiskController::FindCopies(uint32_t dataId, std::vector<Copy>& copies, int32_t& error)
{
    copies.clear();
    error = kDiskOk;
    for (size_t i = 0; i < m_extents.size(); ++i) {
        if (!m_extents[i]->IsOpen())
            continue;
        Copy copy{i, DirEntry()};
        if (m_extents[i]->FindEntry(dataId, copy.entry, &error))
            copies.push_back(copy);
        else if (error != kDiskOk)
            return false; // the file may hold a copy
    }
    return true;
}

bool CompoundDiskController::Reported(uint32_t dataId, DirEntry& entry, int32_t& error)
{
    RecordBuffer unused;
    DataRequest request(kLoadEntryOnly);
    const bool found = LoadData(dataId, unused, &entry, request);
    error = found ? kDiskOk : GetLastError();
    return found;
}

bool CompoundDiskController::RemoveStaleCopies()
{
    // Each ordinary id's copies: its file and iteration, in file order.
    struct Held {
        uint32_t id;
        int32_t iteration;
        size_t file;
    };
    std::vector<Held> held;
    for (size_t i = 0; i < m_extents.size(); ++i) {
        SimpleDiskController& file = *m_extents[i];
        if (!file.IsOpen())
            continue;
        std::vector<DirEntry> entries;
        if (!file.GetMembers(entries, 0)) {
            LogFailure("CompoundDiskController: cannot list %s to look for records held twice; the change is "
                       "not made",
                file.Name().Data());
            return Fail(file.GetLastError() != kDiskOk ? file.GetLastError() : kDiskErrRead);
        }
        for (const DirEntry& entry : entries) {
            if (LivesInOneFile(entry.dataId))
                held.push_back({entry.dataId, entry.iteration, i});
        }
    }
    std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.id < b.id; });
    for (size_t at = 0; at < held.size();) {
        size_t end = at + 1;
        while (end < held.size() && held[end].id == held[at].id)
            ++end;
        // The newest copy stays; of copies of one iteration the one a read
        // finds first. The others are what a cut between two files'
        // commits left of a move (or an older build's moves).
        size_t keep = at;
        for (size_t k = at + 1; k < end; ++k) {
            if (held[k].iteration > held[keep].iteration)
                keep = k;
        }
        for (size_t k = end; end - at > 1 && k-- > at;) {
            if (k == keep)
                continue;
            SimpleDiskController& file = *m_extents[held[k].file];
            const bool purged = file.PurgeData(held[k].id, 0);
            LogPrintf(purged ? kLogInfo : kLogFailure, kDefaultChannel,
                "CompoundDiskController: record 0x%08lx of iteration %ld in %s, a second copy beside that of "
                "iteration %ld in %s: %s\n",
                static_cast<unsigned long>(held[k].id), static_cast<long>(held[k].iteration),
                file.Name().Data(), static_cast<long>(held[keep].iteration),
                m_extents[held[keep].file]->Name().Data(), purged ? "removed" : "could not be removed");
        }
        at = end;
    }
    return true;
}

bool CompoundDiskController::BeginChange(bool write)
{
    // The first write of an opening renews the set GUID before anything of
    // its record is written, so that a write that reports failure has
    // written nothing of it.
    if (write && !m_guidRenewed) {
        if (!StampExtents(true))
            return false;
        m_guidRenewed = true;
    }
    // The first change of an opening leaves every ordinary id in one file
    // (a listing of every file, once an opening, only for archives of
    // several files).
    if (!m_copiesChecked) {
        // A listing that fails fails the change (and is tried again by the
        // next): a copy it did not see may be the one that stays.
        if (m_extents.size() > 1 && !RemoveStaleCopies())
            return false;
        m_copiesChecked = true;
    }
    return true;
}

bool CompoundDiskController::WriteChangedFixups()
{
    if (m_overlay->IsReadOnly() || !m_fixupsDirty)
        return true;
    if (!m_overlay->WriteFixups(m_fixups))
        return false;
    m_fixupsDirty = false;
    return true;
}

bool CompoundDiskController::TakeFixupsFromOverlay()
{
    // A record that does not decode holds no fix-up, as at an open; one
    // whose read fails is not taken for an empty one.
    FixupMap written;
    const RecordRead read = m_overlay->FindFixups(written);
    if (read == RecordRead::kFailed) {
        // The map in memory stays what the archive reports, and is written
        // back at the next flush: the caller hears of the failure.
        m_fixupsDirty = true;
        return Fail(m_overlay->GetLastError() != kDiskOk ? m_overlay->GetLastError() : kDiskErrRead);
    }
    if (read == RecordRead::kAbsent)
        written.Clear();
    m_fixups = written;
    m_fixupsDirty = false;
    return true;
}

bool CompoundDiskController::ReadOverlayFixups(SimpleDiskController& overlay)
{
    m_fixups.Clear();
    const RecordRead read = overlay.FindFixups(m_fixups);
    if (read == RecordRead::kFailed) {
        m_fixups.Clear();
        SetLastError(overlay.GetLastError() != kDiskOk ? overlay.GetLastError() : kDiskErrRead);
        LogFailure(
            "CompoundDiskController::InitializeExtents: the fix-ups of the overlay of %s cannot be read "
            "(%d); the archive is not opened",
            m_name.Data(), static_cast<int>(GetLastError()));
        return false;
    }
    if (read == RecordRead::kAbsent)
        m_fixups.Clear();
    return true;
}

bool CompoundDiskController::SaveToOverlay(DirEntry& entry, RecordBuffer& buffer, DataRequest& request)
{
    const uint32_t mode = request.mode & kSaveModeMask;
    // The iteration guard on what the archive reports (the overlay's copy, a
    // fix-up, or the extents' copy the overlay would hide): reads never go
    // back in iteration.
    if (mode != kSaveInPlace) {
        DirEntry seen;
        int32_t error = kDiskOk;
        if (Reported(entry.dataId, seen, error)) {
            if (SimpleDiskController::KeepsNewerRecord(seen, entry, request.mode))
                return !Fail(kDiskOk);
        } else if (error != kDiskOk) {
            return Fail(error);
        }
    }
    if (mode == kSaveEntryOnly)
        return SaveEntryOnlyToOverlay(entry, buffer, request);
    // A fix-up of the id goes only once the overlay holds the record: a
    // refused write leaves the archive as it was.
    const bool ok = m_overlay->SaveData(entry, buffer, request);
    SetLastError(m_overlay->GetLastError());
    if (!ok)
        return false;
    if (m_fixups.Entries().erase(entry.dataId) != 0)
        m_fixupsDirty = true;
    // The fix-up record written by a caller is the map from now on (and the
    // map is what the next flush writes).
    if (entry.dataId == kFixupRecordId && !TakeFixupsFromOverlay())
        return false;
    return true;
}

bool CompoundDiskController::SaveEntryOnlyToOverlay(
    DirEntry& entry, RecordBuffer& buffer, DataRequest& request)
{
    auto& fixups = m_fixups.Entries();
    const auto it = fixups.find(entry.dataId);
    const uint32_t time = entry.time != 0 ? entry.time : RecordTime();
    if (it != fixups.end() && it->second.iteration != Fixup::kDeleted) {
        if (entry.iteration != 0)
            it->second.iteration = entry.iteration;
        it->second.format = entry.format;
        it->second.time = time;
        m_fixupsDirty = true;
        return !Fail(kDiskOk);
    }
    const bool marked = it != fixups.end();
    if (!marked) {
        DirEntry stored;
        int32_t found = kDiskOk;
        // A record the overlay holds itself is changed there: a fix-up would
        // be hidden behind the overlay's copy.
        if (!m_overlay->FindEntry(entry.dataId, stored, &found) && found == kDiskOk &&
            FindInExtents(entry.dataId, stored, found) >= 0) {
            fixups[entry.dataId] =
                Fixup{entry.iteration != 0 ? entry.iteration : stored.iteration, entry.format, time};
            m_fixupsDirty = true;
            return !Fail(kDiskOk);
        }
        if (found != kDiskOk)
            return Fail(found);
    }
    // A deleted record saved again: the mark goes once the overlay holds it.
    const bool ok = m_overlay->SaveData(entry, buffer, request);
    SetLastError(m_overlay->GetLastError());
    if (ok && marked) {
        fixups.erase(entry.dataId);
        m_fixupsDirty = true;
    }
    return ok;
}

bool CompoundDiskController::SaveToExtents(DirEntry& entry, RecordBuffer& buffer, DataRequest& request)
{
    const uint32_t mode = request.mode & kSaveModeMask;
    if (entry.dataId == kVersionStampId) {
        for (const FilePtr& extent : m_extents) {
            DirEntry copy = entry;
            if (!extent->SaveData(copy, buffer, request))
                return Fail(extent->GetLastError() != kDiskOk ? extent->GetLastError() : kDiskErrWrite);
        }
        VersionStamp stamp;
        if (DecodeArchiveBody(stamp, {}, buffer.Payload(), buffer.PayloadLength()))
            m_versionStamp = stamp;
        return true;
    }
    std::vector<Copy> copies;
    int32_t found = kDiskOk;
    if (!FindCopies(entry.dataId, copies, found))
        return Fail(found);
    // The copy a read finds is the record; an ordinary id's others (what a
    // failed move left) go once the record is written.
    const int32_t holder = copies.empty() ? -1 : static_cast<int32_t>(copies.front().file);
    if (!LivesInOneFile(entry.dataId) && !copies.empty())
        copies.resize(1);
    // The record now lies in `kept` alone: a file this opening made that
    // took it from older files may not be removed once one of those commits.
    const auto keptIn = [&](size_t kept) {
        const size_t firstMade = m_extents.size() - m_madeExtents.size();
        if (kept < firstMade)
            return true;
        for (const Copy& copy : copies) {
            if (copy.file < firstMade)
                m_gaveToMade.insert(copy.file);
        }
        return true;
    };
    if (mode == kSaveInPlace) {
        if (holder < 0 || copies.front().entry.iteration != entry.iteration)
            return Fail(kDiskOk);
        SimpleDiskController& file = *m_extents[static_cast<size_t>(holder)];
        if (!file.SaveData(entry, buffer, request))
            return Fail(file.GetLastError());
        DropCopies(entry.dataId, copies, static_cast<size_t>(holder));
        return keptIn(static_cast<size_t>(holder));
    }
    // A newer stored record stays, wherever the save would go (a full file
    // included): the save is skipped.
    if (holder >= 0 && SimpleDiskController::KeepsNewerRecord(copies.front().entry, entry, request.mode))
        return !Fail(kDiskOk);
    // The guard is settled on the copy a read finds: a file that holds
    // another copy of the id takes the record over it whatever its iteration.
    DataRequest settled = request;
    settled.mode |= kSaveNoIterationGuard;
    auto saveInto = [&](SimpleDiskController& file) {
        DirEntry copy = entry;
        if (!file.SaveData(copy, buffer, settled))
            return false;
        entry = copy;
        return true;
    };
    // A record the archive holds is replaced where it is. An entry-only
    // change keeps the stored payload, so it cannot move.
    // Only a file without room (or whose growth the disk refused) passes
    // the record on: a read that failed on the way (the old record's pieces,
    // a node) fails the save, never taken for a full file.
    const auto passesOn = [](SimpleDiskController& file) {
        const int32_t rc = file.GetLastError();
        return rc == kDiskErrWrite || rc == kDiskErrExtend;
    };
    if (holder >= 0) {
        SimpleDiskController& file = *m_extents[static_cast<size_t>(holder)];
        if (saveInto(file)) {
            DropCopies(entry.dataId, copies, static_cast<size_t>(holder));
            return keptIn(static_cast<size_t>(holder));
        }
        if (mode == kSaveEntryOnly || !passesOn(file))
            return Fail(file.GetLastError() != kDiskOk ? file.GetLastError() : kDiskErrWrite);
    }
    // Otherwise the first file after it (or from extent 0) that takes the
    // record, else a new extension file. A record only ever moves to a later
    // file: files commit from the last to extent 0, so until the whole move
    // is committed the old copy is the one a reader finds.
    size_t placed = m_extents.size();
    for (size_t i = holder < 0 ? 0 : static_cast<size_t>(holder) + 1; i < m_extents.size(); ++i) {
        if (saveInto(*m_extents[i])) {
            placed = i;
            break;
        }
        if (!passesOn(*m_extents[i]))
            return Fail(
                m_extents[i]->GetLastError() != kDiskOk ? m_extents[i]->GetLastError() : kDiskErrWrite);
    }
    // A request no file takes whatever it holds was refused before: what
    // no file took here needs a new extension file.
    if (placed == m_extents.size() && !AddExtent(entry, buffer, settled))
        return false;
    if (holder < 0)
        return true;
    // The old copies go only once the new one is written, the copy a read
    // finds last; left in place it would hide the new one, so when one
    // cannot be purged the write is taken back.
    for (size_t k = copies.size(); k-- > 0;) {
        if (copies[k].file == placed)
            continue; // replaced by the new copy
        SimpleDiskController& old = *m_extents[copies[k].file];
        if (old.PurgeData(entry.dataId, 0))
            continue;
        const int32_t rc = old.GetLastError() != kDiskOk ? old.GetLastError() : kDiskErrWrite;
        // Best effort: the failure is reported either way.
        (void)m_extents[placed]->PurgeData(entry.dataId, 0);
        return Fail(rc);
    }
    return keptIn(placed);
}

void CompoundDiskController::DropCopies(uint32_t dataId, const std::vector<Copy>& copies, size_t kept)
{
    for (size_t k = copies.size(); k-- > 0;) {
        if (copies[k].file == kept)
            continue;
        // Behind the record a read finds, a copy left here is only a leak;
        // the next opening's first change removes it.
        SimpleDiskController& file = *m_extents[copies[k].file];
        if (!file.PurgeData(dataId, 0))
            LogFailure(
                "CompoundDiskController: record 0x%08lx held twice: the copy in %s could not be removed",
                static_cast<unsigned long>(dataId), file.Name().Data());
    }
}

bool CompoundDiskController::AddExtent(DirEntry& entry, RecordBuffer& buffer, DataRequest& request)
{
    // An extension file gets its name only when it is whole: it is made
    // under a temporary name, takes its stamp ({set GUID, n, n + 1}), the
    // iterations and the record that fits nowhere else, is synced, and is
    // then renamed into place. A crash before the rename leaves a temporary
    // file that the next writable open removes; after it, a file an open
    // takes in (InitializeExtents). A record no new file can hold leaves
    // nothing behind.
    const auto index = static_cast<uint32_t>(m_extents.size());
    const CoreString name = ExtentName(index);
    const CoreString temporary = CoreString::Format("%s%s", name.Data(), kUnfinishedSuffix);
    const CoreWString folder = m_folder.IsEmpty() ? CoreWString(u".") : m_folder;
    const std::string path = CoreString::FromWide(JoinDatPath(folder, name.ToWide().View()).Data()).Data();
    const std::string temporaryPath =
        CoreString::FromWide(JoinDatPath(folder, temporary.ToWide().View()).Data()).Data();

    DiskConParams info;
    (void)GetInfo(info); // always true
    info.flags = kDatOpenCreate | kDatOpenWritable | kDatOpenTemporaryName;
    info.name = temporary;
    info.folder = m_folder;
    info.maximumSize = m_maximumSize;
    int32_t error = kDiskOk;
    bool made = false;
    // Extent 0 is held writable meanwhile: no other opening makes or takes
    // an extension file of this archive, and every removal below checks that
    // the name still holds the file made here.
    platform::UniqueFd madeFile;
    {
        FilePtr maker = NewFile(true);
        ExtentStamp stamp;
        stamp.setGuid = m_setGuid;
        stamp.index = index;
        stamp.count = index + 1;
        made = maker->InitFile(info, &error);
        if (!made) {
            (void)RawFile::ClearTemporaryName(temporaryPath); // a failed creation's; the next does
            return Fail(error != kDiskOk ? error : kDiskErrWrite);
        }
        KeepMadeFile(*maker, madeFile);
        KVXFETTLE_FAILPOINT(JournalFailpoint::ExtensionFileCreated, index);
        made = maker->SetExtentStamp(stamp);
        if (made && m_tracking) {
            maker->EnableIterationTracking();
            made = maker->SetIterations(m_iterations);
        }
        DirEntry copy = entry;
        made = made && maker->SaveData(copy, buffer, request);
        if (made)
            entry = copy;
        error = maker->GetLastError();
        if (!made) {
            maker->Discard();
            RemoveMadeFile(temporaryPath, madeFile);
            return Fail(error != kDiskOk ? error : kDiskErrWrite);
        }
        bool taken = false;
        made = NameMadeFile(*maker, temporaryPath, path, JournalFailpoint::ExtensionFileWritten, index,
            madeFile, error, taken);
        if (taken)
            LogFailure("CompoundDiskController::AddExtent: %s is there already; no extension file is added",
                path.c_str());
    }
    if (!made) {
        // No other file counts it yet: removed, it leaves the archive as it was.
        RemoveMadeFile(path, madeFile);
        return Fail(error != kDiskOk ? error : kDiskErrWrite);
    }

    DiskConParams params = info;
    params.maximumSize = m_maximumSize;
    params.name = name;
    params.identity = 0;
    params.flags = kDatOpenWritable | (m_openFlags & (kDatOpenJournaled | kDatOpenShared));
    params.made = madeFile.Get();
    error = kDiskOk;
    if (!InitializeExtent(params, error)) {
        // No other file counts it yet: removed, it leaves the archive as it was.
        m_extents.pop_back();
        RemoveMadeFile(path, madeFile);
        return Fail(error != kDiskOk ? error : kDiskErrRead);
    }
    platform::FileIdentity identity;
    const bool identified = platform::IdentityOfFile(madeFile.Get(), identity);
    m_madeExtents.push_back({CoreString(path.c_str()), identity, identified});
    SimpleDiskController& added = *m_extents.back();
    if (m_tracking) {
        // What the maker wrote; a file whose record cannot be read back is
        // let go as one whose opening failed (no other file counts it yet).
        if (added.FindIterationRecord() != RecordRead::kRead) {
            const int32_t failed = added.GetLastError() != kDiskOk ? added.GetLastError() : kDiskErrRead;
            added.Discard();
            m_extents.pop_back();
            m_madeExtents.pop_back();
            RemoveMadeFile(path, madeFile);
            return Fail(failed);
        }
        added.EnableIterationTracking();
    }
    KVXFETTLE_FAILPOINT(JournalFailpoint::ExtensionFileAdded, index);
    // The new count goes into every stamp with the next commit. A failure
    // here loses nothing: an open takes in a whole file beyond the count.
    if (!StampExtents(false))
        LogFailure(
            "CompoundDiskController::AddExtent: the extents keep their count; %s follows it", name.Data());
    SetLastError(kDiskOk);
    return true;
}

void CompoundDiskController::RemoveUnfinishedExtents(const CoreWString& folder) const
{
    // Nothing reads or counts these names: what a listing that fails leaves
    // stays until a later opening lists the folder, and the birth of the
    // index clears its own name first.
    std::vector<std::string> found;
    const std::string pattern = std::string(BaseName().View()) + "_aux_*.datx" + kUnfinishedSuffix;
    if (!ListMatchingNames(folder, pattern.c_str(), found))
        LogFailure("CompoundDiskController: the folder of %s cannot be listed for unfinished extension files",
            m_name.Data());
    // Called with extent 0 held writable: no opening is making one now.
    for (const std::string& name : found) {
        const CoreString file = CoreString::FromWide(
            JoinDatPath(folder, CoreString(std::string_view(name)).ToWide().View()).Data());
        (void)RawFile::ClearTemporaryName(file.Data()); // else reported; the index's next birth tries again
    }
}

bool CompoundDiskController::SaveData(DirEntry& entry, RecordBuffer& buffer, DataRequest& request)
{
    // A request every file refuses, for what it asks or for its payload,
    // changes nothing (the set GUID included): it is refused before the
    // change begins.
    if (m_readOnly || entry.dataId == kExtentStampId ||
        SimpleDiskController::RefusesSave(entry, buffer, request, true))
        return Fail(kDiskOk);
    if (m_extents.empty() && !m_overlay)
        return Fail(kDiskErrClose);
    if (m_singleFile) {
        const bool ok = m_extents.front()->SaveData(entry, buffer, request);
        SetLastError(m_extents.front()->GetLastError());
        return ok;
    }
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    if (m_overlay)
        return SaveToOverlay(entry, buffer, request);
    if (!m_guidRenewed && entry.dataId != kVersionStampId) {
        // The first write of an opening renews the set GUID: a save that
        // would write nothing is settled before that.
        bool skipped = false;
        if (!SettleBeforeRenewal(entry, buffer, request, skipped))
            return false;
        if (skipped)
            return !Fail(kDiskOk);
    }
    if (!BeginChange(true) || !SaveToExtents(entry, buffer, request))
        return false;
    SetLastError(kDiskOk);
    return true;
}

bool CompoundDiskController::SettleBeforeRenewal(
    const DirEntry& entry, const RecordBuffer& buffer, const DataRequest& request, bool& skipped)
{
    skipped = false;
    std::vector<Copy> copies;
    int32_t found = kDiskOk;
    if (!FindCopies(entry.dataId, copies, found))
        return Fail(found);
    const uint32_t mode = request.mode & kSaveModeMask;
    const DirEntry* held = copies.empty() ? nullptr : &copies.front().entry;
    if (mode == kSaveInPlace) {
        if (!held || held->iteration != entry.iteration)
            return Fail(kDiskOk);
        // A range past the record fails its write.
        if (SimpleDiskController::PastRecord(*held, buffer, request))
            return Fail(kDiskErrWrite);
        return true;
    }
    if (held && SimpleDiskController::KeepsNewerRecord(*held, entry, request.mode)) {
        skipped = true;
        return true;
    }
    // A save without data stores no record (the directory adds or replaces
    // nothing for it), unless it changes a held record's entry: done, with
    // nothing written.
    if (buffer.bytes.size() < RecordBuffer::kHeadRoom && !(mode == kSaveEntryOnly && held)) {
        skipped = true;
        return true;
    }
    // An ordinary record that no file, nor a new extension file, can hold for
    // its size. An entry-only change of a held record needs no room.
    if (!LivesInOneFile(entry.dataId) || (mode == kSaveEntryOnly && held))
        return true;
    if (!SimpleDiskController::SaveRefusedForSize(entry, buffer, request,
            [&](uint64_t length) { return RefusedForSizeEverywhere(length, entry.dataId); }))
        return true;
    LogFailure("CompoundDiskController::SaveData: record 0x%08lx of %llu bytes fits in no file of %s",
        static_cast<unsigned long>(entry.dataId), static_cast<unsigned long long>(buffer.PayloadLength()),
        m_name.Data());
    return Fail(kDiskErrWrite);
}

bool CompoundDiskController::RefusesSaveOf(
    const DirEntry& entry, const RecordBuffer& buffer, const DataRequest& request)
{
    if (m_singleFile && !m_extents.empty()) {
        const bool refused = m_extents.front()->RefusesSaveOf(entry, buffer, request);
        SetLastError(m_extents.front()->GetLastError());
        return refused;
    }
    const auto refuse = [this](int32_t error) {
        SetLastError(error);
        return true;
    };
    if (m_readOnly || entry.dataId == kExtentStampId ||
        SimpleDiskController::RefusesSave(entry, buffer, request, true))
        return refuse(kDiskOk);
    if (m_extents.empty() && !m_overlay)
        return refuse(kDiskErrClose);
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    const uint32_t mode = request.mode & kSaveModeMask;
    if (m_overlay) {
        // As SaveToOverlay: the guard on what a read serves; an entry-only
        // change of a record the extents hold becomes a fix-up (no room);
        // anything else is the overlay's save.
        DirEntry seen;
        int32_t error = kDiskOk;
        const bool reported = Reported(entry.dataId, seen, error);
        if (error != kDiskOk)
            return refuse(error);
        SetLastError(kDiskOk);
        if (mode != kSaveInPlace && reported &&
            SimpleDiskController::KeepsNewerRecord(seen, entry, request.mode))
            return false;
        if (mode == kSaveEntryOnly && reported)
            return false;
        const bool refused = m_overlay->RefusesSaveOf(entry, buffer, request);
        SetLastError(m_overlay->GetLastError());
        return refused;
    }
    if (entry.dataId == kVersionStampId) {
        // Saved into every extent.
        for (const FilePtr& extent : m_extents) {
            if (extent->RefusesSaveOf(entry, buffer, request))
                return refuse(extent->GetLastError());
        }
        SetLastError(kDiskOk);
        return false;
    }
    bool skipped = false;
    return !SettleBeforeRenewal(entry, buffer, request, skipped);
}

bool CompoundDiskController::RefusedForSizeEverywhere(uint64_t storedLength, uint32_t dataId)
{
    for (const FilePtr& extent : m_extents) {
        if (extent->IsOpen() && !extent->RefusesForSize(storedLength, dataId))
            return false;
    }
    // A new extension file: at best all but its first block free. Past the
    // room kept below the maximum even then, it refuses whatever it holds.
    const uint64_t maximum = m_maximumSize == 0 ? uint64_t{1} << 32 : m_maximumSize;
    if (maximum < uint64_t{m_initialSize} + BlockFile::kReservedRoom ||
        m_initialSize < kDatDataStart + kDatBlockHeaderSize)
        return false;
    DiskConParams info;
    const uint32_t blockSize = !m_extents.empty() && m_extents.front()->GetInfo(info) ? info.blockSize : 0;
    const uint32_t freeBytes = m_initialSize - kDatDataStart - kDatBlockHeaderSize;
    return BlockFile::PlanSpaceForWrite(
               storedLength, dataId, m_maximumSize, m_initialSize, freeBytes, blockSize)
               .error != kDiskOk;
}

bool CompoundDiskController::PurgeData(uint32_t dataId, int32_t maximumIteration)
{
    if (m_readOnly)
        return Fail(kDiskOk);
    if (m_singleFile) {
        if (m_extents.empty())
            return Fail(kDiskErrClose);
        const bool ok = m_extents.front()->PurgeData(dataId, maximumIteration);
        SetLastError(m_extents.front()->GetLastError());
        return ok;
    }
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    if (m_overlay)
        return PurgeWithOverlay(dataId, maximumIteration);
    auto inRange = [&](int32_t iteration) { return maximumIteration == 0 || iteration <= maximumIteration; };
    if (!BeginChange(false))
        return false;
    // A file whose damaged directory cannot tell whether it holds the id
    // fails the purge: a copy there may be left.
    std::vector<Copy> copies;
    int32_t found = kDiskOk;
    if (!FindCopies(dataId, copies, found))
        return Fail(found);
    if (copies.empty())
        return Fail(kDiskOk);
    // The copy a read finds goes when its iteration is in range, and every
    // copy of an ordinary id behind it with it (none may come to light);
    // otherwise the copies behind it go by their own iterations. From the
    // last file to the first, ending at a failure: a failed purge leaves the
    // copy a read finds.
    const bool visible = inRange(copies.front().entry.iteration);
    const bool oneFile = LivesInOneFile(dataId);
    bool purged = false;
    for (size_t k = copies.size(); k-- > 0;) {
        const bool purge = k == 0 ? visible : ((visible && oneFile) || inRange(copies[k].entry.iteration));
        if (!purge)
            continue;
        SimpleDiskController& file = *m_extents[copies[k].file];
        if (!file.PurgeData(dataId, 0))
            return Fail(file.GetLastError() != kDiskOk ? file.GetLastError() : kDiskErrWrite);
        purged = true;
    }
    if (oneFile ? visible : purged)
        return !Fail(kDiskOk);
    return Fail(kDiskOk);
}

bool CompoundDiskController::PurgeWithOverlay(uint32_t dataId, int32_t maximumIteration)
{
    auto inRange = [&](int32_t iteration) { return maximumIteration == 0 || iteration <= maximumIteration; };
    bool overlayCopyPurged = false;
    DirEntry entry;
    int32_t found = kDiskOk;
    if (m_overlay->FindEntry(dataId, entry, &found)) {
        if (inRange(entry.iteration)) {
            if (!m_overlay->PurgeData(dataId, 0))
                return Fail(m_overlay->GetLastError() != kDiskOk ? m_overlay->GetLastError() : kDiskErrWrite);
            overlayCopyPurged = true;
        }
    } else if (found != kDiskOk) {
        return Fail(found);
    }
    bool done = overlayCopyPurged;
    // The fix-up record purged: the map it holds goes with it.
    if (dataId == kFixupRecordId && inRange(kFixupRecordIteration)) {
        done = done || !m_fixups.Entries().empty();
        m_fixups.Clear();
        m_fixupsDirty = false;
    }
    // A mark hides what the extents still hold: once the overlay's copy has
    // gone, whatever the extents' copy's iteration (it would otherwise come
    // back in its place, which no purge without an overlay allows); else
    // only when that copy is in range. A newer copy the overlay keeps stays
    // visible.
    if (!m_overlay->FindEntry(dataId, entry, &found)) {
        DirEntry seen;
        if (found == kDiskOk && Reported(dataId, seen, found) &&
            (overlayCopyPurged || inRange(seen.iteration))) {
            // The mark replaces an entry-only change of the id: left
            // beside it, the record would stay visible.
            m_fixups.Entries()[dataId] = Fixup{Fixup::kDeleted, 0, RecordTime()};
            m_fixupsDirty = true;
            done = true;
        }
        // A damaged directory may still hold a copy that shows.
        if (found != kDiskOk)
            return Fail(found);
    }
    return done ? !Fail(kDiskOk) : Fail(kDiskOk);
}

bool CompoundDiskController::GetMembers(std::vector<DirEntry>& entries, uint32_t unused)
{
    if (m_singleFile) {
        if (m_extents.empty())
            return Fail(kDiskErrClose);
        const bool ok = m_extents.front()->GetMembers(entries, unused);
        SetLastError(m_extents.front()->GetLastError());
        return ok;
    }
    DatLockGuard guard = Lock(DatLockGuard::kShared);
    entries.clear();
    std::set<uint32_t> listed;
    auto take = [&](SimpleDiskController& file, int32_t index) {
        std::vector<DirEntry> own;
        if (!file.GetMembers(own, unused))
            return Fail(file.GetLastError() != kDiskOk ? file.GetLastError() : kDiskErrFailed);
        for (DirEntry& entry : own) {
            if (entry.dataId == kExtentStampId || !listed.insert(entry.dataId).second)
                continue;
            entry.fileIndex = static_cast<uint32_t>(index);
            if (const Fixup* fixup = FindFixup(entry.dataId)) {
                if (fixup->iteration == Fixup::kDeleted)
                    continue;
                if (index >= 0) {
                    entry.iteration = fixup->iteration;
                    entry.format = static_cast<uint16_t>(fixup->format);
                    if (fixup->time != 0)
                        entry.time = fixup->time;
                    entry.fileIndex = static_cast<uint32_t>(kOverlayIndex);
                }
            }
            entries.push_back(entry);
        }
        return true;
    };
    if (m_overlay && !take(*m_overlay, kOverlayIndex))
        return false;
    for (size_t i = 0; i < m_extents.size(); ++i) {
        if (m_extents[i]->IsOpen() && !take(*m_extents[i], static_cast<int32_t>(i)))
            return false;
    }
    std::sort(entries.begin(), entries.end(),
        [](const DirEntry& a, const DirEntry& b) { return a.dataId < b.dataId; });
    SetLastError(kDiskOk);
    return true;
}

bool CompoundDiskController::VerifyIndex()
{
    if (m_singleFile && !m_extents.empty()) {
        const bool ok = m_extents.front()->VerifyIndex();
        SetLastError(m_extents.front()->GetLastError());
        return ok;
    }
    if (!FirstFile())
        return false;
    if (m_overlay && !m_overlay->VerifyIndex())
        return Fail(m_overlay->GetLastError());
    for (const FilePtr& extent : m_extents) {
        if (extent->IsOpen() && !extent->VerifyIndex())
            return Fail(extent->GetLastError());
    }
    return true;
}

// ---- header and stamps ----

uint64_t CompoundDiskController::GetFreeBytes()
{
    uint64_t total = 0;
    for (const FilePtr& extent : m_extents)
        total += extent->GetFreeBytes();
    return total;
}

uint64_t CompoundDiskController::GetFileSize()
{
    uint64_t total = m_overlay ? m_overlay->GetFileSize() : 0;
    for (const FilePtr& extent : m_extents)
        total += extent->GetFileSize();
    return total;
}

bool CompoundDiskController::ExchangeHeaderValue(uint32_t* oldValue, uint32_t newValue)
{
    if (oldValue)
        *oldValue = 0;
    if (m_overlay) {
        const bool ok = m_overlay->ExchangeHeaderValue(oldValue, newValue);
        SetLastError(m_overlay->GetLastError());
        return ok;
    }
    bool ok = true;
    int32_t first = kDiskOk;
    for (size_t i = 0; i < m_extents.size(); ++i) {
        if (!m_extents[i]->ExchangeHeaderValue(i == 0 ? oldValue : nullptr, newValue)) {
            ok = false;
            if (first == kDiskOk)
                first = m_extents[i]->GetLastError();
        }
    }
    SetLastError(first);
    return ok;
}

bool CompoundDiskController::GetHeaderValue(uint32_t* value)
{
    SimpleDiskController* file = FirstFile();
    if (!file) {
        if (value)
            *value = 0;
        return true;
    }
    return file->GetHeaderValue(value);
}

bool CompoundDiskController::SetHeaderStamp(const uint8_t* stamp)
{
    if (m_overlay) {
        const bool ok = m_overlay->SetHeaderStamp(stamp);
        SetLastError(m_overlay->GetLastError());
        return ok;
    }
    bool ok = !m_extents.empty();
    int32_t first = kDiskOk;
    for (const FilePtr& extent : m_extents) {
        if (!extent->SetHeaderStamp(stamp)) {
            ok = false;
            if (first == kDiskOk)
                first = extent->GetLastError();
        }
    }
    SetLastError(first);
    return ok;
}

bool CompoundDiskController::GetHeaderStamp(uint8_t* stamp)
{
    SimpleDiskController* file = FirstFile();
    if (!file) {
        std::memset(stamp, 0, kDatHeaderStampSize);
        return true;
    }
    return file->GetHeaderStamp(stamp);
}

bool CompoundDiskController::GetInfo(DiskConParams& info)
{
    SimpleDiskController* file = FirstFile();
    if (file)
        (void)file->GetInfo(info); // always true
    info.initialSize = m_initialSize;
    return true;
}

bool CompoundDiskController::SetIdentity(DatIdentity identity)
{
    if (m_overlay) {
        const bool ok = m_overlay->SetIdentity(identity);
        SetLastError(m_overlay->GetLastError());
        return ok;
    }
    bool ok = !m_extents.empty();
    int32_t first = kDiskOk;
    for (const FilePtr& extent : m_extents) {
        if (!extent->SetIdentityValue(identity)) {
            ok = false;
            if (first == kDiskOk)
                first = extent->GetLastError();
        }
    }
    SetLastError(first);
    return ok;
}

bool CompoundDiskController::CapIterations(int32_t limit)
{
    if (m_overlay) {
        const bool ok = m_overlay->CapIterations(limit);
        SetLastError(m_overlay->GetLastError());
        return ok;
    }
    for (const FilePtr& extent : m_extents) {
        if (!extent->CapIterations(limit))
            return Fail(extent->GetLastError());
    }
    return !Fail(kDiskOk);
}

bool CompoundDiskController::ReassignIterations(std::span<const IterationIds> iterations)
{
    if (m_overlay) {
        const bool ok = m_overlay->ReassignIterations(iterations);
        SetLastError(m_overlay->GetLastError());
        return ok;
    }
    for (const FilePtr& extent : m_extents) {
        if (!extent->ReassignIterations(iterations))
            return Fail(extent->GetLastError());
    }
    return !Fail(kDiskOk);
}

const ExtentStamp* CompoundDiskController::GetExtentStamp()
{
    SimpleDiskController* file = FirstFile();
    return file ? file->GetExtentStamp() : &m_noStamp;
}

const GUID* CompoundDiskController::GetExtentSetGuid()
{
    return &m_setGuid;
}

uint32_t CompoundDiskController::GetExtentCount()
{
    return static_cast<uint32_t>(m_extents.size());
}

void CompoundDiskController::EnableIterationTracking()
{
}

RecordRead CompoundDiskController::FindVersionStamp()
{
    // The overlay's, else the first file's that has one; a read that fails
    // ends the search (a later file's stamp is an older one).
    std::vector<SimpleDiskController*> files;
    if (m_overlay)
        files.push_back(m_overlay.get());
    for (const FilePtr& extent : m_extents) {
        if (extent->IsOpen())
            files.push_back(extent.get());
    }
    for (SimpleDiskController* file : files) {
        const RecordRead read = file->FindVersionStamp();
        if (read == RecordRead::kRead)
            m_versionStamp = file->GetVersionStamp();
        if (read != RecordRead::kAbsent) {
            SetLastError(file->GetLastError());
            return read;
        }
    }
    SetLastError(kDiskOk);
    return RecordRead::kAbsent;
}

bool CompoundDiskController::WriteVersionStamp()
{
    RecordBuffer buffer;
    if (!EncodeArchiveBody(m_versionStamp, {}, buffer))
        return false;
    // Each file's record, then its copy in memory from the record.
    auto write = [&](SimpleDiskController& file) {
        DirEntry entry;
        entry.dataId = kVersionStampId;
        entry.format = 1;
        buffer.format = 1;
        DataRequest request(kSaveStore);
        if (!file.SaveData(entry, buffer, request))
            return Fail(file.GetLastError());
        return file.ReadVersionStamp();
    };
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    if (m_overlay)
        return write(*m_overlay);
    for (const FilePtr& extent : m_extents) {
        if (!write(*extent))
            return false;
    }
    return !m_extents.empty();
}

// ---- record properties ----

SimpleDiskController* CompoundDiskController::FileFor(uint32_t dataId)
{
    SetLastError(kDiskOk);
    DirEntry entry;
    int32_t error = kDiskOk;
    if (m_overlay && m_overlay->FindEntry(dataId, entry, &error))
        return m_overlay.get();
    const int32_t index = error == kDiskOk ? FindInExtents(dataId, entry, error) : -1;
    SetLastError(error);
    return index < 0 ? nullptr : m_extents[static_cast<size_t>(index)].get();
}

template <typename T>
T CompoundDiskController::Property(uint32_t dataId, T absent, T (SimpleDiskController::*get)(uint32_t))
{
    const Fixup* fixup = m_overlay ? FindFixup(dataId) : nullptr;
    if (fixup && fixup->iteration == Fixup::kDeleted)
        return absent;
    SimpleDiskController* file = FileFor(dataId);
    return file ? (file->*get)(dataId) : absent;
}

int32_t CompoundDiskController::GetDataLength(uint32_t dataId)
{
    return Property(dataId, int32_t{-1}, &SimpleDiskController::GetDataLength);
}

int32_t CompoundDiskController::GetUncompressedLength(uint32_t dataId)
{
    return Property(dataId, int32_t{-1}, &SimpleDiskController::GetUncompressedLength);
}

uint32_t CompoundDiskController::IsDataCompressed(uint32_t dataId)
{
    return Property(dataId, uint32_t{0}, &SimpleDiskController::IsDataCompressed);
}

// An entry-only fix-up answers for the iteration, the format and (when set)
// the time.
uint32_t CompoundDiskController::GetDataTime(uint32_t dataId)
{
    const Fixup* fixup = m_overlay ? FindFixup(dataId) : nullptr;
    if (fixup && fixup->iteration != Fixup::kDeleted && fixup->time != 0)
        return fixup->time;
    return Property(dataId, uint32_t{0}, &SimpleDiskController::GetDataTime);
}

int32_t CompoundDiskController::GetDataIteration(uint32_t dataId)
{
    const Fixup* fixup = m_overlay ? FindFixup(dataId) : nullptr;
    if (fixup && fixup->iteration != Fixup::kDeleted)
        return fixup->iteration;
    return Property(dataId, int32_t{0}, &SimpleDiskController::GetDataIteration);
}

uint32_t CompoundDiskController::GetDataFormat(uint32_t dataId)
{
    const Fixup* fixup = m_overlay ? FindFixup(dataId) : nullptr;
    if (fixup && fixup->iteration != Fixup::kDeleted)
        return fixup->format;
    return Property(dataId, uint32_t{0}, &SimpleDiskController::GetDataFormat);
}

// ---- iterations ----

bool CompoundDiskController::IsOverlayInSync()
{
    if (!m_overlay || !m_tracking)
        return true;
    // Without an overlay iteration record the overlay is in sync; a lookup
    // or read that fails is not taken for its absence.
    IterationSet overlay;
    const RecordRead read = m_overlay->FindOverlayIterations(overlay);
    if (read != RecordRead::kRead)
        return read == RecordRead::kAbsent ? true : Fail(m_overlay->GetLastError());
    for (const FilePtr& extent : m_extents) {
        if (!extent->IsOpen())
            continue;
        DirEntry entry;
        int32_t error = kDiskOk;
        if (!extent->FindEntry(kIterationRecordId, entry, &error)) {
            if (error != kDiskOk)
                return Fail(error);
            continue;
        }
        RecordBuffer buffer;
        DataRequest request(0);
        IterationSet own;
        if (!extent->LoadData(kIterationRecordId, buffer, &entry, request))
            return Fail(extent->GetLastError() != kDiskOk ? extent->GetLastError() : kDiskErrRead);
        if (!DecodeArchiveBody(own, {{kTagIter, entry.format}}, buffer.Payload(), buffer.PayloadLength()))
            return Fail(kDiskErrRead);
        overlay.SortUnique();
        own.SortUnique();
        return overlay.Numbers() == own.Numbers() && overlay.Stamps() == own.Stamps();
    }
    return false;
}

bool CompoundDiskController::RecordIteration(int32_t iteration, const uint64_t* value)
{
    if (!m_tracking)
        return false;
    DatLockGuard guard = Lock(DatLockGuard::kExclusive);
    if (m_overlay)
        return m_overlay->AddIteration(iteration, value);
    const uint64_t stamp = value ? *value : IterationSet::kNoStamp;
    if (!m_iterations.Holds(iteration, stamp))
        m_iterations.AddIteration(iteration, stamp);
    for (const FilePtr& extent : m_extents) {
        if (!extent->AddIteration(iteration, value))
            return Fail(extent->GetLastError());
    }
    return true;
}

int32_t CompoundDiskController::GetDataExtent(uint32_t dataId)
{
    DirEntry entry;
    if (!GetEntry(dataId, entry))
        return -1;
    return static_cast<int32_t>(entry.fileIndex);
}

SimpleDiskController* CompoundDiskController::GetController(int32_t index)
{
    if (index == kOverlayIndex)
        return m_overlay.get();
    if (index < 0 || static_cast<size_t>(index) >= m_extents.size())
        return nullptr;
    return m_extents[static_cast<size_t>(index)].get();
}

} // namespace kvxfettle
