// The crash-report watchdog: ends the process when a report does not finish.
//
// A report runs on the faulting thread, in the middle of whatever that
// thread was doing. It formats and allocates; a fault raised inside malloc
// (a double free found with the arena lock held) or inside a lock the report
// needs leaves the report waiting for a lock that its own thread holds, and
// then every later fault waits behind it for the report semaphore. A process
// in that state would never end. So a thread that enters the crash path arms
// a timer; when it fires before the program has gone on or ended, the
// process ends by the default action of the fault's signal, as it would have
// without a crash handler.
//
// One timer per core copy, counting the threads on the crash path: the first
// starts it, each report starts it afresh (a later fault waited behind an
// earlier report), and the last thread that goes on stops it. A person who is
// asked something (the crash dialog, a debugger being attached) pauses it;
// with a debugger attached it never ends the process.
//
// The timer (CLOCK_MONOTONIC) delivers SIGALRM with this copy's cookie; the
// handler passes every other SIGALRM to the disposition it replaced. Only
// system calls run here: the watchdog must work when the heap and every lock
// of the faulting thread are out of reach.

#include "CrashState.h"
#include "corelib/AttachDebugger.h"
#include "corelib/Debug.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

constinit std::atomic<uint32_t> g_limitMs{Debug::kDefaultReportTimeLimitMs};
// Threads on the crash path, and pauses in force.
constinit std::atomic<int> g_users{0};
constinit std::atomic<int> g_pauses{0};
// The signal whose default action ends the process when the time is up.
constinit std::atomic<int> g_signal{SIGABRT};
// When the time is up (CLOCK_MONOTONIC nanoseconds; none while stopped): a
// timer signal that was on its way when the timer was stopped or set anew
// finds the time not up and changes nothing.
constexpr uint64_t kNoDeadline = UINT64_MAX;
constinit std::atomic<uint64_t> g_deadlineNs{kNoDeadline};

// The timer: made once per process (a forked child makes its own).
enum : int {
    kTimerNone,
    kTimerMaking,
    kTimerReady
};
constinit std::atomic<int> g_timerState{kTimerNone};
constinit std::atomic<pid_t> g_timerPid{0};
timer_t g_timer{};
// The address that tells this copy's timer from any other SIGALRM.
constinit char g_cookie = 0;

struct sigaction g_previousAlarm { };
constinit std::atomic<bool> g_previousSaved{false};

thread_local constinit bool t_armed = false;
thread_local constinit bool t_maskSaved = false;
thread_local sigset_t t_savedMask;

[[nodiscard]] bool EnsureTimer() noexcept
{
    const pid_t pid = getpid();
    for (;;) {
        int state = g_timerState.load(std::memory_order_acquire);
        if (state == kTimerReady && g_timerPid.load(std::memory_order_relaxed) == pid)
            return true;
        if (state == kTimerMaking) {
            sched_yield(); // another thread is making it
            continue;
        }
        // None yet, or the parent's (timers are not inherited by fork).
        if (!g_timerState.compare_exchange_strong(state, kTimerMaking, std::memory_order_acq_rel))
            continue;
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        event.sigev_value.sival_ptr = &g_cookie;
        timer_t timer{};
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
            g_timerState.store(kTimerNone, std::memory_order_release);
            return false;
        }
        g_timer = timer;
        g_timerPid.store(pid, std::memory_order_relaxed);
        g_timerState.store(kTimerReady, std::memory_order_release);
        return true;
    }
}

void SetTimer(uint32_t ms) noexcept
{
    if (!EnsureTimer())
        return;
    itimerspec value{};
    value.it_value.tv_sec = ms / 1000;
    value.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    timer_settime(g_timer, 0, &value, nullptr);
}

uint64_t NowNs() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void Start() noexcept
{
    if (g_pauses.load() != 0)
        return;
    // A limit of 0 would stop the timer instead: 1 ms is the least.
    const uint32_t limit = g_limitMs.load() != 0 ? g_limitMs.load() : 1;
    g_deadlineNs.store(NowNs() + uint64_t{limit} * 1000000u);
    SetTimer(limit);
}

void Stop() noexcept
{
    g_deadlineNs.store(kNoDeadline);
    if (g_timerState.load(std::memory_order_acquire) == kTimerReady &&
        g_timerPid.load(std::memory_order_relaxed) == getpid())
        SetTimer(0);
}

void Expire() noexcept
{
    // A person at a debugger holds the process: the time does not count.
    if (IsDebuggerPresent())
        return;
    static const char text[] = "The crash report did not finish in time; the process ends.\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
    Debug::Internal::EndByDefaultAction(g_signal.load());
}

void OnAlarm(int signal, siginfo_t* info, void* context)
{
    if (info && info->si_code == SI_TIMER && info->si_value.sival_ptr == &g_cookie) {
        // A signal of a timer that has been stopped or set anew since is
        // late: nothing is running out of time.
        const uint64_t deadline = g_deadlineNs.load();
        if (g_users.load() > 0 && g_pauses.load() == 0 && deadline != kNoDeadline && NowNs() >= deadline)
            Expire();
        return;
    }
    // Not ours: what was installed before.
    const struct sigaction& previous = g_previousAlarm;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
        // The default action of SIGALRM ends the process.
        struct sigaction fallback { };
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGALRM, &fallback, nullptr);
        raise(SIGALRM);
    } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    }
}

void InstallAlarmHandler() noexcept
{
    struct sigaction action { };
    action.sa_sigaction = &OnAlarm;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct sigaction old { };
    if (sigaction(SIGALRM, &action, &old) != 0)
        return;
    // The disposition before ours, kept once: a later install finds ours.
    if (!((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction == &OnAlarm) &&
        !g_previousSaved.exchange(true))
        g_previousAlarm = old;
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
    if (g_pauses.fetch_add(1) == 0)
        Stop();
}

ReportWatchdogPause::~ReportWatchdogPause()
{
    // The report goes on with a full time limit from now.
    if (g_pauses.fetch_sub(1) == 1 && g_users.load() > 0)
        Start();
}

} // namespace Debug

namespace Debug::Internal {

void PrepareWatchdog() noexcept
{
    // Made here, outside any fault, so the fault path only sets it.
    (void)EnsureTimer();
}

void ArmWatchdog(int signal) noexcept
{
    if (t_armed)
        return;
    t_armed = true; // first: a signal landing here finds the thread armed
    // The timer's signal must be able to reach this thread, whatever the
    // program blocked: it may be the only one left running.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    t_maskSaved = pthread_sigmask(SIG_UNBLOCK, &alarm, &t_savedMask) == 0;
    InstallAlarmHandler();
    if (g_users.fetch_add(1) == 0) {
        g_signal.store(signal);
        Start();
    }
}

void RestartWatchdog(int signal) noexcept
{
    g_signal.store(signal);
    if (g_users.load() > 0)
        Start();
}

void DisarmWatchdog() noexcept
{
    if (!t_armed)
        return;
    if (g_users.fetch_sub(1) == 1) {
        Stop();
        // A thread that armed meanwhile found the timer running and left it:
        // it runs again for that thread.
        if (g_users.load() > 0)
            Start();
    }
    if (t_maskSaved)
        pthread_sigmask(SIG_SETMASK, &t_savedMask, nullptr);
    t_maskSaved = false;
    t_armed = false;
}

bool OnCrashPath() noexcept
{
    return t_armed;
}

} // namespace Debug::Internal
