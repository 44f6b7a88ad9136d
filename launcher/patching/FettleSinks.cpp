/*
 * Implements the two sinks the patch client calls. Each callback turns its UTF-16 pointers into
 * QStrings with FettleText and re-emits everything on the sink's signaller, so the conversion
 * happens while the client's pointers are still valid. Lifetime follows reference counting on an
 * atomic count: a sink starts at one reference, and the Release that reaches zero deletes the
 * sink, whose destructor deletes its signaller. Two process-wide atomics count live sinks for
 * InstanceCount. Both QueryInterface methods share one template that hands out the sink itself
 * with a new reference.
 */
#include "patching/FettleSinks.h"

#include <QDebug>

namespace {

std::atomic<int> s_eventSinks{0};
std::atomic<int> s_resultSinks{0};

// The common part of both sinks' QueryInterface: only IID_IUnknown and the
// sink's own id are answered (the client falls back on the base id itself).
template <class Sink> HRESULT AnswerInterface(Sink* sink, const IID& own, const IID& iid, void** out)
{
    *out = nullptr;
    // out is cleared first, so a refused id always leaves the caller holding null.
    if (iid == IID_IUnknown || iid == own) {
        *out = sink;
        // The reference is for the caller's new pointer, which the caller releases in turn.
        sink->AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

} // namespace

QString FettleText(const char16_t* text)
{
    // fromUtf16 reads up to the terminating zero and copies. Receivers, even queued ones, never
    // read the client's buffer after the callback returns.
    return text != nullptr ? QString::fromUtf16(text) : QString();
}

// The signaller has no QObject parent; this sink alone deletes it.
FettleEventSink::FettleEventSink() : m_pSignaler(new FettleEventSinkSignaler)
{
    ++s_eventSinks;
}

FettleEventSink::~FettleEventSink()
{
    // Deleting the signaller also drops every connection made to its signals.
    delete m_pSignaler;
    --s_eventSinks;
}

int FettleEventSink::InstanceCount()
{
    return s_eventSinks;
}

HRESULT FettleEventSink::QueryInterface(const IID& iid, void** out)
{
    // A null out is rejected before the template writes through it.
    if (out == nullptr)
        return E_INVALIDARG;
    return AnswerInterface(this, IID_IFettleEventSink, iid, out);
}

uint32_t FettleEventSink::AddRef()
{
    return ++m_refCount;
}

uint32_t FettleEventSink::Release()
{
    // The count is taken from the decrement's own result, because after delete this the member
    // must not be read again.
    const uint32_t count = --m_refCount;
    if (count == 0)
        delete this;
    return count;
}

void FettleEventSink::OnNetworkDisconnected()
{
    emit m_pSignaler->OnNetworkDisconnected();
}

void FettleEventSink::OnDownloadStatus(const char16_t* i_patchName, uint32_t i_patchNumber,
    uint32_t i_patchBytesDownloaded, uint32_t i_totalBytesDownloaded)
{
    // The numbers pass through unchanged as quint32; only the name is converted.
    emit m_pSignaler->OnDownloadStatus(
        FettleText(i_patchName), i_patchNumber, i_patchBytesDownloaded, i_totalBytesDownloaded);
}

void FettleEventSink::OnError(HRESULT i_result, PatchOperation i_operation, const char16_t* i_patchName,
    const char16_t* i_source, const char16_t* i_dest)
{
    // All three texts are copied, so a null source or destination reaches receivers as an empty
    // QString.
    emit m_pSignaler->OnError(
        i_result, i_operation, FettleText(i_patchName), FettleText(i_source), FettleText(i_dest));
}

void FettleEventSink::OnPatchBegin(const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_patchBytes)
{
    emit m_pSignaler->OnPatchBegin(FettleText(i_patchName), i_patchNumber, i_patchBytes);
}

void FettleEventSink::OnPatchEnd(
    HRESULT i_result, const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_patchBytesDownloaded)
{
    emit m_pSignaler->OnPatchEnd(i_result, FettleText(i_patchName), i_patchNumber, i_patchBytesDownloaded);
}

void FettleEventSink::OnFileInUse(HRESULT i_result, const char16_t* i_patchName, const char16_t* i_fileName)
{
    emit m_pSignaler->OnFileInUse(i_result, FettleText(i_patchName), FettleText(i_fileName));
}

void FettleEventSink::OnDownloadComplete(
    HRESULT i_result, const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_patchBytesDownloaded)
{
    emit m_pSignaler->OnDownloadComplete(
        i_result, FettleText(i_patchName), i_patchNumber, i_patchBytesDownloaded);
}

void FettleEventSink::OnDecryptStatus(
    const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesDecrypted, uint32_t i_bytesInFile)
{
    emit m_pSignaler->OnDecryptStatus(
        FettleText(i_patchName), i_patchNumber, i_bytesDecrypted, i_bytesInFile);
}

void FettleEventSink::OnBackupStatus(
    const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesBackedUp, uint32_t i_bytesInFile)
{
    emit m_pSignaler->OnBackupStatus(FettleText(i_patchName), i_patchNumber, i_bytesBackedUp, i_bytesInFile);
}

void FettleEventSink::OnApplyStatus(
    const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesApplied, uint32_t i_bytesInFile)
{
    emit m_pSignaler->OnApplyStatus(FettleText(i_patchName), i_patchNumber, i_bytesApplied, i_bytesInFile);
}

void FettleEventSink::OnApplyForwardIterationsBegin(uint32_t i_total)
{
    emit m_pSignaler->OnApplyForwardIterationsBegin(i_total);
}

void FettleEventSink::OnApplyForwardIterationStatus(uint32_t i_current, uint32_t i_total)
{
    emit m_pSignaler->OnApplyForwardIterationStatus(i_current, i_total);
}

void FettleEventSink::OnApplyForwardIterationsDone(HRESULT i_result)
{
    // The emit returns only after every directly connected receiver has run.
    emit m_pSignaler->OnApplyForwardIterationsDone(i_result);
}

FettleAsyncResultSink::FettleAsyncResultSink() : m_pSignaler(new FettleAsyncResultSinkSignaler)
{
    ++s_resultSinks;
}

FettleAsyncResultSink::~FettleAsyncResultSink()
{
    delete m_pSignaler;
    --s_resultSinks;
}

int FettleAsyncResultSink::InstanceCount()
{
    return s_resultSinks;
}

HRESULT FettleAsyncResultSink::QueryInterface(const IID& iid, void** out)
{
    if (out == nullptr) {
        // Unlike the event sink, the result sink logs a null out before rejecting it.
        qWarning() << "FettleAsyncResultSink::QueryInterface - invalid arg";
        return E_INVALIDARG;
    }
    return AnswerInterface(this, IID_IFettleAsyncResultSink, iid, out);
}

uint32_t FettleAsyncResultSink::AddRef()
{
    return ++m_refCount;
}

uint32_t FettleAsyncResultSink::Release()
{
    const uint32_t count = --m_refCount;
    // A sink reaching zero here also deletes its signaller, so receivers connected to it lose
    // those connections.
    if (count == 0)
        delete this;
    return count;
}

void FettleAsyncResultSink::OnConnectionResult(HRESULT hAsyncResult)
{
    emit m_pSignaler->OnConnectionResult(hAsyncResult);
}

void FettleAsyncResultSink::OnDisconnectionResult()
{
    emit m_pSignaler->OnDisconnectionResult();
}

void FettleAsyncResultSink::OnCheckProductResult(
    HRESULT hAsyncResult, const char16_t* pwszFileServerURL, uint32_t dwFileCount, uint32_t dwByteCount)
{
    // The file server URL arrives empty when the client passes null.
    emit m_pSignaler->OnCheckProductResult(
        hAsyncResult, FettleText(pwszFileServerURL), dwFileCount, dwByteCount);
}

void FettleAsyncResultSink::OnPatchProductResult(
    HRESULT hAsyncResult, uint32_t dwPatchesApplied, uint32_t dwBytesDownloaded)
{
    emit m_pSignaler->OnPatchProductResult(hAsyncResult, dwPatchesApplied, dwBytesDownloaded);
}

void FettleAsyncResultSink::OnCheckDatFilesResult(HRESULT hAsyncResult, const char16_t* pwszFileServerURL,
    uint32_t dwFileCount, uint32_t dwByteCount, uint32_t dwUnlockCount, uint32_t dwEmptyCount)
{
    emit m_pSignaler->OnCheckDatFilesResult(
        hAsyncResult, FettleText(pwszFileServerURL), dwFileCount, dwByteCount, dwUnlockCount, dwEmptyCount);
}

void FettleAsyncResultSink::OnPatchDatFilesResult(
    HRESULT hAsyncResult, uint32_t dwPatchesApplied, uint32_t dwBytesDownloaded)
{
    emit m_pSignaler->OnPatchDatFilesResult(hAsyncResult, dwPatchesApplied, dwBytesDownloaded);
}
