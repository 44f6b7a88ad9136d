#pragma once
// The core copy's one source of monotonic time and of sleeping. The system
// timer source (CTimerSource::System(), hence the game clock, every
// CHttpClient's millisecond tick and the connection's reposts, renewals and
// request time-outs) and CoreSleep read it.
//
// Builds with ELD_TEST_HOOKS (every test configuration; a release build has
// none) let a test replace it: while a test source is installed, the time
// moves only as that source's nanoseconds move, and CoreSleep calls its
// sleep. The time stays continuous and never decreases across installing and
// removing a source, so clocks that already run keep running and simply
// follow the new source from the moment it is installed.
//
// Each shared library has its own core copy, hence its own source; a
// deliverable exports one entry point that installs it (cmake/Eldavorn.cmake,
// eld_deliverable_time_source). Any thread may read the time.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A replacement time source, handed over by a host (C layout: it crosses a
// library boundary). monotonicNanoseconds must never decrease; it is called
// from every thread of the library, and so is sleepMilliseconds (NULL: a
// sleep returns at once).
typedef struct EldTestTimeSource {
    void* context;
    uint64_t (*monotonicNanoseconds)(void* context);
    void (*sleepMilliseconds)(void* context, uint32_t milliseconds);
} EldTestTimeSource;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

// Nanoseconds of the monotonic clock (or of the installed test source, see
// above).
uint64_t CoreMonotonicNanoseconds() noexcept;

// CoreSleep's step: the installed source's sleep, else the system's.
void CoreSleepMilliseconds(uint32_t milliseconds) noexcept;

#ifdef ELD_TEST_HOOKS
// Installs a copy of *source (NULL, or one without monotonicNanoseconds,
// puts the system's back). The source's callbacks and context must stay
// valid until it is replaced.
void CoreSetTestTimeSource(const EldTestTimeSource* source) noexcept;
#endif

#endif
