#pragma once
// OEServerBase: the message router every connection object derives from. It
// holds the services of one component under their 64-bit ids and moves
// messages between them, to a parent router, or out to the server (route
// kind 5, which the stateless connection implements).
//
// Most routes deliver at once. A delivery without the immediate flag is
// queued instead and handed out by ProcessQueue: first the FIFO ring, then a
// heap ordered by (immediate flag first, due time, enqueue order) whose top
// waits until its due time has come.
//
// The router holds one reference to each registered service and gives it
// back when the service is unregistered or the router is destroyed.
//
// One thread: the one that pumps the component. Deliveries may re-enter the
// router (a handler that sends); IsBusy tells whether one is running.

#include "corelib/CountedPtr.h"
#include "online/COEMessage.h"
#include "online/IOEQueueObserver.h"
#include "online/OECallResult.h"
#include "online/OEResponseInfo.h"
#include "online/OEService.h"
#include "online/OEServiceId.h"

#include "corelib/CClock.h"
#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <unordered_map>

// {FB112426-744A-4A8A-90FB-DAA7C8AA59CF}
inline constexpr IID IID_OEServerBase = {
    0xFB112426, 0x744A, 0x4A8A, {0x90, 0xFB, 0xDA, 0xA7, 0xC8, 0xAA, 0x59, 0xCF}};
// {DEADBEEF-0000-0000-0000-00000000ABCD}: "the object itself"
inline constexpr IID IID_OEObjectSelf = {0xDEADBEEF, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0xAB, 0xCD}};

class OEServerBase {
public:
    // clock: the core clock that stamps and times queued deliveries; null
    // for the module's game clock.
    explicit OEServerBase(CClock* clock = nullptr);
    OEServerBase(const OEServerBase&) = delete;
    OEServerBase& operator=(const OEServerBase&) = delete;

    // The router's own count (a component replaces it with its own); the
    // Release that brings it to 0 deletes the router.
    [[nodiscard]] virtual HRESULT QueryInterface(const IID& iid, void** out);
    virtual uint32_t AddRef();
    virtual uint32_t Release();

    // Routes by info.kind (1-5). With a parent, a message addressed to this
    // router's own id goes to the parent instead. A kind outside 1..5
    // (E_FAIL) or a failed route calls OnRouteFailed and returns the failure.
    [[nodiscard]] virtual HRESULT Route(COEMessage* message, const OEResponseInfo& info);
    // OER_E_PARENTALREADYSET when a parent is set.
    [[nodiscard]] virtual HRESULT SetParent(OEServerBase* parent, OEServiceId ownId);
    virtual void ClearParent();
    // Delivery from outside the router: DeliverToService.
    [[nodiscard]] virtual HRESULT Deliver(OECallResult* callResult);
    // E_POINTER for null; E_INVALIDARG for a service without an id; S_FALSE
    // when the service is registered already; OER_E_SERVICEIDTAKEN when
    // another service holds the id.
    [[nodiscard]] virtual HRESULT RegisterService(OEService* service);
    // Removes the service and ends its queued deliveries; S_FALSE when it is
    // not the service registered under its id.
    [[nodiscard]] virtual HRESULT UnregisterService(OEService* service);
    // The service registered under id (class 6 normalised), or
    // OER_E_NOSERVICE.
    [[nodiscard]] virtual HRESULT GetService(OEServiceId id, CountedPtr<OEService>& out);
    virtual CoreString GetName();
    // Hands out queued deliveries until none is due or more than budgetMs
    // milliseconds have passed; a budget of 0 hands out one. Tells the
    // observer how many remain. Returns the number handed out.
    virtual uint32_t ProcessQueue(uint32_t budgetMs);

    // Route kinds.
    [[nodiscard]] virtual HRESULT RouteLocal(COEMessage* message, const OEResponseInfo& info);
    [[nodiscard]] virtual HRESULT RouteBroadcast(COEMessage* message, const OEResponseInfo& info);
    [[nodiscard]] virtual HRESULT RouteList(COEMessage* message, const OEResponseInfo& info);
    [[nodiscard]] virtual HRESULT RouteReserved(COEMessage* message, const OEResponseInfo& info); // E_NOTIMPL
    [[nodiscard]] virtual HRESULT RouteToServer(
        COEMessage* message, const OEResponseInfo& info); // E_NOTIMPL here

    // Immediate deliveries go to DeliverNow; others are queued, replacing
    // or yielding to a similar queued one by the replace policy
    // (OER_S_SUPERSEDED when the new one is dropped). OER_E_NOSERVICE
    // without a target. The target must be a service registered here: a
    // queued delivery holds no reference to it.
    [[nodiscard]] virtual HRESULT DeliverToService(OECallResult* callResult);
    // Calls the target's OnMessage; S_OK whatever it returns.
    [[nodiscard]] virtual HRESULT DeliverNow(OECallResult* callResult);
    // Tells the message its route failed.
    virtual void OnRouteFailed(COEMessage* message, const OEResponseInfo& info, uint32_t flag);
    // Own id set, kind 1 and the destination is the own id.
    virtual bool IsAddressedToMe(const OEResponseInfo& info) const;

    // Takes a reference to the observer (null clears it).
    void SetObserver(IOEQueueObserver* observer);
    uint32_t QueuedCount() const noexcept { return static_cast<uint32_t>(m_ring.size() + m_heap.size()); }
    bool IsBusy() const noexcept { return m_busy; }
    OEServiceId GetOwnId() const noexcept { return m_ownId; }
    OEServerBase* GetParent() const noexcept { return m_parent; }
    CClock* GetClock() const noexcept { return m_clock.Get(); }

protected:
    // Releases every registered service (ending its queued deliveries), the
    // observer and the clock.
    virtual ~OEServerBase();

private:
    struct HeapOrder {
        bool operator()(const OECallResult* a, const OECallResult* b) const noexcept;
    };

    [[nodiscard]] HRESULT RouteEach(
        COEMessage* message, const OEResponseInfo& info, const OEAddress* list, uint32_t count);
    [[nodiscard]] bool Enqueue(OECallResult* callResult);
    // Takes the call result out of the queue and its target's inbox and
    // gives back the queue's reference.
    void Dequeue(OECallResult* callResult);
    void DropQueued(OEService* service);
    OECallResult* NextDue();

    CountedPtr<CClock> m_clock;
    OEServerBase* m_parent = nullptr;
    OEServiceId m_ownId;
    std::unordered_map<uint64_t, OEService*> m_services;
    std::deque<OECallResult*> m_ring; // each holds a reference
    std::set<OECallResult*, HeapOrder> m_heap; // each holds a reference
    uint64_t m_serial = 0;
    IOEQueueObserver* m_observer = nullptr;
    bool m_busy = false;
    std::atomic<uint32_t> m_refCount{1};
};
