// patchcache.bin against its hand-written golden bytes, its tolerant
// reading, the crash safety of its rewrite (a failpoint between writing the
// new file and renaming it) and GetFileHash's use of the records.

#include "PatchFixtures.h"

#include "FettleFailpoint.h"
#include "PatchCache.h"
#include "PatchSettings.h"

#include "corelib/FileInfo.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <random>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using fettle_test::Buffer;
using fettle_test::Bytes;
using fettle_test::Golden;
using fettle_test::ReadFile;
using fettle_test::TempDir;
using fettle_test::WriteFile;

namespace {

CoreWString Wide(const fs::path& path)
{
    return CoreString(path.c_str()).ToWide(kCodePageUtf8);
}

PatchCache::Records TwoRecords()
{
    PatchCache::Records records;
    records[CoreWString(u"/a")] = {CoreString("AB"), 0x0102030405060708ull, 0x1112131415161718ull, 3};
    records[CoreWString(u"/b")] = {CoreString("CD"), 1, 2, 0xFFFFFFFF};
    return records;
}

TEST(PatchCacheFile, TwoRecordsMatchTheGoldenBytesAndReadBack)
{
    EXPECT_EQ(Bytes(PatchCache::Encode(TwoRecords())), Golden("patchcache_two.hex"));
    PatchCache::Records read;
    ASSERT_TRUE(PatchCache::Decode(Buffer(Golden("patchcache_two.hex")), read));
    EXPECT_EQ(read, TwoRecords());

    // Through the file: Save, then Load into another cache.
    TempDir dir;
    PatchCache cache;
    cache.SetFile(Wide(dir.Path() / "patchcache.bin"));
    cache.GetRecords() = TwoRecords();
    ASSERT_EQ(cache.Save(), S_OK);
    const std::string file = ReadFile(dir.Path() / "patchcache.bin");
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), Golden("patchcache_two.hex"));
    PatchCache again;
    again.SetFile(cache.File());
    again.Load();
    EXPECT_EQ(again.GetRecords(), TwoRecords());
}

TEST(PatchCacheFile, ADamagedFileKeepsTheRecordsBeforeTheDamage)
{
    const std::vector<uint8_t> whole = Golden("patchcache_two.hex");
    struct Row {
        size_t cut; // bytes kept
        size_t records; // records read
    } rows[] = {
        {0, 0},
        {3, 0},
        {4, 0},
        {8, 0},
        {20, 0},
        {36, 1},
        {40, 1},
        {50, 1},
        {63, 1},
        {64, 2},
        {70, 2},
    };
    TempDir dir;
    for (const Row& row : rows) {
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(row.cut));
        WriteFile(dir.Path() / "patchcache.bin", std::string(part.begin(), part.end()));
        PatchCache cache;
        cache.SetFile(Wide(dir.Path() / "patchcache.bin"));
        cache.Load();
        EXPECT_EQ(cache.GetRecords().size(), row.records) << row.cut;
        if (row.records >= 1) {
            EXPECT_TRUE(cache.GetRecords().begin()->second == TwoRecords().begin()->second) << row.cut;
        }
    }
    // A record count near 4 Gi with one record behind it; a wrong cache
    // version; a missing file.
    std::vector<uint8_t> huge = whole;
    huge[4] = huge[5] = huge[6] = huge[7] = 0xFF;
    PatchCache::Records read;
    EXPECT_FALSE(PatchCache::Decode(Buffer(huge), read));
    EXPECT_GE(read.size(), 2u);
    std::vector<uint8_t> version = whole;
    version[version.size() - 12] = 2;
    EXPECT_FALSE(PatchCache::Decode(Buffer(version), read));
    EXPECT_TRUE(read.empty());
    PatchCache missing;
    missing.SetFile(Wide(dir.Path() / "none.bin"));
    missing.Load();
    EXPECT_TRUE(missing.GetRecords().empty());
}

// Runs body in a child process that an alarm ends after five seconds: true
// when it returned true in time.
template <typename Body> bool InAChildWithinFiveSeconds(Body body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::alarm(5);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

HRESULT FailBeforeRename(FettleFailpoint point)
{
    return point == FettleFailpoint::kCacheBeforeRename ? E_FAIL : S_OK;
}

TEST(PatchCacheFile, AFailureBeforeTheRenameLeavesThePreviousFileAsItWas)
{
    TempDir dir;
    PatchCache cache;
    cache.SetFile(Wide(dir.Path() / "patchcache.bin"));
    cache.GetRecords() = TwoRecords();
    ASSERT_EQ(cache.Save(), S_OK);
    const std::string before = ReadFile(dir.Path() / "patchcache.bin");

    cache.GetRecords().erase(CoreWString(u"/a"));
    SetFettleFailpointHook(FailBeforeRename);
    const HRESULT hr = cache.Save();
    SetFettleFailpointHook(nullptr);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(ReadFile(dir.Path() / "patchcache.bin"), before);
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto& item : fs::directory_iterator(dir.Path()))
        files += item.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
    ASSERT_EQ(cache.Save(), S_OK);
    EXPECT_NE(ReadFile(dir.Path() / "patchcache.bin"), before);
}

TEST(PatchCacheFile, GetFileHashUsesTheRecordWhileTheFileIsUnchanged)
{
    TempDir dir;
    const fs::path file = dir.Path() / "data" / "file.bin";
    WriteFile(file, "abc");
    PatchCache cache;
    cache.SetFile(Wide(dir.Path() / "patchcache.bin"));
    const CoreWString path = Wide(file);
    EXPECT_TRUE(cache.GetFileHash(path, false) == CoreWString(u"900150983CD24FB0D6963F7D28E17F72"));
    ASSERT_EQ(cache.GetRecords().size(), 1u);
    PatchCache::Record& record = cache.GetRecords().begin()->second;
    EXPECT_EQ(record.size, 3u);
    FileInfo info(path);
    ASSERT_TRUE(info.Refresh());
    EXPECT_EQ(record.lastWriteTime, info.GetLastWriteTime().Value());
    EXPECT_EQ(record.creationTime, info.GetCreationTime().Value());
    // Nothing is written until the owner saves the changes, once.
    EXPECT_FALSE(fs::exists(dir.Path() / "patchcache.bin"));
    EXPECT_TRUE(cache.IsChanged());
    ASSERT_EQ(cache.SaveIfChanged(), S_OK);
    EXPECT_EQ(cache.SaveIfChanged(), S_FALSE);
    PatchCache reloaded;
    reloaded.SetFile(cache.File());
    reloaded.Load();
    EXPECT_EQ(reloaded.GetRecords(), cache.GetRecords());

    // The record is trusted while size and times match (a planted digest
    // shows it is used) ...
    record.digest = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_TRUE(cache.GetFileHash(path, false) == CoreWString(u"0123456789ABCDEF0123456789ABCDEF"));
    // ... and not when forced, or after the file changes.
    EXPECT_TRUE(cache.GetFileHash(path, true) == CoreWString(u"900150983CD24FB0D6963F7D28E17F72"));
    cache.GetRecords().begin()->second.digest = "0123456789ABCDEF0123456789ABCDEF";
    WriteFile(file, "new");
    EXPECT_TRUE(cache.GetFileHash(path, false) == CoreWString(u"22AF645D1859CB5CA6DA0C484F1F37EA"));

    // A missing file: empty, its record dropped.
    fs::remove(file);
    EXPECT_TRUE(cache.GetFileHash(path, false).IsEmpty());
    EXPECT_TRUE(cache.GetRecords().empty());
    ASSERT_EQ(cache.SaveIfChanged(), S_OK);
    reloaded.Load();
    EXPECT_TRUE(reloaded.GetRecords().empty());
    // A folder has no digest.
    EXPECT_TRUE(cache.GetFileHash(Wide(dir.Path()), false).IsEmpty());
}

// A symbolic link is never followed, whether it leads to a file or nowhere,
// and a FIFO is no file to hash (opening it must not block): no digest, and
// the record the path had goes.
TEST(PatchCacheFile, ALinkOrAFifoHasNoDigestAndLosesItsRecord)
{
    TempDir dir;
    WriteFile(dir.Path() / "outside.txt", "abc");
    PatchCache cache;
    const struct {
        const char* name;
        void (*make)(const fs::path& at, const fs::path& outside);
    } rows[] = {
        {"a link to a file",
            [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
        {"a dangling link",
            [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "none", at); }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = dir.Path() / "file.bin";
        fs::remove(file);
        WriteFile(file, "abc");
        const CoreWString path = Wide(file);
        ASSERT_TRUE(cache.GetFileHash(path, false) == CoreWString(u"900150983CD24FB0D6963F7D28E17F72"));
        ASSERT_EQ(cache.GetRecords().size(), 1u);
        fs::remove(file);
        row.make(file, dir.Path() / "outside.txt");
        for (const bool force : {false, true}) {
            EXPECT_TRUE(cache.GetFileHash(path, force).IsEmpty());
            EXPECT_TRUE(cache.GetRecords().empty());
        }
    }
    EXPECT_EQ(ReadFile(dir.Path() / "outside.txt"), "abc");
}

TEST(PatchCacheFile, AnEmptyFileAndAFileLargerThanOnePieceHashWhole)
{
    TempDir dir;
    PatchCache cache;
    WriteFile(dir.Path() / "empty", "");
    EXPECT_TRUE(cache.GetFileHash(Wide(dir.Path() / "empty"), false) ==
        CoreWString(u"D41D8CD98F00B204E9800998ECF8427E"));
    EXPECT_EQ(cache.GetRecords().begin()->second.size, 0u);
    WriteFile(dir.Path() / "big", std::string(1048576, 'x'));
    EXPECT_TRUE(cache.GetFileHash(Wide(dir.Path() / "big"), false) ==
        CoreWString(u"B561F87202D04959E37588EE05CF5B10"));
    EXPECT_EQ(cache.Save(), S_FALSE) << "no cache file set";
}

HRESULT DieBeforeRename(FettleFailpoint point)
{
    if (point == FettleFailpoint::kCacheBeforeRename)
        ::_exit(0);
    return S_OK;
}

// A save killed between writing its temporary file and the rename, in a
// process of its own: the record and the file it names are left.
void SaveKilledBeforeRename(const fs::path& cache, std::shared_ptr<const HeldFolders> folders = nullptr)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PatchCache killed;
        killed.SetFile(Wide(cache));
        killed.SetFolders(folders);
        killed.GetRecords() = TwoRecords();
        SetFettleFailpointHook(DieBeforeRename);
        (void)killed.Save();
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file is removed only when it is provably a save's: the one its record
// (made exclusively, locked while the save works) names, still the very
// file (device and inode). The player's files beside the cache stay,
// whatever their names, and so does whatever a record no longer describes.
TEST(PatchCacheFile, LoadRemovesOnlyTheRecordedFileOfASaveThatNeverFinished)
{
    TempDir dir;
    const fs::path cache = dir.Path() / "patchcache.bin";
    PatchCache first;
    first.SetFile(Wide(cache));
    ASSERT_EQ(first.Save(), S_OK);
    const std::vector<std::string> players = {"other.bin.Ab12Cd", "patchcache.bak.Ab12Cd",
        "patchcache.bin.Ab-2Cd", "patchcache.bin.Ab12C", "patchcache.bin.Ab12Cd", "patchcache.bin.Ab12Cde",
        "patchcache.bin.backup", "patchcache.bin.zzzzzz"};
    for (const std::string& name : players)
        WriteFile(dir.Path() / name, "the player's");
    fs::create_directories(dir.Path() / "patchcache.bin.folder");
    std::vector<std::string> kept = players;
    kept.push_back("patchcache.bin");
    kept.push_back("patchcache.bin.folder");
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(Names(dir.Path()), kept) << "a save leaves nothing beside the cache";

    // A killed save leaves its file and its record; the next Load takes
    // both, and nothing else.
    ASSERT_NO_FATAL_FAILURE(SaveKilledBeforeRename(cache));
    EXPECT_EQ(Names(dir.Path()).size(), kept.size() + 2) << "the killed save's file and record";
    PatchCache loader;
    loader.SetFile(Wide(cache));
    loader.Load();
    EXPECT_EQ(Names(dir.Path()), kept);
    for (const std::string& name : players)
        EXPECT_EQ(ReadFile(dir.Path() / name), "the player's") << name;

    // The next save takes a killed save's leftover away as well.
    ASSERT_NO_FATAL_FAILURE(SaveKilledBeforeRename(cache));
    PatchCache saver;
    saver.SetFile(Wide(cache));
    saver.GetRecords() = TwoRecords();
    ASSERT_EQ(saver.Save(), S_OK);
    EXPECT_EQ(Names(dir.Path()), kept);

    // The recorded name no longer holds the file the save made (the player
    // put a file of their own there): it stays; the record goes.
    ASSERT_NO_FATAL_FAILURE(SaveKilledBeforeRename(cache));
    std::string leftover;
    for (const std::string& name : Names(dir.Path()))
        if (!std::binary_search(kept.begin(), kept.end(), name) && name != "patchcache.bin.save-record")
            leftover = name;
    ASSERT_FALSE(leftover.empty());
    // (Made before the leftover goes, so it cannot take its inode number.)
    WriteFile(dir.Path() / "own", "the player's own, under that name");
    fs::rename(dir.Path() / "own", dir.Path() / leftover);
    loader.Load();
    EXPECT_EQ(ReadFile(dir.Path() / leftover), "the player's own, under that name");
    EXPECT_FALSE(fs::exists(dir.Path() / "patchcache.bin.save-record"));
    fs::remove(dir.Path() / leftover);

    // A file at the record's name that is no record of ours (the player's)
    // is neither read as one nor written: saves go on without a record.
    WriteFile(dir.Path() / "patchcache.bin.save-record", "patchcache.bin.zzzzzz\n1 2\n");
    ASSERT_EQ(saver.Save(), S_OK);
    loader.Load();
    EXPECT_EQ(ReadFile(dir.Path() / "patchcache.bin.save-record"), "patchcache.bin.zzzzzz\n1 2\n");
    EXPECT_EQ(ReadFile(dir.Path() / "patchcache.bin.zzzzzz"), "the player's");
    EXPECT_EQ(loader.GetRecords(), TwoRecords());
    fs::remove(dir.Path() / "patchcache.bin.save-record");

    // A record held by a save at work (another process holds its lock)
    // is left alone, and so is the file it names.
    ASSERT_NO_FATAL_FAILURE(SaveKilledBeforeRename(cache));
    const std::vector<std::string> withLeftover = Names(dir.Path());
    const std::string record = (dir.Path() / "patchcache.bin.save-record").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(ok, '1');
    loader.Load();
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(Names(dir.Path()), withLeftover);
    loader.Load();
    EXPECT_EQ(Names(dir.Path()), kept);
}

// The held folders of an installation at app (its working folders inside,
// not made), opened as this process's user.
std::shared_ptr<const HeldFolders> HeldInstallation(const fs::path& app)
{
    PatchSettings settings;
    settings.applicationFolder = Wide(app);
    settings.tempFolder = Wide(app / "temp");
    settings.forwardFolder = Wide(app / "forward");
    settings.backupFolder = Wide(app / "backup");
    std::shared_ptr<const HeldFolders> folders;
    return SUCCEEDED(HeldFolders::Open(settings, folders, false)) ? folders : nullptr;
}

// The owner and mode of what stands at path (not followed).
std::pair<uid_t, mode_t> OwnerAndMode(const fs::path& path)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return {static_cast<uid_t>(-1), 0};
    return {st.st_uid, st.st_mode & 07777};
}

// Root saves the cache of an installation a player owns (an elevated run,
// through its held folders). What a save makes there, its record and its
// temporary file, is the player's from the instant it exists (a killed
// save leaves nothing of root's), so the player's own next run removes it
// as its own, and so does root's. No link the player plants at the cache,
// at the record's name or on the way is followed, and a record another user
// plants in an installation others may write names nothing that is
// removed.
TEST(PatchCacheFile, AnElevatedRunsSaveIsTheInstallationOwnersAndFollowsNoLink)
{
    constexpr uid_t kPlayer = 65534;
    constexpr uid_t kOther = 65533;
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const fs::path app = dir.Path() / "app";
    fs::create_directories(app);
    ASSERT_EQ(::chown(app.c_str(), kPlayer, kPlayer), 0);
    const fs::path cache = app / "patchcache.bin";
    const fs::path record = app / "patchcache.bin.save-record";
    const fs::path roots = dir.Path() / "roots.txt"; // root's own file, outside
    WriteFile(roots, "root's own");
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const std::string& name : Names(app))
            if (name != "patchcache.bin")
                names.push_back(name);
        return names;
    };
    std::shared_ptr<const HeldFolders> folders = HeldInstallation(app);
    ASSERT_NE(folders, nullptr);
    ASSERT_TRUE(folders->Elevated());

    // Killed before its rename: the record and the file it names are the
    // player's, owner-only.
    ASSERT_NO_FATAL_FAILURE(SaveKilledBeforeRename(cache, folders));
    std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 2u);
    for (const std::string& name : left) {
        EXPECT_EQ(OwnerAndMode(app / name), std::make_pair(kPlayer, mode_t{0600})) << name;
    }
    // The player's own run takes both away.
    EXPECT_TRUE(testsupport::AsUser(kPlayer, [&] {
        PatchCache loader;
        loader.SetFile(Wide(cache));
        loader.SetFolders(HeldInstallation(app));
        loader.Load();
        return true;
    }));
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    // And root's next run too.
    ASSERT_NO_FATAL_FAILURE(SaveKilledBeforeRename(cache, folders));
    PatchCache saver;
    saver.SetFile(Wide(cache));
    saver.SetFolders(folders);
    saver.GetRecords() = TwoRecords();
    ASSERT_EQ(saver.Save(), S_OK);
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    EXPECT_EQ(OwnerAndMode(cache).first, kPlayer);

    // Links the player plants: at the record's name (a save goes on
    // unrecorded), and at the cache itself (not read through; replaced).
    ASSERT_TRUE(testsupport::AsUser(kPlayer, [&] { return ::symlink(roots.c_str(), record.c_str()) == 0; }));
    ASSERT_EQ(saver.Save(), S_OK);
    EXPECT_EQ(ReadFile(roots), "root's own");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(record)));
    fs::remove(record);
    ASSERT_TRUE(testsupport::AsUser(kPlayer,
        [&] { return ::unlink(cache.c_str()) == 0 && ::symlink(roots.c_str(), cache.c_str()) == 0; }));
    PatchCache loader;
    loader.SetFile(Wide(cache));
    loader.SetFolders(folders);
    loader.Load();
    EXPECT_EQ(loader.GetRecords(), PatchCache::Records()) << "read through a link";
    ASSERT_EQ(saver.Save(), S_OK);
    EXPECT_EQ(ReadFile(roots), "root's own");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(cache)));

    // An installation others may write: no patch run holds it (its root is
    // refused), and a cache there, reached by its path, takes another
    // user's record, naming a file of theirs of the temporary form by its
    // true identity, for no record of its own.
    ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
    EXPECT_EQ(HeldInstallation(app), nullptr) << "a root others may write is held";
    folders = nullptr;
    ASSERT_TRUE(testsupport::AsUser(kOther, [&] {
        const fs::path theirs = app / "patchcache.bin.Zz9Zz9";
        WriteFile(theirs, "theirs");
        struct statx sx { };
        if (::statx(AT_FDCWD, theirs.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0)
            return false;
        const bool birth = (sx.stx_mask & STATX_BTIME) != 0;
        WriteFile(record,
            "Eldavorn patch cache save 1\npatchcache.bin.Zz9Zz9\n" +
                std::to_string(makedev(sx.stx_dev_major, sx.stx_dev_minor)) + " " +
                std::to_string(sx.stx_ino) + " " + std::to_string(birth ? sx.stx_btime.tv_sec : 0) + " " +
                std::to_string(birth ? sx.stx_btime.tv_nsec : 0) + "\n");
        return ::chmod(record.c_str(), 0600) == 0;
    }));
    loader.SetFolders(folders);
    loader.Load();
    saver.SetFolders(folders);
    ASSERT_EQ(saver.Save(), S_OK);
    EXPECT_EQ(ReadFile(app / "patchcache.bin.Zz9Zz9"), "theirs");
    EXPECT_EQ(OwnerAndMode(record).first, kOther) << "left as it was";
}

// Two patch clients on one installation: one saves the cache again and
// again while the other loads it again and again (a Load removes the
// temporary file of a save that never finished). A save at work is never
// taken for such a file: every save succeeds, and the cache at its name
// always reads whole. Bounded; KVXFETTLE_CACHE_RACE_SAVES sets the count.
TEST(PatchCacheFile, AClientLoadingWhileAnotherSavesNeverRemovesTheSaveAtWork)
{
    const char* countText = std::getenv("KVXFETTLE_CACHE_RACE_SAVES");
    const int saves = countText ? std::atoi(countText) : 1000;
    TempDir dir;
    const CoreWString file = Wide(dir.Path() / "patchcache.bin");
    {
        PatchCache first;
        first.SetFile(file);
        first.GetRecords() = TwoRecords();
        ASSERT_EQ(first.Save(), S_OK);
    }
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t loader = ::fork();
    ASSERT_GE(loader, 0);
    if (loader == 0) {
        ::close(done[1]);
        ::fcntl(done[0], F_SETFL, O_NONBLOCK);
        int damaged = 0;
        char c = 0;
        while (::read(done[0], &c, 1) < 0) {
            PatchCache other;
            other.SetFile(file);
            other.Load();
            damaged += other.GetRecords() != TwoRecords() ? 1 : 0;
        }
        ::_exit(damaged == 0 ? 0 : 1);
    }
    ::close(done[0]);
    int failed = 0;
    HRESULT firstFailure = S_OK;
    for (int i = 0; i < saves; ++i) {
        PatchCache cache;
        cache.SetFile(file);
        cache.GetRecords() = TwoRecords();
        if (const HRESULT hr = cache.Save(); hr != S_OK) {
            firstFailure = failed++ == 0 ? hr : firstFailure;
        }
    }
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(loader, &status, 0), loader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other client read a broken cache";
    EXPECT_EQ(failed, 0) << failed << " of " << saves
                         << " saves failed while another client loaded, the first with 0x" << std::hex
                         << static_cast<uint32_t>(firstFailure);
}

// What stands at the cache's own name is not always a file a save made: a
// FIFO there (nothing ever writes to it) must not stall a client's Load, nor
// a stray FIFO or link at a temporary name of a save.
TEST(PatchCacheFile, LoadNeverWaitsOnAFifoAtTheCacheOrItsTemporaryNames)
{
    for (const char* name : {"patchcache.bin", "patchcache.bin.Ab12Cd"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        ASSERT_EQ(::mkfifo((dir.Path() / name).c_str(), 0644), 0);
        EXPECT_TRUE(InAChildWithinFiveSeconds([&] {
            PatchCache cache;
            cache.SetFile(Wide(dir.Path() / "patchcache.bin"));
            cache.Load();
            return true;
        })) << "Load waited past 5 s";
    }
}

} // namespace

namespace {

// What a plant (or the player) may leave at the save record's name: a link
// to another file, a second name of one, a FIFO, a folder. None is read as a
// record or written; every save still succeeds (unrecorded), without
// waiting, and the file a link or a second name leads to keeps its bytes.
TEST(PatchCacheFile, WhatStandsAtTheSaveRecordsNameIsNeitherWrittenNorWaitedOn)
{
    for (const char* plant : {"link", "hard link", "fifo", "folder", "another user's file"}) {
        SCOPED_TRACE(plant);
        TempDir dir;
        const fs::path record = dir.Path() / "patchcache.bin.save-record";
        const fs::path other = dir.Path() / "players.txt";
        WriteFile(other, "Eldavorn patch cache save 1\n");
        if (std::string(plant) == "link")
            fs::create_symlink(other, record);
        else if (std::string(plant) == "hard link")
            fs::create_hard_link(other, record);
        else if (std::string(plant) == "fifo")
            ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
        else if (std::string(plant) == "folder")
            fs::create_directories(record);
        else if (::geteuid() != 0)
            continue; // only root gives a file away
        else
            ASSERT_EQ(::rename(other.c_str(), record.c_str()) == 0 &&
                    ::chown(record.c_str(), 65534, 65534) == 0 && ::chmod(record.c_str(), 0666) == 0,
                true);
        if (std::string(plant) == "another user's file")
            fs::copy_file(record, other); // what the record's name must go on holding
        EXPECT_TRUE(InAChildWithinFiveSeconds([&] {
            PatchCache cache;
            cache.SetFile(Wide(dir.Path() / "patchcache.bin"));
            cache.GetRecords() = TwoRecords();
            const bool saved = cache.Save() == S_OK;
            PatchCache loader;
            loader.SetFile(Wide(dir.Path() / "patchcache.bin"));
            loader.Load();
            return saved && loader.GetRecords() == TwoRecords();
        })) << "a save failed or waited past 5 s";
        EXPECT_EQ(ReadFile(other), "Eldavorn patch cache save 1\n");
        EXPECT_TRUE(fs::exists(fs::symlink_status(record))) << "left as it was";
        if (std::string(plant) == "another user's file") {
            struct stat st { };
            EXPECT_EQ(ReadFile(record), "Eldavorn patch cache save 1\n");
            EXPECT_TRUE(::stat(record.c_str(), &st) == 0 && st.st_uid == 65534);
        }
    }
}

// A record damaged anywhere (seeded mutations, cuts and random bytes of a
// killed save's record) never removes a file it does not name as the very
// file the save made: the player's files beside the cache, and a file of
// the temporary form that took the leftover's name, always stay.
// FETTLE_RECORD_MUTATIONS sets the count.
TEST(PatchCacheFile, ADamagedSaveRecordRemovesNothingElse)
{
    const char* countText = std::getenv("FETTLE_RECORD_MUTATIONS");
    const int mutations = countText ? std::atoi(countText) : 200;
    std::mt19937 random(94);
    TempDir dir;
    const fs::path cache = dir.Path() / "patchcache.bin";
    const fs::path record = dir.Path() / "patchcache.bin.save-record";
    ASSERT_NO_FATAL_FAILURE(SaveKilledBeforeRename(cache));
    const std::string intact = ReadFile(record);
    std::string leftover;
    for (const std::string& name : Names(dir.Path()))
        if (name != "patchcache.bin.save-record")
            leftover = name;
    ASSERT_FALSE(leftover.empty());
    for (const char* name : {"patchcache.bin.backup", "patchcache.bin.zzzzzz", "players.txt"})
        WriteFile(dir.Path() / name, "the player's");
    for (int i = 0; i < mutations; ++i) {
        std::string damaged = intact;
        switch (random() % 3) {
        case 0: damaged[random() % damaged.size()] ^= static_cast<char>(1 + random() % 255); break;
        case 1: damaged.resize(random() % damaged.size()); break;
        default:
            for (char& c : damaged)
                c = static_cast<char>(random());
            break;
        }
        if (damaged == intact)
            continue;
        WriteFile(record, damaged);
        ::chmod(record.c_str(), 0600);
        PatchCache loader;
        loader.SetFile(Wide(cache));
        loader.Load();
        for (const char* name : {"patchcache.bin.backup", "patchcache.bin.zzzzzz", "players.txt"})
            ASSERT_EQ(ReadFile(dir.Path() / name), "the player's") << "mutation " << i;
        // The leftover goes only with a record that still names it.
        if (!fs::exists(dir.Path() / leftover)) {
            EXPECT_NE(damaged.find(leftover), std::string::npos) << "mutation " << i;
            break;
        }
        if (fs::exists(record))
            fs::remove(record);
    }
}

} // namespace

namespace {

PatchCache::Records NewRecords()
{
    PatchCache::Records records = TwoRecords();
    records[CoreWString(u"/c")] = {CoreString("EF"), 5, 6, 7};
    return records;
}

enum class Traced {
    kKilled,
    kEnded,
    kUntraceable
};

// What a tracer does at a stop of the child at a system call.
enum class AtStop {
    kGoOn,
    kKill, // SIGKILL, there and then
    kRefuse, // (on the way in) the call is not made and fails with the error given
};

// A system call the traced child stops at: on its way in (number and
// arguments) or out.
struct SystemCall {
    bool entry = false;
    uint64_t nr = 0;
    uint64_t args[6] = {};
};

// A seccomp filter that stops the calls numbered `calls` for the tracer and
// lets every other call through unseen.
std::vector<sock_filter> TraceOnly(const std::vector<int>& calls)
{
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    for (const int call : calls) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return filter;
}

// Runs body in a child process traced from its start and asks `at` at every
// stop at a system call what to do; a refused call fails with refusal()'s
// error (EIO without one). Without `only` the child stops at every call on
// its way in and out; with it (x86-64) only on the way in to the calls
// `only` names, which a seccomp filter picks, so a tracer that cares for a
// few calls does not stop at every other. kKilled when `at` killed it,
// kEnded when the body ended (or died) otherwise.
Traced TraceChild(const std::function<void()>& body,
    const std::function<AtStop(pid_t, const SystemCall&)>& at, const std::function<int()>& refusal = nullptr,
    const std::vector<int>& only = {})
{
#if !defined(__x86_64__)
    if (!only.empty())
        return Traced::kUntraceable;
#endif
    std::vector<sock_filter> filter = TraceOnly(only);
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    int ready[2];
    if (::pipe(ready) != 0)
        return Traced::kUntraceable;
    const pid_t child = ::fork();
    if (child < 0)
        return Traced::kUntraceable;
    if (child == 0) {
        ::close(ready[0]);
        const char traced = ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? '1' : '0';
        (void)!::write(ready[1], &traced, 1);
        // The filter after the last word to the parent (a call it picks
        // fails until the tracer asks for its stops); without one the
        // parent sees the child end before its first stop.
        if (traced != '1' ||
            (!only.empty() &&
                (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                    ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)))
            ::_exit(3);
        ::raise(SIGSTOP);
        body();
        ::_exit(0);
    }
    ::close(ready[1]);
    char traced = '0';
    (void)!::read(ready[0], &traced, 1);
    ::close(ready[0]);
    int status = 0;
    if (traced != '1') {
        ::waitpid(child, &status, 0);
        return Traced::kUntraceable;
    }
    const long options = PTRACE_O_EXITKILL | (only.empty() ? PTRACE_O_TRACESYSGOOD : PTRACE_O_TRACESECCOMP);
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return Traced::kUntraceable;
    }
    const auto error = [&] { return -static_cast<long>(refusal ? refusal() : EIO); };
    int signal = 0;
    bool refused = false; // the call on its way out was refused on its way in
    for (;;) {
        if (::ptrace(only.empty() ? PTRACE_SYSCALL : PTRACE_CONT, child, nullptr, signal) != 0)
            break;
        signal = 0;
        if (::waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status))
            return Traced::kEnded;
        const bool seccomp = status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8));
        if (WSTOPSIG(status) == (SIGTRAP | 0x80) || seccomp) {
            __ptrace_syscall_info info{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0)
                break;
            SystemCall call;
            call.entry = info.op != PTRACE_SYSCALL_INFO_EXIT;
            call.nr = seccomp ? info.seccomp.nr : info.entry.nr;
            for (int i = 0; i < 6; ++i)
                call.args[i] = seccomp ? info.seccomp.args[i] : info.entry.args[i];
#if defined(__x86_64__)
            if (refused && !call.entry)
                (void)::ptrace(PTRACE_POKEUSER, child, offsetof(struct user_regs_struct, rax), error());
#endif
            refused = false;
            const AtStop what = at(child, call);
            if (what == AtStop::kKill) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                return Traced::kKilled;
            }
#if defined(__x86_64__)
            // The call number -1 skips the call; its result is set on the
            // way out (at a seccomp stop, at once).
            if (what == AtStop::kRefuse && call.entry) {
                refused =
                    ::ptrace(PTRACE_POKEUSER, child, offsetof(struct user_regs_struct, orig_rax), -1L) == 0;
                if (refused && seccomp)
                    (void)::ptrace(PTRACE_POKEUSER, child, offsetof(struct user_regs_struct, rax), error());
            }
#endif
        } else if (WSTOPSIG(status) != SIGSTOP && WSTOPSIG(status) != SIGTRAP) {
            signal = WSTOPSIG(status); // delivered as it came
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return Traced::kEnded;
}

// Kills the child (SIGKILL) at its n-th stop at a system call, on the way
// in or out: every point between two system calls of the body is reached by
// some n. kEnded when the body ended before that.
Traced KilledAtSystemCall(int n, const std::function<void()>& body)
{
    int stops = 0;
    return TraceChild(
        body, [&](pid_t, const SystemCall&) { return ++stops == n ? AtStop::kKill : AtStop::kGoOn; });
}

HRESULT NoUnnamedFiles(FettleFailpoint point)
{
    return point == FettleFailpoint::kCacheUnnamedFile ? E_FAIL : S_OK;
}

// A save killed between any two of its system calls, with the player's
// files beside the cache: the cache reads old or new, the player's files
// stay, and the next Load leaves nothing of the killed save for good (a
// kill between the record's making and its first write left an empty
// record, which is no record of ours: every later save went unrecorded);
// after all of them a save killed before its rename is still told for ours
// and its leftover removed. Where
// the file system makes no unnamed files (exFAT, vfat) a save names its
// files as it makes them: a kill right after the record's or the
// temporary file's making leaves a file for good (the safe side), at those
// few points only.
TEST(PatchCacheFile, ASaveKilledAtEverySystemCallLosesNothingAndLeavesNothingForGood)
{
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "a file system without unnamed files" : "unnamed files");
        // On a tmpfs where there is one, whose syncs cost nothing.
        const testsupport::ScratchFolder dir(
            "eld-patch", testsupport::OtherFileSystem().value_or(fs::temp_directory_path()));
        const fs::path cache = dir.Path() / "patchcache.bin";
        {
            PatchCache first;
            first.SetFile(Wide(cache));
            first.GetRecords() = TwoRecords();
            ASSERT_EQ(first.Save(), S_OK);
        }
        for (const char* name : {"patchcache.bin.backup", "patchcache.bin.Ab12Cd", "players.txt"})
            WriteFile(dir.Path() / name, "the player's");
        const std::vector<std::string> kept = Names(dir.Path());
        int killed = 0;
        std::vector<int> strays;
        for (int n = 1; n < 5000; ++n) {
            const Traced traced = KilledAtSystemCall(n, [&] {
                if (named)
                    SetFettleFailpointHook(NoUnnamedFiles);
                PatchCache saver;
                saver.SetFile(Wide(cache));
                saver.GetRecords() = NewRecords();
                (void)saver.Save();
            });
            if (traced == Traced::kUntraceable)
                GTEST_SKIP() << "no tracing of a child here";
            if (traced == Traced::kEnded)
                break;
            ++killed;
            SCOPED_TRACE("killed at system call stop " + std::to_string(n));
            PatchCache loader;
            loader.SetFile(Wide(cache));
            loader.Load();
            ASSERT_TRUE(loader.GetRecords() == TwoRecords() || loader.GetRecords() == NewRecords());
            for (const char* name : {"patchcache.bin.backup", "patchcache.bin.Ab12Cd", "players.txt"})
                ASSERT_EQ(ReadFile(dir.Path() / name), "the player's") << name;
            const auto tidy = [&] {
                for (const std::string& name : Names(dir.Path()))
                    if (!std::binary_search(kept.begin(), kept.end(), name))
                        fs::remove_all(dir.Path() / name);
            };
            if (Names(dir.Path()) != kept) {
                strays.push_back(n);
                tidy();
            }
        }
        EXPECT_GT(killed, 10);
        // The record still works after all those kills.
        ASSERT_NO_FATAL_FAILURE(SaveKilledBeforeRename(cache));
        PatchCache loader;
        loader.SetFile(Wide(cache));
        loader.Load();
        EXPECT_EQ(Names(dir.Path()), kept) << "a killed save's leftover stayed: the record no longer works";
        // The points where a kill may leave something: with unnamed files
        // none; else the stops from the making of the record to its first
        // write, and from the making of the temporary file to its
        // recording (about six stops each).
        const size_t allowed = named ? 16 : 0;
        EXPECT_LE(strays.size(), allowed)
            << "of " << killed << " kill points, the first at stop " << (strays.empty() ? 0 : strays.front());
    }
}

} // namespace

namespace {

// Two patch clients on one installation, each saving and loading the cache
// again and again at the same moment: every save succeeds, every load reads
// one whole cache, the player's files beside it stay, and nothing of the
// saves is left at the end. Bounded; FETTLE_CACHE_TWO_CLIENTS_SAVES sets
// the count of each.
TEST(PatchCacheFile, TwoClientsSavingAndLoadingAtOnceLoseNothingAndLeaveNothing)
{
    const char* countText = std::getenv("FETTLE_CACHE_TWO_CLIENTS_SAVES");
    const int saves = countText ? std::atoi(countText) : 400;
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "a file system without unnamed files" : "unnamed files");
        const testsupport::ScratchFolder dir(
            "eld-patch", testsupport::OtherFileSystem().value_or(fs::temp_directory_path()));
        const fs::path cache = dir.Path() / "patchcache.bin";
        for (const char* name : {"patchcache.bin.backup", "patchcache.bin.Ab12Cd", "players.txt"})
            WriteFile(dir.Path() / name, "the player's");
        {
            PatchCache first;
            first.SetFile(Wide(cache));
            first.GetRecords() = TwoRecords();
            ASSERT_EQ(first.Save(), S_OK);
        }
        const std::vector<std::string> kept = Names(dir.Path());
        pid_t clients[2];
        for (int which = 0; which < 2; ++which) {
            clients[which] = ::fork();
            ASSERT_GE(clients[which], 0);
            if (clients[which] == 0) {
                if (named)
                    SetFettleFailpointHook(NoUnnamedFiles);
                int wrong = 0;
                for (int i = 0; i < saves; ++i) {
                    PatchCache client;
                    client.SetFile(Wide(cache));
                    client.GetRecords() = which == 0 ? TwoRecords() : NewRecords();
                    wrong += client.Save() == S_OK ? 0 : 1;
                    client.Load();
                    wrong +=
                        client.GetRecords() == TwoRecords() || client.GetRecords() == NewRecords() ? 0 : 1;
                }
                ::_exit(wrong == 0 ? 0 : 1);
            }
        }
        for (const pid_t client : clients) {
            int status = 0;
            ASSERT_EQ(::waitpid(client, &status, 0), client);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "a save failed or a load read no cache";
        }
        EXPECT_EQ(Names(dir.Path()), kept);
        for (const char* name : {"patchcache.bin.backup", "patchcache.bin.Ab12Cd", "players.txt"})
            EXPECT_EQ(ReadFile(dir.Path() / name), "the player's") << name;
    }
}

} // namespace

namespace {

// A cache folder for the tables below, on a tmpfs where there is one (whose
// syncs cost nothing): the run's own (root or the user saving there), or,
// elevated, a player's installation that root saves through its held
// folders. The player's files lie beside the cache and the cache holds
// TwoRecords.
struct CacheFolderRow {
    static constexpr uid_t kPlayer = 65534;
    bool elevated = false;
    bool named = false; // a file system without unnamed files
    std::unique_ptr<testsupport::ScratchFolder> dir;
    fs::path app;
    fs::path cache;
    fs::path roots; // root's own file, outside
    std::shared_ptr<const HeldFolders> folders;
    std::vector<std::string> kept;

    bool Make()
    {
        dir = std::make_unique<testsupport::ScratchFolder>(
            "eld-patch", testsupport::OtherFileSystem().value_or(fs::temp_directory_path()));
        ::chmod(dir->Path().c_str(), 0755);
        app = dir->Path() / "app";
        cache = app / "patchcache.bin";
        roots = dir->Path() / "roots.txt";
        WriteFile(roots, "root's own");
        fs::create_directories(app);
        for (const char* name : {"patchcache.bin.backup", "patchcache.bin.Ab12Cd", "players.txt"})
            WriteFile(app / name, "the player's");
        if (elevated) {
            for (const std::string& name : Names(app))
                if (::chown((app / name).c_str(), kPlayer, kPlayer) != 0)
                    return false;
            if (::chown(app.c_str(), kPlayer, kPlayer) != 0)
                return false;
            folders = HeldInstallation(app);
            if (!folders || !folders->Elevated())
                return false;
        }
        kept = Names(app);
        kept.push_back("patchcache.bin");
        std::sort(kept.begin(), kept.end());
        return Reset();
    }
    // The cache back to TwoRecords, saved as the row saves.
    bool Reset() const
    {
        PatchCache first;
        first.SetFile(Wide(cache));
        first.SetFolders(folders);
        first.GetRecords() = TwoRecords();
        return first.Save() == S_OK;
    }
    PatchCache Loaded() const
    {
        PatchCache loader;
        loader.SetFile(Wide(cache));
        loader.SetFolders(folders);
        loader.Load();
        return loader;
    }
    // A save of NewRecords, as the row saves, in a child process.
    std::function<void()> Save(HRESULT* result) const
    {
        return [this, result] {
            if (named)
                SetFettleFailpointHook(NoUnnamedFiles);
            PatchCache saver;
            saver.SetFile(Wide(cache));
            saver.SetFolders(folders);
            saver.GetRecords() = NewRecords();
            *result = saver.Save();
        };
    }
    // What stands in the folder that is not the player's (elevated: every
    // entry must be), by name.
    std::vector<std::string> NotThePlayers() const
    {
        std::vector<std::string> names;
        for (const std::string& name : Names(app))
            if (elevated && OwnerAndMode(app / name).first != kPlayer)
                names.push_back(name);
        return names;
    }
    // Removes what is not kept, naming it.
    std::string Tidy() const
    {
        std::string strays;
        for (const std::string& name : Names(app))
            if (!std::binary_search(kept.begin(), kept.end(), name)) {
                strays += " " + name;
                fs::remove_all(app / name);
            }
        return strays;
    }
};

std::vector<CacheFolderRow> CacheFolderRows()
{
    std::vector<CacheFolderRow> rows;
    for (const bool elevated : {false, true})
        for (const bool named : {false, true})
            if (!elevated || ::geteuid() == 0) {
                rows.emplace_back();
                rows.back().elevated = elevated;
                rows.back().named = named;
            }
    return rows;
}

std::string RowName(const CacheFolderRow& row)
{
    return std::string(row.elevated ? "root on a player's installation" : "the run's own folder") +
        (row.named ? ", a file system without unnamed files" : ", unnamed files");
}

// A word of shared memory for a traced child's result.
HRESULT* SharedResult()
{
    void* at = ::mmap(nullptr, sizeof(HRESULT), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? nullptr : static_cast<HRESULT*>(at);
}

constexpr HRESULT kNoResult = static_cast<HRESULT>(0x7FFFFFFF);

#if defined(__x86_64__)
// The calls of a save that reach the disk, each refused in turn below, and
// the error each is refused with.
int RefusalOf(uint64_t call)
{
    switch (call) {
    case SYS_openat:
    case SYS_openat2:
    case SYS_linkat: return EACCES; // also where an elevated run makes its files as the owner
    case SYS_write:
    case SYS_pwrite64:
    case SYS_ftruncate: return ENOSPC;
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_rename:
    case SYS_unlinkat:
    case SYS_unlink:
    case SYS_fchown:
    case SYS_flock:
    case SYS_close: return EIO;
    default: return 0;
    }
}

bool IsRemoval(uint64_t call)
{
    return call == SYS_unlinkat || call == SYS_unlink;
}

// Those calls, which the tables below trace: a kill anywhere between two of
// them leaves the disk as a kill right before the second does.
const std::vector<int>& DiskCalls()
{
    static const std::vector<int> calls{SYS_openat, SYS_openat2, SYS_linkat, SYS_write, SYS_pwrite64,
        SYS_ftruncate, SYS_fsync, SYS_fdatasync, SYS_renameat, SYS_renameat2, SYS_rename, SYS_unlinkat,
        SYS_unlink, SYS_fchown, SYS_flock, SYS_close};
    return calls;
}

// Refuses the n-th call on the disk of a traced child (RefusalOf) and, with
// `removals`, every removal after it (EIO).
struct Refusal {
    int n = 0;
    bool removals = false;
    int calls = 0; // seen so far
    uint64_t what = 0; // the n-th
    bool removal = false; // the call refused now is a later removal

    Traced Run(const std::function<void()>& body)
    {
        return TraceChild(
            body,
            [this](pid_t, const SystemCall& call) {
                if (++calls == n)
                    what = call.nr;
                else if (calls < n || !removals || !IsRemoval(call.nr))
                    return AtStop::kGoOn;
                removal = calls > n;
                return AtStop::kRefuse;
            },
            [this] { return removal ? EIO : RefusalOf(what); }, DiskCalls());
    }
    // Whether the body made an n-th call at all.
    bool Reached() const { return calls >= n; }
};
#endif

// A save with one call on the disk refused (a write or truncation with
// ENOSPC, a sync, link, rename, removal, lock, change of owner or close with
// EIO, an open or link with EACCES), each of them in turn, and every removal
// after it (a disk gone read-only, say), in the run's own folder and as root
// on a player's installation, with unnamed files and without: the cache
// reads old or new, and new whenever the save said it succeeded; the
// player's files stay; nothing of root's is left in the player's
// installation; and after the next Load nothing of the save is left (a file
// the save could not remove again stays recorded for that Load).
TEST(PatchCacheFile, ASaveWithARefusedCallReportsWhatItStoredAndLeavesNothing)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the calls are refused through x86-64 registers";
#else
    HRESULT* result = SharedResult();
    ASSERT_NE(result, nullptr);
    for (CacheFolderRow& row : CacheFolderRows()) {
        SCOPED_TRACE(RowName(row));
        ASSERT_TRUE(row.Make());
        for (const bool removals : {false, true}) {
            SCOPED_TRACE(removals ? "and every removal after it" : "that call alone");
            int refused = 0;
            for (int n = 1; n < 1000; ++n) {
                SCOPED_TRACE("the disk call refused: " + std::to_string(n));
                Refusal refusal{n, removals};
                *result = kNoResult;
                if (refusal.Run(row.Save(result)) == Traced::kUntraceable)
                    GTEST_SKIP() << "no tracing of a child here";
                if (!refusal.Reached())
                    break;
                const uint64_t what = refusal.what;
                ++refused;
                SCOPED_TRACE("system call " + std::to_string(what));
                const PatchCache loaded = row.Loaded();
                if (*result == S_OK) {
                    EXPECT_EQ(loaded.GetRecords(), NewRecords()) << "success reported, the old cache kept";
                } else {
                    EXPECT_TRUE(loaded.GetRecords() == TwoRecords() || loaded.GetRecords() == NewRecords());
                }
                EXPECT_NE(*result, kNoResult) << "the save never ended";
                for (const char* name : {"patchcache.bin.backup", "patchcache.bin.Ab12Cd", "players.txt"})
                    EXPECT_EQ(ReadFile(row.app / name), "the player's") << name;
                EXPECT_EQ(row.NotThePlayers(), std::vector<std::string>()) << "root's in the player's folder";
                const std::string strays = row.Tidy();
                // Where names are made before they are recorded, a name
                // whose recording is refused and which cannot be removed
                // again stays, as a kill there leaves it.
                if (!(row.named && removals && (what == SYS_pwrite64 || what == SYS_ftruncate))) {
                    EXPECT_EQ(strays, "") << "left by the save";
                }
                ASSERT_TRUE(row.Reset());
            }
            EXPECT_GT(refused, 10);
        }
    }
    ::munmap(result, sizeof(HRESULT));
#endif
}

// A Load that finds what a killed save left (its record and the file it
// names) with one call on the disk refused, each in turn, and every removal
// after it: it reads the cache, and what it could not remove stays recorded,
// so that the next Load removes it (the record went with the file left
// unrecorded for good).
TEST(PatchCacheFile, ALoadWithARefusedCallLeavesWhatItCouldNotRemoveRecorded)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the calls are refused through x86-64 registers";
#else
    for (CacheFolderRow& row : CacheFolderRows()) {
        if (row.named)
            continue; // what a killed save leaves is the same
        SCOPED_TRACE(RowName(row));
        ASSERT_TRUE(row.Make());
        for (const bool removals : {false, true}) {
            SCOPED_TRACE(removals ? "and every removal after it" : "that call alone");
            int refused = 0;
            for (int n = 1; n < 1000; ++n) {
                SCOPED_TRACE("the disk call refused: " + std::to_string(n));
                ASSERT_NO_FATAL_FAILURE(SaveKilledBeforeRename(row.cache, row.folders));
                ASSERT_EQ(Names(row.app).size(), row.kept.size() + 2);
                Refusal refusal{n, removals};
                if (refusal.Run([&] { (void)row.Loaded(); }) == Traced::kUntraceable)
                    GTEST_SKIP() << "no tracing of a child here";
                if (!refusal.Reached())
                    break;
                const uint64_t what = refusal.what;
                ++refused;
                SCOPED_TRACE("system call " + std::to_string(what));
                EXPECT_EQ(row.NotThePlayers(), std::vector<std::string>()) << "root's in the player's folder";
                EXPECT_EQ(row.Loaded().GetRecords(), TwoRecords());
                for (const char* name : {"patchcache.bin.backup", "patchcache.bin.Ab12Cd", "players.txt"})
                    EXPECT_EQ(ReadFile(row.app / name), "the player's") << name;
                EXPECT_EQ(row.Tidy(), "") << "left for good";
            }
            EXPECT_GE(refused, 4);
        }
    }
#endif
}

} // namespace

namespace {

// A save killed before each of its calls on the disk (the same as a kill
// anywhere since the call before) as root on a player's installation
// (ASaveKilledAtEverySystemCall... has the run's own folder): besides what
// that test checks, nothing in the player's folder is ever root's, and the
// player's own next run removes what the killed save left as well as
// root's.
TEST(PatchCacheFile, AnElevatedSaveKilledBeforeEachCallOnTheDiskLeavesNothingOfRoots)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the calls are picked by their x86-64 numbers";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    for (CacheFolderRow& row : CacheFolderRows()) {
        if (!row.elevated)
            continue;
        SCOPED_TRACE(RowName(row));
        ASSERT_TRUE(row.Make());
        int killed = 0;
        std::vector<int> strays;
        HRESULT ignored = S_OK;
        for (int n = 1; n < 1000; ++n) {
            int stops = 0;
            const Traced traced = TraceChild(
                row.Save(&ignored),
                [&](pid_t, const SystemCall&) { return ++stops == n ? AtStop::kKill : AtStop::kGoOn; },
                nullptr, DiskCalls());
            if (traced == Traced::kUntraceable)
                GTEST_SKIP() << "no tracing of a child here";
            if (traced == Traced::kEnded)
                break;
            ++killed;
            SCOPED_TRACE("killed before the disk call " + std::to_string(n));
            ASSERT_EQ(row.NotThePlayers(), std::vector<std::string>()) << "root's in the player's folder";
            // Every other time the player's own run comes next.
            if (killed % 2 == 0) {
                const PatchCache loaded = row.Loaded();
                ASSERT_TRUE(loaded.GetRecords() == TwoRecords() || loaded.GetRecords() == NewRecords());
            } else {
                ASSERT_TRUE(testsupport::AsUser(CacheFolderRow::kPlayer, [&] {
                    PatchCache loader;
                    loader.SetFile(Wide(row.cache));
                    loader.SetFolders(HeldInstallation(row.app));
                    loader.Load();
                    return loader.GetRecords() == TwoRecords() || loader.GetRecords() == NewRecords();
                }));
            }
            for (const char* name : {"patchcache.bin.backup", "patchcache.bin.Ab12Cd", "players.txt"})
                ASSERT_EQ(ReadFile(row.app / name), "the player's") << name;
            if (!row.Tidy().empty())
                strays.push_back(n);
        }
        EXPECT_GT(killed, 10);
        // With unnamed files nothing is ever left; without them a file is
        // left by a kill between a name's making and its recording (the
        // record's, the temporary file's: the write right after each).
        EXPECT_LE(strays.size(), row.named ? 2u : 0u)
            << "of " << killed << " kill points, the first before disk call "
            << (strays.empty() ? 0 : strays.front());
    }
#endif
}

#if defined(__x86_64__)
// The name a call about to make one takes in its folder (an openat that
// creates, not an unnamed file; a linkat's new name), read from the traced
// child; empty for any other call.
std::string NameTaken(pid_t child, const SystemCall& call)
{
    uint64_t at = 0;
    if (call.nr == SYS_openat && (call.args[2] & O_CREAT) != 0 && (call.args[2] & O_TMPFILE) != O_TMPFILE)
        at = call.args[1];
    else if (call.nr == SYS_linkat)
        at = call.args[3];
    if (at == 0)
        return std::string();
    char text[256] = {};
    iovec local{text, sizeof text - 1};
    iovec remote{reinterpret_cast<void*>(at), sizeof text - 1};
    if (::process_vm_readv(child, &local, 1, &remote, 1, 0) <= 0)
        return std::string();
    return fs::path(text).filename().string();
}
#endif

// Another user (in a folder others may write) or the player (in the player's
// installation, against root's run) plants a file of theirs, a link to
// root's file or a FIFO at the very name a save is about to take, the
// record's or the temporary file's, at each such making in turn; then the
// save goes on, or is killed right after. The plant keeps what it is and
// holds, the link leads nowhere new, a save that goes on succeeds, the cache
// reads old or new, and nothing else is left.
TEST(PatchCacheFile, APlantAtTheNameASaveTakesIsNeitherWrittenNorRemoved)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the names are read through x86-64 registers";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant as another user";
    HRESULT* result = SharedResult();
    ASSERT_NE(result, nullptr);
    for (CacheFolderRow& row : CacheFolderRows()) {
        SCOPED_TRACE(RowName(row));
        ASSERT_TRUE(row.Make());
        const uid_t planter = row.elevated ? CacheFolderRow::kPlayer : 65533;
        for (const char* plant : {"a file", "a link to root's file", "a fifo"}) {
            for (const bool kill : {false, true}) {
                int planted = 0;
                for (int n = 1; n < 100; ++n) {
                    SCOPED_TRACE(std::string(plant) + (kill ? ", then killed" : "") + " at name making " +
                        std::to_string(n));
                    int makings = 0;
                    std::string name;
                    bool planting = false;
                    *result = kNoResult;
                    const Traced traced = TraceChild(
                        row.Save(result),
                        [&](pid_t child, const SystemCall& call) {
                            if (planting && kill)
                                return AtStop::kKill; // at the next call on the disk
                            planting = false;
                            const std::string taken = NameTaken(child, call);
                            if (taken.empty() || ++makings != n)
                                return AtStop::kGoOn;
                            name = taken;
                            const fs::path at = row.app / name;
                            const std::string kind(plant);
                            if (kind == "a file")
                                WriteFile(at, "theirs");
                            else if (kind == "a fifo")
                                (void)::mkfifo(at.c_str(), 0666);
                            else
                                (void)::symlink(row.roots.c_str(), at.c_str());
                            (void)::lchown(at.c_str(), planter, planter);
                            planting = true;
                            return AtStop::kGoOn;
                        },
                        nullptr, DiskCalls());
                    if (traced == Traced::kUntraceable)
                        GTEST_SKIP() << "no tracing of a child here";
                    if (makings < n)
                        break;
                    ++planted;
                    SCOPED_TRACE("at " + name);
                    const fs::path at = row.app / name;
                    const PatchCache loaded = row.Loaded();
                    if (!kill) {
                        EXPECT_EQ(*result, S_OK);
                        EXPECT_EQ(loaded.GetRecords(), NewRecords());
                    } else {
                        EXPECT_TRUE(
                            loaded.GetRecords() == TwoRecords() || loaded.GetRecords() == NewRecords());
                    }
                    const std::string kind(plant);
                    struct stat st { };
                    ASSERT_EQ(::lstat(at.c_str(), &st), 0) << "the plant was removed";
                    EXPECT_EQ(st.st_uid, planter);
                    if (kind == "a file")
                        EXPECT_EQ(ReadFile(at), "theirs");
                    else if (kind == "a fifo")
                        EXPECT_TRUE(S_ISFIFO(st.st_mode));
                    else
                        EXPECT_TRUE(S_ISLNK(st.st_mode));
                    EXPECT_EQ(ReadFile(row.roots), "root's own");
                    EXPECT_EQ(row.NotThePlayers(), std::vector<std::string>());
                    for (const char* kept : {"patchcache.bin.backup", "patchcache.bin.Ab12Cd", "players.txt"})
                        EXPECT_EQ(ReadFile(row.app / kept), "the player's") << kept;
                    fs::remove(at);
                    EXPECT_EQ(row.Tidy(), "") << "left by the save";
                    ASSERT_TRUE(row.Reset());
                    WriteFile(row.roots, "root's own");
                }
                EXPECT_GE(planted, 2) << "the record's name and the temporary file's";
            }
        }
    }
    ::munmap(result, sizeof(HRESULT));
#endif
}

} // namespace
