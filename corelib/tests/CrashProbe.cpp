// A test library with its own hidden copy of the core library, linked as every
// shared deliverable is. Two of them loaded into `coretool host` are two
// deliverables in one host program: each installs its own crash handler, and
// each may report while the other does.

#include "corelib/CrashReport.h"
#include "corelib/Debug.h"

#include <cstdint>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

ReportCallback g_hostCallback;

} // namespace

// Starts this copy's crash handler with the given report time limit; callback
// (may be null) joins this copy's report callbacks.
PROBE_EXPORT bool CrashProbeInitialize(uint32_t limitMs, ReportCallbackFunction callback)
{
    const bool initialized = Debug::Initialize("crashprobe", "", Debug::kFlagFullPathLog);
    Debug::SetReportTimeLimit(limitMs);
    if (callback) {
        g_hostCallback.function = callback;
        AddReportCallback(&g_hostCallback);
    }
    return initialized;
}

// A floating-point divide by zero raised in this copy: reported, then the
// caller goes on. True when the report let it go on.
PROBE_EXPORT bool CrashProbeRaiseContinued()
{
    return Debug::RaiseException(kExceptionFltDivideByZero) == kFilterContinueExecution;
}
