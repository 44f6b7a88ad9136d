#pragma once
// The report semaphore "Corvane_Debug_PID:<pid>": a POSIX named semaphore
// (count 1) that every core-library copy in the process opens, so that only
// one crash report is written at a time.
//
// A process that dies leaves the name behind, and a later process that gets
// the same id would open it, perhaps with a count of 0, and hang at its first
// crash. So a name older than the process (its change time before the
// process's start) is stale: it is removed and made afresh. So is a name
// made since the process started that no core copy of this image has open:
// it was left by an earlier image of the process, which replaced itself with
// exec (a restart from a report callback) perhaps in the middle of a report,
// and the new image has the same id and start time. Copies that open the
// name at once agree on one semaphore: a stale file is removed only while
// holding a lock on it and only when the name still refers to it.
//
// The copy that created the semaphore removes its name when the object goes,
// and the crash handler removes it when the process is about to die. A
// forked child inherits the object but not the semaphore: it never waits on
// it, posts it or removes its name (the parent's); the crash handler opens
// the child's own at its first report. A
// process that is killed leaves its name behind: the next process to create
// its own removes the names of processes that no longer exist
// (RemoveOrphans). When no named semaphore can be made (no /dev/shm), a
// private one serialises this copy's reports only.

#include <cstdint>
#include <semaphore.h>
#include <string>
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
    [[nodiscard]] bool Open(pid_t pid, uint64_t startBootNs, bool sweep = true);
    bool IsOpen() const noexcept { return m_sem != nullptr; }
    // Whether this process opened it: false in a forked child, whose object
    // is a copy of the parent's.
    bool OpenedHere() const noexcept { return m_sem != nullptr && m_openedBy == getpid(); }
    // Whether this copy created the named semaphore.
    bool IsCreator() const noexcept { return m_creator; }
    bool IsNamed() const noexcept { return m_named; }

    // Waits without a time limit (signals do not cut it short). These three
    // do nothing (TryWait: false) unless the semaphore was opened here.
    void Wait() noexcept;
    [[nodiscard]] bool TryWait() noexcept;
    void Post() noexcept;
    // Removes the name (the semaphore itself lives on while open); only in
    // the process that opened it.
    void Unlink() noexcept;
    // The same with one bare system call, touching no per-thread state and
    // no lock: for a thread the C library does not know (the crash-report
    // watchdog's) as the process is about to die.
    void RemoveNameBeforeDeath() noexcept;
    void Close() noexcept;

    // Removes the names of this user's processes that no longer exist (under
    // the lock Open takes, while the name still refers to the same file);
    // returns how many went. Open calls it when it creates the semaphore.
    static uint32_t RemoveOrphans();

    // "/Corvane_Debug_PID:<pid>".
    static std::string NameFor(pid_t pid);
    // The file that holds a named semaphore.
    static std::string FileFor(pid_t pid);
    // This process's start time since boot, from procfs; 0 when unknown.
    static uint64_t ProcessStartBootNs();

private:
    sem_t* m_sem = nullptr;
    sem_t m_private{};
    bool m_named = false;
    bool m_creator = false;
    pid_t m_openedBy = 0;
    std::string m_name;
    char m_file[64] = {}; // the named semaphore's file ("" when none)

    void KeepFile(const std::string& file) noexcept;
};
