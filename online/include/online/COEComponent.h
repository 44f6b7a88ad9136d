#pragma once
// COEComponent: the base of every online-engine component. It implements
// IOEComponent over its connection (it is an OEStatelessServer, which holds
// the request tracker) and reports connection events to the host's sinks.
// A derived component supplies the server key and proxy settings (the
// connection's pure slots), answers its own interface ids before falling
// back to QueryInterface here, and registers its response messages.
//
// One reference count serves every interface of the object (IOEComponent,
// the connection, the certificate store), starting at 1; the Release that
// brings it to 0 destroys the component. The request tracker keeps a count
// of its own (the router holds it), and forwards interface questions to the
// component, so a response's Dispatch finds the component's handler through
// the tracker it was delivered to.
//
// QueryInterface, in order: the tracker (IID_COERequestTracker,
// IID_OEService, IID_OEObjectSelf give the tracker with a reference of its
// own; then the tracker's interface providers), the connection
// (IID_OEServerBase), the certificate store (IID_IOECertificateStore).
//
// The process-wide HTTP client is shared by every component: Initialize
// takes a reference to it and Shutdown or destruction gives it back, so a
// second component can be made while or after the first one lives.
//
// One thread: the host's.

#include "corelib/CountedPtr.h"
#include "online/CNetAuthenticator.h"
#include "online/IOEComponent.h"
#include "online/OEStatelessServer.h"

#include "corelib/CClock.h"
#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <atomic>
#include <cstdint>

class COEComponent : public IOEComponent, public OEStatelessServer {
public:
    // The credentials Connect uses when none were set: the name "none" and a
    // fixed placeholder word. They are not a secret (the server does not
    // check them); they are never logged all the same.
    static constexpr const char16_t* kPlaceholderName = u"none";
    static constexpr const char* kPlaceholderSecret = "abcd";
    // Initialize: the section names of a settings file may fill at most this
    // many bytes (names and their separators), as the Windows reader's
    // largest buffer allowed.
    static constexpr uint32_t kMaxSectionNamesBytes = 9 * 4096 - 2;

    // local, remote: the service ids of the component's tracker and of the
    // server's service; componentId | 0x20100000 is the response mask.
    // logName: the component's log name ("patch"); defaultSection: the
    // settings section used when Initialize names none. clock: null for the
    // module's game clock.
    COEComponent(OEServiceId local, OEServiceId remote, uint32_t componentId, const char* logName,
        const char16_t* defaultSection, CClock* clock = nullptr);

    [[nodiscard]] HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    [[nodiscard]] HRESULT Initialize(IOEComponentAsyncResultSink* resultSink,
        IOEComponentEventSink* eventSink, const char16_t* iniFile, const char16_t* section) override;
    [[nodiscard]] HRESULT SetCredentials(const char16_t* name, const char* secret) override;
    [[nodiscard]] HRESULT Connect(const char* host, uint32_t port) override;
    [[nodiscard]] HRESULT UseTime() override;
    [[nodiscard]] HRESULT Disconnect() override;
    [[nodiscard]] HRESULT Shutdown() override;
    IOEComponentAsyncResultSink* GetResultSink() override { return m_resultSink; }
    IOEComponentEventSink* GetEventSink() override { return m_eventSink; }

    // The connection's slots, towards the host's sinks.
    void OnConnectionResult(HRESULT result) override;
    void OnDisconnectionResult() override;
    void OnNetworkDisconnected() override;

    bool IsConnected() const noexcept { return m_connected; }
    const CoreString& GetLogName() const noexcept { return m_logName; }
    const CoreWString& GetDefaultSection() const noexcept { return m_defaultSection; }
    CNetAuthenticator* GetCredentials() const noexcept { return m_credentials.Get(); }

protected:
    // Releases the sinks; the connection then gives back what it holds.
    ~COEComponent() override;

private:
    void LogSharedFailure(const char* format, ...);

    std::atomic<uint32_t> m_refCount{1};
    IOEComponentAsyncResultSink* m_resultSink = nullptr; // one reference while set
    IOEComponentEventSink* m_eventSink = nullptr; // one reference while set
    CoreString m_logName;
    CoreWString m_defaultSection;
    CountedPtr<CNetAuthenticator> m_credentials;
    bool m_connected = false;
};
