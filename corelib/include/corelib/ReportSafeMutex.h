#pragma once
// A mutex that a crash report can get past, for the logger and its sinks.
//
// A crash report runs on the faulting thread, which may have been inside the
// logger or a log sink, holding its lock, when the fault arrived (a signal
// another process sends lands anywhere). The report then writes its lines
// through that same logger and sink; waiting for the lock would wait for
// ever, since the holder is the very thread that waits. So the mutex knows
// its holder, and ReportSafeLock never lets a thread on the crash path
// (Debug.h) wait for ever: it gives up at once when this thread holds the
// mutex, and after kCrashWaitMs when another thread does not let it go. The
// caller then goes around the state the mutex guards (a sink writes the line
// straight to its file; see each user).
//
// Off the crash path ReportSafeLock is an ordinary scoped lock, and the mutex
// an ordinary std::mutex that can also say whether the calling thread holds
// it (for CORE_CHECK_LOCK_HELD, InvariantCheck.h).

#include <atomic>
#include <cstdint>
#include <mutex>

class ReportSafeMutex {
public:
    void lock();
    [[nodiscard]] bool try_lock();
    void unlock();
    // Only the holder stores its own id, so a thread reads its own id here
    // exactly when it holds the mutex, whatever other threads do meanwhile
    // (also in a signal handler that interrupted the holder).
    bool HeldByThisThread() const noexcept;

private:
    std::mutex m_mutex;
    std::atomic<uintptr_t> m_owner{0};
};

class ReportSafeLock {
public:
    // How long a thread on the crash path waits for a mutex that another
    // thread holds.
    static constexpr uint32_t kCrashWaitMs = 500;

    explicit ReportSafeLock(ReportSafeMutex& mutex);
    ~ReportSafeLock();
    ReportSafeLock(const ReportSafeLock&) = delete;
    ReportSafeLock& operator=(const ReportSafeLock&) = delete;

    // Whether this lock holds the mutex. False only on the crash path: the
    // caller must then not use the state the mutex guards as if it were its
    // own.
    bool Owns() const noexcept { return m_owns; }

private:
    ReportSafeMutex& m_mutex;
    bool m_owns = false;
};
