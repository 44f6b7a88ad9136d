#include "CHttpTransfer.h"

#include "online/CHttpClient.h"
#include "online/ResultCodes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {

int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool StartsWithNoCase(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        if (*text == 0 || (*text | 0x20) != *prefix)
            return false;
    }
    return true;
}

// A bypass list in libcurl's form: entries separated by ',' ("<local>", this
// machine in the settings' form, becomes its names and addresses).
CoreString CurlBypassList(const CoreWString& bypass)
{
    CoreString list;
    CoreString entry;
    const CoreString text = bypass.ToNarrow(kCodePageUtf8);
    auto flush = [&] {
        if (entry.IsEmpty())
            return;
        if (!list.IsEmpty())
            list.Append(",", 1);
        if (entry == CoreString("<local>"))
            list.AppendString(CoreString("localhost,127.0.0.1,::1"));
        else
            list.AppendString(entry);
        entry.Empty();
    };
    for (uint32_t i = 0; i < text.Length(); ++i) {
        const char c = text.Data()[i];
        if (c == ';' || c == ',' || c == ' ' || c == '\t')
            flush();
        else
            entry.Append(&c, 1);
    }
    flush();
    return list;
}

} // namespace

CHttpTransfer::~CHttpTransfer()
{
    if (m_easy)
        curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headers);
}

bool CHttpTransfer::AddHeader(const CoreString& line)
{
    curl_slist* list = curl_slist_append(m_headers, line.Data());
    if (!list)
        return false;
    m_headers = list;
    if (StartsWithNoCase(line.Data(), "range:"))
        m_askedRange = true;
    return true;
}

HRESULT CHttpTransfer::Prepare(const CoreString& url, const HttpBounds& bounds)
{
    if (!m_easy)
        m_easy = curl_easy_init();
    if (!m_easy)
        return E_HANDLE;
    m_url = url;
    m_url.ReplaceAll(" ", "%20");
    // URLs come from servers (file-server bases); nothing but HTTP may run.
    if (!StartsWithNoCase(m_url.Data(), "http://") && !StartsWithNoCase(m_url.Data(), "https://"))
        return HResultFromTransferError(CURLE_UNSUPPORTED_PROTOCOL);

    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(m_easy, option, value);
    };
    set(CURLOPT_URL, m_url.Data());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);

    CHttpClient& client = m_owner;
    if (client.m_proxyMode == CHttpClient::kProxyUndecided)
        client.DecideProxy(m_url);
    if (client.m_proxyMode == CHttpClient::kProxyNamed && !client.m_proxy.IsEmpty()) {
        set(CURLOPT_PROXY, client.m_proxy.ToNarrow(kCodePageUtf8).Data());
        if (StartsWithNoCase(m_url.Data(), "https"))
            set(CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (!client.m_proxyBypass.IsEmpty())
            set(CURLOPT_NOPROXY, CurlBypassList(client.m_proxyBypass).Data());
    } else {
        // Direct means direct: an empty proxy keeps libcurl from taking one
        // from the environment by itself.
        set(CURLOPT_PROXY, "");
    }
    if (!client.m_proxyUser.IsEmpty()) {
        set(CURLOPT_PROXYUSERNAME, client.m_proxyUser.ToNarrow(kCodePageUtf8).Data());
        set(CURLOPT_PROXYPASSWORD, client.m_proxyPassword.ToNarrow(kCodePageUtf8).Data());
    }
    set(CURLOPT_WRITEFUNCTION, &CHttpTransfer::OnData);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &CHttpTransfer::OnHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_PRIVATE, this);
    // A large receive buffer takes what the socket holds in fewer reads
    // (libcurl still hands the body on in pieces of at most 16 KiB, its
    // CURL_MAX_WRITE_SIZE, so writes and sink calls stay one per 16 KiB);
    // with a limit, reads of about a tenth of a second's worth keep each
    // pause short.
    set(CURLOPT_BUFFERSIZE, static_cast<long>(client.ReadSize()));
    // The deadline runs on the client's clock (which a test may replace),
    // not libcurl's, and is checked with the stall in the progress callback.
    m_deadlineMs = client.m_timeoutMs;
    if (bounds.deadlineMs != 0 && (m_deadlineMs == 0 || bounds.deadlineMs < m_deadlineMs))
        m_deadlineMs = bounds.deadlineMs;
    m_elapsedMs = 0;
    m_lastTick = client.Ticks();
    m_bodyBound = bounds.bodyBytes;
    // libcurl refuses a longer Content-Length as soon as the headers are in;
    // Receive counts what comes without one.
    if (m_bodyBound != HttpBounds::kNoBodyBound)
        set(CURLOPT_MAXFILESIZE_LARGE,
            static_cast<curl_off_t>(std::min<uint64_t>(m_bodyBound, std::numeric_limits<curl_off_t>::max())));
    if (client.m_connectTimeoutMs)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.m_connectTimeoutMs));
    if (client.m_stallMs || m_deadlineMs) {
        m_movedAtMs = SteadyMilliseconds();
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &CHttpTransfer::OnTransferInfo);
        set(CURLOPT_XFERINFODATA, this);
    }
    if (client.m_lowSpeedBytes && client.m_lowSpeedSeconds) {
        set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(client.m_lowSpeedBytes));
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.m_lowSpeedSeconds));
    }
    if (m_headers)
        set(CURLOPT_HTTPHEADER, m_headers);
    if (code == CURLE_OK)
        code = SetRequestOptions(m_easy);
    return code == CURLE_OK ? S_OK : HResultFromTransferError(code);
}

CURLcode CHttpTransfer::SetRequestOptions(CURL*)
{
    return CURLE_OK;
}

int CHttpTransfer::OnTransferInfo(
    void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto* transfer = static_cast<CHttpTransfer*>(user);
    if (transfer->PastDeadline()) {
        transfer->m_failure = HResultFromTransferError(CURLE_OPERATION_TIMEDOUT);
        return 1; // libcurl ends the transfer
    }
    if (transfer->m_owner.m_stallMs == 0)
        return 0;
    const int64_t now = SteadyMilliseconds();
    const curl_off_t moved = downloaded + uploaded;
    // A transfer held for the rate limit is not stalled.
    if (moved != transfer->m_movedBytes || transfer->m_held) {
        transfer->m_movedBytes = moved;
        transfer->m_movedAtMs = now;
        return 0;
    }
    if (now - transfer->m_movedAtMs < static_cast<int64_t>(transfer->m_owner.m_stallMs))
        return 0;
    transfer->m_failure = HResultFromTransferError(CURLE_OPERATION_TIMEDOUT);
    return 1; // libcurl ends the transfer
}

size_t CHttpTransfer::OnData(char* data, size_t size, size_t count, void* user)
{
    if (size != 0 && count > std::numeric_limits<uint32_t>::max() / size)
        return 0;
    return static_cast<CHttpTransfer*>(user)->Receive(data, size * count);
}

size_t CHttpTransfer::OnHeader(char* data, size_t size, size_t count, void* user)
{
    (void)data;
    auto* transfer = static_cast<CHttpTransfer*>(user);
    // libcurl bounds a head (its lines and its 1xx heads), but not the
    // trailers of a chunked body, which it keeps in memory as they come: a
    // server sending trailer lines without end would fill the memory until
    // the transfer stalls.
    transfer->m_headerBytes += static_cast<uint64_t>(size) * count;
    if (transfer->m_headerBytes > CHttpClient::kMaxHeaderBytes) {
        transfer->m_failure = HResultFromTransferError(CURLE_RECV_ERROR);
        return 0;
    }
    return size * count;
}

// Returning fewer bytes than given fails the transfer with CURLE_WRITE_ERROR:
// a body that cannot be kept (no memory, a failing write) is never reported
// as complete.
size_t CHttpTransfer::Receive(const char* data, size_t n)
{
    if (n == 0)
        return 0;
    if (!m_headersChecked && !HeadersAllowBody())
        return 0;
    if (m_owner.MustHold(static_cast<uint32_t>(n))) {
        // The client is paused for the rate limit and this piece would take
        // it past one read's worth: libcurl keeps the piece and stops
        // reading until Resume.
        m_held = true;
        ++m_owner.m_heldTransfers;
        return CURL_WRITEFUNC_PAUSE;
    }
    m_owner.Throttle(static_cast<uint32_t>(n));
    const uint64_t received = m_target ? m_written : m_body.Size();
    const uint64_t total = received + n;
    // Past the bound: the piece is not kept, and the transfer ends.
    if (total > m_bodyBound) {
        m_failure = HResultFromTransferError(CURLE_FILESIZE_EXCEEDED);
        return 0;
    }
    // A body that cannot be kept in memory is refused before the sink hears
    // of it.
    if (!m_target && !MakeRoom(total))
        return 0;
    if (received == 0)
        m_sink->OnStart(m_url.ToWide(kCodePageUtf8).Data());
    if (m_target) {
        if (std::fwrite(data, 1, n, m_target) != n)
            return 0;
        m_written = total;
        m_sink->OnBody(reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(n));
    } else {
        std::memcpy(m_body.Data() + received, data, n);
        // The body is always followed by a 0 byte that is not part of it.
        m_body.Data()[total] = 0;
        // MakeRoom made room for total + 1 bytes, so this cannot fail.
        (void)m_body.Resize(static_cast<uint32_t>(total), CBuffer::kResizeAllowShrink);
    }
    m_sink->OnProgress(
        static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max())));
    return n;
}

bool CHttpTransfer::HeadersAllowBody()
{
    m_headersChecked = true;
    curl_off_t length = -1;
    if (m_bodyBound != HttpBounds::kNoBodyBound &&
        curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
        static_cast<uint64_t>(length) > m_bodyBound) {
        m_failure = HResultFromTransferError(CURLE_FILESIZE_EXCEEDED);
        return false;
    }
    // An error reply is reported by its status, whatever its body.
    long status = 0;
    if (curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status >= 300)
        return true;
    // The client asks for no encoding (no Accept-Encoding, libcurl decodes
    // nothing), so a coded body would be taken for the body itself.
    struct Allowed {
        const char* header;
        const char* tokens[2];
    };
    for (const Allowed& allowed : {Allowed{"Content-Encoding", {"identity", nullptr}},
             Allowed{"Transfer-Encoding", {"chunked", "identity"}}}) {
        curl_header* first = nullptr;
        if (curl_easy_header(m_easy, allowed.header, 0, CURLH_HEADER, -1, &first) != CURLHE_OK || !first)
            continue;
        const size_t amount = first->amount;
        for (size_t index = 0; index < amount; ++index) {
            curl_header* header = nullptr;
            if (curl_easy_header(m_easy, allowed.header, index, CURLH_HEADER, -1, &header) != CURLHE_OK ||
                !header)
                continue;
            std::string_view value(header->value ? header->value : "");
            while (!value.empty()) {
                const size_t comma = value.find(',');
                std::string_view token = value.substr(0, comma);
                value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
                while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
                    token.remove_prefix(1);
                while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
                    token.remove_suffix(1);
                if (token.empty())
                    continue;
                bool known = false;
                for (const char* word : allowed.tokens)
                    known |= word && token.size() == std::strlen(word) &&
                        StartsWithNoCase(std::string(token).c_str(), word);
                if (!known) {
                    m_failure = HResultFromTransferError(CURLE_BAD_CONTENT_ENCODING);
                    return false;
                }
            }
        }
    }
    if (!m_askedRange && status == 206) {
        m_failure = HResultFromTransferError(CURLE_RANGE_ERROR);
        return false;
    }
    return true;
}

bool CHttpTransfer::PastDeadline()
{
    if (m_deadlineMs == 0)
        return false;
    const uint32_t now = m_owner.Ticks();
    m_elapsedMs += static_cast<uint32_t>(now - m_lastTick);
    m_lastTick = now;
    return m_elapsedMs >= m_deadlineMs;
}

bool CHttpTransfer::MakeRoom(uint64_t total)
{
    const uint64_t cap = m_owner.m_maxMemoryBody;
    uint64_t wanted = total;
    if (!m_sized) {
        // The reply's length, known once its headers are in: the body gets
        // its storage once, and one that could never be kept is refused
        // before anything is allocated.
        m_sized = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0) {
            if (static_cast<uint64_t>(length) > cap) {
                m_failure = E_OUTOFMEMORY;
                return false;
            }
            wanted = std::max<uint64_t>(wanted, static_cast<uint64_t>(length));
        }
    }
    if (total > cap) {
        m_failure = E_OUTOFMEMORY;
        return false;
    }
    const CBufferBlock* block = m_body.GetBlock();
    const uint64_t capacity = block ? block->Capacity() : 0;
    if (total + 1 <= capacity)
        return true;
    // Without a length, doubling keeps the copies linear in the body's size.
    if (wanted == total)
        wanted = std::max<uint64_t>(total, std::min<uint64_t>(capacity * 2, cap));
    const uint32_t size = m_body.Size();
    if (!m_body.Resize(static_cast<uint32_t>(wanted + 1), 0)) {
        m_failure = E_OUTOFMEMORY;
        return false;
    }
    // A shrink, which cannot fail.
    (void)m_body.Resize(size, CBuffer::kResizeAllowShrink);
    ++m_owner.m_bodyAllocations;
    return true;
}

void CHttpTransfer::Resume()
{
    if (!m_held)
        return;
    m_held = false;
    m_movedAtMs = SteadyMilliseconds();
    // The piece libcurl kept may come back through Receive right here and
    // hold the transfer again.
    curl_easy_pause(m_easy, CURLPAUSE_CONT);
}

void CHttpTransfer::Complete()
{
    if (FAILED(m_failure))
        m_result = m_failure;
    if (!m_target && SUCCEEDED(m_result) && m_body.IsEmpty())
        m_result = E_FAIL;
    if (FAILED(m_result))
        m_sink->OnError(m_result);
    m_sink->OnComplete(m_result, &m_body);
}

CURLcode CHttpPostRequest::SetRequestOptions(CURL* easy)
{
    CURLcode code = curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_request.Size()));
    if (code == CURLE_OK)
        code = curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
            m_request.IsEmpty() ? "" : reinterpret_cast<const char*>(m_request.Data()));
    return code;
}
