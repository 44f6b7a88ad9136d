/*
 * Tracks each outgoing request as a context of an asynchronous state machine. SendRequest stores
 * the request, the time and the caller's value, then starts the delivery state; entering that
 * state routes the request to the server and notes when it left. A reply whose type carries the
 * component's response bits is matched to its context by number and stored, and the context is
 * signalled onward. Failure, time-out or shutdown records a result and aborts the context. When a
 * context ends, Complete dispatches the reply, or a made-up failed response, locally. Removing the
 * context releases the references it held.
 */
#include "online/COERequestTracker.h"

#include "online/COEMessageFactoryRegistry.h"
#include "online/OEServerBase.h"
#include "online/ResultCodes.h"

#include "OnlineLog.h"

#include <algorithm>
#include <ctime>

COERequestTracker::COERequestTracker(
    OEServiceId local, OEServiceId remote, uint32_t componentId, CClock* clock)
    : OEService(local),
      CAsyncStateMachine(clock),
      m_remote(remote),
      m_responseMask(componentId ? componentId | kResponseTypeBits : 0),
      m_valueRequest(GetValueIndex("request_message")),
      m_valueResponse(GetValueIndex("response_message")),
      m_valueTime(GetValueIndex("time")),
      m_valueLocalContext(GetValueIndex("localContext")),
      m_valueResult(GetValueIndex("result")),
      m_delivery(*this)
{
    // A new machine has no handlers, so the delivery handler's number is free.
    (void)AddStateHandler(&m_delivery);
}

COERequestTracker::~COERequestTracker()
{
    FailPendingRequests(E_ABORT);
    RemoveStateHandler(kDeliveryState);
}

HRESULT COERequestTracker::QueryInterface(const IID& iid, void** out)
{
    // With an outer object set, every query goes to it; COEComponent in turn asks
    // QueryOwnInterface first, so both objects give the same answers.
    if (m_outer)
        return m_outer->QueryInterface(iid, out);
    return QueryOwnInterface(iid, out);
}

HRESULT COERequestTracker::QueryOwnInterface(const IID& iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_COERequestTracker || iid == IID_OEService || iid == IID_OEObjectSelf) {
        AddRef();
        *out = this;
        return S_OK;
    }
    // Providers are asked in the order they were added, and the first that answers wins.
    for (IUnknown* provider : m_providers) {
        if (SUCCEEDED(provider->QueryInterface(iid, out)))
            return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

void COERequestTracker::AddInterfaceProvider(IUnknown* provider)
{
    // Null pointers and providers already listed are ignored.
    if (provider && std::find(m_providers.begin(), m_providers.end(), provider) == m_providers.end())
        m_providers.push_back(provider);
}

void COERequestTracker::RemoveInterfaceProvider(IUnknown* provider)
{
    m_providers.erase(std::remove(m_providers.begin(), m_providers.end(), provider), m_providers.end());
}

COERequestMessage* COERequestTracker::RequestOf(uint32_t context) const
{
    return reinterpret_cast<COERequestMessage*>(GetContextValue(context, m_valueRequest));
}

COEResponseMessage* COERequestTracker::ResponseOf(uint32_t context) const
{
    return reinterpret_cast<COEResponseMessage*>(GetContextValue(context, m_valueResponse));
}

HRESULT COERequestTracker::SendRequest(COERequestMessage* request, uintptr_t localContext)
{
    if (!request)
        return E_POINTER;
    // A context number of 0 means no context could be made.
    const uint32_t context = CreateContext();
    if (context == 0)
        return E_FAIL;
    // The number goes into the request before it is stored, so a reply carrying the same number
    // finds this context.
    request->SetContextNumber(context);
    request->AddRef(); // the context's reference, given back when it is removed
    // The context was just made and the indexes were registered at construction.
    (void)SetContextValue(context, m_valueRequest, reinterpret_cast<uintptr_t>(request));
    (void)SetContextValue(context, m_valueTime, static_cast<uintptr_t>(std::time(nullptr))); // as above
    (void)SetContextValue(context, m_valueLocalContext, localContext); // as above
    // Only kRunInState counts as pending; any other outcome of the signal is reported as E_FAIL.
    return SignalContext(context, kStateFirst) == kRunInState ? OEC_S_ASYNCCALLPENDING : E_FAIL;
}

void COERequestTracker::Deliver(uint32_t context)
{
    COERequestMessage* request = RequestOf(context);
    OEServerBase* router = GetRouter();
    // With no request or no router the context fails with OEC_E_NOTCONNECTED.
    HRESULT hr = OEC_E_NOTCONNECTED;
    if (request && router) {
        OEResponseInfo info;
        info.kind = OEResponseInfo::kRouteServer;
        info.destination = OEAddress{m_remote, OEResponseInfo::kStationServer, OEResponseInfo::kClassServer};
        info.sender = GetServiceId();
        info.flags = OEResponseInfo::kFlagSenderPresent;
        // Each routed request gets the next sequence number of this tracker.
        info.sequence = ++m_sequence;
        hr = router->Route(request, info);
    }
    // Routing may already have ended the context, so the send time is recorded only while it is
    // still running; without a clock it is 0.
    if (SUCCEEDED(hr) && HasContext(context) && GetContextStatus(context) == kStatusRunning) {
        // Posted just now, after any wait for its turn: the time-out runs from here.
        CClock* clock = GetClock();
        m_sentAt[context] = clock ? clock->Now() : 0.0;
    }
    if (FAILED(hr)) {
        LogPrintf(kLogFailure, onlineSharedChannel(),
            "Unable to deliver a message of type [%08X] to the server.  HRESULT was [%08X]",
            request ? request->GetType() : 0u, static_cast<uint32_t>(hr));
        Fail(context, hr);
    }
}

void COERequestTracker::Fail(uint32_t context, HRESULT result)
{
    // A context that has already ended is left alone, so a later Fail, e.g. a time-out after an
    // abort, never overwrites the first result.
    if (!HasContext(context) || GetContextStatus(context) > kStatusRunning)
        return;
    // The context exists (checked above) and the index was registered at construction.
    (void)SetContextValue(context, m_valueResult, static_cast<uintptr_t>(static_cast<uint32_t>(result)));
    AbortContext(context);
}

HRESULT COERequestTracker::OnMessage(OECallResult* callResult)
{
    COEMessage* message = callResult ? callResult->Message() : nullptr;
    if (!message)
        return E_POINTER;
    // A message counts as a reply only when every bit of the mask is set in its type; anything
    // else goes to the message's own Dispatch.
    if (m_responseMask == 0 || (message->GetType() & m_responseMask) != m_responseMask)
        return message->Dispatch(callResult);

    // A message with the reply bits that is not a COEResponseMessage is refused.
    auto* response = dynamic_cast<COEResponseMessage*>(message);
    if (!response)
        return E_FAIL;
    const uint32_t context = response->GetContextNumber();
    COERequestMessage* request = RequestOf(context);
    // A reply to no outstanding request (late, after its time-out, or made
    // up) or of the wrong type for its request is dropped.
    if (!request || GetContextStatus(context) != kStatusRunning || ResponseOf(context) ||
        response->GetType() != (request->GetType() | m_responseMask))
        return S_FALSE;
    response->AddRef(); // the context's reference, given back when it is removed
    // The context is outstanding (checked above) and the index was registered at construction.
    (void)SetContextValue(context, m_valueResponse, reinterpret_cast<uintptr_t>(response));
    SignalContext(context, kStateNext);
    return S_OK;
}

void COERequestTracker::Complete(uint32_t context, uint32_t code)
{
    COERequestMessage* request = RequestOf(context);
    COEResponseMessage* response = ResponseOf(context);
    if (!request && !response)
        return;
    // When no reply arrived, a response of the matching type is made from the factory, so the
    // caller still gets one that carries the failure.
    CountedPtr<COEResponseMessage> made;
    if (!response && request) {
        CountedPtr<COEMessage> created;
        // The factory's code is ignored; a failed creation leaves created null, and the check
        // below catches that.
        COEMessageFactoryRegistry::Instance().Create(request->GetType() | m_responseMask, created);
        // A creator that makes something other than a response is handled like one that failed.
        made = CountedPtr<COEResponseMessage>(dynamic_cast<COEResponseMessage*>(created.Get()));
        if (!made) {
            LogPrintf(kLogFailure, onlineSharedChannel(),
                "Unable to make a response of type [%08X] for the failed request of context %u.",
                request->GetType() | m_responseMask, context);
            return;
        }
        // A stored success code is replaced by the end code: kEndAborted gives E_ABORT, and any
        // other code gives E_FAIL.
        HRESULT result = static_cast<HRESULT>(static_cast<uint32_t>(GetContextValue(context, m_valueResult)));
        if (SUCCEEDED(result))
            result = code == kEndAborted ? E_ABORT : E_FAIL;
        made->SetResult(result);
        response = made.Get();
    }
    if (!response)
        return;
    // The context number, the request and the caller's value are copied onto the response, so its
    // handler can pair it with the request.
    response->SetContextNumber(context);
    response->SetRequest(request);
    response->SetLocalContext(GetContextValue(context, m_valueLocalContext));

    OEResponseInfo info;
    info.kind = OEResponseInfo::kRouteLocal;
    info.destination = OEAddress{GetServiceId(), OEResponseInfo::kStationLocal, 0};
    info.sender = GetServiceId();
    info.flags = OEResponseInfo::kFlagSenderPresent;
    // The response is routed locally back to this service; if the call result cannot be made, it
    // is not dispatched.
    CountedPtr<OECallResult> callResult = MakeCounted<OECallResult>(this, response, info);
    if (callResult)
        response->Dispatch(callResult.Get());
}

void COERequestTracker::ReleaseValues(uint32_t context)
{
    // Each value is cleared before it is released, which gives back the references that
    // SendRequest and OnMessage took.
    m_sentAt.erase(context);
    if (COERequestMessage* request = RequestOf(context)) {
        // The context holds this value, and the index was registered at construction.
        (void)SetContextValue(context, m_valueRequest, 0);
        request->Release();
    }
    if (COEResponseMessage* response = ResponseOf(context)) {
        // The context holds this value, and the index was registered at construction.
        (void)SetContextValue(context, m_valueResponse, 0);
        response->Release();
    }
}

uint32_t COERequestTracker::ExpireRequests(double now)
{
    // A time-out of zero or less turns expiry off.
    if (m_requestTimeout <= 0)
        return 0;
    uint32_t expired = 0;
    for (uint32_t context : ContextNumbers()) {
        const auto sent = m_sentAt.find(context);
        // Only contexts with a recorded send time can expire; e.g. with a time-out of 30 and a
        // send time of 100.0, expiry comes at now 130.0 or later.
        if (sent != m_sentAt.end() && now - sent->second >= m_requestTimeout &&
            GetContextStatus(context) == kStatusRunning) {
            Fail(context, OEC_E_CONNECTIONTIMEDOUT);
            ++expired;
        }
    }
    return expired;
}

uint32_t COERequestTracker::FailPendingRequests(HRESULT result)
{
    uint32_t failed = 0;
    for (uint32_t context : ContextNumbers()) {
        // Contexts still waiting or running are failed with the given result; contexts that have
        // already ended are skipped.
        if (GetContextStatus(context) <= kStatusRunning) {
            Fail(context, result);
            ++failed;
        }
    }
    return failed;
}

void COERequestTracker::DeliveryState::Enter(uint32_t context)
{
    // Entering the delivery state is what sends the request.
    m_tracker.Deliver(context);
}

void COERequestTracker::DeliveryState::OnContextEnded(uint32_t context, uint32_t code)
{
    // The machine's end callback turns into dispatching the reply or the made-up failure.
    m_tracker.Complete(context, code);
}

void COERequestTracker::DeliveryState::OnContextRemoved(uint32_t context)
{
    // The machine's removal callback gives back the message references the context held.
    m_tracker.ReleaseValues(context);
}
