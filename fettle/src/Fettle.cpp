#include "Fettle.h"

#include "FettleLog.h"

#include "corelib/CGameClock.h"
#include "corelib/CIniFile.h"
#include "corelib/CoreGuid.h"
#include "corelib/FileInfo.h"

#include <online/PatchServerKey.h>
#include <platform/ModuleNames.h>
#include <platform/Win32Error.h>

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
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

} // namespace

Fettle::Fettle()
    : COEComponent(kLocalService, kRemoteService, kComponentId, kLogName, kDefaultSection),
      m_datLibraryName(
          CoreWString::FromCodePage(platform::ModuleFileName(platform::kKvxFettleModuleName), kCodePageUtf8))
{
    ReadProxySettings();
}

Fettle::~Fettle()
{
    AbortPatch();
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
    return COEComponent::Release();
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
    return COEComponent::UseTime();
}

HRESULT Fettle::Disconnect()
{
    return COEComponent::Disconnect();
}

HRESULT Fettle::Shutdown()
{
    AbortPatch();
    ReleaseSinksAndLibrary();
    return COEComponent::Shutdown();
}

HRESULT Fettle::CheckProduct(uint32_t /*forwardPatches*/)
{
    return E_NOTIMPL;
}

HRESULT Fettle::PatchProduct()
{
    return E_NOTIMPL;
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

uint8_t Fettle::ShouldPatchFile(
    const PatchListEntry& /*entry*/, uint32_t /*forwardPatches*/, uint32_t* startState)
{
    if (startState)
        *startState = 0;
    return 0;
}

HRESULT Fettle::SelectFilesToPatch(const PatchEntryList& /*received*/, uint32_t /*forwardPatches*/,
    PatchEntryQueue& /*selected*/, StartStateList& /*startStates*/)
{
    return E_NOTIMPL;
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
