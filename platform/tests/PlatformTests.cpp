#include "ScopedEnv.h"
#include "platform/FdIo.h"
#include "platform/Folders.h"
#include "platform/NamedMutex.h"
#include "platform/SelfPatch.h"
#include "platform/SystemInfo.h"
#include "platform/Types.h"
#include "platform/Win32Error.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/PrivateShm.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform_test::ScopedEnv;

TEST(PlatformTypes, HResultHelpers)
{
    EXPECT_TRUE(SUCCEEDED(S_OK));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_EQ(sizeof(HRESULT), 4u);
    EXPECT_EQ(HResultFromWin32(0), S_OK);
    EXPECT_EQ(static_cast<uint32_t>(HResultFromWin32(2)), 0x80070002u);
    EXPECT_EQ(static_cast<uint32_t>(HResultFromWin32(0x12345)), 0x80072345u);
    EXPECT_EQ(HResultFromWin32(8), MakeHResult(0x80070008u));
    EXPECT_EQ(HResultFromWin32(87), E_INVALIDARG);
}

TEST(PlatformWin32Error, ErrnoTable)
{
    const struct {
        int err;
        uint32_t code;
    } cases[] = {
        {0, 0},
        {ENOENT, 2},
        {ENOTDIR, 3},
        {EACCES, 5},
        {EPERM, 5},
        {EISDIR, 5},
        {ENOMEM, 8},
        {EXDEV, 17},
        {EBUSY, 32},
        {ETXTBSY, 32},
        {EEXIST, 183},
        {EINVAL, 87},
        {ESRCH, 87},
        {ENOSPC, 112},
        {ENOTEMPTY, 145},
        {ENAMETOOLONG, 206},
        {EROFS, 19},
        {EMFILE, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::Win32ErrorFromErrno(c.err), c.code) << "errno " << c.err;
    EXPECT_EQ(platform::Win32ErrorFromErrno(123456), platform::kErrorInvalidFunction);
}

TEST(PlatformWin32Error, EveryMappedCodeHasAText)
{
    for (int err = 0; err < 200; ++err) {
        const uint32_t code = platform::Win32ErrorFromErrno(err);
        const std::string_view text = platform::Win32ErrorText(code);
        ASSERT_FALSE(text.empty()) << "errno " << err << " -> " << code;
        EXPECT_TRUE(text.ends_with(".\r\n")) << text;
    }
    EXPECT_EQ(platform::Win32ErrorText(2), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(platform::Win32ErrorText(87), "The parameter is incorrect.\r\n");
    EXPECT_EQ(platform::Win32ErrorText(7), "The storage control blocks were destroyed.\r\n");
    EXPECT_TRUE(platform::Win32ErrorText(4242).empty());
}

TEST(PlatformFolders, XdgValuesWinOverHome)
{
    ScopedEnv home("HOME", "/home/player");
    {
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv docs("XDG_DOCUMENTS_DIR", nullptr);
        ScopedEnv conf("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(platform::LocalAppDataDir(), "/home/player/.local/share");
        EXPECT_EQ(platform::GameAppDataDir(), "/home/player/.local/share/Eldavorn");
        EXPECT_EQ(platform::DocumentsDir(), "/home/player/Documents");
        EXPECT_EQ(platform::ConfigDir(), "/home/player/.config");
    }
    {
        ScopedEnv data("XDG_DATA_HOME", "/data/");
        ScopedEnv docs("XDG_DOCUMENTS_DIR", "/docs");
        ScopedEnv conf("XDG_CONFIG_HOME", "relative/ignored");
        EXPECT_EQ(platform::LocalAppDataDir(), "/data");
        EXPECT_EQ(platform::DocumentsDir(), "/docs");
        EXPECT_EQ(platform::ConfigDir(), "/home/player/.config");
    }
}

// Without HOME and without an entry in the user list, the per-user folders
// go into a folder of the user's own in the temporary folder (they went into
// /tmp itself, where another user may make ".local" and ".config" first);
// one another user made under that name is never used: the next name is.
// Runs as a user with no entry in the user list (needs root).
TEST(PlatformFolders, WithoutAHomeTheFoldersAreTheUsersOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be a user with no entry in the user list";
    constexpr uid_t kUnlisted = 4243;
    ASSERT_EQ(getpwuid(kUnlisted), nullptr);
    const testsupport::ScratchFolder scratch("eld-nohome");
    const std::string tmp = scratch.Path().string();
    chmod(tmp.c_str(), 01777);
    const std::string own = tmp + "/Eldavorn-" + std::to_string(kUnlisted);
    // As the unlisted user: 0 when the data folder is under its own folder
    // (taken: under the next name).
    const auto dataFolderIsOwn = [&](bool taken) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(kUnlisted, kUnlisted, kUnlisted) != 0 ||
                setresuid(kUnlisted, kUnlisted, kUnlisted) != 0)
                _exit(9);
            unsetenv("HOME");
            unsetenv("XDG_DATA_HOME");
            unsetenv("XDG_CONFIG_HOME");
            setenv("TMPDIR", tmp.c_str(), 1);
            const std::string data = platform::LocalAppDataDir();
            const std::string config = platform::ConfigDir();
            const std::string used = taken ? own + ".1" : own;
            _exit(data == used + "/.local/share" && config == used + "/.config" ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(dataFolderIsOwn(false), 0);
    struct stat st { };
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kUnlisted);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Another user made the name first (open to all, as a trap would be).
    std::filesystem::remove_all(own);
    ASSERT_EQ(mkdir(own.c_str(), 0777), 0);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    chmod(own.c_str(), 0777);
    EXPECT_EQ(dataFolderIsOwn(true), 0);
}

// The folder of our own in the temporary folder (the named locks' folder
// without XDG_RUNTIME_DIR) when another user has put something at its name
// first: that name is passed over, never used, and said; the next name is
// made owner-only and used, and every later look (another process of ours)
// finds the same one, also once the plant has gone. With all eight names
// taken there is none, and no lock file is made anywhere.
TEST(PlatformFolders, APlantAtTheTemporaryFolderNameSendsEveryProcessToTheSameNextName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant as another user";
    const testsupport::ScratchFolder scratch("eld-tmpname");
    const std::string tmp = scratch.Path().string();
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    ScopedEnv tmpdir("TMPDIR", tmp);
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    const std::string base = tmp + "/Eldavorn-" + std::to_string(geteuid());
    const auto name = [&base](
                          int choice) { return choice == 0 ? base : base + "." + std::to_string(choice); };
    const auto clear = [&] {
        for (int choice = 0; choice < platform::kPrivateTemporaryNames; ++choice)
            std::filesystem::remove_all(name(choice));
    };
    for (const testsupport::Plant plant : testsupport::kEveryPlantOfAFile) {
        if (plant == testsupport::Plant::HardLink)
            continue; // a second name of a file, which a folder cannot have
        SCOPED_TRACE(testsupport::PlantName(plant));
        clear();
        ASSERT_TRUE(testsupport::PlantAs(testsupport::kPlanter, plant, {base}, "/etc/hostname"));
        std::string passedOver;
        EXPECT_EQ(platform::PrivateTemporaryFolder(&passedOver), name(1));
        EXPECT_EQ(passedOver, base);
        EXPECT_EQ(testsupport::PlantChange(plant, testsupport::kPlanter, base, "/etc/hostname"), "");
        struct stat st { };
        ASSERT_EQ(lstat(name(1).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The named locks live there, and work.
        EXPECT_EQ(platform::NamedObjectDir(&passedOver), name(1));
        EXPECT_EQ(passedOver, base);
        platform::NamedMutex mutex;
        EXPECT_EQ(mutex.Create("probe"), platform::NamedMutex::Result::Created);
        EXPECT_TRUE(std::filesystem::exists(name(1) + "/probe.lock"));
        // The plant goes: a later process still meets the others in the same folder.
        std::filesystem::remove_all(base);
        EXPECT_EQ(platform::PrivateTemporaryFolder(&passedOver), name(1));
        platform::NamedMutex second;
        EXPECT_EQ(second.Create("probe"), platform::NamedMutex::Result::AlreadyExists);
    }
    // The first name free again and nothing of ours elsewhere: the first name.
    clear();
    std::string passedOver = "?";
    EXPECT_EQ(platform::PrivateTemporaryFolder(&passedOver), base);
    EXPECT_EQ(passedOver, "");
    // Every name taken: none, and no lock anywhere.
    clear();
    std::vector<std::string> names;
    for (int choice = 0; choice < platform::kPrivateTemporaryNames; ++choice)
        names.push_back(name(choice));
    ASSERT_TRUE(testsupport::PlantAs(testsupport::kPlanter, testsupport::Plant::Folder, names));
    EXPECT_EQ(platform::PrivateTemporaryFolder(&passedOver), "");
    platform::NamedMutex none;
    EXPECT_EQ(none.Create("probe"), platform::NamedMutex::Result::Failed);
    for (const std::string& each : names)
        EXPECT_TRUE(std::filesystem::is_empty(each)) << each;
}

// Run as root with another user's environment kept (sudo keeping HOME and
// the XDG folders), each per-user folder variable that names a folder root
// does not own (through a link, or a folder not made yet below one of the
// player's) is dropped and such a HOME becomes root's own; root's own
// folders stay, and the runtime folder stays for the display while the
// named locks go elsewhere. As any other user nothing changes.
TEST(PlatformFolders, AnElevatedRunKeepsToItsOwnFolders)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, with another user to be the player";
    constexpr uid_t kPlayer = 65534;
    const testsupport::ScratchFolder scratch("eld-elevated-home");
    const std::string base = scratch.Path().string();
    const std::string player = base + "/player";
    const std::string own = base + "/root";
    for (const std::string& folder : {player, player + "/data", player + "/runtime", own, own + "/config"})
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    for (const std::string& folder : {player, player + "/data", player + "/runtime"})
        ASSERT_EQ(chown(folder.c_str(), kPlayer, kPlayer), 0);
    ASSERT_EQ(symlink((player + "/data").c_str(), (own + "/docs-link").c_str()), 0);
    const passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string rootHome = root->pw_dir;

    const struct {
        const char* variable;
        std::string value;
        const char* after; // nullptr: dropped
    } rows[] = {
        {"HOME", player, rootHome.c_str()},
        {"XDG_DATA_HOME", player + "/data", nullptr},
        {"XDG_CONFIG_HOME", own + "/config", "kept"},
        {"XDG_CACHE_HOME", player + "/not/made/yet", nullptr},
        {"XDG_STATE_HOME", own + "/not-made-yet", "kept"},
        {"XDG_DOCUMENTS_DIR", own + "/docs-link", nullptr},
        {"XDG_RUNTIME_DIR", player + "/runtime", "kept"},
    };
    std::vector<std::unique_ptr<ScopedEnv>> environment;
    for (const auto& row : rows)
        environment.push_back(std::make_unique<ScopedEnv>(row.variable, row.value));
    ScopedEnv tmp("TMPDIR", base);

    // As another user: nothing changes.
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kPlayer, kPlayer, kPlayer) != 0 ||
            setresuid(kPlayer, kPlayer, kPlayer) != 0)
            _exit(9);
        if (!platform::KeepElevatedRunInItsOwnFolders().empty())
            _exit(1);
        for (const auto& row : rows) {
            const char* value = std::getenv(row.variable);
            if (value == nullptr || row.value != value)
                _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::vector<std::string> changed = platform::KeepElevatedRunInItsOwnFolders();
    std::vector<std::string> expectedChanged;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variable);
        const char* value = std::getenv(row.variable);
        if (row.after == nullptr) {
            EXPECT_EQ(value, nullptr);
            expectedChanged.emplace_back(row.variable);
        } else if (std::string(row.after) == "kept") {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(value, row.value);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(value), row.after);
        }
    }
    expectedChanged.emplace_back("HOME"); // looked at last
    EXPECT_EQ(changed, expectedChanged);
    EXPECT_EQ(platform::ConfigDir(), own + "/config");
    EXPECT_EQ(platform::LocalAppDataDir().rfind(player, 0), std::string::npos);
    EXPECT_EQ(platform::DocumentsDir().rfind(own, 0), std::string::npos);
    const std::string locks = platform::NamedObjectDir();
    EXPECT_EQ(locks, base + "/Eldavorn-0");
    struct stat st { };
    EXPECT_NE(lstat((player + "/runtime/Eldavorn").c_str(), &st), 0) << "nothing made in the player's";
}

// The total reported must agree with the kernel's own MemTotal line.
TEST(PlatformSystemInfo, TotalPhysicalMemoryMatchesMeminfo)
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    while (meminfo >> key) {
        if (key == "MemTotal:") {
            meminfo >> kib;
            break;
        }
        meminfo.ignore(1 << 16, '\n');
    }
    ASSERT_GT(kib, 0u);
    const uint64_t total = platform::TotalPhysicalMemory();
    const uint64_t fromMeminfo = kib * 1024;
    // MemTotal leaves out memory the kernel reserved at boot; allow 5%.
    EXPECT_GE(total, fromMeminfo);
    EXPECT_LE(total - fromMeminfo, fromMeminfo / 20);
}

// The installation's self-patch folder is the folder the path leads to:
// every spelling of one installation (a trailing '/', "..", a link) opens the
// one folder, and a folder its user may search but not list (0311) will do.
TEST(PlatformSelfPatchFolder, EverySpellingOfTheInstallationOpensTheOneFolder)
{
    const testsupport::ScratchFolder scratch("eld-selfpatch");
    const std::filesystem::path& root = scratch.Path();
    std::filesystem::create_directories(root / "app/temp/applylast");
    std::filesystem::create_directory_symlink(root / "app", root / "link");
    std::ofstream(root / "file") << "x";
    struct stat app;
    ASSERT_EQ(stat((root / "app").c_str(), &app), 0);
    for (const std::string& spelling : {(root / "app").string(), (root / "app/").string(),
             (root / "app/temp/..").string(), (root / "link").string(), (root / "link/").string(),
             (root / "app/temp/applylast/../../../app").string()}) {
        const platform::UniqueFd folder(platform::OpenSelfPatchFolder(spelling));
        struct stat st;
        ASSERT_GE(folder.Get(), 0) << spelling;
        ASSERT_EQ(fstat(folder.Get(), &st), 0);
        EXPECT_TRUE(st.st_dev == app.st_dev && st.st_ino == app.st_ino) << spelling;
    }
    std::filesystem::permissions(root / "app",
        std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
    EXPECT_GE(platform::UniqueFd(platform::OpenSelfPatchFolder((root / "app").string())).Get(), 0)
        << "a folder that cannot be listed";
    std::filesystem::permissions(root / "app", std::filesystem::perms::owner_all);
    const struct {
        std::filesystem::path folder;
        int error;
    } refused[] = {{root / "missing", ENOENT}, {root / "file", ENOTDIR}, {root / "file/x", ENOTDIR}};
    for (const auto& row : refused) {
        errno = 0;
        EXPECT_LT(platform::OpenSelfPatchFolder(row.folder.string()), 0) << row.folder;
        EXPECT_EQ(errno, row.error) << row.folder;
    }
}

// The installation's lock: taken once at a time (a second holder, even in
// this process, is told it is busy); its file is made 0600 whatever the
// umask and goes when its holder lets go; never taken through a link, and
// never in a folder, a FIFO or a file with a second name (which would outlive
// the removal), nothing being made or left where it is refused.
TEST(PlatformSelfPatchLock, TheLockFileIsHeldOnceAtATimeAndGoesWithItsHolder)
{
    const testsupport::ScratchFolder scratch("eld-selfpatch");
    const std::filesystem::path& root = scratch.Path();
    const std::filesystem::path lockFile = root / platform::kSelfPatchLockName;
    const platform::UniqueFd folder(platform::OpenSelfPatchFolder(root.string()));
    ASSERT_GE(folder.Get(), 0);
    using Result = platform::SelfPatchLock::Result;

    platform::SelfPatchLock first;
    platform::SelfPatchLock second;
    const mode_t umaskBefore = umask(077);
    EXPECT_EQ(first.TryTake(folder.Get()), Result::kHeld);
    umask(umaskBefore);
    struct stat made;
    ASSERT_EQ(lstat(lockFile.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0600u) << "made 0600 whatever the umask";
    EXPECT_EQ(second.TryTake(folder.Get()), Result::kBusy);
    EXPECT_FALSE(second.IsHeld());
    first.Release();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lockFile)))
        << "removed by its holder";
    EXPECT_EQ(second.TryTake(folder.Get()), Result::kHeld);
    second.Release();
    // A lock file a killed holder left is taken, and goes with its new holder.
    std::ofstream(lockFile) << "";
    EXPECT_EQ(first.TryTake(folder.Get()), Result::kHeld);
    first.Release();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lockFile)));

    const struct {
        const char* what;
        std::function<void()> plant;
        int error;
    } refused[] = {
        {"a link", [&] { std::filesystem::create_symlink(root / "elsewhere", lockFile); }, ELOOP},
        {"a link to a file",
            [&] {
                std::ofstream(root / "target") << "";
                std::filesystem::create_symlink(root / "target", lockFile);
            },
            ELOOP},
        {"a folder", [&] { std::filesystem::create_directory(lockFile); }, EISDIR},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lockFile.c_str(), 0644), 0); }, EINVAL},
        {"a file with a second name",
            [&] {
                std::ofstream(root / "target") << "";
                std::filesystem::create_hard_link(root / "target", lockFile);
            },
            EMLINK},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        row.plant();
        const std::filesystem::file_status planted = std::filesystem::symlink_status(lockFile);
        EXPECT_EQ(first.TryTake(folder.Get()), Result::kFailed);
        EXPECT_EQ(first.Error(), row.error);
        EXPECT_FALSE(first.IsHeld());
        EXPECT_FALSE(std::filesystem::exists(root / "elsewhere")) << "made through the link";
        EXPECT_EQ(std::filesystem::symlink_status(lockFile).type(), planted.type()) << "left as it was";
        std::filesystem::remove(lockFile);
        std::filesystem::remove(root / "target");
    }
}

// The rule of a lock file that its holder removes: whoever takes it checks
// after its flock that the name still leads to the file it locked. Without
// that check a taker that opened the file just before the holder removed it
// locks a file no one else can reach, while the next taker makes and locks a
// new one: two holders. Threads of this process take and let go as fast as
// they can; never are two holders at once.
TEST(PlatformSelfPatchLock, TakersRacingARemovalNeverHoldTogether)
{
    const testsupport::ScratchFolder scratch("eld-selfpatch");
    const platform::UniqueFd folder(platform::OpenSelfPatchFolder(scratch.Path().string()));
    ASSERT_GE(folder.Get(), 0);
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::atomic<int> failed{0};
    std::atomic<int> lastError{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < deadline) {
                platform::SelfPatchLock lock;
                const platform::SelfPatchLock::Result result = lock.TryTake(folder.Get());
                if (result == platform::SelfPatchLock::Result::kFailed) {
                    ++failed;
                    lastError = lock.Error();
                    continue;
                }
                if (result != platform::SelfPatchLock::Result::kHeld)
                    continue;
                if (holders.fetch_add(1) != 0)
                    ++overlaps;
                ++taken;
                std::this_thread::yield();
                holders.fetch_sub(1);
                lock.Release();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failed.load(), 0) << "the last error: " << lastError.load();
    EXPECT_GT(taken.load(), 0);
}

// Who takes part in the installation's lock: its owner, and root acting as
// the owner. What either makes is the owner's and 0600, so no other user can
// open it, let alone flock it. A lock file an earlier version left (0644, the
// owner's or root's) is taken over and replaced by the owner's own; another
// user's held file is not waited for. Another user (neither the owner nor
// root) cannot lock, and makes nothing. As root the children run as nobody
// (the player) and as daemon (another local user).
TEST(PlatformSelfPatchLock, OnlyTheOwnerOrRootTakesPartAndNoOtherUserCanOpenTheLock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root and the users nobody and daemon";
    using Result = platform::SelfPatchLock::Result;
    // getpwnam answers in one static record: each value is taken at once.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    const uid_t uid = nobody->pw_uid;
    const group* nogroup = getgrnam("nogroup");
    ASSERT_TRUE(nogroup);
    const gid_t gid = nogroup->gr_gid;
    const passwd* daemonUser = getpwnam("daemon");
    ASSERT_TRUE(daemonUser);
    const uid_t other = daemonUser->pw_uid;
    const testsupport::ScratchFolder scratch("eld-selfpatch");
    const std::filesystem::path app = scratch.Path() / "app";
    std::filesystem::create_directories(app);
    // Every user reaches the installation; none but root changes what the
    // folder above it holds (root's run takes the player's installation
    // only from such a folder).
    std::filesystem::permissions(scratch.Path(),
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
            std::filesystem::perms::others_exec);
    const std::filesystem::path lockFile = app / platform::kSelfPatchLockName;
    // What `body` gives in a child that runs as `user`; 9 when the user
    // cannot be taken.
    const auto asUser = [&](uid_t user, const std::function<int()>& body) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(user, user, user) != 0)
                _exit(9);
            _exit(body());
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    };
    // TryTake's Result, or 8 when it held the lock in the owner's 0600 file
    // and the file was gone after the release.
    const auto take = [&]() {
        const platform::UniqueFd folder(platform::OpenSelfPatchFolder(app.string()));
        if (folder.Get() < 0)
            return static_cast<int>(Result::kFailed) + 10 * errno; // the installation itself refused
        platform::SelfPatchLock lock;
        const Result result = lock.TryTake(folder.Get());
        if (result != Result::kHeld)
            return static_cast<int>(result) + (result == Result::kFailed ? 10 * lock.Error() : 0);
        struct stat st;
        if (lstat(lockFile.c_str(), &st) != 0 || st.st_uid != uid || (st.st_mode & 07777) != 0600)
            return 7;
        lock.Release();
        return lstat(lockFile.c_str(), &st) != 0 && errno == ENOENT ? 8 : static_cast<int>(result);
    };
    const platform::UniqueFd folder(platform::OpenSelfPatchFolder(app.string()));
    ASSERT_GE(folder.Get(), 0);
    const auto leave = [&](uid_t owner, std::filesystem::perms mode) {
        std::ofstream(lockFile) << "";
        ASSERT_EQ(chown(lockFile.c_str(), owner, gid), 0);
        std::filesystem::permissions(lockFile, mode);
    };
    const auto wide = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
        std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    // A process of `user` that opens the lock file for reading and holds a
    // flock on it until it is killed; its pid once it holds it, else -1.
    const auto holdAs = [&](uid_t user) {
        int ready[2];
        if (pipe(ready) != 0)
            return pid_t{-1};
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(user, user, user) != 0)
                _exit(9);
            const int fd = open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
                _exit(8);
            (void)!write(ready[1], "x", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char x = 0;
        const bool held = pid > 0 && read(ready[0], &x, 1) == 1;
        close(ready[0]);
        if (!held && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return held ? pid : pid_t{-1};
    };

    // The player's installation (0311 as well: searched, never listed).
    ASSERT_EQ(chown(app.c_str(), uid, gid), 0);
    for (const std::filesystem::perms mode : {std::filesystem::perms::owner_all,
             std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec |
                 std::filesystem::perms::group_exec | std::filesystem::perms::others_exec}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::filesystem::permissions(app, mode);
        EXPECT_EQ(asUser(uid, take), 8) << "made, held and removed by the player";
        EXPECT_EQ(take(), 8) << "root makes the player's file";
        {
            platform::SelfPatchLock root;
            ASSERT_EQ(root.TryTake(folder.Get()), Result::kHeld);
            struct stat st;
            ASSERT_EQ(lstat(lockFile.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid) << "root's lock file is the player's";
            EXPECT_EQ(asUser(uid, take), static_cast<int>(Result::kBusy)) << "held by root";
            EXPECT_EQ(asUser(other, [&] { return open(lockFile.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0)
                << "another user opens it";
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lockFile)));
        // Left behind by a killed run of an earlier version: root's own, or
        // the player's, and 0644 either way; taken over and replaced.
        for (const uid_t owner : {uid_t{0}, uid}) {
            leave(owner, wide);
            EXPECT_EQ(asUser(uid, take), 8) << "the player takes over a file of user " << owner;
            leave(owner, wide);
            EXPECT_EQ(take(), 8) << "root takes over a file of user " << owner;
        }
        // Another user's file, held by them: not waited for.
        leave(other, wide);
        {
            testsupport::FileLockHolder held(lockFile);
            ASSERT_TRUE(held.Locked());
            EXPECT_EQ(take(), static_cast<int>(Result::kFailed) + 10 * EBUSY) << "another user's file, held";
        }
        EXPECT_EQ(take(), 8) << "another user's file, no longer held, is replaced";
        // The player's or root's file that an earlier version left 0644,
        // opened for reading and held by another user: taken over at once
        // (its name removed, the owner's own made), never waited for; before,
        // every self-patch waited 5 minutes and failed. Held by the player
        // (an earlier version's self-patch at work): waited for.
        // (Only where other users may reach the file: the folder's x bit.)
        const bool reachable = (mode & std::filesystem::perms::others_exec) != std::filesystem::perms::none;
        for (const uid_t owner : {uid, uid_t{0}}) {
            if (!reachable)
                break;
            leave(owner, wide);
            const pid_t holder = holdAs(other);
            ASSERT_GT(holder, 0);
            EXPECT_EQ(take(), 8) << "a file of user " << owner << " held by another user";
            EXPECT_EQ(asUser(uid, take), 8) << "the player takes it over too";
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        leave(uid, wide);
        {
            const pid_t holder = holdAs(uid);
            ASSERT_GT(holder, 0);
            EXPECT_EQ(take(), static_cast<int>(Result::kBusy)) << "held by the player";
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        EXPECT_EQ(take(), 8);
    }
    // Neither the owner nor root: refused, nothing made, also where the
    // folder may be written.
    std::filesystem::permissions(app, std::filesystem::perms::all);
    EXPECT_EQ(asUser(other, take), static_cast<int>(Result::kFailed) + 10 * EPERM);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lockFile)));
    // An installation the player may not write: refused, nothing made.
    ASSERT_EQ(chown(app.c_str(), 0, 0), 0);
    std::filesystem::permissions(app,
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
            std::filesystem::perms::others_exec);
    EXPECT_EQ(asUser(uid, take), static_cast<int>(Result::kFailed) + 10 * EPERM);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lockFile)));
}

// Another local user who can read the installation folder tries, as fast as
// they can, to open the lock file while its owner takes and lets go of it
// over and over: the file is private from the instant it exists, so they
// never open it, and never delay a taker.
TEST(PlatformSelfPatchLock, AnotherUserRacingTheLocksCreationNeverOpensIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root and the users nobody and daemon";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    const uid_t player = nobody->pw_uid;
    const gid_t playerGroup = nobody->pw_gid;
    const passwd* daemonUser = getpwnam("daemon");
    ASSERT_TRUE(daemonUser);
    const uid_t other = daemonUser->pw_uid;
    const testsupport::ScratchFolder scratch("eld-selfpatch");
    const std::filesystem::path app = scratch.Path() / "app";
    std::filesystem::create_directories(app);
    std::filesystem::permissions(scratch.Path(),
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
            std::filesystem::perms::others_exec);
    ASSERT_EQ(chown(app.c_str(), player, playerGroup), 0);
    std::filesystem::permissions(app,
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
            std::filesystem::perms::others_exec);
    const std::string lockFile = (app / platform::kSelfPatchLockName).string();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t racer = fork();
    if (racer == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(other, other, other) != 0 ||
            setresuid(other, other, other) != 0)
            _exit(9);
        close(ready[0]);
        (void)!write(ready[1], "x", 1);
        int opened = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            if (fd >= 0) {
                ++opened;
                (void)flock(fd, LOCK_EX | LOCK_NB);
                close(fd);
            }
        }
        _exit(opened == 0 ? 0 : 1);
    }
    close(ready[1]);
    char x = 0;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    const platform::UniqueFd folder(platform::OpenSelfPatchFolder(app.string()));
    int taken = 0;
    int busy = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < deadline) {
        platform::SelfPatchLock lock;
        const platform::SelfPatchLock::Result result = lock.TryTake(folder.Get());
        if (result == platform::SelfPatchLock::Result::kHeld)
            ++taken;
        else
            ++busy;
    }
    int status = 0;
    ASSERT_EQ(waitpid(racer, &status, 0), racer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user opened the lock file";
    EXPECT_GT(taken, 0);
    EXPECT_EQ(busy, 0) << "another user delayed the owner";
}

// Every kind of file a lookup can meet: only a regular file (or a link to
// one) opens, and nothing waits, a FIFO without a writer included.
TEST(PlatformFdIo, OnlyARegularFileOpensForReadingAndNothingWaits)
{
    const testsupport::ScratchFolder scratch("eld-regular");
    const std::filesystem::path& folder = scratch.Path();
    std::ofstream(folder / "plain") << "abc";
    std::filesystem::create_symlink(folder / "plain", folder / "link");
    std::filesystem::create_directory(folder / "folder");
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(folder / "fifo", folder / "link-to-fifo");
    struct Case {
        std::string path;
        int error; // 0: opens
    };
    const Case cases[] = {
        {(folder / "plain").string(), 0},
        {(folder / "link").string(), 0},
        {(folder / "folder").string(), EISDIR},
        {(folder / "fifo").string(), EINVAL},
        {(folder / "link-to-fifo").string(), EINVAL},
        {"/dev/null", EINVAL},
        {(folder / "missing").string(), ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto started = std::chrono::steady_clock::now();
        errno = 0;
        platform::UniqueFd fd(platform::OpenRegularFileForReading(c.path.c_str()));
        const int error = errno;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        if (c.error == 0) {
            ASSERT_GE(fd.Get(), 0);
            char text[4] = {};
            EXPECT_EQ(read(fd.Get(), text, sizeof text), 3);
            EXPECT_STREQ(text, "abc");
        } else {
            EXPECT_EQ(fd.Get(), -1);
            EXPECT_EQ(error, c.error);
        }
    }
}

// The one opener of files in folders others may write, at a name where
// another user planted each kind of thing, for reading and for writing:
// nothing is opened through the plant, nothing waits, the plant and the
// private file of ours a link (or a second name) leads to stay as they were,
// and the refusal says why. Where nothing stands a new file is made
// owner-only, whatever the umask; a file of ours with one name opens with its
// content kept (the opener never empties a file).
TEST(PlatformFdIo, TheSharedPlaceOpenerUsesNothingAnotherUserPlanted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant as another user";
    const testsupport::ScratchFolder scratch("eld-sharedplace");
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
    const std::string shared = scratch.Path().string() + "/shared";
    const std::string own = scratch.Path().string() + "/own";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    const std::string ours = own + "/private";
    const std::string oursText = "the player's own, which nothing may change\n";
    std::ofstream(ours) << oursText;
    ASSERT_EQ(chmod(ours.c_str(), 0600), 0);
    const auto oursNow = [&] {
        std::ifstream in(ours, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::map<testsupport::Plant, std::set<int>> refusal = {{testsupport::Plant::Fifo, {ENXIO, EINVAL}},
        {testsupport::Plant::Socket, {ENXIO}}, {testsupport::Plant::Link, {ELOOP}},
        {testsupport::Plant::DanglingLink, {ELOOP}}, {testsupport::Plant::Folder, {EISDIR}},
        {testsupport::Plant::OwnFile, {EPERM}}, {testsupport::Plant::HardLink, {EMLINK}}};
    const int everyFlags[] = {O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_CREAT, O_WRONLY, O_RDONLY};
    for (const testsupport::Plant plant : testsupport::kEveryPlantOfAFile) {
        const std::string name = shared + "/log";
        std::filesystem::remove_all(name);
        std::filesystem::remove(name + ".made");
        ASSERT_TRUE(testsupport::PlantAs(testsupport::kPlanter, plant, {name}, ours));
        for (const int flags : everyFlags) {
            SCOPED_TRACE(std::string(testsupport::PlantName(plant)) + ", flags " + std::to_string(flags));
            const auto started = std::chrono::steady_clock::now();
            bool created = true;
            errno = 0;
            platform::UniqueFd fd(platform::OpenInSharedPlace(AT_FDCWD, name.c_str(), flags, &created));
            const int error = errno;
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
            EXPECT_EQ(fd.Get(), -1);
            EXPECT_FALSE(created);
            EXPECT_EQ(refusal.at(plant).count(error), 1u) << std::strerror(error);
            EXPECT_FALSE(platform::SharedPlaceRefusal(error).empty());
            if (fd.Get() >= 0)
                (void)write(fd.Get(), "x", 1);
            EXPECT_EQ(testsupport::PlantChange(plant, testsupport::kPlanter, name, ours), "");
            EXPECT_EQ(oursNow(), oursText);
        }
    }
    EXPECT_EQ(platform::SharedPlaceRefusal(EPERM), "it belongs to another user");
    EXPECT_EQ(platform::SharedPlaceRefusal(EMLINK), "it has another name as well (a hard link)");

    // Nothing there: made owner-only (umask 0 would have left it 0666).
    const std::string fresh = shared + "/fresh";
    const mode_t umaskBefore = umask(0);
    bool created = false;
    struct stat st { };
    platform::UniqueFd made(
        platform::OpenInSharedPlace(AT_FDCWD, fresh.c_str(), O_RDWR | O_CREAT, &created, &st));
    umask(umaskBefore);
    ASSERT_GE(made.Get(), 0);
    EXPECT_TRUE(created);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(write(made.Get(), "first\n", 6), 6);
    (void)made.Close();
    // Ours already, one name: opened, not made, not emptied; appended to.
    platform::UniqueFd again(
        platform::OpenInSharedPlace(AT_FDCWD, fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT, &created));
    ASSERT_GE(again.Get(), 0);
    EXPECT_FALSE(created);
    ASSERT_EQ(write(again.Get(), "second\n", 7), 7);
    (void)again.Close();
    std::ifstream in(fresh);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first\nsecond\n");
    // Missing and not to be made; emptying or exclusive flags are not the opener's.
    errno = 0;
    EXPECT_EQ(platform::OpenInSharedPlace(AT_FDCWD, (shared + "/missing").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    for (const int flags : {O_WRONLY | O_TRUNC, O_RDWR | O_CREAT | O_EXCL, O_ACCMODE}) {
        errno = 0;
        EXPECT_EQ(platform::OpenInSharedPlace(AT_FDCWD, fresh.c_str(), flags), -1) << flags;
        EXPECT_EQ(errno, EINVAL) << flags;
    }
}

// A descriptor kept for a run is used only while it is on its file: a host
// that closed it and opened a file of its own under the same number gets
// nothing written into that file, and keeps it open.
TEST(PlatformFdIo, AKeptDescriptorIsUsedAndClosedOnlyWhileItIsOnItsFile)
{
    const testsupport::ScratchFolder scratch("eld-kept");
    const std::string ours = (scratch.Path() / "ours").string();
    const std::string hosts = (scratch.Path() / "hosts").string();
    platform::KeptDescriptor kept;
    const int fd = open(ours.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(kept.Keep(fd));
    EXPECT_EQ(kept.Get(), fd);
    // The host closes every descriptor it did not open, then opens its own.
    ASSERT_EQ(close(fd), 0);
    const int host = open(hosts.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (host != fd) {
        ASSERT_EQ(dup2(host, fd), fd);
        ASSERT_EQ(close(host), 0);
    }
    EXPECT_TRUE(kept.IsKept());
    EXPECT_EQ(kept.Get(), -1);
    EXPECT_FALSE(kept.IsKept());
    kept.Close();
    EXPECT_EQ(write(fd, "host\n", 5), 5) << "the host's descriptor was closed";
    close(fd);
    std::ifstream in(hosts);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "host\n");
    // A descriptor that cannot be looked at is not kept (and is closed).
    EXPECT_FALSE(kept.Keep(-1));
    EXPECT_EQ(kept.Get(), -1);
}

// A wait for a lock ends when the lock comes free or the patience is spent,
// whichever is first; without a holder it does not wait at all.
TEST(PlatformFdIo, AWaitForALockEndsWithinItsPatience)
{
    const testsupport::ScratchFolder scratch("flock-within");
    const std::filesystem::path& folder = scratch.Path();
    const std::string file = (folder / "lock").string();
    std::ofstream(file) << "";
    const platform::UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.Get(), 0);
    {
        testsupport::FileLockHolder holder(file);
        ASSERT_TRUE(holder.Locked());
        const auto started = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(platform::FlockWithin(fd.Get(), LOCK_EX, std::chrono::milliseconds(200)), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, std::chrono::milliseconds(200));
        EXPECT_LT(waited, std::chrono::seconds(5));
        EXPECT_EQ(platform::FlockWithin(fd.Get(), LOCK_SH, std::chrono::milliseconds(0)), -1)
            << "no patience: one try";
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::FlockWithin(fd.Get(), LOCK_EX, std::chrono::seconds(30)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A replaced file holds the new content whole, with the mode asked for
// whatever the umask; a link at the name is replaced, not followed; a write
// that fails (here under a file-size limit, as on a full disk) leaves the
// old file as it was and nothing beside it.
TEST(PlatformFdIo, ReplacingAFileLeavesTheOldOrTheNewWhole)
{
    const testsupport::ScratchFolder scratch("replace-file");
    const std::filesystem::path& folder = scratch.Path();
    const std::string path = (folder / "settings.ini").string();
    auto read = [](const std::string& name) {
        std::ifstream in(name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto entries = [&folder] { return std::distance(std::filesystem::directory_iterator(folder), {}); };

    const mode_t umaskWas = umask(0);
    EXPECT_EQ(platform::ReplaceFileContents(path, "first\n", 0600), 0);
    umask(umaskWas);
    EXPECT_EQ(read(path), "first\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(platform::ReplaceFileContents(path, "", 0644), 0);
    EXPECT_EQ(read(path), "");

    const std::string target = (folder / "target").string();
    std::ofstream(target) << "target";
    const std::string link = (folder / "link").string();
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(platform::ReplaceFileContents(link, "new", 0600), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read(target), "target");

    ASSERT_EQ(platform::ReplaceFileContents(path, "old", 0600), 0);
    const long before = entries();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4;
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(platform::ReplaceFileContents(path, "longer than four bytes", 0600) == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail with EFBIG";
    EXPECT_EQ(read(path), "old");
    EXPECT_EQ(entries(), before) << "no new file is left behind";
}

} // namespace
