#include "corelib/ReportSemaphore.h"

#include "ProcMaps.h"
#include "RawSyscall.h"

#include <platform/FdIo.h>
#include <platform/NamedMutex.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kOpenAttempts = 8;

// What follows the semaphore in its file: the key of the image that made it.
struct ImageRecord {
    uint64_t magic;
    uint64_t key;
};
constexpr uint64_t kImageRecordMagic = 0x314B474D49564F43ull; // "COVIMGK1"

// A 64-bit finaliser that spreads every input bit over the output (and is
// one-to-one, so two halves mixed into one word hide each other).
uint64_t Mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

// The key an existing file carries; 0 when it has none (a name made by a
// copy that writes none, or one still being written by another process).
uint64_t KeyOf(int fd)
{
    ImageRecord record{};
    const ssize_t n = pread(fd, &record, sizeof record, sizeof(sem_t));
    if (n != static_cast<ssize_t>(sizeof record) || record.magic != kImageRecordMagic)
        return 0;
    return record.key;
}

constexpr const char kShmFolder[] = "/dev/shm/";
// The new files CreateWithKey writes before it names them:
// ".Corvane_Debug_new.<maker's pid>.XXXXXX" (earlier copies wrote them
// without the process id).
constexpr const char kNewFilePrefix[] = ".Corvane_Debug_new.";
// What a new file's name must have changed before the start of every process
// of this user that still runs, for a killed process to have left it: the
// two clocks compared are read apart and kept to different steps.
constexpr uint64_t kLeftoverMarginNs = 1000000000u;
// At most this many names of this user's are looked at in one sweep.
constexpr size_t kSweepLimit = 256;
// How long one sweep lists the folder at most.
constexpr uint64_t kSweepBudgetNs = 250000000u;

// The file's content: the semaphore, then the image key.
struct SemaphoreFile {
    sem_t sem;
    ImageRecord record;
};

// Makes the semaphore file with its image key in place and gives it its name
// (the same file the C library's sem_open makes, with the record after the
// semaphore), so that no copy ever sees it without its key: written whole
// under a new name of its own (mkostemp: O_CREAT | O_EXCL, owner-only, so
// nothing planted is ever opened), then renamed to file only where no file
// has that name (RENAME_NOREPLACE; no moment with two links). 0 with *fd
// open on it (the caller closes it), else the error (EEXIST: the name
// exists).
int CreateWithKey(const std::string& file, uint64_t key, int* fd)
{
    *fd = -1;
    // The maker's process id in the name: a sweep knows whose it is.
    std::string temporary =
        file.substr(0, file.rfind('/') + 1) + kNewFilePrefix + std::to_string(getpid()) + ".XXXXXX";
    const int made = mkostemp(temporary.data(), O_CLOEXEC);
    if (made < 0)
        return errno;
    SemaphoreFile content{};
    int error = 0;
    if (sem_init(&content.sem, 1, 1) != 0) {
        error = errno;
    } else {
        content.record = {kImageRecordMagic, key};
        if (fchmod(made, 0600) != 0 ||
            write(made, &content, sizeof content) != static_cast<ssize_t>(sizeof content)) {
            error = errno != 0 ? errno : EIO;
        } else if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
            error = errno;
            if (error == EINVAL || error == ENOSYS) {
                // A file system without it: linked, and the new name removed.
                error = link(temporary.c_str(), file.c_str()) == 0 ? 0 : errno;
                unlink(temporary.c_str());
            }
        }
    }
    if (error != 0) {
        unlink(temporary.c_str());
        close(made);
        return error;
    }
    *fd = made;
    return 0;
}

uint64_t ToNs(const timespec& t)
{
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ToNs(now);
}

// A wall-clock time as nanoseconds since boot (0 when it lies before boot).
uint64_t RealtimeToBootNs(const timespec& t)
{
    timespec realNow{};
    timespec bootNow{};
    clock_gettime(CLOCK_REALTIME, &realNow);
    clock_gettime(CLOCK_BOOTTIME, &bootNow);
    const uint64_t bootAt = ToNs(realNow) - ToNs(bootNow);
    const uint64_t at = ToNs(t);
    return at > bootAt ? at - bootAt : 0;
}

// Whether this process (this image of it) has the file mapped: a semaphore
// one of its core copies has open. True when that cannot be read.
bool MappedHere(const struct stat& file)
{
    const int found = ProcMaps::ForEachLine(
        [](const char* line, void* context) {
            const auto& wanted = *static_cast<const struct stat*>(context);
            unsigned int major = 0;
            unsigned int minor = 0;
            unsigned long long inode = 0;
            return std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
                inode == wanted.st_ino && major == ::major(wanted.st_dev) && minor == ::minor(wanted.st_dev);
        },
        const_cast<struct stat*>(&file));
    return found != 0;
}

// The start time since boot of the process whose stat file is open as fd
// (procfs); 0 when unknown.
uint64_t StartBootNsFromStat(int fd)
{
    char text[1024];
    ssize_t n = -1;
    do {
        n = pread(fd, text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // The command name may hold blanks and parentheses: fields are counted
    // from the last ')', which ends field 2.
    const char* p = std::strrchr(text, ')');
    if (!p)
        return 0;
    ++p;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ')
            ++p;
        while (*p && *p != ' ')
            ++p;
    }
    unsigned long long ticks = 0;
    if (std::sscanf(p, " %llu", &ticks) != 1)
        return 0;
    const long hz = sysconf(_SC_CLK_TCK);
    return ticks * (1000000000ull / static_cast<uint64_t>(hz > 0 ? hz : 100));
}

// The file-system user of the process whose status file is open as fd (the
// owner of the files it makes), read from its "Uid:" line: real, effective,
// saved, file-system. -1 when unknown.
long FileSystemUidFromStatus(int fd)
{
    char text[4096];
    ssize_t n = -1;
    do {
        n = pread(fd, text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nUid:");
    unsigned long ids[4] = {};
    if (!line || std::sscanf(line + 5, "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4)
        return -1;
    return static_cast<long>(ids[3]);
}

// The earliest start (since boot) of the processes of this user that still
// run, this one included; 0 when they cannot be listed. A process's user is
// read from its status, not from the owner of its folder in /proc (root for
// one that is not dumpable).
uint64_t EarliestLiveStartBootNs()
{
    const int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return 0;
    DIR* dir = fdopendir(procFd);
    if (!dir) {
        close(procFd);
        return 0;
    }
    const long self = static_cast<long>(geteuid());
    uint64_t earliest = UINT64_MAX;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string status = std::string(entry->d_name) + "/status";
        const int statusFd = openat(procFd, status.c_str(), O_RDONLY | O_CLOEXEC);
        if (statusFd < 0)
            continue; // gone meanwhile
        const long uid = FileSystemUidFromStatus(statusFd);
        close(statusFd);
        if (uid != self && uid != -1)
            continue;
        const std::string stat = std::string(entry->d_name) + "/stat";
        const int fd = openat(procFd, stat.c_str(), O_RDONLY | O_CLOEXEC);
        const uint64_t start = fd >= 0 ? StartBootNsFromStat(fd) : 0;
        if (fd >= 0)
            close(fd);
        if (start == 0 && fd >= 0) {
            earliest = 0; // one whose start is unknown: nothing is older
            break;
        }
        if (start != 0 && start < earliest)
            earliest = start;
    }
    closedir(dir); // closes procFd too
    return earliest == UINT64_MAX ? 0 : earliest;
}

// Whether name in the folder open as dirFd still refers to the file st
// describes (a link not followed).
bool NameStillHolds(int dirFd, const char* name, const struct stat& st)
{
    struct stat now;
    return fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev;
}

// An exclusive lock on fd, waited for a little: only processes of this user
// can hold one (the file is theirs, owner-only), and only for a moment.
bool LockBriefly(int fd)
{
    for (int round = 0; round < 50; ++round) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        usleep(1000);
    }
    return false;
}

// The process id in a semaphore file's name ("sem.Corvane_Debug_PID:<pid>"
// or "...:<pid>.<n>"), or 0 when it is not such a name.
pid_t PidOfName(const std::string& name, const std::string& prefix)
{
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    std::string digits = name.substr(prefix.size());
    const size_t dot = digits.find('.');
    if (dot != std::string::npos) {
        const std::string choice = digits.substr(dot + 1);
        if (choice.size() != 1 || choice[0] < '1' || choice[0] >= '0' + ReportSemaphore::kNameChoices)
            return 0;
        digits.resize(dot);
    }
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<pid_t>(std::stol(digits));
}

// Held while a copy looks for its process's semaphore and makes it: copies
// of one process (and, for that moment, other processes of this user) take
// turns. A lock file of this user's own (platform::NamedObjectDir: never in
// /dev/shm, where another user could take it), waited for a little at most:
// one held longer (a process of this user stopped while it held it) delays
// no one for long, and the copy goes on without it, as it does where the
// lock file cannot be had.
class OpenTurn {
public:
    OpenTurn()
    {
        for (int round = 0; round < 200; ++round) {
            if (m_lock.Create("Corvane_Debug_Open") != platform::NamedMutex::Result::AlreadyExists)
                return;
            usleep(1000);
        }
    }

private:
    platform::NamedMutex m_lock;
};

// The maker's process id in a new file's name (kNewFilePrefix, the id, '.'
// and mkostemp's six characters); 0 for a name without one (an earlier
// copy's).
pid_t MakerOfNewFile(const std::string& name)
{
    const std::string rest = name.substr(sizeof kNewFilePrefix - 1);
    const size_t dot = rest.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 9 || rest.size() != dot + 7 ||
        rest.find_first_not_of("0123456789") != dot)
        return 0;
    return static_cast<pid_t>(std::stol(rest.substr(0, dot)));
}

// Whether the process that made a new file (its name's process id) may still
// run: a process with that id runs that started before the file last changed
// (within kLeftoverMarginNs; one that got the id since started after it).
// True where that cannot be told.
bool MakerMayRun(pid_t maker, const struct stat& file)
{
    if (kill(maker, 0) != 0 && errno == ESRCH)
        return false;
    const std::string stat = "/proc/" + std::to_string(maker) + "/stat";
    const int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT;
    const uint64_t start = StartBootNsFromStat(fd);
    close(fd);
    return start == 0 || start <= RealtimeToBootNs(file.st_ctim) + kLeftoverMarginNs;
}

} // namespace

ReportSemaphore::~ReportSemaphore()
{
    if (m_creator)
        Unlink(); // only where it was made: a forked child leaves its parent's name
    Close();
}

std::string ReportSemaphore::NameFor(pid_t pid, int choice)
{
    std::string name = "/Corvane_Debug_PID:" + std::to_string(pid);
    if (choice > 0)
        name += "." + std::to_string(choice);
    return name;
}

std::string ReportSemaphore::FileFor(pid_t pid, int choice)
{
    // glibc keeps named semaphores as "sem.<name>" in /dev/shm.
    return std::string(kShmFolder) + "sem." + NameFor(pid, choice).substr(1);
}

uint64_t ReportSemaphore::ProcessStartBootNs()
{
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const uint64_t start = StartBootNsFromStat(fd);
    close(fd);
    return start;
}

uint64_t ReportSemaphore::ImageKey()
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM));
    if (!bytes)
        return 1;
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, bytes, sizeof low);
    std::memcpy(&high, bytes + sizeof low, sizeof high);
    const uint64_t key = Mix(low ^ Mix(high ^ 0x5DEECE66Dull));
    return key != 0 ? key : 1;
}

bool ReportSemaphore::Map(int fd, const struct stat& st, const std::string& file) noexcept
{
    void* mapped = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return false;
    m_sem = static_cast<sem_t*>(mapped);
    m_named = true;
    m_openedBy = getpid();
    m_device = st.st_dev;
    m_inode = st.st_ino;
    const size_t n = file.size() < sizeof m_file - 1 ? file.size() : 0;
    std::memcpy(m_file, file.data(), n);
    m_file[n] = '\0';
    return true;
}

ReportSemaphore::Outcome ReportSemaphore::TryName(
    const std::string& file, uint64_t startBootNs, uint64_t imageKey, bool create)
{
    int fd = -1;
    if (create) {
        const int created = CreateWithKey(file, imageKey, &fd);
        if (created == 0) {
            struct stat st;
            const bool mapped = fstat(fd, &st) == 0 && Map(fd, st, file);
            close(fd);
            if (!mapped) {
                unlink(file.c_str()); // made here a moment ago: no one else's
                return Outcome::Fail;
            }
            m_creator = true;
            return Outcome::Opened;
        }
        if (created == ENOENT)
            return Outcome::Again; // the new file went before it had its name
        if (created != EEXIST)
            return Outcome::Fail;
    }
    struct stat st;
    fd = platform::OpenInSharedPlace(AT_FDCWD, file.c_str(), O_RDWR, nullptr, &st);
    if (fd < 0) {
        if (errno == ENOENT)
            // None there (or removed meanwhile): made now, or looked for no
            // further here.
            return create ? Outcome::Again : Outcome::PassOver;
        if (errno == EMLINK) {
            // A second name for a file of ours: one another copy is linking
            // right now (a copy that names its files with link) goes back to
            // one, a hard link to some other file of ours planted here
            // stays. Tried a few times, then passed over.
            return Outcome::Again;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
            return Outcome::Fail;
        // A link (ELOOP), a socket (ENXIO), a folder (EISDIR), a FIFO
        // (EINVAL), another user's file under our name (EPERM, EACCES; the
        // folder is shared): never waited on, never written.
        return Outcome::PassOver;
    }
    if (st.st_size < static_cast<off_t>(sizeof(sem_t))) {
        close(fd); // too short to hold a semaphore
        return Outcome::PassOver;
    }
    // Made since this process started by this image (another core copy,
    // whose key it carries): ours. One that carries another key was left by
    // an earlier image of this process, which may have ended (replaced
    // itself with exec) in the middle of a report; that holds without procfs
    // too, where the start time is unknown. A name without a key (made by a
    // core copy that writes none) is ours when this image has it mapped.
    const uint64_t key = KeyOf(fd);
    const bool thisImage = key != 0 ? key == imageKey : MappedHere(st);
    if (RealtimeToBootNs(st.st_ctim) >= startBootNs && thisImage) {
        const bool mapped = Map(fd, st, file);
        close(fd);
        return mapped ? Outcome::Opened : Outcome::Fail;
    }
    // Left behind by an earlier process with this id (or an earlier image of
    // this one). Removed, unless another copy in this process has already
    // replaced it.
    if (LockBriefly(fd)) {
        if (NameStillHolds(AT_FDCWD, file.c_str(), st))
            unlink(file.c_str());
        flock(fd, LOCK_UN);
    }
    close(fd);
    return Outcome::Again;
}

bool ReportSemaphore::Open(pid_t pid, uint64_t startBootNs, bool sweep, uint64_t imageKey)
{
    Close();
    bool opened = false;
    bool failed = false;
    {
        // Copies of one process take turns, and each first looks for the
        // semaphore of this image under every name (one another copy made
        // where an earlier name was taken), then makes it under the first
        // name it can: so copies meet on one name even where another user
        // plants a file at the first name and removes it again in between
        // (before, the later copy made its own there: two reports at once).
        const OpenTurn turn;
        for (int pass = 0; pass < 2 && !opened && !failed; ++pass) {
            const bool create = pass == 1;
            for (int choice = 0; choice < kNameChoices && !opened && !failed; ++choice) {
                const std::string file = FileFor(pid, choice);
                for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
                    const Outcome outcome = TryName(file, startBootNs, imageKey, create);
                    opened = outcome == Outcome::Opened;
                    failed = outcome == Outcome::Fail;
                    if (outcome != Outcome::Again)
                        break;
                    sched_yield();
                }
            }
        }
    }
    if (opened) {
        // Once per process: what killed processes left behind goes.
        if (m_creator && sweep)
            (void)RemoveOrphans();
        return true;
    }
    if (sem_init(&m_private, 0, 1) != 0)
        return false;
    m_sem = &m_private;
    m_named = false;
    m_openedBy = getpid();
    return true;
}

uint32_t ReportSemaphore::RemoveOrphans()
{
    const std::string prefix = "sem.Corvane_Debug_PID:";
    const int dirFd = open(kShmFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return 0;
    }
    // Only names of this user's regular files count (looked at without
    // opening them): what other users plant here never crowds ours out.
    const uid_t self = geteuid();
    std::vector<std::pair<std::string, pid_t>> orphans;
    std::vector<std::string> leftovers;
    // A folder another user filled with names (millions, with our names'
    // beginnings) delays the start by kSweepBudgetNs at most: the rest waits
    // for a later sweep. Looked at every 256 names.
    const uint64_t listUntil = MonotonicNs() + kSweepBudgetNs;
    for (uint32_t listed = 1;; ++listed) {
        if (listed % 256 == 0 && MonotonicNs() >= listUntil)
            break;
        const dirent* entry = readdir(dir);
        if (!entry)
            break;
        const std::string name = entry->d_name;
        const pid_t pid = PidOfName(name, prefix);
        const bool leftover = name.compare(0, sizeof kNewFilePrefix - 1, kNewFilePrefix) == 0;
        if (pid <= 0 && !leftover)
            continue;
        struct stat st;
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != self)
            continue;
        if (orphans.size() + leftovers.size() >= kSweepLimit)
            break;
        if (leftover)
            leftovers.push_back(name);
        else if (kill(pid, 0) != 0 && errno == ESRCH)
            orphans.emplace_back(name, pid);
    }
    uint32_t removed = 0;
    for (const auto& [name, pid] : orphans) {
        struct stat st;
        const int fd = platform::OpenInSharedPlace(dirFd, name.c_str(), O_RDONLY, nullptr, &st);
        if (fd < 0)
            continue;
        // Under the lock Open takes to replace one, and only while the
        // process is still gone and the name still refers to the same file.
        if (LockBriefly(fd)) {
            if (kill(pid, 0) != 0 && errno == ESRCH && NameStillHolds(dirFd, name.c_str(), st) &&
                unlinkat(dirFd, name.c_str(), 0) == 0)
                ++removed;
            flock(fd, LOCK_UN);
        }
        close(fd);
    }
    // A new file is removed by its maker as soon as it has its name or has
    // failed; one changed before every process of this user that still runs
    // started was left by a process that was killed.
    // A name with its maker's process id is the maker's while that process
    // runs (before, every leftover waited for every process of the user
    // older than it to end, the whole desktop session: none went).
    bool anyWithoutMaker = false;
    for (const std::string& name : leftovers)
        anyWithoutMaker = anyWithoutMaker || MakerOfNewFile(name) == 0;
    const uint64_t earliest = anyWithoutMaker ? EarliestLiveStartBootNs() : 0;
    for (const std::string& name : leftovers) {
        struct stat st;
        const int fd = platform::OpenInSharedPlace(dirFd, name.c_str(), O_RDONLY, nullptr, &st);
        if (fd < 0)
            continue;
        const pid_t maker = MakerOfNewFile(name);
        const bool left =
            maker > 0 ? !MakerMayRun(maker, st) : RealtimeToBootNs(st.st_ctim) + kLeftoverMarginNs < earliest;
        if (left && NameStillHolds(dirFd, name.c_str(), st) && unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
        close(fd);
    }
    closedir(dir); // closes dirFd too
    return removed;
}

void ReportSemaphore::Wait()
{
    if (!OpenedHere())
        return;
    while (sem_wait(m_sem) != 0 && errno == EINTR) { }
}

bool ReportSemaphore::TryWait() noexcept
{
    return OpenedHere() && sem_trywait(m_sem) == 0;
}

void ReportSemaphore::Post() noexcept
{
    if (OpenedHere())
        sem_post(m_sem);
}

void ReportSemaphore::Unlink() noexcept
{
    if (OpenedHere() && m_named && m_file[0] != '\0') {
        struct stat st { };
        st.st_dev = m_device;
        st.st_ino = m_inode;
        if (NameStillHolds(AT_FDCWD, m_file, st))
            unlink(m_file);
    }
    m_creator = false;
}

RAW_THREAD_CODE void ReportSemaphore::RemoveNameBeforeDeath() noexcept
{
    if (m_sem && m_named && m_openedBy == RawSyscall::GetPid() && m_file[0] != '\0')
        RawSyscall::Call(SYS_unlink, RawSyscall::Arg(m_file));
}

void ReportSemaphore::Close() noexcept
{
    if (!m_sem)
        return;
    if (m_named)
        munmap(m_sem, sizeof(sem_t));
    else
        sem_destroy(m_sem);
    m_sem = nullptr;
    m_named = false;
    m_creator = false;
    m_openedBy = 0;
    m_device = 0;
    m_inode = 0;
    m_file[0] = '\0';
}
