// Seeded interleavings of two or three self-patch commands for one
// installation, each run as a real process through the host program: name
// sets that overlap, one a subset, names in other orders, a path named twice
// (also as "sub\x" beside "sub/x"), started together for one launcher, one
// after another with random pauses, one started while another is stopped at
// a file step, one that decided its steps and waits for its launcher while
// the others start (it holds the lock, so they wait for it), a command
// killed at a file step or right after a write of the record and run again,
// the patch folder on another file system where the machine has one,
// commands from both patch folders of the installation (the temp folder and
// its "applylast" folder), where a name whose patch copy lies in the other
// folder is a deletion for this one, a temp folder that is itself named
// "applylast" (inside the installation), runs as nobody in an installation
// folder that can be searched and written but not read (mode 0311: the
// record and the lock are opened by name under its descriptor), and a run
// between two others whose last patch copy is replaced after it planned
// (as a second patch client's download does), which must fail, put back what
// it moved and leave the record as it found it. Whatever the order, the rule
// holds: every self-patcher of the installation works under one lock with
// one record (both in the installation folder), so none deletes a file a
// self-patch installed, and each installs only the bytes it planned. In the end every file the patch
// installs is new with the version from before the first self-patch of the
// round in backup/, every file it deletes is gone with that version there,
// and nothing was made or removed outside the installation's folders.
//
// A failing round names its seed; ELD_INTERLEAVE_SEED=<seed> runs that round
// alone, ELD_INTERLEAVE_ROUNDS=<n> runs n rounds (a long sweep: 300).
#include "RenewerTestSupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <grp.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <random>
#include <set>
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
constexpr const char* kWaiting = "; waiting for it to end (";
// What a second patch client's download leaves at a patch copy's name.
constexpr const char* kReplacedBytes = "other";
// The id of the command that runs again after the failed one.
constexpr uint32_t kRepairPid = kFirstPid + 8;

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
    bool expectFailure = false; // its planned patch copy is replaced before it moves it
    std::unique_ptr<ParentProcess> parent;
    std::unique_ptr<testsupport::ChildProcess> process;
};

enum class Mode {
    kTogether, // all started for one launcher, which ends once one has decided its steps and the others wait
    kStaggered, // started one after another with random pauses, not waiting for each other
    kWhileStopped, // the others start while the first is stopped at a file step
    kDecidedEarly, // the last decides its steps and waits for its launcher while the others start
    kFailedBetween, // one after another; a patch copy of the middle one is replaced after its first move
};

const char* ModeName(Mode mode)
{
    switch (mode) {
    case Mode::kTogether: return "together";
    case Mode::kStaggered: return "staggered";
    case Mode::kWhileStopped: return "while another is stopped";
    case Mode::kDecidedEarly: return "one decided early";
    case Mode::kFailedBetween: return "a failed run between two";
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

// Every entry under root (links not followed), as paths relative to it,
// leaving out the folders in skip and what is inside them.
std::set<std::string> Entries(const fs::path& root, const std::vector<fs::path>& skip)
{
    std::set<std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (std::find(skip.begin(), skip.end(), path) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        entries.insert(fs::relative(path, root).string());
    }
    return entries;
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
        } else if (Pick(5) == 0) {
            // The temp folder inside the installation, named as the
            // apply-last folder is: a name says nothing of whose it is.
            m_tempNamedApplyLast = true;
            m_patch = m_app / "applylast";
        }
        // The installation cannot be read (so not locked), the runs go as
        // nobody (only root can take another user).
        m_asNobody = geteuid() == 0 && Pick(4) == 0;
        m_mode = static_cast<Mode>(Pick(5));
        const size_t commands = m_mode == Mode::kFailedBetween ? 3 : 2 + Pick(2);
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
        if (m_mode == Mode::kFailedBetween)
            m_commands[1].pid = kFirstPid + 1;
        // One command killed at a file step or a write of the record and run
        // again, where it runs alone.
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

    ~Round()
    {
        // Readable again, so the tree can go.
        std::error_code ec;
        fs::permissions(m_app, fs::perms::owner_all, ec);
    }

    std::string Log() const { return ReadFile(m_log); }

    std::string Describe() const
    {
        std::string text = std::string(ModeName(m_mode)) + (m_elsewhere ? ", patch folder elsewhere" : "") +
            (m_tempNamedApplyLast ? ", the temp folder is <installation>/applylast" : "") +
            (m_asNobody ? ", as nobody in a 0311 installation" : "") + "; ";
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
            if (command.expectFailure)
                text += ", its patch copy of " + m_victim + " replaced";
            text += "] ";
        }
        return text;
    }

    void Run()
    {
        MakeFolders();
        const std::set<std::string> outside = Outside();
        switch (m_mode) {
        case Mode::kTogether: {
            // One decides its steps and waits for the launcher holding the
            // installation's lock; the others wait for the lock.
            ParentProcess launcher;
            for (Command& command : m_commands)
                Start(command, static_cast<uint32_t>(launcher.Pid()));
            ASSERT_TRUE(WaitForLog(kPlanned, 1, m_log)) << Log();
            ASSERT_TRUE(WaitForLog(kWaiting, m_commands.size() - 1, m_log)) << Log();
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
            // It holds the lock while it waits for its launcher, so the
            // others, started meanwhile, wait for it and decide after it.
            Command& last = m_commands.back();
            last.parent = std::make_unique<ParentProcess>();
            Start(last, static_cast<uint32_t>(last.parent->Pid()));
            ASSERT_TRUE(WaitForLog(kPlanned, 1, m_log)) << Log();
            for (size_t i = 0; i + 1 < m_commands.size(); ++i)
                Start(m_commands[i]);
            ASSERT_TRUE(WaitForLog(kWaiting, m_commands.size() - 1, m_log)) << Log();
            last.parent->End();
            break;
        }
        case Mode::kFailedBetween: RunFailedBetween(); break;
        }
        for (Command& command : m_commands)
            Finish(command);
        EXPECT_EQ(Outside(), outside) << "made or removed outside the installation's folders";
    }

    void ExpectTheRuleHeld() const
    {
        std::set<std::string> installed;
        for (const PatchedName& patched : m_patched) {
            SCOPED_TRACE(patched.name);
            const std::string app = Version(m_app / patched.name, patched.name);
            // The version from before the first self-patch of the round: a
            // deletion from one folder before an install from the other
            // keeps it too.
            const std::string backup = Version(m_backup / patched.name, patched.name);
            switch (patched.change) {
            case Change::kReplace:
                EXPECT_EQ(app, "new");
                EXPECT_EQ(backup, "old");
                installed.insert(patched.name);
                break;
            case Change::kAdd:
                EXPECT_EQ(app, "new");
                EXPECT_EQ(backup, "missing");
                installed.insert(patched.name);
                break;
            case Change::kDelete:
                EXPECT_EQ(app, "missing");
                EXPECT_EQ(backup, "old");
                break;
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(PatchFolder(patched.applyLast) / patched.name)));
        }
        // The installation holds the patched files and, of ours, the one
        // record (the last run's, "done") and no lock file (each holder
        // removes it), but, after a kill between a copy's temporary file and
        // its rename (the record is written in between, as it learns the
        // copy's identity), that file (".<name>.XXXXXX" beside the name).
        bool killedInACopy = false;
        for (const Command& command : m_commands)
            killedInACopy = killedInACopy || command.killAt.starts_with("kCopyTempWritten") ||
                (m_elsewhere && command.killAt.starts_with("kRecordWritten"));
        std::set<std::string> files;
        for (const std::string& entry : Entries(m_app, {m_patch})) {
            const fs::path path(entry);
            const std::string name = path.filename().string();
            const bool copyTemporary = killedInACopy && name.size() > 8 && name[0] == '.' &&
                installed.count((path.parent_path() / name.substr(1, name.size() - 8)).string()) > 0;
            if (!fs::is_directory(fs::symlink_status(m_app / entry)) && !copyTemporary &&
                entry != ".renewer-progress")
                files.insert(entry);
        }
        EXPECT_EQ(files, installed);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_app / ".renewer-progress")));
        // The runtime folder holds the host's named objects, nothing of the self-patch's.
        for (const std::string& entry : Entries(m_runtime, {}))
            EXPECT_EQ(entry.find("self-patch"), std::string::npos) << entry;
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_patch / ".renewer-kept")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(PatchFolder(true) / ".renewer-kept")));
        // The boxes are those of the runs that had to fail.
        size_t failures = 0;
        for (const Command& command : m_commands)
            failures += command.expectFailure ? 1 : 0;
        const std::string boxes = fs::exists(m_ui) ? ReadFile(m_ui) : std::string();
        EXPECT_EQ(static_cast<size_t>(std::count(boxes.begin(), boxes.end(), '\n')), failures) << boxes;
    }

private:
    size_t Pick(size_t count) { return static_cast<size_t>(m_random() % count); }

    // A file step of the command's run, or a write of the record, and its
    // how-many-th time.
    std::string RandomStep(const Command& command)
    {
        std::vector<std::string> steps{
            "kStaleBackupRemoved", "kBackedUp", "kInstalled", "kSourceRemoved", "kRecordWritten"};
        if (m_elsewhere)
            steps.push_back("kCopyTempWritten");
        const std::string step = steps[Pick(steps.size())];
        // The record is written once before the first move, before each
        // move and once at the end.
        const size_t times = step == "kRecordWritten" ? command.names.size() + 2 : command.names.size();
        return step + ":" + std::to_string(1 + Pick(times));
    }

    fs::path PatchFolder(bool applyLast) const { return applyLast ? m_patch / "applylast" : m_patch; }

    // What lies outside the installation's folders: the test's tree and the
    // folder around the patch folder elsewhere.
    std::set<std::string> Outside() const
    {
        const std::vector<fs::path> folders{m_app, m_patch, m_backup, m_data, m_runtime, m_ui};
        std::set<std::string> entries = Entries(m_tree.Path(), folders);
        if (m_elsewhere) {
            for (const std::string& entry : Entries(m_elsewhere->Path(), folders))
                entries.insert("elsewhere/" + entry);
        }
        return entries;
    }

    void MakeFolders()
    {
        for (const fs::path& folder :
            {m_app, m_patch, PatchFolder(true), m_backup, m_log.parent_path(), m_runtime})
            fs::create_directories(folder);
        for (const PatchedName& patched : m_patched) {
            if (patched.change != Change::kAdd)
                WriteFile(m_app / patched.name, OldBytes(patched.name));
            if (patched.change != Change::kDelete)
                WriteFile(PatchFolder(patched.applyLast) / patched.name, NewBytes(patched.name));
        }
        if (!m_asNobody)
            return;
        const passwd* nobody = getpwnam("nobody");
        const group* nogroup = getgrnam("nogroup");
        ASSERT_TRUE(nobody && nogroup);
        m_uid = nobody->pw_uid;
        m_gid = nogroup->gr_gid;
        for (const fs::path& root : {m_tree.Path(), m_elsewhere ? m_elsewhere->Path() : m_tree.Path()}) {
            ASSERT_EQ(lchown(root.c_str(), m_uid, m_gid), 0);
            for (const auto& entry : fs::recursive_directory_iterator(root))
                ASSERT_EQ(lchown(entry.path().c_str(), m_uid, m_gid), 0);
        }
        // Written and searched by its owner, never read: it cannot be opened to lock it.
        fs::permissions(m_app,
            fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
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

    // How every run of the round starts: its log, records, boxes and, as
    // nobody, its user.
    testsupport::ProcessSetup Setup() const
    {
        testsupport::ProcessSetup setup;
        setup.extraEnvironment = {"ELD_UIHELPER_RECORD=" + m_ui.string(), "XDG_DATA_HOME=" + m_data.string(),
            "XDG_RUNTIME_DIR=" + m_runtime.string()};
        if (m_asNobody) {
            const uid_t uid = m_uid;
            const gid_t gid = m_gid;
            setup.inChild = [uid, gid] {
                return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
                    setresuid(uid, uid, uid) == 0;
            };
        }
        return setup;
    }

    void Start(Command& command, uint32_t pid = 0)
    {
        if (pid != 0)
            command.pid = pid;
        testsupport::ProcessSetup setup = Setup();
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
            const testsupport::ProcessResult again =
                testsupport::RunProcess(Argv(command, command.pid), Setup());
            EXPECT_EQ(again.exitStatus, 0) << "the run after the kill";
            return;
        }
        EXPECT_EQ(status, command.expectFailure ? 1 : 0) << PidArgument(static_cast<pid_t>(command.pid));
    }

    // One command after another: the second, the first (which names every
    // patched name, so it has some left to move), the third. The middle one
    // is stopped after its first move; then the patch copy of a name it has still to install is
    // replaced (unlinked, another file written: a second patch client's
    // download). Let go, it finds the copy is not the one it planned, fails
    // and puts back what it moved, leaving the installation and the record
    // as it found them; the replaced bytes are never installed. The right
    // copy then comes back, the last command runs, and the failed one is set
    // up again as the restarted launcher would (a new command), which
    // completes it.
    void RunFailedBetween()
    {
        Start(m_commands[1]);
        Finish(m_commands[1]);
        const auto installation = [this] {
            std::map<std::string, std::string> files;
            for (const std::string& entry : Entries(m_app, {m_patch})) {
                if (!fs::is_directory(fs::symlink_status(m_app / entry)))
                    files[entry] = ReadFile(m_app / entry);
            }
            return files;
        };
        const auto records = [this] {
            const fs::path record = m_app / ".renewer-progress";
            return fs::exists(fs::symlink_status(record)) ? ReadFile(record) : std::string("none");
        };
        const auto before = installation();
        const auto recordBefore = records();
        Command& middle = m_commands[0];
        middle.stopAt = "kSourceRemoved:1";
        Start(middle);
        if (WaitStoppedOrEnded(*middle.process)) {
            for (size_t i = middle.names.size(); i-- > 0;) {
                const std::string key = ProgressRecordKey(middle.names[i]);
                const fs::path copy = PatchFolder(middle.applyLast) / key;
                if (fs::is_regular_file(fs::symlink_status(copy))) {
                    m_victim = key;
                    fs::remove(copy);
                    WriteFile(copy, kReplacedBytes);
                    if (m_asNobody) {
                        ASSERT_EQ(lchown(copy.c_str(), m_uid, m_gid), 0);
                    }
                    break;
                }
            }
            middle.expectFailure = !m_victim.empty();
            kill(middle.process->Pid(), SIGCONT);
        }
        Finish(middle);
        if (middle.expectFailure) {
            EXPECT_EQ(installation(), before) << "the failed run put everything back";
            EXPECT_EQ(records(), recordBefore) << "the failed run left the record as it found it";
            EXPECT_NE(Log().find("is not the one planned when this self patch started"), std::string::npos);
            // The right copy comes back.
            const fs::path copy = PatchFolder(middle.applyLast) / m_victim;
            EXPECT_EQ(ReadFile(copy), kReplacedBytes);
            fs::remove(copy);
            WriteFile(copy, NewBytes(m_victim));
            if (m_asNobody) {
                ASSERT_EQ(lchown(copy.c_str(), m_uid, m_gid), 0);
            }
        }
        Start(m_commands[2]);
        Finish(m_commands[2]);
        if (middle.expectFailure) {
            Command again;
            again.names = middle.names;
            again.applyLast = middle.applyLast;
            again.pid = kRepairPid;
            Start(again);
            Finish(again);
        }
    }

    static bool WaitStoppedOrEnded(const testsupport::ChildProcess& process)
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
    bool m_tempNamedApplyLast = false;
    bool m_asNobody = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::string m_victim; // the name whose patch copy was replaced
    const fs::path m_backup = m_tree / "backup";
    const fs::path m_ui = m_tree / "ui.jsonl";
    // Each round's runs log to a file of their own and keep their records in
    // a runtime folder of their own, so rounds may run side by side.
    const fs::path m_data = m_tree / "data";
    const fs::path m_log = m_data / "Eldavorn/Renewer.log";
    const fs::path m_runtime = m_tree / "runtime";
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
