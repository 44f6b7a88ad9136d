// The C library calls of RefusedCalls.h, replaced for the program that links
// this file: each passes through to the next definition (the C library, or a
// sanitizer's interceptor before it), counted when armed and refused when it
// is the chosen one.
#define _GNU_SOURCE
#include "RefusedCalls.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum {
    kLogCapacity = 8192,
    kLogPath = 96
};

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static volatile int g_armed;
static char g_folder[PATH_MAX];
static unsigned g_counted;
static unsigned g_refuseAt;
static unsigned g_refuseCount;
static int g_error;
static int g_done;
static unsigned g_kindMask = ~0u;
static unsigned g_onCallAt;
static void (*g_onCall)(void);
static int g_reached;
static char g_syncsFree[PATH_MAX];
static volatile int g_syncsFreeSet;
static int g_kinds[kLogCapacity];
static long long g_offsets[kLogCapacity];
static char g_paths[kLogCapacity][kLogPath];
// The offset of the positioned read being counted (-1 for other calls).
static __thread long long t_offset = -1;

// The next definition of `name`, looked up once into `slot`.
static void* Next(void** slot, const char* name)
{
    // The first caller that finds the slot empty asks the dynamic linker for the definition after
    // this one and publishes it; a race only repeats the same lookup, so every caller gets the
    // same pointer.
    void* found = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!found) {
        found = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, found, __ATOMIC_RELEASE);
    }
    return found;
}
// Declares a per-function static slot and a `real` pointer typed like the wrapped call, so each
// wrapper resolves its next definition once and calls through it.
#define REAL(type, name)                                                                                     \
    static void* slot;                                                                                       \
    __typeof__(type) real = (__typeof__(type))Next(&slot, name)

const char* RefusedCallName(int kind)
{
    // Indexed by the kRefusedKinds constants, so the order here must match their values; any kind
    // outside the range reads as "?".
    static const char* const names[kRefusedKinds] = {"write", "pwrite", "fsync", "fdatasync", "ftruncate",
        "rename", "close", "open(O_CREAT)", "pread", "unlink", "read", "fread", "opendir/readdir"};
    return kind >= 0 && kind < kRefusedKinds ? names[kind] : "?";
}

int RefusedCallReads(int kind)
{
    // These are the kinds whose refusal always reports EIO, whatever error RefusedCallsRefuse
    // chose (see Refused).
    return kind == kRefusedRead || kind == kRefusedPlainRead || kind == kRefusedFread ||
        kind == kRefusedListing;
}

// `folder` into `out`, without a trailing '/'.
static void SetFolder(char* out, size_t size, const char* folder)
{
    snprintf(out, size, "%s", folder);
    // Trailing slashes are trimmed so that Inside can test for '/' after the prefix; a lone "/"
    // keeps its one slash because the loop stops at length 1.
    for (size_t length = strlen(out); length > 1 && out[length - 1] == '/';)
        out[--length] = '\0';
}

// Starts a fresh count under `folder`: the counter, refusal point, reached flag, kind mask and
// on-call hook are all reset, while the chosen error, done flag, refusal count and syncs-free
// folder carry over.
void RefusedCallsArm(const char* folder)
{
    pthread_mutex_lock(&g_mutex);
    SetFolder(g_folder, sizeof g_folder, folder);
    g_counted = 0;
    g_refuseAt = 0;
    g_reached = 0;
    g_kindMask = ~0u;
    g_onCallAt = 0;
    g_onCall = NULL;
    g_armed = 1;
    pthread_mutex_unlock(&g_mutex);
}

void RefusedCallsRefuse(unsigned nth, unsigned count, int error, int done)
{
    pthread_mutex_lock(&g_mutex);
    // `nth` counts from the calls made so far: after 5 counted calls, nth 2 gives g_refuseAt 7, so
    // the 7th call since arming is the first refused; nth 0 turns refusal off.
    g_refuseAt = nth == 0 ? 0 : g_counted + nth;
    // A count of 0 is taken as 1, so a refusal point always refuses at least one call.
    g_refuseCount = count == 0 ? 1 : count;
    g_error = error;
    g_done = done;
    pthread_mutex_unlock(&g_mutex);
}

void RefusedCallsOnCall(unsigned nth, void (*call)(void))
{
    pthread_mutex_lock(&g_mutex);
    // Same numbering as RefusedCallsRefuse: the hook runs on the call whose running count equals
    // g_onCallAt.
    g_onCallAt = nth == 0 ? 0 : g_counted + nth;
    g_onCall = call;
    pthread_mutex_unlock(&g_mutex);
}

void RefusedCallsRefuseOnly(unsigned kindMask)
{
    pthread_mutex_lock(&g_mutex);
    // One bit per kind (bit 1 << kind); calls of kinds left out are still counted and still use up
    // places in the refusal window.
    g_kindMask = kindMask;
    pthread_mutex_unlock(&g_mutex);
}

void RefusedCallsDisarm(void)
{
    pthread_mutex_lock(&g_mutex);
    // Only counting and refusal stop; the log and count stay readable until the next
    // RefusedCallsArm.
    g_armed = 0;
    g_refuseAt = 0;
    pthread_mutex_unlock(&g_mutex);
}

void RefusedCallsSyncsFreeIn(const char* folder)
{
    pthread_mutex_lock(&g_mutex);
    // NULL turns the syncs-free folder off; the flag is what SyncFree tests, so the folder text
    // then goes unused.
    g_syncsFreeSet = folder != NULL;
    SetFolder(g_syncsFree, sizeof g_syncsFree, folder ? folder : "");
    pthread_mutex_unlock(&g_mutex);
}

unsigned RefusedCallsCounted(void)
{
    pthread_mutex_lock(&g_mutex);
    const unsigned counted = g_counted;
    pthread_mutex_unlock(&g_mutex);
    return counted;
}

int RefusedCallsReached(void)
{
    pthread_mutex_lock(&g_mutex);
    const int reached = g_reached;
    pthread_mutex_unlock(&g_mutex);
    return reached;
}

int RefusedCallKindAt(unsigned i)
{
    pthread_mutex_lock(&g_mutex);
    // Calls past kLogCapacity are still counted but not logged, so their index gives -1 just like
    // an index past the count.
    const int kind = i < g_counted && i < kLogCapacity ? g_kinds[i] : -1;
    pthread_mutex_unlock(&g_mutex);
    return kind;
}

long long RefusedCallOffsetAt(unsigned i)
{
    pthread_mutex_lock(&g_mutex);
    const long long offset = i < g_counted && i < kLogCapacity ? g_offsets[i] : -1;
    pthread_mutex_unlock(&g_mutex);
    return offset;
}

const char* RefusedCallPathAt(unsigned i)
{
    pthread_mutex_lock(&g_mutex);
    // The pointer is into the log itself, not a copy, so it changes if a later arming logs over
    // that entry.
    const char* path = i < g_counted && i < kLogCapacity ? g_paths[i] : "";
    pthread_mutex_unlock(&g_mutex);
    return path;
}

// The path `name` names from the folder open as `at` (AT_FDCWD: the
// working folder); false when it cannot be told.
static int PathAt(int at, const char* name, char* out, size_t size)
{
    if (!name)
        return 0;
    // An absolute name needs no base folder; a relative one is joined to the working folder or to
    // the folder behind `at`.
    if (name[0] == '/') {
        snprintf(out, size, "%s", name);
        return 1;
    }
    char base[PATH_MAX];
    if (at == AT_FDCWD) {
        if (!getcwd(base, sizeof base))
            return 0;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", at);
        // The /proc link of the descriptor gives the folder's path; one byte is held back so the
        // terminator always fits.
        const ssize_t n = readlink(link, base, sizeof base - 1);
        if (n <= 0)
            return 0;
        base[n] = '\0';
    }
    snprintf(out, size, "%s/%s", base, name);
    return 1;
}

static int PathOfFd(int fd, char* out, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // Reads the descriptor's path before the wrapped call runs, which matters for close, after
    // which the link is gone.
    const ssize_t n = readlink(link, out, size - 1);
    if (n <= 0)
        return 0;
    out[n] = '\0';
    return 1;
}

static int Inside(const char* path, const char* folder)
{
    const size_t length = strlen(folder);
    // A prefix only counts when it ends at a path boundary: with folder "/t/a", "/t/a" and
    // "/t/a/x" are inside but "/t/ab" is not.
    return strncmp(path, folder, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// Whether a sync of `fd` is to report success without the disk.
static int SyncFree(int fd)
{
    // The unlocked flag test is a shortcut that skips the /proc lookup; the flag is checked again
    // under the mutex before it is trusted.
    if (!g_syncsFreeSet)
        return 0;
    char path[PATH_MAX];
    if (!PathOfFd(fd, path, sizeof path))
        return 0;
    pthread_mutex_lock(&g_mutex);
    const int skip = g_syncsFreeSet && Inside(path, g_syncsFree);
    pthread_mutex_unlock(&g_mutex);
    return skip;
}

// Counts a call on `path` when armed and the path lies in the folder; true
// (with the errno and effect to give) when it is the one to refuse.
static int Refused(int kind, const char* path, int* error, int* done)
{
    // An unlocked shortcut that keeps disarmed runs cheap; g_armed is tested again under the mutex
    // before anything is counted.
    if (!g_armed || !path)
        return 0;
    int refuse = 0;
    void (*call)(void) = NULL;
    pthread_mutex_lock(&g_mutex);
    const int inside = g_armed && Inside(path, g_folder);
    if (inside) {
        // Every call inside the folder is numbered, refused or not; `i` is its zero-based log
        // index, while g_counted after the increment is its one-based number, which the refusal
        // and hook tests compare with.
        const unsigned i = g_counted++;
        if (i < kLogCapacity) {
            g_kinds[i] = kind;
            // Only positioned reads record an offset, passed in through the thread-local t_offset
            // that Pread sets around this call.
            g_offsets[i] = kind == kRefusedRead ? t_offset : -1;
            const char* rest = path + strlen(g_folder);
            // Stored relative to the armed folder and cut to kLogPath - 1 bytes.
            snprintf(g_paths[i], kLogPath, "%s", rest[0] == '/' ? rest + 1 : rest);
        }
        // The window is [g_refuseAt, g_refuseAt + g_refuseCount): with g_refuseAt 7 and count 3,
        // calls numbered 7, 8 and 9 are refused if their kind is in the mask; the unsigned
        // subtraction is only done once g_counted has reached g_refuseAt.
        if (g_refuseAt != 0 && g_counted >= g_refuseAt && g_counted - g_refuseAt < g_refuseCount &&
            (g_kindMask & (1u << kind))) {
            g_reached = 1;
            refuse = 1;
            *error = RefusedCallReads(kind) ? EIO : g_error;
            *done = g_done;
        }
        if (g_onCallAt != 0 && g_counted == g_onCallAt)
            call = g_onCall;
    }
    pthread_mutex_unlock(&g_mutex);
    // The hook runs after the mutex is released, because the mutex is not recursive and the hook
    // may call back into these functions.
    if (call)
        call();
    return refuse;
}

// Checking g_armed first spares a /proc lookup on every descriptor call while disarmed.
static int RefusedFd(int kind, int fd, int* error, int* done)
{
    if (!g_armed)
        return 0;
    char path[PATH_MAX];
    return PathOfFd(fd, path, sizeof path) && Refused(kind, path, error, done);
}

static int RefusedAt(int kind, int at, const char* name, int* error, int* done)
{
    if (!g_armed)
        return 0;
    char path[PATH_MAX];
    return PathAt(at, name, path, sizeof path) && Refused(kind, path, error, done);
}

// A call that did its work and reports a failure all the same.
static long DoneButFailed(long result, int error)
{
    // A call that really failed keeps its own result and errno; one that succeeded becomes -1 with
    // the chosen errno, so 12 bytes written with error ENOSPC return -1 and errno ENOSPC.
    if (result < 0)
        return result;
    errno = error;
    return -1;
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    REAL(ssize_t(*)(int, const void*, size_t), "write");
    int error = 0;
    int done = 0;
    // With `done`, the bytes are written and a failure reported all the same; without it nothing
    // is written.
    if (RefusedFd(kRefusedWrite, fd, &error, &done)) {
        if (done)
            return DoneButFailed(real(fd, buffer, count), error);
        errno = error;
        return -1;
    }
    return real(fd, buffer, count);
}

static ssize_t Pwrite(void** slot, const char* name, int fd, const void* buffer, size_t count, off_t offset)
{
    ssize_t (*real)(int, const void*, size_t, off_t) =
        (ssize_t(*)(int, const void*, size_t, off_t))Next(slot, name);
    int error = 0;
    int done = 0;
    if (RefusedFd(kRefusedPwrite, fd, &error, &done)) {
        if (done)
            return DoneButFailed(real(fd, buffer, count, offset), error);
        errno = error;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    static void* slot;
    return Pwrite(&slot, "pwrite", fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    static void* slot;
    return Pwrite(&slot, "pwrite64", fd, buffer, count, offset);
}

// The bytes a read cut short gives: half of those asked for, none of one.
static size_t CutShort(size_t count)
{
    // A count of 1 gives 0, which the caller sees as the end of the file rather than as an error.
    return count / 2;
}

static ssize_t Pread(void** slot, const char* name, int fd, void* buffer, size_t count, off_t offset)
{
    ssize_t (*real)(int, void*, size_t, off_t) = (ssize_t(*)(int, void*, size_t, off_t))Next(slot, name);
    int error = 0;
    int done = 0;
    // Makes the offset visible to Refused for the log, then clears it so that other calls on this
    // thread log -1.
    t_offset = (long long)offset;
    const int refused = RefusedFd(kRefusedRead, fd, &error, &done);
    t_offset = -1;
    if (refused) {
        if (done)
            return real(fd, buffer, CutShort(count), offset);
        errno = error;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    static void* slot;
    return Pread(&slot, "pread", fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    static void* slot;
    return Pread(&slot, "pread64", fd, buffer, count, offset);
}

ssize_t read(int fd, void* buffer, size_t count)
{
    REAL(ssize_t(*)(int, void*, size_t), "read");
    int error = 0;
    int done = 0;
    // Unlike pread, a plain read logs no offset, because Refused records one only for
    // kRefusedRead.
    if (RefusedFd(kRefusedPlainRead, fd, &error, &done)) {
        if (done)
            return real(fd, buffer, CutShort(count));
        errno = error;
        return -1;
    }
    return real(fd, buffer, count);
}

// A refused fread sets the stream's error flag, as a failed read under it
// does; one cut short reads fewer items, as at the end of the file.
size_t fread(void* buffer, size_t size, size_t count, FILE* stream)
{
    REAL(size_t(*)(void*, size_t, size_t, FILE*), "fread");
    int error = 0;
    int done = 0;
    const int fd = stream ? fileno(stream) : -1;
    // Calls with size 0 or a stream with no descriptor are not counted at all.
    if (fd >= 0 && size != 0 && RefusedFd(kRefusedFread, fd, &error, &done)) {
        if (done)
            return real(buffer, size, CutShort(count), stream);
        // A read of one byte more than the stream holds ends it with its
        // error flag set; what was read stays unused.
        errno = error;
        // Nothing is read and the stream itself is not touched; the caller sees zero items and
        // errno.
        return 0;
    }
    return real(buffer, size, count, stream);
}

// The folders whose listing is counted: opendir's stream, by its descriptor.
DIR* opendir(const char* path)
{
    REAL(DIR * (*)(const char*), "opendir");
    int error = 0;
    int done = 0;
    // The path is checked before the folder is opened; a refused opendir ignores `done` and
    // returns NULL with EIO.
    if (RefusedAt(kRefusedListing, AT_FDCWD, path, &error, &done)) {
        errno = error;
        return NULL;
    }
    return real(path);
}

static void* Readdir(void** slot, const char* name, DIR* dir)
{
    void* (*real)(DIR*) = (void* (*)(DIR*))Next(slot, name);
    int error = 0;
    int done = 0;
    // Each readdir on a stream in the folder is counted, including the one that reaches the end; a
    // refused one returns NULL with errno set to EIO, the shape a read error has, as opposed to
    // the end of the listing.
    if (dir && RefusedFd(kRefusedListing, dirfd(dir), &error, &done)) {
        errno = error;
        return NULL;
    }
    return real(dir);
}

struct dirent* readdir(DIR* dir)
{
    static void* slot;
    return (struct dirent*)Readdir(&slot, "readdir", dir);
}

struct dirent64* readdir64(DIR* dir)
{
    static void* slot;
    return (struct dirent64*)Readdir(&slot, "readdir64", dir);
}

static int Sync(int kind, void** slot, const char* name, int fd)
{
    int (*real)(int) = (int (*)(int))Next(slot, name);
    int error = 0;
    int done = 0;
    if (RefusedFd(kind, fd, &error, &done)) {
        // What it would have written stays in the page cache, as it does
        // when a real sync fails: only a power cut tells the two apart.
        errno = error;
        return -1;
    }
    // The refusal test comes first, so a refused sync fails even inside the syncs-free folder;
    // otherwise that folder's syncs return 0 without reaching the disk.
    return SyncFree(fd) ? 0 : real(fd);
}

int fsync(int fd)
{
    static void* slot;
    return Sync(kRefusedFsync, &slot, "fsync", fd);
}

int fdatasync(int fd)
{
    static void* slot;
    return Sync(kRefusedFdatasync, &slot, "fdatasync", fd);
}

static int Ftruncate(void** slot, const char* name, int fd, off_t size)
{
    int (*real)(int, off_t) = (int (*)(int, off_t))Next(slot, name);
    int error = 0;
    int done = 0;
    // A refused truncation ignores `done`: the file is left at its old size.
    if (RefusedFd(kRefusedFtruncate, fd, &error, &done)) {
        errno = error;
        return -1;
    }
    return real(fd, size);
}

int ftruncate(int fd, off_t size)
{
    static void* slot;
    return Ftruncate(&slot, "ftruncate", fd, size);
}

int ftruncate64(int fd, off64_t size)
{
    static void* slot;
    return Ftruncate(&slot, "ftruncate64", fd, size);
}

int renameat2(int fromAt, const char* from, int toAt, const char* to, unsigned int flags)
{
    REAL(int (*)(int, const char*, int, const char*, unsigned int), "renameat2");
    int error = 0;
    int done = 0;
    // Only the source path is tested against the folder, so a rename into it from outside is not
    // counted; the same holds for renameat and rename.
    if (RefusedAt(kRefusedRename, fromAt, from, &error, &done)) {
        if (done)
            return (int)DoneButFailed(real(fromAt, from, toAt, to, flags), error);
        errno = error;
        return -1;
    }
    return real(fromAt, from, toAt, to, flags);
}

int renameat(int fromAt, const char* from, int toAt, const char* to)
{
    REAL(int (*)(int, const char*, int, const char*), "renameat");
    int error = 0;
    int done = 0;
    if (RefusedAt(kRefusedRename, fromAt, from, &error, &done)) {
        if (done)
            return (int)DoneButFailed(real(fromAt, from, toAt, to), error);
        errno = error;
        return -1;
    }
    return real(fromAt, from, toAt, to);
}

int rename(const char* from, const char* to)
{
    REAL(int (*)(const char*, const char*), "rename");
    int error = 0;
    int done = 0;
    if (RefusedAt(kRefusedRename, AT_FDCWD, from, &error, &done)) {
        if (done)
            return (int)DoneButFailed(real(from, to), error);
        errno = error;
        return -1;
    }
    return real(from, to);
}

int close(int fd)
{
    REAL(int (*)(int), "close");
    int error = 0;
    int done = 0;
    // The refusal has to be decided while the descriptor still names its file, before the real
    // close.
    const int refused = RefusedFd(kRefusedClose, fd, &error, &done);
    // The descriptor is gone whatever close reports.
    const int rc = real(fd);
    // A refused close always goes through DoneButFailed: a real failure keeps its own errno, a
    // success becomes -1 with the chosen one.
    if (refused)
        return (int)DoneButFailed(rc, error);
    return rc;
}

static int Creates(int flags)
{
    // O_TMPFILE shares its bits with O_DIRECTORY, so the whole mask has to match, or a plain
    // folder open would count as a create.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// open, open64, openat and openat64 alike, through the next openat.
static int OpenAt(int at, const char* path, int flags, mode_t mode)
{
    REAL(int (*)(int, const char*, int, ...), "openat");
    int error = 0;
    int done = 0;
    // Only opens that can create are counted; the rest pass through without a /proc lookup, and a
    // refused create never reaches the real openat.
    if (Creates(flags) && RefusedAt(kRefusedCreate, at, path, &error, &done)) {
        errno = error;
        return -1;
    }
    // All four opens reach the next openat rather than their own next definitions; the mode is
    // passed always and is 0 when no create flag is set.
    return real(at, path, flags, mode);
}

// The body of each: the mode is passed only with a flag that creates.
#define OPEN_AT(at, path, flags)                                                                             \
    do {                                                                                                     \
        va_list arguments;                                                                                   \
        va_start(arguments, flags);                                                                          \
        const mode_t mode = Creates(flags) ? (mode_t)va_arg(arguments, int) : 0;                             \
        va_end(arguments);                                                                                   \
        return OpenAt(at, path, flags, mode);                                                                \
    } while (0)

// open and open64 resolve relative paths from the working folder, openat and openat64 from `at`.
int open(const char* path, int flags, ...)
{
    OPEN_AT(AT_FDCWD, path, flags);
}

int open64(const char* path, int flags, ...)
{
    OPEN_AT(AT_FDCWD, path, flags);
}

int openat(int at, const char* path, int flags, ...)
{
    OPEN_AT(at, path, flags);
}

int openat64(int at, const char* path, int flags, ...)
{
    OPEN_AT(at, path, flags);
}

// unlink, unlinkat and rmdir alike.
static int Removes(int at, const char* path, int* error)
{
    // `done` is ignored: a refused removal never calls the real function, so the file or folder
    // stays.
    int done = 0;
    if (RefusedAt(kRefusedUnlink, at, path, error, &done)) {
        errno = *error;
        return 1;
    }
    return 0;
}

int unlink(const char* path)
{
    REAL(int (*)(const char*), "unlink");
    int error = 0;
    // Returns -1 with errno set by Removes when refused, otherwise the real result.
    return Removes(AT_FDCWD, path, &error) ? -1 : real(path);
}

int unlinkat(int at, const char* path, int flags)
{
    REAL(int (*)(int, const char*, int), "unlinkat");
    int error = 0;
    // The flags are not consulted, so a folder removal through AT_REMOVEDIR counts as the same
    // kind as a file's.
    return Removes(at, path, &error) ? -1 : real(at, path, flags);
}

int rmdir(const char* path)
{
    REAL(int (*)(const char*), "rmdir");
    int error = 0;
    // Folders removed by rmdir share the unlink kind and its refusal window.
    return Removes(AT_FDCWD, path, &error) ? -1 : real(path);
}
