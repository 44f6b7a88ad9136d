#pragma once
// Core modules: parts of a deliverable that must be running while a crash is
// reported or a debugger is attached (a log relay, a network heartbeat...).
// A deliverable registers them; the crash report starts them before it runs
// and stops them again when the program continues. Starts and stops are
// counted: only the first CoreModulesStartup starts the modules and only the
// matching last CoreModulesShutdown stops them.

#include <cstdint>

class CoreModule {
public:
    virtual ~CoreModule() = default;
    // Starts the module; true on success.
    [[nodiscard]] virtual bool Startup() = 0;
    // Stops it; started says whether its Startup succeeded.
    virtual void Shutdown(bool started) = 0;
};

// At most this many modules (one bit each in the success mask).
inline constexpr uint32_t kMaxCoreModules = 64;

// Appends a module to the registry (registry order is start order); false
// when the registry is full or the module is already in it.
[[nodiscard]] bool RegisterCoreModule(CoreModule* module);
// Removes a module from the registry.
void UnregisterCoreModule(CoreModule* module);

// Counts a user in. The first user starts every registered module and keeps
// the mask of those that succeeded (bit i for module i); every user gets the
// kept mask.
uint64_t CoreModulesStartup();
// Counts a user out. The last user stops every registered module, telling
// module i whether bit i of mask is set.
void CoreModulesShutdown(uint64_t mask);
