// The real NimraLauncher binary, copied into temporary installs and run from
// another folder: it makes its own folder current, rotates its log, repairs
// the data archives and comes up; a second launcher of the same folder brings
// the first one forward and ends; launchers of different folders both run.

#include "TempInstall.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A second install beside the first: the binary and the configuration.
QString MakeSecondInstall(const TempInstall& install)
{
    // Builds the copy under the temporary root, so it goes with the install, and copies every
    // plain file of the install folder, so the binary and the configuration both come along.
    const QString dir = install.Root() + QStringLiteral("/other-install");
    QDir().mkpath(dir);
    for (const QString& name : QDir(install.InstallDir()).entryList(QDir::Files)) {
        const QString target = dir + QLatin1Char('/') + name;
        // Any failed copy returns an empty string, which the caller checks with isEmpty;
        // QFile::copy also fails when the target already exists.
        if (!QFile::copy(install.InstallDir() + QLatin1Char('/') + name, target))
            return QString();
        // Gives each copy the source's permission bits, so the copied binary stays executable.
        QFile::setPermissions(target, QFile::permissions(install.InstallDir() + QLatin1Char('/') + name));
    }
    return dir;
}

// Each launcher gets its own XDG_DATA_HOME under the root; the tests below read a launcher's log
// from that folder, for example first/Eldavorn/NimraLauncher.log.
QProcessEnvironment DataHome(const TempInstall& install, const QString& name)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("XDG_DATA_HOME"), install.Root() + QLatin1Char('/') + name);
    return environment;
}

TEST(InstalledLauncher, StartsRepairsRotatesTheLogAndComesUp)
{
    TempInstall install;
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    ASSERT_TRUE(install.SeedSettings(true));
    const QFileInfo binary(install.LauncherPath());
    // The launcher must be a real executable file and not a symlink, so the run uses the copy
    // itself.
    ASSERT_TRUE(binary.isFile() && !binary.isSymLink() && binary.isExecutable());

    // This stands for the current log of an earlier run; after start-up it must be found unchanged
    // as generation 1.
    ASSERT_TRUE(install.WriteFile(install.LogDir() + QStringLiteral("/NimraLauncher.log"), "previous run\n"));
    // Two archive files and one text file; -deletedats must remove the .dat and .dat.jrnl files
    // and leave client_c.txt.
    for (const char* name : {"client_a.dat", "client_a.dat.jrnl", "client_c.txt"})
        ASSERT_TRUE(install.WriteFile(install.InstallDir() + QLatin1Char('/') + QLatin1String(name), name));

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("CORVANE_PASSWORD"), QStringLiteral("env-secret"));
    // The password is passed twice, once in the environment and once on the command line, so the
    // check at the end covers both ways in.
    std::unique_ptr<testsupport::ChildProcess> launcher = install.Start(install.LauncherPath(),
        {QStringLiteral("-nosplash"), QStringLiteral("-deletedats"), QStringLiteral("-username"),
            QStringLiteral("bob"), QStringLiteral("-password"), QStringLiteral("cmdline-secret")},
        extra);
    ASSERT_NE(launcher, nullptr);
    // The instance socket's existence is the sign that the launcher came up; WaitWhileRunning
    // polls for it while the launcher process runs.
    const QString socket = install.InstanceSocket(install.InstallDir());
    ASSERT_TRUE(TempInstall::WaitWhileRunning([&] { return QFileInfo::exists(socket); }, launcher.get()))
        << "the launcher did not come up (its stderr is in the test's output)";

    EXPECT_EQ(install.ReadFile(install.LogDir() + QStringLiteral("/NimraLauncher_1.log")), "previous run\n");
    EXPECT_TRUE(QFileInfo::exists(install.LogDir() + QStringLiteral("/NimraLauncher.log")));

    // The archives beside the binary went, although it ran from elsewhere.
    EXPECT_FALSE(QFileInfo::exists(install.InstallDir() + QStringLiteral("/client_a.dat")));
    EXPECT_FALSE(QFileInfo::exists(install.InstallDir() + QStringLiteral("/client_a.dat.jrnl")));
    EXPECT_TRUE(QFileInfo::exists(install.InstallDir() + QStringLiteral("/client_c.txt")));

    // Destroys the child handle before the log is read, so the search for the passwords covers
    // what the run wrote.
    launcher.reset();
    const QByteArray log = install.ReadFile(install.LogDir() + QStringLiteral("/NimraLauncher.log"));
    for (const char* secret : {"env-secret", "cmdline-secret"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST(InstalledLauncher, ASecondLauncherOfTheSameFolderRaisesTheFirstAndEnds)
{
    TempInstall install;
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    ASSERT_TRUE(install.SeedSettings(false));

    std::unique_ptr<testsupport::ChildProcess> first =
        install.Start(install.LauncherPath(), {QStringLiteral("-nosplash")}, DataHome(install, "first"));
    ASSERT_NE(first, nullptr);
    const QString socket = install.InstanceSocket(install.InstallDir());
    ASSERT_TRUE(TempInstall::WaitWhileRunning([&] { return QFileInfo::exists(socket); }, first.get()));

    // The second launcher has its own data home, so only the shared install folder can lead it to
    // the first. It must end by itself within 20000 ms with a normal exit and code 0.
    const TempInstall::RunResult second =
        install.RunLauncher({QStringLiteral("-nosplash")}, DataHome(install, "second"), 20000);
    ASSERT_TRUE(second.finished) << "the second launcher did not end (a box?)";
    EXPECT_EQ(second.status, QProcess::NormalExit);
    EXPECT_EQ(second.exitCode, 0);

    const QString firstLog = install.Root() + QStringLiteral("/first/Eldavorn/NimraLauncher.log");
    // The first launcher writes this warning when a launcher of its folder reaches it; the test
    // waits up to 10000 ms for it to appear in the first's log.
    const QByteArray raised = "[W] Patcher::OnInstanceMessage - raised by another launcher of this folder.";
    EXPECT_TRUE(TempInstall::WaitWhileRunning(
        [&] { return install.ReadFile(firstLog).contains(raised); }, first.get(), 10000))
        << install.ReadFile(firstLog).toStdString();
    // Being raised must not end the first launcher.
    EXPECT_TRUE(first->Running());
}

TEST(InstalledLauncher, LaunchersOfDifferentFoldersBothRun)
{
    TempInstall install;
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    ASSERT_TRUE(install.SeedSettings(false));
    // Makes a full copy of the install in another folder; an empty result means a copy failed.
    const QString otherDir = MakeSecondInstall(install);
    ASSERT_FALSE(otherDir.isEmpty());

    std::unique_ptr<testsupport::ChildProcess> first =
        install.Start(install.LauncherPath(), {QStringLiteral("-nosplash")}, DataHome(install, "first"));
    ASSERT_NE(first, nullptr);
    const QString firstSocket = install.InstanceSocket(install.InstallDir());
    ASSERT_TRUE(TempInstall::WaitWhileRunning([&] { return QFileInfo::exists(firstSocket); }, first.get()));

    std::unique_ptr<testsupport::ChildProcess> second =
        install.Start(otherDir + QStringLiteral("/NimraLauncher"), {QStringLiteral("-nosplash")},
            DataHome(install, "second"));
    ASSERT_NE(second, nullptr);
    const QString secondSocket = install.InstanceSocket(otherDir);
    // The socket path comes from the install folder, so two folders must give two paths; with one
    // shared path the second would find the first.
    ASSERT_NE(firstSocket, secondSocket);
    ASSERT_TRUE(TempInstall::WaitWhileRunning([&] { return QFileInfo::exists(secondSocket); }, second.get()));
    EXPECT_TRUE(first->Running());
    EXPECT_TRUE(second->Running());
    // Neither launcher may have raised the other.
    EXPECT_FALSE(install.ReadFile(install.Root() + QStringLiteral("/first/Eldavorn/NimraLauncher.log"))
                     .contains("raised by another launcher"));
}

// A test that replaces its install before the old one is gone (as
// `held = std::make_unique<TempInstall>()` does) still runs in the new one's
// HOME: destroying the old one must not put its predecessor's back.
TEST(TempInstallEnvironment, TheNewestInstallsFoldersHoldWhateverTheOrderOfDestruction)
{
    // These are the process's own values, compared once every install is gone.
    const QByteArray home = qgetenv("HOME");
    const QByteArray documents = qgetenv("XDG_DOCUMENTS_DIR");
    {
        // Binary::None makes an install without the launcher binary; constructing it points HOME
        // and XDG_DOCUMENTS_DIR at its own home.
        auto first = std::make_unique<TempInstall>(TempInstall::Binary::None);
        ASSERT_TRUE(first->IsValid()) << first->Error().toStdString();
        EXPECT_EQ(qgetenv("HOME"), first->HomeDir().toUtf8());
        auto second = std::make_unique<TempInstall>(TempInstall::Binary::None);
        ASSERT_TRUE(second->IsValid()) << second->Error().toStdString();
        // make_unique builds the new install before the assignment destroys the old first. For a
        // moment three installs exist, and HOME must end up as the newest one's.
        first = std::make_unique<TempInstall>(TempInstall::Binary::None);
        ASSERT_TRUE(first->IsValid()) << first->Error().toStdString();
        EXPECT_EQ(qgetenv("HOME"), first->HomeDir().toUtf8()) << "the newest";
        EXPECT_EQ(qgetenv("XDG_DOCUMENTS_DIR"), (first->HomeDir() + QStringLiteral("/Documents")).toUtf8());
        // Once the newest is gone, HOME falls to second, the newest one left, and not to the home
        // that the destroyed install replaced.
        first.reset();
        EXPECT_EQ(qgetenv("HOME"), second->HomeDir().toUtf8()) << "the newest left";
    }
    // After the block every install is destroyed, and both variables must again hold the values
    // saved at the start.
    EXPECT_EQ(qgetenv("HOME"), home) << "the process's own after the last";
    EXPECT_EQ(qgetenv("XDG_DOCUMENTS_DIR"), documents);
}

} // namespace
