// The command-line patcher's folders are held: working folders that another
// local user (nobody) made first, planted a link at after the check, or
// swapped for a link while the run works; and an elevated run (root over an
// installation a player owns) with a link planted at each working folder,
// each patch copy, each installed name and each parent, before the run and
// while it works (stopped before its first install). Oracles: nothing
// outside the installation changes; every installed file is its old or its
// new version; no root-owned entry is left in the player's installation;
// a refusal says why.

#include "SelfPatchFixture.h"

#include "testsupport/ChildProcess.h"

#include <platform/Beneath.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace held_test {

namespace fs = std::filesystem;
using fettle_test::Files;
using fettle_test::ReadAll;
using fettle_test::WriteText;

constexpr uid_t kOtherUser = 65534; // nobody: the other local user, or the player

const char* const kHeldFiles = R"({"files": [
    {"name": "changed.txt", "content": "the new version", "old": "the old version"},
    {"name": "data\\new\\fresh.txt", "content": "a new file in a new folder"}]})";

// Every entry under root as the system shows it, links not followed:
// type, owner, mode and content (a link: its target).
std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    if (!fs::exists(fs::symlink_status(root)))
        return tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        struct stat info { };
        if (lstat(item.path().c_str(), &info) != 0)
            continue;
        std::string what = std::to_string(info.st_uid) + " " + std::to_string(info.st_mode);
        if (S_ISLNK(info.st_mode))
            what += " -> " + fs::read_symlink(item.path()).string();
        else if (S_ISREG(info.st_mode))
            what += " " + ReadAll(item.path());
        tree[fs::relative(item.path(), root).string()] = what;
    }
    return tree;
}

// The entries under root (root itself included) that root owns.
std::vector<std::string> RootOwned(const fs::path& root)
{
    std::vector<std::string> owned;
    struct stat info { };
    if (lstat(root.c_str(), &info) == 0 && info.st_uid == 0)
        owned.push_back(".");
    if (!fs::exists(root))
        return owned;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (lstat(item.path().c_str(), &info) == 0 && info.st_uid == 0)
            owned.push_back(fs::relative(item.path(), root).string());
    }
    return owned;
}

void Own(const fs::path& root, uid_t uid)
{
    (void)lchown(root.c_str(), uid, uid);
    for (const auto& item : fs::recursive_directory_iterator(root))
        (void)lchown(item.path().c_str(), uid, uid);
}

// Watches a folder and every folder below it (as they are when the watch
// starts) for any change, however short: an entry made and removed again
// within a run leaves no trace in a tree read after it.
class ChangeWatch {
public:
    explicit ChangeWatch(const fs::path& root) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        constexpr uint32_t kChanges =
            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB;
        Add(root, kChanges);
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            if (fs::is_directory(fs::symlink_status(item.path())))
                Add(item.path(), kChanges);
        }
    }
    ~ChangeWatch() { close(m_fd); }
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // The changes seen so far, one "<folder>/<name>" each ("" when none).
    std::string Seen()
    {
        std::string seen;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                return seen;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                seen += m_folders[event->wd] + "/" + (event->len ? event->name : "") + " ";
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    void Add(const fs::path& folder, uint32_t mask)
    {
        const int wd = inotify_add_watch(m_fd, folder.c_str(), mask | IN_DONT_FOLLOW);
        EXPECT_GE(wd, 0) << folder;
        m_folders[wd] = folder.string();
    }

    int m_fd;
    std::map<int, std::string> m_folders;
};

struct Outcome {
    int exitStatus = -1;
    std::string output;
    std::string log;
    bool stopped = false; // the stop point was reached (and the plant made)
};

class HeldFolderRun : public fettle_test::SelfPatch {
protected:
    void SetUp() override
    {
        SelfPatch::SetUp();
        if (geteuid() != 0 || getpwuid(kOtherUser) == nullptr)
            GTEST_SKIP() << "needs root and the user nobody";
        // The other user must reach the shared folders below the case
        // folder.
        for (fs::path at = m_dir; at != at.root_path(); at = at.parent_path()) {
            struct stat info { };
            if (stat(at.c_str(), &info) == 0 && !(info.st_mode & S_IXOTH))
                chmod(at.c_str(), (info.st_mode & 07777) | 0711);
        }
    }

    std::vector<std::string> Tail(const fs::path& temp, const fs::path& forward, const fs::path& backup) const
    {
        char server[32];
        std::snprintf(server, sizeof server, "127.0.0.1:%u", static_cast<unsigned>(m_operator->Port()));
        return {server, "-productcode", "NIMRA", "-app", App().string(), "-temp", temp.string(), "-forward",
            forward.string(), "-backup", backup.string(), "-filesonly"};
    }

    // The patcher with tail; with stopAt, stopped at that point while
    // atStop runs (as it would run beside the patcher), then let go.
    Outcome Run(const std::vector<std::string>& tail, const char* stopAt = nullptr,
        const std::function<void()>& atStop = {}, bool walk = false)
    {
        const fs::path data = m_dir / ("data-" + std::to_string(m_runs++));
        fs::create_directories(data);
        std::vector<std::string> argv = {
            (m_install / "rundll32").string(), (m_install / "libfettle.so").string() + ",Patch"};
        argv.insert(argv.end(), tail.begin(), tail.end());
        testsupport::ProcessSetup setup;
        setup.extraEnvironment = {"XDG_DATA_HOME=" + data.string()};
        if (walk)
            setup.extraEnvironment.push_back("ELD_TEST_BENEATH_WALK=1"); // as without openat2
        Outcome outcome;
        if (!stopAt) {
            const testsupport::ProcessResult r =
                testsupport::RunProcess(argv, setup, {}, std::chrono::seconds(60));
            outcome.exitStatus = r.exitStatus;
            outcome.output = r.output;
        } else {
            setup.extraEnvironment.push_back(std::string("ELD_TEST_STOP_AT=") + stopAt);
            testsupport::ChildProcess child(argv, setup);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline && child.Running() &&
                !testsupport::IsStopped(child.Pid()))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (child.Running() && testsupport::IsStopped(child.Pid())) {
                outcome.stopped = true;
                atStop();
                kill(child.Pid(), SIGCONT);
            }
            outcome.output = child.Finish();
            outcome.exitStatus = testsupport::ExitStatusOf(child.WaitStatus());
        }
        outcome.log = ReadAll(data / "Eldavorn" / "Fettle.log");
        return outcome;
    }

    // Every file of the installation before or after the patch holds one of
    // its two versions (or is absent where it was absent before).
    void ExpectOldOrNew(
        const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& now) const
    {
        const std::map<std::string, std::string> after = Files(m_dir / "fixture/after");
        std::map<std::string, bool> names;
        for (const auto& map : {before, after})
            for (const auto& [name, content] : map)
                names[name] = true;
        for (const auto& [name, unused] : names) {
            const auto at = now.find(name);
            const auto old = before.find(name);
            const auto fresh = after.find(name);
            if (at == now.end()) {
                EXPECT_TRUE(old == before.end()) << name << " was lost";
                continue;
            }
            EXPECT_TRUE((old != before.end() && at->second == old->second) ||
                (fresh != after.end() && at->second == fresh->second))
                << name << " holds " << at->second;
        }
        // Nothing else appears (but the player's own links).
        for (const auto& [name, content] : now) {
            EXPECT_TRUE(names.count(name) != 0 || content.starts_with("-> "))
                << name << " is new: " << content;
        }
    }

    // The installed program files (working folders and the cache left out),
    // by their names in the installation: a link by its target.
    std::map<std::string, std::string> Installed() const
    {
        std::map<std::string, std::string> files;
        for (const auto& item : fs::recursive_directory_iterator(App())) {
            const std::string name = item.path().lexically_relative(App()).string();
            if (name == "patchcache.bin" || name.starts_with("temp") || name.starts_with("backup") ||
                name.starts_with("forward"))
                continue;
            const fs::file_status status = fs::symlink_status(item.path());
            if (fs::is_symlink(status))
                files[name] = "-> " + fs::read_symlink(item.path()).string();
            else if (fs::is_regular_file(status))
                files[name] = ReadAll(item.path());
        }
        return files;
    }

    // The installation as the fixture has it before the patch (one fixture
    // and operator for all rows of a case).
    void FreshInstallation()
    {
        if (!m_operator)
            Generate(kHeldFiles);
        fs::remove_all(App());
        fs::copy(m_dir / "fixture/install", App(), fs::copy_options::recursive);
    }

    int m_runs = 0;
};

// Another local user makes the working folder first, plants a link at it
// before the run or after the check, or swaps it for a link while the run
// works: the folder is refused (nothing changes), or the run goes on in the
// folder it opened.
TEST_F(HeldFolderRun, AnotherUsersPlantOrSwapNeverRedirectsAWorkingFolder)
{
    const fs::path shared = m_dir / "shared"; // sticky, as /tmp
    const fs::path open = m_dir / "open"; // writable by all, not sticky
    const fs::path victim = m_dir / "victim";
    struct Row {
        const char* what;
        fs::path temp;
        std::function<void()> before; // as the other user, before the run
        const char* stopAt;
        std::function<void()> during; // as the other user, at the stop
        int exitStatus;
        std::string logged; // part of the log line of a refusal
    };
    const auto other = [](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(kOtherUser, fn));
    };
    const auto makeFolder = [&](const fs::path& at, mode_t mode) {
        other([at, mode] { return mkdir(at.c_str(), mode) == 0 && chmod(at.c_str(), mode) == 0; });
    };
    const auto link = [&](const fs::path& to, const fs::path& at) {
        other([to, at] { return symlink(to.c_str(), at.c_str()) == 0; });
    };
    const auto swap = [&](const fs::path& at, const fs::path& to) {
        other([at, to] {
            const std::string moved = at.string() + ".moved";
            return rename(at.c_str(), moved.c_str()) == 0 && symlink(to.c_str(), at.c_str()) == 0;
        });
    };
    const std::vector<Row> rows = {
        {"made first, open to all, in a shared folder", shared / "eldtemp",
            [&] { makeFolder(shared / "eldtemp", 0777); }, nullptr, {}, 1, "is owned by user 65534"},
        {"made first in a folder all may write", open / "eldtemp",
            [&] { makeFolder(open / "eldtemp", 0755); }, nullptr, {}, 1, "is owned by user 65534"},
        {"a link to the installation planted before the run", shared / "eldtemp",
            [&] { link(App(), shared / "eldtemp"); }, nullptr, {}, 1,
            "link in a folder other users can write"},
        {"a link to the installation planted after the check", shared / "eldtemp", {}, "checked",
            [&] { link(App(), shared / "eldtemp"); }, 1, "link in a folder other users can write"},
        {"a link on the way to the folder, planted before the run", shared / "way" / "eldtemp",
            [&] { link(victim, shared / "way"); }, nullptr, {}, 1, "link in a folder other users can write"},
        {"a link on the way to the folder, planted once the folders are held", open / "way" / "eldtemp", {},
            "folders-held", [&] { link(victim, open / "way"); }, 1, "link in a folder other users can write"},
        {"a link to another folder planted after the check", open / "eldtemp", {}, "checked",
            [&] { link(victim, open / "eldtemp"); }, 1, "link in a folder other users can write"},
        {"swapped for a link to the installation during the run", open / "eldtemp", {}, "applying:1",
            [&] { swap(open / "eldtemp", App()); }, 0, ""},
        {"swapped for a link to another folder during the run", open / "eldtemp", {}, "applying:1",
            [&] { swap(open / "eldtemp", victim); }, 0, ""},
        {"the user's own folder that its group can write", m_dir / "grouped",
            [&] {
                ASSERT_TRUE(mkdir((m_dir / "grouped").c_str(), 0700) == 0 &&
                    chmod((m_dir / "grouped").c_str(), 0775) == 0);
            },
            nullptr, {}, 1,
            "can be written by other users (mode 0775). Only its owner may write in a folder a patch run "
            "works in: take "
            "the others' write right away (chmod go-w) or name another folder."},
        {"an installation others can write, with a link at a parent planted in it", m_dir / "own",
            [&] {
                chmod(App().c_str(), 0777);
                link(victim / "data", App() / "data");
            },
            nullptr, {}, 1,
            "Refusing the application folder <" + App().string() +
                ">: it can be written by other users (mode 0777)."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const fs::path& folder :
            {App(), shared, open, victim, m_dir / "backup", m_dir / "own", m_dir / "grouped"})
            fs::remove_all(folder);
        FreshInstallation();
        fs::create_directories(shared);
        fs::create_directories(open);
        chmod(shared.c_str(), 01777);
        chmod(open.c_str(), 0777);
        fs::create_directories(victim / "data/new");
        WriteText(victim / "changed.txt", "the victim's own");
        WriteText(victim / "data/new/fresh.txt", "the victim's fresh");
        if (row.before)
            row.before();
        const std::map<std::string, std::string> installedBefore = Installed();
        const std::map<std::string, std::string> victimBefore = Tree(victim);
        ChangeWatch victimWatch(victim);
        const Outcome outcome =
            Run(Tail(row.temp, m_dir / "forward", m_dir / "backup"), row.stopAt, row.during);
        EXPECT_EQ(victimWatch.Seen(), "") << "nothing outside changes, not even for a moment";
        if (row.stopAt) {
            EXPECT_TRUE(outcome.stopped) << "the stop point was never reached\n" << outcome.output;
        }
        EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.output << outcome.log;
        EXPECT_NE(outcome.log.find(row.logged), std::string::npos) << outcome.log;
        EXPECT_EQ(Tree(victim), victimBefore) << "nothing outside changes";
        ExpectOldOrNew(installedBefore, Installed());
        if (row.exitStatus == 0) {
            EXPECT_EQ(Installed(), Files(m_dir / "fixture/after"));
        } else if (!row.stopAt || std::string_view(row.stopAt) != "applying:1") {
            EXPECT_EQ(Installed(), installedBefore) << "refused before anything changed";
        }
    }
}

// The installation's root is held and checked as every working folder:
// named by -app in a shared folder (sticky, or open to all), with another
// user's link or folder at its name or at a folder on the way to it; a root
// that others may write (0777, sticky); and, run as root on the player's
// installation, the player's link at the root's own name or on the way.
// Before the run each is refused with a line naming the folder; swapped for
// a link once the check held the root, the run goes on in the folder it
// held. Oracle: root's own installation the links lead to never changes, not
// even for a moment; nothing is made in a folder another user made first;
// nothing of root's is left in the player's folders.
TEST_F(HeldFolderRun, TheInstallationsRootIsHeldAndCheckedAsEveryWorkingFolder)
{
    const fs::path shared = m_dir / "shared"; // sticky, as /tmp
    const fs::path open = m_dir / "open"; // writable by all, not sticky
    const fs::path players = m_dir / "players"; // the player's home
    const fs::path victims = m_dir / "victims"; // root's, holding root's installation
    const fs::path victim = victims / "game";
    const fs::path own = m_dir / "own"; // root's own folder
    const auto asOther = [](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(kOtherUser, fn));
    };
    const auto link = [&](const fs::path& to, const fs::path& at) {
        asOther([to, at] { return symlink(to.c_str(), at.c_str()) == 0; });
    };
    const auto folderOfTheirs = [&](const fs::path& at, mode_t mode) {
        asOther([at, mode] { return mkdir(at.c_str(), mode) == 0 && chmod(at.c_str(), mode) == 0; });
    };
    // The fixture's installation at `at`, the user's.
    const auto install = [&](const fs::path& at, uid_t owner) {
        fs::create_directories(at.parent_path());
        fs::copy(m_dir / "fixture/install", at, fs::copy_options::recursive);
        Own(at, owner);
    };
    // Whoever renames `at` aside and puts a link to `to` there.
    const auto swap = [&](const fs::path& at, const fs::path& to) {
        asOther([at, to] {
            const std::string moved = at.string() + ".moved";
            return rename(at.c_str(), moved.c_str()) == 0 && symlink(to.c_str(), at.c_str()) == 0;
        });
    };
    const std::string othersLink = "it leads through a link in a folder other users can write.";
    const std::string othersFolder = "it is owned by user 65534 and lies in a folder other users can write.";
    struct Row {
        const char* what;
        fs::path app;
        std::function<void()> before;
        const char* stopAt;
        std::function<void()> during;
        int exitStatus;
        std::string logged; // after "Refusing the application folder <app>: "
        fs::path patched; // where the run installs, when it succeeds
    };
    const std::vector<Row> rows = {
        {"another user's link at the root's name in a shared folder", shared / "game",
            [&] { link(victim, shared / "game"); }, nullptr, {}, 1, othersLink, {}},
        {"another user's link at the root's name in a folder all may write", open / "game",
            [&] { link(victim, open / "game"); }, nullptr, {}, 1, othersLink, {}},
        {"another user's folder at the root's name in a shared folder", shared / "game",
            [&] { folderOfTheirs(shared / "game", 0777); }, nullptr, {}, 1, othersFolder, {}},
        {"another user's folder at the root's name in a folder all may write", open / "game",
            [&] { folderOfTheirs(open / "game", 0755); }, nullptr, {}, 1, othersFolder, {}},
        {"another user's link on the way in a shared folder", shared / "way" / "game",
            [&] { link(victims, shared / "way"); }, nullptr, {}, 1, othersLink, {}},
        {"another user's folder on the way in a shared folder", shared / "way" / "game",
            [&] {
                folderOfTheirs(shared / "way", 0777);
                folderOfTheirs(shared / "way" / "game", 0777);
            },
            nullptr, {}, 1, othersFolder, {}},
        {"another user's link on the way in a folder all may write", open / "way" / "game",
            [&] { link(victims, open / "way"); }, nullptr, {}, 1, othersLink, {}},
        {"our root, all may write", own / "game",
            [&] {
                install(own / "game", 0);
                chmod((own / "game").c_str(), 0777);
            },
            nullptr, {}, 1, "it can be written by other users (mode 0777).", {}},
        {"our root, sticky and shared", own / "game",
            [&] {
                install(own / "game", 0);
                chmod((own / "game").c_str(), 01777);
            },
            nullptr, {}, 1, "it can be written by other users (mode 1777).", {}},
        {"run as root: the player's link at the root's own name", players / "game",
            [&] { link(victim, players / "game"); }, nullptr, {}, 1, othersLink, {}},
        {"run as root: the player's link on the way", players / "way" / "game",
            [&] { link(victims, players / "way"); }, nullptr, {}, 1, othersLink, {}},
        {"our root in a folder all may write, swapped for a link once held", open / "game",
            [&] { install(open / "game", 0); }, "checked", [&] { swap(open / "game", victim); }, 0, "",
            open / "game.moved"},
        {"our root, the folder on the way swapped for a link once held", open / "way" / "game",
            [&] {
                fs::create_directories(open / "way");
                install(open / "way" / "game", 0);
            },
            "checked", [&] { swap(open / "way", victims); }, 0, "", open / "way.moved" / "game"},
        {"run as root: the player's root swapped for the player's link once held", players / "game",
            [&] { install(players / "game", kOtherUser); }, "checked",
            [&] { swap(players / "game", victim); }, 0, "", players / "game.moved"},
    };
    Generate(kHeldFiles);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const fs::path& folder : {shared, open, players, victims, own})
            fs::remove_all(folder);
        for (const fs::path& folder : {shared, open, players, own})
            fs::create_directories(folder);
        chmod(shared.c_str(), 01777);
        chmod(open.c_str(), 0777);
        ASSERT_EQ(chown(players.c_str(), kOtherUser, kOtherUser), 0);
        install(victim, 0);
        row.before();
        const std::map<std::string, std::string> victimBefore = Tree(victims);
        const std::map<std::string, std::string> sharedBefore = Tree(shared);
        ChangeWatch victimWatch(victims);
        std::vector<std::string> tail = Tail(row.app / "temp", row.app / "forward", row.app / "backup");
        tail[4] = row.app.string();
        const Outcome outcome = Run(tail, row.stopAt, row.during);
        EXPECT_EQ(victimWatch.Seen(), "") << "root's installation never changes, not even for a moment";
        EXPECT_EQ(Tree(victims), victimBefore);
        if (row.stopAt) {
            EXPECT_TRUE(outcome.stopped) << "the stop point was never reached\n" << outcome.output;
        }
        EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.output << outcome.log;
        if (row.exitStatus != 0) {
            EXPECT_NE(
                outcome.log.find("Refusing the application folder <" + row.app.string() + ">: " + row.logged),
                std::string::npos)
                << outcome.log;
            EXPECT_EQ(Tree(shared), sharedBefore) << "nothing is made where another user could plant";
        } else {
            // Patched where the root was held; the link at the name is left.
            std::map<std::string, std::string> patched;
            for (const auto& [name, content] : Files(row.patched)) {
                if (name != "patchcache.bin" && !name.starts_with("temp") && !name.starts_with("backup") &&
                    !name.starts_with("forward"))
                    patched[name] = content;
            }
            EXPECT_EQ(patched, Files(m_dir / "fixture/after")) << outcome.log;
        }
        EXPECT_EQ(RootOwned(players), std::vector<std::string>())
            << "nothing of root's where the player writes";
    }
}

// A job makes the working folders that are missing; when a later one cannot
// be made (a file took its name), the folders it made outside the
// installation are taken back through the folders that hold them, and only
// while their names still hold them: a folder put at the name meanwhile
// (the made one moved aside) stays, and so does the one moved aside.
TEST_F(HeldFolderRun, AWorkingFolderThatCannotBeMadeTakesBackOnlyTheFoldersTheJobMade)
{
    const fs::path temp = m_dir / "made-temp";
    const fs::path aside = m_dir / "made-temp-aside";
    const fs::path backup = m_dir / "made-backup";
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "another folder put at the temp folder's name" : "the made folder as it is");
        for (const fs::path& path : {temp, aside, backup, m_dir / "forward"})
            fs::remove_all(path);
        FreshInstallation();
        const std::map<std::string, std::string> before = Installed();
        const Outcome outcome = Run(Tail(temp, m_dir / "forward", backup), "folder-made:1", [&] {
            if (swapped) {
                fs::rename(temp, aside);
                fs::create_directory(temp);
            }
            WriteText(backup, "a file where the backup folder would be made");
        });
        EXPECT_TRUE(outcome.stopped) << outcome.output;
        EXPECT_EQ(outcome.exitStatus, 1) << outcome.output << outcome.log;
        EXPECT_NE(outcome.log.find("Refusing the backup folder"), std::string::npos) << outcome.log;
        EXPECT_EQ(Installed(), before);
        EXPECT_EQ(fs::exists(temp), swapped) << "only the folder the job made is taken back";
        EXPECT_EQ(fs::exists(aside), swapped);
    }
}

// Root patches an installation the player (nobody) owns; the player has
// planted a link to a folder of root's at a working folder, a patch copy,
// an installed name or a parent, before the run or while it works. No link
// is followed: the run refuses with a message naming the link, or goes on
// through what it opened. Root's folder never changes, every installed file
// is old or new, and nothing in the installation is left root's.
TEST_F(HeldFolderRun, AnElevatedRunFollowsNoLinkInThePlayersInstallation)
{
    const fs::path outside = m_dir / "roots"; // root's own folder
    const auto player = [](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(kOtherUser, fn));
    };
    const auto link = [&](const fs::path& to, const fs::path& at) {
        player([to, at] {
            std::error_code ignored;
            fs::remove(at, ignored);
            return symlink(to.c_str(), at.c_str()) == 0;
        });
    };
    const auto swap = [&](const fs::path& at, const fs::path& to) {
        player([at, to] {
            const std::string moved = at.string() + ".moved";
            return rename(at.c_str(), moved.c_str()) == 0 && symlink(to.c_str(), at.c_str()) == 0;
        });
    };
    // Every regular file below folder becomes a link to root's file of the
    // same name.
    const auto linkFilesIn = [&](const fs::path& folder) {
        player([folder, outside] {
            std::vector<fs::path> files;
            for (const auto& item : fs::recursive_directory_iterator(folder))
                if (fs::is_regular_file(fs::symlink_status(item.path())))
                    files.push_back(item.path());
            for (const fs::path& file : files) {
                const fs::path to = outside / fs::relative(file, folder);
                if (unlink(file.c_str()) != 0 || symlink(to.c_str(), file.c_str()) != 0)
                    return false;
            }
            return !files.empty();
        });
    };
    struct Row {
        const char* what;
        std::function<void()> before; // as the player
        const char* stopAt;
        std::function<void()> during; // as the player, at the stop
        int exitStatus;
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"the temp folder a link", [&] { link(outside, App() / "temp"); }, nullptr, {}, 1, "symbolic link"},
        {"the backup folder a link", [&] { link(outside, App() / "backup"); }, nullptr, {}, 1,
            "symbolic link"},
        {"the forward folder a link", [&] { link(outside, App() / "forward"); }, nullptr, {}, 1,
            "symbolic link"},
        {"a patch copy a link",
            [&] {
                player([&] { return mkdir((App() / "temp").c_str(), 0700) == 0; });
                link(outside / "changed.txt", App() / "temp/changed.txt");
            },
            nullptr, {}, 0, ""},
        {"an installed name a link", [&] { link(outside / "changed.txt", App() / "changed.txt"); }, nullptr,
            {}, 0, ""},
        {"a parent a link", [&] { link(outside, App() / "data"); }, nullptr, {}, 1,
            "Refusing the patch list"},
        {"a parent a link that leads inside the installation",
            [&] {
                player([&] { return mkdir((App() / "elsewhere").c_str(), 0755) == 0; });
                link(App() / "elsewhere", App() / "data");
            },
            nullptr, {}, 1, "lies behind a symbolic link in the installation"},
        {"the temp folder swapped during the run", {}, "applying:1", [&] { swap(App() / "temp", outside); },
            0, ""},
        {"the backup folder swapped during the run", {}, "applying:1",
            [&] { swap(App() / "backup", outside); }, 0, ""},
        {"the patch copies swapped during the run", {}, "applying:1", [&] { linkFilesIn(App() / "temp"); }, 1,
            "Refusing to apply"},
        {"an installed name swapped during the run", {}, "applying:1",
            [&] { link(outside / "changed.txt", App() / "changed.txt"); }, 0, ""},
        {"a parent made a link during the run", {}, "applying:1", [&] { link(outside, App() / "data"); }, 1,
            "Refusing to apply"},
        {"a parent made a link after the check", {}, "checked", [&] { link(outside, App() / "data"); }, 1,
            "Refusing to apply"},
        {"the temp folder made a link after the check", {}, "checked", [&] { link(outside, App() / "temp"); },
            1, "symbolic link"},
    };
    // Every row with openat2; the rows planted before the run once more with
    // the walk that stands in for it where the kernel lacks it (not under
    // the sanitizers, whose run the other build's covers, to keep it short).
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool kWalkRows = false;
#else
    constexpr bool kWalkRows = true;
#endif
    std::vector<std::pair<const Row*, bool>> runs;
    for (const Row& row : rows)
        runs.emplace_back(&row, false);
    for (const Row& row : rows) {
        if (kWalkRows && !row.stopAt)
            runs.emplace_back(&row, true);
    }
    for (const auto& [rowAt, walk] : runs) {
        const Row& row = *rowAt;
        SCOPED_TRACE(std::string(row.what) + (walk ? ", without openat2" : ""));
        for (const fs::path& folder : {App(), outside})
            fs::remove_all(folder);
        FreshInstallation();
        Own(App(), kOtherUser);
        fs::create_directories(outside / "new");
        WriteText(outside / "changed.txt", "root's changed");
        WriteText(outside / "new/fresh.txt", "root's fresh");
        WriteText(outside / "fresh.txt", "root's other fresh");
        if (row.before)
            row.before();
        const std::map<std::string, std::string> installedBefore = Installed();
        const std::map<std::string, std::string> outsideBefore = Tree(outside);
        const Outcome outcome =
            Run(Tail(App() / "temp", App() / "forward", App() / "backup"), row.stopAt, row.during, walk);
        if (row.stopAt) {
            EXPECT_TRUE(outcome.stopped) << "the stop point was never reached\n" << outcome.output;
        }
        EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.output << outcome.log;
        EXPECT_NE(outcome.log.find(row.logged), std::string::npos) << outcome.log;
        EXPECT_NE(outcome.log.find("Running as root on an installation of user 65534"), std::string::npos);
        EXPECT_EQ(Tree(outside), outsideBefore) << "nothing outside the installation changes";
        ExpectOldOrNew(installedBefore, Installed());
        EXPECT_EQ(RootOwned(App()), std::vector<std::string>()) << "nothing in the installation is root's";
        if (row.exitStatus == 0) {
            EXPECT_EQ(Installed(), Files(m_dir / "fixture/after"));
        }
    }
}

// What an elevated run makes in the player's installation for its own
// bookkeeping is the player's from the instant it exists, owner-only: the
// patch cache's save record and temporary file while a save works (stopped
// before its rename), and the self-patch lock file the hand-over to the
// self-patcher takes (stopped while it holds it). After the run nothing of
// root's is left in the installation.
TEST_F(HeldFolderRun, WhatAnElevatedRunMakesForItsCacheAndTheSelfPatchIsThePlayers)
{
    // The entries of the installation's root whose names start so (the
    // cache itself left out), with their owners and modes.
    using Made = std::map<std::string, std::pair<uid_t, mode_t>>;
    const auto made = [&](const std::string& prefix) {
        Made found;
        for (const auto& item : fs::directory_iterator(App())) {
            const std::string name = item.path().filename().string();
            struct stat info { };
            if (name.starts_with(prefix) && name != "patchcache.bin" &&
                lstat(item.path().c_str(), &info) == 0)
                found[name] = {info.st_uid, info.st_mode & 07777};
        }
        return found;
    };
    {
        SCOPED_TRACE("a save of the patch cache");
        FreshInstallation();
        Own(App(), kOtherUser);
        Made atStop;
        const Outcome outcome = Run(Tail(App() / "temp", App() / "forward", App() / "backup"),
            "cache-written", [&] { atStop = made("patchcache.bin"); });
        EXPECT_TRUE(outcome.stopped) << outcome.output;
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.output << outcome.log;
        EXPECT_EQ(atStop.size(), 2u) << "the record and the temporary file";
        for (const auto& [name, ownerAndMode] : atStop) {
            EXPECT_EQ(ownerAndMode, std::make_pair(kOtherUser, mode_t{0600})) << name;
        }
        EXPECT_EQ(made("patchcache.bin").size(), 0u) << "nothing left beside the cache";
        EXPECT_EQ(RootOwned(App()), std::vector<std::string>());
    }
    {
        SCOPED_TRACE("the hand-over to the self-patcher");
        FreshInstallation();
        Own(App(), kOtherUser);
        fs::remove(m_record);
        const fettle_test::LockHolder inUse(App() / "changed.txt");
        ASSERT_TRUE(inUse.Locked());
        Made atStop;
        const Outcome outcome = Run(Tail(App() / "temp", App() / "forward", App() / "backup"),
            "self-patch-locked", [&] { atStop = made(".renewer-lock"); });
        EXPECT_TRUE(outcome.stopped) << outcome.output;
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.output << outcome.log;
        EXPECT_NE(outcome.output.find("Self patch required."), std::string::npos) << outcome.output;
        EXPECT_EQ(made(".renewer-"), Made()) << "the lock goes with its holder";
        fettle_test::Record started;
        EXPECT_TRUE(ReadRecord(started)) << "the self-patcher was started";
        EXPECT_EQ(RootOwned(App()), std::vector<std::string>());
        EXPECT_EQ(atStop, (Made{{".renewer-lock", {kOtherUser, mode_t{0600}}}}));
    }
}

// Another local user (nobody) plants a link on the way to a working folder
// or to the installation's root where they can write: in a subfolder of the
// installation that all may write (sticky or not), before the run or after
// the check; at a missing parent of the installation's root in a shared
// folder; at the parent of a folder the job made, before the job takes it
// back. Also a working folder that reaches another through a bind mount, and
// working folders on a file system that runs out of inodes while the job
// makes them. Oracles: the other folder (root's) never changes, not even for
// a moment; every installed file is old or new.
TEST_F(HeldFolderRun, NoLinkOnTheWayLeadsAWorkingFolderOrTheInstallationElsewhere)
{
    const fs::path shared = m_dir / "shared"; // sticky, as /tmp
    const fs::path open = m_dir / "open"; // writable by all, not sticky
    const fs::path victim = m_dir / "victim";
    const fs::path real = m_dir / "real";
    const fs::path bind = m_dir / "bind";
    const fs::path full = m_dir / "full";
    struct Row {
        const char* what;
        fs::path app; // empty: the fixture's installation
        fs::path temp;
        fs::path backup;
        std::function<void()> before; // before the run
        const char* stopAt;
        std::function<void()> during; // at the stop
        int exitStatus; // -1: either
        const char* logged;
        std::function<void()> after; // checks of the row, then clean-up
    };
    const auto other = [](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(kOtherUser, fn));
    };
    const auto link = [&](const fs::path& to, const fs::path& at) {
        other([to, at] { return symlink(to.c_str(), at.c_str()) == 0; });
    };
    const auto sharedFolder = [](const fs::path& at, mode_t mode) {
        fs::create_directories(at);
        chmod(at.c_str(), mode);
    };
    const fs::path ownBackup = m_dir / "backup";
    bool mountRefused = false; // no mounts here (a container without the right)
    const std::vector<Row> rows = {
        {"a link at a working folder below a subfolder of the installation all may write, before the run", {},
            App() / "drop" / "eldtemp", ownBackup,
            [&] {
                sharedFolder(App() / "drop", 0777);
                link(victim, App() / "drop" / "eldtemp");
            },
            nullptr, {}, -1, "", {}},
        {"the same below a sticky subfolder of the installation", {}, App() / "drop" / "eldtemp", ownBackup,
            [&] {
                sharedFolder(App() / "drop", 01777);
                link(victim, App() / "drop" / "eldtemp");
            },
            nullptr, {}, -1, "", {}},
        {"the same, planted after the check (the job makes the folder)", {}, App() / "drop" / "eldtemp",
            ownBackup, [&] { sharedFolder(App() / "drop", 01777); }, "checked",
            [&] { link(victim, App() / "drop" / "eldtemp"); }, -1, "", {}},
        {"a missing parent of the installation's root a link in a shared folder, before the run",
            shared / "x" / "game", m_dir / "own-temp", ownBackup, [&] { link(victim, shared / "x"); },
            nullptr, {}, -1, "", {}},
        {"the same, planted once the folders are held", shared / "x" / "game", m_dir / "own-temp", ownBackup,
            {}, "folders-held", [&] { link(victim, shared / "x"); }, -1, "", {}},
        {"the parent of a folder the job made moved aside for a link before the job takes it back", {},
            open / "way" / "eldtemp", ownBackup, {}, "folder-made:1",
            [&] {
                other([&] {
                    return rename((open / "way").c_str(), (open / "way.moved").c_str()) == 0 &&
                        symlink(victim.c_str(), (open / "way").c_str()) == 0;
                });
                WriteText(ownBackup, "a file where the backup folder would be made");
            },
            1, "Refusing the backup folder",
            [&] {
                EXPECT_FALSE(fs::exists(open / "way.moved" / "eldtemp")) << "the made folder is taken back";
            }},
        {"the parent of a folder the job made below a subfolder of the installation all may write, moved "
         "aside "
         "for a link before the job takes it back",
            {}, App() / "drop" / "way" / "eldtemp", ownBackup,
            [&] {
                sharedFolder(App() / "drop", 0777);
                fs::create_directories(victim / "eldtemp"); // root's, empty
            },
            "folder-made:1",
            [&] {
                other([&] {
                    return rename((App() / "drop" / "way").c_str(), (App() / "drop" / "way.moved").c_str()) ==
                        0 &&
                        symlink(victim.c_str(), (App() / "drop" / "way").c_str()) == 0;
                });
                WriteText(ownBackup, "a file where the backup folder would be made");
            },
            1, "Refusing the backup folder", {}},
        {"a working folder that is another through a bind mount (both missing)", {}, bind / "t", real / "t",
            [&] {
                fs::create_directories(real);
                fs::create_directories(bind);
                mountRefused = system(("mount --bind " + real.string() + " " + bind.string()).c_str()) != 0;
            },
            nullptr, {}, 1, "Refusing the working folders",
            [&] {
                EXPECT_FALSE(fs::exists(real / "t")) << "the check makes nothing";
                (void)system(("umount " + bind.string()).c_str());
            }},
        {"the disk has no inode left for the last working folder", {}, full / "temp", full / "backup",
            [&] {
                fs::create_directories(full);
                // The root, the temp and the forward folder.
                mountRefused =
                    system(("mount -t tmpfs -o size=1m,nr_inodes=3 tmpfs " + full.string()).c_str()) != 0;
            },
            nullptr, {}, 1, "Refusing the backup folder",
            [&] {
                EXPECT_TRUE(fs::is_empty(full)) << "the folders the job made are taken back";
                (void)system(("umount " + full.string()).c_str());
            }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const fs::path& folder :
            {App(), shared, open, victim, ownBackup, m_dir / "forward", m_dir / "own-temp", real, bind, full})
            fs::remove_all(folder);
        FreshInstallation();
        sharedFolder(shared, 01777);
        sharedFolder(open, 0777);
        fs::create_directories(victim / "data/new");
        WriteText(victim / "changed.txt", "the victim's own");
        WriteText(victim / "data/new/fresh.txt", "the victim's fresh");
        mountRefused = false;
        if (row.before)
            row.before();
        if (mountRefused) {
            std::printf("left out (mount refused): %s\n", row.what);
            continue;
        }
        const std::map<std::string, std::string> installedBefore = Installed();
        const std::map<std::string, std::string> victimBefore = Tree(victim);
        ChangeWatch victimWatch(victim);
        // The forward folder beside the temp folder on the full disk, else
        // the case's own.
        const fs::path forward = row.temp.parent_path() == full ? full / "forward" : m_dir / "forward";
        std::vector<std::string> tail = Tail(row.temp, forward, row.backup);
        if (!row.app.empty())
            tail[4] = row.app.string();
        const Outcome outcome = Run(tail, row.stopAt, row.during);
        EXPECT_EQ(victimWatch.Seen(), "") << "nothing outside changes, not even for a moment\n"
                                          << outcome.output << outcome.log;
        if (row.stopAt) {
            EXPECT_TRUE(outcome.stopped) << "the stop point was never reached\n" << outcome.output;
        }
        if (row.exitStatus >= 0) {
            EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.output << outcome.log;
        }
        EXPECT_NE(outcome.log.find(row.logged), std::string::npos) << outcome.log;
        EXPECT_EQ(Tree(victim), victimBefore) << "nothing outside changes";
        if (row.app.empty())
            ExpectOldOrNew(installedBefore, Installed());
        if (row.after)
            row.after();
    }
}

// Root patches an installation the player (nobody) owns. A job that cannot
// make its last working folder takes back the ones it made only while their
// names still hold them: a folder the player put at the made temp folder's
// name (the made one moved aside) stays. Working folders the player names
// outside the installation, in a folder of the player's, are left to the
// player, not to root.
TEST_F(HeldFolderRun, AnElevatedRunTakesBackOnlyItsOwnFoldersAndLeavesThePlayerNothingOfRoots)
{
    const auto player = [](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(kOtherUser, fn));
    };
    {
        SCOPED_TRACE("the made temp folder in the installation moved aside for the player's own");
        fs::remove_all(App());
        FreshInstallation();
        Own(App(), kOtherUser);
        const Outcome outcome =
            Run(Tail(App() / "temp", App() / "forward", App() / "backup"), "folder-made:1", [&] {
                player([&] {
                    return rename((App() / "temp").c_str(), (App() / "temp-aside").c_str()) == 0 &&
                        mkdir((App() / "temp").c_str(), 0700) == 0 &&
                        symlink("nowhere", (App() / "backup").c_str()) == 0;
                });
            });
        EXPECT_TRUE(outcome.stopped) << outcome.output;
        EXPECT_EQ(outcome.exitStatus, 1) << outcome.output << outcome.log;
        EXPECT_NE(outcome.log.find("Refusing the backup folder"), std::string::npos) << outcome.log;
        EXPECT_TRUE(fs::exists(App() / "temp")) << "the player's folder at the name stays";
        EXPECT_TRUE(fs::exists(App() / "temp-aside"));
    }
    {
        SCOPED_TRACE("working folders outside the installation in a folder of the player's");
        const fs::path players = m_dir / "players";
        fs::remove_all(players);
        FreshInstallation();
        Own(App(), kOtherUser);
        fs::create_directories(players);
        Own(players, kOtherUser);
        const Outcome outcome = Run(Tail(players / "temp", players / "forward", players / "backup"));
        EXPECT_EQ(RootOwned(players), std::vector<std::string>())
            << "nothing of root's where the player writes\n"
            << outcome.output << outcome.log;
        EXPECT_EQ(RootOwned(App()), std::vector<std::string>());
    }
}

// The player's own link at a working folder inside the installation (or on
// the way to one), in a run that is not elevated: the self-patcher follows no
// link from the installation's root down, so the patch client follows none
// there either and refuses the folder at the check, naming it. Before, the
// client downloaded through the link and the self-patcher refused the same
// folder, so the update never completed. Oracle: the folder the link leads
// to and the installation never change.
TEST_F(HeldFolderRun, ALinkAtAWorkingFolderInTheInstallationIsRefusedAsTheSelfPatcherRefusesIt)
{
    const fs::path elsewhere = m_dir / "elsewhere"; // the player's own other folder
    const struct {
        const char* role;
        const char* at; // the link, in the installation
        const char* folder; // the working folder named, in the installation
    } rows[] = {
        {"temp", "temp", "temp"},
        {"backup", "backup", "backup"},
        {"forward", "forward", "forward"},
        {"temp", "work", "work/temp"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        fs::remove_all(elsewhere);
        FreshInstallation();
        fs::create_directories(elsewhere);
        WriteText(elsewhere / "changed.txt", "the player's other file");
        fs::create_directory_symlink(elsewhere, App() / row.at);
        const std::map<std::string, std::string> installedBefore = Installed();
        const std::map<std::string, std::string> elsewhereBefore = Tree(elsewhere);
        ChangeWatch watch(elsewhere);
        std::map<std::string, fs::path> folders = {
            {"temp", App() / "temp"}, {"forward", App() / "forward"}, {"backup", App() / "backup"}};
        folders[row.role] = App() / row.folder;
        const Outcome outcome = Run(Tail(folders["temp"], folders["forward"], folders["backup"]));
        EXPECT_EQ(watch.Seen(), "");
        EXPECT_EQ(Tree(elsewhere), elsewhereBefore);
        EXPECT_EQ(outcome.exitStatus, 1) << outcome.output << outcome.log;
        EXPECT_NE(outcome.log.find(std::string("Refusing the ") + row.role + " folder <" +
                      (App() / row.folder).string() +
                      ">: it is a symbolic link, or lies behind one, in the installation."),
            std::string::npos)
            << outcome.log;
        EXPECT_EQ(Installed(), installedBefore);
    }
}

// Root runs the command-line patcher on the player's installation with the
// player's environment kept, as sudo setups keep it (HOME; XDG_DATA_HOME
// where it is set): the log folder and the working folders it names outside
// the installation lie where the player writes. What the run makes there is
// the player's from the instant it exists; a link the player placed at the
// log folder, at the log, at XDG_DATA_HOME or at a working folder outside is
// never followed as root. Oracle: root's folder the links lead to never
// changes; nothing of root's is left in the player's home or installation;
// after a run that worked, the player's own next run works (its log too).
TEST_F(HeldFolderRun, AnElevatedRunWithThePlayersEnvironmentLeavesNothingOfRootsWhereThePlayerWrites)
{
    const fs::path home = m_dir / "home"; // the player's
    const fs::path victims = m_dir / "victims"; // root's own folder
    const auto asPlayer = [](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(kOtherUser, fn));
    };
    const auto playersFolders = [&](const fs::path& folder) {
        asPlayer([folder] {
            std::error_code error;
            fs::create_directories(folder, error);
            return !error;
        });
    };
    const auto playersLink = [&](const fs::path& to, const fs::path& at) {
        playersFolders(at.parent_path());
        asPlayer([to, at] { return symlink(to.c_str(), at.c_str()) == 0; });
    };
    struct Row {
        const char* what;
        std::vector<std::string> environment; // HOME and XDG_DATA_HOME as kept
        fs::path logFolder; // where the log lands
        std::function<void()> before; // as the player
        fs::path work; // the working folders' parent ("": inside the installation)
        int exitStatus;
        std::string said; // in the output or the log
    };
    const std::string playersLink1 = "it leads through a link in a folder other users can write.";
    const std::vector<Row> rows = {
        {"HOME kept, nothing of ours there yet", {"HOME=" + home.string()}, home / ".local/share/Eldavorn",
            {}, {}, 0, "File patching complete"},
        {"HOME kept, the player's own ~/.local/share there", {"HOME=" + home.string()},
            home / ".local/share/Eldavorn", [&] { playersFolders(home / ".local/share"); }, {}, 0,
            "File patching complete"},
        {"XDG_DATA_HOME kept, missing", {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "xdg").string()},
            home / "xdg/Eldavorn", {}, {}, 0, "File patching complete"},
        {"working folders outside, in a folder of the player's", {"HOME=" + home.string()},
            home / ".local/share/Eldavorn", {}, home / "work", 0, "File patching complete"},
        {"working folders outside, the player's already", {"HOME=" + home.string()},
            home / ".local/share/Eldavorn",
            [&] {
                for (const char* name : {"temp", "forward", "backup"})
                    playersFolders(home / "work" / name);
            },
            home / "work", 0, "File patching complete"},
        {"the player's link at the log folder", {"HOME=" + home.string()}, {},
            [&] { playersLink(victims, home / ".local/share/Eldavorn"); }, {}, 1,
            "Refusing the log folder <" + (home / ".local/share/Eldavorn").string() + ">: " + playersLink1},
        {"the player's link at XDG_DATA_HOME",
            {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "xdg").string()}, {},
            [&] { playersLink(victims, home / "xdg"); }, {}, 1,
            "Refusing the log folder <" + (home / "xdg/Eldavorn").string() + ">: " + playersLink1},
        {"the player's link at the log", {"HOME=" + home.string()}, {},
            [&] { playersLink(victims / "Fettle.log", home / ".local/share/Eldavorn/Fettle.log"); }, {}, 1,
            "Logger init failed"},
        {"the player's link at a working folder outside", {"HOME=" + home.string()},
            home / ".local/share/Eldavorn", [&] { playersLink(victims, home / "work/temp"); }, home / "work",
            1, "Refusing the temp folder <" + (home / "work/temp").string() + ">: " + playersLink1},
    };
    // The environment of a run: this process's, HOME and XDG_DATA_HOME as
    // the row keeps them.
    const auto environmentOf = [](const Row& row) {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("HOME=") && !text.starts_with("XDG_DATA_HOME="))
                entries.push_back(text);
        }
        entries.insert(entries.end(), row.environment.begin(), row.environment.end());
        return entries;
    };
    const auto run = [&](const Row& row, const std::vector<std::string>& tail, bool player) {
        std::vector<std::string> argv = {
            (m_install / "rundll32").string(), (m_install / "libfettle.so").string() + ",Patch"};
        argv.insert(argv.end(), tail.begin(), tail.end());
        testsupport::ProcessSetup setup;
        setup.environment = environmentOf(row);
        setup.workingFolder = home.string();
        if (player) {
            setup.inChild = [] {
                return setgroups(0, nullptr) == 0 && setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                    setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
            };
        }
        return testsupport::RunProcess(argv, setup, {}, std::chrono::seconds(60));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const fs::path& folder : {home, victims})
            fs::remove_all(folder);
        FreshInstallation();
        Own(App(), kOtherUser);
        fs::create_directories(home);
        ASSERT_EQ(chown(home.c_str(), kOtherUser, kOtherUser), 0);
        fs::create_directories(victims);
        WriteText(victims / "Fettle.log", "root's own file\n");
        if (row.before)
            row.before();
        const std::map<std::string, std::string> victimsBefore = Tree(victims);
        ChangeWatch victimWatch(victims);
        const fs::path work = row.work.empty() ? App() : row.work;
        const std::vector<std::string> tail = Tail(work / "temp", work / "forward", work / "backup");
        const testsupport::ProcessResult elevated = run(row, tail, false);
        const std::string log = row.logFolder.empty() ? std::string() : ReadAll(row.logFolder / "Fettle.log");
        EXPECT_EQ(victimWatch.Seen(), "") << "root's folder never changes, not even for a moment";
        EXPECT_EQ(Tree(victims), victimsBefore);
        EXPECT_EQ(elevated.exitStatus, row.exitStatus) << elevated.output << log;
        EXPECT_NE((elevated.output + log).find(row.said), std::string::npos) << elevated.output << log;
        EXPECT_EQ(RootOwned(home), std::vector<std::string>()) << "nothing of root's where the player writes";
        EXPECT_EQ(RootOwned(App()), std::vector<std::string>());
        if (row.exitStatus != 0)
            continue;
        EXPECT_NE(log.find("Running as root on an installation of user 65534"), std::string::npos) << log;
        struct stat info { };
        ASSERT_EQ(lstat((row.logFolder / "Fettle.log").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kOtherUser) << "the log is the player's";
        // The player's own next run works, and its lines follow root's.
        const testsupport::ProcessResult next = run(row, tail, true);
        EXPECT_EQ(next.exitStatus, 0) << next.output;
        const std::string after = ReadAll(row.logFolder / "Fettle.log");
        EXPECT_TRUE(after.size() > log.size() && after.compare(0, log.size(), log) == 0)
            << "the player's run logs after root's\n"
            << after;
        EXPECT_EQ(RootOwned(home), std::vector<std::string>());
    }
}

// A second patch client makes the same working folder at the same moment: the
// folder it made is never counted as made by the other (which would take it
// back when its own job fails, while the first works in it). Two threads
// race to make the folder, many times over.
TEST(OwnFolderRace, AFolderAnotherClientMadeAtTheSameMomentIsNeverCountedAsMade)
{
    const fs::path root = fettle_test::FettleEnvironment::Root() / "own-folder-race";
    fs::remove_all(root);
    fs::create_directories(root);
    chmod(root.c_str(), 0700);
    const fs::path folder = root / "temp";
    int both = 0;
    int theirs = 0;
    for (int round = 0; round < 20000 && both == 0; ++round) {
        rmdir(folder.c_str());
        std::atomic<int> go{0};
        bool otherMade = false;
        std::thread second([&] {
            go.fetch_add(1);
            while (go.load() < 2) { }
            otherMade = mkdir(folder.c_str(), 0700) == 0;
        });
        go.fetch_add(1);
        while (go.load() < 2) { }
        std::string why;
        bool made = false;
        const int fd =
            platform::OpenOwnFolder(folder.string(), static_cast<uid_t>(-1), true, 0700, why, &made);
        second.join();
        if (fd >= 0)
            close(fd);
        theirs += otherMade ? 1 : 0;
        both += otherMade && made ? 1 : 0;
    }
    EXPECT_EQ(both, 0) << "a folder the other client made was counted as made (" << theirs
                       << " rounds the other made it)";
    fs::remove_all(root);
}

} // namespace held_test
