#include "ScopedEnv.h"
#include "platform/FdIo.h"
#include "platform/Folders.h"
#include "platform/SelfPatch.h"
#include "platform/SystemInfo.h"
#include "platform/Types.h"
#include "platform/Win32Error.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

// The place of an installation's self-patch state follows the folder the
// path leads to, not the path: every spelling of one installation (a
// trailing '/', "..", a link, a bind of the same folder) gives one place, and
// every other folder (the patch folders inside it, one named "applylast"
// included) another. The place lies in the private folder of named objects.
TEST(PlatformSelfPatchPlace, OneInstallationHasOnePlaceWhateverPathLeadsToIt)
{
    const testsupport::ScratchFolder scratch("eld-selfpatch");
    const std::filesystem::path& root = scratch.Path();
    ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "runtime").c_str());
    std::filesystem::create_directories(root / "runtime");
    std::filesystem::create_directories(root / "app/temp/applylast");
    std::filesystem::create_directories(root / "applylast");
    std::filesystem::create_directory_symlink(root / "app", root / "link");
    std::ofstream(root / "file") << "x";

    const auto placeOf = [](const std::filesystem::path& folder, int& error) {
        platform::SelfPatchPlace place;
        error = -1;
        return platform::SelfPatchPlaceOf(folder.string(), place, error) ? place : platform::SelfPatchPlace();
    };
    int error = 0;
    const platform::SelfPatchPlace app = placeOf(root / "app", error);
    ASSERT_EQ(error, 0);
    const std::string own = (root / "runtime/Eldavorn/self-patch-").string();
    EXPECT_EQ(app.record.rfind(own, 0), 0u) << app.record;
    EXPECT_TRUE(app.record.ends_with(".progress")) << app.record;
    EXPECT_EQ(app.lock.substr(0, app.lock.size() - 5), app.record.substr(0, app.record.size() - 9));
    for (const std::string& spelling : {(root / "app/").string(), (root / "app/temp/..").string(),
             (root / "link").string(), (root / "link/").string(), (root / "app/temp/../../app").string()}) {
        EXPECT_EQ(placeOf(spelling, error).record, app.record) << spelling;
        EXPECT_EQ(error, 0) << spelling;
    }
    for (const std::filesystem::path& other :
        {root / "app/temp", root / "app/temp/applylast", root / "applylast", root, root / "runtime"}) {
        const platform::SelfPatchPlace place = placeOf(other, error);
        EXPECT_EQ(error, 0) << other;
        EXPECT_NE(place.record, app.record) << other;
        EXPECT_NE(place.lock, app.lock) << other;
    }
    const struct {
        std::filesystem::path folder;
        int error;
    } refused[] = {{root / "missing", ENOENT}, {root / "file", ENOTDIR}, {root / "file/x", ENOTDIR}};
    for (const auto& row : refused) {
        EXPECT_TRUE(placeOf(row.folder, error).record.empty()) << row.folder;
        EXPECT_EQ(error, row.error) << row.folder;
    }
    // A folder of named objects that is not this user's alone is never used.
    std::filesystem::permissions(
        root / "runtime/Eldavorn", std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    EXPECT_TRUE(placeOf(root / "app", error).record.empty());
    EXPECT_EQ(error, EACCES);
}

// The installation's lock file: taken once at a time (a second holder, even
// in this process, is told it is busy), made when missing, never through a
// link and never a folder or a FIFO.
TEST(PlatformSelfPatchLock, TheLockFileIsHeldOnceAtATime)
{
    const testsupport::ScratchFolder scratch("eld-selfpatch");
    const std::filesystem::path& root = scratch.Path();
    const std::string lockFile = (root / "self-patch.lock").string();
    using Result = platform::SelfPatchLock::Result;

    platform::SelfPatchLock first;
    platform::SelfPatchLock second;
    EXPECT_EQ(first.TryTakeFile(lockFile), Result::kHeld);
    EXPECT_TRUE(std::filesystem::is_regular_file(lockFile));
    EXPECT_EQ(second.TryTakeFile(lockFile), Result::kBusy);
    EXPECT_FALSE(second.IsHeld());
    first.Release();
    EXPECT_EQ(second.TryTakeFile(lockFile), Result::kHeld);
    second.Release();

    std::filesystem::remove(lockFile);
    std::filesystem::create_symlink(root / "elsewhere", lockFile);
    EXPECT_EQ(first.TryTakeFile(lockFile), Result::kFailed);
    EXPECT_EQ(first.Error(), ELOOP);
    EXPECT_FALSE(std::filesystem::exists(root / "elsewhere")) << "made through the link";
    std::filesystem::remove(lockFile);
    std::filesystem::create_directory(lockFile);
    EXPECT_EQ(first.TryTakeFile(lockFile), Result::kFailed);
    EXPECT_EQ(first.Error(), EISDIR);
    EXPECT_FALSE(first.IsHeld());
    std::filesystem::remove(lockFile);
    ASSERT_EQ(mkfifo(lockFile.c_str(), 0644), 0);
    EXPECT_EQ(first.TryTakeFile(lockFile), Result::kFailed);
    EXPECT_EQ(first.Error(), EINVAL);
}

// What TryTakeFile gives in a child process that runs as `uid` (when not
// -1), as an exit status: the Result, or 9 when the user cannot be taken.
int TakeFileInChild(const std::string& path, uid_t uid, gid_t gid)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (uid != static_cast<uid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(9);
        platform::SelfPatchLock lock;
        _exit(static_cast<int>(lock.TryTakeFile(path)));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The lock file is made owner-only. One this process may not write (0644,
// made by another user or a run as root where both may reach it) is opened
// read-only and locked all the same, against every other holder. Where the
// file cannot be made or read, the lock fails.
// As root the child runs as nobody; otherwise a file of our own without
// write permission stands for another user's.
TEST(PlatformSelfPatchLock, ALockFileAnotherUserMadeIsTakenReadOnly)
{
    using Result = platform::SelfPatchLock::Result;
    const testsupport::ScratchFolder scratch("eld-selfpatch");
    const std::filesystem::path& root = scratch.Path();
    const std::string lockFile = (root / "self-patch.lock").string();
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        const group* nogroup = getgrnam("nogroup");
        ASSERT_TRUE(nobody && nogroup);
        uid = nobody->pw_uid;
        gid = nogroup->gr_gid;
        // Searched and read by nobody, written only by its owner.
        std::filesystem::permissions(root,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
    }
    EXPECT_EQ(TakeFileInChild(lockFile, uid, gid), static_cast<int>(Result::kFailed))
        << "made in a folder the user may not write";
    {
        platform::SelfPatchLock maker;
        ASSERT_EQ(maker.TryTakeFile(lockFile), Result::kHeld);
    }
    struct stat made;
    ASSERT_EQ(stat(lockFile.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600u) << "the lock file is made owner-only";
    // Readable by the other user, written only by its owner.
    std::filesystem::permissions(lockFile,
        (uid == static_cast<uid_t>(-1) ? std::filesystem::perms::none : std::filesystem::perms::owner_write) |
            std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
            std::filesystem::perms::others_read);
    EXPECT_EQ(TakeFileInChild(lockFile, uid, gid), static_cast<int>(Result::kHeld));
    {
        platform::SelfPatchLock holder;
        ASSERT_EQ(holder.TryTakeFile(lockFile), Result::kHeld);
        EXPECT_EQ(TakeFileInChild(lockFile, uid, gid), static_cast<int>(Result::kBusy));
    }
    std::filesystem::permissions(lockFile,
        uid == static_cast<uid_t>(-1) ? std::filesystem::perms::none : std::filesystem::perms::owner_write);
    EXPECT_EQ(TakeFileInChild(lockFile, uid, gid), static_cast<int>(Result::kFailed))
        << "neither written nor read";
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
