#pragma once
// Feeds any bytes to the four transfer requests as their reply body (the
// body check, then each request's reader) and checks what must hold whatever
// the bytes: the configuration reader gives one configuration or its
// failure; the character and balance readers end with their end signal
// exactly once and last; failures are only the readers' own texts; a
// "false" queue answer is followed by its failure, and an order that is not
// reported queued is a failure; a stored character has an Iid and is not
// deleted, and lies on a world of the configuration.
// Shared by the robustness test (seed corpus, truncations, mutations) and
// the fuzz target. GUI thread, with a QCoreApplication.

#include "transfer/CharacterInfo.h"
#include "transfer/CorvaneTransferRequests.h"
#include "transfer/ShardInfo.h"
#include "transfer/ShardTransferConfig.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

struct TransferReplyOutcome {
    QStringList configuration; // "configuration <length>" per signal
    QStringList characters; // the character request's events
    QStringList balance; // the balance request's events
    QStringList migrate; // the migrate request's events
    QStringList stored; // "world: name/iid" of every stored character
    QStringList violations; // what should have held and did not
};

// The worlds the character reader may store into: "solo1" and "solo2".
inline const char* TransferHarnessConfiguration()
{
    return "<transferconfiguration><servergroups><servergroup name=\"Solo\"><servers>"
           "<server name=\"solo1\" display=\"Solo One\"/><server name=\"solo2\" display=\"Solo Two\"/>"
           "</servers><perms><cantransferto><servergroupref name=\"Solo\" pointcost=\"1\"/></cantransferto>"
           "</perms></servergroup></servergroups></transferconfiguration>";
}

inline TransferReplyOutcome FeedTransferReply(const QByteArray& bytes)
{
    TransferReplyOutcome outcome;
    auto failures = [](QStringList* events) {
        return [events](const QString& text) { *events << QStringLiteral("failure: ") + text; };
    };
    {
        GetTransferConfigurationRequest request;
        QObject::connect(
            &request, &GetTransferConfigurationRequest::ConfigurationReceived, [&](const QString& xml) {
                outcome.configuration << QStringLiteral("configuration %1").arg(xml.size());
            });
        QObject::connect(
            &request, &CorvaneTransferServiceRequest::AdmitFailure, failures(&outcome.configuration));
        request.HandleReplyBody(bytes);
        const QStringList missing{
            QStringLiteral("failure: The transfer service sent no transfer configuration.")};
        if (outcome.configuration != missing &&
            (outcome.configuration.size() != 1 ||
                !outcome.configuration[0].startsWith(QLatin1String("configuration "))))
            outcome.violations << QStringLiteral("configuration reader: ") + outcome.configuration.join('|');
    }
    {
        ShardTransferConfig config;
        config.FromXML(QString::fromLatin1(TransferHarnessConfiguration()));
        GetAllCharactersRequest request(QStringLiteral("sub1"), &config);
        QObject::connect(&request, &GetAllCharactersRequest::CharacterDataReceived,
            [&] { outcome.characters << QStringLiteral("characters"); });
        QObject::connect(
            &request, &CorvaneTransferServiceRequest::AdmitFailure, failures(&outcome.characters));
        request.HandleReplyBody(bytes);
        if (outcome.characters.count(QStringLiteral("characters")) != 1 ||
            outcome.characters.last() != QLatin1String("characters"))
            outcome.violations << QStringLiteral("character reader ended with: ") +
                    outcome.characters.join('|');
        for (const QString& event : outcome.characters) {
            if (event != QLatin1String("characters") &&
                !event.startsWith(QLatin1String("failure: FAILURE retreiving characters.  ERROR: ")))
                outcome.violations << QStringLiteral("character reader: ") + event;
        }
        for (ShardInfo* world : config.GetWorlds()) {
            for (const CharacterInfo* character : world->GetCharacters()) {
                outcome.stored << world->GetName() + QStringLiteral(": ") + character->GetName() +
                        QLatin1Char('/') + character->GetIid();
                if (character->GetIid().isEmpty() || character->IsDeleted() || character->parent() != world)
                    outcome.violations << QStringLiteral("stored without Iid, deleted or not owned: ") +
                            outcome.stored.last();
            }
        }
    }
    {
        GetPointBalanceRequest request(QStringLiteral("sub1"));
        QObject::connect(
            &request, &GetPointBalanceRequest::PointBalanceReceived, [&](int points, int tokens) {
                outcome.balance << QStringLiteral("balance %1 %2").arg(points).arg(tokens);
            });
        QObject::connect(&request, &GetPointBalanceRequest::AccountEmailReceived,
            [&](const QString& email) { outcome.balance << QStringLiteral("email ") + email; });
        QObject::connect(&request, &CorvaneTransferServiceRequest::AdmitFailure, failures(&outcome.balance));
        request.HandleReplyBody(bytes);
        int ends = 0;
        for (const QString& event : outcome.balance)
            ends += event.startsWith(QLatin1String("balance ")) ? 1 : 0;
        if (ends != 1 || !outcome.balance.last().startsWith(QLatin1String("balance ")))
            outcome.violations << QStringLiteral("balance reader ended with: ") + outcome.balance.join('|');
    }
    {
        MigrateRequest request(
            nullptr, QStringLiteral("sub1"), QStringLiteral("player"), QStringLiteral("ticket"));
        QObject::connect(&request, &MigrateRequest::MigrationQueued,
            [&](bool queued) { outcome.migrate << QStringLiteral("queued %1").arg(queued); });
        QObject::connect(&request, &CorvaneTransferServiceRequest::AdmitFailure, failures(&outcome.migrate));
        request.HandleReplyBody(bytes);
        bool failed = false;
        for (int i = 0; i < outcome.migrate.size(); ++i) {
            failed = failed || outcome.migrate[i].startsWith(QLatin1String("failure: "));
            if (outcome.migrate[i] == QLatin1String("queued 0") &&
                outcome.migrate.value(i + 1) != QLatin1String("failure: Failed to queue transfer."))
                outcome.violations << QStringLiteral("a refused order without its failure");
        }
        if (!failed && !outcome.migrate.contains(QStringLiteral("queued 1")))
            outcome.violations << QStringLiteral("an order neither queued nor failed: ") +
                    outcome.migrate.join('|');
    }
    return outcome;
}
