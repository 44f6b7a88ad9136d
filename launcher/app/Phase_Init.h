#pragma once
// Phase 2: satisfied once the data-centre reply and the server's launcher
// configuration have been applied. It connects nothing: the data-centre
// phase's connection advances the machine when the configuration becomes
// current.

#include "app/Phase.h"

class Phase_Init : public Phase {
    Q_OBJECT
public:
    Phase_Init(PhaseManager* manager, Patcher* pParent, PhaseType type);

    // Init page, then the entry tail.
    bool Enter() override;
    bool Leave() override { return true; }
    bool IsSatisfied() override;
    void SetupNextPhase() override { }
    void ClearNextPhase() override { }
};
