#pragma once
// Fettle: the patch client behind IFettle, one online-engine component
// (COEComponent) specialised for the patch server. It adds the reply
// interface IFettleResponseHandler, the connection's proxy settings and the
// server key, and the patching state the checks and operations fill in.
//
// Construction reads the proxy settings from "./launcher.ini" [Fettle]:
//
//   HttpProxyAccess        "Proxy" -> 3 (named proxy), "Direct" -> 1, anything
//                          else (default "Preconfig") -> 0 (the environment's
//                          proxy variables); letter case ignored
//   HttpProxy, HttpProxyBypass, HttpProxyAuthenticate   read only with "Proxy"
//   HttpProxyUsername, HttpProxyPassword                read only with authentication
//
// The proxy password is never logged and never written anywhere.
//
// Initialize takes, on top of the component's reference to each sink, one
// reference per settings record (file and dat), so each sink holds three
// references from the client; all are released when the client ends.
//
// One owner thread (the host's); only the reference count is atomic.

#include "FileSelection.h"
#include "IFettleResponseHandler.h"
#include "PatchJob.h"
#include "PatchListEntry.h"
#include "PatchSettings.h"
#include "fettle/ListNames.h"

#include "kvxfettle/IForwardPatchingManager.h"

#include "fettle/IFettle.h"
#include "renewer/ProgressRecord.h"

#include "corelib/CoreString.h"

#include <online/COEComponent.h>
#include <platform/FdIo.h>
#include <platform/Types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class Fettle final : public IFettle,
                     public COEComponent,
                     public IFettleResponseHandler,
                     public IPatchJobOwner {
public:
    static constexpr OEServiceId kLocalService{402, 0x06000000};
    static constexpr OEServiceId kRemoteService{401, 0x06000000};
    static constexpr uint32_t kComponentId = 0x2f100000;
    static constexpr const char* kLogName = "patch";
    static constexpr const char16_t* kDefaultSection = u"Fettle";
    static constexpr const char16_t* kLauncherIni = u"./launcher.ini";
    static constexpr uint32_t kProxySystem = 0;
    static constexpr uint32_t kProxyDirect = 1;
    static constexpr uint32_t kProxyNamed = 3;

    // Count 1. Reads the proxy settings (see above).
    Fettle();

    // IUnknown: IID_IFettle, its two aliases and IID_IUnknown give IFettle;
    // IID_IFettleResponseHandler the reply interface; anything else goes to
    // the component. One count for every interface.
    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // IOEComponent.
    HRESULT Initialize(IOEComponentAsyncResultSink* resultSink, IOEComponentEventSink* eventSink,
        const char16_t* iniFile, const char16_t* section) override;
    HRESULT SetCredentials(const char16_t* name, const char* password) override;
    // Logs "Connecting to patchserver at <host>:<port>", then the
    // component's Connect.
    HRESULT Connect(const char* host, uint32_t port) override;
    // The clock, the running operation, the connection.
    HRESULT UseTime() override;
    HRESULT Disconnect() override;
    HRESULT Shutdown() override;
    IOEComponentAsyncResultSink* GetResultSink() override { return COEComponent::GetResultSink(); }
    IOEComponentEventSink* GetEventSink() override { return COEComponent::GetEventSink(); }

    // IFettle.
    //
    // IsRenewerNeeded: in-use files, or (both patching steps finished)
    // apply-last files, which then become the in-use list. SetupRenewer: a
    // failure left in RENEWER_RESULT is returned; then rundll32 and
    // libRenewer.so from this library's own folder are started detached
    // (descriptors 0-2 only, own session) with the self-patcher's command
    // line; a NULL command is the own command line without its secrets.
    // RevertFilePatches: the backed-up versions return, the patched ones go
    // to the temp folder.
    //
    // CheckProduct: needs a connection (else OEC_E_NOTCONNECTED) and no
    // running job (E_UNEXPECTED); fills the folders that were not set
    // (application ".", then "temp", "forward" and "backup" under it), logs
    // each, sets the forward mode to forwardPatches and sends the
    // file-check request. OEC_S_ASYNCCALLPENDING (E_FAIL when the request
    // cannot be sent); the reply ends in OnCheckProductResponse.
    HRESULT CheckProduct(uint32_t forwardPatches) override;
    // PatchProduct: needs the files a check prepared (the flag is cleared on
    // every call) and no running job (E_UNEXPECTED otherwise); starts a
    // CFilePatchJob with the file settings, the forward mode and the proxy.
    // OEC_S_ASYNCCALLPENDING; the job ends in OnPatchProductResult.
    HRESULT PatchProduct() override;
    // CheckDatFiles: logs "Checking for data patches." and clears the
    // data-patching-finished flag; needs a connection (OEC_E_NOTCONNECTED),
    // no running job (E_UNEXPECTED), a dat library that no file check has
    // found outdated (PATCH_E_OBSOLETE_KVXFETTLE) and "coreonline.ini"
    // [fettle] PatchIterationData not false (E_UNEXPECTED). Releases the
    // last manager; with forward set the client enters forward mode and
    // makes the forward manager, otherwise the patch-time manager, leaving
    // the forward mode as the last check left it. The making's failure and
    // the manager's iteration-list failure are returned at once; else the
    // data-check request (forward field = forward) is sent.
    // OEC_S_ASYNCCALLPENDING (E_FAIL when the request cannot be sent); the
    // reply ends in OnCheckDatFilesResponse.
    HRESULT CheckDatFiles(uint32_t forward, uint32_t highDetail) override;
    // PatchDatFiles: needs what a data check prepared (the flag is cleared
    // on every call; else E_UNEXPECTED and "Not prepared to patch data."),
    // no running job (E_UNEXPECTED) and a manager (E_UNEXPECTED) that gives
    // its iteration count (else its failure, and the manager is released);
    // starts a CDataPatchJob that takes the manager and the library handle.
    // OEC_S_ASYNCCALLPENDING; the job ends in OnPatchDatFilesResult.
    HRESULT PatchDatFiles() override;
    void AbortPatch() override;
    HRESULT RevertFilePatches() override;
    void SetProductCode(const char16_t* code) override;
    void SetLanguage(const char16_t* language) override;
    HRESULT SetApplicationDirectory(const char16_t* path) override;
    HRESULT SetForwardDirectory(const char16_t* path) override;
    HRESULT SetTempDirectory(const char16_t* path) override;
    HRESULT SetBackupDirectory(const char16_t* path) override;
    uint32_t IsRenewerNeeded() override;
    HRESULT SetupRenewer(const char16_t* statusText, const char16_t* postPatchCommand) override;
    void SetDownloadThrottle(uint32_t bytesPerSecond) override;
    HRESULT SetAnonymousCredentials() override;
    HRESULT SetProxy(uint32_t accessType, const char16_t* proxy, const char16_t* bypass) override;
    HRESULT SetProxyCredentials(const char16_t* user, const char16_t* password) override;
    uint32_t GetDownloadThrottle() override;
    // Whether the entry needs work here and where the work starts
    // (FileStartState). Digests come through the file settings' cache and
    // are compared without regard to letter case; names match files in
    // their exact letter case. The entry's name must already be checked
    // (CheckPatchListNames).
    uint8_t ShouldPatchFile(
        const PatchListEntry& entry, uint32_t forwardPatches, uint32_t* startState) override;
    // ShouldPatchFile over the list: apply-last entries first; a skipped
    // apply-last name leaves out its other entries except fetch-ahead
    // copies; a selected dat library (not fetch-ahead) marks it outdated.
    // S_OK when something was selected, else S_FALSE.
    HRESULT SelectFilesToPatch(const PatchEntryList& received, uint32_t forwardPatches,
        PatchEntryQueue& selected, StartStateList& startStates) override;
    // Slots 32 and 33: the dat library (loaded from this library's own
    // folder, see LoadDatLibrary) makes a manager for the forward or the
    // patch-time id, which is then initialised with the folder, the
    // language, the high-detail flag and the check stamp. *manager holds
    // one reference on success. A missing library gives 0x8007007E, a
    // missing export 0x8007007F; the factory's and Init's failures are
    // returned as they are. Each failure is logged.
    HRESULT MakeForwardPatchingManager(
        const char16_t* folder, const char16_t* language, uint32_t highDetail, IUnknown** manager) override;
    HRESULT MakePatchtimeManager(
        const char16_t* folder, const char16_t* language, uint32_t highDetail, IUnknown** manager) override;

    // IFettleResponseHandler: the file-check reply. A failed result is
    // reported as (result, null, ~0, ~0). Otherwise every name is checked
    // (CheckPatchListNames: one bad name refuses the whole list with
    // E_INVALIDARG before any file is touched), as is a list in which two
    // entries share a working copy or two names are one file (FindNamesThatMeet), the cache is loaded, the
    // servers and the minimum speed kept, the files selected and ordered
    // (non-downloads first, in reverse, then the downloads), and
    // OnCheckProductResult reports (result, the server text, files, bytes).
    void OnCheckProductResponse(HRESULT result, const CoreWString& fileServers, PatchEntryList& entries,
        uint32_t minimumSpeed, const GUID& checkStamp) override;
    // IFettleResponseHandler: the data-check reply. Without a manager (no
    // data check waiting) it is dropped. Otherwise the server list and the
    // blob are kept. A failed result (0x8D5C03E9 becomes
    // E_KVXFETTLE_CORRUPT_DATA) or a blob the manager refuses (slot 12)
    // releases the manager and is reported with the reply's server text
    // and counts. Else the manager's byte count (slot 8; the reply's own
    // when the manager writes none, whatever the call returns) replaces the
    // reply's, the data is prepared, and the result is the manager's, or
    // S_FALSE in forward mode with no file to fetch. The report goes to the
    // data settings' result sink.
    void OnCheckDatFilesResponse(HRESULT result, const DataCheckReply& reply) override;

    // IPatchJobOwner: a finished file job's lists; the end of a dat job.
    // Both run on the host's thread inside UseTime.
    void OnFileJobDone(const PatchEntryQueue& applied, const std::vector<CoreWString>& inUse,
        const std::vector<CoreWString>& applyLast) override;
    void OnDataJobDone(HRESULT result) override;

    const PatchEntryQueue& AppliedFiles() const noexcept { return m_appliedFiles; }
    const std::vector<CoreWString>& InUseFiles() const noexcept { return m_inUseFiles; }
    const std::vector<CoreWString>& ApplyLastFiles() const noexcept { return m_applyLastFiles; }
    bool IsDataPatchingFinished() const noexcept { return m_dataPatchingFinished; }
    bool IsPatchRunning() const noexcept { return m_job != nullptr; }

    // The connection's slots: proxy settings and the server key.
    uint32_t GetProxyAccessType() override { return m_proxyAccess; }
    CoreWString GetProxy() override { return m_proxy; }
    CoreWString GetProxyBypass() override { return m_proxyBypass; }
    CoreWString GetProxyUser() override { return m_proxyUser; }
    CoreWString GetProxyPassword() override { return m_proxyPassword; }
    std::span<const uint8_t> GetServerPublicKey() override;

    const PatchSettings& FileSettings() const noexcept { return m_fileSettings; }
    const PatchSettings& DataSettings() const noexcept { return m_dataSettings; }
    PatchSettings& FileSettings() noexcept { return m_fileSettings; }
    const CoreWString& GetProductCode() const noexcept { return m_productCode; }

    // The outcome of the last file check.
    const PatchEntryQueue& SelectedFiles() const noexcept { return m_selected; }
    const StartStateList& StartStates() const noexcept { return m_startStates; }
    const GUID& CheckStamp() const noexcept { return m_checkStamp; }
    bool IsFilesPrepared() const noexcept { return m_filesPrepared; }
    bool IsDatLibraryOutdated() const noexcept { return m_datLibraryOutdated; }
    bool IsFilePatchingFinished() const noexcept { return m_filePatchingFinished; }
    bool IsForwardMode() const noexcept { return m_forwardMode; }

    // Every name of the list must be a safe relative path whose existing
    // parent folders, joined to the application, temp, forward and backup
    // folders (with "applylast" where the entry has applyLast), resolve
    // inside the resolved folder; it must convert to UTF-8 and back
    // unchanged, and no part of it may be dots and spaces alone
    // (ListNames.h). The first refused entry (why: the log's words), or null.
    const PatchListEntry* CheckPatchListNames(const PatchEntryList& entries, const char*& why) const;
    // The folders of a run kept apart: E_INVALIDARG (logged with both
    // folders) when the temp, forward or backup folder is the application
    // folder or another working folder, or holds one of them, where the
    // names of a list would reach from one into the other. The working
    // folders are made first (as the run would make them); then each folder
    // and the folders above it are compared where they lead (links
    // resolved, missing parts as written) and by device and inode (bind
    // mounts). A folder that is a link leading nowhere is refused (logged).
    // Working folders inside the application folder are allowed.
    [[nodiscard]] HRESULT CheckWorkingFolders() const;
    // Opens the run's folders (HeldFolders) into both settings, after
    // CheckWorkingFolders approved them; E_INVALIDARG (logged) when refused.
    [[nodiscard]] HRESULT HoldRunFolders();
    // In an elevated run (HeldFolders::Elevated), the first entry whose
    // installed path passes a symbolic link on its way; null otherwise.
    const PatchListEntry* FindEntryBehindLink(const PatchEntryList& entries) const;
    // The patch client's own files beside its folders, by role, and the one
    // list of them: the patch cache, its temporary files and its save record,
    // and the self-patch record, its temporary file, the lock file and the
    // keep folder's name, in the application folder. A file of the client's that comes to lie where a
    // list name can reach is added here.
    struct ClientFile {
        const char16_t* role;
        std::string path;
        bool withWhatIsBelow = false; // a name below it lands on it too (a folder's name)
        // The path is a template (PatchCache::kTemporaryTemplate): every name
        // of its form in its folder, and what lies below one, lands on it.
        bool temporaries = false;
    };
    std::vector<ClientFile> ClientFiles() const;
    // A list entry that would land where the run keeps something of its own:
    // its role ("temp", "forward", "backup", or a ClientFiles role), the
    // path of that folder or file, which of the two it is, and whether the
    // entry holds it (is a folder above it) rather than being it or lying in
    // it.
    struct Landing {
        const PatchListEntry* entry = nullptr;
        const char16_t* role = nullptr;
        CoreWString path;
        bool onFile = false;
        bool holds = false;
    };
    // The first entry whose installed path (application folder and name)
    // is, lies in or holds a working folder that is not the installation nor
    // holds it, or one of the client's own files (ClientFiles), the names
    // compared by their keys (ListNames.h). Compared
    // where the paths lead (links resolved) and by what the file system says
    // they are or will be: a folder or file by its own device and inode when
    // it is there, else by its existing parent's and the names below it
    // (bind mounts, folders the run has not made yet). No entry when there
    // is none.
    Landing FindEntryOnRunPlace(const PatchEntryList& entries) const;
    // No two names of a list may be one file (their keys, ListNames.h, are
    // equal but the names differ, '\' and '/' alike), no name's file may be
    // a folder on another name's way (by their keys too), and no two entries may
    // work through one file of the working folders: the same temp copy (temp
    // folder, "applylast" for apply-last entries, name: so the same name
    // twice in the same role) or the same forward copy, by their keys too.
    // An apply-last entry and an entry without applyLast may share a name
    // (their copies differ), as may a fetch-ahead copy and an apply-last
    // entry. The clashing pair in list order, the file they meet at and
    // whether it is a working copy; false when no two entries meet.
    struct NamesThatMeet {
        const PatchListEntry* first = nullptr;
        const PatchListEntry* second = nullptr;
        CoreWString path;
        bool copy = false;
    };
    bool FindNamesThatMeet(const PatchEntryList& entries, NamesThatMeet& meeting) const;

    // Test seams: the known-file table (ended by kKnownFileTableEnd; null for
    // the shipped one) and the streaming-client probe (null for the Linux
    // one). The probe's answer is asked again after a change.
    void SetKnownFileTable(const KnownFileRow* table) noexcept;
    void SetStreamingClientProbe(IStreamingClientProbe* probe) noexcept;

    // A failure code a previous self-patch left in RENEWER_RESULT (logged
    // with RENEWER_FILENAME), else S_OK. The command-line patcher asks it too.
    [[nodiscard]] static HRESULT PriorRenewerResult();
    // The line that says so: "Prior renewer failed on file "<name>" with
    // error <code>", the name being what the self-patcher named.
    [[nodiscard]] static std::string PriorRenewerFailure();

private:
    ~Fettle() override;

    void ReadProxySettings();
    // Whether a list name is the dat library's file name, by their keys
    // (ListNames.h), as the selection that marks the library outdated and the
    // file job's end that clears the mark must agree.
    bool IsDatLibraryName(const CoreWString& name) const
    {
        return list_names::SameName(name.View(), m_datLibraryName.View());
    }
    // The file check's result, to a result sink that answers its own id.
    void ReportCheckProduct(HRESULT result, const char16_t* fileServers, uint32_t files, uint32_t bytes);
    // Fills the folders the host did not set and logs all four.
    void DefaultFolders();
    bool StreamingDownloadComplete();
    bool MatchesKnownFile(const CoreWString& applicationPath, const CoreWString& digest, uint64_t size) const;
    // Normalises path into field of both settings records, then checks the
    // folder (see FolderProbe).
    HRESULT SetFolder(CoreWString PatchSettings::*field, const char16_t* path);
    // Releases what the settings records and the dat library hold.
    void ReleaseSinksAndLibrary();
    // The proxy settings a job starts with.
    void CopyProxySettings(PatchSettings& settings) const;
    // Loads the dat library by its absolute path in the folder of this
    // library (never by a bare name, which would search LD_LIBRARY_PATH and
    // the system folders, nor from the current folder). S_OK when loaded;
    // a failure is logged with the system's text.
    [[nodiscard]] HRESULT LoadDatLibrary();
    // Slots 32 and 33 with the manager's interface id; `kind` names the
    // manager in the log ("forward patching", "patchtime").
    [[nodiscard]] HRESULT MakeDatManager(const IID& iid, const char* kind, const char16_t* folder,
        const char16_t* language, uint32_t highDetail, IUnknown** manager);
    void ReleaseDatManager();
    void ReportCheckDatFiles(HRESULT result, const char16_t* fileServers, uint32_t files, uint32_t bytes,
        uint32_t unlock, uint32_t empty);
    // [fettle] PatchIterationData (default true) of the settings file
    // Initialize named, else of "coreonline.ini" as CIniFile finds it.
    bool PatchIterationDataAllowed() const;

    // The self-patcher's command line after its entry argument: status
    // text, process id, folders, in-use names, command. E_INVALIDARG (logged)
    // when a quoted piece holds '"' or a control character.
    [[nodiscard]] HRESULT RenewerParameters(
        const char16_t* statusText, const std::u16string& command, std::u16string& tail);
    // The folder the self-patcher takes the new files from: the temp folder,
    // or its "applylast" folder when the apply-last files are handed over.
    CoreWString RenewerPatchFolder() const;
    // Notes the installation's self-patch record (in the application folder,
    // platform/SelfPatch.h) as the product check starts: this run looks at
    // the installation after what it holds.
    void NoteSelfPatchRecords();
    // The installation folder the self-patch files lie in: the run's held
    // application folder (a copy of its descriptor), or without one the
    // folder its path names now. -1 with errno.
    [[nodiscard]] int OpenInstallationForSelfPatch() const;
    // Removes the installation's self-patch record, so the next self-patch
    // starts afresh, when this run has seen the installation after it: no
    // self-patcher holds the lock, the record is as the product check found
    // it, and it is not a running record whose steps' files changed since
    // (a cut-short self-patcher may have moved them after the check). The
    // lock is only tried, never waited for (a self-patcher holds it from
    // before it decides its steps, while it waits for its launcher too).
    // Otherwise the record stays, and the self-patcher keeps the files a
    // self-patch installed (it never deletes those). Whatever patch folder
    // the self-patch comes from, this is the one record.
    void ForgetEarlierSelfPatch() const;

    // Pumps the running job; deletes it once it has ended.
    void PumpJob();
    // Stops a running job and delivers what it still had queued.
    void DrainJob();

    PatchSettings m_fileSettings;
    std::unique_ptr<CPatchJob> m_job;
    PatchEntryQueue m_appliedFiles;
    std::vector<CoreWString> m_inUseFiles;
    std::vector<CoreWString> m_applyLastFiles;
    // The self-patch record as the last product check found it.
    struct SeenSelfPatch {
        platform::FileIdentity folder; // the installation folder it lies in
        bool noted = false; // false: it could not be read (it is then never removed)
        std::optional<std::string> text; // nullopt: there was none
        // A running record's steps: the installed file at each name then.
        std::map<std::string, std::optional<RenewerFileIdentity>> stepFiles;
    };
    SeenSelfPatch m_seenSelfPatch;
    PatchSettings m_dataSettings;
    CoreWString m_productCode;
    bool m_forwardMode = false; // set by every file check, and to true by a forward data check
    CoreWString m_datLibraryName; // the dat-file library's file name (platform/ModuleNames.h)
    void* m_datLibrary = nullptr; // its dlopen handle, once loaded
    kvxfettle::IForwardPatchingManager* m_datManager = nullptr; // one reference while set
    CoreWString m_iniFile; // the full path of the settings file Initialize named; empty: none
    bool m_dataHasReply = false; // the last data reply carried a blob for the manager
    bool m_filesPrepared = false;
    bool m_dataPrepared = false;
    bool m_datLibraryOutdated = false;
    bool m_filePatchingFinished = false;
    bool m_dataPatchingFinished = false;
    uint32_t m_proxyAccess = kProxySystem;
    CoreWString m_proxy;
    CoreWString m_proxyBypass;
    CoreWString m_proxyUser;
    CoreWString m_proxyPassword;
    GUID m_checkStamp{};
    PatchEntryQueue m_selected;
    StartStateList m_startStates;
    const KnownFileRow* m_knownFiles;
    IStreamingClientProbe* m_streamingProbe;
    int m_streamingComplete = -1; // -1 not asked yet, else the probe's answer

    // The entry ShouldPatchFile works on, with its paths.
    struct CurrentEntry {
        CoreWString applicationPath;
        CoreWString forwardPath;
        CoreWString tempPath;
        CoreWString backupPath;
        uint32_t size = 0;
    } m_current;
};

// The folder setters' check of a normalised folder path: an existing folder
// must take a new file ("<folder>/tempXXXXXX", written and deleted again;
// E_FAIL when the path is not a folder); a missing folder is created with
// its parents and then removed again, the parents staying. The failure's
// HRESULT, else S_OK.
[[nodiscard]] HRESULT FolderProbe(const CoreWString& folder);
