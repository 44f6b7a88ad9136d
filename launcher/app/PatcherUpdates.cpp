// The main window around updates, patching and downloads: the patch runs with
// their progress rows, retry count-down and automatic update check, the
// full-client and raw downloads, the update question, the options dialog and
// the predicates the phases and main ask.

#include "app/LauncherMain.h"
#include "app/Patcher.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "core/Prompter.h"
#include "core/UserSettings.h"
#include "core/WidgetText.h"
#include "dialogs/UserSettingsDialog.h"
#include "forms/CorvaneSplashScreen.h"
#include "forms/MainPageButton.h"
#include "patching/DownloadFlow.h"
#include "patching/DownloadInfoProvider.h"
#include "patching/DownloadMetaData.h"
#include "patching/PatchFlow.h"
#include "patching/RawDownloadFlow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <climits>

// The three download predicates split the flow's progress values: 1 to 3 is in progress, 4 is
// complete and -1 is failed. Any other value, or no flow at all, makes all three false.
bool Patcher::IsDownloadInProgress() const
{
    return m_pDownloadFlow != nullptr && m_pDownloadFlow->GetProgress() >= 1 &&
        m_pDownloadFlow->GetProgress() <= 3;
}

bool Patcher::IsDownloadComplete() const
{
    return m_pDownloadFlow != nullptr && m_pDownloadFlow->GetProgress() == 4;
}

bool Patcher::IsDownloadFailed() const
{
    return m_pDownloadFlow != nullptr && m_pDownloadFlow->GetProgress() == -1;
}

void Patcher::AskToDownloadUpdates()
{
    // The question is asked at most once per Patcher, and not at all when the setting is off. The
    // flag is set after any answer, so a later call returns at once.
    if (!UserSettings::GetAskBeforeDownload() || m_bAskedToDownload)
        return;
    // Parentless and modal; closing it must not end the application while
    // no other window is up.
    Prompter::Box box;
    box.icon = QMessageBox::Question;
    box.title = tr("Download Updates?");
    box.text = tr("Updates are available. If you wish to download them, click yes. You cannot enter the game "
                  "without "
                  "updating.");
    box.buttons = QMessageBox::Yes | QMessageBox::No;
    box.quitOnClose = false;
    const QMessageBox::StandardButton answer = Prompter::Current().ShowBox(box);
    // Only an explicit No ends the event loop with exit code 0. Any other result, such as the box
    // being closed, lets the update go ahead.
    if (answer == QMessageBox::No)
        QCoreApplication::exit(0);
    m_bAskedToDownload = true;
}

bool Patcher::IsRawDownloadInProgress() const
{
    // The raw flow uses a wider range: 1 to 6 is in progress, 7 is complete and -1 is failed.
    return m_pRawDownloadFlow != nullptr && m_pRawDownloadFlow->GetProgress() >= 1 &&
        m_pRawDownloadFlow->GetProgress() <= 6;
}

bool Patcher::IsRawDownloadFailed() const
{
    return m_pRawDownloadFlow != nullptr && m_pRawDownloadFlow->GetProgress() == -1;
}

bool Patcher::IsRawDownloadComplete() const
{
    // The -skiprawdownload switch counts as complete whatever the progress is, but only once a
    // flow object exists. For that reason DoRawDownload creates the flow before it checks the
    // switch.
    if (m_pRawDownloadFlow == nullptr)
        return false;
    return QCoreApplication::arguments().contains(QStringLiteral("-skiprawdownload"), Qt::CaseInsensitive) ||
        m_pRawDownloadFlow->GetProgress() == 7;
}

bool Patcher::IsPatchInProgress() const
{
    // Every state except PatchFlow_Done counts as in progress, including the time after a failure
    // until the next Go.
    return m_pPatchFlow != nullptr && m_pPatchFlow->GetProgress() != PatchFlow::PatchFlow_Done;
}

bool Patcher::IsPatchingComplete() const
{
    return m_pPatchFlow != nullptr && m_pPatchFlow->GetProgress() == PatchFlow::PatchFlow_Done;
}

void Patcher::DeletePatchFlow()
{
    // Deletes at once, unlike ReleaseFlow. Resetting the pointer makes the patch predicates report
    // no patch.
    delete m_pPatchFlow;
    m_pPatchFlow = nullptr;
}

void Patcher::ReleaseFlow(QObject* flow)
{
    if (flow == nullptr)
        return;
    // Cuts every connection from the flow's signals before deletion, so a late signal cannot reach
    // the old handlers. deleteLater defers the delete until control returns to the event loop, so
    // this is also safe from inside the flow's own signal.
    flow->disconnect();
    disconnect(flow, nullptr, this, nullptr);
    flow->deleteLater();
}

int Patcher::AutoUpdateIntervalMs(int hours)
{
    // Zero or a negative number of hours means "no automatic check". For example, 24 hours gives
    // 86,400,000 ms. The 64-bit product is clamped to INT_MAX, which is about 596 hours, because
    // QTimer takes an int.
    if (hours <= 0)
        return 0;
    const qint64 ms = qint64(hours) * 3600000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

int Patcher::PatchRetryMinutes()
{
    QString value;
    // A missing key, a value that is not a number, zero or a negative value all fall back to 1
    // minute. A value of " 5 " gives 5.
    if (!Config::TryGetValue(QStringLiteral("PatchConnectRetryInterval"), value))
        return 1;
    bool ok = false;
    const int minutes = value.trimmed().toInt(&ok);
    return ok && minutes > 0 ? minutes : 1;
}

void Patcher::on_actionPatch_triggered()
{
    Go();
}

void Patcher::Go()
{
    // A pending retry count-down is stopped and unhooked first. Otherwise its finished signal
    // would start a second run after this one, whether this run was started by hand or by the
    // auto-update timer.
    disconnect(&m_retryTimeLine, &QTimeLine::frameChanged, this, &Patcher::onRetryTimerFrame);
    disconnect(&m_retryTimeLine, &QTimeLine::finished, this, &Patcher::Go);
    m_retryTimeLine.stop();

    // Each run gets a fresh flow. The factory hook, when it is set, supplies a substitute flow.
    ReleaseFlow(m_pPatchFlow);
    m_pPatchFlow = m_flowFactory.patchFlow ? m_flowFactory.patchFlow(this) : new PatchFlow(this);

    DownloadInfoProvider* provider = DownloadInfoProvider::Instance();
    connect(m_pPatchFlow, &PatchFlow::UpdateConnectionProgress, this, &Patcher::OnUpdateConnectionProgress,
        Qt::UniqueConnection);
    // The provider is a singleton that outlives the flows, so UniqueConnection keeps repeated runs
    // from stacking duplicate handlers on it.
    connect(provider, &DownloadInfoProvider::OnUpdateConnectionProgress, this,
        &Patcher::OnUpdateConnectionProgress, Qt::UniqueConnection);
    connect(provider, &DownloadInfoProvider::OnStatusInfoAvailable, this, &Patcher::OnSetTemporaryStatus,
        Qt::UniqueConnection);
    connect(
        m_pPatchFlow, &PatchFlow::PatchingComplete, this, &Patcher::OnPatchingComplete, Qt::UniqueConnection);
    connect(m_pPatchFlow, &PatchFlow::PatchingFailed, this, &Patcher::OnPatchingFailed, Qt::UniqueConnection);

    // The rows are cleared so that OnUpdateConnectionProgress rebuilds them from index 0 for this
    // run. This also removes a Retry row left by a failure.
    m_pUI->treOverallProgress->clear();
    m_pUI->patchErrorDetail->hide();
    OnSetTemporaryStatus(QString(), 0, 0);
    m_pPatchFlow->Go();
}

void Patcher::OnPreReqStatusMessageUpdate(QString text)
{
    m_pUI->lblPreReqs->setText(text);
    // The same message is mirrored on the splash screen while one exists.
    if (m_pSplashScreen != nullptr)
        m_pSplashScreen->showMessage(text, Qt::AlignLeft, Qt::yellow);
}

void Patcher::DoDownload()
{
    // Each call replaces the previous flow. The new flow's connections are plain because no
    // earlier ones can exist on it.
    ReleaseFlow(m_pDownloadFlow);
    m_pDownloadFlow = m_flowFactory.downloadFlow ? m_flowFactory.downloadFlow(this) : new DownloadFlow(this);
    for (QProgressBar* bar : {m_pUI->progressBarCurrent, m_pUI->progressBarTotal}) {
        // The bars take values 0 to 100. QProgressBar ignores any setValue outside its range.
        bar->setRange(0, 100);
        bar->reset();
    }
    connect(m_pDownloadFlow, &DownloadFlow::Failure, this, &Patcher::OnDownloadFailure);
    connect(m_pDownloadFlow, &DownloadFlow::DownloadComplete, this, &Patcher::OnDownloadComplete);
    connect(m_pDownloadFlow, &DownloadFlow::DownloadProgress, this, &Patcher::OnDownloadProgressUpdate);
    connect(m_pDownloadFlow, &DownloadFlow::ProgressMessageUpdate, this,
        &Patcher::OnDownloadProgressMessageUpdate);
    connect(
        m_pDownloadFlow, &DownloadFlow::StatusMessageUpdate, this, &Patcher::OnDownloadStatusMessageUpdate);
    m_pDownloadFlow->Go();
}

void Patcher::ResetDownload()
{
    if (m_pDownloadFlow != nullptr)
        m_pDownloadFlow->Reset();
}

void Patcher::OnDownloadFailure(QString text)
{
    qCritical() << "Patcher::OnDownloadFailure> " + text;
    // A failure still emits AllDownloadComplete so the phase moves on. Unlike success, it does not
    // re-enable the language button or reveal the launcher.
    emit AllDownloadComplete();
}

void Patcher::OnDownloadComplete(bool)
{
    // The success flag is ignored; the launcher is shown either way.
    m_pUI->btnLanguage->setEnabled(true);
    RevealLauncher();
    emit AllDownloadComplete();
}

void Patcher::OnDownloadProgressUpdate(int current, int total)
{
    m_pUI->progressBarCurrent->setValue(current);
    m_pUI->progressBarTotal->setValue(total);
}

void Patcher::OnDownloadStatusMessageUpdate(QString text)
{
    m_pUI->lblDownloads->setText(text);
    if (m_pSplashScreen != nullptr)
        m_pSplashScreen->showMessage(text, Qt::AlignLeft, Qt::yellow);
}

void Patcher::OnDownloadProgressMessageUpdate(QString currentText, QString totalText)
{
    m_pUI->lblCurrentProgress->setText(currentText);
    m_pUI->lblTotalProgress->setText(totalText);
}

void Patcher::on_pauseButton_clicked()
{
    if (m_pDownloadFlow == nullptr)
        return;
    const bool paused = m_pDownloadFlow->PauseOrResumeDownload();
    // The label names what the next click will do. A paused download shows "Resume".
    m_pUI->pauseButton->setText(paused ? tr("Resume") : tr("Pause"));
}

void Patcher::DoRawDownload()
{
    ReleaseFlow(m_pRawDownloadFlow);
    m_pRawDownloadFlow =
        m_flowFactory.rawDownloadFlow ? m_flowFactory.rawDownloadFlow(this) : new RawDownloadFlow(this);
    // When skipping, the flow is created but never started or connected. The completion path below
    // runs at once.
    if (QCoreApplication::arguments().contains(QStringLiteral("-skiprawdownload"), Qt::CaseInsensitive)) {
        m_pUI->btnLanguage->setEnabled(true);
        RevealLauncher();
        emit AllRawDownloadComplete();
        return;
    }
    connect(m_pRawDownloadFlow, &RawDownloadFlow::Failure, this, &Patcher::OnRawDownloadFailure);
    connect(m_pRawDownloadFlow, &RawDownloadFlow::DownloadComplete, this, &Patcher::OnRawDownloadComplete);
    connect(m_pRawDownloadFlow, &RawDownloadFlow::StatusMessageUpdate, this,
        &Patcher::OnPreReqStatusMessageUpdate);
    m_pRawDownloadFlow->Go();
}

void Patcher::OnRawDownloadFailure(QString text)
{
    // The flow reports DownloadComplete(false) next, which moves the phase on.
    qCritical() << "Patcher::OnRawDownloadFailure> " + text;
}

void Patcher::OnRawDownloadComplete(bool)
{
    // As with the full download, the success flag is ignored. A failure also arrives here, through
    // DownloadComplete(false).
    m_pUI->btnLanguage->setEnabled(true);
    RevealLauncher();
    emit AllRawDownloadComplete();
}

void Patcher::OnUpdateConnectionProgress(qint32 i_nIdx)
{
    // An index the provider does not know is rejected by the assert check, and no row is touched.
    if (!LauncherAssertCheck(DownloadInfoProvider::InfoExists(i_nIdx),
            "DownloadInfoProvider::InfoExists( i_nIdx )", "Patcher::OnUpdateConnectionProgress"))
        return;
    const DownloadMetaData* record = DownloadInfoProvider::GetInfo(i_nIdx);
    QTreeWidget* tree = m_pUI->treOverallProgress;
    // A record reported before the ones above it gets their rows too: a row
    // inserted past the end would never be shown.
    while (tree->topLevelItemCount() < i_nIdx + 1) {
        const int missing = tree->topLevelItemCount();
        tree->insertTopLevelItem(
            missing, new QTreeWidgetItem(QStringList(DownloadInfoProvider::GetName(missing))));
    }
    QTreeWidgetItem* row = tree->topLevelItem(i_nIdx);
    row->setText(1, record->GetStatusText());
    row->setToolTip(1, widget_text::PlainToolTip(record->GetStatusText()));
    // The current amount is stored as a qint64 under DisplayRole, so column 2 shows and sorts it
    // as a number, not as text.
    row->setData(2, Qt::DisplayRole, QVariant::fromValue<qint64>(record->GetCurrent()));
}

void Patcher::OnAllDownloadingComplete()
{
}

bool Patcher::ArmAutoUpdate()
{
    // Returns whether the timer was armed. Setting it single-shot gives one automatic check per
    // completed run, because each later completion arms it again.
    const int ms = AutoUpdateIntervalMs(UserSettings::GetAutoRetrieveUpdatesInterval());
    if (ms == 0) {
        m_autoUpdateTimer.stop();
        return false;
    }
    // One connection however many runs completed: a timeout starts one run.
    connect(&m_autoUpdateTimer, &QTimer::timeout, this, &Patcher::Go, Qt::UniqueConnection);
    m_autoUpdateTimer.setSingleShot(true);
    m_autoUpdateTimer.start(ms);
    return true;
}

void Patcher::OnPatchingComplete()
{
    (void)ArmAutoUpdate(); // no interval: no automatic check
    if (m_pPatchFlow != nullptr)
        (void)m_pPatchFlow->Disconnect(); // false without a client: nothing to cut
    emit AllPatchingComplete(true);
}

void Patcher::OnPatchingFailed(QString errorText)
{
    // For example, a 2-minute interval gives 120 seconds, a 120,000 ms time line and frames 0 to
    // 120. The single Retry row starts at 120 and counts down each second.
    const int minutes = PatchRetryMinutes();
    const int seconds = minutes * 60;
    QTreeWidget* tree = m_pUI->treOverallProgress;
    // The progress rows are replaced by one Retry row at index 0, which onRetryTimerFrame updates.
    tree->clear();
    auto* row = new QTreeWidgetItem(QStringList{tr("Retry"), QString::number(seconds)});
    row->setData(2, Qt::DisplayRole, QVariant::fromValue<qint64>(0));
    tree->insertTopLevelItem(0, row);

    OnSetTemporaryStatus(tr("An update error occurred:"), 0, 0);
    m_pUI->patchErrorDetail->setText(errorText);
    m_pUI->patchErrorDetail->show();

    m_retryTimeLine.stop();
    // The time line is stopped before it is reconfigured, so a count-down already running starts
    // over from the full interval.
    m_retryTimeLine.setDuration(minutes * 60000);
    m_retryTimeLine.setFrameRange(0, seconds);
    m_retryTimeLine.setEasingCurve(QEasingCurve::Linear);
    // These connections are plain. Go removes both before each run, so the next failure adds them
    // anew without duplicates.
    connect(&m_retryTimeLine, &QTimeLine::frameChanged, this, &Patcher::onRetryTimerFrame);
    connect(&m_retryTimeLine, &QTimeLine::finished, this, &Patcher::Go);
    m_retryTimeLine.start();

    if (m_pPatchFlow != nullptr)
        (void)m_pPatchFlow->Disconnect(); // false without a client: nothing to cut
    emit AllPatchingComplete(false);
}

void Patcher::onRetryTimerFrame(int frame)
{
    // Frame 0 is skipped because the row already shows the full count. With endFrame 120, frame 30
    // shows 90. The row may be null once Go has cleared the tree.
    QTreeWidgetItem* row = m_pUI->treOverallProgress->topLevelItem(0);
    if (frame > 0 && row != nullptr)
        row->setText(1, QString::number(m_retryTimeLine.endFrame() - frame));
}

void Patcher::OnSetTemporaryStatus(QString text, qint32 value, qint32 maximum)
{
    // The tooltip repeats the text through PlainToolTip.
    m_pUI->temporaryStatusMessage->setText(text);
    m_pUI->temporaryStatusMessage->setToolTip(widget_text::PlainToolTip(text));
    m_pUI->statusProgressBar->setValue(value);
    m_pUI->statusProgressBar->setMaximum(maximum);
}

void Patcher::ShowUserSettingsDialog()
{
    // The dialog lives on the stack, so every connection made here ends when it closes. The
    // throttle link is made only if a patch flow exists when the dialog opens.
    UserSettingsDialog dialog(this);
    if (m_pPatchFlow != nullptr)
        connect(&dialog, &UserSettingsDialog::DownloadThrottleChanged, m_pPatchFlow,
            &PatchFlow::OnDownloadThrottleChanged);
    connect(&dialog, &UserSettingsDialog::AutoRetrieveUpdatesIntervalChanged, this,
        &Patcher::OnAutoRetrieveUpdatesIntervalChanged);
    connect(&dialog, &UserSettingsDialog::AllowMultipleInstancesChanged, this,
        &Patcher::OnAllowMultipleInstancesChanged);
    connect(&dialog, &UserSettingsDialog::HighresSettingChanged, this, &Patcher::OnHighresSettingChanged);
    (void)Prompter::Exec(dialog); // what the player chose is stored by the dialog itself
}

void Patcher::OnAutoRetrieveUpdatesIntervalChanged()
{
    // Before the first completed patch this does nothing; OnPatchingComplete arms the timer with
    // whatever interval is set by then.
    if (!IsPatchingComplete())
        return;
    if (!UserSettings::GetAutoRetrieveUpdates()) {
        m_autoUpdateTimer.stop();
        return;
    }
    (void)ArmAutoUpdate(); // an interval of 0 leaves it stopped
}

void Patcher::OnHighresSettingChanged()
{
    // The change is not applied in place. The event loop ends with kRestartExitCode instead.
    QCoreApplication::exit(kRestartExitCode);
}
