// The main window around updates, patching and downloads: the predicates the
// phases and main ask. The slots' work comes with the patching flows; until
// then they do nothing.

#include "core/Patcher.h"
#include "core/Prompter.h"
#include "core/UserSettings.h"
#include "dialogs/UserSettingsDialog.h"
#include "patching/DownloadFlow.h"
#include "patching/PatchFlow.h"
#include "patching/RawDownloadFlow.h"

#include <QCoreApplication>

bool Patcher::IsDownloadInProgress() const
{
    // Progress 1 to 3 counts as in progress, 4 as complete and -1 as failed. Any other value, 0
    // for instance, is none of the three, and a null flow answers false to all of them.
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
    // m_bAskedToDownload makes this a once-per-run box, so later calls return at once.
    if (!UserSettings::GetAskBeforeDownload() || m_bAskedToDownload)
        return;
    // No parent: the box must not close the application when it closes.
    const QMessageBox::StandardButton answer = Prompter::Question(nullptr, tr("Download Updates?"),
        tr("Updates are available. If you wish to download them, click yes. You cannot enter the game "
           "without "
           "updating."),
        QMessageBox::Yes | QMessageBox::No);
    // exit only asks the event loop to end once control returns to it. This method still goes on,
    // marks the question asked and returns to its caller.
    if (answer == QMessageBox::No)
        QCoreApplication::exit(0);
    m_bAskedToDownload = true;
}

bool Patcher::IsRawDownloadInProgress() const
{
    // Raw progress 1 to 6 is in progress, 7 complete and -1 failed.
    return m_pRawDownloadFlow != nullptr && m_pRawDownloadFlow->GetProgress() >= 1 &&
        m_pRawDownloadFlow->GetProgress() <= 6;
}

bool Patcher::IsRawDownloadFailed() const
{
    return m_pRawDownloadFlow != nullptr && m_pRawDownloadFlow->GetProgress() == -1;
}

bool Patcher::IsRawDownloadComplete() const
{
    if (m_pRawDownloadFlow == nullptr)
        return false;
    // The -skiprawdownload argument, matched in any case, counts only when a raw flow exists. A
    // null flow is incomplete whatever the arguments say.
    return QCoreApplication::arguments().contains(QStringLiteral("-skiprawdownload"), Qt::CaseInsensitive) ||
        m_pRawDownloadFlow->GetProgress() == 7;
}

bool Patcher::IsPatchInProgress() const
{
    // Every value other than PatchFlow_Done counts as in progress, so an existing flow is always
    // exactly one of in progress and complete.
    return m_pPatchFlow != nullptr && m_pPatchFlow->GetProgress() != PatchFlow::PatchFlow_Done;
}

bool Patcher::IsPatchingComplete() const
{
    return m_pPatchFlow != nullptr && m_pPatchFlow->GetProgress() == PatchFlow::PatchFlow_Done;
}

void Patcher::DeletePatchFlow()
{
    // Nulling after the delete makes both patch predicates answer false afterwards, and a second
    // call only deletes a null pointer.
    delete m_pPatchFlow;
    m_pPatchFlow = nullptr;
}

void Patcher::on_actionPatch_triggered()
{
    Go();
}

void Patcher::Go()
{
}

void Patcher::OnPreReqStatusMessageUpdate(QString)
{
}

void Patcher::OnDownloadFailure(QString)
{
}

void Patcher::OnDownloadComplete(bool)
{
}

void Patcher::OnDownloadProgressUpdate(int, int)
{
}

void Patcher::OnDownloadStatusMessageUpdate(QString)
{
}

void Patcher::OnDownloadProgressMessageUpdate(QString, QString)
{
}

void Patcher::OnRawDownloadFailure(QString)
{
}

void Patcher::OnRawDownloadComplete(bool)
{
}

void Patcher::on_pauseButton_clicked()
{
}

void Patcher::OnUpdateConnectionProgress(qint32)
{
}

void Patcher::OnAllDownloadingComplete()
{
}

void Patcher::OnPatchingComplete()
{
}

void Patcher::OnPatchingFailed(QString)
{
}

void Patcher::onRetryTimerFrame(int)
{
}

void Patcher::OnSetTemporaryStatus(QString, qint32, qint32)
{
}

void Patcher::ShowUserSettingsDialog()
{
    // The dialog lives on the stack, and its connections end when it is destroyed at the end of
    // this method. The three slots therefore hear only changes the dialog signals before then.
    UserSettingsDialog dialog(this);
    // The patch flow takes DownloadThrottleChanged once it can change its rate.
    connect(&dialog, &UserSettingsDialog::AutoRetrieveUpdatesIntervalChanged, this,
        &Patcher::OnAutoRetrieveUpdatesIntervalChanged);
    connect(&dialog, &UserSettingsDialog::AllowMultipleInstancesChanged, this,
        &Patcher::OnAllowMultipleInstancesChanged);
    connect(&dialog, &UserSettingsDialog::HighresSettingChanged, this, &Patcher::OnHighresSettingChanged);
    (void)Prompter::Exec(dialog); // what the player chose is stored by the dialog itself
}

void Patcher::OnAutoRetrieveUpdatesIntervalChanged()
{
}

void Patcher::OnHighresSettingChanged()
{
}
