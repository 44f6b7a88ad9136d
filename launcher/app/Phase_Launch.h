#pragma once
// The launch phase (16): never satisfied. Entering starts the game client
// for the chosen world; the outcome reaches the main window's
// OnClientLaunched, which closes the launcher or sets the next phase itself.
// Once current, the phase stays until the main window sets another. GUI
// thread only.

#include "app/Phase.h"

class Phase_Launch : public Phase {
    Q_OBJECT
public:
    Phase_Launch(PhaseManager* manager, Patcher* pParent, PhaseType type);

    bool Enter() override;
    // Never.
    bool IsSatisfied() override;
};
