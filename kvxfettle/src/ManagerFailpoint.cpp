// Built into the test build of the library only (see kvxfettle/CMakeLists.txt).
#include "ManagerFailpoint.h"

#include <atomic>

namespace kvxfettle {

namespace {
std::atomic<ManagerFailpointHook> g_managerHook{nullptr};
} // namespace

void SetManagerFailpointHook(ManagerFailpointHook hook)
{
    g_managerHook.store(hook);
}

void ManagerFailpointReached(ManagerFailpoint point)
{
    if (ManagerFailpointHook hook = g_managerHook.load())
        hook(point);
}

} // namespace kvxfettle
