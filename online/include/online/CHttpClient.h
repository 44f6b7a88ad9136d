#pragma once
// CHttpClient: HTTP transfers without blocking, over a libcurl multi handle.
// Each transfer is a GET whose body goes to memory or to an open file, or a
// POST of a byte buffer; its outcome goes to the requester's
// IHttpRequestSink. The client never waits on its own: the owner calls
// UseTime regularly on its thread, and every sink call happens inside it.
//
// Result codes the client makes:
//   0x80043000 + c   libcurl easy-interface or transfer error c (a closed
//                    port gives 0x80043007, a refused scheme 0x80043001)
//   0x80042000 + m   libcurl multi-interface error m
//   0x80044000 + s   an HTTP status s of 300 or more (curl follows no
//                    redirects, so a redirect is no success either)
//   E_FAIL           a transfer into memory that succeeded with an empty body
//   E_HANDLE         no easy handle could be made
//   E_OUTOFMEMORY    no memory for a transfer, or a body to memory longer
//                    than the memory cap (refused from its Content-Length
//                    before anything is allocated)
//   0x8004303F       (libcurl's "maximum file size exceeded") a body longer
//                    than its transfer's bound (HttpBounds): refused from its
//                    Content-Length when the headers arrive, else as soon as
//                    a piece would take it past the bound, before that piece
//                    is kept, so no more than the bound is ever written
//   0x8004303D       (libcurl's "bad content encoding") a body sent with a
//                    Content-Encoding other than identity, or a
//                    Transfer-Encoding other than chunked: the client never
//                    asks for one, and libcurl would hand it on as it came
//   0x80043021       (libcurl's "range error") a 206 reply to a request
//                    that asked for no range: a part is never the whole
//   0x8004301C       (libcurl's time-out) also a transfer past its
//                    deadline (SetTimeout, HttpBounds), on the client's
//                    clock
//   0x80043038       (libcurl's "failure receiving network data") also a
//                    reply whose header lines come to more than
//                    kMaxHeaderBytes in all: its head and 1xx heads (libcurl
//                    bounds those itself) and a chunked body's trailers
//   E_UNEXPECTED     no multi handle (the library could not be set up)
// A failed transfer is reported with OnError, then OnComplete with the same
// code; a successful one with OnComplete only.
//
// Only http and https URLs are accepted (server-supplied URLs must not reach
// other protocols), and https keeps libcurl's certificate checks.
//
// Proxy modes: 0 not decided yet (taken from the environment on the next
// transfer: http_proxy/https_proxy/all_proxy and no_proxy, in either letter
// case; a proxy found gives mode 3, none mode 1), 1 no proxy, 3 the named
// proxy. "No proxy" is enforced, so libcurl never picks proxies up from the
// environment by itself.
//
// Rate limit: every piece of body of n bytes adds 1000 / limit x n
// milliseconds to a pause of the whole client, measured on the tick source's
// millisecond clock (fractions carry over to the next piece, and a pause
// that follows the previous one closely starts where that one ended, so the
// average holds to the limit). UseTime returns S_FALSE while paused instead
// of sleeping. With a limit, libcurl reads about a tenth of a second's worth
// at a time (its receive buffer) and hands it on in pieces of at most 16 KiB;
// the pieces of one read are taken together, so a pump takes about one read
// and the pause after it lasts about a tenth of a second. A piece that would
// take the pause beyond one read's worth is left with libcurl (the transfer
// is paused there, so its socket is not read) and taken when the pause ends;
// Wait sleeps through a pause, so a throttled download wakes the pump about
// ten times a second, not once a piece.
//
// Memory bodies: sized once from Content-Length when the reply has one (a
// length above the memory cap is refused before allocating), otherwise
// grown by doubling, so a body of n bytes costs O(log n) reallocations.
//
// libcurl's global set-up is reference-counted: every client holds it while
// it exists, so curl_global_init and curl_global_cleanup stay balanced and a
// client may be made at any time.
//
// Reference-counted (count 1 at creation). One thread at a time.

#include "corelib/CountedPtr.h"
#include "online/IHttpRequestSink.h"

#include "corelib/CBuffer.h"
#include "corelib/CHighResTimer.h"
#include "corelib/CRefCounted.h"
#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <unordered_map>

class CHttpTransfer;

// What one transfer may take: at most bodyBytes of body (kNoBodyBound: only
// the client's memory cap for a body to memory) and at most deadlineMs from
// its start to its end on the client's clock (0: only the client's
// SetTimeout). Each failure code is above.
struct HttpBounds {
    static constexpr uint64_t kNoBodyBound = UINT64_MAX;
    uint64_t bodyBytes = kNoBodyBound;
    uint64_t deadlineMs = 0;
};

class CHttpClient : public CRefCounted {
public:
    static constexpr uint32_t kProxyUndecided = 0;
    static constexpr uint32_t kProxyNone = 1;
    static constexpr uint32_t kProxyNamed = 3;
    static constexpr uint32_t kMaxMemoryBody = 0xFFFFFFFEu;
    // libcurl's receive buffer sizes, within its limits (1 KiB to 512 KiB).
    // The most header bytes a transfer takes in all (its head, 1xx heads and
    // a chunked body's trailers), as libcurl's own bound of a head; past it
    // the transfer fails with 0x80043038, as libcurl fails a longer head.
    static constexpr uint64_t kMaxHeaderBytes = 300 * 1024;
    static constexpr uint32_t kSmallestRead = 1024;
    static constexpr uint32_t kLargestRead = 256 * 1024;

    // ticks: the millisecond clock of the rate limit and of the deadlines
    // (its TimeGetTime); nullptr for the system's (which a test may replace,
    // corelib/TimeSource.h). It must outlive the client.
    explicit CHttpClient(CTimerSource* ticks = nullptr);

    // mode 0, 1 or 3 as above. The bypass list may be separated by ';' (the
    // form settings files use) or ','; "<local>" stands for this machine.
    void SetProxy(uint32_t mode, const CoreWString& proxy, const CoreWString& bypass);
    // Used in every mode when the user name is not empty.
    void SetProxyCredentials(const CoreWString& user, const CoreWString& password);
    // 0: no limit.
    void SetMaxBytesPerSecond(uint32_t limit) noexcept { m_maxBytesPerSecond = limit; }
    // The longest body a transfer into memory may have (default and most
    // kMaxMemoryBody: the body and its terminating 0 fill a CBuffer).
    void SetMaxMemoryBody(uint32_t bytes) noexcept { m_maxMemoryBody = std::min(bytes, kMaxMemoryBody); }
    // A limit on the duration of transfers started later, in milliseconds
    // of the client's clock (0x8004301C when it passes); 0: none.
    void SetTimeout(uint32_t milliseconds) noexcept { m_timeoutMs = milliseconds; }
    // A limit on connecting (name look-up, TCP and TLS handshakes) for
    // transfers started later, in milliseconds; 0: libcurl's own (300 s).
    // Passing it fails the transfer with 0x8004301C.
    void SetConnectTimeout(uint32_t milliseconds) noexcept { m_connectTimeoutMs = milliseconds; }
    // A stalled peer: a transfer started later fails with 0x8004301C once
    // not one byte went either way for that many milliseconds of real time
    // (time it spends held for the rate limit does not count); 0: no limit.
    void SetStallTimeout(uint32_t milliseconds) noexcept { m_stallMs = milliseconds; }
    // A crawling peer: a transfer started later fails with 0x8004301C once
    // fewer than bytesPerSecond went either way, on average, for seconds in
    // a row (libcurl's low-speed limit: it measures once a second over the
    // last five seconds or so). Either value 0: no such limit.
    void SetLowSpeedLimit(uint32_t bytesPerSecond, uint32_t seconds) noexcept
    {
        m_lowSpeedBytes = bytesPerSecond;
        m_lowSpeedSeconds = seconds;
    }

    // Starts a GET of url; the body goes to target when given (the file must
    // stay open until OnComplete), else to memory, within bounds. The URL
    // and each header line are sent as UTF-8, every blank of the URL as
    // "%20". S_OK when started.
    [[nodiscard]] HRESULT Download(IHttpRequestSink* sink, const CoreWString& url, FILE* target,
        std::span<const CoreWString> headers = {}, const HttpBounds& bounds = {});
    // Starts a POST of body (shared with the transfer until it ends).
    [[nodiscard]] HRESULT Post(IHttpRequestSink* sink, const CoreWString& url, const CBuffer& body,
        std::span<const CoreWString> headers = {});

    // The pump: performs the transfers and delivers what finished. Transfers
    // started from inside a sink call are performed in the same call. S_OK
    // while transfers remain, S_FALSE when paused or idle, a multi-interface
    // error otherwise.
    [[nodiscard]] HRESULT UseTime();
    // Waits at most the given time for network activity of the transfers
    // (or just that long when there are none): pumping loops call it between
    // pumps instead of spinning. While the client is paused it sleeps until
    // the pause ends (or the time passes) without looking at the network;
    // once a pause is over and transfers wait to be resumed, it returns at
    // once.
    void Wait(uint32_t milliseconds);
    // Ends every transfer of the sink without calling it (a requester that
    // goes away first). Returns how many were ended.
    uint32_t CancelTransfers(IHttpRequestSink* sink);

    uint32_t GetProxyMode() const noexcept { return m_proxyMode; }
    const CoreWString& GetProxy() const noexcept { return m_proxy; }
    const CoreWString& GetProxyBypass() const noexcept { return m_proxyBypass; }
    // The counters of the pump: transfers libcurl still ran at the end of the
    // last pump, and transfers started since.
    uint32_t RunningCount() const noexcept { return m_running; }
    uint32_t StartedCount() const noexcept { return m_started; }
    // Transfers started and not yet delivered.
    uint32_t TransferCount() const noexcept { return static_cast<uint32_t>(m_transfers.size()); }
    // The milliseconds of the current pause left at this moment; 0 when none.
    uint32_t PauseRemaining() const noexcept;
    // How often a memory body got new storage, over all transfers so far.
    uint64_t BodyAllocations() const noexcept { return m_bodyAllocations; }

protected:
    // Ends every transfer without calling its sink.
    ~CHttpClient() override;

private:
    friend class CHttpTransfer;

    [[nodiscard]] HRESULT Start(std::unique_ptr<CHttpTransfer> transfer, const CoreWString& url,
        std::span<const CoreWString> headers, const HttpBounds& bounds);
    // Mode 0: takes the proxy from the environment for a transfer of url.
    void DecideProxy(const CoreString& url);
    // Adds the pause for n bytes received.
    void Throttle(uint32_t n);
    // libcurl's receive buffer: the largest read without a limit, about a
    // tenth of a second's worth with one.
    uint32_t ReadSize() const noexcept;
    // Whether a piece of n bytes offered now must wait for the pause to end.
    bool MustHold(uint32_t n) const noexcept;
    // Lets libcurl go on with the transfers it holds for the rate limit; the
    // body it kept may be delivered from inside this call.
    void ResumeHeldTransfers();
    uint32_t Ticks() const;
    // Delivers a finished transfer; a failed removal from the multi handle
    // is its multi-interface error.
    [[nodiscard]] HRESULT Finish(void* easy, int code);
    void Discard(std::unique_ptr<CHttpTransfer> transfer);

    void* m_multi = nullptr; // CURLM*
    bool m_globalHeld = false;
    uint32_t m_running = 0;
    uint32_t m_started = 0;
    uint32_t m_proxyMode = kProxyUndecided;
    CoreWString m_proxy;
    CoreWString m_proxyBypass;
    CoreWString m_proxyUser;
    CoreWString m_proxyPassword;
    uint32_t m_maxBytesPerSecond = 0;
    uint32_t m_pauseStart = 0;
    uint32_t m_pauseLength = 0;
    double m_pauseFraction = 0; // the part of a millisecond owed beyond m_pauseLength
    uint32_t m_heldTransfers = 0; // transfers libcurl holds paused for the limit
    uint32_t m_timeoutMs = 0;
    uint32_t m_connectTimeoutMs = 0;
    uint32_t m_stallMs = 0;
    uint32_t m_lowSpeedBytes = 0;
    uint32_t m_lowSpeedSeconds = 0;
    uint32_t m_maxMemoryBody = kMaxMemoryBody;
    uint64_t m_bodyAllocations = 0;
    CTimerSource* m_ticks;
    std::unordered_map<void*, std::unique_ptr<CHttpTransfer>> m_transfers; // by easy handle
};

// The module's HTTP client of the stateless connections, shared by every
// component of the process and reference-counted: the first create makes it,
// the last destroy lets it go (it lives on while someone still holds it).
// createGlobalHttpClient: S_OK, 0x80043000 + code when libcurl cannot be set
// up, E_OUTOFMEMORY. destroyGlobalHttpClient: S_OK, E_UNEXPECTED when no
// create is outstanding. Any thread may call them.
[[nodiscard]] HRESULT createGlobalHttpClient();
[[nodiscard]] HRESULT destroyGlobalHttpClient();
// The global client, or an empty holder when none was created.
[[nodiscard]] CountedPtr<CHttpClient> getGlobalHttpClient();
// How many holders of libcurl's global set-up exist (every live client holds
// one): 0 means curl_global_cleanup has run.
uint32_t httpGlobalUsers();
