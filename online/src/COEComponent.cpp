/*
 * Component that runs a stateless server connection for a client. Initialize checks the INI file
 * and section and runs Setup before it takes the result and event sinks. Connect uses credentials
 * from SetCredentials, or placeholder credentials if none were set. The server's callbacks reach
 * the client through those sinks, and m_connected follows them. The request tracker forwards
 * interface queries to this component as its outer object.
 */
#include "online/COEComponent.h"

#include "online/ResultCodes.h"

#include "corelib/CDynArray.h"
#include "corelib/CIniFile.h"
#include "corelib/FileInfo.h"
#include "corelib/PathFunctions.h"

#include "OnlineLog.h"

#include <cstdarg>
#include <unistd.h>

COEComponent::COEComponent(OEServiceId local, OEServiceId remote, uint32_t componentId, const char* logName,
    const char16_t* defaultSection, CClock* clock)
    : OEStatelessServer(local, remote, componentId, clock),
      m_logName(logName),
      m_defaultSection(defaultSection)
{
    // From here on, the tracker passes queries up to this component, so both objects answer the
    // same set of interfaces.
    if (COERequestTracker* tracker = GetTracker())
        tracker->SetOuter(static_cast<IOEComponent*>(this));
}

COEComponent::~COEComponent()
{
    // The outer link is cleared first, so the tracker stops forwarding queries to a component that
    // is being destroyed.
    if (COERequestTracker* tracker = GetTracker())
        tracker->SetOuter(nullptr);
    if (m_resultSink)
        m_resultSink->Release();
    if (m_eventSink)
        m_eventSink->Release();
}

HRESULT COEComponent::QueryInterface(const IID& iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // The tracker is asked first, and it answers IID_OEObjectSelf itself, so the component's own
    // branch for that IID is reached only when there is no tracker.
    if (COERequestTracker* tracker = GetTracker()) {
        if (SUCCEEDED(tracker->QueryOwnInterface(iid, out)))
            return S_OK;
    }
    if (iid == IID_OEServerBase || iid == IID_OEObjectSelf) {
        AddRef();
        *out = static_cast<OEServerBase*>(this);
        return S_OK;
    }
    if (iid == IID_IOECertificateStore) {
        AddRef();
        *out = static_cast<IOECertificateStore*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

uint32_t COEComponent::AddRef()
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t COEComponent::Release()
{
    const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

void COEComponent::LogSharedFailure(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogWriteV(kLogFailure, onlineSharedChannel(), format, args);
    va_end(args);
}

HRESULT COEComponent::Initialize(IOEComponentAsyncResultSink* resultSink, IOEComponentEventSink* eventSink,
    const char16_t* iniFile, const char16_t* section)
{
    if (!resultSink || !eventSink)
        return E_POINTER;
    CoreWString path;
    // A given file must be readable and is turned into a full path; with none, CIniFile resolves
    // its own path.
    if (iniFile && *iniFile) {
        const CoreWString given(iniFile);
        if (!PathAccessW(given, R_OK)) {
            LogSharedFailure("The specified INI file [%ls] could not be read", iniFile);
            return OEC_E_INIFILENOTFOUND;
        }
        path = FileInfo(given).GetFullPath();
    } else {
        CIniFile().ResolvePath(path);
    }

    // With no section argument the default section is used without a check; a given section must
    // appear among the file's section names.
    CoreWString sectionName = m_defaultSection;
    if (section && *section) {
        sectionName = section;
        CIniFile reader;
        reader.Set(CoreWString(), CoreWString(), path);
        CDynArray<CoreWString> names;
        if (!reader.GetSectionNames(names) || names.Count() == 0) {
            LogSharedFailure("The specified INI file [%ls] could not be read", path.Data());
            return OEC_E_INIFILENOTFOUND;
        }
        const CoreString wanted = sectionName.ToNarrow();
        uint32_t bytes = 0;
        bool found = false;
        for (uint32_t i = 0; i < names.Count(); ++i) {
            const CoreString name = names[i].ToNarrow();
            // Each name counts its narrow length plus one, e.g. names "a" and "bc" total 5; past
            // kMaxSectionNamesBytes the call fails even when the name was found.
            bytes += name.Length() + 1;
            found = found || name == wanted; // exactly, letter case included
        }
        if (bytes > kMaxSectionNamesBytes)
            return E_OUTOFMEMORY;
        if (!found) {
            LogSharedFailure(
                "The specified INI section [%ls] could not be found in the file [%ls]", section, path.Data());
            return OEC_E_INISECTIONNOTFOUND;
        }
    }

    // Setup runs before the sinks are stored, so a failed Setup leaves any earlier sinks in place.
    const HRESULT hr = Setup(path, sectionName);
    if (FAILED(hr))
        return hr;
    // The new sinks get AddRef before the old ones are released, so passing in the sinks already
    // held never frees them in between.
    resultSink->AddRef();
    eventSink->AddRef();
    if (m_resultSink)
        m_resultSink->Release();
    if (m_eventSink)
        m_eventSink->Release();
    m_resultSink = resultSink;
    m_eventSink = eventSink;
    return S_OK;
}

HRESULT COEComponent::SetCredentials(const char16_t* name, const char* secret)
{
    if (!name || !*name)
        return E_INVALIDARG;
    // A null secret becomes empty, which FromCredentials turns into a name-only authenticator;
    // m_credentials changes only on success.
    CountedPtr<CNetAuthenticator> credentials =
        CNetAuthenticator::FromCredentials(CoreWString(name), CoreString(secret ? secret : ""));
    if (!credentials)
        return E_OUTOFMEMORY;
    m_credentials = credentials;
    return S_OK;
}

HRESULT COEComponent::Connect(const char* host, uint32_t port)
{
    CountedPtr<COEComponent> self(this); // a sink may release the component
    // Without an earlier SetCredentials, placeholder credentials are stored, so the server always
    // gets an authenticator.
    if (!m_credentials) {
        const HRESULT hr = SetCredentials(kPlaceholderName, kPlaceholderSecret);
        if (FAILED(hr))
            return hr;
    }
    const CoreWString hostText = CoreWString::FromCodePage(host ? host : "", kCodePageAnsi);
    return OEStatelessServer::Connect(hostText, port, m_credentials.Get());
}

HRESULT COEComponent::UseTime()
{
    CountedPtr<COEComponent> self(this);
    (void)OEStatelessServer::UseTime(); // always S_OK
    return S_OK;
}

HRESULT COEComponent::Disconnect()
{
    CountedPtr<COEComponent> self(this);
    m_connected = false;
    return OEStatelessServer::Disconnect();
}

HRESULT COEComponent::Shutdown()
{
    // Only the server state and credentials go here; the sinks stay held until the component is
    // destroyed.
    Teardown();
    m_credentials = nullptr;
    return S_OK;
}

void COEComponent::OnConnectionResult(HRESULT result)
{
    // Any success code counts as connected, and the flag is set before the sink hears the result.
    m_connected = SUCCEEDED(result);
    if (m_resultSink)
        m_resultSink->OnConnectionResult(result);
}

void COEComponent::OnDisconnectionResult()
{
    if (m_resultSink)
        m_resultSink->OnDisconnectionResult();
}

void COEComponent::OnNetworkDisconnected()
{
    m_connected = false;
    if (m_eventSink)
        m_eventSink->OnNetworkDisconnected();
}
