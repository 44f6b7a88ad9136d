// The main window around login, game start and links: the login page's
// texts, the login-queue lines and what a restart hands on. The slots' work
// comes with the login page; until then they do nothing.

#include "core/Patcher.h"
#include "core/Prompter.h"
#include "forms/AdViewer.h"
#include "forms/Dragger.h"
#include "forms/Ui_Patcher.h"
#include "services/GameClientStarter.h"
#include "transfer/ShardTransfer.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

void Patcher::UpdateLoginPhaseLabels()
{
}

bool Patcher::LoadStreamingClientHook()
{
    return false;
}

qint64 Patcher::FindGameClientWindow() const
{
    return m_gameClientProbe ? m_gameClientProbe() : 0;
}

bool Patcher::HasCredentials() const
{
    return m_pUI->comboUsername != nullptr && !m_pUI->comboUsername->currentText().isEmpty() &&
        !m_pUI->txtPassword->text().isEmpty();
}

bool Patcher::IsLoggedIn() const
{
    return m_pGameClientStarter != nullptr && m_pGameClientStarter->m_bAuthenticated;
}

QString Patcher::UserNameText() const
{
    return m_pUI->comboUsername != nullptr ? m_pUI->comboUsername->currentText() : QString();
}

QString Patcher::PasswordText() const
{
    return m_pUI->txtPassword != nullptr ? m_pUI->txtPassword->text() : QString();
}

void Patcher::SetLoginQueueText(int which, const QString& text)
{
    QLabel* lines[] = {m_pUI->lblLQTitle, m_pUI->lblLQPosition, m_pUI->lblLQEstimate};
    if (which >= 0 && which < 3 && lines[which] != nullptr)
        lines[which]->setText(text);
}

void Patcher::ValidateCredentials(QString)
{
}

void Patcher::OnSubscriptionRefreshClicked(QString)
{
}

void Patcher::OnCreateGameAccountClicked(QString)
{
}

void Patcher::OnForgotPasswordClicked(QString)
{
}

void Patcher::OnSubscriptionRefreshHovered(QString)
{
}

void Patcher::OnCreateGameAccountHovered(QString)
{
}

void Patcher::OnForgotPasswordHovered(QString)
{
}

void Patcher::on_loginButton_clicked()
{
}

void Patcher::on_continueButton_clicked()
{
}

void Patcher::ShowShardTransferDialog()
{
    ShardTransfer dialog(this);
    // The wizard has no title bar; the dragger lets the player move it.
    Dragger dragger(&dialog);
    Prompter::Exec(dialog);
}

void Patcher::OnConfigUpdated()
{
    if (m_bRevealed && m_pAdViewer != nullptr)
        (void)m_pAdViewer->LoadAdView(); // false: the banner waits for the configuration itself
}

void Patcher::OnLogoutMenuItem()
{
}

void Patcher::OnTransmogrifyMenuItem()
{
}

void Patcher::OnExploreScreenshotsMenuItem()
{
}

void Patcher::OnExploreLogFolderMenuItem()
{
}

void Patcher::OnAboutMenuItem()
{
}

void Patcher::on_purchaseButton_clicked()
{
}

void Patcher::on_reactivateButton_clicked()
{
}

void Patcher::on_accountButton_clicked()
{
}

void Patcher::on_bringToFrontButton_clicked()
{
}

void Patcher::OnClientLaunched(bool, QString)
{
}

void Patcher::on_actionOpen_Menu_triggered()
{
}

void Patcher::on_actionOpen_Account_triggered()
{
}

void Patcher::on_actionOpen_Community_triggered()
{
}

void Patcher::on_actionOpen_Support_triggered()
{
}

void Patcher::OnAllowMultipleInstancesChanged()
{
}
