/*
 * Turns every sink call and progress report made on a patch operation's thread into a FettleEvent
 * record on the proxy's queue, for Drain to fire later at the host's sink. Decryption becomes
 * decrypt status, copy progress becomes backup or apply status by the phase begun last, and
 * forward-iteration reports become iteration events. The per-file state set by SetCurrent,
 * BeginFile and SetCurrentUrl fills in each record's name, number, URL and target.
 */
#include "FettleSinkProxy.h"

#include "FettleLog.h"

#include "corelib/CThread.h"

using Kind = FettleEvent::Kind;

namespace {

// A closed event stands for the invalid handle of the design's event.
constexpr int kErrorInvalidHandle = 6;

} // namespace

FettleSinkProxy::FettleSinkProxy(IFettleEventSink* target) : m_target(target)
{
}

FettleSinkProxy::~FettleSinkProxy()
{
    m_iterationEvent.Close();
}

HRESULT FettleSinkProxy::QueryInterface(const IID& iid, void** out)
{
    if (!out)
        return E_POINTER;
    // Each static_cast selects the base subobject, so the pointer handed out is the one for the
    // requested interface; the decrypt and copy progress interfaces are not reachable through this
    // call.
    if (iid == IID_IUnknown || iid == IID_IFettleEventSink) {
        *out = static_cast<IFettleEventSink*>(this);
    } else if (iid == IID_IFettleForwardIterationProgress) {
        *out = static_cast<IFettleForwardIterationProgress*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // A success adds one reference the caller must release; on failure *out is null and the count
    // is unchanged.
    AddRef();
    return S_OK;
}

uint32_t FettleSinkProxy::AddRef()
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t FettleSinkProxy::Release()
{
    // acq_rel makes earlier uses by other holders visible before the last holder deletes; from a
    // count of 1, left is 0, the object is deleted and 0 is returned without touching members.
    const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

void FettleSinkProxy::Enqueue(FettleEvent* event)
{
    if (!event) {
        // One flag covers both allocation and push failures, so a proxy logs at most one
        // lost-event line however many records it drops.
        if (!m_dropLogged) {
            m_dropLogged = true;
            FettleLog(
                kFettleLogFailure, "Could not allocate an event record; events of this operation are lost.");
        }
        return;
    }
    if (!m_queue.Push(event) && !m_dropLogged) {
        m_dropLogged = true;
        FettleLog(kFettleLogFailure, "Could not queue an event record; events of this operation are lost.");
    }
}

bool FettleSinkProxy::End()
{
    // A null entry is the end marker, which is why Enqueue never pushes a null record.
    return m_queue.Push(nullptr);
}

void FettleSinkProxy::OnNetworkDisconnected()
{
    Enqueue(FettleEvent::Make(Kind::NetworkDisconnected, S_OK, nullptr, nullptr, nullptr, 0, 0, 0));
}

void FettleSinkProxy::OnDownloadStatus(const char16_t* i_patchName, uint32_t i_patchNumber,
    uint32_t i_patchBytesDownloaded, uint32_t i_totalBytesDownloaded)
{
    Enqueue(FettleEvent::Make(Kind::DownloadStatus, S_OK, i_patchName, nullptr, nullptr, i_patchNumber,
        i_patchBytesDownloaded, i_totalBytesDownloaded));
}

void FettleSinkProxy::OnError(HRESULT i_result, PatchOperation i_operation, const char16_t* i_patchName,
    const char16_t* i_source, const char16_t* i_dest)
{
    // Only the error record carries an operation, passed after the three numbers.
    Enqueue(FettleEvent::Make(Kind::Error, i_result, i_patchName, i_source, i_dest, 0, 0, 0, i_operation));
}

void FettleSinkProxy::OnPatchBegin(const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_patchBytes)
{
    Enqueue(FettleEvent::Make(
        Kind::PatchBegin, S_OK, i_patchName, nullptr, nullptr, i_patchNumber, i_patchBytes, 0));
}

void FettleSinkProxy::OnPatchEnd(
    HRESULT i_result, const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_patchBytesDownloaded)
{
    Enqueue(FettleEvent::Make(
        Kind::PatchEnd, i_result, i_patchName, nullptr, nullptr, i_patchNumber, i_patchBytesDownloaded, 0));
}

void FettleSinkProxy::OnFileInUse(HRESULT i_result, const char16_t* i_patchName, const char16_t* i_fileName)
{
    Enqueue(FettleEvent::Make(Kind::FileInUse, i_result, i_patchName, i_fileName, nullptr, 0, 0, 0));
}

void FettleSinkProxy::OnDownloadComplete(
    HRESULT i_result, const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_patchBytesDownloaded)
{
    Enqueue(FettleEvent::Make(Kind::DownloadComplete, i_result, i_patchName, nullptr, nullptr, i_patchNumber,
        i_patchBytesDownloaded, 0));
}

void FettleSinkProxy::OnDecryptStatus(
    const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesDecrypted, uint32_t i_bytesInFile)
{
    Enqueue(FettleEvent::Make(Kind::DecryptStatus, S_OK, i_patchName, nullptr, nullptr, i_patchNumber,
        i_bytesDecrypted, i_bytesInFile));
}

void FettleSinkProxy::OnBackupStatus(
    const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesBackedUp, uint32_t i_bytesInFile)
{
    Enqueue(FettleEvent::Make(Kind::BackupStatus, S_OK, i_patchName, nullptr, nullptr, i_patchNumber,
        i_bytesBackedUp, i_bytesInFile));
}

void FettleSinkProxy::OnApplyStatus(
    const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesApplied, uint32_t i_bytesInFile)
{
    Enqueue(FettleEvent::Make(Kind::ApplyStatus, S_OK, i_patchName, nullptr, nullptr, i_patchNumber,
        i_bytesApplied, i_bytesInFile));
}

void FettleSinkProxy::OnApplyForwardIterationsBegin(uint32_t i_total)
{
    Enqueue(FettleEvent::Make(Kind::IterationsBegin, S_OK, nullptr, nullptr, nullptr, i_total, 0, 0));
}

void FettleSinkProxy::OnApplyForwardIterationStatus(uint32_t i_current, uint32_t i_total)
{
    Enqueue(FettleEvent::Make(Kind::IterationStatus, S_OK, nullptr, nullptr, nullptr, i_current, i_total, 0));
}

void FettleSinkProxy::OnApplyForwardIterationsDone(HRESULT i_result)
{
    Enqueue(FettleEvent::Make(Kind::IterationsDone, i_result, nullptr, nullptr, nullptr, 0, 0, 0));
}

bool FettleSinkProxy::OnDownloadProgress(uint32_t bytes)
{
    CoreYield(); // lets the owner thread keep up with the transfer loop
    // The bytes are stored before the abort check, so the owner's end report sees them even when
    // the transfer stops; the total adds the finished files, e.g. 5000 finished plus 200 now gives
    // 5200.
    m_currentBytes = bytes;
    if (IsAborted())
        return false;
    OnDownloadStatus(m_currentName.Data(), m_currentNumber, bytes, m_finishedBytes + bytes);
    return true;
}

void FettleSinkProxy::OnDownloadFailed(HRESULT result)
{
    m_lastResult = result;
    // The result is kept even with no host sink, but then no error record is made, unlike the
    // other calls, whose records are made and dropped.
    if (m_target)
        OnError(result, PatchOperation_Download, m_currentName.Data(), m_currentUrl.Data(),
            m_currentTarget.Data());
}

bool FettleSinkProxy::OnDownloadBegin(uint32_t expectedBytes)
{
    CoreYield();
    if (IsAborted())
        return false;
    OnPatchBegin(m_currentName.Data(), m_currentNumber, expectedBytes);
    return true;
}

void FettleSinkProxy::OnDecryptProgress(uint32_t bytes, uint32_t bytesInFile)
{
    CoreYield();
    m_decryptedBytes = bytes;
    OnDecryptStatus(m_currentName.Data(), m_currentNumber, bytes, bytesInFile);
}

void FettleSinkProxy::OnBackupPhase()
{
    m_applyPhase = false;
}

void FettleSinkProxy::OnApplyPhase()
{
    m_applyPhase = true;
}

void FettleSinkProxy::OnCopyProgress(uint32_t bytes, uint32_t bytesInFile)
{
    // The flag starts false, so copy progress before any OnApplyPhase is reported as backup
    // status.
    if (m_applyPhase)
        OnApplyStatus(m_currentName.Data(), m_currentNumber, bytes, bytesInFile);
    else
        OnBackupStatus(m_currentName.Data(), m_currentNumber, bytes, bytesInFile);
}

void FettleSinkProxy::OnIterationsBegin(uint32_t total)
{
    OnApplyForwardIterationsBegin(total);
}

void FettleSinkProxy::OnIterationStatus(uint32_t current, uint32_t total)
{
    OnApplyForwardIterationStatus(current, total);
}

void FettleSinkProxy::OnIterationsDone(HRESULT result)
{
    // The record is queued and the result stored before the event is set, so a thread woken by the
    // iteration event already finds the result in GetLastResult.
    OnApplyForwardIterationsDone(result);
    m_lastResult = result;
    // A failed Set is logged as the invalid-handle error with an empty file name.
    if (!m_iterationEvent.Set())
        FettleLog(
            kFettleLogFailure, "%s file: %ls error: %d", "Trying to set an event", u"", kErrorInvalidHandle);
}

void FettleSinkProxy::SetCurrent(
    uint32_t number, const CoreWString& name, const CoreWString& url, const CoreWString& target)
{
    // Unlike BeginFile, this leaves the byte counters and the last result as they are.
    m_currentNumber = number;
    m_currentName = name;
    m_currentUrl = url;
    m_currentTarget = target;
}

void FettleSinkProxy::BeginFile(uint32_t number, const CoreWString& name)
{
    m_currentNumber = number;
    m_currentName = name;
    m_currentUrl = CoreWString();
    m_currentTarget = CoreWString();
    // exchange moves the last file's bytes into the finished total and zeroes them in one step,
    // e.g. 6000 finished and 1200 current become 7200 and 0, so a second BeginFile adds nothing
    // for that file.
    m_finishedBytes += m_currentBytes.exchange(0);
    // The previous file's failure does not carry over to this one.
    m_lastResult = S_OK;
}

void FettleSinkProxy::SetCurrentUrl(const CoreWString& url, const CoreWString& target)
{
    m_currentUrl = url;
    m_currentTarget = target;
}
