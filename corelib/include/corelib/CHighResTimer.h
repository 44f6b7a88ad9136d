#pragma once
// A monotonic high-resolution timer that guards itself against jumps of its
// counter: it reads a fine counter and checks it against the coarse
// millisecond tick, falling back to the tick for good when the two disagree by
// more than half a second. Its seconds never decrease, and it rebases itself
// every 100 seconds so that the tick's 32-bit wrap never matters.
//
// Both sources come from a CTimerSource, so tests can make the counter jump
// and the tick wrap. Several threads may read one timer.

#include "corelib/CSpinLock.h"

#include <cstdint>

// The timer's two sources.
class CTimerSource {
public:
    virtual ~CTimerSource() = default;
    // Ticks per second of the fine counter; false when there is none.
    [[nodiscard]] virtual bool QueryFrequency(uint64_t* ticksPerSecond) = 0;
    // The fine counter.
    virtual uint64_t QueryCounter() = 0;
    // Milliseconds of the coarse tick, wrapping at 2^32.
    virtual uint32_t TimeGetTime() = 0;

    // The system's sources: the module's monotonic clock in nanoseconds
    // (frequency 1e9; TimeSource.h, which a test may replace), and its
    // milliseconds cut to 32 bits as the tick.
    static CTimerSource& System() noexcept;
};

class CHighResTimer {
public:
    static constexpr uint32_t kInitialised = 0x1;
    static constexpr uint32_t kUseTimeGetTime = 0x2; // the counter is not used (none, or it jumped)
    static constexpr uint32_t kRebaseMilliseconds = 100000;

    // A copy of the timer's fields.
    struct State {
        double frequency = 0; // counter ticks per second
        uint64_t ticksPerMillisecond = 0;
        uint64_t halfSecond = 0; // half a second in counter ticks
        uint32_t flags = 0;
        uint64_t baseCounter = 0;
        double lastResult = 0; // results never go below it
        double baseSeconds = 0;
        uint32_t baseTime = 0; // the tick at the base
    };

    // nullptr: the system's sources. The source must outlive the timer.
    explicit CHighResTimer(CTimerSource* source = nullptr) noexcept;

    // Reads the frequency and, the first time only, sets the base to now.
    void Init();
    // Seconds since Init (0.0 before). A committing read stores what it found
    // (a rebase, a switch to the tick); any read raises the last result. The
    // result is never below an earlier one.
    double GetSeconds(bool commit);
    // The counter scaled to factor units per millisecond (1024: 1/1024 ms), or
    // the tick times factor once the counter is not used.
    uint64_t GetTicks(uint32_t factor);

    State GetState() const noexcept;

private:
    CTimerSource* m_source;
    mutable CSpinLock m_lock;
    State m_state;
};
