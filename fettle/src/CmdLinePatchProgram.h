#pragma once
// The command-line patcher: a program object that is its own host of the
// patch client. It creates a client, answers both sink interfaces by
// printing to standard output, and drives the client one step at a time
// (connect, file check and patching, the self-patch set-up, dat check and
// patching), waiting for each asynchronous result by pumping the client on
// the caller's thread (SyncCall). Run by the library's Patch/PatchW exports
// through the rundll32 host.
//
// Options (prefix "-"): the positional patch server "host[:port]" (port read
// C-style, so "0x1F90" is 8080; default 80; a port text that is not wholly a
// number from 1 to 65535 is an invalid address), "app", "temp", "backup",
// "forward", "productcode", "language" (values), "filesonly", "dataonly",
// "noapply", "highres" (switches). A patch server is required; "filesonly"
// and "dataonly" exclude each other.
//
// The client's credential comes from ./launcher.ini [Fettle]
// "CommandLineUserName" and "CommandLinePassword", by default the pair
// kCliUserName/kCliPassword that the patch server takes for anonymous
// patching; it is a setting rather than a word built into the program, and
// it is never logged.
//
// Single-threaded: callbacks arrive inside UseTime, called only by the
// waiter's loop.

#include "fettle/FettleExports.h"
#include "fettle/IFettle.h"
#include "fettle/IFettleAsyncResultSink.h"
#include "fettle/IFettleEventSink.h"

#include "corelib/CmdLineParser.h"
#include "corelib/CoreString.h"

#include <cstdint>
#include <cstdio>

inline constexpr const char16_t* kCliUserName = u"dummy";
inline constexpr const char16_t* kCliPassword = u"guest";

// Prints progress texts on a console of 75 columns: a text that would take
// the line past the last column begins a new line; a text ending in a
// newline flushes and starts the next line at column 0.
class ConsolePrinter {
public:
    static constexpr uint32_t kWidth = 75;
    explicit ConsolePrinter(std::FILE* out = stdout) : m_out(out) { }
    void Print(const char* text);
    void EndLine() noexcept { m_column = 0; }
    uint32_t Column() const noexcept { return m_column; }

private:
    std::FILE* m_out;
    uint32_t m_column = 0;
};

// Waits for one asynchronous client call: Begin, the call, then Wait while a
// result callback has not called Complete, pumping the client every 10 ms
// (CoreSleep: the test clock replaces it).
class SyncCall {
public:
    void Begin() noexcept
    {
        m_pending = true;
        m_result = E_FAIL;
    }
    // The call's own code when it did not go asynchronous, else what the
    // result callback delivered.
    [[nodiscard]] HRESULT Wait(IFettle* client, HRESULT callResult);
    void Complete(HRESULT result) noexcept
    {
        if (m_pending) {
            m_pending = false;
            m_result = result;
        }
    }

private:
    bool m_pending = false;
    HRESULT m_result = E_FAIL;
};

class CmdLinePatchProgram final : public IFettleAsyncResultSink,
                                  public IFettleEventSink,
                                  public CmdLineParser {
public:
    explicit CmdLinePatchProgram(CreateFettleFn create);
    ~CmdLinePatchProgram() override;

    // Runs the whole patch; false (with a printed line) on any failure.
    [[nodiscard]] bool Run();

    // IUnknown, one count for both faces. The object is owned by the export
    // (on its stack); the count only serves the client's references.
    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // Result sink.
    void OnConnectionResult(HRESULT result) override;
    void OnDisconnectionResult() override { }
    void OnCheckProductResult(
        HRESULT result, const char16_t* fileServers, uint32_t files, uint32_t bytes) override;
    void OnPatchProductResult(HRESULT result, uint32_t applied, uint32_t bytes) override;
    void OnCheckDatFilesResult(HRESULT result, const char16_t* fileServers, uint32_t files, uint32_t bytes,
        uint32_t unlock, uint32_t empty) override;
    void OnPatchDatFilesResult(HRESULT result, uint32_t applied, uint32_t bytes) override;

    // Event sink.
    void OnNetworkDisconnected() override;
    void OnDownloadStatus(const char16_t*, uint32_t, uint32_t, uint32_t) override { m_console.Print("."); }
    void OnError(HRESULT, PatchOperation, const char16_t*, const char16_t*, const char16_t*) override { }
    void OnPatchBegin(const char16_t* name, uint32_t number, uint32_t bytes) override;
    void OnPatchEnd(HRESULT result, const char16_t* name, uint32_t number, uint32_t bytes) override;
    void OnFileInUse(HRESULT result, const char16_t* name, const char16_t* fileName) override;
    void OnDownloadComplete(HRESULT result, const char16_t* name, uint32_t number, uint32_t bytes) override;
    void OnDecryptStatus(const char16_t*, uint32_t, uint32_t, uint32_t) override;
    void OnBackupStatus(const char16_t*, uint32_t, uint32_t, uint32_t) override;
    void OnApplyStatus(const char16_t*, uint32_t, uint32_t, uint32_t) override;
    void OnApplyForwardIterationsBegin(uint32_t total) override;
    void OnApplyForwardIterationStatus(uint32_t, uint32_t) override { m_console.Print("."); }
    void OnApplyForwardIterationsDone(HRESULT) override { m_console.Print("\n"); }

    // CmdLineParser.
    void RegisterOptions(CmdLineOptionTable& table) override;
    bool Validate() override;

private:
    enum Phase : uint32_t {
        kPhaseNone = 0,
        kPhaseDecrypt = 2,
        kPhaseBackup = 3,
        kPhaseApply = 4,
        kPhaseForward = 5
    };
    void Announce(const char* text);
    void Progress(Phase phase, const char* title);
    bool FileSteps(bool& selfPatch);
    bool DataSteps();
    bool SetUpSelfPatch(const char* done);

    CreateFettleFn m_create;
    SyncCall m_call;
    uint32_t m_references = 1;
    uint32_t m_files = 0;
    uint32_t m_bytes = 0;
    uint32_t m_unlock = 0;
    uint32_t m_empty = 0;
    CoreWString m_fileServers;
    IFettle* m_client = nullptr;
    bool m_filesOnly = false;
    bool m_dataOnly = false;
    bool m_noApply = false;
    bool m_highRes = false;
    CoreWString m_patchServer;
    CoreWString m_application = CoreWString(u".");
    CoreWString m_temp = CoreWString(u".\\temp");
    CoreWString m_backup = CoreWString(u".\\backup");
    CoreWString m_forward = CoreWString(u".\\forward");
    CoreWString m_language;
    CoreWString m_productCode;
    ConsolePrinter m_console;
    Phase m_phase = kPhaseNone;
};

// The PatchW entry's body. When RENEWER_RESULT is set and not empty (a
// restart by the self-patcher) nothing is patched: 1 at once, or 0 when the
// value is a failure code, which is printed and logged (startLog, when
// given, starts the library's log first). Otherwise 0 when the command line
// does not parse, else whether Run succeeded.
int RunCmdLinePatch(CreateFettleFn create, bool (*startLog)(), const char16_t* commandLine);
