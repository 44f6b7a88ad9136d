#pragma once
// Test-only access to a PatchFlow's state, for tests that need a flow in a
// given state without running it (the restart and world-list tests).

#include "patching/PatchFlow.h"

class PatchFlowTestAccess {
public:
    // Puts the flow in `state` as if it had got there (no record, no signal).
    static void SetProgress(PatchFlow& flow, qint32 state) { flow.m_nProgress = state; }
};
