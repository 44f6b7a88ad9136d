// ElevateProcess with a fake probe, availability check, starter and main
// window, run inside a real event loop so the requested exit is observed.

#include "ElevationFake.h"
#include "MessageRecorder.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "core/LauncherUtils.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(ElevateProcess, Paths)
{
    TestApplication();
    const QString attempting = QStringLiteral("ElevateProcess: Attempting to elevate process!");
    const QString success = QStringLiteral("ElevateProcess: Success!");
    const QString alreadyExiting = QStringLiteral("ElevateProcess - failure: already exiting!");
    const QString launchFailed = QStringLiteral("ElevateProcess - failure: elevated launch failed!");

    struct Case {
        const char* name;
        bool elevated = false;
        bool canElevate = true;
        bool hasMainWindow = true;
        bool alreadyQuitting = false;
        bool startSucceeds = true;
        // Expected:
        bool result = false;
        bool exitRequested = false;
        int starts = 0;
        QStringList firstWarnings;
    };
    const Case cases[] = {
        {"already elevated", true, true, true, false, true, false, false, 0, {}},
        {"cannot elevate", false, false, true, false, true, false, false, 0,
            {"ElevateProcess - failure: \"elevation is not available in this test\""}},
        {"no main window yet", false, true, false, false, true, false, false, 0,
            {"ElevateProcess - failure: no main window yet, not elevating."}},
        {"success", false, true, true, false, true, true, true, 1, {attempting, success}},
        {"already exiting", false, true, true, true, true, false, true, 0,
            {attempting, alreadyExiting, launchFailed}},
        {"start failure", false, true, true, false, false, false, true, 1, {attempting, launchFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElevationFake fake;
        Patcher window(false);
        fake.elevated = c.elevated;
        fake.canElevate = c.canElevate;
        fake.mainWindow = c.hasMainWindow ? &window : nullptr;
        fake.startSucceeds = c.startSucceeds;
        if (c.alreadyQuitting)
            window.SetQuitting();

        MessageRecorder messages;
        bool result = !c.result;
        const int loop = RunInEventLoop([&result] { result = ElevateProcess(); });

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(loop, c.exitRequested ? 0 : kLoopNotEnded);
        EXPECT_EQ(fake.startedPrograms.size(), c.starts);
        if (c.starts > 0) {
            EXPECT_EQ(fake.startedPrograms[0], QCoreApplication::applicationFilePath());
        }
        EXPECT_EQ(messages.Texts(QtWarningMsg).mid(0, c.firstWarnings.size()), c.firstWarnings);
        // The flag is set only once an elevated start is attempted.
        EXPECT_EQ(window.IsQuitting(), c.alreadyQuitting || c.starts > 0);
    }
}

TEST(ElevateProcess, SecondCallStartsNoSecondCopy)
{
    TestApplication();
    ElevationFake fake;
    Patcher window(false);
    fake.mainWindow = &window;
    MessageRecorder messages;
    bool first = false;
    bool second = true;
    EXPECT_EQ(RunInEventLoop([&] {
        first = ElevateProcess();
        second = ElevateProcess();
    }),
        0);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(fake.startedPrograms.size(), 1);
    EXPECT_TRUE(
        messages.Contains(QtWarningMsg, QStringLiteral("ElevateProcess - failure: already exiting!")));
}

// Without fakes: as root the launcher counts as elevated and never exits for
// an elevation; otherwise (no pkexec in the test environment, or no display)
// elevation is unavailable. Either way no main window is needed and nothing
// ends.
TEST(ElevateProcess, DefaultHooksNeverEndTheLauncherWithoutAMainWindow)
{
    TestApplication();
    EXPECT_EQ(DefaultElevationHooks().isElevated(), geteuid() == 0);
    bool result = true;
    EXPECT_EQ(RunInEventLoop([&result] { result = ElevateProcess(); }), kLoopNotEnded);
    EXPECT_FALSE(result);
}

} // namespace
