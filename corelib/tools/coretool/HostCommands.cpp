// coretool host: a program of a given shape around one crash report, for the
// table of host programs and report kinds.
//
// coretool host <host> <report> [--limit <ms>] [--probe <library>]... [--reexeced]
//   <host>, what the program does with SIGALRM and with core copies:
//     plain       nothing.
//     sigwait     blocks SIGALRM in every thread and takes it with sigwaitinfo
//                 on its main thread; during the report it sends itself one.
//     handler     during the report another thread sets a SIGALRM handler of
//                 its own (signal()) and a 50 ms alarm.
//     ignore      during the report another thread sets SIGALRM to SIG_IGN and
//                 sends itself one.
//     itimer1, itimer10
//                 blocks SIGALRM in every thread, runs a periodic ITIMER_REAL
//                 of 1 or 10 ms and takes its ticks with sigwait on its main
//                 thread.
//     resethand   a one-shot SIGALRM handler (SA_RESETHAND, SIGUSR1 in its
//                 mask); during the report it sends itself one.
//     nproc       the fault thread lowers RLIMIT_NPROC to 0 right before its
//                 fault, as sandboxes do: no thread can be made from then on.
//     <used up>[+<used up>]...
//                 right before its fault the fault thread uses up each of
//                 these, as the player's other code may: fds (every
//                 descriptor in use), sigpending (RLIMIT_SIGPENDING 0: no
//                 room for a queued signal or a timer), nproc (as above),
//                 seccomp (a filter that forbids new threads, as
//                 seccomp-errno). sigpending-at-start lowers the limit before
//                 the crash handler is set up, fds-at-start uses up every
//                 descriptor then.
//     slack       the fault thread sets its timer slack to 30 s before its
//                 fault (threads it makes inherit it).
//     full-stderr stderr is a pipe the program fills and never reads: a
//                 blocking write to it waits for ever.
//     two-copies  two core copies (the two --probe libraries, each with its own
//                 crash handler; the second gets the faults); during the
//                 second's report the first raises a continued report.
//     sigtrap-ignore, sigtrap-handler
//                 after the crash handler the program sets SIGTRAP to SIG_IGN,
//                 or to a handler of its own that counts its calls ("program
//                 traps <n>" at the end).
//     sigtrap-blocked
//                 the fault thread blocks SIGTRAP, as threads that leave every
//                 signal to a waiting thread do.
//     seccomp-errno, seccomp-trap, seccomp-kill
//                 a seccomp filter forbids clone with CLONE_THREAD (the C
//                 library's clone3 stays allowed): it fails with EAGAIN,
//                 raises SIGSYS (the program has a handler for it, as sandboxes
//                 that answer forbidden calls do) or kills the process;
//                 seccomp-trap prints "program sigsys <n>" at the end (the
//                 calls of its SIGSYS handler).
//     thread-seccomp-trap, thread-seccomp-kill
//                 right before its fault the fault thread alone (no TSYNC, as
//                 a thread that sandboxes itself) forbids clone3 and clone
//                 with CLONE_THREAD: SIGSYS (the program has a handler,
//                 "program sigsys <n>" at the end) or the process killed.
//     realtime    the fault thread runs SCHED_FIFO, pinned to the CPU it is on
//                 ("realtime refused" when the system does not allow it).
//     affinity    before the crash handler the program keeps itself to two of
//                 its CPUs ("affinity refused" with fewer than three); during
//                 the report every thread's CPUs are compared with those
//                 ("every thread runs on the program's CPUs", or "a thread
//                 runs on <n> CPUs besides the program's").
//     affinity-late
//                 the same, the program keeping itself to two CPUs after the
//                 crash handler was set up.
//     debugger    during the report a child of the program traces it
//                 (PTRACE_SEIZE, which stops nothing) for 3 s, then ends
//                 ("debugger attached", "debugger gone").
//     task-signals
//                 during the report another thread sends SIGUSR1 to every
//                 thread /proc/self/task lists and waits (0.5 s at most) for each
//                 to answer, as a program that stops or samples all its
//                 threads does; the signal mask of each that never answered
//                 ("a thread that never answered blocks <SigBlk>").
//     cancel-waiter
//                 during the report another thread starts a worker whose own
//                 continued fault waits for the report, and cancels it
//                 (pthread_cancel, a thread pool shutting down) and joins it
//                 ("worker cancelled", or "worker went on").
//     vfork-fault before the fault thread starts, a vforked child reads address 0
//                 before it could exec ("vforked child killed by <n>").
//     no-proc     a process with no /proc (a mount namespace of its own with an
//                 empty tmpfs there, as sandboxes have; "no-proc refused" when
//                 it cannot make one).
//   <report>, what happens on the fault thread:
//     heap-lock      it frees a block twice; glibc aborts with the heap's lock
//                    held, and the report waits for that lock.
//     callback-hang  it reads address 0; a report callback never returns.
//     callback-spin  it reads address 0; a report callback spins for ever
//                    without blocking (a lock its own thread holds).
//     fp-continue    a floating-point divide by zero, reported and continued.
//     exception      it reads address 0; a report callback throws, the thread
//                    catches it and goes on.
//     pthread-exit   it reads address 0; a report callback ends the thread.
//     reexec         it reads address 0; a report callback re-executes the
//                    program, which then runs fp-continue (--reexeced).
//     reexec-child   the fault thread forks; the child reads address 0 and its
//                    report callback re-executes the program (as reexec); the
//                    parent waits for it ("forked child exited <n>") and goes on.
//   --limit sets the report time limit (every core copy).
//
// Before the fault the program notes every signal action, the number of its
// threads, and the fault thread's signal mask, floating-point environment and
// signal stack. It prints as it goes:
//   "during: <what>"      the host's own doing while the report ran (below)
//   "reexeced"            the program is a re-executed image
//   "first report ms=<n>" how long an fp-continue fault took, fault to going on
//   "fault thread: same|<what differs>"   its state after its report
//   "actions: same|<signals that differ>" every signal action, as the program
//                         set them last
//   "flags: same|<before> -> <after>"     the crash handler's debug flags
//   "threads: same|<before> -> <after>"   after the fault thread ended
//   "later report ms=<n>" how long a second fault (fp-continue) took
//   "foreign alarms <n>"  (sigwait) SIGALRMs from a timer the program never made
//   "ticks taken"         (itimer) the program took its timer's ticks
//   "done"
// "during" lines: "sigwait took the program's alarm", "program handler took its
// alarm", "program ignores its alarm", "one-shot handler ran <n>, masked
// <yes|no>, reset <yes|no>", "copy A reported" (each, or a line saying what
// did not happen), "every thread answered" (or "<k> of <n> threads never
// answered"), "worker cancelled".

#include "Commands.h"
#include "CrashFunctions.h"
#include "corelib/CoreString.h"
#include "corelib/CrashReport.h"
#include "corelib/Debug.h"
#include "testsupport/Descriptors.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's leak check at exit reads /proc, and so do its options
// (ASAN_OPTIONS comes from /proc/self/environ): a host without /proc (no-proc)
// can only have it off from here.
extern "C" int __lsan_is_turned_off()
{
    return access("/proc/self/maps", R_OK) != 0 ? 1 : 0;
}
#endif

namespace {

// --- what the program is -----------------------------------------------------

struct HostOptions {
    std::string host;
    std::string report;
    uint32_t limitMs = 0;
    std::vector<std::string> probes;
    bool reexeced = false;
};

HostOptions g_options;

// Whether the host's name lists what (names joined by '+').
bool HostHas(const std::string& what)
{
    const std::string& host = g_options.host;
    for (size_t at = 0; at <= host.size();) {
        const size_t end = std::min(host.find('+', at), host.size());
        if (host.compare(at, end - at, what) == 0 && end - at == what.size())
            return true;
        at = end + 1;
    }
    return false;
}

using testsupport::UseUpDescriptors;

std::vector<std::string> g_commandLine; // for reexec

// Printed with one write, so lines of several threads never mix, and without
// stdio's lock, which a thread stuck in the report may hold.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (n > static_cast<int>(sizeof line - 2))
        n = static_cast<int>(sizeof line - 2);
    line[n++] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, static_cast<size_t>(n));
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits until flag is set, at most ms; whether it was. Without sleeping: the
// report callback waits here on a thread whose timers may be slack.
bool AwaitFlag(const std::atomic<int>& flag, int ms)
{
    const int64_t until = NowMs() + ms;
    while (flag.load() == 0 && NowMs() < until)
        std::this_thread::yield();
    return flag.load() != 0;
}

bool BlocksAlarmEverywhere()
{
    return g_options.host == "sigwait" || g_options.host == "itimer1" || g_options.host == "itimer10";
}

// --- the state a report must leave as it found it ---------------------------

// Signals whose action can be read (glibc keeps 32 and 33 for itself).
bool Readable(int signal)
{
    return signal != 32 && signal != 33;
}

struct Action {
    void* handler = nullptr;
    unsigned long flags = 0;
    sigset_t mask{};
};

struct Actions {
    Action of[65];
};

Actions ReadActions()
{
    Actions actions;
    for (int s = 1; s <= 64; ++s) {
        struct sigaction current { };
        if (!Readable(s) || sigaction(s, nullptr, &current) != 0)
            continue;
        actions.of[s].handler = reinterpret_cast<void*>(current.sa_handler);
        // The C library adds its return trampoline to every action it sets.
        actions.of[s].flags = static_cast<unsigned long>(current.sa_flags) & ~0x04000000ul;
        actions.of[s].mask = current.sa_mask;
    }
    return actions;
}

bool SameMask(const sigset_t& a, const sigset_t& b)
{
    for (int s = 1; s <= 64; ++s) {
        if (Readable(s) && sigismember(&a, s) != sigismember(&b, s))
            return false;
    }
    return true;
}

// The signals whose action differs ("" when none does).
std::string CompareActions(const Actions& before, const Actions& after)
{
    std::string differ;
    for (int s = 1; s <= 64; ++s) {
        const Action& a = before.of[s];
        const Action& b = after.of[s];
        if (a.handler != b.handler || a.flags != b.flags || !SameMask(a.mask, b.mask))
            differ += (differ.empty() ? "" : " ") + std::to_string(s);
    }
    return differ;
}

size_t CountThreads()
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    size_t n = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++n;
    }
    closedir(dir);
    return n;
}

// What a thread's report must give back to it.
struct ThreadState {
    sigset_t mask{};
    int fpTraps = 0;
    int rounding = 0;
    uint16_t x87Control = 0;
    uint32_t sseControl = 0; // MXCSR without its flags
    stack_t signalStack{};
};

ThreadState ReadThreadState()
{
    ThreadState state;
    pthread_sigmask(SIG_BLOCK, nullptr, &state.mask);
    state.fpTraps = fegetexcept();
    state.rounding = fegetround();
    fenv_t env;
    fegetenv(&env);
    state.x87Control = env.__control_word;
    state.sseControl = env.__mxcsr & ~0x3Fu;
    sigaltstack(nullptr, &state.signalStack);
    return state;
}

std::string CompareThreadState(const ThreadState& a, const ThreadState& b)
{
    std::string differ;
    const auto add = [&differ](
                         const char* what) { differ += (differ.empty() ? "" : ", ") + std::string(what); };
    if (!SameMask(a.mask, b.mask))
        add("signal mask");
    if (a.fpTraps != b.fpTraps || a.rounding != b.rounding || a.x87Control != b.x87Control ||
        a.sseControl != b.sseControl)
        add("floating-point environment");
    if (a.signalStack.ss_sp != b.signalStack.ss_sp || a.signalStack.ss_size != b.signalStack.ss_size ||
        (a.signalStack.ss_flags & SS_DISABLE) != (b.signalStack.ss_flags & SS_DISABLE))
        add("signal stack");
    return differ;
}

// --- the host's own doing ----------------------------------------------------

std::atomic<int> g_programAlarms{0}; // handler: its handler ran
std::atomic<int> g_oneShotRuns{0};
std::atomic<int> g_oneShotMasked{0};
std::atomic<int> g_oneShotReset{0};
std::atomic<int> g_ownAlarmsTaken{0}; // sigwait: SIGALRMs the program sent and took
std::atomic<int> g_foreignAlarms{0}; // sigwait: SIGALRMs of a timer the program never made
std::atomic<int> g_ticks{0}; // itimer
std::atomic<int> g_done{0}; // the conductor finished: the main thread's loop ends

void ProgramAlarm(int)
{
    g_programAlarms.fetch_add(1);
}

std::atomic<int> g_programTraps{0}; // sigtrap-handler
std::atomic<int> g_programSigsys{0}; // seccomp-trap
std::atomic<int> g_answers{0}; // task-signals

void ProgramTrap(int)
{
    g_programTraps.fetch_add(1);
}

void ProgramSigsys(int)
{
    g_programSigsys.fetch_add(1);
}

std::atomic<int> g_answeredTids[64];

void Answer(int)
{
    const int slot = g_answers.fetch_add(1);
    if (slot < 64)
        g_answeredTids[slot].store(static_cast<int>(syscall(SYS_gettid)));
}

// The signal mask of thread tid of this process as its status file shows it
// (hexadecimal), or "unknown".
std::string BlockedSignalsOf(int tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 7));
    }
    return "unknown";
}

// Forbids new threads made with clone (CLONE_THREAD in its flags) to every
// thread of the process: the call fails with EAGAIN, raises SIGSYS or kills
// the process. clone3, which the C library uses, stays allowed.
void ForbidThreadClone(uint32_t action)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
        Say("seccomp refused: %s", std::strerror(errno));
}

// Forbids the calling thread alone (no other thread of the process, as a
// thread that sandboxes itself does) every way of making a thread: clone3,
// and clone with CLONE_THREAD. The call raises SIGSYS or kills the process.
void ForbidThreadsOnThisThread(uint32_t action)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 2),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        Say("seccomp refused: %s", std::strerror(errno));
}

// Hides /proc from this process: a mount namespace of its own with an empty
// tmpfs there. Whether it could.
bool HideProc()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

void OneShot(int)
{
    sigset_t inside;
    pthread_sigmask(SIG_BLOCK, nullptr, &inside);
    struct sigaction now { };
    sigaction(SIGALRM, nullptr, &now);
    g_oneShotMasked.store(sigismember(&inside, SIGUSR1) == 1 && sigismember(&inside, SIGALRM) == 1 ? 1 : 0);
    g_oneShotReset.store((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL ? 1 : 0);
    g_oneShotRuns.fetch_add(1);
}

// The two core copies (two-copies).
using ProbeInitialize = bool (*)(uint32_t, ReportCallbackFunction);
using ProbeRaise = bool (*)();
ProbeRaise g_firstCopyRaise = nullptr;

// The action the host takes while the report runs, on a thread of its own.
std::atomic<int> g_duringWanted{0};
std::atomic<int> g_duringStarted{0};
std::atomic<int> g_duringDone{0};
// The SIGALRM action the host expects after the report ("" unless it changed it).
std::atomic<int> g_alarmChanged{0};
Action g_expectedAlarm;
Action g_oneShotAction; // resethand: the action as the program set it
cpu_set_t g_programCpus; // affinity: the CPUs the program keeps itself to

// affinity: keeps the program to two of its CPUs; false with fewer than
// three.
bool KeepToTwoCpus()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 3)
        return false;
    CPU_ZERO(&g_programCpus);
    int kept = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && kept < 2; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &g_programCpus);
            ++kept;
        }
    }
    return sched_setaffinity(0, sizeof g_programCpus, &g_programCpus) == 0;
}

void DoDuringReport()
{
    const std::string& host = g_options.host;
    g_duringStarted.store(1);
    if (host == "sigwait") {
        const int before = g_ownAlarmsTaken.load();
        kill(getpid(), SIGALRM);
        for (int i = 0; i < 1000 && g_ownAlarmsTaken.load() == before; ++i)
            SleepMs(1);
        Say("during: %s",
            g_ownAlarmsTaken.load() != before ? "sigwait took the program's alarm"
                                              : "sigwait never got the program's alarm");
    } else if (host == "handler") {
        signal(SIGALRM, &ProgramAlarm);
        g_expectedAlarm.handler = reinterpret_cast<void*>(&ProgramAlarm);
        struct sigaction set { };
        sigaction(SIGALRM, nullptr, &set);
        g_expectedAlarm.flags = static_cast<unsigned long>(set.sa_flags) & ~0x04000000ul;
        g_expectedAlarm.mask = set.sa_mask;
        g_alarmChanged.store(1);
        itimerval once{};
        once.it_value.tv_usec = 50000;
        setitimer(ITIMER_REAL, &once, nullptr);
        for (int i = 0; i < 1000 && g_programAlarms.load() == 0; ++i)
            SleepMs(1);
        Say("during: %s",
            g_programAlarms.load() != 0 ? "program handler took its alarm"
                                        : "program handler never got its alarm");
    } else if (host == "ignore") {
        signal(SIGALRM, SIG_IGN);
        g_expectedAlarm.handler = reinterpret_cast<void*>(SIG_IGN);
        struct sigaction set { };
        sigaction(SIGALRM, nullptr, &set);
        g_expectedAlarm.flags = static_cast<unsigned long>(set.sa_flags) & ~0x04000000ul;
        g_expectedAlarm.mask = set.sa_mask;
        g_alarmChanged.store(1);
        kill(getpid(), SIGALRM);
        SleepMs(50);
        Say("during: program ignores its alarm");
    } else if (host == "resethand") {
        kill(getpid(), SIGALRM);
        for (int i = 0; i < 1000 && g_oneShotRuns.load() == 0; ++i)
            SleepMs(1);
        // The one-shot action is the default one now (the kernel keeps its
        // flags and mask).
        g_expectedAlarm = g_oneShotAction;
        g_expectedAlarm.handler = reinterpret_cast<void*>(SIG_DFL);
        g_alarmChanged.store(1);
        Say("during: one-shot handler ran %d, masked %s, reset %s", g_oneShotRuns.load(),
            g_oneShotMasked.load() ? "yes" : "no", g_oneShotReset.load() ? "yes" : "no");
    } else if (host == "two-copies") {
        Say("during: %s",
            g_firstCopyRaise && g_firstCopyRaise() ? "copy A reported" : "copy A did not go on");
    } else if (host == "task-signals") {
        std::vector<int> threads;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (const dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != gettid())
                    threads.push_back(std::atoi(entry->d_name));
            }
            closedir(dir);
        }
        int sent = 0;
        for (const int tid : threads)
            sent += syscall(SYS_tgkill, getpid(), tid, SIGUSR1) == 0 ? 1 : 0;
        for (int i = 0; i < 500 && g_answers.load() < sent; ++i)
            SleepMs(1);
        if (g_answers.load() == sent)
            Say("during: every thread answered");
        else
            Say("during: %d of %d threads never answered", sent - g_answers.load(), sent);
        for (const int tid : threads) {
            bool answered = false;
            for (int i = 0; i < g_answers.load() && i < 64; ++i)
                answered = answered || g_answeredTids[i].load() == tid;
            if (!answered)
                Say("during: a thread that never answered blocks %s", BlockedSignalsOf(tid).c_str());
        }
    } else if (host == "affinity" || host == "affinity-late") {
        int beyond = 0;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (const dirent* entry = readdir(dir)) {
                cpu_set_t cpus;
                if (entry->d_name[0] == '.' ||
                    sched_getaffinity(std::atoi(entry->d_name), sizeof cpus, &cpus) != 0)
                    continue;
                CPU_AND(&cpus, &cpus, &g_programCpus);
                cpu_set_t all;
                sched_getaffinity(std::atoi(entry->d_name), sizeof all, &all);
                beyond = std::max(beyond, CPU_COUNT(&all) - CPU_COUNT(&cpus));
            }
            closedir(dir);
        }
        if (beyond == 0)
            Say("during: every thread runs on the program's CPUs");
        else
            Say("during: a thread runs on %d CPUs besides the program's", beyond);
    } else if (host == "debugger") {
        const pid_t program = getpid();
        int ready[2];
        if (pipe(ready) != 0)
            return;
        const pid_t tracer = fork();
        if (tracer == 0) {
            const char attached = ptrace(PTRACE_SEIZE, program, nullptr, nullptr) == 0 ? 'y' : 'n';
            [[maybe_unused]] const ssize_t n = write(ready[1], &attached, 1);
            if (attached == 'y')
                usleep(3000000);
            _exit(0);
        }
        close(ready[1]);
        char attached = 0;
        if (read(ready[0], &attached, 1) == 1 && attached == 'y')
            Say("during: debugger attached");
        else
            Say("during: debugger refused");
        close(ready[0]);
        waitpid(tracer, nullptr, 0);
        Say("during: debugger gone");
    } else if (host == "cancel-waiter") {
        pthread_t worker{};
        pthread_create(
            &worker, nullptr,
            [](void*) -> void* {
                feenableexcept(FE_DIVBYZERO);
                (void)CrashFloatDivide();
                return nullptr;
            },
            nullptr);
        SleepMs(200);
        pthread_cancel(worker);
        void* result = nullptr;
        pthread_join(worker, &result);
        Say("during: %s", result == PTHREAD_CANCELED ? "worker cancelled" : "worker went on");
    }
    g_duringDone.store(1);
}

// Stays until the end, so that the program's threads are the same before
// and after the report.
void RunDuringThread()
{
    while (g_duringWanted.load() == 0 && g_done.load() == 0)
        SleepMs(1);
    if (g_done.load() == 0)
        DoDuringReport();
    while (g_done.load() == 0)
        SleepMs(1);
}

// Every thread of the hosts that block SIGALRM blocks it (set before any
// thread is made, so every thread has it).
void BlockAlarm()
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}

// The main thread of sigwait and itimer hosts.
void TakeAlarmsUntilDone()
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    while (g_done.load() == 0) {
        if (g_options.host == "sigwait") {
            siginfo_t info{};
            if (sigwaitinfo(&alarm, &info) != SIGALRM)
                continue;
            if (info.si_code == SI_TIMER)
                g_foreignAlarms.fetch_add(1);
            else
                g_ownAlarmsTaken.fetch_add(1);
        } else {
            int taken = 0;
            if (sigwait(&alarm, &taken) == 0)
                g_ticks.fetch_add(1);
        }
    }
}

// Makes stderr a pipe that is full and that nobody reads (full-stderr).
void FillStderr()
{
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    const char block[4096] = {};
    while (write(ends[1], block, sizeof block) > 0) { }
    while (write(ends[1], block, 1) > 0) { }
    // A blocking write end, as stderr usually is; the read end stays open.
    const int flags = fcntl(ends[1], F_GETFL);
    fcntl(ends[1], F_SETFL, flags & ~O_NONBLOCK);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
}

// --- the report --------------------------------------------------------------

std::atomic<int> g_reportsSeen{0};
// reexec-child: this process is the forked child.
std::atomic<int> g_inForkedChild{0};

[[noreturn]] void ReExecute()
{
    std::vector<char*> argv;
    for (std::string& word : g_commandLine)
        argv.push_back(word.data());
    std::string marker = "--reexeced";
    argv.push_back(marker.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    execv(argv[0], argv.data()); // no /proc
    Say("exec failed: %s", std::strerror(errno));
    _exit(4);
}

// The host's report callback: the first report has the host act meanwhile,
// then leaves as the report kind says; later reports go on at once.
void HostCallback(DbgReportGenerator&, ReportDecision&)
{
    if (g_inForkedChild.load() != 0)
        ReExecute(); // only the fault thread came along: nothing else acts
    if (g_reportsSeen.fetch_add(1) != 0)
        return;
    g_duringWanted.store(1);
    if (g_options.host == "two-copies") {
        // The first copy's report waits for this one: it cannot finish first.
        AwaitFlag(g_duringStarted, 2000);
        SleepMs(100);
    } else {
        AwaitFlag(g_duringDone, 2000);
    }
    const std::string& report = g_options.reexeced ? std::string("fp-continue") : g_options.report;
    if (report == "callback-hang") {
        for (;;)
            pause();
    }
    if (report == "callback-spin") {
        std::atomic<uint64_t> spins{0};
        for (;;)
            spins.fetch_add(1, std::memory_order_relaxed);
    }
    if (report == "exception")
        throw std::runtime_error("the report callback leaves by an exception");
    if (report == "pthread-exit")
        pthread_exit(nullptr);
    if (report == "reexec")
        ReExecute();
}

struct FaultResult {
    ThreadState before;
    ThreadState after;
    bool caught = false;
    bool compared = false;
    int64_t fpMs = -1;
};

// The fault thread: a state of its own (a signal blocked, traps and rounding
// set), then the fault.
void RunFault(const std::string& report, FaultResult& result, std::atomic<int>& faulting)
{
    // (The heap-lock thread does not: the core allocator's blocks it would
    // have then would serve the report without the heap.)
    if (report != "heap-lock") {
        const CoreString entered("the fault thread enters the core library");
    }
    sigset_t extra;
    sigemptyset(&extra);
    sigaddset(&extra, SIGUSR2);
    if (g_options.host == "sigtrap-blocked")
        sigaddset(&extra, SIGTRAP);
    pthread_sigmask(SIG_BLOCK, &extra, nullptr);
    fesetround(FE_UPWARD);
    feenableexcept(FE_DIVBYZERO);
    result.before = ReadThreadState();
    if (HostHas("seccomp"))
        ForbidThreadClone(SECCOMP_RET_ERRNO | EAGAIN);
    if (g_options.host == "thread-seccomp-trap")
        ForbidThreadsOnThisThread(SECCOMP_RET_TRAP);
    else if (g_options.host == "thread-seccomp-kill")
        ForbidThreadsOnThisThread(SECCOMP_RET_KILL_PROCESS);
    if (HostHas("sigpending")) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_SIGPENDING, &none);
    }
    if (HostHas("nproc")) {
        // As sandboxes do: no new thread or process from here on (root is
        // not held to it).
        const rlimit none{0, 0};
        setrlimit(RLIMIT_NPROC, &none);
    }
    if (HostHas("fds"))
        UseUpDescriptors();
    if (g_options.host == "realtime") {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_param priority{};
        priority.sched_priority = 1;
        if (sched_setaffinity(0, sizeof one, &one) != 0 ||
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0)
            Say("realtime refused");
    } else if (g_options.host == "slack") {
        // Timers of this thread (and of threads it makes) may fire 30 s late.
        prctl(PR_SET_TIMERSLACK, 30000000000ul);
    }
    faulting.store(1);
    if (report == "heap-lock") {
        CrashDoubleFree();
        Say("the double free went unnoticed");
        return;
    }
    if (report == "reexec-child") {
        const pid_t child = fork();
        if (child == 0) {
            g_inForkedChild.store(1);
            Say("read %d", CrashNullRead());
            _exit(7);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child)
            Say("no forked child");
        else if (WIFEXITED(status))
            Say("forked child exited %d", WEXITSTATUS(status));
        else
            Say("forked child killed by %d", WTERMSIG(status));
    } else if (report == "fp-continue") {
        const int64_t start = NowMs();
        const double value = CrashFloatDivide();
        result.fpMs = NowMs() - start;
        if (value != value || value < 1e308)
            Say("divided: %g", value);
    } else {
        try {
            const int read = CrashNullRead();
            Say("read %d", read);
        } catch (const std::exception&) {
            result.caught = true;
        }
    }
    result.after = ReadThreadState();
    result.compared = true;
}

// Runs one fault on a thread of its own and waits for it.
FaultResult FaultOnThread(const std::string& report)
{
    FaultResult result;
    std::atomic<int> faulting{0};
    std::thread thread([&] { RunFault(report, result, faulting); });
    if (report == "heap-lock") {
        // No callback runs (the report never gets that far): the host acts
        // while the report waits.
        AwaitFlag(faulting, 2000);
        SleepMs(100);
        g_duringWanted.store(1);
    }
    thread.join();
    return result;
}

void RunConductor()
{
    const Actions before = ReadActions();
    const size_t threads = CountThreads();
    const uint32_t flags = Debug::Flags();
    const std::string report = g_options.reexeced ? std::string("fp-continue") : g_options.report;
    const FaultResult first = FaultOnThread(report);
    if (report == "heap-lock" || report == "callback-hang" || report == "callback-spin")
        Say("the report ended");
    if (first.fpMs >= 0)
        Say("first report ms=%lld", static_cast<long long>(first.fpMs));
    if (first.compared) {
        const std::string differ = CompareThreadState(first.before, first.after);
        Say("fault thread: %s", differ.empty() ? "same" : differ.c_str());
    }
    // The host's own change is the program's: expected as it set it.
    if (g_duringWanted.load() != 0)
        AwaitFlag(g_duringDone, 3000);
    Actions expected = before;
    if (g_alarmChanged.load() != 0)
        expected.of[SIGALRM] = g_expectedAlarm;
    const std::string differ = CompareActions(expected, ReadActions());
    Say("actions: %s", differ.empty() ? "same" : differ.c_str());
    if (Debug::Flags() == flags)
        Say("flags: same");
    else
        Say("flags: %08x -> %08x", flags, Debug::Flags());
    // A thread that has ended may still be listed for a moment while the
    // kernel tears it down.
    size_t after = CountThreads();
    for (int i = 0; i < 100 && after != threads; ++i) {
        SleepMs(2);
        after = CountThreads();
    }
    if (after == threads)
        Say("threads: same");
    else
        Say("threads: %zu -> %zu", threads, after);
    const FaultResult later = FaultOnThread("fp-continue");
    Say("later report ms=%lld", static_cast<long long>(later.fpMs));
}

[[nodiscard]] bool ParseHostOptions(int argc, char** argv)
{
    if (argc < 2)
        return false;
    g_options.host = argv[0];
    g_options.report = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--reexeced")
            g_options.reexeced = true;
        else if (word == "--limit" && i + 1 < argc)
            g_options.limitMs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (word == "--probe" && i + 1 < argc)
            g_options.probes.push_back(argv[++i]);
        else
            return false;
    }
    return true;
}

// Installs the crash handler the host has: coretool's own, or the two probes'.
[[nodiscard]] bool InstallCrashHandlers()
{
    static ReportCallback s_callback;
    if (g_options.host != "two-copies") {
        (void)Debug::Initialize("coretool", "", Debug::kFlagFullPathLog);
        if (g_options.limitMs != 0)
            Debug::SetReportTimeLimit(g_options.limitMs);
        s_callback.function = &HostCallback;
        AddReportCallback(&s_callback);
        return true;
    }
    if (g_options.probes.size() != 2)
        return false;
    ProbeInitialize initialize[2] = {};
    for (size_t i = 0; i < 2; ++i) {
        void* library = dlopen(g_options.probes[i].c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return false;
        initialize[i] = reinterpret_cast<ProbeInitialize>(dlsym(library, "CrashProbeInitialize"));
        if (i == 0)
            g_firstCopyRaise = reinterpret_cast<ProbeRaise>(dlsym(library, "CrashProbeRaiseContinued"));
        if (!initialize[i])
            return false;
    }
    const uint32_t limit = g_options.limitMs != 0 ? g_options.limitMs : Debug::kDefaultReportTimeLimitMs;
    // The second copy installs its handler last: the faults reach it first.
    return initialize[0](limit, nullptr) && initialize[1](limit, &HostCallback);
}

} // namespace

int RunHost(int argc, char** argv)
{
    if (!ParseHostOptions(argc, argv)) {
        std::fputs(
            "usage: coretool host <host> <report> [--limit <ms>] [--probe <library>]... [--reexeced]\n",
            stderr);
        return 2;
    }
    // argv follows "coretool host" on the original command line.
    g_commandLine.assign(argv - 2, argv + argc);
    if (g_options.host == "no-proc" && !g_options.reexeced && !HideProc()) {
        Say("no-proc refused");
        return 0;
    }
    if (g_options.reexeced) {
        Say("reexeced");
        // The fault thread's timer slack came along (slack): this image
        // starts with the usual one.
        prctl(PR_SET_TIMERSLACK, 50000);
    }
    // One heap for every thread: the fault thread's double free then holds
    // the lock every allocation of the report needs.
    if (g_options.report == "heap-lock")
        mallopt(M_ARENA_MAX, 1);
    if (BlocksAlarmEverywhere())
        BlockAlarm();
    if (g_options.host == "full-stderr")
        FillStderr();
    if (g_options.host == "resethand") {
        struct sigaction oneShot { };
        oneShot.sa_handler = &OneShot;
        oneShot.sa_flags = SA_RESETHAND;
        sigemptyset(&oneShot.sa_mask);
        sigaddset(&oneShot.sa_mask, SIGUSR1);
        sigaction(SIGALRM, &oneShot, nullptr);
        g_oneShotAction = ReadActions().of[SIGALRM];
    }
    if (g_options.host == "affinity" && !KeepToTwoCpus()) {
        Say("affinity refused");
        return 0;
    }
    if (HostHas("sigpending-at-start")) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_SIGPENDING, &none);
    }
    if (HostHas("fds-at-start"))
        UseUpDescriptors();
    if (!InstallCrashHandlers()) {
        Say("no crash handler: %s", dlerror() ? dlerror() : "");
        return 5;
    }
    if (g_options.host == "affinity-late" && !KeepToTwoCpus()) {
        Say("affinity refused");
        return 0;
    }
    if (g_options.host == "sigtrap-ignore")
        signal(SIGTRAP, SIG_IGN);
    else if (g_options.host == "sigtrap-handler")
        signal(SIGTRAP, &ProgramTrap);
    else if (g_options.host == "task-signals")
        signal(SIGUSR1, &Answer);
    if (g_options.host == "seccomp-trap" || g_options.host == "thread-seccomp-trap")
        signal(SIGSYS, &ProgramSigsys);
    if (g_options.host == "seccomp-errno")
        ForbidThreadClone(SECCOMP_RET_ERRNO | EAGAIN);
    else if (g_options.host == "seccomp-trap")
        ForbidThreadClone(SECCOMP_RET_TRAP);
    else if (g_options.host == "seccomp-kill")
        ForbidThreadClone(SECCOMP_RET_KILL_PROCESS);
    if (g_options.host == "vfork-fault") {
        const pid_t child = vfork();
        if (child == 0) {
            (void)CrashNullRead();
            _exit(9);
        }
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status))
            Say("vforked child killed by %d", WTERMSIG(status));
        else
            Say("vforked child exited");
    }
    if (g_options.host == "itimer1" || g_options.host == "itimer10") {
        itimerval tick{};
        tick.it_interval.tv_usec = g_options.host == "itimer1" ? 1000 : 10000;
        tick.it_value = tick.it_interval;
        setitimer(ITIMER_REAL, &tick, nullptr);
    }
    std::thread during(&RunDuringThread);
    if (BlocksAlarmEverywhere()) {
        std::thread conductor([] {
            RunConductor();
            g_done.store(1);
            kill(getpid(), SIGALRM); // ends the main thread's wait
        });
        TakeAlarmsUntilDone();
        conductor.join();
        if (g_options.host == "sigwait")
            Say("foreign alarms %d", g_foreignAlarms.load());
        else if (g_ticks.load() > 0)
            Say("ticks taken");
    } else {
        RunConductor();
        g_done.store(1);
    }
    during.join();
    if (g_options.host == "sigtrap-handler")
        Say("program traps %d", g_programTraps.load());
    if (g_options.host == "seccomp-trap" || g_options.host == "thread-seccomp-trap")
        Say("program sigsys %d", g_programSigsys.load());
    Say("done");
    return 0;
}
