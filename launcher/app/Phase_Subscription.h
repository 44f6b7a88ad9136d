#pragma once
// The subscription phase (12): satisfied once the game client starter holds
// the chosen subscription. Entering fills the subscription list, where a
// sole subscription is chosen without asking; with several the page waits
// for the player. GUI thread only.

#include "app/Phase.h"

class Phase_Subscription : public Phase {
    Q_OBJECT
public:
    Phase_Subscription(PhaseManager* manager, Patcher* pParent, PhaseType type);

    bool Enter() override;
    bool Leave() override;
    bool IsSatisfied() override;
    void SetupNextPhase() override;
    void ClearNextPhase() override;

public slots:
    void OnSubscriptionSelected(bool ok);
};
