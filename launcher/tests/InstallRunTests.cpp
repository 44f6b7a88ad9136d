// The real NimraLauncher binary, copied into a temporary install and run from
// another folder: it makes its own folder current, rotates its log, repairs
// the data archives and, with the stand-in main window, ends at once with 0.

#include "TempInstall.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

TEST(InstalledLauncher, StartsRepairsRotatesTheLogAndEnds)
{
    TempInstall install;
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    const QFileInfo binary(install.LauncherPath());
    ASSERT_TRUE(binary.isFile() && !binary.isSymLink() && binary.isExecutable());

    ASSERT_TRUE(install.WriteFile(install.LogDir() + QStringLiteral("/NimraLauncher.log"), "previous run\n"));
    for (const char* name : {"client_a.dat", "client_a.dat.jrnl", "client_c.txt"})
        ASSERT_TRUE(install.WriteFile(install.InstallDir() + QLatin1Char('/') + QLatin1String(name), name));

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("CORVANE_PASSWORD"), QStringLiteral("env-secret"));
    const TempInstall::RunResult run =
        install.RunLauncher({QStringLiteral("-nosplash"), QStringLiteral("-deletedats"),
                                QStringLiteral("-password"), QStringLiteral("cmdline-secret")},
            extra, 20000);
    ASSERT_TRUE(run.finished) << "the launcher did not end";
    EXPECT_EQ(run.status, QProcess::NormalExit) << run.err.toStdString();
    EXPECT_EQ(run.exitCode, 0);

    EXPECT_EQ(install.ReadFile(install.LogDir() + QStringLiteral("/NimraLauncher_1.log")), "previous run\n");
    EXPECT_TRUE(QFileInfo::exists(install.LogDir() + QStringLiteral("/NimraLauncher.log")));
    EXPECT_TRUE(run.err.contains("initLogOutput - opening log file: " + install.LogDir().toUtf8()))
        << run.err.toStdString();

    // The archives beside the binary went, although it ran from elsewhere.
    EXPECT_FALSE(QFileInfo::exists(install.InstallDir() + QStringLiteral("/client_a.dat")));
    EXPECT_FALSE(QFileInfo::exists(install.InstallDir() + QStringLiteral("/client_a.dat.jrnl")));
    EXPECT_TRUE(QFileInfo::exists(install.InstallDir() + QStringLiteral("/client_c.txt")));

    const QByteArray log = install.ReadFile(install.LogDir() + QStringLiteral("/NimraLauncher.log"));
    for (const char* secret : {"env-secret", "cmdline-secret"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
        EXPECT_FALSE(run.err.contains(secret)) << secret;
        EXPECT_FALSE(run.out.contains(secret)) << secret;
    }
}

} // namespace
