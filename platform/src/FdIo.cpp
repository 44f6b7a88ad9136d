/*
 * Wraps Linux descriptor calls for careful file handling: EINTR retries, bounded reads, flock with
 * a deadline, and opens that keep only regular files, optionally only this user's.
 * ReplaceFileContents swaps in new contents by writing a hidden temporary in the same folder,
 * syncing and closing it, then renaming it over the target; RemoveLeftoverReplacements clears
 * temporaries an interrupted run left. Some helpers return an errno value and others return -1
 * with errno set, so callers must check which. KeptDescriptor remembers a descriptor's device and
 * inode, so it notices when that number was closed and reused elsewhere. ProbeFreeNameWay picks
 * how TakeFreeName moves a file onto a name without overwriting anything.
 */
#include "platform/FdIo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        close(m_fd);
}

void UniqueFd::Reset(int fd) noexcept
{
    // Resetting to the descriptor already held keeps it open instead of closing what is about to
    // be stored.
    if (m_fd >= 0 && m_fd != fd)
        close(m_fd);
    m_fd = fd;
}

int UniqueFd::Close() noexcept
{
    // The member is cleared even when close fails, so the number is never closed twice; the result
    // is 0 or the errno.
    const int rc = m_fd >= 0 ? close(m_fd) : 0;
    m_fd = -1;
    return rc == 0 ? 0 : errno;
}

[[nodiscard]] bool WriteFully(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        // A short write continues from where it stopped. A zero-byte write counts as failure, so
        // the loop cannot spin.
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int ReadAtMost(int fd, size_t maxBytes, std::string* data)
{
    data->clear();
    char buffer[65536];
    for (;;) {
        // Asks for one byte more than the limit so that oversized input is detected, not silently
        // cut. Example: maxBytes 10 with 4 bytes read leaves room 7; reading 7 makes 11 and
        // returns EFBIG.
        const size_t room = maxBytes + 1 - data->size();
        const ssize_t n = read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // On error, what was read so far stays in *data.
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        data->append(buffer, static_cast<size_t>(n));
        if (data->size() > maxBytes)
            return EFBIG;
    }
}

int FlockRetrying(int fd, int operation)
{
    int rc;
    do {
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int FlockWithin(int fd, int operation, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Non-blocking attempts are polled every 5 ms until the deadline. A patience of zero still
        // makes exactly one attempt.
        if (FlockRetrying(fd, operation | LOCK_NB) == 0)
            return 0;
        // Failures other than contention end at once; a timeout leaves errno as EWOULDBLOCK.
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            return -1;
        usleep(5000);
    }
}

namespace {

// The descriptor when it is open on a regular file (and, with `ownOnly`,
// one of this process's user's); otherwise closed, -1 with errno: EISDIR for
// a folder, EINVAL for any other kind of file, EPERM for another user's.
// `*checked` (when given) holds what was looked at.
int KeepRegularFile(int fd, bool ownOnly = false, struct stat* checked = nullptr)
{
    // "Ours" is whom this thread makes files as: an elevated run acting as
    // the installation's owner (setfsuid) makes and keeps the owner's files.
    const auto ours = [] { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); };
    // A failed open passes through with its own errno.
    if (fd < 0)
        return -1;
    struct stat own { };
    // With a caller's buffer, the stat result is handed back even when the file is refused.
    struct stat& st = checked ? *checked : own;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (ownOnly && st.st_uid != ours())
        error = EPERM;
    if (error == 0)
        return fd;
    // Closing comes before errno is set, so close cannot overwrite the reason.
    close(fd);
    errno = error;
    return -1;
}

} // namespace

int OpenRegularFileForReading(const char* path, bool followLinks)
{
    // O_NONBLOCK keeps open from hanging on a FIFO before the type check rejects it. Without
    // followLinks, a symlink as the last component fails with ELOOP.
    return KeepRegularFile(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
}

int OpenOwnRegularFileForReading(const char* path)
{
    return KeepRegularFile(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW), true);
}

int OpenInSharedPlace(int folder, const char* name, int flags, bool* created, struct stat* st)
{
    if (created)
        *created = false;
    // Only the access mode, O_CREAT and O_APPEND are accepted, and an access mode with both bits
    // set is refused.
    if ((flags & ~(O_ACCMODE | O_CREAT | O_APPEND)) != 0 || (flags & O_ACCMODE) == O_ACCMODE) {
        errno = EINVAL;
        return -1;
    }
    const int access = (flags & (O_ACCMODE | O_APPEND)) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    struct stat checked { };
    // Made afresh, or what stands there; a name removed between the two
    // opens is made on the next round.
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool made = false;
        int fd = -1;
        if ((flags & O_CREAT) != 0) {
            // O_EXCL makes made true only when this call created the file.
            fd = openat(folder, name, access | O_CREAT | O_EXCL, 0600);
            made = fd >= 0;
            if (fd < 0 && errno != EEXIST)
                return -1;
        }
        if (fd < 0) {
            fd = openat(folder, name, access);
            // The name vanished between the two opens, and the next round creates it. Without
            // O_CREAT, ENOENT passes through KeepRegularFile unchanged.
            if (fd < 0 && errno == ENOENT && (flags & O_CREAT) != 0)
                continue;
        }
        fd = KeepRegularFile(fd, true, &checked);
        if (fd < 0)
            return -1;
        // A second hard link makes the same data reachable by another name, which is refused with
        // EMLINK.
        if (checked.st_nlink != 1) {
            close(fd);
            errno = EMLINK;
            return -1;
        }
        if (created)
            *created = made;
        if (st)
            *st = checked;
        return fd;
    }
    // Eight rounds of the name appearing and vanishing end with EAGAIN.
    errno = EAGAIN;
    return -1;
}

// Turns the errno values of OpenInSharedPlace and KeepRegularFile into a reason phrase; anything
// else gets strerror's text.
std::string SharedPlaceRefusal(int error)
{
    switch (error) {
    case ELOOP: return "a symbolic link stands at its name";
    case ENXIO: return "a socket or a FIFO stands at its name";
    case EISDIR: return "a folder stands at its name";
    case EINVAL: return "it is not a regular file";
    case EPERM: return "it belongs to another user";
    case EMLINK: return "it has another name as well (a hard link)";
    default: return std::strerror(error);
    }
}

int OpenLockFile(const char* path, mode_t mode)
{
    bool created = false;
    // AT_FDCWD resolves relative paths from the current folder; whether the file was created is
    // dropped.
    return OpenLockFileAt(AT_FDCWD, path, mode, created);
}

int OpenLockFileAt(int folder, const char* name, mode_t mode, bool& created)
{
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    created = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | kFlags, mode);
        if (fd >= 0) {
            created = true;
            // The mode asked for, not what the umask leaves of it.
            (void)fchmod(fd, mode); // a file that stays narrower only narrows who may lock it
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        // An existing file is opened read-write, or read-only when writing is refused, since flock
        // works on either.
        fd = openat(folder, name, O_RDWR | kFlags);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
            fd = openat(folder, name, O_RDONLY | kFlags);
        // Only the file type is checked here, not the owner or the link count.
        if (fd >= 0 || errno != ENOENT)
            return KeepRegularFile(fd);
        // Removed between the two opens: made afresh on the next round.
    }
    errno = EAGAIN;
    return -1;
}

int CopyFileContents(int in, int out, uint64_t size)
{
    uint64_t done = 0;
    // copy_file_range lets the file system share or offload the data; where
    // it cannot (another file system, an old kernel) plain reads and writes do.
    while (done < size) {
        // With null offsets, both descriptors' file positions advance, so the read/write fallback
        // continues where this stopped.
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size - done, 0);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0)
            break; // the source shrank meanwhile
        if (errno == EINTR)
            continue;
        // The fallback is taken only before any byte moved; a failure partway through is returned.
        if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break;
        return errno;
    }
    // The fallback copies until end of file rather than up to size. A size of 0 returns here at
    // once.
    if (done == size)
        return 0;
    static constexpr size_t kChunk = 256 * 1024;
    std::string buffer(kChunk, '\0');
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Cleared so that a WriteFully failure with no errno, after a zero-byte write, is reported
        // as EIO.
        errno = 0;
        if (!WriteFully(out, std::string_view(buffer.data(), static_cast<size_t>(n))))
            return errno != 0 ? errno : EIO;
    }
}

namespace {

#if defined(ELD_TEST_HOOKS)
ReplaceStepHook g_replaceStepHook = nullptr;

// In test builds a hook can act between the steps of a replacement.
void ReplaceStepReached(ReplaceStep step)
{
    if (g_replaceStepHook != nullptr)
        g_replaceStepHook(step);
}
#else
void ReplaceStepReached(ReplaceStep)
{
}
#endif

constexpr std::string_view kNewFileTag = ".new-";
constexpr size_t kRandomPart = 6; // mkostemp's "XXXXXX"

// The folder and the name of `path`.
std::pair<std::string, std::string> SplitFolderAndName(const std::string& path)
{
    // Example: "/a/b.txt" gives "/a" and "b.txt", "/b.txt" gives "/" and "b.txt", and "b.txt"
    // gives "." and "b.txt".
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The new file's name before its random part: hidden, and tagged so that no
// name a player would give a copy of the file (say "<name>.backup") matches.
std::string NewFilePrefix(const std::string& name)
{
    // Example: "save.dat" gives ".save.dat.new-", followed by the six random characters.
    return "." + name + std::string(kNewFileTag);
}

bool IsTemporaryNamePart(std::string_view text)
{
    // Accepts exactly six ASCII letters or digits.
    if (text.size() != kRandomPart)
        return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

} // namespace

#if defined(ELD_TEST_HOOKS)
void SetReplaceStepHook(ReplaceStepHook hook)
{
    g_replaceStepHook = hook;
}
#endif

int ReplaceFileContents(const std::string& path, std::string_view data, mode_t mode)
{
    const auto [folder, name] = SplitFolderAndName(path);
    // The temporary is kept in the target's own folder, so the final rename stays on one file
    // system.
    std::string temp = folder + "/" + NewFilePrefix(name) + std::string(kRandomPart, 'X');
    // mkostemp: O_CREAT | O_EXCL, mode 0600.
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        return errno;
    ReplaceStepReached(ReplaceStep::Created);
    int error = 0;
    errno = 0;
    // fchmod replaces the 0600 that mkostemp gives the file. errno was cleared so that a zero-byte
    // write reports EIO.
    if (fchmod(fd.Get(), mode) != 0 || !WriteFully(fd.Get(), data))
        error = errno != 0 ? errno : EIO;
    if (error == 0) {
        ReplaceStepReached(ReplaceStep::Written);
        // The data are synced before the rename, so the name is not moved onto unwritten contents.
        if (fsync(fd.Get()) != 0)
            error = errno;
    }
    if (error == 0)
        ReplaceStepReached(ReplaceStep::Synced);
    // A close error counts as well, since a delayed write failure may show only there.
    const int closed = fd.Close();
    if (error == 0)
        error = closed;
    if (error == 0) {
        ReplaceStepReached(ReplaceStep::Closed);
        if (rename(temp.c_str(), path.c_str()) != 0)
            error = errno;
    }
    // On any failure the temporary is removed and the file at path is left as it was.
    if (error != 0)
        unlink(temp.c_str());
    else
        ReplaceStepReached(ReplaceStep::Renamed);
    return error;
}

int RemoveTemporaryName(const char* path)
{
    struct stat st { };
    // A name already gone counts as removed.
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : errno;
    // With lstat, a symlink is unlinked itself, never its target; a folder goes only when it is
    // empty.
    const int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
    if (rc != 0 && errno != ENOENT)
        return errno == EEXIST ? ENOTEMPTY : errno;
    return 0;
}

int CreateAtTemporaryName(const char* path, int flags, mode_t mode)
{
    if (const int error = RemoveTemporaryName(path); error != 0) {
        errno = error;
        return -1;
    }
    // O_EXCL makes the open fail if anything reappeared at the name after the removal.
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | flags, mode);
}

bool IdentityOfFile(int fd, FileIdentity& identity)
{
    struct stat st { };
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    identity = FileIdentity{st.st_dev, st.st_ino};
    return true;
}

bool IdentityAtName(const char* path, FileIdentity& identity)
{
    struct stat st { };
    // lstat makes a symlink at the name compare as itself, not as the file it points to.
    if (lstat(path, &st) != 0)
        return false;
    identity = FileIdentity{st.st_dev, st.st_ino};
    return true;
}

bool NameHoldsFile(const char* path, int fd)
{
    FileIdentity opened;
    FileIdentity atName;
    return IdentityOfFile(fd, opened) && IdentityAtName(path, atName) && opened == atName;
}

bool KeptDescriptor::Keep(int fd) noexcept
{
    // Any previous descriptor is released first. When fstat fails, the new descriptor is closed
    // and the object stays empty.
    Close();
    struct stat st { };
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    m_device.store(static_cast<uint64_t>(st.st_dev));
    m_inode.store(static_cast<uint64_t>(st.st_ino));
    // The descriptor is stored last, so a Get that sees it also finds the identity in place.
    m_fd.store(fd);
    return true;
}

int KeptDescriptor::Get() noexcept
{
    int fd = m_fd.load();
    if (fd < 0)
        return -1;
    struct stat st { };
    // The number is used only while it still refers to the remembered device and inode.
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == m_device.load() &&
        static_cast<uint64_t>(st.st_ino) == m_inode.load())
        return fd;
    // Closed behind our back, perhaps reused: the number is not ours to use or close.
    (void)m_fd.compare_exchange_strong(fd, -1);
    return -1;
}

FileIdentity KeptDescriptor::Identity() const noexcept
{
    return FileIdentity{static_cast<dev_t>(m_device.load()), static_cast<ino_t>(m_inode.load())};
}

void KeptDescriptor::Close() noexcept
{
    // compare_exchange lets only one of several racing callers close a given descriptor.
    int fd = Get();
    if (fd >= 0 && m_fd.compare_exchange_strong(fd, -1))
        close(fd);
}

size_t RemoveLeftoverReplacements(const std::string& path)
{
    const auto [folder, name] = SplitFolderAndName(path);
    const std::string prefix = NewFilePrefix(name);
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return 0;
    }
    size_t removed = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view each(entry->d_name);
        // Only the prefix plus six letters or digits matches, such as ".save.dat.new-aB3x9Z";
        // ".save.dat.new-old" is kept.
        if (each.size() != prefix.size() + kRandomPart || each.substr(0, prefix.size()) != prefix ||
            !IsTemporaryNamePart(each.substr(prefix.size())))
            continue;
        struct stat st { };
        // Only this effective user's regular files are removed, and links are not followed.
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        if (unlinkat(dirFd, entry->d_name, 0) == 0)
            ++removed;
    }
    closedir(dir); // closes dirFd too
    return removed;
}

bool NameHoldsOnlyFile(const char* path, int fd)
{
    struct stat opened { };
    struct stat atName { };
    // Like NameHoldsFile, but it also requires a regular file with a single name.
    return fd >= 0 && fstat(fd, &opened) == 0 && lstat(path, &atName) == 0 && S_ISREG(atName.st_mode) &&
        opened.st_dev == atName.st_dev && opened.st_ino == atName.st_ino && atName.st_nlink == 1;
}

FreeNameWay ProbeFreeNameWay(int folder, std::string& temp)
{
    // The probe renames the temporary itself to temp + "-". On success, temp is updated to the new
    // name.
    const std::string probe = temp + "-";
    if (renameat2(folder, temp.c_str(), folder, probe.c_str(), RENAME_NOREPLACE) == 0) {
        temp = probe;
        return FreeNameWay::kRename;
    }
    // Any other errno means the flag was accepted, so renaming stays the way.
    if (errno != EINVAL && errno != ENOSYS)
        return FreeNameWay::kRename; // the flag is known (EEXIST: a name taken)
    // Without the flag, a hard link serves, because linkat never replaces an existing name.
    if (linkat(folder, temp.c_str(), folder, probe.c_str(), 0) == 0) {
        (void)unlinkat(folder, probe.c_str(), 0); // the second name made just now
        return FreeNameWay::kLink;
    }
    // EEXIST still shows that links work; any other failure leaves kInPlace.
    return errno == EEXIST ? FreeNameWay::kLink : FreeNameWay::kInPlace;
}

int TakeFreeName(int folder, const std::string& temp, const std::string& name, FreeNameWay way)
{
    // The target is taken only when it is free; a taken name returns EEXIST.
    if (way == FreeNameWay::kRename)
        return renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    // kInPlace has no way to take a name without overwriting, so it returns EINVAL.
    if (way != FreeNameWay::kLink)
        return EINVAL;
    if (linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0)
        return errno;
    (void)unlinkat(folder, temp.c_str(), 0); // the name holds the file now
    return 0;
}

} // namespace platform
