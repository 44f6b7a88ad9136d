// OEServerBase: registration, routes, immediate and queued delivery.

#include "RouterTestSupport.h"

#include "online/OEServerBase.h"
#include "online/ResultCodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace online_test;

namespace {

// The high word's top byte is 6, the class that the lookup tests treat as ignoring bits 16-23.
constexpr OEServiceId kTracker{402, 0x06000000};

class Router final : public OEServerBase {
public:
    explicit Router(CClock* clock = nullptr) : OEServerBase(clock) { }
    ~Router() override = default;
};

// A message that records how the router treated it.
class ProbeMessage final : public COEMessage {
public:
    // The key is only read by Matches. It lets replace policies tell alike messages from different
    // ones.
    explicit ProbeMessage(uint32_t type = 0x2e000010, int key = 0) : COEMessage(type), key(key) { }

    // Only called when the router lets the message handle itself. It records whether the call
    // result came with no target.
    HRESULT Dispatch(OECallResult* callResult) override
    {
        dispatched = true;
        dispatchedWithoutTarget = callResult && !callResult->Target();
        return S_OK;
    }
    // Successful deliveries leave the flag at 0. Each failure case in RouteResults expects 1.
    void OnDeliveryFailed(const OEResponseInfo&, uint32_t flag) override { failedFlag = flag; }
    bool Matches(const COEMessage& newer) const override
    {
        // Two probes count as alike only when their keys are equal, whatever their due times.
        return static_cast<const ProbeMessage&>(newer).key == key;
    }

    int key;
    bool dispatched = false;
    bool dispatchedWithoutTarget = false;
    uint32_t failedFlag = 0;
};

// Holds the one reference the test took with new, and drops it when the scope ends.
template <typename T> struct Owned {
    T* p;
    explicit Owned(T* object) : p(object) { }
    ~Owned() { p->Release(); }
    T* operator->() const { return p; }
    T* get() const { return p; }
};

// The immediate flag by default makes Route deliver at once rather than queue. Pass 0 or
// kFlagHasDueTime to queue.
OEResponseInfo LocalTo(OEServiceId id, uint32_t flags = OEResponseInfo::kFlagImmediate)
{
    OEResponseInfo info;
    info.kind = OEResponseInfo::kRouteLocal;
    info.destination.id = id;
    info.flags = flags;
    return info;
}

TEST(OEServerBase, RegistrationCodes)
{
    Owned<Router> router(new Router());
    Owned<RecordingService> tracker(new RecordingService(kTracker));
    Owned<RecordingService> rival(new RecordingService(kTracker));
    Owned<RecordingService> noId(new RecordingService(OEServiceId{}));

    // Registration order matters: null gives E_POINTER and an empty id gives E_INVALIDARG. The
    // same object again gives S_FALSE. Another object with a taken id is refused and keeps no
    // router.
    EXPECT_EQ(router->RegisterService(nullptr), E_POINTER);
    EXPECT_EQ(router->RegisterService(noId.get()), E_INVALIDARG);
    EXPECT_EQ(router->RegisterService(tracker.get()), S_OK);
    EXPECT_EQ(router->RegisterService(tracker.get()), S_FALSE);
    EXPECT_EQ(router->RegisterService(rival.get()), OER_E_SERVICEIDTAKEN);
    EXPECT_EQ(tracker->GetRouter(), router.get());
    EXPECT_EQ(rival->GetRouter(), nullptr);

    CountedPtr<OEService> found;
    EXPECT_EQ(router->GetService(kTracker, found), S_OK);
    EXPECT_EQ(found.Get(), tracker.get());
    // Class 6: bits 16-23 of the high word do not count.
    EXPECT_EQ(router->GetService(OEServiceId{402, 0x06AB0000}, found), S_OK);
    EXPECT_EQ(router->GetService(OEServiceId{402, 0x07AB0000}, found), OER_E_NOSERVICE);
    // The failed lookup cleared found, which held the tracker just before.
    EXPECT_FALSE(found);

    // Unregistering a service that is not registered returns S_FALSE. Once the tracker leaves, the
    // rival can take its id.
    EXPECT_EQ(router->UnregisterService(rival.get()), S_FALSE);
    EXPECT_EQ(router->UnregisterService(tracker.get()), S_OK);
    EXPECT_EQ(router->UnregisterService(tracker.get()), S_FALSE);
    EXPECT_EQ(tracker->GetRouter(), nullptr);
    EXPECT_EQ(router->RegisterService(rival.get()), S_OK);
}

TEST(OEServerBase, RouteResults)
{
    Owned<Router> router(new Router());
    Owned<RecordingService> tracker(new RecordingService(kTracker));
    ASSERT_EQ(router->RegisterService(tracker.get()), S_OK);

    struct Case {
        const char* name;
        OEResponseInfo info;
        HRESULT result;
        bool delivered;
        uint32_t failedFlag;
    };
    OEResponseInfo unknownKind = LocalTo(kTracker);
    unknownKind.kind = 9;
    OEResponseInfo reserved = LocalTo(kTracker);
    reserved.kind = OEResponseInfo::kRouteReserved;
    OEResponseInfo server = LocalTo(kTracker);
    server.kind = OEResponseInfo::kRouteServer;
    // Each failure both returns its code and calls OnDeliveryFailed with flag 1.
    const Case cases[] = {
        {"to the service", LocalTo(kTracker), S_OK, true, 0},
        {"class 6 with bits 16-23 set", LocalTo(OEServiceId{402, 0x06120000}), S_OK, true, 0},
        {"no such service", LocalTo(OEServiceId{403, 0x06000000}), OER_E_NOSERVICE, false, 1},
        {"unknown kind", unknownKind, E_FAIL, false, 1},
        {"reserved kind", reserved, E_NOTIMPL, false, 1},
        {"server kind without a connection", server, E_NOTIMPL, false, 1},
    };
    for (const Case& c : cases) {
        tracker->delivered.clear();
        // A fresh message per case keeps failedFlag from carrying over.
        CountedPtr<ProbeMessage> message = MakeCounted<ProbeMessage>();
        EXPECT_EQ(router->Route(message.Get(), c.info), c.result) << c.name;
        EXPECT_EQ(tracker->delivered.size(), c.delivered ? 1u : 0u) << c.name;
        EXPECT_EQ(message->failedFlag, c.failedFlag) << c.name;
    }

    // An immediate delivery succeeds whatever the service answers.
    tracker->answer = E_FAIL;
    CountedPtr<ProbeMessage> message = MakeCounted<ProbeMessage>();
    // The service's E_FAIL is not passed back for an immediate delivery.
    EXPECT_EQ(router->Route(message.Get(), LocalTo(kTracker)), S_OK);

    // The self-dispatch id: the message handles itself.
    EXPECT_EQ(router->Route(message.Get(), LocalTo(kSelfDispatchServiceId)), S_OK);
    // The self-dispatch id calls Dispatch with a call result that has no target.
    EXPECT_TRUE(message->dispatched);
    EXPECT_TRUE(message->dispatchedWithoutTarget);
}

TEST(OEServerBase, ProcessQueueOrder)
{
    TestClock* clock = new TestClock();
    Owned<Router> router(new Router(clock));
    std::vector<std::string> log;
    Owned<RecordingService> a(new RecordingService(OEServiceId{1, 0x06000000}, &log, "a"));
    Owned<RecordingService> b(new RecordingService(OEServiceId{2, 0x06000000}, &log, "b"));
    ASSERT_EQ(router->RegisterService(a.get()), S_OK);
    ASSERT_EQ(router->RegisterService(b.get()), S_OK);

    struct Observer final : IOEQueueObserver {
        uint32_t AddRef() override { return ++count; }
        uint32_t Release() override { return --count; }
        void OnQueueRun(uint32_t remaining) override { runs.push_back(remaining); }
        uint32_t count = 1;
        std::vector<uint32_t> runs;
    } observer;
    router->SetObserver(&observer);
    // The stack observer counts its own references from 1. SetObserver takes one (2) and
    // SetObserver(nullptr) gives it back (1), so Release never has to free it.
    EXPECT_EQ(observer.count, 2u);

    auto queue = [&](OEServiceId to, double due, const char*) {
        // Without kFlagImmediate, Route only queues. Messages with no due time go to the ring, and
        // those with a due time go to the heap.
        OEResponseInfo info = LocalTo(to, due > 0 ? OEResponseInfo::kFlagHasDueTime : 0);
        info.dueTime = due;
        CountedPtr<ProbeMessage> message = MakeCounted<ProbeMessage>();
        EXPECT_EQ(router->Route(message.Get(), info), S_OK);
    };
    clock->now = 10;
    // At time 10 there are five items: two in the ring ("a now", "b now") and three in the heap
    // due at 12, 12 and 14.
    queue({2, 0x06000000}, 14, "b due 14");
    queue({1, 0x06000000}, 0, "a now");
    queue({1, 0x06000000}, 12, "a due 12");
    queue({2, 0x06000000}, 0, "b now");
    queue({2, 0x06000000}, 12, "b due 12 (after a: queued later)");
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(router->QueuedCount(), 5u);

    // Budget 0: one item, the oldest of the ring.
    EXPECT_EQ(router->ProcessQueue(0), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    // The ring empties first; heap items wait for their due time.
    EXPECT_EQ(router->ProcessQueue(1000), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    clock->now = 12;
    // Both items due at 12 run, a before b, since for equal due times queue order decides.
    EXPECT_EQ(router->ProcessQueue(1000), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a", "b"}));
    clock->now = 20;
    EXPECT_EQ(router->ProcessQueue(1000), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a", "b", "b"}));
    // After each run the observer gets the count left: 5-1=4, 4-1=3, 3-2=1, 1-1=0.
    EXPECT_EQ(observer.runs, (std::vector<uint32_t>{4, 3, 1, 0}));
    EXPECT_EQ(router->ProcessQueue(1000), 0u);

    // Unregistering a service drops what is queued for it.
    queue({1, 0x06000000}, 0, "a");
    queue({2, 0x06000000}, 0, "b");
    // Dropping a removes its queued message and empties its inbox, and b's message stays queued.
    EXPECT_EQ(router->UnregisterService(a.get()), S_OK);
    EXPECT_EQ(router->QueuedCount(), 1u);
    EXPECT_EQ(a->InboxFirst(), nullptr);
    router->SetObserver(nullptr);
    EXPECT_EQ(observer.count, 1u);
    clock->Release();
}

// Policy 1 keeps the queued message and answers OER_S_SUPERSEDED. Policy 2 replaces it. Policies 3
// and 4 replace it only if the newer one is due earlier or later. Messages with different keys are
// never alike, so both stay queued.
TEST(OEServerBase, ReplacePolicies)
{
    const struct {
        const char* name;
        uint32_t policy;
        int newKey;
        double oldDue;
        double newDue;
        HRESULT result;
        std::vector<double> deliveredDue; // in order
    } cases[] = {
        {"no policy: both queued", 0, 1, 5, 3, S_OK, {3, 5}},
        {"keep the old one", 1, 1, 5, 3, OER_S_SUPERSEDED, {5}},
        {"replace", 2, 1, 5, 3, S_OK, {3}},
        {"replace if earlier: it is", 3, 1, 5, 3, S_OK, {3}},
        {"replace if earlier: it is not", 3, 1, 3, 5, OER_S_SUPERSEDED, {3}},
        {"replace if later: it is", 4, 1, 3, 5, S_OK, {5}},
        {"replace if later: it is not", 4, 1, 5, 3, OER_S_SUPERSEDED, {5}},
        {"not alike: both queued", 1, 2, 5, 3, S_OK, {3, 5}},
    };
    // Each case gets its own clock and router, so no queue entries carry over.
    for (const auto& c : cases) {
        TestClock* clock = new TestClock();
        clock->now = 0;
        Owned<Router> router(new Router(clock));
        clock->Release();
        struct DueRecorder final : OEService {
            DueRecorder() : OEService(kTracker) { }
            HRESULT OnMessage(OECallResult* callResult) override
            {
                // Records the due time of each delivered item, which shows which of the two
                // messages survived.
                due.push_back(callResult->Info().dueTime);
                return S_OK;
            }
            std::vector<double> due;
        };
        Owned<DueRecorder> service(new DueRecorder());
        ASSERT_EQ(router->RegisterService(service.get()), S_OK);
        OEResponseInfo info = LocalTo(kTracker, OEResponseInfo::kFlagHasDueTime);
        info.SetReplacePolicy(c.policy);
        info.dueTime = c.oldDue;
        CountedPtr<ProbeMessage> old = MakeCounted<ProbeMessage>(0x2e000010, 1);
        ASSERT_EQ(router->Route(old.Get(), info), S_OK) << c.name;
        info.dueTime = c.newDue;
        CountedPtr<ProbeMessage> newer = MakeCounted<ProbeMessage>(0x2e000010, c.newKey);
        EXPECT_EQ(router->Route(newer.Get(), info), c.result) << c.name;
        // At 100 every item is due, and they run in due order. For example, "no policy" delivers 3
        // before 5 even though 5 was queued first.
        clock->now = 100;
        router->ProcessQueue(1000);
        EXPECT_EQ(service->due, c.deliveredDue) << c.name;
    }
}

TEST(OEServerBase, BroadcastAndListRoutes)
{
    Owned<Router> router(new Router());
    std::vector<std::string> log;
    Owned<RecordingService> one(new RecordingService(OEServiceId{0x101, 0x06000000}, &log, "0x101"));
    Owned<RecordingService> two(new RecordingService(OEServiceId{0x102, 0x06000000}, &log, "0x102"));
    Owned<RecordingService> other(new RecordingService(OEServiceId{0x201, 0x06000000}, &log, "0x201"));
    Owned<RecordingService> otherClass(new RecordingService(OEServiceId{0x103, 0x05000000}, &log, "class 5"));
    for (auto* service : {one.get(), two.get(), other.get(), otherClass.get()})
        ASSERT_EQ(router->RegisterService(service), S_OK);

    CountedPtr<ProbeMessage> message = MakeCounted<ProbeMessage>();
    OEResponseInfo broadcast = LocalTo(OEServiceId{0x100, 0x06000000});
    broadcast.kind = OEResponseInfo::kRouteBroadcast;
    // Masked bits 0xF00 and class byte 0x06: 0x101 and 0x102 match destination 0x100. 0x201 and
    // the class 5 service do not. The present sender 0x102 is left out, so only 0x101 receives the
    // message.
    broadcast.mask = OEServiceId{0xF00, 0xFF000000};
    broadcast.flags |= OEResponseInfo::kFlagSenderPresent;
    broadcast.sender = OEServiceId{0x102, 0x06000000};
    EXPECT_EQ(router->Route(message.Get(), broadcast), S_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"0x101"}));

    broadcast.destination.id = OEServiceId{0x300, 0x06000000};
    // No registered id matches 0x3xx in class 6.
    EXPECT_EQ(router->Route(message.Get(), broadcast), OER_S_NOMATCH);

    log.clear();
    // 0x999 is not registered. Two of three delivered gives OER_S_PARTIALDELIVERY, the first alone
    // gives S_OK, and 0x999 alone gives E_FAIL.
    const OEAddress some[] = {{{0x101, 0x06000000}}, {{0x999, 0x06000000}}, {{0x201, 0x06000000}}};
    OEResponseInfo list = LocalTo(OEServiceId{});
    list.kind = OEResponseInfo::kRouteList;
    list.list = some;
    list.listCount = 3;
    EXPECT_EQ(router->Route(message.Get(), list), OER_S_PARTIALDELIVERY);
    EXPECT_EQ(log, (std::vector<std::string>{"0x101", "0x201"}));
    list.listCount = 1;
    EXPECT_EQ(router->Route(message.Get(), list), S_OK);
    list.list = some + 1;
    EXPECT_EQ(router->Route(message.Get(), list), E_FAIL);
}

TEST(OEServerBase, ParentAndTrace)
{
    Owned<Router> parent(new Router());
    Owned<Router> child(new Router());
    const OEServiceId childId{77, 0x06000000};
    Owned<RecordingService> inParent(new RecordingService(childId));
    ASSERT_EQ(parent->RegisterService(inParent.get()), S_OK);
    EXPECT_EQ(child->SetParent(parent.get(), childId), S_OK);
    // A second SetParent is refused even with the same parent and id.
    EXPECT_EQ(child->SetParent(parent.get(), childId), OER_E_PARENTALREADYSET);
    EXPECT_EQ(child->GetOwnId(), childId);

    // A message for the child's own id goes to its parent.
    CountedPtr<ProbeMessage> message = MakeCounted<ProbeMessage>();
    OEResponseInfo info = LocalTo(childId);
    info.trace = MakeCounted<OETrace>();
    // The child has no service of its own id, so the message goes to the parent, where inParent
    // holds childId. The trace gets one delivered stamp whose point is 77, the id's first field.
    EXPECT_EQ(child->Route(message.Get(), info), S_OK);
    EXPECT_EQ(inParent->delivered.size(), 1u);
    ASSERT_EQ(info.trace->Stamps().size(), 1u);
    EXPECT_EQ(info.trace->Stamps()[0].tag, OETrace::kTagDelivered);
    EXPECT_EQ(info.trace->Stamps()[0].point, 77u);

    child->ClearParent();
    EXPECT_TRUE(child->GetOwnId().IsNone());
    // After ClearParent, the own id is none and nothing is forwarded, so the lookup fails.
    EXPECT_EQ(child->Route(message.Get(), LocalTo(childId)), OER_E_NOSERVICE);
}

} // namespace
