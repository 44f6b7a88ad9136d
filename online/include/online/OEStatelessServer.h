#pragma once
// OEStatelessServer: a component's connection to one service of a game
// server, spoken as independent HTTP POSTs to "http://<host>:<port>/stateless2".
// Each request is one encrypted envelope with the client's credentials and at
// most one message; each reply carries a session certificate and at most one
// message. No socket is kept: the connection is connected while it holds a
// valid certificate, renews it before it runs out, posts a failed request
// again, and tells its component when the connection is made, fails or drops.
//
// Request body (versioned archive, entry ("OEMinimalEnvelope", 1)):
//   crypto header     "3des", the fresh session key wrapped with RSA-OAEP
//                     under the server's key, key length 24 (CCipherContext)
//   u32 + bytes       the inner archive, padded and encrypted in counter
//                     mode from counter 0
// Inner archive (entry ("OEStatelessServer", 1)):
//   bool              authenticator present
//   CNetAuthenticator the presented credentials (when present)
//   u32 + bytes       payload: empty (first request, renewal) or an envelope
// Message envelope (entry ("OEMinimalEnvelope", 1)):
//   u32 type, u32 service id low word, u32 high word, u32 + the message's
//   serialisation (COEMessage)
// Reply body (HTTP 2xx): the whole body encrypted under the request's key,
// counter restarted; the plaintext is an archive of u32 + certificate bytes
// (empty keeps the held one) and u32 + an envelope (empty: no message). The
// version entries of replies are not compared.
//
// States: 7 not connected, 2 connecting, 3 connected. The first reply with a
// certificate connects (its message, if any, is not read); later replies'
// messages are routed to the local service their envelope names. A failed
// POST is posted again 5 seconds later with a new key, at most twice; the
// third failure in a row fails the connection (connecting: connection result
// OEC_E_CONNECTIONFAILED; connected: "Request failed.", every pending request
// fails with OEC_E_NOTCONNECTED and the network-disconnected slot runs),
// except that a renewal failing three times only stops renewing.
//
// Time: the connection's clock (the module's game clock unless one is
// injected) times the reposts and the requests; wall-clock seconds for the
// certificates are derived from it, so an injected clock drives both.
//
// The connection holds a reference to the module's global HTTP client from
// Setup until Teardown. One thread: the component's host thread; HTTP
// completions arrive inside UseTime (and inside a SendMessage that waits).

#include "corelib/CountedPtr.h"
#include "online/CHttpClient.h"
#include "online/CNetAuthenticator.h"
#include "online/COERequestTracker.h"
#include "online/CRsaKey.h"
#include "online/IHttpRequestSink.h"
#include "online/IOECertificateStore.h"
#include "online/OEServerBase.h"

#include "corelib/CBuffer.h"
#include "corelib/CClock.h"
#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <cstdint>
#include <optional>
#include <span>

// The last request posted, kept for reposting.
struct OEPostedRequest {
    CountedPtr<CNetAuthenticator> authenticator;
    CBuffer payload;
};

class OEStatelessServer : public OEServerBase, public IHttpRequestSink, public IOECertificateStore {
public:
    static constexpr uint32_t kStateConnecting = 2;
    static constexpr uint32_t kStateConnected = 3;
    static constexpr uint32_t kStateNotConnected = 7;
    static constexpr double kRepostDelaySeconds = 5.0;
    static constexpr int64_t kRenewalMarginSeconds = 120;
    static constexpr uint32_t kFailuresToGiveUp = 3;
    // A POST that takes longer fails like any transport error.
    static constexpr uint32_t kPostTimeoutMs = 60000;
    // Default limits of a POST against a stalled server (SetStallLimits).
    static constexpr uint32_t kConnectTimeoutMs = 30000;
    static constexpr uint32_t kStallSeconds = 30;
    // The most a reply may hold: a certificate and one message, the largest
    // being a file-check reply that lists a product's files (a few hundred
    // bytes each). A reply that declares or delivers more fails its POST as
    // soon as that shows (E_OUTOFMEMORY, a transport error), without being
    // kept in memory. Setup sets it on the module's global HTTP client.
    static constexpr uint32_t kMaxReplyBytes = 64u * 1024 * 1024;
    // How long a send that waits for the outstanding request sleeps on the
    // network between pumps.
    static constexpr uint32_t kSendWaitMs = 10;

    // local, remote, componentId: the request tracker's (COERequestTracker).
    // clock: null for the module's game clock.
    OEStatelessServer(OEServiceId local, OEServiceId remote, uint32_t componentId, CClock* clock = nullptr);

    // The certificate store's IUnknown: the router's interfaces and count.
    [[nodiscard]] HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // Takes a reference to the global HTTP client ("Could not initialize the
    // http client", E_FAIL), reads "serveraddress" and "serverport" from the
    // settings file when it exists, imports the server key the component
    // supplies ("Could not import public key", E_FAIL: no request is ever
    // written without it), makes the session cipher and registers the
    // request tracker. A failure leaves nothing taken.
    [[nodiscard]] HRESULT Setup(const CoreWString& iniFile, const CoreWString& section);
    // Gives back what Setup took (the tracker's registration, the HTTP
    // client) and drops a transfer in flight.
    void Teardown();
    // Limits for POSTs started later against a server that stalls: at most
    // connectMs to connect, and no stretch of stallSeconds in which not one
    // byte goes either way (either 0: that limit off); with a floor, also
    // none of stallSeconds in which fewer than floorBytesPerSecond went on
    // average (a trickle). Passing one fails the POST like any transport
    // error (0x8004301C): it is posted again and the third failure fails the
    // connection. Setup sets kConnectTimeoutMs and kStallSeconds, no floor.
    // The limits hold for the module's global HTTP client, which every
    // connection of the process shares.
    void SetStallLimits(uint32_t connectMs, uint32_t stallSeconds, uint32_t floorBytesPerSecond = 0);

    // Starts connecting with the given host (else the settings' one) and port
    // (else the settings' one; 0 or above 65535 counts as none) and posts
    // the first request with the authenticator. OEC_S_ASYNCCALLPENDING;
    // OEC_E_ALREADYCONNECTED; OEC_E_BADNETWORKCONFIGURATION without a host
    // or port; OEC_E_NOTINITIALIZED before Setup; the post's failure.
    [[nodiscard]] HRESULT Connect(const CoreWString& host, uint32_t port, CNetAuthenticator* authenticator);
    // Drops the session and any request in flight (pending requests fail
    // with OEC_E_NOTCONNECTED); the disconnection-result slot runs inside
    // the call. S_OK.
    [[nodiscard]] HRESULT Disconnect();
    // The pump: steps the clock, pumps the HTTP client (completions arrive
    // here), times out old requests, reposts, renews. S_OK.
    [[nodiscard]] HRESULT UseTime();

    // Route kind 1: the out-of-band connection result (type 0x20000001) is
    // handled here; anything else goes to the local service.
    [[nodiscard]] HRESULT RouteLocal(COEMessage* message, const OEResponseInfo& info) override;
    // Route kind 5, SendMessage: waits (pumping) while a request is in
    // flight or due to be posted again, checks the address (class 7,
    // station 0xFFF8 or 0xFFFA; else E_FAIL), then posts the message in an
    // envelope. OEC_E_NOTCONNECTED when not connected; E_FAIL when it cannot
    // be written or posted.
    [[nodiscard]] HRESULT RouteToServer(COEMessage* message, const OEResponseInfo& info) override;

    // IHttpRequestSink: the replies of this connection's posts.
    void OnStart(const char16_t* url) override;
    void OnProgressOf(uint32_t current, uint32_t total) override;
    void OnProgress(uint32_t received) override;
    void OnError(HRESULT result) override;
    void OnComplete(HRESULT result, const CBuffer* body) override;

    // IOECertificateStore.
    [[nodiscard]] HRESULT ImportCertificate(const uint8_t* bytes, uint32_t size) override;
    [[nodiscard]] HRESULT ExportCertificate(IOEBuffer** out) override;

    // The component's slots. The connection's own connection result moves to
    // state 3 on success and drops the session otherwise; the other two do
    // nothing.
    virtual void OnConnectionResult(HRESULT result);
    virtual void OnDisconnectionResult();
    virtual void OnNetworkDisconnected();
    // Proxy settings for the HTTP client (CHttpClient::SetProxy) and the
    // server's public key (DER, PKCS#1 RSAPublicKey), supplied by the
    // derived component.
    virtual uint32_t GetProxyAccessType() = 0;
    virtual CoreWString GetProxy() = 0;
    virtual CoreWString GetProxyBypass() = 0;
    virtual CoreWString GetProxyUser() = 0;
    virtual CoreWString GetProxyPassword() = 0;
    virtual std::span<const uint8_t> GetServerPublicKey() = 0;

    uint32_t GetState() const noexcept { return m_state; }
    COERequestTracker* GetTracker() const noexcept { return m_tracker.Get(); }
    const CoreWString& GetHost() const noexcept { return m_host; }
    uint32_t GetPort() const noexcept { return m_port; }
    const CoreWString& GetUrl() const noexcept { return m_url; }
    CNetAuthenticator* GetPresentedAuthenticator() const noexcept { return m_presented.Get(); }
    bool HasCertificate() const noexcept { return m_certificate.has_value(); }
    // The held certificate's expiry in seconds since 1970; 0 without one.
    int64_t GetCertificateExpiry() const noexcept { return m_certificate ? m_certificate->expiry : 0; }
    bool IsRequestOutstanding() const noexcept { return m_requestOutstanding; }
    // The clock's seconds, and the wall-clock seconds (since 1970) they stand
    // for (CClock::WallSeconds: the same for every connection on the clock).
    double Now() const;
    int64_t WallTime() const;

protected:
    ~OEStatelessServer() override;

    // The reply's plaintext split into its certificate and message buffers.
    // False (logged) when it cannot be decrypted or read.
    [[nodiscard]] virtual bool DecryptResponse(const CBuffer& body, CBuffer& certificate, CBuffer& message);
    // Reads a certificate and holds it. False (logged) when it cannot be
    // read or has no authenticator.
    [[nodiscard]] virtual bool ReadCertificate(const CBuffer& bytes);
    // The message of an envelope and where it goes (kind 1, delivered at
    // once, to the service the envelope names).
    [[nodiscard]] virtual HRESULT ReadMessage(
        const CBuffer& bytes, CountedPtr<COEMessage>& message, OEResponseInfo& info);
    // Posts a request to url (see the class comment): keeps it for a repost,
    // encrypts it under a fresh session key and starts the POST.
    [[nodiscard]] virtual HRESULT Post(const CoreWString& url, const OEPostedRequest& request);

private:
    struct Certificate {
        int64_t expiry = 0; // seconds since 1970
        CountedPtr<CNetAuthenticator> authenticator;
    };

    [[nodiscard]] bool ParseCertificate(const CBuffer& bytes, Certificate& out) const;
    void ConnectionFailed();
    void DropSession();
    // Drops the POST in flight, if any.
    void CancelPost();
    void StepClock();
    [[nodiscard]] HRESULT OnOutOfBandConnectionResult(COEMessage* message);

    CountedPtr<COERequestTracker> m_tracker;
    CountedPtr<CHttpClient> m_http; // one global-client reference while set
    CountedPtr<CNetAuthenticator> m_presented;
    CoreWString m_host;
    uint32_t m_port = 0;
    CoreWString m_url;
    uint32_t m_state = kStateNotConnected;
    std::optional<Certificate> m_certificate;
    CountedPtr<CRsaKey> m_serverKey;
    CountedPtr<CCipherContext> m_cipher;
    bool m_renewing = false;
    uint32_t m_errorCount = 0;
    OEPostedRequest m_kept;
    bool m_repostPending = false;
    double m_failureTime = 0;
    bool m_requestOutstanding = false;
    bool m_ownClock; // the module's game clock, stepped by UpdateGameClock
};
