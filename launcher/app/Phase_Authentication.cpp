/*
 * Drives the login step: Enter listens for the game client starter's authentication result, then
 * either logs in at once with given credentials or shows the login page, and OnAuthenticated
 * advances the manager or shows the page again. The wait is set up in Enter and removed by Leave
 * or a successful login, so SetupNextPhase does nothing.
 */
#include "app/Phase_Authentication.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Ui_Patcher.h"
#include "core/UserSettings.h"
#include "forms/MainPageButton.h"
#include "services/GameClientStarter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

namespace {

// Every widget step below depends on this check; without a form the phase only tracks the login
// result.
bool HasForm(const Patcher* patcher)
{
    return patcher != nullptr && patcher->m_pUI != nullptr && patcher->m_pUI->loginButton != nullptr;
}

} // namespace

Phase_Authentication::Phase_Authentication(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type), m_bLoginPageShown(true)
{
    if (!HasForm(pParent))
        return;
    Ui_Patcher* ui = pParent->m_pUI;
    QAbstractButton* login = ui->loginButton;
    login->setEnabled(false);
    QLineEdit* name = ui->comboUsername->lineEdit();
    connect(ui->txtPassword, &QLineEdit::returnPressed, login, &QAbstractButton::click, Qt::UniqueConnection);
    connect(ui->checkEnterLastPlayed, &QAbstractButton::pressed, login, &QAbstractButton::click,
        Qt::UniqueConnection);
    connect(ui->txtPassword, &QLineEdit::textChanged, pParent, &Patcher::ValidateCredentials,
        Qt::UniqueConnection);
    // QComboBox::lineEdit is null for a non-editable combo box, and then the account-name hooks
    // are absent.
    if (name != nullptr) {
        connect(name, &QLineEdit::returnPressed, login, &QAbstractButton::click, Qt::UniqueConnection);
        connect(name, &QLineEdit::textChanged, pParent, &Patcher::ValidateCredentials, Qt::UniqueConnection);
    }
}

bool Phase_Authentication::IsSatisfied()
{
    return pParent->m_pGameClientStarter != nullptr && pParent->m_pGameClientStarter->m_bAuthenticated;
}

bool Phase_Authentication::Enter()
{
    // Connected before the form check, so a login result still advances the manager without a
    // form.
    connect(pParent->m_pGameClientStarter, &GameClientStarter::AuthenticationComplete, this,
        &Phase_Authentication::OnAuthenticated, Qt::UniqueConnection);
    if (!HasForm(pParent))
        return true;
    if (!pParent->UserNameText().isEmpty() && !pParent->PasswordText().isEmpty()) {
        // Given on the command line or carried over by a restart.
        m_bLoginPageShown = false;
        pParent->m_pUI->checkEnterLastPlayed->setChecked(false);
        pParent->m_pUI->checkEnterLastPlayed->hide();
        // Starts the login directly, as a button click would.
        pParent->on_loginButton_clicked();
        return true;
    }
    m_bLoginPageShown = true;
    m_pPhaseManager->UIShowLoginPage();
    // The check box as the options dialog leaves it: shown for the
    // account's last world unless several instances are allowed.
    pParent->OnAllowMultipleInstancesChanged();
    return true;
}

bool Phase_Authentication::Leave()
{
    ClearNextPhase();
    return true;
}

void Phase_Authentication::SetupNextPhase()
{
}

void Phase_Authentication::ClearNextPhase()
{
    disconnect(pParent->m_pGameClientStarter, &GameClientStarter::AuthenticationComplete, this,
        &Phase_Authentication::OnAuthenticated);
}

void Phase_Authentication::OnAuthenticated(bool ok)
{
    if (!ok) {
        // The connection stays, so the result of the next attempt is heard too.
        m_pPhaseManager->UIShowLoginPage();
        m_pPhaseManager->OnAdvanceToNextPhase(); // still unsatisfied: the phase stays
        return;
    }
    ClearNextPhase();
    // The choice is stored only when the user saw the page and its check box; an automatic login
    // leaves the saved preference alone.
    if (HasForm(pParent) && m_bLoginPageShown)
        UserSettings::SetSelectLastPlayedWorld(pParent->m_pUI->checkEnterLastPlayed->isChecked());
    m_pPhaseManager->OnAdvanceToNextPhase();
}
