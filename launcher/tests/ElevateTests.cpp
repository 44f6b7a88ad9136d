// ElevateProcess with a fake probe, availability check, starter and main
// window, run inside a real event loop so the requested exit is observed.

#include "ElevationFake.h"
#include "MessageRecorder.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "core/LauncherUtils.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cerrno>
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
        const int loop = RunInEventLoop([&result] { result = ElevateProcess(EACCES); });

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

// Only a permission error of the failed step is a reason to elevate: what a
// link or a race makes a call fail with (ELOOP, ENOTDIR, EEXIST, ENOENT,
// ETXTBSY, EXDEV), a full or broken disk, a folder in the way or no error
// at all never ends the launcher nor starts an elevated copy, whatever the
// launcher could do otherwise.
TEST(ElevateProcess, OnlyAPermissionErrorOfTheStepElevates)
{
    TestApplication();
    const struct {
        int error;
        bool elevates;
    } cases[] = {
        {EACCES, true},
        {EPERM, true},
        {0, false},
        {ELOOP, false},
        {ENOTDIR, false},
        {EEXIST, false},
        {ENOENT, false},
        {ETXTBSY, false},
        {EXDEV, false},
        {ENOSPC, false},
        {EDQUOT, false},
        {EIO, false},
        {EROFS, false},
        {EISDIR, false},
        {EBUSY, false},
        {-1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(IsPermissionError(c.error), c.elevates);
        ElevationFake fake;
        Patcher window(false);
        fake.mainWindow = &window;
        bool result = !c.elevates;
        const int loop = RunInEventLoop([&] { result = ElevateProcess(c.error); });
        EXPECT_EQ(result, c.elevates);
        EXPECT_EQ(loop, c.elevates ? 0 : kLoopNotEnded);
        EXPECT_EQ(fake.startedPrograms.size(), c.elevates ? 1 : 0);
        EXPECT_EQ(window.IsQuitting(), c.elevates);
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
        first = ElevateProcess(EACCES);
        second = ElevateProcess(EPERM);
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
    EXPECT_EQ(RunInEventLoop([&result] { result = ElevateProcess(EACCES); }), kLoopNotEnded);
    EXPECT_FALSE(result);
}

} // namespace
