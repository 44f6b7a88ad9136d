#include "Fettle.h"

#include "DataPatchJob.h"
#include "FilePatchJob.h"
#include "PatchPaths.h"
#include "WorkingFiles.h"

#include "DataCheckMessages.h"
#include "FettleKillPoint.h"
#include "FettleLog.h"
#include "FileCheckMessages.h"
#include "HeldCopy.h"
#include "fettle/ListNames.h"
#include "renewer/ProgressRecord.h"

#include "kvxfettle/DatFileFettleExport.h"
#include "kvxfettle/FettleResults.h"

#include "corelib/CGameClock.h"
#include "corelib/CIniFile.h"
#include "corelib/CmdLineParser.h"
#include "corelib/CopyWithBackup.h"
#include "corelib/CoreGuid.h"
#include "corelib/FileInfo.h"
#include "corelib/PathFunctions.h"

#include <online/COEBlobBuffer.h>
#include <online/COERequestTracker.h>
#include <online/PatchServerKey.h>
#include <online/ResultCodes.h>
#include <platform/ModuleFolder.h>
#include <platform/ModuleNames.h>
#include <platform/SelfPatch.h>
#include <platform/Win32Error.h>

#include <platform/CommandLine.h>
#include <platform/ModuleFolder.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The command with the value of each secret in it (platform::FindSecrets,
// the program's own word counting as none) replaced by
// platform::kHandedOverSecret, and the values in order. A command without a
// secret, or one that does not split, stays as it is; else each of its words
// is written quoted, the same words the self-patcher splits it into.
std::vector<std::string> TakeOutSecrets(std::u16string& command)
{
    CDynArray<CoreWString> split;
    if (!SplitCommandLineW(command.c_str(), split))
        return {};
    std::vector<std::string> narrow;
    for (const CoreWString& word : split)
        narrow.push_back(NarrowPath(word));
    const std::vector<platform::ArgumentSecret> kinds =
        platform::FindSecrets(std::vector<std::string_view>(narrow.begin(), narrow.end()));
    std::vector<std::string> values;
    std::vector<std::u16string> kept;
    for (size_t i = 0; i < split.Count(); ++i) {
        std::u16string word(split[i].View());
        size_t from = word.size();
        if (kinds[i] == platform::ArgumentSecret::Value)
            from = 0;
        else if (kinds[i] == platform::ArgumentSecret::Assignment)
            from = word.find_first_of(u"=:") + 1;
        if (from < word.size()) {
            values.push_back(NarrowPath(CoreWString(std::u16string_view(word).substr(from))));
            word.resize(from);
            word += CoreWString::FromNarrow(platform::kHandedOverSecret).View();
        }
        kept.push_back(std::move(word));
    }
    std::u16string rebuilt;
    if (values.empty() || !platform::JoinQuotedArguments(kept, rebuilt))
        return {};
    command = rebuilt;
    return values;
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

// Whether path is folder or lies inside it (both resolved, or both keys of
// list_names).
bool Within(const std::string& path, const std::string& folder)
{
    return path == folder ||
        (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            (folder == "/" || path[folder.size()] == '/'));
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
            return !real.empty() && Within(real, base);
        }
        parent = parent.GetParent();
    }
    return true;
}

// Where path leads: absolute, its deepest existing part resolved (every
// link on the way followed), the missing rest appended as it stands. An
// existing part that cannot be resolved (a link that leads nowhere) stays
// as written.
std::string WhereItLeads(const CoreWString& path)
{
    const std::string full = NarrowPath(FileInfo(path).GetFullPath());
    std::string existing = full;
    for (;;) {
        struct stat info;
        if (lstat(existing.c_str(), &info) == 0) {
            const std::string real = Resolved(existing);
            if (real.empty())
                return full;
            std::string rest = full.substr(existing.size());
            if (!rest.empty() && rest.front() == '/')
                rest.erase(0, 1);
            return rest.empty() ? real : (real == "/" ? std::string() : real) + "/" + rest;
        }
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos || existing == "/")
            return full;
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
}

// A folder as the file system knows it: two paths name one folder when
// these agree, whatever names, links or bind mounts lead to it.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> IdentityOf(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FolderIdentity{info.st_dev, info.st_ino};
}

// The path one level up ("/" stays "/").
std::string ParentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/")
        return path == "/" ? path : std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A path as it is, or as it will be once its missing folders are made: a
// folder that exists on its way (links followed) and the names from there
// down to the path. Two paths name one place when these agree, whatever
// names, links or bind mounts lead there; a folder not made yet is known by
// where its existing parent is and its name.
struct Place {
    FolderIdentity folder;
    std::vector<std::string> below;
    bool operator==(const Place&) const = default;
};

// Every place of path, deepest first: its deepest part that exists (path
// itself when it is there) and each folder above that where it leads (links
// resolved), up to the root, each with the names from there down to path.
std::vector<Place> PlacesOf(const std::string& path)
{
    std::vector<Place> places;
    std::vector<std::string> below;
    std::string existing = path;
    while (!existing.empty() && !IdentityOf(existing)) {
        if (existing == "/")
            return places;
        below.insert(below.begin(), existing.substr(existing.rfind('/') + 1));
        existing = ParentOf(existing);
    }
    for (std::string at = Resolved(existing); !at.empty(); at = at == "/" ? std::string() : ParentOf(at)) {
        if (const std::optional<FolderIdentity> identity = IdentityOf(at))
            places.push_back({*identity, below});
        if (at != "/")
            below.insert(below.begin(), at.substr(at.rfind('/') + 1));
    }
    return places;
}

// Whether a path with these places is the place `target` or (unless
// `exactly`) lies below it; `same` (when given) tells whether it is it.
bool Reaches(const std::vector<Place>& places, const Place& target, bool exactly, bool* same = nullptr)
{
    for (const Place& place : places) {
        if (!(place.folder == target.folder) || place.below.size() < target.below.size() ||
            (exactly && place.below.size() != target.below.size()) ||
            !std::equal(target.below.begin(), target.below.end(), place.below.begin()))
            continue;
        if (same)
            *same = place.below.size() == target.below.size();
        return true;
    }
    return false;
}

// The places with the names below their folders as list_names keys, so that
// they compare as list names do.
std::vector<Place> Keyed(std::vector<Place> places)
{
    for (Place& place : places) {
        for (std::string& name : place.below)
            name = list_names::PathKey(std::string_view(name));
    }
    return places;
}

// Whether the deepest part of path that is there is a symbolic link that
// leads nowhere (at its end or on its way).
bool LeadsNowhere(const std::string& path)
{
    for (std::string at = path; !at.empty(); at = at == "/" ? std::string() : ParentOf(at)) {
        struct stat info;
        if (lstat(at.c_str(), &info) == 0)
            return S_ISLNK(info.st_mode) && !IdentityOf(at);
    }
    return false;
}

// The base addresses of a reply's "," separated file-server text, in order;
// empty parts are left out.
std::vector<CoreWString> SplitFileServers(const CoreWString& text)
{
    std::vector<CoreWString> servers;
    const std::u16string_view all = text.View();
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(u',', start);
        if (end == std::u16string_view::npos)
            end = all.size();
        if (end > start)
            servers.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return servers;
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
    ReleaseDatManager();
    if (m_datLibrary) {
        dlclose(m_datLibrary);
        m_datLibrary = nullptr;
    }
}

void Fettle::ReadProxySettings()
{
    if (!LauncherIniReadable()) {
        FettleLog(kFettleLogInfo,
            "Not reading %ls: the current folder can be written by other users; the settings keep their "
            "defaults.",
            kLauncherIni);
        return;
    }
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
    // As the component takes it: a named file by its full path.
    m_iniFile = iniFile && *iniFile ? FileInfo(CoreWString(iniFile)).GetFullPath() : CoreWString();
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
    // The patch server's requests end against a stalled or trickling server
    // as the downloads do.
    SetStallLimits(CPatchJob::ConnectTimeoutSeconds() * 1000, CPatchJob::LowSpeedSeconds(),
        CPatchJob::kStallFloorBytesPerSecond);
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
    if (m_job) {
        FettleLog(kFettleLogFailure, "There is already a patch operation in progress.");
        return E_UNEXPECTED;
    }
    DefaultFolders();
    if (FAILED(HoldRunFolders()))
        return E_INVALIDARG;
    m_forwardMode = forwardPatches != 0;
    NoteSelfPatchRecords();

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

const PatchListEntry* Fettle::CheckPatchListNames(const PatchEntryList& entries, const char*& why) const
{
    for (const PatchListEntry& entry : entries) {
        // A lone surrogate becomes U+FFFD on its way to the file system:
        // another name's file.
        why = "does not convert to UTF-8 and back unchanged";
        if (!list_names::ConvertsUnchanged(entry.name.View()))
            return &entry;
        why = "leaves the installation";
        if (!IsSafeRelativePath(entry.name))
            return &entry;
        why = "has a part that is nothing but dots, spaces or characters some file systems ignore";
        if (list_names::HasEmptyPartKey(entry.name.View()))
            return &entry;
        why = "leaves the installation";
        if (!StaysInside(m_fileSettings.applicationFolder, false, entry.name) ||
            !StaysInside(m_fileSettings.tempFolder, entry.applyLast, entry.name) ||
            !StaysInside(m_fileSettings.forwardFolder, entry.applyLast, entry.name) ||
            !StaysInside(m_fileSettings.backupFolder, entry.applyLast, entry.name))
            return &entry;
    }
    return nullptr;
}

namespace {

// The four folders of a patch run by their names in the log, where each
// leads (WhereItLeads), and what the file system says they are or will be
// (PlacesOf; the first is the folder's own). The application folder comes
// first.
struct RunFolder {
    const char16_t* role;
    const CoreWString* path;
    std::string full;
    std::string leadsTo;
    std::vector<Place> places;
};

std::array<RunFolder, 4> RunFolders(const PatchSettings& settings)
{
    std::array<RunFolder, 4> folders = {{{u"application", &settings.applicationFolder, {}, {}, {}},
        {u"temp", &settings.tempFolder, {}, {}, {}}, {u"forward", &settings.forwardFolder, {}, {}, {}},
        {u"backup", &settings.backupFolder, {}, {}, {}}}};
    for (RunFolder& folder : folders) {
        folder.full = NarrowPath(FileInfo(*folder.path).GetFullPath());
        folder.leadsTo = WhereItLeads(*folder.path);
        folder.places = PlacesOf(folder.full);
    }
    return folders;
}

// Whether `inner` is `outer` or lies inside it, by where their paths lead
// (missing parts as written) or by what the file system says they are or
// will be (a bind mount, a link made after the paths were resolved, a
// folder not made yet). `same` tells which.
bool Meets(const RunFolder& inner, const RunFolder& outer, bool& same)
{
    if (Within(inner.leadsTo, outer.leadsTo)) {
        same = inner.leadsTo == outer.leadsTo;
        return true;
    }
    return !outer.places.empty() && Reaches(inner.places, outer.places.front(), false, &same);
}

// The places of the files a list installs (the application folder and the
// name), each parent's worked out once: the installed file itself when it
// is there, and its parent's places with its name below them (the file by
// its folder and name, as it is or will be). The names below the folders
// are list_names keys.
class InstalledPlaces {
public:
    explicit InstalledPlaces(const CoreWString& application) : m_application(application) { }

    const std::vector<Place>& Of(const PatchListEntry& entry)
    {
        const std::string full =
            NarrowPath(FileInfo(PatchEntryPath(m_application, false, entry.name)).GetFullPath());
        const std::string parent = ParentOf(full);
        auto chain = m_parents.find(parent);
        if (chain == m_parents.end())
            chain = m_parents.emplace(parent, Keyed(PlacesOf(parent))).first;
        m_places.clear();
        if (const std::optional<FolderIdentity> itself = IdentityOf(full))
            m_places.push_back({*itself, {}});
        const std::string name = list_names::PathKey(std::string_view(full).substr(full.rfind('/') + 1));
        for (Place place : chain->second) {
            place.below.push_back(name);
            m_places.push_back(std::move(place));
        }
        return m_places;
    }

private:
    CoreWString m_application;
    std::map<std::string, std::vector<Place>> m_parents;
    std::vector<Place> m_places;
};

// The part of path right below folder (both keys), or "" when path does not
// lie below it.
std::string PartBelow(const std::string& path, const std::string& folder)
{
    if (!Within(path, folder) || path.size() == folder.size())
        return std::string();
    const size_t start = folder == "/" ? 1 : folder.size() + 1;
    return path.substr(start, path.find('/', start) - start);
}

} // namespace

const PatchListEntry* Fettle::FindEntryBehindLink(const PatchEntryList& entries) const
{
    const HeldFolders* folders = m_fileSettings.folders.get();
    if (!folders || !folders->Elevated())
        return nullptr;
    for (const PatchListEntry& entry : entries) {
        std::string leaf;
        const platform::UniqueFd parent(
            folders->OpenParent(PatchEntryPath(m_fileSettings.applicationFolder, false, entry.name), leaf));
        if (parent.Get() < 0 && errno == ELOOP)
            return &entry;
    }
    return nullptr;
}

HRESULT Fettle::HoldRunFolders()
{
    // The folders that are there are opened once per check; the check's
    // jobs reach every file through them.
    for (PatchSettings* settings : {&m_fileSettings, &m_dataSettings})
        settings->folders.reset();
    // Nothing is made here: the jobs make the missing working folders.
    std::shared_ptr<const HeldFolders> folders;
    HRESULT hr = HeldFolders::Open(m_fileSettings, folders, false);
    if (FAILED(hr))
        return hr;
    ReachKillPoint("folders-held");
    m_fileSettings.folders = folders;
    hr = CheckWorkingFolders();
    if (FAILED(hr)) {
        m_fileSettings.folders.reset();
        return hr;
    }
    for (PatchSettings* settings : {&m_fileSettings, &m_dataSettings}) {
        settings->folders = folders;
        settings->patchCache.SetFolders(folders);
    }
    return S_OK;
}

HRESULT Fettle::CheckWorkingFolders() const
{
    // A working folder that is another folder of the run, or holds one, lets
    // one role's files overwrite or delete another's: the temp copy of a
    // name would be the installed file, a forward copy a download. Working
    // folders inside the installation are the launcher's layout; the list
    // names that would reach them are refused by FindEntryInWorkingFolder.
    // The check makes nothing: a folder not made yet is compared by where
    // its existing parent is and its name (PlacesOf), and a link that leads
    // nowhere is refused (the run would make its target). Making the missing
    // folders by their paths here would follow a link another user planted
    // on the way, and removing them again by path could take a folder that
    // was swapped in meanwhile.
    const std::array<RunFolder, 4> folders = RunFolders(m_fileSettings);
    for (const RunFolder& folder : folders) {
        if (LeadsNowhere(folder.full)) {
            FettleLog(kFettleLogFailure, "Refusing the working folders: the %ls folder <%ls> leads nowhere.",
                folder.role, folder.path->Data());
            return E_INVALIDARG;
        }
    }
    for (size_t outer = 1; outer < folders.size(); ++outer) {
        for (size_t inner = 0; inner < folders.size(); ++inner) {
            bool same = false;
            if (inner == outer || !Meets(folders[inner], folders[outer], same))
                continue;
            if (same && inner > outer)
                continue; // reported once, from the earlier of the two
            FettleLog(kFettleLogFailure,
                "Refusing the working folders: the %ls folder <%ls> %s the %ls folder <%ls>.",
                folders[outer].role, folders[outer].path->Data(), same ? "is" : "holds", folders[inner].role,
                folders[inner].path->Data());
            return E_INVALIDARG;
        }
    }
    return S_OK;
}

std::vector<Fettle::ClientFile> Fettle::ClientFiles() const
{
    // The self-patch record, the file it is written through and the lock
    // file live in the installation folder (platform/SelfPatch.h), so no list
    // name may replace or delete them. The self-patcher's kept copies lie
    // inside the patch folder, which no list name reaches; its name is kept
    // off the installation's root as well, and so is the self-patcher's work
    // folder there.
    const FileInfo application(m_fileSettings.applicationFolder);
    const auto inApplication = [&application](const char* name) {
        return NarrowPath(application.Child(CoreWString::FromNarrow(name)).GetFullPath());
    };
    return {{u"patch cache", NarrowPath(application.Child(CoreWString(PatchCache::kFileName)).GetFullPath())},
        {u"self-patch progress record", inApplication(platform::kSelfPatchRecordName)},
        {u"self-patch progress record", inApplication(platform::kSelfPatchRecordTemporaryName)},
        {u"self-patch lock file", inApplication(platform::kSelfPatchLockName)},
        {u"self-patch keep folder", inApplication(platform::kSelfPatchKeepFolderName), true},
        {u"self-patch work folder", inApplication(platform::kSelfPatchWorkFolderName), true},
        {u"patch cache's temporary files",
            NarrowPath(application.Child(CoreWString(PatchCache::kTemporaryTemplate)).GetFullPath()), false,
            true},
        {u"patch cache's save record",
            NarrowPath(application.Child(CoreWString(PatchCache::kSaveRecordName)).GetFullPath())}};
}

Fettle::Landing Fettle::FindEntryOnRunPlace(const PatchEntryList& entries) const
{
    const std::array<RunFolder, 4> folders = RunFolders(m_fileSettings);
    const RunFolder& application = folders[0];
    // The working folders as they are or will be; one that is the
    // installation or holds it was refused by CheckWorkingFolders.
    struct Target {
        const char16_t* role;
        CoreWString path;
        std::string leadsTo; // where its path leads
        std::vector<Place> places; // its own first
        bool file;
        bool temporaries = false; // a folder: a name there of the cache's temporary files' form
    };
    std::vector<Target> targets;
    for (size_t i = 1; i < folders.size(); ++i) {
        const RunFolder& w = folders[i];
        if (w.places.empty() || Within(application.leadsTo, w.leadsTo) ||
            Reaches(application.places, w.places.front(), false))
            continue;
        targets.push_back({w.role, *w.path, w.leadsTo, w.places, false});
    }
    // The client's own files, each by itself when it is there, and by the
    // places of its folder and its name.
    for (const ClientFile& file : ClientFiles()) {
        std::vector<Place> places;
        if (file.temporaries) {
            places = PlacesOf(ParentOf(file.path)); // the folder they are made in
        } else {
            if (const std::optional<FolderIdentity> itself = IdentityOf(file.path))
                places.push_back({*itself, {}});
            for (Place place : PlacesOf(ParentOf(file.path))) {
                place.below.push_back(file.path.substr(file.path.rfind('/') + 1));
                places.push_back(std::move(place));
            }
        }
        if (places.empty())
            continue;
        const CoreWString path = CoreWString::FromCodePage(file.path.c_str(), kCodePageUtf8);
        const std::string leadsTo = file.temporaries
            ? WhereItLeads(CoreWString::FromCodePage(ParentOf(file.path).c_str(), kCodePageUtf8))
            : WhereItLeads(path);
        targets.push_back({file.role, path, leadsTo, std::move(places), true, file.temporaries});
    }
    // A list never needs two names that differ only in letter case, Unicode
    // form or trailing dots and spaces, and some file systems take such names
    // for one file: names are compared by their keys (list_names), on every
    // file system. An entry that is the target, lies in it or holds it (its
    // parent: the file would take the folder's place or keep it from being
    // made) is refused; for the cache's temporary files, one whose name in
    // their folder has their form, or lies below such a name.
    for (Target& target : targets) {
        target.leadsTo = list_names::PathKey(std::string_view(target.leadsTo));
        target.places = Keyed(std::move(target.places));
    }
    InstalledPlaces installed(m_fileSettings.applicationFolder);
    for (const PatchListEntry& entry : entries) {
        const std::vector<Place>& places = installed.Of(entry);
        const std::string leadsTo = list_names::PathKey(std::string_view(
            WhereItLeads(PatchEntryPath(m_fileSettings.applicationFolder, false, entry.name))));
        for (const Target& target : targets) {
            if (target.temporaries) {
                const Place& folder = target.places.front();
                const bool lands = PatchCache::IsTemporaryNameKey(PartBelow(leadsTo, target.leadsTo)) ||
                    std::any_of(places.begin(), places.end(), [&](const Place& place) {
                        return Reaches({place}, folder, false) && place.below.size() > folder.below.size() &&
                            PatchCache::IsTemporaryNameKey(place.below[folder.below.size()]);
                    });
                if (lands)
                    return {&entry, target.role, target.path, true, false};
                continue;
            }
            const bool lands =
                Within(leadsTo, target.leadsTo) || Reaches(places, target.places.front(), false);
            const bool holds = Within(target.leadsTo, leadsTo) ||
                std::any_of(places.begin(), places.end(),
                    [&](const Place& place) { return Reaches(target.places, place, false); });
            if (lands || holds)
                return {&entry, target.role, target.path, target.file, !lands};
        }
    }
    return {};
}

bool Fettle::FindNamesThatMeet(const PatchEntryList& entries, NamesThatMeet& meeting) const
{
    // Every entry installs its name and may use its temp copy (a download, a
    // decrypted copy, the copy applied, or the stale copy a deletion
    // removes), and an entry with a forward digest its forward copy. Each is
    // known by its key (ListNames.h), relative to its folder; a file where
    // another entry needs a folder meets it as well.
    list_names::KeyedFiles<const PatchListEntry*> installed;
    list_names::KeyedFiles<const PatchListEntry*> copies[2];
    const auto slashed = [](const CoreWString& name) {
        std::u16string text(name.View());
        std::replace(text.begin(), text.end(), u'\\', u'/');
        return text;
    };
    for (const PatchListEntry& entry : entries) {
        const std::u16string name = slashed(entry.name);
        bool file = false;
        // The same name twice is one file on purpose (an apply-last entry and
        // one without, checked by their copies below); two names are never.
        if (const auto other = installed.Add(
                list_names::PathKey(name), &entry,
                [&](const PatchListEntry* one) { return slashed(one->name) != name; }, file)) {
            meeting = {*other, &entry,
                PatchEntryPath(m_fileSettings.applicationFolder, false, (file ? &entry : *other)->name),
                false};
            return true;
        }
        const std::u16string copy = list_names::PathKey((entry.applyLast ? u"applylast/" : u"") + name);
        for (int folder = 0; folder < 2; ++folder) {
            if (folder == 1 && entry.forwardDigest.IsEmpty())
                continue;
            if (const auto other = copies[folder].Add(
                    copy, &entry, [&](const PatchListEntry* one) { return one != &entry; }, file)) {
                const PatchListEntry& user = file ? entry : **other;
                meeting = {*other, &entry,
                    PatchEntryPath(folder == 0 ? m_fileSettings.tempFolder : m_fileSettings.forwardFolder,
                        user.applyLast, user.name),
                    true};
                return true;
            }
        }
    }
    return false;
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
    const char* why = "";
    if (const PatchListEntry* refused = CheckPatchListNames(entries, why)) {
        FettleLog(
            kFettleLogFailure, "Refusing the patch list: the file name <%ls> %s.", refused->name.Data(), why);
        ReportCheckProduct(E_INVALIDARG, nullptr, 0xFFFFFFFF, 0xFFFFFFFF);
        return;
    }
    // A run as root on a player's installation follows no link in it: a
    // name whose way passes one is refused before anything is looked at.
    if (const PatchListEntry* refused = FindEntryBehindLink(entries)) {
        FettleLog(kFettleLogFailure,
            "Refusing the patch list: the file name <%ls> lies behind a symbolic link in the installation, "
            "which a run as root on another user's installation does not follow.",
            refused->name.Data());
        ReportCheckProduct(E_INVALIDARG, nullptr, 0xFFFFFFFF, 0xFFFFFFFF);
        return;
    }
    // Nor may a name lead into a working folder inside the installation, or
    // onto a file of the client's own: installing it would replace or delete
    // what that folder holds, or what the client keeps there.
    if (const Landing refused = FindEntryOnRunPlace(entries); refused.entry) {
        if (refused.holds)
            FettleLog(kFettleLogFailure,
                "Refusing the patch list: the file name <%ls> holds the %ls%ls <%ls>.",
                refused.entry->name.Data(), refused.role, refused.onFile ? u"" : u" folder",
                refused.path.Data());
        else if (refused.onFile)
            FettleLog(kFettleLogFailure,
                "Refusing the patch list: the file name <%ls> lands on the %ls <%ls>.",
                refused.entry->name.Data(), refused.role, refused.path.Data());
        else
            FettleLog(kFettleLogFailure,
                "Refusing the patch list: the file name <%ls> lands in the %ls folder <%ls>.",
                refused.entry->name.Data(), refused.role, refused.path.Data());
        ReportCheckProduct(E_INVALIDARG, nullptr, 0xFFFFFFFF, 0xFFFFFFFF);
        return;
    }
    // Two names of one file, or two entries working through one file, could
    // install one's bytes under the other's digest: such a list is refused
    // whole as well.
    if (NamesThatMeet meeting; FindNamesThatMeet(entries, meeting)) {
        if (meeting.copy)
            FettleLog(kFettleLogFailure,
                "Refusing the patch list: the entries <%ls> and <%ls> both use <%ls>.",
                meeting.first->name.Data(), meeting.second->name.Data(), meeting.path.Data());
        else
            FettleLog(kFettleLogFailure,
                "Refusing the patch list: the entries <%ls> and <%ls> name one file <%ls> (or one names it "
                "as "
                "a folder) where letter case, Unicode forms, ignorable characters or trailing dots and "
                "spaces "
                "do not count.",
                meeting.first->name.Data(), meeting.second->name.Data(), meeting.path.Data());
        ReportCheckProduct(E_INVALIDARG, nullptr, 0xFFFFFFFF, 0xFFFFFFFF);
        return;
    }

    m_fileSettings.patchCache.SetFile(
        FileInfo(m_fileSettings.applicationFolder).Child(CoreWString(PatchCache::kFileName)).GetPath());
    m_fileSettings.patchCache.Load();

    m_fileSettings.fileServers = SplitFileServers(fileServers);
    m_fileSettings.minimumSpeed = minimumSpeed;

    PatchEntryQueue selected;
    StartStateList states;
    (void)SelectFilesToPatch(entries, m_forwardMode ? 1 : 0, selected, states);
    // The digests the selection computed, written once. A failure is logged
    // by Save; the next check computes them again.
    (void)m_fileSettings.patchCache.SaveIfChanged();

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
    ReachKillPoint("checked");
    if (!m_forwardMode && files == 0)
        m_filePatchingFinished = true;
    ReportCheckProduct(result, fileServers.Data(), files, reportedBytes);
}

void Fettle::CopyProxySettings(PatchSettings& settings) const
{
    settings.proxyAccess = m_proxyAccess;
    settings.proxy = m_proxy;
    settings.proxyBypass = m_proxyBypass;
    settings.proxyUser = m_proxyUser;
    settings.proxyPassword = m_proxyPassword;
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
    CopyProxySettings(m_fileSettings);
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
        if (IsDatLibraryName(entry.name))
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

namespace {

// What the log adds for the dat library's "missing dat" results.
CoreWString MissingDatText(HRESULT hr, const CoreWString& language)
{
    CoreWString text;
    if (hr == kvxfettle::E_KVXFETTLE_MISSING_LANGUAGE_DAT) {
        text = u" Missing client_local_";
        text.AppendString(language);
        text.AppendString(CoreWString(u".dat"));
    } else if (hr == kvxfettle::E_KVXFETTLE_MISSING_PORTAL_DAT) {
        text = u" Missing client_general.dat";
    }
    return text;
}

// The loader's failures in the Windows codes the host knows.
constexpr uint32_t kErrorModNotFound = 126; // 0x8007007E
constexpr uint32_t kErrorProcNotFound = 127; // 0x8007007F

// The server's "no such data" answer is the dat library's corrupt-data code
// for the host.
constexpr HRESULT kServerDataMissing = static_cast<HRESULT>(0x8D5C03E9);

// The dat library could not be loaded from path: why, as the system says it.
void LogDatLibraryFailure(const std::string& path, std::string_view why)
{
    FettleLog(kFettleLogFailure, "%ls file: %s error: %.*s", u"Trying to load the kvx patch client.",
        path.c_str(), static_cast<int>(why.size()), why.data());
}

} // namespace

void Fettle::ReleaseDatManager()
{
    if (m_datManager) {
        const AsInstallationOwner owner(m_dataSettings.folders.get());
        m_datManager->Release();
        m_datManager = nullptr;
    }
}

bool Fettle::PatchIterationDataAllowed() const
{
    // The component's settings file: the one Initialize named, else
    // "coreonline.ini" wherever CIniFile finds it now (the file COREONLINEINI
    // names, the current folder, the program's folder).
    CIniFile ini;
    ini.Set(CoreWString(u"fettle"), CoreWString(),
        m_iniFile.IsEmpty() ? CoreWString(CIniFile::kDefaultFileName) : m_iniFile);
    return ini.GetBool(CoreWString(u"PatchIterationData"), true);
}

HRESULT Fettle::LoadDatLibrary()
{
    if (m_datLibrary)
        return S_OK;
    FettleLog(kFettleLogInfo, "Loading data patch dll.");
    // This library's own folder, from the address of one of its functions.
    const std::string folder = platform::ModuleFolder(reinterpret_cast<const void*>(&FolderProbe));
    const CoreString name = m_datLibraryName.ToNarrow(kCodePageUtf8);
    const std::string path = folder.empty() ? std::string(name.Data())
                                            : (folder == "/" ? std::string() : folder) + "/" + name.Data();
    if (folder.empty() || access(path.c_str(), F_OK) != 0) {
        LogDatLibraryFailure(path, platform::Win32ErrorText(kErrorModNotFound));
        return HResultFromWin32(kErrorModNotFound);
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        LogDatLibraryFailure(path, why ? why : "");
        return E_FAIL;
    }
    m_datLibrary = handle;
    return S_OK;
}

HRESULT Fettle::MakeDatManager(const IID& iid, const char* kind, const char16_t* folder,
    const char16_t* language, uint32_t highDetail, IUnknown** manager)
{
    if (!manager)
        return E_POINTER;
    *manager = nullptr;
    HRESULT hr = LoadDatLibrary();
    if (FAILED(hr))
        return hr;
    auto create = reinterpret_cast<CreateDatFileFettleByGUIDFn>(dlsym(m_datLibrary, KVXFETTLE_CREATE_EXPORT));
    if (!create) {
        FettleLog(kFettleLogFailure, "%s file: %ls error: %d", "Trying to get " KVXFETTLE_CREATE_EXPORT,
            m_datLibraryName.Data(), static_cast<int>(kErrorProcNotFound));
        return HResultFromWin32(kErrorProcNotFound);
    }
    const kvxfettle::DatFileFettleIdWords words = kvxfettle::ToIdWords(iid);
    void* made = nullptr;
    // (The library's first call starts its log, which keeps its own rule.)
    hr = create(words[0], words[1], words[2], words[3], &made);
    if (FAILED(hr) || !made) {
        FettleLog(kFettleLogFailure, "Could not make the %s manager", kind);
        return FAILED(hr) ? hr : E_FAIL;
    }
    auto* datManager = static_cast<kvxfettle::IForwardPatchingManager*>(made);
    const CoreString narrowLanguage = CoreWString(language ? language : u"").ToNarrow(kCodePageUtf8);
    // The check stamp's 16 bytes in their wire order.
    uint8_t stamp[16];
    static_assert(sizeof(GUID) == sizeof(stamp));
    std::memcpy(stamp, &m_checkStamp, sizeof(stamp));
    // The manager opens the dat files by their paths: in an elevated run as
    // the player (AsInstallationOwner), here and in every later call.
    const AsInstallationOwner owner(m_dataSettings.folders.get());
    hr = datManager->Init(folder ? folder : u"", narrowLanguage.Data(), highDetail & 0xFF, stamp);
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure, "Could not init the %s manager", kind);
        datManager->Release();
        return hr;
    }
    *manager = datManager;
    return S_OK;
}

void Fettle::ReportCheckDatFiles(HRESULT result, const char16_t* fileServers, uint32_t files, uint32_t bytes,
    uint32_t unlock, uint32_t empty)
{
    if (IFettleAsyncResultSink* sink = m_dataSettings.FettleResultSink()) {
        CountedPtr<IOEComponentAsyncResultSink> hold(m_dataSettings.resultSink);
        sink->OnCheckDatFilesResult(result, fileServers, files, bytes, unlock, empty);
    }
}

HRESULT Fettle::CheckDatFiles(uint32_t forward, uint32_t highDetail)
{
    FettleLog(kFettleLogInfo, "Checking for data patches.");
    m_dataPatchingFinished = false;
    if (!IsConnected()) {
        FettleLog(kFettleLogFailure, "Not connected to the patch server.");
        return OEC_E_NOTCONNECTED;
    }
    if (m_job) {
        FettleLog(kFettleLogFailure, "There is already a patch operation in progress.");
        return E_UNEXPECTED;
    }
    if (m_datLibraryOutdated) {
        FettleLog(kFettleLogFailure, "File patching must be completed before data patching.");
        return PATCH_E_OBSOLETE_KVXFETTLE;
    }
    if (!PatchIterationDataAllowed()) {
        FettleLog(kFettleLogFailure,
            "CheckDatFiles() was called, but the PatchIterationData flag in the config file is false.");
        return E_UNEXPECTED;
    }
    DefaultFolders();
    if (FAILED(HoldRunFolders()))
        return E_INVALIDARG;
    m_dataPrepared = false;
    CountedPtr<DataCheckRequest> request = MakeCounted<DataCheckRequest>();
    request->product = m_productCode;

    ReleaseDatManager();
    const CoreWString& folder = m_dataSettings.applicationFolder;
    IUnknown* made = nullptr;
    HRESULT hr = S_OK;
    if (forward) {
        // A forward check puts the client into forward mode; any other
        // check leaves the mode as the last check left it.
        m_forwardMode = true;
        request->forward = true;
        hr = MakeForwardPatchingManager(folder.Data(), m_dataSettings.language.Data(), highDetail, &made);
    } else {
        hr = MakePatchtimeManager(folder.Data(), m_dataSettings.language.Data(), highDetail, &made);
    }
    if (FAILED(hr)) {
        const CoreWString missing = MissingDatText(hr, m_dataSettings.language);
        FettleLog(kFettleLogFailure, "Failed to create a %ls patching manager in <%ls>: error 0x%08x%ls",
            forward ? u"forward" : u"patchtime", folder.Data(), static_cast<uint32_t>(hr), missing.Data());
        return hr;
    }
    m_datManager = static_cast<kvxfettle::IForwardPatchingManager*>(made);

    IOEBuffer* list = nullptr;
    {
        const AsInstallationOwner owner(m_dataSettings.folders.get());
        hr = m_datManager->GetIterationList(&list);
    }
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure,
            "Failed to get data iteration list from .dat files in <%ls>: error 0x%08x", folder.Data(),
            static_cast<uint32_t>(hr));
        ReleaseDatManager();
        return hr;
    }
    if (list) {
        // Read only through GetSize and GetData: the buffer is the dat
        // library's.
        request->hasIterations = true;
        request->iterations = CBuffer(list->GetData(), list->GetSize());
        list->Release();
    }
    COERequestTracker* tracker = GetTracker();
    hr = tracker ? tracker->SendRequest(request.Get(), 0) : E_FAIL;
    if (FAILED(hr)) {
        ReleaseDatManager();
        FettleLog(kFettleLogFailure, "Error contacting the patchserver: 0x%08x", static_cast<uint32_t>(hr));
        return E_FAIL;
    }
    return OEC_S_ASYNCCALLPENDING;
}

void Fettle::OnCheckDatFilesResponse(HRESULT result, const DataCheckReply& reply)
{
    CountedPtr<Fettle> self(this); // the result sink may release the client
    m_dataPrepared = false;
    if (!m_datManager) {
        FettleLog(kFettleLogInfo, "A data check reply without a data check waiting for it.");
        return;
    }
    m_dataSettings.fileServers = SplitFileServers(reply.fileServers);
    m_dataPatchingFinished = false;
    m_dataHasReply = reply.hasData;
    FettleLog(kFettleLogInfo, "Response received from patchserver.");

    HRESULT hr = result;
    if (FAILED(hr)) {
        ReleaseDatManager();
        if (hr == kServerDataMissing)
            hr = kvxfettle::E_KVXFETTLE_CORRUPT_DATA;
        FettleLog(kFettleLogFailure, "Patchserver returned error: 0x%08x", static_cast<uint32_t>(hr));
    } else {
        IOEBuffer* blob = reply.hasData ? COEBlobBuffer::Create(reply.data) : nullptr;
        if (reply.hasData && !blob) {
            hr = E_OUTOFMEMORY;
        } else {
            const AsInstallationOwner owner(m_dataSettings.folders.get());
            hr = m_datManager->LoadIterationResponse(blob);
            if (blob)
                blob->Release();
        }
        if (FAILED(hr)) {
            FettleLog(
                kFettleLogFailure, "The dat manager refused the reply: 0x%08x", static_cast<uint32_t>(hr));
            ReleaseDatManager();
        }
    }
    if (FAILED(hr)) {
        // The server's own text and counts go with the failure.
        ReportCheckDatFiles(hr, reply.fileServers.Data(), reply.fileCount, reply.byteCount, reply.unlockCount,
            reply.emptyCount);
        return;
    }

    // The manager's count of what it will fetch; a manager that gives none
    // leaves the server's. Only the count is looked at, not the call's result.
    uint32_t bytes = reply.byteCount;
    {
        const AsInstallationOwner owner(m_dataSettings.folders.get());
        (void)m_datManager->GetPatchByteCount(&bytes);
    }
    if (bytes != 0)
        FettleLog(kFettleLogInfo, "Prepared to patch %u bytes of data.", bytes);
    else
        FettleLog(kFettleLogInfo, "No data patching necessary.");
    m_dataSettings.minimumSpeed = reply.minimumSpeed;
    m_dataPrepared = true;
    if (m_forwardMode && reply.fileCount == 0)
        hr = S_FALSE;
    ReportCheckDatFiles(
        hr, reply.fileServers.Data(), reply.fileCount, bytes, reply.unlockCount, reply.emptyCount);
}

HRESULT Fettle::PatchDatFiles()
{
    const bool prepared = m_dataPrepared;
    m_dataPrepared = false;
    if (!prepared) {
        FettleLog(kFettleLogFailure, "Not prepared to patch data.");
        return E_UNEXPECTED;
    }
    if (m_job) {
        FettleLog(kFettleLogFailure, "There is already a patch operation in progress.");
        return E_UNEXPECTED;
    }
    if (!m_datManager) {
        FettleLog(kFettleLogFailure, "Not prepared to patch data.");
        return E_UNEXPECTED;
    }
    uint32_t count = 0;
    HRESULT hr = S_OK;
    {
        const AsInstallationOwner owner(m_dataSettings.folders.get());
        hr = m_datManager->GetIterationCount(&count);
    }
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure, "Could not get the number of data patches needed.");
        ReleaseDatManager();
        return hr;
    }
    FettleLog(kFettleLogInfo, "Patching data...");
    CopyProxySettings(m_dataSettings);
    // The job takes over the manager and the library handle.
    m_job = std::make_unique<CDataPatchJob>(this, m_dataSettings, m_datManager, m_datLibrary, m_dataHasReply);
    m_datManager = nullptr;
    m_datLibrary = nullptr;
    return OEC_S_ASYNCCALLPENDING;
}

void Fettle::AbortPatch()
{
    if (m_job)
        m_job->Abort();
}

HRESULT Fettle::RevertFilePatches()
{
    if (m_job) {
        FettleLog(kFettleLogFailure, "There is already a patch operation in progress.");
        return E_UNEXPECTED;
    }
    FettleLog(kFettleLogInfo, "Reverting file patches...");
    if (m_appliedFiles.empty()) {
        FettleLog(kFettleLogInfo, "No files to revert.");
        return S_FALSE;
    }
    // The check's folders, and those still missing made.
    std::shared_ptr<const HeldFolders> folders;
    HRESULT hr = HeldFolders::Open(m_fileSettings, folders, true, m_fileSettings.folders.get());
    for (const PatchListEntry& entry : m_appliedFiles) {
        FettleLog(kFettleLogInfo, "Reverting <%ls>.", entry.name.Data());
        // The saved version returns; the patched one moves to the temp folder.
        if (SUCCEEDED(hr))
            hr = CopyWithBackupHeld(*folders, entry.name, HeldFolders::kBackup, HeldFolders::kApplication,
                HeldFolders::kTemp, nullptr);
        if (FAILED(hr)) {
            FettleLog(kFettleLogFailure, "Failed to revert <%ls>, error 0x%08x.", entry.name.Data(),
                static_cast<uint32_t>(hr));
            break;
        }
    }
    m_appliedFiles.clear();
    return hr;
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
    // Held folders belong to the folders they were opened for.
    for (PatchSettings* settings : {&m_fileSettings, &m_dataSettings}) {
        settings->folders.reset();
        settings->patchCache.SetFolders(nullptr);
    }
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
    if (!m_inUseFiles.empty())
        return 1;
    if (m_filePatchingFinished && m_dataPatchingFinished && !m_applyLastFiles.empty()) {
        m_inUseFiles = m_applyLastFiles;
        return 1;
    }
    return 0;
}

HRESULT Fettle::SetupRenewer(const char16_t* statusText, const char16_t* postPatchCommand)
{
    const HRESULT prior = PriorRenewerResult();
    if (FAILED(prior))
        return prior;
    if (!IsRenewerNeeded())
        return S_FALSE;

    // The self-patcher and its host come only from this library's own
    // folder: never the current folder, where anyone may leave a file.
    const std::string folder = platform::ModuleFolder(reinterpret_cast<const void*>(&TakeOutSecrets));
    const std::string prefix = folder == "/" ? std::string() : folder;
    const std::string renewer = prefix + "/" + platform::ModuleFileName(platform::kRenewerModuleName);
    const std::string host = prefix + "/" + platform::ModuleFileName(platform::kRundll32ModuleName);
    struct stat info;
    if (folder.empty() || stat(renewer.c_str(), &info) != 0) {
        const HRESULT hr = HResultFromErrno(folder.empty() ? ENOENT : errno);
        FettleLog(
            kFettleLogFailure, "Could not find the self patch dll, error 0x%08x", static_cast<uint32_t>(hr));
        return hr;
    }

    std::u16string command;
    if (postPatchCommand) {
        command = postPatchCommand;
    } else if (!platform::OwnCommandLineW(command, platform::Secrets::LeaveOut)) {
        FettleLog(kFettleLogFailure, "The program's own command line cannot be passed on.");
        return E_INVALIDARG;
    }

    // A secret's value goes to the self-patcher in a sealed file, never on
    // its command line, where every user can read it.
    const std::vector<std::string> secrets = TakeOutSecrets(command);
    int secretsFile = -1;
    if (!secrets.empty()) {
        secretsFile = platform::SealHandedSecrets(secrets);
        if (secretsFile < 0) {
            const HRESULT hr = HResultFromErrno(errno);
            FettleLog(kFettleLogFailure,
                "The secrets of the post patch command cannot be handed to the self "
                "patch, error 0x%08x",
                static_cast<uint32_t>(hr));
            return hr;
        }
    }
    const auto closeSecrets = [&secretsFile] {
        if (secretsFile >= 0)
            close(secretsFile);
        secretsFile = -1;
    };

    std::u16string tail;
    const HRESULT built = RenewerParameters(statusText, command, tail);
    if (FAILED(built)) {
        closeSecrets();
        return built;
    }

    char date[16] = {};
    char time[16] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%m/%d/%y", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    FettleLog(kFettleLogInfo, "Initiating self patch %s %s.", date, time);

    ReachKillPoint("setup-renewer");
    ForgetEarlierSelfPatch();
    const int err = platform::StartDetached(
        {host, renewer + ",Renewer", NarrowPath(CoreWString(tail.c_str()))}, secretsFile);
    closeSecrets();
    if (err != 0) {
        const HRESULT hr = HResultFromErrno(err);
        FettleLog(kFettleLogFailure, "%ls file: %s error: %s", u"Trying to run post patch command.",
            host.c_str(), std::strerror(err));
        return hr;
    }
    // The list is the started self-patcher's now: a second call starts no
    // second one over the same files.
    m_inUseFiles.clear();
    m_applyLastFiles.clear();
    return S_OK;
}

CoreWString Fettle::RenewerPatchFolder() const
{
    FileInfo folder(m_fileSettings.tempFolder);
    if (m_filePatchingFinished && m_dataPatchingFinished && !m_applyLastFiles.empty())
        folder.Append(CoreWString(u"applylast"));
    return folder.GetPath();
}

namespace {

// The installed file at each step's name of a running record as it stands
// now, not following a link at the name (nullopt: nothing there, or a link on
// the way the run follows none through: HeldFolders).
std::map<std::string, std::optional<RenewerFileIdentity>> StepFiles(
    const HeldFolders* folders, const std::string& applicationFolder, const RenewerProgress& progress)
{
    std::map<std::string, std::optional<RenewerFileIdentity>> files;
    for (const auto& [name, step] : progress.entries) {
        const std::string path = applicationFolder + "/" + name;
        struct stat st;
        const bool there = folders
            ? folders->Look(CoreWString::FromCodePage(path.c_str(), kCodePageUtf8), st) == 0
            : lstat(path.c_str(), &st) == 0;
        files[name] = there ? std::optional<RenewerFileIdentity>(IdentityOf(st)) : std::nullopt;
    }
    return files;
}

} // namespace

int Fettle::OpenInstallationForSelfPatch() const
{
    // The run's held installation folder, as every other step below it;
    // without a check, the folder the path names now.
    if (const HeldFolders* folders = m_fileSettings.folders.get();
        folders && folders->Fd(HeldFolders::kApplication) >= 0)
        return fcntl(folders->Fd(HeldFolders::kApplication), F_DUPFD_CLOEXEC, 0);
    return platform::OpenSelfPatchFolder(NarrowPath(FileInfo(m_fileSettings.applicationFolder).GetPath()));
}

void Fettle::NoteSelfPatchRecords()
{
    m_seenSelfPatch = SeenSelfPatch();
    const std::string app = NarrowPath(FileInfo(m_fileSettings.applicationFolder).GetPath());
    platform::UniqueFd folder(OpenInstallationForSelfPatch());
    if (folder.Get() < 0 || !platform::IdentityOfFile(folder.Get(), m_seenSelfPatch.folder))
        return;
    std::string text;
    std::string problem;
    switch (ReadProgressRecordText(folder.Get(), text, problem)) {
    case RecordText::kMissing: m_seenSelfPatch.noted = true; break;
    case RecordText::kRead: {
        const std::optional<RenewerProgress> progress = ParseProgressRecord(text);
        if (progress && !progress->done)
            m_seenSelfPatch.stepFiles = StepFiles(m_fileSettings.folders.get(), app, *progress);
        m_seenSelfPatch.noted = true;
        m_seenSelfPatch.text = std::move(text);
        break;
    }
    case RecordText::kUnreadable: break;
    }
}

void Fettle::ForgetEarlierSelfPatch() const
{
    const std::string app = NarrowPath(FileInfo(m_fileSettings.applicationFolder).GetPath());
    platform::UniqueFd folder(OpenInstallationForSelfPatch());
    platform::FileIdentity identity;
    if (folder.Get() < 0 || !platform::IdentityOfFile(folder.Get(), identity))
        return; // the self-patcher cannot lock it either, and changes nothing
    // Only tried: a self-patcher at work (from before it decides its steps
    // until it has written its outcome, its wait for its launcher included)
    // holds the installation's lock and keeps the record; the one started
    // next waits for it and takes over what it installed. The launcher is
    // never held up here.
    // An elevated run makes the lock file as the installation owner's, 0600
    // (SelfPatchLock), as every self-patcher does.
    platform::SelfPatchLock lock;
    if (lock.TryTake(folder.Get()) != platform::SelfPatchLock::Result::kHeld)
        return;
    ReachKillPoint("self-patch-locked");
    const std::string record = app + "/" + platform::kSelfPatchRecordName;
    std::string text;
    std::string problem;
    const RecordText read = ReadProgressRecordText(folder.Get(), text, problem);
    if (read == RecordText::kMissing)
        return;
    // What cannot be read as a file (a link, a FIFO, more than any record
    // holds) is nothing a self-patcher wrote: it goes, so it never blocks the
    // self-patch for good. A folder stays, and the self-patcher says why it
    // cannot go on.
    if (read == RecordText::kUnreadable) {
        if (unlinkat(folder.Get(), platform::kSelfPatchRecordName, 0) != 0 && errno != ENOENT)
            FettleLog(kFettleLogFailure, "Could not remove the self patch record \"%s\" (%s): %s",
                record.c_str(), problem.c_str(), std::strerror(errno));
        return;
    }
    const bool unchanged = m_seenSelfPatch.noted && m_seenSelfPatch.folder == identity &&
        m_seenSelfPatch.text && *m_seenSelfPatch.text == text;
    const std::optional<RenewerProgress> progress = unchanged ? ParseProgressRecord(text) : std::nullopt;
    // A running record whose self-patcher was cut short may have moved files
    // after this run looked: it stays, unless every file its steps name is
    // as the check found it (then the check saw the installation after all
    // it did, and it is no reason to skip a step this run asks for).
    const bool cutShortSinceCheck = progress && !progress->done &&
        StepFiles(m_fileSettings.folders.get(), app, *progress) != m_seenSelfPatch.stepFiles;
    if (!unchanged || cutShortSinceCheck) {
        FettleLog(kFettleLogInfo,
            "Keeping the self patch record \"%s\": a self patch changed the installation after this run "
            "checked it, or did not complete.",
            record.c_str());
        return;
    }
    if (unlinkat(folder.Get(), platform::kSelfPatchRecordName, 0) != 0 && errno != ENOENT)
        FettleLog(kFettleLogFailure, "Could not remove the self patch record \"%s\": %s", record.c_str(),
            std::strerror(errno));
}

HRESULT Fettle::PriorRenewerResult()
{
    const char* text = std::getenv("RENEWER_RESULT");
    if (!text || !*text)
        return S_OK;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || value > 0xffffffffUL)
        return S_OK;
    const HRESULT code = static_cast<HRESULT>(static_cast<uint32_t>(value));
    if (SUCCEEDED(code))
        return S_OK;
    FettleLog(kFettleLogFailure, "%s", PriorRenewerFailure().c_str());
    return code;
}

std::string Fettle::PriorRenewerFailure()
{
    const char* text = std::getenv("RENEWER_RESULT");
    const char* file = std::getenv("RENEWER_FILENAME");
    // A self-patcher names what stopped it; one that named nothing (an
    // earlier version stopped before any file moved) is said so, never as
    // a file without a name.
    if (!file || !*file)
        return std::string("Prior renewer failed with error ") + (text ? text : "") +
            " before it named a file (see Renewer.log)";
    return std::string("Prior renewer failed on file \"") + file + "\" with error " + (text ? text : "");
}

HRESULT Fettle::RenewerParameters(
    const char16_t* statusText, const std::u16string& command, std::u16string& tail)
{
    // The self-patcher's grammar has no escapes: a '"' or a control
    // character in a quoted piece could add arguments or change the command
    // it starts afterwards, so such a piece is refused.
    const auto refused = [](std::u16string_view text) {
        for (const char16_t c : text) {
            if (c == u'"' || c < 0x20 || c == 0x7f)
                return true;
        }
        return false;
    };
    const auto quoted = [&](const CoreWString& piece, const char* what) {
        if (refused(piece.View()) || !platform::AppendQuotedArgument(tail += u' ', piece.View())) {
            FettleLog(
                kFettleLogFailure, "The %s <%ls> cannot be passed to the self patch.", what, piece.Data());
            return false;
        }
        return true;
    };

    tail.clear();
    if (statusText && *statusText) {
        tail += u"-text";
        if (!quoted(CoreWString(statusText), "status text"))
            return E_INVALIDARG;
    }
    tail +=
        CoreWString::Format(u"%ls0x%08x", tail.empty() ? u"" : u" ", static_cast<uint32_t>(getpid())).View();
    if (!quoted(RenewerPatchFolder(), "folder") || !quoted(m_fileSettings.applicationFolder, "folder") ||
        !quoted(m_fileSettings.backupFolder, "folder"))
        return E_INVALIDARG;
    tail += CoreWString::Format(u" %u", static_cast<uint32_t>(m_inUseFiles.size())).View();
    for (const CoreWString& name : m_inUseFiles) {
        if (!quoted(name, "file name"))
            return E_INVALIDARG;
    }
    tail += u' ';
    tail += command;
    return S_OK;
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

namespace {

// The digest of a working copy (temp or forward) through the cache; empty
// when the copy is not a regular file reached through real folders (a link
// planted there is no copy, and the job makes the file afresh).
CoreWString WorkingCopyDigest(PatchCache& cache, const HeldFolders* folders, const CoreWString& path)
{
    // Without held folders (a selection made without a check) no working
    // copy is trusted.
    if (!folders || FAILED(CheckWorkingFile(*folders, path)))
        return CoreWString();
    return cache.GetFileHash(path, false);
}

} // namespace

uint8_t Fettle::ShouldPatchFile(const PatchListEntry& entry, uint32_t forwardPatches, uint32_t* startState)
{
    // The check's folders; without a check, the folders as they are now.
    std::shared_ptr<const HeldFolders> folders = m_fileSettings.folders;
    if (!folders)
        (void)HeldFolders::Open(m_fileSettings, folders, false); // none held: no working copy counts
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
    // A deletion is done once its file is gone. Its target digest is empty
    // and a missing file's digest matches nothing, so without this a deletion
    // carried out earlier would be selected again at every check.
    if (entry.IsDeletion() && installedDigest.IsEmpty() && !FileInfo(m_current.applicationPath).Refresh())
        return 0;
    const CoreWString tempDigest = WorkingCopyDigest(cache, folders.get(), m_current.tempPath);
    if (!tempDigest.IsEmpty() && DigestsEqual(tempDigest, entry.targetDigest)) {
        state = kStartApply;
        return 1;
    }
    if (entry.IsFetchAhead()) {
        if (!forwardPatches)
            return 0;
        const CoreWString forwardDigest = WorkingCopyDigest(cache, folders.get(), m_current.forwardPath);
        if (!forwardDigest.IsEmpty() && DigestsEqual(forwardDigest, entry.forwardDigest))
            return 0;
        state = kStartDownload;
        return 1;
    }
    if (!entry.forwardDigest.IsEmpty()) {
        const CoreWString forwardDigest = WorkingCopyDigest(cache, folders.get(), m_current.forwardPath);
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
    // By their keys (ListNames.h), as every list name is compared.
    std::set<std::u16string> skipped;

    for (const PatchListEntry& entry : received) {
        if (!entry.applyLast)
            continue;
        uint32_t state = 0;
        if (ShouldPatchFile(entry, forwardPatches, &state)) {
            selected.push_back(entry);
            startStates.push_back(state);
        } else {
            skipped.insert(list_names::PathKey(entry.name.View()));
        }
    }
    for (const PatchListEntry& entry : received) {
        if (entry.applyLast)
            continue;
        uint32_t state = 0;
        if (!ShouldPatchFile(entry, forwardPatches, &state))
            continue;
        const bool fetchAhead = entry.IsFetchAhead();
        if (!fetchAhead && IsDatLibraryName(entry.name))
            m_datLibraryOutdated = true;
        if (fetchAhead || skipped.count(list_names::PathKey(entry.name.View())) == 0) {
            selected.push_back(entry);
            startStates.push_back(state);
        }
    }
    return selected.empty() ? S_FALSE : S_OK;
}

HRESULT Fettle::MakeForwardPatchingManager(
    const char16_t* folder, const char16_t* language, uint32_t highDetail, IUnknown** manager)
{
    return MakeDatManager(
        kvxfettle::IID_IForwardPatchingManager, "forward patching", folder, language, highDetail, manager);
}

HRESULT Fettle::MakePatchtimeManager(
    const char16_t* folder, const char16_t* language, uint32_t highDetail, IUnknown** manager)
{
    return MakeDatManager(
        kvxfettle::IID_IPatchtimeManager, "patchtime", folder, language, highDetail, manager);
}

std::span<const uint8_t> Fettle::GetServerPublicKey()
{
    return patchServerPublicKey();
}

HRESULT FolderProbe(const CoreWString& folder)
{
    // Whether this process could make and write files there: asked of the
    // system, nothing is made or written. A setter runs before the check
    // has opened and vetted the folders (HeldFolders), so a probe file or a
    // folder made here could land wherever a link planted meanwhile leads,
    // and would be root's in a player's installation.
    std::string at = NarrowPath(FileInfo(folder).GetFullPath());
    struct stat info { };
    while (stat(at.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return HResultFromErrno(errno);
        // Missing: the deepest folder that exists must let it be made.
        const size_t slash = at.rfind('/');
        if (slash == std::string::npos || at == "/")
            return HResultFromErrno(ENOENT);
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
    }
    if (!S_ISDIR(info.st_mode))
        return E_FAIL;
    if (faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return HResultFromErrno(errno);
    return S_OK;
}
