/*
 * Runs the main window's raw-file and prerequisite download flow on the PreReqs page. A flow
 * starts only when none is working. The phase is satisfied once the flow is complete or failed.
 * AllRawDownloadComplete advances the machine while connected. Unlike the full download, leaving
 * does not reset a flow under way.
 */
#include "app/Phase_RawDownload.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"

Phase_RawDownload::Phase_RawDownload(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
}

bool Phase_RawDownload::Enter()
{
    m_pPhaseManager->UIShowInitPage();
    m_pPhaseManager->UIShowPreReqsPage();
    if (!pParent->IsRawDownloadInProgress())
        pParent->DoRawDownload();
    return EntryTail();
}

bool Phase_RawDownload::Leave()
{
    ClearNextPhase();
    return true;
}

bool Phase_RawDownload::IsSatisfied()
{
    return pParent->IsRawDownloadComplete() || pParent->IsRawDownloadFailed();
}

void Phase_RawDownload::SetupNextPhase()
{
    connect(pParent, &Patcher::AllRawDownloadComplete, m_pPhaseManager, &PhaseManager::OnAdvanceToNextPhase,
        Qt::UniqueConnection);
}

void Phase_RawDownload::ClearNextPhase()
{
    disconnect(
        pParent, &Patcher::AllRawDownloadComplete, m_pPhaseManager, &PhaseManager::OnAdvanceToNextPhase);
}
