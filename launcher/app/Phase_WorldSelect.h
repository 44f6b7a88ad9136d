#pragma once
// The world-selection phase (13): satisfied once the player chose a world
// (the main window's m_nSelectedWorldIndex is 0 or more). Entering shows the
// page, fills the world list and starts the world-status polling, which
// refills the list on every status update and runs until the phase is left.
// GUI thread only.

#include "app/Phase.h"

class Phase_WorldSelect : public Phase {
    Q_OBJECT
public:
    Phase_WorldSelect(PhaseManager* manager, Patcher* pParent, PhaseType type);

    bool Enter() override;
    bool Leave() override;
    bool IsSatisfied() override;
    void SetupNextPhase() override;
    // Disconnects the player's choice and the status updates, and stops the
    // polling.
    void ClearNextPhase() override;

public slots:
    void OnWorldStatusIsUpToDate(int worldIndex);
    void OnUserSelectedWorld();

private:
    void Disconnect();
};
