#include "PatchCache.h"

#include "FettleFailpoint.h"
#include "FettleKillPoint.h"
#include "FettleLog.h"
#include "fettle/ListNames.h"

#include "corelib/ArchiveFields.h"
#include "corelib/ArchiveVersionHeader.h"
#include "corelib/CBufferArchive.h"
#include "corelib/FileInfo.h"
#include "corelib/HexText.h"
#include "corelib/LittleEndian.h"

#include <online/CHashContext.h>
#include <online/VersionlessArchive.h>
#include <platform/FdIo.h>
#include <platform/Win32Error.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

uint32_t CacheTag()
{
    static const uint32_t tag = hashString("ChecksumCache");
    return tag;
}

bool SerializeRecord(CoreWString& path, PatchCache::Record& record, CArchive& archive)
{
    ArchiveWString(path, archive);
    ArchiveString(record.digest, archive);
    ArchiveU64(record.lastWriteTime, archive);
    ArchiveU64(record.creationTime, archive);
    ArchiveU32(record.size, archive);
    return !archive.HasError();
}

// Reads the body; the records read before an error stay.
void ReadBody(CArchive& archive, PatchCache::Records& records)
{
    uint32_t count = 0;
    ArchiveU32(count, archive);
    for (uint32_t i = 0; i < count && !archive.HasError(); ++i) {
        CoreWString path;
        PatchCache::Record record;
        if (SerializeRecord(path, record, archive))
            records[path] = record;
    }
}

// How often a save opens its record again when another process removed the
// one it locked (a Load that found a killed save's record, or a save that
// ended).
constexpr int kRecordAttempts = 16;
// How long a save waits for another save's record before it saves without
// one: a process stopped mid-save never holds another for long.
constexpr std::chrono::seconds kRecordPatience(5);

// The first line of a save record: what tells it from a file of the
// player's with its name.
constexpr std::string_view kRecordMagic = "Eldavorn patch cache save 1\n";

HRESULT HResultFromErrno(int err)
{
    return HResultFromWin32(platform::Win32ErrorFromErrno(err));
}

// Opens `path` for reading when it is a regular file, without waiting (a
// FIFO at the name never stalls a client) and, unless `followLinks`, never
// through a link; then hands `take` every piece read. False when it is not
// a regular file, a read fails or `take` returns false.
template <typename Take> bool ReadRegularFile(const char* path, bool followLinks, Take take)
{
    const platform::UniqueFd fd(platform::OpenRegularFileForReading(path, followLinks));
    if (fd.Get() < 0)
        return false;
    std::vector<uint8_t> piece(PatchCache::kReadPiece);
    for (;;) {
        const ssize_t got = read(fd.Get(), piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        if (!take(piece.data(), static_cast<uint32_t>(got)))
            return false;
    }
}

// The upper-case hexadecimal MD5 of the file, or empty when it cannot be
// read.
CoreString HashFile(const CoreString& path)
{
    CountedPtr<CHashContext> hash = newHashContext();
    if (hash.Get() == nullptr)
        return CoreString();
    // Never through a link.
    const bool read = ReadRegularFile(
        path.Data(), false, [&](const uint8_t* data, uint32_t size) { return hash->Update(data, size); });
    CBuffer digest;
    if (!read || !hash->GetDigest(digest))
        return CoreString();
    return BufferToHex(digest);
}

// The folder and the file name of a path.
std::pair<std::string, std::string> FolderAndName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A save's temporary file as its record names it: its name and what tells
// that very file from a later one under the name, its device and inode and
// (where the file system keeps one) its birth time, since a removed file's
// inode number is soon given to a new file.
struct RecordedFile {
    std::string name; // in the cache's folder
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long birthSeconds = 0; // 0 and 0: no birth time
    unsigned long long birthNanoseconds = 0;
    bool operator==(const RecordedFile&) const = default;
};

// The identity of what stands at `path` (not following a link) or of `fd`
// (path empty); false when it is not a regular file.
bool IdentityOf(int fd, const char* path, RecordedFile& file)
{
    struct statx sx;
    const int flags = *path ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    if (statx(*path ? AT_FDCWD : fd, path, flags | AT_STATX_SYNC_AS_STAT,
            STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0 ||
        !S_ISREG(sx.stx_mode))
        return false;
    file.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    file.inode = sx.stx_ino;
    if (sx.stx_mask & STATX_BTIME) {
        file.birthSeconds = sx.stx_btime.tv_sec;
        file.birthNanoseconds = sx.stx_btime.tv_nsec;
    }
    return true;
}

// What a record holds: nullopt when it is no record of ours (its first line
// is not kRecordMagic, or what follows does not read); a record without a
// file when the save had not made one yet.
std::optional<std::optional<RecordedFile>> ReadRecord(int fd, const std::string& cacheName)
{
    char text[512];
    const ssize_t got = pread(fd, text, sizeof text, 0);
    if (got < static_cast<ssize_t>(kRecordMagic.size()) || got == static_cast<ssize_t>(sizeof text))
        return std::nullopt;
    std::string_view content(text, static_cast<size_t>(got));
    if (!content.starts_with(kRecordMagic))
        return std::nullopt;
    content.remove_prefix(kRecordMagic.size());
    if (content.empty())
        return std::optional<RecordedFile>();
    const size_t end = content.find('\n');
    RecordedFile file;
    file.name = std::string(content.substr(0, end));
    char tail = 0;
    if (end == std::string_view::npos || !PatchCache::IsTemporaryNameOf(file.name, cacheName) ||
        std::sscanf(std::string(content.substr(end + 1)).c_str(), "%llu %llu %lld %llu%c", &file.device,
            &file.inode, &file.birthSeconds, &file.birthNanoseconds, &tail) != 5 ||
        tail != '\n')
        return std::nullopt;
    return std::optional<RecordedFile>(file);
}

bool WriteRecord(int fd, const std::optional<RecordedFile>& file)
{
    std::string content(kRecordMagic);
    if (file)
        content += file->name + "\n" + std::to_string(file->device) + " " + std::to_string(file->inode) +
            " " + std::to_string(file->birthSeconds) + " " + std::to_string(file->birthNanoseconds) + "\n";
    return pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()) &&
        ftruncate(fd, static_cast<off_t>(content.size())) == 0;
}

// The file a record of a save that never finished names is removed when it
// is still the very file the save made (by its device and inode), and the
// record goes with it. The caller holds the record's lock, so no save is at
// work on it. Nothing else is ever removed: a file at a name of the
// temporary files' form that no record names is the player's, or a killed
// save's that did not live to record it.
void RemoveRecordedLeftover(
    int fd, const std::string& folder, const std::string& cacheName, const std::string& recordPath)
{
    const auto record = ReadRecord(fd, cacheName);
    if (!record)
        return;
    if (const std::optional<RecordedFile>& file = *record) {
        const std::string path = folder + "/" + file->name;
        RecordedFile there;
        there.name = file->name;
        if (IdentityOf(-1, path.c_str(), there) && there == *file && unlink(path.c_str()) == 0)
            FettleLog(kFettleLogInfo, "Removed %s, left by a save of the digest cache that never finished.",
                path.c_str());
    }
    (void)unlink(recordPath.c_str()); // the record of a save that is over
}

// A file in folder that has no name yet (O_TMPFILE, 0600); -1 where the
// file system makes none (or a test says so).
int MakeUnnamedFile(const std::string& folder)
{
    if (FAILED(FETTLE_FAILPOINT(FettleFailpoint::kCacheUnnamedFile))) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Gives the unnamed file fd the name path, only where nothing stands there
// (false, errno EEXIST, otherwise).
bool NameUnnamedFile(int fd, const std::string& path)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Six letters or digits, as mkostemp picks them.
std::string RandomSuffix()
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        const auto now =
            static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                (static_cast<long long>(getpid()) << 20));
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(now >> (8 * i));
    }
    std::string suffix;
    for (const unsigned char byte : bytes)
        suffix += kLetters[byte % (sizeof kLetters - 1)];
    return suffix;
}

// Opens the record at `path` when it is a regular file of this user with
// one name, without waiting on what stands there; -1 otherwise.
int OpenOwnRecord(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

// The record a save works under, locked: made anew, or one a killed save
// left (its leftover removed first). -1 when there is none to be had (the
// name holds something not ours, or another save held it too long): the
// save then makes its file unrecorded, and a kill leaves it for good.
// Where the file system makes unnamed files, a new record is written,
// synced and locked before it takes its name (`unnamed` says so): a kill
// leaves no record or one that reads as ours, never an empty one that would
// turn the record off for every later save, and no other process sees it
// unlocked. Elsewhere it is made exclusively under its name, then written
// and locked.
int TakeRecord(const std::string& folder, const std::string& cacheName, bool& unnamed)
{
    const std::string path = folder + "/" + cacheName + PatchCache::kSaveRecordSuffix;
    unnamed = false;
    for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
        int fd = MakeUnnamedFile(folder);
        if (fd >= 0) {
            if (WriteRecord(fd, std::nullopt) && flock(fd, LOCK_EX | LOCK_NB) == 0 && fdatasync(fd) == 0 &&
                NameUnnamedFile(fd, path)) {
                unnamed = true;
                return fd;
            }
            const int error = errno;
            close(fd);
            errno = error;
        }
        const bool taken = fd >= 0 && errno == EEXIST;
        fd = taken ? -1 : OpenOwnRecord(path, O_CREAT | O_EXCL);
        const bool made = fd >= 0;
        if (made && !WriteRecord(fd, std::nullopt)) {
            (void)unlink(path.c_str()); // made just now, by this save
            close(fd);
            return -1;
        }
        if (!made && errno != EEXIST)
            return -1;
        if (!made)
            fd = OpenOwnRecord(path, 0);
        if (fd < 0) {
            if (errno == ENOENT)
                continue; // removed meanwhile
            return -1;
        }
        if (platform::FlockWithin(fd, LOCK_EX, kRecordPatience) != 0) {
            close(fd);
            return -1;
        }
        if (!platform::NameHoldsFile(path.c_str(), fd)) {
            close(fd); // removed (or replaced) before it was locked
            continue;
        }
        if (!ReadRecord(fd, cacheName)) {
            close(fd); // not a record of ours
            return -1;
        }
        if (!made) {
            RemoveRecordedLeftover(fd, folder, cacheName, path);
            close(fd);
            continue; // that record is gone now; the next one is this save's
        }
        return fd;
    }
    return -1;
}

} // namespace

bool PatchCache::IsTemporaryNameOf(std::string_view name, std::string_view cacheName)
{
    if (name.size() != cacheName.size() + 1 + 6 || !name.starts_with(cacheName) ||
        name[cacheName.size()] != '.')
        return false;
    return std::all_of(name.begin() + static_cast<ptrdiff_t>(cacheName.size() + 1), name.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool PatchCache::IsTemporaryNameKey(std::string_view key)
{
    static const std::string cache = list_names::PathKey(std::string_view("patchcache.bin"));
    return IsTemporaryNameOf(key, cache);
}

void PatchCache::RemoveLeftoverSave(const std::string& target)
{
    const auto [folder, name] = FolderAndName(target);
    const std::string path = folder + "/" + name + kSaveRecordSuffix;
    const platform::UniqueFd fd(OpenOwnRecord(path, 0));
    // A record another process holds is a save at work.
    if (fd.Get() < 0 || platform::FlockRetrying(fd.Get(), LOCK_EX | LOCK_NB) != 0 ||
        !platform::NameHoldsFile(path.c_str(), fd.Get()))
        return;
    RemoveRecordedLeftover(fd.Get(), folder, name, path);
}

CBuffer PatchCache::Encode(const Records& records)
{
    CBufferArchive archive;
    // Out of memory only; without its versions the cache would read as another format.
    if (!archive.DeclaredVersions().Add(CArchive::kTagCore, 2) ||
        !archive.DeclaredVersions().Add(CacheTag(), 1))
        return CBuffer();
    // A failure is the archive's error, which Finish reports below.
    (void)archive.BeginWrite();
    uint32_t count = static_cast<uint32_t>(records.size());
    ArchiveU32(count, archive);
    for (const auto& [path, record] : records) {
        CoreWString key = path;
        Record value = record;
        if (!SerializeRecord(key, value, archive))
            break;
    }
    if (!archive.Finish())
        return CBuffer();
    return archive.GetWritten();
}

bool PatchCache::Decode(const CBuffer& bytes, Records& records)
{
    records.clear();
    if (bytes.Size() < 4)
        return false;
    CBufferArchive archive;
    if (archive.BeginRead(bytes)) {
        if (!archive.SetVersion(CacheTag(), 1))
            return false;
        ReadBody(archive, records);
        return archive.Finish();
    }
    // A file cut short has lost all or part of the version table at its
    // end. Its body is still read as far as it goes.
    const uint32_t word = LoadLE32(bytes.Data());
    const bool tableWord = word != ArchiveVersionHeader::kPlaceholder &&
        (word & ArchiveVersionHeader::kTableBit) && !(word & ArchiveVersionHeader::kCoreTwoBit);
    if (!tableWord)
        return false;
    const uint32_t end = std::min(word & ArchiveVersionHeader::kValueMask, bytes.Size());
    if (end <= 4)
        return false;
    CBuffer whole = bytes;
    (void)LoadVersionless(whole.Slice(4, end - 4), [&](CArchive& body) { ReadBody(body, records); });
    return false;
}

void PatchCache::Load()
{
    m_records.clear();
    m_changed = false;
    if (m_file.IsEmpty())
        return;
    RemoveLeftoverSave(m_file.ToNarrow(kCodePageUtf8).Data());
    // Only a regular file is read: whatever else stands at the name (a FIFO
    // would stall the client for good) is no cache.
    std::vector<uint8_t> content;
    const bool read =
        ReadRegularFile(m_file.ToNarrow(kCodePageUtf8).Data(), true, [&](const uint8_t* data, uint32_t size) {
            // A buffer's size is 32 bits: a larger file is no cache of ours.
            if (content.size() + size >= 0xFFFFFFFFu)
                return false;
            content.insert(content.end(), data, data + size);
            return true;
        });
    if (!read)
        return;
    const CBuffer bytes(content.data(), static_cast<uint32_t>(content.size()));
    if (!Decode(bytes, m_records))
        FettleLog(kFettleLogInfo, "The digest cache %ls is damaged; %u records kept.", m_file.Data(),
            static_cast<uint32_t>(m_records.size()));
}

HRESULT PatchCache::Save() const
{
    if (m_file.IsEmpty())
        return S_FALSE;
    const CBuffer bytes = Encode(m_records);
    if (bytes.Size() == 0)
        return E_FAIL;
    const std::string target(m_file.ToNarrow(kCodePageUtf8).Data());
    const auto [folder, cacheName] = FolderAndName(target);
    // The save's temporary file is made exclusively and its name and
    // identity recorded (under the record's lock) before anything is written
    // to it, so that a save killed before its rename leaves a file that a
    // later Load can tell for its own and remove; nothing is removed by the
    // form of its name.
    bool unnamed = false;
    const platform::UniqueFd record(TakeRecord(folder, cacheName, unnamed));
    // The save is over: its record goes (its lock keeps every other save and
    // Load off it until then).
    const auto dropRecord = [&, &folder = folder, &cacheName = cacheName] {
        const std::string recordPath = folder + "/" + cacheName + kSaveRecordSuffix;
        if (record.Get() >= 0 && platform::NameHoldsFile(recordPath.c_str(), record.Get()))
            (void)unlink(recordPath.c_str());
    };
    // With a record made unnamed, the save's file is unnamed too: written
    // and synced, then named (its name recorded first) just before its
    // rename, so a kill leaves nothing of it, or a file its record names.
    // Otherwise it is made exclusively under its name and recorded before
    // anything is written to it.
    RecordedFile made;
    std::string temp;
    int fd = unnamed ? MakeUnnamedFile(folder) : -1;
    unnamed = fd >= 0;
    if (!unnamed) {
        temp = target + ".XXXXXX";
        fd = mkostemp(temp.data(), O_CLOEXEC);
    }
    if (fd < 0) {
        const HRESULT failed = HResultFromErrno(errno);
        dropRecord();
        return failed;
    }
    HRESULT hr = S_OK;
    if (record.Get() >= 0) {
        made.name = unnamed ? std::string() : FolderAndName(temp).second;
        errno = 0;
        if (!IdentityOf(fd, "", made) || (!unnamed && !WriteRecord(record.Get(), made)))
            hr = HResultFromErrno(errno != 0 ? errno : EIO);
    }
    const uint8_t* data = bytes.Data();
    uint32_t left = bytes.Size();
    while (SUCCEEDED(hr) && left > 0) {
        const ssize_t put = write(fd, data, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            hr = HResultFromErrno(put < 0 ? errno : ENOSPC);
            break;
        }
        data += put;
        left -= static_cast<uint32_t>(put);
    }
    // On disk before it takes the cache's name: a power cut leaves the old
    // cache or the new one, never a torn one.
    while (SUCCEEDED(hr) && fsync(fd) != 0) {
        if (errno != EINTR)
            hr = HResultFromErrno(errno);
    }
    // The unnamed file takes a name no file holds, recorded before it is
    // taken.
    for (int attempt = 0; SUCCEEDED(hr) && unnamed && temp.empty(); ++attempt) {
        const std::string name = cacheName + "." + RandomSuffix();
        made.name = name;
        errno = 0;
        if (attempt == kRecordAttempts || !WriteRecord(record.Get(), made))
            hr = HResultFromErrno(errno != 0 ? errno : EEXIST);
        else if (NameUnnamedFile(fd, folder + "/" + name))
            temp = folder + "/" + name;
        else if (errno != EEXIST)
            hr = HResultFromErrno(errno);
    }
    if (SUCCEEDED(hr))
        hr = FETTLE_FAILPOINT(FettleFailpoint::kCacheBeforeRename);
    if (SUCCEEDED(hr))
        ReachKillPoint("cache-written");
    // What the rename moves is what stands at the temporary name: still this
    // save's file (nothing removes a file whose record is locked), checked
    // all the same.
    if (SUCCEEDED(hr) && !platform::NameHoldsFile(temp.c_str(), fd))
        hr = HResultFromWin32(platform::Win32ErrorFromErrno(ENOENT));
    else if (SUCCEEDED(hr) && std::rename(temp.c_str(), target.c_str()) != 0)
        hr = HResultFromErrno(errno);
    if (FAILED(hr) && !temp.empty() && platform::NameHoldsFile(temp.c_str(), fd))
        unlink(temp.c_str()); // this save's own file
    dropRecord();
    // Synced already: a failed close loses nothing the rename took.
    if (close(fd) != 0 && SUCCEEDED(hr))
        hr = HResultFromErrno(errno);
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure, "Failed to write the digest cache %ls: 0x%08x", m_file.Data(),
            static_cast<uint32_t>(hr));
    } else {
        m_changed = false;
    }
    return hr;
}

HRESULT PatchCache::SaveIfChanged() const
{
    return m_changed ? Save() : S_FALSE;
}

CoreWString PatchCache::GetFileHash(const CoreWString& path, bool force)
{
    FileInfo info(path);
    const CoreWString key = info.GetPath();
    // A symbolic link has no digest: what it leads to may lie anywhere, and
    // nothing about it may reach the cache.
    struct stat own;
    if (lstat(key.ToNarrow(kCodePageUtf8).Data(), &own) == 0 && S_ISLNK(own.st_mode)) {
        if (m_records.erase(key) != 0)
            m_changed = true;
        return CoreWString();
    }
    if (!info.Refresh()) {
        if (m_records.erase(key) != 0)
            m_changed = true;
        return CoreWString();
    }
    if (info.IsDirectory())
        return CoreWString();
    Record current;
    current.size = static_cast<uint32_t>(info.GetSize());
    current.lastWriteTime = info.GetLastWriteTime().Value();
    current.creationTime = info.GetCreationTime().Value();
    const auto found = m_records.find(key);
    if (!force && found != m_records.end() && found->second.size == current.size &&
        found->second.lastWriteTime == current.lastWriteTime &&
        found->second.creationTime == current.creationTime)
        return found->second.digest.ToWide(kCodePageUtf8);

    current.digest = HashFile(key.ToNarrow(kCodePageUtf8));
    if (current.digest.IsEmpty()) {
        // No digest: what was recorded no longer describes the file.
        if (m_records.erase(key) != 0)
            m_changed = true;
        return CoreWString();
    }
    m_records[key] = current;
    m_changed = true;
    return current.digest.ToWide(kCodePageUtf8);
}
