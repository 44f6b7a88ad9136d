#pragma once
// The core library's lightest lock: a 32-bit word, 0 free and 1 held, for
// short one-time work such as building a cached value.

#include <atomic>
#include <cstdint>

class SpinLock {
public:
    // Takes the lock: exchanges 1 into the word until the old value was 0;
    // while it is held, reads the word and yields the processor after every
    // 256 reads.
    static void Acquire(std::atomic<uint32_t>& word) noexcept;
    // Releases the lock by exchanging 0 into the word.
    static void Release(std::atomic<uint32_t>& word) noexcept { word.exchange(0, std::memory_order_release); }
};

// Holds a SpinLock for one scope.
class SpinLockGuard {
public:
    explicit SpinLockGuard(std::atomic<uint32_t>& word) noexcept : m_word(word) { SpinLock::Acquire(m_word); }
    ~SpinLockGuard() { SpinLock::Release(m_word); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    std::atomic<uint32_t>& m_word;
};
