/*
 * Optional phase in which the player names an account to transmogrify. When disabled, the phase is
 * always satisfied and never shows its page. When enabled, entry shows the Transmogrify page
 * unless a choice already exists. The main window's TransmogrifyAccountSelected signal then
 * advances the machine while connected.
 */
#include "app/Phase_Transmogrify.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "forms/MainPageButton.h"

#include <QLineEdit>

Phase_Transmogrify::Phase_Transmogrify(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type), m_bEnabled(Config::GetBoolValue(QStringLiteral("EnableTransmogrify")))
{
    Ui_Patcher* ui = pParent != nullptr ? pParent->m_pUI : nullptr;
    if (ui != nullptr && ui->txtTransmogrify != nullptr)
        connect(ui->txtTransmogrify, &QLineEdit::returnPressed, ui->continueButton, &QAbstractButton::click,
            Qt::UniqueConnection);
}

bool Phase_Transmogrify::IsSatisfied()
{
    // m_bEnabled was read once at construction, so a configuration arriving later does not change
    // whether this phase applies.
    return !m_bEnabled || pParent->m_bTransmogrifyChosen;
}

bool Phase_Transmogrify::Enter()
{
    if (!IsSatisfied())
        m_pPhaseManager->UIShowTransmogrifyPage();
    return EntryTail();
}

bool Phase_Transmogrify::Leave()
{
    ClearNextPhase();
    return true;
}

void Phase_Transmogrify::SetupNextPhase()
{
    connect(pParent, &Patcher::TransmogrifyAccountSelected, m_pPhaseManager,
        &PhaseManager::OnAdvanceToNextPhase, Qt::UniqueConnection);
}

void Phase_Transmogrify::ClearNextPhase()
{
    disconnect(
        pParent, &Patcher::TransmogrifyAccountSelected, m_pPhaseManager, &PhaseManager::OnAdvanceToNextPhase);
}
