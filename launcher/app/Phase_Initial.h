#pragma once
// The default-initial phase: kept outside the phase list and entered once,
// when the phase machine starts. It shows the init page and advances at once.

#include "app/Phase.h"

class Phase_Initial : public Phase {
    Q_OBJECT
public:
    Phase_Initial(PhaseManager* manager, Patcher* pParent, PhaseType type);

    bool Enter() override;
    // Always true.
    bool IsSatisfied() override;
    // Connect / disconnect the main window's data-centre client (when there
    // is one) to the advance. The manager never calls them for this phase.
    void SetupNextPhase() override;
    void ClearNextPhase() override;
};
