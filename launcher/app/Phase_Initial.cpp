/*
 * The starting phase shows the init page and advances at once. Its next-phase hooks tie the
 * data-centre client's DatacenterRequestDone signal to the advance through string-based
 * SIGNAL/SLOT connections. Both hooks return quietly when the main window or its client is absent.
 */
#include "app/Phase_Initial.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "services/GLSDataCenterServer.h"

Phase_Initial::Phase_Initial(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
}

bool Phase_Initial::Enter()
{
    m_pPhaseManager->UIShowInitPage();
    // Advancing from inside Enter lets the machine move to its first listed phase as soon as it
    // starts.
    m_pPhaseManager->OnAdvanceToNextPhase();
    return true;
}

bool Phase_Initial::IsSatisfied()
{
    return true;
}

void Phase_Initial::SetupNextPhase()
{
    if (pParent == nullptr || pParent->m_pDataCenterServer == nullptr)
        return;
    connect(pParent->m_pDataCenterServer, SIGNAL(DatacenterRequestDone()), m_pPhaseManager,
        SLOT(OnAdvanceToNextPhase()), Qt::UniqueConnection);
}

void Phase_Initial::ClearNextPhase()
{
    if (pParent == nullptr || pParent->m_pDataCenterServer == nullptr)
        return;
    disconnect(pParent->m_pDataCenterServer, SIGNAL(DatacenterRequestDone()), m_pPhaseManager,
        SLOT(OnAdvanceToNextPhase()));
}
