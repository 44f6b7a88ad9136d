#pragma once
// Phase 6: the full-client download. Satisfied once the main window's
// download flow is complete or failed (a failed download does not hold the
// launcher); without a flow it is not. Leaving it while the flow works
// resets the flow, so the phase is not entered again.

#include "app/Phase.h"

class Phase_Download : public Phase {
    Q_OBJECT
public:
    Phase_Download(PhaseManager* manager, Patcher* pParent, PhaseType type);

    // Init page, Download page, a new flow unless one works, the entry tail.
    bool Enter() override;
    bool Leave() override;
    bool IsSatisfied() override;
    // Connect / disconnect the window's AllDownloadComplete to the advance.
    void SetupNextPhase() override;
    void ClearNextPhase() override;
};
