// The crash-report watchdog: ends the process when a report does not finish.
//
// A report runs on the faulting thread, in the middle of whatever that
// thread was doing. It formats and allocates; a fault raised inside malloc
// (a double free found with the arena lock held) or inside a lock the report
// needs leaves the report waiting for a lock that its own thread holds, and
// then every later fault waits behind it for the report semaphore. A process
// in that state would never end. So a thread that enters the crash path arms
// the watchdog; when the time limit passes before the program has gone on or
// ended, the process ends by the default action of the fault's signal, as it
// would have without a crash handler.
//
// The watchdog is a thread of this core copy's own, there only while a thread
// is on the crash path: the first thread to enter makes it, the last to leave
// ends it and waits until it is gone. It waits on a futex word that every
// change of the state moves, with the time limit's end as its deadline, and
// when the deadline passes it ends the process with the fault's signal, sent
// to itself with the default action. So it depends on nothing the program
// can change: it uses no signal action, no timer and no signal of the
// program's (a program that blocks SIGALRM everywhere and takes it with
// sigwaitinfo, or sets its own handler or SIG_IGN while a report hangs,
// changes nothing), and the program's signals never reach it (it blocks them
// all). Each report starts the time afresh (a later fault waited behind an
// earlier report); a person who is asked something (the crash dialog, a
// debugger being attached) pauses it; with a debugger attached it never ends
// the process.
//
// The thread is made with the clone system call, not pthread_create: the C
// library's thread start allocates (the thread's control block), which a
// fault inside malloc, with the heap's lock held, would wait for for ever, and
// the watchdog is made exactly then. So the thread has no control block of
// its own (it shares the maker's thread pointer and never uses it): it runs
// only code that makes its system calls itself (RawSyscall.h), never errno,
// thread-local storage, the heap or a lock of the C library. A forked child
// has no watchdog thread (only the forking thread came along): the fork
// handler makes the child's own when the forking thread is on the crash path.
// Where no thread can be made at all, a SIGKILL timer stands in (below).

#include "CrashState.h"
#include "RawSyscall.h"
#include "corelib/Debug.h"
#include "corelib/SpinLock.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

// Starts entry on a new thread of this process (clone with flags) with its
// stack pointer at stackTop; the kernel writes the thread's id to *tidWord and
// clears it (waking futex waiters) when the thread has ended. The thread ends
// when entry returns. Returns the thread's id, or a negative error number.
extern "C" long CorelibCloneWatchdog(unsigned long flags, void* stackTop, int* tidWord, void (*entry)())
    __attribute__((visibility("hidden")));

__asm__(R"(
    .text
    .globl CorelibCloneWatchdog
    .hidden CorelibCloneWatchdog
    .type CorelibCloneWatchdog, @function
CorelibCloneWatchdog:
    .cfi_startproc
    mov %rcx, %r9
    mov %rdx, %r10
    xor %r8d, %r8d
    mov $56, %eax
    syscall
    test %rax, %rax
    jnz 1f
    xor %ebp, %ebp
    and $-16, %rsp
    call *%r9
    mov $60, %eax
    xor %edi, %edi
    syscall
    hlt
1:
    ret
    .cfi_endproc
    .size CorelibCloneWatchdog, .-CorelibCloneWatchdog
)");

namespace {

constinit std::atomic<uint32_t> g_limitMs{Debug::kDefaultReportTimeLimitMs};
// Threads on the crash path, and pauses in force.
constinit std::atomic<int> g_users{0};
constinit std::atomic<int> g_pauses{0};
// The signal whose default action ends the process when the time is up.
constinit std::atomic<int> g_signal{SIGABRT};
// When the time is up (CLOCK_MONOTONIC nanoseconds; none while stopped).
constexpr uint64_t kNoDeadline = UINT64_MAX;
constinit std::atomic<uint64_t> g_deadlineNs{kNoDeadline};

// Guards the counts and the deadline together with the watchdog thread that
// goes with them.
constinit std::atomic<uint32_t> g_stateLock{0};
// Moved (and the watchdog woken) by every change it must see.
constinit std::atomic<int> g_change{0};

// The watchdog thread. Its id: written by the kernel when the thread starts,
// cleared (and futex waiters woken) once it has ended.
constinit std::atomic<int> g_watchdogTid{0};
// Under the state lock: a watchdog thread runs in process g_watchdogPid and
// will look at the state again (it clears this itself as it decides to end).
constinit bool g_watchdogWanted = false;
constinit int g_watchdogPid = 0;
// Its stack (a guard page below), mapped when it is first made and unmapped
// when it is gone.
constexpr size_t kWatchdogStackSize = 64 * 1024;
constinit void* g_watchdogMapping = nullptr;
constinit size_t g_watchdogMappingSize = 0;

constexpr const char kWatchdogText[] = "The crash report did not finish in time; the process ends.\n";

// The threads on the crash path, by their kernel ids (0: a free entry);
// changed under the state lock, each entry read by its own thread. Not
// thread-local storage: in a core copy loaded with dlopen a thread's first
// use of that allocates, and a fault inside malloc holds the heap's lock, so
// a thread must be armed before it touches any. A thread armed while every
// entry is taken is counted in g_unlisted and marked in its own storage.
constexpr int kListedThreads = 256;
constinit std::atomic<int> g_armed[kListedThreads] = {};
constinit std::atomic<int> g_unlisted{0};
thread_local constinit bool t_armedUnlisted = false;
// Pauses this thread holds (a forked child keeps only its own).
thread_local constinit int t_pauses = 0;

int FindArmed(int tid) noexcept
{
    for (int i = 0; i < kListedThreads; ++i) {
        if (g_armed[i].load(std::memory_order_relaxed) == tid)
            return i;
    }
    return -1;
}

// Whether the calling thread (tid) is on the crash path.
bool IsArmed(int tid) noexcept
{
    return FindArmed(tid) >= 0 || (g_unlisted.load() > 0 && t_armedUnlisted);
}

// The state lock, held with every signal blocked on the thread.
class StateLock : public Debug::Internal::BlockedSpinLock {
public:
    StateLock() noexcept : BlockedSpinLock(g_stateLock) { }
};

// --- on the watchdog's thread: system calls only ------------------------------

struct KernelTime {
    long seconds;
    long nanoseconds;
};

RAW_THREAD_CODE void RawLock()
{
    while (g_stateLock.exchange(1, std::memory_order_acquire) != 0) {
        for (int i = 0; i < 256 && g_stateLock.load(std::memory_order_relaxed) != 0; ++i)
            __builtin_ia32_pause();
        RawSyscall::Call(SYS_sched_yield);
    }
}

RAW_THREAD_CODE void RawUnlock()
{
    g_stateLock.exchange(0, std::memory_order_release);
}

// Whether a debugger traces the process (its status file's TracerPid).
RAW_THREAD_CODE bool RawDebuggerAttached()
{
    static constexpr char kPath[] = "/proc/self/status";
    const long fd = RawSyscall::Call(SYS_openat, AT_FDCWD, RawSyscall::Arg(kPath), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    long used = 0;
    for (;;) {
        const long n = RawSyscall::Call(SYS_read, fd, RawSyscall::Arg(text + used), sizeof text - 1 - used);
        if (n == -EINTR)
            continue;
        if (n <= 0)
            break;
        used += n;
        if (used >= static_cast<long>(sizeof text) - 1)
            break;
    }
    RawSyscall::Call(SYS_close, fd);
    static constexpr char kKey[] = "\nTracerPid:";
    constexpr long kKeyLength = sizeof kKey - 1;
    for (long at = 0; at + kKeyLength <= used; ++at) {
        long matched = 0;
        while (matched < kKeyLength && text[at + matched] == kKey[matched])
            ++matched;
        if (matched != kKeyLength)
            continue;
        for (long i = at + kKeyLength; i < used && text[i] != '\n'; ++i) {
            if (text[i] >= '1' && text[i] <= '9')
                return true;
        }
        return false;
    }
    return false;
}

// The kernel's form of a signal action (rt_sigaction).
struct KernelAction {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
};

// Ends the process by the default action of signal, sent to this thread with
// the signal unblocked here (the program's masks are the program's). Should
// the program set an action again in between, again; after that the exit
// status says the process ended after a crash.
[[noreturn]] RAW_THREAD_CODE void Expire(int signal)
{
    // Only when it can be written at once: a full pipe nobody reads would
    // hold the watchdog here for ever.
    struct {
        int fd;
        short events;
        short revents;
    } error{STDERR_FILENO, POLLOUT, 0};
    if (RawSyscall::Call(SYS_poll, RawSyscall::Arg(&error), 1, 0) == 1 && (error.revents & POLLOUT) != 0)
        RawSyscall::Call(SYS_write, STDERR_FILENO, RawSyscall::Arg(kWatchdogText), sizeof kWatchdogText - 1);
    Debug::Internal::BeforeDeathFromWatchdog();
    const int pid = RawSyscall::GetPid();
    const int tid = RawSyscall::GetTid();
    for (int attempt = 0; attempt < 8; ++attempt) {
        const KernelAction fallback{nullptr, 0, nullptr, 0}; // SIG_DFL
        RawSyscall::Call(SYS_rt_sigaction, signal, RawSyscall::Arg(&fallback), 0, sizeof(uint64_t));
        const uint64_t unblock = uint64_t{1} << (signal - 1);
        RawSyscall::Call(SYS_rt_sigprocmask, SIG_UNBLOCK, RawSyscall::Arg(&unblock), 0, sizeof(uint64_t));
        RawSyscall::Call(SYS_tgkill, pid, tid, signal);
    }
    for (;;)
        RawSyscall::Call(SYS_exit_group, Debug::kCrashExitStatus);
}

// The watchdog's thread: waits for the deadline or the next change, and ends
// itself when no thread is on the crash path any more.
RAW_THREAD_CODE void WatchdogMain()
{
    // The timer slack came from the thread that made this one, which the
    // program may have set to seconds: the deadline is kept to the usual
    // 50 microseconds.
    RawSyscall::Call(SYS_prctl, PR_SET_TIMERSLACK, 50000);
    // A deadline that passed while a debugger was attached: not counted.
    uint64_t heldByDebugger = kNoDeadline;
    for (;;) {
        RawLock();
        if (g_users.load() == 0) {
            g_watchdogWanted = false;
            RawUnlock();
            return;
        }
        const int change = g_change.load();
        uint64_t deadline = g_pauses.load() == 0 ? g_deadlineNs.load() : kNoDeadline;
        const int signal = g_signal.load();
        RawUnlock();
        if (deadline == heldByDebugger)
            deadline = kNoDeadline;
        if (deadline != kNoDeadline && RawSyscall::MonotonicNs() >= deadline) {
            if (!RawDebuggerAttached())
                Expire(signal);
            heldByDebugger = deadline;
            continue;
        }
        KernelTime until{
            static_cast<long>(deadline / 1000000000u), static_cast<long>(deadline % 1000000000u)};
        RawSyscall::Call(SYS_futex, RawSyscall::Arg(&g_change), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
            change, deadline == kNoDeadline ? 0 : RawSyscall::Arg(&until), 0, FUTEX_BITSET_MATCH_ANY);
    }
}

// --- on the threads of the crash path ------------------------------------------

uint64_t NowNs() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Under the state lock: the watchdog looks at the state again.
void Wake() noexcept
{
    g_change.fetch_add(1);
    RawSyscall::Call(SYS_futex, RawSyscall::Arg(&g_change), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1);
}

// Waits a little for the watchdog thread whose id is tid to end (the kernel
// clears the word and wakes shared futex waiters).
void AwaitWatchdogEnd(int tid) noexcept
{
    const KernelTime slice{0, 10000000};
    RawSyscall::Call(SYS_futex, RawSyscall::Arg(&g_watchdogTid), FUTEX_WAIT, tid, RawSyscall::Arg(&slice));
}

// When no thread can be made (the program lowered RLIMIT_NPROC below its
// thread count, a seccomp filter refuses clone), a timer of this copy's own
// sends SIGKILL at the deadline instead, which nothing in the process can
// catch, block or ignore. The process then ends by SIGKILL rather than the
// fault's signal, without the text and leaving its semaphore's name to the
// next process's sweep, and even under a debugger; but it ends. Under the
// state lock.
constinit bool g_killTimerMade = false;
constinit int g_killTimerPid = 0;
timer_t g_killTimer{};

void SetKillTimer(uint64_t deadline) noexcept
{
    if (!g_killTimerMade || g_killTimerPid != getpid())
        return;
    itimerspec value{};
    if (deadline != kNoDeadline) {
        value.it_value.tv_sec = static_cast<time_t>(deadline / 1000000000u);
        value.it_value.tv_nsec = static_cast<long>(deadline % 1000000000u);
    }
    timer_settime(g_killTimer, TIMER_ABSTIME, &value, nullptr);
}

void MakeKillTimer() noexcept
{
    if (g_killTimerMade && g_killTimerPid == getpid())
        return;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGKILL;
    timer_t timer{};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
        return;
    g_killTimer = timer;
    g_killTimerMade = true;
    g_killTimerPid = getpid();
    SetKillTimer(g_pauses.load() == 0 ? g_deadlineNs.load() : kNoDeadline);
}

void DeleteKillTimer() noexcept
{
    if (g_killTimerMade && g_killTimerPid == getpid())
        timer_delete(g_killTimer);
    g_killTimerMade = false;
}

// Under the state lock: the time runs while a thread is on the crash path
// and nobody pauses it.
void Start() noexcept
{
    if (g_users.load() == 0 || g_pauses.load() != 0)
        return;
    // A limit of 0 would end every report at once: 1 ms is the least.
    const uint32_t limit = g_limitMs.load() != 0 ? g_limitMs.load() : 1;
    g_deadlineNs.store(NowNs() + uint64_t{limit} * 1000000u);
    SetKillTimer(g_deadlineNs.load());
}

void Stop() noexcept
{
    g_deadlineNs.store(kNoDeadline);
    SetKillTimer(kNoDeadline);
}

// Under the state lock, every signal blocked (the new thread starts with this
// thread's mask): makes this process's watchdog thread unless it runs.
void EnsureWatchdogThread() noexcept
{
    const int pid = getpid();
    if (g_watchdogPid == pid) {
        if (g_watchdogWanted)
            return;
        // One that decided to end may still be on the stack.
        for (int tid = g_watchdogTid.load(); tid != 0; tid = g_watchdogTid.load())
            AwaitWatchdogEnd(tid);
    } else {
        g_watchdogTid.store(0); // the parent's (a forked child has none)
    }
    if (!g_watchdogMapping) {
        const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mapping = mmap(nullptr, guard + kWatchdogStackSize, PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) {
            MakeKillTimer();
            return;
        }
        mprotect(mapping, guard, PROT_NONE);
        g_watchdogMapping = mapping;
        g_watchdogMappingSize = guard + kWatchdogStackSize;
    }
    constexpr unsigned long kFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
        CLONE_SYSVSEM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    void* top = static_cast<char*>(g_watchdogMapping) + g_watchdogMappingSize;
    if (CorelibCloneWatchdog(kFlags, top, reinterpret_cast<int*>(&g_watchdogTid), &WatchdogMain) <= 0) {
        MakeKillTimer();
        return;
    }
    g_watchdogWanted = true;
    g_watchdogPid = pid;
}

} // namespace

namespace Debug {

void SetReportTimeLimit(uint32_t ms) noexcept
{
    g_limitMs.store(ms);
}

uint32_t ReportTimeLimit() noexcept
{
    return g_limitMs.load();
}

ReportWatchdogPause::ReportWatchdogPause() noexcept
{
    ++t_pauses;
    const StateLock lock;
    if (g_pauses.fetch_add(1) == 0)
        Stop();
    Wake();
}

ReportWatchdogPause::~ReportWatchdogPause()
{
    --t_pauses;
    const StateLock lock;
    // The report goes on with a full time limit from now.
    if (g_pauses.fetch_sub(1) == 1)
        Start();
    Wake();
}

} // namespace Debug

namespace Debug::Internal {

bool ArmWatchdog(int signal) noexcept
{
    const int tid = RawSyscall::GetTid();
    if (IsArmed(tid))
        return false;
    const StateLock lock;
    const int free = FindArmed(0);
    if (free >= 0) {
        g_armed[free].store(tid);
    } else {
        g_unlisted.fetch_add(1);
        t_armedUnlisted = true;
    }
    if (g_users.fetch_add(1) == 0) {
        g_signal.store(signal);
        Start();
    }
    EnsureWatchdogThread();
    Wake();
    return true;
}

void RestartWatchdog(int signal) noexcept
{
    const StateLock lock;
    g_signal.store(signal);
    Start();
    Wake();
}

void DisarmWatchdog() noexcept
{
    const int tid = RawSyscall::GetTid();
    const int listed = FindArmed(tid);
    if (listed < 0 && !(g_unlisted.load() > 0 && t_armedUnlisted))
        return;
    {
        const StateLock lock;
        if (listed >= 0) {
            g_armed[listed].store(0);
        } else {
            g_unlisted.fetch_sub(1);
            t_armedUnlisted = false;
        }
        if (g_users.fetch_sub(1) != 1) {
            Wake();
            return;
        }
        Stop();
        Wake();
    }
    // The last to leave: the program goes on with the threads it had, and
    // nothing of the watchdog is left.
    for (;;) {
        int tid = 0;
        {
            const StateLock lock;
            if (g_users.load() != 0)
                return; // another thread is on the crash path again: it stays
            DeleteKillTimer();
            tid = g_watchdogPid == getpid() ? g_watchdogTid.load() : 0;
            if (tid == 0) {
                if (g_watchdogMapping)
                    munmap(g_watchdogMapping, g_watchdogMappingSize);
                g_watchdogMapping = nullptr;
                return;
            }
        }
        AwaitWatchdogEnd(tid);
    }
}

bool OnCrashPath() noexcept
{
    return g_users.load(std::memory_order_relaxed) != 0 && IsArmed(RawSyscall::GetTid());
}

void WatchdogAfterFork(int forkingTid) noexcept
{
    // Only the forking thread came along: what other threads held (the lock,
    // their places on the crash path, their pauses) is not the child's, and
    // neither is the parent's watchdog thread. The child makes its own when
    // the forking thread is on the crash path.
    g_stateLock.store(0);
    const bool armed = IsArmed(forkingTid);
    for (std::atomic<int>& entry : g_armed)
        entry.store(0);
    g_unlisted.store(0);
    t_armedUnlisted = false;
    if (armed)
        g_armed[0].store(RawSyscall::GetTid());
    g_users.store(armed ? 1 : 0);
    g_pauses.store(t_pauses > 0 ? t_pauses : 0);
    g_deadlineNs.store(kNoDeadline);
    g_watchdogWanted = false;
    g_watchdogPid = 0;
    g_watchdogTid.store(0);
    g_killTimerMade = false; // timers are not inherited
    if (g_users.load() == 0) {
        // The copy of a stack of the parent's watchdog thread.
        if (g_watchdogMapping)
            munmap(g_watchdogMapping, g_watchdogMappingSize);
        g_watchdogMapping = nullptr;
        return;
    }
    const StateLock lock;
    Start(); // the forking thread's report goes on, within the limit
    EnsureWatchdogThread();
    Wake();
}

} // namespace Debug::Internal
