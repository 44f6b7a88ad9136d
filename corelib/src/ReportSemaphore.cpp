#include "corelib/ReportSemaphore.h"

#include "RawSyscall.h"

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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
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

// Makes the semaphore file with its image key in place and links it under
// name (the same file the C library's sem_open makes, with the record after
// the semaphore), so that no copy ever sees it without its key. 0 when made,
// else the error (EEXIST: the name exists).
int CreateWithKey(const std::string& file, uint64_t key)
{
    std::string temporary = file.substr(0, file.rfind('/') + 1) + ".Corvane_Debug_new.XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct {
        sem_t sem;
        ImageRecord record;
    } content{};
    int error = 0;
    if (sem_init(&content.sem, 1, 1) != 0) {
        error = errno;
    } else {
        content.record = {kImageRecordMagic, key};
        if (fchmod(fd, 0600) != 0 ||
            write(fd, &content, sizeof content) != static_cast<ssize_t>(sizeof content))
            error = errno != 0 ? errno : EIO;
        else if (link(temporary.c_str(), file.c_str()) != 0)
            error = errno;
    }
    unlink(temporary.c_str());
    close(fd);
    return error;
}

uint64_t ToNs(const timespec& t)
{
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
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
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    // Lines are "start-end perms offset major:minor inode path"; one longer
    // than the buffer is only ever a path's tail.
    char buffer[8192];
    size_t used = 0;
    bool found = false;
    bool atLineStart = true;
    for (;;) {
        const ssize_t n = read(fd, buffer + used, sizeof buffer - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
        buffer[used] = '\0';
        size_t start = 0;
        for (;;) {
            char* end = static_cast<char*>(std::memchr(buffer + start, '\n', used - start));
            if (!end)
                break;
            *end = '\0';
            unsigned int major = 0;
            unsigned int minor = 0;
            unsigned long long inode = 0;
            if (atLineStart &&
                std::sscanf(buffer + start, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
                inode == file.st_ino && major == ::major(file.st_dev) && minor == ::minor(file.st_dev))
                found = true;
            atLineStart = true;
            start = static_cast<size_t>(end - buffer) + 1;
        }
        if (start == 0 && used == sizeof buffer - 1) {
            used = 0; // the tail of an overlong line
            atLineStart = false;
            continue;
        }
        std::memmove(buffer, buffer + start, used - start);
        used -= start;
    }
    close(fd);
    return found;
}

} // namespace

ReportSemaphore::~ReportSemaphore()
{
    if (m_creator)
        Unlink(); // only where it was made: a forked child leaves its parent's name
    Close();
}

std::string ReportSemaphore::NameFor(pid_t pid)
{
    return "/Corvane_Debug_PID:" + std::to_string(pid);
}

std::string ReportSemaphore::FileFor(pid_t pid)
{
    // glibc keeps named semaphores as "sem.<name>" in /dev/shm.
    return "/dev/shm/sem." + NameFor(pid).substr(1);
}

uint64_t ReportSemaphore::ProcessStartBootNs()
{
    FILE* file = std::fopen("/proc/self/stat", "re");
    if (!file)
        return 0;
    char text[1024];
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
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

bool ReportSemaphore::Open(pid_t pid, uint64_t startBootNs, bool sweep, uint64_t imageKey)
{
    Close();
    const pid_t self = getpid();
    m_name = NameFor(pid);
    const std::string file = FileFor(pid);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int created = CreateWithKey(file, imageKey);
        if (created == 0) {
            sem_t* sem = sem_open(m_name.c_str(), 0);
            if (sem == SEM_FAILED) {
                if (errno == ENOENT)
                    continue;
                break;
            }
            m_sem = sem;
            m_named = true;
            m_creator = true;
            m_openedBy = self;
            KeepFile(file);
            // Once per process: what killed processes left behind goes.
            if (sweep)
                (void)RemoveOrphans();
            return true;
        }
        if (created != EEXIST)
            break;
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT)
                continue; // removed meanwhile: create it
            break;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            // Another user's file under our name (the folder is shared):
            // never wait on a semaphore someone else controls.
            close(fd);
            break;
        }
        // Made since this process started by this image (another core copy,
        // whose key it carries): ours. One that carries another key was left
        // by an earlier image of this process, which may have ended (replaced
        // itself with exec) in the middle of a report; that holds without
        // procfs too, where the start time is unknown. A name without a key
        // (made by a core copy that writes none) is ours when this image has
        // it mapped.
        const uint64_t key = KeyOf(fd);
        const bool thisImage = key != 0 ? key == imageKey : MappedHere(st);
        if (RealtimeToBootNs(st.st_ctim) >= startBootNs && thisImage) {
            close(fd);
            sem_t* sem = sem_open(m_name.c_str(), 0);
            if (sem != SEM_FAILED) {
                m_sem = sem;
                m_named = true;
                m_openedBy = self;
                KeepFile(file);
                return true;
            }
            if (errno == ENOENT)
                continue;
            break;
        }
        // Left behind by an earlier process with this id (or an earlier
        // image of this one). Remove it, unless another copy in this process
        // has already replaced it.
        if (flock(fd, LOCK_EX) == 0) {
            struct stat now;
            if (stat(file.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
                sem_unlink(m_name.c_str());
            flock(fd, LOCK_UN);
        }
        close(fd);
    }
    if (sem_init(&m_private, 0, 1) != 0)
        return false;
    m_sem = &m_private;
    m_named = false;
    m_openedBy = self;
    return true;
}

uint32_t ReportSemaphore::RemoveOrphans()
{
    // "sem.Corvane_Debug_PID:" and the id.
    std::string prefix = FileFor(0).substr(std::string("/dev/shm/").size());
    prefix.pop_back();
    DIR* dir = opendir("/dev/shm");
    if (!dir)
        return 0;
    std::vector<pid_t> orphans;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
            orphans.push_back(pid);
    }
    closedir(dir);
    uint32_t removed = 0;
    for (const pid_t pid : orphans) {
        const std::string file = FileFor(pid);
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        struct stat st;
        // Only our own files, under the lock Open takes to replace one, and
        // only while the process is still gone and the name still refers
        // to the same file.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX) == 0) {
            struct stat now;
            if (kill(pid, 0) != 0 && errno == ESRCH && stat(file.c_str(), &now) == 0 &&
                now.st_ino == st.st_ino && now.st_dev == st.st_dev && sem_unlink(NameFor(pid).c_str()) == 0)
                ++removed;
            flock(fd, LOCK_UN);
        }
        close(fd);
    }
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
    if (OpenedHere() && m_named && !m_name.empty())
        sem_unlink(m_name.c_str());
    m_creator = false;
}

void ReportSemaphore::KeepFile(const std::string& file) noexcept
{
    const size_t n = file.size() < sizeof m_file - 1 ? file.size() : 0;
    std::memcpy(m_file, file.data(), n);
    m_file[n] = '\0';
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
        sem_close(m_sem);
    else
        sem_destroy(m_sem);
    m_sem = nullptr;
    m_named = false;
    m_creator = false;
    m_openedBy = 0;
    m_file[0] = '\0';
}
