// The launcher's patch client sinks: reference counting, the interfaces they
// answer, and the strings and codes their signals carry.

#include "TestApplication.h"
#include "patching/FettleSinks.h"

#include <online/IOEComponentAsyncResultSink.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// An id the sinks do not answer.
constexpr IID kSomeOtherId = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// The sink starts with one reference; each S_OK query adds one, so after the two successful
// queries the count is 3, AddRef returns 4, and releasing down from 4 gives 3, 2, 1 before the
// last Release returns 0 and frees it.
template <class Sink> void CheckQueryInterface(const IID& own)
{
    TestApplication();
    auto* sink = new Sink;
    struct Case {
        const IID* iid;
        HRESULT result;
    };
    const Case cases[] = {
        {&IID_IUnknown, S_OK},
        {&own, S_OK},
        {&IID_IOEComponentAsyncResultSink, E_NOINTERFACE},
        {&kSomeOtherId, E_NOINTERFACE},
    };
    uint32_t expectedCount = 1;
    for (const Case& c : cases) {
        // Preset to a non-null value so a failed query is seen to write null.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(sink->QueryInterface(*c.iid, &out), c.result);
        if (c.result == S_OK) {
            EXPECT_EQ(out, static_cast<void*>(sink));
            ++expectedCount;
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    // A null out pointer is refused and adds no reference.
    EXPECT_EQ(sink->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(sink->AddRef(), expectedCount + 1);
    ++expectedCount;
    EXPECT_EQ(Sink::InstanceCount(), 1);
    for (uint32_t left = expectedCount; left > 1; --left)
        EXPECT_EQ(sink->Release(), left - 1);
    // With one reference left the sink still exists; only the Release to 0 destroys it.
    EXPECT_EQ(Sink::InstanceCount(), 1);
    EXPECT_EQ(sink->Release(), 0u);
    EXPECT_EQ(Sink::InstanceCount(), 0);
}

TEST(FettleSinks, EventSinkInterfacesAndCount)
{
    CheckQueryInterface<FettleEventSink>(IID_IFettleEventSink);
    // Destroying the sink also destroyed the signaller it created.
    EXPECT_EQ(FettleEventSinkSignaler::InstanceCount(), 0);
}

TEST(FettleSinks, ResultSinkInterfacesAndCount)
{
    CheckQueryInterface<FettleAsyncResultSink>(IID_IFettleAsyncResultSink);
    EXPECT_EQ(FettleAsyncResultSinkSignaler::InstanceCount(), 0);
}

TEST(FettleSinks, NullStringsAreEmpty)
{
    TestApplication();
    auto* sink = new FettleEventSink;
    QSignalSpy errors(sink->GetSignaler(), &FettleEventSinkSignaler::OnError);
    // Null string pointers are allowed; each arrives as an empty QString.
    sink->OnError(MakeHResult(0x80004005u), PatchOperation_Apply, nullptr, nullptr, nullptr);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0][0].value<HRESULT>(), MakeHResult(0x80004005u));
    EXPECT_EQ(errors[0][1].value<PatchOperation>(), PatchOperation_Apply);
    for (int i = 2; i < 5; ++i) {
        EXPECT_TRUE(errors[0][i].toString().isEmpty());
    }
    EXPECT_EQ(sink->Release(), 0u);
}

// Non-ASCII text with a character outside the BMP (a surrogate pair).
const char16_t kText[] = u"D\u00e4t\u00e9i-\u6587\U0001F600.dat";

TEST(FettleSinks, TextArrivesIntactThroughEveryStringSignal)
{
    TestApplication();
    const QString expected = QString::fromUtf16(kText);
    // D, ä, t, é, i, -, the CJK character and ".dat" are one UTF-16 unit each, the emoji two: 7 +
    // 2 + 4 = 13.
    ASSERT_EQ(expected.size(), 13);
    auto* events = new FettleEventSink;
    auto* results = new FettleAsyncResultSink;
    std::vector<QString> seen;
    FettleEventSinkSignaler* e = events->GetSignaler();
    FettleAsyncResultSinkSignaler* r = results->GetSignaler();
    auto keep = [&](const QString& s) { seen.push_back(s); };
    QObject::connect(e, &FettleEventSinkSignaler::OnDownloadStatus,
        [&](QString s, quint32, quint32, quint32) { keep(s); });
    QObject::connect(e, &FettleEventSinkSignaler::OnError,
        [&](HRESULT, PatchOperation, QString a, QString b, QString c) { keep(a), keep(b), keep(c); });
    QObject::connect(
        e, &FettleEventSinkSignaler::OnPatchBegin, [&](QString s, quint32, quint32) { keep(s); });
    QObject::connect(
        e, &FettleEventSinkSignaler::OnPatchEnd, [&](HRESULT, QString s, quint32, quint32) { keep(s); });
    QObject::connect(
        e, &FettleEventSinkSignaler::OnFileInUse, [&](HRESULT, QString a, QString b) { keep(a), keep(b); });
    QObject::connect(e, &FettleEventSinkSignaler::OnDownloadComplete,
        [&](HRESULT, QString s, quint32, quint32) { keep(s); });
    QObject::connect(
        e, &FettleEventSinkSignaler::OnDecryptStatus, [&](QString s, quint32, quint32, quint32) { keep(s); });
    QObject::connect(
        e, &FettleEventSinkSignaler::OnBackupStatus, [&](QString s, quint32, quint32, quint32) { keep(s); });
    QObject::connect(
        e, &FettleEventSinkSignaler::OnApplyStatus, [&](QString s, quint32, quint32, quint32) { keep(s); });
    QObject::connect(r, &FettleAsyncResultSinkSignaler::OnCheckProductResult,
        [&](HRESULT, QString s, quint32, quint32) { keep(s); });
    QObject::connect(r, &FettleAsyncResultSinkSignaler::OnCheckDatFilesResult,
        [&](HRESULT, QString s, quint32, quint32, quint32, quint32) { keep(s); });

    events->OnDownloadStatus(kText, 1, 2, 3);
    events->OnError(E_FAIL, PatchOperation_Download, kText, kText, kText);
    events->OnPatchBegin(kText, 1, 2);
    events->OnPatchEnd(S_OK, kText, 1, 2);
    events->OnFileInUse(S_OK, kText, kText);
    events->OnDownloadComplete(S_OK, kText, 1, 2);
    events->OnDecryptStatus(kText, 1, 2, 3);
    events->OnBackupStatus(kText, 1, 2, 3);
    events->OnApplyStatus(kText, 1, 2, 3);
    results->OnCheckProductResult(S_OK, kText, 1, 2);
    results->OnCheckDatFilesResult(S_OK, kText, 1, 2, 3, 4);
    // Nine signals carry one string, OnError three and OnFileInUse two: 9 + 3 + 2 = 14.
    ASSERT_EQ(seen.size(), 14u);
    for (const QString& s : seen)
        EXPECT_EQ(s, expected);
    events->Release();
    results->Release();
}

TEST(FettleSinks, CodesAndCountsCrossAQueuedConnection)
{
    TestApplication();
    auto* results = new FettleAsyncResultSink;
    auto* events = new FettleEventSink;
    QObject receiver;
    HRESULT seen = 0;
    quint32 unlock = 0;
    PatchOperation operation = PatchOperation_None;
    // Queued connections copy the arguments into an event, so HRESULT, PatchOperation and the
    // counts must survive that copy.
    QObject::connect(
        results->GetSignaler(), &FettleAsyncResultSinkSignaler::OnCheckDatFilesResult, &receiver,
        [&](HRESULT hr, QString, quint32, quint32, quint32 u, quint32) { seen = hr, unlock = u; },
        Qt::QueuedConnection);
    QObject::connect(
        events->GetSignaler(), &FettleEventSinkSignaler::OnError, &receiver,
        [&](HRESULT, PatchOperation op, QString, QString, QString) { operation = op; }, Qt::QueuedConnection);
    // A null string, a mid-range code and the largest 32-bit count in one call.
    results->OnCheckDatFilesResult(MakeHResult(0x8004F00Cu), nullptr, 1, 2, 0xFFFFFFFFu, 4);
    events->OnError(E_FAIL, PatchOperation_Delete, u"", u"", u"");
    // Queued delivery waits for the event loop, so nothing has arrived yet.
    EXPECT_EQ(seen, 0) << "not yet delivered";
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, MakeHResult(0x8004F00Cu));
    EXPECT_EQ(unlock, 0xFFFFFFFFu);
    EXPECT_EQ(operation, PatchOperation_Delete);
    // Each sink was created with one reference, so one Release frees it.
    results->Release();
    events->Release();
}

} // namespace
