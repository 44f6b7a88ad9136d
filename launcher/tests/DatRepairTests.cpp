// The dat repair in a real temporary program folder; deletions are made to
// fail through the injectable remover (tests may run as root).

#include "ElevationFake.h"
#include "ScriptedPrompter.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "core/Config.h"
#include "core/DatRepair.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

const char kBoxText[] =
    "I was not able to delete %1 for you. Please check permissions and that the file is not "
    "open in another program and try again.";

class DatRepairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        m_oldCurrent = QDir::currentPath();
        for (const char* name :
            {"client_a.dat", "client_a.dat.ovl", "client_b.datx", "client_b.datx.jrnl", "client_c.txt",
                "client_d.dat/inside.dat", "client_e.dat.jrnl", "client_f.datx", "client_f.datx.ovl/inside"})
            ASSERT_TRUE(m_install.WriteFile(Dir() + QLatin1Char('/') + QLatin1String(name), name));
        ASSERT_TRUE(QDir::setCurrent(Dir()));
    }
    void TearDown() override { QDir::setCurrent(m_oldCurrent); }

    QString Dir() const { return m_install.InstallDir(); }
    QStringList Left() const
    {
        return QDir(Dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }
    // Deletes for real, except the names in `refused`, which fail with `error`.
    static FileRemover RefusingRemover(const QStringList& refused, int error = EACCES)
    {
        return [refused, error](const QString& name) {
            if (refused.contains(name))
                return error;
            return QFile::remove(name) ? 0 : EIO;
        };
    }

    TempInstall m_install{TempInstall::Binary::None};
    QString m_oldCurrent;
    Config m_config;
    ElevationFake m_elevation;
};

TEST_F(DatRepairTest, DeletesArchivesWithTheirOverlayAndJournalAndLeavesTheRest)
{
    ScriptedPrompter prompter;
    DeleteDatFilesForRepair();

    // An archive's overlay or journal goes with it; a folder named like an
    // archive or an overlay, other files and orphan journals stay.
    EXPECT_EQ(Left(),
        (QStringList{"NimraLauncher.launcherconfig", "client_c.txt", "client_d.dat", "client_e.dat.jrnl",
            "client_f.datx.ovl"}));
    EXPECT_TRUE(QFileInfo::exists(Dir() + QStringLiteral("/client_d.dat/inside.dat")));
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_FALSE(Config::IsDatRepairRequested());
    EXPECT_TRUE(m_elevation.startedPrograms.isEmpty());
}

// Without a main window (no phase machine yet) the elevation is refused with
// no side effect, so the file is listed in the box.
TEST_F(DatRepairTest, UndeletableArchiveIsNamedInOneBoxAndKeepsItsJournal)
{
    ScriptedPrompter prompter;
    const int loop = RunInEventLoop([] { DeleteDatFilesForRepair(RefusingRemover({"client_b.datx"})); });
    EXPECT_EQ(loop, kLoopNotEnded) << "the refused elevation must not end the launcher";

    ASSERT_EQ(prompter.Boxes().size(), 1u);
    const Prompter::Box& box = prompter.Boxes()[0];
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.parent, nullptr);
    EXPECT_EQ(box.title, QStringLiteral("Game Data Repair"));
    EXPECT_EQ(box.text, QString::fromLatin1(kBoxText).arg(QStringLiteral("client_b.datx")));
    EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    EXPECT_EQ(Left(),
        (QStringList{"NimraLauncher.launcherconfig", "client_b.datx", "client_b.datx.jrnl", "client_c.txt",
            "client_d.dat", "client_e.dat.jrnl", "client_f.datx.ovl"}));
    EXPECT_TRUE(Config::IsDatRepairRequested());
    EXPECT_TRUE(m_elevation.startedPrograms.isEmpty());
}

TEST_F(DatRepairTest, SeveralFailuresAreJoinedWithoutBlanks)
{
    ScriptedPrompter prompter;
    m_elevation.canElevate = false;
    DeleteDatFilesForRepair(RefusingRemover({"client_a.dat", "client_f.datx"}));
    ASSERT_EQ(prompter.Boxes().size(), 1u);
    EXPECT_EQ(prompter.Boxes()[0].text,
        QString::fromLatin1(kBoxText).arg(QStringLiteral("client_a.dat,client_f.datx")));
    EXPECT_TRUE(QFileInfo::exists(Dir() + QStringLiteral("/client_a.dat.ovl")));
    EXPECT_FALSE(QFileInfo::exists(Dir() + QStringLiteral("/client_b.datx.jrnl")));
}

// A companion that cannot be deleted is reported like an archive.
TEST_F(DatRepairTest, UndeletableOverlayIsReported)
{
    ScriptedPrompter prompter;
    DeleteDatFilesForRepair(RefusingRemover({"client_a.dat.ovl"}));
    ASSERT_EQ(prompter.Boxes().size(), 1u);
    EXPECT_EQ(
        prompter.Boxes()[0].text, QString::fromLatin1(kBoxText).arg(QStringLiteral("client_a.dat.ovl")));
    EXPECT_FALSE(QFileInfo::exists(Dir() + QStringLiteral("/client_a.dat")));
}

// A file that cannot be deleted for anything but a permission error (one in
// use, a disk that fails, a file system mounted read-only) is no reason to
// elevate, even where elevation works: it is named in the box. One gone
// before its deletion (another process deleted it) counts as deleted.
TEST_F(DatRepairTest, OnlyAPermissionErrorAsksForElevation)
{
    const struct {
        int error;
        bool named;
    } cases[] = {{EBUSY, true}, {EIO, true}, {EROFS, true}, {ETXTBSY, true}, {ENOENT, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ScriptedPrompter prompter;
        Patcher window(false);
        m_elevation.mainWindow = &window;
        const int loop =
            RunInEventLoop([&] { DeleteDatFilesForRepair(RefusingRemover({"client_b.datx"}, c.error)); });
        EXPECT_EQ(loop, kLoopNotEnded);
        EXPECT_TRUE(m_elevation.startedPrograms.isEmpty());
        EXPECT_FALSE(window.IsQuitting());
        ASSERT_EQ(prompter.Boxes().size(), c.named ? 1u : 0u);
        if (c.named) {
            EXPECT_EQ(
                prompter.Boxes()[0].text, QString::fromLatin1(kBoxText).arg(QStringLiteral("client_b.datx")));
        }
        // The journal goes only with its archive.
        EXPECT_EQ(QFileInfo::exists(Dir() + QStringLiteral("/client_b.datx.jrnl")), c.named);
        m_elevation.mainWindow = nullptr;
    }
}

// Once an elevated copy was started, the file is left to it: no box.
TEST_F(DatRepairTest, StartedElevatedCopyTakesTheFileOver)
{
    ScriptedPrompter prompter;
    Patcher window(false);
    m_elevation.mainWindow = &window;
    const int loop = RunInEventLoop([] { DeleteDatFilesForRepair(RefusingRemover({"client_b.datx"})); });
    EXPECT_EQ(loop, 0) << "an elevated start ends the event loop with 0";
    EXPECT_EQ(m_elevation.startedPrograms.size(), 1);
    EXPECT_TRUE(window.IsQuitting());
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_TRUE(Config::IsDatRepairRequested());
}

TEST_F(DatRepairTest, NothingToDeleteShowsNothing)
{
    ScriptedPrompter prompter;
    ASSERT_TRUE(QDir::setCurrent(m_install.HomeDir()));
    DeleteDatFilesForRepair();
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_EQ(Left().size(), 10);
}

} // namespace
