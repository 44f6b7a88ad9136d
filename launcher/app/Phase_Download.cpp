/*
 * Runs the full-client download phase through the main window. Entering starts a download flow
 * only when none is working. The phase is satisfied once that flow is complete or failed. While
 * connected, the window's AllDownloadComplete signal advances the machine. Leaving resets a flow
 * that is still under way.
 */
#include "app/Phase_Download.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"

Phase_Download::Phase_Download(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
}

bool Phase_Download::Enter()
{
    m_pPhaseManager->UIShowInitPage();
    m_pPhaseManager->UIShowDownloadPage();
    // Checking first means re-entering the phase never starts a second flow over one that is still
    // working.
    if (!pParent->IsDownloadInProgress())
        pParent->DoDownload();
    return EntryTail();
}

bool Phase_Download::Leave()
{
    if (pParent->IsDownloadInProgress())
        pParent->ResetDownload();
    ClearNextPhase();
    return true;
}

bool Phase_Download::IsSatisfied()
{
    return pParent->IsDownloadComplete() || pParent->IsDownloadFailed();
}

void Phase_Download::SetupNextPhase()
{
    connect(pParent, &Patcher::AllDownloadComplete, m_pPhaseManager, &PhaseManager::OnAdvanceToNextPhase,
        Qt::UniqueConnection);
}

void Phase_Download::ClearNextPhase()
{
    disconnect(pParent, &Patcher::AllDownloadComplete, m_pPhaseManager, &PhaseManager::OnAdvanceToNextPhase);
}
