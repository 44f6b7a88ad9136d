#include "corelib/ReportSemaphore.h"

#include "RawSyscall.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kOpenAttempts = 8;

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

bool ReportSemaphore::Open(pid_t pid, uint64_t startBootNs, bool sweep)
{
    Close();
    const pid_t self = getpid();
    m_name = NameFor(pid);
    const std::string file = FileFor(pid);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        sem_t* sem = sem_open(m_name.c_str(), O_CREAT | O_EXCL, 0600, 1);
        if (sem != SEM_FAILED) {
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
        if (errno != EEXIST)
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
        // Made since this process started, and open in this image (by
        // another core copy): ours. One made since but not open here was
        // left by an earlier image of this process, which may have ended
        // (replaced itself with exec) in the middle of a report.
        if (RealtimeToBootNs(st.st_ctim) >= startBootNs && MappedHere(st)) {
            close(fd);
            sem = sem_open(m_name.c_str(), 0);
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

void ReportSemaphore::Wait() noexcept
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
