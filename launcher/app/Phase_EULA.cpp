/*
 * Runs the agreements phase around one modeless dialog held in a QPointer. Enter asks whether the
 * account must sign and passes straight on when it need not. Otherwise it replaces any earlier
 * dialog with a new one. The dialog's AgreementsSigned signal reaches OnAgreementsSigned, which
 * drops the connection and advances the machine.
 */
#include "app/Phase_EULA.h"

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "dialogs/EULADialog.h"

Phase_EULA::Phase_EULA(PhaseManager* manager, Patcher* pParent, PhaseType type)
    : Phase(manager, pParent, type), m_bNeedsSigning(true)
{
}

Phase_EULA::~Phase_EULA()
{
    delete m_pDialog;
}

EULADialog* Phase_EULA::Dialog() const
{
    return m_pDialog;
}

bool Phase_EULA::IsSatisfied()
{
    if (!m_bNeedsSigning)
        return true;
    // When signing is needed but no dialog exists yet, the phase is not satisfied.
    return m_pDialog != nullptr && m_pDialog->AreAgreementsSigned();
}

bool Phase_EULA::Enter()
{
    const QString account = pParent->UserNameText();
    m_bNeedsSigning = EULADialog::NeedsAgreementsSigned(account);
    if (!m_bNeedsSigning) {
        // m_bNeedsSigning is cleared before this call, so IsSatisfied already reports true by the
        // time the advance runs.
        m_pPhaseManager->OnAdvanceToNextPhase();
        return true;
    }
    if (m_pDialog != nullptr) {
        // The old dialog is disconnected before its deferred deletion, so a late signal from it
        // cannot advance the machine.
        disconnect(m_pDialog, &EULADialog::AgreementsSigned, this, &Phase_EULA::OnAgreementsSigned);
        m_pDialog->hide();
        m_pDialog->deleteLater();
    }
    m_pDialog = new EULADialog(account, nullptr);
    connect(m_pDialog, &EULADialog::AgreementsSigned, this, &Phase_EULA::OnAgreementsSigned,
        Qt::UniqueConnection);
    m_pDialog->show();
    return true;
}

bool Phase_EULA::Leave()
{
    if (m_pDialog != nullptr) {
        disconnect(m_pDialog, &EULADialog::AgreementsSigned, this, &Phase_EULA::OnAgreementsSigned);
        m_pDialog->hide();
    }
    return true;
}

void Phase_EULA::SetupNextPhase()
{
}

void Phase_EULA::ClearNextPhase()
{
}

void Phase_EULA::OnAgreementsSigned()
{
    if (m_pDialog != nullptr)
        disconnect(m_pDialog, &EULADialog::AgreementsSigned, this, &Phase_EULA::OnAgreementsSigned);
    m_pPhaseManager->OnAdvanceToNextPhase();
}
