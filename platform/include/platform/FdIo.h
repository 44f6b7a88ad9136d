#pragma once
// File descriptors: an owner that closes one on every path, whole writes
// (files, pipes), retried after a signal and after a short write, bounded
// whole reads, locks retried after a signal or for a bounded time, the
// opening of a file that must be a regular file and of a file that is only
// locked, the copy of a file's bytes, and the replacement of a file's whole
// content with the removal of what a killed replacement left.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// Owns a descriptor (or none: -1) and closes it when it goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : m_fd(fd) { }
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const noexcept { return m_fd; }
    // Closes it now: 0, or the error close reports (a delayed write error).
    [[nodiscard]] int Close() noexcept;
    // Closes the one it owns (any error dropped) and owns `fd` instead.
    void Reset(int fd = -1) noexcept;
    // Hands the descriptor over to the caller, who closes it.
    [[nodiscard]] int Release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Writes all of data to fd. False on the first failed write (errno says why).
[[nodiscard]] bool WriteFully(int fd, std::string_view data);

// Reads fd to its end into *data (replacing what it held), retried after a
// signal: 0, or the errno of the failed read, or EFBIG when there is more
// than maxBytes (then *data holds no more than maxBytes + 1 bytes: nothing
// is allocated for what the file only claims to hold). A short read is never
// taken for the whole.
[[nodiscard]] int ReadAtMost(int fd, size_t maxBytes, std::string* data);

// flock(2), retried after a signal: 0, or -1 with errno set.
int FlockRetrying(int fd, int operation);

// flock(2) without waiting (LOCK_NB is added), tried again every few
// milliseconds while another holder has the lock, until `patience` has
// passed: 0, or -1 with errno set (EWOULDBLOCK when the lock stayed taken).
// A holder that never lets go cannot stall the caller for longer.
int FlockWithin(int fd, int operation, std::chrono::milliseconds patience);

// Opens `path` read-only and keeps it only when what was opened is a regular
// file (a link to one counts). The open does not wait (O_NONBLOCK, which
// changes nothing for a regular file): a FIFO without a writer would block
// it for good. The type is checked on the open descriptor, so the file
// checked is the file read. Returns the descriptor (the caller closes it), or
// -1 with errno set: the open's error, EISDIR for a folder, EINVAL for any
// other kind of file. Without `followLinks` a link at path is refused
// (ELOOP).
[[nodiscard]] int OpenRegularFileForReading(const char* path, bool followLinks = true);

// Opens `path` read-only as OpenRegularFileForReading does without following
// links, and keeps it only when it is also this process's user's own file
// (the owner checked on the open descriptor): for a file that holds this
// user's secrets or choices, which another user who may write in its folder
// must not be able to put there, by a file or by a link. -1 with errno set
// as above (ELOOP for a link), or EPERM for another user's file.
[[nodiscard]] int OpenOwnRegularFileForReading(const char* path);

// The one opener of a file in a folder other users may write (/dev/shm, /tmp,
// a current folder or a program's folder that lies in one, a documents
// folder left open to all): `name` in the folder open as `folder` (AT_FDCWD:
// the current one). It never waits and never follows a link (O_NONBLOCK |
// O_NOFOLLOW | O_CLOEXEC are added), and it keeps what it opened only when
// that is this process's user's own regular file with no other name, so
// nothing another user planted there (a link, dangling or not, a FIFO, a
// socket, a folder, a file of theirs, a second name for a file of ours) is
// ever read, written or waited on. With O_CREAT a missing file is made with
// O_EXCL, owner-only (0600), and *created says so. `flags` is the access
// (O_RDONLY, O_WRONLY, O_RDWR) with O_CREAT and O_APPEND at most: a file is
// never emptied here (O_TRUNC is refused), so one the caller did not make
// keeps its content unless the caller, having checked it, empties it.
// Checked on the open descriptor, so the file checked is the file used;
// `*st` (when given) holds what was checked. Returns the descriptor (the
// caller closes it), or -1 with errno set: the open's error (ELOOP for a
// link, ENXIO for a socket or a FIFO nobody reads), EISDIR for a folder,
// EINVAL for any other kind of file (or flags it does not take), EPERM for
// another user's, EMLINK for one with more than one name.
// SharedPlaceRefusal says which in words.
[[nodiscard]] int OpenInSharedPlace(
    int folder, const char* name, int flags, bool* created = nullptr, struct stat* st = nullptr);

// Why OpenInSharedPlace refused a name, for a message ("a symbolic link
// stands at its name", "it belongs to another user", ...): the errno it set.
[[nodiscard]] std::string SharedPlaceRefusal(int error);

// Replaces the file at `path` with `data`: written to a new file beside it
// (".<name>.new-XXXXXX", made owner-only and exclusively, so no one else's
// file or link is ever opened, then given `mode` whatever the umask), flushed
// to the disk, then renamed over path, so a reader sees the old content or
// the new, never a part. A link at path is replaced, not followed. 0, or the
// errno of the step that failed (a full disk, a file-size limit: EFBIG with
// SIGXFSZ ignored); the old file is then untouched and no new file is left
// behind. A process killed between the new file's creation and the rename
// leaves it: callers that may hold a secret in it take a lock every writer of
// path takes and call RemoveLeftoverReplacements under it.
[[nodiscard]] int ReplaceFileContents(const std::string& path, std::string_view data, mode_t mode);

// Makes a new file at a temporary name of ours (a file that gets its real
// name by a rename, a journal): whatever stands at `path` is removed first (a
// file, a link, dangling or not, a FIFO, an empty folder; never followed),
// then the file is created with O_CREAT | O_EXCL | O_NOFOLLOW, so the bytes
// written land in a new file and nowhere else. `flags` adds to O_RDWR (say
// O_CLOEXEC). Returns the descriptor, or -1 with errno: the removal's error
// (ENOTEMPTY for a folder that holds something) or the creation's (EEXIST
// when someone made the name again in between).
[[nodiscard]] int CreateAtTemporaryName(const char* path, int flags, mode_t mode);

// Removes what stands at a temporary name of ours (see CreateAtTemporaryName)
// without following it: 0, or the errno of the removal (ENOENT is 0).
[[nodiscard]] int RemoveTemporaryName(const char* path);

// A file as the system tells files apart: device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file `fd` is open on; false when it cannot be had.
[[nodiscard]] bool IdentityOfFile(int fd, FileIdentity& identity);
// The identity of what stands at `path`, a link not followed; false when
// nothing does or it cannot be looked at.
[[nodiscard]] bool IdentityAtName(const char* path, FileIdentity& identity);

// Whether `path` names, without following a link, the file `fd` is open on.
// False when either cannot be looked at.
[[nodiscard]] bool NameHoldsFile(const char* path, int fd);
// Whether `path` names, without following a link, the regular file `fd` is
// open on, and that file has no other name (a link count of 1): a file made
// under a temporary name and renamed is still only ours. False when either
// cannot be looked at.
[[nodiscard]] bool NameHoldsOnlyFile(const char* path, int fd);

// A descriptor kept across calls (a log held for a whole run) with the
// identity of the file it was opened on. A host program may close every
// descriptor it did not open itself (close_range, as daemons do) and then
// open files of its own, which get the same numbers: the descriptor is used,
// and closed, only while it is still on the file it was kept for. Get and
// Close may be called from any thread, a crash report's included (fstat
// only); the owner keeps its own lock around Keep.
class KeptDescriptor {
public:
    KeptDescriptor() noexcept = default;
    ~KeptDescriptor() { Close(); }
    KeptDescriptor(const KeptDescriptor&) = delete;
    KeptDescriptor& operator=(const KeptDescriptor&) = delete;

    // Keeps fd, an open descriptor the caller hands over (one kept before is
    // closed first). False, with fd closed, when it cannot be looked at.
    [[nodiscard]] bool Keep(int fd) noexcept;
    // The descriptor while it is still on its file; otherwise -1, and it is
    // forgotten (never closed: its number is another file's now).
    [[nodiscard]] int Get() noexcept;
    // Whether a descriptor is kept, without looking at it.
    bool IsKept() const noexcept { return m_fd.load() >= 0; }
    // The identity of the file it was kept for (of the last one kept).
    FileIdentity Identity() const noexcept;
    // Closes it while it is still on its file, and forgets it in any case.
    void Close() noexcept;

private:
    std::atomic<int> m_fd{-1};
    std::atomic<uint64_t> m_device{0};
    std::atomic<uint64_t> m_inode{0};
};

// The steps of ReplaceFileContents, in order, where the crash tests stop a
// process: the new file made, its content written, flushed to the disk,
// closed, renamed over the old file.
enum class ReplaceStep {
    Created,
    Written,
    Synced,
    Closed,
    Renamed,
};
#if defined(ELD_TEST_HOOKS)
using ReplaceStepHook = void (*)(ReplaceStep step);
// Installs the hook ReplaceFileContents calls at each step (nullptr: none).
void SetReplaceStepHook(ReplaceStepHook hook);
#endif

// Removes the new files ReplaceFileContents of `path` left beside it when it
// was killed: regular files of this user's, named as it names them; anything
// else (another user's file, a link, a folder, another name) stays. Only
// under a lock every writer of path holds while its new file exists, so none
// is half-written now. The number removed.
size_t RemoveLeftoverReplacements(const std::string& path);

// Opens the file a flock lock is taken on, creating it with `mode` when it
// is missing (whatever the umask), never through a link and without waiting
// (O_NONBLOCK): for writing, or, when the file is there but this process may
// not write it (a lock file another user or a run as root made, a read-only
// file system), read-only, as flock needs no more. Only a regular file is
// kept. Returns the descriptor (the caller closes it), or -1 with errno set:
// the open's error (ELOOP for a link), EISDIR for a folder, EINVAL for any
// other kind of file.
[[nodiscard]] int OpenLockFile(const char* path, mode_t mode);
// OpenLockFile for `name` in the folder open as `folder` (AT_FDCWD: the
// current folder); `created` says whether this call made the file.
[[nodiscard]] int OpenLockFileAt(int folder, const char* name, mode_t mode, bool& created);

// Copies `size` bytes from in to out from where each stands (fewer when in
// ends early), letting the file system share or offload them where it can.
// 0, or the errno of the read or write that failed.
[[nodiscard]] int CopyFileContents(int in, int out, uint64_t size);

// How a complete new file takes a name that must be free in a folder whose
// file system makes no unnamed file (O_TMPFILE), so that it never replaces
// an entry there: renamed from its temporary name without replacing
// (RENAME_NOREPLACE); linked, after which its temporary name goes; or, where
// the file system offers neither (exFAT and vfat through FUSE: no hard links,
// no RENAME_NOREPLACE), written at that name itself, made exclusively
// (O_EXCL), and removed again by its maker when it cannot be completed.
enum class FreeNameWay {
    kRename,
    kLink,
    kInPlace,
};
// Tells the way with the empty file the caller just made at `temp` in the
// folder open as `folder`, before anything is written to it: the file may
// get another fresh name, which `temp` then holds. kInPlace leaves it where
// it is, for the caller to remove.
[[nodiscard]] FreeNameWay ProbeFreeNameWay(int folder, std::string& temp);
// Gives the complete file at `temp` the free name `name` in the same folder,
// the way ProbeFreeNameWay told (kRename or kLink): 0; EEXIST when an entry
// stands at the name (the file keeps its temporary name); or an errno.
[[nodiscard]] int TakeFreeName(int folder, const std::string& temp, const std::string& name, FreeNameWay way);

} // namespace platform
