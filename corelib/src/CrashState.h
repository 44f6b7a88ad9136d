#pragma once
// Crash-handler state shared by the handler (Debug.cpp) and the report
// (CrashReport.cpp); not part of the library's interface.

#include "corelib/ExceptionRecord.h"

#include <cstdint>

namespace Debug::Internal {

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
