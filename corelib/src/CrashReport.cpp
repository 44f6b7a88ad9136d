/*
 * Turns a fault record into a report and decides what the process does next. ReportException names
 * the fault, builds a title, has a DbgReportGenerator produce and optionally log the report, then
 * runs the callback chain through RunReportCallbacks: callbacks from AddReportCallback (newest
 * first), then the display routine, then AssertionReportCallback, each free to change one shared
 * ReportDecision. The final action decides whether cleaners run, the program ends, a debugger is
 * attached or the thread resumes, and becomes the filter result CorvaneExceptionFilter returns.
 * g_chainLock guards the chain's links; callbacks run on a snapshot taken under it.
 */
#include "corelib/CrashReport.h"

#include "CrashState.h"
#include "corelib/AttachDebugger.h"
#include "corelib/CLog.h"
#include "corelib/CoreModule.h"
#include "corelib/Debug.h"
#include "corelib/FixedFormatString.h"

#include <platform/Win32Error.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kProgramFaultCaption = "Program Fault";

struct ExceptionNameEntry {
    uint32_t code;
    const char* name;
};

// Scanned in order by ExceptionName; a code not listed here is named from the platform's status
// text instead.
constexpr ExceptionNameEntry kExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

// The process-wide text of the last unnamed code (ExceptionName).
char g_systemText[512];

// The callback chain: the deliverable's callbacks, then the display routine,
// then the assertion callback.
std::mutex g_chainLock;
ReportCallback* g_chain = nullptr;
// Atomic so SetCrashDisplayRoutine may swap it while a report on another thread reads it; null
// makes the display node do nothing.
constinit std::atomic<CrashDisplayRoutine> g_displayRoutine{nullptr};

// Lets the display routine choose the action and marks the decision as shown, so
// AssertionReportCallback, later in the chain, keeps that action. A null caption reaches the
// routine as an empty string.
void DisplayRoutineCallback(DbgReportGenerator& generator, ReportDecision& decision)
{
    const CrashDisplayRoutine routine = g_displayRoutine.load();
    if (!routine)
        return;
    const char* caption = generator.GetContext().caption;
    decision.action = routine(caption ? caption : "", generator);
    decision.shown = 1;
}

// Library-owned nodes with static storage, linked once by LinkLibraryCallbacksLocked.
ReportCallback g_displayNode;
ReportCallback g_assertionNode;

// Called with g_chainLock held.
void LinkLibraryCallbacksLocked()
{
    // A set assertion function marks the linking as done, so every later call returns here at
    // once.
    if (g_assertionNode.function)
        return;
    g_assertionNode.function = &AssertionReportCallback;
    g_displayNode.function = &DisplayRoutineCallback;
    g_displayNode.next = &g_assertionNode;
    // With no user callbacks yet, the library pair becomes the whole chain; otherwise it is
    // appended at the tail, and since AddReportCallback pushes at the head the pair stays last.
    if (!g_chain) {
        g_chain = &g_displayNode;
        return;
    }
    ReportCallback* last = g_chain;
    while (last->next)
        last = last->next;
    last->next = &g_displayNode;
}

void LogReportText(const char* text)
{
    LogPrintf(kReportLogLevel, LogChannelId(kReportChannelName), "%s", text);
}

// Carries ReadWhat's inputs through CallWithFaultGuard's single void pointer.
struct CppTextRead {
    const std::exception* thrown;
    CoreString* out;
};

void ReadWhat(void* arg)
{
    auto* read = static_cast<CppTextRead*>(arg);
    // what() is called through an address taken from the record's parameters; CallWithFaultGuard
    // turns a SIGSEGV or SIGBUS here into a false return instead of a crash.
    const char* text = read->thrown->what();
    *read->out = text ? text : "";
}

// The system's own modules: a fault inside one of them is marked for the
// report's readers (context flag 0x10).
bool InSystemModule(uintptr_t pc)
{
    Dl_info info{};
    // A pc of 0, or one inside no loaded object, counts as outside the system modules; only the
    // file name after the last slash is compared, so the directory does not matter.
    if (pc == 0 || !dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fname)
        return false;
    const char* name = std::strrchr(info.dli_fname, '/');
    name = name ? name + 1 : info.dli_fname;
    return std::strcmp(name, "libc.so.6") == 0 || std::strcmp(name, "ld-linux-x86-64.so.2") == 0 ||
        std::strcmp(name, "linux-vdso.so.1") == 0;
}

bool RunsCleaners(uint32_t action)
{
    // The four named actions and any value numerically above kActionStepOver2 make ReportException
    // run the crash cleaners.
    return action == kActionNone || action == kActionTerminate || action == kActionReportOrDebug ||
        action == kActionReportOrDebug2 || action > kActionStepOver2;
}

// Action 1: the faulting thread ends the program. On the faulting thread
// that happens now; a report on another thread leaves it to the faulting
// thread when the report returns.
int32_t EndAfterReport(ExceptionPointers* pointers, const DbgThreadInfo& threadInfo)
{
    // The ids differ when ReportOnSecondThread runs the report on its helper thread; SignalHandler
    // and RaiseException check terminateOnResume once the filter returns on the faulting thread.
    if (threadInfo.threadId == static_cast<uint32_t>(gettid()))
        Debug::TerminateAfterCrash();
    else if (pointers)
        pointers->terminateOnResume = true;
    return kFilterContinueExecution;
}

// Step 13: a debugger for the fault. Returns whether one is attached.
[[nodiscard]] bool DebugTheFault(ExceptionPointers* pointers, const DbgThreadInfo& threadInfo)
{
    if (!AttachDebugger())
        return false;
    const uint32_t code = pointers && pointers->record ? pointers->record->code : 0;
    if (code == kExceptionNoMemory || code == kExceptionPureCall || code == kExceptionAssertion ||
        code == kExceptionUnexpectedExit) {
        // Raised by code, not by an instruction: the debugger gets it as a
        // breakpoint here. Every other fault repeats when the thread goes on
        // (a stack overflow's faulting thread keeps its state), and the
        // attached debugger sees it then.
        if (threadInfo.threadId == static_cast<uint32_t>(gettid()))
            Debug::Internal::ReraiseForDebugger(*pointers->record);
    }
    return true;
}

} // namespace

void AddReportCallback(ReportCallback* callback)
{
    if (!callback)
        return;
    std::lock_guard lock(g_chainLock);
    LinkLibraryCallbacksLocked();
    // Pushed at the head, so the last callback added runs first; a node must be in the chain at
    // most once, since its next link is overwritten here.
    callback->next = g_chain;
    g_chain = callback;
}

void RemoveReportCallback(ReportCallback* callback)
{
    std::lock_guard lock(g_chainLock);
    // Walking pointer-to-pointer links lets the head be unlinked like any other node; a callback
    // not in the chain leaves it unchanged.
    for (ReportCallback** link = &g_chain; *link; link = &(*link)->next) {
        if (*link == callback) {
            *link = callback->next;
            // Clearing next lets the node be added again later.
            callback->next = nullptr;
            return;
        }
    }
}

void SetCrashDisplayRoutine(CrashDisplayRoutine routine)
{
    g_displayRoutine.store(routine);
}

uint32_t RunReportCallbacks(DbgReportGenerator& generator, uint32_t initialAction)
{
    // Once the process is terminating, no callback runs and the caller gets kActionTerminate.
    if (Debug::Internal::IsTerminating())
        return kActionTerminate;
    // The chain is copied under the lock and walked without it, so a callback may add or remove
    // callbacks without blocking on g_chainLock; such changes apply from the next report.
    std::vector<ReportCallback*> chain;
    {
        std::lock_guard lock(g_chainLock);
        LinkLibraryCallbacksLocked();
        for (ReportCallback* node = g_chain; node; node = node->next)
            chain.push_back(node);
    }
    // Each callback sees the decision the earlier ones left. Example: a display routine returning
    // kActionContinue sets shown to 1, so AssertionReportCallback keeps kActionContinue.
    ReportDecision decision;
    decision.action = initialAction;
    for (ReportCallback* node : chain) {
        if (node->function)
            node->function(generator, decision);
    }
    return decision.action;
}

void AssertionReportCallback(DbgReportGenerator& generator, ReportDecision& decision)
{
    const uint32_t flags = generator.GetContext().flags;
    // Switches to kActionFaultReporter only when nothing was shown and the context does not ask to
    // keep the action; ReportException always sets kContextLeaveAction, so for its reports the
    // earlier action stands.
    if (!decision.shown && (flags & kContextLeaveAction) == 0) {
        decision.action = kActionFaultReporter;
        decision.shown = 1;
    }
    if ((flags & kContextNoAssertionReport) != 0)
        return;
    FixedFormatString<4096> text;
    text.Format("----ASSERTION REPORT START----\nAssertion failed. %s. Report follows.\n%s\n",
        decision.shown ? "Dialog Displayed" : "No Dialog Displayed", generator.GetTitle().Data());
    // Builds the report here if no earlier call has, even when logging is off.
    const CoreString& report = generator.GetReport();
    if ((Debug::Flags() & Debug::kFlagLogReports) != 0) {
        LogReportText(text.Data());
        LogReportText(report.Data());
        LogReportText(kAssertionReportEnd);
    }
}

const char* ExceptionName(uint32_t code)
{
    for (const ExceptionNameEntry& entry : kExceptionNames) {
        if (entry.code == code)
            return entry.name;
    }
    const std::string_view text = platform::NtStatusText(code);
    // Copies at most 511 characters and always terminates: a 600-character text is cut to 511 plus
    // the terminator.
    const size_t n = text.size() < sizeof g_systemText - 1 ? text.size() : sizeof g_systemText - 1;
    if (n != 0)
        std::memcpy(g_systemText, text.data(), n);
    g_systemText[n] = '\0';
    return g_systemText;
}

void GetCppExceptionText(const CoreExceptionRecord& record, CoreString& out)
{
    out.Empty();
    // The exception object's address is in params[1]; three or more parameters and a nonzero
    // address are needed, so a non-std::exception raised by OnTerminate, with params[1] of 0,
    // leaves out empty.
    if (record.paramCount <= 2 || record.params[1] == 0)
        return;
    CppTextRead read{reinterpret_cast<const std::exception*>(record.params[1]), &out};
    // Emptied again so a fault partway through the assignment leaves no partial text.
    if (!Debug::Internal::CallWithFaultGuard(&ReadWhat, &read))
        out.Empty();
}

namespace Corvane::Debug {

int32_t ReportException(ExceptionPointers* exceptionPointers, const DbgThreadInfo& threadInfo)
{
    using namespace ::Debug;
    // An out-of-memory fault inside the report lets the allocation fail
    // instead of starting another report.
    const bool reportNoMemory = (Flags() & kFlagReportNoMemory) != 0;
    // Cleared for the whole report; set back after the callbacks return, or by LeftByUnwinding if
    // the report is left by unwinding.
    ClearFlagBits(kFlagReportNoMemory);

    const CoreExceptionRecord empty;
    // With no pointers or record, an empty default record is read instead.
    const CoreExceptionRecord& record =
        exceptionPointers && exceptionPointers->record ? *exceptionPointers->record : empty;
    const uint32_t code = record.code;
    CoreString cppText;
    CoreString faultName;
    switch (code) {
    case kExceptionInvalidParameter: faultName = "Invalid Parameter"; break;
    case kExceptionUnexpectedExit: faultName = "Unexpected Exit"; break;
    case kExceptionAssertion: faultName = "Assertion failure"; break;
    case kExceptionPureCall: faultName = "Pure virtual function call"; break;
    case kExceptionClr: faultName = "CLR Exception"; break;
    // Appends what() when it can be read, so a std::runtime_error("disk full") gives the title
    // "Program fault: C++ EH Exception - disk full" followed by the code in hex.
    case kExceptionCppEH:
        faultName = "C++ EH Exception";
        GetCppExceptionText(record, cppText);
        if (!cppText.IsEmpty())
            faultName.AppendFormat(" - %s", cppText.Data());
        break;
    default: faultName = ExceptionName(code); break;
    }
    FixedFormatString<128> access;
    // A sent signal names its sender, or says it came from outside the pid namespace when the
    // sender's id is 0; only an access violation gets the direction and address, e.g. " trying to
    // write to 0x00001000" when params[0] is nonzero.
    if (record.sent && record.senderPid != 0)
        access.Format(" - signal sent by process %u", record.senderPid);
    else if (record.sent)
        access.Format(" - signal sent from outside this process's pid namespace");
    else if (code == kExceptionAccessViolation)
        access.Format(" trying to %s 0x%08llX", record.params[0] == 0 ? "read from" : "write to",
            static_cast<unsigned long long>(record.params[1]));
    FixedFormatString<256> title;
    title.Format("Program fault: %s (0x%08x)%s", faultName.Data(), code, access.Data());

    // The mask is shut down again only where the program goes on past the fault or the report is
    // left by unwinding; the other outcomes leave the modules started.
    const uint64_t modules = CoreModulesStartup();
    // A report callback may leave the report by a C++ exception or by ending
    // the thread (pthread_exit unwinds): the program goes on, so the flag is
    // as it was and the modules this report started stop, as when it returns
    // to go on.
    struct LeftByUnwinding {
        bool reportNoMemory;
        uint64_t modules;
        bool returned = false;
        ~LeftByUnwinding()
        {
            if (returned)
                return;
            if (reportNoMemory)
                SetFlagBits(kFlagReportNoMemory);
            CoreModulesShutdown(modules);
        }
    } unwinding{reportNoMemory, modules};
    ucontext_t* context = exceptionPointers ? exceptionPointers->context : nullptr;
    uint32_t flags = (code == kExceptionNoMemory || code == kExceptionFltDivideByZero) ? 0x42u : 0x46u;
    flags |= kContextLeaveAction;
    // kContextOwnThread is set once the stack-overflow helper thread has been used, or when the pc
    // lies in a system module.
    if (Internal::SecondThreadAllowance() == 0 || InSystemModule(ContextPc(context)))
        flags |= kContextOwnThread;
    // Callbacks may replace this starting action; a floating-point divide by zero starts as a step
    // over.
    const uint32_t initialAction = code == kExceptionFltDivideByZero ? kActionStepOver : kActionReportOrDebug;

    DbgReportContext reportContext;
    reportContext.caption = kProgramFaultCaption;
    reportContext.faultName = faultName.Data();
    reportContext.flags = flags;
    reportContext.exceptionPointers = exceptionPointers;
    // A copy of the title's characters: the generator may be read by a display
    // that outlives the stack buffer's reuse.
    DbgReportGenerator generator(CoreString(title.Str().View()), threadInfo, reportContext);

    if ((Flags() & kFlagLogReports) != 0) {
        LogReportText(kCrashReportStart);
        // The title line ends with a line feed of its own, so that the report
        // starts on a line of its own in every log.
        LogPrintf(kReportLogLevel, LogChannelId(kReportChannelName), "%s\n", title.Data());
        LogReportText(generator.GetReport().Data());
        LogReportText(kCrashReportEnd);
    } else {
        // Built now even without logging, so every callback's GetReport gets the cached text.
        generator.GetReport();
    }

    const uint32_t action = RunReportCallbacks(generator, initialAction);
    // From here the normal return path restores the flag and the modules, so the guard's
    // destructor does nothing.
    unwinding.returned = true;
    if (RunsCleaners(action)) {
        // Cleared before the cleaners run; RunCrashCleaners runs them at most once per process.
        ClearFlagBits(kFlagBigReserve | kFlagSymbols2);
        RunCrashCleaners();
    }
    if (reportNoMemory)
        SetFlagBits(kFlagReportNoMemory);

    bool launchDebugger = false;
    // kFilterContinueExecution resumes the thread, kFilterExecuteHandler makes SignalHandler end
    // the program, and kFilterContinueSearch hands the fault to the handler installed before.
    switch (action) {
    case kActionTerminate: return EndAfterReport(exceptionPointers, threadInfo);
    case kActionFaultReporter:
        // If the external crash-reporting call succeeds, the program ends after it; otherwise a
        // debugger is tried, and failing that the fault is passed on.
        if (ReportCrashToMicrosoft(exceptionPointers, launchDebugger)) {
            EndAfterReport(exceptionPointers, threadInfo);
            return kFilterExecuteHandler;
        }
        if (DebugTheFault(exceptionPointers, threadInfo))
            return kFilterContinueExecution;
        return kFilterContinueSearch;
    case kActionContinue:
    case kActionIgnore:
    case kActionStepOver:
    case kActionStepOver2:
        // The thread resumes at the record's address; a floating-point divide by zero also goes
        // through MaskDivideByZero, told whether the action was a step over.
        if (context) {
            if (code == kExceptionFltDivideByZero)
                Internal::MaskDivideByZero(*context, action == kActionStepOver || action == kActionStepOver2);
            context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(record.address);
        }
        CoreModulesShutdown(modules);
        return kFilterContinueExecution;
    case kActionReportOrDebug:
    case kActionReportOrDebug2:
        if (ReportCrashToMicrosoft(exceptionPointers, launchDebugger)) {
            EndAfterReport(exceptionPointers, threadInfo);
            return kFilterExecuteHandler;
        }
        // Unlike kActionFaultReporter, a debugger is tried only when the crash-reporting call set
        // launchDebugger.
        if (launchDebugger && DebugTheFault(exceptionPointers, threadInfo))
            return kFilterContinueExecution;
        return kFilterContinueSearch;
    // Any other action passes the fault to the previous handler.
    default: return kFilterContinueSearch;
    }
}

} // namespace Corvane::Debug
