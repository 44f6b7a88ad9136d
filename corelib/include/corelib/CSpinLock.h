#pragma once
// A one-word spin lock for very short critical sections (the high-resolution
// timer's state): atomic exchange of 1 until the old value was 0, reading the
// word while it stays taken and yielding the time slice every 512 spins.

#include "corelib/CThread.h"

#include <atomic>
#include <cstdint>

class CSpinLock {
public:
    static constexpr uint32_t kSpinsPerYield = 512;

    void Lock() noexcept
    {
        uint32_t spins = 0;
        while (m_word.exchange(1, std::memory_order_acquire) != 0) {
            while (m_word.load(std::memory_order_relaxed) != 0) {
                if (++spins % kSpinsPerYield == 0)
                    CoreYield();
            }
        }
    }
    void Unlock() noexcept { m_word.store(0, std::memory_order_release); }
    void lock() noexcept { Lock(); }
    void unlock() noexcept { Unlock(); }

private:
    std::atomic<uint32_t> m_word{0};
};
