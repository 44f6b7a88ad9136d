#pragma once
// Test-only access to the configuration's world-status polling: the running
// poll timer's id (0 when polling is off) and its interval.

#include "core/Config.h"

class WorldStatusPollingTestAccess {
public:
    static int TimerId() { return Config::GetInstance()->m_nPollTimerId; }
    static int IntervalMs() { return Config::GetInstance()->m_nPollIntervalMs; }
};
