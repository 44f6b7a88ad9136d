/*
 * Lets the player pick a subscription. Construction fixes the subscription tree's header and drag
 * behaviour and styles selected rows. Entering connects the starter's SubscriptionSelected signal
 * and rebuilds the list, showing the page only when no choice exists yet. OnSubscriptionSelected
 * advances the machine but keeps the connection after a failed choice, so a later choice still
 * arrives.
 */
#include "app/Phase_Subscription.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Ui_Patcher.h"
#include "services/GameClientStarter.h"

#include <QHeaderView>
#include <QTreeWidget>

Phase_Subscription::Phase_Subscription(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
    // With no main window or UI the tree stays untouched and the constructor ends here.
    QTreeWidget* tree =
        pParent != nullptr && pParent->m_pUI != nullptr ? pParent->m_pUI->treSubscriptions : nullptr;
    if (tree == nullptr)
        return;
    tree->header()->setSectionResizeMode(QHeaderView::Fixed);
    tree->header()->setSectionsMovable(false);
    tree->setDragDropMode(QAbstractItemView::NoDragDrop);
    tree->setStyleSheet(
        QStringLiteral("QTreeWidget { show-decoration-selected: 1; } QTreeWidget::item:selected { "
                       "background-color: #009BFF; border: none; }"));
}

bool Phase_Subscription::IsSatisfied()
{
    return pParent->m_pGameClientStarter != nullptr && pParent->m_pGameClientStarter->m_bSubscriptionSelected;
}

bool Phase_Subscription::Enter()
{
    connect(pParent->m_pGameClientStarter, &GameClientStarter::SubscriptionSelected, this,
        &Phase_Subscription::OnSubscriptionSelected, Qt::UniqueConnection);
    (void)pParent->BuildSubscriptionList(); // false only while patching; the page stays as it was
    // Checked after the build, which can already have chosen a sole subscription, so the page is
    // skipped in that case.
    if (!IsSatisfied())
        m_pPhaseManager->UIShowSubscriptionPage();
    return EntryTail();
}

bool Phase_Subscription::Leave()
{
    ClearNextPhase();
    return true;
}

void Phase_Subscription::SetupNextPhase()
{
}

void Phase_Subscription::ClearNextPhase()
{
    disconnect(pParent->m_pGameClientStarter, &GameClientStarter::SubscriptionSelected, this,
        &Phase_Subscription::OnSubscriptionSelected);
}

void Phase_Subscription::OnSubscriptionSelected(bool ok)
{
    if (ok)
        ClearNextPhase();
    m_pPhaseManager->OnAdvanceToNextPhase();
}
