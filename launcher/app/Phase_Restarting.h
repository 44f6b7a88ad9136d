#pragma once
// Phase 0: current once the launcher is on its way out. Satisfied while the
// main window is not quitting; since it comes first and never becomes
// satisfied again, no other phase is entered through an advance once the
// quitting flag is set. It starts and connects nothing.

#include "app/Phase.h"

class Phase_Restarting : public Phase {
    Q_OBJECT
public:
    Phase_Restarting(PhaseManager* manager, Patcher* pParent, PhaseType type);

    bool Enter() override { return true; }
    bool Leave() override { return true; }
    bool IsSatisfied() override;
    void SetupNextPhase() override { }
    void ClearNextPhase() override { }
};
