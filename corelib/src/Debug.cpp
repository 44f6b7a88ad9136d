#include "corelib/Debug.h"

#include "CrashState.h"
#include "DivideStep.h"
#include "SignalStack.h"
#include "corelib/AttachDebugger.h"
#include "corelib/CEvent.h"
#include "corelib/CLog.h"
#include "corelib/CThread.h"
#include "corelib/CoreAlloc.h"
#include "corelib/CoreModule.h"
#include "corelib/CrashCleaner.h"
#include "corelib/CrashReport.h"
#include "corelib/DebuggerRequest.h"
#include "corelib/ReportSemaphore.h"
#include "corelib/RunThreadAndWait.h"
#include "corelib/SpinLock.h"
#include "corelib/SymbolEngine.h"

#include <platform/NamedMutex.h>

#include <atomic>
#include <cerrno>
#include <cfenv>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <execinfo.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <typeinfo>
#include <unistd.h>

// A debugger that stopped in DebugBreakHere sets this to 1 to have the core
// modules stopped again when the program goes on.
extern "C" {
volatile uint8_t g_debugBreakStopModules = 0;
}

namespace {

using Debug::Flags;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr size_t kSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

constexpr size_t kReserveSmall = 0xA00000; // 10 MiB
constexpr size_t kReserveBig = 0x6400000; // 100 MiB
constexpr size_t kMemoryProbe = 4194304; // 4 MiB
// How far below a stack's lowest address a fault still counts as running out
// of stack (guard pages, large frames that skip over them).
constexpr uintptr_t kOverflowReach = 1024 * 1024;
constexpr uintptr_t kOverflowInside = 64 * 1024;
// Frames captured at a fault: the report's maximum and the handler's own.
constexpr int kCaptureFrames = 512 + 64;
// The value of a C++ exception record's first parameter.
constexpr uintptr_t kCppExceptionMagic = 0x19930520;

// x86-64 CPU state bits.
constexpr greg_t kPageFaultWrite = 0x2; // in the page-fault error code

constinit std::atomic<uint32_t> g_flags{0xFFFFFFFFu};
std::mutex g_textLock; // guards the two texts
CoreString g_productName;
CoreString g_mailAddress;

ReportSemaphore g_semaphore;
// Guards opening it: a forked child opens its own at its first report.
constinit std::atomic<uint32_t> g_semaphoreLock{0};

std::mutex g_installLock; // guards installation and shutdown
bool g_forkHandlersSet = false;
// The process the crash state belongs to: set at installation and by the
// fork handler in a child. A process that shares this memory without having
// run the fork handler (a vforked child before its exec, a child of a bare
// clone) has another id.
constinit std::atomic<int> g_statePid{0};
// The floating-point divide-by-zero trap installation unmasked: on which
// thread, and whether it was unmasked there before.
bool g_trapUnmasked = false;
uint32_t g_trapThread = 0;
bool g_trapWasUnmasked = false;
struct sigaction g_previous[kSignalCount];
// Set once a previous action with SA_RESETHAND has had its signal.
constinit std::atomic<bool> g_previousReset[kSignalCount] = {};
constinit std::atomic<bool> g_filterInstalled{false};
std::terminate_handler g_previousTerminate = nullptr;
OutOfMemoryHook g_previousOutOfMemory = nullptr;
constinit std::atomic<bool> g_pureCallInstalled{false};
constinit std::atomic<bool> g_invalidParameterInstalled{false};

constinit std::atomic<void*> g_reserve{nullptr};
constinit std::atomic<size_t> g_reserveSize{0};

constinit std::atomic<uint8_t> g_reporting{0};
constinit std::atomic<uint8_t> g_terminating{0};
constinit std::atomic<uint8_t> g_cleanersRun{0};
constinit std::atomic<uint8_t> g_secondThreadAllowance{1};
// The thread writing a report (it holds the semaphore), and the helper thread
// of a stack-overflow report: their faults do not wait for the semaphore.
constinit std::atomic<uint32_t> g_reportingThread{0};
constinit std::atomic<uint32_t> g_reportHelperThread{0};

// The fault kept for a debugger (ReraiseForDebugger); the event, signalled
// while no fault is kept, lets one thread at a time keep one.
CoreExceptionRecord g_savedException;
CEvent* g_savedExceptionEvent = nullptr;
std::once_flag g_savedExceptionOnce;

thread_local sigjmp_buf* t_faultGuard = nullptr;
thread_local constinit uintptr_t t_stackLow = 0;

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(gettid());
}

// The lowest address of the calling thread's stack (0 when unknown). Reads
// the thread's attributes, which allocates: never called on the fault path,
// which uses what was read when the thread got its signal stack.
uintptr_t StackLow()
{
    if (t_stackLow == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0)
                t_stackLow = reinterpret_cast<uintptr_t>(base);
            pthread_attr_destroy(&attr);
        }
    }
    return t_stackLow;
}

bool IsStackOverflow(uintptr_t faultAddress, const ucontext_t* context)
{
    const uintptr_t low = t_stackLow;
    if (low != 0)
        return faultAddress < low + kOverflowInside && faultAddress + kOverflowReach >= low;
    // Stack bounds never read (a thread with a signal stack of its own):
    // reading them here would allocate, which a fault inside malloc cannot
    // afford. A fault next to the stack pointer is taken for an overflow.
    if (!context)
        return false;
    const auto sp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
    return faultAddress < sp + kOverflowInside && faultAddress + kOverflowInside >= sp;
}

int SignalIndex(int signal)
{
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kFaultSignals[i] == signal)
            return static_cast<int>(i);
    }
    return -1;
}

// A fault the kernel raised for the current instruction: returning from the
// handler runs the instruction again, which faults again.
bool IsRepeatingFault(int signal, const siginfo_t* info)
{
    return info && info->si_code > 0 &&
        (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE);
}

uint32_t FpeCode(int siCode)
{
    switch (siCode) {
    case FPE_INTDIV: return kExceptionIntDivideByZero;
    case FPE_INTOVF: return kExceptionIntOverflow;
    case FPE_FLTDIV: return kExceptionFltDivideByZero;
    case FPE_FLTOVF: return kExceptionFltOverflow;
    case FPE_FLTUND: return kExceptionFltUnderflow;
    case FPE_FLTRES: return kExceptionFltInexactResult;
    case FPE_FLTSUB: return kExceptionArrayBoundsExceeded;
    default: return kExceptionFltInvalidOperation;
    }
}

// A signal a process sent, with the sender's id in si_pid (the codes that
// carry one). The process's own abort and breakpoint are its own doing.
bool SentByProcess(int signal, const siginfo_t* info)
{
    if (!info || (info->si_code != SI_USER && info->si_code != SI_QUEUE && info->si_code != SI_TKILL))
        return false;
    return !((signal == SIGABRT || signal == SIGTRAP) && info->si_pid == getpid());
}

CoreExceptionRecord RecordFromSignal(int signal, const siginfo_t* info, const ucontext_t* context)
{
    CoreExceptionRecord record;
    record.address = ContextPc(context);
    if (SentByProcess(signal, info)) {
        record.sent = true;
        record.senderPid = static_cast<uint32_t>(info->si_pid);
    }
    const bool fromKernel = info && info->si_code > 0;
    const uintptr_t faultAddress = fromKernel ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    switch (signal) {
    case SIGSEGV:
    case SIGBUS:
        if (signal == SIGSEGV)
            record.code = fromKernel && IsStackOverflow(faultAddress, context) ? kExceptionStackOverflow
                                                                               : kExceptionAccessViolation;
        else
            record.code = fromKernel && info->si_code == BUS_ADRALN ? kExceptionDatatypeMisalignment
                                                                    : kExceptionInPageError;
        record.paramCount = 2;
        record.params[0] =
            fromKernel && context && (context->uc_mcontext.gregs[REG_ERR] & kPageFaultWrite) ? 1 : 0;
        record.params[1] = faultAddress;
        break;
    case SIGILL:
        record.code = fromKernel && (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
            ? kExceptionPrivInstruction
            : kExceptionIllegalInstruction;
        break;
    case SIGFPE: record.code = fromKernel ? FpeCode(info->si_code) : kExceptionFltInvalidOperation; break;
    case SIGTRAP:
        record.code = info && info->si_code == TRAP_TRACE ? kExceptionSingleStep : kExceptionBreakpoint;
        break;
    default: record.code = kExceptionUnexpectedExit; break;
    }
    return record;
}

// The report semaphore of this process: a forked child makes its own at its
// first report, and never waits on, posts or removes its parent's.
void OpenSemaphoreHere()
{
    const SpinLockGuard lock(g_semaphoreLock);
    if (!g_semaphore.OpenedHere())
        // No sweep of other names here, in the middle of a fault.
        (void)g_semaphore.Open(getpid(), ReportSemaphore::ProcessStartBootNs(), false);
}

// The process is about to die by a signal's default action: the report
// semaphore's name goes first, so none is left behind.
void BeforeDying()
{
    g_terminating.store(1);
    g_semaphore.Unlink();
}

// The action installed before ours for a fault signal, as it is now: one
// that asked to be reset (SA_RESETHAND) is the default action once it has
// had its signal.
struct sigaction PreviousAction(int index)
{
    if (!g_previousReset[index].load())
        return g_previous[index];
    struct sigaction reset { };
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    return reset;
}

// Calls the previous action's handler as the kernel would have: reset to the
// default action first when it asked for that, and with its sa_mask (and the
// signal itself, unless SA_NODEFER) blocked while it runs.
void CallPrevious(int index, const struct sigaction& previous, int signal, siginfo_t* info, void* context)
{
    if ((previous.sa_flags & SA_RESETHAND) != 0)
        g_previousReset[index].store(true);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    sigset_t during = before;
    sigorset(&during, &during, &previous.sa_mask);
    if ((previous.sa_flags & SA_NODEFER) == 0)
        sigaddset(&during, signal);
    pthread_sigmask(SIG_SETMASK, &during, nullptr);
    if ((previous.sa_flags & SA_SIGINFO) != 0)
        previous.sa_sigaction(signal, info, context);
    else
        previous.sa_handler(signal);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The process dies by the signal's default action: a fault of the current
// instruction repeats once the handler returns, anything else is raised
// again.
void DieByDefaultAction(int signal, const siginfo_t* info)
{
    struct sigaction fallback { };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (IsRepeatingFault(signal, info))
        return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

// Hands the signal to the handler that was installed before ours. With the
// default action the process dies by the signal: a fault of the current
// instruction repeats once the handler returns, anything else is raised
// again.
void PassToPrevious(int signal, siginfo_t* info, void* context)
{
    const int index = SignalIndex(signal);
    if (index < 0)
        return;
    const struct sigaction previous = PreviousAction(index);
    // Another handler, or an ignored signal, takes the fault out of this
    // copy's hands: its time limit no longer applies.
    const bool isHandler = (previous.sa_flags & SA_SIGINFO) != 0
        ? previous.sa_sigaction != nullptr
        : previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL;
    if (isHandler) {
        Debug::Internal::DisarmWatchdog();
        CallPrevious(index, previous, signal, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN && !IsRepeatingFault(signal, info)) {
        Debug::Internal::DisarmWatchdog();
        return;
    }
    BeforeDying();
    DieByDefaultAction(signal, info);
}

// Whether the calling process only borrows the crash state's memory: a
// vforked child before its exec (or a child of a bare clone) runs in its
// parent's memory, and whatever it changed there (the report semaphore, the
// reporting marks, the watchdog's state) would be the parent's, which then
// died at its next continued fault. Such a process touches none of it.
bool InBorrowedMemory() noexcept
{
    const int owner = g_statePid.load(std::memory_order_relaxed);
    return owner != 0 && RawSyscall::GetPid() != owner;
}

// A fault in a process that only borrows the crash state: it dies by its
// signal's default action. Its signal actions are its own (a vforked child
// shares its parent's memory but not its actions), so setting the default
// changes nothing of the parent's. A floating-point divide by zero (the trap
// the parent unmasked, inherited) goes on unreported with the trap masked in
// this process's own registers.
void DieBorrowed(int signal, const siginfo_t* info, void* context)
{
    if (signal == SIGFPE && info && info->si_code == FPE_FLTDIV && context) {
        DivideStep::MaskOnly(*static_cast<ucontext_t*>(context));
        return;
    }
    DieByDefaultAction(signal, info);
}

// Cancellation is off on the crash path and comes back as the thread had it
// however the path is left: a report's writes, its memory probe and the step
// over a fault hold what unwinding would not give back, and a thread
// cancelled in the wait for the report semaphore was unwound through a
// noexcept wait (std::terminate). Where the path can be left by unwinding,
// a CancellationWindow (CrashState.h) lets a request act: the wait for
// another thread's report and the report callbacks, for a thread whose
// cancellation was enabled. Elsewhere a request stays pending until the
// thread's next cancellation point (with asynchronous cancellation, until
// the state comes back, which then unwinds the thread from here: hence
// noexcept(false)).
class CancellationOff {
public:
    CancellationOff() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_state); }
    ~CancellationOff() noexcept(false) { Restore(); }
    CancellationOff(const CancellationOff&) = delete;
    CancellationOff& operator=(const CancellationOff&) = delete;

    [[nodiscard]] bool WasEnabled() const noexcept { return m_state == PTHREAD_CANCEL_ENABLE; }

    // At once: before the program's own handler runs, and before a jump
    // that skips the destructor.
    void Restore() noexcept(false)
    {
        if (m_restored)
            return;
        m_restored = true;
        int ignored = 0;
        pthread_setcancelstate(m_state, &ignored);
    }

private:
    int m_state = PTHREAD_CANCEL_ENABLE;
    bool m_restored = false;
};

// Puts the floating-point control and the signal mask of the interrupted
// code back, for a handler that is left by unwinding (a report callback that
// throws or ends the thread) instead of returning: the kernel runs a handler
// with the default floating-point environment (every exception masked) and
// restores the interrupted one, with the mask, only when it returns.
class InterruptedStateBack {
public:
    explicit InterruptedStateBack(const ucontext_t* context) noexcept : m_context(context) { }
    ~InterruptedStateBack()
    {
        if (m_returned || !m_context)
            return;
        pthread_sigmask(SIG_SETMASK, &m_context->uc_sigmask, nullptr);
        if (const auto* fp = m_context->uc_mcontext.fpregs) {
            const uint32_t mxcsr = fp->mxcsr;
            const uint16_t control = fp->cwd;
            __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
            __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(control));
        }
    }
    InterruptedStateBack(const InterruptedStateBack&) = delete;
    InterruptedStateBack& operator=(const InterruptedStateBack&) = delete;

    void Returned() noexcept { m_returned = true; }

private:
    const ucontext_t* m_context;
    bool m_returned = false;
};

// The frames of the faulting thread: captured here, on the signal stack, and
// cut to start at the faulting instruction (the handler's own frames and the
// signal trampoline are dropped).
uint32_t CaptureFrames(void** frames, uintptr_t pc, uint32_t& first)
{
    const int n = backtrace(frames, kCaptureFrames);
    const uint32_t count = n > 0 ? static_cast<uint32_t>(n) : 0;
    first = count < 2 ? count : 2;
    for (uint32_t i = 0; i < count; ++i) {
        if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
            first = i;
            break;
        }
    }
    return count;
}

void SignalHandler(int signal, siginfo_t* info, void* raw)
{
    if (InBorrowedMemory()) {
        DieBorrowed(signal, info, raw);
        return;
    }
    const int savedErrno = errno;
    // An x87 divide-by-zero flag a masked division left, which the program
    // has unmasked since: no fault of the instruction that raised it. It is
    // cleared and the thread goes on, its trap as the program set it (before,
    // a report was made and the trap masked on the thread for good).
    if (signal == SIGFPE && info && info->si_code == FPE_FLTDIV && raw &&
        DivideStep::ClearIfStale(*static_cast<ucontext_t*>(raw))) {
        errno = savedErrno;
        return;
    }
    CancellationOff cancellation;
    // From here the process goes on, or ends, within the time limit; armed
    // before anything that may wait: even a thread's first use of this
    // module's thread-local storage allocates when the module was loaded with
    // dlopen, and the fault may hold the heap's lock. A trap never reports
    // (a breakpoint, or a trace trap the program set up).
    const bool armedHere =
        signal != SIGTRAP && !Debug::IsProcessEnding() && Debug::Internal::ArmWatchdog(signal);
    if ((signal == SIGSEGV || signal == SIGBUS) && Debug::Internal::OnCrashPath() && t_faultGuard) {
        sigjmp_buf* guard = t_faultGuard;
        t_faultGuard = nullptr;
        if (armedHere)
            Debug::Internal::DisarmWatchdog();
        cancellation.Restore();
        siglongjmp(*guard, 1);
    }
    ucontext_t* context = static_cast<ucontext_t*>(raw);
    InterruptedStateBack interrupted(context);
    CoreExceptionRecord record = RecordFromSignal(signal, info, context);
    int32_t result = kFilterContinueSearch;
    if (!Debug::IsProcessEnding()) {
        void* frames[kCaptureFrames];
        ExceptionPointers pointers;
        pointers.record = &record;
        pointers.context = context;
        pointers.signal = signal;
        pointers.cancellableThread = cancellation.WasEnabled() ? RawSyscall::GetTid() : 0;
        if (record.code != kExceptionBreakpoint && record.code != kExceptionSingleStep) {
            uint32_t first = 0;
            const uint32_t count = CaptureFrames(frames, record.address, first);
            pointers.frames = frames + first;
            pointers.frameCount = count - first;
        }
        result = CorvaneExceptionFilter(&pointers);
        if (pointers.terminateOnResume)
            Debug::TerminateAfterCrash();
    }
    if (result == kFilterExecuteHandler)
        Debug::TerminateAfterCrash();
    if (result != kFilterContinueExecution) {
        // The program's handler runs as the kernel would run it.
        cancellation.Restore();
        PassToPrevious(signal, info, raw);
    } else {
        Debug::Internal::DisarmWatchdog(); // the program goes on past the fault
    }
    interrupted.Returned();
    errno = savedErrno;
}

// Whether 4 MiB can still be had. Mapped, not taken from the heap: the fault
// may have come from inside malloc, on this thread, with the heap's lock held.
[[nodiscard]] bool ProbeMemory()
{
    void* block = mmap(nullptr, kMemoryProbe, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return false;
    munmap(block, kMemoryProbe);
    return true;
}

struct SecondThreadReport {
    ExceptionPointers* pointers;
    DbgThreadInfo threadInfo;
    int32_t result;
};

void RunSecondThreadReport(void* arg)
{
    auto* report = static_cast<SecondThreadReport*>(arg);
    g_reportHelperThread.store(CurrentThreadId());
    report->result = Corvane::Debug::ReportException(report->pointers, report->threadInfo);
    g_reportHelperThread.store(0);
}

// A stack overflow leaves the faulting thread too little stack for a report:
// it is written on a new thread while the faulting thread waits. Only once
// per process.
int32_t ReportOnSecondThread(ExceptionPointers* pointers)
{
    g_secondThreadAllowance.store(0);
    SecondThreadReport report{pointers, Debug::CaptureThreadInfo(pointers), kFilterContinueSearch};
    if (RunThreadAndWait(&RunSecondThreadReport, &report))
        return report.result;
    return kFilterContinueSearch;
}

// takenBy: the process that took the semaphore for this report (a report a
// forked child carries on from its parent took the parent's).
void ReleaseReport(pid_t takenBy)
{
    g_reporting.store(0);
    g_reportingThread.store(0);
    if (takenBy == getpid())
        g_semaphore.Post();
}

// Gives back what a report took when a report callback leaves it by a C++
// exception or by ending the thread (pthread_exit unwinds the stack): the
// semaphore, the reporting marks and the thread's place on the crash path. A
// report that returns gives them back itself (Over).
class ReportScope {
public:
    explicit ReportScope(pid_t takenBy) noexcept : m_takenBy(takenBy) { }
    ~ReportScope()
    {
        if (m_over)
            return;
        ReleaseReport(m_takenBy);
        Debug::Internal::DisarmWatchdog();
    }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;

    void Over() noexcept
    {
        ReleaseReport(m_takenBy);
        m_over = true;
    }

private:
    pid_t m_takenBy;
    bool m_over = false;
};

// Forks: the thread that forks, as its parent knew it.
thread_local constinit uint32_t t_forkingThread = 0;

void BeforeFork()
{
    t_forkingThread = CurrentThreadId();
}

// A thread id of the parent's, in the child: the forking thread's becomes the
// child's own, any other thread's is gone. True for the forking thread's.
bool CarryThread(std::atomic<uint32_t>& thread)
{
    const uint32_t id = thread.load();
    const bool carried = id != 0 && id == t_forkingThread;
    thread.store(carried ? CurrentThreadId() : 0);
    return carried;
}

// In the child: only the forking thread came along. A report another thread
// was writing is not the child's; one the forking thread was writing (from a
// report callback) goes on here. The semaphore is the parent's until the
// child's first report opens its own.
void AfterForkInChild()
{
    g_statePid.store(getpid());
    g_semaphoreLock.store(0);
    const bool reportWasUnderWay = g_reportingThread.load() != 0;
    const bool reportGoesOn = CarryThread(g_reportingThread);
    if (reportWasUnderWay && !reportGoesOn)
        g_reporting.store(0); // (set with no thread: a report found no memory, which stays)
    const bool helperGoesOn = CarryThread(g_reportHelperThread);
    if (!reportGoesOn && !helperGoesOn)
        g_secondThreadAllowance.store(1); // a process of its own
    Debug::Internal::WatchdogAfterFork(static_cast<int>(t_forkingThread));
}

// Logs what the crash handler's set-up could not make for the end of a
// report (Internal::PrepareWatchdog), so a report that hangs later is
// explained: each is needed when the fault comes.
void LogWatchdogShortfall(uint32_t missing)
{
    const uint32_t channel = LogChannelId(kReportChannelName);
    if ((missing & Debug::Internal::kWatchdogNoBackstop) != 0)
        LogPrintf(kReportLogLevel, channel,
            "Crash handler: no timer for the report time limit's backstop (no room under the "
            "pending-signal limit?); a stuck report ends only by the watchdog thread.\n");
    if ((missing & Debug::Internal::kWatchdogNoStatus) != 0)
        LogPrintf(kReportLogLevel, channel,
            "Crash handler: /proc/self/status cannot be opened; a report opens it when it needs it.\n");
    if ((missing & Debug::Internal::kWatchdogNoStack) != 0)
        LogPrintf(kReportLogLevel, channel,
            "Crash handler: no stack for the report watchdog; a report maps one when it needs it.\n");
}

// Logs where the named locks (instance numbers, the report's turns) live
// when it is not the first choice: another user took the folder first.
void LogNamedLockFolder()
{
    std::string passedOver;
    const std::string folder = platform::NamedObjectDir(&passedOver);
    const uint32_t channel = LogChannelId(kReportChannelName);
    if (folder.empty())
        LogPrintf(kReportLogLevel, channel,
            "Named locks: no folder of this user's own can be had for them; instance numbers and the "
            "crash reports' turns are not kept.\n");
    else if (!passedOver.empty())
        LogPrintf(kReportLogLevel, channel,
            "Named locks: %s is not a folder of this user's own; %s holds them instead.\n",
            passedOver.c_str(), folder.c_str());
}

// Frames of a fault raised by code: the raising function itself is dropped.
constexpr uint32_t kRaiseOwnFrames = 1;

// A C++ exception that nothing caught reports as 0xE06D7363 with its message,
// then goes on to the terminate handler installed before ours (which ends the
// program; an abort after a report only passes on).
void OnTerminate()
{
    const std::exception_ptr current = std::current_exception();
    if (current && !Debug::IsProcessEnding()) {
        uintptr_t params[3] = {kCppExceptionMagic, 0, 0};
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            params[1] = reinterpret_cast<uintptr_t>(&e);
            params[2] = reinterpret_cast<uintptr_t>(&typeid(e));
            // Only the report is wanted: the previous terminate handler ends the program.
            (void)Debug::RaiseException(kExceptionCppEH, kExceptionNoncontinuable, 3, params);
        } catch (...) {
            // As above: report, then the previous terminate handler ends the program.
            (void)Debug::RaiseException(kExceptionCppEH, kExceptionNoncontinuable, 3, params);
        }
    }
    if (g_previousTerminate)
        g_previousTerminate();
    std::abort();
}

// The allocator found no memory. Unless the flags let the allocation fail
// quietly (or a report decides to go on), the program cannot go on.
void OnOutOfMemory(size_t requested)
{
    const uintptr_t params[1] = {requested};
    if (Debug::RaiseException(kExceptionNoMemory, 0, 1, params) == kFilterContinueExecution)
        return;
    Debug::TerminateAfterCrash();
}

void InstallFaultHandlers()
{
    struct sigaction action { };
    action.sa_sigaction = &SignalHandler;
    // SA_NODEFER: a fault inside the report (on the reporting thread) reaches
    // the filter, which passes it on instead of reporting again.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) {
        sigaction(kFaultSignals[i], &action, &g_previous[i]);
        g_previousReset[i].store(false);
    }
}

// Gives back the actions InstallFaultHandlers replaced, each only while it is
// still ours: a handler the program set after ours stays.
void RestoreFaultHandlers()
{
    for (size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction current { };
        if (sigaction(kFaultSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
            current.sa_sigaction == &SignalHandler) {
            const struct sigaction previous = PreviousAction(static_cast<int>(i));
            sigaction(kFaultSignals[i], &previous, nullptr);
        }
    }
}

} // namespace

namespace Debug {

uint32_t Flags() noexcept
{
    return g_flags.load();
}

void SetFlagBits(uint32_t bits) noexcept
{
    g_flags.fetch_or(bits);
}

void ClearFlagBits(uint32_t bits) noexcept
{
    g_flags.fetch_and(~bits);
}

bool Initialize(const char* productName, const char* mailAddress, uint32_t bitsToClear)
{
    ClearFlagBits(bitsToClear);
    {
        std::lock_guard lock(g_textLock);
        g_productName = productName ? productName : "";
        g_mailAddress = mailAddress ? mailAddress : "";
    }
    if ((g_flags.fetch_and(~kFlagNotInitialized) & kFlagNotInitialized) == 0)
        return true;
    LogInit((Flags() & kFlagFullPathLog) == 0);
    ReserveEmergencyMemory();
    return InstallHandlers();
}

[[nodiscard]] bool InstallHandlers()
{
    std::lock_guard lock(g_installLock);
    const uint32_t flags = Flags();
    g_statePid.store(getpid());
    {
        const SpinLockGuard semaphoreLock(g_semaphoreLock);
        if (!g_semaphore.OpenedHere())
            // Without a semaphore reports are not serialised across processes, but still made.
            (void)g_semaphore.Open(getpid(), ReportSemaphore::ProcessStartBootNs());
    }
    if (!g_forkHandlersSet) {
        // A forked child's crash state is its own (AfterForkInChild).
        g_forkHandlersSet = pthread_atfork(&BeforeFork, nullptr, &AfterForkInChild) == 0;
    }
    // What a report's end needs is made now: at the fault the program may
    // have used it up (the pending-signal limit, every descriptor).
    LogWatchdogShortfall(Internal::PrepareWatchdog());
    LogNamedLockFolder();
    if ((flags & kFlagFilter) != 0 && !g_filterInstalled.load()) {
        InstallSignalStack();
        // The first backtrace loads the unwinder: done here, not in a fault.
        void* warm[4];
        backtrace(warm, 4);
        InstallFaultHandlers();
        g_previousTerminate = std::set_terminate(&OnTerminate);
        g_previousOutOfMemory = SetOutOfMemoryHook(&OnOutOfMemory);
        CThread::SetStartHook(&InstallSignalStack);
        g_filterInstalled.store(true);
        // Every thread gets its signal stack the next time it enters the
        // core library.
        Internal::g_signalStackGeneration.fetch_add(1);
    }
    if ((flags & kFlagFilter) != 0 && (flags & kFlagPureCall) != 0)
        g_pureCallInstalled.store(true);
    if ((flags & kFlagFilter) != 0 && (flags & kFlagInvalidParameter) != 0)
        g_invalidParameterInstalled.store(true);
    SetDebuggerRequestHook(&DebugBreakHere);
    if ((flags & (kFlagFilter | kFlagSymbols1 | kFlagSymbols2)) != 0)
        // Without the symbol library reports show addresses instead of names.
        (void)LoadSymbolEngine();
    if ((flags & kFlagTrapDivideByZero) != 0) {
        if (!g_trapUnmasked) {
            // Noted for Shutdown, which gives this thread's trap back.
            g_trapThread = CurrentThreadId();
            g_trapWasUnmasked = (fegetexcept() & FE_DIVBYZERO) != 0;
            g_trapUnmasked = true;
        }
        SetFpExceptions(true, 0x8);
        CThread::SetTrapDivideByZero(true);
    }
    return true;
}

void Shutdown()
{
    std::lock_guard lock(g_installLock);
    Internal::ReleaseWatchdog();
    if (g_filterInstalled.exchange(false)) {
        // Each given back only while it is still ours.
        RestoreFaultHandlers();
        if (std::get_terminate() == &OnTerminate)
            std::set_terminate(g_previousTerminate);
        const OutOfMemoryHook current = SetOutOfMemoryHook(g_previousOutOfMemory);
        if (current != &OnOutOfMemory)
            SetOutOfMemoryHook(current);
        CThread::SetStartHook(nullptr);
    }
    g_pureCallInstalled.store(false);
    g_invalidParameterInstalled.store(false);
    SetDebuggerRequestHook(nullptr);
    UnloadSymbolEngine();
    if (g_trapUnmasked) {
        // New core threads no longer unmask it; the thread that installed the
        // handlers has it as it was (another thread's floating-point
        // environment cannot be changed from here).
        g_trapUnmasked = false;
        CThread::SetTrapDivideByZero(false);
        if (CurrentThreadId() == g_trapThread && !g_trapWasUnmasked)
            fedisableexcept(FE_DIVBYZERO);
    }
}

CoreString ProductName()
{
    std::lock_guard lock(g_textLock);
    return g_productName;
}

CoreString MailAddress()
{
    std::lock_guard lock(g_textLock);
    return g_mailAddress;
}

void RunCrashCleaners()
{
    if (g_cleanersRun.exchange(1) != 0)
        return;
    CrashCleaner::CleanAll();
}

void TerminateAfterCrash()
{
    if (InBorrowedMemory())
        _exit(kCrashExitStatus);
    if (g_terminating.exchange(1) != 0)
        return;
    // The cleaners run under the time limit too (armed already when the
    // report decided this).
    (void)Internal::ArmWatchdog(SIGABRT);
    RunCrashCleaners();
    g_semaphore.Unlink();
    _exit(kCrashExitStatus);
}

bool IsProcessEnding() noexcept
{
    return g_terminating.load() != 0 || g_cleanersRun.load() != 0;
}

void ReserveEmergencyMemory()
{
    const uint32_t flags = Flags();
    if ((flags & kFlagFilter) == 0 || g_reserve.load())
        return;
    const size_t size = (flags & (kFlagBigReserve | kFlagBigReserve2)) != 0 ? kReserveBig : kReserveSmall;
    // Address space only: nothing is committed until it is given back.
    void* range = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED)
        return;
    void* expected = nullptr;
    if (!g_reserve.compare_exchange_strong(expected, range)) {
        munmap(range, size);
        return;
    }
    g_reserveSize.store(size);
}

void ReleaseEmergencyMemory()
{
    void* range = g_reserve.exchange(nullptr);
    const size_t size = g_reserveSize.exchange(0);
    if (range)
        munmap(range, size);
}

size_t EmergencyReserveSize() noexcept
{
    return g_reserve.load() ? g_reserveSize.load() : 0;
}

void SetFpExceptions(bool enable, uint32_t mask)
{
    std::feclearexcept(FE_ALL_EXCEPT);
    int except = 0;
    if (mask & 0x1)
        except |= FE_INEXACT;
    if (mask & 0x2)
        except |= FE_UNDERFLOW;
    if (mask & 0x4)
        except |= FE_OVERFLOW;
    if (mask & 0x8)
        except |= FE_DIVBYZERO;
    if (mask & 0x10)
        except |= FE_INVALID;
    if (enable)
        feenableexcept(except);
    else
        fedisableexcept(except);
}

DbgThreadInfo CaptureThreadInfo(const ExceptionPointers* exceptionPointers)
{
    DbgThreadInfo info;
    info.processId = static_cast<uint32_t>(getpid());
    info.processHandle = info.processId;
    info.threadId = CurrentThreadId();
    info.threadHandle = pthread_self();
    if (exceptionPointers && exceptionPointers->context)
        info.module =
            GetModuleOfAddress(reinterpret_cast<const void*>(ContextPc(exceptionPointers->context)));
    else
        info.module = GetCallerModule();
    return info;
}

__attribute__((noinline)) int32_t RaiseException(
    uint32_t code, uint32_t flags, uint32_t paramCount, const uintptr_t* params)
{
    if (InBorrowedMemory())
        return kFilterContinueSearch;
    const CancellationOff cancellation;
    // The filter clears the floating-point flags and the report computes:
    // the caller's environment is its own again afterwards, however the
    // report is left.
    struct FpEnvironmentBack {
        fenv_t saved;
        FpEnvironmentBack() noexcept { fegetenv(&saved); }
        ~FpEnvironmentBack() { fesetenv(&saved); }
    } fpBack;
    CoreExceptionRecord record;
    record.code = code;
    record.flags = flags;
    record.paramCount =
        paramCount < CoreExceptionRecord::kMaxParams ? paramCount : CoreExceptionRecord::kMaxParams;
    for (uint32_t i = 0; i < record.paramCount; ++i)
        record.params[i] = params ? params[i] : 0;
    ucontext_t context;
    const bool haveContext = getcontext(&context) == 0;
    record.address = haveContext ? ContextPc(&context) : 0;
    void* frames[kCaptureFrames];
    const int n = backtrace(frames, kCaptureFrames);
    const uint32_t count = n > 0 ? static_cast<uint32_t>(n) : 0;
    const uint32_t first = count < kRaiseOwnFrames ? count : kRaiseOwnFrames;
    ExceptionPointers pointers;
    pointers.record = &record;
    pointers.context = haveContext ? &context : nullptr;
    pointers.frames = frames + first;
    pointers.frameCount = count - first;
    const int32_t result = CorvaneExceptionFilter(&pointers);
    if (pointers.terminateOnResume)
        TerminateAfterCrash();
    // Unless the report ended the program (its cleaners ran), the caller goes
    // on: the time limit no longer applies.
    if (!IsProcessEnding())
        Internal::DisarmWatchdog();
    return result;
}

void DebugBreakHere()
{
    const uint64_t mask = CoreModulesStartup();
    // Without a debugger the program goes on: a breakpoint would only end it.
    if (AttachDebugger()) {
        __asm__ volatile("int3");
        if (g_debugBreakStopModules)
            CoreModulesShutdown(mask);
    }
}

void InstallSignalStack()
{
    StackLow(); // known before any fault
    Internal::t_signalStackGeneration = Internal::g_signalStackGeneration.load(std::memory_order_relaxed);
    SignalStack::InstallForThisThread();
}

bool IsHandlerInstalled(int signal)
{
    struct sigaction current { };
    return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == &SignalHandler;
}

} // namespace Debug

namespace Debug::Internal {

constinit std::atomic<uint32_t> g_signalStackGeneration{0};
thread_local constinit uint32_t t_signalStackGeneration = 0;

void PrepareThreadSlow() noexcept
{
    t_signalStackGeneration = g_signalStackGeneration.load(std::memory_order_relaxed);
    // A thread whose first entry is its own crash report gets none: reading
    // its stack's bounds allocates, which the report must not add to.
    if (g_filterInstalled.load() && !OnCrashPath())
        InstallSignalStack();
}

RAW_THREAD_CODE void BeforeDeathFromWatchdog() noexcept
{
    g_terminating.store(1);
    g_semaphore.RemoveNameBeforeDeath();
}

uint8_t SecondThreadAllowance() noexcept
{
    return g_secondThreadAllowance.load();
}

bool IsTerminating() noexcept
{
    return g_terminating.load() != 0;
}

bool PureCallInstalled() noexcept
{
    return g_pureCallInstalled.load();
}

bool InvalidParameterInstalled() noexcept
{
    return g_invalidParameterInstalled.load();
}

[[nodiscard]] bool CallWithFaultGuard(void (*fn)(void*), void* arg) noexcept
{
    sigjmp_buf guard;
    sigjmp_buf* const outer = t_faultGuard;
    if (sigsetjmp(guard, 1) != 0) {
        t_faultGuard = outer;
        return false;
    }
    t_faultGuard = &guard;
    fn(arg);
    t_faultGuard = outer;
    return true;
}

void ReraiseForDebugger(const CoreExceptionRecord& record)
{
    std::call_once(g_savedExceptionOnce, [] {
        g_savedExceptionEvent = new CEvent;
        // A new event is open, so Set cannot fail.
        (void)g_savedExceptionEvent->Set();
    });
    // The event is never closed, so this returns once it is signalled.
    (void)g_savedExceptionEvent->Wait();
    g_savedException = record;
    raise(SIGTRAP);
    // The event is never closed, so Set cannot fail.
    (void)g_savedExceptionEvent->Set();
}

CancellationWindow::CancellationWindow(int cancellableThread) noexcept
{
    if (cancellableThread == 0 || cancellableThread != RawSyscall::GetTid())
        return;
    int state = 0;
    m_open = pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &m_type) == 0 &&
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state) == 0;
}

CancellationWindow::~CancellationWindow()
{
    if (!m_open)
        return;
    int ignored = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    pthread_setcanceltype(m_type, &ignored);
}

} // namespace Debug::Internal

int32_t CorvaneExceptionFilter(ExceptionPointers* exceptionPointers)
{
    std::feclearexcept(FE_ALL_EXCEPT);
    CoreExceptionRecord& record = *exceptionPointers->record;
    ucontext_t* context = exceptionPointers->context;
    // Traps are the program's own (a breakpoint, a trace trap), and a process
    // that only borrows this memory touches none of it.
    if (record.code == kExceptionBreakpoint || record.code == kExceptionSingleStep || InBorrowedMemory())
        return kFilterContinueSearch;
    if (record.code == kExceptionNoMemory && (Flags() & Debug::kFlagReportNoMemory) == 0) {
        if (context)
            context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(record.address);
        return kFilterContinueExecution;
    }
    const uint32_t thread = CurrentThreadId();
    if (thread == g_reportingThread.load() || thread == g_reportHelperThread.load()) {
        // A fault inside the report: no second report, no waiting for the
        // semaphore this thread holds.
        Debug::RunCrashCleaners();
        return kFilterContinueSearch;
    }
    // From here the process ends, or goes on, within the time limit: the
    // wait for another thread's report counts too. (A fault signal's handler
    // has armed it already.)
    const int signal = exceptionPointers->signal != 0 ? exceptionPointers->signal : SIGABRT;
    (void)Debug::Internal::ArmWatchdog(signal);
    OpenSemaphoreHere();
    {
        // A thread cancelled while it waits leaves the crash path by
        // unwinding, with nothing taken but its place on it.
        struct LeftWhileWaiting {
            bool waited = false;
            ~LeftWhileWaiting()
            {
                if (!waited)
                    Debug::Internal::DisarmWatchdog();
            }
        } leaving;
        const Debug::Internal::CancellationWindow window(exceptionPointers->cancellableThread);
        g_semaphore.Wait();
        leaving.waited = true;
    }
    const pid_t takenBy = getpid();
    if (g_reporting.load() != 0) {
        // An earlier report found no memory.
        Debug::RunCrashCleaners();
        g_semaphore.Post();
        return kFilterContinueSearch;
    }
    if (Debug::IsProcessEnding()) {
        // An earlier fault ended the program while this one waited: its
        // report stays the only one.
        g_semaphore.Post();
        return kFilterContinueSearch;
    }
    // The thread first: a child forked meanwhile tells a report under way
    // from the mark a report that found no memory leaves.
    g_reportingThread.store(thread);
    g_reporting.store(1);
    Debug::Internal::RestartWatchdog(signal);
    if (record.code == kExceptionNoMemory || !ProbeMemory()) {
        Debug::ReleaseEmergencyMemory();
        if (!ProbeMemory()) {
            Debug::RunCrashCleaners();
            g_reportingThread.store(0);
            g_semaphore.Post(); // the reporting flag stays set
            return kFilterContinueSearch;
        }
    }
    ReportScope scope(takenBy);
    int32_t result;
    if (record.code == kExceptionStackOverflow && g_secondThreadAllowance.load() == 1) {
        result = ReportOnSecondThread(exceptionPointers);
    } else {
        const DbgThreadInfo info = Debug::CaptureThreadInfo(exceptionPointers);
        result = Corvane::Debug::ReportException(exceptionPointers, info);
    }
    scope.Over();
    return result;
}

namespace {

// What a handler of a fault found by code prints on its way.
struct RaisingHandlerTexts {
    const char* entered;
    const char* raising; // nullptr: says nothing
    const char* ending;
    const char* pastEnd;
};

// Raises the fault (its report), then ends the program unless it is already
// ending.
void RaiseAndEnd(uint32_t code, const RaisingHandlerTexts& texts)
{
    const auto print = [](const char* text) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    };
    print(texts.entered);
    if (!Debug::IsProcessEnding()) {
        if (texts.raising)
            print(texts.raising);
        // Only the report is wanted: the handler ends the process below.
        (void)Debug::RaiseException(code);
    }
    if (!Debug::Internal::IsTerminating()) {
        print(texts.ending);
        Debug::TerminateAfterCrash();
    }
    print(texts.pastEnd);
}

} // namespace

void PureCallHandler()
{
    RaiseAndEnd(kExceptionPureCall,
        {"PureCallHandler.\n", "PureCallHandler - is raising an exception.\n",
            "PureCallHandler - Calling Debug::Abort.\n", "PureCallHandler - Huh? Got past Debug::Abort?!\n"});
}

void InvalidParameterHandler()
{
    RaiseAndEnd(kExceptionInvalidParameter,
        {"InvalidParameterHandler.\n", nullptr, "InvalidParameterHandler - Calling Debug::Abort.\n",
            "InvalidParameterHandler - Huh? Got past Debug::Aport?!\n"});
}

// The pure virtual call of every vtable of this module. Defined here, hidden,
// beside the handler it calls (the module's vtables refer to it weakly, so it
// must lie in an object file the module links anyway), so that the module's
// own vtables bind to it rather than to the C++ runtime's. With the crash
// handler installed (kFlagPureCall) a pure call gets a crash report; without,
// it ends the program as the runtime would.
extern "C" __attribute__((visibility("hidden"))) void __cxa_pure_virtual()
{
    if (Debug::Internal::PureCallInstalled())
        PureCallHandler();
    std::fputs("pure virtual method called\n", stderr);
    std::terminate();
}
