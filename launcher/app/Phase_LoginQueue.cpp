/*
 * Joins the selected world's login queue on entry. The phase is satisfied once the game client
 * starter's m_bReadyToLaunch flag is set. While connected, the starter's queue status goes to the
 * manager's OnLoginQueueStatus and its ReadyToLaunchClient signal advances the machine. Leave
 * removes both connections.
 */
#include "app/Phase_LoginQueue.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "services/GameClientStarter.h"

Phase_LoginQueue::Phase_LoginQueue(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
}

bool Phase_LoginQueue::IsSatisfied()
{
    return pParent->m_pGameClientStarter != nullptr && pParent->m_pGameClientStarter->m_bReadyToLaunch;
}

bool Phase_LoginQueue::Enter()
{
    m_pPhaseManager->UIShowInitPage();
    m_pPhaseManager->UIShowLoginQueuePage();
    // This text, at position 0, stands on the page until the first status report replaces it.
    pParent->SetLoginQueueText(0, tr("Getting in line to connect..."));
    pParent->m_pGameClientStarter->StartLoginQueue(pParent->m_nSelectedWorldIndex);
    return EntryTail();
}

bool Phase_LoginQueue::Leave()
{
    ClearNextPhase();
    return true;
}

void Phase_LoginQueue::SetupNextPhase()
{
    GameClientStarter* starter = pParent->m_pGameClientStarter;
    // UniqueConnection keeps a repeated setup from doubling status updates or advances.
    connect(starter, &GameClientStarter::ReportLoginQueueStatus, m_pPhaseManager,
        &PhaseManager::OnLoginQueueStatus, Qt::UniqueConnection);
    connect(starter, &GameClientStarter::ReadyToLaunchClient, m_pPhaseManager,
        &PhaseManager::OnAdvanceToNextPhase, Qt::UniqueConnection);
}

void Phase_LoginQueue::ClearNextPhase()
{
    GameClientStarter* starter = pParent->m_pGameClientStarter;
    disconnect(starter, &GameClientStarter::ReportLoginQueueStatus, m_pPhaseManager,
        &PhaseManager::OnLoginQueueStatus);
    disconnect(starter, &GameClientStarter::ReadyToLaunchClient, m_pPhaseManager,
        &PhaseManager::OnAdvanceToNextPhase);
}
