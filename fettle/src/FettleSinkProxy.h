#pragma once
// FettleSinkProxy: the host's event sink as a patch operation's thread sees
// it. Every sink call and progress report made on the operation's thread
// becomes an event record in the proxy's queue; the owner thread's pump
// (Drain, inside IFettle::UseTime) fires them at the host's sink in order.
// The operation queues the end marker (End) as the last thing its thread
// does; Drain returns false once it has delivered everything before it.
//
// Each patch operation makes one proxy around the host's sink (which may be
// null: records are then made and dropped unfired) and keeps it as long as
// it lives. Reference-counted (count 1 at creation).
//
// Threads: the sink side, the progress interfaces, the download callbacks
// and the Set... calls belong to the operation's thread; Drain to the owner
// thread; Abort may come from the owner thread (an atomic flag).
//
// A record that cannot be allocated is dropped (logged once per proxy); it
// is never queued as an empty entry, which would read as the end.

#include "FettleEventQueue.h"
#include "FettleProgress.h"

#include "fettle/IFettleEventSink.h"

#include "corelib/CEvent.h"
#include "corelib/CoreString.h"

#include <corelib/CountedPtr.h>
#include <platform/Types.h>

#include <atomic>
#include <cstdint>

class FettleSinkProxy final : public IFettleEventSink,
                              public IFettleDecryptProgress,
                              public IFettleCopyProgress,
                              public IFettleForwardIterationProgress {
public:
    // Takes a reference to target (may be null).
    explicit FettleSinkProxy(IFettleEventSink* target);

    // IUnknown (one count for every interface): IID_IUnknown and
    // IID_IFettleEventSink give the sink, IID_IFettleForwardIterationProgress
    // that interface.
    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // IFettleEventSink: each queues the record of its name.
    void OnNetworkDisconnected() override;
    void OnDownloadStatus(const char16_t* i_patchName, uint32_t i_patchNumber,
        uint32_t i_patchBytesDownloaded, uint32_t i_totalBytesDownloaded) override;
    void OnError(HRESULT i_result, PatchOperation i_operation, const char16_t* i_patchName,
        const char16_t* i_source, const char16_t* i_dest) override;
    void OnPatchBegin(const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_patchBytes) override;
    void OnPatchEnd(HRESULT i_result, const char16_t* i_patchName, uint32_t i_patchNumber,
        uint32_t i_patchBytesDownloaded) override;
    void OnFileInUse(HRESULT i_result, const char16_t* i_patchName, const char16_t* i_fileName) override;
    void OnDownloadComplete(HRESULT i_result, const char16_t* i_patchName, uint32_t i_patchNumber,
        uint32_t i_patchBytesDownloaded) override;
    void OnDecryptStatus(const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesDecrypted,
        uint32_t i_bytesInFile) override;
    void OnBackupStatus(const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesBackedUp,
        uint32_t i_bytesInFile) override;
    void OnApplyStatus(const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesApplied,
        uint32_t i_bytesInFile) override;
    void OnApplyForwardIterationsBegin(uint32_t i_total) override;
    void OnApplyForwardIterationStatus(uint32_t i_current, uint32_t i_total) override;
    void OnApplyForwardIterationsDone(HRESULT i_result) override;

    // The download's callbacks (the operation's thread, while it waits for
    // a transfer). Progress: bytes of the current file so far; false (and
    // nothing queued) once aborted, which stops the transfer.
    [[nodiscard]] bool OnDownloadProgress(uint32_t bytes);
    // Keeps the result as the last result; queues OnError (download, current
    // name, URL and target) when there is a target.
    void OnDownloadFailed(HRESULT result);
    // False (nothing queued) once aborted; else queues OnPatchBegin.
    [[nodiscard]] bool OnDownloadBegin(uint32_t expectedBytes);

    // IFettleDecryptProgress, IFettleCopyProgress,
    // IFettleForwardIterationProgress.
    void OnDecryptProgress(uint32_t bytes, uint32_t bytesInFile) override;
    void OnBackupPhase() override;
    void OnApplyPhase() override;
    void OnCopyProgress(uint32_t bytes, uint32_t bytesInFile) override;
    void OnIterationsBegin(uint32_t total) override;
    void OnIterationStatus(uint32_t current, uint32_t total) override;
    // Also keeps the result as the last result and sets the iteration event.
    void OnIterationsDone(HRESULT result) override;

    // The file in progress, set by the operation.
    void SetCurrent(
        uint32_t number, const CoreWString& name, const CoreWString& url, const CoreWString& target);
    void SetFinishedBytes(uint32_t bytes) noexcept { m_finishedBytes = bytes; }
    // The next file of an operation, in one step: number and name set, URL
    // and target emptied, the current file's bytes added to the finished
    // bytes, current bytes and last result reset.
    void BeginFile(uint32_t number, const CoreWString& name);
    // The current file's download address and target.
    void SetCurrentUrl(const CoreWString& url, const CoreWString& target);
    // Read by the owner thread for the end report.
    uint32_t GetFinishedBytes() const noexcept { return m_finishedBytes; }
    // Queues the end marker (the operation's last act on its thread). False
    // when no memory was left to queue it.
    [[nodiscard]] bool End();
    // Owner thread: asks the operation's progress callbacks to answer stop.
    // Returns the previous state.
    bool Abort() noexcept { return m_aborted.exchange(1, std::memory_order_acq_rel) != 0; }
    bool IsAborted() const noexcept { return m_aborted.load(std::memory_order_acquire) != 0; }

    // Owner thread: delivers queued events (FettleEventQueue::Drain).
    [[nodiscard]] bool Drain() { return m_queue.Drain(m_target.Get()); }

    IFettleEventSink* GetTarget() const noexcept { return m_target.Get(); }
    HRESULT GetLastResult() const noexcept { return m_lastResult; }
    uint32_t GetCurrentBytes() const noexcept { return m_currentBytes; }
    uint32_t GetDecryptedBytes() const noexcept { return m_decryptedBytes; }
    // Set when a forward-iteration run ends.
    CEvent& IterationEvent() noexcept { return m_iterationEvent; }
    const FettleEventQueue& Queue() const noexcept { return m_queue; }

private:
    ~FettleSinkProxy();

    // Pushes a new record; a null one (no memory) is dropped and logged once.
    void Enqueue(FettleEvent* event);

    CountedPtr<IFettleEventSink> m_target;
    FettleEventQueue m_queue;
    HRESULT m_lastResult = S_OK;
    uint32_t m_currentNumber = 0;
    CoreWString m_currentName;
    CoreWString m_currentUrl;
    CoreWString m_currentTarget;
    std::atomic<uint32_t> m_refCount{1};
    std::atomic<uint32_t> m_currentBytes{0}; // read by the owner thread for the end report
    uint32_t m_decryptedBytes = 0;
    std::atomic<uint32_t> m_finishedBytes{0};
    std::atomic<uint32_t> m_aborted{0};
    bool m_applyPhase = false;
    bool m_dropLogged = false;
    CEvent m_iterationEvent;
};
