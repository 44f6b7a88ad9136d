#pragma once
// Test-only access to a RawDownloadFlow's state, for tests that need a flow
// in a given state without running it (the restart tests).

#include "patching/RawDownloadFlow.h"

class RawDownloadFlowTestAccess {
public:
    // Puts the flow in `progress` as if it had got there (no signal).
    static void SetProgress(RawDownloadFlow& flow, RawDownloadFlowProgress progress)
    {
        flow.m_nProgress = progress;
    }
};
