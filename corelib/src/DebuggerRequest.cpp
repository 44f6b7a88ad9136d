/*
 * Keeps one process-wide hook. RequestDebugger calls it, and returns true, only when a hook is set
 * and the kDebugBreakSwitch environment variable is switched on.
 */
#include "corelib/DebuggerRequest.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constinit std::atomic<DebuggerRequestHook> g_hook{nullptr};

bool SwitchIsOn() noexcept
{
    const char* value = std::getenv(kDebugBreakSwitch);
    // Unset, empty and "0" all read as off; any other value, such as "1" or "no", reads as on.
    return value && value[0] && std::strcmp(value, "0") != 0;
}

} // namespace

void SetDebuggerRequestHook(DebuggerRequestHook hook) noexcept
{
    g_hook.store(hook, std::memory_order_release);
}

[[nodiscard]] bool RequestDebugger() noexcept
{
    // The acquire load pairs with the release store in SetDebuggerRequestHook.
    const DebuggerRequestHook hook = g_hook.load(std::memory_order_acquire);
    if (!hook || !SwitchIsOn())
        return false;
    hook();
    return true;
}
