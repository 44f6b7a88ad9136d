// The lock of a shared file (platform::FileLock): an owner-only lock file
// beside it, owner-only from its creation whatever the umask; whatever else
// is at its name is replaced, never opened through (a FIFO would hold the
// taker, a link would lock another file); processes take turns whatever path
// leads them to the folder; another user can neither take it nor stall it by
// locking the file or its folder. And the removal of what a killed
// replacement left: only this user's new files by their exact name.

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

bool CanActAsNobody()
{
    return geteuid() == 0 && getpwnam("nobody") != nullptr;
}

struct stat Lstat(const std::string& path)
{
    struct stat st { };
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Whether a child process of `uid` can take flock(LOCK_EX | LOCK_NB) on
// `path` (opened read-only, as a flock needs no more).
bool OtherProcessCanLock(const std::string& path, uid_t uid)
{
    const pid_t child = fork();
    if (child == 0) {
        if (uid != geteuid() &&
            (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(3);
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PlatformFileLock, TheLockFileIsOwnerOnlyFromItsCreationWhateverTheUmask)
{
    const testsupport::ScratchFolder scratch("file-lock");
    const std::string file = (scratch.Path() / "settings.ini").string();
    EXPECT_EQ(platform::FileLock::LockPathOf(file), (scratch.Path() / ".settings.ini.lock").string());
    EXPECT_EQ(platform::FileLock::LockPathOf("relative.ini"), ".relative.ini.lock");
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277), mode_t(0777)}) {
        SCOPED_TRACE(mask);
        fs::remove(platform::FileLock::LockPathOf(file));
        const mode_t was = umask(mask);
        platform::FileLock lock;
        const int taken = lock.Take(file, 0ms);
        umask(was);
        ASSERT_EQ(taken, 0);
        const struct stat st = Lstat(platform::FileLock::LockPathOf(file));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_FALSE(fs::exists(file)) << "the file itself is not made";
    }
}

// Whatever is at the lock file's name is no lock of ours: a FIFO (opening it
// for reading would wait for a writer), a link (it would lock its target,
// and a link to a file of the player's would make us write through it), a
// socket, another user's file (which that user could hold), an empty folder
// of ours (which made every save fail) goes, and our own lock file is made in
// its place; a folder with something in it, or another user's folder, fails
// the lock at once and stays as it was. A lock file of ours that others were
// given bits on loses them, and stays the same file.
TEST(PlatformFileLock, WhatIsInTheWayAtTheLockNameIsReplacedNeverOpened)
{
    const testsupport::ScratchFolder scratch("file-lock-odd");
    const std::string file = (scratch.Path() / "settings.ini").string();
    const std::string lockPath = platform::FileLock::LockPathOf(file);
    const std::string target = (scratch.Path() / "target").string();
    struct Row {
        const char* name;
        std::function<void()> plant;
        int expected; // Take's result
        bool replaced; // a new lock file (else the same file, or none)
    };
    const Row rows[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lockPath.c_str(), 0666), 0); }, 0, true},
        {"a link to a file", [&] { fs::create_symlink(target, lockPath); }, 0, true},
        {"a link to nothing", [&] { fs::create_symlink(scratch.Path() / "nothing", lockPath); }, 0, true},
        {"a hard link to a file of the player's (the lock would hold it, a new file part it)",
            [&] { ASSERT_EQ(link(target.c_str(), lockPath.c_str()), 0); }, 0, true},
        {"an empty folder of ours", [&] { fs::create_directory(lockPath); }, 0, true},
        {"a folder of ours with a file in it",
            [&] {
                fs::create_directory(lockPath);
                std::ofstream(lockPath + "/kept") << "kept";
            },
            ENOTEMPTY, false},
        {"another user's empty folder",
            [&] {
                fs::create_directory(lockPath);
                if (geteuid() == 0) {
                    ASSERT_EQ(chown(lockPath.c_str(), kNobody, kNobody), 0);
                }
            },
            geteuid() == 0 ? EISDIR : 0, geteuid() != 0},
        {"our own lock file with group and other bits",
            [&] {
                std::ofstream(lockPath).flush();
                chmod(lockPath.c_str(), 0666);
            },
            0, false},
        {"our own lock file without our write bit (a flock needs none)",
            [&] {
                std::ofstream(lockPath).flush();
                chmod(lockPath.c_str(), 0400);
            },
            0, false},
        {"another user's lock file",
            [&] {
                std::ofstream(lockPath).flush();
                chmod(lockPath.c_str(), 0644);
                if (geteuid() == 0) {
                    ASSERT_EQ(chown(lockPath.c_str(), kNobody, kNobody), 0);
                }
            },
            0, geteuid() == 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(target) << "the player's own file";
        ASSERT_NO_FATAL_FAILURE(row.plant());
        struct stat before { };
        lstat(lockPath.c_str(), &before);
        const std::set<std::string> contents =
            S_ISDIR(before.st_mode) ? Names(lockPath) : std::set<std::string>{};
        const auto started = std::chrono::steady_clock::now();
        platform::FileLock lock;
        EXPECT_EQ(lock.Take(file, 200ms), row.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        if (row.expected == 0) {
            const struct stat st = Lstat(lockPath);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 077, 0u) << "no bits for others";
            EXPECT_EQ(st.st_uid, geteuid());
            if (row.replaced) {
                EXPECT_EQ(st.st_mode & 07777, 0600u);
            } else {
                EXPECT_EQ(st.st_ino, before.st_ino) << "the same file";
            }
            EXPECT_FALSE(OtherProcessCanLock(lockPath, geteuid())) << "held";
        } else {
            const struct stat st = Lstat(lockPath);
            EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_ino == before.st_ino) << "what failed the lock stays";
            EXPECT_EQ(Names(lockPath), contents);
        }
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the player's own file");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        lock.Release();
        fs::remove_all(lockPath);
    }
}

// Two processes on one file take turns, also when they reach its folder by
// different paths (a link to the folder): while one holds the lock, the
// other's Take waits its patience and reports EWOULDBLOCK; once it lets go,
// the other takes it. The lock survives the file's replacement by a rename.
TEST(PlatformFileLock, ProcessesTakeTurnsWhateverPathLeadsToTheFolder)
{
    const testsupport::ScratchFolder scratch("file-lock-turns");
    fs::create_directory(scratch.Path() / "real");
    fs::create_directory_symlink(scratch.Path() / "real", scratch.Path() / "link");
    const std::string viaReal = (scratch.Path() / "real/settings.ini").string();
    const std::string viaLink = (scratch.Path() / "link/settings.ini").string();

    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::FileLock held;
        char byte = held.Take(viaReal, 0ms) == 0 && platform::ReplaceFileContents(viaReal, "new", 0600) == 0
            ? 'h'
            : 'x';
        (void)!write(fromChild[1], &byte, 1);
        (void)!read(toChild[0], &byte, 1); // the parent's word to let go
        held.Release();
        byte = 'r';
        (void)!write(fromChild[1], &byte, 1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(fromChild[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'h') << "the other process did not take the lock";
    platform::FileLock lock;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(lock.Take(viaLink, 300ms), EWOULDBLOCK);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "it did not wait its patience";
    ASSERT_EQ(write(toChild[1], "go", 1), 1);
    ASSERT_EQ(read(fromChild[0], &byte, 1), 1);
    EXPECT_EQ(lock.Take(viaLink, 10s), 0) << "the lock was not taken once it was free";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (const int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        close(fd);
}

#if defined(ELD_TEST_HOOKS)
// Two processes take the lock while something odd lies at its name, and the
// one that found it first is slow to remove it (a 300 ms delay between its
// look and its removal, as a loaded machine or a slow disk gives): the other
// must not hold the lock while the first does. Before, the other removed the
// odd thing, made its lock file and held it; then the first's late unlink
// removed that lock file, it made its own, and both held the lock (two
// launchers writing the settings at once, one account lost). The other
// process holds the lock for a while and watches the first's reports.
TEST(PlatformFileLock, TwoTakersThatFindOneOddThingNeverBothHoldIt)
{
    const testsupport::ScratchFolder scratch("file-lock-race");
    const std::string file = (scratch.Path() / "settings.ini").string();
    const std::string lockPath = platform::FileLock::LockPathOf(file);
    const std::string players = (scratch.Path() / "players-file").string();
    struct Row {
        const char* name;
        std::function<void()> plant;
    };
    const Row rows[] = {
        {"a dangling link", [&] { fs::create_symlink(scratch.Path() / "nothing", lockPath); }},
        {"a hard link to a file of the player's",
            [&] {
                std::ofstream(players) << "the player's own file";
                ASSERT_EQ(link(players.c_str(), lockPath.c_str()), 0);
            }},
    };
    static int s_report = -1; // the slow child's pipe, for its hook
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(lockPath);
        ASSERT_NO_FATAL_FAILURE(row.plant());
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(reports[0]);
            s_report = reports[1];
            platform::SetFileLockRemovalHook([] {
                (void)!write(s_report, "d", 1); // about to remove
                std::this_thread::sleep_for(300ms);
            });
            platform::FileLock slow;
            if (slow.Take(file, 10s) != 0)
                _exit(3);
            (void)!write(reports[1], "h", 1); // held
            std::this_thread::sleep_for(100ms);
            (void)!write(reports[1], "r", 1); // lets go now
            slow.Release();
            _exit(0);
        }
        close(reports[1]);
        char byte = 0;
        ASSERT_EQ(read(reports[0], &byte, 1), 1);
        ASSERT_EQ(byte, 'd') << "the slow process found nothing in the way";
        // The slow process is between its look and its removal now.
        platform::FileLock quick;
        ASSERT_EQ(quick.Take(file, 10s), 0);
        fcntl(reports[0], F_SETFL, O_NONBLOCK);
        std::string seen;
        const auto until = std::chrono::steady_clock::now() + 600ms;
        while (std::chrono::steady_clock::now() < until) {
            while (read(reports[0], &byte, 1) == 1)
                seen += byte;
            if (seen == "h") {
                ADD_FAILURE() << "both processes held the lock";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        quick.Release();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the slow process never held it";
        close(reports[0]);
        std::ifstream in(players);
        if (in) {
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the player's own file");
        }
    }
}
#endif

// Another user who may read the file and its folder locks both, as any
// reader can: the lock is taken at once; and that user cannot take the lock
// file itself. Only the removal of something odd at the lock name waits for
// the folder, the patience at most.
TEST(PlatformFileLock, AnotherUserCanNeitherTakeNorStallIt)
{
    if (!CanActAsNobody())
        GTEST_SKIP() << "needs root and a user nobody to act as another user";
    const testsupport::ScratchFolder scratch("file-lock-other");
    chmod(scratch.Path().c_str(), 0755);
    const std::string file = (scratch.Path() / "settings.ini").string();
    std::ofstream(file) << "content";
    chmod(file.c_str(), 0644);
    platform::FileLock first;
    ASSERT_EQ(first.Take(file, 0ms), 0);
    first.Release();
    EXPECT_FALSE(OtherProcessCanLock(platform::FileLock::LockPathOf(file), kNobody));

    std::vector<std::unique_ptr<testsupport::ChildProcess>> holders;
    for (const std::string& held : {file, scratch.Path().string()}) {
        testsupport::ProcessSetup asNobody;
        asNobody.inChild = [] {
            return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                setresuid(kNobody, kNobody, kNobody) == 0;
        };
        holders.push_back(std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"/usr/bin/flock", "-x", held, "/bin/sh", "-c", "echo locked; cat"},
            asNobody));
        ASSERT_EQ(holders.back()->ReadLine(), "locked") << held;
    }
    const auto started = std::chrono::steady_clock::now();
    platform::FileLock lock;
    EXPECT_EQ(lock.Take(file, 5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    lock.Release();

    // Something odd in the way is removed holding the folder's lock, which
    // that user holds: the removal waits the patience at most, and the odd
    // thing stays; once that user lets go, it goes.
    const std::string lockPath = platform::FileLock::LockPathOf(file);
    fs::remove(lockPath);
    fs::create_symlink(scratch.Path() / "nothing", lockPath);
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_EQ(lock.Take(file, 300ms), EWOULDBLOCK);
    EXPECT_LT(std::chrono::steady_clock::now() - waited, 2s);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lockPath)));
    holders.clear();
    EXPECT_EQ(lock.Take(file, 5s), 0);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockPath)));
}

// Only this user's new files of the exact name a replacement gives them go:
// not a name of the player's ("<name>.backup", the name without the mark, a
// random part of another length or with other characters), not a link, a
// folder or another user's file of that name.
TEST(PlatformFdIo, RemovingLeftoversTakesOnlyThisUsersNewFiles)
{
    const testsupport::ScratchFolder scratch("leftovers");
    const fs::path& folder = scratch.Path();
    const std::string file = (folder / "UserPreferences.ini").string();
    std::ofstream(file) << "the file";
    const std::set<std::string> removed = {
        ".UserPreferences.ini.new-AbC123", ".UserPreferences.ini.new-zzzzzz"};
    for (const std::string& name : removed)
        std::ofstream(folder / name) << "pw";
    const std::set<std::string> kept = {"UserPreferences.ini.backup", "UserPreferences.ini.Ab12Cd",
        ".UserPreferences.ini.new-AbC12", ".UserPreferences.ini.new-AbC1234",
        ".UserPreferences.ini.new-AbC12!", ".Other.ini.new-AbC123", ".UserPreferences.ini.lock"};
    for (const std::string& name : kept)
        std::ofstream(folder / name) << "kept";
    fs::create_symlink(file, folder / ".UserPreferences.ini.new-link00");
    fs::create_directory(folder / ".UserPreferences.ini.new-fold00");
    std::set<std::string> expected = kept;
    expected.insert(
        {"UserPreferences.ini", ".UserPreferences.ini.new-link00", ".UserPreferences.ini.new-fold00"});
    if (geteuid() == 0) {
        std::ofstream(folder / ".UserPreferences.ini.new-other0") << "theirs";
        ASSERT_EQ(chown((folder / ".UserPreferences.ini.new-other0").c_str(), kNobody, kNobody), 0);
        expected.insert(".UserPreferences.ini.new-other0");
    }
    EXPECT_EQ(platform::RemoveLeftoverReplacements(file), removed.size());
    EXPECT_EQ(Names(folder), expected);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(platform::RemoveLeftoverReplacements((folder / "missing/x.ini").string()), 0u);
}

#if defined(ELD_TEST_HOOKS)
// A replacement killed at each of its steps leaves the old file or the new
// one, whole, and at most its own new file beside it, which the removal of
// leftovers takes.
TEST(PlatformFdIo, AReplacementKilledAtAnyStepLeavesTheOldOrTheNewAndItsNewFileAlone)
{
    const testsupport::ScratchFolder scratch("killed-replacement");
    const std::string file = (scratch.Path() / "hive.ini").string();
    for (const platform::ReplaceStep step : {platform::ReplaceStep::Created, platform::ReplaceStep::Written,
             platform::ReplaceStep::Synced, platform::ReplaceStep::Closed, platform::ReplaceStep::Renamed}) {
        SCOPED_TRACE(int(step));
        ASSERT_EQ(platform::ReplaceFileContents(file, "old", 0644), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static platform::ReplaceStep stopAt;
            stopAt = step;
            platform::SetReplaceStepHook([](platform::ReplaceStep reached) {
                if (reached == stopAt)
                    raise(SIGKILL);
            });
            (void)platform::ReplaceFileContents(file, "new", 0644);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            step == platform::ReplaceStep::Renamed ? "new" : "old");
        EXPECT_EQ(
            platform::RemoveLeftoverReplacements(file), step == platform::ReplaceStep::Renamed ? 0u : 1u);
        EXPECT_EQ(Names(scratch.Path()), std::set<std::string>{"hive.ini"});
    }
}
#endif

} // namespace
