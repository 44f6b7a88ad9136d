// Seeded interleavings of two or three self-patch commands for one
// installation, each run as a real process through the host program: name
// sets that overlap, one a subset, names in other orders, a path named twice
// (also as "sub\x" beside "sub/x"), started together for one launcher, one
// after another with random pauses, one started while another is stopped at
// a file step, one that decided its steps long before it runs, a command
// killed at a file step and run again, the patch folder on another file
// system where the machine has one, commands from both patch folders of the
// installation (the temp folder and its "applylast" folder), where a name
// whose patch copy lies in the other folder is a deletion for this one. Whatever the order, the rule holds:
// no self-patcher deletes a file a self-patch installed, every run reports success, and in the end every file
// the patch installs is new with its old version in backup/, and every file it deletes is gone with its old
// version there.
//
// A failing round names its seed; ELD_INTERLEAVE_SEED=<seed> runs that round
// alone, ELD_INTERLEAVE_ROUNDS=<n> runs n rounds.
#include "RenewerTestSupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace renewer_test;

constexpr uint32_t kFirstSeed = 7800;
constexpr int kRounds = 40;
constexpr int kThreads = 3;
// Each command has its own launcher id beyond the kernel's pid range, so no
// run waits for a process (two commands may share one, as when a host sets
// up the self-patch twice).
constexpr uint32_t kFirstPid = 0x3FFFFFF0;
constexpr const char* kPlanned = "Waiting for the parent process to end\n";
constexpr const char* kWaiting = "; waiting for it to end\n";

// What the patch does with a name: installs a new version over an old one,
// adds a file, or deletes one.
enum class Change {
    kReplace,
    kAdd,
    kDelete
};

struct PatchedName {
    std::string name;
    Change change = Change::kReplace;
    bool applyLast = false; // its patch copy is in the apply-last folder
    // Listed by a command of the other folder too, for which it is a deletion.
    bool listedAsDeletion = false;
};

struct Command {
    std::vector<std::string> names; // as listed: maybe a path twice
    uint32_t pid = 0;
    std::string killAt; // ELD_TEST_KILL_AT of its first run
    std::string stopAt; // ELD_TEST_STOP_AT of its first run
    bool lateParent = false; // decides its steps now, runs when the test ends its launcher
    bool applyLast = false; // works from the apply-last folder
    std::unique_ptr<ParentProcess> parent;
    std::unique_ptr<testsupport::ChildProcess> process;
};

enum class Mode {
    kTogether, // all started for one launcher, which ends once all have decided their steps
    kStaggered, // started one after another with random pauses, not waiting for each other
    kWhileStopped, // the others start while the first is stopped at a file step
    kDecidedEarly, // the last decides its steps before the others run, and runs after them
};

const char* ModeName(Mode mode)
{
    switch (mode) {
    case Mode::kTogether: return "together";
    case Mode::kStaggered: return "staggered";
    case Mode::kWhileStopped: return "while another is stopped";
    case Mode::kDecidedEarly: return "one decided early";
    }
    return "?";
}

std::string Version(const fs::path& path, const std::string& name)
{
    if (!fs::exists(fs::symlink_status(path)))
        return "missing";
    const std::string bytes = ReadFile(path);
    return bytes == NewBytes(name) ? "new" : bytes == OldBytes(name) ? "old" : "other bytes";
}

class Round {
public:
    Round(uint32_t seed, const std::optional<fs::path>& otherFileSystem) : m_random(seed)
    {
        static const std::vector<std::string> kPool{"a.dll", "sub/b.so", "c.bin", "deep/er/d.dat", "e.txt"};
        std::vector<std::string> pool = kPool;
        std::shuffle(pool.begin(), pool.end(), m_random);
        const size_t count = 2 + Pick(3);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t kind = Pick(10);
            m_patched.push_back({pool[i],
                i == 0 || kind < 7 ? Change::kReplace
                    : kind < 9     ? Change::kAdd
                                   : Change::kDelete});
        }
        if (otherFileSystem && Pick(2) == 0) {
            m_elsewhere.emplace("renewer-test", *otherFileSystem);
            m_patch = m_elsewhere->Path() / "patch";
        }
        m_mode = static_cast<Mode>(Pick(4));
        const size_t commands = 2 + Pick(2);
        for (size_t i = 0; i < commands; ++i) {
            Command command;
            for (const PatchedName& patched : m_patched) {
                if (i == 0 || Pick(10) < 6)
                    command.names.push_back(patched.name);
            }
            if (command.names.empty())
                command.names.push_back(m_patched[Pick(m_patched.size())].name);
            std::shuffle(command.names.begin(), command.names.end(), m_random);
            if (Pick(10) < 3) {
                std::string twice = command.names[Pick(command.names.size())];
                if (twice.find('/') != std::string::npos && Pick(2) == 0)
                    std::replace(twice.begin(), twice.end(), '/', '\\');
                command.names.insert(
                    command.names.begin() + static_cast<long>(Pick(command.names.size() + 1)), twice);
            }
            command.pid = i > 0 && Pick(7) == 0 ? m_commands[0].pid : kFirstPid + static_cast<uint32_t>(i);
            m_commands.push_back(std::move(command));
        }
        if (m_mode == Mode::kWhileStopped)
            m_commands[0].stopAt = RandomStep(m_commands[0]);
        if (m_mode == Mode::kDecidedEarly)
            m_commands.back().lateParent = true;
        // One command killed at a file step and run again, where it runs alone.
        if ((m_mode == Mode::kStaggered || m_mode == Mode::kDecidedEarly) && Pick(10) < 4) {
            Command& killed = m_commands[Pick(m_commands.size() - (m_mode == Mode::kDecidedEarly ? 1 : 0))];
            killed.killAt = RandomStep(killed);
        }
        // Both patch folders: the first command works from the temp folder,
        // the second from the apply-last folder, the others from either; a
        // name's patch copy lies in one of them, and a command of that folder
        // lists it.
        if (Pick(3) == 0) {
            for (size_t i = 1; i < m_commands.size(); ++i)
                m_commands[i].applyLast = i == 1 || Pick(2) == 0;
            for (PatchedName& patched : m_patched) {
                if (patched.change == Change::kDelete || Pick(2) == 0)
                    continue;
                patched.applyLast = true;
                std::vector<std::string>& names = m_commands[1].names;
                if (std::find(names.begin(), names.end(), patched.name) == names.end())
                    names.push_back(patched.name);
            }
            for (PatchedName& patched : m_patched) {
                for (const Command& command : m_commands) {
                    if (command.applyLast != patched.applyLast &&
                        std::find(command.names.begin(), command.names.end(), patched.name) !=
                            command.names.end())
                        patched.listedAsDeletion = patched.change != Change::kDelete;
                }
            }
        }
    }

    std::string Log() const { return ReadFile(m_log); }

    std::string Describe() const
    {
        std::string text =
            std::string(ModeName(m_mode)) + (m_elsewhere ? ", patch folder elsewhere" : "") + "; ";
        for (const PatchedName& patched : m_patched) {
            text += patched.name +
                (patched.change == Change::kReplace      ? " replaced"
                        : patched.change == Change::kAdd ? " added"
                                                         : " deleted") +
                (patched.applyLast ? " (apply-last)" : "") + "; ";
        }
        for (const Command& command : m_commands) {
            text += "[" + PidArgument(static_cast<pid_t>(command.pid));
            for (const std::string& name : command.names)
                text += " " + name;
            if (!command.stopAt.empty())
                text += ", stopped at " + command.stopAt;
            if (!command.killAt.empty())
                text += ", killed at " + command.killAt;
            if (command.lateParent)
                text += ", decided early";
            if (command.applyLast)
                text += ", from the apply-last folder";
            text += "] ";
        }
        return text;
    }

    void Run()
    {
        MakeFolders();
        switch (m_mode) {
        case Mode::kTogether: {
            ParentProcess launcher;
            for (Command& command : m_commands)
                Start(command, static_cast<uint32_t>(launcher.Pid()));
            ASSERT_TRUE(WaitForLog(kPlanned, m_commands.size(), m_log)) << Log();
            launcher.End();
            break;
        }
        case Mode::kStaggered:
            for (Command& command : m_commands) {
                Start(command);
                std::this_thread::sleep_for(std::chrono::milliseconds(Pick(20)));
            }
            break;
        case Mode::kWhileStopped: {
            Command& first = m_commands[0];
            Start(first);
            const bool stopped = WaitStoppedOrEnded(*first.process);
            for (size_t i = 1; i < m_commands.size(); ++i)
                Start(m_commands[i]);
            if (stopped) {
                ASSERT_TRUE(WaitForLog(kWaiting, m_commands.size() - 1, m_log)) << Log();
                kill(first.process->Pid(), SIGCONT);
            }
            break;
        }
        case Mode::kDecidedEarly: {
            Command& last = m_commands.back();
            last.parent = std::make_unique<ParentProcess>();
            Start(last, static_cast<uint32_t>(last.parent->Pid()));
            ASSERT_TRUE(WaitForLog(kPlanned, 1, m_log)) << Log();
            for (size_t i = 0; i + 1 < m_commands.size(); ++i) {
                Start(m_commands[i]);
                Finish(m_commands[i]);
            }
            last.parent->End();
            break;
        }
        }
        for (Command& command : m_commands)
            Finish(command);
    }

    void ExpectTheRuleHeld() const
    {
        for (const PatchedName& patched : m_patched) {
            SCOPED_TRACE(patched.name);
            const std::string installed = Version(m_app / patched.name, patched.name);
            const std::string backup = Version(m_backup / patched.name, patched.name);
            switch (patched.change) {
            case Change::kReplace:
                EXPECT_EQ(installed, "new");
                // Deleted by the other folder's command before its install,
                // the old version's backup is the stale one the install
                // clears (the patch client never lists one name for both).
                if (patched.listedAsDeletion)
                    EXPECT_TRUE(backup == "old" || backup == "missing") << backup;
                else
                    EXPECT_EQ(backup, "old");
                break;
            case Change::kAdd:
                EXPECT_EQ(installed, "new");
                EXPECT_EQ(backup, "missing");
                break;
            case Change::kDelete:
                EXPECT_EQ(installed, "missing");
                EXPECT_EQ(backup, "old");
                break;
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(PatchFolder(patched.applyLast) / patched.name)));
        }
        EXPECT_FALSE(fs::exists(m_ui)) << ReadFile(m_ui);
    }

private:
    size_t Pick(size_t count) { return static_cast<size_t>(m_random() % count); }

    // A file step of the command's run and its how-many-th time.
    std::string RandomStep(const Command& command)
    {
        std::vector<std::string> steps{"kStaleBackupRemoved", "kBackedUp", "kInstalled", "kSourceRemoved"};
        if (m_elsewhere)
            steps.push_back("kCopyTempWritten");
        return steps[Pick(steps.size())] + ":" + std::to_string(1 + Pick(command.names.size()));
    }

    fs::path PatchFolder(bool applyLast) const { return applyLast ? m_patch / "applylast" : m_patch; }

    void MakeFolders()
    {
        for (const fs::path& folder : {m_app, m_patch, PatchFolder(true), m_backup, m_log.parent_path()})
            fs::create_directories(folder);
        for (const PatchedName& patched : m_patched) {
            if (patched.change != Change::kAdd)
                WriteFile(m_app / patched.name, OldBytes(patched.name));
            if (patched.change != Change::kDelete)
                WriteFile(PatchFolder(patched.applyLast) / patched.name, NewBytes(patched.name));
        }
    }

    std::vector<std::string> Argv(const Command& command, uint32_t pid) const
    {
        std::string line = PidArgument(static_cast<pid_t>(pid)) + " \"" +
            PatchFolder(command.applyLast).string() + "\" \"" + m_app.string() + "\" \"" + m_backup.string() +
            "\" " + std::to_string(command.names.size());
        for (const std::string& name : command.names)
            line += " \"" + name + "\"";
        return HostArgv(line + " \"/bin/true\"");
    }

    void Start(Command& command, uint32_t pid = 0)
    {
        if (pid != 0)
            command.pid = pid;
        testsupport::ProcessSetup setup;
        setup.extraEnvironment = {"ELD_UIHELPER_RECORD=" + m_ui.string(), "XDG_DATA_HOME=" + m_data.string()};
        if (!command.killAt.empty())
            setup.extraEnvironment.push_back("ELD_TEST_KILL_AT=" + command.killAt);
        if (!command.stopAt.empty())
            setup.extraEnvironment.push_back("ELD_TEST_STOP_AT=" + command.stopAt);
        setup.killWhenDestroyed = true;
        command.process = std::make_unique<testsupport::ChildProcess>(Argv(command, command.pid), setup);
        EXPECT_TRUE(command.process->Started());
    }

    // Waits for the command's run; a killed one is run again with the same
    // command, alone, as a person or a restarted launcher would.
    void Finish(Command& command)
    {
        if (!command.process)
            return;
        const int status = command.process->End();
        command.process.reset();
        if (!command.killAt.empty() && status == 128 + SIGKILL) {
            testsupport::ProcessSetup setup;
            setup.extraEnvironment = {
                "ELD_UIHELPER_RECORD=" + m_ui.string(), "XDG_DATA_HOME=" + m_data.string()};
            const testsupport::ProcessResult again =
                testsupport::RunProcess(Argv(command, command.pid), setup);
            EXPECT_EQ(again.exitStatus, 0) << "the run after the kill";
            return;
        }
        EXPECT_EQ(status, 0) << PidArgument(static_cast<pid_t>(command.pid));
    }

    static bool WaitStoppedOrEnded(testsupport::ChildProcess& process)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string stat = ReadFile("/proc/" + std::to_string(process.Pid()) + "/stat");
            const size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size()) {
                if (stat[close + 2] == 'T')
                    return true;
                if (stat[close + 2] == 'Z')
                    return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the first command neither stopped nor ended";
        return false;
    }

    std::mt19937 m_random;
    std::vector<PatchedName> m_patched;
    std::vector<Command> m_commands;
    Mode m_mode = Mode::kTogether;
    TempTree m_tree;
    std::optional<testsupport::ScratchFolder> m_elsewhere;
    const fs::path m_app = m_tree / "app";
    fs::path m_patch = m_tree / "patch";
    const fs::path m_backup = m_tree / "backup";
    const fs::path m_ui = m_tree / "ui.jsonl";
    // Each round's runs log to a file of their own, so rounds may run side by side.
    const fs::path m_data = m_tree / "data";
    const fs::path m_log = m_data / "Eldavorn/Renewer.log";
};

uint32_t FromEnvironment(const char* name, uint32_t fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? static_cast<uint32_t>(std::strtoul(value, nullptr, 0)) : fallback;
}

// Rounds run on a few threads side by side (each in its own folders, with a
// log of its own); a round's failures are caught on its thread and reported
// with its seed, its description and its log.
TEST(RenewerInterleave, NoOrderOfCommandsLosesAFileASelfPatchInstalled)
{
    Library(); // the test's HOME and XDG folders, inherited by every run
    const std::optional<fs::path> otherFileSystem = testsupport::OtherFileSystem();
    const uint32_t only = FromEnvironment("ELD_INTERLEAVE_SEED", 0);
    const uint32_t first = only != 0 ? only : kFirstSeed;
    const uint32_t end = first + (only != 0 ? 1 : FromEnvironment("ELD_INTERLEAVE_ROUNDS", kRounds));
    std::atomic<uint32_t> next{first};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (uint32_t seed = next++; seed < end && !failed; seed = next++) {
            Round round(seed, otherFileSystem);
            ::testing::TestPartResultArray failures;
            {
                const ::testing::ScopedFakeTestPartResultReporter catcher(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
                round.Run();
                round.ExpectTheRuleHeld();
            }
            if (failures.size() == 0)
                continue;
            failed = true;
            std::string text;
            for (int i = 0; i < failures.size(); ++i) {
                const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
                text += std::string(failure.file_name() ? failure.file_name() : "?") + ":" +
                    std::to_string(failure.line_number()) + ": " + failure.message() + "\n";
            }
            ADD_FAILURE() << "seed " << seed << " (ELD_INTERLEAVE_SEED=" << seed
                          << " runs it alone): " << round.Describe() << "\n"
                          << text << "Renewer.log of the round:\n"
                          << round.Log();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(work);
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace
