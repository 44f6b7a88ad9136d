#pragma once
// The launcher's implementations of the patch client's two sinks. Each
// converts the strings of a callback (UTF-16, null giving an empty text) and
// emits the signal of the same name on its signaller; nothing else.
//
// Reference counted: made with one reference, which belongs to the creator
// (FettleDLL); the client takes its own through QueryInterface and AddRef.
// At 0 the sink deletes itself and its signaller. QueryInterface answers only
// IID_IUnknown and the sink's own id; the base interfaces' ids give
// E_NOINTERFACE, and a null out E_INVALIDARG.
//
// The destructor is declared only here, after the interface's slots, so the
// table the client calls through keeps the interface's layout.

#include "fettle/IFettleAsyncResultSink.h"
#include "fettle/IFettleEventSink.h"
#include "patching/FettleSinkSignalers.h"

#include <atomic>
#include <cstdint>

// The QString of a UTF-16 text from the client; empty for null.
QString FettleText(const char16_t* text);

class FettleEventSink : public IFettleEventSink {
public:
    FettleEventSink();
    FettleEventSink(const FettleEventSink&) = delete;
    FettleEventSink& operator=(const FettleEventSink&) = delete;

    [[nodiscard]] HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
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

    virtual ~FettleEventSink();

    FettleEventSinkSignaler* GetSignaler() const { return m_pSignaler; }
    // Sinks alive in the process.
    static int InstanceCount();

private:
    FettleEventSinkSignaler* m_pSignaler;
    std::atomic<uint32_t> m_refCount{1};
};

class FettleAsyncResultSink : public IFettleAsyncResultSink {
public:
    FettleAsyncResultSink();
    FettleAsyncResultSink(const FettleAsyncResultSink&) = delete;
    FettleAsyncResultSink& operator=(const FettleAsyncResultSink&) = delete;

    [[nodiscard]] HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    void OnConnectionResult(HRESULT hAsyncResult) override;
    void OnDisconnectionResult() override;
    void OnCheckProductResult(HRESULT hAsyncResult, const char16_t* pwszFileServerURL, uint32_t dwFileCount,
        uint32_t dwByteCount) override;
    void OnPatchProductResult(
        HRESULT hAsyncResult, uint32_t dwPatchesApplied, uint32_t dwBytesDownloaded) override;
    void OnCheckDatFilesResult(HRESULT hAsyncResult, const char16_t* pwszFileServerURL, uint32_t dwFileCount,
        uint32_t dwByteCount, uint32_t dwUnlockCount, uint32_t dwEmptyCount) override;
    void OnPatchDatFilesResult(
        HRESULT hAsyncResult, uint32_t dwPatchesApplied, uint32_t dwBytesDownloaded) override;

    virtual ~FettleAsyncResultSink();

    FettleAsyncResultSinkSignaler* GetSignaler() const { return m_pSignaler; }
    static int InstanceCount();

private:
    FettleAsyncResultSinkSignaler* m_pSignaler;
    std::atomic<uint32_t> m_refCount{1};
};
