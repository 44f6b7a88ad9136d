/*
 * Decides whether a world is closed to an account from its subscription tokens, writing only
 * m_bClosedToAccount.
 */
#include "core/GLSWorldStatus.h"

#include "core/GameSubscription.h"

void GLSWorldStatus::ApplyAccountRoles(const GameSubscription& subscription)
{
    m_bClosedToAccount = true;
    const bool byAdmin = !subscription.CustomerServiceTokens.isEmpty();
    const QStringList& tokens = byAdmin ? subscription.CustomerServiceTokens : subscription.ProductTokens;
    const QStringList& deny = byAdmin ? m_denyAdminRoles : m_denyBillingRoles;
    const QStringList& allow = byAdmin ? m_allowAdminRoles : m_allowBillingRoles;
    for (const QString& token : tokens) {
        // A deny match returns at once, undoing any earlier allow; with no tokens the world stays
        // closed.
        if (deny.contains(token)) {
            m_bClosedToAccount = true;
            return;
        }
        if (allow.contains(token))
            m_bClosedToAccount = false;
    }
}
