/*
 * Records each call the library makes on the host's two sink interfaces as a SinkCall, so tests
 * can inspect the arguments afterwards. RecordingSinkBase supplies the reference count, a
 * QueryInterface whose answers the test chooses, and a mutex-guarded store of calls. The two final
 * sinks only fill one SinkCall per method and pass it to Record, which stamps it with the calling
 * thread and the current count. Readers get snapshots, so a test can inspect calls while library
 * threads keep adding more.
 */
#pragma once
// Recording sinks for the patch client's tests: both host interfaces
// (IFettleEventSink, IFettleAsyncResultSink) as recorders. Every call is kept
// with its slot, name, arguments, thread and the sink's reference count at
// the time of the call. Any thread may call them; Calls() returns a copy.
//
// The host's own reference: a sink starts with a count of 1, which the test
// holds (and releases at the end, as the launcher does).

#include "fettle/IFettleAsyncResultSink.h"
#include "fettle/IFettleEventSink.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fettle_test {

// Fields that a method does not use keep their defaults of zero or empty, so a test compares only
// the fields that method fills.
struct SinkCall {
    uint32_t slot = 0;
    std::string name;
    HRESULT result = 0;
    uint32_t operation = 0;
    // Up to three string arguments in call order, copied so they outlive the library's buffers.
    std::u16string texts[3];
    // A null text is stored as an empty string, so this flag tells it apart from a real empty one;
    // one flag serves all three texts and does not say which text was null.
    bool nullText = false; // a string argument came as a null pointer
    // Numeric arguments in call order; OnCheckDatFilesResult is the only method that fills all
    // four.
    uint32_t numbers[4] = {};
    // Kernel thread id from gettid, for comparing with the test thread's id.
    pid_t thread = 0;
    uint32_t refCount = 0; // the sink's count during the call
};

// Building a std::u16string from a null pointer is undefined, so a null becomes empty and sets
// sawNull; sawNull is never cleared here, so one null among several texts leaves it true.
inline std::u16string TextOf(const char16_t* text, bool& sawNull)
{
    if (!text) {
        sawNull = true;
        return {};
    }
    return std::u16string(text);
}

// What a sink answers to QueryInterface besides IUnknown.
enum class SinkAnswers {
    Full, // its own id and the base id
    BaseOnly, // IID_IOEComponentAsyncResultSink only (result sinks)
    UnknownOnly, // IID_IUnknown only
};

// ownId is the id of Interface; it serves both for the Full answer and to tell whether the result
// sink's base id applies.
template <typename Interface> class RecordingSinkBase : public Interface {
public:
    explicit RecordingSinkBase(const IID& ownId, SinkAnswers answers) : m_ownId(ownId), m_answers(answers) { }
    virtual ~RecordingSinkBase() = default;

    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // For a result sink with BaseOnly, IID_IUnknown and IID_IOEComponentAsyncResultSink
        // succeed while IID_IFettleAsyncResultSink fails; an event sink never answers the base id
        // because its ownId is not the result sink's id.
        const bool own = iid == m_ownId && m_answers == SinkAnswers::Full;
        const bool base = iid == IID_IOEComponentAsyncResultSink && m_answers != SinkAnswers::UnknownOnly &&
            m_ownId == IID_IFettleAsyncResultSink;
        if (iid == IID_IUnknown || own || base) {
            // Each success adds a reference the caller must release, and each failure leaves *out
            // null.
            AddRef();
            *out = static_cast<Interface*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // The count starts at 1 for the host's reference, so the first AddRef returns 2.
    uint32_t AddRef() override { return ++m_refCount; }
    uint32_t Release() override
    {
        const uint32_t left = --m_refCount;
        // The call that takes the count to 0 deletes the sink, so the caller must not touch it
        // after that.
        if (left == 0)
            delete this;
        return left;
    }

    uint32_t RefCount() const { return m_refCount.load(); }
    std::vector<SinkCall> Calls() const
    {
        // A copy made under the lock, so calls recorded later do not show up in it.
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    size_t CallCount() const
    {
        std::lock_guard lock(m_lock);
        return m_calls.size();
    }
    // The calls of one name.
    std::vector<SinkCall> CallsNamed(const std::string& name) const
    {
        std::vector<SinkCall> found;
        // Filters a snapshot, so the lock is not held while names are compared.
        for (const SinkCall& call : Calls()) {
            if (call.name == name)
                found.push_back(call);
        }
        return found;
    }
    void Clear()
    {
        // Clears the calls but not the reference count, so a test can count only the calls made
        // after this point.
        std::lock_guard lock(m_lock);
        m_calls.clear();
    }

protected:
    void Record(SinkCall call)
    {
        // The thread id and the count are read before the lock is taken; the count is the value at
        // that moment, and another thread may change it right after.
        call.thread = gettid();
        call.refCount = m_refCount.load();
        std::lock_guard lock(m_lock);
        m_calls.push_back(std::move(call));
    }

private:
    const IID m_ownId;
    const SinkAnswers m_answers;
    // Atomic so that AddRef and Release can come from any thread without the mutex.
    std::atomic<uint32_t> m_refCount{1};
    // Mutable so that const readers such as Calls and CallCount can lock it.
    mutable std::mutex m_lock;
    std::vector<SinkCall> m_calls;
};

// Slots run from 3 to 15 in the order the methods appear, and the name string is the one
// CallsNamed matches.
class RecordingEventSink final : public RecordingSinkBase<IFettleEventSink> {
public:
    explicit RecordingEventSink(SinkAnswers answers = SinkAnswers::Full)
        : RecordingSinkBase(IID_IFettleEventSink, answers)
    {
    }

    void OnNetworkDisconnected() override { Record(Call(3, "OnNetworkDisconnected")); }
    void OnDownloadStatus(
        const char16_t* name, uint32_t number, uint32_t fileBytes, uint32_t totalBytes) override
    {
        SinkCall c = Call(4, "OnDownloadStatus");
        c.texts[0] = TextOf(name, c.nullText);
        // OnDownloadStatus(u"a.dat", 2, 100, 400) records texts[0] as "a.dat" and numbers as {2,
        // 100, 400, 0}.
        c.numbers[0] = number, c.numbers[1] = fileBytes, c.numbers[2] = totalBytes;
        Record(c);
    }
    void OnError(HRESULT result, PatchOperation operation, const char16_t* name, const char16_t* source,
        const char16_t* dest) override
    {
        SinkCall c = Call(5, "OnError");
        c.result = result, c.operation = operation;
        // Because nullText is shared, a null source beside a non-null name still sets it.
        c.texts[0] = TextOf(name, c.nullText), c.texts[1] = TextOf(source, c.nullText);
        c.texts[2] = TextOf(dest, c.nullText);
        Record(c);
    }
    void OnPatchBegin(const char16_t* name, uint32_t number, uint32_t bytes) override
    {
        SinkCall c = Call(6, "OnPatchBegin");
        c.texts[0] = TextOf(name, c.nullText);
        c.numbers[0] = number, c.numbers[1] = bytes;
        Record(c);
    }
    void OnPatchEnd(HRESULT result, const char16_t* name, uint32_t number, uint32_t bytes) override
    {
        SinkCall c = Call(7, "OnPatchEnd");
        c.result = result, c.texts[0] = TextOf(name, c.nullText);
        c.numbers[0] = number, c.numbers[1] = bytes;
        Record(c);
    }
    void OnFileInUse(HRESULT result, const char16_t* name, const char16_t* fileName) override
    {
        SinkCall c = Call(8, "OnFileInUse");
        c.result = result, c.texts[0] = TextOf(name, c.nullText), c.texts[1] = TextOf(fileName, c.nullText);
        Record(c);
    }
    void OnDownloadComplete(HRESULT result, const char16_t* name, uint32_t number, uint32_t bytes) override
    {
        SinkCall c = Call(9, "OnDownloadComplete");
        c.result = result, c.texts[0] = TextOf(name, c.nullText);
        c.numbers[0] = number, c.numbers[1] = bytes;
        Record(c);
    }
    void OnDecryptStatus(const char16_t* name, uint32_t number, uint32_t done, uint32_t inFile) override
    {
        // The three progress events share one layout, so Progress builds them all.
        Record(Progress(10, "OnDecryptStatus", name, number, done, inFile));
    }
    void OnBackupStatus(const char16_t* name, uint32_t number, uint32_t done, uint32_t inFile) override
    {
        Record(Progress(11, "OnBackupStatus", name, number, done, inFile));
    }
    void OnApplyStatus(const char16_t* name, uint32_t number, uint32_t done, uint32_t inFile) override
    {
        Record(Progress(12, "OnApplyStatus", name, number, done, inFile));
    }
    void OnApplyForwardIterationsBegin(uint32_t total) override
    {
        SinkCall c = Call(13, "OnApplyForwardIterationsBegin");
        c.numbers[0] = total;
        Record(c);
    }
    void OnApplyForwardIterationStatus(uint32_t current, uint32_t total) override
    {
        SinkCall c = Call(14, "OnApplyForwardIterationStatus");
        c.numbers[0] = current, c.numbers[1] = total;
        Record(c);
    }
    void OnApplyForwardIterationsDone(HRESULT result) override
    {
        SinkCall c = Call(15, "OnApplyForwardIterationsDone");
        c.result = result;
        Record(c);
    }

private:
    static SinkCall Call(uint32_t slot, const char* name)
    {
        SinkCall c;
        c.slot = slot;
        c.name = name;
        return c;
    }
    // numbers[0..2] hold number, done and inFile, the same layout that OnDownloadStatus uses for
    // number, fileBytes and totalBytes.
    static SinkCall Progress(uint32_t slot, const char* name, const char16_t* text, uint32_t number,
        uint32_t done, uint32_t inFile)
    {
        SinkCall c = Call(slot, name);
        c.texts[0] = TextOf(text, c.nullText);
        c.numbers[0] = number, c.numbers[1] = done, c.numbers[2] = inFile;
        return c;
    }
};

// Each SinkCall is built inline here, with slots running from 3 to 8 in the order the methods
// appear.
class RecordingResultSink final : public RecordingSinkBase<IFettleAsyncResultSink> {
public:
    explicit RecordingResultSink(SinkAnswers answers = SinkAnswers::Full)
        : RecordingSinkBase(IID_IFettleAsyncResultSink, answers)
    {
    }

    void OnConnectionResult(HRESULT result) override
    {
        SinkCall c;
        c.slot = 3, c.name = "OnConnectionResult", c.result = result;
        Record(c);
    }
    void OnDisconnectionResult() override
    {
        SinkCall c;
        c.slot = 4, c.name = "OnDisconnectionResult";
        Record(c);
    }
    void OnCheckProductResult(HRESULT result, const char16_t* url, uint32_t files, uint32_t bytes) override
    {
        SinkCall c;
        c.slot = 5, c.name = "OnCheckProductResult", c.result = result;
        // The URL goes in texts[0], and files and bytes go in numbers[0] and numbers[1].
        c.texts[0] = TextOf(url, c.nullText), c.numbers[0] = files, c.numbers[1] = bytes;
        Record(c);
    }
    void OnPatchProductResult(HRESULT result, uint32_t applied, uint32_t bytes) override
    {
        SinkCall c;
        c.slot = 6, c.name = "OnPatchProductResult", c.result = result;
        c.numbers[0] = applied, c.numbers[1] = bytes;
        Record(c);
    }
    void OnCheckDatFilesResult(HRESULT result, const char16_t* url, uint32_t files, uint32_t bytes,
        uint32_t unlocks, uint32_t empties) override
    {
        SinkCall c;
        c.slot = 7, c.name = "OnCheckDatFilesResult", c.result = result;
        c.texts[0] = TextOf(url, c.nullText);
        // unlocks and empties follow files and bytes in numbers[2] and numbers[3].
        c.numbers[0] = files, c.numbers[1] = bytes, c.numbers[2] = unlocks, c.numbers[3] = empties;
        Record(c);
    }
    void OnPatchDatFilesResult(HRESULT result, uint32_t applied, uint32_t bytes) override
    {
        SinkCall c;
        c.slot = 8, c.name = "OnPatchDatFilesResult", c.result = result;
        c.numbers[0] = applied, c.numbers[1] = bytes;
        Record(c);
    }
};

} // namespace fettle_test
