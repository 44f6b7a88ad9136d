/*
 * Measures elapsed seconds from a high-frequency counter, checked against a coarser millisecond
 * tick, and falls back to the tick alone when the counter is missing, too slow, or jumps. A
 * CTimerSource supplies the frequency, counter and tick; the default source reports a nanosecond
 * counter and derives the tick from it. Init must run first to set the base values. GetSeconds
 * copies the state under the lock, computes outside it, then stores back only a larger result, so
 * the returned value never decreases. GetTicks scales the counter to milliseconds times a factor.
 */
#include "corelib/CHighResTimer.h"

#include "corelib/TimeSource.h"

#include <mutex>

namespace {

class SystemTimerSource final : public CTimerSource {
public:
    [[nodiscard]] bool QueryFrequency(uint64_t* ticksPerSecond) override
    {
        *ticksPerSecond = 1000000000ull;
        return true;
    }
    // The module's time source: CLOCK_MONOTONIC in nanoseconds, or a test's
    // replacement (TimeSource.h).
    uint64_t QueryCounter() override { return CoreMonotonicNanoseconds(); }
    // Dividing nanoseconds by 1000000 gives milliseconds; the 32-bit cast makes the tick wrap
    // after 2^32 ms, about 49.7 days.
    uint32_t TimeGetTime() override { return static_cast<uint32_t>(QueryCounter() / 1000000ull); }
};

} // namespace

CTimerSource& CTimerSource::System() noexcept
{
    // A function-local static is built once, on the first call.
    static SystemTimerSource s_source;
    return s_source;
}

CHighResTimer::CHighResTimer(CTimerSource* source) noexcept
    : m_source(source ? source : &CTimerSource::System())
{
}

void CHighResTimer::Init()
{
    uint64_t frequency = 0;
    // A frequency under 1000 would make ticksPerMillisecond zero, so such a counter is treated as
    // absent.
    const bool haveCounter = m_source->QueryFrequency(&frequency) && frequency >= 1000;
    const uint64_t counter = haveCounter ? m_source->QueryCounter() : 0;
    const uint32_t now = m_source->TimeGetTime();
    std::lock_guard lock(m_lock);
    // A second Init keeps the first base values and discards the readings taken above.
    if (m_state.flags & kInitialised)
        return;
    if (haveCounter) {
        m_state.frequency = static_cast<double>(frequency);
        // For example, a frequency of 1000000000 gives ticksPerMillisecond 1000000 and halfSecond
        // 500000000.
        m_state.ticksPerMillisecond = frequency / 1000;
        m_state.halfSecond = frequency / 2;
    }
    m_state.baseCounter = counter;
    m_state.lastResult = 0.0;
    m_state.baseSeconds = 0.0;
    m_state.baseTime = now;
    m_state.flags = kInitialised | (haveCounter ? 0 : kUseTimeGetTime);
}

double CHighResTimer::GetSeconds(bool commit)
{
    State s = GetState();
    if (!(s.flags & kInitialised))
        return 0.0;

    const uint32_t now = m_source->TimeGetTime();
    // Unsigned subtraction survives a wrap: baseTime 0xFFFFFFF0 and now 0x10 give 32 ms.
    const uint32_t elapsed = now - s.baseTime; // wraps with the tick
    uint64_t counter = 0;
    double seconds;
    if (!(s.flags & kUseTimeGetTime)) {
        counter = m_source->QueryCounter();
        const uint64_t d = counter - s.baseCounter;
        const uint64_t expected = s.ticksPerMillisecond * elapsed;
        // The counter delta must lie within half a second of what the tick predicts. At 1000000000
        // Hz with elapsed 2000, d must be between 1.5e9 and 2.5e9. The expected <= halfSecond test
        // keeps expected - halfSecond from going below zero.
        const bool inStep =
            d < expected + s.halfSecond && (expected <= s.halfSecond || d > expected - s.halfSecond);
        if (inStep) {
            seconds = static_cast<double>(d) / s.frequency + s.baseSeconds;
        } else {
            // The counter jumped against the tick: trust the tick from now on.
            seconds = elapsed / 1000.0 + s.baseSeconds;
            // This changes only the local copy; it persists only when the copy is committed.
            s.flags |= kUseTimeGetTime;
        }
    } else {
        seconds = elapsed / 1000.0 + s.baseSeconds;
    }

    if (seconds > s.lastResult) {
        s.lastResult = seconds;
        // Rebasing keeps elapsed and d small. In tick mode, counter stays 0.
        if (elapsed >= kRebaseMilliseconds) {
            s.baseSeconds = seconds;
            s.baseTime = now;
            s.baseCounter = counter;
        }
    }

    std::lock_guard lock(m_lock);
    // Another thread may have stored a larger result meanwhile, and that result wins. Without
    // commit, the bases and flags are left untouched.
    if (s.lastResult > m_state.lastResult) {
        if (commit)
            m_state = s;
        else
            m_state.lastResult = s.lastResult;
    }
    return m_state.lastResult;
}

uint64_t CHighResTimer::GetTicks(uint32_t factor)
{
    const State s = GetState();
    // A zero ticksPerMillisecond would divide by zero below, so the tick is used instead.
    if ((s.flags & kUseTimeGetTime) || s.ticksPerMillisecond == 0)
        return static_cast<uint64_t>(m_source->TimeGetTime()) * factor;
    // 128 bits: a nanosecond counter times the factor overflows 64 bits after
    // about 200 days of uptime.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(m_source->QueryCounter()) * factor;
    // For example, a counter of 5000000000 ns with factor 1000 gives 5e12 / 1000000 = 5000000,
    // which is 5000 ms times 1000.
    return static_cast<uint64_t>(scaled / s.ticksPerMillisecond);
}

CHighResTimer::State CHighResTimer::GetState() const noexcept
{
    std::lock_guard lock(m_lock);
    return m_state;
}
