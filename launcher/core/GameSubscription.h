#pragma once
// One subscription of the logged-in account, as the login reply lists it.
// A plain value record: the login fills it, the game client starter keeps it
// under its Name, and the world list reads its token lists to decide which
// worlds are open to the account.

#include <QString>
#include <QStringList>

struct GameSubscription {
    QString Game; // the game the subscription belongs to
    QString Name; // the subscription's name and key
    QString Description; // shown in the subscription list
    QStringList ProductTokens; // decide the billing roles
    QStringList CustomerServiceTokens; // when present, decide the admin roles instead
    QString Status; // as sent, or "Active" when the free-to-play rule applies
    QString ExpirationDate;
    QString NextBillingDate;
    QString PendingCancelDate;
    QString AutoRenew;
    QString BillingSystemTime;
    QString AdditionalInfo;
    QString VIPStatus; // the status as the server sent it
    bool FreeToPlayActive = false; // the free-to-play rule replaced Status
};
