/*
 * Base service: reference counted, allocated through CoreAlloc, and holding an inbox list of its
 * queued call results that the server adds to and removes from. Each call result's inbox flag
 * makes removal of an entry not in the inbox do nothing.
 */
#include "online/OEService.h"

#include "corelib/CoreAlloc.h"

OEService::~OEService() = default;

void* OEService::operator new(size_t size) noexcept
{
    // Sizes that don't fit 32 bits give null, and since this operator is noexcept the new
    // expression then yields null instead of throwing.
    return size > UINT32_MAX ? nullptr : CoreAlloc(static_cast<uint32_t>(size));
}

void OEService::operator delete(void* p) noexcept
{
    CoreFree(p);
}

HRESULT OEService::QueryInterface(const IID&, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return E_NOINTERFACE;
}

uint32_t OEService::AddRef()
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t OEService::Release()
{
    const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

OECallResult* OEService::InboxFindSimilar(const COEMessage& newer) const
{
    for (OECallResult* queued = m_inbox.First(); queued; queued = InboxNext(queued)) {
        COEMessage* message = queued->Message();
        // A message matches only when its type is equal and Matches also agrees; the first match
        // in inbox order is returned.
        if (message && message->GetType() == newer.GetType() && message->Matches(newer))
            return queued;
    }
    return nullptr;
}

void OEService::InboxAdd(OECallResult* callResult) noexcept
{
    m_inbox.InsertBefore(callResult);
    callResult->m_inInbox = true;
}

void OEService::InboxRemove(OECallResult* callResult) noexcept
{
    // The flag makes a repeated or early removal do nothing.
    if (callResult->m_inInbox) {
        m_inbox.Remove(callResult);
        callResult->m_inInbox = false;
    }
}
