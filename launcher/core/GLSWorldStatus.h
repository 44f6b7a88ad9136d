#pragma once
// The live status of one world, read from the operator's status documents,
// and the rule that closes a world to an account by its subscription's
// tokens. A plain value record; every field starts false, 0 or empty.

#include <QStringList>
#include <QtGlobal>

struct GameSubscription;

struct GLSWorldStatus {
    // The last status received for the world named at least one login server.
    bool m_bValidStatus = false;
    QStringList m_urlLoginServers;
    // When not empty, one login-queue address per login server, same order.
    QStringList m_urlQueueServers;
    bool m_bWorldFull = false;
    quint32 m_nNowServingQueueNumber = 0;
    quint32 m_nLastAssignedQueueNumber = 0;
    float m_fWaitHint = 0.0f;
    QStringList m_allowAdminRoles;
    QStringList m_allowBillingRoles;
    QStringList m_denyAdminRoles;
    QStringList m_denyBillingRoles;
    // A status with login servers was stored since the reply was read; never
    // cleared again.
    bool m_bUp = false;
    // The last run of the role rule closed the world to the chosen account.
    bool m_bClosedToAccount = false;
    bool m_bRequireSubscription = false;
    bool m_bLegendaryActive = false;

    // The role rule. The world starts closed; the customer-service tokens,
    // when there are any, decide alone against the admin lists, else the
    // product tokens against the billing lists. Token by token: on the deny
    // list closes it for good, on the allow list opens it. Exact comparison.
    void ApplyAccountRoles(const GameSubscription& subscription);

    bool IsAvailable() const { return m_bUp && !m_bClosedToAccount && !m_bWorldFull; }
    bool IsLoginQueueEnabled() const { return !m_urlQueueServers.isEmpty(); }
};
