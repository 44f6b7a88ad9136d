#include "PatchCache.h"

#include "FettleFailpoint.h"
#include "FettleKillPoint.h"
#include "FettleLog.h"
#include "HeldFolders.h"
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
#include <platform/SelfPatch.h>
#include <platform/Win32Error.h>

#include <algorithm>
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
// How often a save draws another temporary name when the one drawn is taken.
constexpr int kNameAttempts = 16;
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

// Reads the regular file open as fd to its end, handing `take` every piece
// read. False when it is not a regular file, a read fails or `take` returns
// false.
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

// The folder that holds the cache file, open, and the file's name in it.
// Every name a save or a Load uses (the cache, its temporary files, the
// save record) lies right in that folder and is reached through this
// descriptor, never through a path: with held folders the folder is the
// held one (HeldFolders::OpenParent: no link on the way where the run
// follows none), without them the folder the path names now.
struct CacheFolder {
    platform::UniqueFd fd;
    std::string cacheName;
    // Who makes the files there: the folder's owner when root works in
    // another user's folder (an elevated run acts as that user,
    // platform::OwnerScope), else this process's user. A save record of
    // anyone else's is none of ours.
    uid_t maker = 0;
    gid_t group = 0; // the folder's
};

bool OpenCacheFolder(const HeldFolders* folders, const CoreWString& file, CacheFolder& folder)
{
    if (folders) {
        folder.fd.Reset(folders->OpenParent(file, folder.cacheName));
    } else {
        const std::string target(file.ToNarrow(kCodePageUtf8).Data());
        const size_t slash = target.rfind('/');
        folder.cacheName = slash == std::string::npos ? target : target.substr(slash + 1);
        const std::string parent =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
        folder.fd.Reset(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    struct stat info { };
    if (folder.fd.Get() < 0 || fstat(folder.fd.Get(), &info) != 0)
        return false;
    folder.maker = geteuid() == 0 && info.st_uid != 0 ? info.st_uid : geteuid();
    folder.group = info.st_gid;
    return true;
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

// The identity of what stands at `name` in folder (not following a link),
// or of `fd` (name empty); false when it is not a regular file.
bool IdentityOf(int fd, const char* name, RecordedFile& file)
{
    struct statx sx;
    const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    if (statx(fd, name, flags | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0 ||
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

// Whether `name` in folder is, without following a link, the file fd is
// open on.
bool NameHolds(int folder, const std::string& name, int fd)
{
    struct stat at { };
    struct stat open { };
    return fstatat(folder, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
        at.st_dev == open.st_dev && at.st_ino == open.st_ino;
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

std::string RecordName(const CacheFolder& folder)
{
    return folder.cacheName + PatchCache::kSaveRecordSuffix;
}

// The file a record of a save that never finished names is removed when it
// is still the very file the save made (by its device and inode), and the
// record goes with it. The caller holds the record's lock, so no save is at
// work on it. Nothing else is ever removed: a file at a name of the
// temporary files' form that no record names is the player's, or a killed
// save's that did not live to record it.
void RemoveRecordedLeftover(int fd, const CacheFolder& folder)
{
    const auto record = ReadRecord(fd, folder.cacheName);
    if (!record)
        return;
    if (const std::optional<RecordedFile>& file = *record) {
        RecordedFile there;
        there.name = file->name;
        errno = 0;
        if (IdentityOf(folder.fd.Get(), file->name.c_str(), there) && there == *file) {
            if (unlinkat(folder.fd.Get(), file->name.c_str(), 0) != 0)
                return; // still recorded, for the next Load
            FettleLog(kFettleLogInfo, "Removed %s, left by a save of the digest cache that never finished.",
                file->name.c_str());
        } else if (errno != 0 && errno != ENOENT) {
            return; // not looked at: still recorded
        }
    }
    // The record of a save that is over.
    if (NameHolds(folder.fd.Get(), RecordName(folder), fd))
        (void)unlinkat(folder.fd.Get(), RecordName(folder).c_str(), 0);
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

// Gives fd, just made in the cache's folder, to the folder's maker where
// it was made as someone else (root, where the maker may not write there):
// false with errno when it cannot be.
bool GiveToMaker(const CacheFolder& folder, int fd)
{
    struct stat st { };
    if (fstat(fd, &st) != 0)
        return false;
    return st.st_uid == folder.maker || fchown(fd, folder.maker, folder.group) == 0;
}

// A file in the cache's folder that has no name yet (O_TMPFILE, 0600), the
// folder's maker's; -1 where the file system makes none (or a test says
// so). Having no name, nobody else can reach it before it is given one.
int MakeUnnamedFile(const CacheFolder& folder)
{
    if (FAILED(FETTLE_FAILPOINT(FettleFailpoint::kCacheUnnamedFile))) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int at = folder.fd.Get();
    const int fd = platform::MakeAs(
        folder.maker, folder.group, [at] { return openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (fd >= 0 && !GiveToMaker(folder, fd)) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Gives the unnamed file fd (the maker's already) the name `name` in the
// cache's folder, only where nothing stands there (false, errno EEXIST,
// otherwise). Through the process's own descriptor link; where /proc is
// missing, by the descriptor itself (which the kernel allows to some
// callers only).
bool NameUnnamedFile(const CacheFolder& folder, int fd, const std::string& name)
{
    const int at = folder.fd.Get();
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (platform::MakeAs(folder.maker, folder.group,
            [&] { return linkat(AT_FDCWD, self.c_str(), at, name.c_str(), AT_SYMLINK_FOLLOW); }) == 0)
        return true;
    if (errno != ENOENT || access("/proc/self/fd", F_OK) == 0)
        return false;
    return platform::MakeAs(folder.maker, folder.group,
               [&] { return linkat(fd, "", at, name.c_str(), AT_EMPTY_PATH); }) == 0;
}

// Opens the record in the cache's folder when it is a regular file of the
// folder's maker with one name, without waiting on what stands there and
// never through a link; -1 otherwise. A record is made as the maker's own
// (an elevated run's belongs to the installation's owner from the instant
// it exists).
int OpenOwnRecord(const CacheFolder& folder, int flags)
{
    int fd = -1;
    {
        const platform::OwnerScope maker(folder.fd.Get());
        fd = openat(folder.fd.Get(), RecordName(folder).c_str(),
            flags | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != folder.maker) {
        close(fd);
        errno = EPERM;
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
int TakeRecord(const CacheFolder& folder, bool& unnamed)
{
    const std::string name = RecordName(folder);
    unnamed = false;
    for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
        int fd = MakeUnnamedFile(folder);
        if (fd >= 0) {
            if (WriteRecord(fd, std::nullopt) && flock(fd, LOCK_EX | LOCK_NB) == 0 && fdatasync(fd) == 0 &&
                NameUnnamedFile(folder, fd, name)) {
                unnamed = true;
                return fd;
            }
            const int error = errno;
            close(fd);
            errno = error;
        }
        const bool taken = fd >= 0 && errno == EEXIST;
        fd = taken ? -1 : OpenOwnRecord(folder, O_CREAT | O_EXCL);
        const bool made = fd >= 0;
        if (made && !WriteRecord(fd, std::nullopt)) {
            (void)unlinkat(folder.fd.Get(), name.c_str(), 0); // made just now, by this save
            close(fd);
            return -1;
        }
        if (!made && errno != EEXIST)
            return -1;
        if (!made)
            fd = OpenOwnRecord(folder, 0);
        if (fd < 0) {
            if (errno == ENOENT)
                continue; // removed meanwhile
            return -1;
        }
        if (platform::FlockWithin(fd, LOCK_EX, kRecordPatience) != 0) {
            close(fd);
            return -1;
        }
        if (!NameHolds(folder.fd.Get(), name, fd)) {
            close(fd); // removed (or replaced) before it was locked
            continue;
        }
        if (!ReadRecord(fd, folder.cacheName)) {
            close(fd); // not a record of ours
            return -1;
        }
        if (!made) {
            RemoveRecordedLeftover(fd, folder);
            close(fd);
            continue; // that record is gone now; the next one is this save's
        }
        return fd;
    }
    return -1;
}

// Removes what a save of the cache that never finished left: its temporary
// file, when its record names it (above), and the record. A record locked
// by a save at work is left alone, without waiting.
void RemoveLeftoverSave(const CacheFolder& folder)
{
    const platform::UniqueFd fd(OpenOwnRecord(folder, 0));
    // A record another process holds is a save at work.
    if (fd.Get() < 0 || platform::FlockRetrying(fd.Get(), LOCK_EX | LOCK_NB) != 0 ||
        !NameHolds(folder.fd.Get(), RecordName(folder), fd.Get()))
        return;
    RemoveRecordedLeftover(fd.Get(), folder);
}

// Makes a new temporary file of the cache's form beside it, exclusively and
// never through a link, as the folder's maker's from the instant it exists
// (where the maker may not write there, as root and given to the maker at
// once): -1 with errno when none can be made.
int MakeTemporaryFile(const CacheFolder& folder, std::string& name)
{
    const int at = folder.fd.Get();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        name = folder.cacheName + "." + RandomSuffix();
        const int fd = platform::MakeAs(folder.maker, folder.group, [at, &name] {
            return openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (fd >= 0 && !GiveToMaker(folder, fd)) {
            // Made as root where the owner may not write: it must be the
            // owner's all the same, or it is not made.
            const int error = errno;
            (void)unlinkat(at, name.c_str(), 0);
            close(fd);
            errno = error;
            return -1;
        }
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

uint64_t PatchCache::FileTimeOf(const statx_timestamp& at)
{
    constexpr int64_t kUnixToFileTimeSeconds = 11644473600; // 1601-01-01 to 1970-01-01
    if (at.tv_sec < -kUnixToFileTimeSeconds)
        return 0;
    return static_cast<uint64_t>(at.tv_sec + kUnixToFileTimeSeconds) * 10000000u + at.tv_nsec / 100;
}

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
    if (CacheFolder folder; OpenCacheFolder(m_folders.get(), m_file, folder))
        RemoveLeftoverSave(folder);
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
    // The cache's folder is held (the installation's root): the record, the
    // temporary file and the rename go through it, never through a name
    // someone could swap meanwhile.
    CacheFolder folder;
    if (!OpenCacheFolder(m_folders.get(), m_file, folder))
        return HResultFromErrno(errno);
    const int at = folder.fd.Get();
    // The save's temporary file is recorded by its name and identity (under
    // the record's lock) before that name holds anything written, so that a
    // save killed before its rename leaves a file that a later Load can tell
    // for its own and remove; nothing is removed by the form of its name.
    bool unnamed = false;
    const platform::UniqueFd record(TakeRecord(folder, unnamed));
    // The save is over: its record goes (its lock keeps every other save and
    // Load off it until then).
    const auto dropRecord = [&] {
        if (record.Get() >= 0 && NameHolds(at, RecordName(folder), record.Get()))
            (void)unlinkat(at, RecordName(folder).c_str(), 0);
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
    if (!unnamed)
        fd = MakeTemporaryFile(folder, temp);
    if (fd < 0) {
        const HRESULT failed = HResultFromErrno(errno);
        dropRecord();
        return failed;
    }
    HRESULT hr = S_OK;
    if (record.Get() >= 0) {
        made.name = temp; // empty while the file has no name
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
        const std::string name = folder.cacheName + "." + RandomSuffix();
        made.name = name;
        errno = 0;
        if (attempt == kNameAttempts || !WriteRecord(record.Get(), made))
            hr = HResultFromErrno(errno != 0 ? errno : EEXIST);
        else if (NameUnnamedFile(folder, fd, name))
            temp = name;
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
    if (SUCCEEDED(hr) && !NameHolds(at, temp, fd))
        hr = HResultFromWin32(platform::Win32ErrorFromErrno(ENOENT));
    else if (SUCCEEDED(hr) && renameat(at, temp.c_str(), at, folder.cacheName.c_str()) != 0)
        hr = HResultFromErrno(errno);
    // This save's own file goes again; one that cannot stays recorded (its
    // record with it) for the next Load.
    if (!(FAILED(hr) && !temp.empty() && NameHolds(at, temp, fd) && unlinkat(at, temp.c_str(), 0) != 0))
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
