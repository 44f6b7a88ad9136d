/*
 * Starts the game client for the selected world on entry and never reports satisfied. It therefore
 * stays current until the main window sets another phase.
 */
#include "app/Phase_Launch.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "services/GameClientStarter.h"

Phase_Launch::Phase_Launch(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
}

bool Phase_Launch::Enter()
{
    m_pPhaseManager->UIShowInitPage();
    pParent->m_pGameClientStarter->StartClient_LaunchClient(pParent->m_nSelectedWorldIndex);
    return true;
}

bool Phase_Launch::IsSatisfied()
{
    return false;
}
