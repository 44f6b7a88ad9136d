// The library's entry points and its one-time start-up.
//
// The library's load and unload hooks are the core copy's own ELF
// constructor and destructor (corelib/src/CoreAlloc.cpp), which pass process
// attach and detach to the allocator; thread exit is the allocator's
// thread_local guard.

#include "CmdLinePatchProgram.h"
#include "Fettle.h"
#include "FettleLog.h"

#include "fettle/FettleExports.h"

#include "corelib/AppDataLog.h"
#include "corelib/CGameClock.h"
#include "corelib/Debug.h"

#include <cfenv>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

namespace {

// std::call_once would export a weak helper symbol; a lock and a flag do not.
std::mutex g_coreLock;
bool g_coreStarted = false; // under g_coreLock
std::mutex g_logLock;
bool g_logStarted = false; // under g_logLock

// Restores the calling thread's floating-point environment when it goes.
class FloatingPointEnvironmentKeeper {
public:
    FloatingPointEnvironmentKeeper() noexcept { fegetenv(&m_saved); }
    ~FloatingPointEnvironmentKeeper() { fesetenv(&m_saved); }
    FloatingPointEnvironmentKeeper(const FloatingPointEnvironmentKeeper&) = delete;
    FloatingPointEnvironmentKeeper& operator=(const FloatingPointEnvironmentKeeper&) = delete;

private:
    fenv_t m_saved;
};

// The crash handler (no product, no mail address, the caller's features
// switched off) and the game clock with its default source.
void SetUpCore(uint32_t crashFeaturesOff)
{
    std::lock_guard lock(g_coreLock);
    if (g_coreStarted)
        return;
    g_coreStarted = true;
    // The crash handler unmasks the divide-by-zero trap on the thread that
    // starts it; that thread is the host's (the launcher's GUI thread), whose
    // arithmetic must not start trapping. The library's own threads keep it.
    FloatingPointEnvironmentKeeper keeper;
    Debug::Initialize(nullptr, nullptr, crashFeaturesOff);
    InitGameClock(nullptr);
}

// GameAppDataDir()/Fettle.log as the default channel's only sink: mode 4
// (appended, one numbered backup), 1 MiB (OpenAppDataLog: run as root with
// the player's environment, made and written as the player). False, to be
// tried again on the next call, when the folder cannot be made or the file
// not opened; a refused folder is named on stdout.
bool StartLog()
{
    std::lock_guard lock(g_logLock);
    if (g_logStarted)
        return true;
    std::string problem;
    CLogSink* file = OpenAppDataLog("Fettle.", problem);
    if (!file) {
        if (!problem.empty())
            std::printf("%s\n", problem.c_str());
        return false;
    }
    LogInit(true); // nothing when the crash handler made the logger already
    LogRemoveChannel(0);
    LogAddSink(0, file);
    file->Release(); // the channel holds it now
    g_logStarted = true;
    return true;
}

// The start-up CreateFettle makes, for the command-line patcher's own log
// lines before it has a client (its client switches no crash feature off).
bool StartForCommandLine()
{
    SetUpCore(0);
    return StartLog();
}

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT CreateFettle(
    void** out, const IID* iid, uint32_t crashFeaturesOff)
{
    SetUpCore(crashFeaturesOff);
    if (!StartLog()) {
        std::fputs("Logger init failed\n", stdout);
        std::fflush(stdout);
        return E_FAIL;
    }
    if (!out || !iid)
        return E_INVALIDARG;
    *out = nullptr;

    Fettle* fettle = nullptr;
    try {
        fettle = new Fettle();
    } catch (const std::bad_alloc&) {
        fettle = nullptr;
    }
    if (!fettle) {
        FettleLog(kFettleLogFailure, "Could not instantiate a Fettle, error 0x%08x",
            static_cast<uint32_t>(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = fettle->QueryInterface(*iid, out);
    if (FAILED(hr)) {
        FettleLog(kFettleLogFailure, "Could not QI to the desired interface, error 0x%08x",
            static_cast<uint32_t>(hr));
        fettle->Release(); // the construction reference: the object goes
        return hr;
    }
    if (!*out)
        FettleLog(kFettleLogFailure, "Could not QI to the desired interface, reason unknown");
    fettle->Release(); // the host's reference is the only one left
    return hr;
}

// The command-line patcher, run through the rundll32 host:
//     rundll32 <folder>/libfettle.so,Patch <patch server> [options]
// 1 on success, 0 on failure (the host's exit status 0 or 1).
extern "C" __attribute__((visibility("default"))) int PatchW(
    void* /*window*/, void* /*instance*/, const char16_t* commandLine, int /*show*/)
{
    return RunCmdLinePatch(&CreateFettle, &StartForCommandLine, commandLine);
}

// The narrow form: the command line is UTF-8.
extern "C" __attribute__((visibility("default"))) int Patch(
    void* window, void* instance, const char* commandLine, int show)
{
    const CoreWString wide = CoreString(commandLine ? commandLine : "").ToWide(kCodePageUtf8);
    return PatchW(window, instance, wide.Data(), show);
}
