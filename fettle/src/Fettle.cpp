#include "Fettle.h"

#include "FilePatchJob.h"
#include "PatchPaths.h"

#include "DataCheckMessages.h"
#include "FettleLog.h"
#include "FileCheckMessages.h"

#include "corelib/CGameClock.h"
#include "corelib/CIniFile.h"
#include "corelib/CoreGuid.h"
#include "corelib/FileInfo.h"
#include "corelib/PathFunctions.h"

#include <online/COERequestTracker.h>
#include <online/PatchServerKey.h>
#include <online/ResultCodes.h>
#include <platform/ModuleNames.h>
#include <platform/Win32Error.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool EqualsIgnoringCase(const CoreWString& value, const char16_t* word)
{
    return value.Compare(CoreWString(word), 0) == 0;
}

HRESULT HResultFromErrno(int err)
{
    return HResultFromWin32(platform::Win32ErrorFromErrno(err));
}

bool EndsWith(const CoreWString& text, const char16_t* ending)
{
    const std::u16string_view view = text.View();
    const std::u16string_view end(ending);
    return view.size() >= end.size() && view.substr(view.size() - end.size()) == end;
}

// The resolved path, or "" when it cannot be resolved.
std::string Resolved(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string result(real);
    free(real);
    return result;
}

// Whether every folder that exists on the way from folder to
// folder/[applylast/]name resolves inside the resolved folder. A missing
// folder has nothing below it that could lead elsewhere.
bool StaysInside(const CoreWString& folder, bool applyLast, const CoreWString& name)
{
    const std::string base = Resolved(NarrowPath(FileInfo(folder).GetPath()));
    if (base.empty())
        return true;
    const CoreWString top = FileInfo(folder).GetPath();
    FileInfo parent = FileInfo(PatchEntryPath(folder, applyLast, name)).GetParent();
    while (parent.GetPath().Length() > top.Length()) {
        struct stat info;
        if (lstat(NarrowPath(parent.GetPath()).c_str(), &info) == 0) {
            // The deepest existing folder: realpath resolves every link on
            // the way, and a link that leads nowhere is refused too.
            const std::string real = Resolved(NarrowPath(parent.GetPath()));
            if (real.empty())
                return false;
            return real == base ||
                (real.size() > base.size() && real.compare(0, base.size(), base) == 0 &&
                    (base == "/" || real[base.size()] == '/'));
        }
        parent = parent.GetParent();
    }
    return true;
}

} // namespace

Fettle::Fettle()
    : COEComponent(kLocalService, kRemoteService, kComponentId, kLogName, kDefaultSection),
      m_datLibraryName(
          CoreWString::FromCodePage(platform::ModuleFileName(platform::kKvxFettleModuleName), kCodePageUtf8))
{
    (void)RegisterFileCheckMessages();
    (void)RegisterDataCheckMessages();
    m_knownFiles = DefaultKnownFileTable();
    m_streamingProbe = &DefaultStreamingClientProbe();
    ReadProxySettings();
}

Fettle::~Fettle()
{
    DrainJob();
    ReleaseSinksAndLibrary();
    // The members go next; the component then releases its own references.
}

void Fettle::ReleaseSinksAndLibrary()
{
    if (m_datLibrary) {
        dlclose(m_datLibrary);
        m_datLibrary = nullptr;
    }
}

void Fettle::ReadProxySettings()
{
    CIniFile ini;
    ini.Set(CoreWString(kDefaultSection), CoreWString(), CoreWString(kLauncherIni));
    CoreWString access;
    ini.GetString(access, CoreWString(u"HttpProxyAccess"), CoreWString(u"Preconfig"));
    if (EqualsIgnoringCase(access, u"Proxy")) {
        m_proxyAccess = kProxyNamed;
        ini.GetString(m_proxy, CoreWString(u"HttpProxy"), CoreWString());
        ini.GetString(m_proxyBypass, CoreWString(u"HttpProxyBypass"), CoreWString());
        FettleLog(kFettleLogInfo, "Configuring proxy: <%ls> with bypass <%ls>", m_proxy.Data(),
            m_proxyBypass.Data());
        if (ini.GetBool(CoreWString(u"HttpProxyAuthenticate"), false)) {
            ini.GetString(m_proxyUser, CoreWString(u"HttpProxyUsername"), CoreWString());
            ini.GetString(m_proxyPassword, CoreWString(u"HttpProxyPassword"), CoreWString());
            // The user name only: the password goes nowhere but the proxy.
            FettleLog(kFettleLogInfo, "Proxy authentication with user: <%ls>", m_proxyUser.Data());
        }
    } else if (EqualsIgnoringCase(access, u"Direct")) {
        m_proxyAccess = kProxyDirect;
        FettleLog(kFettleLogInfo, "Configuring direct HTTP connection.");
    } else {
        m_proxyAccess = kProxySystem;
        if (EqualsIgnoringCase(access, u"Preconfig"))
            FettleLog(kFettleLogInfo, "preconfigured proxy settings.");
    }
}

HRESULT Fettle::QueryInterface(const IID& iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_IFettle || iid == IID_IFettleAlias1 || iid == IID_IFettleAlias2 || iid == IID_IUnknown) {
        *out = static_cast<IFettle*>(this);
    } else if (iid == IID_IFettleResponseHandler) {
        *out = static_cast<IFettleResponseHandler*>(this);
    } else {
        return COEComponent::QueryInterface(iid, out);
    }
    AddRef();
    return S_OK;
}

uint32_t Fettle::AddRef()
{
    return COEComponent::AddRef();
}

uint32_t Fettle::Release()
{
    const uint32_t left = COEComponent::Release();
    if (left == 1 && m_job) {
        // Only the running job still holds the client: the host's last
        // Release stops it and delivers its remaining events first.
        COEComponent::AddRef();
        DrainJob();
        return COEComponent::Release();
    }
    return left;
}

HRESULT Fettle::Initialize(IOEComponentAsyncResultSink* resultSink, IOEComponentEventSink* eventSink,
    const char16_t* iniFile, const char16_t* section)
{
    const HRESULT hr = COEComponent::Initialize(resultSink, eventSink, iniFile, section);
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure, "Failed during initialization, error 0x%08x", static_cast<uint32_t>(hr));
        return hr;
    }
    // A second Initialize replaces what the first one took.
    m_fileSettings.resultSink = nullptr;
    m_dataSettings.resultSink = nullptr;
    m_fileSettings.eventSink = nullptr;
    m_dataSettings.eventSink = nullptr;

    // Each settings record holds a reference of its own: the query's for the
    // file record, one more for the dat record.
    void* found = nullptr;
    HRESULT cast = resultSink->QueryInterface(IID_IFettleAsyncResultSink, &found);
    IOEComponentAsyncResultSink* results = nullptr;
    bool isFettle = false;
    if (SUCCEEDED(cast) && found) {
        results = static_cast<IFettleAsyncResultSink*>(found);
        isFettle = true;
    } else {
        found = nullptr;
        cast = resultSink->QueryInterface(IID_IOEComponentAsyncResultSink, &found);
        if (SUCCEEDED(cast) && found)
            results = static_cast<IOEComponentAsyncResultSink*>(found);
    }
    if (results) {
        m_fileSettings.resultSink = CountedPtr<IOEComponentAsyncResultSink>::Adopt(results);
        m_dataSettings.resultSink = CountedPtr<IOEComponentAsyncResultSink>(results);
        m_fileSettings.resultSinkIsFettle = isFettle;
        m_dataSettings.resultSinkIsFettle = isFettle;
    } else {
        FettleLog(kFettleLogFailure, "Failed casting the result sink, error 0x%08x",
            static_cast<uint32_t>(FAILED(cast) ? cast : E_NOINTERFACE));
    }

    found = nullptr;
    cast = eventSink->QueryInterface(IID_IFettleEventSink, &found);
    if (SUCCEEDED(cast) && found) {
        IFettleEventSink* events = static_cast<IFettleEventSink*>(found);
        m_fileSettings.eventSink = CountedPtr<IFettleEventSink>::Adopt(events);
        m_dataSettings.eventSink = CountedPtr<IFettleEventSink>(events);
    } else {
        FettleLog(kFettleLogFailure, "Failed casting the event sink, error 0x%08x",
            static_cast<uint32_t>(FAILED(cast) ? cast : E_NOINTERFACE));
    }
    return hr;
}

HRESULT Fettle::SetCredentials(const char16_t* name, const char* password)
{
    return COEComponent::SetCredentials(name, password);
}

HRESULT Fettle::Connect(const char* host, uint32_t port)
{
    FettleLog(kFettleLogInfo, "Connecting to patchserver at %s:%d", host ? host : "", static_cast<int>(port));
    return COEComponent::Connect(host, port);
}

HRESULT Fettle::UseTime()
{
    CountedPtr<Fettle> self(this); // a sink call may release the client
    UpdateGameClock();
    PumpJob();
    return COEComponent::UseTime();
}

HRESULT Fettle::Disconnect()
{
    return COEComponent::Disconnect();
}

HRESULT Fettle::Shutdown()
{
    DrainJob();
    ReleaseSinksAndLibrary();
    return COEComponent::Shutdown();
}

void Fettle::DefaultFolders()
{
    for (PatchSettings* settings : {&m_fileSettings, &m_dataSettings}) {
        if (settings->applicationFolder.IsEmpty())
            settings->applicationFolder = u".";
        const FileInfo application(settings->applicationFolder);
        if (settings->tempFolder.IsEmpty())
            settings->tempFolder = application.Child(CoreWString(u"temp")).GetPath();
        if (settings->forwardFolder.IsEmpty())
            settings->forwardFolder = application.Child(CoreWString(u"forward")).GetPath();
        if (settings->backupFolder.IsEmpty())
            settings->backupFolder = application.Child(CoreWString(u"backup")).GetPath();
    }
    FettleLog(kFettleLogInfo, "application directory: <%ls>", m_fileSettings.applicationFolder.Data());
    FettleLog(kFettleLogInfo, "temp directory: <%ls>", m_fileSettings.tempFolder.Data());
    FettleLog(kFettleLogInfo, "forward directory: <%ls>", m_fileSettings.forwardFolder.Data());
    FettleLog(kFettleLogInfo, "backup directory: <%ls>", m_fileSettings.backupFolder.Data());
}

HRESULT Fettle::CheckProduct(uint32_t forwardPatches)
{
    FettleLog(kFettleLogInfo, "Checking for file patches.");
    m_filePatchingFinished = false;
    if (!IsConnected()) {
        FettleLog(kFettleLogFailure, "Not connected to the patch server.");
        return OEC_E_NOTCONNECTED;
    }
    DefaultFolders();
    m_forwardMode = forwardPatches != 0;

    CountedPtr<FileCheckRequest> request = MakeCounted<FileCheckRequest>();
    request->product = m_productCode;
    request->parameters[CoreWString(u"language")] = m_fileSettings.language;
    request->parameters[CoreWString(u"platform")] = m_fileSettings.platform;
    COERequestTracker* tracker = GetTracker();
    const HRESULT hr = tracker ? tracker->SendRequest(request.Get(), 0) : E_FAIL;
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure, "Error contacting the patchserver: 0x%08x", static_cast<uint32_t>(hr));
        return E_FAIL;
    }
    return OEC_S_ASYNCCALLPENDING;
}

void Fettle::ReportCheckProduct(HRESULT result, const char16_t* fileServers, uint32_t files, uint32_t bytes)
{
    if (IFettleAsyncResultSink* sink = m_fileSettings.FettleResultSink()) {
        CountedPtr<IOEComponentAsyncResultSink> hold(m_fileSettings.resultSink);
        sink->OnCheckProductResult(result, fileServers, files, bytes);
    }
}

const PatchListEntry* Fettle::CheckPatchListNames(const PatchEntryList& entries) const
{
    for (const PatchListEntry& entry : entries) {
        if (!IsSafeRelativePath(entry.name))
            return &entry;
        if (!StaysInside(m_fileSettings.applicationFolder, false, entry.name) ||
            !StaysInside(m_fileSettings.tempFolder, entry.applyLast, entry.name) ||
            !StaysInside(m_fileSettings.forwardFolder, entry.applyLast, entry.name) ||
            !StaysInside(m_fileSettings.backupFolder, entry.applyLast, entry.name))
            return &entry;
    }
    return nullptr;
}

void Fettle::OnCheckProductResponse(HRESULT result, const CoreWString& fileServers, PatchEntryList& entries,
    uint32_t minimumSpeed, const GUID& checkStamp)
{
    CountedPtr<Fettle> self(this); // the result sink may release the client
    m_filePatchingFinished = false;
    // A new check replaces what the last one prepared, whatever its outcome.
    m_filesPrepared = false;
    m_selected.clear();
    m_startStates.clear();
    if (FAILED(result)) {
        FettleLog(kFettleLogFailure, "Patchserver returned error: 0x%08x", static_cast<uint32_t>(result));
        ReportCheckProduct(result, nullptr, 0xFFFFFFFF, 0xFFFFFFFF);
        return;
    }
    FettleLog(kFettleLogInfo, "Response received from patchserver.");

    // Names come from the network: one that could reach outside the
    // installation refuses the whole list before any file is looked at.
    if (const PatchListEntry* refused = CheckPatchListNames(entries)) {
        FettleLog(kFettleLogFailure, "Refusing the patch list: the file name <%ls> leaves the installation.",
            refused->name.Data());
        ReportCheckProduct(E_INVALIDARG, nullptr, 0xFFFFFFFF, 0xFFFFFFFF);
        return;
    }

    m_fileSettings.patchCache.SetFile(
        FileInfo(m_fileSettings.applicationFolder).Child(CoreWString(PatchCache::kFileName)).GetPath());
    m_fileSettings.patchCache.Load();

    m_fileSettings.fileServers.clear();
    const std::u16string_view servers = fileServers.View();
    size_t start = 0;
    while (start <= servers.size()) {
        size_t end = servers.find(u',', start);
        if (end == std::u16string_view::npos)
            end = servers.size();
        if (end > start)
            m_fileSettings.fileServers.emplace_back(servers.substr(start, end - start));
        start = end + 1;
    }
    m_fileSettings.minimumSpeed = minimumSpeed;

    PatchEntryQueue selected;
    StartStateList states;
    (void)SelectFilesToPatch(entries, m_forwardMode ? 1 : 0, selected, states);

    // Work that needs no download first (in reverse), then the downloads in
    // their order, smallest first.
    std::deque<size_t> order;
    uint64_t bytes = 0;
    for (size_t i = 0; i < selected.size(); ++i) {
        if (states[i] == kStartDownload && !selected[i].IsDeletion()) {
            order.push_back(i);
            bytes += selected[i].DownloadBytes();
        } else {
            order.push_front(i);
        }
    }
    for (size_t i : order) {
        m_selected.push_back(selected[i]);
        m_startStates.push_back(states[i]);
    }
    const uint32_t files = static_cast<uint32_t>(m_selected.size());
    // The total of u32 sizes may pass 4 GiB: it never wraps (to 0, "nothing
    // to do"); the report carries at most 0xFFFFFFFE (0xFFFFFFFF is the
    // failure mark).
    const uint32_t reportedBytes = bytes > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(bytes);
    if (bytes == 0)
        FettleLog(kFettleLogInfo, "No file patching necessary.");
    else
        FettleLog(kFettleLogInfo, "Prepared to patch %llu bytes in %u files.",
            static_cast<unsigned long long>(bytes), files);

    m_checkStamp = checkStamp;
    m_filesPrepared = true;
    if (!m_forwardMode && files == 0)
        m_filePatchingFinished = true;
    ReportCheckProduct(result, fileServers.Data(), files, reportedBytes);
}

HRESULT Fettle::PatchProduct()
{
    const bool prepared = m_filesPrepared;
    m_filesPrepared = false;
    if (!prepared) {
        FettleLog(kFettleLogFailure, "Not prepared to patch files.");
        return E_UNEXPECTED;
    }
    if (m_job) {
        FettleLog(kFettleLogFailure, "There is already a patch operation in progress.");
        return E_UNEXPECTED;
    }
    FettleLog(kFettleLogInfo, "Patching files...");
    m_fileSettings.forwardMode = m_forwardMode;
    m_fileSettings.proxyAccess = m_proxyAccess;
    m_fileSettings.proxy = m_proxy;
    m_fileSettings.proxyBypass = m_proxyBypass;
    m_fileSettings.proxyUser = m_proxyUser;
    m_fileSettings.proxyPassword = m_proxyPassword;
    m_job = std::make_unique<CFilePatchJob>(this, m_fileSettings, m_selected, m_startStates);
    return OEC_S_ASYNCCALLPENDING;
}

void Fettle::PumpJob()
{
    if (m_job && !m_job->UseTime()) {
        // The job's settings copy recorded what it installed; the client's
        // cache takes it over.
        m_job.reset();
        m_fileSettings.patchCache.Load();
    }
}

void Fettle::DrainJob()
{
    if (!m_job)
        return;
    m_job->Abort();
    m_job.reset(); // delivers the remaining events and the end report
    m_fileSettings.patchCache.Load();
}

void Fettle::OnFileJobDone(const PatchEntryQueue& applied, const std::vector<CoreWString>& inUse,
    const std::vector<CoreWString>& applyLast)
{
    m_appliedFiles = applied;
    m_inUseFiles = inUse;
    m_applyLastFiles = applyLast;
    for (const PatchListEntry& entry : applied) {
        if (entry.name == m_datLibraryName)
            m_datLibraryOutdated = false;
    }
    if (inUse.empty() && applied.size() + applyLast.size() == m_selected.size())
        m_filePatchingFinished = true;
}

void Fettle::OnDataJobDone(HRESULT result)
{
    if (SUCCEEDED(result) && !m_forwardMode)
        m_dataPatchingFinished = true;
}

void Fettle::OnCheckDatFilesResponse(HRESULT result, const DataCheckReply& /*reply*/)
{
    FettleLog(kFettleLogInfo, "Data check reply 0x%08x without a data check waiting for it.",
        static_cast<unsigned>(result));
}

HRESULT Fettle::CheckDatFiles(uint32_t /*forward*/, uint32_t /*highDetail*/)
{
    return E_NOTIMPL;
}

HRESULT Fettle::PatchDatFiles()
{
    return E_NOTIMPL;
}

void Fettle::AbortPatch()
{
    if (m_job)
        m_job->Abort();
}

HRESULT Fettle::RevertFilePatches()
{
    return E_NOTIMPL;
}

void Fettle::SetProductCode(const char16_t* code)
{
    m_productCode = code;
}

void Fettle::SetLanguage(const char16_t* language)
{
    m_fileSettings.language = language;
    m_dataSettings.language = language;
}

HRESULT Fettle::SetFolder(CoreWString PatchSettings::*field, const char16_t* path)
{
    if (!path || !*path)
        return E_INVALIDARG;
    // Lexically absolute and normalised; '\' separates like '/'.
    const CoreWString full = FileInfo(CoreWString(path)).GetFullPath();
    if (full.IsEmpty())
        return E_FAIL;
    m_fileSettings.*field = full;
    m_dataSettings.*field = full;
    return FolderProbe(full);
}

HRESULT Fettle::SetApplicationDirectory(const char16_t* path)
{
    return SetFolder(&PatchSettings::applicationFolder, path);
}

HRESULT Fettle::SetForwardDirectory(const char16_t* path)
{
    return SetFolder(&PatchSettings::forwardFolder, path);
}

HRESULT Fettle::SetTempDirectory(const char16_t* path)
{
    return SetFolder(&PatchSettings::tempFolder, path);
}

HRESULT Fettle::SetBackupDirectory(const char16_t* path)
{
    return SetFolder(&PatchSettings::backupFolder, path);
}

uint32_t Fettle::IsRenewerNeeded()
{
    return 0;
}

HRESULT Fettle::SetupRenewer(const char16_t* /*statusText*/, const char16_t* /*postPatchCommand*/)
{
    return E_NOTIMPL;
}

void Fettle::SetDownloadThrottle(uint32_t bytesPerSecond)
{
    m_fileSettings.throttle = bytesPerSecond;
    m_dataSettings.throttle = bytesPerSecond;
    if (m_job)
        m_job->SetThrottle(bytesPerSecond);
}

HRESULT Fettle::SetAnonymousCredentials()
{
    GUID guid;
    if (!CreateGuid(&guid))
        return E_FAIL;
    const CoreWString name = GuidToStringW(guid);
    if (name.IsEmpty())
        return E_OUTOFMEMORY;
    return COEComponent::SetCredentials(name.Data(), nullptr);
}

HRESULT Fettle::SetProxy(uint32_t accessType, const char16_t* proxy, const char16_t* bypass)
{
    m_proxyAccess = accessType;
    m_proxy = proxy;
    m_proxyBypass = bypass;
    return S_OK;
}

HRESULT Fettle::SetProxyCredentials(const char16_t* user, const char16_t* password)
{
    m_proxyUser = user;
    m_proxyPassword = password;
    return S_OK;
}

uint32_t Fettle::GetDownloadThrottle()
{
    return m_fileSettings.throttle;
}

void Fettle::SetKnownFileTable(const KnownFileRow* table) noexcept
{
    m_knownFiles = table ? table : DefaultKnownFileTable();
}

void Fettle::SetStreamingClientProbe(IStreamingClientProbe* probe) noexcept
{
    m_streamingProbe = probe ? probe : &DefaultStreamingClientProbe();
    m_streamingComplete = -1;
}

bool Fettle::StreamingDownloadComplete()
{
    if (m_streamingComplete < 0)
        m_streamingComplete = m_streamingProbe->IsDownloadComplete() ? 1 : 0;
    return m_streamingComplete == 1;
}

bool Fettle::MatchesKnownFile(
    const CoreWString& applicationPath, const CoreWString& digest, uint64_t size) const
{
    const FileInfo application(m_fileSettings.applicationFolder);
    for (const KnownFileRow* row = m_knownFiles; row && row->name && row->name[0] != 0; ++row) {
        if (application.Child(CoreWString(row->name)).GetPath() == applicationPath && row->size == size &&
            DigestsEqual(CoreWString(row->digest), digest))
            return true;
    }
    return false;
}

uint8_t Fettle::ShouldPatchFile(const PatchListEntry& entry, uint32_t forwardPatches, uint32_t* startState)
{
    uint32_t ignored = 0;
    uint32_t& state = startState ? *startState : ignored;
    m_current.applicationPath = PatchEntryPath(m_fileSettings.applicationFolder, false, entry.name);
    m_current.forwardPath = PatchEntryPath(m_fileSettings.forwardFolder, entry.applyLast, entry.name);
    m_current.tempPath = PatchEntryPath(m_fileSettings.tempFolder, entry.applyLast, entry.name);
    m_current.backupPath = PatchEntryPath(m_fileSettings.backupFolder, entry.applyLast, entry.name);
    m_current.size = entry.size;
    PatchCache& cache = m_fileSettings.patchCache;

    if (EndsWith(entry.name, u".bik") && !StreamingDownloadComplete())
        return 0;

    CoreWString installedDigest;
    bool haveInstalledDigest = false;
    if (entry.knownFile) {
        FileInfo installed(m_current.applicationPath);
        if (installed.Refresh()) {
            installedDigest = cache.GetFileHash(m_current.applicationPath, false);
            haveInstalledDigest = true;
            if (!MatchesKnownFile(
                    m_current.applicationPath, installedDigest, static_cast<uint64_t>(installed.GetSize())))
                return 0;
        }
        FileInfo overlay(CoreWString::Concat(m_current.applicationPath, CoreWString(u".ovl")));
        if (overlay.Refresh())
            return 0;
    } else if (entry.onlyIfPresent) {
        if (!FileInfo(m_current.applicationPath).Refresh())
            return 0;
    }

    if (!haveInstalledDigest)
        installedDigest = cache.GetFileHash(m_current.applicationPath, false);
    if (!installedDigest.IsEmpty() && DigestsEqual(installedDigest, entry.targetDigest))
        return 0;
    const CoreWString tempDigest = cache.GetFileHash(m_current.tempPath, false);
    if (!tempDigest.IsEmpty() && DigestsEqual(tempDigest, entry.targetDigest)) {
        state = kStartApply;
        return 1;
    }
    if (entry.IsFetchAhead()) {
        if (!forwardPatches)
            return 0;
        const CoreWString forwardDigest = cache.GetFileHash(m_current.forwardPath, false);
        if (!forwardDigest.IsEmpty() && DigestsEqual(forwardDigest, entry.forwardDigest))
            return 0;
        state = kStartDownload;
        return 1;
    }
    if (!entry.forwardDigest.IsEmpty()) {
        const CoreWString forwardDigest = cache.GetFileHash(m_current.forwardPath, false);
        if (!forwardDigest.IsEmpty() && DigestsEqual(forwardDigest, entry.forwardDigest)) {
            state = kStartDecrypt;
            return 1;
        }
    }
    state = kStartDownload;
    return 1;
}

HRESULT Fettle::SelectFilesToPatch(const PatchEntryList& received, uint32_t forwardPatches,
    PatchEntryQueue& selected, StartStateList& startStates)
{
    selected.clear();
    startStates.clear();
    m_datLibraryOutdated = false;
    std::set<CoreWString, CoreWStringLess> skipped;

    for (const PatchListEntry& entry : received) {
        if (!entry.applyLast)
            continue;
        uint32_t state = 0;
        if (ShouldPatchFile(entry, forwardPatches, &state)) {
            selected.push_back(entry);
            startStates.push_back(state);
        } else {
            skipped.insert(entry.name);
        }
    }
    for (const PatchListEntry& entry : received) {
        if (entry.applyLast)
            continue;
        uint32_t state = 0;
        if (!ShouldPatchFile(entry, forwardPatches, &state))
            continue;
        const bool fetchAhead = entry.IsFetchAhead();
        if (!fetchAhead && entry.name.Compare(m_datLibraryName, 0) == 0)
            m_datLibraryOutdated = true;
        if (fetchAhead || skipped.count(entry.name) == 0) {
            selected.push_back(entry);
            startStates.push_back(state);
        }
    }
    return selected.empty() ? S_FALSE : S_OK;
}

HRESULT Fettle::MakeForwardPatchingManager(
    const char16_t* /*folder*/, const char16_t* /*language*/, uint32_t /*highDetail*/, IUnknown** manager)
{
    if (manager)
        *manager = nullptr;
    return E_NOTIMPL;
}

HRESULT Fettle::MakePatchtimeManager(
    const char16_t* /*folder*/, const char16_t* /*language*/, uint32_t /*highDetail*/, IUnknown** manager)
{
    if (manager)
        *manager = nullptr;
    return E_NOTIMPL;
}

std::span<const uint8_t> Fettle::GetServerPublicKey()
{
    return patchServerPublicKey();
}

HRESULT FolderProbe(const CoreWString& folder)
{
    FileInfo info(folder);
    if (!info.Refresh()) {
        // Missing: it must be creatable. The new folder itself goes again;
        // the parents made on the way stay.
        const HRESULT hr = info.CreateDirectories();
        if (FAILED(hr))
            return hr;
        return info.Delete();
    }
    if (!info.IsDirectory())
        return E_FAIL;

    std::string name(folder.ToNarrow(kCodePageUtf8).Data());
    name += "/tempXXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return HResultFromErrno(errno);
    static constexpr char16_t kText[] = u"This file is temporary. If found, please delete me.\n";
    const size_t bytes = sizeof(kText) - sizeof(char16_t); // no terminator
    HRESULT hr = S_OK;
    const ssize_t written = write(fd, kText, bytes);
    if (written < 0)
        hr = HResultFromErrno(errno);
    else if (static_cast<size_t>(written) != bytes)
        hr = HResultFromWin32(platform::Win32ErrorFromErrno(ENOSPC));
    if (close(fd) != 0 && SUCCEEDED(hr))
        hr = HResultFromErrno(errno);
    // The probe file goes whether or not the write worked.
    if (unlink(name.c_str()) != 0 && SUCCEEDED(hr))
        hr = HResultFromErrno(errno);
    return hr;
}
