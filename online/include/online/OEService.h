#pragma once
// OEService: something a router delivers messages to: a 64-bit id, a
// reference count and an inbox of its queued deliveries. The request
// tracker is the one service the patch client registers.
//
// A component that embeds a service makes AddRef and Release go to its own
// count. One thread: the one that pumps the component.

#include "online/OECallResult.h"
#include "online/OEServiceId.h"

#include "corelib/CoreIntrusiveList.h"

#include <platform/Types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class OEServerBase;

class OEService {
public:
    explicit OEService(OEServiceId id) noexcept : m_id(id) { }
    OEService(const OEService&) = delete;
    OEService& operator=(const OEService&) = delete;

    OEServiceId GetServiceId() const noexcept { return m_id; }
    // The router the service is registered with, or null.
    OEServerBase* GetRouter() const noexcept { return m_router; }

    // The count starts at 1; the Release that brings it to 0 deletes the
    // service.
    virtual uint32_t AddRef();
    virtual uint32_t Release();

    // A message delivered to the service.
    [[nodiscard]] virtual HRESULT OnMessage(OECallResult* callResult) = 0;
    // The interfaces a delivered message may ask its target for (a response
    // looks for its component's handler this way). E_POINTER for a null out;
    // E_NOINTERFACE (out null) here. A successful answer holds a reference
    // the caller releases.
    [[nodiscard]] virtual HRESULT QueryInterface(const IID& iid, void** out);

    // The inbox: the service's queued call results, oldest first.
    OECallResult* InboxFirst() const noexcept { return m_inbox.First(); }
    static OECallResult* InboxNext(const OECallResult* callResult) noexcept
    {
        return CoreIntrusiveList<OECallResult>::Next(callResult);
    }
    // A queued call result whose message has the newer one's type and
    // Matches it; null when none.
    OECallResult* InboxFindSimilar(const COEMessage& newer) const;

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p) noexcept;

protected:
    virtual ~OEService();

private:
    friend class OEServerBase;

    void InboxAdd(OECallResult* callResult) noexcept;
    void InboxRemove(OECallResult* callResult) noexcept;

    OEServiceId m_id;
    OEServerBase* m_router = nullptr;
    CoreIntrusiveList<OECallResult> m_inbox;
    std::atomic<uint32_t> m_refCount{1};
};
