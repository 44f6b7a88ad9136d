// The crash-handler commands of coretool.
//
// coretool crash <kind> [--clear <hex bits>] [--threads <n>] [--on std|pthread]
//                [--report-limit <ms>] [--sink logfile|default]
//                [--block-at <n>] [--stuck-callback] [--linger <ms>]
//                [--previous-oneshot] [--machine-registry <file>]
//                [--user-registry <file>] [other words]
//   installs the crash handler (Debug::Initialize, with the default log in
//   the application-data folder and the given bits cleared as well) and
//   faults. Kinds: null-read, null-write, intdiv, fpdiv (two divisions by
//   zero, each result printed), divide-forms and divide-forms-masked (every
//   instruction form that raises the divide-by-zero trap, continued by the
//   report's default action or, -masked, by one that leaves the trap masked:
//   one line per form, DivideForms.h), divide-forms-many (the same, each form
//   trapped 40 times, CORELIB_DIVIDE_REPEATS times when set), stack-overflow, throw <message>, pure, abort,
//   oom (the allocator's no-memory path), invalid-parameter, breakpoint,
//   cleaner-fault (a crash cleaner that faults itself), debug-request (the
//   command line's "break" request), break-option (a command line whose
//   option value is "break", through the parser), double-free (glibc aborts
//   inside free while a second thread runs; that thread faults 200 ms
//   later), log-loop (prints "looping" and logs lines on channel 0 until a
//   signal ends it), alarm (runs the --steps script below, between faults
//   that go on). With --threads the fault happens on that many core
//   threads at once; with --on, on one std::thread or raw pthread that
//   entered the core library first (it allocated). --report-limit sets the
//   report time limit; --stuck-callback adds a report callback that never
//   returns; --linger waits that long before "survived". For log-loop, --sink logfile replaces channel 0's
//   sinks by the patch client's log file (coretool_patch.log beside the
//   default log), whose game clock, with --block-at n, stops for good at its
//   n-th reading (inside a Write, holding the log's lock; "blocked" is
//   printed); --sink default keeps the default log and, with --block-at n,
//   stops its n-th Write for good the same way (test builds). Words the
//   command does not know stay on the command line,
//   for the report to show. Prints "survived" when the program goes on after
//   the fault.
//   --steps <script> (alarm): one letter or digit a step. F: a floating-point
//   division by zero, reported and continued, on this thread; T: the same on a
//   core thread; 1, 2, 3: the program sets its SIGALRM handler 1 (sa_handler),
//   2 (SA_SIGINFO) or 3 (signal()); D: the default action; I: ignored; Q:
//   prints "action <1|2|3|default|ignore|other>"; A: the program's own alarm
//   (a 20 ms interval timer) comes, printing "alarm <n>" with the handler that
//   took it or "alarm none"; C: a continued fault during whose report the
//   program's own SIGALRM comes, printing "report alarm <n>" or "report alarm
//   none"; L: a continued fault whose report blocks SIGALRM and sends the
//   program's own, which waits until the report has given the thread its
//   mask back, printing "late alarm <n>" with the handler that took it
//   afterwards, or "late alarm none". A SIGALRM left to its default action
//   ends the process.
//   --previous-oneshot: before the crash handler the program sets a SIGSEGV
//   handler of its own, one-shot (SA_RESETHAND) with SIGUSR1 in its mask,
//   that prints "previous handler <call> masked <yes|no>" and returns.
//   --fork-child <mode>: before its own fault the process forks a child that
//   exits (exit: exit(0)), faults (null-read), faults with a report that
//   never ends and a time limit of 1 s (stuck), or faults with a report that
//   never ends and is killed by the parent meanwhile (killed). The parent
//   prints "child exited <n>" or "child killed by <signal>", then "parent
//   name kept" or "parent name gone" for its report semaphore's name.
// coretool debug-init [--clear <hex bits>] [--again <hex bits>] [--shutdown]
//                     [--program-handlers] [--thread-stacks <n>] [--divide]
//                     [--tsd-threads <n> [--round <r>]] [--own-stack-threads <n>]
//   calls Debug::Initialize (and once more with --again; then Debug::Shutdown
//   with --shutdown) without faulting and prints the flags, which signals are
//   handled, the reserve size and whether the symbol library is loaded.
//   With --program-handlers the program sets its own SIGSEGV handler and
//   terminate handler after the crash handler's (before --shutdown) and
//   prints whether each is still its own at the end:
//   "program-handlers SIGSEGV=<kept|lost> terminate=<kept|lost>".
//   With --thread-stacks, n std::threads enter the core library (allocate)
//   and then end; prints how many had a signal stack of at least 1 MiB
//   while they ran and how many of those stacks were unmapped once they
//   ended: "thread-stacks with=<k> freed=<m>".
//   With --tsd-threads, n threads (one after the other) enter the core
//   library for the first time from a thread-specific-data destructor, after
//   their C++ thread_local destructors, in the system's destructor round
//   --round r (1 to 4, by default 1); then one more thread enters it as
//   threads usually do. Prints how many had a signal stack of at least 1 MiB
//   there and how many more mappings /proc/self/maps lists once they all
//   ended than before: "tsd-threads with=<k> new-mappings=<m>".
//   With --divide, divides 1.0 by 0.0 at the end on this thread and on a
//   new core thread: "divide initialising=<result> core-thread=<result>".
//   With --own-stack-threads, n threads that have a 64 KiB signal stack of
//   their own (from the heap, freed by a thread_local destructor) enter the
//   core library and end; prints how many had the freed block as their
//   signal stack again in a later thread-specific-data destructor, and how
//   many wrote a signal's frame into a block the heap handed out again:
//   "own-stack-threads reinstalled=<k> overwritten=<m>".

#include "Commands.h"
#include "CrashFunctions.h"
#include "DivideForms.h"
#include "corelib/CFileLogSink.h"
#include "corelib/CLog.h"
#include "corelib/CLogFile.h"
#include "corelib/CThread.h"
#include "corelib/CmdLineParser.h"
#include "corelib/CoreAlloc.h"
#include "corelib/CrashCleaner.h"
#include "corelib/CrashReport.h"
#include "corelib/Debug.h"
#include "corelib/DebuggerRequest.h"
#include "corelib/ReportSemaphore.h"
#include "corelib/SymbolEngine.h"

#include <platform/Folders.h>
#include <platform/Registry.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <latch>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The faulting functions are not static, so that the executable's dynamic
// symbols (-rdynamic) name them in a report even without the symbol library.
// The sanitizers' own checks are off in them: the fault itself is the test.
#define CRASH_FUNCTION __attribute__((noinline, noipa, no_sanitize("undefined")))

int* volatile g_crashNullPointer = nullptr;
volatile int g_crashZero = 0;
volatile int g_crashOne = 1;
volatile double g_crashZeroDouble = 0.0;

CRASH_FUNCTION int CrashNullRead()
{
    return *g_crashNullPointer;
}

CRASH_FUNCTION int CrashNullWrite()
{
    *g_crashNullPointer = 1;
    return 0;
}

CRASH_FUNCTION int CrashIntDivide()
{
    return g_crashOne / g_crashZero;
}

CRASH_FUNCTION double CrashFloatDivide()
{
    volatile double one = 1.0;
    return one / g_crashZeroDouble;
}

CRASH_FUNCTION int CrashStackOverflow(int depth)
{
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth < 0)
        return 0;
    return CrashStackOverflow(depth + 1) + frame[0];
}

CRASH_FUNCTION void CrashThrow(const char* message)
{
    throw std::runtime_error(message);
}

// A block past the per-thread cache's sizes, with another after it, so the
// check that runs under the heap's lock finds the second free.
CRASH_FUNCTION void CrashDoubleFree()
{
    void* volatile block = std::malloc(5000);
    void* volatile after = std::malloc(5000);
    std::free(block);
    std::free(block);
    std::free(after);
}

struct PureBase {
    PureBase() { CallPure(); }
    virtual ~PureBase() = default;
    __attribute__((noinline, noipa)) void CallPure() { Pure(); }
    virtual void Pure() = 0;
};

struct PureDerived : PureBase {
    void Pure() override { }
};

CRASH_FUNCTION int CrashPure()
{
    PureDerived object;
    return 0;
}

namespace {

class FaultingCleaner : public CrashCleaner {
public:
    void Clean() override
    {
        static const char text[] = "cleaning\n";
        [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, text, sizeof text - 1);
        CrashNullRead();
    }
};

// A command line with one option, for the parser's "break" request.
class BreakOptions : public CmdLineParser {
public:
    void RegisterOptions(CmdLineOptionTable& table) override
    {
        table.Register(kCmdLineWString, 0, "app", "The application directory.", &app);
    }

    CoreWString app;
};

struct CrashOptions {
    std::string kind;
    std::string message;
    uint32_t clear = 0;
    uint32_t again = 0;
    bool twice = false;
    bool shutdown = false;
    uint32_t threads = 0;
    std::string on; // "std" or "pthread": one thread of that kind faults
    uint32_t reportLimitMs = 0; // 0: the default
    std::string sink; // log-loop: "logfile"
    uint32_t blockAt = 0; // log-loop with the log file: the game-clock reading that never returns
    bool stuckCallback = false;
    uint32_t lingerMs = 0;
    uint32_t threadStacks = 0; // debug-init: threads whose signal stacks are looked at
    uint32_t tsdThreads = 0; // debug-init: threads that enter from a thread-specific-data destructor
    uint32_t round = 0; // debug-init: the destructor round they enter in (0: the first)
    uint32_t ownStackThreads = 0; // debug-init: threads with a signal stack of their own
    bool programHandlers = false; // debug-init: the program sets handlers of its own
    bool divide = false; // debug-init: divides by zero on this thread and a core thread at the end
    bool previousOneShot = false; // crash: a one-shot SIGSEGV handler of the program's before ours
    std::string steps; // alarm: the script
    std::string forkChild; // the child's part before the parent's fault
};

[[nodiscard]] bool ParseOptions(int argc, char** argv, bool wantKind, CrashOptions& options)
{
    int i = 0;
    if (wantKind) {
        if (argc < 1)
            return false;
        options.kind = argv[i++];
        if (options.kind == "throw") {
            if (argc < 2)
                return false;
            options.message = argv[i++];
        }
    }
    // Switches that take a number (hexadecimal or decimal) or a word, and
    // those that stand alone.
    const struct {
        const char* name;
        uint32_t CrashOptions::*field;
        int base;
    } numbers[] = {{"--clear", &CrashOptions::clear, 16}, {"--again", &CrashOptions::again, 16},
        {"--threads", &CrashOptions::threads, 10}, {"--report-limit", &CrashOptions::reportLimitMs, 10},
        {"--block-at", &CrashOptions::blockAt, 10}, {"--linger", &CrashOptions::lingerMs, 10},
        {"--thread-stacks", &CrashOptions::threadStacks, 10},
        {"--tsd-threads", &CrashOptions::tsdThreads, 10}, {"--round", &CrashOptions::round, 10},
        {"--own-stack-threads", &CrashOptions::ownStackThreads, 10}};
    const struct {
        const char* name;
        std::string CrashOptions::*field;
    } words[] = {{"--on", &CrashOptions::on}, {"--sink", &CrashOptions::sink},
        {"--steps", &CrashOptions::steps}, {"--fork-child", &CrashOptions::forkChild}};
    const struct {
        const char* name;
        bool CrashOptions::*field;
    } flags[] = {{"--shutdown", &CrashOptions::shutdown}, {"--stuck-callback", &CrashOptions::stuckCallback},
        {"--program-handlers", &CrashOptions::programHandlers}, {"--divide", &CrashOptions::divide},
        {"--previous-oneshot", &CrashOptions::previousOneShot}};
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        for (const auto& flag : flags) {
            if (word == flag.name)
                options.*flag.field = true;
        }
        if (i + 1 >= argc)
            continue; // anything else stays on the command line only
        for (const auto& number : numbers) {
            if (word == number.name)
                options.*number.field = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, number.base));
        }
        for (const auto& text : words) {
            if (word == text.name)
                options.*text.field = argv[++i];
        }
        if (word == "--again")
            options.twice = true;
        else if (word == "--machine-registry")
            platform::SetRegistryFilePath(platform::RegistryHive::LocalMachine, argv[++i]);
        else if (word == "--user-registry")
            platform::SetRegistryFilePath(platform::RegistryHive::CurrentUser, argv[++i]);
    }
    return true;
}

// A game clock that stops for good at its n-th reading: the log file reads
// it inside Write, holding its lock, so the thread stays there until a signal
// ends the process. Later readings (the crash report's lines) go on.
class BlockingClock : public CLogFile::Environment {
public:
    explicit BlockingClock(uint32_t blockAt) : m_blockAt(blockAt) { }
    double GameTime() override
    {
        if (++m_readings == m_blockAt) {
            static const char text[] = "blocked\n";
            [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, text, sizeof text - 1);
            for (;;)
                pause();
        }
        return CLogFile::Environment::GameTime();
    }

private:
    uint32_t m_blockAt;
    uint32_t m_readings = 0;
};

// Channel 0's sinks for log-loop, as the options ask.
void SetUpLoopSinks(const CrashOptions& options)
{
    if (options.sink == "logfile") {
        // The patch client's log: mode 4, 1 MiB, one backup.
        static BlockingClock s_clock(options.blockAt);
        std::error_code ignored;
        std::filesystem::create_directories(platform::GameAppDataDir(), ignored);
        CLogFile* file = new CLogFile(CoreString("coretool"), CoreString("patch"), CoreString(),
            CoreString(platform::GameAppDataDir().c_str()), CLogFile::kModeBackups, true, 0x100000, 1,
            &s_clock);
        LogRemoveChannel(0);
        LogAddSink(0, file);
        file->Release();
    } else if (options.sink == "default" && options.blockAt != 0) {
#if defined(ELD_TEST_HOOKS)
        static uint32_t s_blockAt = options.blockAt;
        static uint32_t s_writes = 0;
        CFileLogSink::SetWriteHook([] {
            if (++s_writes == s_blockAt) {
                static const char text[] = "blocked\n";
                [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, text, sizeof text - 1);
                for (;;)
                    pause();
            }
        });
#endif
    }
}

[[noreturn]] void LogForEver()
{
    std::printf("looping\n");
    std::fflush(stdout);
    for (uint32_t i = 0;; ++i)
        LogPrintf(3, 0, "line %u of a log that never ends", i);
}

// --- the program's own SIGALRM (the alarm kind) ---------------------------------

volatile sig_atomic_t g_alarmBy = 0; // the program handler that took the last alarm
volatile sig_atomic_t g_alarmInReport = 0; // C: the report callback sends one
volatile sig_atomic_t g_reportAlarmBy = 0;
volatile sig_atomic_t g_alarmHeldInReport = 0; // L: the report callback blocks SIGALRM and sends one

void ProgramAlarm1(int)
{
    g_alarmBy = 1;
}

void ProgramAlarm2(int, siginfo_t*, void*)
{
    g_alarmBy = 2;
}

void ProgramAlarm3(int)
{
    g_alarmBy = 3;
}

void PrintLine(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Steps 1, 2, 3, D and I.
void SetProgramAlarm(char step)
{
    if (step == '3') {
        signal(SIGALRM, &ProgramAlarm3);
        return;
    }
    struct sigaction action { };
    sigemptyset(&action.sa_mask);
    if (step == '1') {
        action.sa_handler = &ProgramAlarm1;
    } else if (step == '2') {
        action.sa_sigaction = &ProgramAlarm2;
        action.sa_flags = SA_SIGINFO;
    } else {
        action.sa_handler = step == 'I' ? SIG_IGN : SIG_DFL;
    }
    sigaction(SIGALRM, &action, nullptr);
}

std::string ProgramAlarmName()
{
    struct sigaction current { };
    if (sigaction(SIGALRM, nullptr, &current) != 0)
        return "unknown";
    if ((current.sa_flags & SA_SIGINFO) != 0)
        return current.sa_sigaction == &ProgramAlarm2 ? "2" : "other";
    if (current.sa_handler == SIG_DFL)
        return "default";
    if (current.sa_handler == SIG_IGN)
        return "ignore";
    if (current.sa_handler == &ProgramAlarm1)
        return "1";
    return current.sa_handler == &ProgramAlarm3 ? "3" : "other";
}

// Waits for a handler to take the alarm once it has been sent (the interval
// timer has run out): 50 ms at most after that, 2 s in all; 0: none did (it
// was ignored).
int AwaitAlarm()
{
    int sinceSent = 0;
    for (int waited = 0; waited < 2000 && sinceSent < 50 && g_alarmBy == 0; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        itimerval left{};
        if (getitimer(ITIMER_REAL, &left) == 0 && left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0)
            ++sinceSent;
    }
    return g_alarmBy;
}

std::string AlarmText(int by)
{
    return by != 0 ? std::to_string(by) : "none";
}

class ContinuedFaultThread : public CThread {
public:
    ContinuedFaultThread() : CThread(0) { }
    uint32_t Run() override
    {
        (void)CrashFloatDivide();
        return 0;
    }
    void OnStopRequested() override { }
};

void RunAlarmSteps(const std::string& steps)
{
    // C's callback: the program's own SIGALRM arrives while the report runs.
    static ReportCallback s_alarmInReport;
    s_alarmInReport.function = [](DbgReportGenerator&, ReportDecision&) {
        if (g_alarmHeldInReport != 0) {
            // The program's alarm waits while the report runs.
            sigset_t alarm;
            sigemptyset(&alarm);
            sigaddset(&alarm, SIGALRM);
            pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
            g_alarmBy = 0;
            kill(getpid(), SIGALRM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        if (g_alarmInReport == 0)
            return;
        g_alarmBy = 0;
        kill(getpid(), SIGALRM);
        g_reportAlarmBy = AwaitAlarm();
    };
    AddReportCallback(&s_alarmInReport);
    for (const char step : steps) {
        switch (step) {
        case 'F': (void)CrashFloatDivide(); break;
        case 'T': {
            ContinuedFaultThread thread;
            if (!thread.Start() || !thread.Join())
                PrintLine("no thread");
            break;
        }
        case 'C':
            g_alarmInReport = 1;
            (void)CrashFloatDivide();
            g_alarmInReport = 0;
            PrintLine("report alarm " + AlarmText(g_reportAlarmBy));
            break;
        case 'L':
            g_alarmHeldInReport = 1;
            (void)CrashFloatDivide();
            g_alarmHeldInReport = 0;
            PrintLine("late alarm " + AlarmText(AwaitAlarm()));
            break;
        case 'Q': PrintLine("action " + ProgramAlarmName()); break;
        case 'A': {
            g_alarmBy = 0;
            itimerval once{};
            once.it_value.tv_usec = 20000;
            setitimer(ITIMER_REAL, &once, nullptr);
            PrintLine("alarm " + AlarmText(AwaitAlarm()));
            break;
        }
        default: SetProgramAlarm(step); break;
        }
    }
}

// --- a forked child before the fault (--fork-child) ------------------------------

void ForkChild(const std::string& mode)
{
    // The log is open before the fork, so that the child's report and the
    // parent's follow each other in it.
    LogPrintf(1, 0, "forking\n");
    std::fflush(stdout); // nothing printed so far is printed twice
    std::fflush(stderr);
    int ready[2];
    if (pipe(ready) != 0) {
        PrintLine("no pipe");
        return;
    }
    const pid_t child = fork();
    if (child < 0) {
        PrintLine("no child");
        return;
    }
    if (child == 0) {
        close(ready[0]);
        if (mode == "exit")
            std::exit(0);
        if (mode == "stuck" || mode == "killed") {
            // The child's report never ends; "killed" tells the parent it is
            // there, holding its report semaphore.
            static int s_readyFd = -1;
            s_readyFd = mode == "killed" ? ready[1] : -1;
            static ReportCallback s_stuck;
            s_stuck.function = [](DbgReportGenerator&, ReportDecision&) {
                if (s_readyFd >= 0) {
                    const char here = 'r';
                    [[maybe_unused]] const ssize_t n = write(s_readyFd, &here, 1);
                }
                for (;;)
                    pause();
            };
            AddReportCallback(&s_stuck);
            if (mode == "stuck")
                Debug::SetReportTimeLimit(1000);
        }
        CrashNullRead();
        _exit(0);
    }
    close(ready[1]);
    if (mode == "killed") {
        char here = 0;
        if (read(ready[0], &here, 1) == 1)
            kill(child, SIGKILL);
    }
    close(ready[0]);
    int status = 0;
    waitpid(child, &status, 0);
    PrintLine(WIFSIGNALED(status) ? "child killed by " + std::to_string(WTERMSIG(status))
                                  : "child exited " + std::to_string(WEXITSTATUS(status)));
    const bool named = access(ReportSemaphore::FileFor(getpid()).c_str(), F_OK) == 0;
    PrintLine(std::string("parent name ") + (named ? "kept" : "gone"));
    // A killed child leaves its own name behind.
    sem_unlink(ReportSemaphore::NameFor(child).c_str());
}

// Runs one fault; returns what the program prints when it goes on.
std::string Fault(const CrashOptions& options)
{
    const std::string& kind = options.kind;
    char text[64];
    if (kind == "null-read")
        return std::to_string(CrashNullRead());
    if (kind == "null-write")
        return std::to_string(CrashNullWrite());
    if (kind == "intdiv")
        return std::to_string(CrashIntDivide());
    if (kind == "divide-forms")
        return RunDivideForms(false);
    if (kind == "divide-forms-many") {
        // Many faults in one run: the kernel now and then saves the x87
        // unit's pointers cut to 32 bits. CORELIB_DIVIDE_REPEATS for more.
        const char* repeats = std::getenv("CORELIB_DIVIDE_REPEATS");
        const int n = repeats ? std::atoi(repeats) : 0;
        return RunDivideForms(false, n > 0 ? n : 40);
    }
    if (kind == "divide-forms-masked") {
        static ReportCallback s_continue;
        s_continue.function = [](DbgReportGenerator&, ReportDecision& decision) {
            decision.action = kActionContinue;
        };
        AddReportCallback(&s_continue);
        return RunDivideForms(true);
    }
    if (kind == "fpdiv") {
        const double first = CrashFloatDivide();
        const double second = CrashFloatDivide();
        std::snprintf(text, sizeof text, "%g %g", first, second);
        return text;
    }
    if (kind == "stack-overflow")
        return std::to_string(CrashStackOverflow(0));
    if (kind == "throw")
        CrashThrow(options.message.c_str());
    if (kind == "pure")
        return std::to_string(CrashPure());
    if (kind == "abort")
        std::abort();
    if (kind == "oom") {
        ReportOutOfMemory(0x7FFFFFFF);
        return "continued";
    }
    if (kind == "invalid-parameter")
        InvalidParameterHandler();
    if (kind == "breakpoint")
        __asm__ volatile("int3");
    if (kind == "cleaner-fault") {
        static FaultingCleaner cleaner;
        return std::to_string(CrashNullRead());
    }
    if (kind == "debug-request")
        return RequestDebugger() ? "requested" : "not requested";
    if (kind == "break-option") {
        const char* const words[] = {"-app", "break"};
        BreakOptions parser;
        return parser.ParseA(2, words, false) ? "parsed" : "not parsed";
    }
    if (kind == "double-free") {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            CrashNullRead();
        }).detach();
        CrashDoubleFree();
        return "freed twice";
    }
    if (kind == "log-loop") {
        SetUpLoopSinks(options);
        LogForEver();
    }
    if (kind == "alarm") {
        RunAlarmSteps(options.steps);
        return "done";
    }
    return "unknown kind";
}

class FaultThread : public CThread {
public:
    FaultThread(const CrashOptions& options, std::atomic<uint32_t>& ready, uint32_t count)
        : CThread(0), m_options(options), m_ready(ready), m_count(count)
    {
    }
    uint32_t Run() override
    {
        // All threads fault at once.
        m_ready.fetch_add(1);
        while (m_ready.load() < m_count) { }
        result = Fault(m_options);
        return 0;
    }
    void OnStopRequested() override { }

    std::string result;

private:
    const CrashOptions& m_options;
    std::atomic<uint32_t>& m_ready;
    uint32_t m_count;
};

// The fault of one thread: it enters the core library (allocates) first, as
// any thread that runs core code does.
struct ThreadFault {
    const CrashOptions* options;
    std::string result;
};

void* RunThreadFault(void* arg)
{
    auto* fault = static_cast<ThreadFault*>(arg);
    const CoreString entered("entered the core library");
    fault->result = Fault(*fault->options);
    return nullptr;
}

// Runs the fault on one std::thread or raw pthread.
std::string FaultOnThread(const CrashOptions& options)
{
    ThreadFault fault{&options, {}};
    if (options.on == "std") {
        std::thread(RunThreadFault, &fault).join();
        return fault.result;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunThreadFault, &fault) != 0)
        return "no thread";
    pthread_join(thread, nullptr);
    return fault.result;
}

// Threads that were not started by the core library enter it; each notes its
// signal stack, all end, and the stacks must be gone with them. The threads
// wait for each other before they end, so that no thread's stack can be mapped
// where an earlier one's was given back and pass for one never freed.
void PrintThreadStacks(uint32_t count)
{
    std::vector<void*> stacks(count, nullptr);
    std::latch allNoted(count);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < count; ++i) {
        threads.emplace_back([&stacks, &allNoted, i] {
            {
                const CoreString entered("entered the core library");
                stack_t current{};
                if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
                    current.ss_size >= 1024 * 1024)
                    stacks[i] = current.ss_sp;
            }
            allNoted.arrive_and_wait();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const long page = sysconf(_SC_PAGESIZE);
    uint32_t with = 0;
    uint32_t freed = 0;
    for (void* stack : stacks) {
        if (!stack)
            continue;
        ++with;
        unsigned char resident = 0;
        // mincore fails with ENOMEM for a page that is not mapped.
        if (mincore(stack, static_cast<size_t>(page), &resident) != 0 && errno == ENOMEM)
            ++freed;
    }
    std::printf("thread-stacks with=%u freed=%u\n", with, freed);
}

// Threads whose first call into the core library comes from a
// thread-specific-data destructor (which runs after the thread's C++
// thread_local destructors): whatever it gives them must go with them.
pthread_key_t g_enterKey;
std::atomic<uint32_t> g_enteredWithStack{0};

// The key's value is the number of destructor rounds still to go before the
// thread enters the core library (1: this one).
void EnterFromDestructor(void* roundsToGo)
{
    const auto rounds = reinterpret_cast<uintptr_t>(roundsToGo);
    if (rounds > 1) {
        // Set again: the system calls this once more in its next round.
        pthread_setspecific(g_enterKey, reinterpret_cast<void*>(rounds - 1));
        return;
    }
    const CoreString entered("entered the core library from a thread-specific-data destructor");
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= 1024 * 1024)
        g_enteredWithStack.fetch_add(1);
}

void* SetEnterKey(void* round)
{
    pthread_setspecific(g_enterKey, round);
    return nullptr;
}

// A thread that enters the core library in the given destructor round, or
// at once (round 0).
[[nodiscard]] bool RunEnteringThread(uint32_t round)
{
    pthread_t thread;
    const auto entering = [](void*) -> void* {
        const CoreString entered("entered the core library");
        return nullptr;
    };
    if (pthread_create(&thread, nullptr, round == 0 ? +entering : &SetEnterKey,
            reinterpret_cast<void*>(uintptr_t{round})) != 0)
        return false;
    pthread_join(thread, nullptr);
    return true;
}

// The lines of /proc/self/maps, read without allocating.
long CountMappings()
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long lines = 0;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        lines += std::count(buffer, buffer + n, '\n');
    close(fd);
    return lines;
}

void PrintTsdThreads(uint32_t count, uint32_t round)
{
    if (pthread_key_create(&g_enterKey, &EnterFromDestructor) != 0) {
        PrintLine("no key");
        return;
    }
    // One thread first: the thread stack it leaves in the system's cache is
    // the one the others use.
    if (!RunEnteringThread(round)) {
        PrintLine("no thread");
        return;
    }
    g_enteredWithStack.store(0);
    const long before = CountMappings();
    for (uint32_t i = 0; i < count; ++i) {
        if (!RunEnteringThread(round)) {
            PrintLine("no thread");
            return;
        }
    }
    // And one that enters the core library as threads usually do.
    if (!RunEnteringThread(0)) {
        PrintLine("no thread");
        return;
    }
    const long after = CountMappings();
    std::printf("tsd-threads with=%u new-mappings=%ld\n", g_enteredWithStack.load(), after - before);
}

// Threads with a small alternate signal stack of their own (64 KiB from the
// heap) enter the core library, which gives them a larger one, and end. The
// owner frees its stack from a C++ thread_local destructor, which runs
// before every thread-specific-data destructor, switching it off only while
// it is still current (it is not: the core library's is). A
// thread-specific-data destructor that runs after the crash handler's (its
// key is made later, and it runs once more in the next round) looks at the
// thread's signal stack, takes the freed block's size from the heap again,
// fills it and takes a signal on the signal stack, and checks the fill.
constexpr size_t kOwnStackSize = 64 * 1024;
pthread_key_t g_lookKey;
std::atomic<uint32_t> g_ownStackReinstalled{0};
std::atomic<uint32_t> g_ownStackOverwritten{0};
thread_local void* t_freedOwnStack = nullptr;

struct OwnSignalStack {
    void* block = nullptr;
    ~OwnSignalStack()
    {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
            current.ss_sp == block) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        std::free(block);
        t_freedOwnStack = block;
    }
};
thread_local OwnSignalStack t_ownSignalStack;

void OnStackSignal(int)
{
    volatile char scribble[2048];
    for (size_t i = 0; i < sizeof scribble; ++i)
        scribble[i] = static_cast<char>(i);
}

void LookAtOwnStack(void* round)
{
    if (round == &g_lookKey) {
        // Once more in the next round: the crash handler's destructor has run.
        pthread_setspecific(g_lookKey, &g_ownStackReinstalled);
        return;
    }
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_sp == t_freedOwnStack)
        g_ownStackReinstalled.fetch_add(1);
    auto* again = static_cast<unsigned char*>(std::malloc(kOwnStackSize));
    if (!again)
        return;
    std::memset(again, 0xA5, kOwnStackSize);
    raise(SIGUSR1);
    for (size_t i = 0; i < kOwnStackSize; ++i) {
        if (again[i] != 0xA5) {
            g_ownStackOverwritten.fetch_add(1);
            break;
        }
    }
    std::free(again);
}

void* RunWithOwnStack(void*)
{
    t_ownSignalStack.block = std::malloc(kOwnStackSize);
    stack_t stack{};
    stack.ss_sp = t_ownSignalStack.block;
    stack.ss_size = kOwnStackSize;
    if (!stack.ss_sp || sigaltstack(&stack, nullptr) != 0)
        return nullptr;
    {
        const CoreString entered("entered the core library");
    }
    pthread_setspecific(g_lookKey, &g_lookKey);
    return nullptr;
}

void PrintOwnStackThreads(uint32_t count)
{
    struct sigaction onStack { };
    onStack.sa_handler = &OnStackSignal;
    onStack.sa_flags = SA_ONSTACK;
    sigemptyset(&onStack.sa_mask);
    if (pthread_key_create(&g_lookKey, &LookAtOwnStack) != 0 || sigaction(SIGUSR1, &onStack, nullptr) != 0) {
        PrintLine("no key");
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, &RunWithOwnStack, nullptr) != 0) {
            PrintLine("no thread");
            return;
        }
        pthread_join(thread, nullptr);
    }
    std::printf("own-stack-threads reinstalled=%u overwritten=%u\n", g_ownStackReinstalled.load(),
        g_ownStackOverwritten.load());
}

// A program that sets handlers of its own after the crash handler's
// (--program-handlers): its SIGSEGV handler and its terminate handler.
void ProgramSegv(int)
{
}
void ProgramTerminate()
{
    std::abort();
}

void SetProgramHandlers()
{
    struct sigaction action { };
    action.sa_handler = &ProgramSegv;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    std::set_terminate(&ProgramTerminate);
}

void PrintProgramHandlers()
{
    struct sigaction current { };
    const bool segv = sigaction(SIGSEGV, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == &ProgramSegv;
    std::printf("program-handlers SIGSEGV=%s terminate=%s\n", segv ? "kept" : "lost",
        std::get_terminate() == &ProgramTerminate ? "kept" : "lost");
}

// A SIGSEGV handler the program set before the crash handler's
// (--previous-oneshot): one-shot, with SIGUSR1 in its mask. It says whether
// it ran with its mask (SIGUSR1 and SIGSEGV blocked) and returns; the fault
// then repeats, now with the default action.
std::atomic<int> g_previousCalls{0};

void PreviousOneShot(int, siginfo_t*, void*)
{
    const int call = g_previousCalls.fetch_add(1) + 1;
    sigset_t inside;
    pthread_sigmask(SIG_BLOCK, nullptr, &inside);
    const bool masked = sigismember(&inside, SIGUSR1) == 1 && sigismember(&inside, SIGSEGV) == 1;
    char line[64];
    const int n =
        std::snprintf(line, sizeof line, "previous handler %d masked %s\n", call, masked ? "yes" : "no");
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, static_cast<size_t>(n));
    if (call > 3)
        _exit(9); // called again and again: the fault never reaches the default action
}

void SetPreviousOneShot()
{
    struct sigaction oneShot { };
    oneShot.sa_sigaction = &PreviousOneShot;
    oneShot.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&oneShot.sa_mask);
    sigaddset(&oneShot.sa_mask, SIGUSR1);
    sigaction(SIGSEGV, &oneShot, nullptr);
}

// Divides by zero on this thread and on a new core thread (--divide) and
// prints what each got: "divide initialising=<result> core-thread=<result>".
class DividingThread : public CThread {
public:
    DividingThread() : CThread(0) { }
    uint32_t Run() override
    {
        result = CrashFloatDivide();
        return 0;
    }
    void OnStopRequested() override { }
    double result = 0;
};

void PrintDivisions()
{
    const double here = CrashFloatDivide();
    DividingThread thread;
    if (!thread.Start() || !thread.Join()) {
        PrintLine("no thread");
        return;
    }
    std::printf("divide initialising=%g core-thread=%g\n", here, thread.result);
}

} // namespace

int RunCrash(int argc, char** argv)
{
    CrashOptions options;
    if (!ParseOptions(argc, argv, true, options)) {
        std::fputs("usage: coretool crash <kind> [--clear <hex bits>] [--threads <n>] [...]\n", stderr);
        return 2;
    }
    if (options.previousOneShot)
        SetPreviousOneShot();
    Debug::Initialize("coretool", "", Debug::kFlagFullPathLog | options.clear);
    if (options.reportLimitMs != 0)
        Debug::SetReportTimeLimit(options.reportLimitMs);
    if (options.stuckCallback) {
        // A report that never ends: its callback waits for ever.
        static ReportCallback s_stuck;
        s_stuck.function = [](DbgReportGenerator&, ReportDecision&) {
            for (;;)
                pause();
        };
        AddReportCallback(&s_stuck);
    }
    if (!options.forkChild.empty())
        ForkChild(options.forkChild);
    if (!options.on.empty()) {
        std::printf("%s\n", FaultOnThread(options).c_str());
    } else if (options.threads == 0) {
        std::printf("%s\n", Fault(options).c_str());
    } else {
        std::atomic<uint32_t> ready{0};
        std::vector<std::unique_ptr<FaultThread>> threads;
        for (uint32_t i = 0; i < options.threads; ++i)
            threads.push_back(std::make_unique<FaultThread>(options, ready, options.threads));
        for (auto& thread : threads) {
            // The started threads wait for all the others, so there is no
            // going on without one of them.
            if (!thread->Start()) {
                std::fputs("coretool: a fault thread could not be started\n", stderr);
                std::_Exit(3);
            }
        }
        for (auto& thread : threads) {
            // False only for a thread joining itself.
            (void)thread->Join();
            std::printf("%s\n", thread->result.c_str());
        }
    }
    if (options.lingerMs != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.lingerMs));
    std::printf("survived\n");
    return 0;
}

int RunDebugInit(int argc, char** argv)
{
    CrashOptions options;
    // Without a fault kind every word is optional, so this always succeeds.
    (void)ParseOptions(argc, argv, false, options);
    const bool first = Debug::Initialize("coretool", "", Debug::kFlagFullPathLog | options.clear);
    const bool second = options.twice ? Debug::Initialize("coretool", "", options.again) : true;
    if (options.programHandlers)
        SetProgramHandlers();
    if (options.shutdown)
        Debug::Shutdown();
    std::printf("initialized=%d,%d\nflags=%08x\n", first ? 1 : 0, second ? 1 : 0, Debug::Flags());
    const struct {
        const char* name;
        int signal;
    } signals[] = {{"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"SIGILL", SIGILL}, {"SIGFPE", SIGFPE},
        {"SIGTRAP", SIGTRAP}, {"SIGABRT", SIGABRT}};
    for (const auto& s : signals)
        std::printf("%s=%d\n", s.name, Debug::IsHandlerInstalled(s.signal) ? 1 : 0);
    std::printf("reserve=%zu\nsymbols=%d\n", Debug::EmergencyReserveSize(), IsSymbolLibraryLoaded() ? 1 : 0);
    if (options.threadStacks != 0)
        PrintThreadStacks(options.threadStacks);
    if (options.tsdThreads != 0)
        PrintTsdThreads(options.tsdThreads, options.round != 0 ? options.round : 1);
    if (options.ownStackThreads != 0)
        PrintOwnStackThreads(options.ownStackThreads);
    if (options.programHandlers)
        PrintProgramHandlers();
    if (options.divide)
        PrintDivisions();
    return 0;
}
