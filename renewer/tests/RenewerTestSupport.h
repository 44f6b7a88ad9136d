#pragma once
// Shared pieces of the self-patcher's tests: temporary trees, the built
// libRenewer.so loaded by absolute path with its time source replaced, a
// parent process that ends when the test closes a pipe, the fake launcher's
// record, and listings of folders with digests.

#include "ScopedEnv.h"
#include "corelib/TimeSource.h"
#include "platform/CommandLine.h"
#include "platform/FdIo.h"
#include "platform/SelfPatch.h"
#include "renewer/ProgressRecord.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/JsonValue.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace renewer_test {

namespace fs = std::filesystem;
using platform_test::ScopedEnv;

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The tree lies one level below the scratch folder, in a folder of the test's
// user (root) that no one else may write: a tree given to the player then
// lies where root's run may take it as the player's (a player's folder right
// in the shared /tmp could have been made there by anyone).
class TempTree {
public:
    TempTree()
    {
        m_scratch = testsupport::MakeScratchFolder("renewer-test");
        m_path = m_scratch / "tree";
        if (mkdir(m_path.c_str(), 0700) != 0 || chmod(m_scratch.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make " + m_path.string());
    }
    ~TempTree()
    {
        std::error_code ec;
        fs::remove_all(m_scratch, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    const fs::path& Path() const { return m_path; }
    fs::path operator/(const std::string& relative) const { return m_path / relative; }

private:
    fs::path m_scratch;
    fs::path m_path;
};

// HOME and the XDG folders of the whole test program, in a temporary folder
// (set before the library is loaded: its process attach reads them). The
// application-data folder exists, so Renewer.log is written.
inline const fs::path& TestHome()
{
    static const fs::path home = [] {
        static TempTree tree;
        const fs::path h = tree.Path();
        setenv("HOME", h.c_str(), 1);
        setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (h / "cache").c_str(), 1);
        setenv("XDG_STATE_HOME", (h / "state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (h / "runtime").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (h / "documents").c_str(), 1);
        fs::create_directories(h / "data/Eldavorn");
        fs::create_directories(h / "runtime");
        return h;
    }();
    return home;
}

inline fs::path LogPath()
{
    return TestHome() / "data/Eldavorn/Renewer.log";
}

inline std::string ReadLog()
{
    return ReadFile(LogPath());
}

inline void ClearLog()
{
    std::error_code ec;
    fs::remove(LogPath(), ec);
}

// The built libRenewer.so, loaded once by absolute path.
struct RenewerLibrary {
    int (*RenewerW)(void*, void*, const char16_t*, int) = nullptr;
    int (*Renewer)(void*, void*, const char*, int) = nullptr;
    void (*SetTimeSource)(const EldTestTimeSource*) = nullptr;
};

inline const RenewerLibrary& Library()
{
    static const RenewerLibrary library = [] {
        TestHome();
        RenewerLibrary l;
        void* handle = dlopen(RENEWER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error(dlerror());
        l.RenewerW = reinterpret_cast<decltype(l.RenewerW)>(dlsym(handle, "RenewerW"));
        l.Renewer = reinterpret_cast<decltype(l.Renewer)>(dlsym(handle, "Renewer"));
        l.SetTimeSource =
            reinterpret_cast<decltype(l.SetTimeSource)>(dlsym(handle, "RenewerTestSetTimeSource"));
        if (!l.RenewerW || !l.Renewer || !l.SetTimeSource)
            throw std::runtime_error("libRenewer.so lacks an entry");
        return l;
    }();
    return library;
}

// The library's time source while the object lives: sleeps are recorded, not
// slept (an action may run in their place), and the time moves by them.
class RecordedSleeps {
public:
    explicit RecordedSleeps(std::function<void(uint32_t milliseconds)> action = {})
        : m_action(std::move(action))
    {
        m_source.context = this;
        m_source.monotonicNanoseconds = [](void* self) {
            return static_cast<RecordedSleeps*>(self)->m_nanoseconds;
        };
        m_source.sleepMilliseconds = [](void* context, uint32_t milliseconds) {
            auto* self = static_cast<RecordedSleeps*>(context);
            self->sleeps.push_back(milliseconds);
            self->m_nanoseconds += uint64_t{milliseconds} * 1000000u;
            if (self->m_action)
                self->m_action(milliseconds);
        };
        Library().SetTimeSource(&m_source);
    }
    ~RecordedSleeps() { Library().SetTimeSource(nullptr); }
    RecordedSleeps(const RecordedSleeps&) = delete;
    RecordedSleeps& operator=(const RecordedSleeps&) = delete;

    std::vector<uint32_t> sleeps;

private:
    EldTestTimeSource m_source{};
    std::function<void(uint32_t)> m_action;
    uint64_t m_nanoseconds = 1000000000000ull;
};

// The launcher that the self-patcher waits for: a child (cat) that ends when
// the test closes its standard input. The test reaps it.
class ParentProcess {
public:
    ParentProcess() : m_cat({"/bin/cat"})
    {
        if (!m_cat.Started())
            throw std::runtime_error("cannot start /bin/cat");
    }

    pid_t Pid() const { return m_cat.Pid(); }
    // Closes its input; the process ends but stays a zombie until Reap.
    void EndWithoutReaping() { m_cat.CloseInput(); }
    // Waits until the process has ended (a zombie) without reaping it.
    void WaitUntilEnded()
    {
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(m_cat.Pid()), &info, WEXITED | WNOWAIT);
    }
    void Reap() { (void)m_cat.End(); } // how it ended does not matter here
    // Closes its input and reaps: the pid names no process any more.
    void End() { Reap(); }

private:
    testsupport::ChildProcess m_cat;
};

inline std::string PidArgument(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(pid));
    return text;
}

// A pid no process can have (beyond the kernel's pid range).
inline constexpr const char* kNoSuchPid = "0x3FFFFFFF";

// What the fake launcher recorded.
struct LauncherRecord {
    pid_t pid = 0;
    pid_t sid = 0;
    std::string result;
    std::string filename;
    std::vector<std::string> argv;
    std::string handed; // ELD_HANDED_SECRETS_FD, "(unset)" when unset
    std::vector<std::string> handedValues; // what that descriptor held
    std::vector<int> fds; // the open descriptors, ascending
};

// Waits (a few seconds at most, normally milliseconds) for the fake
// launcher's record; nullopt when none appears.
inline std::optional<LauncherRecord> WaitForLauncherRecord(const fs::path& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    LauncherRecord record;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (key == "pid")
            record.pid = std::stoi(value);
        else if (key == "sid")
            record.sid = std::stoi(value);
        else if (key == "RENEWER_RESULT")
            record.result = value;
        else if (key == "RENEWER_FILENAME")
            record.filename = value;
        else if (key == "arg")
            record.argv.push_back(value);
        else if (key == "ELD_HANDED_SECRETS_FD")
            record.handed = value;
        else if (key == "handed")
            record.handedValues.push_back(value);
        else if (key == "fd")
            record.fds.push_back(std::stoi(value));
    }
    std::sort(record.fds.begin(), record.fds.end());
    return record;
}

// Ends a fake launcher that stays, and reaps it when it is our child.
inline void EndLauncher(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Reaps a fake launcher that ended by itself (a child of the test process
// when the library ran in-process).
// Waits until the fake launcher `pid` has ended, reaping it when it is our
// child. A launcher that a self-patcher started through the host is not: it
// counts as ended once its program image is gone (a zombie has none), which
// is what the next self-patcher looks at before it restarts a launcher (one
// still running is not started again).
inline void ReapLauncher(pid_t pid)
{
    if (pid <= 0 || waitpid(pid, nullptr, 0) == pid)
        return;
    const std::string image = "/proc/" + std::to_string(pid) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char target[4096];
    while (readlink(image.c_str(), target, sizeof target) >= 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

inline size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The host program's argv for a run of the library's entry.
inline std::vector<std::string> HostArgv(const std::string& commandLine)
{
    return {RUNDLL32_HOST, std::string(RENEWER_LIBRARY) + ",Renewer", commandLine};
}

// Waits (ten seconds at most, normally milliseconds) until the log (the
// test's, or the one at `log`) holds `part` at least `count` times.
inline bool WaitForLog(const std::string& part, size_t count = 1, const fs::path& log = LogPath())
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Occurrences(ReadFile(log), part) < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits (ten seconds at most) until the process is stopped (state T).
inline bool WaitUntilStopped(pid_t pid)
{
    return testsupport::WaitUntilStopped(pid, std::chrono::seconds(10));
}

// Every entry below root: "d" for a folder, "l -> target" for a link, else
// the file's FNV-1a digest and size.
inline std::map<std::string, std::string> Listing(const fs::path& root)
{
    std::map<std::string, std::string> listing;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        const std::string relative = fs::relative(p, root).string();
        if (fs::is_symlink(p)) {
            listing[relative] = "l -> " + fs::read_symlink(p).string();
        } else if (fs::is_directory(p)) {
            listing[relative] = "d";
        } else {
            const std::string bytes = ReadFile(p);
            uint64_t hash = 1469598103934665603ull;
            for (unsigned char c : bytes)
                hash = (hash ^ c) * 1099511628211ull;
            listing[relative] = std::to_string(hash) + "/" + std::to_string(bytes.size());
        }
    }
    return listing;
}

// The lines of the dialog program's record with a given mode.
inline std::vector<std::string> RecordLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline std::u16string Utf16(const std::string& text)
{
    std::u16string wide;
    EXPECT_TRUE(platform::WidenUtf8(text, wide)) << text;
    return wide;
}

// A fuzz target's seed corpus replayed: each seed, every truncation of it and
// 300 seeded random mutations (bytes changed, runs removed, one of
// `insertable` inserted), each handed to check in a heap block of exactly its
// size, so ASan sees a read past the input. Stops the test at the first
// input check refuses; afterEachSeed runs once per seed. The seeds read.
inline size_t ReplaySeedCorpus(const fs::path& folder, std::string_view insertable,
    const std::function<bool(const uint8_t* data, size_t size)>& check,
    const std::function<void()>& afterEachSeed = {})
{
    std::mt19937 random(4711);
    const auto run = [&check](const std::string& input) {
        std::vector<uint8_t> block(input.begin(), input.end());
        return check(block.data(), block.size());
    };
    size_t seeds = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++seeds;
        const std::string bytes = ReadFile(entry.path());
        SCOPED_TRACE(entry.path().filename().string());
        for (size_t length = 0; length <= bytes.size(); ++length) {
            EXPECT_TRUE(run(bytes.substr(0, length))) << "truncated to " << length;
            if (::testing::Test::HasFailure())
                return seeds;
        }
        for (int round = 0; round < 300; ++round) {
            std::string mutated = bytes;
            const int edits = 1 + static_cast<int>(random() % 8);
            for (int e = 0; e < edits && !mutated.empty(); ++e) {
                const size_t at = random() % mutated.size();
                switch (random() % 3) {
                case 0: mutated[at] = static_cast<char>(random()); break;
                case 1: mutated.erase(at, 1 + random() % 4); break;
                default: mutated.insert(at, 1, insertable[random() % insertable.size()]); break;
                }
            }
            EXPECT_TRUE(run(mutated)) << "mutation " << round;
            if (::testing::Test::HasFailure())
                return seeds;
        }
        if (afterEachSeed)
            afterEachSeed();
    }
    return seeds;
}

// The folders and records of in-process runs: an application, a patch and a
// backup folder in a temporary tree; the variables of earlier runs cleared;
// the dialog program's record (test mode) and the fake launcher's record.
class RunFixture : public ::testing::Test {
protected:
    explicit RunFixture(const char* applicationFolder) : m_app(m_tree / applicationFolder) { }

    void SetUp() override
    {
        Library();
        ClearLog();
        fs::create_directories(m_app);
        fs::create_directories(m_patch);
        fs::create_directories(m_backup);
        fs::create_directories(m_runtime);
    }

    // The command line up to the names, in the patch client's form (with
    // another patch folder when one is given).
    std::string Head(const std::string& pid, const std::vector<std::string>& names = {},
        const fs::path& patch = fs::path()) const
    {
        const fs::path& patchFolder = patch.empty() ? m_patch : patch;
        std::string line = pid + " \"" + patchFolder.string() + "\" \"" + m_app.string() + "\" \"" +
            m_backup.string() + "\" " + std::to_string(names.size());
        for (const std::string& name : names)
            line += " \"" + name + "\"";
        return line;
    }

    // Waits for the fake launcher's record and reaps the launcher.
    std::optional<LauncherRecord> Launched()
    {
        std::optional<LauncherRecord> record = WaitForLauncherRecord(m_launcherRecord);
        if (record)
            ReapLauncher(record->pid);
        return record;
    }

    TempTree m_tree;
    const fs::path m_app;
    const fs::path m_patch = m_tree / "patch";
    const fs::path m_backup = m_tree / "backup";
    const fs::path m_launcherRecord = m_tree / "launcher.txt";
    const fs::path m_uiRecord = m_tree / "ui.jsonl";
    // The case's own runtime folder (the dialog program's and the core
    // library's named objects).
    const fs::path m_runtime = m_tree / "runtime";
    ScopedEnv m_runtimeEnv{"XDG_RUNTIME_DIR", m_runtime.string()};
    ScopedEnv m_result{"RENEWER_RESULT", nullptr};
    ScopedEnv m_filename{"RENEWER_FILENAME", nullptr};
    ScopedEnv m_record{"ELD_UIHELPER_RECORD", m_uiRecord.string()};
    ScopedEnv m_answers{"ELD_UIHELPER_ANSWERS", nullptr};
    ScopedEnv m_launcherRecordEnv{"FAKE_LAUNCHER_RECORD", m_launcherRecord.string()};
};

inline std::string OldBytes(const std::string& name)
{
    return "old bytes of " + name + "\n";
}

inline std::string NewBytes(const std::string& name)
{
    return "new bytes of " + name + " (patched)\n";
}

// Runs of the replacement: the fake launcher in the tree, installed files
// with their patched versions, command lines in the patch client's form, the
// progress record, whole runs in-process or through the host program.
class ReplaceFixture : public RunFixture {
protected:
    ReplaceFixture() : RunFixture("app") { }

    void SetUp() override
    {
        RunFixture::SetUp();
        fs::copy_file(FAKE_LAUNCHER, m_launcher);
    }

    // An installed file with old bytes and its patched version.
    void Installed(const std::string& name, bool inPatch = true, bool inApp = true)
    {
        if (inApp)
            WriteFile(m_app / name, OldBytes(name));
        if (inPatch)
            WriteFile(m_patch / name, NewBytes(name));
    }

    std::string CommandLine(const std::string& pid, const std::vector<std::string>& names,
        const fs::path& patch = fs::path()) const
    {
        return Head(pid, names, patch) + " \"" + m_launcher.string() + "\" \"--restarted\"";
    }

    // The installation the fixture's runs work on.
    virtual fs::path Installation() const { return m_app; }
    // Its progress record and lock file (platform/SelfPatch.h).
    fs::path RecordPath() const { return Installation() / platform::kSelfPatchRecordName; }
    fs::path LockPath() const { return Installation() / platform::kSelfPatchLockName; }

    // What the installation's record holds, or nullopt when there is none.
    std::optional<RenewerProgress> Progress() const
    {
        const fs::path record = RecordPath();
        if (!fs::exists(fs::symlink_status(record)))
            return std::nullopt;
        std::optional<RenewerProgress> progress = ParseProgressRecord(ReadFile(record));
        EXPECT_TRUE(progress) << ReadFile(record);
        return progress ? progress : RenewerProgress();
    }

    // The record of a completed run: the command and "done", with no steps
    // but the installed files.
    void ExpectCompleted() const
    {
        const std::optional<RenewerProgress> progress = Progress();
        ASSERT_TRUE(progress) << "a completed run keeps its command";
        EXPECT_TRUE(progress->done);
        EXPECT_TRUE(progress->entries.empty());
        EXPECT_FALSE(progress->command.empty());
    }

    static std::set<std::string> Names(const RenewerProgressEntries& entries)
    {
        std::set<std::string> names;
        for (const auto& [name, entry] : entries)
            names.insert(name);
        return names;
    }

    // A whole run in-process; the fake launcher it starts is waited for and
    // reaped.
    int Run(const std::vector<std::string>& names, const std::string& pid = kNoSuchPid,
        const fs::path& patch = fs::path())
    {
        fs::remove(m_launcherRecord);
        const int result =
            Library().RenewerW(nullptr, nullptr, Utf16(CommandLine(pid, names, patch)).c_str(), 1);
        m_launched = Launched();
        return result;
    }

    // A whole run through the host program (so a kill point may end it).
    testsupport::ProcessResult RunHost(const std::vector<std::string>& names,
        const std::string& pid = kNoSuchPid, const fs::path& patch = fs::path())
    {
        fs::remove(m_launcherRecord);
        return testsupport::RunProcess(
            {RUNDLL32_HOST, std::string(RENEWER_LIBRARY) + ",Renewer", CommandLine(pid, names, patch)});
    }

    // The application, backup and patch folders, entry by entry.
    std::tuple<std::map<std::string, std::string>, std::map<std::string, std::string>,
        std::map<std::string, std::string>>
    Folders() const
    {
        return {Listing(m_app), Listing(m_backup), Listing(m_patch)};
    }

    const fs::path m_launcher = m_tree / "NimraLauncher";
    std::optional<LauncherRecord> m_launched;
};

} // namespace renewer_test
