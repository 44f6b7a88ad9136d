#pragma once
// CPatchJob: one long piece of work of the patch client (file patching, dat
// patching) on a thread of its own, with a download queue over its own
// CHttpClient and at most two transfers at once.
//
// Threads: the work runs on the job thread and waits there for its
// downloads (WaitForDownload). Everything that touches the host happens on
// the host's thread inside UseTime: the transfers and their callbacks,
// retries, event delivery and the end-of-job report. The HTTP client is
// used under one lock, so the first StartDownloads on the job thread and the
// host's pump never overlap. Items are written by the host's thread (their
// state last, with release order) and read by the job thread after it wakes.
//
// Abort sets the proxy's abort flag and the wake event; every wait of the
// job thread checks the flag when it wakes. A failing HTTP pump fails every
// outstanding item and wakes the job thread, so destroying a job never
// waits forever.
//
// Retries: a time-out or a refused connection is retried on the same server
// up to three times after "./launcher.ini" [Fettle]
// FileServerTimeoutRetryDelaySeconds (default 20, at most 300) of the core
// clock; other failures switch to the next server (each server is listed
// twice) after the same delay; with no alternate left the failure is final.
//
// A stalled server never holds a job ("./launcher.ini" [Fettle]): connecting
// may take at most ConnectTimeoutSeconds (default 30); a transfer that moves
// no byte for LowSpeedSeconds (default 30), or stays below the stall floor
// (kStallFloorBytesPerSecond, whatever the reply says) or below the minimum
// speed (the check reply's, or the lower non-zero
// FileServerMinimumBytesPerSecond) on average for LowSpeedSeconds in a row,
// fails with the time-out 0x8004301C, so the retry rules above apply to it.
// A throttled transfer is held to at most half its throttle. The patch
// server's requests get the same limits and floor (Fettle::Connect).
//
// A download gets at most the bytes it was queued with (the list's size of
// the file or the iteration): a longer Content-Length is refused when the
// headers arrive, and the piece that would pass the size ends the transfer
// before it is written (0x8004303F); and it must end within a deadline
// derived from that size (DeadlineSeconds), on the core clock, else it ends
// with the time-out 0x8004301C. So a server that sends more than the list
// said, or never ends, or trickles just above the floor, costs at most the
// listed bytes on disk and a bounded time. Both are logged with the file.
//
// Downloads land in the working folders (temp, forward) as fresh files
// (WorkingFiles.h: no link there is followed), and their MD5 is computed
// while the bytes arrive (StreamDigest): the job thread hashes them while it
// waits, so no download is read back to be checked.
//
// The working folders: the job thread removes folders that became empty
// (LockWorkingFolders held) while the host's thread creates folders and
// opens downloads in them (StartDownloads, under the same lock). The host
// never waits for it: when the job thread holds it, the downloads start at
// a later pump.

#include "FettleSinkProxy.h"
#include "PatchListEntry.h"
#include "PatchSettings.h"
#include "StreamDigest.h"

#include "corelib/CEvent.h"
#include "corelib/CThread.h"
#include "corelib/CoreString.h"

#include <corelib/CountedPtr.h>
#include <online/CHttpClient.h>
#include <online/IHttpRequestSink.h>
#include <platform/Types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// The client object as a running job sees it. Slot order: the two hand-over
// calls, then the reference count; the destructor is the client's.
class IPatchJobOwner {
public:
    // A finished file job's lists: files replaced or deleted, files found in
    // use, apply-last files (relative to the apply-last folder).
    virtual void OnFileJobDone(const PatchEntryQueue& applied, const std::vector<CoreWString>& inUse,
        const std::vector<CoreWString>& applyLast) = 0;
    // The end of a dat job.
    virtual void OnDataJobDone(HRESULT result) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IPatchJobOwner() = default;
};

class CPatchJob;

// One queued download and the sink of its transfer.
class CDownloadItem final : public IHttpRequestSink {
public:
    static constexpr uint32_t kQueued = 0;
    static constexpr uint32_t kTransferring = 1;
    static constexpr uint32_t kFinished = 2;

    CDownloadItem(CPatchJob* job, uint32_t id, const CoreWString& name, const CoreWString& relativePath,
        const CoreWString& root, const CoreWString& target, uint32_t expectedSize, uint64_t bound);
    ~CDownloadItem();
    CDownloadItem(const CDownloadItem&) = delete;
    CDownloadItem& operator=(const CDownloadItem&) = delete;

    void OnStart(const char16_t* url) override;
    void OnProgressOf(uint32_t current, uint32_t total) override;
    void OnProgress(uint32_t received) override;
    void OnError(HRESULT result) override;
    void OnComplete(HRESULT result, const CBuffer* body) override;
    void OnBody(const uint8_t* data, uint32_t size) override;

    // Closes the target file when open and forgets it. A failing fclose (a
    // write that did not reach the disk) is logged and returned; S_OK
    // otherwise.
    [[nodiscard]] HRESULT CloseFile();

    CPatchJob* job;
    uint32_t id; // the key the job thread waits by (AddDownload's result)
    CoreWString name;
    CoreWString relativePath;
    CoreWString root; // the working folder the target lies in
    CoreWString target;
    bool hashed = false; // the body's MD5 is computed as it arrives
    StreamDigest digest;
    uint32_t retryCount = 0;
    std::atomic<uint32_t> state{kQueued};
    std::atomic<HRESULT> result{S_OK};
    double startTime = 0;
    uint64_t deadlineSeconds = 0; // of the current transfer
    std::atomic<uint32_t> bytesReceived{0};
    // Where the waiting job thread was last woken for progress (the
    // transfer's thread alone reads and writes it).
    uint32_t wokenAtBytes = 0;
    uint32_t expectedSize;
    uint64_t bound; // the most bytes the body may hold
    FILE* file = nullptr;
    // file's stdio buffer (CPatchJob::kFileBufferBytes), made on first use;
    // it outlives the file, which the destructor closes first.
    std::unique_ptr<char[]> fileBuffer;
    int32_t slot = -1;
    std::atomic<bool> waiterPresent{false};
    bool failed = false; // the transfer reported OnError; its OnComplete is ignored
};

class CPatchJob : public CThread {
public:
    static constexpr uint32_t kStackSize = 32768; // raised to CThread's minimum
    static constexpr uint32_t kSlotCount = 2;
    // The job thread waiting for a download is woken once this many bytes
    // have arrived since its last wake (and at the start and the end), not
    // for every piece: each wake costs a drain of the digest's queue (which
    // holds far more) and a progress event through the host's queue.
    static constexpr uint32_t kWakeBytes = 256u << 10;
    // The stdio buffer of a download's file: a write to the disk every this
    // many bytes, not every few pieces.
    static constexpr size_t kFileBufferBytes = 256u << 10;
    static constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x8004301C);
    static constexpr HRESULT kCouldNotConnect = static_cast<HRESULT>(0x80043007);
    // A body longer than the download's size (libcurl's "maximum file size
    // exceeded", as CHttpClient reports it).
    static constexpr HRESULT kTooLong = static_cast<HRESULT>(0x8004303F);

    // Takes a reference on owner, copies settings, sets up the HTTP client
    // and the server list. The derived constructor starts the thread.
    CPatchJob(IPatchJobOwner* owner, const PatchSettings& settings);
    // Frees what is left; the derived destructor has called StopAndDrain.
    ~CPatchJob() override;

    uint32_t Run() override;
    void OnStopRequested() override;

    // Host thread.
    void Abort();
    // The pump; true while the job is running.
    bool UseTime();
    uint32_t GetThrottle() const noexcept { return m_settings.throttle; }
    void SetThrottle(uint32_t bytesPerSecond);
    HRESULT GetResult() const noexcept { return m_result; }
    virtual uint32_t PatchesApplied() const = 0;

    // Transfer callbacks (host thread, inside the pump).
    void OnTransferStarted(CDownloadItem* item);
    void OnTransferProgress(CDownloadItem* item, uint32_t bytes);
    void OnDownloadDone(CDownloadItem* item, HRESULT result);
    void OnDownloadFailed(CDownloadItem* item, HRESULT error);

    // The settings' file servers with the retry delay and speed threshold
    // from "./launcher.ini".
    // FileServerTimeoutRetryDelaySeconds, at most kMaxRetryDelaySeconds.
    static uint32_t RetryDelaySeconds();
    // The longest wait before a retry: five minutes, so a long number in the
    // settings file never parks a run for hours.
    static constexpr uint32_t kMaxRetryDelaySeconds = 300;
    static uint32_t MinimumSpeed(uint32_t replyMinimum);
    // The stall limits from "./launcher.ini" (also the patch server's); 0
    // turns one off, and at most kMaxLimitSeconds counts.
    static constexpr uint32_t kMaxLimitSeconds = 24 * 3600;
    // A transfer slower than this on average over LowSpeedSeconds trickles:
    // it is stalled even when the check reply asks for no minimum speed.
    static constexpr uint32_t kStallFloorBytesPerSecond = 100;
    static uint32_t ConnectTimeoutSeconds();
    static uint32_t LowSpeedSeconds();
    // The whole time a download of that many bytes may take: connecting
    // (ConnectTimeoutSeconds, or libcurl's 300 when 0), one stall window
    // (LowSpeedSeconds, or the default when 0: the deadline holds even with
    // the speed rules off) and the bytes at the stall floor, or at half the
    // throttle when that is lower (at least a byte a second).
    static uint64_t DeadlineSeconds(uint64_t bytes, uint32_t throttle);

protected:
    virtual void Work() = 0;
    virtual HRESULT Revert() = 0;
    virtual void EndReport(HRESULT result, uint32_t applied, uint32_t bytes) = 0;

    // The derived constructor's last step.
    void StartThread() { m_started = Start(); }
    // The derived destructor's first step: a running job is stopped and
    // pumped until every queued event and the end report are delivered.
    void StopAndDrain();

    // Job thread. A download goes to target, a path below the working
    // folder root; with hashed, WaitForDownload gives its MD5. Returns the
    // download's key (from 1, never reused in a job): a download is found by
    // the entry that queued it, never by a name another entry may share.
    // The transfer stops with 0x8004303F past bound bytes (the size and what
    // the file's form adds to it), and must end within the deadline of that
    // many bytes.
    uint32_t AddDownload(const CoreWString& name, const CoreWString& relativePath, const CoreWString& root,
        const CoreWString& target, uint32_t expectedSize, uint64_t bound, bool hashed);
    void StartDownloads();
    // Waits for the download AddDownload gave that key (E_FAIL for none). On
    // success of a hashed download, digest receives its upper-case
    // hexadecimal MD5, computed from the bytes as they arrived and checked
    // against the length of the file; the download then counts as failed
    // (E_FAIL) when no digest could be made.
    [[nodiscard]] HRESULT WaitForDownload(
        uint32_t key, CoreWString& relativePath, uint32_t expectedSize, CoreWString* digest);
    void ClearDownloads();
    // Held by the job thread while it removes folders from the working
    // folders (and around anything that does, such as CopyWithBackup).
    [[nodiscard]] std::unique_lock<std::mutex> LockWorkingFolders()
    {
        return std::unique_lock<std::mutex>(m_folderLock);
    }
    bool IsAborted() const noexcept { return m_proxy->IsAborted(); }
    bool HasFileServers() const noexcept { return !m_settings.fileServers.empty(); }
    // Job thread, before any download starts: the run's folders, opened
    // here when the job was given none (HeldFolders.h). S_OK or the open's
    // failure.
    [[nodiscard]] HRESULT HoldFolders();
    void SetResult(HRESULT result) noexcept { m_result = result; }
    uint32_t DownloadedBytes() const noexcept;

    IPatchJobOwner* m_owner;
    CountedPtr<FettleSinkProxy> m_proxy;
    PatchSettings m_settings;

private:
    struct Slot {
        bool busy = false;
        CDownloadItem* waiting = nullptr;
        double due = 0;
    };

    // The low-speed limit of the transfers: the stall floor or the minimum
    // speed, whichever is higher, at most half a throttle (see above).
    uint32_t LowSpeedFloor() const;
    // The failure rules without restarting the queue.
    void HandleFailure(CDownloadItem* item, HRESULT error);
    void FreeSlot(CDownloadItem* item);
    // Closes and removes the target of a transfer that did not finish.
    void DiscardPartial(CDownloadItem* item);
    void Wake(CDownloadItem* item);
    void FailOutstanding(HRESULT error);

    std::deque<CoreWString> m_servers;
    std::atomic<HRESULT> m_result{S_OK};
    CountedPtr<CHttpClient> m_http;
    std::recursive_mutex m_httpLock; // the HTTP client, the queue and the slots
    std::mutex m_folderLock; // the working folders' structure (see above)
    bool m_startDeferred = false; // StartDownloads found the folders locked; the pump starts them
    std::deque<CDownloadItem*> m_queue;
    uint32_t m_lastKey = 0; // AddDownload's last key
    Slot m_slots[kSlotCount];
    CEvent m_wake;
    bool m_ended = false;
    bool m_started = false;
};
