#pragma once
// Stands in for a launch phase whose class is not built yet: never
// satisfied, and entering or leaving it does nothing. With it in the list the
// machine stops at the first such phase.

#include "core/Phase.h"

class PlaceholderPhase : public Phase {
    Q_OBJECT
public:
    PlaceholderPhase(PhaseManager* manager, Patcher* pParent, PhaseType type);

    bool Enter() override { return true; }
    bool IsSatisfied() override { return false; }
    void SetupNextPhase() override { }
    void ClearNextPhase() override { }
};
