/*
 * The command-line patcher: it makes a patch client through the factory it is given, serves as
 * both of the client's sinks, connects, and runs the file steps and then the data steps, printing
 * progress. Each pending client call follows the same order: m_call.Begin, the call, then
 * m_call.Wait, which pumps UseTime until the matching result callback calls m_call.Complete. The
 * result callbacks overwrite the shared count fields (m_files, m_bytes and the rest), so each one
 * keeps only the latest operation's numbers. RunCmdLinePatch returns 1 for success and 0 for
 * failure.
 */
#include "CmdLinePatchProgram.h"

#include "Fettle.h"
#include "PatchPaths.h"

#include "corelib/CIniFile.h"
#include "corelib/CmdLineOptionTable.h"
#include "corelib/TimeSource.h"

#include <online/ResultCodes.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The ids older hosts asked the two faces for.
constexpr IID kResultSinkAlias = {
    0xB20D6000, 0x9D31, 0x4264, {0xA6, 0x62, 0xED, 0x70, 0x8D, 0x1B, 0x96, 0x55}};
constexpr IID kEventSinkAlias = {
    0x751D1468, 0xB254, 0x4C35, {0xBC, 0x5E, 0x56, 0x7E, 0xB6, 0x23, 0xAE, 0x7A}};

// The code's name, value and text.
std::string Name(HRESULT hr)
{
    return std::string(resultCodeText(hr).Data());
}

// Byte and file counts are unsigned (a total near 4 GiB is no negative
// number).
unsigned long long Count(uint32_t value)
{
    // Widening to unsigned long long matches the %llu format; 0xFFFFFFFF prints as 4294967295.
    return value;
}

} // namespace

// m_column counts the characters on the current line. Suppose the column is 70 and the text has 15
// characters: the sum, 85, is compared with kWidth, and if it is larger a newline goes out first
// and the column restarts at 15. A newline is only noticed at the end of the text; one there
// flushes the stream and resets the column to 0.
void ConsolePrinter::Print(const char* text)
{
    const uint32_t length = static_cast<uint32_t>(std::strlen(text));
    m_column += length;
    if (m_column > kWidth) {
        std::fputs("\n", m_out);
        m_column = length;
    }
    std::fputs(text, m_out);
    if (length > 0 && text[length - 1] == '\n') {
        std::fflush(m_out);
        m_column = 0;
    }
}

// Any result other than the two pending codes means the call is already over, including a failure
// before it starts, which calls no sink. Its result is returned as it is. Sink calls arrive only
// inside UseTime, so the loop pumps UseTime every 10 ms until a result callback clears m_pending.
HRESULT SyncCall::Wait(IFettle* client, HRESULT callResult)
{
    if (callResult != OEC_S_ASYNCCALLPENDING && callResult != OES_S_ASYNCCALLPENDING) {
        m_pending = false;
        return callResult;
    }
    while (m_pending) {
        CoreSleepMilliseconds(10);
        client->UseTime();
    }
    return m_result;
}

CmdLinePatchProgram::CmdLinePatchProgram(CreateFettleFn create) : m_create(create)
{
}

// Shutdown comes before Release so that a stopped operation's last events reach this object while
// it is still whole. The Release gives up the only reference the factory handed out.
CmdLinePatchProgram::~CmdLinePatchProgram()
{
    if (m_client) {
        m_client->Shutdown();
        m_client->Release();
    }
}

// IUnknown maps to the result-sink face. The reference count is kept, but reaching zero deletes
// nothing: the object lives as long as its owner's scope.
HRESULT CmdLinePatchProgram::QueryInterface(const IID& iid, void** out)
{
    if (!out)
        return E_POINTER;
    if (iid == IID_IFettleAsyncResultSink || iid == kResultSinkAlias || iid == IID_IUnknown) {
        *out = static_cast<IFettleAsyncResultSink*>(this);
    } else if (iid == IID_IFettleEventSink || iid == kEventSinkAlias) {
        *out = static_cast<IFettleEventSink*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ++m_references;
    return S_OK;
}

uint32_t CmdLinePatchProgram::AddRef()
{
    return ++m_references;
}

uint32_t CmdLinePatchProgram::Release()
{
    return --m_references;
}

void CmdLinePatchProgram::RegisterOptions(CmdLineOptionTable& table)
{
    table.Register(
        kCmdLineWString, 0, "", "<patch server>: The address:port of the patch server.", &m_patchServer);
    table.Register(kCmdLineWString, 0, "app", "The application directory. (default is '.')", &m_application);
    table.Register(kCmdLineWString, 0, "temp", "The temp directory. (default is '.\\temp')", &m_temp);
    table.Register(kCmdLineWString, 0, "backup", "The backup directory. (default is '.\\backup')", &m_backup);
    table.Register(
        kCmdLineWString, 0, "forward", "The forward directory. (default is '.\\forward')", &m_forward);
    table.Register(kCmdLineWString, 0, "productcode", "Unused. Provided here for backward compatibility.",
        &m_productCode);
    table.Register(kCmdLineSwitchBool, 0, "filesonly", "only download and patch files.", &m_filesOnly, 1);
    table.Register(kCmdLineSwitchBool, 0, "dataonly", "only download and patch data.", &m_dataOnly, 1);
    table.Register(kCmdLineSwitchBool, 0, "noapply", "download patches but don't apply them.", &m_noApply, 1);
    table.Register(kCmdLineWString, 0, "language", "The language to patch.", &m_language);
    table.Register(kCmdLineSwitchBool, 0, "highres", "Patch high res data.", &m_highRes, 1);
}

// An empty patch server fails validation without setting a message.
bool CmdLinePatchProgram::Validate()
{
    // Both switches together would leave nothing to do, which is no success.
    if (m_filesOnly && m_dataOnly) {
        SetError("The switches filesonly and dataonly exclude each other.");
        return false;
    }
    return !m_patchServer.IsEmpty();
}

void CmdLinePatchProgram::Announce(const char* text)
{
    std::printf("%s", text);
    std::fflush(stdout);
}

// The client is torn down in the destructor, so every early return here still shuts it down.
bool CmdLinePatchProgram::Run()
{
    void* out = nullptr;
    // A missing factory, and a factory that succeeds but hands out null, are both reported as
    // E_POINTER.
    HRESULT hr = m_create ? m_create(&out, &IID_IFettle, 0) : E_POINTER;
    if (FAILED(hr) || !out) {
        std::printf("Failed to create Fettle: %s\n", Name(FAILED(hr) ? hr : E_POINTER).c_str());
        return false;
    }
    m_client = static_cast<IFettle*>(out);
    hr = m_client->Initialize(
        static_cast<IFettleAsyncResultSink*>(this), static_cast<IFettleEventSink*>(this), nullptr, nullptr);
    if (FAILED(hr)) {
        std::printf("Failed to initialize Fettle: %s\n", Name(hr).c_str());
        return false;
    }
    {
        // The credentials default to the built-in command-line values. When the launcher ini can
        // be read, its CommandLineUserName and CommandLinePassword override them, with those same
        // defaults for keys that are absent.
        CoreWString user(kCliUserName);
        CoreWString password(kCliPassword);
        if (LauncherIniReadable()) {
            CIniFile ini;
            ini.Set(CoreWString(Fettle::kDefaultSection), CoreWString(), CoreWString(Fettle::kLauncherIni));
            ini.GetString(user, CoreWString(u"CommandLineUserName"), CoreWString(kCliUserName));
            ini.GetString(password, CoreWString(u"CommandLinePassword"), CoreWString(kCliPassword));
        }
        // SetCredentials takes the password as narrow UTF-8.
        const CoreString narrowPassword = password.ToNarrow(kCodePageUtf8);
        // Only an unusable argument fails here; Connect reports the rest.
        (void)m_client->SetCredentials(user.Data(), narrowPassword.Data());
    }
    if (!m_language.IsEmpty())
        m_client->SetLanguage(m_language.Data());
    if (!m_productCode.IsEmpty())
        m_client->SetProductCode(m_productCode.Data());
    (void)m_client->SetApplicationDirectory(m_application.Data());
    (void)m_client->SetForwardDirectory(m_forward.Data());
    (void)m_client->SetTempDirectory(m_temp.Data());
    (void)m_client->SetBackupDirectory(m_backup.Data());

    // "host" or "host:port".
    const std::u16string server(m_patchServer.View());
    // The address may hold at most one colon, and not at the start. For example, "patch" gives
    // port 80, while ":80" and "a:1:2" are rejected.
    const size_t colon = server.find(u':');
    if (server.empty() || colon == 0 ||
        (colon != std::u16string::npos && server.find(u':', colon + 1) != std::u16string::npos)) {
        std::printf("Invalid patchserver address\n");
        return false;
    }
    const CoreWString host(server.substr(0, colon).c_str());
    uint32_t port = 80;
    if (colon != std::u16string::npos) {
        // Read C-style ("0x1F90" is 8080), the whole text: a port past 16
        // bits, or one so long that it wraps, names no port at all.
        const CoreWString text(server.substr(colon + 1).c_str());
        // end is the number of characters ToULong consumed. "80x" stops at 2 of 3 and is rejected,
        // and "0" is rejected as port 0.
        uint32_t end = 0;
        port = text.ToULong(&end);
        if (errno == ERANGE || end == 0 || end != text.Length() || port == 0 || port > 0xFFFF) {
            std::printf("Invalid patchserver address\n");
            return false;
        }
    }

    std::printf("Connecting to %s:%d\n", host.ToNarrow(kCodePageUtf8).Data(), static_cast<int>(port));
    std::fflush(stdout);
    // Begin has to come before the call, because a result callback may complete it inside the
    // first UseTime that Wait pumps.
    m_call.Begin();
    hr = m_call.Wait(m_client, m_client->Connect(host.ToNarrow(kCodePageUtf8).Data(), port));
    if (FAILED(hr)) {
        std::printf("Failed to connect to the patch server: %s\n", Name(hr).c_str());
        return false;
    }
    // A self patch ends the run with success before the data steps, because the program will
    // restart.
    if (!m_dataOnly) {
        bool selfPatch = false;
        if (!FileSteps(selfPatch))
            return false;
        if (selfPatch)
            return true;
    }
    if (!m_filesOnly)
        return DataSteps();
    return true;
}

// Null texts are passed for both of the renewer's strings.
bool CmdLinePatchProgram::SetUpSelfPatch(const char* done)
{
    const HRESULT hr = m_client->SetupRenewer(nullptr, nullptr);
    if (FAILED(hr)) {
        std::printf("Failed to setup renewer: %s\n", Name(hr).c_str());
        return false;
    }
    std::printf("%s", done);
    return true;
}

bool CmdLinePatchProgram::FileSteps(bool& selfPatch)
{
    Announce("Checking files...");
    m_call.Begin();
    // noapply passes 1 as forwardPatches, and 0 otherwise.
    HRESULT hr = m_call.Wait(m_client, m_client->CheckProduct(m_noApply ? 1 : 0));
    if (FAILED(hr)) {
        std::printf("Failed to check file patches: %s\n", Name(hr).c_str());
        return false;
    }
    Announce(m_noApply ? "Downloading files:\n" : "Patching files:\n");
    // EndLine comes before the per-file output, which is printed through m_console with its own
    // column count.
    m_console.EndLine();
    m_call.Begin();
    hr = m_call.Wait(m_client, m_client->PatchProduct());
    if (FAILED(hr)) {
        std::printf("Failed to download files: %s\n", Name(hr).c_str());
        return false;
    }
    if (m_client->IsRenewerNeeded()) {
        selfPatch = true;
        return SetUpSelfPatch("Self patch required. Program will restart.\n");
    }
    std::printf("File patching complete\n");
    return true;
}

bool CmdLinePatchProgram::DataSteps()
{
    Announce("checking data...");
    m_call.Begin();
    HRESULT hr = m_call.Wait(m_client, m_client->CheckDatFiles(m_noApply ? 1 : 0, m_highRes ? 1 : 0));
    if (FAILED(hr)) {
        std::printf("Failed to check data: %s\n", Name(hr).c_str());
        return false;
    }
    // S_FALSE succeeds but means the data needs nothing, so PatchDatFiles is skipped. The renewer
    // is still checked afterwards.
    if (hr == S_FALSE) {
        std::printf("No data patching necessary.\n");
    } else {
        Announce(m_noApply ? "Downloading data:\n" : "Patching data:\n");
        m_console.EndLine();
        m_call.Begin();
        hr = m_call.Wait(m_client, m_client->PatchDatFiles());
        if (FAILED(hr)) {
            std::printf("Failed to download data: %s\n", Name(hr).c_str());
            return false;
        }
        std::printf("Data patching complete.\n");
    }
    if (m_client->IsRenewerNeeded())
        return SetUpSelfPatch("Self patch required for apply last file. Program will restart.\n");
    std::printf("All patching complete.\n");
    return true;
}

// Each result callback ends with Complete, which ends the Wait loop of the call it answers. A
// callback records counts only on success.
void CmdLinePatchProgram::OnConnectionResult(HRESULT result)
{
    if (FAILED(result))
        std::printf("Connection to patch server failed error code: 0x%08x\n", static_cast<uint32_t>(result));
    m_call.Complete(result);
}

void CmdLinePatchProgram::OnCheckProductResult(
    HRESULT result, const char16_t* fileServers, uint32_t files, uint32_t bytes)
{
    if (SUCCEEDED(result)) {
        std::printf("files to patch: %llu bytes to download: %llu\n", Count(files), Count(bytes));
        m_files = files;
        m_bytes = bytes;
        // A null server text is kept as an empty string.
        m_fileServers = CoreWString(fileServers ? fileServers : u"");
    } else {
        std::printf("File patch check failed result code: 0x%08x\n", static_cast<uint32_t>(result));
    }
    m_call.Complete(result);
}

void CmdLinePatchProgram::OnPatchProductResult(HRESULT result, uint32_t applied, uint32_t bytes)
{
    if (FAILED(result)) {
        std::printf("File patching failed result code: 0x%08x\n", static_cast<uint32_t>(result));
    } else {
        m_files = applied;
        m_bytes = bytes;
    }
    m_call.Complete(result);
}

void CmdLinePatchProgram::OnCheckDatFilesResult(HRESULT result, const char16_t* fileServers, uint32_t files,
    uint32_t bytes, uint32_t unlock, uint32_t empty)
{
    if (SUCCEEDED(result)) {
        std::printf("data patches: %llu bytes to download: %llu\n", Count(files), Count(bytes));
        std::printf("unlock: %llu empty: %llu\n", Count(unlock), Count(empty));
        std::printf("result code: 0x%08x\n", static_cast<uint32_t>(result));
        m_files = files;
        m_bytes = bytes;
        m_unlock = unlock;
        m_empty = empty;
        m_fileServers = CoreWString(fileServers ? fileServers : u"");
    } else {
        std::printf("Data patch check failed result code: 0x%08x\n", static_cast<uint32_t>(result));
    }
    m_call.Complete(result);
}

void CmdLinePatchProgram::OnPatchDatFilesResult(HRESULT result, uint32_t applied, uint32_t bytes)
{
    if (FAILED(result)) {
        std::printf("Data patching failed result code: 0x%08x\n", static_cast<uint32_t>(result));
    } else {
        m_files = applied;
        m_bytes = bytes;
    }
    m_call.Complete(result);
}

void CmdLinePatchProgram::OnNetworkDisconnected()
{
    std::printf("OnNetworkDisconnected()\n");
    std::fflush(stdout);
}

void CmdLinePatchProgram::OnPatchBegin(const char16_t* name, uint32_t, uint32_t)
{
    const std::string text =
        "Downloading " + std::string(CoreWString(name ? name : u"").ToNarrow(kCodePageUtf8).Data());
    m_console.Print(text.c_str());
}

void CmdLinePatchProgram::OnPatchEnd(HRESULT result, const char16_t*, uint32_t, uint32_t)
{
    m_console.Print("\n");
    if (FAILED(result))
        m_console.Print(" Failed!\n");
    m_console.EndLine();
    // Resetting the phase makes the first status of the next file print its title again.
    m_phase = kPhaseNone;
}

void CmdLinePatchProgram::OnFileInUse(HRESULT, const char16_t*, const char16_t*)
{
    m_console.Print("File in use. It will be self patched.\n");
}

void CmdLinePatchProgram::OnDownloadComplete(HRESULT result, const char16_t*, uint32_t, uint32_t)
{
    if (FAILED(result))
        m_console.Print("Failed!\n");
}

// A title is printed on a new line only when the phase changes, and each status then adds a dot.
// For example, three decrypt statuses followed by one apply status print
// "\nDecrypting...\nApplying new patch.".
void CmdLinePatchProgram::Progress(Phase phase, const char* title)
{
    if (m_phase != phase) {
        m_phase = phase;
        m_console.Print("\n");
        m_console.Print(title);
    }
    m_console.Print(".");
}

void CmdLinePatchProgram::OnDecryptStatus(const char16_t*, uint32_t, uint32_t, uint32_t)
{
    Progress(kPhaseDecrypt, "Decrypting");
}

void CmdLinePatchProgram::OnBackupStatus(const char16_t*, uint32_t, uint32_t, uint32_t)
{
    Progress(kPhaseBackup, "Backing up old version");
}

void CmdLinePatchProgram::OnApplyStatus(const char16_t*, uint32_t, uint32_t, uint32_t)
{
    Progress(kPhaseApply, "Applying new patch");
}

void CmdLinePatchProgram::OnApplyForwardIterationsBegin(uint32_t total)
{
    const std::string text = "Applying " + std::to_string(total) + " forward iterations";
    m_console.Print(text.c_str());
    // The forward phase is entered only when there are iterations, so with zero iterations the
    // next Progress call still starts a new titled line.
    if (total != 0)
        m_phase = kPhaseForward;
}

// startLog is optional. A non-empty RENEWER_RESULT marks a restart by the self-patcher, which only
// reports the earlier self-patch result.
int RunCmdLinePatch(CreateFettleFn create, bool (*startLog)(), const char16_t* commandLine)
{
    const char* restarted = std::getenv("RENEWER_RESULT");
    if (restarted && *restarted) {
        // A restart by the self-patcher: nothing to do. When the self-patch
        // failed, the files it was to replace are not installed, and the run
        // says so instead of succeeding.
        if (startLog)
            (void)startLog(); // without a log the line still reaches stdout
        const HRESULT prior = Fettle::PriorRenewerResult();
        if (FAILED(prior)) {
            std::printf("%s\n", Fettle::PriorRenewerFailure().c_str());
            return 0;
        }
        return 1;
    }
    CmdLinePatchProgram program(create);
    // A null command line is parsed as empty text, so the missing server fails validation.
    if (!program.ParseCommandLine(commandLine ? commandLine : u"", false))
        return 0;
    return program.Run() ? 1 : 0;
}
