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
// The thread is made with a bare system call, not pthread_create: the C
// library's thread start allocates (the thread's control block), which a
// fault inside malloc, with the heap's lock held, would wait for for ever, and
// the watchdog is made exactly then. The call is the one the C library makes
// threads with (clone3, and clone where the kernel has no clone3). Under a
// seccomp filter no thread is made at all: a filter cannot be read back, and
// one that refuses the call may kill the process or raise SIGSYS in the
// program's handler, which would turn a report that goes on into a death.
// The faulting thread's own filter counts (a thread may set one on itself
// alone); where none can be told of, the backstop alone ends the report,
// unless there is no backstop either.
// The thread has no control block of its own
// (it shares the maker's thread pointer and never uses it): it runs only code
// that makes its system calls itself (RawSyscall.h), never errno,
// thread-local storage, the heap or a lock of the C library, and it takes no
// lock: it reads the state as it is. It may use every CPU the process may,
// and when the thread that made it (or a later one on the crash path) runs
// with a real-time policy, it runs with the highest real-time priority the
// process may use: a real-time thread pinned to one CPU whose report spins
// would otherwise keep it from ever running. A forked child has no watchdog
// thread (only the forking thread came along): the fork handler makes the
// child's own when the forking thread is on the crash path.
//
// Every report also has a backstop the program cannot take away: a timer of
// this copy's own whose signal is SIGKILL, due kBackstopMarginMs after the
// time limit, moved with it and disarmed when the last thread leaves. It ends
// the process when the watchdog cannot (no thread could be made: then it is
// due at the time limit itself; the thread was killed by a filter; it never
// got a CPU).
//
// What a report's end needs is made when the crash handler is set up
// (PrepareWatchdog), not when the fault comes, so that the time limit holds
// whatever the program has used up by then: the backstop's timer (which
// needs room under the pending-signal limit), the watchdog's stack, and an
// open /proc/self/status (read again with pread for the seccomp and debugger
// checks, so that a program with every descriptor in use still gets its
// watchdog). Only the thread itself is made at the fault: a thread kept for
// the process's life would be listed, answering no signal, all along. What
// cannot be had at set-up is reported to the caller, which logs it. A
// debugger attached to the process (TracerPid) holds the time limit and the
// backstop for as long as it stays; the limit starts afresh when it goes.
// Other stops (SIGSTOP, a freezer) stop the watchdog with the process: one
// longer than the limit plus the backstop's margin during a report ends the
// process by the backstop.

#include "CrashState.h"
#include "RawSyscall.h"
#include "corelib/Debug.h"
#include "corelib/SpinLock.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// Makes a thread with system call number (clone3 or clone) and its first
// four arguments; the new thread runs entry on the stack the call gives it
// and ends when entry returns. Returns what the call returns in the maker:
// the thread's id, or a negative error number.
extern "C" long CorelibCloneWatchdog(long number, long a1, long a2, long a3, long a4, void (*entry)())
    __attribute__((visibility("hidden")));

__asm__(R"(
    .text
    .globl CorelibCloneWatchdog
    .hidden CorelibCloneWatchdog
    .type CorelibCloneWatchdog, @function
CorelibCloneWatchdog:
    .cfi_startproc
    mov %rdi, %rax
    mov %rsi, %rdi
    mov %rdx, %rsi
    mov %rcx, %rdx
    mov %r8, %r10
    xor %r8d, %r8d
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
// goes with them, among the threads on the crash path (the watchdog reads
// them without it).
constinit std::atomic<uint32_t> g_stateLock{0};
// Moved (and the watchdog woken) by every change it must see.
constinit std::atomic<int> g_change{0};

// The watchdog thread. Its id: written by the kernel when the thread starts,
// cleared (and futex waiters woken) once it has ended.
constinit std::atomic<int> g_watchdogTid{0};
// Set when the last thread leaves the crash path: the watchdog ends.
constinit std::atomic<bool> g_watchdogStop{false};
// Under the state lock: a watchdog thread runs in process g_watchdogPid and
// has not been told to stop; whether it was given a real-time policy.
constinit bool g_watchdogRunning = false;
constinit bool g_watchdogRealtime = false;
constinit int g_watchdogPid = 0;

// The backstop: a POSIX timer (the kernel's id; -1 none) whose signal is
// SIGKILL, made in process g_backstopPid. The watchdog reads the id to take
// it off under a debugger.
constexpr uint64_t kBackstopMarginMs = 2000;
constinit std::atomic<int> g_backstop{-1};
constinit int g_backstopPid = 0;
// Its stack (a guard page below), mapped when it is first made and unmapped
// when it is gone.
constexpr size_t kWatchdogStackSize = 64 * 1024;
constinit void* g_watchdogMapping = nullptr;
constinit size_t g_watchdogMappingSize = 0;

// Made at set-up for process g_preparedPid (PrepareWatchdog): the backstop's
// timer is then kept for the process's life (disarmed, not deleted, when the
// last thread leaves), and so is the watchdog's stack; /proc/self/status is
// kept open (g_statusFd, with the identity it had, since the program may
// close the descriptor and open another under its number). Under the state
// lock; the watchdog reads the descriptor and its identity.
constinit int g_preparedPid = 0;
constinit bool g_backstopKept = false;
constinit bool g_stackKept = false;
constinit std::atomic<int> g_statusFd{-1};
constinit std::atomic<uint64_t> g_statusDevice{0};
constinit std::atomic<uint64_t> g_statusInode{0};
// The last resort, for a report with neither a backstop (no signal-queue
// room, at set-up or at the fault) nor a watchdog thread (a filter, or no
// room for threads): the process's real-time interval timer (ITIMER_REAL),
// whose SIGALRM the kernel sends without taking queue room, taken over while
// the report runs, with a SIGALRM action of ours that ends the process as the
// watchdog would. Both are the program's: what it had is kept and given back
// when the last thread leaves the crash path (its timer less the time the
// report took, its action while ours is still in place). Under the state
// lock; the handler reads them.
constinit bool g_alarmArmed = false;
constinit int g_alarmPid = 0;
constinit struct sigaction g_programAlarmAction {
};
constinit itimerval g_programAlarmTimer{};
constinit uint64_t g_alarmTakenNs = 0;

// Set while a debugger is seen attached: the time limit and the backstop
// wait for it.
constinit std::atomic<bool> g_traced{false};
// How often the watchdog looks for a debugger while a time limit runs.
constexpr uint64_t kTracerPollNs = 500000000u;

constexpr const char kWatchdogText[] = "The crash report did not finish in time; the process ends.\n";

// The threads on the crash path, by their kernel ids (0: a free entry);
// changed under the state lock, each entry read by its own thread. Not
// thread-local storage: in a core copy loaded with dlopen a thread's first
// use of that allocates, and a fault inside malloc holds the heap's lock, so
// a thread must be armed before it touches any. A thread armed while every
// entry is taken is counted in g_unlisted and marked in its own storage.
constexpr int kListedThreads = 256;
constinit std::atomic<int> g_armed[kListedThreads] = {};
// Threads of g_armed that unblocked SIGALRM for the last resort (below), to
// block it again as they leave.
constinit std::atomic<bool> g_alarmUnblocked[kListedThreads] = {};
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

// Sets the backstop to go off at deadline (CLOCK_MONOTONIC nanoseconds;
// kNoDeadline: off).
RAW_THREAD_CODE void SetBackstop(int timer, uint64_t deadline)
{
    KernelTime when[2] = {{0, 0}, {0, 0}}; // interval, value
    if (deadline != kNoDeadline)
        when[1] = {static_cast<long>(deadline / 1000000000u), static_cast<long>(deadline % 1000000000u)};
    RawSyscall::Call(SYS_timer_settime, timer, TIMER_ABSTIME, RawSyscall::Arg(when), 0);
}

// The text of the file open as fd from its start, read into text (at most
// size - 1 bytes, then a terminating 0). The length, or -1 when nothing
// could be read.
RAW_THREAD_CODE long ReadWholeText(long fd, char* text, long size)
{
    long used = 0;
    for (;;) {
        const long n = RawSyscall::Call(SYS_pread64, fd, RawSyscall::Arg(text + used), size - 1 - used, used);
        if (n == -EINTR)
            continue;
        if (n <= 0)
            break;
        used += n;
        if (used >= size - 1)
            break;
    }
    text[used] = '\0';
    return used > 0 ? used : -1;
}

// Whether fd is open on the status file kept at set-up (the program may have
// closed it and opened something else under its number).
RAW_THREAD_CODE bool IsKeptStatusFile(long fd)
{
    struct stat st;
    return fd >= 0 && RawSyscall::Call(SYS_fstat, fd, RawSyscall::Arg(&st)) == 0 &&
        static_cast<uint64_t>(st.st_dev) == g_statusDevice.load() &&
        static_cast<uint64_t>(st.st_ino) == g_statusInode.load();
}

// The text of /proc/self/status, read into text (at most size - 1 bytes,
// then a terminating 0): through the descriptor opened at set-up while it is
// still that file, else opened now. The length, or -1 when it cannot be read.
RAW_THREAD_CODE long ReadStatusText(char* text, long size)
{
    long fd = g_statusFd.load();
    const bool kept = IsKeptStatusFile(fd);
    if (!kept) {
        static constexpr char kPath[] = "/proc/self/status";
        fd = RawSyscall::Call(SYS_openat, AT_FDCWD, RawSyscall::Arg(kPath), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
    }
    const long used = ReadWholeText(fd, text, size);
    if (!kept)
        RawSyscall::Call(SYS_close, fd);
    return used;
}

// The value of a status line ("\n<key>\t..."): its first character, or 0
// when the line is not there.
RAW_THREAD_CODE char StatusField(const char* text, long used, const char* key, long keyLength)
{
    for (long at = 0; at + keyLength <= used; ++at) {
        long matched = 0;
        while (matched < keyLength && text[at + matched] == key[matched])
            ++matched;
        if (matched != keyLength)
            continue;
        for (long i = at + keyLength; i < used && text[i] != '\n'; ++i) {
            if (text[i] != ' ' && text[i] != '\t')
                return text[i];
        }
        return 0;
    }
    return 0;
}

// Whether a debugger traces the process (its status file's TracerPid).
RAW_THREAD_CODE bool RawDebuggerAttached()
{
    char text[8192];
    const long used = ReadStatusText(text, sizeof text);
    static constexpr char kKey[] = "\nTracerPid:";
    const char first = used > 0 ? StatusField(text, used, kKey, sizeof kKey - 1) : 0;
    return first >= '1' && first <= '9';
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
        // A filter that refuses tgkill: the process, which this thread (with
        // the signal unblocked) takes it for.
        RawSyscall::Call(SYS_kill, pid, signal);
    }
    for (;;)
        RawSyscall::Call(SYS_exit_group, Debug::kCrashExitStatus);
}

// The watchdog's thread: waits for the deadline or the next change, and ends
// itself when no thread is on the crash path any more. While a deadline runs
// it looks for a debugger every kTracerPollNs: one that is attached holds
// the deadline and the backstop; once it has gone, the time starts afresh.
RAW_THREAD_CODE void WatchdogMain()
{
    // The timer slack came from the thread that made this one, which the
    // program may have set to seconds: the deadline is kept to the usual
    // 50 microseconds.
    RawSyscall::Call(SYS_prctl, PR_SET_TIMERSLACK, 50000);
    for (;;) {
        // The word first: a change after it makes the wait below return at
        // once.
        const int change = g_change.load();
        if (g_watchdogStop.load())
            return;
        const uint64_t deadline = g_pauses.load() == 0 ? g_deadlineNs.load() : kNoDeadline;
        const int signal = g_signal.load();
        uint64_t wake = kNoDeadline;
        if (deadline != kNoDeadline) {
            const uint64_t now = RawSyscall::MonotonicNs();
            const int backstop = g_backstop.load();
            if (RawDebuggerAttached()) {
                // Nor does the backstop end the process under a debugger.
                g_traced.store(true);
                if (backstop >= 0)
                    SetBackstop(backstop, kNoDeadline);
                wake = now + kTracerPollNs;
            } else if (g_traced.exchange(false)) {
                // The debugger has gone: the report gets the whole limit
                // from now (unless a thread set a deadline meanwhile).
                const uint32_t limit = g_limitMs.load() != 0 ? g_limitMs.load() : 1;
                uint64_t expected = deadline;
                const uint64_t fresh = now + uint64_t{limit} * 1000000u;
                g_deadlineNs.compare_exchange_strong(expected, fresh);
                if (backstop >= 0)
                    SetBackstop(backstop, g_deadlineNs.load() + kBackstopMarginMs * 1000000u);
                continue;
            } else if (now >= deadline) {
                Expire(signal);
            } else {
                wake = deadline - now < kTracerPollNs ? deadline : now + kTracerPollNs;
            }
        }
        KernelTime until{static_cast<long>(wake / 1000000000u), static_cast<long>(wake % 1000000000u)};
        RawSyscall::Call(SYS_futex, RawSyscall::Arg(&g_change), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
            change, wake == kNoDeadline ? 0 : RawSyscall::Arg(&until), 0, FUTEX_BITSET_MATCH_ANY);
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

// Under the state lock: the backstop goes off kBackstopMarginMs after the
// deadline, or at the deadline itself when no watchdog thread runs.
void MoveAlarm() noexcept;

void MoveBackstop() noexcept
{
    MoveAlarm();
    if (g_backstop.load() < 0 || g_backstopPid != getpid())
        return;
    uint64_t deadline = g_pauses.load() == 0 && !g_traced.load() ? g_deadlineNs.load() : kNoDeadline;
    if (deadline != kNoDeadline && g_watchdogRunning)
        deadline += kBackstopMarginMs * 1000000u;
    SetBackstop(g_backstop.load(), deadline);
}

// Under the state lock: at set-up, or as the first thread enters the crash
// path when set-up could not make it. Without signal-queue room
// (RLIMIT_SIGPENDING 0) there is none. True when there is one.
bool MakeBackstop() noexcept
{
    if (g_backstop.load() >= 0 && g_backstopPid == getpid())
        return true;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGKILL;
    int timer = -1;
    if (RawSyscall::Call(
            SYS_timer_create, CLOCK_MONOTONIC, RawSyscall::Arg(&event), RawSyscall::Arg(&timer)) != 0)
        return false;
    g_backstop.store(timer);
    g_backstopPid = getpid();
    g_backstopKept = false;
    return true;
}

// Under the state lock, as the last thread leaves it: the one made at set-up
// is kept for the next report, disarmed; one made at the fault goes.
void DeleteBackstop() noexcept
{
    if (g_backstop.load() >= 0 && g_backstopPid == getpid()) {
        if (g_backstopKept) {
            SetBackstop(g_backstop.load(), kNoDeadline);
            return;
        }
        RawSyscall::Call(SYS_timer_delete, g_backstop.load());
    }
    g_backstop.store(-1);
}

// Under the state lock: the CPUs the program's main thread runs on for the
// watchdog thread tid (besides its maker's), and, when the calling thread on
// the crash path runs with a real-time policy, the highest real-time
// priority the process may use (a thread the watchdog inherited its policy
// and CPUs from, pinned to one CPU and spinning in its report, would
// otherwise starve it); a watchdog made by a thread of a batch or idle
// policy gets the normal one where it may.
void FitWatchdog(int tid, bool made) noexcept
{
    cpu_set_t cpus;
    cpu_set_t program;
    if (made && sched_getaffinity(0, sizeof cpus, &cpus) == 0 &&
        sched_getaffinity(getpid(), sizeof program, &program) == 0) {
        // The maker's CPUs (the thread inherited them) and those the
        // program's main thread runs on now: a fault thread pinned to one
        // CPU does not keep the watchdog there, and the watchdog never runs
        // where the program does not, even when the program kept itself to
        // fewer CPUs after set-up (the ones read then let the watchdog run
        // on every CPU it had given up).
        CPU_OR(&cpus, &cpus, &program);
        RawSyscall::Call(SYS_sched_setaffinity, tid, sizeof cpus, RawSyscall::Arg(&cpus));
    }
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        if (g_watchdogRealtime)
            return;
        sched_param own{};
        sched_getparam(0, &own);
        sched_param highest{};
        highest.sched_priority = sched_get_priority_max(SCHED_FIFO);
        rlimit allowed{};
        if (sched_setscheduler(tid, SCHED_FIFO, &highest) == 0) {
            g_watchdogRealtime = true;
        } else if (getrlimit(RLIMIT_RTPRIO, &allowed) == 0 &&
            allowed.rlim_cur > static_cast<rlim_t>(own.sched_priority) &&
            allowed.rlim_cur < static_cast<rlim_t>(highest.sched_priority)) {
            highest.sched_priority = static_cast<int>(allowed.rlim_cur);
            g_watchdogRealtime = sched_setscheduler(tid, SCHED_FIFO, &highest) == 0;
        }
    } else if (made && policy != SCHED_OTHER) {
        const sched_param normal{};
        (void)sched_setscheduler(tid, SCHED_OTHER, &normal);
    }
}

// SIGALRM while the last resort is in: the timer's own (the kernel sends it,
// SI_KERNEL) ends the process once the deadline has passed, as the watchdog
// would; any other goes to the program's action, as it would have.
void OnLastResortAlarm(int signal, siginfo_t* info, void* context)
{
    if (info && info->si_code == SI_KERNEL) {
        const uint64_t deadline = g_deadlineNs.load();
        if (g_users.load() != 0 && deadline != kNoDeadline && NowNs() >= deadline)
            Expire(g_signal.load());
        return; // moved since it was set: set again for the new deadline
    }
    const struct sigaction& program = g_programAlarmAction;
    if ((program.sa_flags & SA_SIGINFO) != 0 && program.sa_sigaction)
        program.sa_sigaction(signal, info, context);
    else if (program.sa_handler == SIG_DFL)
        Expire(SIGALRM); // the program would have ended by it
    else if (program.sa_handler != SIG_IGN && program.sa_handler)
        program.sa_handler(signal);
}

// Under the state lock: the last resort follows the deadline (off while
// paused or under a debugger).
void MoveAlarm() noexcept
{
    if (!g_alarmArmed || g_alarmPid != getpid())
        return;
    const uint64_t deadline = g_pauses.load() == 0 && !g_traced.load() ? g_deadlineNs.load() : kNoDeadline;
    itimerval when{};
    if (deadline != kNoDeadline) {
        const uint64_t now = NowNs();
        const uint64_t left = deadline > now ? deadline - now : 1000;
        when.it_value.tv_sec = static_cast<time_t>(left / 1000000000u);
        when.it_value.tv_usec = static_cast<suseconds_t>((left % 1000000000u + 999) / 1000);
    }
    setitimer(ITIMER_REAL, &when, nullptr);
}

// Under the state lock: takes the interval timer and the SIGALRM action
// over when this report has neither a backstop nor a watchdog thread.
void TakeLastResort() noexcept
{
    const int pid = getpid();
    const bool backstop = g_backstop.load() >= 0 && g_backstopPid == pid;
    const bool watchdog = g_watchdogRunning && g_watchdogPid == pid;
    if (backstop || watchdog || (g_alarmArmed && g_alarmPid == pid))
        return;
    struct sigaction ours { };
    ours.sa_sigaction = &OnLastResortAlarm;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigfillset(&ours.sa_mask);
    if (sigaction(SIGALRM, &ours, &g_programAlarmAction) != 0)
        return;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, &g_programAlarmTimer);
    g_alarmTakenNs = NowNs();
    g_alarmArmed = true;
    g_alarmPid = pid;
    MoveAlarm();
}

// Under the state lock, as the last thread leaves: the program's timer (less
// the time the report took; one due meanwhile comes at once) and its action
// (while ours is still in place) back.
void GiveLastResortBack() noexcept
{
    if (!g_alarmArmed || g_alarmPid != getpid())
        return;
    g_alarmArmed = false;
    itimerval back = g_programAlarmTimer;
    if (back.it_value.tv_sec != 0 || back.it_value.tv_usec != 0) {
        const uint64_t had = static_cast<uint64_t>(back.it_value.tv_sec) * 1000000u +
            static_cast<uint64_t>(back.it_value.tv_usec);
        const uint64_t took = (NowNs() - g_alarmTakenNs) / 1000u;
        const uint64_t left = had > took ? had - took : 1;
        back.it_value.tv_sec = static_cast<time_t>(left / 1000000u);
        back.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000u);
    }
    setitimer(ITIMER_REAL, &back, nullptr);
    struct sigaction current { };
    if (sigaction(SIGALRM, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == &OnLastResortAlarm)
        sigaction(SIGALRM, &g_programAlarmAction, nullptr);
}

// On a thread entering the crash path while the last resort is in (after
// the state lock, which puts the thread's mask back as it ends): SIGALRM may
// reach it (a program that blocks it in every thread would otherwise never
// let the timer's end come); blocked again as it leaves.
void LetLastResortReach(int listed) noexcept
{
    if (listed < 0)
        return;
    const uint64_t alarm = uint64_t{1} << (SIGALRM - 1);
    uint64_t mask = 0;
    RawSyscall::Call(
        SYS_rt_sigprocmask, SIG_UNBLOCK, RawSyscall::Arg(&alarm), RawSyscall::Arg(&mask), sizeof mask);
    if ((mask & alarm) != 0)
        g_alarmUnblocked[listed].store(true);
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
    MoveBackstop();
}

void Stop() noexcept
{
    g_deadlineNs.store(kNoDeadline);
    MoveBackstop();
}

// MakeWatchdogThread (below), every signal blocked.
long MakeWatchdogThreadBlocked(void* stack, size_t size) noexcept
{
    constexpr unsigned long kFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
        CLONE_SYSVSEM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    auto* tid = reinterpret_cast<int*>(&g_watchdogTid);
    clone_args args{};
    args.flags = kFlags;
    args.child_tid = reinterpret_cast<uint64_t>(tid);
    args.parent_tid = reinterpret_cast<uint64_t>(tid);
    args.stack = reinterpret_cast<uint64_t>(stack);
    args.stack_size = size;
    const long made =
        CorelibCloneWatchdog(SYS_clone3, RawSyscall::Arg(&args), CLONE_ARGS_SIZE_VER0, 0, 0, &WatchdogMain);
    if (made != -ENOSYS)
        return made;
    return CorelibCloneWatchdog(SYS_clone, static_cast<long>(kFlags),
        RawSyscall::Arg(static_cast<char*>(stack) + size), RawSyscall::Arg(tid), RawSyscall::Arg(tid),
        &WatchdogMain);
}

// Makes the watchdog thread with the C library's way of making threads:
// clone3, or clone where that does not exist. Its id, or a negative error.
// The thread starts with every signal blocked, the two the C library keeps
// for itself included (its thread-cancel and set-id signals, which
// pthread_sigmask never blocks): their handlers would act on the thread
// control block this thread borrows, the maker's.
long MakeWatchdogThread(void* stack, size_t size) noexcept
{
    const uint64_t every = ~uint64_t{0};
    uint64_t kept = 0;
    RawSyscall::Call(
        SYS_rt_sigprocmask, SIG_SETMASK, RawSyscall::Arg(&every), RawSyscall::Arg(&kept), sizeof every);
    const long made = MakeWatchdogThreadBlocked(stack, size);
    RawSyscall::Call(SYS_rt_sigprocmask, SIG_SETMASK, RawSyscall::Arg(&kept), 0, sizeof kept);
    return made;
}

// Under the state lock: the process's /proc/self/status, kept open.
void OpenStatusFile() noexcept
{
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    g_statusDevice.store(static_cast<uint64_t>(st.st_dev));
    g_statusInode.store(static_cast<uint64_t>(st.st_ino));
    g_statusFd.store(fd);
}

// Under the state lock: forgets the status file (closed when it is still
// the one opened: a forked child's copy of the parent's descriptor, or at
// shutdown).
void CloseStatusFile() noexcept
{
    const int fd = g_statusFd.exchange(-1);
    if (IsKeptStatusFile(fd))
        close(fd);
}

// Under the state lock: the text of this thread's own status file
// (/proc/thread-self/status), as ReadStatusText reads the process's. With
// every descriptor in use, the one kept for the process's status is lent for
// the moment and opened again afterwards (another thread that takes its
// number meanwhile leaves it closed: the process's status is then opened
// when it is read, and where that cannot be, a filter is assumed).
long ReadThisThreadsStatusText(char* text, long size) noexcept
{
    static constexpr char kPath[] = "/proc/thread-self/status";
    const auto openThreadStatus = [] {
        return RawSyscall::Call(SYS_openat, AT_FDCWD, RawSyscall::Arg(kPath), O_RDONLY | O_CLOEXEC);
    };
    long fd = openThreadStatus();
    if (fd == -EMFILE || fd == -ENFILE) {
        const int kept = g_statusFd.load();
        if (!IsKeptStatusFile(kept))
            return -1;
        g_statusFd.store(-1);
        RawSyscall::Call(SYS_close, kept);
        fd = openThreadStatus();
        const long used = fd >= 0 ? ReadWholeText(fd, text, size) : -1;
        if (fd >= 0)
            RawSyscall::Call(SYS_close, fd);
        OpenStatusFile();
        return used;
    }
    if (fd < 0)
        return -1;
    const long used = ReadWholeText(fd, text, size);
    RawSyscall::Call(SYS_close, fd);
    return used;
}

// Whether a seccomp filter may refuse system calls to this thread: its
// status file says so (Seen), or cannot be read (Unknown). A filter cannot be
// read back: a refused clone may kill the process or raise SIGSYS in the
// program's handler, and a filter, once set, stays (so one seen on the
// process is remembered; a file that could not be read this time is read
// again the next). Under the state lock.
enum class Filter {
    None,
    Seen,
    Unknown
};
constinit bool g_seenFilter = false;

Filter FilterOnThisThread() noexcept
{
    if (g_seenFilter)
        return Filter::Seen;
    // "Seccomp:\t<mode>" (0 none, 1 strict, 2 filter); the file is a few
    // KiB, read whole.
    char text[8192];
    static constexpr char kField[] = "\nSeccomp:";
    long used = ReadStatusText(text, sizeof text);
    if (used <= 0)
        return Filter::Unknown;
    g_seenFilter = StatusField(text, used, kField, sizeof kField - 1) != '0';
    if (g_seenFilter)
        return Filter::Seen;
    if (RawSyscall::GetTid() == RawSyscall::GetPid())
        return Filter::None;
    // The process's status is its main thread's: a filter another thread set
    // on itself alone (no TSYNC) is in this thread's own, and the watchdog
    // would be made under it (it killed the process, or raised SIGSYS with
    // every signal blocked, which killed it too). Not remembered: other
    // threads may have none.
    used = ReadThisThreadsStatusText(text, sizeof text);
    if (used <= 0)
        return Filter::Unknown;
    return StatusField(text, used, kField, sizeof kField - 1) != '0' ? Filter::Seen : Filter::None;
}

// Under the state lock: maps the watchdog's stack (a guard page below).
bool MapWatchdogStack() noexcept
{
    const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, guard + kWatchdogStackSize, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    mprotect(mapping, guard, PROT_NONE);
    g_watchdogMapping = mapping;
    g_watchdogMappingSize = guard + kWatchdogStackSize;
    return true;
}

// Under the state lock, every signal blocked (the new thread starts with this
// thread's mask): makes this process's watchdog thread unless it runs, and
// its backstop. Under a seccomp filter no thread is made: the backstop alone
// ends a report that runs out of time.
void EnsureWatchdogThread() noexcept
{
    // Where a filter's presence cannot be told, the backstop alone ends a
    // report that runs out of time; without a backstop (no signal-queue room,
    // and no status file: every descriptor in use since before set-up) the
    // thread is made after all, since nothing else would end it (such a
    // report never ended).
    const bool backstop = MakeBackstop();
    const Filter filter = FilterOnThisThread();
    if (filter == Filter::Seen || (filter == Filter::Unknown && backstop))
        return;
    const int pid = getpid();
    if (g_watchdogPid == pid) {
        if (g_watchdogRunning) {
            FitWatchdog(g_watchdogTid.load(), false);
            return;
        }
        // One told to stop may still be on its stack.
        for (int tid = g_watchdogTid.load(); tid != 0; tid = g_watchdogTid.load())
            AwaitWatchdogEnd(tid);
    } else {
        g_watchdogTid.store(0); // the parent's (a forked child has none)
    }
    if (!g_watchdogMapping && !MapWatchdogStack())
        return;
    g_watchdogStop.store(false);
    const size_t guard = g_watchdogMappingSize - kWatchdogStackSize;
    const long tid = MakeWatchdogThread(static_cast<char*>(g_watchdogMapping) + guard, kWatchdogStackSize);
    if (tid <= 0)
        return;
    g_watchdogRunning = true;
    g_watchdogRealtime = false;
    g_watchdogPid = pid;
    FitWatchdog(static_cast<int>(tid), true);
}

// Under the state lock: what a report's end needs, made for this process
// (PrepareWatchdog).
uint32_t PrepareLocked() noexcept
{
    const int pid = getpid();
    uint32_t missing = 0;
    if (g_preparedPid != pid)
        CloseStatusFile();
    if (MakeBackstop())
        g_backstopKept = true;
    else
        missing |= Debug::Internal::kWatchdogNoBackstop;
    if (g_statusFd.load() < 0)
        OpenStatusFile();
    if (g_statusFd.load() < 0)
        missing |= Debug::Internal::kWatchdogNoStatus;
    if (!g_watchdogMapping && !MapWatchdogStack())
        missing |= Debug::Internal::kWatchdogNoStack;
    g_stackKept = g_watchdogMapping != nullptr;
    g_preparedPid = pid;
    return missing;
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
    int free = -1;
    bool lastResort = false;
    {
        const StateLock lock;
        free = FindArmed(0);
        if (free >= 0) {
            g_armed[free].store(tid);
        } else {
            g_unlisted.fetch_add(1);
            t_armedUnlisted = true;
        }
        if (g_users.fetch_add(1) == 0) {
            g_signal.store(signal);
            // A debugger attached now holds the time from the start (the
            // watchdog looks again while it runs; without it, this is all).
            g_traced.store(RawDebuggerAttached());
            Start();
        }
        EnsureWatchdogThread();
        TakeLastResort();
        MoveBackstop();
        lastResort = g_alarmArmed && g_alarmPid == getpid();
        Wake();
    }
    if (lastResort)
        LetLastResortReach(free);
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
    // SIGALRM blocked again where the last resort unblocked it (after the
    // state lock, which puts the mask back as it ends).
    const bool reblock = listed >= 0 && g_alarmUnblocked[listed].exchange(false);
    struct Reblock {
        bool wanted;
        ~Reblock()
        {
            const uint64_t alarm = uint64_t{1} << (SIGALRM - 1);
            if (wanted)
                RawSyscall::Call(SYS_rt_sigprocmask, SIG_BLOCK, RawSyscall::Arg(&alarm), 0, sizeof alarm);
        }
    } const blockAgain{reblock};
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
        DeleteBackstop();
        GiveLastResortBack();
        g_traced.store(false);
        g_watchdogStop.store(true);
        g_watchdogRunning = false;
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
            tid = g_watchdogPid == getpid() ? g_watchdogTid.load() : 0;
            if (tid == 0) {
                // A stack made at set-up stays for the next report.
                if (g_watchdogMapping && !g_stackKept) {
                    munmap(g_watchdogMapping, g_watchdogMappingSize);
                    g_watchdogMapping = nullptr;
                }
                return;
            }
        }
        AwaitWatchdogEnd(tid);
    }
}

uint32_t PrepareWatchdog() noexcept
{
    const StateLock lock;
    return PrepareLocked();
}

void ReleaseWatchdog() noexcept
{
    const StateLock lock;
    if (g_users.load() != 0 || g_preparedPid != getpid())
        return; // a report under way keeps what it has
    if (g_backstop.load() >= 0 && g_backstopPid == getpid())
        RawSyscall::Call(SYS_timer_delete, g_backstop.load());
    g_backstop.store(-1);
    g_backstopKept = false;
    CloseStatusFile();
    if (g_watchdogMapping && g_watchdogTid.load() == 0) {
        munmap(g_watchdogMapping, g_watchdogMappingSize);
        g_watchdogMapping = nullptr;
    }
    g_stackKept = false;
    g_preparedPid = 0;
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
    g_watchdogRunning = false;
    g_watchdogRealtime = false;
    g_watchdogStop.store(false);
    g_watchdogPid = 0;
    g_watchdogTid.store(0);
    g_backstop.store(-1); // timers are not inherited
    g_backstopPid = 0;
    if (g_alarmArmed) {
        // Nor is the interval timer; the action is, and goes back.
        g_alarmArmed = false;
        sigaction(SIGALRM, &g_programAlarmAction, nullptr);
    }
    for (std::atomic<bool>& unblocked : g_alarmUnblocked)
        unblocked.store(false);
    g_traced.store(false);
    const bool prepared = g_preparedPid != 0;
    if (g_users.load() == 0 && !prepared) {
        // The copy of a stack of the parent's watchdog thread.
        if (g_watchdogMapping)
            munmap(g_watchdogMapping, g_watchdogMappingSize);
        g_watchdogMapping = nullptr;
        return;
    }
    const StateLock lock;
    if (prepared) {
        // The child's own: the parent's timer did not come along, and the
        // status file open is the parent's. The stack's copy serves.
        g_preparedPid = 0;
        (void)PrepareLocked();
    }
    if (g_users.load() == 0)
        return;
    Start(); // the forking thread's report goes on, within the limit
    EnsureWatchdogThread();
    TakeLastResort();
    MoveBackstop();
    Wake();
}

} // namespace Debug::Internal
