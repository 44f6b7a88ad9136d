#pragma once
// What the crash handler knows about a fault: the exception record (the
// fault's code, as the system codes that the reports and their readers know,
// and its parameters), the CPU state of the faulting thread, and the thread
// itself.
//
// A fault arrives as a signal; the handler maps it to a code (signal and
// si_code → code, Debug.cpp has the table) and builds an ExceptionPointers on
// the faulting thread's signal stack. Faults raised by the library itself
// (a pure virtual call, an uncaught C++ exception, no memory) carry the CPU
// state of the point that raised them.

#include "corelib/ModuleInfo.h"

#include <cstdint>
#include <pthread.h>
#include <ucontext.h>

#if !defined(__x86_64__)
#error "the crash handler reads and edits x86-64 CPU state"
#endif

// Exception codes.
inline constexpr uint32_t kExceptionGuardPage = 0x80000001;
inline constexpr uint32_t kExceptionDatatypeMisalignment = 0x80000002;
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003;
inline constexpr uint32_t kExceptionSingleStep = 0x80000004;
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr uint32_t kExceptionInPageError = 0xC0000006;
inline constexpr uint32_t kExceptionNoMemory = 0xC0000017;
inline constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kExceptionArrayBoundsExceeded = 0xC000008C;
inline constexpr uint32_t kExceptionFltDivideByZero = 0xC000008E;
inline constexpr uint32_t kExceptionFltInexactResult = 0xC000008F;
inline constexpr uint32_t kExceptionFltInvalidOperation = 0xC0000090;
inline constexpr uint32_t kExceptionFltOverflow = 0xC0000091;
inline constexpr uint32_t kExceptionFltUnderflow = 0xC0000093;
inline constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;
inline constexpr uint32_t kExceptionIntOverflow = 0xC0000095;
inline constexpr uint32_t kExceptionPrivInstruction = 0xC0000096;
inline constexpr uint32_t kExceptionStackOverflow = 0xC00000FD;
inline constexpr uint32_t kExceptionCppEH = 0xE06D7363;
inline constexpr uint32_t kExceptionClr = 0xE0434F4D;
// The library's own codes.
inline constexpr uint32_t kExceptionUnexpectedExit = 0xEC1700; // an abort
inline constexpr uint32_t kExceptionInvalidParameter = 0xFFFFFD;
inline constexpr uint32_t kExceptionAssertion = 0xFFFFFE;
inline constexpr uint32_t kExceptionPureCall = 0xFFFFFF;

// Exception flags.
inline constexpr uint32_t kExceptionNoncontinuable = 0x1;

// The record of one fault. For an access violation params[0] is 1 for a
// write (0 for a read) and params[1] the address; for a C++ exception
// params[1] is the thrown std::exception (0 for other types) and params[2]
// its std::type_info.
//
// A fault signal that a process sent (kill, sigqueue, tgkill) instead of the
// processor raising it is marked sent, with the sender's process id (0 when
// the sender lies outside this process's pid namespace); it faulted nowhere,
// so its parameters are 0. An abort or breakpoint the process raised itself
// is not marked.
struct CoreExceptionRecord {
    static constexpr uint32_t kMaxParams = 15;

    uint32_t code = 0;
    uint32_t flags = 0;
    uintptr_t address = 0; // of the faulting instruction
    uint32_t paramCount = 0;
    uintptr_t params[kMaxParams] = {};
    bool sent = false;
    uint32_t senderPid = 0;
};

// Results of the exception filter and of the report.
inline constexpr int32_t kFilterContinueExecution = -1;
inline constexpr int32_t kFilterContinueSearch = 0;
inline constexpr int32_t kFilterExecuteHandler = 1;

// A fault and the state of its thread. Editing *context changes how the
// faulting thread resumes when the handler returns.
struct ExceptionPointers {
    CoreExceptionRecord* record = nullptr;
    ucontext_t* context = nullptr; // nullptr: no CPU state
    // The return addresses of the faulting thread's stack, captured where the
    // fault happened, the faulting function first (frames of the signal
    // handler already dropped). A report made later, or on another thread,
    // walks these.
    void* const* frames = nullptr;
    uint32_t frameCount = 0;
    // Set by a report that runs on another thread (a stack overflow) when the
    // program must end: the faulting thread ends it when the report returns.
    bool terminateOnResume = false;
    // The fault signal; 0 for a fault raised by code.
    int signal = 0;
    // The kernel's id of the faulting thread when its cancellation was
    // enabled before the fault (0 otherwise): a request made meanwhile may
    // act where the crash path can be left by unwinding (the wait for
    // another thread's report, the report callbacks), on that thread only.
    int cancellableThread = 0;
};

// The instruction pointer of a context (0 without one).
inline uintptr_t ContextPc(const ucontext_t* context)
{
    return context ? static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]) : 0;
}

// The faulting thread of a report. The handles of the original are the
// process id and the thread's pthread_t here: nothing needs closing.
struct DbgThreadInfo {
    uint32_t processHandle = 0;
    uint32_t threadId = 0;
    uint32_t processId = 0;
    pthread_t threadHandle{};
    ModuleHandle module = nullptr; // of the faulting code
};
