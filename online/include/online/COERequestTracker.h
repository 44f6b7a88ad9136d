#pragma once
// COERequestTracker: turns each request a component sends into a context of
// a one-state machine (state 1000, delivery) that waits for its reply. The
// tracker is a service of the component's router under the component's
// local service id; replies come back to it, are matched to their context by
// the context number they echo, and reach the component through the
// response's Dispatch with the request and the caller's local-context value
// attached.
//
// A request that gets no reply still ends in exactly one response: one made
// from the message factory (type = request type | response mask) carrying a
// failure code, never 0:
//   - the routing error when the request could not be sent;
//   - OEC_E_CONNECTIONTIMEDOUT when ExpireRequests finds it sent longer ago
//     than the request time-out (a request still waiting for its turn on the
//     connection is not sent yet, and its time-out has not started);
//   - the code given to FailPendingRequests (OEC_E_NOTCONNECTED when the
//     connection drops);
//   - E_ABORT when the tracker is destroyed with the request outstanding.
// A reply that comes after its context ended is dropped.
//
// One request's context at a glance (delivery is the only state):
//
//   SendRequest                            -> delivery: Enter routes the request
//   delivery --routing fails               -> aborted; made-up response, the routing error
//   delivery --its reply arrives           -> finished; the reply reaches the component
//   delivery --ExpireRequests              -> aborted; made-up response, OEC_E_CONNECTIONTIMEDOUT
//   delivery --FailPendingRequests(code)   -> aborted; made-up response, code
//   delivery --~COERequestTracker          -> aborted; made-up response, E_ABORT
//   (ended)  --a reply for it              -> dropped
//
// Context values: "request_message" and "response_message" hold counted
// references (given back when the context is removed), "time" the time_t of
// sending, "localContext" the caller's value; "result" the failure code a
// made-up response will carry.
//
// One thread: the component's pumping thread.

#include "online/CAsyncStateMachine.h"
#include "online/COERequestMessage.h"
#include "online/COEResponseMessage.h"
#include "online/OEService.h"
#include "online/OEServiceId.h"

#include <platform/Types.h>
#include <platform/Unknown.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

// {2D20768B-D0AE-4122-803A-79330CC0A05B}: the request tracker itself
inline constexpr IID IID_COERequestTracker = {
    0x2D20768B, 0xD0AE, 0x4122, {0x80, 0x3A, 0x79, 0x33, 0x0C, 0xC0, 0xA0, 0x5B}};
// {3A8C7792-154A-4EF1-A537-814A79BF33DD}: the tracker as a service of its router
inline constexpr IID IID_OEService = {
    0x3A8C7792, 0x154A, 0x4EF1, {0xA5, 0x37, 0x81, 0x4A, 0x79, 0xBF, 0x33, 0xDD}};

class COERequestTracker : public OEService, public CAsyncStateMachine {
public:
    static constexpr int32_t kDeliveryState = 1000;
    static constexpr double kDefaultRequestTimeout = 60.0;
    // The bits every response type carries on top of its component's id.
    static constexpr uint32_t kResponseTypeBits = 0x20100000u;

    // local, remote: the component's service ids (the patch client's 402 and
    // 401, high words 0x06000000). componentId | kResponseTypeBits is the
    // response mask (0x2f100000 for the patch client); 0 when componentId is 0.
    COERequestTracker(OEServiceId local, OEServiceId remote, uint32_t componentId, CClock* clock = nullptr);

    // Sends the request to the server through the tracker's router (route
    // kind 5) as a new context; the reply or a made-up response arrives
    // later through the response's Dispatch (possibly before this returns,
    // when the send fails at once). OEC_S_ASYNCCALLPENDING, E_POINTER for a
    // null request, E_FAIL when no context could be run.
    [[nodiscard]] HRESULT SendRequest(COERequestMessage* request, uintptr_t localContext);

    // A delivered message: a response (all bits of the mask set in its type)
    // completes its context; any other message goes to its own Dispatch.
    [[nodiscard]] HRESULT OnMessage(OECallResult* callResult) override;

    // A delivered message's way to its component: with an outer object (the
    // component that embeds the tracker) every question goes to the outer
    // object's QueryInterface, which asks QueryOwnInterface first; without
    // one, QueryOwnInterface answers.
    [[nodiscard]] HRESULT QueryInterface(const IID& iid, void** out) override;
    // IID_COERequestTracker, IID_OEService and IID_OEObjectSelf give the
    // tracker (with a reference to it); any other id goes to the interface
    // providers in the order they were added. E_NOINTERFACE when none
    // answers.
    [[nodiscard]] HRESULT QueryOwnInterface(const IID& iid, void** out);
    // The component the tracker belongs to (not counted: the component
    // clears it before it goes away), or null.
    void SetOuter(IUnknown* outer) noexcept { m_outer = outer; }
    // Providers are not counted either; a provider removes itself before it
    // goes away.
    void AddInterfaceProvider(IUnknown* provider);
    void RemoveInterfaceProvider(IUnknown* provider);

    uint32_t GetResponseMask() const noexcept { return m_responseMask; }
    OEServiceId GetRemoteId() const noexcept { return m_remote; }

    // Requests older than this (core clock seconds since the connection
    // posted them) are failed by ExpireRequests; 0 turns the time-out off.
    void SetRequestTimeout(double seconds) noexcept { m_requestTimeout = seconds; }
    double GetRequestTimeout() const noexcept { return m_requestTimeout; }
    // The time-out hook, called by the connection's pump with the clock's
    // time: ends every request posted before now - time-out with
    // OEC_E_CONNECTIONTIMEDOUT. Returns how many it ended.
    uint32_t ExpireRequests(double now);
    // Ends every outstanding request with the failure code (a made-up
    // response carrying it reaches the component for each). Returns how many.
    uint32_t FailPendingRequests(HRESULT result);

protected:
    // Fails every outstanding request with E_ABORT.
    ~COERequestTracker() override;

private:
    class DeliveryState final : public CAsyncState {
    public:
        explicit DeliveryState(COERequestTracker& tracker) noexcept
            : CAsyncState(kDeliveryState), m_tracker(tracker)
        {
        }
        void Enter(uint32_t context) override;
        void OnContextEnded(uint32_t context, uint32_t code) override;
        void OnContextRemoved(uint32_t context) override;

    private:
        COERequestTracker& m_tracker;
    };

    void Deliver(uint32_t context);
    void Complete(uint32_t context, uint32_t code);
    void ReleaseValues(uint32_t context);
    void Fail(uint32_t context, HRESULT result);
    COERequestMessage* RequestOf(uint32_t context) const;
    COEResponseMessage* ResponseOf(uint32_t context) const;

    OEServiceId m_remote;
    IUnknown* m_outer = nullptr;
    std::vector<IUnknown*> m_providers;
    uint32_t m_responseMask;
    uint32_t m_sequence = 0;
    double m_requestTimeout = kDefaultRequestTimeout;
    // When the router took each request (clock seconds): its route to the
    // server waits while another request is in flight, and only the time
    // after that counts towards the time-out.
    std::unordered_map<uint32_t, double> m_sentAt;
    uint32_t m_valueRequest;
    uint32_t m_valueResponse;
    uint32_t m_valueTime;
    uint32_t m_valueLocalContext;
    uint32_t m_valueResult;
    DeliveryState m_delivery;
};
