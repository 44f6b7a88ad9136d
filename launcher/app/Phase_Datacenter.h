#pragma once
// Phase 1: fetches the data centre and, with it, the server's launcher
// configuration. Satisfied once the main window's data-centre client holds a
// reply; it advances when Config announces that the configuration is
// current. A failed request is retried by the main window.

#include "app/Phase.h"

class Phase_Datacenter : public Phase {
    Q_OBJECT
public:
    Phase_Datacenter(PhaseManager* manager, Patcher* pParent, PhaseType type);

    // Init page, PreReqs page, "Loading launcher configuration", the
    // data-centre request, the entry tail.
    bool Enter() override;
    bool Leave() override;
    bool IsSatisfied() override;
    // Connect / disconnect Config's onConfigIsUpToDate to the advance.
    void SetupNextPhase() override;
    void ClearNextPhase() override;
};
