#pragma once
// STAND-IN until the login is built: the object the main window owns for the
// login, the ticket, the login queue and the game start. It holds only the
// three flags the phases read, all false, and starts nothing.

#include <QObject>

class GameClientStarter : public QObject {
    Q_OBJECT
public:
    explicit GameClientStarter(QObject* parent = nullptr);

    bool m_bAuthenticated = false; // a login succeeded
    bool m_bSubscriptionSelected = false; // a subscription was chosen
    bool m_bReadyToLaunch = false; // the login queue let the player in
};
