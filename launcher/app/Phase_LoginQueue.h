#pragma once
// The login-queue phase (15): takes a number in the chosen world's login
// queue and shows the place in line until the queue lets the player in
// (the game client starter's m_bReadyToLaunch). GUI thread only.

#include "app/Phase.h"

class Phase_LoginQueue : public Phase {
    Q_OBJECT
public:
    Phase_LoginQueue(PhaseManager* manager, Patcher* pParent, PhaseType type);

    bool Enter() override;
    bool Leave() override;
    bool IsSatisfied() override;
    void SetupNextPhase() override;
    void ClearNextPhase() override;
};
