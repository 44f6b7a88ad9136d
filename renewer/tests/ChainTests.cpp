// The whole chain as the patch client starts it: the host program from the
// installation folder, the library's entry, the command line in the patch
// client's form, the replaced files and the restarted launcher.
#include "Renewer.h"
#include "RenewerTestSupport.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace renewer_test;

class ChainRun : public ReplaceFixture { };

// The child processes of one test tree: their log and records inside the
// tree, and, when asked to, run as another user, over a tree that user owns.
class ProcessSetupForTree {
public:
    ProcessSetupForTree(const fs::path& tree, const fs::path& data)
        : m_tree(tree), m_log(data / "Eldavorn/Renewer.log")
    {
        // The runs' own runtime folder (the dialog program's named objects):
        // a user the runs go as (RunAs) owns it too.
        fs::create_directories(tree / "runtime");
        m_setup.extraEnvironment = {"HOME=" + (tree / "home").string(), "XDG_DATA_HOME=" + data.string(),
            "XDG_RUNTIME_DIR=" + (tree / "runtime").string(),
            "ELD_UIHELPER_RECORD=" + (tree / "ui.jsonl").string(),
            "FAKE_LAUNCHER_RECORD=" + (tree / "launcher.txt").string()};
    }

    // The children run as uid/gid; the tree becomes theirs.
    void RunAs(uid_t uid, gid_t gid)
    {
        ASSERT_EQ(lchown(m_tree.c_str(), uid, gid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(m_tree))
            ASSERT_EQ(lchown(entry.path().c_str(), uid, gid), 0);
        m_setup.inChild = [uid, gid] {
            return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
                setresuid(uid, uid, uid) == 0;
        };
    }

    const testsupport::ProcessSetup& Get() const { return m_setup; }
    std::string Log() const { return ReadFile(m_log); }
    bool WaitForLog(const std::string& part, size_t count) const
    {
        return renewer_test::WaitForLog(part, count, m_log);
    }

private:
    fs::path m_tree;
    fs::path m_log;
    testsupport::ProcessSetup m_setup;
};

// A tree whose runs go through copies of the host and the library in bin/,
// with the installation in install/, the patch folder temp/, backup/, the
// fake launcher as the post command and the log's folder under home/data;
// `names` are installed old, their patch copies new.
struct HostTree {
    explicit HostTree(const std::vector<std::string>& names)
    {
        fs::create_directories(backup);
        fs::create_directories(data / "Eldavorn");
        fs::create_directories(bin);
        fs::copy_file(RUNDLL32_HOST, bin / "rundll32");
        fs::copy_file(RENEWER_LIBRARY, bin / "libRenewer.so");
        fs::copy_file(FAKE_LAUNCHER, tree / "NimraLauncher");
        for (const std::string& name : names) {
            WriteFile(install / name, "old " + name);
            WriteFile(temp / name, "new " + name);
        }
    }

    // The host's argv for a command for parent `pid` naming `names`.
    std::vector<std::string> Argv(const std::string& pid, const std::vector<std::string>& names) const
    {
        std::string line = pid + " \"" + temp.string() + "\" \"" + install.string() + "\" \"" +
            backup.string() + "\" " + std::to_string(names.size());
        for (const std::string& name : names)
            line += " \"" + name + "\"";
        line += " \"" + (tree / "NimraLauncher").string() + "\"";
        return {(bin / "rundll32").string(), (bin / "libRenewer.so").string() + ",Renewer", line};
    }

    TempTree tree;
    const fs::path install = tree / "install";
    const fs::path temp = tree / "temp";
    const fs::path backup = tree / "backup";
    const fs::path bin = tree / "bin";
    const fs::path data = tree / "home/data";
};

TEST(RenewerChain, HostStartedAsThePatchClientStartsItReplacesAndRestarts)
{
    Library(); // the test's HOME and XDG folders
    ClearLog();
    TempTree tree;
    const fs::path install = tree / "my install";
    const fs::path temp = install / "temp";
    const fs::path backup = install / "backup";
    fs::create_directories(backup);
    fs::copy_file(RUNDLL32_HOST, install / "rundll32");
    fs::copy_file(RENEWER_LIBRARY, install / "libRenewer.so");
    fs::copy_file(FAKE_LAUNCHER, install / "NimraLauncher");
    const std::vector<std::string> names{"NimraLauncher", "lib/libfettle.so", "data dir/file one.dat"};
    for (const std::string& name : names) {
        if (name != "NimraLauncher")
            WriteFile(install / name, "old " + name);
        WriteFile(temp / name, name == "NimraLauncher" ? ReadFile(FAKE_LAUNCHER) : "new " + name);
    }
    fs::permissions(temp / "NimraLauncher", fs::perms::owner_all, fs::perm_options::add);
    const std::string oldLauncher = ReadFile(install / "NimraLauncher");

    ScopedEnv result("RENEWER_RESULT", nullptr);
    ScopedEnv filename("RENEWER_FILENAME", nullptr);
    ScopedEnv ui("ELD_UIHELPER_RECORD", (tree / "ui.jsonl").string());
    ScopedEnv launcherRecord("FAKE_LAUNCHER_RECORD", (tree / "launcher.txt").string());

    ParentProcess parent;
    std::string tail = "-text \"Updating\" " + PidArgument(parent.Pid()) + " \"" + temp.string() + "\" \"" +
        install.string() + "\" \"" + backup.string() + "\" " + std::to_string(names.size());
    for (const std::string& name : names)
        tail += " \"" + name + "\"";
    tail += " \"" + (install / "NimraLauncher").string() + "\" \"-config\" \"" +
        (install / "my config.ini").string() + "\" \"-silent\"";

    // The launcher exits shortly after starting the host.
    std::thread launcherExits([&parent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        parent.End();
    });
    const testsupport::ProcessResult r = testsupport::RunProcess(
        {(install / "rundll32").string(), (install / "libRenewer.so").string() + ",Renewer", tail});
    launcherExits.join();
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.output.find("WM_INITDIALOG\n"), std::string::npos) << r.output;

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        if (name == "NimraLauncher") {
            EXPECT_EQ(ReadFile(install / name), ReadFile(FAKE_LAUNCHER));
            EXPECT_EQ(ReadFile(backup / name), oldLauncher);
        } else {
            EXPECT_EQ(ReadFile(install / name), "new " + name);
            EXPECT_EQ(ReadFile(backup / name), "old " + name);
        }
        EXPECT_FALSE(fs::exists(temp / name));
    }
    const std::optional<LauncherRecord> launched = WaitForLauncherRecord(tree / "launcher.txt");
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->argv,
        (std::vector<std::string>{(install / "NimraLauncher").string(), "-config",
            (install / "my config.ini").string(), "-silent"}));
    EXPECT_EQ(launched->sid, launched->pid);
    EXPECT_EQ(launched->result, "0x00000000");
    EXPECT_EQ(launched->filename, "(unset)");

    const std::string log = ReadLog();
    EXPECT_TRUE(std::regex_search(log,
        std::regex("^\n\n======= Starting Self Patch \\d\\d/\\d\\d/\\d\\d "
                   "\\d\\d:\\d\\d:\\d\\d ============\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log,
        std::regex("\n\n======= Self Patch Complete \\d\\d/\\d\\d/\\d\\d "
                   "\\d\\d:\\d\\d:\\d\\d ============\n$")))
        << log;
    const std::vector<std::string> uiLines = RecordLines(tree / "ui.jsonl");
    ASSERT_EQ(uiLines.size(), 2u);
    EXPECT_EQ(testsupport::JsonValue::Parse(uiLines[0])["text"].AsString(), "Updating");
}

// Without the application-data folder there is no log: the folder is not
// created, and the run goes on all the same.
TEST(RenewerChain, MissingLogFolderIsNotCreatedAndTheRunGoesOn)
{
    TempTree tree;
    const fs::path data = tree / "data";
    fs::create_directories(data);
    fs::create_directories(tree / "app");
    fs::copy_file(FAKE_LAUNCHER, tree / "app/NimraLauncher");
    ScopedEnv dataHome("XDG_DATA_HOME", data.string());
    ScopedEnv result("RENEWER_RESULT", nullptr);
    ScopedEnv ui("ELD_UIHELPER_RECORD", (tree / "ui.jsonl").string());
    ScopedEnv launcherRecord("FAKE_LAUNCHER_RECORD", (tree / "launcher.txt").string());
    const std::string tail = std::string(kNoSuchPid) + " \"" + (tree / "temp").string() + "\" \"" +
        (tree / "app").string() + "\" \"" + (tree / "backup").string() + "\" 0 \"" +
        (tree / "app/NimraLauncher").string() + "\"";
    const testsupport::ProcessResult r =
        testsupport::RunProcess({RUNDLL32_HOST, std::string(RENEWER_LIBRARY) + ",Renewer", tail});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(WaitForLauncherRecord(tree / "launcher.txt"));
    EXPECT_TRUE(fs::is_empty(data));
}

// Two self-patchers started at once for the same parent (a host that set up
// the self-patch twice), and the same command run again afterwards: the
// installation and backup/ end as after one run, each file replaced once.
// Before, the second run read every moved-in name as a deletion, and both
// reported success.
TEST(RenewerChain, TwoSelfPatchersForOneParentAndARerunEndAsOneRun)
{
    Library();
    ClearLog();
    TempTree tree;
    const fs::path install = tree / "install";
    const fs::path temp = install / "temp";
    const fs::path backup = install / "backup";
    fs::create_directories(backup);
    fs::copy_file(FAKE_LAUNCHER, tree / "NimraLauncher");
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "lib/part" + std::to_string(i) + ".so";
        names.push_back(name);
        WriteFile(install / name, "old " + name);
        WriteFile(temp / name, "new " + name);
    }
    ScopedEnv result("RENEWER_RESULT", nullptr);
    ScopedEnv filename("RENEWER_FILENAME", nullptr);
    ScopedEnv ui("ELD_UIHELPER_RECORD", (tree / "ui.jsonl").string());
    ScopedEnv launcherRecord("FAKE_LAUNCHER_RECORD", (tree / "launcher.txt").string());

    ParentProcess parent;
    std::string tail = PidArgument(parent.Pid()) + " \"" + temp.string() + "\" \"" + install.string() +
        "\" \"" + backup.string() + "\" " + std::to_string(names.size());
    for (const std::string& name : names)
        tail += " \"" + name + "\"";
    tail += " \"" + (tree / "NimraLauncher").string() + "\"";
    const std::vector<std::string> argv{RUNDLL32_HOST, std::string(RENEWER_LIBRARY) + ",Renewer", tail};

    {
        // Both wait for the parent, then race for the folder.
        testsupport::ChildProcess first(argv);
        testsupport::ChildProcess second(argv);
        ASSERT_TRUE(first.Started() && second.Started());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        parent.End();
        EXPECT_EQ(first.End(), 0);
        EXPECT_EQ(second.End(), 0);
    }
    const auto check = [&] {
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ReadFile(install / name), "new " + name);
            EXPECT_EQ(ReadFile(backup / name), "old " + name);
        }
        EXPECT_TRUE(fs::is_empty(temp));
    };
    check();
    std::string log = ReadLog();
    EXPECT_EQ(Occurrences(log, "All self patches successful\n"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "This self patch was completed by an earlier run; no file was changed\n"), 1u)
        << log;
    EXPECT_EQ(Occurrences(log, "Backing up"), names.size()) << log;

    const auto listing = std::make_pair(Listing(install), Listing(backup));
    ClearLog();
    const testsupport::ProcessResult again = testsupport::RunProcess(argv);
    EXPECT_EQ(again.exitStatus, 0);
    check();
    EXPECT_EQ(std::make_pair(Listing(install), Listing(backup)), listing);
    log = ReadLog();
    EXPECT_EQ(Occurrences(log, "This self patch was completed by an earlier run; no file was changed\n"), 1u)
        << log;
    EXPECT_EQ(log.find("Backing up"), std::string::npos) << log;
    EXPECT_TRUE(WaitForLauncherRecord(tree / "launcher.txt"));
}

// Two self-patchers for one installation with commands that differ only in
// the order of the names, started together for one parent, as a host that
// set up the self-patch twice would start them; also with an application
// folder that cannot be read (the runs go as a user who may write the folder
// but not read it, as on some network file systems). Both take the
// installation's lock in turn (its file lies in the installation, opened by
// name under the folder's descriptor, so the folder need not be read), the
// second deciding its steps only once the first has worked: it finds every
// name done by the first. Before, the second read every name as a deletion
// and deleted it (all three files missing, both runs successful), and
// without the folder lock both ran at once.
TEST(RenewerChain, TwoCommandsInAnotherOrderForOneFolderEndAsOneRun)
{
    Library();
    ScopedEnv result("RENEWER_RESULT", nullptr);
    ScopedEnv filename("RENEWER_FILENAME", nullptr);
    const bool asRoot = geteuid() == 0;
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    for (const bool unlockable : {false, true}) {
        SCOPED_TRACE(unlockable ? "folder unlockable" : "folder lockable");
        const std::vector<std::string> names{"a.dll", "sub/b.dll", "c.dll"};
        const HostTree host(names);
        const fs::path& tree = host.tree.Path();
        const fs::path& install = host.install;
        const fs::path& temp = host.temp;
        const fs::path& backup = host.backup;
        ProcessSetupForTree setup(tree, host.data);
        if (unlockable) {
            if (asRoot) {
                ASSERT_TRUE(nobody && nogroup);
                setup.RunAs(nobody->pw_uid, nogroup->gr_gid);
            }
            // Written and searched, never read.
            fs::permissions(install, fs::perms::owner_write | fs::perms::owner_exec);
        }
        ParentProcess parent;
        {
            testsupport::ChildProcess first(host.Argv(PidArgument(parent.Pid()), names), setup.Get());
            testsupport::ChildProcess second(
                host.Argv(PidArgument(parent.Pid()), {"c.dll", "sub/b.dll", "a.dll"}), setup.Get());
            ASSERT_TRUE(first.Started() && second.Started());
            // One has decided its steps and waits for the parent, holding
            // the installation's lock; the other waits for that lock.
            ASSERT_TRUE(setup.WaitForLog("Waiting for the parent process to end\n", 1)) << setup.Log();
            ASSERT_TRUE(setup.WaitForLog("; waiting for it to end (", 1)) << setup.Log();
            parent.End();
            EXPECT_EQ(first.End(), 0);
            EXPECT_EQ(second.End(), 0);
        }
        fs::permissions(install, fs::perms::owner_all);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ReadFile(install / name), "new " + name);
            EXPECT_EQ(ReadFile(backup / name), "old " + name);
        }
        EXPECT_TRUE(fs::is_empty(temp));
        const std::string log = setup.Log();
        EXPECT_EQ(Occurrences(log, "All self patches successful\n"), 2u) << log;
        EXPECT_EQ(Occurrences(log, "Backing up"), names.size()) << log;
        // The second decides after the first has worked: every name a
        // deletion for it, done by the first.
        EXPECT_EQ(Occurrences(log, "was done by another command: a self patch installed the file there"),
            names.size())
            << log;
        EXPECT_EQ(log.find("Could not lock"), std::string::npos) << log;
        EXPECT_TRUE(WaitForLauncherRecord(tree / "launcher.txt"));
    }
}

// The first self-patcher cannot replace b.dll for a while (a folder that is
// not empty stands at its backup name) and retries; meanwhile a second one
// is started for b.dll and c.dll, what a patch check made meanwhile would
// list. It waits for the first before it decides its steps, and then finds
// both done by another command (their patch copies are gone: for it two
// deletions). Before, it read both as deletions and deleted them: b.dll and
// c.dll missing, their backups holding the new versions.
TEST_F(ChainRun, ASubsetStartedWhileTheFirstRetriesChangesNothing)
{
    Installed("a.dll");
    Installed("b.dll");
    Installed("c.dll");
    WriteFile(m_backup / "b.dll/inside", "a folder where a file is expected");
    std::unique_ptr<testsupport::ChildProcess> second;
    testsupport::ProcessSetup setup;
    setup.extraEnvironment = {"FAKE_LAUNCHER_RECORD=" + (m_tree / "second launcher.txt").string()};
    RecordedSleeps sleeps([&](uint32_t) {
        if (second)
            return;
        second = std::make_unique<testsupport::ChildProcess>(
            HostArgv(CommandLine(kNoSuchPid, {"b.dll", "c.dll"})), setup);
        EXPECT_TRUE(WaitForLog("waiting for it to end (")) << ReadLog();
        fs::remove_all(m_backup / "b.dll");
    });
    EXPECT_EQ(Run({"a.dll", "b.dll", "c.dll"}), 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->End(), 0);
    for (const std::string name : {"a.dll", "b.dll", "c.dll"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadFile(m_app / name), NewBytes(name));
        EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name));
        EXPECT_FALSE(fs::exists(m_patch / name));
    }
    const std::string log = ReadLog();
    EXPECT_EQ(Occurrences(log, "All self patches successful\n"), 2u) << log;
    EXPECT_EQ(Occurrences(log, "was done by another command: a self patch installed the file there"), 2u)
        << log;
    if (const std::optional<LauncherRecord> launched = WaitForLauncherRecord(m_tree / "second launcher.txt"))
        ReapLauncher(launched->pid);
}

// Three commands for one installation whose patch folder lies on another
// file system, so each file is copied in: the first installs a.dll and
// b.dll, the second (another name) runs next, and the third, for a.dll
// again, comes last, when a.dll has no patch copy left (for it a deletion:
// a second patch client handed the same file over). The first's record says
// which copy it made of a.dll; the second's record keeps that, and the third
// finds a.dll done by another command. Before, the second's record kept only
// its own names, and the third failed with 0x80070002 and the error box
// although a.dll was installed. (A command holds the installation's lock
// from before it decides its steps, so none decides while another works.)
TEST_F(ChainRun, ThreeCommandsAcrossFileSystemsKeepWhatTheFirstCopiedIn)
{
    const std::optional<fs::path> other = testsupport::OtherFileSystem();
    if (!other)
        GTEST_SKIP() << "no second file system here";
    const testsupport::ScratchFolder elsewhere("renewer-test", *other);
    const fs::path patch = elsewhere.Path() / "patch";
    for (const std::string name : {"a.dll", "b.dll", "c.dll"}) {
        WriteFile(m_app / name, OldBytes(name));
        WriteFile(patch / name, NewBytes(name));
    }
    EXPECT_EQ(RunHost({"a.dll", "b.dll"}, kNoSuchPid, patch).exitStatus, 0);
    EXPECT_EQ(RunHost({"c.dll"}, "0x3FFFFFFE", patch).exitStatus, 0);
    EXPECT_EQ(RunHost({"a.dll"}, "0x3FFFFFFD", patch).exitStatus, 0);
    EXPECT_NE(ReadLog().find("\"a.dll\" was done by another command"), std::string::npos) << ReadLog();
    for (const std::string name : {"a.dll", "b.dll", "c.dll"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadFile(m_app / name), NewBytes(name));
        EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name));
        EXPECT_FALSE(fs::exists(patch / name));
    }
    const std::string log = ReadLog();
    EXPECT_EQ(Occurrences(log, "All self patches successful\n"), 3u) << log;
    EXPECT_EQ(log.find("is gone and is not the installed file"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(m_uiRecord)) << ReadFile(m_uiRecord);
    ExpectCompleted();
    EXPECT_EQ(Progress()->installed.size(), 3u);
}

// What an earlier version left beside the patch folder (its lock file, made
// by root 0644, and a record) is neither used nor in the way: a run as
// another user works under the installation's one lock in its own runtime
// folder, and nothing is made beside the patch folder. As root the run goes
// as nobody; otherwise a lock file without write permission stands for
// another user's.
TEST(RenewerChain, WhatAnEarlierVersionLeftBesideThePatchFolderIsNotInTheWay)
{
    Library();
    ScopedEnv result("RENEWER_RESULT", nullptr);
    ScopedEnv filename("RENEWER_FILENAME", nullptr);
    const HostTree host({"a.dll"});
    ProcessSetupForTree setup(host.tree.Path(), host.data);
    const fs::path lockFile = host.temp.string() + ".renewer-lock";
    const fs::path record = host.temp.string() + ".renewer-progress";
    WriteFile(record, "renewer progress 4\ncommand 0x00000001\nstate done\n");
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        const group* nogroup = getgrnam("nogroup");
        ASSERT_TRUE(nobody && nogroup);
        setup.RunAs(nobody->pw_uid, nogroup->gr_gid);
        WriteFile(lockFile, ""); // root's, 0644
    } else {
        WriteFile(lockFile, "");
        fs::permissions(lockFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    const testsupport::ProcessResult r =
        testsupport::RunProcess(host.Argv(kNoSuchPid, {"a.dll"}), setup.Get());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(ReadFile(host.install / "a.dll"), "new a.dll");
    EXPECT_EQ(ReadFile(host.backup / "a.dll"), "old a.dll");
    EXPECT_EQ(ReadFile(record), "renewer progress 4\ncommand 0x00000001\nstate done\n");
    const std::string log = setup.Log();
    EXPECT_EQ(log.find("Could not lock"), std::string::npos) << log;
    EXPECT_NE(log.find("All self patches successful\n"), std::string::npos) << log;
    EXPECT_TRUE(WaitForLauncherRecord(host.tree / "launcher.txt"));
}

// A self-patcher stopped while it holds the locks (as a hung one would): a
// second one gives up after its bound (the test's clock runs it out at once),
// logs it, shows the box, touches no file and restarts the launcher with the
// failure in RENEWER_RESULT. The stopped one, let go, then finishes the work.
TEST_F(ChainRun, ASecondSelfPatcherBehindAStoppedOneGivesUpWithinItsBound)
{
    Installed("a.dll");
    Installed("b.dll");
    testsupport::ProcessSetup setup;
    setup.extraEnvironment = {"ELD_TEST_STOP_AT=kStaleBackupRemoved:1",
        "FAKE_LAUNCHER_RECORD=" + (m_tree / "first launcher.txt").string()};
    setup.killWhenDestroyed = true;
    testsupport::ChildProcess first(HostArgv(CommandLine(kNoSuchPid, {"a.dll", "b.dll"})), setup);
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(WaitUntilStopped(first.Pid()));
    const auto before = Folders();

    RecordedSleeps sleeps;
    EXPECT_EQ(Run({"a.dll", "b.dll"}), 0);
    EXPECT_EQ(Folders(), before);
    uint64_t waited = 0;
    for (const uint32_t ms : sleeps.sleeps)
        waited += ms;
    EXPECT_GE(waited, uint64_t{kLockWaitMinutes} * 60 * 1000);
    EXPECT_LT(waited, uint64_t{kLockWaitMinutes} * 60 * 1000 + 1000);
    const std::string log = ReadLog();
    // The message names what holds the lock: the first self-patcher's process.
    const std::string holder = "process " + std::to_string(first.Pid()) + " (" + RUNDLL32_HOST +
        ") of user " + std::to_string(geteuid());
    EXPECT_NE(log.find("Another self patch was still working in \"" + m_app.string() +
                  "\" after 5 minutes (the lock \"" + LockPath().string() + "\" is held by " + holder +
                  "); no file was changed\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("\n======= Self Patch Failed "), std::string::npos) << log;
    ASSERT_TRUE(m_launched) << "the launcher was not restarted";
    EXPECT_EQ(m_launched->result, "0x800705b4");
    EXPECT_EQ(m_launched->filename, LockPath().string()) << "the lock it waited for is named";
    const std::vector<std::string> ui = RecordLines(m_uiRecord);
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_EQ(testsupport::JsonValue::Parse(ui[0])["text"].AsString(),
        "Another self patch was still working in \"" + m_app.string() +
            "\" after 5 minutes (the lock is held by " + holder + "). No file was changed.");

    kill(first.Pid(), SIGCONT);
    EXPECT_EQ(first.End(), 0);
    for (const std::string name : {"a.dll", "b.dll"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadFile(m_app / name), NewBytes(name));
        EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name));
    }
    if (const std::optional<LauncherRecord> launched = WaitForLauncherRecord(m_tree / "first launcher.txt"))
        ReapLauncher(launched->pid);
}

} // namespace
