// CopyWithBackup and DeleteAndPrune in temporary folders, and crash safety:
// a coretool child killed at each step of CopyWithBackup must leave the old or
// the new file installed, never neither.

#include "TestFolders.h"
#include "TestText.h"
#include "corelib/CopyWithBackup.h"
#include "corelib/FileInfo.h"
#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using corelib_test::Exists;
using corelib_test::kDirNotEmpty;
using corelib_test::ReadFileText;
using corelib_test::TempFolder;
using corelib_test::Wide;
using corelib_test::WriteFileText;

std::string Narrow(const char16_t* text)
{
    return std::string(CoreWString(text).ToNarrow(kCodePageUtf8).View());
}

class RecordingObserver : public ICopyObserver {
public:
    void OnBackup(const char16_t* from, const char16_t* to) override
    {
        calls.push_back("backup " + Narrow(from) + " -> " + Narrow(to));
    }
    void OnCopy(const char16_t* from, const char16_t* to) override
    {
        calls.push_back("copy " + Narrow(from) + " -> " + Narrow(to));
    }
    // Also notes whether the source still stands: the installed file can
    // then still be told apart from where it came from.
    void OnInstalled(const char16_t* path) override
    {
        calls.push_back("installed " + Narrow(path) + (Exists(source) ? " (source there)" : ""));
    }
    std::vector<std::string> calls;
    std::string source;
};

// Source, application and backup folders of one run.
struct Folders {
    std::string source;
    std::string application;
    std::string backup;
};

class CopyWithBackupTest : public testing::Test {
protected:
    Folders InTemp() const { return Folders{temp / "src", temp / "app", temp / "backup"}; }
    static HRESULT Run(const Folders& f, const std::string& name, ICopyObserver* observer = nullptr)
    {
        return CopyWithBackup(Wide(name), Wide(f.source), Wide(f.application), Wide(f.backup), observer);
    }

    TempFolder temp;
};

TEST_F(CopyWithBackupTest, BacksUpTheInstalledFileAndMovesTheSourceIn)
{
    const Folders f = InTemp();
    const std::string name = "sub/dir/f.bin";
    WriteFileText(f.application + "/" + name, "old");
    WriteFileText(f.backup + "/" + name, "stale");
    WriteFileText(f.source + "/" + name, "new");
    struct stat before;
    ASSERT_EQ(stat((f.application + "/" + name).c_str(), &before), 0);

    RecordingObserver observer;
    observer.source = f.source + "/" + name;
    EXPECT_EQ(Run(f, name, &observer), S_OK);

    EXPECT_EQ(ReadFileText(f.application + "/" + name), "new");
    EXPECT_EQ(ReadFileText(f.backup + "/" + name), "old");
    // The backup is the installed file itself (a hard link), not a copy.
    struct stat backup;
    ASSERT_EQ(stat((f.backup + "/" + name).c_str(), &backup), 0);
    EXPECT_EQ(backup.st_ino, before.st_ino);
    // The source and the folders it left empty are gone; its root stays.
    EXPECT_FALSE(Exists(f.source + "/sub"));
    EXPECT_TRUE(Exists(f.source));
    EXPECT_EQ(observer.calls,
        (std::vector<std::string>{
            "backup " + f.application + "/" + name + " -> " + f.backup + "/" + name,
            "copy " + f.source + "/" + name + " -> " + f.application + "/" + name,
            "installed " + f.application + "/" + name,
        }));
}

TEST_F(CopyWithBackupTest, ANewFileNeedsNoBackup)
{
    const Folders f = InTemp();
    WriteFileText(f.source + "/a/new.txt", "new");
    RecordingObserver observer;
    EXPECT_EQ(Run(f, "a/new.txt", &observer), S_OK);
    EXPECT_EQ(ReadFileText(f.application + "/a/new.txt"), "new");
    EXPECT_FALSE(Exists(f.backup + "/a/new.txt"));
    ASSERT_EQ(observer.calls.size(), 2u);
    EXPECT_TRUE(observer.calls[0].starts_with("copy "));
    EXPECT_TRUE(observer.calls[1].starts_with("installed "));
}

TEST_F(CopyWithBackupTest, AMissingSourceRemovesTheFileAndPrunesEmptyFolders)
{
    const Folders f = InTemp();
    WriteFileText(f.application + "/x/y/gone.txt", "old");
    WriteFileText(f.application + "/keep.txt", "keep");
    std::filesystem::create_directories(f.source);
    RecordingObserver observer;
    EXPECT_EQ(Run(f, "x/y/gone.txt", &observer), S_OK);
    EXPECT_EQ(ReadFileText(f.backup + "/x/y/gone.txt"), "old");
    EXPECT_FALSE(Exists(f.application + "/x"));
    EXPECT_EQ(ReadFileText(f.application + "/keep.txt"), "keep");
    ASSERT_EQ(observer.calls.size(), 1u);
    EXPECT_TRUE(observer.calls[0].starts_with("backup "));

    // Nothing installed and nothing to install: only the stale backup goes.
    WriteFileText(f.backup + "/nothing", "stale");
    EXPECT_EQ(Run(f, "nothing"), S_OK);
    EXPECT_FALSE(Exists(f.backup + "/nothing"));
    EXPECT_FALSE(Exists(f.application + "/nothing"));
}

// An installed link is deleted as a link: a link to a folder and a dangling
// one both go, the backup keeps the link, and what it points to stays.
TEST_F(CopyWithBackupTest, AMissingSourceRemovesALinkNeverWhatItPointsTo)
{
    const Folders f = InTemp();
    WriteFileText(temp / "target/inside", "keep");
    std::filesystem::create_directories(f.application + "/sub");
    std::filesystem::create_directories(f.source);
    std::filesystem::create_directory_symlink(temp / "target", f.application + "/sub/folderlink");
    std::filesystem::create_symlink(temp / "nothing", f.application + "/dangling");
    EXPECT_EQ(Run(f, "sub/folderlink"), S_OK);
    EXPECT_FALSE(Exists(f.application + "/sub"));
    EXPECT_EQ(std::filesystem::read_symlink(f.backup + "/sub/folderlink"), temp / "target");
    EXPECT_EQ(ReadFileText(temp / "target/inside"), "keep");
    EXPECT_EQ(Run(f, "dangling"), S_OK);
    EXPECT_FALSE(Exists(f.application + "/dangling"));
    EXPECT_FALSE(Exists(temp / "nothing"));
}

// A link that stays is a failure, never S_OK. The only way to keep a link
// from going is a folder the process may not write to: as root, coretool runs
// as nobody on a tree where only the backup folder is nobody's.
TEST_F(CopyWithBackupTest, AnInstalledLinkThatCannotBeRemovedIsReported)
{
    const Folders f = InTemp();
    WriteFileText(temp / "target/inside", "keep");
    std::filesystem::create_directories(f.application);
    std::filesystem::create_directories(f.source);
    std::filesystem::create_directories(f.backup);
    const std::string link = f.application + "/folderlink";
    std::filesystem::create_directory_symlink(temp / "target", link);
    std::vector<std::string> argv;
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(chmod(temp.Path().c_str(), 0755), 0);
        // Nobody may link to its own link (fs.protected_hardlinks) in its own folder.
        ASSERT_EQ(lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(chown(f.backup.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    } else {
        ASSERT_EQ(chmod(f.application.c_str(), 0555), 0);
    }
    for (const std::string& piece : {std::string(CORETOOL_PATH), std::string("copy-with-backup"),
             std::string("folderlink"), f.source, f.application, f.backup})
        argv.push_back(piece);
    const auto child = testsupport::RunProcess(argv);
    if (!asRoot) {
        ASSERT_EQ(chmod(f.application.c_str(), 0755), 0);
    }
    EXPECT_EQ(child.exitStatus, 1) << child.output;
    EXPECT_EQ(child.output, "0x80070005\n");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFileText(temp / "target/inside"), "keep");
}

// An installed relative link (lib.so -> lib.so.1, as shared libraries are
// installed) is kept as a link in the backup folder and comes back as that
// link on revert; its target is never touched. With the backup, or the
// source, on another file system the link is made anew with the same target.
TEST_F(CopyWithBackupTest, AnInstalledRelativeLinkIsReplacedAndRevertedAsALink)
{
    const auto other = corelib_test::OtherFileSystem();
    std::optional<TempFolder> elsewhere;
    if (other)
        elsewhere.emplace(*other);
    struct Layout {
        const char* what;
        Folders folders;
    };
    std::vector<Layout> layouts{{"one file system", InTemp()}};
    if (elsewhere) {
        layouts.push_back({"backup elsewhere", Folders{temp / "src2", temp / "app2", *elsewhere / "backup"}});
        layouts.push_back({"source elsewhere", Folders{*elsewhere / "src", temp / "app3", temp / "backup3"}});
    }
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        const Folders& f = layout.folders;
        WriteFileText(f.application + "/lib/libQt.so.5.15", "the library");
        std::filesystem::create_symlink("libQt.so.5.15", f.application + "/lib/libQt.so.5");
        WriteFileText(f.source + "/lib/libQt.so.5", "a new library");

        ASSERT_EQ(Run(f, "lib/libQt.so.5"), S_OK);
        EXPECT_EQ(ReadFileText(f.application + "/lib/libQt.so.5"), "a new library");
        EXPECT_FALSE(std::filesystem::is_symlink(f.application + "/lib/libQt.so.5"));
        ASSERT_TRUE(std::filesystem::is_symlink(f.backup + "/lib/libQt.so.5"));
        EXPECT_EQ(std::filesystem::read_symlink(f.backup + "/lib/libQt.so.5"), "libQt.so.5.15");

        // The revert: the backup folder is the source, the old source the backup.
        ASSERT_EQ(CopyWithBackupNoObserver(
                      Wide("lib/libQt.so.5"), Wide(f.source), Wide(f.application), Wide(f.backup)),
            S_OK);
        ASSERT_TRUE(std::filesystem::is_symlink(f.application + "/lib/libQt.so.5"));
        EXPECT_EQ(std::filesystem::read_symlink(f.application + "/lib/libQt.so.5"), "libQt.so.5.15");
        EXPECT_EQ(ReadFileText(f.application + "/lib/libQt.so.5"), "the library");
        EXPECT_EQ(ReadFileText(f.source + "/lib/libQt.so.5"), "a new library");
        EXPECT_FALSE(Exists(f.backup + "/lib/libQt.so.5"));

        // A link as the new version goes in as a link, and back out as one.
        std::filesystem::create_symlink("libQt.so.5.16", f.source + "/lib/libQt.so.6");
        WriteFileText(f.application + "/lib/libQt.so.6", "old six");
        ASSERT_EQ(Run(f, "lib/libQt.so.6"), S_OK);
        EXPECT_EQ(std::filesystem::read_symlink(f.application + "/lib/libQt.so.6"), "libQt.so.5.16");
        EXPECT_EQ(ReadFileText(f.backup + "/lib/libQt.so.6"), "old six");
        EXPECT_FALSE(Exists(f.source + "/lib/libQt.so.6"));
        EXPECT_FALSE(Exists(f.application + "/lib/libQt.so.5.16"));
    }
}

// Whatever stands at the backup name goes in step 1, a dangling link too
// (relative, or to a place outside that must not come into being), so such a
// link never blocks the patch of that name.
TEST_F(CopyWithBackupTest, ADanglingLinkAtTheBackupNameNeverBlocksThePatch)
{
    const Folders f = InTemp();
    for (const std::string& target : {std::string("f.1"), std::string(temp / "nowhere")}) {
        SCOPED_TRACE(target);
        WriteFileText(f.application + "/f", "old " + target);
        WriteFileText(f.source + "/f", "new " + target);
        std::filesystem::create_directories(f.backup);
        std::filesystem::create_symlink(target, f.backup + "/f");
        EXPECT_EQ(Run(f, "f"), S_OK);
        EXPECT_EQ(ReadFileText(f.application + "/f"), "new " + target);
        EXPECT_FALSE(std::filesystem::is_symlink(f.backup + "/f"));
        EXPECT_EQ(ReadFileText(f.backup + "/f"), "old " + target);
        EXPECT_FALSE(Exists(temp / "nowhere"));
        std::filesystem::remove(f.backup + "/f");
    }
}

// A source that cannot be looked at (a link loop on its way, ELOOP) is a
// failure, never a deletion request: the installed file and its backup stay.
TEST_F(CopyWithBackupTest, ASourceThatCannotBeLookedAtIsNoDeletion)
{
    const Folders f = InTemp();
    WriteFileText(f.application + "/loop/f", "installed");
    std::filesystem::create_directories(f.source);
    std::filesystem::create_symlink("loop", f.source + "/loop");
    const HRESULT hr = Run(f, "loop/f");
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(ReadFileText(f.application + "/loop/f"), "installed");
    EXPECT_EQ(ReadFileText(f.backup + "/loop/f"), "installed");
    EXPECT_TRUE(std::filesystem::is_symlink(f.source + "/loop"));
}

TEST_F(CopyWithBackupTest, RevertBringsTheSavedVersionBack)
{
    const Folders f = InTemp();
    WriteFileText(f.application + "/f", "old");
    WriteFileText(f.source + "/f", "new");
    ASSERT_EQ(Run(f, "f"), S_OK);
    // The revert: the backup folder is the source, the old source the backup.
    EXPECT_EQ(CopyWithBackupNoObserver(Wide("f"), Wide(f.source), Wide(f.application), Wide(f.backup)), S_OK);
    EXPECT_EQ(ReadFileText(f.application + "/f"), "old");
    EXPECT_EQ(ReadFileText(f.source + "/f"), "new");
    EXPECT_FALSE(Exists(f.backup + "/f"));
}

TEST_F(CopyWithBackupTest, FailuresReportTheStepAndKeepTheInstalledFile)
{
    const Folders f = InTemp();
    WriteFileText(f.application + "/f", "old");
    WriteFileText(f.source + "/f", "new");

    // Step 1: the stale backup is a folder that is not empty.
    WriteFileText(f.backup + "/f/inside", "x");
    EXPECT_EQ(Run(f, "f"), kDirNotEmpty);
    EXPECT_EQ(ReadFileText(f.application + "/f"), "old");
    EXPECT_EQ(ReadFileText(f.source + "/f"), "new");

    // Step 2: the backup folder is a file, so no backup can be made.
    WriteFileText(temp / "backup-file", "x");
    const Folders blockedBackup{f.source, f.application, temp / "backup-file"};
    EXPECT_TRUE(FAILED(Run(blockedBackup, "f")));
    EXPECT_EQ(ReadFileText(f.application + "/f"), "old");
    EXPECT_EQ(ReadFileText(f.source + "/f"), "new");

    // Step 4: a file stands where the installed file's folder must go.
    WriteFileText(f.application + "/sub", "a file");
    WriteFileText(f.source + "/sub/g", "new");
    EXPECT_TRUE(FAILED(Run(f, "sub/g")));
    EXPECT_EQ(ReadFileText(f.source + "/sub/g"), "new");
    EXPECT_EQ(ReadFileText(f.application + "/sub"), "a file");
}

TEST_F(CopyWithBackupTest, NamesThatLeaveTheFoldersAreRefused)
{
    const Folders f = InTemp();
    WriteFileText(temp / "outside", "precious");
    WriteFileText(f.application + "/f", "old");
    for (const char* name : {"../outside", "/etc/passwd", "a/../../outside", "", "f/", "./f"}) {
        EXPECT_EQ(Run(f, name), E_INVALIDARG) << name;
        EXPECT_EQ(DeleteAndPrune(Wide(name), Wide(f.application)), E_INVALIDARG) << name;
    }
    EXPECT_EQ(ReadFileText(temp / "outside"), "precious");
    EXPECT_EQ(ReadFileText(f.application + "/f"), "old");
}

TEST_F(CopyWithBackupTest, DeleteAndPrune)
{
    const std::string folder = temp / "forward";
    WriteFileText(folder + "/applylast/a/b/file", "x");
    WriteFileText(folder + "/applylast/other", "x");
    EXPECT_EQ(DeleteAndPrune(Wide("applylast\\a\\b\\file"), Wide(folder)), S_OK);
    EXPECT_FALSE(Exists(folder + "/applylast/a"));
    EXPECT_TRUE(Exists(folder + "/applylast/other"));
    EXPECT_EQ(DeleteAndPrune(Wide("applylast/other"), Wide(folder)), S_OK);
    EXPECT_FALSE(Exists(folder + "/applylast"));
    EXPECT_TRUE(Exists(folder));
}

TEST_F(CopyWithBackupTest, AcrossFileSystems)
{
    const auto other = corelib_test::OtherFileSystem();
    if (!other)
        GTEST_SKIP() << "no second file system on this machine";
    TempFolder elsewhere(*other);
    // The source on another file system: copied beside the target, renamed in.
    Folders f{elsewhere / "src", temp / "app", temp / "backup"};
    WriteFileText(f.application + "/d/f", "old");
    WriteFileText(f.source + "/d/f", "new");
    RecordingObserver observer;
    observer.source = f.source + "/d/f";
    EXPECT_EQ(Run(f, "d/f", &observer), S_OK);
    EXPECT_EQ(ReadFileText(f.application + "/d/f"), "new");
    EXPECT_EQ(ReadFileText(f.backup + "/d/f"), "old");
    EXPECT_FALSE(Exists(f.source + "/d"));
    ASSERT_EQ(observer.calls.size(), 3u);
    EXPECT_EQ(observer.calls[2], "installed " + f.application + "/d/f (source there)");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.application + "/d"), {}), 1);

    // The backup on another file system: a copy instead of a link.
    Folders g{temp / "src2", temp / "app", elsewhere / "backup"};
    WriteFileText(g.source + "/d/f", "newer");
    EXPECT_EQ(Run(g, "d/f"), S_OK);
    EXPECT_EQ(ReadFileText(g.application + "/d/f"), "newer");
    EXPECT_EQ(ReadFileText(g.backup + "/d/f"), "new");
}

// A step and how often it must be reached before the child dies there.
struct KillPoint {
    const char* layout; // "same", "source elsewhere", "backup elsewhere"
    const char* step; // coretool's --kill-at argument
    bool installed; // the new file is in place when the child dies
};

class CopyWithBackupKill : public testing::TestWithParam<KillPoint> { };

TEST_P(CopyWithBackupKill, TheInstalledFileIsNeverMissing)
{
    const KillPoint& point = GetParam();
    const std::string layout = point.layout;
    std::optional<TempFolder> elsewhere;
    if (layout != "same") {
        const auto other = corelib_test::OtherFileSystem();
        if (!other)
            GTEST_SKIP() << "no second file system on this machine";
        elsewhere.emplace(*other);
    }
    TempFolder temp;
    Folders f{temp / "src", temp / "app", temp / "backup"};
    if (layout == "source elsewhere")
        f.source = *elsewhere / "src";
    if (layout == "backup elsewhere")
        f.backup = *elsewhere / "backup";
    const std::string name = "bin/game.exe";
    const std::string oldText(100000, 'o');
    const std::string newText(120000, 'n');
    WriteFileText(f.application + "/" + name, oldText);
    WriteFileText(f.backup + "/" + name, "stale");
    WriteFileText(f.source + "/" + name, newText);

    const auto child = testsupport::RunProcess({CORETOOL_PATH, "copy-with-backup", name, f.source,
        f.application, f.backup, "--kill-at", point.step});
    ASSERT_EQ(child.exitStatus, 128 + SIGKILL) << "the kill point was not reached";

    const auto installed = ReadFileText(f.application + "/" + name);
    ASSERT_TRUE(installed.has_value()) << "no file installed after a kill at " << point.step;
    EXPECT_EQ(*installed, point.installed ? newText : oldText);

    if (point.installed) {
        EXPECT_EQ(ReadFileText(f.backup + "/" + name), oldText);
        return;
    }
    // Killed before the new file went in: running again completes the job.
    const auto rerun =
        testsupport::RunProcess({CORETOOL_PATH, "copy-with-backup", name, f.source, f.application, f.backup});
    ASSERT_EQ(rerun.exitStatus, 0) << rerun.output;
    EXPECT_EQ(ReadFileText(f.application + "/" + name), newText);
    EXPECT_EQ(ReadFileText(f.backup + "/" + name), oldText);
    EXPECT_FALSE(Exists(f.source + "/" + name));
}

const KillPoint kKillPoints[] = {
    {"same", "stale-backup-removed", false},
    {"same", "backed-up", false},
    {"same", "installed", true},
    {"same", "source-removed", true},
    {"source elsewhere", "stale-backup-removed", false},
    {"source elsewhere", "backed-up", false},
    {"source elsewhere", "copy-temp-written", false}, // the install copy, before its rename
    {"source elsewhere", "installed", true},
    {"source elsewhere", "source-removed", true},
    {"backup elsewhere", "copy-temp-written", false}, // the backup copy, before its rename
    {"backup elsewhere", "backed-up", false},
    {"backup elsewhere", "installed", true},
};

std::string KillPointName(const testing::TestParamInfo<KillPoint>& info)
{
    std::string name = std::string(info.param.layout) + "_" + info.param.step;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Steps, CopyWithBackupKill, testing::ValuesIn(kKillPoints), KillPointName);

} // namespace
