#pragma once
// The report semaphore "Corvane_Debug_PID:<pid>": a POSIX named semaphore
// (count 1) that every core-library copy in the process opens, so that only
// one crash report is written at a time.
//
// A process that dies leaves the name behind, and a later process that gets
// the same id would open it, perhaps with a count of 0, and hang at its first
// crash. So a name older than the process (its change time before the
// process's start) is stale: it is removed and made afresh. So is a name
// made by another image of the process: one that replaced itself with exec
// (a restart from a report callback) perhaps in the middle of a report; the
// new image has the same id and start time. The file carries, after the
// semaphore, a key of the image that made it (ImageKey: mixed from the
// random bytes the kernel gives each new image), written before the name
// exists, so every copy of one image recognises it, with or without procfs.
// A name without a key (made by a copy that writes none) is this image's
// when one of its copies has the file mapped. Copies that open the name at
// once agree on one semaphore: a stale file is removed only while holding a
// lock on it and only when the name still refers to it.
//
// The copy that created the semaphore removes its name when the object goes,
// and the crash handler removes it when the process is about to die. A
// forked child inherits the object but not the semaphore: it never waits on
// it, posts it or removes its name (the parent's); the crash handler opens
// the child's own at its first report. A process that is killed leaves its
// name behind: the next process to create its own removes the names of
// processes that no longer exist, and the new files a process killed between
// writing one and giving it its name left (RemoveOrphans; each new file's
// name carries its maker's process id). When no named
// semaphore can be made (no /dev/shm), a private one serialises this copy's
// reports only.
//
// /dev/shm is shared with every local user, who may plant anything under any
// name we use: a FIFO, a socket, a link (dangling or not), a folder, a file
// of their own, a hard link to a file of ours. So a name is opened without
// waiting and without following a link (O_NONBLOCK | O_NOFOLLOW), and the
// file is checked on the open descriptor before it is used: a regular file of
// this user's with one link, large enough to hold a semaphore. The semaphore
// is mapped from that descriptor, so the file checked is the file used. A
// name that fails the check is passed over, never waited on, and the
// semaphore is made under the process's next name ("...:<pid>.<n>", n from
// 1). Copies still meet: each first looks under every name for the semaphore
// of this image (one a copy made while an earlier name was taken, which may
// since be free again), and only then makes it under the first name it can;
// and copies take turns at that (a lock file of the user's own, never in
// /dev/shm), so a plant made and removed while two copies open at once
// cannot send them to two names.

#include <cstdint>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

class ReportSemaphore {
public:
    ReportSemaphore() = default;
    ~ReportSemaphore();
    ReportSemaphore(const ReportSemaphore&) = delete;
    ReportSemaphore& operator=(const ReportSemaphore&) = delete;

    // Opens (or creates) the semaphore of process pid. startBootNs is that
    // process's start time in nanoseconds since boot (ProcessStartBootNs).
    // Creating it sweeps the names of processes that no longer exist
    // (RemoveOrphans) unless sweep is false. False when neither the named nor
    // the private semaphore can be had.
    // imageKey marks the names this image makes and recognises.
    [[nodiscard]] bool Open(
        pid_t pid, uint64_t startBootNs, bool sweep = true, uint64_t imageKey = ImageKey());
    bool IsOpen() const noexcept { return m_sem != nullptr; }
    // Whether this process opened it: false in a forked child, whose object
    // is a copy of the parent's.
    bool OpenedHere() const noexcept { return m_sem != nullptr && m_openedBy == getpid(); }
    // Whether this copy created the named semaphore.
    bool IsCreator() const noexcept { return m_creator; }
    bool IsNamed() const noexcept { return m_named; }
    // The file of the named semaphore open here ("" when none is).
    std::string File() const { return m_file; }

    // Waits without a time limit (signals do not cut it short); a
    // cancellation point (a thread cancelled there is unwound from it). These
    // three do nothing (TryWait: false) unless the semaphore was opened here.
    void Wait();
    [[nodiscard]] bool TryWait() noexcept;
    void Post() noexcept;
    // Removes the name (the semaphore itself lives on while open), while it
    // still refers to the file opened; only in the process that opened it.
    void Unlink() noexcept;
    // The same with one bare system call, touching no per-thread state and
    // no lock: for a thread the C library does not know (the crash-report
    // watchdog's) as the process is about to die.
    void RemoveNameBeforeDeath() noexcept;
    void Close() noexcept;

    // Removes the names of this user's processes that no longer exist (under
    // the lock Open takes, while the name still refers to the same file), and
    // the new files (".Corvane_Debug_new.<pid>.*") a process killed before it
    // could name one left: this user's, with one link, whose maker (the
    // process id in the name) no longer runs (no process has that id, or the
    // one that has it started after the file last changed); one whose name
    // has no id (an earlier copy's), changed before the start of every
    // process of this user that still runs. The folder is listed for a
    // quarter of a second at most (another user may fill it with names): the
    // rest waits for a later sweep. Returns how many went. Open calls it when
    // it creates the semaphore.
    static uint32_t RemoveOrphans();

    // How many names a process's semaphore may have; tried in order.
    static constexpr int kNameChoices = 8;
    // "/Corvane_Debug_PID:<pid>", or for choice n > 0 ".../Corvane_Debug_PID:<pid>.<n>".
    static std::string NameFor(pid_t pid, int choice = 0);
    // The file that holds a named semaphore.
    static std::string FileFor(pid_t pid, int choice = 0);
    // This process's start time since boot, from procfs; 0 when unknown.
    static uint64_t ProcessStartBootNs();
    // The key of this image: the same for every core copy in it (and in its
    // forked children), another after exec; never 0. The kernel's random
    // bytes are mixed, never stored as they are (the C library's stack
    // guard is taken from them).
    static uint64_t ImageKey();

private:
    // What became of one name.
    enum class Outcome {
        Opened, // its semaphore is open here
        Again, // it changed meanwhile: tried once more
        PassOver, // not ours to use: the next name
        Fail, // no named semaphore can be had
    };

    sem_t* m_sem = nullptr;
    sem_t m_private{};
    bool m_named = false;
    bool m_creator = false;
    pid_t m_openedBy = 0;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    char m_file[64] = {}; // the named semaphore's file ("" when none)

    // create: makes the name's semaphore where there is none; otherwise only
    // opens one of this image's there (PassOver where there is none).
    Outcome TryName(const std::string& file, uint64_t startBootNs, uint64_t imageKey, bool create);
    // Maps the semaphore of the checked file open as fd (which stays the
    // caller's to close).
    [[nodiscard]] bool Map(int fd, const struct stat& st, const std::string& file) noexcept;
};
