#pragma once
// A launch phase that is never satisfied and does nothing: with it in the
// list the phase machine stops at that entry, so a test can hold the machine
// at a known place.

#include "app/Phase.h"

class HeldPhase : public Phase {
public:
    using Phase::Phase;
    bool Enter() override { return true; }
    bool IsSatisfied() override { return false; }
    void SetupNextPhase() override { }
    void ClearNextPhase() override { }
};
