// The launcher log, run in child processes of the log helper program: every
// run starts from the log files a test lays out, so rotation really happens.

#include "TempInstall.h"
#include "core/LauncherLog.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <vector>

namespace {

const QRegularExpression kLinePattern(
    QStringLiteral("^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\[([WCF])\\] (.*)$"));

class LauncherLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        ASSERT_TRUE(QDir().mkpath(m_install.LogDir()));
    }

    // Generation n of the log (0: the current log).
    QString Path(int n) const
    {
        const QString current = m_install.LogDir() + QStringLiteral("/NimraLauncher.log");
        return n == 0 ? current : LogGenerationPath(current, n);
    }

    static QByteArray Marker(int n) { return "old generation " + QByteArray::number(n) + "\n"; }

    TempInstall::RunResult RunHelper(const QStringList& arguments) const
    {
        return m_install.Run(QStringLiteral(ELD_LOG_HELPER), arguments);
    }

    QStringList LogFolderEntries() const
    {
        return QDir(m_install.LogDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }

    // The written lines of the current log, each checked against the line format.
    std::vector<std::pair<QChar, QString>> CurrentLines() const
    {
        std::vector<std::pair<QChar, QString>> lines;
        const QByteArray content = m_install.ReadFile(Path(0));
        EXPECT_FALSE(content.contains('\r')) << "log lines end in LF";
        for (const QString& line : QString::fromUtf8(content).split(QLatin1Char('\n'))) {
            if (line.isEmpty())
                continue;
            const QRegularExpressionMatch match = kLinePattern.match(line);
            EXPECT_TRUE(match.hasMatch()) << line.toStdString();
            if (match.hasMatch())
                lines.emplace_back(match.captured(1).at(0), match.captured(2));
        }
        return lines;
    }

    TempInstall m_install{TempInstall::Binary::None};
};

TEST_F(LauncherLogTest, RotationTable)
{
    struct Case {
        const char* name;
        std::vector<int> existing; // generations present before the run; 0 is the current log
    };
    const Case cases[] = {
        {"no log", {}},
        {"no log, an old generation 2", {2}},
        {"log only", {0}},
        {"log and generation 3", {0, 3}},
        {"log and generations 1 to 9", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"log and generations 1, 5, 9", {0, 1, 5, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_install.LogDir()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(m_install.LogDir()));
        for (int n : c.existing)
            ASSERT_TRUE(m_install.WriteFile(Path(n), Marker(n)));

        const TempInstall::RunResult run = RunHelper({QStringLiteral("warn:this run")});
        ASSERT_TRUE(run.finished);
        ASSERT_EQ(run.status, QProcess::NormalExit) << run.err.toStdString();
        ASSERT_EQ(run.exitCode, 0);

        // With a current log every generation moves up one number and the
        // old log becomes generation 1; without one nothing moves.
        const bool rotated = !c.existing.empty() && c.existing.front() == 0;
        std::map<int, QByteArray> expected;
        for (int n : c.existing) {
            if (!rotated)
                expected[n] = Marker(n);
            else if (n < 9)
                expected[n + 1] = Marker(n);
        }
        QStringList expectedNames{QStringLiteral("NimraLauncher.log")};
        for (const auto& [n, marker] : expected) {
            expectedNames << QFileInfo(Path(n)).fileName();
            EXPECT_EQ(m_install.ReadFile(Path(n)), marker) << "generation " << n;
        }
        expectedNames.sort();
        EXPECT_EQ(LogFolderEntries(), expectedNames);

        const auto lines = CurrentLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, QLatin1Char('W'));
        EXPECT_EQ(lines[0].second, QStringLiteral("this run"));
    }
}

TEST_F(LauncherLogTest, ElevenRunsKeepTenFiles)
{
    for (int run = 1; run <= 11; ++run) {
        const TempInstall::RunResult result = RunHelper({QStringLiteral("warn:run %1").arg(run)});
        ASSERT_TRUE(result.finished && result.exitCode == 0) << result.err.toStdString();
    }
    QStringList expected{QStringLiteral("NimraLauncher.log")};
    for (int n = 1; n <= 9; ++n)
        expected << QStringLiteral("NimraLauncher_%1.log").arg(n);
    expected.sort();
    EXPECT_EQ(LogFolderEntries(), expected);
    // Run 11 is current, run 10 generation 1 ... run 2 generation 9; run 1 is gone.
    for (int n = 0; n <= 9; ++n)
        EXPECT_TRUE(m_install.ReadFile(Path(n)).endsWith(QStringLiteral("[W] run %1\n").arg(11 - n).toUtf8()))
            << "generation " << n;
}

// Generation 9 is a folder with something in it: it cannot be deleted, so
// generation 8 cannot be renamed onto it. Rotation stops, this run would
// write to generation 9, which cannot be opened, and output goes to the
// console. Works as root too.
TEST_F(LauncherLogTest, RenameFailureSendsOutputToTheConsole)
{
    ASSERT_TRUE(m_install.WriteFile(Path(0), Marker(0)));
    ASSERT_TRUE(m_install.WriteFile(Path(8), Marker(8)));
    ASSERT_TRUE(m_install.WriteFile(Path(9) + QStringLiteral("/keep"), "x"));

    const TempInstall::RunResult run = RunHelper({QStringLiteral("warn:to the console")});
    ASSERT_TRUE(run.finished && run.exitCode == 0) << run.err.toStdString();

    EXPECT_TRUE(run.err.contains(
        ("initLogOutput - Error opening log file '" + Path(9) + "'. All debug output redirected to console.")
            .toUtf8()))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("to the console")) << run.err.toStdString();
    EXPECT_EQ(m_install.ReadFile(Path(0)), Marker(0));
    EXPECT_EQ(m_install.ReadFile(Path(8)), Marker(8));
    EXPECT_TRUE(QFileInfo(Path(9)).isDir());
    EXPECT_EQ(LogFolderEntries(),
        (QStringList{QStringLiteral("NimraLauncher.log"), QStringLiteral("NimraLauncher_8.log"),
            QStringLiteral("NimraLauncher_9.log")}));
}

TEST_F(LauncherLogTest, WritesWarningsAndCriticalsButNoDebugOrInfo)
{
    ASSERT_TRUE(m_install.WriteFile(Path(0), Marker(0)));
    const TempInstall::RunResult run =
        RunHelper({QStringLiteral("debug:not written"), QStringLiteral("info:not written either"),
            QStringLiteral("warn:a warning"), QStringLiteral("critical:ASSERT  x != NULL  IN:  Foo::Bar")});
    ASSERT_TRUE(run.finished && run.exitCode == 0) << run.err.toStdString();

    const auto lines = CurrentLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(QChar('W'), QStringLiteral("a warning")));
    EXPECT_EQ(lines[1], std::make_pair(QChar('C'), QStringLiteral("ASSERT  x != NULL  IN:  Foo::Bar")));
    EXPECT_FALSE(m_install.ReadFile(Path(0)).contains("not written"));
    EXPECT_FALSE(m_install.ReadFile(Path(0)).contains("#####")) << "the start banner is a debug message";
    EXPECT_EQ(m_install.ReadFile(Path(1)), Marker(0));
}

TEST_F(LauncherLogTest, FatalLineIsWrittenThenTheProcessAborts)
{
    ASSERT_TRUE(m_install.WriteFile(Path(0), Marker(0)));
    const TempInstall::RunResult run = RunHelper(
        {QStringLiteral("warn:before"), QStringLiteral("fatal:it is over"), QStringLiteral("warn:never")});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, QProcess::CrashExit);
    EXPECT_EQ(run.exitCode, SIGABRT) << "QProcess reports the terminating signal as the exit code";

    const auto lines = CurrentLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(QChar('W'), QStringLiteral("before")));
    EXPECT_EQ(lines[1], std::make_pair(QChar('F'), QStringLiteral("it is over")));
}

// Several threads log at once; every line must come out whole.
TEST_F(LauncherLogTest, ConcurrentMessagesKeepTheirLinesWhole)
{
    ASSERT_TRUE(m_install.WriteFile(Path(0), Marker(0)));
    const int threads = 8;
    const int perThread = 300;
    const TempInstall::RunResult run =
        RunHelper({QStringLiteral("threads:%1:%2").arg(threads).arg(perThread)});
    ASSERT_TRUE(run.finished && run.status == QProcess::NormalExit && run.exitCode == 0)
        << run.err.toStdString();

    const QRegularExpression text(QStringLiteral("^thread (\\d+) line (\\d+)$"));
    QSet<QString> seen;
    for (const auto& [mark, message] : CurrentLines()) {
        EXPECT_EQ(mark, QLatin1Char('W'));
        EXPECT_TRUE(text.match(message).hasMatch()) << message.toStdString();
        seen.insert(message);
    }
    EXPECT_EQ(seen.size(), threads * perThread);
}

// Two real launchers of one folder with one data folder, several instances
// not allowed: the second finds the first and ends, and the first goes on
// writing the log the README names; the second's lines go to generation 1.
// Once no launcher runs, the next one rotates as usual.
TEST(LauncherLogOfTwoLaunchers, ASecondLauncherLeavesTheRunningOnesLogAlone)
{
    TempInstall install;
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    ASSERT_TRUE(install.SeedSettings(false));
    const QString log = install.LogDir() + QStringLiteral("/NimraLauncher.log");
    ASSERT_TRUE(install.WriteFile(log, "previous run\n"));
    const QString socket = install.InstanceSocket(install.InstallDir());
    std::unique_ptr<testsupport::ChildProcess> first =
        install.Start(install.LauncherPath(), {QStringLiteral("-nosplash")});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(TempInstall::WaitWhileRunning([&] { return QFileInfo::exists(socket); }, first.get()))
        << "the first launcher did not come up";
    EXPECT_EQ(install.ReadFile(LogGenerationPath(log, 1)), "previous run\n");

    const TempInstall::RunResult second = install.RunLauncher({QStringLiteral("-nosplash")}, {}, 20000);
    ASSERT_TRUE(second.finished) << "the second launcher did not end";
    EXPECT_EQ(second.exitCode, 0);

    // The first one's answer to the second lands in the log by its name.
    const QByteArray raised = "[W] Patcher::OnInstanceMessage - raised by another launcher of this folder.";
    EXPECT_TRUE(
        TempInstall::WaitWhileRunning([&] { return install.ReadFile(log).contains(raised); }, first.get()))
        << install.ReadFile(log).toStdString();
    EXPECT_TRUE(first->Running());
    // The second one wrote generation 1; the earlier run's log moved on.
    EXPECT_TRUE(QFileInfo::exists(LogGenerationPath(log, 1)));
    EXPECT_FALSE(install.ReadFile(LogGenerationPath(log, 1)).contains(raised));
    EXPECT_EQ(install.ReadFile(LogGenerationPath(log, 2)), "previous run\n");

    // With the first one gone, a new launcher moves its log to generation 1.
    first.reset();
    std::unique_ptr<testsupport::ChildProcess> third =
        install.Start(install.LauncherPath(), {QStringLiteral("-nosplash")});
    ASSERT_NE(third, nullptr);
    ASSERT_TRUE(TempInstall::WaitWhileRunning(
        [&] {
            return QFileInfo::exists(socket) && install.ReadFile(LogGenerationPath(log, 1)).contains(raised);
        },
        third.get()))
        << install.ReadFile(LogGenerationPath(log, 1)).toStdString();
    EXPECT_EQ(install.ReadFile(LogGenerationPath(log, 3)), "previous run\n");
}

} // namespace
