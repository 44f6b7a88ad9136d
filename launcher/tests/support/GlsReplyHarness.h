#pragma once
// Feeds any bytes to the game-services reply reading as a LoginAccount, a
// RefreshTicket and a TakeANumber reply (GlsSoap's body check and parse, then
// the starter's reading of the document), and checks what must hold whatever
// the bytes: one AuthenticationComplete per login reply, a success only with
// subscriptions of this game, a failure only with one of the login's texts,
// a refresh that either renews the ticket or reports its failure, a take that
// ends in exactly one of ready, a place in line above 0 or one of the queue's
// failure texts, and never lets a refused body through. Shared by
// the robustness test (seed corpus, truncations, mutations) and the fuzz
// target.
//
// Needs the process's Config with "GameName" and "DataCenter.GameName"
// "NIMRA", and HOME/XDG_* pointing somewhere disposable (a good login
// records the account in the player settings).

#include "core/GlsSoap.h"
#include "services/GameClientStarter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

struct GlsReplyOutcome {
    bool bodyAccepted = false; // GlsSoap::CheckBody
    QString login; // "ok", or the failure text
    QString refresh; // "ok: <ticket>", or the failure text
    QString queue; // "ready", "in line: <position line>", or the failure text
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
    {
        GameClientStarter starter;
        QStringList failures;
        QStringList lines;
        int ready = 0;
        QObject::connect(&starter, &GameClientStarter::ClientLaunched,
            [&](bool, const QString& text) { failures << text; });
        QObject::connect(&starter, &GameClientStarter::ReadyToLaunchClient, [&] { ++ready; });
        QObject::connect(&starter, &GameClientStarter::ReportLoginQueueStatus,
            [&](const QString&, const QString& position, const QString&) { lines << position; });
        starter.ReadNumberTakenReply(read);
        if (failures.size() + lines.size() + ready != 1)
            outcome.violations
                << QStringLiteral("a take ended %1 ways").arg(failures.size() + lines.size() + ready);
        if (ready == 1) {
            outcome.queue = QStringLiteral("ready");
            if (!starter.m_bReadyToLaunch)
                outcome.violations << QStringLiteral("ready without the flag");
        } else if (!lines.isEmpty()) {
            outcome.queue = QStringLiteral("in line: ") + lines.first();
            bool number = false;
            const int position = lines.first().mid(9).toInt(&number);
            if (!lines.first().startsWith(QLatin1String("Position ")) || !number || position <= 0 ||
                !starter.m_loginQueueTimer.isActive() || starter.m_bReadyToLaunch)
                outcome.violations << QStringLiteral("in line at an impossible place");
        } else if (!failures.isEmpty()) {
            outcome.queue = failures.first();
            const bool known =
                outcome.queue.startsWith(QLatin1String("Failed to read number taken response [err: ")) ||
                outcome.queue == QLatin1String("Could not parse response") ||
                outcome.queue.startsWith(QLatin1String("Failed to queue for server ("));
            if (!known || starter.m_bReadyToLaunch)
                outcome.violations << QStringLiteral("unknown take failure text: ") + outcome.queue;
        }
        if (!outcome.bodyAccepted &&
            !outcome.queue.contains(QLatin1String("Document type declarations are not accepted")))
            outcome.violations << QStringLiteral("a refused body was read as a take");
    }
    return outcome;
}
