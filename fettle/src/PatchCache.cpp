#include "PatchCache.h"

#include "FettleFailpoint.h"
#include "FettleKillPoint.h"
#include "FettleLog.h"
#include "HeldFolders.h"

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
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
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

// How often Save makes its temporary file again when a Load removed it
// before the save locked it.
constexpr int kSaveAttempts = 16;

HRESULT HResultFromErrno(int err)
{
    return HResultFromWin32(platform::Win32ErrorFromErrno(err));
}

// Opens `path` for reading when it is a regular file, without waiting (a
// FIFO at the name never stalls a client) and, unless `followLinks`, never
// through a link; then hands `take` every piece read. False when it is not
// a regular file, a read fails or `take` returns false.
// Reads the regular file open as fd to its end.
template <typename Take> bool ReadOpenFile(int fd, Take take)
{
    struct stat info { };
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::vector<uint8_t> piece(PatchCache::kReadPiece);
    for (;;) {
        const ssize_t got = read(fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        if (!take(piece.data(), static_cast<uint32_t>(got)))
            return false;
    }
}

// Opens a file for reading without waiting (a FIFO), through the held
// folders when there are any; a link is never followed unless followLinks
// (and the folder's rules allow it).
int OpenForReading(const HeldFolders* folders, const CoreWString& path, bool followLinks)
{
    const int flags = O_RDONLY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    if (folders)
        return folders->Open(path, flags);
    return open(path.ToNarrow(kCodePageUtf8).Data(), flags | O_CLOEXEC);
}

// The upper-case hexadecimal MD5 of the file, or empty when it cannot be
// read.
CoreString HashFile(int fd)
{
    CountedPtr<CHashContext> hash = newHashContext();
    if (hash.Get() == nullptr)
        return CoreString();
    const bool read =
        ReadOpenFile(fd, [&](const uint8_t* data, uint32_t size) { return hash->Update(data, size); });
    CBuffer digest;
    if (!read || !hash->GetDigest(digest))
        return CoreString();
    return BufferToHex(digest);
}

// Removes "<target>.XXXXXX" (Save's temporary files, six characters from
// mkstemp's letters and digits) beside target: left by a process killed
// while it saved. A save at work holds its file's lock until the rename, so
// another patch client's file is never removed: only an unlocked regular
// file, still the one at its name once locked.
void RemoveStrayTemporaries(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> strays;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (std::all_of(name.begin() + static_cast<ptrdiff_t>(prefix.size()), name.end(),
                [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            strays.push_back(folder + "/" + name);
    }
    closedir(dir);
    for (const std::string& stray : strays) {
        const platform::UniqueFd fd(platform::OpenRegularFileForReading(stray.c_str(), false));
        if (fd.Get() >= 0 && platform::FlockRetrying(fd.Get(), LOCK_EX | LOCK_NB) == 0 &&
            platform::NameHoldsFile(stray.c_str(), fd.Get()) && unlink(stray.c_str()) == 0)
            FettleLog(kFettleLogInfo, "Removed %s, left by a save of the digest cache that never finished.",
                stray.c_str());
    }
}

} // namespace

uint64_t PatchCache::FileTimeOf(const statx_timestamp& at)
{
    constexpr int64_t kUnixToFileTimeSeconds = 11644473600; // 1601-01-01 to 1970-01-01
    if (at.tv_sec < -kUnixToFileTimeSeconds)
        return 0;
    return static_cast<uint64_t>(at.tv_sec + kUnixToFileTimeSeconds) * 10000000u + at.tv_nsec / 100;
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
    RemoveStrayTemporaries(m_file.ToNarrow(kCodePageUtf8).Data());
    // Only a regular file is read: whatever else stands at the name (a FIFO
    // would stall the client for good) is no cache.
    std::vector<uint8_t> content;
    const platform::UniqueFd file(OpenForReading(m_folders.get(), m_file, true));
    const bool read = ReadOpenFile(file.Get(), [&](const uint8_t* data, uint32_t size) {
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
    // The cache's folder is held (the installation's root): the temporary
    // file and the rename go through it, never through a name someone could
    // swap meanwhile.
    const std::string target(m_file.ToNarrow(kCodePageUtf8).Data());
    std::string leaf;
    platform::UniqueFd folder;
    if (m_folders) {
        folder.Reset(m_folders->OpenParent(m_file, leaf));
    } else {
        const size_t slash = target.rfind('/');
        leaf = slash == std::string::npos ? target : target.substr(slash + 1);
        const std::string parent =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
        folder.Reset(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (folder.Get() < 0)
        return HResultFromErrno(errno);
    // Whether `name` in the folder is still the file fd is open on.
    const auto holds = [&folder](const std::string& name, int fd) {
        struct stat at { };
        struct stat open { };
        return fstatat(folder.Get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
            at.st_dev == open.st_dev && at.st_ino == open.st_ino;
    };
    std::string temp;
    int fd = -1;
    HRESULT hr = S_OK;
    // Locked until the rename: another client's Load leaves a locked file be.
    // Between the file's making and its lock, that Load may take it for one a
    // killed save left and remove it: a file no longer at its name once
    // locked is let go and another made.
    for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
        static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        uint8_t random[6] = {};
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return HResultFromErrno(errno);
        temp = leaf + ".";
        for (const uint8_t byte : random)
            temp += kLetters[byte % (sizeof kLetters - 1)];
        fd = openat(folder.Get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return HResultFromErrno(errno);
        }
        hr = platform::FlockRetrying(fd, LOCK_EX) == 0 ? S_OK : HResultFromErrno(errno);
        if (FAILED(hr) || holds(temp, fd))
            break;
        close(fd);
        fd = -1;
        hr = HResultFromWin32(platform::Win32ErrorFromErrno(EEXIST));
    }
    if (fd < 0)
        return hr;
    // An elevated run's cache is the installation owner's, as before it.
    if (SUCCEEDED(hr) && m_folders) {
        if (const int error = m_folders->GiveAway(fd, HeldFolders::kApplication); error != 0)
            hr = HResultFromErrno(error);
    }
    const uint8_t* data = bytes.Data();
    uint32_t left = SUCCEEDED(hr) ? bytes.Size() : 0;
    while (left > 0) {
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
    if (SUCCEEDED(hr))
        hr = FETTLE_FAILPOINT(FettleFailpoint::kCacheBeforeRename);
    if (SUCCEEDED(hr))
        ReachKillPoint("cache-written");
    // What the rename moves is what stands at the temporary name: still this
    // save's file (no one removes a locked one), checked all the same.
    if (SUCCEEDED(hr) && !holds(temp, fd))
        hr = HResultFromWin32(platform::Win32ErrorFromErrno(ENOENT));
    else if (SUCCEEDED(hr) && renameat(folder.Get(), temp.c_str(), folder.Get(), leaf.c_str()) != 0)
        hr = HResultFromErrno(errno);
    if (FAILED(hr) && holds(temp, fd))
        unlinkat(folder.Get(), temp.c_str(), 0); // this save's own file, still locked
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
    const CoreWString key = FileInfo(path).GetPath();
    // A symbolic link has no digest: what it leads to may lie anywhere, and
    // nothing about it may reach the cache. The file's size and times are
    // those of the file read.
    const platform::UniqueFd file(OpenForReading(m_folders.get(), key, false));
    struct statx info { };
    if (file.Get() < 0 ||
        statx(file.Get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
            &info) != 0) {
        if (m_records.erase(key) != 0)
            m_changed = true;
        return CoreWString();
    }
    if (S_ISDIR(info.stx_mode))
        return CoreWString();
    Record current;
    current.size = static_cast<uint32_t>(info.stx_size);
    current.lastWriteTime = FileTimeOf(info.stx_mtime);
    current.creationTime = FileTimeOf((info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime);
    const auto found = m_records.find(key);
    if (!force && found != m_records.end() && found->second.size == current.size &&
        found->second.lastWriteTime == current.lastWriteTime &&
        found->second.creationTime == current.creationTime)
        return found->second.digest.ToWide(kCodePageUtf8);

    current.digest = HashFile(file.Get());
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
