#pragma once
// CHttpTransfer: one transfer of a CHttpClient, owned by it from the start
// until the transfer is delivered or cancelled: the easy handle, the header
// list (released with the transfer, so it outlives every use libcurl makes
// of it), the requester's sink, the body received in memory or the file it
// goes to, and the result. CHttpPostRequest adds the body sent.

#include "online/CHttpClient.h"
#include "online/IHttpRequestSink.h"

#include "corelib/CBuffer.h"
#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>

class CHttpClient;

class CHttpTransfer {
public:
    CHttpTransfer(CHttpClient& owner, IHttpRequestSink* sink, FILE* target) noexcept
        : m_owner(owner), m_sink(sink), m_target(target)
    {
    }
    CHttpTransfer(const CHttpTransfer&) = delete;
    CHttpTransfer& operator=(const CHttpTransfer&) = delete;
    virtual ~CHttpTransfer();

    // Makes the easy handle and sets every option of the transfer (URL,
    // proxy, callbacks, headers, bounds); a failure is the HRESULT of its
    // code. The deadline runs from here.
    [[nodiscard]] HRESULT Prepare(const CoreString& url, const HttpBounds& bounds);
    // Appends a header line (UTF-8); false when memory runs out.
    [[nodiscard]] bool AddHeader(const CoreString& line);

    // The result a finished transfer gets from libcurl and the HTTP status.
    void SetResult(HRESULT result) noexcept { m_result = result; }
    // Reports the end to the sink: an empty memory body of a successful
    // transfer is E_FAIL; a failure goes to OnError first; OnComplete always.
    void Complete();

    // The transfer is paused in libcurl for the client's rate limit.
    bool IsHeld() const noexcept { return m_held; }
    // Unpauses it; the body libcurl kept may be delivered from inside.
    void Resume();

    CURL* Easy() const noexcept { return m_easy; }
    IHttpRequestSink* Sink() const noexcept { return m_sink; }

protected:
    // Options of the kind of transfer; the GET has none.
    virtual CURLcode SetRequestOptions(CURL* easy);

private:
    static size_t OnData(char* data, size_t size, size_t count, void* user);
    // Counts every header byte of the transfer (each head, 1xx ones too,
    // and the trailers of a chunked body) and fails it past kMaxHeaderBytes.
    static size_t OnHeader(char* data, size_t size, size_t count, void* user);
    // libcurl's progress callback: fails a transfer that moved no byte for
    // the client's stall time-out.
    static int OnTransferInfo(void* user, curl_off_t downloadTotal, curl_off_t downloaded,
        curl_off_t uploadTotal, curl_off_t uploaded);
    size_t Receive(const char* data, size_t n);
    // Makes room in the memory body for total bytes and the terminating 0;
    // false when the body may not or cannot grow that far (m_failure says).
    [[nodiscard]] bool MakeRoom(uint64_t total);
    // The reply's headers, looked at when its first piece of body arrives:
    // false (m_failure says why) for a length past the bound, an encoding
    // the client never asked for, or a part it never asked for.
    [[nodiscard]] bool HeadersAllowBody();
    // Whether the deadline has passed: the client's clock is read as it
    // moves (its 32-bit milliseconds wrap), so a deadline of any length holds.
    [[nodiscard]] bool PastDeadline();

    CHttpClient& m_owner;
    curl_slist* m_headers = nullptr;
    IHttpRequestSink* m_sink;
    CoreString m_url; // UTF-8, blanks as %20
    CURL* m_easy = nullptr;
    CBuffer m_body;
    HRESULT m_result = S_OK;
    FILE* m_target;
    uint64_t m_written = 0; // bytes written to the file
    HRESULT m_failure = S_OK; // why Receive refused the body; wins over libcurl's write error
    bool m_sized = false; // the memory body was sized from Content-Length (or had none)
    bool m_headersChecked = false;
    bool m_askedRange = false; // a Range header line was given
    uint64_t m_bodyBound = HttpBounds::kNoBodyBound;
    uint64_t m_headerBytes = 0; // every header line received so far
    uint64_t m_deadlineMs = 0; // 0: none
    uint64_t m_elapsedMs = 0; // on the client's clock since Prepare
    uint32_t m_lastTick = 0;
    bool m_held = false;
    curl_off_t m_movedBytes = 0; // bytes moved either way when last seen
    int64_t m_movedAtMs = 0; // steady-clock milliseconds when bytes last moved
};

// A POST of a byte buffer, shared with the caller's until the transfer ends.
class CHttpPostRequest final : public CHttpTransfer {
public:
    CHttpPostRequest(CHttpClient& owner, IHttpRequestSink* sink, const CBuffer& body) noexcept
        : CHttpTransfer(owner, sink, nullptr), m_request(body)
    {
    }

protected:
    CURLcode SetRequestOptions(CURL* easy) override;

private:
    CBuffer m_request;
};
