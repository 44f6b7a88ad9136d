// Self-patchers of one installation as real processes, where what they share
// could part: the planned patch copy gone at the moment of its move, runs
// with other runtime or temp folders (another session, cron, an elevated
// run with the player's variables, two users of the installation), a
// runtime folder another user made first, the keep folder of the patch
// folder replaced by a link, and the installation reached through a bind
// mount. The rule each case checks: no file a self-patch installed is
// deleted by a later command, backup/ keeps the version from before the
// first self-patch, only the bytes planned are installed, and nothing is
// made outside the installation and its working folders.
#include "RenewerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <grp.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace renewer_test;

constexpr const char* kFirstPid = "0x3FFFFFF1";
constexpr const char* kLaterPid = "0x3FFFFFF2";

// Who runs a self-patcher and with which folders: the user (root, or nobody
// standing for the player), XDG_RUNTIME_DIR (empty: unset) and TMPDIR.
struct Runner {
    bool asPlayer = false;
    std::string runtime;
    std::string temp;
};

class OneInstallation : public ReplaceFixture {
protected:
    void SetUp() override
    {
        ReplaceFixture::SetUp();
        fs::create_directories(m_tree / "data/Eldavorn");
        const passwd* nobody = getpwnam("nobody");
        const group* nogroup = getgrnam("nogroup");
        if (nobody && nogroup) {
            m_playerUid = nobody->pw_uid;
            m_playerGid = nogroup->gr_gid;
        }
    }

    bool CanSwitchUser() const { return geteuid() == 0 && m_playerUid != static_cast<uid_t>(-1); }

    // The whole environment of a run: this process's, with XDG_RUNTIME_DIR
    // and TMPDIR as the runner has them and the log in the tree (a folder the
    // player can write).
    std::vector<std::string> Environment(const Runner& runner) const
    {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("XDG_RUNTIME_DIR=") && !text.starts_with("TMPDIR=") &&
                !text.starts_with("XDG_DATA_HOME="))
                entries.push_back(text);
        }
        if (!runner.runtime.empty())
            entries.push_back("XDG_RUNTIME_DIR=" + runner.runtime);
        if (!runner.temp.empty())
            entries.push_back("TMPDIR=" + runner.temp);
        entries.push_back("XDG_DATA_HOME=" + (m_tree / "data").string());
        return entries;
    }

    testsupport::ProcessSetup Setup(const Runner& runner, const std::string& stopAt = {}) const
    {
        testsupport::ProcessSetup setup;
        setup.environment = Environment(runner);
        if (!stopAt.empty())
            setup.extraEnvironment = {"ELD_TEST_STOP_AT=" + stopAt};
        if (runner.asPlayer) {
            const uid_t uid = m_playerUid;
            const gid_t gid = m_playerGid;
            setup.inChild = [uid, gid] {
                return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
                    setresuid(uid, uid, uid) == 0;
            };
        }
        return setup;
    }

    fs::path Log() const { return m_tree / "data/Eldavorn/Renewer.log"; }

    // A row's start: the installation's folders empty, no record of an
    // earlier row in any runtime or temp folder (a folder made afresh may get
    // the inode of the one removed, and the rows' commands are alike), and an
    // empty log that every user may write.
    void Fresh()
    {
        for (const fs::path& folder : {m_app, m_patch, m_backup}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        for (const auto& entry : fs::directory_iterator(m_tree.Path())) {
            const std::string name = entry.path().filename().string();
            if (name == "runtime" || name.starts_with("run-") || name.starts_with("tmp-")) {
                for (const auto& inside : fs::directory_iterator(entry.path()))
                    fs::remove_all(inside.path());
            }
        }
        WriteFile(Log(), "");
        fs::permissions(Log(),
            fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    }

    // A whole run through the host; its exit status (0: success).
    int RunAs(const Runner& runner, const std::vector<std::string>& names, const char* pid,
        const fs::path& patch = fs::path(), const fs::path& app = fs::path())
    {
        std::string line = CommandLine(pid, names, patch);
        if (!app.empty()) {
            const std::string from = "\"" + m_app.string() + "\"";
            line.replace(line.find(from), from.size(), "\"" + app.string() + "\"");
        }
        fs::remove(m_launcherRecord);
        const int status = testsupport::RunProcess(HostArgv(line), Setup(runner)).exitStatus;
        Launched();
        return status;
    }

    // Hands the installation, its working folders and the log's folder to
    // the player, as a group-shared installation would be.
    void GiveTreeToThePlayer() const
    {
        ASSERT_EQ(lchown(m_tree.Path().c_str(), m_playerUid, m_playerGid), 0);
        for (const fs::path& folder : {m_app, m_patch, m_backup, m_tree / "data"}) {
            ASSERT_EQ(lchown(folder.c_str(), m_playerUid, m_playerGid), 0);
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                ASSERT_EQ(lchown(entry.path().c_str(), m_playerUid, m_playerGid), 0);
        }
    }

    // A runtime folder as a login session has it: the user's own, 0700.
    std::string RuntimeFolder(const std::string& name, bool player) const
    {
        const fs::path folder = m_tree / name;
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        if (player) {
            EXPECT_EQ(lchown(folder.c_str(), m_playerUid, m_playerGid), 0);
        }
        return folder.string();
    }

    // A shared temp folder like /tmp (sticky, everyone writes).
    std::string SharedTemp(const std::string& name) const
    {
        const fs::path folder = m_tree / name;
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
        return folder.string();
    }

    // A scratch folder on another file system than the tree's (nullopt
    // where the machine has none).
    static std::optional<testsupport::ScratchFolder> Elsewhere(const char* prefix)
    {
        const std::optional<fs::path> other = testsupport::OtherFileSystem();
        if (!other)
            return std::nullopt;
        return std::optional<testsupport::ScratchFolder>(std::in_place, prefix, *other);
    }

    // The command line of CommandLine with another backup folder.
    std::string LineWithBackup(
        const std::string& pid, const std::vector<std::string>& names, const fs::path& backup) const
    {
        std::string line = CommandLine(pid, names);
        const std::string from = "\"" + m_backup.string() + "\"";
        return line.replace(line.find(from), from.size(), "\"" + backup.string() + "\"");
    }

    uid_t m_playerUid = static_cast<uid_t>(-1);
    gid_t m_playerGid = static_cast<gid_t>(-1);
};

// A planned install whose patch copy goes between the run's last look and
// its move (a second patch client removes its working copy: a list that
// deletes the name, a download that starts again with unlink and O_EXCL, a
// cancelled download) must fail the run before the name moves, as a copy
// that is gone before the last look does. The move step reads the missing
// source as a deletion instead: the installed file is deleted, the run
// reports success and its record says "done". Where a self-patch installed
// that file, it is gone for good (it went to the keep folder, emptied at the
// end); otherwise the old version is in backup/ and the installation lacks
// the file, and the next install of the name removes that backup as stale.
TEST_F(OneInstallation, APatchCopyThatGoesAtItsMoveIsNeverTakenForADeletion)
{
    const std::string firstSelfPatch = "installed by an earlier self patch\n";
    for (const bool selfPatchedBefore : {false, true})
        for (const char* stopAt : {"kStaleBackupRemoved:1", "kBackedUp:1"}) {
            SCOPED_TRACE(std::string(selfPatchedBefore ? "a self-patched file" : "an old file") +
                ", gone at " + stopAt);
            Fresh();
            WriteFile(m_app / "a.dll", OldBytes("a.dll"));
            if (selfPatchedBefore) {
                WriteFile(m_patch / "a.dll", firstSelfPatch);
                ASSERT_EQ(RunAs({false, m_runtime.string(), {}}, {"a.dll"}, kFirstPid), 0);
                ASSERT_EQ(ReadFile(m_app / "a.dll"), firstSelfPatch);
            }
            const std::string installed = ReadFile(m_app / "a.dll");
            WriteFile(m_patch / "a.dll", NewBytes("a.dll"));
            WriteFile(Log(), "");

            fs::remove(m_launcherRecord);
            testsupport::ProcessSetup setup = Setup({false, m_runtime.string(), {}}, stopAt);
            setup.killWhenDestroyed = true;
            testsupport::ChildProcess run(HostArgv(CommandLine(kLaterPid, {"a.dll"})), setup);
            ASSERT_TRUE(run.Started());
            ASSERT_TRUE(WaitUntilStopped(run.Pid()));
            fs::remove(m_patch / "a.dll");
            kill(run.Pid(), SIGCONT);
            const int status = run.End();
            Launched();
            const std::string log = ReadFile(Log());
            EXPECT_TRUE(fs::exists(m_app / "a.dll")) << "the installed file was deleted\n" << log;
            if (fs::exists(m_app / "a.dll")) {
                EXPECT_EQ(ReadFile(m_app / "a.dll"), installed);
            }
            // backup/ as it was: the version from before the first
            // self-patch, or (none yet) nothing, as the failed install takes
            // back what it kept.
            if (selfPatchedBefore) {
                EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll"));
            } else {
                EXPECT_FALSE(fs::exists(m_backup / "a.dll")) << log;
            }
            EXPECT_EQ(status, 1) << log;
            EXPECT_EQ(log.find("All self patches successful"), std::string::npos) << log;
            // The second patch client's download comes, and its self-patch
            // installs it: backup/ still holds the version from before the
            // first self-patch.
            WriteFile(m_patch / "a.dll", NewBytes("a.dll"));
            EXPECT_EQ(RunAs({false, m_runtime.string(), {}}, {"a.dll"}, "0x3FFFFFF3"), 0);
            EXPECT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll"));
            EXPECT_TRUE(fs::exists(m_backup / "a.dll")) << "the only old version was removed as stale";
        }
}

// Every self-patcher of one installation reads and writes one record under
// one lock, whatever its environment. A first self-patch installs a.dll; a
// second command for a.dll (a second patch client handed the same apply-last
// file over, and its self-patcher decided after the first had moved the
// patch copy, so for it the name is a deletion) must find it "done by
// another command". Started with another XDG_RUNTIME_DIR (another login
// session, or none: cron, ssh, a service) or TMPDIR, or as another user of
// the installation, it finds another record, deletes the file a self-patch
// installed and puts it in backup/ over the only old version.
TEST_F(OneInstallation, SelfPatchersWithOtherRuntimeFoldersShareTheRecord)
{
    struct Row {
        const char* what;
        Runner first;
        Runner later;
        bool needsUsers = false;
    };
    const std::string ownRuntime = RuntimeFolder("run-a", false);
    const std::vector<Row> rows{
        {"two login sessions", {false, ownRuntime, {}}, {false, RuntimeFolder("run-b", false), {}}},
        {"a desktop launcher, then the command-line patcher from cron", {false, ownRuntime, {}},
            {false, {}, SharedTemp("tmp-a")}},
        {"the command-line patcher from cron, then a desktop launcher", {false, {}, SharedTemp("tmp-a")},
            {false, ownRuntime, {}}},
        {"two runs without a runtime folder and other temp folders", {false, {}, SharedTemp("tmp-a")},
            {false, {}, SharedTemp("tmp-b")}},
        {"the player, then a run as root (sudo)", {true, RuntimeFolder("run-player", true), {}},
            {false, {}, SharedTemp("tmp-a")}, true},
        {"a run as root, then the player", {false, {}, SharedTemp("tmp-a")},
            {true, RuntimeFolder("run-player", true), {}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needsUsers && !CanSwitchUser())
            continue;
        Fresh();
        WriteFile(m_app / "a.dll", OldBytes("a.dll"));
        WriteFile(m_patch / "a.dll", NewBytes("a.dll"));
        if (row.needsUsers)
            GiveTreeToThePlayer();
        ASSERT_EQ(RunAs(row.first, {"a.dll"}, kFirstPid), 0) << ReadFile(Log());
        ASSERT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll"));
        EXPECT_EQ(RunAs(row.later, {"a.dll"}, kLaterPid), 0) << ReadFile(Log());
        const std::string log = ReadFile(Log());
        EXPECT_TRUE(fs::exists(m_app / "a.dll")) << "a file a self-patch installed was deleted\n" << log;
        EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll")) << log;
        EXPECT_NE(log.find("\"a.dll\" was done by another command"), std::string::npos) << log;
    }
}

// The elevated launcher is started through pkexec with the player's
// XDG_RUNTIME_DIR (platform::Elevation passes it on for the display), so
// the elevated self-patcher, as root, finds the named-object folder of the
// player there. Whichever of the two made it first, the other's self-patch
// must still work. The folder belongs to one of them, is not "this user's
// alone" for the other, and that one's every self-patch is refused: the
// elevated one while the player has run once in the session, the player's
// own (and its named objects) for the rest of the session once an elevated
// run came first.
TEST_F(OneInstallation, AnElevatedRunWithThePlayersRuntimeFolderLocksNoOneOut)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "needs root and the user nobody";
    for (const bool elevatedFirst : {false, true}) {
        SCOPED_TRACE(elevatedFirst ? "the elevated run first" : "the player's run first");
        Fresh();
        fs::remove_all(m_tree / "run-player");
        for (const char* name : {"a.dll", "b.dll"}) {
            WriteFile(m_app / name, OldBytes(name));
            WriteFile(m_patch / name, NewBytes(name));
        }
        GiveTreeToThePlayer();
        const std::string runtime = RuntimeFolder("run-player", true);
        const Runner player{true, runtime, {}};
        const Runner elevated{false, runtime, {}};
        EXPECT_EQ(RunAs(elevatedFirst ? elevated : player, {"a.dll"}, kFirstPid), 0) << ReadFile(Log());
        EXPECT_EQ(RunAs(elevatedFirst ? player : elevated, {"b.dll"}, kLaterPid), 0) << ReadFile(Log());
        const std::string log = ReadFile(Log());
        for (const char* name : {"a.dll", "b.dll"}) {
            EXPECT_EQ(ReadFile(m_app / name), NewBytes(name)) << log;
            EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name)) << log;
        }
    }
}

// Without XDG_RUNTIME_DIR the named-object folder is "Eldavorn-<uid>" in the
// shared temp folder, a name any local user can take first (a folder of
// their own, or a link to one). Nothing of ours is then opened through it,
// which holds; but every self-patch of the player is refused for as long as
// the other user keeps it there, where before the lock lay in the
// installation's folders, which no other user can write.
TEST_F(OneInstallation, AnotherUsersFolderInTheSharedTempBlocksNoSelfPatch)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "needs root and the user nobody";
    const std::string temp = SharedTemp("tmp-shared");
    const fs::path taken = fs::path(temp) / ("Eldavorn-" + std::to_string(geteuid()));
    const fs::path theirs = m_tree / "theirs";
    const struct {
        const char* what;
        std::function<void()> plant;
    } rows[] = {
        {"their folder",
            [&] {
                fs::create_directory(taken);
                fs::permissions(taken, fs::perms::owner_all);
                ASSERT_EQ(lchown(taken.c_str(), m_playerUid, m_playerGid), 0);
            }},
        {"a link to their folder",
            [&] {
                fs::create_directories(theirs);
                ASSERT_EQ(lchown(theirs.c_str(), m_playerUid, m_playerGid), 0);
                fs::create_directory_symlink(theirs, taken);
                ASSERT_EQ(lchown(taken.c_str(), m_playerUid, m_playerGid), 0);
            }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh();
        fs::remove_all(taken);
        fs::remove_all(theirs);
        row.plant();
        Installed("a.dll");
        EXPECT_EQ(RunAs({false, {}, temp}, {"a.dll"}, kFirstPid), 0) << ReadFile(Log());
        EXPECT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll")) << ReadFile(Log());
        EXPECT_TRUE(fs::is_empty(taken)) << "nothing of ours in what they made";
    }
}

// The keep folder lies in the patch folder, which the player can write even
// where an elevated run patches (the temp folder). An elevated run writes
// nothing through a link from the installation's folders down; so a link
// planted as ".renewer-kept", or as a folder inside it, must not lead the
// replaced self-patched file out of the folders. It does: the file that a
// self-patch installed is moved to where the link points, and stays there
// once the run ends (only the link is removed).
TEST_F(OneInstallation, AKeepFolderReplacedByALinkLeadsNoFileOutOfTheFolders)
{
    const fs::path outside = m_tree / "outside";
    const struct {
        const char* what;
        std::string name;
        fs::path link; // planted, pointing to `outside`
    } rows[] = {
        {"the keep folder a link", "a.dll", m_patch / ".renewer-kept"},
        {"a folder in the keep folder a link", "sub/b.so", m_patch / ".renewer-kept/sub"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh();
        fs::remove_all(outside);
        fs::create_directories(outside);
        // An earlier self-patch installed the file, so backup/ keeps the old
        // version and the file it installed goes to the keep folder.
        WriteFile(m_app / row.name, OldBytes(row.name));
        WriteFile(m_patch / row.name, "first self patch\n");
        ASSERT_EQ(RunAs({false, m_runtime.string(), {}}, {row.name}, kFirstPid), 0);
        WriteFile(m_patch / row.name, NewBytes(row.name));
        fs::create_directories(row.link.parent_path());
        fs::create_directory_symlink(outside, row.link);
        EXPECT_EQ(RunAs({false, m_runtime.string(), {}}, {row.name}, kLaterPid), 0) << ReadFile(Log());
        EXPECT_EQ(ReadFile(m_app / row.name), NewBytes(row.name));
        EXPECT_EQ(ReadFile(m_backup / row.name), OldBytes(row.name));
        EXPECT_TRUE(fs::is_empty(outside)) << "written through the planted link:\n" << ReadFile(Log());
        std::error_code ec;
        fs::remove(row.link, ec);
    }
}

// A command from the temp folder is killed at each of its steps and record
// writes, on the installation's file system (its file renamed in) and on
// another one (copied in); then a command from the apply-last folder that
// lists the same name without a copy there (for it, a deletion: it decided
// before the first one ran), then the killed command again. The file the
// first one installed is never deleted, and backup/ keeps the old version.
// This holds everywhere but in one place: killed right after a copy across
// file systems took the name and before the record says so, the copy is
// neither the planned patch copy nor a known installed file to the other
// command, which deletes it and puts it in backup/ over the old version;
// the killed command run again installs the new file once more, and the old
// version is gone.
TEST_F(OneInstallation, AKilledRunThenACommandFromTheOtherFolder)
{
    const std::optional<fs::path> other = testsupport::OtherFileSystem();
    std::optional<testsupport::ScratchFolder> elsewhere;
    if (other)
        elsewhere.emplace("renewer-test", *other);
    const Runner runner{false, m_runtime.string(), {}};
    for (const bool acrossFileSystems : {false, true})
        for (const char* killAt :
            {"kStaleBackupRemoved:1", "kBackedUp:1", "kCopyTempWritten:1", "kInstalled:1", "kSourceRemoved:1",
                "kRecordWritten:1", "kRecordWritten:2", "kRecordWritten:3", "kRecordWritten:4"}) {
            SCOPED_TRACE(std::string(killAt) + (acrossFileSystems ? ", across file systems" : ""));
            if (acrossFileSystems && !elsewhere)
                continue;
            Fresh();
            const fs::path temp = acrossFileSystems ? elsewhere->Path() / "temp" : m_tree / "temp";
            const fs::path applyLast = temp / "applylast";
            fs::remove_all(temp);
            fs::create_directories(applyLast);
            WriteFile(m_app / "a.dll", OldBytes("a.dll"));
            WriteFile(temp / "a.dll", NewBytes("a.dll"));
            testsupport::ProcessSetup killed = Setup(runner);
            killed.extraEnvironment = {std::string("ELD_TEST_KILL_AT=") + killAt};
            fs::remove(m_launcherRecord);
            const int status =
                testsupport::RunProcess(HostArgv(CommandLine(kFirstPid, {"a.dll"}, temp)), killed).exitStatus;
            if (status != 128 + SIGKILL) {
                Launched();
                continue; // that point is not reached by this run
            }
            EXPECT_EQ(RunAs(runner, {"a.dll"}, kLaterPid, applyLast), 0) << ReadFile(Log());
            EXPECT_EQ(RunAs(runner, {"a.dll"}, kFirstPid, temp), 0) << ReadFile(Log());
            const std::string log = ReadFile(Log());
            EXPECT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll")) << log;
            EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll")) << log;
        }
}

// A second patch client downloads the same file while the self-patcher
// moves it: it unlinks the patch copy's name and writes a new file there.
// What it writes is its own working copy, for its own self-patch: the
// self-patcher installs only the bytes it planned and removes only the
// patch copy it moved, by identity, never a file that took the name since.
// The installed file is the planned one (the old version in backup/) or the
// old one (backup/ as it was), never the other bytes, and the other file
// stays at the name. After the move (a rename, or a copy across file systems whose
// temporary file is complete or already renamed in) the other file is
// removed by name; during a copy, the run takes the planned bytes it copied
// for foreign, reverts, and the revert deletes the other file and leaves
// the planned bytes at its name instead.
TEST_F(OneInstallation, AFileASecondPatchClientWritesAtThePatchCopysNameIsLeftToIt)
{
    const std::optional<fs::path> other = testsupport::OtherFileSystem();
    std::optional<testsupport::ScratchFolder> elsewhere;
    if (other)
        elsewhere.emplace("renewer-test", *other);
    const std::string theirs = "the second patch client's download\n";
    const struct {
        const char* stopAt;
        bool acrossFileSystems;
    } rows[] = {
        {"kInstalled:1", false},
        {"kCopyTempWritten:1", true},
        {"kInstalled:1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.stopAt) + (row.acrossFileSystems ? ", across file systems" : ""));
        if (row.acrossFileSystems && !elsewhere)
            continue;
        Fresh();
        const fs::path patch = row.acrossFileSystems ? elsewhere->Path() / "patch" : m_patch;
        fs::remove_all(patch);
        fs::create_directories(patch);
        WriteFile(m_app / "a.dll", OldBytes("a.dll"));
        WriteFile(patch / "a.dll", NewBytes("a.dll"));
        fs::remove(m_launcherRecord);
        testsupport::ProcessSetup setup = Setup({false, m_runtime.string(), {}}, row.stopAt);
        setup.killWhenDestroyed = true;
        testsupport::ChildProcess run(HostArgv(CommandLine(kFirstPid, {"a.dll"}, patch)), setup);
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(WaitUntilStopped(run.Pid()));
        fs::remove(patch / "a.dll");
        WriteFile(patch / "a.dll", theirs);
        kill(run.Pid(), SIGCONT);
        (void)run.End(); // success, or a failure that put everything back
        Launched();
        const std::string log = ReadFile(Log());
        const std::string installed = ReadFile(m_app / "a.dll");
        EXPECT_TRUE(installed == NewBytes("a.dll") || installed == OldBytes("a.dll")) << installed;
        // Installed, the old version is in backup/; put back, backup/ is as it was.
        if (installed == NewBytes("a.dll")) {
            EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll")) << log;
        } else {
            EXPECT_FALSE(fs::exists(m_backup / "a.dll")) << log;
        }
        EXPECT_TRUE(fs::exists(patch / "a.dll")) << "their download was removed by name\n" << log;
        if (fs::exists(patch / "a.dll")) {
            EXPECT_EQ(ReadFile(patch / "a.dll"), theirs) << log;
        }
    }
}

// The installed name taken by another file between the moment the step kept
// the installed file and the moment it replaces or deletes it (another
// program writes the file anew: unlink, then a new file): that file is no
// file the step decided on. The install and the deletion both replace or
// remove only the file they kept, checked at the moment of the move (an
// exchange of the two names, a rename aside), so the step fails, and the
// run with it, with a message: the other file stays, the old version stays
// in backup/ (its last copy: the other program removed its name), the new
// one in the patch folder. Before, the other file was replaced or deleted
// unseen; then the failed step removed its backup, the old version's last
// copy, and the next pass kept the other file in backup/ and replaced it,
// reporting success.
TEST_F(OneInstallation, AFileThatTakesTheInstalledNameBeforeTheMoveIsNeverLost)
{
    const std::string theirs = "written at the installed name meanwhile\n";
    for (const bool deletion : {false, true}) {
        SCOPED_TRACE(deletion ? "a deletion" : "an install");
        Fresh();
        WriteFile(m_app / "a.dll", OldBytes("a.dll"));
        if (!deletion)
            WriteFile(m_patch / "a.dll", NewBytes("a.dll"));
        fs::remove(m_launcherRecord);
        testsupport::ProcessSetup setup = Setup({false, m_runtime.string(), {}}, "kBackedUp:1");
        setup.killWhenDestroyed = true;
        testsupport::ChildProcess run(HostArgv(CommandLine(kFirstPid, {"a.dll"})), setup);
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(WaitUntilStopped(run.Pid()));
        fs::remove(m_app / "a.dll");
        WriteFile(m_app / "a.dll", theirs);
        kill(run.Pid(), SIGCONT);
        const int status = run.End();
        const std::optional<LauncherRecord> launched = Launched();
        const std::string log = ReadFile(Log());
        EXPECT_EQ(status, 1) << log;
        EXPECT_NE(log.find("\"a.dll\": another program replaced or removed \"" + (m_app / "a.dll").string() +
                      "\" while this self patch worked; it is left as that program left it\n"),
            std::string::npos)
            << log;
        EXPECT_EQ(log.find("Retry"), std::string::npos) << log;
        EXPECT_EQ(log.find("All self patches successful"), std::string::npos) << log;
        ASSERT_TRUE(launched);
        EXPECT_EQ(launched->result, "0x80070020");
        EXPECT_EQ(launched->filename, "a.dll");
        EXPECT_EQ(ReadFile(m_app / "a.dll"), theirs) << log;
        EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll")) << "the old version's last copy\n" << log;
        if (!deletion) {
            EXPECT_EQ(ReadFile(m_patch / "a.dll"), NewBytes("a.dll")) << log;
        }
        for (const auto& entry : fs::directory_iterator(m_app))
            EXPECT_EQ(entry.path().filename().string()[0] == '.' &&
                    entry.path().filename() != platform::kSelfPatchRecordName,
                false)
                << entry.path();
    }
}

// A run that fails at its second name (its patch copy replaced after the
// first was installed, as a second patch client's download does) puts the
// first back, and is killed halfway through that put-back: the installed
// file is back beside the patch folder's files, the saved one not yet in
// place. The same command run again finishes the put-back (its second name
// still fails: the copy there is not the one it planned), and a later
// command with the right copies completes. No version is lost at any point:
// each name holds the old or the new file, and backup/ the old one wherever
// the new one is installed. Before, the rerun failed at its plan and left
// the first name as the killed run had it.
TEST_F(OneInstallation, ARunKilledInItsPutBackIsFinishedByItsRerun)
{
    const auto expectNothingLost = [this](const char* when, bool installed) {
        SCOPED_TRACE(when);
        const std::string log = ReadFile(Log());
        for (const char* name : {"a.dll", "b.dll"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ReadFile(m_app / name), installed ? NewBytes(name) : OldBytes(name)) << log;
            if (installed) {
                EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name)) << log;
            }
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_app / ".renewer-lock")));
    };
    Fresh();
    for (const char* name : {"a.dll", "b.dll"}) {
        WriteFile(m_app / name, OldBytes(name));
        WriteFile(m_patch / name, NewBytes(name));
    }
    fs::remove(m_launcherRecord);
    testsupport::ProcessSetup setup = Setup({false, m_runtime.string(), {}}, "kSourceRemoved:1");
    setup.extraEnvironment.push_back("ELD_TEST_KILL_AT=kPutBackHalfway:1");
    setup.killWhenDestroyed = true;
    testsupport::ChildProcess run(HostArgv(CommandLine(kFirstPid, {"a.dll", "b.dll"})), setup);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitUntilStopped(run.Pid()));
    fs::remove(m_patch / "b.dll");
    WriteFile(m_patch / "b.dll", "other");
    kill(run.Pid(), SIGCONT);
    ASSERT_EQ(run.End(), 128 + SIGKILL) << ReadFile(Log());

    EXPECT_EQ(RunAs({false, m_runtime.string(), {}}, {"a.dll", "b.dll"}, kFirstPid), 1) << ReadFile(Log());
    expectNothingLost("the same command again", false);
    EXPECT_EQ(ReadFile(m_patch / "a.dll"), NewBytes("a.dll")) << "ready for the next command";

    fs::remove(m_patch / "b.dll");
    WriteFile(m_patch / "b.dll", NewBytes("b.dll"));
    EXPECT_EQ(RunAs({false, m_runtime.string(), {}}, {"a.dll", "b.dll"}, kLaterPid), 0) << ReadFile(Log());
    expectNothingLost("a later command", true);
}

// The installation reached through a bind mount of its folder (the same
// device and inode) has the one place: a later command through the other
// path finds what the first one installed. This held.
TEST_F(OneInstallation, TheInstallationThroughABindMountHasOneRecord)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount";
    const fs::path bound = m_tree / "bound";
    fs::create_directories(bound);
    Installed("a.dll");
    ASSERT_EQ(RunAs({false, m_runtime.string(), {}}, {"a.dll"}, kFirstPid), 0);
    ASSERT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll"));
    testsupport::ProcessSetup setup = Setup({false, m_runtime.string(), {}});
    const std::string app = m_app.string();
    const std::string target = bound.string();
    setup.inChild = [app, target] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount(app.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    std::string line = CommandLine(kLaterPid, {"a.dll"});
    line.replace(line.find("\"" + app + "\""), app.size() + 2, "\"" + target + "\"");
    fs::remove(m_launcherRecord);
    EXPECT_EQ(testsupport::RunProcess(HostArgv(line), setup).exitStatus, 0);
    Launched();
    EXPECT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll"));
    EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll"));
    EXPECT_NE(ReadFile(Log()).find("\"a.dll\" was done by another command"), std::string::npos)
        << ReadFile(Log());
}

// Every entry below root with its owner: "<uid> d", "<uid> l -> target" or
// "<uid> <digest>/<size>".
std::map<std::string, std::string> OwnedListing(const fs::path& root)
{
    std::map<std::string, std::string> listing = Listing(root);
    for (auto& [relative, what] : listing) {
        struct stat st;
        what = (lstat((root / relative).c_str(), &st) == 0 ? std::to_string(st.st_uid) : "?") + " " + what;
    }
    return listing;
}

// The entries below root whose name starts with '.' (the record aside).
std::vector<std::string> HiddenNames(const fs::path& root)
{
    std::vector<std::string> hidden;
    if (!fs::exists(root))
        return hidden;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name[0] == '.' && name != platform::kSelfPatchRecordName)
            hidden.push_back(fs::relative(it->path(), root).string());
    }
    return hidden;
}

// The entries below root that root owns.
std::vector<std::string> RootOwned(const fs::path& root)
{
    std::vector<std::string> owned;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0)
            owned.push_back(fs::relative(it->path(), root).string());
    }
    return owned;
}

// An elevated run (root) self-patches the player's installation with the
// default folders inside it (temp/ and backup/), while the player has put a
// link at a working folder, a patch copy, an installed name or a folder
// above a name, leading into root's own folder: before the run, or during
// it (the run stopped once its steps are decided, a folder swapped for the
// link, the run let go on). Whatever the outcome, nothing outside the
// installation changes, and nothing in it is left root's. Before, root's
// self-patch replaced a file in root's folder by the player's, took a
// root-owned file into the installation, and left root-owned files where
// the player writes.
TEST_F(OneInstallation, AnElevatedRunFollowsNoLinkFromTheInstallationDown)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "needs root and the user nobody";
    const fs::path temp = m_app / "temp";
    const fs::path backup = m_app / "backup";
    const fs::path outside = m_tree / "roots";
    const auto commandLine = [&](const std::vector<std::string>& names) {
        std::string line = std::string(kFirstPid) + " \"" + temp.string() + "\" \"" + m_app.string() +
            "\" \"" + backup.string() + "\" " + std::to_string(names.size());
        for (const std::string& name : names)
            line += " \"" + name + "\"";
        return line + " \"" + m_launcher.string() + "\" \"--restarted\"";
    };
    // Where a link is planted, and whether the run must say it refused one.
    const struct {
        const char* what;
        fs::path at;
        fs::path target;
        bool refusedBefore; // planted before the run, the log names a link
    } rows[] = {
        {"the backup folder", backup, outside, true},
        {"the temp folder", temp, outside, true},
        {"a folder above an installed name", m_app / "sub", outside, true},
        {"a folder above a patch copy", temp / "sub", outside, true},
        {"a folder above a backup", backup / "sub", outside, true},
        {"a patch copy", temp / "a.dll", outside / "a.dll", true},
        {"an installed name", m_app / "a.dll", outside / "a.dll", false},
    };
    for (const bool during : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (during ? ", during the run" : ", before the run"));
            Fresh();
            fs::remove_all(outside);
            fs::create_directories(outside / "sub");
            WriteFile(outside / "a.dll", "root's own a.dll\n");
            WriteFile(outside / "sub/b.dll", "root's own b.dll\n");
            for (const std::string name : {"a.dll", "sub/b.dll"}) {
                WriteFile(m_app / name, OldBytes(name));
                WriteFile(temp / name, NewBytes(name));
                WriteFile(backup / ("earlier-" + fs::path(name).filename().string()), "x");
            }
            GiveTreeToThePlayer();
            const auto plant = [&] {
                const fs::path aside = row.at.parent_path() / ("moved-" + row.at.filename().string());
                if (fs::exists(fs::symlink_status(row.at)))
                    fs::rename(row.at, aside);
                fs::create_symlink(row.target, row.at);
                ASSERT_EQ(lchown(row.at.c_str(), m_playerUid, m_playerGid), 0);
            };
            const auto outsideBefore = OwnedListing(outside);
            if (!during)
                plant();
            testsupport::ProcessSetup setup = Setup({false, {}, {}}, during ? "kStaleBackupRemoved:1" : "");
            setup.killWhenDestroyed = true;
            fs::remove(m_launcherRecord);
            testsupport::ChildProcess run(HostArgv(commandLine({"a.dll", "sub/b.dll"})), setup);
            ASSERT_TRUE(run.Started());
            if (during) {
                if (!WaitUntilStopped(run.Pid())) {
                    ADD_FAILURE() << "the run did not reach its first step\n" << ReadFile(Log());
                    continue;
                }
                plant();
                kill(run.Pid(), SIGCONT);
            }
            (void)run.End();
            Launched();
            const std::string log = ReadFile(Log());
            EXPECT_EQ(OwnedListing(outside), outsideBefore) << log;
            EXPECT_EQ(RootOwned(m_app), std::vector<std::string>()) << log;
            EXPECT_EQ(HiddenNames(m_app), std::vector<std::string>()) << log;
            if (!during && row.refusedBefore) {
                EXPECT_NE(log.find("symbolic link"), std::string::npos) << log;
                EXPECT_EQ(log.find("All self patches successful"), std::string::npos) << log;
            }
        }
    }
}

// A killed elevated run leaves nothing the player cannot replace or remove:
// its record, its lock file, its keep and work folders and its copies are
// the player's, and the player's own run of the same command then completes.
// Before, they were root's, and the player's rerun failed for good
// (0x80070005).
TEST_F(OneInstallation, AKilledElevatedRunLeavesThePlayerAnInstallationTheyCanPatch)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "needs root and the user nobody";
    const fs::path temp = m_app / "temp";
    const fs::path backup = m_app / "backup";
    std::string line = std::string(kFirstPid) + " \"" + temp.string() + "\" \"" + m_app.string() + "\" \"" +
        backup.string() + "\" 2 \"a.dll\" \"sub/b.dll\" \"" + m_launcher.string() + "\"";
    for (const char* killAt :
        {"kBackedUp:1", "kInstalled:1", "kBackedUp:2", "kRecordWritten:2", "kAfterExchange:1"}) {
        SCOPED_TRACE(killAt);
        Fresh();
        fs::remove_all(temp);
        fs::remove_all(backup);
        for (const std::string name : {"a.dll", "sub/b.dll"}) {
            WriteFile(m_app / name, OldBytes(name));
            WriteFile(temp / name, NewBytes(name));
        }
        GiveTreeToThePlayer();
        testsupport::ProcessSetup killed = Setup({false, {}, {}});
        killed.extraEnvironment = {std::string("ELD_TEST_KILL_AT=") + killAt};
        (void)testsupport::RunProcess(HostArgv(line), killed);
        EXPECT_EQ(RootOwned(m_app), std::vector<std::string>()) << ReadFile(Log());
        fs::remove(m_launcherRecord);
        EXPECT_EQ(testsupport::RunProcess(HostArgv(line), Setup({true, {}, {}})).exitStatus, 0)
            << ReadFile(Log());
        Launched();
        for (const std::string name : {"a.dll", "sub/b.dll"}) {
            EXPECT_EQ(ReadFile(m_app / name), NewBytes(name)) << ReadFile(Log());
            EXPECT_EQ(ReadFile(backup / name), OldBytes(name)) << ReadFile(Log());
        }
        EXPECT_EQ(HiddenNames(m_app), std::vector<std::string>()) << ReadFile(Log());
    }
}

// Another writer replaces or removes the installed name at each point of a
// step (stopped at a seam before and after each exchange, rename and
// removal, then let go on), keeping what it replaced as a patch client
// keeps its backups. Every version that existed before the run (the old
// installed file, the new patch copy) still exists somewhere, and success
// is reported only when the name holds what the plan said. Before, the
// failed step removed its backup, the old version's last name, and the
// retry replaced the other writer's file, reporting success.
TEST_F(OneInstallation, AnotherWriterAtEachPointOfAStepLosesNoVersion)
{
    const fs::path theirs = m_tree / "their-backups";
    const char* seams[] = {"kBeforeExchange", "kAfterExchange", "kBeforeRename", "kAfterRename",
        "kBeforeRemove", "kAfterRemove"};
    int stopped = 0;
    // The second time a seam is reached as well with ELD_RENEWER_FULL_TABLES
    // set (twice the runs).
    const int occurrences = std::getenv("ELD_RENEWER_FULL_TABLES") ? 2 : 1;
    for (const bool deletion : {false, true}) {
        for (const char* seam : seams) {
            for (int n = 1; n <= occurrences; ++n) {
                for (const bool removes : {false, true}) {
                    SCOPED_TRACE(std::string(deletion ? "a deletion" : "an install") + " at " + seam + ":" +
                        std::to_string(n) + (removes ? ", the name removed" : ", the name replaced"));
                    Fresh();
                    fs::remove_all(theirs);
                    fs::create_directories(theirs);
                    WriteFile(m_app / "a.dll", OldBytes("a.dll"));
                    if (!deletion)
                        WriteFile(m_patch / "a.dll", NewBytes("a.dll"));
                    fs::remove(m_launcherRecord);
                    testsupport::ProcessSetup setup =
                        Setup({false, m_runtime.string(), {}}, std::string(seam) + ":" + std::to_string(n));
                    setup.killWhenDestroyed = true;
                    testsupport::ChildProcess run(HostArgv(CommandLine(kFirstPid, {"a.dll"})), setup);
                    ASSERT_TRUE(run.Started());
                    // A seam the step does not reach lets the run end.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    bool atSeam = false;
                    while (std::chrono::steady_clock::now() < deadline) {
                        const std::string stat = ReadFile("/proc/" + std::to_string(run.Pid()) + "/stat");
                        const size_t close = stat.rfind(')');
                        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
                            break;
                        if (stat[close + 2] == 'T') {
                            atSeam = true;
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    if (atSeam) {
                        ++stopped;
                        const fs::path kept = theirs / "kept";
                        if (fs::exists(fs::symlink_status(m_app / "a.dll")))
                            fs::create_hard_link(m_app / "a.dll", kept);
                        if (removes) {
                            fs::remove(m_app / "a.dll");
                        } else {
                            WriteFile(theirs / "new", "their a.dll\n");
                            fs::rename(theirs / "new", m_app / "a.dll");
                        }
                        kill(run.Pid(), SIGCONT);
                    }
                    const int status = run.End();
                    Launched();
                    const std::string log = ReadFile(Log());
                    // Every version before the run, somewhere in the tree.
                    std::set<std::string> contents;
                    for (auto it = fs::recursive_directory_iterator(m_tree.Path());
                         it != fs::recursive_directory_iterator(); ++it) {
                        if (it->is_regular_file() && !it->is_symlink())
                            contents.insert(ReadFile(it->path()));
                    }
                    EXPECT_EQ(contents.count(OldBytes("a.dll")), 1u) << "the old version is lost\n" << log;
                    if (!deletion) {
                        EXPECT_EQ(contents.count(NewBytes("a.dll")), 1u) << "the new version is lost\n"
                                                                         << log;
                    }
                    if (status == 0) {
                        if (deletion) {
                            EXPECT_FALSE(fs::exists(fs::symlink_status(m_app / "a.dll"))) << log;
                        } else {
                            EXPECT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll")) << log;
                        }
                    }
                    EXPECT_EQ(HiddenNames(m_app), std::vector<std::string>()) << log;
                }
            }
        }
    }
    EXPECT_GE(stopped, 6 * occurrences) << "too few seams were reached";
}

// Another writer of the backup name (a second patch client writing its
// backup of the same file) at each point where a step exchanges, renames or
// removes a name: it replaces backup/<name> with its own file, removes it,
// or renames it away, for an install, a deletion, both with backup/ on
// another file system (a copy there), and the revert of an install (a later
// name's patch copy replaced once the plan was made, so that name fails),
// where the revert also gives the installed file a name beside the patch
// copies: the other writer there writes that name instead (a second patch
// client downloading the same file).
// After the exchange the file the install replaced has two names, backup/
// and a temporary one; the step removed the temporary one, by then the old
// version's last, and reported success. The oracle: every version that had
// a copy besides the backup name when the other writer struck exists after
// the run (what the other writer itself destroys, the last copy at the name
// it writes, is its doing); the other writer's file is never installed; and
// a temporary name stays only where the log names it.
TEST_F(OneInstallation, AnotherWriterOfTheBackupNameLosesNoVersion)
{
    const std::optional<testsupport::ScratchFolder> elsewhere = Elsewhere("renewer-backup");
    const char* seams[] = {"kBeforeExchange", "kAfterExchange", "kBeforeRename", "kAfterRename",
        "kBeforeRemove", "kAfterRemove"};
    enum class Act {
        kReplace,
        kRemove,
        kRename,
    };
    enum class Step {
        kInstall,
        kDelete,
        kRevert,
        kRevertPatchName, // a revert, the other writer at the patch copy's name
    };
    const std::string theirBytes = "their backup of a.dll\n";
    // The whole table (each seam's first four occurrences, every act) with
    // ELD_RENEWER_FULL_TABLES set; else each seam's first occurrence in the
    // step with one act of a seeded choice, and every act right before a
    // removal.
    const bool full = std::getenv("ELD_RENEWER_FULL_TABLES") != nullptr;
    std::mt19937 random(20261);
    int stopped = 0;
    for (const bool across : {false, true}) {
        if (across && !elsewhere)
            continue;
        const fs::path backup = across ? elsewhere->Path() / "backup" : m_backup;
        const fs::path theirs = backup.parent_path() / "theirs";
        for (const Step step : {Step::kInstall, Step::kDelete, Step::kRevert, Step::kRevertPatchName}) {
            const bool revert = step == Step::kRevert || step == Step::kRevertPatchName;
            // The name the other writer writes.
            const fs::path written = step == Step::kRevertPatchName ? m_patch / "a.dll" : backup / "a.dll";
            const fs::path theirsHere = step == Step::kRevertPatchName ? m_tree / "theirs-patch" : theirs;
            for (const char* seam : seams) {
                const int first = revert ? 2 : 1;
                // A revert's own removal comes after the install's two.
                const bool removal = std::string(seam).find("Remove") != std::string::npos;
                const int last = full ? 4 : (revert && removal ? 3 : first);
                for (int n = first; n <= last; ++n) {
                    const Act chosen = static_cast<Act>(random() % 3);
                    for (const Act act : {Act::kReplace, Act::kRemove, Act::kRename}) {
                        if (!full && act != chosen && std::string(seam) != "kBeforeRemove")
                            continue;
                        const char* stepName = step == Step::kInstall ? "an install"
                            : step == Step::kDelete                   ? "a deletion"
                            : step == Step::kRevert                   ? "a revert"
                                                                      : "a revert, at the patch copy's name";
                        const char* actName = act == Act::kReplace ? "replaced"
                            : act == Act::kRemove                  ? "removed"
                                                                   : "renamed away";
                        SCOPED_TRACE(std::string(stepName) + (across ? " across file systems" : "") + " at " +
                            seam + ":" + std::to_string(n) + ", the name " + actName);
                        Fresh();
                        fs::remove_all(backup);
                        fs::create_directories(backup);
                        fs::remove_all(theirsHere);
                        fs::create_directories(theirsHere);
                        std::vector<std::string> names{"a.dll"};
                        WriteFile(m_app / "a.dll", OldBytes("a.dll"));
                        if (step != Step::kDelete)
                            WriteFile(m_patch / "a.dll", NewBytes("a.dll"));
                        if (revert) {
                            names.push_back("b.dll");
                            WriteFile(m_app / "b.dll", OldBytes("b.dll"));
                            WriteFile(m_patch / "b.dll", NewBytes("b.dll"));
                        }
                        std::optional<ParentProcess> parent;
                        if (revert)
                            parent.emplace();
                        const std::string line =
                            LineWithBackup(parent ? PidArgument(parent->Pid()) : kFirstPid, names, backup);
                        fs::remove(m_launcherRecord);
                        testsupport::ProcessSetup setup = Setup(
                            {false, m_runtime.string(), {}}, std::string(seam) + ":" + std::to_string(n));
                        setup.killWhenDestroyed = true;
                        testsupport::ChildProcess run(HostArgv(line), setup);
                        ASSERT_TRUE(run.Started());
                        if (parent) {
                            // Planned: b.dll's patch copy is replaced, so its step fails and
                            // a.dll is reverted.
                            ASSERT_TRUE(WaitForLog("Waiting for the parent process to end", 1, Log()));
                            fs::remove(m_patch / "b.dll");
                            WriteFile(m_patch / "b.dll", "another b.dll\n");
                            parent->End();
                        }
                        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                        bool atSeam = false;
                        while (std::chrono::steady_clock::now() < deadline) {
                            const std::string stat = ReadFile("/proc/" + std::to_string(run.Pid()) + "/stat");
                            const size_t close = stat.rfind(')');
                            if (close == std::string::npos || close + 2 >= stat.size() ||
                                stat[close + 2] == 'Z')
                                break;
                            if (stat[close + 2] == 'T') {
                                atSeam = true;
                                break;
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        }
                        // The versions that have a copy besides the backup name now.
                        std::set<std::string> survive{OldBytes("a.dll")};
                        if (step != Step::kDelete)
                            survive.insert(NewBytes("a.dll"));
                        if (atSeam) {
                            ++stopped;
                            std::set<std::string> besides;
                            for (const fs::path& root : {m_tree.Path(), backup.parent_path()}) {
                                for (auto it = fs::recursive_directory_iterator(root);
                                     it != fs::recursive_directory_iterator(); ++it) {
                                    struct stat st;
                                    if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                                        continue;
                                    struct stat named;
                                    const bool atBackupName = lstat(written.c_str(), &named) == 0 &&
                                        named.st_ino == st.st_ino && named.st_dev == st.st_dev;
                                    if (!atBackupName || st.st_nlink > 1)
                                        besides.insert(ReadFile(it->path()));
                                }
                            }
                            if (act != Act::kRename) {
                                std::set<std::string> kept;
                                for (const std::string& version : survive) {
                                    if (besides.count(version) > 0)
                                        kept.insert(version);
                                }
                                survive = kept;
                            }
                            const fs::path& name = written;
                            switch (act) {
                            case Act::kReplace:
                                WriteFile(theirsHere / "new", theirBytes);
                                fs::rename(theirsHere / "new", name);
                                break;
                            case Act::kRemove: fs::remove(name); break;
                            case Act::kRename:
                                if (fs::exists(fs::symlink_status(name)))
                                    fs::rename(name, theirsHere / "kept");
                                break;
                            }
                            kill(run.Pid(), SIGCONT);
                        }
                        (void)run.End(); // the outcome is what the folders hold
                        Launched();
                        const std::string log = ReadFile(Log());
                        std::set<std::string> contents;
                        for (const fs::path& root : {m_tree.Path(), backup.parent_path()}) {
                            for (auto it = fs::recursive_directory_iterator(root);
                                 it != fs::recursive_directory_iterator(); ++it) {
                                if (it->is_regular_file() && !it->is_symlink())
                                    contents.insert(ReadFile(it->path()));
                            }
                        }
                        for (const std::string& version : survive) {
                            EXPECT_EQ(contents.count(version), 1u) << "lost: " << version << log;
                        }
                        if (fs::exists(m_app / "a.dll")) {
                            EXPECT_NE(ReadFile(m_app / "a.dll"), theirBytes) << log;
                        }
                        if (log.find("the file this self patch replaced is kept as") == std::string::npos) {
                            EXPECT_EQ(HiddenNames(m_app), std::vector<std::string>()) << log;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GE(stopped, full ? 60 : 24) << "too few seams were reached";
}

// A run killed at each point of its steps, across file systems (the patch
// folder in the shared memory file system) and on one, then run again:
// the rerun completes and leaves no hidden name behind (no copy, no hard
// link, no entry set aside, no work folder). Before, each cross-file-system
// kill left a full hidden copy beside the installed name, accumulating.
TEST_F(OneInstallation, TheNextRunLeavesNothingAKilledRunMadeBehind)
{
    std::optional<testsupport::ScratchFolder> shared;
    if (fs::exists("/dev/shm"))
        shared.emplace("renewer-shm", "/dev/shm");
    const char* points[] = {"kStaleBackupRemoved:1", "kBackedUp:1", "kCopyTempWritten:1", "kInstalled:1",
        "kSourceRemoved:1", "kRecordWritten:2", "kBeforeExchange:1", "kAfterExchange:1", "kBeforeRename:1",
        "kAfterRename:1", "kBeforeRemove:1", "kAfterRemove:1"};
    for (const bool across : {false, true}) {
        if (across && !shared)
            continue;
        const fs::path patch = across ? shared->Path() / "patch" : m_patch;
        for (const char* point : points) {
            SCOPED_TRACE(std::string(point) + (across ? " across file systems" : " on one file system"));
            Fresh();
            fs::remove_all(patch);
            for (const std::string name : {"a.dll", "sub/b.dll"}) {
                WriteFile(m_app / name, OldBytes(name));
                WriteFile(patch / name, NewBytes(name));
            }
            WriteFile(m_app / "gone.dll", OldBytes("gone.dll"));
            const std::vector<std::string> names{"a.dll", "sub/b.dll", "gone.dll"};
            testsupport::ProcessSetup killed = Setup({false, m_runtime.string(), {}});
            killed.extraEnvironment = {std::string("ELD_TEST_KILL_AT=") + point};
            (void)testsupport::RunProcess(HostArgv(CommandLine(kFirstPid, names, patch)), killed);
            fs::remove(m_launcherRecord);
            EXPECT_EQ(RunAs({false, m_runtime.string(), {}}, names, kFirstPid, patch), 0) << ReadFile(Log());
            const std::string log = ReadFile(Log());
            for (const std::string name : {"a.dll", "sub/b.dll"}) {
                EXPECT_EQ(ReadFile(m_app / name), NewBytes(name)) << log;
                EXPECT_EQ(ReadFile(m_backup / name), OldBytes(name)) << log;
            }
            EXPECT_FALSE(fs::exists(m_app / "gone.dll")) << log;
            EXPECT_EQ(HiddenNames(m_app), std::vector<std::string>()) << log;
            EXPECT_EQ(HiddenNames(m_backup), std::vector<std::string>()) << log;
            EXPECT_EQ(HiddenNames(patch), std::vector<std::string>()) << log;
        }
    }
}

// With backup/ on another file system the backup is a copy, so the file an
// install replaced had one name once it left the installed one: each
// ordinary run kept it in the work folder for good ("the last copy of a
// file", while backup/ held the same bytes), five updates of a 1 MiB file
// leaving 5 MiB behind. Now the run removes it once backup/ holds its copy,
// and a run that finds one a killed run left removes it by its bytes. Five
// updates (the record removed between them, as the patch client does once
// it has looked at the installation), then a run killed at each point after
// the exchange and its rerun: nothing hidden stays, and backup/ holds the
// version each run replaced.
TEST_F(OneInstallation, RunsWithTheBackupOnAnotherFileSystemLeaveNoCopyBehind)
{
    const std::optional<testsupport::ScratchFolder> elsewhere = Elsewhere("renewer-backup");
    if (!elsewhere)
        GTEST_SKIP() << "no second file system";
    const fs::path backup = elsewhere->Path() / "backup";
    const auto version = [](int n) {
        std::string bytes(1 << 20, static_cast<char>('a' + n));
        bytes += "version " + std::to_string(n) + "\n";
        return bytes;
    };
    const auto line = [&](const char* pid) { return LineWithBackup(pid, {"a.dll"}, backup); };
    Fresh();
    WriteFile(m_app / "a.dll", version(0));
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("update " + std::to_string(n));
        WriteFile(m_patch / "a.dll", version(n));
        fs::remove(RecordPath());
        fs::remove(m_launcherRecord);
        EXPECT_EQ(testsupport::RunProcess(HostArgv(line(kFirstPid)), Setup({false, m_runtime.string(), {}}))
                      .exitStatus,
            0);
        Launched();
        EXPECT_EQ(ReadFile(m_app / "a.dll"), version(n));
        EXPECT_EQ(ReadFile(backup / "a.dll"), version(n - 1));
        EXPECT_EQ(HiddenNames(m_app), std::vector<std::string>()) << ReadFile(Log());
    }
    for (const char* point : {"kAfterExchange:1", "kBeforeRemove:1", "kAfterRemove:1", "kInstalled:1"}) {
        SCOPED_TRACE(point);
        fs::remove(RecordPath());
        WriteFile(m_app / "a.dll", version(0));
        WriteFile(m_patch / "a.dll", version(1));
        testsupport::ProcessSetup killed = Setup({false, m_runtime.string(), {}});
        killed.extraEnvironment = {std::string("ELD_TEST_KILL_AT=") + point};
        fs::remove(m_launcherRecord);
        EXPECT_EQ(testsupport::RunProcess(HostArgv(line(kFirstPid)), killed).exitStatus, 128 + SIGKILL);
        fs::remove(m_launcherRecord);
        EXPECT_EQ(testsupport::RunProcess(HostArgv(line(kFirstPid)), Setup({false, m_runtime.string(), {}}))
                      .exitStatus,
            0);
        Launched();
        const std::string log = ReadFile(Log());
        EXPECT_EQ(ReadFile(m_app / "a.dll"), version(1)) << log;
        EXPECT_EQ(ReadFile(backup / "a.dll"), version(0)) << log;
        EXPECT_EQ(HiddenNames(m_app), std::vector<std::string>()) << log;
    }
}

// A command killed while it set aside its patch copy on another file system
// (the staging folder there is the patch folder's keep folder), then a
// command from another patch folder, which takes the record over: the first
// command's keep folder held the staged copy until that same command ran
// again, which it never does once its record is taken over. Now the later
// command removes it by the record (the patch copy whose copy holds the
// installed name) and the emptied keep folder with it; a file there that is
// the last copy of a version stays.
TEST_F(OneInstallation, WhatAKilledCommandStagedInItsKeepFolderGoesWithTheNextCommand)
{
    const std::optional<testsupport::ScratchFolder> elsewhere = Elsewhere("renewer-temp");
    if (!elsewhere)
        GTEST_SKIP() << "no second file system";
    const fs::path temp = elsewhere->Path() / "temp";
    const fs::path applyLast = temp / "applylast";
    const Runner runner{false, m_runtime.string(), {}};
    for (const char* killAt : {"kBeforeRemove:1", "kAfterRename:1", "kBeforeRemove:2", "kSourceRemoved:1"}) {
        SCOPED_TRACE(killAt);
        Fresh();
        fs::remove_all(temp);
        fs::create_directories(applyLast);
        WriteFile(m_app / "a.dll", OldBytes("a.dll"));
        WriteFile(temp / "a.dll", NewBytes("a.dll"));
        WriteFile(m_app / "c.dll", OldBytes("c.dll"));
        WriteFile(applyLast / "c.dll", NewBytes("c.dll"));
        testsupport::ProcessSetup killed = Setup(runner);
        killed.extraEnvironment = {std::string("ELD_TEST_KILL_AT=") + killAt};
        fs::remove(m_launcherRecord);
        const int status =
            testsupport::RunProcess(HostArgv(CommandLine(kFirstPid, {"a.dll"}, temp)), killed).exitStatus;
        if (status != 128 + SIGKILL) {
            Launched();
            ADD_FAILURE() << "not reached:\n" << ReadFile(Log());
            continue;
        }
        EXPECT_EQ(RunAs(runner, {"c.dll"}, kLaterPid, applyLast), 0) << ReadFile(Log());
        const std::string log = ReadFile(Log());
        EXPECT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll")) << log;
        EXPECT_EQ(ReadFile(m_backup / "a.dll"), OldBytes("a.dll")) << log;
        EXPECT_EQ(ReadFile(m_app / "c.dll"), NewBytes("c.dll")) << log;
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp / ".renewer-kept"))) << log;
        EXPECT_EQ(HiddenNames(temp), std::vector<std::string>()) << log;
        EXPECT_EQ(HiddenNames(m_app), std::vector<std::string>()) << log;
    }
}

// backup/ on exFAT (a drive shared with another system): no hard links
// (linkat EPERM) and no RENAME_NOREPLACE (EINVAL), so no installed file could
// be kept there and every install and deletion failed ("Access is denied").
// The copy kept there is now written at its name itself, made exclusively:
// an install, an install over an earlier backup, a deletion, and an install
// reverted (a later name's patch copy replaced once the plan was made) each
// keep every version, and nothing is left hidden.
TEST_F(OneInstallation, ABackupFolderOnExFatKeepsTheReplacedFiles)
{
    const testsupport::ExFatFileSystem exfat(m_tree.Path());
    if (!exfat.Skip().empty())
        GTEST_SKIP() << exfat.Skip();
    const fs::path backup = exfat.Path() / "backup";
    const struct {
        const char* what;
        bool deletion;
        bool earlierBackup;
        bool reverted;
    } rows[] = {
        {"an install", false, false, false},
        {"an install over an earlier backup", false, true, false},
        {"a deletion", true, false, false},
        {"an install reverted", false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh();
        fs::remove_all(backup);
        fs::create_directories(backup);
        WriteFile(m_app / "a.dll", OldBytes("a.dll"));
        if (!row.deletion)
            WriteFile(m_patch / "a.dll", NewBytes("a.dll"));
        if (row.earlierBackup)
            WriteFile(backup / "a.dll", "an earlier backup\n");
        std::vector<std::string> names{"a.dll"};
        std::optional<ParentProcess> parent;
        if (row.reverted) {
            names.push_back("b.dll");
            WriteFile(m_app / "b.dll", OldBytes("b.dll"));
            WriteFile(m_patch / "b.dll", NewBytes("b.dll"));
            parent.emplace();
        }
        const std::string line =
            LineWithBackup(parent ? PidArgument(parent->Pid()) : kFirstPid, names, backup);
        fs::remove(m_launcherRecord);
        testsupport::ChildProcess run(HostArgv(line), Setup({false, m_runtime.string(), {}}));
        ASSERT_TRUE(run.Started());
        if (parent) {
            ASSERT_TRUE(WaitForLog("Waiting for the parent process to end", 1, Log()));
            fs::remove(m_patch / "b.dll");
            WriteFile(m_patch / "b.dll", "another b.dll\n");
            parent->End();
        }
        const int status = run.End();
        Launched();
        const std::string log = ReadFile(Log());
        if (row.reverted) {
            EXPECT_EQ(status, 1) << log;
            EXPECT_EQ(ReadFile(m_app / "a.dll"), OldBytes("a.dll")) << log;
            EXPECT_EQ(ReadFile(m_patch / "a.dll"), NewBytes("a.dll")) << log;
        } else {
            EXPECT_EQ(status, 0) << log;
            EXPECT_EQ(fs::exists(m_app / "a.dll"), !row.deletion) << log;
            if (!row.deletion) {
                EXPECT_EQ(ReadFile(m_app / "a.dll"), NewBytes("a.dll")) << log;
            }
            EXPECT_EQ(ReadFile(backup / "a.dll"), OldBytes("a.dll")) << log;
        }
        EXPECT_EQ(HiddenNames(m_app), std::vector<std::string>()) << log;
        EXPECT_EQ(HiddenNames(backup), std::vector<std::string>()) << log;
    }
}

} // namespace

namespace {

// The self-patcher holds what the patch client checked, by the same rule:
// the installation named with another user's link or folder at its name or
// on the way in a shared folder, or a root others may write; run as root on
// the player's installation, the player's link at the root's own name, and
// the player's link at a patch or backup folder outside the installation;
// and the player's own link at <installation>/temp, which the patch client
// refuses as well. Each is refused before any file moves, with a line
// naming the folder, and RENEWER_FILENAME names it for the patch client's
// next start. Swapped for a link once the run holds it, the installation or
// an outside patch folder leads nowhere new: the run goes on in what it
// holds. Oracle: root's folder the links lead to never changes; nothing of
// root's is left in the player's folders.
TEST_F(OneInstallation, TheInstallationAndItsWorkingFoldersAreHeldAsThePatchClientHoldsThem)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "needs root and the user nobody";
    const fs::path shared = m_tree / "shared";
    const fs::path open = m_tree / "open";
    const fs::path players = m_tree / "players";
    const fs::path victims = m_tree / "victims"; // root's: an installation and its folders
    const uid_t player = m_playerUid;
    const gid_t playerGroup = m_playerGid;
    const auto asPlayer = [&](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(player, fn));
    };
    const auto link = [&](const fs::path& to, const fs::path& at) {
        asPlayer([to, at] { return symlink(to.c_str(), at.c_str()) == 0; });
    };
    // An installation with a.dll and its patch copy, owned by `owner`.
    const auto installation = [&](const fs::path& app, const fs::path& patch, uid_t owner, gid_t group) {
        WriteFile(app / "a.dll", OldBytes("a.dll"));
        WriteFile(patch / "a.dll", NewBytes("a.dll"));
        for (const fs::path& folder : {app, patch}) {
            ASSERT_EQ(lchown(folder.c_str(), owner, group), 0);
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                ASSERT_EQ(lchown(entry.path().c_str(), owner, group), 0);
        }
    };
    const auto swap = [&](const fs::path& at, const fs::path& to) {
        asPlayer([at, to] {
            const std::string moved = at.string() + ".moved";
            return rename(at.c_str(), moved.c_str()) == 0 && symlink(to.c_str(), at.c_str()) == 0;
        });
    };
    const std::string othersLink = "leads through a link in a folder other users can write";
    struct Row {
        const char* what;
        fs::path app, patch, backup;
        std::function<void()> before;
        std::function<void()> during; // at the run's first step, as the player
        std::string refused; // "": the run succeeds; else the folder named
        std::string why;
        fs::path patched; // where a.dll is new after a run that succeeds
    };
    const fs::path pgame = players / "game";
    const std::vector<Row> rows = {
        {"another user's link at the installation's name in a shared folder", shared / "game", m_patch,
            m_backup, [&] { link(victims / "game", shared / "game"); }, {}, "installation", othersLink, {}},
        {"another user's folder at the installation's name in a shared folder", shared / "game", m_patch,
            m_backup,
            [&] {
                asPlayer([&] { return mkdir((shared / "game").c_str(), 0777) == 0; });
                chmod((shared / "game").c_str(), 0777);
            },
            {}, "installation", "is owned by user 65534 and lies in a folder other users can write", {}},
        {"another user's link on the way in a folder all may write", open / "way" / "game", m_patch, m_backup,
            [&] { link(victims, open / "way"); }, {}, "installation", othersLink, {}},
        {"the installation open to all", m_app, m_patch, m_backup, [&] { chmod(m_app.c_str(), 0777); }, {},
            "installation", "can be written by other users (mode 0777)", {}},
        {"the installation sticky and shared", m_app, m_patch, m_backup, [&] { chmod(m_app.c_str(), 01777); },
            {}, "installation", "can be written by other users (mode 1777)", {}},
        {"run as root: the player's link at the installation's own name", pgame, players / "temp",
            players / "backup", [&] { link(victims / "game", pgame); }, {}, "installation", othersLink, {}},
        {"run as root: the player's link at the patch folder outside", pgame, players / "temp",
            players / "backup",
            [&] {
                installation(pgame, players / "real-temp", player, playerGroup);
                link(victims / "temp", players / "temp");
            },
            {}, "patch", othersLink, {}},
        {"run as root: the player's link at the backup folder outside", pgame, players / "temp",
            players / "backup",
            [&] {
                installation(pgame, players / "temp", player, playerGroup);
                link(victims / "backup", players / "backup");
            },
            {}, "backup", othersLink, {}},
        {"the player's own link at the installation's temp folder", m_app, m_app / "temp", m_backup,
            [&] {
                WriteFile(m_app / "a.dll", OldBytes("a.dll"));
                WriteFile(m_tree / "elsewhere/a.dll", NewBytes("a.dll"));
                fs::create_directory_symlink(m_tree / "elsewhere", m_app / "temp");
            },
            {}, "patch", "is a symbolic link, or lies behind one, in the installation", {}},
        {"run as root: the player's installation swapped for the player's link once held", pgame,
            players / "temp", players / "backup",
            [&] { installation(pgame, players / "temp", player, playerGroup); },
            [&] { swap(pgame, victims / "game"); }, "", "", players / "game.moved"},
        {"run as root: the patch folder outside swapped for the player's link once held", pgame,
            players / "temp", players / "backup",
            [&] { installation(pgame, players / "temp", player, playerGroup); },
            [&] { swap(players / "temp", victims / "temp"); }, "", "", pgame},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh();
        for (const fs::path& folder : {shared, open, players, victims, m_tree / "elsewhere"})
            fs::remove_all(folder);
        for (const fs::path& folder : {shared, open, players})
            fs::create_directories(folder);
        chmod(m_tree.Path().c_str(), 0755); // root's; the other user reaches the folders below
        chmod(shared.c_str(), 01777);
        chmod(open.c_str(), 0777);
        ASSERT_EQ(chown(players.c_str(), player, playerGroup), 0);
        WriteFile(victims / "game/a.dll", "root's own a.dll\n");
        WriteFile(victims / "temp/a.dll", "root's own new a.dll\n");
        WriteFile(victims / "backup/a.dll", "root's own kept a.dll\n");
        row.before();
        const auto victimsBefore = OwnedListing(victims);
        std::string line = std::string(kFirstPid) + " \"" + row.patch.string() + "\" \"" + row.app.string() +
            "\" \"" + row.backup.string() + "\" 1 \"a.dll\" \"" + m_launcher.string() + "\"";
        testsupport::ProcessSetup setup = Setup({false, {}, {}}, row.during ? "kStaleBackupRemoved:1" : "");
        setup.killWhenDestroyed = true;
        fs::remove(m_launcherRecord);
        testsupport::ChildProcess run(HostArgv(line), setup);
        ASSERT_TRUE(run.Started());
        if (row.during) {
            if (!WaitUntilStopped(run.Pid())) {
                ADD_FAILURE() << "the run did not reach its first step\n" << ReadFile(Log());
                continue;
            }
            row.during();
            kill(run.Pid(), SIGCONT);
        }
        (void)run.End();
        const std::optional<LauncherRecord> launched = Launched();
        const std::string log = ReadFile(Log());
        EXPECT_EQ(OwnedListing(victims), victimsBefore) << log;
        EXPECT_EQ(RootOwned(players), std::vector<std::string>()) << log;
        ASSERT_TRUE(launched) << log;
        if (row.refused.empty()) {
            EXPECT_EQ(launched->result, "0x00000000") << log;
            EXPECT_EQ(ReadFile(row.patched / "a.dll"), NewBytes("a.dll")) << log;
            continue;
        }
        const fs::path& folder = row.refused == "installation" ? row.app
            : row.refused == "patch"                           ? row.patch
                                                               : row.backup;
        EXPECT_NE(log.find("Refusing the self patch: the " + row.refused + " folder \"" + folder.string() +
                      "\" " + row.why + "; no file was changed\n"),
            std::string::npos)
            << log;
        EXPECT_NE(launched->result, "0x00000000");
        EXPECT_EQ(launched->filename, folder.string()) << "the refused folder is named";
        EXPECT_EQ(log.find("Backing up"), std::string::npos) << "no file moved\n" << log;
    }
}

} // namespace

namespace {

// An elevated self-patch (root on the player's installation) with the
// player's environment kept (HOME, XDG_DATA_HOME, as sudo keeps them) and
// working folders outside the installation in the player's home: the log,
// the backup folder and what is kept there are the player's from the
// instant they exist; the player's link at the log or at its folder is never
// followed as root. Oracle: root's folder never changes, nothing of root's
// is left in the player's home or installation, and the player's own next
// self-patch of the installation works.
TEST_F(OneInstallation, AnElevatedRunWithThePlayersEnvironmentLeavesNothingOfRootsWhereThePlayerWrites)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "needs root and the user nobody";
    const fs::path home = m_tree / "home"; // the player's
    const fs::path victims = m_tree / "victims"; // root's own
    const fs::path app = home / "game";
    const fs::path patch = home / "game-temp";
    const fs::path backup = home / "game-backup";
    const uid_t player = m_playerUid;
    const gid_t playerGroup = m_playerGid;
    const auto asPlayer = [&](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(player, fn));
    };
    struct Row {
        const char* what;
        std::vector<std::string> environment;
        fs::path log; // where the log lands ("": none)
        std::function<void()> plant; // as the player
    };
    const std::vector<Row> rows = {
        {"HOME kept, the log folder the player's", {"HOME=" + home.string()},
            home / ".local/share/Eldavorn/Renewer.log",
            [&] {
                asPlayer([&] {
                    std::error_code error;
                    fs::create_directories(home / ".local/share/Eldavorn", error);
                    return !error;
                });
            }},
        {"HOME kept, no log folder: the self-patcher makes none", {"HOME=" + home.string()}, {}, {}},
        {"XDG_DATA_HOME kept", {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "xdg").string()},
            home / "xdg/Eldavorn/Renewer.log", {}},
        {"the player's link at the log",
            {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "xdg").string()}, {},
            [&] {
                asPlayer([&] {
                    return symlink((victims / "Renewer.log").c_str(),
                               (home / "xdg/Eldavorn/Renewer.log").c_str()) == 0;
                });
            }},
        {"the player's link at the log folder",
            {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "xdg").string()}, {},
            [&] {
                asPlayer([&] {
                    std::error_code error;
                    fs::remove_all(home / "xdg/Eldavorn", error);
                    return symlink(victims.c_str(), (home / "xdg/Eldavorn").c_str()) == 0;
                });
            }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh();
        for (const fs::path& folder : {home, victims})
            fs::remove_all(folder);
        chmod(m_tree.Path().c_str(), 0755);
        fs::create_directories(victims);
        WriteFile(victims / "Renewer.log", "root's own file\n");
        fs::create_directories(home / "xdg/Eldavorn");
        WriteFile(app / "a.dll", OldBytes("a.dll"));
        WriteFile(app / "b.dll", OldBytes("b.dll"));
        WriteFile(patch / "a.dll", NewBytes("a.dll"));
        ASSERT_EQ(lchown(home.c_str(), player, playerGroup), 0);
        for (const auto& entry : fs::recursive_directory_iterator(home))
            ASSERT_EQ(lchown(entry.path().c_str(), player, playerGroup), 0);
        if (row.plant)
            row.plant();
        const auto victimsBefore = OwnedListing(victims);
        // This process's environment, HOME and XDG_DATA_HOME as the row keeps them.
        const auto environment = [&] {
            std::vector<std::string> entries;
            for (const std::string& entry : Environment({false, {}, {}})) {
                if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_DATA_HOME=") &&
                    !entry.starts_with("FAKE_LAUNCHER_RECORD="))
                    entries.push_back(entry);
            }
            entries.insert(entries.end(), row.environment.begin(), row.environment.end());
            return entries;
        };
        // The restarted launcher's record, where the player's launcher may
        // write it too (not in the player's home: root's would be root's).
        const fs::path records = m_tree / "records";
        fs::create_directories(records);
        chmod(records.c_str(), 0777);
        const auto run = [&](const std::string& name, bool asThePlayer) {
            const std::string line = std::string(kFirstPid) + " \"" + patch.string() + "\" \"" +
                app.string() + "\" \"" + backup.string() + "\" 1 \"" + name + "\" \"" + m_launcher.string() +
                "\"";
            testsupport::ProcessSetup setup = Setup({asThePlayer, {}, {}});
            setup.environment = environment();
            setup.environment->push_back("FAKE_LAUNCHER_RECORD=" + (records / "launcher.txt").string());
            fs::remove(records / "launcher.txt");
            const int status = testsupport::RunProcess(HostArgv(line), setup).exitStatus;
            if (const std::optional<LauncherRecord> launched =
                    WaitForLauncherRecord(records / "launcher.txt"))
                ReapLauncher(launched->pid);
            return status;
        };
        EXPECT_EQ(run("a.dll", false), 0);
        EXPECT_EQ(ReadFile(app / "a.dll"), NewBytes("a.dll"));
        EXPECT_EQ(ReadFile(backup / "a.dll"), OldBytes("a.dll"));
        EXPECT_EQ(OwnedListing(victims), victimsBefore) << "root's own folder never changes";
        EXPECT_EQ(RootOwned(home), std::vector<std::string>()) << "nothing of root's where the player writes";
        if (!row.log.empty()) {
            struct stat info { };
            ASSERT_EQ(lstat(row.log.c_str(), &info), 0) << "the elevated run's log";
            EXPECT_EQ(info.st_uid, player) << "the log is the player's";
        }
        // The player's own next self-patch: another name, the same folders.
        asPlayer([&] {
            std::ofstream(patch / "b.dll") << NewBytes("b.dll");
            return true;
        });
        EXPECT_EQ(run("b.dll", true), 0);
        EXPECT_EQ(ReadFile(app / "b.dll"), NewBytes("b.dll"));
        EXPECT_EQ(ReadFile(backup / "b.dll"), OldBytes("b.dll"));
        EXPECT_EQ(RootOwned(home), std::vector<std::string>());
        EXPECT_EQ(OwnedListing(victims), victimsBefore);
    }
}

} // namespace
