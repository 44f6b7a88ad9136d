// The crash handler in real processes: each test runs `coretool crash <kind>`
// (or `coretool debug-init`) in a temporary folder of its own, with its home,
// log and runtime folders and both registry files there, and checks how the
// process ended, what it printed and the report in its log.

#include "TestFolders.h"
#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using corelib_test::ReadFileText;
using corelib_test::TempFolder;
using corelib_test::WriteFileText;

// A run that has not ended by then hangs: it is killed and the test fails.
constexpr auto kRunDeadline = std::chrono::seconds(60);
// The same for the runs that test the end of a crash that could hang: a few
// times their report time limit (kShortReportLimit), and far less than a hang.
// The limit leaves a report on a loaded machine room to finish.
constexpr auto kHangDeadline = std::chrono::seconds(10);
constexpr auto kSignalledDeadline = std::chrono::seconds(10);
constexpr const char* kShortReportLimit = "1000";
constexpr const char* kWatchdogText = "The crash report did not finish in time; the process ends.\n";

// How often what occurs in text.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct CrashResult {
    int status = -1;
    pid_t pid = -1;
    bool timedOut = false;
    std::string output; // standard output
    std::string errors; // standard error
    std::string log; // the default log ("" when none was written)

    bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool Killed(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
    size_t Count(const std::string& text) const { return CountOf(log, text); }
};

std::string Describe(const CrashResult& r)
{
    std::string text = "status " + std::to_string(r.status);
    if (WIFSIGNALED(r.status))
        text += " (signal " + std::to_string(WTERMSIG(r.status)) + ")";
    else if (WIFEXITED(r.status))
        text += " (exit " + std::to_string(WEXITSTATUS(r.status)) + ")";
    return text + "\noutput:\n" + r.output + "\nerrors:\n" + r.errors + "\nlog:\n" + r.log;
}

class CrashProcess : public testing::Test {
protected:
    // The machine-wide registry file of the run (owner-only, so believed).
    void SetMachineRegistry(const std::string& text)
    {
        WriteFileText(m_folder / "machine.ini", text);
        chmod((m_folder / "machine.ini").c_str(), 0644);
    }

    CrashResult Run(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {},
        std::chrono::seconds deadline = kRunDeadline)
    {
        return RunIn(m_folder, std::move(args), extraEnv, deadline);
    }

    // The same in a folder of its own (runs side by side each have one).
    // asNobody: run by the user nobody when the test runs as root (the folder
    // is handed to it), for limits root is not held to.
    // The default log of runs in folder: what it holds now, and what a run
    // added to it (the log keeps an earlier run's lines; the run's own follow).
    static std::string DefaultLog(const std::filesystem::path& folder)
    {
        return ReadFileText((folder / "data" / "Eldavorn" / "coretool.log").string()).value_or("");
    }
    static std::string AddedSince(const std::filesystem::path& folder, size_t before)
    {
        const std::string log = DefaultLog(folder);
        return log.size() >= before ? log.substr(before) : log;
    }

    CrashResult RunIn(const std::filesystem::path& folder, std::vector<std::string> args,
        const std::vector<std::string>& extraEnv, std::chrono::seconds deadline, bool asNobody = false)
    {
        const size_t before = DefaultLog(folder).size();
        testsupport::ProcessSetup setup;
        Prepare(folder, args, extraEnv, setup);
        if (asNobody && geteuid() == 0) {
            constexpr uid_t kNobody = 65534;
            constexpr gid_t kNogroup = 65534;
            chmod(m_folder.c_str(), 0711);
            std::filesystem::create_directories(folder);
            EXPECT_EQ(lchown(folder.c_str(), kNobody, kNogroup), 0);
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
                EXPECT_EQ(lchown(entry.path().c_str(), kNobody, kNogroup), 0) << entry.path();
            args.insert(
                args.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        }
        setup.collectErrors = true;
        const testsupport::ProcessResult run = testsupport::RunProcess(args, setup, {}, deadline);
        CrashResult result;
        result.pid = run.pid;
        result.status = run.waitStatus;
        result.timedOut = run.timedOut;
        result.output = run.output;
        result.errors = run.errors;
        result.log = AddedSince(folder, before);
        return result;
    }

    // Starts coretool, waits until ready(child) says it is where the test
    // wants it, sends it the signal, and collects how it ended (its log: the
    // default log). A run that does not end within the deadline (counted from
    // the start) is killed and marked timed out.
    CrashResult RunSignalled(std::vector<std::string> args,
        const std::function<bool(testsupport::ChildProcess&)>& ready, int signal,
        const std::function<void()>& afterSignal = {})
    {
        const size_t before = DefaultLog(m_folder).size();
        testsupport::ProcessSetup setup;
        Prepare(m_folder, args, {}, setup);
        setup.killWhenDestroyed = true;
        testsupport::ChildProcess child(args, setup);
        CrashResult result;
        result.pid = child.Pid();
        if (!child.Started()) {
            ADD_FAILURE() << "coretool did not start";
            return result;
        }
        // Kills a child that hangs, so that no read or wait below hangs too.
        std::mutex lock;
        std::condition_variable over;
        bool done = false;
        std::atomic<bool> killed{false};
        std::thread guard([&] {
            std::unique_lock hold(lock);
            if (!over.wait_for(hold, kSignalledDeadline, [&] { return done; })) {
                killed = true;
                kill(result.pid, SIGKILL);
            }
        });
        if (ready(child))
            EXPECT_EQ(kill(result.pid, signal), 0);
        else
            ADD_FAILURE() << "coretool never got ready";
        if (afterSignal)
            afterSignal();
        result.output = child.Finish();
        result.status = child.WaitStatus();
        {
            std::lock_guard hold(lock);
            done = true;
        }
        over.notify_all();
        guard.join();
        result.timedOut = killed;
        result.log = AddedSince(m_folder, before);
        return result;
    }

    // The arguments and environment of a coretool run in a folder.
    void Prepare(const std::filesystem::path& folder, std::vector<std::string>& args,
        const std::vector<std::string>& extraEnv, testsupport::ProcessSetup& setup)
    {
        args.insert(args.begin(), CORETOOL_PATH);
        if (args.size() > 1 && (args[1] == "crash" || args[1] == "debug-init")) {
            args.push_back("--machine-registry");
            args.push_back(folder / "machine.ini");
            args.push_back("--user-registry");
            args.push_back(folder / "user.ini");
        }
        std::vector<std::string> env;
        std::string asan = "ASAN_OPTIONS=";
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "ASAN_OPTIONS")
                asan = entry + ":";
            else if (name != "HOME" && name.rfind("XDG_", 0) != 0 && name != "CORVANE_DEBUG_BREAK")
                env.push_back(entry);
        }
        // The sanitizer leaves these signals to the crash handler under test.
        env.push_back(asan + "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0");
        env.push_back("HOME=" + (folder / "home").string());
        env.push_back("XDG_DATA_HOME=" + (folder / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
        env.push_back("XDG_RUNTIME_DIR=" + (folder / "runtime").string());
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::filesystem::create_directories(folder / "runtime");
        std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
        setup.environment = std::move(env);
    }

    TempFolder m_temp; // before m_folder, which is made from it
    std::filesystem::path m_folder = m_temp.Path();
};

// The report frames of a log, in order: "S" for a start, "E" for an end.
std::string Frames(const std::string& log)
{
    std::string frames;
    const std::regex frame("----CRASH REPORT (START|END)----");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), frame); it != std::sregex_iterator(); ++it)
        frames += (*it)[1] == "START" ? "S" : "E";
    return frames;
}

// Runs run(i) for every i below count, `width` at a time: runs of real
// processes side by side, so that only the slowest waits.
void SideBySide(size_t count, int width, const std::function<void(size_t)>& run)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> runners;
    for (int i = 0; i < width; ++i) {
        runners.emplace_back([&] {
            for (size_t at = next++; at < count; at = next++)
                run(at);
        });
    }
    for (std::thread& runner : runners)
        runner.join();
}

// Whether a table row's run can be judged: not when the host refused to run
// here (said), nor when it never ended (a failure).
bool Judgeable(const std::string& name, const CrashResult& r)
{
    if (r.output.find("refused") != std::string::npos) {
        std::cout << name << "not run here: " << r.output;
        return false;
    }
    if (r.timedOut) {
        ADD_FAILURE() << name << "never ended\n" << Describe(r);
        return false;
    }
    return true;
}

TEST_F(CrashProcess, NullReadReportsAndDiesBySegv)
{
    const CrashResult r = Run({"crash", "null-read"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(r.Killed(SIGSEGV)) << Describe(r);
    EXPECT_EQ(Frames(r.log), "SE") << Describe(r);
    const size_t start = r.log.find("----CRASH REPORT START----\n");
    const size_t title =
        r.log.find("Program fault: ACCESS_VIOLATION (0xc0000005) trying to read from 0x00000000\n");
    const size_t version = r.log.find("Version Report generated by CoreVersion");
    const size_t end = r.log.find("----CRASH REPORT END----\n");
    EXPECT_LT(start, title);
    EXPECT_LT(title, version);
    EXPECT_LT(version, end);
    EXPECT_NE(r.log.find("Detailed report:\n\nCurrent local time: "), std::string::npos);
    EXPECT_NE(r.log.find("  InternalName : coretool\n"), std::string::npos);
    // The stack section is off unless the creator turns it on.
    EXPECT_EQ(r.log.find("C++ Stack Trace"), std::string::npos);
    // The process removed its report semaphore before it died.
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem.Corvane_Debug_PID:" + std::to_string(r.pid)));
}

TEST_F(CrashProcess, FaultKindsAreNamedAndEndAsTheyShould)
{
    const struct {
        std::vector<std::string> args;
        int signal; // 0: ends by exit
        int exitCode;
        const char* title;
    } cases[] = {
        {{"crash", "null-write"}, SIGSEGV, 0,
            "Program fault: ACCESS_VIOLATION (0xc0000005) trying to write to 0x00000000\n"},
        {{"crash", "stack-overflow"}, SIGSEGV, 0, "Program fault: STACK_OVERFLOW (0xc00000fd)\n"},
        {{"crash", "intdiv"}, SIGFPE, 0, "Program fault: INT_DIVIDE_BY_ZERO (0xc0000094)\n"},
        {{"crash", "throw", "boom"}, SIGABRT, 0, "Program fault: C++ EH Exception - boom (0xe06d7363)\n"},
        {{"crash", "abort"}, SIGABRT, 0, "Program fault: Unexpected Exit (0x00ec1700)\n"},
        {{"crash", "pure"}, 0, 3, "Program fault: Pure virtual function call (0x00ffffff)\n"},
        {{"crash", "invalid-parameter"}, 0, 3, "Program fault: Invalid Parameter (0x00fffffd)\n"},
        {{"crash", "oom"}, 0, 3, "(0xc0000017)\n"},
    };
    for (const auto& c : cases) {
        const CrashResult r = Run(c.args);
        const std::string name = c.args[1];
        ASSERT_FALSE(r.timedOut) << name;
        EXPECT_TRUE(c.signal != 0 ? r.Killed(c.signal) : r.Exited(c.exitCode)) << name << ": " << Describe(r);
        EXPECT_EQ(Frames(r.log), "SE") << name << ": " << Describe(r);
        EXPECT_NE(r.log.find(c.title), std::string::npos) << name << ": " << Describe(r);
        EXPECT_EQ(r.output.find("survived"), std::string::npos) << name;
    }
}

TEST_F(CrashProcess, FloatDivideByZeroContinuesAndTrapsAgain)
{
    const CrashResult r = Run({"crash", "fpdiv"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(r.Exited(0)) << Describe(r);
    // Each division reports, then runs with the exception masked for one
    // instruction (giving inf), and the next one traps again.
    EXPECT_EQ(r.output, "inf inf\nsurvived\n");
    EXPECT_EQ(Frames(r.log), "SESE") << Describe(r);
    EXPECT_EQ(r.Count("Program fault: FLT_DIVIDE_BY_ZERO (0xc000008e)\n"), 2u);
    // The copy that made the report semaphore removed it at exit.
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem.Corvane_Debug_PID:" + std::to_string(r.pid)));
}

// Going on past a divide by zero runs the dividing instruction once more
// out of line, with the trap masked, and needs no signal of the program's
// (a step under the trap flag needed SIGTRAP). Every instruction form that
// raises the trap (SSE, VEX, EVEX, x87; register, base, index and
// RIP-relative operands) gives what it gives with the trap masked (an x87
// division gave 0, not inf), keeps the flags and registers it does not
// write, and leaves the trap unmasked again, or masked in both units for
// an action that leaves it masked. One report per form and trapped run.
// The x87 forms include a divisor whose memory changes before the next x87
// instruction (it gave 0.5), and many faults in one run (the kernel now and
// then saves the x87 unit's pointers cut to 32 bits; reading the instruction
// there killed the process by SIGSEGV). A flag a masked division left, which
// the program unmasks again ("stale" forms), is no fault of what just ran:
// it is not reported and the trap stays unmasked (dividing again gave NaN;
// with another x87 instruction after the division it was reported and the
// trap masked on the thread for good).
TEST_F(CrashProcess, EveryDividingInstructionGoesOnWithTheResultItWouldHaveWithoutTheTrap)
{
    for (const std::string kind : {"divide-forms", "divide-forms-masked", "divide-forms-many"}) {
        // The full sweep: CORELIB_DIVIDE_REPEATS (the run reads it too).
        const char* knob = std::getenv("CORELIB_DIVIDE_REPEATS");
        const size_t many = knob && std::atoi(knob) > 0 ? static_cast<size_t>(std::atoi(knob)) : 40;
        const size_t repeats = kind == "divide-forms-many" ? many : 1;
        const CrashResult r = Run({"crash", kind});
        ASSERT_FALSE(r.timedOut) << kind;
        EXPECT_TRUE(r.Exited(0)) << kind << ": " << Describe(r);
        size_t forms = 0;
        size_t run = 0;
        size_t stale = 0;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line == "survived")
                continue;
            ++forms;
            const std::string outcome = line.substr(line.find(' ') + 1);
            EXPECT_TRUE(outcome == "ok" || outcome == "skipped") << kind << ": " << line;
            run += outcome == "ok" ? 1 : 0;
            stale += outcome == "ok" && line.find("-stale-") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(forms, 34u) << kind << ": " << Describe(r);
        EXPECT_GE(run, 26u) << kind << ": every CPU here has the SSE and x87 forms";
        EXPECT_EQ(stale, 3u) << kind;
        EXPECT_EQ(r.Count("Program fault: FLT_DIVIDE_BY_ZERO (0xc000008e)\n"), (run - stale) * repeats)
            << kind;
        EXPECT_NE(r.output.find("survived\n"), std::string::npos) << kind;
    }
}

TEST_F(CrashProcess, StackTraceNamesTheCrashingFunction)
{
    const CrashResult r = Run({"crash", "null-read", "--clear", "1000"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(r.Killed(SIGSEGV)) << Describe(r);
    const size_t section = r.log.find("\n\nC++ Stack Trace:\nCommand Line: ");
    ASSERT_NE(section, std::string::npos) << Describe(r);
    EXPECT_GT(section, r.log.find("Version Report generated by")) << "the version section comes first";
    EXPECT_TRUE(std::regex_search(r.log, std::regex("Thread ID: 0x[0-9A-F]{8}\n")));
    // The first frame is the faulting function, at the faulting instruction.
    std::smatch frame;
    ASSERT_TRUE(std::regex_search(r.log, frame,
        std::regex("Thread ID: 0x[0-9A-F]{8}\n0x([0-9A-F]{16}) coretool: CrashNullRead\\(\\) \\+ \\d+ bytes "
                   "\\(params: 00000000, 00000000, 00000000, 00000000\\)\n")))
        << Describe(r);
    EXPECT_NE(r.log.find("  rip: 0x" + frame[1].str() + "\n"), std::string::npos) << Describe(r);
    EXPECT_NE(r.log.find("coretool: RunCrash(int, char**) + "), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.log,
        std::regex(
            "\nCPU register values:\n  rip: 0x[0-9A-F]{16}\n  rsp: 0x[0-9A-F]{16}\n  rbp: .*\n  rdi: .*\n"
            "  rsi: .*\n  rbx: .*\n  rdx: .*\n  rcx: .*\n  rax: 0x[0-9A-F]{16}\n\nRaw stack\n")));
    // Ten rows of four words; the row at the stack pointer is marked.
    const std::regex row("\n[ -] 0x[0-9A-F]{16} :( 0x[0-9A-F?]{16}){4}");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(r.log.begin(), r.log.end(), row), std::sregex_iterator()), 10);
    EXPECT_TRUE(std::regex_search(r.log, std::regex("\n- 0x[0-9A-F]{16} :")));
    // With the symbol library the frame also names its source line.
    if (std::filesystem::exists("/usr/lib/x86_64-linux-gnu/libdw.so.1")) {
        EXPECT_TRUE(std::regex_search(
            r.log, std::regex("CrashNullRead\\(\\) .*\n\t\t.*CrashCommands\\.cpp, Line \\d+")))
            << Describe(r);
    }
}

TEST_F(CrashProcess, StackTraceOfAStackOverflowComesFromItsOwnThread)
{
    const CrashResult r = Run({"crash", "stack-overflow", "--clear", "1000"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(r.Killed(SIGSEGV)) << Describe(r);
    EXPECT_NE(r.log.find("STACK_OVERFLOW"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        r.log, std::regex("Thread ID: 0x[0-9A-F]{8}\n0x[0-9A-F]{16} coretool: CrashStackOverflow")))
        << Describe(r);
}

TEST_F(CrashProcess, RegistryCanKeepTheStackTraceOut)
{
    SetMachineRegistry("[SOFTWARE\\Corvane]\nEnableCppStackTrace=dword:0\n");
    const CrashResult r = Run({"crash", "null-read", "--clear", "1000"});
    EXPECT_TRUE(r.Killed(SIGSEGV)) << Describe(r);
    EXPECT_NE(r.log.find("Thread ID: 0x"), std::string::npos);
    EXPECT_NE(
        r.log.find("(C++ Stack Trace is disabled because HKLM\\SOFTWARE\\Corvane\\EnableCppStackTrace=0)"),
        std::string::npos)
        << Describe(r);
    EXPECT_EQ(r.log.find("CrashNullRead"), std::string::npos);
    EXPECT_EQ(r.log.find("CPU register values"), std::string::npos);
}

TEST_F(CrashProcess, PasswordOnTheCommandLineIsRedacted)
{
    const CrashResult r =
        Run({"crash", "null-read", "--clear", "1000", "-password", "hunter2", "--ticket=abc123"});
    EXPECT_TRUE(r.Killed(SIGSEGV)) << Describe(r);
    EXPECT_NE(r.log.find(" -password ******** --ticket=********"), std::string::npos) << Describe(r);
    EXPECT_EQ(r.log.find("hunter2"), std::string::npos);
    EXPECT_EQ(r.log.find("abc123"), std::string::npos);
}

TEST_F(CrashProcess, ReportingOffLogsNothing)
{
    const CrashResult r = Run({"crash", "null-read", "--clear", "2"});
    EXPECT_TRUE(r.Killed(SIGSEGV)) << Describe(r);
    EXPECT_EQ(r.log, "");
}

TEST_F(CrashProcess, BreakpointGoesToTheDefaultAction)
{
    const CrashResult r = Run({"crash", "breakpoint"});
    EXPECT_TRUE(r.Killed(SIGTRAP)) << Describe(r);
    EXPECT_EQ(r.log, "");
}

TEST_F(CrashProcess, OutOfMemoryContinuesWhenItIsNotReported)
{
    const CrashResult r = Run({"crash", "oom", "--clear", "4000"});
    EXPECT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_EQ(r.output, "continued\nsurvived\n");
    EXPECT_EQ(r.log, "");
}

TEST_F(CrashProcess, FaultInsideACleanerDoesNotRecurse)
{
    const CrashResult r = Run({"crash", "cleaner-fault"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(r.Killed(SIGSEGV)) << Describe(r);
    EXPECT_EQ(r.output, "cleaning\n");
    EXPECT_EQ(Frames(r.log), "SE") << Describe(r);
}

TEST_F(CrashProcess, TwoThreadsWithContinuableFaultsGiveTwoWholeReportsEach)
{
    const CrashResult r = Run({"crash", "fpdiv", "--threads", "2"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_EQ(r.output, "inf inf\ninf inf\nsurvived\n");
    // Four reports, one after the other, each with its title and sections.
    EXPECT_EQ(Frames(r.log), "SESESESE") << Describe(r);
    const std::regex whole(
        "----CRASH REPORT START----\n[^\n]*Program fault: FLT_DIVIDE_BY_ZERO \\(0xc000008e\\)\n"
        "[^\n]*Detailed report:[\\s\\S]*?Version Report generated by[\\s\\S]*?----CRASH REPORT END----");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(r.log.begin(), r.log.end(), whole), std::sregex_iterator()), 4);
}

TEST_F(CrashProcess, TwoThreadsWithFatalFaultsGiveOneReportAndNoHang)
{
    const CrashResult r = Run({"crash", "null-read", "--threads", "2"});
    ASSERT_FALSE(r.timedOut) << "the second fault waited forever";
    EXPECT_TRUE(r.Killed(SIGSEGV)) << Describe(r);
    EXPECT_EQ(Frames(r.log), "SE") << Describe(r);
    EXPECT_EQ(r.Count("Program fault: ACCESS_VIOLATION (0xc0000005) trying to read from 0x00000000\n"), 1u);
}

TEST_F(CrashProcess, AStackOverflowOnAnyThreadIsReported)
{
    // Threads the core library did not start get their signal stack when
    // they first enter it (here: an allocation).
    for (const char* on : {"std", "pthread"}) {
        const CrashResult r = Run({"crash", "stack-overflow", "--on", on}, {}, kHangDeadline);
        ASSERT_FALSE(r.timedOut) << on;
        EXPECT_TRUE(r.Killed(SIGSEGV)) << on << ": " << Describe(r);
        EXPECT_EQ(Frames(r.log), "SE") << on << ": " << Describe(r);
        EXPECT_EQ(r.Count("Program fault: STACK_OVERFLOW (0xc00000fd)\n"), 1u) << on << ": " << Describe(r);
    }
}

TEST_F(CrashProcess, AReportThatNeverEndsEndsTheProcessByTheFaultsSignal)
{
    // The first thread's report waits for ever in a callback; the second
    // thread's fault waits behind it for the report semaphore. The time limit
    // ends both with the fault's own default action.
    const CrashResult r =
        Run({"crash", "null-read", "--threads", "2", "--stuck-callback", "--report-limit", kShortReportLimit},
            {}, kHangDeadline);
    ASSERT_FALSE(r.timedOut) << "the report or the second fault waited for ever";
    EXPECT_TRUE(r.Killed(SIGSEGV)) << Describe(r);
    EXPECT_NE(r.errors.find(kWatchdogText), std::string::npos) << Describe(r);
    // The report was written before its callback ran; the second fault made none.
    EXPECT_EQ(Frames(r.log), "SE") << Describe(r);
    // The report semaphore's name went with the process.
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem.Corvane_Debug_PID:" + std::to_string(r.pid)));
}

TEST_F(CrashProcess, ADoubleFreeWithASecondThreadRunningEndsTheProcess)
{
    // glibc finds the second free inside free, holding the heap's lock (a
    // second thread runs, so it locks), and aborts there: the report, which
    // allocates, cannot go on, and the second thread's fault 200 ms later
    // waits for it. The time limit ends the process by the abort.
    const CrashResult r =
        Run({"crash", "double-free", "--report-limit", kShortReportLimit}, {}, kHangDeadline);
    ASSERT_FALSE(r.timedOut) << "a double free hung the process";
    // Never a second report.
    EXPECT_LE(r.Count("----CRASH REPORT START----"), 1u) << Describe(r);
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer finds the double free itself, outside glibc's heap, and
    // takes its time to describe it: on a busy machine the second thread's
    // fault can come first, and its report ends the process.
    EXPECT_TRUE(r.Killed(SIGABRT) || r.Killed(SIGSEGV) || (WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0))
        << Describe(r);
#else
    // One report that could start is the abort's.
    EXPECT_TRUE(r.Killed(SIGABRT)) << Describe(r);
    EXPECT_EQ(r.Count("ACCESS_VIOLATION"), 0u) << Describe(r);
#endif
}

TEST_F(CrashProcess, AContinuedFaultLeavesNoTimeLimitBehind)
{
    // The program goes on past the limit after two continued faults.
    const CrashResult r =
        Run({"crash", "fpdiv", "--report-limit", kShortReportLimit, "--linger", "1300"}, {}, kHangDeadline);
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_EQ(r.output, "inf inf\nsurvived\n");
    EXPECT_EQ(r.errors.find(kWatchdogText), std::string::npos);
}

// A signal that lands while the only thread writes a line to a log sink,
// holding the sink's lock: the report goes into that sink, and the process
// ends by the signal. The thread is held there for certain: the patch
// client's log file (the only sink, as the patch client sets it up) by a game
// clock that stops inside Write, the default log by a write hook of the test
// build that stops its 40th line.
TEST_F(CrashProcess, ASignalSentWhileTheOnlyThreadWritesALogLineIsReported)
{
    const std::string title = "Program fault: Unexpected Exit (0x00ec1700) - signal sent by process " +
        std::to_string(getpid()) + "\n";
    {
        const CrashResult r = RunSignalled(
            {"crash", "log-loop", "--sink", "logfile", "--block-at", "40"},
            [](testsupport::ChildProcess& child) {
                return child.ReadLine() == "looping" && child.ReadLine() == "blocked";
            },
            SIGABRT);
        const std::string log =
            ReadFileText((m_folder / "data" / "Eldavorn" / "coretool_patch.log").string()).value_or("");
        ASSERT_FALSE(r.timedOut) << "the report waited for the log's lock\n" << log;
        EXPECT_TRUE(r.Killed(SIGABRT)) << Describe(r);
        EXPECT_EQ(Frames(log), "SE") << log;
        EXPECT_NE(log.find("000000000.000: " + title.substr(0, title.size() - 1) + "\r\n"), std::string::npos)
            << log;
        // The report follows the last whole line, in whole CRLF lines.
        EXPECT_NE(log.find(" of a log that never ends\r\n000000000.000: ----CRASH REPORT START----\r\n"),
            std::string::npos)
            << log;
        EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    }
    {
        const CrashResult r = RunSignalled(
            {"crash", "log-loop", "--sink", "default", "--block-at", "40"},
            [](testsupport::ChildProcess& child) {
                return child.ReadLine() == "looping" && child.ReadLine() == "blocked";
            },
            SIGABRT);
        const std::string& log = r.log;
        ASSERT_FALSE(r.timedOut) << "the report waited for the sink's lock";
        EXPECT_TRUE(r.Killed(SIGABRT)) << Describe(r);
        EXPECT_EQ(Frames(log), "SE") << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        EXPECT_NE(log.find(": " + title), std::string::npos);
    }
}

// The same signal landing wherever the logging loop happens to be: in the
// logger, in a sink, between lines. Wherever it lands the process ends.
TEST_F(CrashProcess, SignalsLandingAnywhereInALoggingLoopEndTheProcess)
{
    std::mt19937 random(std::random_device{}());
    for (const char* sink : {"default", "logfile"}) {
        for (int run = 0; run < 3; ++run) {
            std::vector<std::string> args{"crash", "log-loop"};
            if (std::string(sink) == "logfile")
                args.insert(args.end(), {"--sink", "logfile"});
            const int delayMs = 5 + static_cast<int>(random() % 30);
            const CrashResult r = RunSignalled(
                args,
                [delayMs](testsupport::ChildProcess& child) {
                    if (child.ReadLine() != "looping")
                        return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                    return true;
                },
                SIGABRT);
            ASSERT_FALSE(r.timedOut) << sink << " after " << delayMs << " ms";
            EXPECT_TRUE(r.Killed(SIGABRT)) << sink << ": " << Describe(r);
        }
    }
}

TEST_F(CrashProcess, DebuggerRequestIsGatedAndItsCommandChecked)
{
    const std::string marker = (m_folder / "attached").string();
    const struct {
        const char* name;
        std::string debugger;
        bool switchOn;
        bool started;
        const char* kind = "debug-request";
        const char* printed = nullptr; // nullptr: whether it was requested
    } cases[] = {
        {"switch on", "/usr/bin/touch " + marker + "-%ld-%ld", true, true},
        {"switch off", "/usr/bin/touch " + marker + "-%ld-%ld", false, false},
        {"string conversion", "/usr/bin/touch " + marker + "-%s", true, false},
        {"three conversions", "/usr/bin/touch " + marker + "-%d-%d-%d", true, false},
        {"relative program", "touch " + marker + "-%ld", true, false},
        // The command line's "break" value reaches the handler's request.
        {"parsed break, switch on", "/usr/bin/touch " + marker + "-%ld-%ld", true, true, "break-option",
            "parsed"},
        {"parsed break, switch off", "/usr/bin/touch " + marker + "-%ld-%ld", false, false, "break-option",
            "parsed"},
    };
    for (const auto& c : cases) {
        SetMachineRegistry(
            "[SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]\nDebugger=" + c.debugger + "\n");
        std::vector<std::string> env;
        if (c.switchOn)
            env.push_back("CORVANE_DEBUG_BREAK=1");
        const CrashResult r = Run({"crash", c.kind}, env);
        // No debugger attaches: the program goes on.
        EXPECT_TRUE(r.Exited(0)) << c.name << ": " << Describe(r);
        const std::string printed = c.printed ? c.printed : c.switchOn ? "requested" : "not requested";
        EXPECT_EQ(r.output, printed + "\nsurvived\n") << c.name;
        std::vector<std::string> marks;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
            const std::string file = entry.path().filename().string();
            if (file.rfind("attached", 0) == 0) {
                marks.push_back(file);
                std::filesystem::remove(entry.path());
            }
        }
        const std::vector<std::string> expected = c.started
            ? std::vector<std::string>{"attached-" + std::to_string(r.pid) + "-0"}
            : std::vector<std::string>{};
        EXPECT_EQ(marks, expected) << c.name;
    }
}

TEST_F(CrashProcess, InitializeInstallsWhatTheFlagsAsk)
{
    struct stat st;
    const std::string symbols = stat("/usr/lib/x86_64-linux-gnu/libdw.so.1", &st) == 0 && st.st_uid == 0
        ? "symbols=1\n"
        : "symbols=0\n";
    const std::string all = "SIGSEGV=1\nSIGBUS=1\nSIGILL=1\nSIGFPE=1\nSIGTRAP=1\nSIGABRT=1\n";
    const std::string none = "SIGSEGV=0\nSIGBUS=0\nSIGILL=0\nSIGFPE=0\nSIGTRAP=0\nSIGABRT=0\n";
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        // Defaults: everything on, the big reserve (0x8 is set).
        {{"debug-init"}, "initialized=1,1\nflags=ffffd7ff\n" + all + "reserve=104857600\n" + symbols},
        // Without the filter: no handler, no reserve; the symbol bits alone
        // still load the symbol library.
        {{"debug-init", "--clear", "200"},
            "initialized=1,1\nflags=ffffd5ff\n" + none + "reserve=0\n" + symbols},
        {{"debug-init", "--clear", "260"},
            "initialized=1,1\nflags=ffffd59f\n" + none + "reserve=0\nsymbols=0\n"},
        // A second call installs nothing more but still clears its bits;
        // without the big-reserve bits the reserve is 10 MiB.
        {{"debug-init", "--clear", "10008", "--again", "4000"},
            "initialized=1,1\nflags=fffe97f7\n" + all + "reserve=10485760\n" + symbols},
        // Shutdown puts the earlier dispositions back and unloads the library.
        {{"debug-init", "--shutdown"},
            "initialized=1,1\nflags=ffffd7ff\n" + none + "reserve=104857600\nsymbols=0\n"},
    };
    for (const auto& c : cases) {
        const CrashResult r = Run(c.args);
        EXPECT_TRUE(r.Exited(0)) << Describe(r);
        EXPECT_EQ(r.output, c.output) << c.args.back();
    }
}

TEST_F(CrashProcess, ThreadsThatEnterTheCoreLibraryGetASignalStackAndGiveItBack)
{
    const CrashResult r = Run({"debug-init", "--thread-stacks", "16"});
    EXPECT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_NE(r.output.find("thread-stacks with=16 freed=16\n"), std::string::npos) << r.output;
    // Without the filter no thread gets one.
    const CrashResult off = Run({"debug-init", "--clear", "200", "--thread-stacks", "4"});
    EXPECT_NE(off.output.find("thread-stacks with=0 freed=0\n"), std::string::npos) << off.output;
}

// What `coretool crash alarm --steps <script>` prints and how it ends, when
// the program's own SIGALRM always reaches the action the program set last:
// the continued faults (F, T, C) never change it.
struct AlarmOutcome {
    std::string output;
    int signal = 0; // 0: the script ran to its end
};

AlarmOutcome ExpectedAlarmOutcome(const std::string& steps)
{
    AlarmOutcome outcome;
    std::string action = "default";
    for (const char step : steps) {
        switch (step) {
        case 'F':
        case 'T': break;
        case '1':
        case '2':
        case '3': action = std::string(1, step); break;
        case 'D': action = "default"; break;
        case 'I': action = "ignore"; break;
        case 'Q': outcome.output += "action " + action + "\n"; break;
        case 'A':
        case 'C':
        case 'L':
            if (action == "default") {
                outcome.signal = SIGALRM;
                return outcome;
            }
            outcome.output += std::string(step == 'C' ? "report alarm "
                                      : step == 'L'   ? "late alarm "
                                                      : "alarm ") +
                (action == "ignore" ? "none" : action) + "\n";
            break;
        default: ADD_FAILURE() << "unknown step " << step;
        }
    }
    outcome.output += "done\nsurvived\n";
    return outcome;
}

// SIGALRM is the program's alone: its alarm reaches the action the program
// set last, before, during and after continued faults, on any thread, and the
// action reads as the program set it. F: a continued fault on the main
// thread, T: on a core thread, C: a continued fault during whose report the
// program's own SIGALRM comes, L: the same while the report blocks SIGALRM,
// so that it comes once the report is over; 1, 2, 3: the program's handlers,
// D: default, I: ignored; Q: the action as the program reads it; A: the
// program's alarm.
TEST_F(CrashProcess, TheProgramsOwnAlarmReachesTheHandlerItSetLast)
{
    std::vector<std::string> scripts = {
        "FQA", // no handler: the alarm ends the process
        "F1FQA", // a handler set after the continued fault
        "2FQA", // a handler set before it, kept
        "2F3FQA", // one before, another after: the later one
        "1C2CIC", // during a report, to whatever is set then
        "C", // during a report with no handler: ends the process
        "T1TQA", // faults on a core thread
        "1L2LILQA", // held up by the report, to whatever is set afterwards
        "L", // held up, with no handler: ends the process after the report
        "3IFQAD1FTQA",
    };
    // And a seeded mix of the same steps, each starting with a handler (with
    // none, the first alarm ends it).
    std::mt19937 random(82);
    const std::string alphabet = "FFTCL123DIQA";
    for (int i = 0; i < 10; ++i) {
        std::string script(1, "123"[random() % 3]);
        const int length = 6 + static_cast<int>(random() % 6);
        for (int n = 0; n < length; ++n)
            script += alphabet[random() % alphabet.size()];
        scripts.push_back(script + "QA");
    }
    for (const std::string& steps : scripts) {
        const AlarmOutcome expected = ExpectedAlarmOutcome(steps);
        const CrashResult r = Run({"crash", "alarm", "--steps", steps}, {}, kHangDeadline);
        ASSERT_FALSE(r.timedOut) << steps;
        if (expected.signal != 0) {
            EXPECT_TRUE(r.Killed(expected.signal)) << steps << ": " << Describe(r);
        } else {
            EXPECT_TRUE(r.Exited(0)) << steps << ": " << Describe(r);
        }
        EXPECT_EQ(r.output, expected.output) << steps << ": " << Describe(r);
        EXPECT_EQ(r.errors.find(kWatchdogText), std::string::npos) << steps;
    }
}

// Threads whose first call into the core library comes from a
// thread-specific-data destructor, after their C++ thread_local destructors
// ran, in each of the system's destructor rounds: each gets its signal stack
// there and gives it back, so a thousand of them leave no mapping behind
// (each kept one would leave three). A thread that enters in the last round
// has no round left for the core library's destructor: its stack goes when
// the next thread gets one.
TEST_F(CrashProcess, ThreadsEnteringFromAThreadSpecificDataDestructorGiveTheirSignalStacksBack)
{
    constexpr int kRounds = 4; // PTHREAD_DESTRUCTOR_ITERATIONS
    std::vector<CrashResult> results(kRounds);
    std::vector<std::thread> runs;
    for (int round = 1; round <= kRounds; ++round) {
        runs.emplace_back([&, round] {
            results[round - 1] = RunIn(m_folder / ("round" + std::to_string(round)),
                {"debug-init", "--tsd-threads", "1000", "--round", std::to_string(round)}, {}, kRunDeadline);
        });
    }
    for (std::thread& run : runs)
        run.join();
    for (int round = 1; round <= kRounds; ++round) {
        const CrashResult& r = results[round - 1];
        ASSERT_TRUE(r.Exited(0)) << "round " << round << ": " << Describe(r);
        std::smatch counts;
        ASSERT_TRUE(std::regex_search(
            r.output, counts, std::regex("tsd-threads with=(\\d+) new-mappings=(-?\\d+)\n")))
            << "round " << round << ": " << r.output;
        EXPECT_EQ(counts[1].str(), "1000") << "round " << round;
        EXPECT_LE(std::stol(counts[2].str()), 8) << "round " << round << ": " << r.output;
    }
}

// A thread whose smaller signal stack of its own the core library replaced
// is never handed that stack back at its end: its owner may have freed it by
// then (here from a thread_local destructor, leaving it on since it was not
// current), and a signal in the thread's last moments would write into
// memory the heap has handed out again.
TEST_F(CrashProcess, AThreadsOwnSignalStackFreedAtItsEndIsNeverHandedBack)
{
    const CrashResult r = Run({"debug-init", "--own-stack-threads", "8"});
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_NE(r.output.find("own-stack-threads reinstalled=0 overwritten=0\n"), std::string::npos)
        << r.output;
}

// Shutdown gives back the fault actions and the terminate handler it replaced
// only while they are still its own: what the program set since stays.
TEST_F(CrashProcess, ShutdownLeavesHandlersTheProgramSetSince)
{
    const CrashResult r = Run({"debug-init", "--program-handlers", "--shutdown"});
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_NE(r.output.find("program-handlers SIGSEGV=kept terminate=kept\n"), std::string::npos) << r.output;
    // The other fault signals went back to their earlier actions.
    EXPECT_NE(r.output.find("SIGBUS=0\nSIGILL=0\nSIGFPE=0\nSIGTRAP=0\nSIGABRT=0\n"), std::string::npos)
        << r.output;
}

// A program that forbids itself new threads (RLIMIT_NPROC below its thread
// count, as sandboxes do) leaves no room for the watchdog's thread: a stuck
// report still ends within the time limit, by SIGKILL from a timer of the
// crash handler's own, which nothing in the process can catch or block.
TEST_F(CrashProcess, AStuckReportEndsEvenWhereNoThreadCanBeMade)
{
    const CrashResult r = RunIn(
        m_folder / "nproc", {"host", "nproc", "callback-hang", "--limit", "1000"}, {}, kHangDeadline, true);
    ASSERT_FALSE(r.timedOut) << "the stuck report never ended\n" << Describe(r);
    EXPECT_TRUE(r.Killed(SIGKILL)) << Describe(r);
    EXPECT_EQ(r.output.find("the report ended"), std::string::npos) << Describe(r);
}

// A report that never ends ends the process within its time limit whatever
// the program has used up right before the fault, each alone and in pairs:
// every descriptor (the watchdog's checks read a file opened at set-up), the
// pending-signal limit (the backstop's timer was made at set-up), the room
// for threads and a filter that forbids them (no watchdog thread: the
// backstop ends it, at the limit). Runs by the user nobody, whom
// RLIMIT_NPROC holds. A limit the program lowered before the crash handler
// was set up leaves a line in the log then; with every descriptor in use
// then too, the watchdog ends it; with no thread allowed at the fault, the
// last resort (the interval timer) does.
TEST_F(CrashProcess, AStuckReportEndsWithinItsLimitWhateverTheProgramUsedUp)
{
    constexpr uint32_t kLimitMs = 1000;
    // The backstop's margin after the limit, and room for a loaded machine.
    constexpr auto kWithin = std::chrono::milliseconds(kLimitMs + 2000 + 3000);
    const std::vector<std::string> usedUp = {"fds", "sigpending", "nproc", "seccomp"};
    std::vector<std::string> hosts = usedUp;
    for (size_t i = 0; i < usedUp.size(); ++i) {
        for (size_t j = i + 1; j < usedUp.size(); ++j)
            hosts.push_back(usedUp[i] + "+" + usedUp[j]);
    }
    struct Row {
        std::string host;
        std::string report;
        CrashResult result;
        std::chrono::milliseconds took{0};
    };
    std::vector<Row> rows;
    for (const std::string& host : hosts)
        rows.push_back({host, "callback-hang", {}, {}});
    rows.push_back({"sigpending-at-start", "fp-continue", {}, {}});
    // Nothing could be made at set-up (no signal-queue room, every descriptor
    // in use): no backstop and no status file to tell a filter by; the
    // watchdog's thread is made all the same (such a report never ended).
    rows.push_back({"fds-at-start+sigpending-at-start", "callback-hang", {}, {}});
    // No signal-queue room from the start and no thread at the fault (no room
    // for one, or a filter): neither a backstop nor a watchdog thread. The
    // last resort, the process's interval timer, whose SIGALRM needs no queue
    // room, ends it by the fault's signal (such a report hung for good); a
    // report that finishes gives the program its SIGALRM action back.
    rows.push_back({"sigpending-at-start+nproc", "callback-hang", {}, {}});
    rows.push_back({"sigpending-at-start+seccomp", "callback-hang", {}, {}});
    rows.push_back({"sigpending-at-start+seccomp", "fp-continue", {}, {}});
    SideBySide(rows.size(), 4, [&](size_t at) {
        Row& row = rows[at];
        const auto start = std::chrono::steady_clock::now();
        row.result = RunIn(m_folder / (row.host + "-" + row.report),
            {"host", row.host, row.report, "--limit", std::to_string(kLimitMs)}, {}, kHangDeadline, true);
        row.took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
    for (const Row& row : rows) {
        const CrashResult& r = row.result;
        const std::string name = row.host + " x " + row.report + ": ";
        if (!Judgeable(name, r))
            continue;
        if (row.report == "fp-continue") {
            EXPECT_TRUE(r.Exited(0)) << name << Describe(r);
            EXPECT_NE(
                r.log.find("Crash handler: no timer for the report time limit's backstop"), std::string::npos)
                << name << Describe(r);
            EXPECT_NE(r.output.find("actions: same"), std::string::npos) << name << Describe(r);
            continue;
        }
        if (row.host.rfind("sigpending-at-start+", 0) == 0) {
            EXPECT_LT(row.took.count(), kWithin.count()) << name << Describe(r);
            EXPECT_TRUE(r.Killed(SIGSEGV)) << name << Describe(r);
            EXPECT_NE(r.errors.find("The crash report did not finish in time"), std::string::npos)
                << name << Describe(r);
            continue;
        }
        EXPECT_LT(row.took.count(), kWithin.count()) << name << Describe(r);
        EXPECT_EQ(r.output.find("the report ended"), std::string::npos) << name << Describe(r);
        // Where a thread can be made the watchdog ends it by the fault's
        // signal; elsewhere the backstop does.
        const bool noThread =
            row.host.find("nproc") != std::string::npos || row.host.find("seccomp") != std::string::npos;
        if (noThread || geteuid() != 0)
            EXPECT_TRUE(r.Killed(SIGSEGV) || r.Killed(SIGKILL)) << name << Describe(r);
        else
            EXPECT_TRUE(r.Killed(SIGSEGV)) << name << Describe(r);
    }
}

// The watchdog's thread runs on the CPUs the program keeps itself to (it ran
// on every CPU of the machine), whether it did so before the crash handler
// was set up or after (it then ran on every CPU the program had at set-up),
// and a debugger attached to the process holds the time limit for as long as
// it stays (the backstop too); once it has gone, the report gets the whole
// limit again.
TEST_F(CrashProcess, TheWatchdogKeepsTheProgramsCpusAndWaitsForADebugger)
{
    constexpr uint32_t kLimitMs = 1000;
    CrashResult affinity;
    CrashResult lateAffinity;
    CrashResult debugger;
    std::chrono::milliseconds debuggerTook{0};
    std::thread first([&] {
        affinity = RunIn(
            m_folder / "affinity", {"host", "affinity", "fp-continue", "--limit", "5000"}, {}, kHangDeadline);
        lateAffinity = RunIn(m_folder / "affinity-late",
            {"host", "affinity-late", "fp-continue", "--limit", "5000"}, {}, kHangDeadline);
    });
    std::thread second([&] {
        const auto start = std::chrono::steady_clock::now();
        debugger = RunIn(m_folder / "debugger",
            {"host", "debugger", "callback-hang", "--limit", std::to_string(kLimitMs)}, {},
            std::chrono::seconds(20));
        debuggerTook =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
    first.join();
    second.join();
    for (const CrashResult* r : {&affinity, &lateAffinity}) {
        if (r->output.find("affinity refused") != std::string::npos) {
            std::cout << "affinity: not run here (fewer than three CPUs)\n";
            continue;
        }
        ASSERT_FALSE(r->timedOut) << Describe(*r);
        EXPECT_TRUE(r->Exited(0)) << Describe(*r);
        EXPECT_NE(r->output.find("during: every thread runs on the program's CPUs\n"), std::string::npos)
            << Describe(*r);
    }
    ASSERT_FALSE(debugger.timedOut) << "the report never ended after the debugger went\n"
                                    << Describe(debugger);
    if (debugger.output.find("debugger refused") != std::string::npos) {
        std::cout << "debugger: not run here (no tracing allowed)\n";
        return;
    }
    EXPECT_NE(debugger.output.find("during: debugger attached\n"), std::string::npos) << Describe(debugger);
    EXPECT_TRUE(debugger.Killed(SIGSEGV)) << Describe(debugger);
    // Held while traced (3 s, past the limit and the backstop's margin), then
    // the whole limit.
    EXPECT_GE(debuggerTook.count(), 3000 + static_cast<long>(kLimitMs) - 200) << Describe(debugger);
    EXPECT_LT(debuggerTook.count(), 3000 + static_cast<long>(kLimitMs) + 2000 + 4000) << Describe(debugger);
}

// Installing the crash handler unmasks the floating-point divide-by-zero trap
// on the thread that installs it and on core threads (debug flag 0x400); a
// division by zero is then reported and goes on. Shutdown gives it back: with
// no handler left, the trap would kill the program where the division gives
// inf.
TEST_F(CrashProcess, ShutdownGivesTheDivideByZeroTrapBack)
{
    const struct {
        std::vector<std::string> args;
        const char* frames; // reports of the two divisions
    } cases[] = {
        {{"debug-init", "--divide"}, "SESE"},
        {{"debug-init", "--clear", "400", "--divide"}, ""},
        {{"debug-init", "--shutdown", "--divide"}, ""},
    };
    for (const auto& c : cases) {
        const std::string name = c.args[1];
        const CrashResult r = RunIn(m_folder / name, c.args, {}, kHangDeadline);
        ASSERT_FALSE(r.timedOut) << name;
        EXPECT_TRUE(r.Exited(0)) << name << ": " << Describe(r);
        EXPECT_NE(r.output.find("divide initialising=inf core-thread=inf\n"), std::string::npos)
            << name << ": " << Describe(r);
        EXPECT_EQ(Frames(r.log), c.frames) << name << ": " << Describe(r);
    }
}

// A fault that the crash handler passes on reaches the handler the program
// set before it as the kernel would have delivered it: with that handler's
// mask applied while it runs, and reset to the default action when it asked
// for that (a one-shot handler), so the fault that repeats afterwards ends
// the process instead of calling it again.
TEST_F(CrashProcess, AFaultPassedOnReachesThePreviousHandlerWithItsOwnFlags)
{
    const CrashResult r = Run({"crash", "null-read", "--previous-oneshot"}, {}, kHangDeadline);
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(r.Killed(SIGSEGV)) << Describe(r);
    EXPECT_EQ(r.output, "previous handler 1 masked yes\n") << Describe(r);
    EXPECT_EQ(Frames(r.log), "SE") << Describe(r);
}

// A forked child never takes its parent's report semaphore or removes its
// name: whether it exits, faults, is ended by its own time limit or is killed
// in the middle of its report, the parent's fault afterwards gets its whole
// report at once, and the parent's name stays until the parent ends. The
// child's report (read from 0) comes before the parent's (write to 0).
TEST_F(CrashProcess, AForkedChildNeverTakesItsParentsReport)
{
    const struct {
        const char* mode;
        const char* child;
        const char* frames;
        size_t watchdogTexts;
    } cases[] = {
        {"exit", "child exited 0", "SE", 0},
        {"null-read", "child killed by 11", "SESE", 0},
        {"stuck", "child killed by 11", "SESE", 1},
        {"killed", "child killed by 9", "SESE", 0},
    };
    const std::string parentTitle =
        "Program fault: ACCESS_VIOLATION (0xc0000005) trying to write to 0x00000000\n";
    const std::string childTitle =
        "Program fault: ACCESS_VIOLATION (0xc0000005) trying to read from 0x00000000\n";
    for (const auto& c : cases) {
        const CrashResult r = Run({"crash", "null-write", "--fork-child", c.mode}, {}, kHangDeadline);
        ASSERT_FALSE(r.timedOut) << c.mode;
        EXPECT_TRUE(r.Killed(SIGSEGV)) << c.mode << ": " << Describe(r);
        EXPECT_EQ(r.output, std::string(c.child) + "\nparent name kept\n") << c.mode << ": " << Describe(r);
        EXPECT_EQ(Frames(r.log), c.frames) << c.mode << ": " << Describe(r);
        EXPECT_EQ(r.Count(parentTitle), 1u) << c.mode << ": " << Describe(r);
        // The parent's report is the last, whole.
        const size_t parent = r.log.rfind("----CRASH REPORT START----");
        ASSERT_NE(parent, std::string::npos) << c.mode;
        EXPECT_NE(r.log.find(parentTitle, parent), std::string::npos) << c.mode << ": " << Describe(r);
        EXPECT_NE(r.log.find("Version Report generated by", parent), std::string::npos) << c.mode;
        EXPECT_EQ(r.Count(childTitle), std::string(c.frames) == "SESE" ? 1u : 0u) << c.mode;
        EXPECT_EQ(CountOf(r.errors, kWatchdogText), c.watchdogTexts) << c.mode << ": " << Describe(r);
        // The parent removed its own name as it died.
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem.Corvane_Debug_PID:" + std::to_string(r.pid)))
            << c.mode;
    }
}

// The number after "<prefix>" in text (-1 when it is not there).
long NumberAfter(const std::string& text, const std::string& prefix)
{
    const size_t at = text.find(prefix);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + prefix.size(), nullptr, 10);
}

// A program of a given shape around one crash report (`coretool host`): what
// it does with SIGALRM, with its own signal handlers and timers, or with two
// core copies, crossed with every way a report can go: stuck on the heap's
// lock, stuck in a callback, continued after a floating-point fault, left by
// an exception or by pthread_exit, or re-executing the program (itself, or in
// a forked child). Whatever the
// program does, a stuck report ends within the time limit by the fault's own
// signal; every SIGALRM of the program reaches the action it set last, with
// its flags, and none of the crash handler's reaches it; after a report the
// signal actions, the faulting thread's mask, floating-point environment and
// signal stack, and the program's threads are as before, and a later fault
// reports without waiting out the time limit; so does a re-executed image's
// first fault.
TEST_F(CrashProcess, EveryHostProgramGetsEveryKindOfReportBackAsItWas)
{
    // The time limit of the reports that are stuck (the run waits for it), and
    // of those that finish: long enough for a busy machine, and it costs them
    // nothing. A report that waited out its limit (for a semaphore left taken,
    // say) never comes back: the process ends.
    constexpr uint32_t kStuckLimitMs = 1500;
    constexpr uint32_t kLimitMs = 5000;
    const auto stuck = [](const std::string& report) {
        return report == "heap-lock" || report == "callback-hang";
    };
    const std::vector<std::string> hosts = {"plain", "sigwait", "handler", "ignore", "itimer1", "itimer10",
        "resethand", "two-copies", "slack", "full-stderr"};
    const std::vector<std::string> reports = {
        "heap-lock", "callback-hang", "fp-continue", "exception", "pthread-exit", "reexec", "reexec-child"};
    // What each host says about its own doing while the report ran ("" none).
    const auto duringLine = [&stuck](const std::string& host, const std::string& report) -> std::string {
        if (host == "sigwait")
            return "during: sigwait took the program's alarm\n";
        if (host == "handler")
            return "during: program handler took its alarm\n";
        if (host == "ignore")
            return "during: program ignores its alarm\n";
        if (host == "resethand")
            return "during: one-shot handler ran 1, masked yes, reset yes\n";
        if (host == "two-copies" && !stuck(report))
            return "during: copy A reported\n";
        return "";
    };
    struct Row {
        std::string host;
        std::string report;
        CrashResult result;
    };
    std::vector<Row> rows;
    for (const std::string& host : hosts) {
        for (const std::string& report : reports) {
            // (glibc writes its own message about the double free to the
            // full stderr first, and waits there: nothing is raised.)
            if (host != "full-stderr" || report != "heap-lock")
                rows.push_back({host, report, {}});
        }
    }
    // Side by side, each in a folder of its own: only the stuck reports wait
    // for the time limit.
    SideBySide(rows.size(), 8, [&](size_t at) {
        Row& row = rows[at];
        const std::filesystem::path folder = m_folder / (row.host + "-" + row.report);
        row.result = RunIn(folder,
            {"host", row.host, row.report, "--limit",
                std::to_string(stuck(row.report) ? kStuckLimitMs : kLimitMs), "--probe", CRASH_PROBE_A,
                "--probe", CRASH_PROBE_B},
            {}, kHangDeadline);
    });
    for (const Row& row : rows) {
        const CrashResult& r = row.result;
        const std::string name = row.host + " x " + row.report + ": ";
        EXPECT_FALSE(r.timedOut) << name << "never ended\n" << Describe(r);
        const std::string during = duringLine(row.host, row.report);
        if (!during.empty()) {
            EXPECT_NE(r.output.find(during), std::string::npos) << name << Describe(r);
        }
        if (stuck(row.report)) {
            // With two copies the first copy's raised fault (SIGABRT) waits
            // for the second's stuck report and is stuck too: its time limit,
            // a little later, may end the process first on a busy machine.
            const bool twoStuck = row.host == "two-copies";
            EXPECT_TRUE(
                r.Killed(row.report == "heap-lock" ? SIGABRT : SIGSEGV) || (twoStuck && r.Killed(SIGABRT)))
                << name << Describe(r);
            EXPECT_EQ(r.output.find("the report ended"), std::string::npos) << name << Describe(r);
#ifndef __SANITIZE_ADDRESS__
            // (AddressSanitizer finds the double free itself, outside glibc's
            // heap, and the report goes through.) A full stderr gets nothing.
            const size_t texts = CountOf(r.errors, kWatchdogText);
            if (row.host != "full-stderr") {
                EXPECT_TRUE(texts == 1 || (twoStuck && texts == 2)) << name << Describe(r);
            }
#endif
            continue;
        }
        EXPECT_TRUE(r.Exited(0)) << name << Describe(r);
        EXPECT_EQ(r.errors.find(kWatchdogText), std::string::npos) << name << Describe(r);
        const bool reexec = row.report == "reexec" || row.report == "reexec-child";
        if (row.report == "fp-continue" || row.report == "exception" || reexec) {
            EXPECT_NE(r.output.find("fault thread: same\n"), std::string::npos) << name << Describe(r);
        }
        if (row.report == "fp-continue" || reexec) {
            const long first = NumberAfter(r.output, "first report ms=");
            EXPECT_GE(first, 0) << name << Describe(r);
            EXPECT_LT(first, static_cast<long>(kLimitMs)) << name << Describe(r);
        }
        if (reexec) {
            EXPECT_NE(r.output.find("reexeced\n"), std::string::npos) << name << Describe(r);
        }
        if (row.report == "reexec-child") {
            EXPECT_NE(r.output.find("forked child exited 0\n"), std::string::npos) << name << Describe(r);
        }
        EXPECT_NE(r.output.find("actions: same\n"), std::string::npos) << name << Describe(r);
        EXPECT_NE(r.output.find("flags: same\n"), std::string::npos) << name << Describe(r);
        EXPECT_NE(r.output.find("threads: same\n"), std::string::npos) << name << Describe(r);
        const long later = NumberAfter(r.output, "later report ms=");
        EXPECT_GE(later, 0) << name << Describe(r);
        EXPECT_LT(later, static_cast<long>(kLimitMs)) << name << Describe(r);
        if (row.host == "sigwait") {
            EXPECT_NE(r.output.find("foreign alarms 0\n"), std::string::npos) << name << Describe(r);
        }
        if (row.host == "itimer1" || row.host == "itimer10") {
            EXPECT_NE(r.output.find("ticks taken\n"), std::string::npos) << name << Describe(r);
        }
        EXPECT_NE(r.output.find("done\n"), std::string::npos) << name << Describe(r);
    }
}

// Host programs whose own settings the crash path must not depend on: the
// action or mask of SIGTRAP, a seccomp filter that forbids making threads,
// the fault thread's scheduling, a program that signals every thread it
// lists, a worker cancelled while its fault waits for the report, a vforked
// child that faulted before it could exec, a process without /proc. Each row
// is a real process under a hard time limit; a report that goes on leaves
// the program as it was and lets it go on, and a stuck one ends within the
// time limit by the fault's signal.
TEST_F(CrashProcess, TheCrashPathDependsOnNoSettingOfTheProgram)
{
    constexpr uint32_t kLimitMs = 1500;
    struct Case {
        const char* host;
        const char* report;
        bool stuck; // the report never finishes: the process ends by SIGSEGV
        // (where no thread can be made, by SIGKILL as the crash handler's
        // fallback does)
        const char* line; // a line the program prints ("" none)
    };
    const Case cases[] = {
        // The step over a floating-point divide by zero traps once more
        // (SIGTRAP): a program that ignores or blocks that signal, or takes
        // it itself, must still get its fault continued and its trap back.
        {"sigtrap-ignore", "fp-continue", false, ""},
        {"sigtrap-blocked", "fp-continue", false, ""},
        {"sigtrap-handler", "fp-continue", false, "program traps 0\n"},
        // A filter that forbids new threads: the watchdog's thread cannot
        // be made, and the program that would go on must.
        {"seccomp-errno", "fp-continue", false, ""},
        {"seccomp-trap", "fp-continue", false, "program sigsys 0\n"},
        {"seccomp-kill", "fp-continue", false, ""},
        {"seccomp-errno", "callback-hang", true, ""},
        // The same filter set by the fault thread on itself alone: the
        // process's status (its main thread's) shows none, and the watchdog
        // made under the thread's filter killed the process (SIGSYS with
        // every signal blocked, or the filter's kill).
        {"thread-seccomp-trap", "fp-continue", false, "program sigsys 0\n"},
        {"thread-seccomp-kill", "fp-continue", false, ""},
        {"thread-seccomp-kill", "callback-hang", true, ""},
        // A real-time fault thread pinned to its CPU whose report spins.
        {"realtime", "callback-spin", true, ""},
        {"plain", "callback-spin", true, ""},
        // The watchdog's thread is listed while a report runs and answers no
        // signal: the one thread that never answers, and it blocks every
        // signal that can be blocked (the C library's own two included).
        {"task-signals", "fp-continue", false,
            "during: a thread that never answered blocks fffffffffffbfeff\n"},
        // A thread waiting for another thread's report can be cancelled
        // there, and leaves nothing of the crash path behind.
        {"cancel-waiter", "fp-continue", false, "during: worker cancelled\n"},
        {"vfork-fault", "fp-continue", false, "vforked child killed by 11\n"},
        {"no-proc", "reexec", false, "reexeced\n"},
    };
    struct Row {
        const Case* c;
        CrashResult result;
    };
    std::vector<Row> rows;
    for (const Case& c : cases)
        rows.push_back({&c, {}});
    SideBySide(rows.size(), 4, [&](size_t at) {
        Row& row = rows[at];
        const std::string name = std::string(row.c->host) + "-" + row.c->report;
        row.result = RunIn(m_folder / name,
            {"host", row.c->host, row.c->report, "--limit", std::to_string(kLimitMs)}, {}, kHangDeadline);
    });
    for (const Row& row : rows) {
        const Case& c = *row.c;
        const CrashResult& r = row.result;
        const std::string name = std::string(c.host) + " x " + c.report + ": ";
        if (!Judgeable(name, r))
            continue;
        if (*c.line != '\0') {
            EXPECT_NE(r.output.find(c.line), std::string::npos) << name << Describe(r);
        }
        if (c.stuck) {
            const bool noThread = std::string(c.host).find("seccomp") != std::string::npos;
            EXPECT_TRUE(r.Killed(SIGSEGV) || (noThread && r.Killed(SIGKILL))) << name << Describe(r);
            EXPECT_EQ(r.output.find("the report ended"), std::string::npos) << name << Describe(r);
            continue;
        }
        EXPECT_TRUE(r.Exited(0)) << name << Describe(r);
        EXPECT_EQ(r.errors.find(kWatchdogText), std::string::npos) << name << Describe(r);
        EXPECT_NE(r.output.find("fault thread: same\n"), std::string::npos) << name << Describe(r);
        EXPECT_NE(r.output.find("actions: same\n"), std::string::npos) << name << Describe(r);
        const long first = NumberAfter(r.output, "first report ms=");
        EXPECT_GE(first, 0) << name << Describe(r);
        EXPECT_LT(first, static_cast<long>(kLimitMs)) << name << Describe(r);
        EXPECT_NE(r.output.find("done\n"), std::string::npos) << name << Describe(r);
    }
}

} // namespace
