#pragma once
// Crash-handler state shared by the handler (Debug.cpp) and the report
// (CrashReport.cpp); not part of the library's interface.

#include "RawSyscall.h"
#include "corelib/ExceptionRecord.h"
#include "corelib/SpinLock.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <pthread.h>

namespace Debug::Internal {

// Holds a SpinLock with every signal blocked on the thread: a handler that
// ran on the thread meanwhile and wanted the same lock (a fault signal another
// process sent, a program's handler that enters the core library) would wait
// for it for ever.
// Opens, while it lives, the crash path's closed cancellation on the thread
// exceptionPointers names (ExceptionPointers::cancellableThread), with the
// deferred type: a request made meanwhile then acts at the next cancellation
// point and unwinds the thread, which gives back what the path took. Only
// where that holds: the wait for another thread's report and the report
// callbacks.
class CancellationWindow {
public:
    explicit CancellationWindow(int cancellableThread) noexcept;
    ~CancellationWindow();
    CancellationWindow(const CancellationWindow&) = delete;
    CancellationWindow& operator=(const CancellationWindow&) = delete;

private:
    bool m_open = false;
    int m_type = 0;
};

class BlockedSpinLock {
public:
    explicit BlockedSpinLock(std::atomic<uint32_t>& word) noexcept : m_word(word)
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &m_mask);
        SpinLock::Acquire(m_word);
    }
    ~BlockedSpinLock()
    {
        SpinLock::Release(m_word);
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }
    BlockedSpinLock(const BlockedSpinLock&) = delete;
    BlockedSpinLock& operator=(const BlockedSpinLock&) = delete;

private:
    std::atomic<uint32_t>& m_word;
    sigset_t m_mask;
};

// The report watchdog (ReportWatchdog.cpp). A thread arms it when it enters
// the crash path, before anything that may wait (once; later calls on the
// same thread do nothing and return false), and disarms it when the program
// goes on past the fault, whichever way it leaves (a report callback may
// throw or end the thread); a program that ends stays armed until it is gone.
// signal: the fault signal whose default action ends the process when time
// runs out (SIGABRT for faults raised by code). Arming uses no thread-local
// storage and no heap.
bool ArmWatchdog(int signal) noexcept;
// At set-up (and in a forked child): makes what a report's end needs, so that
// nothing of it must be had at the fault: the backstop's timer, the
// watchdog's stack, an open /proc/self/status.
// Returns what could not be made (kWatchdogNo* bits), for the caller to log.
inline constexpr uint32_t kWatchdogNoBackstop = 0x1;
inline constexpr uint32_t kWatchdogNoStatus = 0x2;
inline constexpr uint32_t kWatchdogNoStack = 0x4;
uint32_t PrepareWatchdog() noexcept;
// At shutdown: gives back what PrepareWatchdog made, unless a report runs.
void ReleaseWatchdog() noexcept;
// A report starts (after waiting for others): a full time limit from now.
void RestartWatchdog(int signal) noexcept;
void DisarmWatchdog() noexcept;
// In a forked child (from the fork handler): only the forking thread's part
// of the watchdog's state came along (forkingTid: its id in the parent).
void WatchdogAfterFork(int forkingTid) noexcept;
// Whether this thread is on the crash path (armed): locks it meets must not
// make it wait for ever (ReportSafeMutex.h).
bool OnCrashPath() noexcept;
// On the watchdog's own thread, as its time runs out: marks the process as
// ending and removes the report semaphore's name, with system calls only
// (RawSyscall.h).
RAW_THREAD_CODE void BeforeDeathFromWatchdog() noexcept;

// The alternate signal stack of threads that enter the core library: a thread
// whose generation is behind gets one (when the filter is installed). Cheap
// enough for every allocation.
extern constinit std::atomic<uint32_t> g_signalStackGeneration;
extern thread_local constinit uint32_t t_signalStackGeneration;
void PrepareThreadSlow() noexcept;
inline void PrepareThread() noexcept
{
    if (t_signalStackGeneration != g_signalStackGeneration.load(std::memory_order_relaxed))
        PrepareThreadSlow();
}

// 1 until a stack-overflow report has been moved to a thread of its own.
uint8_t SecondThreadAllowance() noexcept;
// The terminating flag.
bool IsTerminating() noexcept;
// Whether the pure-call and invalid-parameter paths are installed.
bool PureCallInstalled() noexcept;
bool InvalidParameterInstalled() noexcept;

// Runs fn; a SIGSEGV or SIGBUS inside it ends it early (false) instead of
// being a crash. Needs the crash handler to be installed.
[[nodiscard]] bool CallWithFaultGuard(void (*fn)(void*), void* arg) noexcept;

// Keeps the fault for a debugger that has just attached and raises a
// breakpoint on this thread so that it stops here.
void ReraiseForDebugger(const CoreExceptionRecord& record);

} // namespace Debug::Internal
