/*
 * Keeps a registry of modules and starts and stops them as one set under a use count. Only the
 * first CoreModulesStartup runs each registered module's Startup, and it records in bit i whether
 * module i succeeded. Only the CoreModulesShutdown that balances the last startup calls Shutdown
 * on every module, telling each one whether its bit is set in the mask it is given.
 */
#include "corelib/CoreModule.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Registry {
    // Recursive: a module that faults while starting reaches the crash report,
    // which counts itself in on the same thread.
    std::recursive_mutex lock; // guards everything below
    std::vector<CoreModule*> modules;
    uint64_t mask = 0;
    // Users of the started modules minus one: -1 while none.
    int32_t useCount = -1;
};

Registry& TheRegistry()
{
    // Allocated once and never deleted, so the registry outlives the destruction of static
    // objects.
    static Registry* const registry = new Registry;
    return *registry;
}

} // namespace

[[nodiscard]] bool RegisterCoreModule(CoreModule* module)
{
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.lock);
    if (!module || registry.modules.size() >= kMaxCoreModules ||
        std::find(registry.modules.begin(), registry.modules.end(), module) != registry.modules.end())
        return false;
    registry.modules.push_back(module);
    return true;
}

void UnregisterCoreModule(CoreModule* module)
{
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.lock);
    const auto it = std::find(registry.modules.begin(), registry.modules.end(), module);
    if (it != registry.modules.end())
        registry.modules.erase(it);
}

uint64_t CoreModulesStartup()
{
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.lock);
    // Nested callers only get the saved mask: after two startups useCount is 1, the first shutdown
    // brings it to 0, and only the second reaches -1 and shuts the modules down.
    if (++registry.useCount != 0)
        return registry.mask;
    uint64_t mask = 0;
    for (size_t i = 0; i < registry.modules.size(); ++i) {
        if (registry.modules[i]->Startup())
            mask |= uint64_t(1) << i;
    }
    registry.mask = mask;
    return mask;
}

void CoreModulesShutdown(uint64_t mask)
{
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.lock);
    if (--registry.useCount >= 0)
        return;
    for (size_t i = 0; i < registry.modules.size(); ++i)
        registry.modules[i]->Shutdown((mask >> i & 1) != 0);
}
