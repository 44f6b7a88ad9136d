#pragma once
// A recursive lock that knows its owner: the thread holding it may lock it
// again, and must unlock it as often as it locked it. The owner's thread id
// and the depth are kept for diagnostics (crash reports, assertions).
//
// Also usable with std::lock_guard and std::unique_lock (lock/unlock).

#include <atomic>
#include <cstdint>
#include <mutex>

class CCriticalSection {
public:
    CCriticalSection() noexcept = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Lock();
    void Unlock();
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    // The holder's thread id, 0 when free.
    uint32_t GetOwner() const noexcept { return m_owner.load(std::memory_order_relaxed); }
    // Whether the calling thread holds it (for CORE_CHECK_LOCK_HELD).
    bool HeldByThisThread() const noexcept;
    // How many times the holder has locked it, 0 when free.
    uint32_t GetLockCount() const noexcept { return m_count.load(std::memory_order_relaxed); }

private:
    std::recursive_mutex m_mutex;
    std::atomic<uint32_t> m_owner{0};
    std::atomic<uint32_t> m_count{0};
};
