// Built into the test build of the client's library only (see
// fettle/CMakeLists.txt).
#include "FettleFailpoint.h"

#include <atomic>

namespace {
std::atomic<FettleFailpointHook> g_hook{nullptr};
} // namespace

void SetFettleFailpointHook(FettleFailpointHook hook)
{
    g_hook.store(hook);
}

HRESULT FettleFailpointReached(FettleFailpoint point)
{
    if (FettleFailpointHook hook = g_hook.load())
        return hook(point);
    return S_OK;
}
