// The stand-in dat library: CreateDatFileFettleByGUID makes a scripted
// manager (StandInControl.h). Linked with -z nodelete, like the real one, so
// a commit thread left running after the client let go still finds its
// code.
#include "StandInControl.h"

#include "kvxfettle/DatFileFettleExport.h"
#include "kvxfettle/IForwardPatchingManager.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::string Utf8(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// This is the buffer GetIterationList hands out. It starts with one reference, which belongs to
// the receiver, and the private destructor means the last Release is the only way it is deleted.
class Buffer final : public IOEBuffer {
public:
    explicit Buffer(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) { }
    HRESULT QueryInterface(const IID&, void** out) override
    {
        if (out)
            *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override
    {
        const uint32_t left = --m_count;
        if (left == 0)
            delete this;
        return left;
    }
    uint32_t GetSize() override { return static_cast<uint32_t>(m_bytes.size()); }
    const uint8_t* GetData() override { return m_bytes.data(); }
    HRESULT CopyTo(void* dst, uint32_t* size, uint32_t max) override
    {
        if (!dst)
            return E_POINTER;
        // At most max bytes are copied, and a short destination is not reported as a failure: a
        // 10-byte buffer with max 4 copies 4 bytes and sets *size to 4.
        const uint32_t n = std::min(max, GetSize());
        std::memcpy(dst, m_bytes.data(), n);
        if (size)
            *size = n;
        return S_OK;
    }

private:
    ~Buffer() = default;
    std::vector<uint8_t> m_bytes;
    std::atomic<uint32_t> m_count{1};
};

std::vector<uint8_t> BytesOf(IOEBuffer* buffer)
{
    // A null buffer and an empty one both give no bytes, so a Call's nullBuffer field is what
    // tells them apart.
    if (!buffer || buffer->GetSize() == 0)
        return {};
    return std::vector<uint8_t>(buffer->GetData(), buffer->GetData() + buffer->GetSize());
}

// There is one State for the process, and every field is read or written under lock. pending holds
// the sinks of commits still waiting for CommitNow; threads holds the commit threads started in
// Thread mode.
class State final : public standin::Control {
public:
    std::mutex lock;
    standin::Script script;
    standin::Record record;
    std::vector<kvxfettle::IForwardIterationSink*> pending; // one reference each
    std::vector<std::thread> threads;

    void Reset(const standin::Script& next) override
    {
        // Threads are joined before the lock is taken, because each commit thread calls Count,
        // which locks; joining while holding the lock could deadlock.
        JoinThreads();
        std::lock_guard<std::mutex> guard(lock);
        script = next;
        const int live = record.liveManagers;
        record = standin::Record();
        // liveManagers survives the reset because managers made before it still exist, and their
        // Release still decrements the count.
        record.liveManagers = live;
        // Sinks still waiting stay referenced here: they are never reported
        // to, and stay reachable.
    }
    standin::Record Snapshot() override
    {
        std::lock_guard<std::mutex> guard(lock);
        standin::Record copy = record;
        // pendingCommits is never kept in the record; it is read from pending at the time of each
        // snapshot.
        copy.pendingCommits = static_cast<uint32_t>(pending.size());
        return copy;
    }
    void CommitNow(HRESULT result) override
    {
        std::vector<kvxfettle::IForwardIterationSink*> sinks;
        {
            std::lock_guard<std::mutex> guard(lock);
            // The waiting sinks are taken out under the lock and reported to without it. A commit
            // that arrives after the swap waits for the next CommitNow.
            sinks.swap(pending);
        }
        std::vector<std::thread> reporters;
        for (kvxfettle::IForwardIterationSink* sink : sinks)
            reporters.emplace_back([this, sink, result] {
                Count();
                sink->OnApplyForwardIterationsDone(result);
                // This drops the reference WriteHistory took when it queued the sink.
                sink->Release();
            });
        for (std::thread& t : reporters)
            t.join();
    }
    void JoinThreads() override
    {
        std::vector<std::thread> running;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Threads started after the swap are left for a later join.
            running.swap(threads);
        }
        for (std::thread& t : running)
            t.join();
    }
    void Add(standin::Call call)
    {
        std::lock_guard<std::mutex> guard(lock);
        record.calls.push_back(std::move(call));
    }
    void Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        ++record.commitThreadReports;
    }
};

// A process that cannot reach the control export (the command-line patcher
// run through rundll32) scripts its iterations through the environment:
// ELD_KVX_STANDIN_ITERATIONS="name:size,name:size"; the byte count is the
// sum of the sizes. Unset, the script is empty (no iterations).
standin::Script ScriptFromEnvironment()
{
    // For "a:3,b:x,c", a gets size 3, b gets 0 because strtoul finds no digits, and c is skipped
    // for having no colon, so byteCount is 3. The split is at the last colon, so "x:y:5" names
    // "x:y" with size 5.
    standin::Script script;
    const char* text = std::getenv("ELD_KVX_STANDIN_ITERATIONS");
    if (!text || !*text)
        return script;
    std::string rest = text;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const size_t colon = item.rfind(':');
        if (colon == std::string::npos)
            continue;
        const auto size = static_cast<uint32_t>(std::strtoul(item.c_str() + colon + 1, nullptr, 10));
        script.iterations.push_back({item.substr(0, colon), size});
        script.byteCount += size;
    }
    // The one-byte list is set whenever the variable is non-empty, even if no item parsed.
    script.blob = {1};
    return script;
}

State& TheState()
{
    // The static is initialised once, on first use, so the environment is read only then; after
    // that, only Reset changes the script. The State is never deleted, so threads still running at
    // exit can still reach it.
    static State* state = [] {
        auto* made = new State(); // lives until the process ends
        made->script = ScriptFromEnvironment();
        return made;
    }();
    return *state;
}

class Manager final : public kvxfettle::IForwardPatchingManager {
public:
    HRESULT QueryInterface(const IID&, void** out) override
    {
        if (out)
            *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override
    {
        const uint32_t left = --m_count;
        if (left == 0) {
            {
                // The count is lowered under the shared lock before the manager deletes itself.
                std::lock_guard<std::mutex> guard(TheState().lock);
                --TheState().record.liveManagers;
            }
            delete this;
        }
        return left;
    }
    HRESULT InitWithKind(const char16_t*, uint32_t, uint32_t) override { return Unused(3); }
    HRESULT Shutdown() override { return Unused(4); }
    HRESULT GetIterationList(IOEBuffer** out) override
    {
        State& s = TheState();
        // Each call is recorded before the lock is taken, because Add locks on its own. The call
        // is recorded even when out is null.
        s.Add({5, {}, {}, false, 0});
        std::lock_guard<std::mutex> guard(s.lock);
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (FAILED(s.script.listResult))
            return s.script.listResult;
        *out = new Buffer(s.script.blob);
        return S_OK;
    }
    HRESULT ApplyAndRecord(IOEBuffer*, kvxfettle::IForwardIterationSink*, const char16_t*) override
    {
        return Unused(6);
    }
    HRESULT GetIterationCount(uint32_t* out) override
    {
        State& s = TheState();
        s.Add({7, {}, {}, false, 0});
        std::lock_guard<std::mutex> guard(s.lock);
        if (FAILED(s.script.countResult))
            return s.script.countResult;
        *out = static_cast<uint32_t>(s.script.iterations.size());
        return S_OK;
    }
    HRESULT GetPatchByteCount(uint32_t* out) override
    {
        State& s = TheState();
        s.Add({8, {}, {}, false, 0});
        std::lock_guard<std::mutex> guard(s.lock);
        // With byteCountWritten false, *out is left untouched; either way byteCountResult is
        // returned, so a test can script a failing call that still writes.
        if (s.script.byteCountWritten)
            *out = s.script.byteCount;
        return s.script.byteCountResult;
    }
    HRESULT GetIterationName(uint32_t index, char* buffer, uint32_t capacity) override
    {
        State& s = TheState();
        s.Add({9, {}, {}, false, index});
        std::lock_guard<std::mutex> guard(s.lock);
        if (index >= s.script.iterations.size())
            return E_FAIL;
        const std::string& name = s.script.iterations[index].name;
        // The capacity must count the terminator: "ab" needs 3, and with 2 nothing is written and
        // E_FAIL comes back.
        if (name.size() + 1 > capacity)
            return E_FAIL;
        std::memcpy(buffer, name.c_str(), name.size() + 1);
        return S_OK;
    }
    HRESULT StoreForwardIteration(const char* name, IOEBuffer* data, uint32_t* out) override
    {
        State& s = TheState();
        s.Add({10, name ? name : "", BytesOf(data), data == nullptr, 0});
        std::lock_guard<std::mutex> guard(s.lock);
        // The 1 is written even when the store is then refused.
        if (out)
            *out = 1;
        // Only an exact name match is refused, and with refuseResult left at S_OK a refused store
        // still succeeds.
        if (name && s.script.refuseStore == name)
            return s.script.refuseResult;
        return S_OK;
    }
    HRESULT InitWithName(const char16_t*, const char*, uint32_t) override { return Unused(11); }
    HRESULT LoadIterationResponse(IOEBuffer* response) override
    {
        State& s = TheState();
        s.Add({12, {}, BytesOf(response), response == nullptr, 0});
        std::lock_guard<std::mutex> guard(s.lock);
        return s.script.loadResult;
    }
    HRESULT WriteHistory(kvxfettle::IForwardIterationSink* sink, const char16_t* folder) override
    {
        State& s = TheState();
        // A null sink is recorded before it is rejected, with nullBuffer set.
        s.Add({13, Utf8(folder), {}, sink == nullptr, 0});
        if (!sink)
            return E_POINTER;
        // The reference taken here is held by the commit thread or by pending until the done
        // report, and released after it.
        sink->AddRef();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.script.commit == standin::CommitMode::Thread) {
            const HRESULT result = s.script.commitResult;
            // The thread keeps the result from the time of the call, so a later Reset doesn't
            // change it. It reports begin with 2, status 1 of 2, status 2 of 2, then done. Never
            // and OnRequest both queue the sink, and only CommitNow drains the queue.
            s.threads.emplace_back([sink, result] {
                State& st = TheState();
                st.Count();
                sink->OnApplyForwardIterationsBegin(2);
                sink->OnApplyForwardIterationStatus(1, 2);
                sink->OnApplyForwardIterationStatus(2, 2);
                sink->OnApplyForwardIterationsDone(result);
                sink->Release();
            });
        } else {
            s.pending.push_back(sink);
        }
        return S_OK;
    }
    uint32_t GetIterationValue(uint32_t index) override
    {
        State& s = TheState();
        s.Add({14, {}, {}, false, index});
        std::lock_guard<std::mutex> guard(s.lock);
        // An index out of range gives 0 rather than an error.
        return index < s.script.iterations.size() ? s.script.iterations[index].size : 0;
    }
    HRESULT InitWithKindAndStamp(const char16_t*, uint32_t, uint32_t, const uint8_t*) override
    {
        return Unused(15);
    }
    HRESULT Init(const char16_t* folder, const char* filter, uint32_t flags, const uint8_t* stamp16) override
    {
        State& s = TheState();
        // The folder as given, the filter, and where the folder leads now
        // (the client hands over a descriptor's /proc/self/fd/<n>).
        const std::string given = Utf8(folder);
        char leads[PATH_MAX] = {};
        // If the path cannot be resolved, the third field of the recorded text is empty. The text
        // reads folder|filter|resolved, number holds the flags, and bytes holds the 16 stamp bytes
        // when a stamp is given.
        if (!realpath(given.c_str(), leads))
            leads[0] = '\0';
        standin::Call call{
            16, given + "|" + (filter ? filter : "") + "|" + leads, {}, stamp16 == nullptr, flags};
        if (stamp16)
            call.bytes.assign(stamp16, stamp16 + 16);
        s.Add(std::move(call));
        std::lock_guard<std::mutex> guard(s.lock);
        return s.script.initResult;
    }
    HRESULT InitInternal(const char16_t*, const kvxfettle::DatFilter*, uint32_t, const uint8_t*) override
    {
        return Unused(17);
    }
    void Destroy(uint8_t) override { (void)Unused(18); }

private:
    HRESULT Unused(uint32_t slot)
    {
        // Each slot without scripted behaviour is recorded with the text "unused" and answers
        // E_NOTIMPL; Destroy drops that result.
        TheState().Add({slot, "unused", {}, false, 0});
        return E_NOTIMPL;
    }
    std::atomic<uint32_t> m_count{1};
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT CreateDatFileFettleByGUID(
    uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, void** out)
{
    // A null out returns before createdWith is recorded.
    if (!out)
        return E_POINTER;
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // The id words are recorded even when the id is then refused.
    s.record.createdWith = {w0, w1, w2, w3};
    const IID id = kvxfettle::FromIdWords(w0, w1, w2, w3);
    // Either of the two interface ids gets the same Manager. Any other id gives a null object and
    // E_NOINTERFACE, and liveManagers is not raised.
    if (std::memcmp(&id, &kvxfettle::IID_IForwardPatchingManager, sizeof id) != 0 &&
        std::memcmp(&id, &kvxfettle::IID_IPatchtimeManager, sizeof id) != 0) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ++s.record.liveManagers;
    *out = static_cast<kvxfettle::IForwardPatchingManager*>(new Manager());
    return S_OK;
}

__attribute__((visibility("default"))) standin::Control* KvxStandInControl()
{
    // Every call returns the same process-wide State, which is never freed.
    return &TheState();
}

} // extern "C"
