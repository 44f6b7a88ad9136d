// The main window around patch runs and downloads, with its form and
// scripted flows: the retry row and its count-down, the automatic update
// check, the update question, the progress rows and status line, the
// download and raw-download slots, the options dialog and the predicates.
// Timers and time lines are fired or stepped, never waited for.

#include "MessageRecorder.h"
#include "ScriptedFlows.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Ui_Patcher.h"
#include "core/UserSettings.h"
#include "core/WidgetText.h"
#include "dialogs/UserSettingsDialog.h"
#include "forms/MainPageButton.h"
#include "patching/DownloadInfoProvider.h"
#include "patching/DownloadMetaData.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

// Fixture for the main window's update behaviour. Each case gets a fresh install directory, reset
// player settings and a configuration loaded from an empty QByteArray. It also gets a window with
// its form built, a phase manager whose factory makes no phases, and scripted flows where the
// window would otherwise make its own.
class PatcherUpdates : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called before any widget is made, because Qt widgets need the application object to
        // exist; the same call later hands back that application for signal connections.
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        UserSettings::ResetForTest();
        ASSERT_TRUE(m_config.Load(QByteArray()));
        m_patcher = std::make_unique<Patcher>(false);
        // setupUi builds the form onto the window, so every Ui() widget the cases read exists
        // before the first assertion.
        m_patcher->m_pUI->setupUi(m_patcher.get());
        // The flows find the window through the manager; no phases run here.
        m_patcher->m_pPhaseManager = new PhaseManager(
            m_patcher.get(), [](PhaseManager*, Patcher*, PhaseType) -> Phase* { return nullptr; });
        // From here on Go, DoDownload and DoRawDownload each append a scripted flow to m_flows, so
        // patchFlows.size() counts runs and LastPatch, LastDownload and LastRaw reach the newest
        // flow.
        m_patcher->SetFlowFactory(m_flows.Factory());
    }
    void TearDown() override
    {
        // Cleared before the window goes: the records are children of the window, so resetting it
        // first would leave the provider holding pointers to deleted objects.
        DownloadInfoProvider::ClearInfos();
        m_patcher.reset();
        // Drops switches such as -SKIPRAWDOWNLOAD that a case set, so they do not reach later
        // cases.
        SetTestArguments({});
        UserSettings::ResetForTest();
    }

    Ui_Patcher& Ui() const { return *m_patcher->m_pUI; }
    // The provider's records, as a patch run registers them (owned by the window).
    void Records(const QStringList& names)
    {
        // Cleared first so the names take indices 0, 1, 2 and so on in the order given, with no
        // leftovers from an earlier call.
        DownloadInfoProvider::ClearInfos();
        for (const QString& name : names)
            DownloadInfoProvider::AddInfo(new DownloadMetaData(name, m_patcher.get()));
    }
    QTreeWidget* Tree() const { return Ui().treOverallProgress; }
    // A run started and failed with `text`.
    void FailARun(const QString& text = QStringLiteral("no patch server"))
    {
        // ASSERT_NE in this void helper only returns from the helper, and the calling case goes
        // on; the flow must exist before Fail is sent to it.
        m_patcher->Go();
        ASSERT_NE(m_flows.LastPatch(), nullptr);
        m_flows.LastPatch()->Fail(text);
    }
    void CompleteARun()
    {
        m_patcher->Go();
        ASSERT_NE(m_flows.LastPatch(), nullptr);
        m_flows.LastPatch()->Complete();
    }

    TempInstall m_install{TempInstall::Binary::None};
    TempConfig m_config;
    // Installed as the prompter for the fixture's lifetime: the real-prompter case swaps it out
    // with Prompter::Install and puts it back. Boxes and dialogs are recorded here instead of
    // being shown.
    ScriptedPrompter m_prompter;
    ScriptedFlows m_flows;
    // Reset in TearDown, so the window and its children are gone while the flows, settings and
    // install they used still exist.
    std::unique_ptr<Patcher> m_patcher;
};

TEST_F(PatcherUpdates, AFailedRunCountsDownAMinuteThenStartsANewRun)
{
    QList<bool> completions;
    QObject::connect(
        m_patcher.get(), &Patcher::AllPatchingComplete, m_patcher.get(), [&](bool ok) { completions << ok; });
    // One failure gives a single AllPatchingComplete(false), one disconnect from the failed flow,
    // a single Retry row holding 60 seconds, and the error text shown under the status line.
    FailARun(QStringLiteral("The patch server did not answer."));
    EXPECT_EQ(completions, QList<bool>{false});
    EXPECT_EQ(m_flows.LastPatch()->disconnectCalls, 1);

    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    QTreeWidgetItem* row = Tree()->topLevelItem(0);
    EXPECT_EQ(row->text(0), QStringLiteral("Retry"));
    EXPECT_EQ(row->text(1), QStringLiteral("60"));
    EXPECT_EQ(row->data(2, Qt::DisplayRole).toLongLong(), 0);
    EXPECT_FALSE(Ui().patchErrorDetail->isHidden());
    EXPECT_EQ(Ui().patchErrorDetail->text(), QStringLiteral("The patch server did not answer."));
    EXPECT_EQ(Ui().temporaryStatusMessage->text(), QStringLiteral("An update error occurred:"));

    // The time line is stepped with setCurrentTime and never left to run. With 60 frames over
    // 60000 ms, 15000 ms is frame 15 and the row reads 60 - 15 = 45; 59000 ms reads 1.
    QTimeLine& countDown = m_patcher->m_retryTimeLine;
    EXPECT_EQ(countDown.duration(), 60000);
    EXPECT_EQ(countDown.endFrame(), 60);
    EXPECT_EQ(countDown.state(), QTimeLine::Running);
    countDown.setCurrentTime(15000);
    EXPECT_EQ(row->text(1), QStringLiteral("45"));
    countDown.setCurrentTime(59000);
    EXPECT_EQ(row->text(1), QStringLiteral("1"));
    ASSERT_EQ(m_flows.patchFlows.size(), 1);
    // Reaching the duration ends the count-down. The new flow is started once, and the row, error
    // detail and status text are all cleared.
    countDown.setCurrentTime(60000); // the end: a new run
    ASSERT_EQ(m_flows.patchFlows.size(), 2);
    EXPECT_EQ(m_flows.LastPatch()->goCalls, 1);
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
    EXPECT_TRUE(Ui().patchErrorDetail->isHidden());
    EXPECT_EQ(Ui().temporaryStatusMessage->text(), QString());
}

TEST_F(PatcherUpdates, TheRetryIntervalComesFromTheConfigurationWithOneMinuteForUnusableValues)
{
    struct Case {
        const char* value;
        const char* seconds;
    };
    // The value is read as minutes: "5" gives 5 * 60 = 300 s and " 2 " with its spaces gives 120
    // s. Zero, negative, non-numeric and empty values all fall back to 60 s.
    for (const Case& c : {Case{"5", "300"}, Case{"0", "60"}, Case{"-2", "60"}, Case{"x", "60"},
             Case{" 2 ", "120"}, Case{"", "60"}}) {
        SCOPED_TRACE(c.value);
        Config::SetValue(QStringLiteral("PatchConnectRetryInterval"), QString::fromLatin1(c.value), false);
        // Each pass fails a new run while the previous count-down is still running. The one time
        // line is restarted with the new duration, as the duration and end-frame checks show.
        FailARun();
        ASSERT_EQ(Tree()->topLevelItemCount(), 1);
        EXPECT_EQ(Tree()->topLevelItem(0)->text(1), QString::fromLatin1(c.seconds));
        EXPECT_EQ(m_patcher->m_retryTimeLine.duration(), QString::fromLatin1(c.seconds).toInt() * 1000);
        EXPECT_EQ(m_patcher->m_retryTimeLine.endFrame(), QString::fromLatin1(c.seconds).toInt());
    }
    // However many failures came before, the end of one count-down starts one run.
    const int made = m_flows.patchFlows.size();
    // Jumping straight to the duration finishes the count-down in one step, with no waiting.
    m_patcher->m_retryTimeLine.setCurrentTime(m_patcher->m_retryTimeLine.duration());
    EXPECT_EQ(m_flows.patchFlows.size(), made + 1);
}

TEST_F(PatcherUpdates, OneAutomaticUpdateTimeoutStartsOneRunHoweverManyRunsCompleted)
{
    QList<bool> completions;
    QObject::connect(
        m_patcher.get(), &Patcher::AllPatchingComplete, m_patcher.get(), [&](bool ok) { completions << ok; });
    // Every completed run re-arms the same timer rather than adding one, so after three
    // completions there is still a single pending check.
    for (int i = 0; i < 3; ++i)
        CompleteARun();
    EXPECT_EQ(completions, (QList<bool>{true, true, true}));
    ASSERT_EQ(m_flows.patchFlows.size(), 3);
    EXPECT_TRUE(m_patcher->m_autoUpdateTimer.isActive());
    // The signal is fired by name through the meta-object, so the check runs without waiting out
    // the interval.
    QMetaObject::invokeMethod(&m_patcher->m_autoUpdateTimer, "timeout");
    EXPECT_EQ(m_flows.patchFlows.size(), 4);
    EXPECT_EQ(m_flows.LastPatch()->goCalls, 1);
}

TEST_F(PatcherUpdates, TheAutomaticUpdateIntervalAndItsOption)
{
    struct Case {
        int hours;
        bool active;
        int ms;
    };
    // Hours become milliseconds: 4 h is 4 * 3600000 = 14400000, and 596 h is 2145600000, which
    // still fits under INT_MAX = 2147483647. 597 h would be 2149200000, so it and anything larger
    // are capped at INT_MAX. 0 h leaves the timer off.
    for (const Case& c : {Case{0, false, 0}, Case{4, true, 14400000}, Case{596, true, 2145600000},
             Case{597, true, INT_MAX}, Case{1000, true, INT_MAX}}) {
        SCOPED_TRACE(c.hours);
        // Stopped first so isActive reflects only this pass's completed run and not an earlier
        // one.
        m_patcher->m_autoUpdateTimer.stop();
        UserSettings::SetAutoRetrieveUpdatesInterval(c.hours);
        CompleteARun();
        EXPECT_EQ(m_patcher->m_autoUpdateTimer.isActive(), c.active);
        if (c.active) {
            EXPECT_EQ(m_patcher->m_autoUpdateTimer.interval(), c.ms);
            EXPECT_TRUE(m_patcher->m_autoUpdateTimer.isSingleShot());
        }
    }

    // With a completed run: off stops the pending check, on re-arms it.
    UserSettings::SetAutoRetrieveUpdatesInterval(4);
    CompleteARun();
    UserSettings::SetAutoRetrieveUpdates(false);
    m_patcher->OnAutoRetrieveUpdatesIntervalChanged();
    EXPECT_FALSE(m_patcher->m_autoUpdateTimer.isActive());
    UserSettings::SetAutoRetrieveUpdates(true);
    m_patcher->OnAutoRetrieveUpdatesIntervalChanged();
    EXPECT_TRUE(m_patcher->m_autoUpdateTimer.isActive());
    EXPECT_EQ(m_patcher->m_autoUpdateTimer.interval(), 14400000);
    // The remaining time is close to the full interval, so turning the option back on restarts the
    // wait from now rather than resuming an older countdown.
    EXPECT_GT(m_patcher->m_autoUpdateTimer.remainingTime(), 14400000 - 60000);

    // A run under way is left alone.
    m_patcher->m_autoUpdateTimer.stop();
    // Go starts a run that is never completed, so a run is under way when the option changes.
    m_patcher->Go();
    m_patcher->OnAutoRetrieveUpdatesIntervalChanged();
    EXPECT_FALSE(m_patcher->m_autoUpdateTimer.isActive());
}

TEST_F(PatcherUpdates, TheUpdateQuestionIsAskedOnceAndNoEndsTheLoop)
{
    UserSettings::SetAskBeforeDownload(true);
    // A No answer ends the event loop with code 0, which is what RunInEventLoop returns below.
    m_prompter.AnswerNextBox(QMessageBox::No);
    const int result = RunInEventLoop([&] {
        // Both the download flow and the patch flow ask.
        m_patcher->AskToDownloadUpdates();
        // The second call is not asked again: m_bAskedToDownload is already set by the first, as
        // the later resets of that flag show.
        m_patcher->AskToDownloadUpdates();
    });
    EXPECT_EQ(result, 0);
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes()[0].title, QStringLiteral("Download Updates?"));
    EXPECT_EQ(m_prompter.Boxes()[0].parent, nullptr);
    EXPECT_EQ(m_prompter.Boxes()[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(m_prompter.Boxes()[0].icon, QMessageBox::Question);
    EXPECT_FALSE(m_prompter.Boxes()[0].quitOnClose);

    // Yes: the caller carries on and the loop goes on.
    m_patcher->m_bAskedToDownload = false;
    m_prompter.AnswerNextBox(QMessageBox::Yes);
    // kLoopNotEnded: after Yes, AskToDownloadUpdates returns to its caller and nothing ends the
    // loop.
    EXPECT_EQ(RunInEventLoop([&] { m_patcher->AskToDownloadUpdates(); }), kLoopNotEnded);
    EXPECT_EQ(m_prompter.Boxes().size(), 2u);

    // Not asked at all without the option.
    m_patcher->m_bAskedToDownload = false;
    UserSettings::SetAskBeforeDownload(false);
    m_patcher->AskToDownloadUpdates();
    EXPECT_EQ(m_prompter.Boxes().size(), 2u);
}

// The product's prompter shows the question as a parentless modal box with
// quit-on-close off: its closing is not the application's last window
// closing (no lastWindowClosed, which would end the application); Yes lets
// the caller carry on.
TEST_F(PatcherUpdates, TheRealUpdateQuestionIsAParentlessModalBoxWithoutQuitOnClose)
{
    UserSettings::SetAskBeforeDownload(true);
    // The window is never shown, so the box is the only top-level window. That is exactly when
    // closing a quit-on-close box would raise lastWindowClosed.
    ASSERT_FALSE(m_patcher->isVisible());
    // The scripted prompter is taken out, so the product's own prompter shows a real box; the
    // returned pointer is kept to put it back.
    Prompter* scripted = Prompter::Install(nullptr);
    QString title;
    bool parentless = false;
    bool modal = false;
    bool quitOnClose = true;
    int lastWindowClosed = 0;
    QObject::connect(&TestApplication(), &QGuiApplication::lastWindowClosed, m_patcher.get(),
        [&lastWindowClosed] { ++lastWindowClosed; });
    // The box is modal and blocks inside AskToDownloadUpdates, so a 5 ms timer polls for it from
    // the nested event loop.
    QTimer answer;
    answer.setInterval(5);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // activeModalWidget stays null until the box is on screen, so the timer keeps ticking
        // until then.
        if (box == nullptr)
            return;
        // Stopped before Yes is clicked, so it cannot reach into any later modal widget.
        answer.stop();
        title = box->windowTitle();
        parentless = box->parentWidget() == nullptr;
        modal = box->isModal();
        quitOnClose = box->testAttribute(Qt::WA_QuitOnClose);
        box->button(QMessageBox::Yes)->click();
    });
    const int result = RunInEventLoop(
        [&] {
            answer.start();
            m_patcher->AskToDownloadUpdates();
        },
        [] { return true; }, 5000);
    // The scripted prompter goes back in place before any check runs, whatever the checks find.
    Prompter::Install(scripted);
    EXPECT_EQ(result, kLoopNotEnded);
    EXPECT_EQ(title, QStringLiteral("Download Updates?"));
    EXPECT_TRUE(parentless);
    EXPECT_TRUE(modal);
    EXPECT_FALSE(quitOnClose);
    EXPECT_EQ(lastWindowClosed, 0);
    EXPECT_TRUE(m_patcher->m_bAskedToDownload);
}

TEST_F(PatcherUpdates, ThePredicatesOverEveryProgressValue)
{
    // With no flow made yet, every predicate is false.
    EXPECT_FALSE(m_patcher->IsPatchInProgress() || m_patcher->IsPatchingComplete() ||
        m_patcher->IsDownloadInProgress() || m_patcher->IsDownloadComplete() ||
        m_patcher->IsDownloadFailed() || m_patcher->IsRawDownloadInProgress() ||
        m_patcher->IsRawDownloadComplete() || m_patcher->IsRawDownloadFailed());

    m_patcher->Go();
    for (qint32 p = -1; p <= 10; ++p) {
        m_flows.LastPatch()->progress = p;
        // Patch progress 9 alone counts as complete; every other value from -1 to 10 counts as in
        // progress, -1 included.
        EXPECT_EQ(m_patcher->IsPatchInProgress(), p != 9) << p;
        EXPECT_EQ(m_patcher->IsPatchingComplete(), p == 9) << p;
    }
    m_patcher->DoDownload();
    for (qint32 p = -1; p <= 5; ++p) {
        m_flows.LastDownload()->progress = p;
        // For the download, 1 to 3 are in progress, 4 is complete and -1 is failed. 0 and 5 match
        // none of the three.
        EXPECT_EQ(m_patcher->IsDownloadInProgress(), p >= 1 && p <= 3) << p;
        EXPECT_EQ(m_patcher->IsDownloadComplete(), p == 4) << p;
        EXPECT_EQ(m_patcher->IsDownloadFailed(), p == -1) << p;
    }
    m_patcher->DoRawDownload();
    for (qint32 p = -1; p <= 8; ++p) {
        m_flows.LastRaw()->progress = p;
        // For the raw download, 1 to 6 are in progress, 7 is complete and -1 is failed. 0 and 8
        // match none of the three.
        EXPECT_EQ(m_patcher->IsRawDownloadInProgress(), p >= 1 && p <= 6) << p;
        EXPECT_EQ(m_patcher->IsRawDownloadComplete(), p == 7) << p;
        EXPECT_EQ(m_patcher->IsRawDownloadFailed(), p == -1) << p;
    }
    // With the switch present, the raw download is complete whatever the flow's progress is, here
    // 3. The mixed-case spelling in the slot case works too.
    SetTestArguments({QStringLiteral("-SKIPRAWDOWNLOAD")});
    m_flows.LastRaw()->progress = 3;
    EXPECT_TRUE(m_patcher->IsRawDownloadComplete());
}

TEST_F(PatcherUpdates, ProgressRowsStatusLineAndPauseButton)
{
    Records({QStringLiteral("Files"), QStringLiteral("Iterations"), QStringLiteral("Dat files")});
    ASSERT_TRUE(DownloadInfoProvider::InfoExists(2));
    DownloadInfoProvider::SetStatusText(1, QStringLiteral("Iteration 3 of 7"));
    // 5 << 30 is 5368709120. Column 2 must keep the whole 64-bit value, as the toLongLong check
    // shows.
    DownloadInfoProvider::SetCurrent(1, qint64(5) << 30); // past 32 bits

    // A record reported before the ones above it gets their rows too.
    m_patcher->OnUpdateConnectionProgress(1);
    ASSERT_EQ(Tree()->topLevelItemCount(), 2);
    EXPECT_EQ(Tree()->topLevelItem(0)->text(0), QStringLiteral("Files"));
    QTreeWidgetItem* row = Tree()->topLevelItem(1);
    EXPECT_EQ(row->text(0), QStringLiteral("Iterations"));
    EXPECT_EQ(row->text(1), QStringLiteral("Iteration 3 of 7"));
    EXPECT_EQ(row->toolTip(1), widget_text::PlainToolTip(QStringLiteral("Iteration 3 of 7")));
    EXPECT_EQ(row->data(2, Qt::DisplayRole).toLongLong(), qint64(5) << 30);
    // A row that exists is updated in place.
    DownloadInfoProvider::SetStatusText(1, QStringLiteral("Iteration 4 of 7"));
    m_patcher->OnUpdateConnectionProgress(1);
    EXPECT_EQ(Tree()->topLevelItemCount(), 2);
    EXPECT_EQ(Tree()->topLevelItem(1)->text(1), QStringLiteral("Iteration 4 of 7"));

    // The run's and the provider's reports reach the rows and status line.
    m_patcher->Go();
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
    emit m_flows.LastPatch()->UpdateConnectionProgress(0);
    EXPECT_EQ(Tree()->topLevelItemCount(), 1);
    emit DownloadInfoProvider::Instance()->OnStatusInfoAvailable(QStringLiteral("Checking"), 1, 2);
    EXPECT_EQ(Ui().temporaryStatusMessage->text(), QStringLiteral("Checking"));

    // The value is set before the maximum: a value past the old maximum is
    // refused by the bar.
    QProgressBar* bar = Ui().statusProgressBar;
    bar->setRange(0, 10);
    bar->setValue(0);
    // With the old range 0..10, a value of 50 is refused by QProgressBar before the maximum rises
    // to 100, so the bar stays at 0. The second identical call lands within the new range and sets
    // 50.
    m_patcher->OnSetTemporaryStatus(QStringLiteral("Patching"), 50, 100);
    EXPECT_EQ(Ui().temporaryStatusMessage->toolTip(), widget_text::PlainToolTip(QStringLiteral("Patching")));
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 0);
    m_patcher->OnSetTemporaryStatus(QStringLiteral("Patching"), 50, 100);
    EXPECT_EQ(bar->value(), 50);

    // The pause button follows the flow's answer.
    m_patcher->on_pauseButton_clicked(); // no flow: nothing
    m_patcher->DoDownload();
    // The first click asks the download flow to pause and the label turns to Resume; the next
    // click turns it back to Pause.
    m_patcher->on_pauseButton_clicked();
    EXPECT_EQ(Ui().pauseButton->text(), QStringLiteral("Resume"));
    m_patcher->on_pauseButton_clicked();
    EXPECT_EQ(Ui().pauseButton->text(), QStringLiteral("Pause"));
}

TEST_F(PatcherUpdates, DownloadAndRawDownloadSlots)
{
    int downloads = 0;
    int raws = 0;
    QObject::connect(m_patcher.get(), &Patcher::AllDownloadComplete, m_patcher.get(), [&] { ++downloads; });
    QObject::connect(m_patcher.get(), &Patcher::AllRawDownloadComplete, m_patcher.get(), [&] { ++raws; });
    Ui().btnLanguage->setEnabled(false);
    Ui().progressBarCurrent->setRange(0, 7);
    Ui().progressBarCurrent->setValue(5);

    m_patcher->DoDownload();
    ScriptedDownloadFlow* download = m_flows.LastDownload();
    EXPECT_EQ(download->goCalls, 1);
    EXPECT_EQ(Ui().progressBarCurrent->maximum(), 100);
    // Resetting a bar with minimum 0 sets its value to minimum - 1, which is -1.
    EXPECT_EQ(Ui().progressBarCurrent->value(), -1); // reset
    emit download->DownloadProgress(30, 60);
    emit download->ProgressMessageUpdate(QStringLiteral("a.dat"), QStringLiteral("1 of 2"));
    emit download->StatusMessageUpdate(QStringLiteral("Downloading"));
    EXPECT_EQ(Ui().progressBarCurrent->value(), 30);
    EXPECT_EQ(Ui().progressBarTotal->value(), 60);
    EXPECT_EQ(Ui().lblCurrentProgress->text(), QStringLiteral("a.dat"));
    EXPECT_EQ(Ui().lblTotalProgress->text(), QStringLiteral("1 of 2"));
    EXPECT_EQ(Ui().lblDownloads->text(), QStringLiteral("Downloading"));
    // A failure also emits AllDownloadComplete, but the language button stays disabled. Only
    // Complete enables it and reveals the window.
    emit download->Failure(QStringLiteral("list missing"));
    EXPECT_EQ(downloads, 1);
    EXPECT_FALSE(Ui().btnLanguage->isEnabled());
    download->Complete();
    EXPECT_EQ(downloads, 2);
    EXPECT_TRUE(Ui().btnLanguage->isEnabled());
    EXPECT_TRUE(m_patcher->IsRevealed());
    m_patcher->ResetDownload();
    EXPECT_EQ(download->resetCalls, 1);

    // A replaced flow reports nothing any more.
    m_patcher->DoDownload();
    // The first flow is cut off once DoDownload makes a new one, so its late DownloadComplete is
    // not counted.
    emit download->DownloadComplete(true);
    EXPECT_EQ(downloads, 2);

    Ui().btnLanguage->setEnabled(false);
    m_patcher->DoRawDownload();
    ScriptedRawDownloadFlow* raw = m_flows.LastRaw();
    EXPECT_EQ(raw->goCalls, 1);
    emit raw->StatusMessageUpdate(QStringLiteral("Installing"));
    EXPECT_EQ(Ui().lblPreReqs->text(), QStringLiteral("Installing"));
    emit raw->Failure(QStringLiteral("installer failed"));
    // A raw-download failure emits no AllRawDownloadComplete; only Complete does, and that also
    // enables the language button.
    EXPECT_EQ(raws, 0); // only logged
    raw->Complete();
    EXPECT_EQ(raws, 1);
    EXPECT_TRUE(Ui().btnLanguage->isEnabled());

    // Skipped in any case: made, never started, complete at once.
    SetTestArguments({QStringLiteral("-SkipRawDownload")});
    m_patcher->DoRawDownload();
    // The flow is made but never started, and AllRawDownloadComplete is still emitted, taking raws
    // from 1 to 2.
    EXPECT_EQ(m_flows.LastRaw()->goCalls, 0);
    EXPECT_EQ(raws, 2);
    EXPECT_TRUE(m_patcher->IsRawDownloadComplete());
}

TEST_F(PatcherUpdates, TheOptionsDialogReachesTheRunAndTheWindow)
{
    UserSettings::SetAutoRetrieveUpdatesInterval(4);
    CompleteARun();
    // Stopped so that only the dialog's interval signal can make the timer active again.
    m_patcher->m_autoUpdateTimer.stop();
    // The scripted prompter runs this handler in place of showing the dialog. Both option signals
    // are emitted before it reports Accepted.
    m_prompter.HandleNextDialog([](QDialog& dialog) {
        auto& options = static_cast<UserSettingsDialog&>(dialog);
        emit options.DownloadThrottleChanged();
        emit options.AutoRetrieveUpdatesIntervalChanged();
        return int(QDialog::Accepted);
    });
    m_patcher->ShowUserSettingsDialog();
    EXPECT_EQ(m_prompter.DialogTitles().size(), 1);
    // The throttle change reaches the last patch flow once, and the interval change re-arms the
    // timer because a run has completed.
    EXPECT_EQ(m_flows.LastPatch()->throttleCalls, 1);
    EXPECT_TRUE(m_patcher->m_autoUpdateTimer.isActive());
}

// Last in the program: the assertion asks the application to quit, and that
// request outlives the case.
TEST_F(PatcherUpdates, ZzAProgressIndexWithoutARecordIsReportedAndTouchesNoRow)
{
    Records({QStringLiteral("Files")});
    m_patcher->OnUpdateConnectionProgress(0);
    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    MessageRecorder messages;
    // Told before the call to expect one error box, so the assertion's box is recorded and not
    // shown.
    m_prompter.ExpectErrorBoxes(1);
    // Index 1000 has no record. The call reports it as an ASSERT critical message naming the
    // condition and the method, and adds no row.
    m_patcher->OnUpdateConnectionProgress(1000);
    EXPECT_EQ(Tree()->topLevelItemCount(), 1);
    ASSERT_FALSE(m_prompter.Boxes().empty());
    EXPECT_EQ(m_prompter.Boxes().back().title, QStringLiteral("Error"));
    const QStringList reports = messages.Texts(QtCriticalMsg).filter(QStringLiteral("ASSERT"));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].contains(QStringLiteral("DownloadInfoProvider::InfoExists( i_nIdx )")))
        << reports[0].toStdString();
    EXPECT_TRUE(reports[0].contains(QStringLiteral("Patcher::OnUpdateConnectionProgress")));
}

} // namespace
