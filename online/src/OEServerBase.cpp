/*
 * Routes messages to services registered under their normalized ids and queues deliveries for
 * later handing out. Route picks a strategy by the info's kind (a local lookup, a broadcast by
 * class and mask, an explicit list or the server route) and reports a failure back to the message;
 * a server with a parent passes locally addressed messages for its own id upward. A local delivery
 * becomes a counted call result that either runs at once or is entered in the target's inbox and
 * in one of two queues: a FIFO ring for undated entries and an ordered heap for immediate or dated
 * ones. Each queued entry holds one reference, and Dequeue removes it from its queue and from the
 * inbox together.
 */
#include "online/OEServerBase.h"

#include "online/ResultCodes.h"

#include "corelib/CGameClock.h"

#include <chrono>
#include <new>
#include <vector>

namespace {

bool IsImmediate(const OECallResult* callResult)
{
    return (callResult->Info().flags & OEResponseInfo::kFlagImmediate) != 0;
}

bool HasDueTime(const OECallResult* callResult)
{
    return (callResult->Info().flags & OEResponseInfo::kFlagHasDueTime) != 0;
}

uint64_t HighResolutionTicks()
{
    // 1024 ticks per millisecond.
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Converts to 1024 ticks per millisecond; for example, 1000 microseconds give 1024 ticks and
    // 500 give 512.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) * 1024 /
        1000;
}

} // namespace

// Immediate entries sort first; then an entry without a due time counts as due at 0.0 and sorts
// before dated ones; ties fall to the lower serial, so equal entries keep their enqueue order.
bool OEServerBase::HeapOrder::operator()(const OECallResult* a, const OECallResult* b) const noexcept
{
    const bool aImmediate = IsImmediate(a);
    if (aImmediate != IsImmediate(b))
        return aImmediate;
    const double aDue = HasDueTime(a) ? a->Info().dueTime : 0.0;
    const double bDue = HasDueTime(b) ? b->Info().dueTime : 0.0;
    if (aDue != bDue)
        return aDue < bDue;
    return a->m_serial < b->m_serial;
}

// With no clock given, the game clock is used.
OEServerBase::OEServerBase(CClock* clock) : m_clock(clock ? clock : GetGameClock())
{
}

OEServerBase::~OEServerBase()
{
    // The map is emptied before any service is released, so a release that reaches back into this
    // server finds no registered services.
    auto services = std::move(m_services);
    m_services.clear();
    for (auto& [key, service] : services) {
        DropQueued(service);
        service->m_router = nullptr;
        service->Release();
    }
    // Queued deliveries whose target went away with a destroyed service.
    while (!m_ring.empty())
        Dequeue(m_ring.front());
    // The heap's first element is removed each time until none is left.
    while (!m_heap.empty())
        Dequeue(*m_heap.begin());
    // Passing null releases the observer's reference.
    SetObserver(nullptr);
}

HRESULT OEServerBase::QueryInterface(const IID& iid, void** out)
{
    if (!out)
        return E_POINTER;
    // Both interface ids give this same object, each with its own added reference.
    if (iid == IID_OEServerBase || iid == IID_OEObjectSelf) {
        AddRef();
        *out = this;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

uint32_t OEServerBase::AddRef()
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t OEServerBase::Release()
{
    // acq_rel ordering makes every earlier write by other holders visible to the thread that
    // deletes the object.
    const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

HRESULT OEServerBase::Route(COEMessage* message, const OEResponseInfo& info)
{
    if (!message)
        return E_POINTER;
    // A local message for this server's own id is handed to the parent and always reported as S_OK
    // here.
    if (m_parent && IsAddressedToMe(info)) {
        m_parent->Route(message, info);
        return S_OK;
    }
    HRESULT hr = E_FAIL;
    switch (info.kind) {
    case OEResponseInfo::kRouteLocal: hr = RouteLocal(message, info); break;
    case OEResponseInfo::kRouteBroadcast: hr = RouteBroadcast(message, info); break;
    case OEResponseInfo::kRouteList: hr = RouteList(message, info); break;
    case OEResponseInfo::kRouteReserved: hr = RouteReserved(message, info); break;
    case OEResponseInfo::kRouteServer: hr = RouteToServer(message, info); break;
    default: break;
    }
    // Any failed route, including an unknown kind that leaves E_FAIL, is reported back to the
    // message with flag 1.
    if (FAILED(hr))
        OnRouteFailed(message, info, 1);
    return hr;
}

HRESULT OEServerBase::SetParent(OEServerBase* parent, OEServiceId ownId)
{
    // The parent can be set only once; ClearParent must come before setting another.
    if (m_parent)
        return OER_E_PARENTALREADYSET;
    m_parent = parent;
    m_ownId = ownId;
    return S_OK;
}

void OEServerBase::ClearParent()
{
    m_parent = nullptr;
    m_ownId = OEServiceId{};
}

HRESULT OEServerBase::Deliver(OECallResult* callResult)
{
    return DeliverToService(callResult);
}

HRESULT OEServerBase::RegisterService(OEService* service)
{
    if (!service)
        return E_POINTER;
    const OEServiceId id = service->GetServiceId().Normalized();
    // Services are keyed by normalized id, so two ids that normalize alike collide, and an id that
    // normalizes to none is refused.
    if (id.IsNone())
        return E_INVALIDARG;
    auto found = m_services.find(id.Key());
    if (found != m_services.end())
        return found->second == service ? S_FALSE : OER_E_SERVICEIDTAKEN;
    m_services.emplace(id.Key(), service);
    // The map holds one reference per service, released by UnregisterService or the destructor.
    service->AddRef();
    service->m_router = this;
    return S_OK;
}

HRESULT OEServerBase::UnregisterService(OEService* service)
{
    if (!service)
        return E_POINTER;
    auto found = m_services.find(service->GetServiceId().Normalized().Key());
    // An id registered to a different object is left alone and reported as S_FALSE, like an
    // unknown one.
    if (found == m_services.end() || found->second != service)
        return S_FALSE;
    m_services.erase(found);
    DropQueued(service);
    service->m_router = nullptr;
    service->Release();
    return S_OK;
}

HRESULT OEServerBase::GetService(OEServiceId id, CountedPtr<OEService>& out)
{
    auto found = m_services.find(id.Normalized().Key());
    if (found == m_services.end()) {
        out = nullptr;
        return OER_E_NOSERVICE;
    }
    out = CountedPtr<OEService>(found->second);
    return S_OK;
}

CoreString OEServerBase::GetName()
{
    return CoreString();
}

HRESULT OEServerBase::RouteLocal(COEMessage* message, const OEResponseInfo& info)
{
    // Lookup uses the normalized id; when no service matches, only the self-dispatch id is
    // handled, by dispatching the message itself.
    const OEServiceId destination = info.destination.id.Normalized();
    auto found = m_services.find(destination.Key());
    if (found != m_services.end()) {
        CountedPtr<OECallResult> callResult = MakeCounted<OECallResult>(found->second, message, info);
        if (!callResult)
            return E_OUTOFMEMORY;
        return DeliverToService(callResult.Get());
    }
    if (destination == kSelfDispatchServiceId) {
        CountedPtr<OECallResult> callResult = MakeCounted<OECallResult>(nullptr, message, info);
        if (!callResult)
            return E_OUTOFMEMORY;
        // This call result has no target, so it runs straight on the message instead of through
        // DeliverToService, which would refuse it.
        message->Dispatch(callResult.Get());
        return S_OK;
    }
    return OER_E_NOSERVICE;
}

HRESULT OEServerBase::RouteBroadcast(COEMessage* message, const OEResponseInfo& info)
{
    const OEServiceId destination = info.destination.id;
    const bool skipSender = (info.flags & OEResponseInfo::kFlagSenderPresent) != 0;
    std::vector<OEAddress> matches;
    for (const auto& [key, service] : m_services) {
        const OEServiceId id = service->GetServiceId();
        if (id.Class() != destination.Class())
            continue;
        // Only bits set in the mask are compared; for example, with a mask low of 0xFF00, an id
        // low of 0x1234 matches a destination low of 0x12AB because both give 0x1200.
        if ((id.low & info.mask.low) != (destination.low & info.mask.low) ||
            (id.high & info.mask.high) != (destination.high & info.mask.high))
            continue;
        // With the sender flag set, the sending service is left out of its own broadcast.
        if (skipSender && id.Normalized() == info.sender.Normalized())
            continue;
        // Each match keeps the broadcast destination's station and class word, with the matching
        // service's id.
        matches.push_back(OEAddress{id, info.destination.station, info.destination.classWord});
    }
    if (matches.empty())
        return OER_S_NOMATCH;
    return RouteEach(message, info, matches.data(), static_cast<uint32_t>(matches.size()));
}

HRESULT OEServerBase::RouteList(COEMessage* message, const OEResponseInfo& info)
{
    if (!info.list || info.listCount == 0)
        return E_FAIL;
    return RouteEach(message, info, info.list, info.listCount);
}

HRESULT OEServerBase::RouteEach(
    COEMessage* message, const OEResponseInfo& info, const OEAddress* list, uint32_t count)
{
    uint32_t delivered = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Each copy is made a single local address, so Route treats it as one delivery; with
        // kFlagListToServer it goes straight to the server route instead.
        OEResponseInfo one = info;
        one.kind = OEResponseInfo::kRouteLocal;
        one.destination = list[i];
        one.list = nullptr;
        one.listCount = 0;
        const HRESULT hr = (info.flags & OEResponseInfo::kFlagListToServer) ? RouteToServer(message, one)
                                                                            : Route(message, one);
        delivered += SUCCEEDED(hr);
    }
    // Example: 5 of 5 delivered gives S_OK, 3 of 5 gives OER_S_PARTIALDELIVERY and 0 gives E_FAIL.
    if (delivered == count)
        return S_OK;
    return delivered ? OER_S_PARTIALDELIVERY : E_FAIL;
}

HRESULT OEServerBase::RouteReserved(COEMessage*, const OEResponseInfo&)
{
    // The base server has no reserved route; Route reports E_NOTIMPL as a failure.
    return E_NOTIMPL;
}

HRESULT OEServerBase::RouteToServer(COEMessage*, const OEResponseInfo&)
{
    // OEStatelessServer overrides this; here the server route always fails with E_NOTIMPL.
    return E_NOTIMPL;
}

HRESULT OEServerBase::DeliverToService(OECallResult* callResult)
{
    if (!callResult || !callResult->Target())
        return OER_E_NOSERVICE;
    // Immediate call results skip both queues and the inbox and run now.
    if (IsImmediate(callResult))
        return DeliverNow(callResult);

    OEService* target = callResult->Target();
    const uint32_t policy = callResult->Info().ReplacePolicy();
    if (policy != 0 && callResult->Message()) {
        if (OECallResult* queued = target->InboxFindSimilar(*callResult->Message())) {
            HeapOrder before;
            // The new entry gets the serial Enqueue would give it, so in a tie on priority and due
            // time it sorts after the queued one.
            callResult->m_serial = m_serial + 1; // the order it would get
            bool keepOld = false;
            // Keep-old always keeps the queued entry; if-earlier replaces it only when the new one
            // sorts first; if-later only when the new one sorts after it; any other nonzero policy
            // always replaces.
            if (policy == OEResponseInfo::kReplaceKeepOld)
                keepOld = true;
            else if (policy == OEResponseInfo::kReplaceIfEarlier)
                keepOld = !before(callResult, queued);
            else if (policy == OEResponseInfo::kReplaceIfLater)
                keepOld = !before(queued, callResult);
            if (keepOld)
                return OER_S_SUPERSEDED;
            // Dequeue also takes the old entry out of the inbox and drops the queue's reference to
            // it.
            Dequeue(queued);
        }
    }
    target->InboxAdd(callResult);
    // A failed enqueue undoes the inbox entry, so an entry is never in the inbox without being
    // queued.
    if (!Enqueue(callResult)) {
        target->InboxRemove(callResult);
        return E_FAIL;
    }
    return S_OK;
}

bool OEServerBase::Enqueue(OECallResult* callResult)
{
    // Serials start at 1 and rise with each enqueue, which keeps equal heap entries in FIFO order.
    callResult->m_serial = ++m_serial;
    callResult->m_queuedAt = m_clock ? m_clock->Now() : 0.0;
    try {
        // Dated or immediate entries need ordering and go into the heap; all others go into the
        // FIFO ring.
        if (HasDueTime(callResult) || IsImmediate(callResult)) {
            m_heap.insert(callResult);
            callResult->m_slot = OECallResult::QueueSlot::kHeap;
        } else {
            m_ring.push_back(callResult);
            callResult->m_slot = OECallResult::QueueSlot::kRing;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The reference is taken only after insertion succeeded, so a failed enqueue holds none.
    callResult->AddRef();
    return true;
}

void OEServerBase::Dequeue(OECallResult* callResult)
{
    // m_slot says which container holds the entry; kNone returns early, so a second Dequeue of the
    // same entry does nothing.
    if (callResult->m_slot == OECallResult::QueueSlot::kRing) {
        for (auto it = m_ring.begin(); it != m_ring.end(); ++it) {
            if (*it == callResult) {
                m_ring.erase(it);
                break;
            }
        }
    } else if (callResult->m_slot == OECallResult::QueueSlot::kHeap) {
        m_heap.erase(callResult);
    } else {
        return;
    }
    callResult->m_slot = OECallResult::QueueSlot::kNone;
    if (OEService* target = callResult->Target())
        target->InboxRemove(callResult);
    // Release comes last because it may destroy the call result.
    callResult->Release();
}

void OEServerBase::DropQueued(OEService* service)
{
    // Ends because every inbox entry is also queued, and each Dequeue takes the first entry out of
    // the inbox.
    while (OECallResult* queued = service->InboxFirst())
        Dequeue(queued);
}

OECallResult* OEServerBase::NextDue()
{
    // The ring is drained before the heap, whatever the heap's due times.
    if (!m_ring.empty())
        return m_ring.front();
    if (m_heap.empty())
        return nullptr;
    OECallResult* top = *m_heap.begin();
    // Heap entries are immediate or dated, and immediate ones sort first, so a future-dated top
    // means nothing in the heap is due yet.
    if (HasDueTime(top) && !IsImmediate(top) && m_clock && top->Info().dueTime > m_clock->Now())
        return nullptr;
    return top;
}

uint32_t OEServerBase::ProcessQueue(uint32_t budgetMs)
{
    const auto start = std::chrono::steady_clock::now();
    const auto budget = std::chrono::milliseconds(budgetMs);
    uint32_t handedOut = 0;
    while (OECallResult* next = NextDue()) {
        // This reference keeps the call result alive past Dequeue's release and through the
        // delivery.
        CountedPtr<OECallResult> held(next);
        Dequeue(next);
        DeliverNow(next);
        ++handedOut;
        // A budget of 0 hands out one entry per call; otherwise time is checked after each
        // delivery, so at least one entry always goes when one is due.
        if (budgetMs == 0 || std::chrono::steady_clock::now() - start > budget)
            break;
    }
    if (m_observer)
        m_observer->OnQueueRun(QueuedCount());
    return handedOut;
}

HRESULT OEServerBase::DeliverNow(OECallResult* callResult)
{
    if (!callResult || !callResult->Target())
        return OER_E_NOSERVICE;
    // The previous busy state is restored afterward, so a nested delivery does not clear an outer
    // one's flag.
    const bool wasBusy = m_busy;
    m_busy = true;
    if (OETrace* trace = callResult->Info().trace.Get())
        trace->AddStamp(
            OETrace::kTagDelivered, callResult->Target()->GetServiceId().low, HighResolutionTicks());
    callResult->Target()->OnMessage(callResult);
    m_busy = wasBusy;
    return S_OK;
}

void OEServerBase::OnRouteFailed(COEMessage* message, const OEResponseInfo& info, uint32_t flag)
{
    if (message)
        message->OnDeliveryFailed(info, flag);
}

bool OEServerBase::IsAddressedToMe(const OEResponseInfo& info) const
{
    // Matches only once an own id is set, and only for local routes whose normalized destination
    // equals it.
    return !m_ownId.IsNone() && info.kind == OEResponseInfo::kRouteLocal &&
        info.destination.id.Normalized() == m_ownId.Normalized();
}

void OEServerBase::SetObserver(IOEQueueObserver* observer)
{
    // The new observer is referenced before the old one is released, so setting the same observer
    // again never drops its last reference.
    if (observer)
        observer->AddRef();
    if (m_observer)
        m_observer->Release();
    m_observer = observer;
}
