#pragma once
// The login phase (10). At creation, with the main window's form built: the
// login button starts disabled; Return in the password field or in the
// account name, and a press on the "Enter last played world" check box,
// click it; both fields' text changes re-check the credentials.
//
// Satisfied once the game client starter holds an accepted login. Entering
// with an account name and a password already given (command line, restart)
// logs in at once without showing the login page; otherwise the login page
// with the check box as the account's last world allows. A failed login
// shows the login page again and the phase stays current. Every connection
// is unique, so entering again never doubles a login. GUI thread only.

#include "app/Phase.h"

class Phase_Authentication : public Phase {
    Q_OBJECT
public:
    Phase_Authentication(PhaseManager* manager, Patcher* pParent, PhaseType type);

    bool Enter() override;
    bool Leave() override;
    bool IsSatisfied() override;
    void SetupNextPhase() override;
    void ClearNextPhase() override;

public slots:
    void OnAuthenticated(bool ok);

private:
    bool m_bLoginPageShown;
};
