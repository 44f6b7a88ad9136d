/*
 * Defines a phase that is satisfied for as long as the Patcher is not quitting; its constructor
 * only passes its arguments to Phase.
 */
#include "core/Phase_Restarting.h"

#include "core/Patcher.h"

Phase_Restarting::Phase_Restarting(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
}

bool Phase_Restarting::IsSatisfied()
{
    return !pParent->IsQuitting();
}
