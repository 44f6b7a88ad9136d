#pragma once
// One run of the crash test program in a temporary tree of its own:
//   <root>/install   the program copied beside an empty manifest
//   <root>/work      its working folder (the log)
//   <root>/home      HOME and the XDG folders (the user registry file)
//   <root>/record    the dialog record of the client's test mode
// with the display variables unset. The run is read back from the record,
// the log, stdout, stderr and the exit status (128 + n: killed by signal n),
// run through testsupport::RunProcess. RunAfter runs code in the program's
// process before it starts (another user's plants at names that carry its
// process id, say).
//
// RunSignalled runs the program with a FIFO for its manifest: opening it
// blocks inside the C library until this process, once it sees the program
// waiting there, sends it a signal.
#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sweepout_test {

namespace fs = std::filesystem;

// The content of a regular file; "" for anything else (a FIFO another user
// planted would hold the reader for good) or nothing.
inline std::string ReadText(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    chmod(path.c_str(), mode);
}

inline size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

struct Result {
    int status = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
    std::string log;
    std::string record;
    double seconds = 0;
    bool timedOut = false; // killed for not ending in time
    pid_t pid = -1;
    std::string commandLine; // RunSignalled: /proc/<pid>/cmdline while it waited, NULs as blanks
};

// Whether the process waits in an open call that blocks (openat of a FIFO):
// asleep with the call in /proc/<pid>/syscall, or, where that file cannot be
// read, asleep once its log shows it started.
inline bool WaitsInOpen(pid_t pid, const std::string& logPath)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = ReadText(proc + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos || stat.compare(name, 4, ") S ") != 0)
        return false;
    const std::string syscall = ReadText(proc + "/syscall");
    if (!syscall.empty())
        return syscall.rfind("257 ", 0) == 0; // openat
    return ReadText(logPath).find("Launched with") != std::string::npos;
}

class Tree {
public:
    explicit Tree(const std::string& program)
    {
        root = testsupport::MakeScratchFolder("crashdialog").string();
        chmod(root.c_str(), 0755);
        install = root + "/install";
        work = root + "/work";
        home = root + "/home";
        for (const std::string& folder : {install, work, home, home + "/config/Eldavorn", home + "/data"})
            fs::create_directories(folder);
        cwd = work;
        programName = fs::path(program).filename().string();
        fs::copy_file(program, install + "/" + programName);
        WriteText(install + "/uninstall_manifest.txt", "");
    }
    ~Tree()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Runs the program; asNobody: through setpriv as nobody (when root).
    Result Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
        bool asNobody = false, const std::string& path = "/usr/bin:/bin")
    {
        std::vector<std::string> argv;
        testsupport::ProcessSetup setup;
        Prepare(args, extraEnv, asNobody, path, argv, setup);
        return Execute(argv, setup, std::chrono::seconds(60));
    }

    // Runs the program with beforeStart run in its process first (the id
    // is the program's: the process goes on with exec; false: the program
    // is not started, status 120), for at most limit (then it is killed:
    // timedOut, status 128 + SIGKILL).
    Result RunAfter(const std::vector<std::string>& args, const std::function<bool()>& beforeStart,
        std::chrono::milliseconds limit)
    {
        std::vector<std::string> argv;
        testsupport::ProcessSetup setup;
        Prepare(args, {}, false, "/usr/bin:/bin", argv, setup);
        setup.inChild = beforeStart;
        return Execute(argv, setup, limit);
    }

    // Runs the program with a FIFO for its manifest and sends it signal from
    // this process once it waits in the open call. Its stderr is the test's.
    Result RunSignalled(
        const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int signal)
    {
        const std::string manifest = install + "/uninstall_manifest.txt";
        fs::remove(manifest);
        EXPECT_EQ(mkfifo(manifest.c_str(), 0644), 0);
        std::vector<std::string> argv;
        testsupport::ProcessSetup setup;
        Prepare(args, extraEnv, false, "/usr/bin:/bin", argv, setup);
        const auto start = std::chrono::steady_clock::now();
        testsupport::ChildProcess child(argv, setup);
        Result result;
        result.pid = child.Pid();
        if (!child.Started()) {
            ADD_FAILURE() << "the program did not start";
            return result;
        }
        const std::string logPath = UninstallLog();
        const auto deadline = start + std::chrono::seconds(30);
        bool waiting = false;
        while (!(waiting = WaitsInOpen(result.pid, logPath)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(waiting) << "the program never waited in the manifest's open";
        result.commandLine = ReadText("/proc/" + std::to_string(result.pid) + "/cmdline");
        for (char& c : result.commandLine) {
            if (c == '\0')
                c = ' ';
        }
        EXPECT_EQ(kill(result.pid, waiting ? signal : SIGKILL), 0);
        // The output is read while the program goes on, so it never waits
        // for a full pipe; one that does not end is killed.
        std::future<std::string> output = std::async(std::launch::async, [&child] { return child.Finish(); });
        if (output.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
            ADD_FAILURE() << "the program did not end";
            kill(result.pid, SIGKILL);
        }
        result.out = output.get();
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.status = testsupport::ExitStatusOf(child.WaitStatus());
        ReadBack(result);
        return result;
    }

    std::string root;
    std::string install;
    std::string work;
    std::string home;
    std::string programName;
    // The working folder of the runs (work unless a test says otherwise),
    // where the uninstall log goes.
    std::string cwd;

    // The uninstall log and the default log beside the program.
    std::string UninstallLog() const { return cwd + "/" + programName + ".log"; }
    std::string DefaultLog() const { return install + "/" + programName + ".log"; }

private:
    void Prepare(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
        bool asNobody, const std::string& path, std::vector<std::string>& argv,
        testsupport::ProcessSetup& setup)
    {
        argv.clear();
        if (asNobody && geteuid() == 0) {
            argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
            for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
                 ++it)
                (void)lchown(it->path().c_str(), 65534, 65534);
            (void)lchown(root.c_str(), 65534, 65534);
        }
        argv.push_back(install + "/" + programName);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
            "XDG_DATA_HOME=" + home + "/data", "XDG_RUNTIME_DIR=" + home, "TMPDIR=" + root, "PATH=" + path,
            "ELD_UIHELPER_RECORD=" + root + "/record"};
        std::string asan = "ASAN_OPTIONS=";
        if (const char* value = std::getenv("ASAN_OPTIONS"))
            asan += std::string(value) + ":";
        for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        }
        // The sanitizer leaves the fault signals to the crash handler.
        env.push_back(asan + "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0");
        setup.environment = std::move(env);
        setup.extraEnvironment = extraEnv;
        setup.workingFolder = cwd;
    }

    Result Execute(const std::vector<std::string>& argv, testsupport::ProcessSetup& setup,
        std::chrono::milliseconds limit)
    {
        setup.collectErrors = true;
        const auto start = std::chrono::steady_clock::now();
        const testsupport::ProcessResult run = testsupport::RunProcess(argv, setup, {}, limit);
        Result result;
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run.timedOut)
            ADD_FAILURE() << "the program did not end within " << limit.count() << " ms";
        result.timedOut = run.timedOut;
        result.status = run.timedOut ? 128 + SIGKILL : run.exitStatus;
        result.pid = run.pid;
        result.out = run.output;
        result.err = run.errors;
        ReadBack(result);
        return result;
    }

    void ReadBack(Result& result) const
    {
        result.log = ReadText(UninstallLog());
        result.record = ReadText(root + "/record");
    }
};

inline std::string Answers(const std::string& list)
{
    return "ELD_UIHELPER_ANSWERS=" + list;
}

} // namespace sweepout_test
