#pragma once
// The crash handler: one per core-library copy (each deliverable has its own),
// installed by Debug::Initialize when the deliverable starts its core library.
//
// It catches the fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGABRT) on an alternate signal stack, so that even a stack overflow gets a
// report, and maps each to an exception code (ExceptionRecord.h). It also
// takes pure virtual calls, C++ exceptions that reach std::terminate, and the
// allocator's out-of-memory path. For each fault CorvaneExceptionFilter
// decides: pass it on (a breakpoint), finish a floating-point continue
// (single step), or write the crash report (CrashReport.h) and then act on
// what the report decides: continue, end the program, attach a debugger, or
// hand the fault to the handler that was installed before this one. With no
// such handler the signal's default action runs: the process dies by the
// signal that killed it.
//
// Reports of every thread and every core copy in the process are serialised
// by one named semaphore (ReportSemaphore.h).
//
// The steps before the report (the memory probe, the semaphore) use no heap
// and no stdio. The report itself formats and allocates, which a fault inside
// malloc or inside a lock the report needs can defeat: a watchdog armed when
// a thread enters the crash path ends the process by the fault signal's
// default action when the report (or the wait for another thread's report)
// has not finished within the report time limit. Log sinks that the faulting
// thread was writing to take the report's lines without waiting for the lock
// that thread holds.

#include "corelib/CoreString.h"
#include "corelib/ExceptionRecord.h"

#include <cstdint>

namespace Debug {

// Debug flag bits. Every bit is set until the first Initialize; a set bit
// enables its feature unless the comment says otherwise.
inline constexpr uint32_t kFlagLogReports = 0x2; // crash and assertion reports go to the log
inline constexpr uint32_t kFlagBigReserve = 0x8; // with 0x10000: a 100 MiB emergency reserve, else 10 MiB
inline constexpr uint32_t kFlagSymbols1 = 0x20; // load the symbol engine even without the filter
inline constexpr uint32_t kFlagSymbols2 = 0x40;
inline constexpr uint32_t kFlagFilter = 0x200; // the fault handlers and the emergency reserve
inline constexpr uint32_t kFlagTrapDivideByZero = 0x400; // unmask FP divide by zero (this and core threads)
inline constexpr uint32_t kFlagFullPathLog =
    0x800; // default log beside the executable (clear: app-data folder)
inline constexpr uint32_t kFlagNoStackSection = 0x1000; // set: no stack section in reports
inline constexpr uint32_t kFlagNotInitialized = 0x2000;
inline constexpr uint32_t kFlagReportNoMemory = 0x4000; // clear: out of memory continues unreported
inline constexpr uint32_t kFlagPureCall = 0x8000; // take pure virtual calls
inline constexpr uint32_t kFlagBigReserve2 = 0x10000;
inline constexpr uint32_t kFlagInvalidParameter = 0x20000; // take invalid-parameter reports

// The exit status of a program that ends after a crash (never 0: the parent
// must see a failure).
inline constexpr int kCrashExitStatus = 3;

// The flags word (any thread).
uint32_t Flags() noexcept;
void SetFlagBits(uint32_t bits) noexcept;
void ClearFlagBits(uint32_t bits) noexcept;

// Clears bitsToClear and keeps the product name and mail address (each call).
// The first call also sets up the default log (LogInit with true when
// kFlagFullPathLog is clear), reserves the emergency memory and installs the
// handlers. Always true: without the optional symbol library the reports
// still name functions through the dynamic symbols.
bool Initialize(const char* productName, const char* mailAddress, uint32_t bitsToClear);
// Installs what the flags ask for, each once: the report semaphore, the fault
// handlers and the C++ terminate, pure-call, invalid-parameter and
// out-of-memory paths (kFlagFilter, with kFlagPureCall / kFlagInvalidParameter
// for those two), the debugger request of the command line, the symbol
// library (kFlagFilter, kFlagSymbols1 or kFlagSymbols2), and the FP divide
// trap (kFlagTrapDivideByZero) on this thread and on core threads.
[[nodiscard]] bool InstallHandlers();
// Puts the saved handlers back and unloads the symbol library.
void Shutdown();

CoreString ProductName();
CoreString MailAddress();

// Calls Clean of every registered CrashCleaner, once per process.
void RunCrashCleaners();
// Ends the program after a crash (once): runs the cleaners and exits with
// kCrashExitStatus. Returns only when the program is already ending.
void TerminateAfterCrash();
// True once the program has decided to end (terminating flag) or the crash
// cleaners have run: a later fault only passes on.
bool IsProcessEnding() noexcept;

void ReserveEmergencyMemory();
void ReleaseEmergencyMemory();
// Size of the reserve (0 when none is held).
size_t EmergencyReserveSize() noexcept;

// Clears pending floating-point exceptions of this thread, then unmasks
// (enable) or masks the exceptions of mask, given in the control-word bits
// 0x1 inexact, 0x2 underflow, 0x4 overflow, 0x8 divide by zero, 0x10 invalid
// (other bits are ignored).
void SetFpExceptions(bool enable, uint32_t mask);

// The faulting thread: this one, with the module of the context's
// instruction (or of the caller's code without exception pointers).
DbgThreadInfo CaptureThreadInfo(const ExceptionPointers* exceptionPointers);

// Raises a fault from code: runs the filter with a record of the code and
// this thread's CPU state, and returns its result. The caller decides what a
// result other than kFilterContinueExecution means.
[[nodiscard]] int32_t RaiseException(
    uint32_t code, uint32_t flags = 0, uint32_t paramCount = 0, const uintptr_t* params = nullptr);

// Starts the core modules, attaches a debugger (AttachDebugger.h) and, when
// one is attached, stops in it; without a debugger the program goes on. The
// command line's "break" request calls this.
void DebugBreakHere();

// Installs an alternate signal stack on the calling thread when it has none
// big enough; freed when the thread ends. Initialize does this for its thread,
// core threads do it when they start, and every other thread the first time it
// enters the core library (allocates or logs) once the filter is installed:
// without one, a stack overflow on that thread could not be reported.
void InstallSignalStack();

// Whether the filter handles this signal now (for checks).
bool IsHandlerInstalled(int signal);

// How long a crash report may take, in milliseconds, from the moment a thread
// enters the crash path (or a report starts after waiting for another) until
// the program goes on or ends. Past it the process ends by the default action
// of the fault's signal (SIGABRT for a fault raised by code).
inline constexpr uint32_t kDefaultReportTimeLimitMs = 5000;
void SetReportTimeLimit(uint32_t ms) noexcept;
uint32_t ReportTimeLimit() noexcept;

// While an object of this class lives (on any thread), the report time limit
// does not run: a report waits for a person (the crash dialog, a debugger
// being attached). When the last one goes, a report still under way gets a
// full limit from then on.
class ReportWatchdogPause {
public:
    ReportWatchdogPause() noexcept;
    ~ReportWatchdogPause();
    ReportWatchdogPause(const ReportWatchdogPause&) = delete;
    ReportWatchdogPause& operator=(const ReportWatchdogPause&) = delete;
};

} // namespace Debug

// The fault filter: the decision steps for one fault. Returns a
// kFilter... result.
[[nodiscard]] int32_t CorvaneExceptionFilter(ExceptionPointers* exceptionPointers);

// A pure virtual call: raises kExceptionPureCall (the report) and then ends
// the program with Debug::kCrashExitStatus. Returns only when the program is
// already ending.
void PureCallHandler();
// The same for an invalid argument found by our own checks
// (kExceptionInvalidParameter).
void InvalidParameterHandler();
