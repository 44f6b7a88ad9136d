/*
 * Loads launcher configuration: Enter shows the prerequisites page with a status message, starts
 * data-center updates, and waits for the config's up-to-date signal unless a data-center response
 * is already held.
 */
#include "app/Phase_Datacenter.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "core/Config.h"
#include "services/GLSDataCenterServer.h"

Phase_Datacenter::Phase_Datacenter(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
}

bool Phase_Datacenter::Enter()
{
    m_pPhaseManager->UIShowInitPage();
    m_pPhaseManager->UIShowPreReqsPage();
    (void)Config::IsConfigAvailable(pParent); // read once at start-up; a failure was handled there
    pParent->OnPreReqStatusMessageUpdate(tr("Loading launcher configuration"));
    Config::SetupGLSDataCenterUpdates(pParent->m_pDataCenterServer);
    return EntryTail();
}

bool Phase_Datacenter::Leave()
{
    ClearNextPhase();
    return true;
}

bool Phase_Datacenter::IsSatisfied()
{
    // Satisfied once the data-center server holds any response.
    return pParent->m_pDataCenterServer != nullptr && pParent->m_pDataCenterServer->GetResponse() != nullptr;
}

void Phase_Datacenter::SetupNextPhase()
{
    // The manager advances directly on the signal; Leave removes the connection, and its
    // uniqueness keeps repeated entries from advancing twice.
    connect(Config::GetInstance(), &Config::onConfigIsUpToDate, m_pPhaseManager,
        &PhaseManager::OnAdvanceToNextPhase, Qt::UniqueConnection);
}

void Phase_Datacenter::ClearNextPhase()
{
    disconnect(Config::GetInstance(), &Config::onConfigIsUpToDate, m_pPhaseManager,
        &PhaseManager::OnAdvanceToNextPhase);
}
