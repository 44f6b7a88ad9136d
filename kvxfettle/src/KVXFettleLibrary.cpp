// The dat-file library's entry points and its one-time start-up.
//
// The first call of an export sets the core copy up once per process (not
// the load hook: the core copy's own static objects are constructed after
// this file's constructors run): the crash handler
// with the 0x200 features switched off (so no fault handler of this library:
// the host owns crash handling), the game clock, and the log
// GameAppDataDir()/KVXFettle.log. Failures are silent; the library then
// runs without its log.

#include "kvxfettle/DatFileFettleExport.h"
#include "kvxfettle/DatManagers.h"

#include "corelib/AppDataLog.h"
#include "corelib/CGameClock.h"
#include "corelib/CLog.h"
#include "corelib/Debug.h"
#include "corelib/TimeSource.h"

#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t kLibraryChannel = 74389907;
constexpr uint32_t kCommitChannel = 84673731;
constexpr uint32_t kLogLevelInfo = 3;

// Record times follow the library's time source: the wall time at load
// plus the source's time since, so a test's source moves them too.
uint64_t g_loadSeconds = 0;
uint64_t g_loadNanoseconds = 0;

uint32_t LibraryRecordTime()
{
    const uint64_t elapsed = CoreMonotonicNanoseconds() - g_loadNanoseconds;
    return static_cast<uint32_t>(g_loadSeconds + elapsed / 1000000000u);
}

void StartLog()
{
    std::string problem;
    CLogSink* file = OpenAppDataLog("KVXFettle.", problem);
    if (!file)
        return;
    LogInit(true);
    LogRemoveChannel(0);
    LogAddSink(0, file);
    LogAddSink(kLibraryChannel, file);
    // False when the channel has no record, whose messages then go to channel 0 anyway.
    (void)LogEnableChannel(kCommitChannel);
    file->Release();
}

std::mutex g_setUpLock;
bool g_setUp = false; // under g_setUpLock

void SetUpLibrary()
{
    std::lock_guard lock(g_setUpLock);
    if (g_setUp)
        return;
    g_setUp = true;
    Debug::Initialize(nullptr, nullptr, 0x200);
    InitGameClock(nullptr);
    g_loadSeconds = static_cast<uint64_t>(std::time(nullptr));
    g_loadNanoseconds = CoreMonotonicNanoseconds();
    kvxfettle::SetManagerRecordClock(LibraryRecordTime);
    StartLog();
}

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT CreateDatFileFettleByGUID(
    uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, void** out)
{
    SetUpLibrary();
    LogPrintf(kLogLevelInfo, 0, "creating datfile patch client");
    return kvxfettle::CreateDatManager(kvxfettle::FromIdWords(w0, w1, w2, w3), out);
}

extern "C" __attribute__((visibility("default"))) HRESULT CreateForwardPatchingManager(void** out)
{
    const auto w = kvxfettle::ToIdWords(kvxfettle::IID_ForwardPatchingManager1);
    return CreateDatFileFettleByGUID(w[0], w[1], w[2], w[3], out);
}

extern "C" __attribute__((visibility("default"))) HRESULT CreatePatchtimeManager(void** out)
{
    const auto w = kvxfettle::ToIdWords(kvxfettle::IID_PatchtimeManager1);
    return CreateDatFileFettleByGUID(w[0], w[1], w[2], w[3], out);
}
