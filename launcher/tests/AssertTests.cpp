// LauncherAssert under the offscreen platform, and the scripted prompter it
// reports through.

#include "MessageRecorder.h"
#include "ScriptedPrompter.h"
#include "TestApplication.h"
#include "core/LauncherUtils.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

// Checks that the scripted prompter answers message boxes, file requests and dialogs from its
// queued script, gives a fallback answer once the script runs out, records every request, and
// fails the test on an unexpected error box or on answers left unused. It then checks
// LauncherAssert: a holding condition does nothing, while a failing one shows one critical box
// parented to the top-level widget, logs the condition with its location, and ends the event loop.
// The failure quits the loop directly when the loop is running; otherwise its 3 s timer ends the
// loop later. Last comes the GUI thread check. Each test calls TestApplication first, so an
// application object exists before any widget or prompter is made.
TEST(ScriptedPrompter, AnswersFromTheScriptAndRecords)
{
    TestApplication();
    ScriptedPrompter prompter;
    prompter.AnswerNextBox(QMessageBox::No);
    prompter.AnswerNextFile(QStringLiteral("/tmp/chosen.launcherconfig"));
    prompter.HandleNextDialog([](QDialog& dialog) {
        dialog.setObjectName(QStringLiteral("handled"));
        return int(QDialog::Accepted);
    });

    // The first question takes the scripted No. The second finds the script empty and gets Yes,
    // the first button it offers.
    EXPECT_EQ(Prompter::Question(nullptr, QStringLiteral("Q"), QStringLiteral("scripted?")), QMessageBox::No);
    EXPECT_EQ(
        Prompter::Question(nullptr, QStringLiteral("Q"), QStringLiteral("first offered")), QMessageBox::Yes);
    // An unscripted warning returns its own default button, here Cancel.
    EXPECT_EQ(Prompter::Warning(nullptr, QStringLiteral("W"), QStringLiteral("default"),
                  QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel),
        QMessageBox::Cancel);
    EXPECT_EQ(Prompter::OpenFileName(
                  nullptr, QStringLiteral("Pick"), QStringLiteral("/tmp"), QStringLiteral("*.x")),
        QStringLiteral("/tmp/chosen.launcherconfig"));
    // No directory was scripted, so the request yields an empty string.
    EXPECT_TRUE(Prompter::ExistingDirectory(nullptr, QStringLiteral("Folder")).isEmpty());

    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Options"));
    // The scripted handler receives the dialog itself, renames it and supplies the result that
    // Exec returns.
    EXPECT_EQ(Prompter::Exec(dialog), int(QDialog::Accepted));
    EXPECT_EQ(dialog.objectName(), QStringLiteral("handled"));
    QDialog unscripted;
    // The one handler has been used up, so a second dialog is rejected.
    EXPECT_EQ(Prompter::Exec(unscripted), int(QDialog::Rejected));

    // Three boxes were recorded: the two questions and the warning, so the warning is at index 2.
    ASSERT_EQ(prompter.Boxes().size(), 3u);
    EXPECT_EQ(prompter.Boxes()[2].icon, QMessageBox::Warning);
    EXPECT_EQ(prompter.Boxes()[2].text, QStringLiteral("default"));
    ASSERT_EQ(prompter.FileRequests().size(), 2u);
    EXPECT_EQ(prompter.FileRequests()[0].filter, QStringLiteral("*.x"));
    EXPECT_EQ(prompter.FileRequests()[1].kind, Prompter::FileKind::Directory);
    // The unscripted dialog is also recorded, with its empty title.
    EXPECT_EQ(prompter.DialogTitles(), (QStringList{"Options", QString()}));
}

TEST(ScriptedPrompter, UnexpectedErrorBoxFailsTheTest)
{
    TestApplication();
    // The prompter lives inside the block, so a failure it reports, on the box or when it is
    // destroyed, falls within what EXPECT_NONFATAL_FAILURE catches.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedPrompter prompter;
            Prompter::Critical(
                nullptr, QStringLiteral("Error"), QStringLiteral("The game is currently down."));
        },
        "Unexpected \"Error\" box: The game is currently down.");
    // Nothing consumes the scripted answer, so the failure can only come from the prompter's
    // destruction at the end of the block.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedPrompter prompter;
            prompter.AnswerNextBox(QMessageBox::Ok);
        },
        "scripted box answer(s) unused");
}

TEST(LauncherAssert, HoldingConditionDoesNothing)
{
    TestApplication();
    ScriptedPrompter prompter;
    MessageRecorder messages;
    const int value = 1;
    EXPECT_TRUE(LauncherAssert(value == 1, "Foo::Bar"));
    EXPECT_TRUE(prompter.Boxes().empty());
    EXPECT_TRUE(messages.Texts(QtCriticalMsg).isEmpty());
}

// Fired before the event loop runs: the direct quit is lost, the 3 s timer
// still ends the loop once it runs.
TEST(LauncherAssert, FailureBeforeTheLoopShowsTheBoxLogsAndQuitsWithinThreeSeconds)
{
    QApplication& app = TestApplication();
    ScriptedPrompter prompter;
    // Declaring the one critical box as expected keeps the prompter from failing the test because
    // of it.
    prompter.ExpectErrorBoxes(1);
    MessageRecorder messages;
    // The failed assertion's box is expected to take this widget as its parent.
    QWidget topLevel;

    const char* x = nullptr;
    // The log line carries the condition's source text, so its spelling here must match the
    // expected log exactly.
    EXPECT_FALSE(LauncherAssert(x != NULL, "Foo::Bar"));

    ASSERT_EQ(prompter.Boxes().size(), 1u);
    const Prompter::Box& box = prompter.Boxes()[0];
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.parent, &topLevel);
    EXPECT_EQ(box.title, QStringLiteral("Error"));
    EXPECT_EQ(box.text, QStringLiteral("The game is currently down."));
    EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(box.defaultButton, QMessageBox::NoButton);
    EXPECT_EQ(messages.Texts(QtCriticalMsg), QStringList{"ASSERT  x != NULL  IN:  Foo::Bar"});

    QTimer guard;
    guard.setSingleShot(true);
    // If the assertion's quit were lost entirely, this guard ends the loop with 99 after 10 s, so
    // the test fails instead of hanging.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    QElapsedTimer clock;
    clock.start();
    // Exit code 0 comes from the assertion. The 2.5 s to 6 s window brackets its 3 s timer with
    // slack for a slow machine.
    EXPECT_EQ(app.exec(), 0);
    EXPECT_GE(clock.elapsed(), 2500);
    EXPECT_LT(clock.elapsed(), 6000);
}

// Kept last: the assertion's 3 s quit timer outlives this test.
TEST(LauncherAssert, FailureInsideTheLoopEndsItAtOnce)
{
    TestApplication();
    ScriptedPrompter prompter;
    prompter.ExpectErrorBoxes(1);
    QElapsedTimer clock;
    clock.start();
    // Inside the running loop the direct quit takes effect, so the loop ends well before the 3 s
    // timer would fire.
    EXPECT_EQ(RunInEventLoop([] { LauncherAssert(false, "Foo::Bar"); }), 0);
    EXPECT_LT(clock.elapsed(), 2000);
}

// The thread check behind "GUI thread only": the application's thread
// passes, any other fails (and, in a test build, ends the program).
TEST(GuiThreadCheck, OnlyTheApplicationsThreadIsTheGuiThread)
{
    TestApplication();
    EXPECT_TRUE(LauncherOnGuiThread());
    // The flag starts true, so a thread that never wrote it could not make the check pass.
    bool elsewhere = true;
    std::thread other([&] { elsewhere = LauncherOnGuiThread(); });
    other.join();
    EXPECT_FALSE(elsewhere);
#if CORE_INVARIANT_CHECKS
    // The threadsafe style runs the death child by re-executing the test binary. gtest advises
    // this once the process has started threads, as it has just above.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::thread([] { LAUNCHER_CHECK_GUI_THREAD("GuiThreadCheck"); }).join(),
        "GuiThreadCheck: GUI thread only");
#endif
}

} // namespace
