#include "corelib/TimeSource.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

uint64_t SystemNanoseconds() noexcept
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

#ifdef ELD_TEST_HOOKS

// While no test source is installed the time is the system's plus g_offset
// (0 until a source was installed and removed again). While one is
// installed it is g_base plus what the source advanced since g_sourceBase.
// Both switches happen under g_lock and start from the time of that moment,
// so the time neither jumps nor goes back.
std::mutex g_lock;
constinit std::atomic<bool> g_active{false};
constinit std::atomic<uint64_t> g_offset{0};
EldTestTimeSource g_source{}; // under g_lock
uint64_t g_base = 0; // under g_lock
uint64_t g_sourceBase = 0; // under g_lock
uint64_t g_last = 0; // under g_lock: the value never decreases

uint64_t SourceTimeLocked() noexcept
{
    const uint64_t now = g_source.monotonicNanoseconds(g_source.context);
    const uint64_t advanced = now > g_sourceBase ? now - g_sourceBase : 0;
    const uint64_t value = g_base + advanced;
    if (value > g_last)
        g_last = value;
    return g_last;
}

uint64_t CurrentLocked() noexcept
{
    if (g_active.load(std::memory_order_relaxed))
        return SourceTimeLocked();
    return SystemNanoseconds() + g_offset.load(std::memory_order_relaxed);
}

#endif

} // namespace

uint64_t CoreMonotonicNanoseconds() noexcept
{
#ifdef ELD_TEST_HOOKS
    if (g_active.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_lock);
        return CurrentLocked();
    }
    return SystemNanoseconds() + g_offset.load(std::memory_order_acquire);
#else
    return SystemNanoseconds();
#endif
}

void CoreSleepMilliseconds(uint32_t milliseconds) noexcept
{
#ifdef ELD_TEST_HOOKS
    if (g_active.load(std::memory_order_acquire)) {
        EldTestTimeSource source;
        {
            std::lock_guard lock(g_lock);
            source = g_source;
        }
        if (source.monotonicNanoseconds) {
            // Outside the lock: the source's sleep may wait for the test.
            if (source.sleepMilliseconds)
                source.sleepMilliseconds(source.context, milliseconds);
            return;
        }
    }
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

#ifdef ELD_TEST_HOOKS
void CoreSetTestTimeSource(const EldTestTimeSource* source) noexcept
{
    std::lock_guard lock(g_lock);
    const uint64_t now = CurrentLocked();
    if (source && source->monotonicNanoseconds) {
        g_source = *source;
        g_sourceBase = g_source.monotonicNanoseconds(g_source.context);
        g_base = now;
        g_last = now;
        g_active.store(true, std::memory_order_release);
    } else {
        g_offset.store(now - SystemNanoseconds(), std::memory_order_release);
        g_active.store(false, std::memory_order_release);
        g_source = EldTestTimeSource{};
    }
}
#endif
