// The working folders of the current folder: made when missing, never
// through a link, an elevated restart when they cannot be made for a
// permission error (a launcher folder without write permission, with the
// thread's rights lowered to a user's, so it fails for real even as root),
// and the "Missing Directory" box with the launcher's end where elevation is
// not possible or would not help: a regular file or a link in the folder's
// place, put there before or during the call.

#include "ElevationFake.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TestApplication.h"
#include "UserFileRights.h"
#include "app/Patcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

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

} // namespace
