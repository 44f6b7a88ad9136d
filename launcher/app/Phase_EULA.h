#pragma once
// The agreements phase (14): satisfied when the account has nothing to
// sign, or once it signed everything in the phase's agreements dialog.
// Entering asks again; when something needs signing a new dialog (no
// parent, shown modeless) takes the place of an earlier one, which is
// deleted. Leaving hides the dialog. The phase deletes its dialog when it
// is destroyed. GUI thread only.

#include "app/Phase.h"

#include <QPointer>

class EULADialog;

class Phase_EULA : public Phase {
    Q_OBJECT
public:
    Phase_EULA(PhaseManager* manager, Patcher* pParent, PhaseType type);
    ~Phase_EULA() override;

    bool Enter() override;
    bool Leave() override;
    bool IsSatisfied() override;
    void SetupNextPhase() override;
    void ClearNextPhase() override;

    // The current dialog; null before one was needed.
    EULADialog* Dialog() const;

public slots:
    void OnAgreementsSigned();

private:
    QPointer<EULADialog> m_pDialog;
    bool m_bNeedsSigning;
};
