#pragma once
// A launch phase that is always satisfied and does nothing: it stands in for
// the entries a test passes over, so the phase machine moves past them.

#include "app/Phase.h"

class PassedPhase : public Phase {
public:
    using Phase::Phase;
    bool Enter() override { return true; }
    bool IsSatisfied() override { return true; }
    void SetupNextPhase() override { }
    void ClearNextPhase() override { }
};
