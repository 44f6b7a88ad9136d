// COERequestTracker over a router whose server route the test controls.

#include "RouterTestSupport.h"

#include "online/COEMessageFactoryRegistry.h"
#include "online/COERequestTracker.h"
#include "online/OEServerBase.h"
#include "online/ResultCodes.h"

#include <gtest/gtest.h>

#include <vector>

using namespace online_test;

namespace {

// kLocal is the tracker under test; kRemote is the service at the server that its requests are
// addressed to.
constexpr OEServiceId kLocal{402, 0x06000000};
constexpr OEServiceId kRemote{401, 0x06000000};
constexpr uint32_t kComponentId = 0x0e000000; // response mask 0x2e100000
constexpr uint32_t kRequestType = 0x2e000005;
constexpr uint32_t kResponseType = 0x2e100005;

// What reached the component: one entry per response dispatched.
struct Received {
    uint32_t context;
    HRESULT result;
    const COEMessage* request;
    uintptr_t localContext;
    // fromTracker is true only when Dispatch got a call result whose target has the id kLocal, the
    // tracker's id.
    bool fromTracker;
};
// Cleared in SetUp and filled only by TestResponse::Dispatch, so its size counts responses handed
// to the component.
std::vector<Received> g_received;

class TestRequest final : public COERequestMessage {
public:
    TestRequest() : COERequestMessage(kRequestType) { }
};

class TestResponse final : public COEResponseMessage {
public:
    TestResponse() : COEResponseMessage(kResponseType) { }
    HRESULT Dispatch(OECallResult* callResult) override
    {
        // GetRequest and GetLocalContext let the tests check that the tracker attached the
        // original request and the value given to SendRequest.
        g_received.push_back({GetContextNumber(), GetResult(), GetRequest(), GetLocalContext(),
            callResult && callResult->Target() && callResult->Target()->GetServiceId() == kLocal});
        return S_OK;
    }
};

// Any other message: handles itself.
class Notice final : public COEMessage {
public:
    Notice() : COEMessage(0x2e000077) { }
    HRESULT Dispatch(OECallResult*) override
    {
        // Counted so OtherMessagesDispatchThemselves can see it ran.
        ++dispatched;
        return S_OK;
    }
    int dispatched = 0;
};

// Registered during static initialisation; SetUp asserts the result, so a failed registration
// stops every test.
const bool g_registered = COEMessageFactoryRegistry::Instance().Register(
    kResponseType, [] { return static_cast<COEMessage*>(new TestResponse()); });

// The connection side: records what is sent to the server and answers with
// a chosen result.
class StubRouter final : public OEServerBase {
public:
    explicit StubRouter(CClock* clock) : OEServerBase(clock) { }
    // Records each message and route record and returns answer; nothing is delivered back, so
    // replies come only from Reply.
    HRESULT RouteToServer(COEMessage* message, const OEResponseInfo& info) override
    {
        sent.push_back(message);
        infos.push_back(info);
        return answer;
    }
    std::vector<COEMessage*> sent;
    std::vector<OEResponseInfo> infos;
    HRESULT answer = S_OK;
};

class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_registered);
        g_received.clear();
        clock = new TestClock();
        router = new StubRouter(clock);
        tracker = new COERequestTracker(kLocal, kRemote, kComponentId, clock);
        // Router and tracker share one clock; an unregistered tracker answers requests with
        // OEC_E_NOTCONNECTED, as a test below shows.
        ASSERT_EQ(router->RegisterService(tracker), S_OK);
    }
    void TearDown() override
    {
        // Tests that unregister the tracker must register it again so this still succeeds.
        EXPECT_EQ(router->UnregisterService(tracker), S_OK);
        tracker->Release();
        router->Release();
        clock->Release();
    }

    // A reply as the connection delivers it: routed to the local service.
    HRESULT Reply(uint32_t context, HRESULT result, uint32_t type = kResponseType)
    {
        // Always builds a TestResponse through the factory; for another type it is swapped for
        // Other, whose result is never set.
        CountedPtr<COEMessage> message;
        COEMessageFactoryRegistry::Instance().Create(kResponseType, message);
        auto* response = static_cast<COEResponseMessage*>(message.Get());
        response->SetContextNumber(context);
        response->SetResult(result);
        if (type != kResponseType) {
            // Same class, other type: only the type number differs.
            struct Other final : COEResponseMessage {
                explicit Other(uint32_t t) : COEResponseMessage(t) { }
            };
            message = MakeCounted<Other>(type);
            static_cast<COEResponseMessage*>(message.Get())->SetContextNumber(context);
        }
        OEResponseInfo info;
        // Routed locally and immediately to the tracker's id; Route returns S_OK even when the
        // tracker drops the reply.
        info.kind = OEResponseInfo::kRouteLocal;
        info.flags = OEResponseInfo::kFlagImmediate;
        info.destination = OEAddress{kLocal, OEResponseInfo::kStationLocal, 0};
        return router->Route(message.Get(), info);
    }

    TestClock* clock = nullptr;
    StubRouter* router = nullptr;
    COERequestTracker* tracker = nullptr;
};

TEST_F(TrackerTest, RequestWaitsForItsReply)
{
    EXPECT_EQ(tracker->GetResponseMask(), 0x2e100000u);
    CountedPtr<TestRequest> request = MakeCounted<TestRequest>();
    const uintptr_t local = static_cast<uintptr_t>(0x00007F00DEADBEE0ull); // a 64-bit pointer
    // The first context number is 1, and the tracker holds the request until its reply, taking its
    // count from 1 to 2.
    ASSERT_EQ(tracker->SendRequest(request.Get(), local), OEC_S_ASYNCCALLPENDING);
    EXPECT_EQ(request->GetContextNumber(), 1u);
    EXPECT_EQ(request->RefCount(), 2u); // the context holds one
    EXPECT_EQ(tracker->GetContextState(1), COERequestTracker::kDeliveryState);
    EXPECT_TRUE(g_received.empty());

    // The route record: kind 5 to the remote service at the server.
    ASSERT_EQ(router->infos.size(), 1u);
    const OEResponseInfo& info = router->infos[0];
    EXPECT_EQ(router->sent[0], request.Get());
    EXPECT_EQ(info.kind, OEResponseInfo::kRouteServer);
    EXPECT_EQ(info.destination.id, kRemote);
    EXPECT_EQ(info.destination.station, 0xFFFAu);
    EXPECT_EQ(info.destination.classWord, 0x07000000u);
    EXPECT_EQ(info.sender, kLocal);
    EXPECT_EQ(info.flags & OEResponseInfo::kFlagSenderPresent, OEResponseInfo::kFlagSenderPresent);
    // Sequence numbers count sends, so here they match the context numbers 1 and 2.
    EXPECT_EQ(info.sequence, 1u);

    // A second request gets the next context and sequence numbers.
    CountedPtr<TestRequest> second = MakeCounted<TestRequest>();
    ASSERT_EQ(tracker->SendRequest(second.Get(), 0), OEC_S_ASYNCCALLPENDING);
    EXPECT_EQ(second->GetContextNumber(), 2u);
    EXPECT_EQ(router->infos[1].sequence, 2u);

    // The reply to the first, matched by its context number.
    EXPECT_EQ(Reply(1, S_OK), S_OK);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].context, 1u);
    EXPECT_EQ(g_received[0].result, S_OK);
    EXPECT_EQ(g_received[0].request, request.Get());
    EXPECT_EQ(g_received[0].localContext, local);
    EXPECT_TRUE(g_received[0].fromTracker);
    EXPECT_FALSE(tracker->HasContext(1));
    EXPECT_TRUE(tracker->HasContext(2));
    EXPECT_EQ(request->RefCount(), 1u);

    // A second reply for the same context comes too late and is dropped.
    EXPECT_EQ(Reply(1, S_OK), S_OK);
    EXPECT_EQ(g_received.size(), 1u);
}

TEST_F(TrackerTest, FailedSendAnswersWithAFailureBeforeReturning)
{
    LogCapture capture;
    // For each failure SendRequest still returns pending, but it has already dispatched a response
    // carrying that result, removed the context and released the request.
    const HRESULT failures[] = {OER_E_NOSERVICE, E_FAIL, E_NOTIMPL};
    for (HRESULT failure : failures) {
        g_received.clear();
        router->answer = failure;
        CountedPtr<TestRequest> request = MakeCounted<TestRequest>();
        EXPECT_EQ(tracker->SendRequest(request.Get(), 42), OEC_S_ASYNCCALLPENDING);
        ASSERT_EQ(g_received.size(), 1u);
        EXPECT_EQ(g_received[0].result, failure);
        EXPECT_EQ(g_received[0].context, request->GetContextNumber());
        EXPECT_EQ(g_received[0].request, request.Get());
        EXPECT_EQ(g_received[0].localContext, 42u);
        EXPECT_FALSE(tracker->HasContext(request->GetContextNumber()));
        EXPECT_EQ(request->RefCount(), 1u);
    }

    const auto lines = capture.Lines();
    // One log line per failure, with the HRESULT in hex, e.g. E_NOTIMPL as 80004001.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].channel, hashString("ServiceEngine::Shared"));
    EXPECT_EQ(lines[0].text,
        "Unable to deliver a message of type [2E000005] to the server.  HRESULT was [81960001]\n");
    EXPECT_EQ(lines[2].text,
        "Unable to deliver a message of type [2E000005] to the server.  HRESULT was [80004001]\n");

    // Without a router (not registered): not connected.
    g_received.clear();
    // Unregistered, the tracker has no router, so the request fails with OEC_E_NOTCONNECTED, and a
    // null request returns E_POINTER without dispatching. Registering again keeps TearDown's
    // unregister valid.
    ASSERT_EQ(router->UnregisterService(tracker), S_OK);
    CountedPtr<TestRequest> request = MakeCounted<TestRequest>();
    EXPECT_EQ(tracker->SendRequest(request.Get(), 0), OEC_S_ASYNCCALLPENDING);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].result, OEC_E_NOTCONNECTED);
    EXPECT_EQ(tracker->SendRequest(nullptr, 0), E_POINTER);
    EXPECT_EQ(router->RegisterService(tracker), S_OK);
}

TEST_F(TrackerTest, TimeOutAndConnectionLossFailOutstandingRequests)
{
    // early is sent at 1000 and later at 1030; with the 60 s timeout they expire at 1060 and 1090,
    // so 1059.9 expires none and 1060 exactly one.
    clock->now = 1000;
    CountedPtr<TestRequest> early = MakeCounted<TestRequest>();
    ASSERT_EQ(tracker->SendRequest(early.Get(), 1), OEC_S_ASYNCCALLPENDING);
    clock->now = 1030;
    CountedPtr<TestRequest> later = MakeCounted<TestRequest>();
    ASSERT_EQ(tracker->SendRequest(later.Get(), 2), OEC_S_ASYNCCALLPENDING);

    EXPECT_EQ(tracker->GetRequestTimeout(), 60.0);
    EXPECT_EQ(tracker->ExpireRequests(1059.9), 0u);
    EXPECT_TRUE(g_received.empty());
    EXPECT_EQ(tracker->ExpireRequests(1060), 1u);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].localContext, 1u);
    EXPECT_EQ(g_received[0].result, OEC_E_CONNECTIONTIMEDOUT);
    // Its reply arriving now is dropped.
    Reply(early->GetContextNumber(), S_OK);
    EXPECT_EQ(g_received.size(), 1u);

    // A reply of another type for the outstanding context is not its answer.
    Reply(later->GetContextNumber(), S_OK, 0x2e100006);
    // later stays outstanding, which is why FailPendingRequests below counts 2.
    EXPECT_EQ(g_received.size(), 1u);

    // The connection drops: every outstanding request fails.
    CountedPtr<TestRequest> third = MakeCounted<TestRequest>();
    ASSERT_EQ(tracker->SendRequest(third.Get(), 3), OEC_S_ASYNCCALLPENDING);
    // later and third fail in that order; the expired early is not counted again.
    EXPECT_EQ(tracker->FailPendingRequests(OEC_E_NOTCONNECTED), 2u);
    ASSERT_EQ(g_received.size(), 3u);
    EXPECT_EQ(g_received[1].localContext, 2u);
    EXPECT_EQ(g_received[1].result, OEC_E_NOTCONNECTED);
    EXPECT_EQ(g_received[2].localContext, 3u);
    EXPECT_EQ(g_received[2].result, OEC_E_NOTCONNECTED);
    EXPECT_TRUE(tracker->ContextNumbers().empty());

    // A time-out of 0 turns expiry off.
    tracker->SetRequestTimeout(0);
    CountedPtr<TestRequest> fourth = MakeCounted<TestRequest>();
    ASSERT_EQ(tracker->SendRequest(fourth.Get(), 4), OEC_S_ASYNCCALLPENDING);
    EXPECT_EQ(tracker->ExpireRequests(1e9), 0u);
    EXPECT_EQ(g_received.size(), 3u);
}

TEST_F(TrackerTest, DestroyingTheTrackerAbortsOutstandingRequests)
{
    // A second tracker on id 403 with its own request; releasing it after unregistering dispatches
    // E_ABORT for that request and gives back the reference it held.
    COERequestTracker* other =
        new COERequestTracker(OEServiceId{403, 0x06000000}, kRemote, kComponentId, clock);
    ASSERT_EQ(router->RegisterService(other), S_OK);
    CountedPtr<TestRequest> request = MakeCounted<TestRequest>();
    ASSERT_EQ(other->SendRequest(request.Get(), 9), OEC_S_ASYNCCALLPENDING);
    EXPECT_EQ(router->UnregisterService(other), S_OK);
    other->Release();
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].result, E_ABORT);
    EXPECT_EQ(g_received[0].localContext, 9u);
    EXPECT_EQ(request->RefCount(), 1u);
}

TEST_F(TrackerTest, OtherMessagesDispatchThemselves)
{
    CountedPtr<Notice> notice = MakeCounted<Notice>();
    OEResponseInfo info;
    info.kind = OEResponseInfo::kRouteLocal;
    info.flags = OEResponseInfo::kFlagImmediate;
    info.destination.id = kLocal;
    // Notice is routed to the tracker's id but dispatches itself, so nothing reaches g_received.
    EXPECT_EQ(router->Route(notice.Get(), info), S_OK);
    EXPECT_EQ(notice->dispatched, 1);
    EXPECT_TRUE(g_received.empty());
}

TEST(COERequestTracker, NoComponentIdMeansNoResponses)
{
    TestClock* clock = new TestClock();
    COERequestTracker* tracker = new COERequestTracker(kLocal, kRemote, 0, clock);
    EXPECT_EQ(tracker->GetResponseMask(), 0u);
    tracker->Release();
    clock->Release();
}

} // namespace
