// libfettle_fake.so: a patch client that records, answers from a script and
// delivers scripted sink calls (FettleFakeControl.h).

#include "FettleFakeControl.h"

#include "fettle/FettleExports.h"

#include <online/ResultCodes.h>
#include <platform/Utf.h>

#include <string>

namespace {

FettleFakeControl g_control;

// Four bytes hold the longest UTF-8 encoding of one code point, and the count returned by
// utf::EncodeUtf8 says how many of them to append.
std::string Utf8(const char16_t* text)
{
    std::string out;
    while (*text != 0) {
        char buffer[4];
        out.append(buffer, utf::EncodeUtf8(utf::DecodeUtf16(text), buffer));
    }
    return out;
}

// Builds one recorded call argument by argument.
class Recorder {
public:
    explicit Recorder(const char* name) { m_call.name = name; }
    Recorder& Text(const char16_t* text)
    {
        Separate();
        m_call.strings.push_back(text != nullptr ? std::u16string(text) : std::u16string());
        m_args += text != nullptr ? "\"" + Utf8(text) + "\"" : std::string("NULL");
        return *this;
    }
    Recorder& Narrow(const char* text)
    {
        Separate();
        m_args += text != nullptr ? "\"" + std::string(text) + "\"" : std::string("NULL");
        return *this;
    }
    Recorder& Number(int64_t value)
    {
        Separate();
        m_args += std::to_string(value);
        return *this;
    }
    Recorder& Pointer(const void* pointer)
    {
        Separate();
        m_args += pointer != nullptr ? "ptr" : "NULL";
        return *this;
    }
    ~Recorder()
    {
        m_call.text = m_call.name + "(" + m_args + ")";
        g_control.calls.push_back(std::move(m_call));
        if (g_control.onCall)
            g_control.onCall(g_control.calls.back());
    }

private:
    // Puts a comma before every argument but the first, so Initialize with two sinks and two null
    // texts reads Initialize(ptr,ptr,NULL,NULL).
    void Separate()
    {
        if (!m_args.empty() || m_any)
            m_args += ",";
        m_any = true;
    }
    FettleFakeCall m_call;
    std::string m_args;
    bool m_any = false;
};

// Looks up the scripted answer by operation name at the moment of the call. An unlisted name
// answers otherwise, which is S_OK unless the caller passes a pending code.
HRESULT Result(const char* name, HRESULT otherwise = S_OK)
{
    const auto found = g_control.results.find(name);
    return found != g_control.results.end() ? found->second : otherwise;
}

class FakeFettle final : public IFettle {
public:
    // Every client shares the single g_control, so sinks, queue and counters are common to all
    // clients of one loaded copy.
    FakeFettle() { ++g_control.liveClients; }

    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        Recorder("QueryInterface");
        // Clearing *out first means a caller never sees a stale pointer after E_NOINTERFACE.
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IFettle) {
            *out = this;
            // The new reference is the caller's to release, matching the one-reference start in
            // m_refs.
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override
    {
        // Release is recorded before the count drops, so the final Release is still stored
        // although the object is gone when it returns.
        Recorder("Release");
        const uint32_t count = --m_refs;
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT Initialize(IOEComponentAsyncResultSink* resultSink, IOEComponentEventSink* eventSink,
        const char16_t* iniFile, const char16_t* section) override
    {
        Recorder("Initialize").Pointer(resultSink).Pointer(eventSink).Text(iniFile).Text(section);
        // The first argument must be the result sink: it answers the result
        // sink's id, the event sink does not.
        const HRESULT hr = Result("Initialize");
        // A scripted failure returns before either sink is queried, so no sink is touched or held.
        // A null sink with a success script gives E_POINTER instead.
        if (FAILED(hr) || resultSink == nullptr || eventSink == nullptr)
            return FAILED(hr) ? hr : E_POINTER;
        void* results = nullptr;
        void* events = nullptr;
        if (FAILED(resultSink->QueryInterface(IID_IFettleAsyncResultSink, &results)))
            return E_NOINTERFACE;
        // If the event sink lacks its interface, the reference just taken on the result sink is
        // given back so nothing leaks.
        if (FAILED(eventSink->QueryInterface(IID_IFettleEventSink, &events))) {
            static_cast<IUnknown*>(results)->Release();
            return E_NOINTERFACE;
        }
        // Old sinks are released only after both new ones are obtained, so a failed re-Initialize
        // leaves the previous pair in place. Because the sinks live in g_control, a second
        // client's Initialize replaces the first client's sinks.
        ReleaseSinks();
        g_control.resultSink = static_cast<IFettleAsyncResultSink*>(results);
        g_control.eventSink = static_cast<IFettleEventSink*>(events);
        // Returns the scripted code itself, so a success code other than S_OK reaches the host.
        return hr;
    }
    HRESULT SetCredentials(const char16_t* name, const char* secret) override
    {
        Recorder("SetCredentials").Text(name).Narrow(secret);
        return Result("SetCredentials");
    }
    HRESULT Connect(const char* host, uint32_t port) override
    {
        Recorder("Connect").Narrow(host).Number(port);
        return Result("Connect", OEC_S_ASYNCCALLPENDING);
    }
    HRESULT UseTime() override
    {
        // Counted before the reentry check, so useTimeCalls includes nested entries.
        ++g_control.useTimeCalls;
        // A UseTime reached from inside a sink call is counted but neither recorded nor allowed to
        // deliver, so the outer loop keeps the queue order.
        if (m_inUseTime) {
            ++g_control.useTimeReentries;
            return S_OK;
        }
        m_inUseTime = true;
        Recorder("UseTime");
        // The queue is checked again after each delivery, so sink calls queued by a sink call or
        // by onCall during this loop are delivered in the same UseTime. Sinks are passed as stored
        // and are null before a successful Initialize.
        while (!g_control.queued.empty()) {
            // The call is moved out and popped before it runs, because running it may push onto
            // the same deque.
            FettleFakeControl::SinkCall call = std::move(g_control.queued.front());
            g_control.queued.pop_front();
            call(g_control.resultSink, g_control.eventSink);
        }
        m_inUseTime = false;
        return S_OK;
    }
    HRESULT Disconnect() override
    {
        Recorder("Disconnect");
        // The disconnection result is delivered at once, inside Disconnect, not through the queue.
        if (g_control.resultSink != nullptr)
            g_control.resultSink->OnDisconnectionResult();
        return Result("Disconnect");
    }
    HRESULT Shutdown() override
    {
        Recorder("Shutdown");
        return Result("Shutdown");
    }
    // Hands out the stored pointer without adding a reference.
    IOEComponentAsyncResultSink* GetResultSink() override { return g_control.resultSink; }
    IOEComponentEventSink* GetEventSink() override { return g_control.eventSink; }

    HRESULT CheckProduct(uint32_t forwardPatches) override
    {
        Recorder("CheckProduct").Number(forwardPatches);
        return Result("CheckProduct", OEC_S_ASYNCCALLPENDING);
    }
    HRESULT PatchProduct() override
    {
        Recorder("PatchProduct");
        return Result("PatchProduct", OEC_S_ASYNCCALLPENDING);
    }
    HRESULT CheckDatFiles(uint32_t forward, uint32_t highDetail) override
    {
        Recorder("CheckDatFiles").Number(forward).Number(highDetail);
        return Result("CheckDatFiles", OEC_S_ASYNCCALLPENDING);
    }
    HRESULT PatchDatFiles() override
    {
        Recorder("PatchDatFiles");
        return Result("PatchDatFiles", OEC_S_ASYNCCALLPENDING);
    }
    void AbortPatch() override { Recorder("AbortPatch"); }
    HRESULT RevertFilePatches() override
    {
        Recorder("RevertFilePatches");
        return Result("RevertFilePatches");
    }
    void SetProductCode(const char16_t* code) override { Recorder("SetProductCode").Text(code); }
    void SetLanguage(const char16_t* language) override { Recorder("SetLanguage").Text(language); }
    HRESULT SetApplicationDirectory(const char16_t* path) override
    {
        Recorder("SetApplicationDirectory").Text(path);
        return Result("SetApplicationDirectory");
    }
    HRESULT SetForwardDirectory(const char16_t* path) override
    {
        Recorder("SetForwardDirectory").Text(path);
        return Result("SetForwardDirectory");
    }
    HRESULT SetTempDirectory(const char16_t* path) override
    {
        Recorder("SetTempDirectory").Text(path);
        return Result("SetTempDirectory");
    }
    HRESULT SetBackupDirectory(const char16_t* path) override
    {
        Recorder("SetBackupDirectory").Text(path);
        return Result("SetBackupDirectory");
    }
    uint32_t IsRenewerNeeded() override
    {
        Recorder("IsRenewerNeeded");
        return g_control.renewerNeeded;
    }
    HRESULT SetupRenewer(const char16_t* statusText, const char16_t* postPatchCommand) override
    {
        Recorder("SetupRenewer").Text(statusText).Text(postPatchCommand);
        if (g_control.onSetupRenewer)
            g_control.onSetupRenewer(statusText, postPatchCommand);
        return Result("SetupRenewer");
    }
    void SetDownloadThrottle(uint32_t bytesPerSecond) override
    {
        Recorder("SetDownloadThrottle").Number(bytesPerSecond);
        // The throttle belongs to this client only; GetDownloadThrottle returns 0 until it is set.
        m_throttle = bytesPerSecond;
    }
    HRESULT SetAnonymousCredentials() override
    {
        Recorder("SetAnonymousCredentials");
        return Result("SetAnonymousCredentials");
    }
    HRESULT SetProxy(uint32_t accessType, const char16_t* proxy, const char16_t* bypass) override
    {
        Recorder("SetProxy").Number(accessType).Text(proxy).Text(bypass);
        return Result("SetProxy");
    }
    HRESULT SetProxyCredentials(const char16_t* user, const char16_t* password) override
    {
        Recorder("SetProxyCredentials").Text(user).Text(password);
        return Result("SetProxyCredentials");
    }
    uint32_t GetDownloadThrottle() override
    {
        Recorder("GetDownloadThrottle");
        return m_throttle;
    }
    // The internal slots are never called by a host.
    uint8_t ShouldPatchFile(const PatchListEntry&, uint32_t, uint32_t*) override
    {
        Recorder("ShouldPatchFile");
        return 0;
    }
    HRESULT SelectFilesToPatch(const PatchEntryList&, uint32_t, PatchEntryQueue&, StartStateList&) override
    {
        Recorder("SelectFilesToPatch");
        return E_NOTIMPL;
    }
    HRESULT MakeForwardPatchingManager(const char16_t*, const char16_t*, uint32_t, IUnknown**) override
    {
        Recorder("MakeForwardPatchingManager");
        return E_NOTIMPL;
    }
    HRESULT MakePatchtimeManager(const char16_t*, const char16_t*, uint32_t, IUnknown**) override
    {
        Recorder("MakePatchtimeManager");
        return E_NOTIMPL;
    }

private:
    // Private so that only Release, at a count of zero, can destroy a client.
    ~FakeFettle()
    {
        ReleaseSinks();
        --g_control.liveClients;
    }
    // Static because the sinks sit in g_control rather than in the client. Null checks make it
    // harmless when nothing is held.
    static void ReleaseSinks()
    {
        if (g_control.resultSink != nullptr)
            g_control.resultSink->Release();
        g_control.resultSink = nullptr;
        if (g_control.eventSink != nullptr)
            g_control.eventSink->Release();
        g_control.eventSink = nullptr;
    }

    // Starts at one for the reference the factory hands out.
    uint32_t m_refs = 1;
    uint32_t m_throttle = 0;
    bool m_inUseTime = false;
};

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT CreateFettle(
    void** out, const IID* iid, uint32_t crashFeaturesOff)
{
    // The IID is recorded as a name, and crashFeaturesOff is recorded but has no other effect.
    Recorder("CreateFettle")
        .Pointer(out)
        .Narrow(iid != nullptr && *iid == IID_IFettle ? "IID_IFettle" : "other")
        .Number(crashFeaturesOff);
    if (out == nullptr)
        return E_INVALIDARG;
    *out = g_control.factoryGivesObject ? static_cast<IFettle*>(new FakeFettle) : nullptr;
    return g_control.factoryResult;
}

// extern "C" keeps the name unmangled and default visibility keeps it exported, so dlsym finds it
// by kFettleFakeControlExport.
extern "C" __attribute__((visibility("default"))) FettleFakeControl* FettleFakeGetControl()
{
    return &g_control;
}
