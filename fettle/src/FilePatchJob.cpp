/*
 * Runs a queue of patch entries through download, decryption and installation. Work checks every
 * name, holds the folders and queues one download per entry, then drives a state machine: NextFile
 * takes the front entry and its start state, DownloadFile waits for or makes the copy and checks
 * its MD5, DecryptFile decrypts and inflates a forward copy into the temp folder, ApplyFile
 * installs it with a backup, and EndFile moves on or stops. The per-file members set by NextFile
 * and SetCurrentFile (paths, operation, source, destination) are shared by every state and by
 * ReportError. Patch cache records follow each copy as it moves and are saved on a timer; Revert
 * undoes applied files through the kept backups, and EndReport hands the results to the owner.
 */
#include "FilePatchJob.h"

#include "FettleKillPoint.h"
#include "FettleLog.h"
#include "FettleProgress.h"
#include "HeldCopy.h"
#include "PatchPaths.h"
#include "WorkingFiles.h"

#include "fettle/IFettleAsyncResultSink.h"

#include "corelib/CopyWithBackup.h"
#include "corelib/FileInfo.h"
#include "corelib/HexText.h"
#include "corelib/PathFunctions.h"

#include <online/CHashContext.h>
#include <online/CZlibStream.h>
#include <platform/Win32Error.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// decryptCopyFd reads the source in pieces of at most this many bytes, so the memory one copy
// needs stays bounded whatever the file size.
constexpr uint32_t kPiece = 0x40000;
// m_operation holds one of these; ReportError passes it to the sink as the PatchOperation of a
// failure, with m_source and m_destination naming the paths that step acted on.
constexpr uint32_t kOpNone = 0;
constexpr uint32_t kOpDownload = 1;
constexpr uint32_t kOpDecrypt = 2;
constexpr uint32_t kOpDelete = 3;
constexpr uint32_t kOpApply = 4;
// The MD5 of no bytes.
constexpr const char16_t* kEmptyDigest = u"D41D8CD98F00B204E9800998ECF8427E";

// Seconds on the steady clock, used only as differences for the cache save interval, so a change
// of the wall clock cannot make saving early or late.
double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The item name of an entry: its name as it is, or prefixed with applylast/ when it is installed
// last, e.g. bin/x becomes applylast/bin/x. It names the download and the working copy that
// RemoveWorkingCopy removes.
CoreWString ApplyLastName(const PatchListEntry& entry)
{
    if (!entry.applyLast)
        return entry.name;
    CoreWString name(u"applylast/");
    name.AppendString(entry.name);
    return name;
}

// Maps an errno through the platform's Win32 table into the 0x8007xxxx form; a mapping of 0 gives
// E_FAIL instead of a bare 0x80070000.
HRESULT FromErrno(int error)
{
    const uint32_t code = platform::Win32ErrorFromErrno(error);
    return code == 0 ? E_FAIL : static_cast<HRESULT>(0x80070000u | code);
}

// umask can only be read by setting it, so a temporary mask of 022 is set and the old one put back
// at once.
mode_t CurrentUmask()
{
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// The permission bits a new copy gets: those of the file it replaces (read,
// write, execute only), else 0755 for an ELF file or a script, 0644 for
// anything else, both less the umask. In an elevated run the copy becomes
// the installation owner's before it is installed.
HRESULT SetReplacementMode(const HeldFolders& folders, const CoreWString& copy, const CoreWString& installed)
{
    // The copy is opened through the held folders; every check and change below acts on this
    // descriptor, not on the name.
    int fd = -1;
    const HRESULT opened = OpenWorkingFile(folders, copy, fd);
    if (FAILED(opened))
        return opened;
    // UniqueFd closes the descriptor on every return below, including the failing ones.
    const platform::UniqueFd file(fd);
    struct stat old { };
    mode_t mode;
    // The installed file's own bits: a link there is replaced, not followed.
    if (folders.Look(installed, old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 0777;
    } else {
        // With no regular installed file to copy bits from, the first four bytes decide. pread at
        // offset 0 leaves the file position alone and is retried on EINTR; a file of two or three
        // bytes can still be a script but never ELF.
        unsigned char head[4] = {};
        ssize_t got = 0;
        do {
            got = pread(file.Get(), head, sizeof head, 0);
        } while (got < 0 && errno == EINTR);
        const bool elf = got == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
        const bool script = got >= 2 && head[0] == '#' && head[1] == '!';
        // Example: with umask 022 an ELF file or script gets 0755 and anything else 0644; with
        // umask 077 they get 0700 and 0600.
        mode = static_cast<mode_t>((elf || script) ? 0755 : 0644) & ~CurrentUmask();
    }
    // fchmod works on the open descriptor, so the mode lands on the file that was checked even if
    // its name changes meanwhile.
    if (fchmod(file.Get(), mode) != 0)
        return FromErrno(errno);
    // GiveToOwner returns an errno-style code, 0 meaning success.
    if (const int error = folders.GiveToOwner(file.Get()); error != 0)
        return FromErrno(error);
    return S_OK;
}

// Sends the two halves of applying a file as backup and apply status.
class CopyStatus final : public ICopyObserver {
public:
    // Each callback first switches the phase, then reports m_bytes of m_bytes, so the sink shows
    // that phase complete as soon as it begins.
    CopyStatus(FettleSinkProxy* proxy, uint32_t bytes) : m_proxy(proxy), m_bytes(bytes) { }
    void OnBackup(const char16_t*, const char16_t*) override
    {
        m_proxy->OnBackupPhase();
        m_proxy->OnCopyProgress(m_bytes, m_bytes);
    }
    void OnCopy(const char16_t*, const char16_t*) override
    {
        m_proxy->OnApplyPhase();
        m_proxy->OnCopyProgress(m_bytes, m_bytes);
    }

private:
    FettleSinkProxy* m_proxy;
    uint32_t m_bytes;
};

} // namespace

// A file counts as in use only when an exclusive non-blocking flock fails with EWOULDBLOCK, giving
// kSharingViolation. A path that cannot be opened (missing, a link, no access) and any other flock
// error give S_OK, leaving the install step to meet the problem; a lock that was taken is released
// at once.
HRESULT ProbeFileInUse(const HeldFolders& folders, const CoreWString& path)
{
    // A link is replaced, not followed: what it leads to is not in use here.
    const int fd = folders.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return S_OK;
    HRESULT result = S_OK;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        result = (errno == EWOULDBLOCK) ? CFilePatchJob::kSharingViolation : S_OK;
    else
        (void)flock(fd, LOCK_UN);
    close(fd);
    return result;
}

namespace {

// Where decryptCopyFile's output goes: the destination file, the MD5 of what
// was written and the count against the limit.
class DecryptOutput final : public IZlibOutput {
public:
    // Wraps the destination FILE, the optional hash and the byte limit; both the plain copy and
    // the inflater push every output byte through OnOutput.
    DecryptOutput(FILE* file, uint64_t limit, CHashContext* hash) : m_file(file), m_limit(limit), m_hash(hash)
    {
    }

    // A write that would pass the limit is refused before any of it is written. Example: limit
    // 100, 90 written, size 20 leaves room for 10, so kOutputTooLarge; the min keeps the
    // subtraction from wrapping once written reaches the limit.
    HRESULT OnOutput(const uint8_t* data, uint32_t size) override
    {
        if (size > m_limit - std::min(m_written, m_limit))
            return CFilePatchJob::kOutputTooLarge;
        // A short fwrite that leaves errno at 0 is reported as EIO rather than as a mapping of 0.
        if (std::fwrite(data, 1, size, m_file) != size)
            return FromErrno(errno ? errno : EIO);
        // The hash sees exactly the bytes that reached the file, so the digest is of the output,
        // not of the encrypted or compressed input.
        if (m_hash && !m_hash->Update(data, size))
            return E_OUTOFMEMORY;
        m_written += size;
        return S_OK;
    }

private:
    FILE* m_file;
    uint64_t m_limit;
    CHashContext* m_hash;
    uint64_t m_written = 0;
};

} // namespace

// Opens the source, creates the destination and hands both descriptors to decryptCopyFd, which
// owns them from its first line. An existing destination is unlinked first so O_CREAT with O_EXCL
// can make it fresh; an unlink failure other than ENOENT stops the copy. The mode 0666 is reduced
// by the umask.
HRESULT decryptCopyFile(const CoreWString& source, const CoreWString& destination, CCipherContext* cipher,
    bool inflate, IFettleDecryptProgress* observer, uint64_t outputLimit, CoreWString* outputDigest)
{
    // The digest is cleared first, so a failing call never leaves an earlier digest behind.
    if (outputDigest)
        outputDigest->Empty();
    // Neither end is followed through a link: the source is opened with
    // O_NOFOLLOW, the destination made fresh.
    platform::UniqueFd in(open(NarrowPath(source).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.Get() < 0)
        return FromErrno(errno);
    const std::string target = NarrowPath(destination);
    if (unlink(target.c_str()) != 0 && errno != ENOENT)
        return FromErrno(errno);
    platform::UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.Get() < 0)
        return FromErrno(errno);
    // Release gives up ownership here because decryptCopyFd wraps both descriptors in its own
    // UniqueFd and closes them on every path.
    return decryptCopyFd(in.Release(), out.Release(), cipher, inflate, observer, outputLimit, outputDigest);
}

// Copies sourceFd to destinationFd piece by piece, decrypting with cipher when one is given and
// inflating when inflate is set, all output going through DecryptOutput so the limit and the MD5
// apply to what lands in the file. Both descriptors are taken over whatever the outcome; progress
// goes to observer after each piece.
HRESULT decryptCopyFd(int sourceFd, int destinationFd, CCipherContext* cipher, bool inflate,
    IFettleDecryptProgress* observer, uint64_t outputLimit, CoreWString* outputDigest)
{
    platform::UniqueFd sourceOwner(sourceFd);
    platform::UniqueFd destinationOwner(destinationFd);
    if (outputDigest)
        outputDigest->Empty();
    // A cipher with no key, or an empty one, is refused before any byte is read.
    if (cipher) {
        CBuffer key;
        if (!cipher->GetKey(key, false) || key.Size() == 0)
            return E_FAIL;
    }
    struct FileCloser {
        void operator()(FILE* f) const { fclose(f); }
    };
    if (sourceOwner.Get() < 0 || destinationOwner.Get() < 0)
        return E_INVALIDARG;
    {
        // The source may have been opened O_NONBLOCK; stdio reads expect blocking reads, so the
        // flag is cleared. A failing F_GETFL leaves the flags as they are.
        const int flags = fcntl(sourceOwner.Get(), F_GETFL);
        if (flags >= 0)
            (void)fcntl(sourceOwner.Get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    // Once fdopen succeeds the FILE owns the descriptor and fclose closes it, so the UniqueFd lets
    // go to avoid a second close; if fdopen fails the UniqueFd still closes it.
    std::unique_ptr<FILE, FileCloser> in(fdopen(sourceOwner.Get(), "rb"));
    if (in)
        (void)sourceOwner.Release();
    if (!in)
        return FromErrno(errno);
    struct stat info { };
    if (fstat(fileno(in.get()), &info) != 0)
        return FromErrno(errno);
    // Only a regular file has a size the loop can count up to; a pipe, device or folder is
    // refused.
    if (!S_ISREG(info.st_mode))
        return E_INVALIDARG;
    const uint64_t total = static_cast<uint64_t>(info.st_size);
    std::unique_ptr<FILE, FileCloser> out(fdopen(destinationOwner.Get(), "wb"));
    if (!out)
        return FromErrno(errno);
    (void)destinationOwner.Release();
    // The hash exists only when a digest is asked for; DecryptOutput skips hashing on a null
    // context.
    CountedPtr<CHashContext> hash;
    if (outputDigest) {
        hash = newHashContext();
        if (!hash)
            return E_OUTOFMEMORY;
    }
    DecryptOutput output(out.get(), outputLimit, hash.Get());
    std::unique_ptr<CZlibStream> inflater;
    if (inflate)
        inflater = std::make_unique<CZlibStream>(CZlibStream::kModeInflate);
    // Restart sets the cipher to the start of a stream before the first piece is decrypted.
    if (cipher && !cipher->Restart())
        return E_FAIL;

    // The loop runs at least once, so an empty source still reaches the inflater's Finish and
    // reports progress 0 of 0.
    uint64_t done = 0;
    CBuffer piece;
    do {
        // Example with a 16-byte block: a total of 0x40008 bytes would leave a tail of 8 after the
        // first piece, which is within one block, so that piece grows to all 0x40008 bytes; with
        // 0x40020 the tail of 32 stays a second piece.
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kPiece, total - done));
        // The last piece must hold more than its pad: a tail of one cipher
        // block or less joins this piece.
        if (cipher && total - done - want <= cipher->BlockSize())
            want = static_cast<uint32_t>(total - done);
        if (!piece.Resize(want, CBuffer::kResizeAllowShrink))
            return E_OUTOFMEMORY;
        // A short read is EIO when the stream reports an error, and E_FAIL when end of file came
        // before the size fstat gave.
        if (want != 0 && fread(piece.Data(), 1, want, in.get()) != want)
            return ferror(in.get()) ? FromErrno(EIO) : E_FAIL;
        done += want;
        // last tells Decrypt that this is the final piece of the stream and triggers the
        // inflater's Finish below.
        const bool last = done == total;
        if (cipher && want != 0 && !cipher->Decrypt(last, piece, nullptr))
            return E_FAIL;
        HRESULT written = S_OK;
        if (inflater) {
            // What comes out goes to the file in pieces as it comes, so a
            // copy that expands far beyond its size stops at the limit
            // without ever being held in memory.
            if (piece.Size() != 0)
                written = inflater->Write(piece.Data(), piece.Size(), output);
            // A stream cut short is E_FAIL, as is a damaged one.
            if (SUCCEEDED(written) && last) {
                const HRESULT finished = inflater->Finish(output);
                // A failing code from Finish passes through unchanged, and any success code other
                // than S_OK is folded into E_FAIL.
                written = FAILED(finished) ? finished : (finished == S_OK ? S_OK : E_FAIL);
            }
        } else if (piece.Size() != 0) {
            written = output.OnOutput(piece.Data(), piece.Size());
        }
        if (FAILED(written))
            return written;
        // Both numbers are clamped to UINT32_MAX, so for a file larger than that the progress sits
        // at full.
        if (observer)
            observer->OnDecryptProgress(static_cast<uint32_t>(std::min<uint64_t>(done, UINT32_MAX)),
                static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)));
    } while (done < total);
    // The FILE is flushed and closed here rather than by the deleter, so an error on the last
    // write or on close is returned instead of lost.
    if (fflush(out.get()) != 0)
        return FromErrno(errno);
    FILE* raw = out.release();
    if (fclose(raw) != 0)
        return FromErrno(errno);
    // The digest is taken only after a successful close and returned as hex text widened to a
    // CoreWString.
    if (outputDigest) {
        CBuffer digest;
        if (!hash->GetDigest(digest))
            return E_OUTOFMEMORY;
        *outputDigest = BufferToHex(digest).ToWide(kCodePageUtf8);
    }
    return S_OK;
}

// Start states shorter than the entry list are padded with kDownloadFile, so an entry without one
// starts from its download. The cache timer starts now, and StartThread is called only after the
// queues and timer are set.
CFilePatchJob::CFilePatchJob(IPatchJobOwner* owner, const PatchSettings& settings,
    const PatchEntryQueue& entries, const StartStateList& startStates)
    : CPatchJob(owner, settings), m_entries(entries), m_startStates(startStates)
{
    m_startStates.resize(m_entries.size(), kDownloadFile);
    m_cacheSaved = SteadySeconds();
    StartThread();
}

// StopAndDrain runs in this class's destructor, while the members Work uses still exist.
CFilePatchJob::~CFilePatchJob()
{
    StopAndDrain();
}

// Refuses the whole job if any name is not a safe relative path, before anything touches disk. It
// then holds the folders, queues downloads and runs entries through the state machine until a
// state returns 0. A failure that only skipped a file becomes the job result at the end when
// nothing else failed, and the cache is flushed last.
void CFilePatchJob::Work()
{
    if (m_entries.empty())
        return;
    // Every name is checked again before anything is written or deleted.
    for (const PatchListEntry& entry : m_entries) {
        if (!IsSafeRelativePath(entry.name)) {
            FettleLog(kFettleLogFailure, "Refusing the patch entry <%ls>: not a safe relative path.",
                entry.name.Data());
            SetResult(E_INVALIDARG);
            return;
        }
    }
    if (const HRESULT held = HoldFolders(); FAILED(held)) {
        SetResult(held);
        return;
    }
    // Each entry waits for its own download (key 0: none).
    m_downloadKeys.assign(m_entries.size(), 0);
    // Deletions, entries resuming at decrypt or apply, and empty files (size and download size
    // both 0) get no download and keep key 0; DownloadFile makes empty files itself.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const PatchListEntry& entry = m_entries[i];
        if (m_startStates[i] != kDownloadFile || entry.IsDeletion() ||
            (entry.size == 0 && entry.downloadSize == 0))
            continue;
        if (!DigestsEqual(entry.downloadDigest, entry.targetDigest))
            FettleLog(kFettleLogFailure,
                "Warning: <%ls> has a download digest that differs from its target digest; it will be "
                "patched "
                "again at every check.",
                entry.name.Data());
        // A forward-digest entry downloads into the forward folder to be decrypted later, any
        // other into the temp folder. The server path is folder/targetDigest/name, e.g. folder f,
        // digest D and name bin/x give f/D/bin/x.
        const CoreWString& folder =
            entry.forwardDigest.IsEmpty() ? m_settings.tempFolder : m_settings.forwardFolder;
        CoreWString serverPath = entry.folder;
        serverPath.Append(u"/", 1);
        serverPath.AppendString(entry.targetDigest);
        serverPath.Append(u"/", 1);
        serverPath.AppendString(entry.name);
        m_downloadKeys[i] = AddDownload(ApplyLastName(entry), serverPath, folder,
            PatchEntryPath(folder, entry.applyLast, entry.name), entry.DownloadBytes(), entry.DownloadBound(),
            true);
    }
    // Downloads are started once, after all are added; each entry later waits on its own key.
    StartDownloads();
    // Each state returns the next one; EndFile returns kNextFile while entries remain and nothing
    // failed, else 0. An unknown state goes to EndFile.
    uint32_t state = kNextFile;
    while (state != 0) {
        switch (state) {
        case kNextFile: state = NextFile(); break;
        case kDownloadFile: state = DownloadFile(); break;
        case kDecryptFile: state = DecryptFile(); break;
        case kApplyFile: state = ApplyFile(); break;
        default: state = EndFile(); break;
        }
    }
    if (SUCCEEDED(GetResult()) && FAILED(m_deferredFailure))
        SetResult(m_deferredFailure);
    FlushCache();
}

// Works out every path of the entry once: the installed path never uses the applylast prefix,
// while the forward, temp and backup paths do when applyLast is set.
void CFilePatchJob::SetCurrentFile(const PatchListEntry& entry)
{
    m_current = entry;
    m_currentName = entry.name;
    m_itemName = ApplyLastName(entry);
    m_installedPath = PatchEntryPath(m_settings.applicationFolder, false, entry.name);
    m_forwardPath = PatchEntryPath(m_settings.forwardFolder, entry.applyLast, entry.name);
    m_tempPath = PatchEntryPath(m_settings.tempFolder, entry.applyLast, entry.name);
    m_backupPath = PatchEntryPath(m_settings.backupFolder, entry.applyLast, entry.name);
    m_currentSize = entry.size;
}

// A null file name is passed when no current name is set; the operation, source and destination
// are those left by the last step that set them.
void CFilePatchJob::ReportError(HRESULT code)
{
    m_proxy->OnError(code, static_cast<PatchOperation>(m_operation),
        m_currentName.IsEmpty() ? nullptr : m_currentName.Data(), m_source.Data(), m_destination.Data());
}

// Marks the cache changed but writes it at most once per kCacheSaveSeconds, so per-file updates do
// not save it every time; FlushCache at the end of Work writes what is left.
void CFilePatchJob::SaveCache()
{
    m_cacheChanged = true;
    if (SteadySeconds() - m_cacheSaved >= kCacheSaveSeconds)
        FlushCache();
}

// Saves when this job changed records or the cache reports changes of its own; the timer restarts
// even when Save fails.
void CFilePatchJob::FlushCache()
{
    if (!m_cacheChanged && !m_settings.patchCache.IsChanged())
        return;
    // A failure is logged by Save; the next check hashes what is missing.
    (void)m_settings.patchCache.Save();
    m_cacheChanged = false;
    m_cacheSaved = SteadySeconds();
}

// Records are keyed by FileInfo(path).GetPath(), the same key Record, ApplyFile and Revert use, so
// the same file always reaches the same record.
void CFilePatchJob::DropRecord(const CoreWString& path)
{
    m_settings.patchCache.GetRecords().erase(FileInfo(path).GetPath());
}

// Pairs the digest with the size and times of the file as it is now, taken by statx on a
// descriptor opened without following a link. A file that cannot be opened or stat'ed, or is not
// regular, loses its record instead. Birth time is used when statx reports it, else ctime.
void CFilePatchJob::Record(const CoreWString& path, const CoreWString& digest)
{
    // The file as its held folder reaches it, never through a link.
    const platform::UniqueFd file(m_settings.folders->Open(path, O_PATH | O_NOFOLLOW));
    struct statx info { };
    if (file.Get() < 0 ||
        statx(file.Get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
            &info) != 0 ||
        !S_ISREG(info.stx_mode)) {
        DropRecord(path);
        return;
    }
    PatchCache::Record record;
    record.digest = digest.ToNarrow(kCodePageUtf8);
    record.size = static_cast<uint32_t>(info.stx_size);
    record.lastWriteTime = PatchCache::FileTimeOf(info.stx_mtime);
    record.creationTime =
        PatchCache::FileTimeOf((info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime);
    m_settings.patchCache.GetRecords()[FileInfo(path).GetPath()] = record;
}

// Removes root/itemName through RemoveAndPrune under the working-folder lock; the name is checked
// again first, so no removal is built from a path that leaves root.
HRESULT CFilePatchJob::RemoveWorkingCopy(const CoreWString& itemName, const CoreWString& root)
{
    if (!IsSafeRelativePath(itemName))
        return E_INVALIDARG;
    std::unique_lock<std::mutex> folders = LockWorkingFolders();
    return RemoveAndPrune(*m_settings.folders, PatchEntryPath(root, false, itemName));
}

// Takes the front entry with its start state and download key and resets the per-file error
// context. An entry resuming past its download reports an empty begin and complete, so the sink
// sees the same events for every file. Any start state other than download, decrypt or apply ends
// the file at once.
uint32_t CFilePatchJob::NextFile()
{
    m_operation = kOpNone;
    m_source = CoreWString();
    m_destination = CoreWString();
    m_fileResult = S_OK;
    SetCurrentFile(m_entries.front());
    m_startState = m_startStates.front();
    m_downloadKey = m_downloadKeys.front();
    m_entries.pop_front();
    m_startStates.erase(m_startStates.begin());
    m_downloadKeys.pop_front();
    ++m_counter;
    m_proxy->BeginFile(m_counter, m_currentName);
    if (IsAborted())
        return kEndFile;
    FettleLog(kFettleLogInfo, "Processing file patch #%d: <%ls>", static_cast<int>(m_counter),
        m_currentName.Data());
    if (m_startState != kDownloadFile) {
        m_proxy->OnPatchBegin(m_currentName.Data(), m_counter, 0);
        m_proxy->OnDownloadComplete(S_OK, m_currentName.Data(), m_counter, 0);
    }
    struct stat info { };
    if (m_startState == kApplyFile && !m_current.forwardDigest.IsEmpty() &&
        m_settings.folders->Look(m_forwardPath, info) == 0) {
        // The decrypted copy waits in the temp folder (an earlier run ended
        // before it removed the forward copy): the forward copy is spent.
        if (SUCCEEDED(RemoveWorkingCopy(m_itemName, m_settings.forwardFolder))) {
            // The record goes only when the removal succeeded; otherwise copy and record both
            // stay.
            DropRecord(m_forwardPath);
            SaveCache();
        }
    }
    if (m_startState != kDownloadFile && m_startState != kDecryptFile && m_startState != kApplyFile)
        return kEndFile;
    return m_startState;
}

// A deletion downloads nothing: a stale temp copy at its name is removed and the entry moves to
// kDecryptFile. Otherwise the entry waits for its download, or an empty file is made when both
// sizes are 0, and the digest is compared with the forward digest for forward entries and the
// download digest for the rest.
uint32_t CFilePatchJob::DownloadFile()
{
    m_operation = kOpDownload;
    m_destination = CoreWString();
    if (m_current.IsDeletion()) {
        FettleLog(kFettleLogInfo, "File is marked for deletion");
        m_proxy->OnPatchBegin(m_currentName.Data(), m_counter, 0);
        m_proxy->OnDownloadComplete(S_OK, m_currentName.Data(), m_counter, 0);
        m_operation = kOpDelete;
        m_source = m_tempPath;
        struct stat temp { };
        if (m_settings.folders->Look(m_tempPath, temp) == 0) {
            HRESULT cleaned = RemoveWorkingCopy(m_itemName, m_settings.tempFolder);
            // A folder in its place is not a stale copy that went away.
            if (SUCCEEDED(cleaned) && m_settings.folders->Look(m_tempPath, temp) == 0)
                cleaned = S_ISDIR(temp.st_mode) ? static_cast<HRESULT>(0x80070000u | 145u) : E_FAIL;
            // This failure skips the file without stopping the job: the first such failure is kept
            // in m_deferredFailure and becomes the job result when Work ends.
            if (FAILED(cleaned)) {
                FettleLog(kFettleLogFailure,
                    "Failed to clean the patch path for a file to be deleted. Error is %d",
                    static_cast<int>(cleaned));
                ReportError(cleaned);
                FettleLog(kFettleLogInfo, "File has already been deleted");
                if (SUCCEEDED(m_deferredFailure))
                    m_deferredFailure = cleaned;
                return kEndFile;
            }
        }
        return kDecryptFile;
    }
    const bool forward = !m_current.forwardDigest.IsEmpty();
    const CoreWString& root = forward ? m_settings.forwardFolder : m_settings.tempFolder;
    m_destination = forward ? m_forwardPath : m_tempPath;
    const CoreWString& expected = forward ? m_current.forwardDigest : m_current.downloadDigest;
    HRESULT result = S_OK;
    CoreWString relativePath;
    CoreWString digest;
    if (m_current.size == 0 && m_current.downloadSize == 0) {
        // An empty file is made at its own destination, not downloaded.
        m_proxy->OnPatchBegin(m_currentName.Data(), m_counter, 0);
        result = MakeWorkingFolders(*m_settings.folders, m_destination);
        int fd = -1;
        if (SUCCEEDED(result))
            result = CreateFreshFile(*m_settings.folders, m_destination, fd);
        // A close failure on the new empty file replaces the result.
        if (fd >= 0 && close(fd) != 0)
            result = FromErrno(errno);
        // The empty file's digest is the known MD5 of no bytes, not computed from the file.
        digest = CoreWString(kEmptyDigest);
    } else {
        // With no file servers the sink hears E_UNEXPECTED, yet the wait below still runs and its
        // result decides what happens.
        if (!HasFileServers()) {
            FettleLog(kFettleLogFailure, "No file servers found.");
            m_proxy->OnDownloadComplete(E_UNEXPECTED, m_currentName.Data(), m_counter, m_currentSize);
        }
        result = WaitForDownload(m_downloadKey, relativePath, m_current.DownloadBytes(), &digest);
    }
    // A failed download removes the working copy and its record and sets the job result, which
    // ends the queue at EndFile.
    if (FAILED(result)) {
        FettleLog(kFettleLogFailure, "Could not download url <%ls> to file <%ls>: error 0x%08x",
            relativePath.Data(), m_destination.Data(), static_cast<uint32_t>(result));
        DropRecord(m_destination);
        (void)RemoveWorkingCopy(m_itemName, root);
        SaveCache();
        m_proxy->OnDownloadComplete(result, m_currentName.Data(), m_counter, m_currentSize);
        SetResult(result);
        return kEndFile;
    }
    m_proxy->OnDownloadComplete(S_OK, m_currentName.Data(), m_counter, m_currentSize);
    if (DigestsEqual(digest, expected)) {
        // A copy that will be installed as it is goes to disk first.
        if (!forward)
            result = SyncWorkingFile(*m_settings.folders, m_destination);
        // A copy that failed to sync is removed instead of recorded, and the failing result stops
        // the file below.
        if (SUCCEEDED(result)) {
            Record(m_destination, digest);
        } else {
            DropRecord(m_destination);
            (void)RemoveWorkingCopy(m_itemName, root);
        }
        SaveCache();
    } else {
        DropRecord(m_destination);
        (void)RemoveWorkingCopy(m_itemName, root);
        SaveCache();
        FettleLog(0,
            "Hash of %ls did not match the patch list. GetFileHash returned %ls, but hashvalue is %ls. "
            "Downloaded "
            "from %ls.",
            m_destination.Data(), digest.Data(), expected.Data(), relativePath.Data());
        // kHashMismatch fails the file and the job once the abort check below has passed; the
        // mismatching copy is already removed.
        result = kHashMismatch;
    }
    // An abort ends the file here without reporting this file's own error.
    if (IsAborted())
        return kEndFile;
    if (FAILED(result)) {
        ReportError(result);
        FettleLog(kFettleLogFailure, "Could not download url <%ls> to file <%ls>: error 0x%08x",
            relativePath.Data(), m_destination.Data(), static_cast<uint32_t>(result));
        SetResult(result);
        return kEndFile;
    }
    return kDecryptFile;
}

// Entries without a key, and every entry in forward mode, go straight to apply. Otherwise the
// forward copy is copied into a fresh temp copy, decrypted unless the key text is NOKEY, and its
// MD5 must equal the download digest. On success the temp copy is synced and recorded, and the
// forward copy loses its record and is removed.
uint32_t CFilePatchJob::DecryptFile()
{
    if (m_current.keyText.IsEmpty() || m_settings.forwardMode)
        return kApplyFile;
    m_operation = kOpDecrypt;
    m_source = m_forwardPath;
    m_destination = m_tempPath;
    HRESULT result = MakeWorkingFolders(*m_settings.folders, m_tempPath);
    if (FAILED(result)) {
        FettleLog(kFettleLogFailure, "%s file: %ls error: %d", "Trying to create a directory",
            m_tempPath.Data(), static_cast<int>(result));
        ReportError(result);
        if (SUCCEEDED(m_deferredFailure))
            m_deferredFailure = result;
        return kEndFile;
    }
    const bool empty = m_current.size == 0 && m_current.downloadSize == 0;
    // Inflating happens only when the download is smaller than the file, e.g. size 1000 with
    // download size 400 inflates, while a download size of 0 or 1000 is copied as it is.
    const bool inflate = !empty && m_current.downloadSize != 0 && m_current.downloadSize < m_current.size;
    FettleLog(kFettleLogInfo, "Decrypting <%ls> to <%ls>", m_source.Data(), m_destination.Data());
    CountedPtr<CCipherContext> cipher;
    const bool plain = std::string_view(m_current.keyText.Data()) == "NOKEY";
    if (!plain)
        cipher = createPatchDecryptor(m_current.keyText);
    CoreWString digest;
    if (!plain && !cipher) {
        result = kDecryptFailed; // a key that gives no cipher never means "copy as is"
    } else {
        int source = -1;
        result = OpenWorkingFile(*m_settings.folders, m_forwardPath, source);
        platform::UniqueFd sourceOwner(source);
        if (FAILED(result))
            FettleLog(kFettleLogFailure,
                "Refusing to decrypt <%ls>: it is missing, a symbolic link or behind one.",
                m_forwardPath.Data());
        int destination = -1;
        if (SUCCEEDED(result))
            result = CreateFreshFile(*m_settings.folders, m_tempPath, destination);
        // An empty forward copy is copied as it is.
        if (SUCCEEDED(result))
            result = decryptCopyFd(sourceOwner.Release(), destination, empty ? nullptr : cipher.Get(),
                inflate, m_proxy.Get(), m_current.size, &digest);
        // The output limit is the entry's declared size, so a copy that expands past it fails with
        // kOutputTooLarge, logged here before it becomes kDecryptFailed.
        if (result == kOutputTooLarge)
            FettleLog(kFettleLogFailure, "<%ls> expands past its declared size of %u bytes.",
                m_forwardPath.Data(), m_current.size);
        if (FAILED(result))
            result = kDecryptFailed;
    }
    // A decrypted copy that may not be installed goes, and the file fails.
    const auto discardCopy = [this](HRESULT failure) {
        DropRecord(m_tempPath);
        (void)RemoveWorkingCopy(m_itemName, m_settings.tempFolder);
        SaveCache();
        ReportError(failure);
        SetResult(failure);
        return kEndFile;
    };
    if (SUCCEEDED(result) && !DigestsEqual(digest, m_current.downloadDigest)) {
        // The decrypted copy must be the file the list names.
        FettleLog(0,
            "Hash of %ls did not match the patch list. GetFileHash returned %ls, but hashvalue is %ls. "
            "Decrypted from %ls.",
            m_tempPath.Data(), digest.Data(), m_current.downloadDigest.Data(), m_forwardPath.Data());
        return discardCopy(kHashMismatch);
    }
    // This failure skips the file without stopping the job: it is kept as a deferred failure, both
    // records and the temp copy go, and the forward copy stays on disk.
    if (FAILED(result)) {
        const std::string_view text = platform::Win32ErrorText(platform::kErrorInvalidFunction);
        FettleLog(kFettleLogFailure, "%ls file: %ls error: %.*s", u"Trying to decrypt file",
            m_currentName.Data(), static_cast<int>(text.size()), text.data());
        ReportError(kDecryptFailed);
        DropRecord(m_forwardPath);
        DropRecord(m_tempPath);
        (void)RemoveWorkingCopy(m_itemName, m_settings.tempFolder);
        SaveCache();
        if (SUCCEEDED(m_deferredFailure))
            m_deferredFailure = kDecryptFailed;
        return kEndFile;
    }
    // The verified copy goes to disk before it may be installed.
    result = SyncWorkingFile(*m_settings.folders, m_tempPath);
    if (FAILED(result)) {
        FettleLog(kFettleLogFailure, "Could not write <%ls> to disk: error 0x%08x", m_tempPath.Data(),
            static_cast<uint32_t>(result));
        return discardCopy(result);
    }
    // The temp copy is recorded, the forward record dropped and the cache saved before the kill
    // point and before the forward copy is removed.
    Record(m_tempPath, digest);
    DropRecord(m_forwardPath);
    SaveCache();
    ReachKillPoint("decrypted");
    if (IsAborted())
        return kEndFile;
    // The operation and source now describe removing the forward copy; the result of that removal
    // is not checked.
    m_operation = kOpDelete;
    m_source = m_forwardPath;
    (void)RemoveWorkingCopy(m_itemName, m_settings.forwardFolder);
    return kApplyFile;
}

// Forward mode never applies; otherwise a deletion always can, and any other entry only when its
// temp copy exists and is not a folder.
bool CFilePatchJob::CanApplyNow() const
{
    if (m_settings.forwardMode)
        return false;
    struct stat temp { };
    return m_current.IsDeletion() ||
        (m_settings.folders->Look(m_tempPath, temp) == 0 && !S_ISDIR(temp.st_mode));
}

// Installs the temp copy, or deletes the installed file, with a backup kept for Revert. Applylast
// entries are only put on m_applyLast for the self-patcher. A file held by another process is not
// an error: it goes to m_inUse and the job result is reset to S_OK. On success the temp copy's
// cache record moves to the installed path.
uint32_t CFilePatchJob::ApplyFile()
{
    if (!CanApplyNow()) {
        FettleLog(kFettleLogInfo, "This is a forward patch. It will be applied later.");
        return kEndFile;
    }
    if (!m_current.IsDeletion() && FAILED(CheckWorkingFile(*m_settings.folders, m_tempPath))) {
        // Only a regular file of the temp folder is installed (or handed to
        // the self-patcher), never a link or what a link leads to.
        m_operation = kOpApply;
        m_source = m_tempPath;
        m_destination = m_installedPath;
        FettleLog(kFettleLogFailure, "Refusing to install <%ls>: %ls is a symbolic link or lies behind one.",
            m_currentName.Data(), m_tempPath.Data());
        DropRecord(m_tempPath);
        SaveCache();
        ReportError(E_INVALIDARG);
        SetResult(E_INVALIDARG);
        return kEndFile;
    }
    if (m_current.applyLast) {
        FettleLog(kFettleLogInfo,
            "This is an applylast patch. It will be applied when all other patching is complete.");
        // The self-patcher installs it as it is: in an elevated run it is
        // the installation owner's already.
        int copy = -1;
        if (SUCCEEDED(OpenWorkingFile(*m_settings.folders, m_tempPath, copy))) {
            const platform::UniqueFd owned(copy);
            (void)m_settings.folders->GiveToOwner(owned.Get()); // failing, the copy stays as it was
        }
        m_applyLast.push_back(m_currentName);
        // Applylast files are reported through OnFileInUse like files in use, carrying the job's
        // current result.
        m_proxy->OnFileInUse(GetResult(), m_currentName.Data(), m_installedPath.Data());
        return kEndFile;
    }
    m_operation = kOpApply;
    m_source = m_settings.tempFolder;
    m_destination = m_settings.applicationFolder;
    FettleLog(kFettleLogInfo, "Applying patch <%ls>", m_currentName.Data());
    HeldCopyKept kept;
    // The order holds: the in-use probe comes first, then the copy's mode and owner are set, and
    // only then is it installed under the working-folder lock.
    HRESULT result = ProbeFileInUse(*m_settings.folders, m_installedPath);
    if (SUCCEEDED(result) && !m_current.IsDeletion())
        result = SetReplacementMode(*m_settings.folders, m_tempPath, m_installedPath);
    if (SUCCEEDED(result)) {
        CopyStatus status(m_proxy.Get(), m_currentSize);
        // CopyWithBackup removes the temp folders it empties.
        ReachKillPoint("applying");
        std::unique_lock<std::mutex> folders = LockWorkingFolders();
        result = CopyWithBackupHeld(*m_settings.folders, m_currentName,
            m_current.IsDeletion() ? HeldStep::kDelete : HeldStep::kInstall, &status, kept);
    }
    if (FAILED(result)) {
        DropRecord(m_tempPath);
        DropRecord(m_installedPath);
        SaveCache();
        if (result == kSharingViolation || result == kLockViolation) {
            FettleLog(kFettleLogInfo, "File <%ls> is in use, and must be renewered.", m_currentName.Data());
            m_inUse.push_back(m_currentName);
            m_proxy->OnFileInUse(result, m_currentName.Data(), m_installedPath.Data());
            SetResult(S_OK);
            return kEndFile;
        }
        // A 0x8007xxxx result carries a Win32 code in its low 16 bits, whose text is logged; e.g.
        // 0x80070005 logs the text of code 5.
        if ((static_cast<uint32_t>(result) & 0xFFFF0000u) == 0x80070000u) {
            const std::string_view text = platform::Win32ErrorText(static_cast<uint32_t>(result) & 0xFFFF);
            FettleLog(kFettleLogFailure, "%ls file: %ls error: %.*s", u"Trying to apply patch",
                m_currentName.Data(), static_cast<int>(text.size()), text.data());
        } else {
            FettleLog(kFettleLogFailure, "Failed trying to apply patch error: 0x%08x",
                static_cast<uint32_t>(result));
        }
        if (result == E_INVALIDARG)
            FettleLog(kFettleLogFailure,
                "Refusing to apply <%ls>: a symbolic link, or something other than a file, stands where the "
                "run may not follow or install one.",
                m_currentName.Data());
        ReportError(result);
        SetResult(result);
        return kEndFile;
    }
    auto& records = m_settings.patchCache.GetRecords();
    const CoreWString tempKey = FileInfo(m_tempPath).GetPath();
    const CoreWString installedKey = FileInfo(m_installedPath).GetPath();
    if (m_current.IsDeletion()) {
        records.erase(installedKey);
    } else {
        // The temp copy's digest was computed from the file that now lies at
        // the installed path; its record moves with the file.
        const auto found = records.find(tempKey);
        if (found != records.end())
            Record(m_installedPath, found->second.digest.ToWide(kCodePageUtf8));
        else
            (void)m_settings.patchCache.GetFileHash(m_installedPath, true);
    }
    records.erase(tempKey);
    SaveCache();
    // kept holds what CopyWithBackupHeld kept, which Revert needs to undo this file; the count is
    // stored atomically for readers of progress.
    m_applied.push_back(AppliedFile{m_current, kept});
    m_appliedCount.store(static_cast<uint32_t>(m_applied.size()));
    return kEndFile;
}

// An abort turns the job result into E_ABORT. The file's end is reported with the job result
// rather than the file's own, and only success with entries left goes on to the next file.
uint32_t CFilePatchJob::EndFile()
{
    if (IsAborted()) {
        FettleLog(kFettleLogInfo, "Aborting patch");
        SetResult(E_ABORT);
    }
    const HRESULT result = GetResult();
    m_proxy->OnPatchEnd(result, m_currentName.Data(), m_counter, m_currentSize);
    if (FAILED(result) && result != E_ABORT)
        FettleLog(kFettleLogFailure, "Failed to patch, error 0x%08x", static_cast<uint32_t>(result));
    if (SUCCEEDED(result) && !m_entries.empty())
        return kNextFile;
    return 0;
}

// Reverts applied files in the order they were applied, each under the working-folder lock,
// stopping at the first failure; each reverted file loses the record of its installed path. The
// lists are cleared even after a failure, so a second Revert does nothing.
HRESULT CFilePatchJob::Revert()
{
    const KillPointPhase phase("revert-");
    HRESULT result = S_OK;
    for (const AppliedFile& file : m_applied) {
        {
            std::unique_lock<std::mutex> folders = LockWorkingFolders();
            // kept is copied because the applied list is read here through a const reference.
            HeldCopyKept kept = file.kept;
            result = m_settings.folders
                ? CopyWithBackupHeld(*m_settings.folders, file.entry.name, HeldStep::kRevert, nullptr, kept)
                : E_UNEXPECTED;
        }
        if (FAILED(result))
            break;
        m_settings.patchCache.GetRecords().erase(
            FileInfo(PatchEntryPath(m_settings.applicationFolder, false, file.entry.name)).GetPath());
        m_cacheChanged = true;
    }
    FlushCache();
    m_applied.clear();
    m_appliedCount.store(0);
    m_inUse.clear();
    m_applyLast.clear();
    return result;
}

// Logs the outcome, hands the applied, in-use and applylast lists to the owner, then passes the
// result to the async sink when one is set.
void CFilePatchJob::EndReport(HRESULT result, uint32_t applied, uint32_t bytes)
{
    if (FAILED(result))
        FettleLog(kFettleLogFailure, "File patching failed with error 0x%08x", static_cast<uint32_t>(result));
    else
        FettleLog(kFettleLogInfo, "File patching complete. %u patches applied, %u bytes downloaded", applied,
            bytes);
    m_owner->OnFileJobDone(m_applied, m_inUse, m_applyLast);
    if (IFettleAsyncResultSink* sink = m_settings.FettleResultSink())
        sink->OnPatchProductResult(result, applied, bytes);
}
