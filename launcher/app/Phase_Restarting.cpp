/*
 * Satisfied only while the main window is not quitting; the phase does nothing else.
 */
#include "app/Phase_Restarting.h"

#include "app/Patcher.h"

Phase_Restarting::Phase_Restarting(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
}

bool Phase_Restarting::IsSatisfied()
{
    return !pParent->IsQuitting();
}
