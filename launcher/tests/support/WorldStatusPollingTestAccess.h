#pragma once
// Test-only access to the configuration's world-status polling: the running
// poll timer's id (0 when polling is off) and its interval, and the status
// requests under way.

#include "core/Config.h"

#include <QNetworkReply>

class WorldStatusPollingTestAccess {
public:
    static int TimerId() { return Config::GetInstance()->m_nPollTimerId; }
    static int IntervalMs() { return Config::GetInstance()->m_nPollIntervalMs; }
    static int RequestsUnderWay()
    {
        int count = 0;
        for (const QPointer<QNetworkReply>& reply : Config::GetInstance()->m_worldStatusReplies)
            count += reply != nullptr && !reply->isFinished() ? 1 : 0;
        return count;
    }
};
