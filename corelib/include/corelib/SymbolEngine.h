#pragma once
// Names for the addresses of a stack trace: module, function and source line.
//
// The baseline is always there: the dynamic linker's symbol tables (dladdr,
// so an executable needs -rdynamic for its own functions) and the C++
// demangler. When the system has elfutils' libdw (Debian's libdw1), it is
// loaded at run time and reads the full symbol tables and the line tables of
// every module (which needs -g and unstripped files). The library is loaded
// only from the system's own library folders, and only when root owns it and
// no one else can change it: a crashing program may run as root, and a
// library found anywhere else could be anyone's code. No separate debug
// files are searched, so nothing is fetched from the network.
//
// LoadSymbolEngine belongs to start-up (the crash handler's installation),
// never to the fault path: loading a library inside a fault can deadlock.
// A SymbolEngine object is one trace's session: it reads the process's
// module list when made and lets it go when destroyed.

#include "corelib/CoreString.h"
#include "corelib/ModuleInfo.h"

#include <cstdint>

// The oldest libdw accepted.
inline constexpr uint32_t kSymbolEngineMinMajor = 0;
inline constexpr uint32_t kSymbolEngineMinMinor = 170;

// Loads libdw when it is present and new enough; true when it is loaded. The
// baseline works either way.
[[nodiscard]] bool LoadSymbolEngine();
// Forgets libdw's functions and unloads it.
void UnloadSymbolEngine();
// Whether libdw is loaded, and its path ("" when not).
bool IsSymbolLibraryLoaded();
CoreString SymbolLibraryPath();

// Whether a module's version (VersionInfo.h) is at least major.minor.build.revision;
// false without version data.
bool ModuleVersionAtLeast(
    ModuleHandle module, uint16_t major, uint16_t minor, uint16_t build, uint16_t revision);

class SymbolEngine {
public:
    SymbolEngine();
    ~SymbolEngine();
    SymbolEngine(const SymbolEngine&) = delete;
    SymbolEngine& operator=(const SymbolEngine&) = delete;

    // The file of the module that holds pc; false when none does.
    [[nodiscard]] bool FindModule(uintptr_t pc, CoreString& path);
    // The demangled name of the function that holds pc and pc's distance
    // from its start.
    [[nodiscard]] bool FindSymbol(uintptr_t pc, CoreString& name, uint64_t& displacement);
    // The source line that holds pc and pc's distance from the line's first
    // instruction (needs libdw and line tables). Lines that start below
    // functionStart (the start of pc's function) belong to other code and
    // are not taken.
    [[nodiscard]] bool FindLine(
        uintptr_t pc, uintptr_t functionStart, CoreString& file, uint32_t& line, uint64_t& displacement);

private:
    struct Session;
    Session* m_session = nullptr; // libdw's view of the process; nullptr without libdw
};
