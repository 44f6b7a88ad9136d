// Built into the test build of the library only (see kvxfettle/CMakeLists.txt).
#include "LookasideFailpoint.h"

#include <atomic>

namespace kvxfettle {

namespace {
std::atomic<LookasideFailpointHook> g_lookasideHook{nullptr};
} // namespace

void SetLookasideFailpointHook(LookasideFailpointHook hook)
{
    g_lookasideHook.store(hook);
}

void LookasideFailpointReached()
{
    if (LookasideFailpointHook hook = g_lookasideHook.load())
        hook();
}

} // namespace kvxfettle
