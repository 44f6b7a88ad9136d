/*
 * Spins until it swaps the word from 0 to 1, rereading with plain loads between swaps and yielding
 * every 256 reads.
 */
#include "corelib/SpinLock.h"

#include <thread>

void SpinLock::Acquire(std::atomic<uint32_t>& word) noexcept
{
    while (word.exchange(1, std::memory_order_acquire) != 0) {
        uint32_t reads = 0;
        while (word.load(std::memory_order_relaxed) != 0) {
            if (++reads % 256 == 0)
                std::this_thread::yield();
        }
    }
}
