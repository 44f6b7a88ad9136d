// The event queue and the sink proxy: order through the ring and the
// overflow list, the end marker, records without a target, the download
// callbacks after an abort, null texts, every record kind, a record that
// cannot be allocated, and one producer thread against the owner thread.

#include "FettleSinkProxy.h"
#include "FettleTestSinks.h"

#include "corelib/CLog.h"
#include "corelib/CLogSink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using fettle_test::RecordingEventSink;
using fettle_test::SinkCall;

// Keeps the sink's host reference and the proxy's reference for one case.
struct ProxyFixture {
    // With withTarget false the proxy is built around a null sink, so every record it queues has
    // no target to fire at. Otherwise the sink starts with the host's reference, and the proxy
    // takes a second one, as the reference count of 2 in the release case shows.
    explicit ProxyFixture(bool withTarget = true)
        : sink(withTarget ? new RecordingEventSink() : nullptr), proxy(new FettleSinkProxy(sink))
    {
    }
    // The proxy is released first so it can drop its own sink reference and any records still
    // queued. After that, the host's reference is the sink's last one. The null check covers the
    // fixture built without a target.
    ~ProxyFixture()
    {
        proxy->Release();
        if (sink)
            sink->Release();
    }
    RecordingEventSink* sink;
    FettleSinkProxy* proxy;
};

// A record pushed straight into the queue, numbered by its first number.
FettleEvent* Numbered(uint32_t n)
{
    // Fired, this record becomes an OnPatchBegin call whose first number is n. That is the value
    // FiredNumbers reads back, so the order of the fired numbers shows the order of the queue.
    return FettleEvent::Make(FettleEvent::Kind::PatchBegin, S_OK, u"file", nullptr, nullptr, n, 0, 0);
}

// Reads the first number of every recorded call, in the order the sink received them.
std::vector<uint32_t> FiredNumbers(const RecordingEventSink& sink)
{
    std::vector<uint32_t> numbers;
    for (const SinkCall& call : sink.Calls())
        numbers.push_back(call.numbers[0]);
    return numbers;
}

// Inclusive on both ends, so Range(1, 0) is empty. That empty range is what the "none" case and a
// marker at position 0 compare against.
std::vector<uint32_t> Range(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> values;
    for (uint32_t i = from; i <= to; ++i)
        values.push_back(i);
    return values;
}

// Each case is traced through a ring that holds nine records. For example, "pushes while the list
// is not empty" pushes 12: records 1 to 9 fill the ring and 10 to 12 go to the list. Two pops fire
// 1 and 2. The next three pushes, 13 to 15, must queue behind the list, not in the two freed ring
// slots, or the drain would fire them before 10.
TEST(EventQueue, KeepsOrderThroughTheRingAndTheOverflowList)
{
    struct Case {
        const char* name;
        uint32_t firstBurst; // pushed before any pop
        uint32_t poppedBetween; // taken by the consumer (and fired) after the first burst
        uint32_t secondBurst; // pushed after that
        uint32_t expectedRing; // after the first burst
        uint32_t expectedOverflow;
    };
    // In "the list drains into the ring first", 15 pushes leave six records in the list. Nine pops
    // then empty the ring, and pushes 16 to 20 must still fire after 10 to 15.
    const Case cases[] = {
        {"nine fill the ring", 9, 0, 0, 9, 0},
        {"the tenth goes to the list", 10, 0, 0, 9, 1},
        {"a long burst", 40, 0, 0, 9, 31},
        {"pushes while the list is not empty", 12, 2, 3, 9, 3},
        {"the list drains into the ring first", 15, 9, 5, 9, 6},
        {"one", 1, 1, 1, 1, 0},
        {"none", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEventSink* sink = new RecordingEventSink();
        {
            // The queue lives in an inner block so it is destroyed before the sink's last
            // reference is released below it.
            FettleEventQueue queue;
            // Numbering starts at 1, so Range(1, next - 1) lists every record pushed in both
            // bursts. When nothing is pushed, next stays 1 and the expected list is empty.
            uint32_t next = 1;
            for (uint32_t i = 0; i < c.firstBurst; ++i)
                ASSERT_TRUE(queue.Push(Numbered(next++)));
            EXPECT_EQ(queue.RingCount(), c.expectedRing);
            EXPECT_EQ(queue.OverflowCount(), c.expectedOverflow);
            for (uint32_t i = 0; i < c.poppedBetween; ++i) {
                FettleEvent* event = nullptr;
                ASSERT_TRUE(queue.Pop(event));
                ASSERT_NE(event, nullptr);
                // A record popped by hand is fired here, so FiredNumbers covers the records popped
                // between the bursts as well as the ones fired by the drain.
                event->Fire(sink);
                // A popped record belongs to whoever popped it, so it is released once fired.
                event->Release();
            }
            for (uint32_t i = 0; i < c.secondBurst; ++i)
                ASSERT_TRUE(queue.Push(Numbered(next++)));
            // The ring never holds more than one less than its capacity, even after pushes that
            // follow pops.
            EXPECT_LE(queue.RingCount(), FettleEventQueue::kCapacity - 1);
            // Drain returns true when it empties the queue without meeting a null record.
            EXPECT_TRUE(queue.Drain(sink)) << "no end marker was queued";
            EXPECT_EQ(queue.RingCount(), 0u);
            EXPECT_EQ(queue.OverflowCount(), 0u);
            EXPECT_EQ(FiredNumbers(*sink), Range(1, next - 1));
        }
        sink->Release();
    }
}

// A null record is the end marker. Drain fires what came before it, consumes it (the two later
// records are all that remain) and returns false. A second Drain then fires the later records and
// returns true. With 9 or 12 records before it, the marker sits in the overflow list. With 8, it
// takes the last ring slot.
TEST(EventQueue, TheEndMarkerStopsTheDrainAndLeavesLaterRecordsQueued)
{
    // The marker at every position of the ring and of the overflow list.
    for (uint32_t before : {0u, 1u, 8u, 9u, 12u}) {
        SCOPED_TRACE(before);
        RecordingEventSink* sink = new RecordingEventSink();
        {
            FettleEventQueue queue;
            for (uint32_t i = 1; i <= before; ++i)
                ASSERT_TRUE(queue.Push(Numbered(i)));
            ASSERT_TRUE(queue.Push(nullptr));
            ASSERT_TRUE(queue.Push(Numbered(100)));
            ASSERT_TRUE(queue.Push(Numbered(101)));
            EXPECT_FALSE(queue.Drain(sink));
            EXPECT_EQ(FiredNumbers(*sink), Range(1, before));
            EXPECT_EQ(queue.RingCount() + queue.OverflowCount(), 2u);
            // Clearing the recording makes the second check see only the records queued after the
            // marker.
            sink->Clear();
            EXPECT_TRUE(queue.Drain(sink));
            EXPECT_EQ(FiredNumbers(*sink), (std::vector<uint32_t>{100, 101}));
        }
        sink->Release();
    }
}

// Twenty-five records fill the nine ring slots and leave sixteen in the overflow list. None of
// them may fire when the proxy goes away.
TEST(EventQueue, RecordsStillQueuedAreReleasedUnfired)
{
    RecordingEventSink* sink = new RecordingEventSink();
    {
        FettleSinkProxy* proxy = new FettleSinkProxy(sink);
        // One reference is the host's and the second is the proxy's.
        EXPECT_EQ(sink->RefCount(), 2u);
        for (uint32_t i = 0; i < 25; ++i)
            proxy->OnPatchBegin(u"x", i, i);
        proxy->Release(); // the leak check sees any record left behind
    }
    EXPECT_EQ(sink->CallCount(), 0u);
    // Back to one reference: the proxy gave up its hold on the sink when it was released.
    EXPECT_EQ(sink->RefCount(), 1u);
    sink->Release();
}

// Each proxy call queues one record, and the drain fires them in calling order. Each one must land
// on its own sink method, with the recorded slot running 3 through 15.
TEST(SinkProxy, EveryRecordFiresItsOwnSinkCallWithItsArguments)
{
    ProxyFixture f;
    FettleSinkProxy& p = *f.proxy;
    p.OnNetworkDisconnected();
    p.OnDownloadStatus(u"a.dat", 1, 2, 3);
    p.OnError(MakeHResult(0x80004005u), PatchOperation_Decrypt, u"n", u"src", u"dst");
    p.OnPatchBegin(u"b", 4, 5);
    p.OnPatchEnd(MakeHResult(0x80070002u), u"c", 6, 7);
    p.OnFileInUse(MakeHResult(0x80070020u), u"d", u"file");
    // The largest 32-bit value must pass through the record unchanged.
    p.OnDownloadComplete(S_OK, u"e", 8, 0xFFFFFFFFu);
    p.OnDecryptStatus(u"f", 9, 10, 11);
    p.OnBackupStatus(u"g", 12, 13, 14);
    p.OnApplyStatus(u"h", 15, 16, 17);
    p.OnApplyForwardIterationsBegin(18);
    p.OnApplyForwardIterationStatus(19, 20);
    p.OnApplyForwardIterationsDone(E_ABORT);
    ASSERT_TRUE(p.Drain());

    struct Expected {
        uint32_t slot;
        const char* name;
        HRESULT result;
        uint32_t operation;
        std::u16string texts[3];
        uint32_t numbers[3];
    };
    // Members left as {} are expected to be empty text and zero numbers, so a field the record
    // does not carry must arrive as zero.
    const Expected expected[] = {
        {3, "OnNetworkDisconnected", 0, 0, {}, {}},
        {4, "OnDownloadStatus", 0, 0, {u"a.dat"}, {1, 2, 3}},
        {5, "OnError", MakeHResult(0x80004005u), 2, {u"n", u"src", u"dst"}, {}},
        {6, "OnPatchBegin", 0, 0, {u"b"}, {4, 5}},
        {7, "OnPatchEnd", MakeHResult(0x80070002u), 0, {u"c"}, {6, 7}},
        {8, "OnFileInUse", MakeHResult(0x80070020u), 0, {u"d", u"file"}, {}},
        {9, "OnDownloadComplete", 0, 0, {u"e"}, {8, 0xFFFFFFFFu}},
        {10, "OnDecryptStatus", 0, 0, {u"f"}, {9, 10, 11}},
        {11, "OnBackupStatus", 0, 0, {u"g"}, {12, 13, 14}},
        {12, "OnApplyStatus", 0, 0, {u"h"}, {15, 16, 17}},
        {13, "OnApplyForwardIterationsBegin", 0, 0, {}, {18}},
        {14, "OnApplyForwardIterationStatus", 0, 0, {}, {19, 20}},
        {15, "OnApplyForwardIterationsDone", E_ABORT, 0, {}, {}},
    };
    const std::vector<SinkCall> calls = f.sink->Calls();
    ASSERT_EQ(calls.size(), std::size(expected));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(calls[i].slot, expected[i].slot);
        EXPECT_EQ(calls[i].name, expected[i].name);
        EXPECT_EQ(calls[i].result, expected[i].result);
        EXPECT_EQ(calls[i].operation, expected[i].operation);
        for (int t = 0; t < 3; ++t)
            EXPECT_EQ(calls[i].texts[t], expected[i].texts[t]);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(calls[i].numbers[n], expected[i].numbers[n]);
        EXPECT_FALSE(calls[i].nullText);
    }
}

// A null pointer passed in must reach the sink as empty text, never as a null pointer. This holds
// for the first text of all three kinds of record.
TEST(SinkProxy, ANullStringFiresAsEmptyText)
{
    ProxyFixture f;
    f.proxy->OnError(E_FAIL, PatchOperation_None, nullptr, nullptr, nullptr);
    f.proxy->OnFileInUse(E_FAIL, nullptr, u"");
    f.proxy->OnDownloadStatus(nullptr, 1, 0, 0);
    ASSERT_TRUE(f.proxy->Drain());
    const std::vector<SinkCall> calls = f.sink->Calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const SinkCall& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_FALSE(call.nullText);
        EXPECT_EQ(call.texts[0], u"");
    }
}

// With no target, records are still queued and counted: two here, because a download failure
// queues nothing. The drain then discards them without firing and returns true.
TEST(SinkProxy, WithoutATargetRecordsAreDroppedUnfired)
{
    ProxyFixture f(false);
    f.proxy->OnPatchBegin(u"a", 1, 2);
    f.proxy->OnDownloadFailed(E_FAIL); // queues nothing without a target
    f.proxy->OnIterationsDone(S_OK);
    EXPECT_EQ(f.proxy->Queue().RingCount(), 2u);
    EXPECT_TRUE(f.proxy->Drain());
    EXPECT_EQ(f.proxy->Queue().RingCount(), 0u);
    // The download failure's E_FAIL is replaced by the later S_OK, because the last result
    // reported is the one kept.
    EXPECT_EQ(f.proxy->GetLastResult(), S_OK) << "the iteration result came last";
}

// The file set by SetCurrent is used by every later download callback. Begin queues OnPatchBegin
// with file index 3 and size 500. Progress queues OnDownloadStatus with 200 and 1000 + 200 = 1200
// bytes. The failure queues OnError with the address and the target path.
TEST(SinkProxy, DownloadCallbacksFollowTheFileInProgressAndStopOnceAborted)
{
    ProxyFixture f;
    FettleSinkProxy& p = *f.proxy;
    p.SetCurrent(3, CoreWString(u"data/a.bin"), CoreWString(u"http://h/a"), CoreWString(u"/t/a.bin"));
    p.SetFinishedBytes(1000);
    EXPECT_TRUE(p.OnDownloadBegin(500));
    EXPECT_TRUE(p.OnDownloadProgress(200));
    p.OnDownloadFailed(MakeHResult(0x80043007u));
    // Abort returns the flag's earlier state, so the first call returns false.
    EXPECT_FALSE(p.Abort());
    EXPECT_TRUE(p.Abort()) << "the second abort finds the flag set";
    // After the abort, both callbacks return false and queue nothing. The progress byte count is
    // still recorded, as GetCurrentBytes reads 300.
    EXPECT_FALSE(p.OnDownloadProgress(300));
    EXPECT_FALSE(p.OnDownloadBegin(10));
    EXPECT_EQ(p.GetCurrentBytes(), 300u);
    EXPECT_EQ(p.GetLastResult(), MakeHResult(0x80043007u));
    ASSERT_TRUE(p.Drain());

    const std::vector<SinkCall> calls = f.sink->Calls();
    ASSERT_EQ(calls.size(), 3u) << "nothing is queued after the abort";
    EXPECT_EQ(calls[0].name, "OnPatchBegin");
    EXPECT_EQ(calls[0].texts[0], u"data/a.bin");
    EXPECT_EQ(calls[0].numbers[0], 3u);
    EXPECT_EQ(calls[0].numbers[1], 500u);
    EXPECT_EQ(calls[1].name, "OnDownloadStatus");
    EXPECT_EQ(calls[1].numbers[1], 200u);
    EXPECT_EQ(calls[1].numbers[2], 1200u);
    EXPECT_EQ(calls[2].name, "OnError");
    EXPECT_EQ(calls[2].operation, static_cast<uint32_t>(PatchOperation_Download));
    EXPECT_EQ(calls[2].texts[1], u"http://h/a");
    EXPECT_EQ(calls[2].texts[2], u"/t/a.bin");
}

// Copy progress is reported as backup status until a phase is begun, and after that as the status
// of the phase begun last. Decrypt progress always reports as decrypt status.
TEST(SinkProxy, CopyProgressCountsForThePhaseBegunLast)
{
    ProxyFixture f;
    FettleSinkProxy& p = *f.proxy;
    p.SetCurrent(1, CoreWString(u"f"), CoreWString(), CoreWString());
    p.OnCopyProgress(1, 10); // before any phase: backing up
    p.OnApplyPhase();
    p.OnCopyProgress(2, 10);
    p.OnBackupPhase();
    p.OnCopyProgress(3, 10);
    p.OnDecryptProgress(4, 10);
    ASSERT_TRUE(p.Drain());
    std::vector<std::string> names;
    for (const SinkCall& call : f.sink->Calls())
        names.push_back(call.name);
    EXPECT_EQ(names,
        (std::vector<std::string>{"OnBackupStatus", "OnApplyStatus", "OnBackupStatus", "OnDecryptStatus"}));
    // The decrypted bytes are the first argument of the decrypt progress call.
    EXPECT_EQ(p.GetDecryptedBytes(), 4u);
}

TEST(SinkProxy, TheEndOfAnIterationRunSetsTheEventAndKeepsItsResult)
{
    ProxyFixture f;
    IFettleForwardIterationProgress* progress = nullptr;
    // A successful query hands out a reference, which is released further down.
    ASSERT_EQ(
        f.proxy->QueryInterface(IID_IFettleForwardIterationProgress, reinterpret_cast<void**>(&progress)),
        S_OK);
    progress->OnIterationsBegin(2);
    progress->OnIterationStatus(1, 2);
    // Wait(0) polls the event without blocking. It must still be unset before the run ends.
    EXPECT_FALSE(f.proxy->IterationEvent().Wait(0));
    progress->OnIterationsDone(MakeHResult(0x81930005u));
    EXPECT_TRUE(f.proxy->IterationEvent().Wait(0));
    EXPECT_EQ(f.proxy->GetLastResult(), MakeHResult(0x81930005u));
    progress->Release();
    // The out pointer is preset to a non-null value, so the check below proves a failed query
    // clears it.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(f.proxy->QueryInterface(IID_IFettleAsyncResultSink, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(f.proxy->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    ASSERT_TRUE(f.proxy->Drain());
    // Begin, status and done each queued one record.
    EXPECT_EQ(f.sink->CallCount(), 3u);
}

// Collects the log lines of the module's logger.
class LinesSink final : public CLogSink {
public:
    // The lock guards the vector against Lines being read on another thread.
    uint32_t Write(uint32_t, uint32_t, const char* text) override
    {
        std::lock_guard lock(m_lock);
        lines.emplace_back(text);
        return kWritten;
    }
    void Flush() override { }
    // Returns a copy taken under the lock, so the caller can walk it without holding the lock.
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(m_lock);
        return lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> lines;
};

#ifdef ELD_TEST_HOOKS
// The log is routed to a LinesSink on channel 0 so the allocation message can be counted. The next
// three allocations fail, so records b, c and d are lost and only 1 and 5 fire. A lost record must
// not be queued as null, which would read as the end marker. Only End stops a drain.
TEST(SinkProxy, ARecordThatCannotBeAllocatedIsDroppedNeverQueuedAsTheEnd)
{
    LogInit(true);
    LogRemoveChannel(0);
    LinesSink* lines = new LinesSink();
    LogAddSink(0, lines);

    ProxyFixture f;
    f.proxy->OnPatchBegin(u"a", 1, 0);
    FettleEvent::FailNextAllocationsForTest(3);
    f.proxy->OnPatchBegin(u"b", 2, 0);
    f.proxy->OnPatchBegin(u"c", 3, 0);
    f.proxy->OnPatchBegin(u"d", 4, 0);
    f.proxy->OnPatchBegin(u"e", 5, 0);
    EXPECT_TRUE(f.proxy->Drain()) << "a lost record must not read as the end of the operation";
    EXPECT_EQ(FiredNumbers(*f.sink), (std::vector<uint32_t>{1, 5}));
    ASSERT_TRUE(f.proxy->End());
    EXPECT_FALSE(f.proxy->Drain());

    size_t logged = 0;
    for (const std::string& line : lines->Lines())
        logged += line.find("Could not allocate an event record") != std::string::npos;
    // Three failures in one operation produce a single log line.
    EXPECT_EQ(logged, 1u) << "logged once per operation";
    LogRemoveChannel(0);
    lines->Release();
}
#endif

// One producer thread (the operation's) against the owner thread's drain.
TEST(EventQueueConcurrency, EveryRecordArrivesOnceAndInOrder)
{
    // The producer cycles through nine record kinds by n % 9, and each kind carries n as the
    // number Check reads.
    constexpr uint32_t kRecords = 200000;
    // Counts in place of a recording: 200,000 calls would be slow to keep.
    class CountingSink final : public fettle_test::RecordingSinkBase<IFettleEventSink> {
    public:
        CountingSink() : RecordingSinkBase(IID_IFettleEventSink, fettle_test::SinkAnswers::Full) { }
        // A gap or repeat counts once. Setting next to n + 1 resyncs, so the records after it are
        // judged against the new point.
        void Check(uint32_t n)
        {
            if (n != next)
                ++outOfOrder;
            next = n + 1;
            ++received;
        }
        void OnNetworkDisconnected() override { }
        void OnDownloadStatus(const char16_t*, uint32_t n, uint32_t, uint32_t) override { Check(n); }
        void OnError(HRESULT, PatchOperation, const char16_t*, const char16_t*, const char16_t*) override { }
        void OnPatchBegin(const char16_t*, uint32_t n, uint32_t) override { Check(n); }
        void OnPatchEnd(HRESULT, const char16_t*, uint32_t n, uint32_t) override { Check(n); }
        void OnFileInUse(HRESULT, const char16_t*, const char16_t*) override { }
        void OnDownloadComplete(HRESULT, const char16_t*, uint32_t n, uint32_t) override { Check(n); }
        void OnDecryptStatus(const char16_t*, uint32_t n, uint32_t, uint32_t) override { Check(n); }
        void OnBackupStatus(const char16_t*, uint32_t n, uint32_t, uint32_t) override { Check(n); }
        void OnApplyStatus(const char16_t*, uint32_t n, uint32_t, uint32_t) override { Check(n); }
        void OnApplyForwardIterationsBegin(uint32_t n) override { Check(n); }
        void OnApplyForwardIterationStatus(uint32_t n, uint32_t) override { Check(n); }
        void OnApplyForwardIterationsDone(HRESULT) override { }
        uint32_t next = 0;
        uint32_t received = 0;
        uint32_t outOfOrder = 0;
    };
    CountingSink* sink = new CountingSink();
    FettleSinkProxy* proxy = new FettleSinkProxy(sink);

    const auto start = std::chrono::steady_clock::now();
    // The producer only calls the proxy and then queues the end marker through End.
    std::thread producer([proxy] {
        for (uint32_t n = 0; n < kRecords; ++n) {
            switch (n % 9) {
            case 0: proxy->OnDownloadStatus(u"name", n, n, n); break;
            case 1: proxy->OnPatchBegin(u"a longer name of a file in the list", n, n); break;
            case 2: proxy->OnPatchEnd(S_OK, nullptr, n, n); break;
            case 3: proxy->OnDownloadComplete(E_FAIL, u"x", n, n); break;
            case 4: proxy->OnDecryptStatus(u"d", n, 1, 2); break;
            case 5: proxy->OnBackupStatus(u"b", n, 1, 2); break;
            case 6: proxy->OnApplyStatus(u"p", n, 1, 2); break;
            case 7: proxy->OnApplyForwardIterationsBegin(n); break;
            default: proxy->OnApplyForwardIterationStatus(n, kRecords); break;
            }
        }
        ASSERT_TRUE(proxy->End());
    });
    // The owner thread drains until the end marker makes Drain return false. The 60-second cap
    // keeps a lost marker from hanging the test, and yielding lets the producer run.
    while (proxy->Drain()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60))
            break;
        std::this_thread::yield();
    }
    // Check runs inside Drain on this thread. The join makes sure the producer has finished before
    // the results are judged.
    producer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(sink->received, kRecords);
    EXPECT_EQ(sink->outOfOrder, 0u);
    // next ends at kRecords only if the last record, kRecords - 1, arrived last.
    EXPECT_EQ(sink->next, kRecords);
    EXPECT_LT(seconds, 30.0);
    // The proxy is released before the sink, so the host holds the last reference.
    proxy->Release();
    sink->Release();
}

} // namespace
