/*
 * Shows the init page and holds the machine until Config reports its configuration current. The
 * advance itself comes from a signal that another phase connects.
 */
#include "app/Phase_Init.h"

#include "app/PhaseManager.h"
#include "core/Config.h"

Phase_Init::Phase_Init(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
}

bool Phase_Init::Enter()
{
    m_pPhaseManager->UIShowInitPage();
    return EntryTail();
}

bool Phase_Init::IsSatisfied()
{
    return Config::ConfigIsUpToDate();
}
