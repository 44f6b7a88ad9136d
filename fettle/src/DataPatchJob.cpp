#include "DataPatchJob.h"

#include "FettleKillPoint.h"
#include "FettleLog.h"
#include "PatchPaths.h"
#include "WorkingFiles.h"
#include "fettle/ListNames.h"

#include "fettle/IFettleAsyncResultSink.h"

#include "corelib/CGameClock.h"
#include "corelib/CopyWithBackup.h"
#include "corelib/FileInfo.h"
#include "corelib/PathFunctions.h"

#include <online/COEBuffer.h>

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

// The commit's progress sink. Count 2 at creation: the job's, and the one
// the manager's done report gives back. Begin and status stamp the game
// time of the last report; while attached, every report goes to the job's
// proxy (which queues it for the host's thread).
class CDataCommitSink final : public kvxfettle::IForwardIterationSink {
public:
    explicit CDataCommitSink(FettleSinkProxy* proxy) : m_proxy(proxy), m_lastProgress(PublishedGameTime()) { }

    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override
    {
        const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }

    void OnApplyForwardIterationsBegin(uint32_t totalSteps) override
    {
        m_lastProgress.store(PublishedGameTime(), std::memory_order_release);
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_proxy)
            m_proxy->OnIterationsBegin(totalSteps);
    }
    void OnApplyForwardIterationStatus(uint32_t stepsDone, uint32_t totalSteps) override
    {
        m_lastProgress.store(PublishedGameTime(), std::memory_order_release);
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_proxy)
            m_proxy->OnIterationStatus(stepsDone, totalSteps);
    }
    void OnApplyForwardIterationsDone(HRESULT result) override
    {
        if (m_done.exchange(true, std::memory_order_acq_rel))
            return; // done is reported once; a second report is ignored
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_result = result;
            if (m_proxy)
                m_proxy->OnIterationsDone(result);
            m_finished = true;
        }
        Release(); // the reference kept for this report
    }

    // The job stops listening: later reports forward nothing.
    void Detach()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_proxy = nullptr;
    }
    bool IsFinished(HRESULT& result)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        result = m_result;
        return m_finished;
    }
    double LastProgress() const noexcept { return m_lastProgress.load(std::memory_order_acquire); }

private:
    ~CDataCommitSink() = default;

    std::atomic<uint32_t> m_refCount{2};
    std::mutex m_lock; // the proxy pointer and the outcome
    CountedPtr<FettleSinkProxy> m_proxy;
    std::atomic<double> m_lastProgress;
    std::atomic<bool> m_done{false};
    bool m_finished = false;
    HRESULT m_result = S_OK;
};

CDataPatchJob::CDataPatchJob(IPatchJobOwner* owner, const PatchSettings& settings,
    kvxfettle::IForwardPatchingManager* manager, void* library, bool hasReply)
    : CPatchJob(owner, settings), m_manager(manager), m_library(library), m_hasReply(hasReply)
{
    StartThread();
}

CDataPatchJob::~CDataPatchJob()
{
    StopAndDrain();
    if (m_manager) {
        const AsInstallationOwner owner(m_settings.folders.get());
        m_manager->Release();
    }
    // The dat library is linked to stay mapped (-z nodelete): a commit
    // worker it left running still finds its code.
    if (m_library)
        dlclose(m_library);
}

void CDataPatchJob::Work()
{
    const HRESULT result = ApplyIterations();
    if (FAILED(result))
        SetResult(result);
}

HRESULT CDataPatchJob::ApplyIterations()
{
    if (!m_hasReply || !m_manager) {
        FettleLog(kFettleLogFailure, "No data check reply to patch from.");
        m_proxy->OnError(E_FAIL, static_cast<PatchOperation>(0), nullptr, nullptr, nullptr);
        return E_FAIL;
    }
    if (const HRESULT held = HoldFolders(); FAILED(held))
        return held;
    uint32_t count = 0;
    HRESULT hr = S_OK;
    {
        const AsInstallationOwner owner(m_settings.folders.get());
        hr = m_manager->GetIterationCount(&count);
    }
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure, "Failure counting the number of data patches to download, error 0x%08x",
            static_cast<uint32_t>(hr));
        m_proxy->OnError(hr, static_cast<PatchOperation>(0), nullptr, nullptr, nullptr);
        return hr;
    }

    // Every name is a path under the forward folder: all are checked before
    // anything is downloaded.
    std::vector<Iteration> iterations;
    iterations.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        char buffer[kNameCapacity] = {};
        {
            const AsInstallationOwner owner(m_settings.folders.get());
            hr = m_manager->GetIterationName(i, buffer, kNameCapacity);
        }
        if (FAILED(hr)) {
            FettleLog(kFettleLogFailure, "Failure to get the name for iteration %d, error 0x%08x",
                static_cast<int>(i), static_cast<uint32_t>(hr));
            m_proxy->OnError(hr, static_cast<PatchOperation>(0), nullptr, nullptr, nullptr);
            return hr;
        }
        buffer[kNameCapacity - 1] = '\0';
        Iteration iteration;
        iteration.name = buffer;
        // A name that is no UTF-8 would reach the file system as another
        // name (its bytes become U+FFFD on the way).
        const char* why = !list_names::ConvertsUnchanged(std::string_view(iteration.name.View()))
            ? "it does not convert from UTF-8 and back unchanged"
            : !IsSafeRelativePathA(iteration.name) ? "not a safe relative path"
            : list_names::HasEmptyPartKey(
                  CoreWString::FromCodePage(iteration.name.Data(), kCodePageUtf8).View())
            ? "a part is nothing but dots, spaces or characters some file systems ignore"
            : nullptr;
        if (why) {
            FettleLog(kFettleLogFailure, "Refusing the iteration name <%s>: %s.", buffer, why);
            const CoreWString wide = CoreWString::FromCodePage(iteration.name.Data(), kCodePageUtf8);
            m_proxy->OnError(E_INVALIDARG, static_cast<PatchOperation>(0), wide.Data(), nullptr, nullptr);
            return E_INVALIDARG;
        }
        iteration.wideName = CoreWString::FromCodePage(iteration.name.Data(), kCodePageUtf8);
        {
            const AsInstallationOwner owner(m_settings.folders.get());
            iteration.size = m_manager->GetIterationValue(i);
        }
        iterations.push_back(std::move(iteration));
    }
    // Two iterations downloading into one file would store one from the
    // other's bytes, and one's file where another needs a folder fails one
    // of them: such a list is refused whole, as a file list is. Names meet
    // by their keys (ListNames.h), as every list name does.
    list_names::KeyedFiles<const Iteration*> targets;
    for (const Iteration& iteration : iterations) {
        bool file = false;
        const auto other = targets.Add(
            list_names::PathKey(iteration.wideName.View()), &iteration, [](const Iteration*) { return true; },
            file);
        if (other) {
            const CoreWString target =
                PatchEntryPath(m_settings.forwardFolder, false, (file ? &iteration : *other)->wideName);
            FettleLog(kFettleLogFailure,
                "Refusing the iteration list: the iterations <%s> and <%s> both use <%ls>.",
                (*other)->name.Data(), iteration.name.Data(), target.Data());
            m_proxy->OnError(
                E_INVALIDARG, static_cast<PatchOperation>(0), iteration.wideName.Data(), nullptr, nullptr);
            return E_INVALIDARG;
        }
    }
    if (HasFileServers()) {
        for (Iteration& iteration : iterations)
            iteration.download = AddDownload(iteration.wideName, iteration.wideName, m_settings.forwardFolder,
                PatchEntryPath(m_settings.forwardFolder, false, iteration.wideName), iteration.size,
                iteration.size, false);
        StartDownloads();
    }

    auto* sink = new CDataCommitSink(m_proxy.Get());
    HRESULT committed = S_OK;
    {
        // The commit worker it starts works as this thread does.
        const AsInstallationOwner owner(m_settings.folders.get());
        hr = m_manager->WriteHistory(sink, nullptr);
    }
    if (SUCCEEDED(hr)) {
        hr = WaitForCommit(sink, committed);
    } else {
        FettleLog(kFettleLogFailure, "Could not process the patchserver's response, error 0x%08x",
            static_cast<uint32_t>(hr));
        m_proxy->OnError(hr, static_cast<PatchOperation>(0), nullptr, nullptr, nullptr);
    }
    // A failed start never reports done: the reference kept for it stays
    // with the (small, detached) sink.
    sink->Detach();
    sink->Release();
    if (FAILED(hr))
        return hr;

    // A commit that did not store what the check asked for (a stored item
    // refused, a dat locked by another process, opened read-only or not at
    // all) ends the run: the iterations it downloaded come after the ones
    // the commit failed to apply, and applied now, the next run would apply
    // an earlier item over a later one (a record back that a later iteration
    // removes). Their files stay in the forward folder; the next check asks
    // again for what is missing, in order.
    if (FAILED(committed))
        return committed;
    uint32_t number = 0;
    for (const Iteration& iteration : iterations) {
        if (IsAborted())
            return E_ABORT;
        hr = StoreIteration(iteration, ++number);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CDataPatchJob::WaitForCommit(CDataCommitSink* sink, HRESULT& committed)
{
    for (;;) {
        HRESULT result = S_OK;
        if (sink->IsFinished(result)) {
            // The host also hears the commit's result in its done event.
            committed = result;
            if (FAILED(result)) {
                FettleLog(kFettleLogFailure, "The dat commit reported 0x%08x", static_cast<uint32_t>(result));
                m_proxy->OnError(result, static_cast<PatchOperation>(0), nullptr, nullptr, nullptr);
            }
            return S_OK;
        }
        if (IsAborted())
            return E_ABORT;
        if (PublishedGameTime() - sink->LastProgress() >= kCommitSilenceSeconds) {
            FettleLog(kFettleLogFailure, "Infinite time has passed");
            FettleLog(kFettleLogFailure, "Failure while processing the patchserver's response, error 0x%08x",
                static_cast<uint32_t>(E_FAIL));
            m_proxy->OnError(E_FAIL, static_cast<PatchOperation>(0), nullptr, nullptr, nullptr);
            return E_FAIL;
        }
        // The done report sets the proxy's event; abort and the clock are
        // looked at between short waits.
        (void)m_proxy->IterationEvent().Wait(20);
    }
}

HRESULT CDataPatchJob::StoreIteration(const Iteration& iteration, uint32_t number)
{
    m_proxy->BeginFile(number, iteration.wideName);
    if (!HasFileServers()) {
        FettleLog(kFettleLogFailure, "No file servers found.");
        m_proxy->OnDownloadComplete(E_UNEXPECTED, u"", number, iteration.size);
        m_proxy->OnPatchEnd(E_UNEXPECTED, iteration.wideName.Data(), number, iteration.size);
        return E_UNEXPECTED;
    }
    CoreWString relativePath;
    HRESULT hr = WaitForDownload(iteration.download, relativePath, iteration.size, nullptr);
    const CoreWString target = PatchEntryPath(m_settings.forwardFolder, false, iteration.wideName);
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure, "Could not download url <%ls> to file <%ls>: error 0x%08x",
            relativePath.Data(), target.Data(), static_cast<uint32_t>(hr));
        m_proxy->OnDownloadComplete(hr, iteration.wideName.Data(), number, iteration.size);
        m_proxy->OnPatchEnd(hr, iteration.wideName.Data(), number, iteration.size);
        return hr;
    }
    m_proxy->OnDownloadComplete(S_OK, iteration.wideName.Data(), number, iteration.size);

    // The whole file, then the manager's store; the buffer crosses to the
    // dat library, which reads it through GetSize and GetData only.
    CBuffer bytes;
    {
        // Read through the held forward folder, never through a link, and
        // no more than the listed size (the download's own bound).
        int fd = -1;
        hr = OpenWorkingFile(*m_settings.folders, target, fd);
        const platform::UniqueFd file(fd);
        std::string content;
        if (SUCCEEDED(hr)) {
            const int error = platform::ReadAtMost(file.Get(), iteration.size, &content);
            if (error != 0)
                hr = HResultFromErrnoValue(error);
        }
        if (SUCCEEDED(hr))
            bytes = CBuffer(
                reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint32_t>(content.size()));
    }
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure, "Unable to read client iteration file <%ls>, error 0x%08x.",
            target.Data(), static_cast<uint32_t>(hr));
        m_proxy->OnPatchEnd(hr, iteration.wideName.Data(), number, iteration.size);
        return hr;
    }
    IOEBuffer* buffer = COEBuffer::Create(bytes);
    if (!buffer) {
        hr = E_OUTOFMEMORY;
    } else {
        // The bytes are in memory: the downloaded file goes first, as a
        // spent forward copy goes, so that no kill between the store and
        // the removal can leave the file of a stored iteration behind (the
        // server never lists that iteration again, so no later run would
        // take it away). A refused iteration's file is put back.
        RemoveIterationFile(iteration.wideName, target);
        {
            const AsInstallationOwner owner(m_settings.folders.get());
            hr = m_manager->StoreForwardIteration(iteration.name.Data(), buffer, nullptr);
        }
        buffer->Release();
        if (FAILED(hr))
            PutBackIterationFile(target, bytes);
    }
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure, "Trying to apply iteration <%ls>. error 0x%08x",
            iteration.wideName.Data(), static_cast<uint32_t>(hr));
        m_proxy->OnError(hr, static_cast<PatchOperation>(kOpStore), iteration.wideName.Data(),
            relativePath.Data(), iteration.wideName.Data());
        m_proxy->OnPatchEnd(hr, iteration.wideName.Data(), number, iteration.size);
        return hr;
    }
    ReachKillPoint("iteration-stored");
    m_stored.fetch_add(1);
    m_proxy->OnPatchEnd(S_OK, iteration.wideName.Data(), number, iteration.size);
    return S_OK;
}

void CDataPatchJob::RemoveIterationFile(const CoreWString& name, const CoreWString& target)
{
    HRESULT removed = E_INVALIDARG;
    if (IsSafeRelativePath(name)) {
        std::unique_lock<std::mutex> folders = LockWorkingFolders();
        removed = RemoveAndPrune(*m_settings.folders, PatchEntryPath(m_settings.forwardFolder, false, name));
    }
    if (FAILED(removed))
        FettleLog(kFettleLogFailure, "Could not delete the stored iteration file <%ls>, error 0x%08x.",
            target.Data(), static_cast<uint32_t>(removed));
}

void CDataPatchJob::PutBackIterationFile(const CoreWString& target, const CBuffer& bytes)
{
    HRESULT hr = S_OK;
    int fd = -1;
    {
        std::unique_lock<std::mutex> folders = LockWorkingFolders();
        hr = MakeWorkingFolders(*m_settings.folders, target);
        if (SUCCEEDED(hr))
            hr = CreateFreshFile(*m_settings.folders, target, fd);
    }
    if (SUCCEEDED(hr)) {
        std::FILE* file = fdopen(fd, "wb");
        if (!file) {
            hr = HResultFromErrnoValue(errno);
            close(fd);
        } else {
            const bool written = std::fwrite(bytes.Data(), 1, bytes.Size(), file) == bytes.Size();
            const int saved = errno;
            if (std::fclose(file) != 0 || !written)
                hr = HResultFromErrnoValue(written ? errno : saved);
        }
    }
    if (FAILED(hr))
        FettleLog(kFettleLogFailure, "Could not keep the refused iteration file <%ls>, error 0x%08x.",
            target.Data(), static_cast<uint32_t>(hr));
}

void CDataPatchJob::EndReport(HRESULT result, uint32_t applied, uint32_t bytes)
{
    if (FAILED(result))
        FettleLog(kFettleLogFailure, "Data patching failed with error 0x%08x", static_cast<uint32_t>(result));
    else
        FettleLog(kFettleLogInfo, "Data patching complete. %u iterations applied, %u bytes downloaded",
            applied, bytes);
    m_owner->OnDataJobDone(result);
    if (IFettleAsyncResultSink* sink = m_settings.FettleResultSink())
        sink->OnPatchDatFilesResult(result, applied, bytes);
}
