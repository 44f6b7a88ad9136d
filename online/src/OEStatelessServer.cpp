/*
 * Connects to a remote server with HTTP posts, one request in flight at a time, holding a session
 * certificate and routing the server's replies into the local services. Setup takes the global
 * HTTP client, imports the server's public RSA key and registers the request tracker; Connect then
 * posts an authenticator-only request, and the session becomes connected when a reply arrives
 * while a certificate is held. Each post is archived, encrypted with a fresh cipher key that goes
 * into the envelope archived with the server key, and kept so it can be posted again. UseTime is
 * the pump: it steps the clock, drives transfers whose callbacks (OnError, OnComplete) change
 * state, expires tracked requests, reposts after failures and renews the certificate before it
 * expires.
 */
#include "online/OEStatelessServer.h"

#include "COEConnectionResultMessage.h"
#include "online/COEBuffer.h"
#include "online/COEMessageFactoryRegistry.h"
#include "online/ResultCodes.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CBufferArchive.h"
#include "corelib/CGameClock.h"
#include "corelib/CIniFile.h"
#include "corelib/PathFunctions.h"

#include "OnlineLog.h"

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <unistd.h>

namespace {

const uint32_t kTagEnvelope = hashString("OEMinimalEnvelope");
const uint32_t kTagStateless = hashString("OEStatelessServer");

// Writes a versioned archive declaring ('Core' 2) and (tag, 1); out holds
// the bytes on success.
template <typename Fn> [[nodiscard]] bool SaveVersioned(CBuffer& out, uint32_t tag, Fn&& fields)
{
    CBufferArchive archive;
    // Out of memory only; without its versions the record would read as another format.
    if (!archive.DeclaredVersions().Add(CArchive::kTagCore, 2) || !archive.DeclaredVersions().Add(tag, 1))
        return false;
    // A failure is the archive's error, checked next.
    (void)archive.BeginWrite();
    // Fields are skipped when BeginWrite failed; Finish then reports that error.
    if (!archive.HasError())
        fields(archive);
    if (!archive.Finish())
        return false;
    // out is assigned only on success and keeps its old contents otherwise.
    out = archive.GetWritten();
    return true;
}

// Reads a versioned archive without comparing its version entries.
template <typename Fn> [[nodiscard]] bool LoadVersioned(const CBuffer& bytes, Fn&& fields)
{
    CBufferArchive archive;
    // A failure is the archive's error, checked next.
    (void)archive.BeginRead(bytes);
    if (!archive.HasError())
        fields(archive);
    // Finish reports any error the header or the fields left in the archive.
    return archive.Finish();
}

void Log(uint32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogWriteV(level, kDefaultLogChannel, format, args);
    va_end(args);
}

} // namespace

OEStatelessServer::OEStatelessServer(
    OEServiceId local, OEServiceId remote, uint32_t componentId, CClock* clock)
    : OEServerBase(clock), m_ownClock(clock == nullptr)
{
    COEConnectionResultMessage::Register();
    if (m_ownClock)
        InitGameClock(nullptr); // once per module: starts the game clock
    // The tracker shares this server's clock, so its expiry times match those UseTime passes to
    // ExpireRequests.
    m_tracker = MakeCounted<COERequestTracker>(local, remote, componentId, GetClock());
}

OEStatelessServer::~OEStatelessServer()
{
    Teardown();
}

HRESULT OEStatelessServer::QueryInterface(const IID& iid, void** out)
{
    // A null out pointer falls through to the base, which returns E_POINTER.
    if (out && iid == IID_IOECertificateStore) {
        AddRef();
        *out = static_cast<IOECertificateStore*>(this);
        return S_OK;
    }
    return OEServerBase::QueryInterface(iid, out);
}

uint32_t OEStatelessServer::AddRef()
{
    return OEServerBase::AddRef();
}

uint32_t OEStatelessServer::Release()
{
    return OEServerBase::Release();
}

double OEStatelessServer::Now() const
{
    CClock* clock = GetClock();
    return clock ? clock->Now() : 0.0;
}

int64_t OEStatelessServer::WallTime() const
{
    // The clock's own pairing with the wall clock, not one per connection:
    // connections on one clock agree on every second, so a certificate
    // exported from one and imported into another keeps its expiry.
    CClock* clock = GetClock();
    // Without any clock the system time in seconds is used.
    return clock ? clock->WallSeconds() : static_cast<int64_t>(std::time(nullptr));
}

void OEStatelessServer::StepClock()
{
    if (m_ownClock)
        UpdateGameClock();
    else if (CClock* clock = GetClock())
        clock->Update();
}

HRESULT OEStatelessServer::Setup(const CoreWString& iniFile, const CoreWString& section)
{
    // The client is taken only when none is held, and giveBack releases it on a failure path only
    // if this call took it.
    const bool tookClient = !m_http;
    if (tookClient) {
        if (FAILED(createGlobalHttpClient())) {
            Log(kLogFailure, "Could not initialize the http client");
            return E_FAIL;
        }
        m_http = getGlobalHttpClient();
        m_http->SetTimeout(kPostTimeoutMs);
        m_http->SetMaxMemoryBody(kMaxReplyBytes);
        SetStallLimits(kConnectTimeoutMs, kStallSeconds);
    }
    auto giveBack = [&] {
        if (tookClient) {
            m_http = nullptr;
            // Balances the create above, so it cannot find none outstanding.
            (void)destroyGlobalHttpClient();
        }
    };

    // Settings come from the INI file only when it can be read; a missing port key reads as 0,
    // which Connect treats as none.
    if (!iniFile.IsEmpty() && PathAccessW(iniFile, R_OK)) {
        Log(kLogInfo, "Using settings from INI file [%ls], section [%ls]", iniFile.Data(), section.Data());
        CIniFile settings;
        settings.Set(section, CoreWString(), iniFile);
        CoreWString address;
        settings.GetString(address, u"serveraddress", CoreWString());
        m_host = address.ToNarrow().ToWide();
        m_port = settings.GetInt(u"serverport", 0);
    } else {
        Log(kLogInfo, "Not using an INI file to determine default settings.");
    }

    Log(kLogInfo, "Importing public key");
    CountedPtr<CRsaKey> key = newRsaKey();
    const std::span<const uint8_t> der = GetServerPublicKey();
    // An empty built-in key counts as an import failure.
    if (!key || der.empty() || !key->Import(der.data(), static_cast<uint32_t>(der.size()))) {
        // Without the server's key no request may be written at all.
        Log(kLogFailure, "Could not import public key");
        giveBack();
        return E_FAIL;
    }
    CountedPtr<CCipherContext> cipher = newCipherContext();
    if (!cipher || !m_tracker) {
        giveBack();
        return E_OUTOFMEMORY;
    }
    // A tracker that is already registered gives S_FALSE, which still counts as success.
    const HRESULT hr = RegisterService(m_tracker.Get());
    if (FAILED(hr)) {
        giveBack();
        return hr;
    }
    // The key and cipher are stored only after everything else succeeded, so Connect and Post
    // report not initialized after a failed Setup.
    m_serverKey = key;
    m_cipher = cipher;
    return S_OK;
}

void OEStatelessServer::Teardown()
{
    // Transfers are cancelled first, so no callback runs while the tracker and client are being
    // released.
    CancelPost();
    m_repostPending = false;
    if (m_tracker)
        UnregisterService(m_tracker.Get());
    if (m_http) {
        m_http = nullptr;
        // Balances Setup's create, so it cannot find none outstanding.
        (void)destroyGlobalHttpClient();
    }
}

void OEStatelessServer::SetStallLimits(
    uint32_t connectMs, uint32_t stallSeconds, uint32_t floorBytesPerSecond)
{
    if (!m_http)
        return;
    m_http->SetConnectTimeout(connectMs);
    // The stall limit is given in seconds and set in milliseconds; for example, 30 becomes 30000.
    m_http->SetStallTimeout(stallSeconds * 1000);
    m_http->SetLowSpeedLimit(floorBytesPerSecond, stallSeconds);
}

void OEStatelessServer::CancelPost()
{
    if (m_http)
        m_http->CancelTransfers(this);
    // The flag is cleared even with no client, so RouteToServer never waits on a request that
    // cannot finish.
    m_requestOutstanding = false;
}

HRESULT OEStatelessServer::Connect(const CoreWString& host, uint32_t port, CNetAuthenticator* authenticator)
{
    if (m_state == kStateConnected)
        return OEC_E_ALREADYCONNECTED;
    if (!m_http || !m_serverKey || !m_cipher)
        return OEC_E_NOTINITIALIZED;
    // One request at a time: a transfer still in flight is dropped.
    CancelPost();
    m_renewing = false;
    m_errorCount = 0;
    m_repostPending = false;
    m_state = kStateConnecting;
    // A port of 0 or above 65535 counts as none given: the settings' port.
    const CoreWString useHost = host.IsEmpty() ? m_host : host;
    // Example: port 70000 uses the stored settings port; if that is also 0, the call fails with a
    // bad network configuration.
    const uint32_t usePort = port != 0 && port <= 65535 ? port : m_port;
    if (usePort == 0 || usePort > 65535 || useHost.IsEmpty())
        return OEC_E_BADNETWORKCONFIGURATION;
    m_host = useHost;
    m_port = usePort;
    m_presented.Assign(authenticator);
    m_url = CoreWString::Format(u"http://%ls:%d/stateless2", m_host.Data(), static_cast<int>(m_port));

    Log(kLogInfo, "Setting proxy information for patchserver connection");
    m_http->SetProxy(GetProxyAccessType(), GetProxy(), GetProxyBypass());
    m_http->SetProxyCredentials(GetProxyUser(), GetProxyPassword());

    // The first post carries only the presented authenticator and an empty payload; its outcome
    // arrives later through OnComplete or OnError.
    const HRESULT hr = Post(m_url, OEPostedRequest{m_presented, CBuffer()});
    if (FAILED(hr)) {
        Log(kLogFailure, "post of initial authentication failed.");
        return hr;
    }
    return OEC_S_ASYNCCALLPENDING;
}

void OEStatelessServer::DropSession()
{
    m_presented = nullptr;
    m_certificate.reset();
    m_state = kStateNotConnected;
}

HRESULT OEStatelessServer::Disconnect()
{
    CancelPost();
    m_repostPending = false;
    m_renewing = false;
    DropSession();
    if (m_tracker)
        m_tracker->FailPendingRequests(OEC_E_NOTCONNECTED);
    OnDisconnectionResult();
    return S_OK;
}

HRESULT OEStatelessServer::Post(const CoreWString& url, const OEPostedRequest& request)
{
    if (!m_http || !m_serverKey || !m_cipher)
        return OEC_E_NOTINITIALIZED;
    // The request is kept before anything can fail, so a repost resends exactly this request.
    m_kept = request;

    CBuffer inner;
    CountedPtr<CNetAuthenticator> authenticator = request.authenticator;
    CBuffer payload = request.payload;
    if (!SaveVersioned(inner, kTagStateless, [&](CArchive& archive) {
            // The presence flag precedes the authenticator so the reader knows whether one
            // follows.
            bool present = authenticator != nullptr;
            ArchiveBool(present, archive);
            if (present)
                // A failure is the archive's error, which SaveVersioned reports.
                (void)authenticator->Serialize(archive, m_serverKey.Get());
            ArchiveBuffer(payload, archive);
        })) {
        Log(kLogFailure, "could not serialize request.");
        return E_FAIL;
    }

    // A fresh session key for every post, its counter at zero.
    CBuffer key;
    if (!m_cipher->NewKey() || !m_cipher->GetKey(key, true)) {
        Log(kLogFailure, "Could not extract 3DES keys");
        return E_FAIL;
    }
    if (!m_cipher->SetKey(key, true)) {
        Log(kLogFailure, "Could not set 3DES keys");
        return E_FAIL;
    }
    // The inner archive is encrypted in place with the new key.
    if (!m_cipher->EncryptPad(inner, 0, nullptr)) {
        Log(kLogFailure, "could not encrypt request.");
        return E_FAIL;
    }
    CBuffer body;
    if (!SaveVersioned(body, kTagEnvelope, [&](CArchive& archive) {
            // A failure is the archive's error, which SaveVersioned reports.
            (void)m_cipher->Serialize(archive, m_serverKey.Get());
            ArchiveBuffer(inner, archive);
        })) {
        Log(kLogFailure, "could not serialize request.");
        return E_FAIL;
    }

    // Outstanding is set before posting and cleared if the post fails, so RouteToServer doesn't
    // wait on a request that never started.
    m_requestOutstanding = true;
    const HRESULT hr = m_http->Post(this, url, body);
    if (FAILED(hr))
        m_requestOutstanding = false;
    return hr;
}

HRESULT OEStatelessServer::RouteToServer(COEMessage* message, const OEResponseInfo& info)
{
    // One request in flight per connection, and a failed one is sent again
    // before anything else: wait for both, pumping (callbacks run here).
    while ((m_requestOutstanding || m_repostPending) && m_http) {
        (void)UseTime(); // always S_OK
        if ((m_requestOutstanding || m_repostPending) && m_http)
            m_http->Wait(kSendWaitMs);
    }
    // Only the low 16 bits of the station count, and the class word's top byte must equal 7.
    const uint32_t station = info.destination.station & 0xFFFF;
    if ((info.destination.classWord >> 24) != 7 ||
        (station != OEResponseInfo::kStationLocal && station != OEResponseInfo::kStationServer))
        return E_FAIL;
    if (m_state != kStateConnected)
        return OEC_E_NOTCONNECTED;
    if (!message)
        return E_POINTER;

    CBuffer serialized;
    CBuffer envelope;
    uint32_t type = message->GetType();
    uint32_t low = info.destination.id.low;
    uint32_t high = info.destination.id.high;
    // The envelope holds type, id low, id high and payload, the same layout ReadMessage reads
    // back.
    if (!message->Serialize(false, serialized) ||
        !SaveVersioned(envelope, kTagEnvelope, [&](CArchive& archive) {
            ArchiveU32(type, archive);
            ArchiveU32(low, archive);
            ArchiveU32(high, archive);
            ArchiveBuffer(serialized, archive);
        })) {
        Log(kLogFailure, "Could not serialize message envelope");
        return E_FAIL;
    }
    // Any failure from Post is reported as E_FAIL.
    return SUCCEEDED(Post(m_url, OEPostedRequest{m_presented, envelope})) ? S_OK : E_FAIL;
}

HRESULT OEStatelessServer::RouteLocal(COEMessage* message, const OEResponseInfo& info)
{
    // Connection result messages are taken here and never reach a local service.
    if (message && message->GetType() == COEConnectionResultMessage::kType)
        return OnOutOfBandConnectionResult(message);
    return OEServerBase::RouteLocal(message, info);
}

HRESULT OEStatelessServer::OnOutOfBandConnectionResult(COEMessage* message)
{
    // A connection result outside a connect attempt is logged and ignored.
    if (m_state != kStateConnecting) {
        Log(kLogFailure, "Received an out of band connection result - net status was %ld",
            static_cast<long>(m_state));
        return S_OK;
    }
    auto* result = dynamic_cast<COEConnectionResultMessage*>(message);
    // A message of that type that is not a connection result counts as a failure.
    const HRESULT status = result ? result->GetStatus() : E_FAIL;
    if (FAILED(status)) {
        DropSession();
    } else {
        m_state = kStateConnected;
    }
    OnConnectionResult(status);
    return S_OK;
}

void OEStatelessServer::OnConnectionResult(HRESULT result)
{
    if (SUCCEEDED(result))
        m_state = kStateConnected;
    else
        DropSession();
}

void OEStatelessServer::OnDisconnectionResult()
{
}

void OEStatelessServer::OnNetworkDisconnected()
{
}

void OEStatelessServer::ConnectionFailed()
{
    // A failure while connecting ends the attempt through OnConnectionResult, which drops the
    // session.
    if (m_state == kStateConnecting) {
        OnConnectionResult(OEC_E_CONNECTIONFAILED);
        return;
    }
    // Nothing happens when already disconnected.
    if (m_state != kStateConnected)
        return;
    Log(kLogFailure, "Request failed.");
    DropSession();
    // Nothing will answer the requests still waiting: they fail now.
    if (m_tracker)
        m_tracker->FailPendingRequests(OEC_E_NOTCONNECTED);
    OnNetworkDisconnected();
}

void OEStatelessServer::OnStart(const char16_t*)
{
}

void OEStatelessServer::OnProgressOf(uint32_t, uint32_t)
{
}

void OEStatelessServer::OnProgress(uint32_t)
{
}

void OEStatelessServer::OnError(HRESULT result)
{
    // Errors are counted until a success resets them; with a limit of 3, the first two errors
    // schedule a repost after the delay and the third gives up.
    ++m_errorCount;
    m_requestOutstanding = false;
    if (m_errorCount < kFailuresToGiveUp) {
        m_repostPending = true;
        m_failureTime = Now();
        return;
    }
    // A renewal that keeps failing only stops renewing; the session stays connected.
    if (m_renewing) {
        m_renewing = false;
        return;
    }
    Log(kLogFailure, "Error recieved 0x%08x\n.", static_cast<uint32_t>(result));
    ConnectionFailed();
}

void OEStatelessServer::OnComplete(HRESULT result, const CBuffer* body)
{
    // A failure was handled when OnError reported it.
    if (FAILED(result) || !body)
        return;
    m_requestOutstanding = false;
    // Any success resets the error count, the repost and the renewal.
    m_errorCount = 0;
    m_repostPending = false;
    m_renewing = false;

    CBuffer certificate;
    CBuffer message;
    if (!DecryptResponse(*body, certificate, message) ||
        (!certificate.IsEmpty() && !ReadCertificate(certificate))) {
        ConnectionFailed();
        return;
    }
    // Later posts present the certificate's authenticator.
    if (m_certificate)
        m_presented = m_certificate->authenticator;

    if (m_state == kStateConnecting) {
        // Connected means holding a certificate; the reply's message is not read.
        if (!m_certificate) {
            Log(kLogFailure, "the server returned no certificate.");
            ConnectionFailed();
            return;
        }
        m_state = kStateConnected;
        OnConnectionResult(result);
        return;
    }
    if (message.IsEmpty())
        return;
    CountedPtr<COEMessage> delivered;
    OEResponseInfo info;
    if (FAILED(ReadMessage(message, delivered, info))) {
        Log(kLogFailure, "Error deserializing the message envelope");
        ConnectionFailed();
        return;
    }
    // The reply's message is routed as an immediate local delivery, so it runs before this
    // returns.
    Route(delivered.Get(), info);
}

bool OEStatelessServer::DecryptResponse(const CBuffer& body, CBuffer& certificate, CBuffer& message)
{
    // Decryption works on a copy, and the size check catches a copy that failed.
    CBuffer plain = body.Clone();
    if (plain.Size() != body.Size() || !m_cipher || !m_cipher->DecryptUnpad(plain, nullptr)) {
        Log(kLogFailure, "Error decrypting the server response.");
        return false;
    }
    // A response holds the certificate bytes, then the message bytes; either may be empty.
    if (!LoadVersioned(plain, [&](CArchive& archive) {
            ArchiveBuffer(certificate, archive);
            ArchiveBuffer(message, archive);
        })) {
        Log(kLogFailure, "Error deserializing the server response.");
        return false;
    }
    return true;
}

bool OEStatelessServer::ParseCertificate(const CBuffer& bytes, Certificate& out) const
{
    uint32_t seconds = 0;
    bool present = false;
    CountedPtr<CNetAuthenticator> authenticator = MakeCounted<CNetAuthenticator>();
    if (!authenticator)
        return false;
    const bool read = LoadVersioned(bytes, [&](CArchive& archive) {
        ArchiveU32(seconds, archive);
        ArchiveBool(present, archive);
        if (present)
            // A failure is the archive's error, which LoadVersioned reports.
            (void)authenticator->Serialize(archive, m_serverKey.Get());
    });
    if (!read) {
        Log(kLogFailure, "Error deserializing the certificate.");
        return false;
    }
    if (!present) {
        Log(kLogFailure, "the server returned a certificate without a net authenticator.");
        return false;
    }
    // Expiry is stored as wall time; for example, 3600 seconds received at wall time 1000 expire
    // at 4600.
    out.expiry = WallTime() + seconds;
    out.authenticator = authenticator;
    return true;
}

bool OEStatelessServer::ReadCertificate(const CBuffer& bytes)
{
    Certificate certificate;
    if (!ParseCertificate(bytes, certificate))
        return false;
    // The held certificate is replaced only by one that parsed.
    m_certificate = certificate;
    return true;
}

HRESULT OEStatelessServer::ReadMessage(
    const CBuffer& bytes, CountedPtr<COEMessage>& message, OEResponseInfo& info)
{
    uint32_t type = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    CBuffer payload;
    if (!LoadVersioned(bytes, [&](CArchive& archive) {
            ArchiveU32(type, archive);
            ArchiveU32(low, archive);
            ArchiveU32(high, archive);
            ArchiveBuffer(payload, archive);
        }))
        return E_FAIL;
    if (COEMessageFactoryRegistry::Instance().CreateFromArchive(type, payload,
            COEMessageFactoryRegistry::kOptionDeserializeNow, message) != COEMessageFactoryRegistry::kCreated)
        return E_FAIL;
    info = OEResponseInfo();
    info.kind = OEResponseInfo::kRouteLocal;
    // The immediate flag makes DeliverToService run the message at once instead of queuing it.
    info.flags = OEResponseInfo::kFlagImmediate;
    info.destination = OEAddress{OEServiceId{low, high}, OEResponseInfo::kStationLocal, 0};
    return S_OK;
}

HRESULT OEStatelessServer::UseTime()
{
    CountedPtr<CHttpClient> http = m_http; // a sink call may tear the connection down
    StepClock();
    // A failed transfer reaches its request's sink; the pump goes on.
    if (http)
        (void)http->UseTime();
    const double now = Now();
    if (m_tracker)
        m_tracker->ExpireRequests(now);
    // While a request is in flight, or once the client is gone, no repost or renewal starts.
    if (m_requestOutstanding || !m_http)
        return S_OK;

    if (m_repostPending) {
        // A repost waits kRepostDelaySeconds after the failure.
        if (now > m_failureTime + kRepostDelaySeconds) {
            m_repostPending = false;
            // The kept request is copied because Post assigns to m_kept from its argument.
            const OEPostedRequest kept = m_kept;
            if (FAILED(Post(m_url, kept))) {
                Log(kLogFailure, "Error reposting request.");
                ConnectionFailed();
            }
        }
        return S_OK;
    }
    if (!m_certificate)
        return S_OK;
    const int64_t left = m_certificate->expiry - WallTime();
    if (m_state == kStateConnected) {
        // Once Post succeeds the request is outstanding, so later pumps return early instead of
        // renewing again.
        if (left < kRenewalMarginSeconds) {
            m_renewing = true;
            if (FAILED(Post(m_url, OEPostedRequest{m_certificate->authenticator, CBuffer()}))) {
                Log(kLogFailure, "Error renewing certificate.");
                m_renewing = false;
            }
        }
    } else if (left <= 0) {
        // An attempt still holding an expired certificate fails, once: the
        // certificate goes with it.
        m_certificate.reset();
        ConnectionFailed();
    }
    return S_OK;
}

HRESULT OEStatelessServer::ImportCertificate(const uint8_t* bytes, uint32_t size)
{
    if (!bytes)
        return E_POINTER;
    CBuffer view;
    // A failed attach is reported as out of memory.
    if (!view.Attach(bytes, size))
        return E_OUTOFMEMORY;
    Certificate certificate;
    if (!ParseCertificate(view, certificate))
        return E_FAIL;
    m_certificate = certificate;
    m_presented = certificate.authenticator;
    return S_OK;
}

HRESULT OEStatelessServer::ExportCertificate(IOEBuffer** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!m_certificate)
        return E_FAIL;
    const int64_t left = m_certificate->expiry - WallTime();
    // The remaining time is clamped to what 32 bits hold; an expired certificate is written with 0
    // seconds.
    uint32_t seconds = left > 0 ? static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX)) : 0;
    CountedPtr<CNetAuthenticator> authenticator = m_certificate->authenticator;
    CBuffer bytes;
    if (!SaveVersioned(bytes, kTagStateless, [&](CArchive& archive) {
            // The flag is always true because ParseCertificate refuses a certificate without an
            // authenticator.
            bool present = true;
            ArchiveU32(seconds, archive);
            ArchiveBool(present, archive);
            // A failure is the archive's error, which SaveVersioned reports.
            (void)authenticator->Serialize(archive, m_serverKey.Get());
        }))
        return E_FAIL;
    // The created buffer is handed to the caller through out.
    COEBuffer* buffer = COEBuffer::Create(bytes);
    if (!buffer)
        return E_OUTOFMEMORY;
    *out = buffer;
    return S_OK;
}
