#include "online/CHttpClient.h"

#include "online/ResultCodes.h"

#include "CHttpTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// libcurl's global set-up, held by every live client.
std::mutex g_globalLock;
uint32_t g_globalUsers = 0;

HRESULT AcquireCurlGlobal()
{
    std::lock_guard<std::mutex> guard(g_globalLock);
    if (g_globalUsers == 0) {
        const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
        if (code != CURLE_OK)
            return HResultFromTransferError(code);
    }
    ++g_globalUsers;
    return S_OK;
}

void ReleaseCurlGlobal()
{
    std::lock_guard<std::mutex> guard(g_globalLock);
    if (g_globalUsers > 0 && --g_globalUsers == 0)
        curl_global_cleanup();
}

// The module's global client and the number of creates outstanding.
std::mutex g_clientLock;
CHttpClient* g_client = nullptr; // holds one reference while g_clientUsers > 0
uint32_t g_clientUsers = 0;

// How long after a pause ends the next one still starts at its end.
constexpr uint32_t kCatchUpMs = 50;
// The longest pause one piece can cause (a day).
constexpr uint32_t kMaxPauseMs = 24 * 3600 * 1000;

CURLM* Multi(void* handle)
{
    return static_cast<CURLM*>(handle);
}

// The first of the environment variables that is set and not empty, the
// lower-case name before the upper-case one.
CoreWString Environment(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        for (bool upper : {false, true}) {
            std::string variable(name);
            if (upper) {
                for (char& c : variable)
                    c = static_cast<char>(c & ~0x20);
            }
            const char* value = std::getenv(variable.c_str());
            if (value && *value)
                return CoreWString::FromCodePage(value, kCodePageUtf8);
        }
    }
    return CoreWString();
}

} // namespace

CHttpClient::CHttpClient(CTimerSource* ticks) : m_ticks(ticks ? ticks : &CTimerSource::System())
{
    m_globalHeld = SUCCEEDED(AcquireCurlGlobal());
    if (m_globalHeld)
        m_multi = curl_multi_init();
}

CHttpClient::~CHttpClient()
{
    auto transfers = std::move(m_transfers);
    m_transfers.clear();
    for (auto& [easy, transfer] : transfers)
        Discard(std::move(transfer));
    if (m_multi)
        curl_multi_cleanup(Multi(m_multi));
    if (m_globalHeld)
        ReleaseCurlGlobal();
}

void CHttpClient::SetProxy(uint32_t mode, const CoreWString& proxy, const CoreWString& bypass)
{
    m_proxyMode = mode;
    m_proxy = proxy;
    m_proxyBypass = bypass;
}

void CHttpClient::SetProxyCredentials(const CoreWString& user, const CoreWString& password)
{
    m_proxyUser = user;
    m_proxyPassword = password;
}

void CHttpClient::DecideProxy(const CoreString& url)
{
    const bool https = url.Length() >= 5 && (url.Data()[4] | 0x20) == 's';
    CoreWString proxy =
        https ? Environment({"https_proxy", "all_proxy"}) : Environment({"http_proxy", "all_proxy"});
    m_proxy = proxy;
    m_proxyBypass = Environment({"no_proxy"});
    m_proxyMode = proxy.IsEmpty() ? kProxyNone : kProxyNamed;
}

uint32_t CHttpClient::Ticks() const
{
    return m_ticks->TimeGetTime();
}

void CHttpClient::Throttle(uint32_t n)
{
    if (m_maxBytesPerSecond == 0 || n == 0)
        return;
    const uint32_t now = Ticks();
    const double cost = 1000.0 / m_maxBytesPerSecond * n;
    const uint32_t passed = now - m_pauseStart;
    // A piece worth less than a millisecond pauses nothing; it is owed.
    double length = cost + m_pauseFraction;
    if (m_pauseLength != 0 && passed < m_pauseLength) {
        // Still paused (Receive holds pieces during a pause, so only a
        // piece taken some other way gets here): the rest comes first.
        length += m_pauseLength - passed;
        m_pauseStart = now;
    } else if (m_pauseLength != 0 && passed - m_pauseLength < kCatchUpMs) {
        // The pump came a little after the pause ended: the new pause starts
        // where the old one ended, so the pump's lateness is not lost time.
        m_pauseStart += m_pauseLength;
    } else {
        m_pauseStart = now;
    }
    length = std::min(length, double(kMaxPauseMs));
    m_pauseLength = static_cast<uint32_t>(length);
    m_pauseFraction = length - m_pauseLength;
}

uint32_t CHttpClient::ReadSize() const noexcept
{
    if (m_maxBytesPerSecond == 0)
        return kLargestRead;
    return std::clamp<uint32_t>(m_maxBytesPerSecond / 10, kSmallestRead, kLargestRead);
}

bool CHttpClient::MustHold(uint32_t n) const noexcept
{
    const uint32_t remaining = PauseRemaining();
    if (remaining == 0)
        return false;
    // The pieces of one read (about a tenth of a second's worth) go on
    // together, so the pump wakes once a read rather than once a piece; a
    // piece that would take the pause further waits for it to end.
    const double readMs = 1000.0 * ReadSize() / m_maxBytesPerSecond;
    return remaining + 1000.0 * n / m_maxBytesPerSecond > readMs;
}

void CHttpClient::ResumeHeldTransfers()
{
    if (m_heldTransfers == 0)
        return;
    std::vector<CURL*> held;
    for (const auto& [easy, transfer] : m_transfers) {
        if (transfer && transfer->IsHeld())
            held.push_back(static_cast<CURL*>(easy));
    }
    m_heldTransfers = 0;
    for (CURL* easy : held) {
        // A sink called meanwhile may have cancelled it.
        auto found = m_transfers.find(easy);
        if (found == m_transfers.end() || !found->second)
            continue;
        found->second->Resume();
    }
}

uint32_t CHttpClient::PauseRemaining() const noexcept
{
    if (m_pauseLength == 0)
        return 0;
    const uint32_t passed = Ticks() - m_pauseStart;
    return passed < m_pauseLength ? m_pauseLength - passed : 0;
}

HRESULT CHttpClient::Download(IHttpRequestSink* sink, const CoreWString& url, FILE* target,
    std::span<const CoreWString> headers, const HttpBounds& bounds)
{
    if (!sink)
        return E_POINTER;
    std::unique_ptr<CHttpTransfer> transfer(new (std::nothrow) CHttpTransfer(*this, sink, target));
    if (!transfer)
        return E_OUTOFMEMORY;
    return Start(std::move(transfer), url, headers, bounds);
}

HRESULT CHttpClient::Post(
    IHttpRequestSink* sink, const CoreWString& url, const CBuffer& body, std::span<const CoreWString> headers)
{
    if (!sink)
        return E_POINTER;
    std::unique_ptr<CHttpTransfer> transfer(new (std::nothrow) CHttpPostRequest(*this, sink, body));
    if (!transfer)
        return E_OUTOFMEMORY;
    return Start(std::move(transfer), url, headers, HttpBounds());
}

HRESULT CHttpClient::Start(std::unique_ptr<CHttpTransfer> transfer, const CoreWString& url,
    std::span<const CoreWString> headers, const HttpBounds& bounds)
{
    if (!m_multi)
        return E_UNEXPECTED;
    for (const CoreWString& line : headers) {
        if (!transfer->AddHeader(line.ToNarrow(kCodePageUtf8)))
            return E_OUTOFMEMORY;
    }
    HRESULT hr = transfer->Prepare(url.ToNarrow(kCodePageUtf8), bounds);
    if (FAILED(hr))
        return hr;
    // The table's entry is made first, so nothing can fail once the
    // transfer is in the multi handle.
    CURL* easy = transfer->Easy();
    try {
        m_transfers.emplace(easy, nullptr);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const CURLMcode code = curl_multi_add_handle(Multi(m_multi), easy);
    if (code != CURLM_OK) {
        m_transfers.erase(easy);
        return HResultFromTransferMultiError(code);
    }
    m_transfers[easy] = std::move(transfer);
    ++m_started;
    return S_OK;
}

void CHttpClient::Discard(std::unique_ptr<CHttpTransfer> transfer)
{
    // Deleting the transfer cleans its easy handle up, which also takes it
    // out of the multi handle should the removal fail.
    curl_multi_remove_handle(Multi(m_multi), transfer->Easy());
}

uint32_t CHttpClient::CancelTransfers(IHttpRequestSink* sink)
{
    std::vector<std::unique_ptr<CHttpTransfer>> cancelled;
    for (auto it = m_transfers.begin(); it != m_transfers.end();) {
        if (it->second->Sink() == sink) {
            cancelled.push_back(std::move(it->second));
            it = m_transfers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& transfer : cancelled)
        Discard(std::move(transfer));
    return static_cast<uint32_t>(cancelled.size());
}

// One finished transfer: its result, then it leaves the multi handle and the
// table before its sink hears of it, so the sink may start, cancel or
// re-enter the pump freely.
HRESULT CHttpClient::Finish(void* easy, int code)
{
    auto found = m_transfers.find(easy);
    if (found == m_transfers.end())
        return S_OK;
    std::unique_ptr<CHttpTransfer> transfer = std::move(found->second);
    m_transfers.erase(found);

    HRESULT result = code == CURLE_OK ? S_OK : HResultFromTransferError(static_cast<uint32_t>(code));
    long status = 0;
    const CURLcode info = curl_easy_getinfo(transfer->Easy(), CURLINFO_RESPONSE_CODE, &status);
    if (info != CURLE_OK)
        result = HResultFromTransferError(info);
    else if (status >= 300)
        result = HResultFromHttpStatus(static_cast<uint32_t>(status));
    transfer->SetResult(result);
    const CURLMcode removed = curl_multi_remove_handle(Multi(m_multi), transfer->Easy());
    transfer->Complete();
    return removed == CURLM_OK ? S_OK : HResultFromTransferMultiError(removed);
}

HRESULT CHttpClient::UseTime()
{
    if (m_pauseLength != 0) {
        const uint32_t passed = Ticks() - m_pauseStart;
        if (passed < m_pauseLength)
            return S_FALSE;
        // Remembered a little longer so that the next pause can follow on.
        if (passed - m_pauseLength >= kCatchUpMs)
            m_pauseLength = 0;
    }
    if (!m_multi)
        return E_UNEXPECTED;
    ResumeHeldTransfers();
    for (;;) {
        m_started = 0;
        if (m_transfers.empty()) {
            m_running = 0;
            return S_FALSE;
        }
        int stillRunning = 0;
        const CURLMcode code = curl_multi_perform(Multi(m_multi), &stillRunning);
        if (code != CURLM_OK && code != CURLM_CALL_MULTI_PERFORM)
            return HResultFromTransferMultiError(code);
        m_running = static_cast<uint32_t>(stillRunning);
        HRESULT removal = S_OK;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(Multi(m_multi), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            // The message dies with the handle's removal: its fields go by value.
            const HRESULT hr = Finish(message->easy_handle, message->data.result);
            if (FAILED(hr) && SUCCEEDED(removal))
                removal = hr;
        }
        if (FAILED(removal))
            return removal;
        // Transfers started by a sink are performed at once.
        if (m_started == 0)
            return S_OK;
    }
}

void CHttpClient::Wait(uint32_t milliseconds)
{
    if (!m_multi)
        return;
    const uint32_t pause = PauseRemaining();
    if (pause) {
        // Nothing is performed until the pause ends, so the sockets are not
        // watched: a readable one would only wake the pump to no purpose.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, pause)));
        return;
    }
    if (m_heldTransfers != 0)
        return; // the pause is over: the next pump resumes them
    curl_multi_poll(Multi(m_multi), nullptr, 0, static_cast<int>(milliseconds), nullptr);
}

HRESULT createGlobalHttpClient()
{
    std::lock_guard<std::mutex> guard(g_clientLock);
    if (g_clientUsers > 0) {
        ++g_clientUsers;
        return S_OK;
    }
    // The set-up's own failure code; the client takes its own hold.
    HRESULT hr = AcquireCurlGlobal();
    if (FAILED(hr))
        return hr;
    CHttpClient* client = new CHttpClient();
    ReleaseCurlGlobal();
    if (!client)
        return E_OUTOFMEMORY;
    g_client = client;
    g_clientUsers = 1;
    return S_OK;
}

HRESULT destroyGlobalHttpClient()
{
    CHttpClient* released = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_clientLock);
        if (g_clientUsers == 0)
            return E_UNEXPECTED;
        if (--g_clientUsers == 0)
            released = std::exchange(g_client, nullptr);
    }
    if (released)
        released->Release();
    return S_OK;
}

CountedPtr<CHttpClient> getGlobalHttpClient()
{
    std::lock_guard<std::mutex> guard(g_clientLock);
    return CountedPtr<CHttpClient>(g_client);
}

uint32_t httpGlobalUsers()
{
    std::lock_guard<std::mutex> guard(g_globalLock);
    return g_globalUsers;
}
