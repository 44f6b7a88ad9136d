#pragma once
// The optional transmogrify phase (11): the player names the account to
// transmogrify. Enabled by "EnableTransmogrify", read once at creation; when
// it is off the phase is always satisfied and passed over. Otherwise it is
// satisfied once the player chose (the main window's m_bTransmogrifyChosen).
// Return in the name field clicks the continue button. GUI thread only.

#include "app/Phase.h"

class Phase_Transmogrify : public Phase {
    Q_OBJECT
public:
    Phase_Transmogrify(PhaseManager* manager, Patcher* pParent, PhaseType type);

    bool Enter() override;
    bool Leave() override;
    bool IsSatisfied() override;
    void SetupNextPhase() override;
    void ClearNextPhase() override;

private:
    bool m_bEnabled;
};
