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
// The timer (CLOCK_MONOTONIC) delivers SIGALRM with this copy's cookie. SIGALRM
// is the program's too: the first thread on the crash path takes it over,
// noting the program's action, and the handler passes every SIGALRM that is
// not the timer's to that action; the last thread to go on gives the action
// back (unless the program has set another since), taking a timer signal
// still pending out of the way first, so that the program's own alarms always
// reach the handler it set last and the timer's never do. Only system calls
// run here: the watchdog must work when the heap and every lock of the
// faulting thread are out of reach.

#include "CrashState.h"
#include "corelib/AttachDebugger.h"
#include "corelib/Debug.h"
#include "corelib/SpinLock.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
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

// The program's SIGALRM action, noted when the watchdog took SIGALRM over.
struct sigaction g_programAlarm { };
constinit bool g_alarmTaken = false;

// Guards the counts' changes together with the timer and the SIGALRM action
// that go with them.
constinit std::atomic<uint32_t> g_stateLock{0};

thread_local constinit bool t_armed = false;
thread_local constinit bool t_maskSaved = false;
thread_local sigset_t t_savedMask;
// Pauses this thread holds (a forked child keeps only its own).
thread_local constinit int t_pauses = 0;

// Holds the state lock with every signal blocked on the thread: a handler
// that ran on it meanwhile (a fault signal another process sent) would wait
// for the lock for ever.
class StateLock {
public:
    StateLock() noexcept
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &m_mask);
        SpinLock::Acquire(g_stateLock);
    }
    ~StateLock()
    {
        SpinLock::Release(g_stateLock);
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    sigset_t m_mask;
};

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

// Under the state lock: the time runs while a thread is on the crash path
// and nobody pauses it.
void Start() noexcept
{
    if (g_users.load() == 0 || g_pauses.load() != 0)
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

CRASH_END_PATH void Expire() noexcept
{
    // A person at a debugger holds the process: the time does not count.
    if (IsDebuggerPresent())
        return;
    static const char text[] = "The crash report did not finish in time; the process ends.\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
    Debug::Internal::EndByDefaultAction(g_signal.load());
}

bool IsTimerSignal(const siginfo_t* info) noexcept
{
    return info && info->si_code == SI_TIMER && info->si_value.sival_ptr == &g_cookie;
}

void OnAlarm(int signal, siginfo_t* info, void* context)
{
    if (IsTimerSignal(info)) {
        // A signal of a timer that has been stopped or set anew since is
        // late: nothing is running out of time.
        const uint64_t deadline = g_deadlineNs.load();
        if (g_users.load() > 0 && g_pauses.load() == 0 && deadline != kNoDeadline && NowNs() >= deadline)
            Expire();
        return;
    }
    // Not ours: the program's.
    const struct sigaction& program = g_programAlarm;
    if ((program.sa_flags & SA_SIGINFO) != 0 && program.sa_sigaction) {
        program.sa_sigaction(signal, info, context);
    } else if (program.sa_handler == SIG_DFL) {
        // The default action of SIGALRM ends the process.
        struct sigaction fallback { };
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGALRM, &fallback, nullptr);
        raise(SIGALRM);
    } else if (program.sa_handler != SIG_IGN) {
        program.sa_handler(signal);
    }
}

bool IsOurs(const struct sigaction& action) noexcept
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &OnAlarm;
}

bool SameHandler(const struct sigaction& a, const struct sigaction& b) noexcept
{
    return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
        ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler);
}

// Under the state lock, as the first thread enters the crash path.
void TakeAlarm() noexcept
{
    // The program's action is noted before ours is in place, so that a
    // SIGALRM arriving meanwhile finds it.
    struct sigaction before { };
    if (sigaction(SIGALRM, nullptr, &before) == 0 && !IsOurs(before))
        g_programAlarm = before;
    struct sigaction ours { };
    ours.sa_sigaction = &OnAlarm;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    struct sigaction replaced { };
    if (sigaction(SIGALRM, &ours, &replaced) != 0)
        return;
    // Changed by another thread between the two calls: that one is the last.
    if (!IsOurs(replaced) && !SameHandler(replaced, before))
        g_programAlarm = replaced;
    g_alarmTaken = true;
}

// Puts a SIGALRM that was taken out of the way back, for the program.
void SendAgain(siginfo_t& info) noexcept
{
    // To the process as it came; a thread other than the main one may not
    // send a signal that looks like the kernel's to the process, only to
    // itself.
    if (syscall(SYS_rt_sigqueueinfo, getpid(), SIGALRM, &info) != 0)
        syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGALRM, &info);
}

// Under the state lock (every signal blocked), as the last thread leaves the
// crash path, after the timer was stopped.
void GiveAlarmBack() noexcept
{
    if (!g_alarmTaken)
        return;
    g_alarmTaken = false;
    // A timer signal already sent would reach the program's action: it is
    // taken out of the way here, and anything else put back afterwards. (A
    // signal that is not real-time is pending at most once for the process
    // and once for this thread.)
    siginfo_t kept[2];
    int keptCount = 0;
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    for (int i = 0; i < 2; ++i) {
        sigset_t pending;
        if (sigpending(&pending) != 0 || sigismember(&pending, SIGALRM) != 1)
            break;
        const timespec now{};
        siginfo_t info{};
        if (sigtimedwait(&alarm, &info, &now) != SIGALRM)
            break;
        if (!IsTimerSignal(&info))
            kept[keptCount++] = info;
    }
    // An action the program set while the report ran stays.
    struct sigaction current { };
    if (sigaction(SIGALRM, nullptr, &current) == 0 && IsOurs(current))
        sigaction(SIGALRM, &g_programAlarm, nullptr);
    for (int i = 0; i < keptCount; ++i)
        SendAgain(kept[i]);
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
}

ReportWatchdogPause::~ReportWatchdogPause()
{
    --t_pauses;
    const StateLock lock;
    // The report goes on with a full time limit from now.
    if (g_pauses.fetch_sub(1) == 1)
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
    {
        const StateLock lock;
        if (g_users.fetch_add(1) == 0) {
            TakeAlarm();
            g_signal.store(signal);
            Start();
        }
    }
    // The timer's signal must be able to reach this thread, whatever the
    // program blocked: it may be the only one left running.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    t_maskSaved = pthread_sigmask(SIG_UNBLOCK, &alarm, &t_savedMask) == 0;
}

void RestartWatchdog(int signal) noexcept
{
    const StateLock lock;
    g_signal.store(signal);
    Start();
}

void DisarmWatchdog() noexcept
{
    if (!t_armed)
        return;
    {
        const StateLock lock;
        if (g_users.fetch_sub(1) == 1) {
            Stop();
            GiveAlarmBack();
        }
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

void WatchdogAfterFork() noexcept
{
    // Only the forking thread came along: what other threads held (the
    // lock, their places on the crash path, their pauses) is not the child's.
    // Timers are not inherited; the child makes its own when it needs one.
    g_stateLock.store(0);
    int making = kTimerMaking;
    g_timerState.compare_exchange_strong(making, kTimerNone); // the parent's, half made
    g_users.store(t_armed ? 1 : 0);
    g_pauses.store(t_pauses > 0 ? t_pauses : 0);
    g_deadlineNs.store(kNoDeadline);
    const StateLock lock;
    if (g_users.load() > 0)
        Start(); // the forking thread's report goes on, within the limit
    else
        GiveAlarmBack(); // taken for a thread of the parent's
}

} // namespace Debug::Internal
