/*
 * Constructs the placeholder, passing every argument unchanged to Phase.
 */
#include "core/PlaceholderPhase.h"

PlaceholderPhase::PlaceholderPhase(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type)
{
}
