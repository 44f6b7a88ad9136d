#include "app/Phase_WorldSelect.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"

#include <QHeaderView>
#include <QTreeWidget>

namespace {

// The world list's status column gives way to the scroll bar.
constexpr int kStatusColumnShrink = 16;

} // namespace

Phase_WorldSelect::Phase_WorldSelect(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
    QTreeWidget* tree =
        pParent != nullptr && pParent->m_pUI != nullptr ? pParent->m_pUI->treWorldSelection : nullptr;
    if (tree == nullptr)
        return;
    tree->header()->setSectionResizeMode(QHeaderView::Fixed);
    tree->header()->setSectionsMovable(false);
    tree->setDragDropMode(QAbstractItemView::NoDragDrop);
    tree->setColumnWidth(1, tree->columnWidth(1) - kStatusColumnShrink);
}

bool Phase_WorldSelect::IsSatisfied()
{
    return pParent->m_nSelectedWorldIndex >= 0;
}

bool Phase_WorldSelect::Enter()
{
    if (PhaseManager* manager = PhaseManager::GetInstance())
        manager->GetPatcher()->UpdateTransferButton();
    connect(pParent, &Patcher::UserSelectedWorld, this, &Phase_WorldSelect::OnUserSelectedWorld,
        Qt::UniqueConnection);
    connect(Config::GetInstance(), &Config::onWorldStatusIsUpToDate, this,
        &Phase_WorldSelect::OnWorldStatusIsUpToDate, Qt::UniqueConnection);
    m_pPhaseManager->UIShowWorldSelectPage();
    (void)pParent->BuildWorldList(); // false only while patching; the page stays as it was
    // With the last world entered automatically the list has already left
    // world selection (and stopped the polling): polling now would run on
    // through the queue and the game until the next log-out.
    if (m_pPhaseManager->GetCurrentPhaseType() != GetType())
        return true;
    Config::StartWorldStatusPolling();
    return EntryTail();
}

bool Phase_WorldSelect::Leave()
{
    ClearNextPhase();
    return true;
}

void Phase_WorldSelect::SetupNextPhase()
{
}

void Phase_WorldSelect::ClearNextPhase()
{
    Disconnect();
    Config::StopWorldStatusPolling();
}

void Phase_WorldSelect::Disconnect()
{
    disconnect(pParent, &Patcher::UserSelectedWorld, this, &Phase_WorldSelect::OnUserSelectedWorld);
    if (Config::GetInstance() != nullptr)
        disconnect(Config::GetInstance(), &Config::onWorldStatusIsUpToDate, this,
            &Phase_WorldSelect::OnWorldStatusIsUpToDate);
}

void Phase_WorldSelect::OnWorldStatusIsUpToDate(int)
{
    m_pPhaseManager->UIShowWorldSelectPage();
    (void)pParent->BuildWorldList();
}

void Phase_WorldSelect::OnUserSelectedWorld()
{
    // The polling goes on until the phase is left.
    Disconnect();
    m_pPhaseManager->OnAdvanceToNextPhase();
}
