/*
 * Derives the wizard's single current page number from five flags, in priority order: failed gives
 * 8, a requested transfer 7, a received character list a page from 3 to 6, and a login alone 1, or
 * 2 with a subscription chosen; with none of them, 0. PhaseChanged is emitted only when the number
 * changes.
 */
#include "transfer/TransferFlow.h"

namespace {
constexpr int kSourceServerPhase = 3;
constexpr int kCharacterPhase = 4;
constexpr int kDestServerPhase = 5;
constexpr int kConfirmationPhase = 6;
constexpr int kTransferPhase = 7;
constexpr int kErrorPhase = 8;
} // namespace

TransferFlow::TransferFlow(QObject* parent) : QObject(parent)
{
}

void TransferFlow::SetAuthenticated(bool authenticated)
{
    m_bAuthenticated = authenticated;
    UpdatePhase();
}

void TransferFlow::SetSubscriptionSelected(bool selected)
{
    m_bSubscriptionSelected = selected;
    UpdatePhase();
}

void TransferFlow::SetCharacterListReceived(bool received)
{
    m_bCharacterListReceived = received;
    UpdatePhase();
}

void TransferFlow::SetTransferRequested()
{
    m_bTransferRequested = true;
    UpdatePhase();
}

void TransferFlow::SetFailed()
{
    m_bFailed = true;
    UpdatePhase();
}

void TransferFlow::UpdatePhase(int requestedPhase)
{
    int phase = 0;
    if (m_bFailed)
        phase = kErrorPhase;
    else if (m_bTransferRequested)
        phase = kTransferPhase;
    else if (m_bCharacterListReceived)
        phase = requestedPhase == -1 ? kSourceServerPhase : requestedPhase;
    else if (m_bAuthenticated)
        phase = m_bSubscriptionSelected ? 2 : 1;
    if (phase == m_nCurrentPhase)
        return;
    m_nCurrentPhase = phase;
    emit PhaseChanged(phase);
}

void TransferFlow::OnCharacterListReceived()
{
    SetCharacterListReceived(true);
}

void TransferFlow::OnRequestSourceServerPhase()
{
    UpdatePhase(kSourceServerPhase);
}

void TransferFlow::OnRequestCharacterPhase()
{
    UpdatePhase(kCharacterPhase);
}

void TransferFlow::OnRequestDestServerPhase()
{
    UpdatePhase(kDestServerPhase);
}

void TransferFlow::OnRequestConfirmationPhase()
{
    UpdatePhase(kConfirmationPhase);
}

void TransferFlow::OnRequestTransfer()
{
    // Only announces the request; the phase moves to 7 when SetTransferRequested is called.
    emit TransferRequested();
}
