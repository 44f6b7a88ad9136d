/*
 * Resolves code addresses to module paths, function names and source lines. LoadSymbolEngine opens
 * libdw from fixed system folders and fills a shared table of its functions under a mutex; each
 * SymbolEngine object then opens its own libdw session over the process's modules and ends it on
 * destruction. FindSymbol asks that session first and falls back to dladdr1, while FindLine needs
 * the session. Without a loaded library or a session, names still come from dladdr1 and lines are
 * not found.
 */
#include "corelib/SymbolEngine.h"

#include "corelib/VersionInfo.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The parts of libdw's interface (libdwfl.h) used here; libdw's headers are
// not needed to build.
struct Dwfl;
struct Dwfl_Module;
struct Dwfl_Line;
struct Elf;

// Laid out like libdw's Dwfl_Callbacks; only findElf and findDebugInfo are set here, the rest stay
// null.
struct DwflCallbacks {
    int (*findElf)(Dwfl_Module*, void**, const char*, uint64_t, char**, Elf**);
    int (*findDebugInfo)(
        Dwfl_Module*, void**, const char*, uint64_t, const char*, const char*, uint32_t, char**);
    int (*sectionAddress)(
        Dwfl_Module*, void**, const char*, uint64_t, const char*, uint32_t, const void*, uint64_t*);
    char** debugInfoPath;
};

// Laid out like a 64-bit ELF symbol table entry, so moduleAddrInfo can fill it.
struct ElfSym64 {
    uint32_t name;
    uint8_t info;
    uint8_t other;
    uint16_t sectionIndex;
    uint64_t value;
    uint64_t size;
};

// The resolved entry points; each stays null until ResolveAll reaches it on a library.
struct DwApi {
    void* library = nullptr;
    CoreString path;
    Dwfl* (*begin)(const DwflCallbacks*) = nullptr;
    void (*end)(Dwfl*) = nullptr;
    void (*reportBegin)(Dwfl*) = nullptr;
    int (*reportEnd)(Dwfl*, int (*)(Dwfl_Module*, void*, const char*, uint64_t, void*), void*) = nullptr;
    int (*linuxProcReport)(Dwfl*, pid_t) = nullptr;
    int (*linuxProcFindElf)(Dwfl_Module*, void**, const char*, uint64_t, char**, Elf**) = nullptr;
    Dwfl_Module* (*addrModule)(Dwfl*, uint64_t) = nullptr;
    const char* (*moduleAddrInfo)(
        Dwfl_Module*, uint64_t, uint64_t*, ElfSym64*, uint32_t*, Elf**, uint64_t*) = nullptr;
    Dwfl_Line* (*moduleGetSrc)(Dwfl_Module*, uint64_t) = nullptr;
    const char* (*lineInfo)(Dwfl_Line*, uint64_t*, int*, int*, uint64_t*, uint64_t*) = nullptr;
    const char* (*version)(Dwfl*) = nullptr;
};

std::mutex g_apiLock; // guards loading and unloading
DwApi g_api;
// Set only together with a fully filled g_api, and cleared before the library is closed.
constinit bool g_loaded = false;

// The system's library folders, searched in this order. Never the current
// folder, PATH, LD_LIBRARY_PATH or a folder named by a setting.
constexpr const char* kLibraryFolders[] = {
    "/usr/lib/x86_64-linux-gnu",
    "/lib/x86_64-linux-gnu",
    "/usr/lib64",
    "/lib64",
    "/usr/lib",
    "/lib",
};
constexpr const char* kLibraryName = "libdw.so.1";

bool RootOwnedAndClosed(const char* path)
{
    struct stat st;
    // Mode bits 022 are the group and other write bits: the path must be owned by uid 0 and
    // writable by neither.
    return stat(path, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Only what root alone can change: the file and its folder.
bool IsTrustedLibrary(const char* folder, const char* file)
{
    struct stat st;
    // The folder is checked as well as the file, since whoever can write the folder can replace
    // the file; S_ISREG turns away directories and devices.
    return RootOwnedAndClosed(folder) && stat(file, &st) == 0 && S_ISREG(st.st_mode) &&
        RootOwnedAndClosed(file);
}

template <typename T> [[nodiscard]] bool Resolve(void* library, const char* name, T& function)
{
    // A name the library does not export leaves the pointer null.
    function = reinterpret_cast<T>(dlsym(library, name));
    return function != nullptr;
}

[[nodiscard]] bool ResolveAll(DwApi& api)
{
    void* l = api.library;
    // Stops at the first missing name, leaving later entries unresolved; the caller then drops the
    // library.
    return Resolve(l, "dwfl_begin", api.begin) && Resolve(l, "dwfl_end", api.end) &&
        Resolve(l, "dwfl_report_begin", api.reportBegin) && Resolve(l, "dwfl_report_end", api.reportEnd) &&
        Resolve(l, "dwfl_linux_proc_report", api.linuxProcReport) &&
        Resolve(l, "dwfl_linux_proc_find_elf", api.linuxProcFindElf) &&
        Resolve(l, "dwfl_addrmodule", api.addrModule) &&
        Resolve(l, "dwfl_module_addrinfo", api.moduleAddrInfo) &&
        Resolve(l, "dwfl_module_getsrc", api.moduleGetSrc) && Resolve(l, "dwfl_lineinfo", api.lineInfo) &&
        Resolve(l, "dwfl_version", api.version);
}

// "major.minor" at least the minimum.
bool VersionIsEnough(const char* text)
{
    if (!text)
        return false;
    char* end = nullptr;
    const unsigned long major = std::strtoul(text, &end, 10);
    // "0.189" gives major 0 and minor 189; "1" with no dot gives minor 0; text that starts with no
    // digits gives 0.0.
    const unsigned long minor = end && *end == '.' ? std::strtoul(end + 1, nullptr, 10) : 0;
    return major > kSymbolEngineMinMajor ||
        (major == kSymbolEngineMinMajor && minor >= kSymbolEngineMinMinor);
}

// Separate debug files are never looked for (nor fetched): the modules'
// own line tables and symbol tables are used.
int NoSeparateDebugInfo(
    Dwfl_Module*, void**, const char*, uint64_t, const char*, const char*, uint32_t, char**)
{
    // Returning -1 tells libdw that no separate debug file was found.
    return -1;
}

CoreString Demangle(const char* name)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // Plain C names make __cxa_demangle fail, so they are returned as given; the demangled buffer
    // comes from malloc and is freed once copied.
    if (status != 0 || !demangled)
        return CoreString(name);
    CoreString result(demangled);
    std::free(demangled);
    return result;
}

} // namespace

[[nodiscard]] bool LoadSymbolEngine()
{
    std::lock_guard lock(g_apiLock);
    // Loading happens once; a later call returns success without touching the table.
    if (g_loaded)
        return true;
    for (const char* folder : kLibraryFolders) {
        const CoreString path = CoreString::Format("%s/%s", folder, kLibraryName);
        // A folder whose library is missing or fails the ownership checks is passed over for the
        // next one in order.
        if (!IsTrustedLibrary(folder, path.Data()))
            continue;
        DwApi api;
        // RTLD_NOW binds all of the library's own references at once, so a broken library fails
        // here rather than during a report; RTLD_LOCAL keeps its symbols from the rest of the
        // process.
        api.library = dlopen(path.Data(), RTLD_NOW | RTLD_LOCAL);
        if (!api.library)
            continue;
        api.path = path;
        // The version is asked of libdw with no session; a library that is too old or lacks any
        // function is closed and the search goes on.
        if (ResolveAll(api) && VersionIsEnough(api.version(nullptr))) {
            g_api = api;
            g_loaded = true;
            return true;
        }
        dlclose(api.library);
    }
    return false;
}

void UnloadSymbolEngine()
{
    std::lock_guard lock(g_apiLock);
    if (!g_loaded)
        return;
    void* library = g_api.library;
    // The table is cleared before dlclose, so no pointer into the unmapped library is left behind.
    g_api = DwApi();
    g_loaded = false;
    dlclose(library);
}

bool IsSymbolLibraryLoaded()
{
    std::lock_guard lock(g_apiLock);
    return g_loaded;
}

CoreString SymbolLibraryPath()
{
    std::lock_guard lock(g_apiLock);
    return g_loaded ? g_api.path : CoreString();
}

bool ModuleVersionAtLeast(
    ModuleHandle module, uint16_t major, uint16_t minor, uint16_t build, uint16_t revision)
{
    VersionInfo info(module);
    if (!info.HasVersionBlock() || info.GetFileVersion() == ~uint64_t(0))
        return false;
    const uint64_t wanted = uint64_t(major) << 48 | uint64_t(minor) << 32 | uint64_t(build) << 16 | revision;
    return info.GetFileVersion() >= wanted;
}

// The callbacks live in the same heap object as the session handle, so their address stays fixed
// while the Dwfl uses them.
struct SymbolEngine::Session {
    DwflCallbacks callbacks{};
    Dwfl* dwfl = nullptr;
};

SymbolEngine::SymbolEngine()
{
    // Reports are serialised, so the library is not unloaded under a session;
    // the lock only makes the copy of the table consistent.
    std::lock_guard lock(g_apiLock);
    if (!g_loaded)
        return;
    // A failed allocation, session start or report leaves m_session null; the object is still
    // usable and the lookups fall back or fail.
    auto* session = new (std::nothrow) Session;
    if (!session)
        return;
    session->callbacks.findElf = g_api.linuxProcFindElf;
    session->callbacks.findDebugInfo = &NoSeparateDebugInfo;
    session->dwfl = g_api.begin(&session->callbacks);
    if (!session->dwfl) {
        delete session;
        return;
    }
    g_api.reportBegin(session->dwfl);
    // Reports every module mapped into this process; its result is checked only after reportEnd,
    // so the report is always closed.
    const int reported = g_api.linuxProcReport(session->dwfl, getpid());
    if (g_api.reportEnd(session->dwfl, nullptr, nullptr) != 0 || reported != 0) {
        g_api.end(session->dwfl);
        delete session;
        return;
    }
    m_session = session;
}

SymbolEngine::~SymbolEngine()
{
    if (!m_session)
        return;
    g_api.end(m_session->dwfl);
    delete m_session;
}

bool SymbolEngine::FindModule(uintptr_t pc, CoreString& path)
{
    // The module comes from the loader's view of the address, not from the libdw session, so it
    // works without libdw.
    const ModuleHandle module = GetModuleOfAddress(reinterpret_cast<const void*>(pc));
    if (!module)
        return false;
    path = GetModuleFileNameA(module);
    return !path.IsEmpty();
}

bool SymbolEngine::FindSymbol(uintptr_t pc, CoreString& name, uint64_t& displacement)
{
    if (m_session) {
        if (Dwfl_Module* module = g_api.addrModule(m_session->dwfl, pc)) {
            uint64_t offset = 0;
            ElfSym64 symbol{};
            const char* found = g_api.moduleAddrInfo(module, pc, &offset, &symbol, nullptr, nullptr, nullptr);
            // An empty name counts as not found, and the dladdr1 fallback is tried.
            if (found && *found) {
                name = Demangle(found);
                displacement = offset;
                return true;
            }
        }
    }
    Dl_info info{};
    void* entry = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(pc), &info, &entry, RTLD_DL_SYMENT) || !info.dli_sname ||
        !info.dli_saddr)
        return false;
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    const uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    // dladdr gives the nearest exported symbol below pc; past its end pc lies
    // in some function it does not know.
    if (pc < start || (symbol && symbol->st_size != 0 && pc >= start + symbol->st_size))
        return false;
    name = Demangle(info.dli_sname);
    displacement = pc - start;
    return true;
}

bool SymbolEngine::FindLine(
    uintptr_t pc, uintptr_t functionStart, CoreString& file, uint32_t& line, uint64_t& displacement)
{
    if (!m_session)
        return false;
    Dwfl_Module* module = g_api.addrModule(m_session->dwfl, pc);
    if (!module)
        return false;
    // Looked up at pc, then at each of the 99 addresses below it.
    for (uintptr_t back = 0; back < 100 && back <= pc; ++back) {
        // back <= pc keeps pc - back from wrapping below 0.
        Dwfl_Line* found = g_api.moduleGetSrc(module, pc - back);
        if (!found)
            continue;
        uint64_t lineAddress = 0;
        int lineNumber = 0;
        const char* source = g_api.lineInfo(found, &lineAddress, &lineNumber, nullptr, nullptr, nullptr);
        // A line entry before functionStart belongs to other code and is skipped, as is one with
        // no file or no positive line number.
        if (!source || lineNumber <= 0 || lineAddress < functionStart)
            continue;
        file = CoreString(source);
        line = static_cast<uint32_t>(lineNumber);
        // For pc 0x2010 and a line entry at 0x2008, the displacement is 8.
        displacement = pc >= lineAddress ? pc - lineAddress : back;
        return true;
    }
    return false;
}
