/*
 * A state handler's link to its machine. The destructor unregisters the handler, the callbacks do
 * nothing by default, and NextState, Signal and Abort forward to the machine. Once the handler is
 * detached, NextState and Signal return kRunError and Abort does nothing.
 */
#include "online/CAsyncStateHandler.h"

#include "online/CAsyncStateMachine.h"

CAsyncStateHandler::~CAsyncStateHandler()
{
    if (m_machine)
        m_machine->RemoveStateHandler(m_state);
}

void CAsyncStateHandler::OnContextSignalled(uint32_t)
{
}
void CAsyncStateHandler::Leave(uint32_t, uint32_t)
{
}
void CAsyncStateHandler::OnContextEnded(uint32_t, uint32_t)
{
}
void CAsyncStateHandler::OnContextRemoved(uint32_t)
{
}
void CAsyncStateHandler::Attached()
{
}
void CAsyncStateHandler::Detached()
{
}

// kStateNext moves the context to the handler with the next higher state number.
uint32_t CAsyncStateHandler::NextState(uint32_t context)
{
    return m_machine ? m_machine->OnSignal(context, CAsyncStateMachine::kStateNext)
                     : CAsyncStateMachine::kRunError;
}

uint32_t CAsyncStateHandler::Signal(uint32_t context, int32_t target)
{
    return m_machine ? m_machine->OnSignal(context, target) : CAsyncStateMachine::kRunError;
}

void CAsyncStateHandler::Abort(uint32_t context)
{
    if (m_machine)
        m_machine->AbortContext(context);
}
