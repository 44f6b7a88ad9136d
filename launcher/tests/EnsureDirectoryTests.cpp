// The working folders of the current folder: made when missing, an elevated
// restart when they cannot be made, and the "Missing Directory" box with the
// launcher's end where elevation is not possible. A regular file in the
// folder's place makes creation fail for real, even as root; a link there is
// never a reason to elevate.

#include "ElevationFake.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TestApplication.h"
#include "app/Patcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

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
        std::function<QDir()> get;
    };
    const Case cases[] = {
        {"forward", &Config::GetForwardDir},
        {"tmp", &Config::GetTempDir},
        {"backup", &Config::GetBackupDir},
        {"downloading", &Config::GetDownloadingDir},
    };
    ASSERT_TRUE(QDir().mkdir(Path(QStringLiteral("backup"))));
    ElevationFake elevation;
    ScriptedPrompter prompter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir dir;
        EXPECT_EQ(RunInEventLoop([&] { dir = c.get(); }), kLoopNotEnded);
        EXPECT_TRUE(dir.exists());
        EXPECT_EQ(dir.absolutePath(), Path(QLatin1String(c.name)));
        EXPECT_TRUE(QFileInfo(Path(QLatin1String(c.name))).isDir());
    }
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_TRUE(elevation.startedPrograms.isEmpty());
    EXPECT_EQ(QDir::currentPath(), m_current) << "the current folder stays";
}

TEST_F(EnsureDirectoryTest, AFolderThatCannotBeMadeWithoutElevationEndsTheLauncher)
{
    ASSERT_TRUE(m_config.WriteFile(QStringLiteral("tmp"), "a file where the folder should be"));
    ElevationFake elevation;
    elevation.canElevate = false;
    ScriptedPrompter prompter;

    QDir dir;
    EXPECT_EQ(RunInEventLoop([&dir] { dir = Config::GetTempDir(); }), 0);

    EXPECT_EQ(dir.absolutePath(), Path(QStringLiteral("tmp")));
    ASSERT_EQ(prompter.Boxes().size(), 1u);
    const Prompter::Box& box = prompter.Boxes()[0];
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.parent, nullptr);
    EXPECT_EQ(box.title, QStringLiteral("Missing Directory"));
    EXPECT_EQ(box.text,
        QStringLiteral("The \"tmp\" directory does not exist and I failed to create it! Please create the "
                       "following directory and try again: [%1]")
            .arg(Path(QStringLiteral("tmp"))));
    EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(elevation.startedPrograms.isEmpty());
    EXPECT_TRUE(QFileInfo(Path(QStringLiteral("tmp"))).isFile()) << "the file is left alone";
}

// Where elevation works, the elevated copy makes the folder: no box, and the
// running launcher is asked to end.
TEST_F(EnsureDirectoryTest, AFolderThatCannotBeMadeRestartsElevated)
{
    ASSERT_TRUE(m_config.WriteFile(QStringLiteral("forward"), "a file"));
    ElevationFake elevation;
    Patcher window(false);
    elevation.mainWindow = &window;
    ScriptedPrompter prompter;

    QDir dir;
    EXPECT_EQ(RunInEventLoop([&dir] { dir = Config::GetForwardDir(); }), 0);
    EXPECT_EQ(dir.absolutePath(), Path(QStringLiteral("forward")));
    EXPECT_EQ(elevation.startedPrograms.size(), 1);
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_TRUE(window.IsQuitting());
}

// A link under a folder's name, leading nowhere or to a file, is never a
// reason to restart elevated: the elevated copy could not make the folder
// either and must not follow the link. "downloading" is returned as it
// stands (the downloads refuse it with a message); the others end the
// launcher with the box. The link stays.
TEST_F(EnsureDirectoryTest, ALinkInPlaceOfAFolderIsNeverAReasonToElevate)
{
    ASSERT_TRUE(m_config.WriteFile(QStringLiteral("a-file"), "a file"));
    const struct {
        const char* name;
        QString leadsTo;
        std::function<QDir()> get;
        bool ends;
    } cases[] = {
        {"tmp", Path(QStringLiteral("nowhere")), &Config::GetTempDir, true},
        {"forward", Path(QStringLiteral("a-file")), &Config::GetForwardDir, true},
        {"downloading", Path(QStringLiteral("nowhere")), &Config::GetDownloadingDir, false},
        {"downloading", Path(QStringLiteral("a-file")), &Config::GetDownloadingDir, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " -> " + c.leadsTo.toStdString());
        const QString path = Path(QLatin1String(c.name));
        ASSERT_TRUE(QFile::link(c.leadsTo, path));
        ElevationFake elevation;
        Patcher window(false);
        elevation.mainWindow = &window;
        ScriptedPrompter prompter;

        QDir dir;
        EXPECT_EQ(RunInEventLoop([&] { dir = c.get(); }), c.ends ? 0 : kLoopNotEnded);
        EXPECT_EQ(dir.absolutePath(), path);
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
TEST_F(EnsureDirectoryTest, AWorkingFolderIsNeverHandedOnThroughALinkToAFolderElsewhere)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const struct {
        const char* name;
        std::function<QDir()> get;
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
        QDir dir;
        (void)RunInEventLoop([&] { dir = c.get(); });
        const QString resolved = QFileInfo(dir.absolutePath()).canonicalFilePath();
        EXPECT_TRUE(resolved.startsWith(m_current + QLatin1Char('/')))
            << dir.absolutePath().toStdString() << " leads to " << resolved.toStdString();
        ASSERT_TRUE(QFile::remove(path));
    }
}

} // namespace
