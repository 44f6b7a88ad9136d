#pragma once
// The transfer wizard's phase machine. It keeps five progress flags and turns
// them, with the page the player last asked for, into a phase that is also
// the index of the wizard form's page:
//   0 login, 1 subscription, 2 initialising, 3 source world, 4 characters,
//   5 destination world, 6 confirmation, 7 transfer in progress, 8 error.
// Rule: failed -> 8; transfer requested -> 7; character list received -> the
// requested page (3 to 6; -1 means 3); authenticated -> 2 with a subscription
// selected, else 1; otherwise 0. So 7 and 8 cannot be left, and any flag
// change after the characters arrived returns to page 3. PhaseChanged comes
// only when the phase changes; the phase starts at -1, so the first
// computation always announces one. GUI thread only.

#include <QObject>

class TransferFlow : public QObject {
    Q_OBJECT
public:
    explicit TransferFlow(QObject* parent = nullptr);

    // Each stores its flag, then applies the rule with the default page.
    void SetAuthenticated(bool authenticated);
    void SetSubscriptionSelected(bool selected);
    void SetCharacterListReceived(bool received);
    void SetTransferRequested();
    void SetFailed();
    // The rule with `requestedPhase` (3 to 6; -1 stands for 3).
    void UpdatePhase(int requestedPhase = -1);

    int CurrentPhase() const { return m_nCurrentPhase; }

signals:
    void PhaseChanged(int phase);
    void TransferRequested();

public slots:
    void OnCharacterListReceived();
    void OnRequestSourceServerPhase();
    void OnRequestCharacterPhase();
    void OnRequestDestServerPhase();
    void OnRequestConfirmationPhase();
    // Only announces the request; the dialog asks and then sets the flag.
    void OnRequestTransfer();

private:
    bool m_bAuthenticated = false;
    bool m_bSubscriptionSelected = false;
    bool m_bCharacterListReceived = false;
    bool m_bFailed = false;
    bool m_bTransferRequested = false;
    int m_nCurrentPhase = -1;
};
