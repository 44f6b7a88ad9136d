#pragma once
// Crash-handler state shared by the handler (Debug.cpp) and the report
// (CrashReport.cpp); not part of the library's interface.

#include "corelib/ExceptionRecord.h"

#include <atomic>
#include <cstdint>

namespace Debug::Internal {

// The report watchdog (ReportWatchdog.cpp). A thread arms it when it enters
// the crash path (once; later calls on the same thread do nothing) and
// disarms it when the program goes on past the fault; a program that ends
// stays armed until it is gone. signal: the fault signal whose default action
// ends the process when time runs out (SIGABRT for faults raised by code).
void PrepareWatchdog() noexcept;
void ArmWatchdog(int signal) noexcept;
// A report starts (after waiting for others): a full time limit from now.
void RestartWatchdog(int signal) noexcept;
void DisarmWatchdog() noexcept;
// In a forked child (from the fork handler): only the forking thread's part
// of the watchdog's state came along.
void WatchdogAfterFork() noexcept;
// Whether this thread is on the crash path (armed): locks it meets must not
// make it wait for ever (ReportSafeMutex.h).
bool OnCrashPath() noexcept;
// For the functions on the watchdog's way to the end: without
// AddressSanitizer's instrumentation, whose bookkeeping before a call that
// does not return reads the thread's stack bounds (which allocates) and would
// wait for ever for an allocator lock the faulting thread holds.
#define CRASH_END_PATH __attribute__((no_sanitize("address")))

// Ends the process by the default action of signal (after removing the
// report semaphore's name); exits with the crash status should that not end
// it.
[[noreturn]] CRASH_END_PATH void EndByDefaultAction(int signal) noexcept;

// The alternate signal stack of threads that enter the core library: a thread
// whose generation is behind gets one (when the filter is installed). Cheap
// enough for every allocation.
extern constinit std::atomic<uint32_t> g_signalStackGeneration;
extern thread_local constinit uint32_t t_signalStackGeneration;
void PrepareThreadSlow() noexcept;
inline void PrepareThread() noexcept
{
    if (t_signalStackGeneration != g_signalStackGeneration.load(std::memory_order_relaxed))
        PrepareThreadSlow();
}

// 1 until a stack-overflow report has been moved to a thread of its own.
uint8_t SecondThreadAllowance() noexcept;
// The terminating flag.
bool IsTerminating() noexcept;
// Whether the pure-call and invalid-parameter paths are installed.
bool PureCallInstalled() noexcept;
bool InvalidParameterInstalled() noexcept;

// Runs fn; a SIGSEGV or SIGBUS inside it ends it early (false) instead of
// being a crash. Needs the crash handler to be installed.
[[nodiscard]] bool CallWithFaultGuard(void (*fn)(void*), void* arg) noexcept;

// The floating-point continue: masks the divide-by-zero exception in the
// saved CPU state and clears its flag (SSE and x87), optionally with the
// trap flag set so that the next instruction single-steps; and the undoing
// at that single step.
void MaskDivideByZero(ucontext_t& context, bool singleStep) noexcept;
void UnmaskDivideByZero(ucontext_t& context) noexcept;

// Keeps the fault for a debugger that has just attached and raises a
// breakpoint on this thread so that it stops here.
void ReraiseForDebugger(const CoreExceptionRecord& record);

} // namespace Debug::Internal
