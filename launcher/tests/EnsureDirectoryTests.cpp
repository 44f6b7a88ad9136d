// The working folders of the current folder: made when missing, never
// through a link, an elevated restart when they cannot be made for a
// permission error (a launcher folder without write permission, with the
// thread's rights lowered to a user's, so it fails for real even as root),
// and the "Missing Directory" box with the launcher's end where elevation is
// not possible or would not help: a regular file or a link in the folder's
// place, put there before or during the call. The patch client's working
// folders are their owner's alone (0700, whatever the umask), and one an
// earlier launcher made for its group to write is narrowed when all it
// holds is the user's, or named to the player when not.

#include "ElevationFake.h"
#include "ScriptedPrompter.h"
#include "SourceScan.h"
#include "TempConfig.h"
#include "TestApplication.h"
#include "UserFileRights.h"
#include "app/Patcher.h"
#include "testsupport/PrivateShm.h"
#include "testsupport/SourceScan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class EnsureDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_config.IsValid());
        m_oldCurrent = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_config.Dir()));
        m_current = QDir::currentPath();
    }
    void TearDown() override { QDir::setCurrent(m_oldCurrent); }

    QString Path(const QString& name) const { return m_current + QLatin1Char('/') + name; }

    TempConfig m_config;
    QString m_oldCurrent;
    QString m_current;
};

TEST_F(EnsureDirectoryTest, FoldersAreMadeOrFound)
{
    struct Case {
        const char* name;
        std::function<std::optional<QDir>()> get;
    };
    const Case cases[] = {
        {"forward", &Config::GetForwardDir},
        {"tmp", &Config::GetTempDir},
        {"backup", &Config::GetBackupDir},
        {"downloading", [] { return std::optional<QDir>(Config::GetDownloadingDir()); }},
    };
    ASSERT_TRUE(QDir().mkdir(Path(QStringLiteral("backup"))));
    ElevationFake elevation;
    ScriptedPrompter prompter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<QDir> dir;
        EXPECT_EQ(RunInEventLoop([&] { dir = c.get(); }), kLoopNotEnded);
        ASSERT_TRUE(dir.has_value());
        EXPECT_TRUE(dir->exists());
        EXPECT_EQ(dir->absolutePath(), Path(QLatin1String(c.name)));
        EXPECT_TRUE(QFileInfo(Path(QLatin1String(c.name))).isDir());
    }
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_TRUE(elevation.startedPrograms.isEmpty());
    EXPECT_EQ(QDir::currentPath(), m_current) << "the current folder stays";
}

// A regular file in the folder's place: the folder cannot be made, even
// elevated, so the launcher tells the player and ends, whether it could
// elevate or not.
TEST_F(EnsureDirectoryTest, AFolderThatCannotBeMadeWithoutElevationEndsTheLauncher)
{
    ASSERT_TRUE(m_config.WriteFile(QStringLiteral("tmp"), "a file where the folder should be"));
    for (const bool canElevate : {false, true}) {
        SCOPED_TRACE(canElevate ? "able to elevate" : "unable to elevate");
        ElevationFake elevation;
        elevation.canElevate = canElevate;
        Patcher window(false);
        elevation.mainWindow = &window;
        ScriptedPrompter prompter;

        std::optional<QDir> dir = QDir();
        EXPECT_EQ(RunInEventLoop([&dir] { dir = Config::GetTempDir(); }), 0);

        EXPECT_FALSE(dir.has_value()) << "no folder to hand on";
        ASSERT_EQ(prompter.Boxes().size(), 1u);
        const Prompter::Box& box = prompter.Boxes()[0];
        EXPECT_EQ(box.icon, QMessageBox::Information);
        EXPECT_EQ(box.parent, nullptr);
        EXPECT_EQ(box.title, QStringLiteral("Missing Directory"));
        EXPECT_EQ(box.text,
            QStringLiteral(
                "The \"tmp\" directory does not exist and I failed to create it! Please create the "
                "following directory and try again: [%1]")
                .arg(Path(QStringLiteral("tmp"))));
        EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        EXPECT_TRUE(elevation.startedPrograms.isEmpty());
        EXPECT_FALSE(window.IsQuitting());
        EXPECT_TRUE(QFileInfo(Path(QStringLiteral("tmp"))).isFile()) << "the file is left alone";
    }
}

// A launcher folder the launcher may not write in (a real EACCES): where
// elevation works, the elevated copy makes the folder: no box, nothing to
// hand on, and the running launcher is asked to end.
TEST_F(EnsureDirectoryTest, AFolderThatCannotBeMadeRestartsElevated)
{
    ElevationFake elevation;
    Patcher window(false);
    elevation.mainWindow = &window;
    ScriptedPrompter prompter;

    ASSERT_EQ(::chmod(QFile::encodeName(m_current).constData(), 0555), 0);
    std::optional<QDir> dir = QDir();
    int loop = 0;
    {
        const UserFileRights user;
        ASSERT_TRUE(user.Ok());
        loop = RunInEventLoop([&dir] { dir = Config::GetForwardDir(); });
    }
    ASSERT_EQ(::chmod(QFile::encodeName(m_current).constData(), 0755), 0);
    EXPECT_EQ(loop, 0);
    EXPECT_FALSE(dir.has_value());
    EXPECT_EQ(elevation.startedPrograms.size(), 1);
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_TRUE(window.IsQuitting());
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("forward"))));
}

// A link under a folder's name, leading nowhere or to a file, is never a
// reason to restart elevated: the elevated copy could not make the folder
// either and must not follow the link. "downloading" is returned as it
// stands (the downloads refuse it with a message); the others end the
// launcher with the box. The link stays.
TEST_F(EnsureDirectoryTest, ALinkInPlaceOfAFolderIsNeverAReasonToElevate)
{
    ASSERT_TRUE(m_config.WriteFile(QStringLiteral("a-file"), "a file"));
    const auto downloading = [] { return std::optional<QDir>(Config::GetDownloadingDir()); };
    const struct {
        const char* name;
        QString leadsTo;
        std::function<std::optional<QDir>()> get;
        bool ends;
    } cases[] = {
        {"tmp", Path(QStringLiteral("nowhere")), &Config::GetTempDir, true},
        {"forward", Path(QStringLiteral("a-file")), &Config::GetForwardDir, true},
        {"downloading", Path(QStringLiteral("nowhere")), downloading, false},
        {"downloading", Path(QStringLiteral("a-file")), downloading, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " -> " + c.leadsTo.toStdString());
        const QString path = Path(QLatin1String(c.name));
        ASSERT_TRUE(QFile::link(c.leadsTo, path));
        ElevationFake elevation;
        Patcher window(false);
        elevation.mainWindow = &window;
        ScriptedPrompter prompter;

        std::optional<QDir> dir;
        EXPECT_EQ(RunInEventLoop([&] { dir = c.get(); }), c.ends ? 0 : kLoopNotEnded);
        // "downloading" as it stands, for the downloads to refuse; no other
        // working folder to hand on.
        EXPECT_EQ(dir.has_value(), !c.ends);
        if (dir) {
            EXPECT_EQ(dir->absolutePath(), path);
        }
        EXPECT_TRUE(elevation.startedPrograms.isEmpty()) << "elevation was asked for";
        EXPECT_EQ(prompter.Boxes().size(), c.ends ? 1u : 0u);
        if (c.ends && !prompter.Boxes().empty()) {
            EXPECT_EQ(prompter.Boxes()[0].title, QStringLiteral("Missing Directory"));
        }
        EXPECT_TRUE(QFileInfo(path).isSymLink()) << "the link is left alone";
        EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("nowhere"))));
        ASSERT_TRUE(QFile::remove(path));
    }
}

// The working folders the patch client is handed ("tmp", "forward",
// "backup") with a link under their name that leads to a folder outside the
// launcher folder: the folder handed on must not be reached through the
// link (the patch client writes what the patch server sends there, and a
// failed patch restarts the launcher elevated, which hands it on again).
// Nothing is handed on then: the player is told, and no elevation asked.
TEST_F(EnsureDirectoryTest, AWorkingFolderIsNeverHandedOnThroughALinkToAFolderElsewhere)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const struct {
        const char* name;
        std::function<std::optional<QDir>()> get;
    } cases[] = {
        {"tmp", &Config::GetTempDir},
        {"forward", &Config::GetForwardDir},
        {"backup", &Config::GetBackupDir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = Path(QLatin1String(c.name));
        ASSERT_TRUE(QFile::link(outside.path(), path));
        ElevationFake elevation;
        Patcher window(false);
        elevation.mainWindow = &window;
        ScriptedPrompter prompter;
        std::optional<QDir> dir;
        (void)RunInEventLoop([&] { dir = c.get(); });
        if (dir) {
            const QString resolved = QFileInfo(dir->absolutePath()).canonicalFilePath();
            EXPECT_TRUE(resolved.startsWith(m_current + QLatin1Char('/')))
                << dir->absolutePath().toStdString() << " leads to " << resolved.toStdString();
        } else {
            EXPECT_EQ(prompter.Boxes().size(), 1u) << "the player is told";
        }
        EXPECT_TRUE(elevation.startedPrograms.isEmpty());
        ASSERT_TRUE(QFile::remove(path));
    }
}

// Another process keeps putting a link at "tmp" (leading to a folder name
// outside that does not exist yet) and taking it, or the folder made, away
// again, while the launcher looks for the folder and makes it: whichever way
// the race goes, the folder is made only in the launcher folder, never where
// the link leads, and a link met at any moment is never a reason to elevate.
TEST_F(EnsureDirectoryTest, ALinkRacingTheFoldersCreationIsNeitherFollowedNorAReasonToElevate)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QByteArray target = QFile::encodeName(outside.path() + QStringLiteral("/made-here"));
    const QByteArray name = QFile::encodeName(Path(QStringLiteral("tmp")));
    ElevationFake elevation;
    Patcher window(false);
    elevation.mainWindow = &window;
    ScriptedPrompter prompter;
    std::atomic<bool> racing{true};
    std::thread racer([&] {
        while (racing.load(std::memory_order_relaxed)) {
            (void)::symlink(target.constData(), name.constData());
            (void)::unlink(name.constData());
            (void)::rmdir(name.constData());
        }
    });
    int made = 0;
    int refused = 0;
    for (int round = 0; round < 400; ++round) {
        const std::optional<QDir> dir = Config::GetTempDir();
        ++(dir ? made : refused);
    }
    racing = false;
    racer.join();
    EXPECT_TRUE(elevation.startedPrograms.isEmpty()) << made << " made, " << refused << " refused";
    EXPECT_FALSE(window.IsQuitting());
    EXPECT_FALSE(QFileInfo::exists(outside.path() + QStringLiteral("/made-here")));
    EXPECT_EQ(static_cast<int>(prompter.Boxes().size()), refused);
}

// The mode of what stands at path (a link not followed); -1 when nothing.
int ModeAt(const QString& path)
{
    struct stat st { };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The patch client's working folders are made 0700 exactly, under every
// umask (the patch client uses only a folder no one else can write, and a
// narrower umask would keep its owner out); "downloading" keeps the
// umask's mode.
TEST_F(EnsureDirectoryTest, WorkingFoldersAreMadeTheOwnersAloneWhateverTheUmask)
{
    const struct {
        const char* name;
        std::function<std::optional<QDir>()> get;
        bool working;
    } folders[] = {
        {"tmp", &Config::GetTempDir, true},
        {"forward", &Config::GetForwardDir, true},
        {"backup", &Config::GetBackupDir, true},
        {"downloading", [] { return std::optional<QDir>(Config::GetDownloadingDir()); }, false},
    };
    ElevationFake elevation;
    ScriptedPrompter prompter;
    for (const mode_t mask : {mode_t{0002}, mode_t{0}, mode_t{0022}, mode_t{0077}, mode_t{0277}}) {
        for (const auto& folder : folders) {
            SCOPED_TRACE(std::string(folder.name) + " under the umask " + std::to_string(mask));
            const QString path = Path(QLatin1String(folder.name));
            ASSERT_TRUE(QDir(path).removeRecursively());
            const mode_t old = ::umask(mask);
            std::optional<QDir> dir;
            (void)RunInEventLoop([&] { dir = folder.get(); });
            ::umask(old);
            ASSERT_TRUE(dir.has_value());
            EXPECT_EQ(ModeAt(path), folder.working ? 0700 : static_cast<int>(0777 & ~mask));
        }
    }
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_TRUE(elevation.startedPrograms.isEmpty());
}

// Run as root on a player's installation (the elevated relaunch), the
// folders the launcher makes there are the player's from the instant they
// exist, with the modes they always get; a player's later run, not
// elevated, finds them its own and usable.
TEST_F(EnsureDirectoryTest, AnElevatedLauncherMakesItsFoldersTheInstallationOwners)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const struct {
        const char* name;
        std::function<std::optional<QDir>()> get;
        int mode;
    } folders[] = {
        {"tmp", &Config::GetTempDir, 0700},
        {"forward", &Config::GetForwardDir, 0700},
        {"backup", &Config::GetBackupDir, 0700},
        {"downloading", [] { return std::optional<QDir>(Config::GetDownloadingDir()); }, 0755},
    };
    ElevationFake elevation;
    elevation.elevated = true;
    ScriptedPrompter prompter;
    const QByteArray here = QFile::encodeName(m_current);
    ASSERT_EQ(::chown(here.constData(), testsupport::kPlanter, testsupport::kPlanter), 0);
    const mode_t old = ::umask(022);
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.name);
        std::optional<QDir> dir;
        (void)RunInEventLoop([&] { dir = folder.get(); });
        ASSERT_TRUE(dir.has_value());
        struct stat st { };
        ASSERT_EQ(::lstat(QFile::encodeName(Path(QLatin1String(folder.name))).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, testsupport::kPlanter);
        EXPECT_EQ(st.st_gid, testsupport::kPlanter);
        EXPECT_EQ(static_cast<int>(st.st_mode & 07777), folder.mode);
    }
    ::umask(old);
    ASSERT_EQ(::chown(here.constData(), 0, 0), 0);
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_TRUE(elevation.startedPrograms.isEmpty());
}

// Where the launcher makes a file system entry, and who it belongs to.
enum class MadeIn {
    // The installation (the launcher folder and below): through
    // installation_maker (or the folder lock, which makes its lock file as
    // the folder's owner), so an elevated launcher leaves nothing of root's.
    Installation,
    // The home of the user the launcher runs as (its settings, log, data
    // and documents folders); the elevated relaunch (pkexec) runs with
    // root's own, and a run as root with a player's environment kept drops
    // the player's folders first (platform::KeepElevatedRunInItsOwnFolders).
    Home,
    // The named locks' folder: the runtime folder of the user the launcher
    // runs as, never another user's (platform::NamedObjectDir), or that
    // user's private temporary folder.
    Runtime,
    // This user's own folder in the system's temporary folder, whatever the
    // environment names ("/tmp/Eldavorn-<uid>", owner-only; a name another
    // user took first is passed over: platform::PrivateTemporaryFolderIn),
    // and what is made in it.
    PrivateTemporary,
    // Memory only (a buffer, a sealed copy).
    Memory,
};

struct Maker {
    const char* file;
    const char* call;
    int count;
    MadeIn where;
    const char* what;
};

const Maker kMakers[] = {
    {"core/InstallationMaker.cpp", "mkdirat", 1, MadeIn::Installation,
        "the one mkdir of the installation's folders, as its owner"},
    {"patching/DownloadFiles.cpp", "O_CREAT", 2, MadeIn::Installation,
        "the downloads' fresh files and replacements, through installation_maker::MakeFile"},
    {"patching/DownloadLock.cpp", "FolderLock", 4, MadeIn::Installation,
        "a download's lock file, made as the folder's owner"},
    {"core/UserSettingsFile.cpp", "O_CREAT", 1, MadeIn::Home, "the player settings' replacement"},
    {"core/UserSettingsFile.cpp", "ReplaceFileContents", 1, MadeIn::Home, "the player settings"},
    {"core/UserSettingsFile.cpp", "FileLock", 2, MadeIn::Home,
        "the player settings' lock: beside the file, or, where others may write its folder, in this user's "
        "private folder in the system's temporary folder"},
    {"core/UserSettingsFile.cpp", "PrivateTemporaryFolderIn", 1, MadeIn::PrivateTemporary,
        "the private folder for the settings' lock of a folder others may write (made owner-only when "
        "missing)"},
    {"core/UserSettings.cpp", "MakeFolderPath", 1, MadeIn::Home, "the settings folder in the documents"},
    {"core/LauncherUtils.cpp", "mkpath", 1, MadeIn::Home, "the launcher's data folder"},
    {"app/PatcherLogin.cpp", "mkpath", 1, MadeIn::Home, "the screenshots folder in the documents"},
    {"app/Patcher.cpp", "mkpath", 1, MadeIn::Home, "the launcher's own data folder"},
    {"core/LauncherLog.cpp", "open", 1, MadeIn::Home, "the launcher's log"},
    {"dialogs/UserSettingsDialog.cpp", "WriteAutostartEntry", 1, MadeIn::Home,
        "the start-up entry in the configuration folder"},
    {"app/Patcher.cpp", "TryClaim", 1, MadeIn::Runtime, "the single-instance channel's lock"},
    {"app/Patcher.cpp", "Listen", 1, MadeIn::Runtime, "the single-instance channel's socket"},
    {"patching/InstallerProcess.cpp", "memfd_create", 1, MadeIn::Memory, "an installer's sealed copy"},
    {"forms/Skinner.cpp", "memfd_create", 1, MadeIn::Memory,
        "a sealed copy of a picture of the skin, as the picture door decoded it"},
    {"core/PictureDoor.cpp", "open", 1, MadeIn::Memory, "a buffer"},
    {"patching/DownloadState.cpp", "open", 1, MadeIn::Memory, "a buffer"},
};

// The calls in `text` that make a file system entry, each as "call" (an
// open whose mode makes a file counts as "open") with its line.
std::vector<std::pair<QString, int>> MakingCalls(const QString& text)
{
    const QString code = CodeOf(text, false);
    static const QRegularExpression making(QStringLiteral(
        "\\b(mkdirat|mkdir|mkpath|mkfifo|mknodat|mknod|symlinkat|symlink|linkat|creat|fopen|freopen|mkstemp|"
        "mkostemp|mkdtemp|memfd_create|O_CREAT|O_TMPFILE|QSaveFile|QLockFile|QTemporaryFile|QTemporaryDir|"
        "MakeFolderPath|ReplaceFileContents|EnsurePrivateFolder|PrivateTemporaryFolderIn|"
        "PrivateTemporaryFolder|"
        "NamedObjectDir|FolderLock|FileLock|QFile::copy|QFile::link|"
        "OpenLockFile|NamedMutex|TryClaim|Listen|WriteAutostartEntry)"
        "\\b|\\bopen\\s*\\([^;]*(QIODevice|QFileDevice|QFile)::(WriteOnly|Append|ReadWrite|Truncate|"
        "NewOnly)"));
    std::vector<std::pair<QString, int>> calls;
    QRegularExpressionMatchIterator it = making.globalMatch(code);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        calls.emplace_back(match.captured(1).isEmpty() ? QStringLiteral("open") : match.captured(1),
            int(code.left(match.capturedStart()).count(QLatin1Char('\n'))) + 1);
    }
    return calls;
}

// Every call of the launcher that makes a file system entry is in the
// inventory, with where it makes it: in the installation only through the
// maker that gives it to the installation's owner (or the owner-aware
// folder lock), elsewhere only in the home of the user the launcher runs as,
// its runtime folder (never another user's), its own private folder in the
// system's temporary folder, or in memory. A new one, or
// one more in a file, fails until it is placed; the platform's calls that
// make a file of their own count as such.
TEST(InstallationMakers, EveryCallThatMakesAFileSystemEntryIsInTheInventory)
{
    const char* const planted[] = {
        "::mkdirat(fd, \"x\", 0755);",
        "const int fd = ::openat(dir, name, O_WRONLY | O_CREAT, 0644);",
        "QDir().mkpath(path);",
        "QFile file(path); file.open(QIODevice::WriteOnly | QIODevice::Truncate);",
        "QSaveFile save(path);",
        "::symlinkat(target, fd, name);",
        // Spellings of the same: Qt's open modes through QFile, a new-only
        // open, and the platform's calls that make a file of their own.
        "QFile file(path); file.open(QFile::WriteOnly);",
        "file.open(QFileDevice::ReadWrite);",
        "file.open(QIODevice::NewOnly);",
        "(void)platform::WriteAutostartEntry(program);",
        "if (!m_instanceChannel.Listen()) return;",
        "switch (m_instanceChannel.TryClaim()) {}",
        "const int fd = platform::OpenLockFile(path, 0600);",
        "platform::NamedMutex mutex; mutex.Create(name);",
        // The platform's calls that make a private folder of their own.
        "const std::string own = platform::PrivateTemporaryFolderIn(\"/tmp\");",
        "const std::string dir = platform::NamedObjectDir();",
        "const std::string home = platform::PrivateTemporaryFolder();",
    };
    for (const char* code : planted)
        EXPECT_FALSE(MakingCalls(QString::fromUtf8(code)).empty()) << code;
    EXPECT_TRUE(
        MakingCalls(QStringLiteral("// mkdirat(fd, x) in a comment\nqDebug() << \"fopen\";")).empty());

    std::vector<testsupport::FoundDoor> found;
    const int read = ForEachLauncherSource(
        QStringLiteral(ELD_LAUNCHER_SOURCE_DIR), [&](const QString& file, const QString& text) {
            // Declarations; and the programs beside the launcher (the
            // benchmark, the fuzz targets, the demo's snapshot).
            if (file.endsWith(QLatin1String(".h")) || file.startsWith(QLatin1String("bench/")) ||
                file.startsWith(QLatin1String("fuzz/")) || file.startsWith(QLatin1String("demo/")))
                return;
            for (const auto& [call, line] : MakingCalls(text))
                found.push_back({file.toStdString(), call.toStdString(), line});
        });
    EXPECT_GT(read, 100);
    std::vector<testsupport::ListedDoor> listed;
    for (const Maker& maker : kMakers)
        listed.push_back({maker.file, maker.call, maker.count, maker.what, {}});
    for (const std::string& problem : testsupport::InventoryProblems(
             found, listed, "makes a file system entry outside the inventory: say where, and for whom"))
        ADD_FAILURE() << problem;
}

// A working folder that stood there already. One an earlier launcher made
// for its group to write (0777 less the umask 002), holding what the patch
// client made there (folders 0775, files 0664, a link of the user's):
// neither the folder nor anything in it can be written by the group or
// others any more, and it is handed on. One that holds anything of another
// user's, or is another user's, stays as it was: the player is told which
// entry of whose, and the launcher ends. One no one else can write stays as
// it was, whoever owns it (the patch client judges its owner).
TEST_F(EnsureDirectoryTest, AnEarlierWorkingFolderOthersCanWriteIsNarrowedWhenAllItHoldsIsTheUsers)
{
    constexpr uid_t kOther = 65534; // nobody
    const bool root = ::geteuid() == 0;
    struct Entry {
        const char* name; // below the folder; a trailing '/' makes a folder
        int mode;
        bool others = false; // another user's (lchown, as root only)
        const char* linkTo = nullptr; // a link instead
    };
    const std::vector<Entry> patchCopies = {{"data/", 0775}, {"data/deep/", 0775}, {"data/deep/a.bin", 0664},
        {"b.txt", 0664}, {"applylast/", 0775}, {"applylast/c.dll", 0666}, {"own-link", 0, false, "b.txt"},
        {"kept.txt", 0600}};
    const auto with = [&](const Entry& extra) {
        std::vector<Entry> entries = patchCopies;
        entries.push_back(extra);
        return entries;
    };
    const struct {
        const char* what;
        int mode; // of the folder itself
        bool othersFolder; // the folder is another user's
        std::vector<Entry> entries;
        const char* told; // the box's reason; "" when handed on
        bool narrowed;
    } rows[] = {
        {"made 0775 under the umask 002", 0775, false, patchCopies, "", true},
        {"made 0777 under the umask 0", 0777, false, patchCopies, "", true},
        {"group-writable and empty", 0770, false, {}, "", true},
        {"the owner's alone already", 0755, false, patchCopies, "", false},
        {"another user's file deep inside", 0775, false, with({"data/deep/planted.bin", 0644, true}),
            "holds \"data/deep/planted.bin\", which belongs to user 65534", false},
        {"another user's folder", 0775, false, with({"theirs/", 0777, true}),
            "holds \"theirs\", which belongs to user 65534", false},
        {"another user's link", 0775, false, with({"data/deep/link", 0, true, "/etc"}),
            "holds \"data/deep/link\", which belongs to user 65534", false},
        {"another user's folder that others can write", 0775, true, patchCopies,
            "belongs to user 65534 and can be written by other users (mode 0775)", false},
        {"another user's folder no one else can write", 0755, true, patchCopies, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const bool needsRoot = row.othersFolder ||
            std::any_of(row.entries.begin(), row.entries.end(), [](const Entry& e) { return e.others; });
        if (needsRoot && !root)
            continue; // another user's entries are made as root
        const QString folder = Path(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir(folder).removeRecursively());
        ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
        for (const Entry& entry : row.entries) {
            QString name = QLatin1String(entry.name);
            const bool isFolder = name.endsWith(QLatin1Char('/'));
            if (isFolder)
                name.chop(1);
            const QByteArray at = QFile::encodeName(folder + QLatin1Char('/') + name);
            if (entry.linkTo) {
                ASSERT_EQ(::symlink(entry.linkTo, at.constData()), 0);
            } else if (isFolder) {
                ASSERT_EQ(::mkdir(at.constData(), 0700), 0);
            } else {
                ASSERT_TRUE(m_config.WriteFile(QStringLiteral("tmp/") + name, "a patch copy"));
            }
            if (!entry.linkTo) {
                ASSERT_EQ(::chmod(at.constData(), static_cast<mode_t>(entry.mode)), 0);
            }
            if (entry.others) {
                ASSERT_EQ(::lchown(at.constData(), kOther, kOther), 0);
            }
        }
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), static_cast<mode_t>(row.mode)), 0);
        if (row.othersFolder) {
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), kOther, kOther), 0);
        }
        std::map<QString, int> before;
        before[QString()] = ModeAt(folder);
        for (const Entry& entry : row.entries) {
            QString name = QLatin1String(entry.name);
            if (name.endsWith(QLatin1Char('/')))
                name.chop(1);
            before[name] = ModeAt(folder + QLatin1Char('/') + name);
        }

        ElevationFake elevation;
        Patcher window(false);
        elevation.mainWindow = &window;
        ScriptedPrompter prompter;
        std::optional<QDir> dir;
        const int loop = RunInEventLoop([&] { dir = Config::GetTempDir(); });

        EXPECT_TRUE(elevation.startedPrograms.isEmpty());
        for (const auto& [name, mode] : before) {
            SCOPED_TRACE(name.toStdString());
            const QString path = name.isEmpty() ? folder : folder + QLatin1Char('/') + name;
            const bool link = QFileInfo(path).isSymLink();
            EXPECT_EQ(ModeAt(path), row.narrowed && !link ? (mode & ~022) : mode);
        }
        if (*row.told == '\0') {
            EXPECT_EQ(loop, kLoopNotEnded);
            ASSERT_TRUE(dir.has_value());
            EXPECT_EQ(dir->absolutePath(), folder);
            EXPECT_TRUE(prompter.Boxes().empty());
        } else {
            EXPECT_EQ(loop, 0) << "the launcher ends";
            EXPECT_FALSE(dir.has_value()) << "no folder to hand on";
            ASSERT_EQ(prompter.Boxes().size(), 1u);
            EXPECT_EQ(prompter.Boxes()[0].title, QStringLiteral("Unusable Directory"));
            EXPECT_EQ(prompter.Boxes()[0].text,
                QStringLiteral("The \"tmp\" directory [%1] %2, so the patcher cannot use it. Please move it "
                               "out of the way or remove it, and start the launcher again.")
                    .arg(folder,
                        QLatin1String(row.told).startsWith(QLatin1String("holds"))
                            ? QStringLiteral("can be written by other users (mode 0775) and ") +
                                QLatin1String(row.told)
                            : QLatin1String(row.told)));
        }
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    }
}

} // namespace
