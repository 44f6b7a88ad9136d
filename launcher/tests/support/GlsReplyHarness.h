#pragma once
// Feeds any bytes to the game-services reply reading as a LoginAccount and
// as a RefreshTicket reply (GlsSoap's body check and parse, then the
// starter's reading of the document), and checks what must hold whatever the
// bytes: one AuthenticationComplete per login reply, a success only with
// subscriptions of this game, a failure only with one of the login's texts,
// a refresh that either renews the ticket or reports its failure. Shared by
// the robustness test (seed corpus, truncations, mutations) and the fuzz
// target.
//
// Needs the process's Config with "GameName" and "DataCenter.GameName"
// "NIMRA", and HOME/XDG_* pointing somewhere disposable (a good login
// records the account in the player settings).

#include "services/GameClientStarter.h"
#include "services/GlsSoap.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

struct GlsReplyOutcome {
    bool bodyAccepted = false; // GlsSoap::CheckBody
    QString login; // "ok", or the failure text
    QString refresh; // "ok: <ticket>", or the failure text
    QStringList violations; // what should have held and did not
};

inline GlsReplyOutcome FeedGlsReply(const QByteArray& bytes)
{
    GlsReplyOutcome outcome;
    outcome.bodyAccepted = GlsSoap::CheckBody(bytes);

    GlsSoap::ReplyRead read;
    read.body = bytes;
    {
        GameClientStarter starter;
        starter.m_strUserName = QStringLiteral("player");
        int completions = 0;
        bool authenticated = false;
        QStringList failures;
        QObject::connect(&starter, &GameClientStarter::AuthenticationComplete, [&](bool ok) {
            ++completions;
            authenticated = ok;
        });
        QObject::connect(&starter, &GameClientStarter::ClientLaunched,
            [&](bool, const QString& text) { failures << text; });
        starter.ReadLoginAccountReply(read);
        if (completions != 1)
            outcome.violations << QStringLiteral("AuthenticationComplete %1 times").arg(completions);
        if (authenticated) {
            outcome.login = QStringLiteral("ok");
            if (!failures.isEmpty() || starter.m_subscriptions.isEmpty() || !starter.m_bAuthenticated)
                outcome.violations << QStringLiteral("a success without subscriptions, or with a failure");
            for (const GameSubscription& subscription : starter.m_subscriptions) {
                if (subscription.Game != QLatin1String("NIMRA"))
                    outcome.violations << QStringLiteral("a subscription of another game kept");
            }
        } else if (failures.size() != 1) {
            outcome.violations << QStringLiteral("%1 failure reports").arg(failures.size());
        } else {
            outcome.login = failures[0];
            const bool known =
                outcome.login.startsWith(QLatin1String("Failed to read authentication response [err: ")) ||
                outcome.login.startsWith(
                    QLatin1String("The username and/or password provided is incorrect.")) ||
                outcome.login == QLatin1String("No subscription for NIMRA found");
            if (!known)
                outcome.violations << QStringLiteral("unknown failure text: ") + outcome.login;
        }
        if (!outcome.bodyAccepted &&
            !outcome.login.contains(QLatin1String("Document type declarations are not accepted")))
            outcome.violations << QStringLiteral("a refused body was read");
    }
    {
        GameClientStarter starter;
        starter.m_strTicket = QStringLiteral("old");
        QStringList failures;
        QObject::connect(&starter, &GameClientStarter::ClientLaunched,
            [&](bool, const QString& text) { failures << text; });
        starter.ReadTicketRefreshReply(read);
        if (failures.isEmpty()) {
            outcome.refresh = QStringLiteral("ok: ") + starter.m_strTicket;
        } else {
            outcome.refresh = failures.join(QLatin1Char('|'));
            if (failures != QStringList{QStringLiteral("Error refreshing authentication ticket")} ||
                starter.m_strTicket != QLatin1String("old"))
                outcome.violations << QStringLiteral(
                    "a failed refresh changed the ticket or said something else");
        }
    }
    return outcome;
}
