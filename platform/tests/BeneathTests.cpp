// Names below a held folder (platform/Beneath.h): with links refused, a link
// at any step (at the end, on the way, relative or absolute, dangling or not)
// is refused and nothing outside is opened or made, with openat2 and with the
// walk that stands in for it; a swap of a folder's name after it was opened
// changes nothing the descriptor reaches. And a folder named from outside:
// another user's folder, one others can write, a link planted in a shared
// folder are refused; links in folders of one's own are followed; a folder
// made is made owner-only.

#include "platform/Beneath.h"
#include "platform/FdIo.h"
#include "platform/SelfPatch.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Sanitized.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobodyUid = 65534;

bool CanActAsNobodyHere()
{
    return geteuid() == 0 && getpwnam("nobody") != nullptr;
}

void Write(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string Read(int fd)
{
    std::string text;
    EXPECT_EQ(platform::ReadAtMost(fd, 1 << 20, &text), 0);
    return text;
}

class BeneathTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        platform::SetBeneathWithoutOpenat2(GetParam());
        fs::create_directories(m_root / "in/deep");
        fs::create_directories(m_outside);
        Write(m_root / "in/deep/file.txt", "inside");
        Write(m_outside / "file.txt", "outside");
        m_fd.Reset(open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(m_fd.Get(), 0);
    }
    void TearDown() override { platform::SetBeneathWithoutOpenat2(false); }

    testsupport::ScratchFolder m_scratch{"beneath"};
    fs::path m_root = m_scratch.Path() / "root";
    fs::path m_outside = m_scratch.Path() / "outside";
    platform::UniqueFd m_fd;
};

TEST_P(BeneathTest, PlainNamesOpenAndEveryLinkOnTheWayIsRefused)
{
    platform::UniqueFd plain(platform::OpenBeneath(m_fd.Get(), "in/deep/file.txt", O_RDONLY));
    ASSERT_GE(plain.Get(), 0);
    EXPECT_EQ(Read(plain.Get()), "inside");

    struct Row {
        const char* what;
        std::function<void()> plant;
        const char* path;
    };
    const std::vector<Row> rows = {
        {"a link at the end", [&] { fs::create_symlink(m_outside / "file.txt", m_root / "in/l.txt"); },
            "in/l.txt"},
        {"a relative link at the end leading inside",
            [&] { fs::create_symlink("deep/file.txt", m_root / "in/l.txt"); }, "in/l.txt"},
        {"a dangling link at the end", [&] { fs::create_symlink(m_outside / "none", m_root / "in/l.txt"); },
            "in/l.txt"},
        {"a link on the way", [&] { fs::create_directory_symlink(m_outside, m_root / "in/ld"); },
            "in/ld/file.txt"},
        {"a relative link on the way leading inside",
            [&] { fs::create_directory_symlink("deep", m_root / "in/ld"); }, "in/ld/file.txt"},
        {"a link first", [&] { fs::create_directory_symlink(m_outside, m_root / "ld"); }, "ld/file.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(m_root / "in/l.txt");
        fs::remove(m_root / "in/ld");
        fs::remove(m_root / "ld");
        row.plant();
        for (const int flags : {O_RDONLY, O_WRONLY | O_TRUNC, O_PATH}) {
            errno = 0;
            EXPECT_EQ(platform::OpenBeneath(m_fd.Get(), row.path, flags), -1);
            EXPECT_EQ(errno, ELOOP);
        }
        std::string leaf;
        if (std::string(row.path).find("ld/") != std::string::npos) {
            EXPECT_EQ(platform::OpenParentBeneath(m_fd.Get(), row.path, leaf), -1);
            EXPECT_EQ(errno, ELOOP);
            EXPECT_EQ(platform::MakeFoldersBeneath(m_fd.Get(), std::string(row.path) + "/new", 0700), -1);
            EXPECT_EQ(errno, ELOOP);
        } else {
            // The parent opens; the link itself is what its name holds.
            platform::UniqueFd parent(platform::OpenParentBeneath(m_fd.Get(), row.path, leaf));
            ASSERT_GE(parent.Get(), 0);
            EXPECT_EQ(leaf, "l.txt");
            struct stat info { };
            ASSERT_EQ(fstatat(parent.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            platform::UniqueFd itself(platform::OpenBeneath(m_fd.Get(), row.path, O_PATH | O_NOFOLLOW));
            ASSERT_GE(itself.Get(), 0);
            ASSERT_EQ(fstat(itself.Get(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            EXPECT_EQ(platform::OpenBeneath(m_fd.Get(), row.path, O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
            EXPECT_EQ(errno, EEXIST);
        }
        // With links allowed, the same names resolve as the system does.
        platform::UniqueFd followed(
            platform::OpenBeneath(m_fd.Get(), row.path, O_RDONLY, 0, platform::BeneathLinks::kFollow));
        if (followed.Get() >= 0) {
            EXPECT_NE(Read(followed.Get()), "");
        }
        EXPECT_FALSE(fs::exists(m_outside / "none"));
        EXPECT_FALSE(fs::exists(m_outside / "file.txt/new"));
        EXPECT_EQ(std::ifstream(m_outside / "file.txt").rdbuf() != nullptr, true);
    }
    for (const char* bad : {"/etc/passwd", "..", "in/../in/deep/file.txt", "in//deep", "./in", "in/"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(platform::OpenBeneath(m_fd.Get(), bad, O_RDONLY), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

// With links followed (a folder whose links are its owner's layout), a link
// is followed only where no one else could have put it: one in a folder
// others can write (sticky or not) or another user owns is refused, on the
// way, at the end and wherever a followed link leads; links in folders of
// one's own resolve as the system resolves them.
TEST_P(BeneathTest, WithLinksFollowedOnlyALinkNoOneElseCouldPlantIsFollowed)
{
    fs::create_directories(m_root / "own");
    fs::create_directories(m_root / "drop");
    fs::create_directories(m_root / "sticky");
    fs::create_directories(m_root / "theirs");
    chmod((m_root / "drop").c_str(), 0777);
    chmod((m_root / "sticky").c_str(), 01777);
    const bool asNobody = CanActAsNobodyHere();
    if (asNobody) {
        ASSERT_EQ(chown((m_root / "theirs").c_str(), kNobodyUid, kNobodyUid), 0);
    }
    const auto follow = [&](const char* path, int flags = O_RDONLY) {
        return platform::OpenBeneath(m_fd.Get(), path, flags, 0600, platform::BeneathLinks::kFollow);
    };
    // Followed: links in folders of one's own, relative or absolute, on the
    // way and at the end.
    fs::create_symlink(m_outside / "file.txt", m_root / "own/abs.txt");
    fs::create_symlink("../in/deep/file.txt", m_root / "own/rel.txt");
    fs::create_directory_symlink(m_outside, m_root / "own/out");
    fs::create_directory_symlink("own/out", m_root / "chain");
    for (const auto& [path, text] :
        std::vector<std::pair<const char*, const char*>>{{"own/abs.txt", "outside"},
            {"own/rel.txt", "inside"}, {"own/out/file.txt", "outside"}, {"chain/file.txt", "outside"}}) {
        SCOPED_TRACE(path);
        platform::UniqueFd fd(follow(path));
        ASSERT_GE(fd.Get(), 0) << std::strerror(errno);
        EXPECT_EQ(Read(fd.Get()), text);
    }
    // Refused: a link where someone else could have put it.
    struct Row {
        const char* what;
        fs::path link;
        fs::path to;
        const char* path;
    };
    std::vector<Row> rows = {
        {"at the end, in a folder all may write", m_root / "drop/l.txt", m_outside / "file.txt",
            "drop/l.txt"},
        {"on the way, in a folder all may write", m_root / "drop/ld", m_outside, "drop/ld/file.txt"},
        {"at the end, in a sticky folder", m_root / "sticky/l.txt", m_outside / "file.txt", "sticky/l.txt"},
        {"on the way, in a sticky folder", m_root / "sticky/ld", m_outside, "sticky/ld/file.txt"},
        {"where a link of one's own leads", m_root / "drop/ld", m_outside, "own/todrop/ld/file.txt"},
        {"a loop", m_root / "own/loop", "loop", "own/loop/file.txt"},
    };
    fs::create_directory_symlink("../drop", m_root / "own/todrop");
    if (asNobody)
        rows.push_back(
            {"in a folder another user owns", m_root / "theirs/ld", m_outside, "theirs/ld/file.txt"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(row.link);
        fs::create_symlink(row.to, row.link);
        for (const int flags : {O_RDONLY, O_WRONLY | O_TRUNC, O_PATH, O_WRONLY | O_CREAT}) {
            errno = 0;
            EXPECT_EQ(follow(row.path, flags), -1);
            EXPECT_EQ(errno, ELOOP);
        }
        const std::string made = std::string(row.path) + "/new";
        errno = 0;
        EXPECT_EQ(
            platform::MakeFoldersBeneath(m_fd.Get(), made, 0700, -1, -1, platform::BeneathLinks::kFollow),
            -1);
        EXPECT_EQ(errno, ELOOP);
        fs::remove(row.link);
    }
    EXPECT_EQ(std::ifstream(m_outside / "file.txt").rdbuf() != nullptr, true);
    EXPECT_FALSE(fs::exists(m_outside / "new"));
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(m_outside / "file.txt" / "new", ignored));
}

TEST_P(BeneathTest, AFolderSwappedAfterItWasOpenedStillGetsEveryStep)
{
    platform::UniqueFd held(platform::OpenBeneath(m_fd.Get(), "in", O_RDONLY | O_DIRECTORY));
    ASSERT_GE(held.Get(), 0);
    fs::rename(m_root / "in", m_root / "moved");
    fs::create_directory_symlink(m_outside, m_root / "in");
    platform::UniqueFd made(platform::OpenBeneath(held.Get(), "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_GE(made.Get(), 0);
    EXPECT_TRUE(fs::exists(m_root / "moved/new.txt"));
    EXPECT_FALSE(fs::exists(m_outside / "new.txt"));
}

TEST_P(BeneathTest, FoldersAreMadeWithTheModeAskedForWhateverTheUmask)
{
    const mode_t was = umask(077);
    int made = 0;
    platform::UniqueFd fd(platform::MakeFoldersBeneath(
        m_fd.Get(), "in/a/b/c", 0755, -1, -1, platform::BeneathLinks::kRefuse, &made));
    umask(was);
    ASSERT_GE(fd.Get(), 0);
    EXPECT_EQ(made, 3);
    for (const char* folder : {"in/a", "in/a/b", "in/a/b/c"})
        EXPECT_EQ(fs::status(m_root / folder).permissions(), fs::perms(0755)) << folder;
    Write(m_root / "in/a/b/c/x", "");
    platform::UniqueFd again(platform::MakeFoldersBeneath(
        m_fd.Get(), "in/a/b/c", 0700, -1, -1, platform::BeneathLinks::kRefuse, &made));
    EXPECT_GE(again.Get(), 0);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(fs::status(m_root / "in/a").permissions(), fs::perms(0755))
        << "an existing folder keeps its mode";
    Write(m_root / "in/plain", "");
    EXPECT_EQ(platform::MakeFoldersBeneath(m_fd.Get(), "in/plain/x", 0700), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

INSTANTIATE_TEST_SUITE_P(OpenatTwoAndWalk, BeneathTest, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// Root making an entry for another user (MakeAs, and MakeFoldersBeneath
// with an owner): the entry is that user's the instant it exists, looked at
// by the very call that made it; where that user may not write (a folder
// root left root's), root makes it and it is given away after; any other
// failure is the call's own, once.
TEST(PlatformMakeAs, AnEntryRootMakesForAnotherUserIsTheirsFromTheInstantItExists)
{
    if (!CanActAsNobodyHere())
        GTEST_SKIP() << "needs root and the user nobody";
    const testsupport::ScratchFolder scratch("make-as");
    const fs::path players = scratch.Path() / "players";
    const fs::path roots = scratch.Path() / "roots";
    fs::create_directories(players);
    fs::create_directories(roots);
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0); // the player reaches their folder
    ASSERT_EQ(chown(players.c_str(), kNobodyUid, kNobodyUid), 0);
    ASSERT_EQ(chmod(roots.c_str(), 0700), 0);
    const auto owner = [](const fs::path& path) {
        struct stat info { };
        return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
    };
    for (const auto& [folder, madeAs] : {std::pair{players, kNobodyUid}, std::pair{roots, uid_t{0}}}) {
        SCOPED_TRACE(folder.string());
        const fs::path entry = folder / "made";
        uid_t atOnce = static_cast<uid_t>(-1);
        const int made = platform::MakeAs(kNobodyUid, kNobodyUid, [&] {
            const int result = mkdir(entry.c_str(), 0700);
            atOnce = owner(entry);
            return result;
        });
        EXPECT_EQ(made, 0);
        EXPECT_EQ(atOnce, madeAs);
        EXPECT_EQ(getuid(), 0u);
        // Taken already: the call's own error, tried once as that user
        // (and once more as root where that user may not look).
        int calls = 0;
        errno = 0;
        EXPECT_EQ(platform::MakeAs(kNobodyUid, kNobodyUid,
                      [&] {
                          ++calls;
                          return mkdir(entry.c_str(), 0700);
                      }),
            -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(calls, madeAs == 0 ? 2 : 1);
    }
    const platform::UniqueFd held(open(players.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::UniqueFd made(platform::MakeFoldersBeneath(held.Get(), "a/b", 0700, kNobodyUid, kNobodyUid));
    ASSERT_GE(made.Get(), 0);
    EXPECT_EQ(owner(players / "a"), kNobodyUid);
    EXPECT_EQ(owner(players / "a/b"), kNobodyUid);
    // A folder root left root's on the way: made by root, then given away.
    ASSERT_EQ(mkdir((players / "r").c_str(), 0700), 0);
    made.Reset(platform::MakeFoldersBeneath(held.Get(), "r/c", 0700, kNobodyUid, kNobodyUid));
    ASSERT_GE(made.Get(), 0);
    EXPECT_EQ(owner(players / "r/c"), kNobodyUid);
}

// A folder named from outside, in a shared sticky folder that another user
// (nobody) can write: that user's folder (or link, or a folder of ours that
// others may write) is refused; a link in a folder of our own is followed; a
// missing folder is made owner-only; a link that leads nowhere is refused.
TEST(PlatformOwnFolder, OnlyAFolderOfOursReachedThroughNamesNoOneElseCouldPlantIsUsed)
{
    if (!CanActAsNobodyHere())
        GTEST_SKIP() << "needs root and the user nobody";
    const testsupport::ScratchFolder scratch("own-folder");
    const fs::path shared = scratch.Path() / "shared";
    const fs::path own = scratch.Path() / "own";
    fs::create_directories(shared);
    fs::create_directories(own);
    chmod(scratch.Path().c_str(), 0755);
    chmod(shared.c_str(), 01777);
    struct Row {
        const char* what;
        std::function<void()> prepare;
        std::string path;
        bool accepted;
        const char* why;
    };
    const auto asNobody = [](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(kNobodyUid, fn));
    };
    const std::vector<Row> rows = {
        {"made first by another user",
            [&] {
                asNobody([&] {
                    return mkdir((shared / "t").c_str(), 0777) == 0 &&
                        chmod((shared / "t").c_str(), 0777) == 0;
                });
            },
            (shared / "t").string(), false, "owned by user 65534"},
        {"another user's link to our own folder",
            [&] { asNobody([&] { return symlink(own.c_str(), (shared / "t").c_str()) == 0; }); },
            (shared / "t").string(), false, "link in a folder other users can write"},
        {"another user's folder on the way",
            [&] { asNobody([&] { return mkdir((shared / "t").c_str(), 0755) == 0; }); },
            (shared / "t/inner").string(), false, "owned by user 65534"},
        {"our folder others may write",
            [&] {
                fs::create_directory(shared / "t");
                chmod((shared / "t").c_str(), 0777);
            },
            (shared / "t").string(), false, "mode 0777"},
        {"our folder, group-writable",
            [&] {
                fs::create_directory(shared / "t");
                chmod((shared / "t").c_str(), 0770);
            },
            (shared / "t").string(), false, "mode 0770"},
        {"our folder",
            [&] {
                fs::create_directory(shared / "t");
                chmod((shared / "t").c_str(), 0700);
            },
            (shared / "t").string(), true, ""},
        {"missing, made", [] {}, (shared / "t").string(), true, ""},
        {"a link in a folder of ours", [&] { fs::create_directory_symlink(own, scratch.Path() / "link"); },
            (scratch.Path() / "link").string(), true, ""},
        {"a link of ours that leads nowhere",
            [&] { fs::create_directory_symlink(own / "none", scratch.Path() / "link"); },
            (scratch.Path() / "link").string(), false, "leads nowhere"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(shared / "t");
        fs::remove(scratch.Path() / "link");
        row.prepare();
        std::string why;
        bool made = false;
        platform::UniqueFd fd(
            platform::OpenOwnFolder(row.path, static_cast<uid_t>(-1), true, 0700, why, &made));
        EXPECT_EQ(fd.Get() >= 0, row.accepted) << why;
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        EXPECT_FALSE(fs::exists(own / "none"));
        if (fd.Get() >= 0) {
            struct stat info { };
            ASSERT_EQ(fstat(fd.Get(), &info), 0);
            EXPECT_EQ(info.st_uid, geteuid());
            EXPECT_EQ(info.st_mode & 022, 0u);
            if (made) {
                EXPECT_EQ(info.st_mode & 07777, 0700u);
            }
        }
        if (std::string(row.what) == "missing, made") {
            EXPECT_TRUE(made);
        }
    }
    // Another user's folder is taken only where the caller says so (the
    // owner of the installation it lies in), and never from a shared folder.
    fs::create_directory(own / "theirs");
    ASSERT_EQ(chown((own / "theirs").c_str(), kNobodyUid, kNobodyUid), 0);
    std::string why;
    platform::UniqueFd refused(
        platform::OpenOwnFolder((own / "theirs").string(), static_cast<uid_t>(-1), false, 0700, why));
    EXPECT_EQ(refused.Get(), -1);
    platform::UniqueFd taken(
        platform::OpenOwnFolder((own / "theirs").string(), kNobodyUid, false, 0700, why));
    EXPECT_GE(taken.Get(), 0) << why;
    fs::remove_all(shared / "t");
    asNobody([&] { return mkdir((shared / "t").c_str(), 0700) == 0; });
    platform::UniqueFd fromShared(
        platform::OpenOwnFolder((shared / "t").string(), kNobodyUid, false, 0700, why));
    EXPECT_EQ(fromShared.Get(), -1) << "entered through a shared folder";
    fs::remove_all(shared / "t");
    // Made for them in a folder of theirs, a folder (and each one on the way)
    // is theirs from the instant it exists, owner-only.
    fs::create_directory(own / "theirs" / "way");
    ASSERT_EQ(chown((own / "theirs" / "way").c_str(), kNobodyUid, kNobodyUid), 0);
    bool made = false;
    platform::UniqueFd madeForThem(platform::OpenOwnFolder(
        (own / "theirs" / "way" / "a" / "t").string(), kNobodyUid, true, 0700, why, &made));
    ASSERT_GE(madeForThem.Get(), 0) << why;
    EXPECT_TRUE(made);
    for (const fs::path& folder : {own / "theirs" / "way" / "a", own / "theirs" / "way" / "a" / "t"}) {
        struct stat info { };
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kNobodyUid) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

} // namespace

namespace {

// Owner of the entry at path (the entry itself), or -1.
uid_t OwnerOf(const fs::path& path)
{
    struct stat info { };
    return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

} // namespace

// With links followed, a link of one's own that leads into a shared folder
// (a cache kept in /tmp) reaches a folder there that another user made
// first: that folder is theirs to change at any moment, and nothing is
// opened or made in it, as a folder named from outside is refused there.
TEST(PlatformFollowedLinks, ALinkOfOnesOwnNeverLeadsIntoAFolderAnotherUserMadeFirstInASharedFolder)
{
    if (!CanActAsNobodyHere())
        GTEST_SKIP() << "needs root and the user nobody";
    const testsupport::ScratchFolder scratch("follow-into-theirs");
    const fs::path own = scratch.Path() / "own";
    const fs::path shared = scratch.Path() / "shared"; // as /tmp
    fs::create_directories(own);
    fs::create_directories(shared);
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    fs::create_directory_symlink(shared / "cache", own / "cache");
    // The other user is first at the name the link names.
    ASSERT_TRUE(testsupport::AsUser(kNobodyUid, [&] {
        return mkdir((shared / "cache").c_str(), 0777) == 0 && chmod((shared / "cache").c_str(), 0777) == 0;
    }));
    const platform::UniqueFd held(open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.Get(), 0);
    {
        platform::UniqueFd fd(platform::OpenBeneath(held.Get(), "cache/data.bin", O_WRONLY | O_CREAT | O_EXCL,
            0600, platform::BeneathLinks::kFollow));
        EXPECT_LT(fd.Get(), 0) << "a file was made in another user's folder";
    }
    {
        platform::UniqueFd fd(platform::MakeFoldersBeneath(
            held.Get(), "cache/new", 0700, -1, -1, platform::BeneathLinks::kFollow));
        EXPECT_LT(fd.Get(), 0) << "a folder was made in another user's folder";
    }
    EXPECT_FALSE(fs::exists(shared / "cache/data.bin"));
    EXPECT_FALSE(fs::exists(shared / "cache/new"));
    // The same folder named from outside is refused.
    std::string why;
    const platform::UniqueFd named(
        platform::OpenOwnFolder((own / "cache").string(), static_cast<uid_t>(-1), false, 0700, why));
    EXPECT_LT(named.Get(), 0);
    EXPECT_NE(why.find("owned by user 65534"), std::string::npos) << why;
}

// Root makes a folder for the player (nobody) in a folder of the player's
// where a folder of root's lies (one an earlier run left root's). The player
// swaps that folder of root's in at the made name (rename with exchange,
// which needs no right on the folder moved within its own parent) between
// the mkdir and the open that follows it: what root then chmods and gives
// away is never a folder of root's.
TEST(PlatformMakeAs, AFolderOfRootsSwappedInAtAMadeNameIsNeverGivenToThePlayer)
{
    if (!CanActAsNobodyHere())
        GTEST_SKIP() << "needs root and the user nobody";
    const testsupport::ScratchFolder scratch("make-swap");
    const fs::path players = scratch.Path() / "players";
    fs::create_directories(players);
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
    ASSERT_EQ(chown(players.c_str(), kNobodyUid, kNobodyUid), 0);
    const fs::path roots = players / "roots";
    ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);
    Write(roots / "secret", "root's");
    struct stat rootsInfo { };
    ASSERT_EQ(stat(roots.c_str(), &rootsInfo), 0);
    // Where root's folder is now (it may sit at either name).
    const auto rootsAt = [&]() -> fs::path {
        for (const fs::path& at : {roots, players / "new"}) {
            struct stat info { };
            if (lstat(at.c_str(), &info) == 0 && info.st_ino == rootsInfo.st_ino)
                return at;
        }
        return {};
    };
    const platform::UniqueFd held(open(players.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.Get(), 0);
    int given = 0;
    int swapped = 0;
    int rounds = 0;
    // The swap lands within a few thousand rounds on an idle machine (about
    // 2.5 ms each); CI runs a bounded sample, ELD_MAKE_SWAP_ROUNDS more.
    const char* roundsText = std::getenv("ELD_MAKE_SWAP_ROUNDS");
    const int limit = roundsText ? std::atoi(roundsText) : testsupport::RoundsForBuild(1500, 500);
    for (; rounds < limit && given == 0; ++rounds) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t player = fork();
        ASSERT_GE(player, 0);
        if (player == 0) {
            if (setresgid(kNobodyUid, kNobodyUid, kNobodyUid) != 0 ||
                setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0)
                _exit(2);
            (void)!write(ready[1], "r", 1);
            for (;;)
                (void)syscall(SYS_renameat2, AT_FDCWD, roots.c_str(), AT_FDCWD, (players / "new").c_str(),
                    RENAME_EXCHANGE);
        }
        char byte = 0;
        close(ready[1]);
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        platform::UniqueFd made(
            platform::MakeFoldersBeneath(held.Get(), "new", 0700, kNobodyUid, kNobodyUid));
        kill(player, SIGKILL);
        int status = 0;
        waitpid(player, &status, 0);
        const fs::path at = rootsAt();
        ASSERT_FALSE(at.empty());
        if (OwnerOf(at) != 0)
            ++given;
        if (at != roots)
            ++swapped;
        // Back as it was: root's folder at its name, the made one gone.
        ASSERT_EQ(chown(at.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(at.c_str(), 0755), 0);
        if (at != roots) {
            ASSERT_EQ(
                syscall(SYS_renameat2, AT_FDCWD, at.c_str(), AT_FDCWD, roots.c_str(), RENAME_EXCHANGE), 0);
        }
        (void)rmdir((players / "new").c_str());
    }
    EXPECT_EQ(given, 0) << "root's folder was given to the player in " << given << " of " << rounds
                        << " rounds (swapped at the end of " << swapped << ")";
}

namespace {

// The kinds of what a test plants at a name.
enum class Planted {
    kNothing,
    kOthersLink, // another user's link (to root's folder)
    kOthersFolder, // another user's folder, made first
    kPlayersLink, // the player's link (to root's folder), for an elevated run
};

} // namespace

// The one rule every folder of a patch run is opened by (the installation's
// root, and its working folders inside and outside it; the patch client
// and the self-patcher both call these): this user's, root's or (inside, and
// run as root on a player's installation) the owner's, writable by no one
// else, reached by no link another user (or, run as root, the player) could
// have placed, on the way either. Each row plants one thing at the root,
// at a folder on the way to it or at a working folder, and the oracle is
// the verdict, its reason and, where accepted, whose folder it is; root's
// own folder (the links' target) never changes.
TEST(PlatformRunFolders, TheRootAndEveryWorkingFolderAreDecidedByOneRule)
{
    if (!CanActAsNobodyHere())
        GTEST_SKIP() << "needs root and the user nobody";
    const testsupport::ScratchFolder scratch("run-folders");
    const fs::path base = scratch.Path();
    const fs::path shared = base / "shared"; // sticky, as /tmp
    const fs::path open = base / "open"; // all may write, not sticky
    const fs::path own = base / "own"; // root's own folders
    const fs::path players = base / "players"; // the player's home
    const fs::path roots = base / "roots"; // root's folder the links lead to
    const auto asNobody = [](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(kNobodyUid, fn));
    };
    const auto plant = [&](Planted what, const fs::path& at) {
        switch (what) {
        case Planted::kNothing: break;
        case Planted::kOthersLink:
        case Planted::kPlayersLink: asNobody([&] { return symlink(roots.c_str(), at.c_str()) == 0; }); break;
        case Planted::kOthersFolder: asNobody([&] { return mkdir(at.c_str(), 0755) == 0; }); break;
        }
    };
    struct Row {
        const char* what;
        fs::path root; // the installation's root
        std::function<void()> prepare;
        bool accepted;
        const char* why;
        uid_t owner; // of the root, when accepted
    };
    const std::vector<Row> rows = {
        {"our root", own / "game", [&] { fs::create_directories(own / "game"); }, true, "", 0},
        {"another user's folder made first in a shared folder", shared / "game",
            [&] { plant(Planted::kOthersFolder, shared / "game"); }, false,
            "is owned by user 65534 and lies in a folder other users can write", 0},
        {"another user's link in a shared folder", shared / "game",
            [&] { plant(Planted::kOthersLink, shared / "game"); }, false,
            "leads through a link in a folder other users can write", 0},
        {"another user's link in a folder all may write", open / "game",
            [&] { plant(Planted::kOthersLink, open / "game"); }, false,
            "leads through a link in a folder other users can write", 0},
        {"another user's link on the way", shared / "way" / "game",
            [&] { plant(Planted::kOthersLink, shared / "way"); }, false,
            "leads through a link in a folder other users can write", 0},
        {"another user's folder on the way", shared / "way" / "game",
            [&] {
                plant(Planted::kOthersFolder, shared / "way");
                asNobody([&] { return mkdir((shared / "way" / "game").c_str(), 0755) == 0; });
            },
            false, "is owned by user 65534 and lies in a folder other users can write", 0},
        {"our root, all may write", own / "game",
            [&] {
                fs::create_directories(own / "game");
                chmod((own / "game").c_str(), 0777);
            },
            false, "can be written by other users (mode 0777)", 0},
        {"our root, sticky and shared", own / "game",
            [&] {
                fs::create_directories(own / "game");
                chmod((own / "game").c_str(), 01777);
            },
            false, "can be written by other users (mode 1777)", 0},
        {"our root, group-writable", own / "game",
            [&] {
                fs::create_directories(own / "game");
                chmod((own / "game").c_str(), 0775);
            },
            false, "can be written by other users (mode 0775)", 0},
        {"our link in a folder only we write", own / "link",
            [&] {
                fs::create_directories(own / "game");
                fs::create_directory_symlink(own / "game", own / "link");
            },
            true, "", 0},
        {"the player's installation, run as root", players / "game",
            [&] { asNobody([&] { return mkdir((players / "game").c_str(), 0755) == 0; }); }, true, "",
            kNobodyUid},
        {"the player's installation through root's own link", own / "link",
            [&] {
                asNobody([&] { return mkdir((players / "game").c_str(), 0755) == 0; });
                fs::create_directory_symlink(players / "game", own / "link");
            },
            true, "", kNobodyUid},
        {"the player's link at the root's own name, run as root", players / "game",
            [&] { plant(Planted::kPlayersLink, players / "game"); }, false,
            "leads through a link in a folder other users can write", 0},
        {"the player's link on the way, run as root", players / "way" / "game",
            [&] { plant(Planted::kPlayersLink, players / "way"); }, false,
            "leads through a link in a folder other users can write", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const fs::path& folder : {shared, open, own, players, roots})
            fs::remove_all(folder);
        fs::create_directories(roots / "game");
        Write(roots / "game" / "secret", "root's");
        for (const fs::path& folder : {shared, open, own, players})
            fs::create_directories(folder);
        chmod(base.c_str(), 0755);
        chmod(shared.c_str(), 01777);
        chmod(open.c_str(), 0777);
        ASSERT_EQ(chown(players.c_str(), kNobodyUid, kNobodyUid), 0);
        row.prepare();
        for (const bool make : {false, true}) {
            std::string why;
            const platform::UniqueFd fd(
                platform::OpenInstallationRoot(row.root.string(), make, 0755, O_PATH, why));
            EXPECT_EQ(fd.Get() >= 0, row.accepted) << why;
            EXPECT_NE(why.find(row.why), std::string::npos) << why;
            struct stat info { };
            if (fd.Get() >= 0 && fstat(fd.Get(), &info) == 0) {
                EXPECT_EQ(info.st_uid, row.owner);
            }
        }
        EXPECT_EQ(fs::exists(roots / "game" / "secret") && !fs::exists(roots / "game" / "game"), true)
            << "root's folder never changes";
    }
}

// Working folders of a run on an installation (root's own, or, run as root,
// the player's): inside, below the held root with no link followed and owned
// by this user, root or the installation's owner; outside, as a folder of
// ours (the owner's folders taken as theirs in an elevated run), never one
// that lies in the installation after all. A folder made for the player is
// theirs.
TEST(PlatformRunFolders, AWorkingFolderIsOpenedAsTheSelfPatcherOpensIt)
{
    if (!CanActAsNobodyHere())
        GTEST_SKIP() << "needs root and the user nobody";
    const testsupport::ScratchFolder scratch("working-folders");
    const fs::path base = scratch.Path();
    const fs::path shared = base / "shared";
    const fs::path roots = base / "roots";
    const fs::path players = base / "players";
    const auto asNobody = [](const std::function<bool()>& fn) {
        ASSERT_TRUE(testsupport::AsUser(kNobodyUid, fn));
    };
    struct Row {
        const char* what;
        bool playersInstallation; // root on the player's installation
        std::string path; // relative to base; "<app>" stands for the installation
        std::function<void(const fs::path& app)> prepare;
        bool accepted;
        bool inside;
        const char* why;
        uid_t owner; // of the folder, when accepted (made or found)
    };
    const std::vector<Row> rows = {
        {"inside, ours", false, "<app>/temp",
            [](const fs::path& app) { fs::create_directories(app / "temp"); }, true, true, "", 0},
        {"inside, missing, made", false, "<app>/temp/applylast", [](const fs::path&) {}, true, true, "", 0},
        {"inside, our own link", false, "<app>/temp",
            [&](const fs::path& app) { fs::create_directory_symlink(base / "elsewhere", app / "temp"); },
            false, true, "is a symbolic link, or lies behind one, in the installation", 0},
        {"inside, our own link on the way", false, "<app>/temp/applylast",
            [&](const fs::path& app) { fs::create_directory_symlink(base / "elsewhere", app / "temp"); },
            false, true, "is a symbolic link, or lies behind one, in the installation", 0},
        {"inside, another user's folder", false, "<app>/temp",
            [&](const fs::path& app) {
                fs::create_directories(app / "temp");
                ASSERT_EQ(chown((app / "temp").c_str(), kNobodyUid, kNobodyUid), 0);
            },
            false, true, "is owned by user 65534", 0},
        {"inside, all may write", false, "<app>/temp",
            [&](const fs::path& app) {
                fs::create_directories(app / "temp");
                chmod((app / "temp").c_str(), 0777);
            },
            false, true, "can be written by other users (mode 0777)", 0},
        {"outside, ours", false, "own-temp", [](const fs::path&) {}, true, false, "", 0},
        {"outside, our link into the installation", false, "into",
            [&](const fs::path& app) {
                fs::create_directories(app / "temp");
                fs::create_directory_symlink(app / "temp", base / "into");
            },
            false, false, "lies in the installation", 0},
        {"outside, another user's link in a shared folder", false, "shared/temp",
            [&](const fs::path&) {
                asNobody([&] { return symlink(roots.c_str(), (shared / "temp").c_str()) == 0; });
            },
            false, false, "leads through a link in a folder other users can write", 0},
        {"elevated: inside, made as the player's", true, "<app>/temp", [](const fs::path&) {}, true, true, "",
            kNobodyUid},
        {"elevated: outside in the player's folder, made as the player's", true, "players/temp",
            [](const fs::path&) {}, true, false, "", kNobodyUid},
        {"elevated: the player's link at an outside working folder", true, "players/temp",
            [&](const fs::path&) {
                asNobody([&] { return symlink(roots.c_str(), (players / "temp").c_str()) == 0; });
            },
            false, false, "leads through a link in a folder other users can write", 0},
        {"elevated: the player's link inside", true, "<app>/backup",
            [&](const fs::path& app) {
                asNobody([&] { return symlink(roots.c_str(), (app / "backup").c_str()) == 0; });
            },
            false, true, "is a symbolic link, or lies behind one, in the installation", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const char* name : {"shared", "roots", "players", "own", "elsewhere", "into", "own-temp"})
            fs::remove_all(base / name);
        chmod(base.c_str(), 0755);
        fs::create_directories(shared);
        chmod(shared.c_str(), 01777);
        fs::create_directories(roots);
        fs::create_directories(base / "elsewhere");
        fs::create_directories(players);
        ASSERT_EQ(chown(players.c_str(), kNobodyUid, kNobodyUid), 0);
        const fs::path app = row.playersInstallation ? players / "game" : base / "own" / "game";
        if (row.playersInstallation)
            asNobody([&] { return mkdir(app.c_str(), 0755) == 0; });
        else
            fs::create_directories(app);
        row.prepare(app);
        std::string path = row.path;
        if (path.rfind("<app>", 0) == 0)
            path = app.string() + path.substr(5);
        else
            path = (base / path).string();
        std::string why;
        const platform::UniqueFd root(platform::OpenInstallationRoot(app.string(), false, 0, O_RDONLY, why));
        ASSERT_GE(root.Get(), 0) << why;
        bool inside = false;
        bool made = false;
        const platform::UniqueFd fd(
            platform::OpenWorkingFolder(root.Get(), app.string(), path, true, 0700, why, inside, &made));
        EXPECT_EQ(fd.Get() >= 0, row.accepted) << why;
        EXPECT_EQ(inside, row.inside);
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        struct stat info { };
        if (fd.Get() >= 0 && fstat(fd.Get(), &info) == 0) {
            EXPECT_EQ(info.st_uid, row.owner);
            EXPECT_EQ(info.st_mode & 022, 0u);
            EXPECT_TRUE(platform::LiesIn(fd.Get(), root.Get()) == row.inside);
        }
        EXPECT_TRUE(fs::is_empty(roots)) << "nothing is made where a link leads";
        EXPECT_TRUE(fs::is_empty(base / "elsewhere")) << "nothing is made where a link leads";
    }
}
