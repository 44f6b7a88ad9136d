#pragma once
// One data centre of the game, as the data-centre reply lists it: its worlds
// and the addresses of its login service, patch server and launcher
// configuration file. A plain value record.

#include "core/GLSWorld.h"

#include <QList>
#include <QString>
#include <QUrl>

struct GLSDataCenter {
    QList<GLSWorld> Worlds; // in the reply's order
    QString Name; // the key among the data centres
    QUrl AuthServer; // the login service (LoginAccount, RefreshTicket)
    QUrl PatchServer; // normally host and port only
    QUrl LauncherConfigurationServer; // the server copy of the configuration file
};
