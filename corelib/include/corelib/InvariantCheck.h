#pragma once
// Checks of the cheap promises a header makes to its callers ("caller holds
// the lock", "GUI thread only"), in the debug and test builds only: a build
// without NDEBUG, or one with the test hooks (ELD_TEST_HOOKS, which every
// test build has). A release build compiles them out; the condition is then
// not evaluated, so a check costs nothing there and may not have effects.
//
// A failed check is a fault in the caller: it prints the condition, the
// message and the place to stderr and aborts, so the test that reached it
// fails where the promise was broken rather than later, somewhere else.
//
//     CORE_CHECK_INVARIANT(m_lock.HeldByThisThread(), "CLogFile: Rotate without m_lock");
//     CORE_CHECK_LOCK_HELD(m_lock); // the same, with a standard message
//
// CheckedMutex is a std::mutex that can say whether the calling thread holds
// it (in the checked builds; in a release build it is a plain std::mutex).
// CCriticalSection answers the same question.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>

#if !defined(NDEBUG) || defined(ELD_TEST_HOOKS)
#define CORE_INVARIANT_CHECKS 1
#else
#define CORE_INVARIANT_CHECKS 0
#endif

[[noreturn]] inline void CoreInvariantFailed(
    const char* condition, const char* message, const char* file, int line) noexcept
{
    std::fprintf(stderr, "%s:%d: invariant failed: %s (%s)\n", file, line, message, condition);
    std::fflush(stderr);
    std::abort();
}

#if CORE_INVARIANT_CHECKS
#define CORE_CHECK_INVARIANT(condition, message)                                                             \
    (static_cast<bool>(condition) ? static_cast<void>(0)                                                     \
                                  : CoreInvariantFailed(#condition, message, __FILE__, __LINE__))
#else
#define CORE_CHECK_INVARIANT(condition, message) static_cast<void>(0)
#endif

// The calling thread holds `lock` (a CheckedMutex or a CCriticalSection).
#define CORE_CHECK_LOCK_HELD(lock)                                                                           \
    CORE_CHECK_INVARIANT((lock).HeldByThisThread(), "the caller must hold " #lock)

#if CORE_INVARIANT_CHECKS
class CheckedMutex {
public:
    void lock()
    {
        m_mutex.lock();
        m_owner.store(Self(), std::memory_order_relaxed);
    }
    bool try_lock()
    {
        if (!m_mutex.try_lock())
            return false;
        m_owner.store(Self(), std::memory_order_relaxed);
        return true;
    }
    void unlock()
    {
        m_owner.store(0, std::memory_order_relaxed);
        m_mutex.unlock();
    }
    // Only the holder stores its own id, so a thread reads its own id here
    // exactly when it holds the lock, whatever other threads do meanwhile.
    bool HeldByThisThread() const noexcept { return m_owner.load(std::memory_order_relaxed) == Self(); }

private:
    // pthread_self: no system call, and no live thread has 0.
    static uintptr_t Self() noexcept { return static_cast<uintptr_t>(pthread_self()); }

    std::mutex m_mutex;
    std::atomic<uintptr_t> m_owner{0};
};
#else
class CheckedMutex : public std::mutex { };
#endif
