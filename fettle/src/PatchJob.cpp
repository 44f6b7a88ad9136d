/*
 * Runs a patch job on its own thread and fetches its files over one HTTP client, at most two
 * transfers at a time. The job thread queues items with AddDownload and blocks in WaitForDownload
 * on m_wake. The host's UseTime pump drives the client, and the client's callbacks on
 * CDownloadItem move each item from queued to transferring to finished. Every callback path ends
 * in m_wake.Set so the waiter re-checks the item's state. m_httpLock guards the client, queue and
 * slots. Retries park an item in its slot until due, and failures either retry the same server,
 * rotate m_servers or finish the item with its error.
 */
#include "PatchJob.h"

#include "FettleLog.h"
#include "PatchPaths.h"
#include "WorkingFiles.h"

#include "corelib/CGameClock.h"
#include "corelib/CIniFile.h"
#include "corelib/FileInfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char16_t* kIniFile = u"./launcher.ini";
constexpr const char16_t* kIniSection = u"Fettle";

// A whole number from ./launcher.ini [Fettle]: the fallback when the key is
// absent or the number negative, at most limit. The settings reader's own
// integers wrap at 2^32, so a long number could become any small one; here
// the digits decide, and a number past the limit counts as the limit.
uint32_t ReadIniNumber(const char16_t* key, uint32_t fallback, uint32_t limit)
{
    // With no readable settings file the key cannot be read, so the default stands.
    if (!LauncherIniReadable())
        return fallback;
    CIniFile ini;
    ini.Set(CoreWString(kIniSection), CoreWString(), CoreWString(kIniFile));
    CoreWString text;
    // The fallback, formatted as decimal text, is the default, so an absent key parses back to the
    // fallback itself.
    ini.GetString(text, CoreWString(key), CoreString::Format("%u", fallback).ToWide(kCodePageUtf8));
    std::u16string_view digits = text.View();
    // A leading '+' is skipped and any negative number yields the fallback. For example, "+42"
    // gives 42 and "-5" gives the fallback.
    if (!digits.empty() && (digits.front() == u'+' || digits.front() == u'-')) {
        if (digits.front() == u'-')
            return fallback;
        digits.remove_prefix(1);
    }
    uint64_t value = 0;
    // Parsing stops at the first non-digit, so "30s" reads as 30.
    for (const char16_t c : digits) {
        if (c < u'0' || c > u'9')
            break;
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - u'0'), uint64_t{limit} + 1);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(value, limit));
}

bool IsHttpStatus(HRESULT error)
{
    // The upper 20 bits select the range of errors whose low 12 bits carry an HTTP status, which
    // HandleFailure prints as the status.
    return (static_cast<uint32_t>(error) & 0xFFFFF000u) == 0x80044000u;
}

} // namespace

CDownloadItem::CDownloadItem(CPatchJob* owner, uint32_t key, const CoreWString& itemName,
    const CoreWString& path, const CoreWString& folder, const CoreWString& targetPath, uint32_t expected,
    uint64_t most)
    : job(owner),
      id(key),
      name(itemName),
      relativePath(path),
      root(folder),
      target(targetPath),
      expectedSize(expected),
      bound(most)
{
}

CDownloadItem::~CDownloadItem()
{
    (void)CloseFile();
}

HRESULT CDownloadItem::CloseFile()
{
    HRESULT result = S_OK;
    // A null file means no open target, so closing twice is harmless and returns S_OK.
    if (file) {
        // fclose flushes the stdio buffer, so a failed buffered write first shows up here.
        if (fclose(file) != 0) {
            result = HResultFromErrnoValue(errno);
            FettleLog(kFettleLogFailure, "Trying to fclose() file: %ls error: 0x%08x", target.Data(),
                static_cast<uint32_t>(result));
        }
        file = nullptr;
    }
    return result;
}

void CDownloadItem::OnBody(const uint8_t* data, uint32_t size)
{
    // Bytes are only queued into the digest here. WaitForDownload drains it on the job thread.
    if (hashed)
        digest.Add(data, size);
}

void CDownloadItem::OnStart(const char16_t* /*url*/)
{
    job->OnTransferStarted(this);
}

void CDownloadItem::OnProgressOf(uint32_t /*current*/, uint32_t /*total*/)
{
}

void CDownloadItem::OnProgress(uint32_t received)
{
    job->OnTransferProgress(this, received);
}

void CDownloadItem::OnError(HRESULT error)
{
    failed = true;
    // The flag makes the OnComplete that follows this error a no-op, so a failure is never handled
    // both as a failure and as a completion.
    job->OnDownloadFailed(this, error);
}

void CDownloadItem::OnComplete(HRESULT outcome, const CBuffer* /*body*/)
{
    // The flag is cleared as it is consumed, so a later transfer of the same item (a retry)
    // reports normally.
    if (failed) {
        failed = false;
        return;
    }
    job->OnDownloadDone(this, outcome);
}

CPatchJob::CPatchJob(IPatchJobOwner* owner, const PatchSettings& settings)
    : CThread(kStackSize), m_owner(owner), m_settings(settings)
{
    // Balanced by the Release in the destructor.
    m_owner->AddRef();
    m_proxy = CountedPtr<FettleSinkProxy>::Adopt(new FettleSinkProxy(settings.eventSink.Get()));
    m_http = CountedPtr<CHttpClient>::Adopt(new CHttpClient());
    // The connect and stall limits are given in milliseconds. kMaxLimitSeconds (a day) keeps
    // seconds*1000 within 32 bits.
    m_http->SetMaxBytesPerSecond(m_settings.throttle);
    m_http->SetConnectTimeout(ConnectTimeoutSeconds() * 1000);
    m_http->SetStallTimeout(LowSpeedSeconds() * 1000);
    m_http->SetLowSpeedLimit(LowSpeedFloor(), LowSpeedSeconds());
    // A proxy access type of 0 leaves the client's proxy settings untouched.
    if (m_settings.proxyAccess != 0) {
        m_http->SetProxy(m_settings.proxyAccess, m_settings.proxy, m_settings.proxyBypass);
        m_http->SetProxyCredentials(m_settings.proxyUser, m_settings.proxyPassword);
    }
    // Each server is listed twice, so a switch pops two entries, and size() > 2 means another
    // server remains.
    for (const CoreWString& server : m_settings.fileServers) {
        m_servers.push_back(server);
        m_servers.push_back(server);
    }
}

void CPatchJob::StopAndDrain()
{
    if (!m_started)
        return;
    // Only a running thread gets the stop request, but the pump below still runs until every
    // queued event and the end report are delivered.
    if (IsRunning())
        SetStopRequested(true);
    // UseTime returns false once it has delivered the end report and joined. Between pumps the
    // client waits up to 10 ms under the lock.
    while (UseTime()) {
        std::lock_guard<std::recursive_mutex> lock(m_httpLock);
        m_http->Wait(10);
    }
    (void)Join();
}

CPatchJob::~CPatchJob()
{
    // ClearDownloads deletes the queued items only. Items parked in a slot for a retry sit outside
    // the queue, so they are deleted separately below.
    ClearDownloads();
    for (Slot& slot : m_slots) {
        delete slot.waiting;
        slot.waiting = nullptr;
    }
    m_wake.Close();
    m_owner->Release();
}

uint32_t CPatchJob::Run()
{
    Work();
    // An aborted job undoes its work and reports E_ABORT, whatever result Work set.
    if (IsAborted()) {
        (void)Revert();
        m_result = E_ABORT;
    }
    // End runs in every case, so the host's pump eventually sees the end of events and stops.
    if (!m_proxy->End())
        FettleLog(kFettleLogFailure, "No memory left to end the patch operation's events.");
    return 0;
}

void CPatchJob::OnStopRequested()
{
    Abort();
}

void CPatchJob::Abort()
{
    (void)m_proxy->Abort();
    // False only once the event is closed (destructor), when no one waits for it.
    (void)m_wake.Set();
}

void CPatchJob::SetThrottle(uint32_t bytesPerSecond)
{
    std::lock_guard<std::recursive_mutex> lock(m_httpLock);
    m_settings.throttle = bytesPerSecond;
    m_http->SetMaxBytesPerSecond(bytesPerSecond);
    // The low-speed floor depends on the throttle (at most half of it), so it is recomputed with
    // the new rate.
    m_http->SetLowSpeedLimit(LowSpeedFloor(), LowSpeedSeconds());
}

uint32_t CPatchJob::LowSpeedFloor() const
{
    // A throttled download is not held to more than half its throttle.
    uint32_t floor = std::max(kStallFloorBytesPerSecond, MinimumSpeed(m_settings.minimumSpeed));
    if (m_settings.throttle != 0)
        floor = std::min(floor, m_settings.throttle / 2);
    return floor;
}

uint32_t CPatchJob::DownloadedBytes() const noexcept
{
    // The proxy's finished files plus the current one.
    return m_proxy->GetFinishedBytes() + m_proxy->GetCurrentBytes();
}

bool CPatchJob::UseTime()
{
    // After the end report the pump does nothing, so further calls from StopAndDrain return false
    // at once.
    if (m_ended)
        return false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_httpLock);
        // A start that found the working folders locked is retried on each pump until the lock is
        // free.
        if (m_startDeferred)
            StartDownloads();
        const double now = GetGameTime();
        for (Slot& slot : m_slots) {
            // A parked retry falls due on the core clock. Clearing the slot frees it, and pushing
            // to the front makes the retry the first item StartDownloads assigns a slot to.
            if (slot.waiting && now >= slot.due) {
                CDownloadItem* item = slot.waiting;
                slot = Slot();
                item->slot = -1;
                m_queue.push_front(item);
                StartDownloads();
            }
        }
        // A failing client finishes every outstanding item with E_FAIL and wakes the job thread,
        // so WaitForDownload cannot block forever.
        if (FAILED(m_http->UseTime())) {
            FailOutstanding(E_FAIL);
            // The job thread ends without network now; its events still
            // reach the host below.
        }
    }
    // The pump keeps returning true while the proxy still has events to deliver. The end report
    // follows only after the last one.
    if (m_proxy->Drain())
        return true;
    m_ended = true;
    const HRESULT result = m_result;
    // The job thread has finished by now, since its End ran last, so Join returns and the items
    // can be freed.
    EndReport(result, PatchesApplied(), DownloadedBytes());
    (void)Join();
    ClearDownloads();
    return false;
}

uint32_t CPatchJob::AddDownload(const CoreWString& name, const CoreWString& relativePath,
    const CoreWString& root, const CoreWString& target, uint32_t expectedSize, uint64_t bound, bool hashed)
{
    std::lock_guard<std::recursive_mutex> lock(m_httpLock);
    // Keys start at 1 and only grow, so a key never names two items in one job.
    auto* item = new CDownloadItem(this, ++m_lastKey, name, relativePath, root, target, expectedSize, bound);
    item->hashed = hashed;
    m_queue.push_back(item);
    return item->id;
}

void CPatchJob::StartDownloads()
{
    std::lock_guard<std::recursive_mutex> lock(m_httpLock);
    // The job thread may be pruning the working folders: the folders and
    // the files are made under its lock, or at a later pump.
    std::unique_lock<std::mutex> folders(m_folderLock, std::try_to_lock);
    // The host never blocks on the job thread's folder pruning. When the folder lock is busy, this
    // start is deferred to a later pump.
    m_startDeferred = !folders.owns_lock();
    if (m_startDeferred)
        return;
    // Iterative: a failure frees its slot and the walk goes on, where a
    // recursion through the failure path would take one stack level per
    // failing item.
    for (CDownloadItem* item : m_queue) {
        const uint32_t state = item->state.load(std::memory_order_acquire);
        // Finished items and items already holding a slot are passed over, so each call only fills
        // free slots.
        if (state == CDownloadItem::kFinished || item->slot >= 0)
            continue;
        int32_t free = -1;
        for (uint32_t i = 0; i < kSlotCount; ++i) {
            if (!m_slots[i].busy) {
                free = static_cast<int32_t>(i);
                break;
            }
        }
        // With both slots busy, the remaining queued items wait for the next completion or failure
        // to call this again.
        if (free < 0)
            return;
        m_slots[free].busy = true;
        item->slot = free;
        // The progress counters restart for every attempt, including retries.
        item->bytesReceived.store(0, std::memory_order_relaxed);
        item->wokenAtBytes = 0;

        if (m_servers.empty()) {
            FettleLog(kFettleLogFailure, "No file servers found.");
            HandleFailure(item, E_UNEXPECTED);
            continue;
        }
        CoreWString base = m_servers.front();
        uint32_t length = base.Length();
        while (length > 0 && base.Data()[length - 1] == u'/')
            --length;
        std::u16string text(base.Data(), length);
        text += u'/';
        text.append(item->relativePath.Data(), item->relativePath.Length());
        std::replace(text.begin(), text.end(), u'\\', u'/');
        const CoreWString url(text.c_str());
        if (item->retryCount == 0)
            FettleLog(kFettleLogInfo, "Queueing download of <%ls> to <%ls>", url.Data(), item->target.Data());

        const HeldFolders* folders = m_settings.folders.get();
        // The parent folders of the target are created before the file. A job without held folders
        // fails the item.
        const HRESULT made = folders ? MakeWorkingFolders(*folders, item->target) : E_UNEXPECTED;
        if (FAILED(made)) {
            FettleLog(kFettleLogFailure, "Could not create directory %ls, error 0x%08x.", item->target.Data(),
                static_cast<uint32_t>(made));
            HandleFailure(item, made);
            continue;
        }
        int fd = -1;
        // The file is created fresh inside the held folders and handed to stdio. If fdopen fails,
        // the descriptor is closed here because no FILE owns it yet.
        HRESULT opened = CreateFreshFile(*folders, item->target, fd);
        if (SUCCEEDED(opened)) {
            item->file = fdopen(fd, "wb");
            if (!item->file) {
                opened = HResultFromErrnoValue(errno);
                close(fd);
            } else {
                // A larger buffer where it can be had; the default otherwise
                // (setvbuf takes the size only with a buffer given).
                if (!item->fileBuffer)
                    item->fileBuffer.reset(new (std::nothrow) char[kFileBufferBytes]);
                if (item->fileBuffer)
                    (void)setvbuf(item->file, item->fileBuffer.get(), _IOFBF, kFileBufferBytes);
            }
        }
        if (FAILED(opened)) {
            const CoreString why =
                CoreString::Format("Trying to fopen(), error 0x%08x.", static_cast<uint32_t>(opened));
            FettleLog(kFettleLogFailure, "%s file: %ls error: %d", why.Data(), item->target.Data(),
                static_cast<int>(E_FAIL));
            HandleFailure(item, E_FAIL);
            continue;
        }
        if (item->hashed)
            item->digest.Reset();
        item->startTime = GetGameTime();
        item->failed = false;
        HttpBounds bounds;
        bounds.bodyBytes = item->bound;
        // The deadline is derived from the item's bound and the current throttle, and is kept on
        // the item so HandleFailure can tell a deadline time-out from another time-out.
        item->deadlineSeconds = DeadlineSeconds(item->bound, m_settings.throttle);
        bounds.deadlineMs = item->deadlineSeconds * 1000;
        const HRESULT started = m_http->Download(item, url, item->file, {}, bounds);
        if (FAILED(started)) {
            FettleLog(kFettleLogFailure, "Trying to download %ls. error 0x%08x", url.Data(),
                static_cast<uint32_t>(started));
            HandleFailure(item, started);
        }
    }
}

void CPatchJob::Wake(CDownloadItem* item)
{
    // The event is set only once a job thread has begun waiting for this item. Progress on an item
    // nobody waits for wakes no one.
    if (item->waiterPresent.load(std::memory_order_acquire))
        // False only once the event is closed (destructor), when no one waits for it.
        (void)m_wake.Set();
}

void CPatchJob::FreeSlot(CDownloadItem* item)
{
    // Resetting the slot also clears busy, so StartDownloads can reuse it.
    if (item->slot >= 0)
        m_slots[item->slot] = Slot();
    item->slot = -1;
}

void CPatchJob::OnTransferStarted(CDownloadItem* item)
{
    item->state.store(CDownloadItem::kTransferring, std::memory_order_release);
    Wake(item);
}

void CPatchJob::OnTransferProgress(CDownloadItem* item, uint32_t bytes)
{
    item->bytesReceived.store(bytes, std::memory_order_release);
    bool started = false;
    // Progress can arrive without OnStart. The first report then marks the transfer started and
    // always wakes the waiter.
    if (item->state.load(std::memory_order_acquire) == CDownloadItem::kQueued) {
        item->state.store(CDownloadItem::kTransferring, std::memory_order_release);
        started = true;
    }
    // With kWakeBytes of 262144, wakes happen at 262144, 524288 and so on. A count lower than the
    // last wake point (a restarted attempt) wakes at once and resets the mark.
    if (started || bytes < item->wokenAtBytes || bytes - item->wokenAtBytes >= kWakeBytes) {
        item->wokenAtBytes = bytes;
        Wake(item);
    }
}

uint32_t CPatchJob::RetryDelaySeconds()
{
    return ReadIniNumber(u"FileServerTimeoutRetryDelaySeconds", 20, kMaxRetryDelaySeconds);
}

uint32_t CPatchJob::MinimumSpeed(uint32_t replyMinimum)
{
    const uint32_t fromFile = ReadIniNumber(u"FileServerMinimumBytesPerSecond", 0, UINT32_MAX);
    // The file value can only lower the reply's minimum, and 0 means unset. With reply 5000, a
    // file value of 2000 gives 2000 and 8000 gives 5000.
    return (fromFile == 0 || fromFile > replyMinimum) ? replyMinimum : fromFile;
}

// At most a day: the limits become milliseconds.
uint32_t CPatchJob::ConnectTimeoutSeconds()
{
    return ReadIniNumber(u"ConnectTimeoutSeconds", 30, kMaxLimitSeconds);
}

uint32_t CPatchJob::LowSpeedSeconds()
{
    return ReadIniNumber(u"LowSpeedSeconds", 30, kMaxLimitSeconds);
}

uint64_t CPatchJob::DeadlineSeconds(uint64_t bytes, uint32_t throttle)
{
    const uint32_t connect = ConnectTimeoutSeconds();
    const uint32_t window = LowSpeedSeconds();
    uint64_t rate = kStallFloorBytesPerSecond;
    if (throttle != 0)
        rate = std::min<uint64_t>(rate, std::max<uint32_t>(throttle / 2, 1));
    // A zero limit falls back to 300 s or 30 s. For 1,000,000 bytes with both limits 30 and no
    // throttle: 30 + 30 + 10000 = 10060 s. The division rounds up.
    return (connect != 0 ? connect : 300) + (window != 0 ? window : 30) + (bytes + rate - 1) / rate;
}

void CPatchJob::OnDownloadDone(CDownloadItem* item, HRESULT result)
{
    std::lock_guard<std::recursive_mutex> lock(m_httpLock);
    const double elapsed = GetGameTime() - item->startTime;
    // A write that never reached the disk fails the download.
    const HRESULT closed = item->CloseFile();
    if (SUCCEEDED(result) && FAILED(closed))
        result = closed;
    if (item->hashed)
        item->digest.Complete();
    const uint32_t threshold = MinimumSpeed(m_settings.minimumSpeed);
    const double received = item->bytesReceived.load(std::memory_order_relaxed);
    // Only transfers longer than 10 s are judged. For example, 500,000 bytes in 100 s is 5000 B/s,
    // which is below a 10000 threshold. The download still succeeds, and only later downloads use
    // the next server.
    if (elapsed > 10.0 && threshold > received / elapsed) {
        const int bps = static_cast<int>(received / elapsed);
        if (m_servers.size() > 2) {
            FettleLog(kFettleLogInfo,
                "Download succeeded, but failed to meet the minimum download speed. BPS: %d minimum BPS: %d. "
                "Switching to an alternate URL.",
                bps, static_cast<int>(threshold));
            m_servers.pop_front();
            m_servers.pop_front();
        } else {
            FettleLog(kFettleLogInfo,
                "Download succeeded, but failed to meet the minimum download speed. BPS: %d minimum BPS: %d.",
                bps, static_cast<int>(threshold));
        }
    }
    item->result.store(result, std::memory_order_relaxed);
    FreeSlot(item);
    // The state is stored last with release order, so the job thread that sees kFinished also sees
    // the result above.
    item->state.store(CDownloadItem::kFinished, std::memory_order_release);
    // False only once the event is closed (destructor), when no one waits for it.
    (void)m_wake.Set();
    // The freed slot is refilled at once from the queue.
    StartDownloads();
}

void CPatchJob::OnDownloadFailed(CDownloadItem* item, HRESULT error)
{
    std::lock_guard<std::recursive_mutex> lock(m_httpLock);
    HandleFailure(item, error);
    StartDownloads();
}

void CPatchJob::HandleFailure(CDownloadItem* item, HRESULT error)
{
    DiscardPartial(item);
    if (error == kTooLong)
        FettleLog(kFettleLogFailure,
            "The server sent more than the %llu bytes listed for <%ls>; the download stopped.",
            static_cast<unsigned long long>(item->bound), item->target.Data());
    else if (error == kTimedOut && item->deadlineSeconds != 0 &&
        GetGameTime() - item->startTime >= static_cast<double>(item->deadlineSeconds))
        FettleLog(kFettleLogFailure,
            "The download of <%ls> did not end within %llu seconds, the time its %llu bytes may take at the "
            "slowest speed allowed.",
            item->target.Data(), static_cast<unsigned long long>(item->deadlineSeconds),
            static_cast<unsigned long long>(item->bound));
    // The retry count is not reset on a server switch, so after three retries even a time-out or
    // refused connection moves to another server. With none left it becomes final.
    const bool sameServer = (error == kTimedOut || error == kCouldNotConnect) && item->retryCount < 3;
    if (sameServer || m_servers.size() > 2) {
        if (!sameServer) {
            FettleLog(kFettleLogInfo, "Download failed: error 0x%08x, Switching to an alternate URL.",
                static_cast<uint32_t>(error));
            m_servers.pop_front();
            m_servers.pop_front();
        }
        // The item keeps its slot as the waiting item until the retry is due.
        Slot& slot = m_slots[item->slot];
        slot.waiting = item;
        slot.due = GetGameTime() + RetryDelaySeconds();
        ++item->retryCount;
        // A waiter still in WaitForDownload's queued loop is moved on to its transfer loop, where
        // it keeps waiting through the retry.
        if (item->state.load(std::memory_order_relaxed) == CDownloadItem::kQueued)
            item->state.store(CDownloadItem::kTransferring, std::memory_order_release);
        // The item leaves the queue while it waits; UseTime puts it back at
        // the head when the retry falls due.
        m_queue.erase(std::find(m_queue.begin(), m_queue.end(), item));
        Wake(item);
        return;
    }
    item->result.store(error, std::memory_order_relaxed);
    // The count is reset only on a final failure.
    item->retryCount = 0;
    if (IsHttpStatus(error))
        FettleLog(kFettleLogFailure,
            "Download failed: HTTP status %d, error 0x%08x. No alternate URLs. Sorry.",
            static_cast<int>(static_cast<uint32_t>(error) & 0xFFF), static_cast<uint32_t>(error));
    else
        FettleLog(kFettleLogFailure, "Download failed: error 0x%08x. No alternate URLs. Sorry.",
            static_cast<uint32_t>(error));
    FreeSlot(item);
    item->state.store(CDownloadItem::kFinished, std::memory_order_release);
    // False only once the event is closed (destructor), when no one waits for it.
    (void)m_wake.Set();
}

void CPatchJob::FailOutstanding(HRESULT error)
{
    std::lock_guard<std::recursive_mutex> lock(m_httpLock);
    // Items already finished keep their result. The rest have their transfers cancelled and their
    // partial files removed.
    auto fail = [&](CDownloadItem* item) {
        if (item->state.load(std::memory_order_acquire) == CDownloadItem::kFinished)
            return;
        (void)m_http->CancelTransfers(item);
        DiscardPartial(item);
        item->result.store(error, std::memory_order_relaxed);
        item->slot = -1;
        item->state.store(CDownloadItem::kFinished, std::memory_order_release);
    };
    for (CDownloadItem* item : m_queue)
        fail(item);
    for (Slot& slot : m_slots) {
        if (slot.waiting) {
            fail(slot.waiting);
            // Parked items are returned to the queue so ClearDownloads deletes them with the rest.
            m_queue.push_back(slot.waiting);
        }
        // Every slot is emptied, busy ones included, since no transfer survives this.
        slot = Slot();
    }
    // False only once the event is closed (destructor), when no one waits for it.
    (void)m_wake.Set();
}

HRESULT CPatchJob::WaitForDownload(
    uint32_t key, CoreWString& relativePath, uint32_t expectedSize, CoreWString* digest)
{
    CDownloadItem* item = nullptr;
    // A parked retry is outside the queue, so the slots are searched as well.
    auto find = [&]() -> CDownloadItem* {
        std::lock_guard<std::recursive_mutex> lock(m_httpLock);
        for (CDownloadItem* candidate : m_queue)
            if (candidate->id == key)
                return candidate;
        for (Slot& slot : m_slots)
            if (slot.waiting && slot.waiting->id == key)
                return slot.waiting;
        return nullptr;
    };
    item = find();
    if (!item)
        return E_FAIL;
    FettleLog(
        kFettleLogInfo, "downloading file <%ls> to <%ls>\n", item->relativePath.Data(), item->target.Data());
    // From here on, Wake calls for this item set the event.
    item->waiterPresent.store(true, std::memory_order_release);
    relativePath = item->relativePath;
    // Every wake re-checks the abort flag, so Abort ends the wait even while the item stays
    // queued.
    while (item->state.load(std::memory_order_acquire) == CDownloadItem::kQueued) {
        if (IsAborted())
            return E_ABORT;
        (void)m_wake.Wait();
    }
    m_proxy->SetCurrentUrl(item->relativePath, item->target);
    // A non-zero size from the caller takes precedence over the size the item was queued with.
    const uint32_t expected = expectedSize != 0 ? expectedSize : item->expectedSize;
    if (!m_proxy->OnDownloadBegin(expected))
        return E_ABORT;
    uint32_t reported = 0;
    bool anyReport = false;
    while (item->state.load(std::memory_order_acquire) == CDownloadItem::kTransferring) {
        if (IsAborted())
            return E_ABORT;
        // The digest queue is drained on this thread at each wake, so hashing keeps pace with the
        // transfer.
        if (item->hashed)
            item->digest.Drain();
        const uint32_t bytes = item->bytesReceived.load(std::memory_order_acquire);
        if (bytes != reported || !anyReport) {
            if (bytes != reported) {
                reported = bytes;
                anyReport = true;
                // Progress is clamped to the expected size, so a proxy event never reports more
                // than 100%.
                if (!m_proxy->OnDownloadProgress(std::min(bytes, expected)))
                    return E_ABORT;
            }
        }
        (void)m_wake.Wait();
    }
    HRESULT result = item->result.load(std::memory_order_relaxed);
    if (FAILED(result)) {
        m_proxy->OnDownloadFailed(result);
        return result;
    }
    if (IsAborted())
        return E_ABORT;
    const uint32_t finalBytes = item->bytesReceived.load(std::memory_order_acquire);
    // A last report catches bytes that arrived after the final wake, or gives the only report when
    // none was sent.
    if (!anyReport || finalBytes != reported) {
        if (!m_proxy->OnDownloadProgress(std::min(finalBytes, expected)))
            return E_ABORT;
    }
    // The download as it lies in its working folder, a regular file.
    struct stat target { };
    // The result must be a regular file in the working folders. Look returning non-zero or another
    // file type fails the download.
    if (!m_settings.folders || m_settings.folders->Look(item->target, target) != 0 ||
        !S_ISREG(target.st_mode))
        return E_FAIL;
    if (item->hashed && digest) {
        uint64_t length = 0;
        *digest = item->digest.Finish(length);
        // The hashed length must equal the size on disk. An empty digest or a mismatch clears the
        // digest and fails with E_FAIL.
        if (digest->IsEmpty() || length != static_cast<uint64_t>(target.st_size)) {
            FettleLog(kFettleLogFailure,
                "The download of <%ls> holds %llu bytes on disk but %llu arrived, or no digest was made.",
                item->target.Data(), static_cast<unsigned long long>(target.st_size),
                static_cast<unsigned long long>(length));
            digest->Empty();
            return E_FAIL;
        }
    }
    return result;
}

HRESULT CPatchJob::HoldFolders()
{
    // Folders already complete are reused. Otherwise new ones are opened, and the current ones are
    // passed to the open.
    if (m_settings.folders && m_settings.folders->Complete())
        return S_OK;
    std::shared_ptr<const HeldFolders> folders;
    const HRESULT hr = HeldFolders::Open(m_settings, folders, true, m_settings.folders.get());
    if (FAILED(hr))
        return hr;
    m_settings.folders = std::move(folders);
    // The patch cache gets the same folder set the downloads use.
    m_settings.patchCache.SetFolders(m_settings.folders);
    return S_OK;
}

void CPatchJob::ClearDownloads()
{
    std::lock_guard<std::recursive_mutex> lock(m_httpLock);
    for (CDownloadItem* item : m_queue) {
        // A non-zero CancelTransfers result means a transfer was still live, so its partial file
        // is removed before the item is freed.
        if (m_http->CancelTransfers(item) != 0)
            DiscardPartial(item);
        delete item;
    }
    m_queue.clear();
}

void CPatchJob::DiscardPartial(CDownloadItem* item)
{
    // A download cut short is no file anyone may use.
    if (item->file) {
        (void)item->CloseFile();
        std::string leaf;
        // The target is removed relative to its opened parent folder by its leaf name, and the
        // descriptor closes when parent goes out of scope.
        const platform::UniqueFd parent(
            m_settings.folders ? m_settings.folders->OpenParent(item->target, leaf) : -1);
        if (parent.Get() >= 0)
            (void)unlinkat(parent.Get(), leaf.c_str(), 0);
    }
}
