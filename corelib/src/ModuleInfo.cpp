/*
 * Maps code addresses to loaded ELF images, reads an ELF note from a module, and lists the names
 * of loaded modules. A ModuleHandle here is the image's load base as dladdr reports it in
 * dli_fbase. ReadModuleNote passes a NoteSearch through dl_iterate_phdr: SearchModule picks the
 * image whose PT_LOAD segments hold the handle, then FindNote scans each of its PT_NOTE segments
 * for the wanted owner and type, copying the descriptor out.
 */
#include "corelib/ModuleInfo.h"

#include "corelib/PathFunctions.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace {

uintptr_t PageStart(uintptr_t address) noexcept
{
    // Read once; the mask relies on the page size being a power of two.
    static const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return address & ~(pageSize - 1);
}

bool ImageHolds(const dl_phdr_info* info, uintptr_t address) noexcept
{
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        // The segment start is rounded down to its page because the handle is the page-aligned
        // start of the mapping, which can lie before the first segment's address.
        if (address >= PageStart(start) && address < start + ph.p_memsz)
            return true;
    }
    return false;
}

size_t AlignUp(size_t n, size_t alignment) noexcept
{
    // alignment must be a power of two: AlignUp(5, 4) is 8, AlignUp(8, 4) stays 8.
    return (n + alignment - 1) & ~(alignment - 1);
}

struct NoteSearch {
    uintptr_t module;
    std::string_view owner;
    uint32_t type;
    CBuffer* descriptor;
    bool moduleFound;
    bool noteFound;
};

// Walks the notes of one PT_NOTE segment; every size is checked against the
// segment before it is used.
[[nodiscard]] bool FindNote(const uint8_t* notes, size_t size, size_t alignment, NoteSearch& search)
{
    size_t at = 0;
    // at never exceeds size, so the subtraction cannot wrap.
    while (size - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + at, sizeof header);
        at += sizeof header;
        const size_t nameSize = AlignUp(header.n_namesz, alignment);
        // A padded size smaller than the raw one means AlignUp overflowed.
        if (nameSize < header.n_namesz || nameSize > size - at)
            return false;
        const uint8_t* name = notes + at;
        at += nameSize;
        const size_t descSize = AlignUp(header.n_descsz, alignment);
        if (descSize < header.n_descsz || descSize > size - at)
            return false;
        const uint8_t* desc = notes + at;
        at += descSize;
        // n_namesz counts the terminating zero, so owner "GNU" matches only a name of size 4
        // ending in 0.
        const bool ownerMatches = header.n_namesz == search.owner.size() + 1 &&
            std::memcmp(name, search.owner.data(), search.owner.size()) == 0 &&
            name[search.owner.size()] == 0;
        if (ownerMatches && header.n_type == search.type) {
            *search.descriptor = CBuffer(desc, header.n_descsz);
            // An empty copy of a nonempty descriptor means the buffer could not be allocated,
            // reported as not found.
            return header.n_descsz == 0 || !search.descriptor->IsEmpty();
        }
    }
    return false;
}

int SearchModule(dl_phdr_info* info, size_t, void* data)
{
    auto& search = *static_cast<NoteSearch*>(data);
    if (!ImageHolds(info, search.module))
        return 0;
    search.moduleFound = true;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !search.noteFound; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE)
            continue;
        // 8-byte alignment only when the segment declares it; anything else is read as 4.
        const size_t alignment = ph.p_align == 8 ? 8 : 4;
        const auto* notes = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
        search.noteFound = FindNote(notes, ph.p_memsz, alignment, search);
    }
    // Returning 1 ends the walk at the holding image, whether or not a note was found.
    return 1;
}

} // namespace

ModuleHandle GetModuleOfAddress(const void* address) noexcept
{
    Dl_info info;
    if (!address || dladdr(address, &info) == 0)
        return nullptr;
    return info.dli_fbase;
}

// Kept out of line so the return address is in this function's caller, not in the caller's caller.
__attribute__((noinline)) ModuleHandle GetCallerModule() noexcept
{
    return GetModuleOfAddress(__builtin_return_address(0));
}

ModuleHandle GetExecutableModule() noexcept
{
    // The program headers of the executable lie inside its first mapping.
    return GetModuleOfAddress(reinterpret_cast<const void*>(getauxval(AT_PHDR)));
}

CoreString GetModuleFileNameA(ModuleHandle module)
{
    // A null handle or the executable's own takes its path from GetModulePathA, not from dladdr.
    if (!module || module == GetExecutableModule())
        return GetModulePathA();
    Dl_info info;
    // A handle that is not exactly an image's load base gives an empty name.
    if (dladdr(module, &info) == 0 || info.dli_fbase != module || !info.dli_fname)
        return CoreString();
    return CoreString(info.dli_fname);
}

[[nodiscard]] bool ReadModuleNote(
    ModuleHandle module, std::string_view owner, uint32_t type, CBuffer& descriptor)
{
    if (!module)
        module = GetExecutableModule();
    // Cleared first so a failed search leaves the descriptor empty.
    descriptor = CBuffer();
    NoteSearch search{reinterpret_cast<uintptr_t>(module), owner, type, &descriptor, false, false};
    dl_iterate_phdr(SearchModule, &search);
    return search.noteFound;
}

namespace {

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void AppendModuleNames(std::vector<std::string>& names, const std::string& path)
{
    // Adds the name as loaded and, when resolving links gives a different file name, that one too:
    // a link libx.so.1 to libx.so.1.2 yields both.
    const std::string base = BaseName(path);
    if (base.empty())
        return;
    names.push_back(base);
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return;
    const std::string real = BaseName(resolved);
    if (!real.empty() && real != base)
        names.push_back(real);
}

int CollectModuleName(dl_phdr_info* info, size_t, void* data)
{
    // The executable's entry (and on some systems the vDSO's) has an empty
    // name; the executable is added from procfs before the walk.
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
        AppendModuleNames(*static_cast<std::vector<std::string>*>(data), info->dlpi_name);
    return 0;
}

} // namespace

std::vector<std::string> LoadedModuleBaseNames()
{
    std::vector<std::string> names;
    char program[PATH_MAX];
    // The executable comes first in the list.
    if (realpath("/proc/self/exe", program) != nullptr && !BaseName(program).empty())
        names.push_back(BaseName(program));
    // CollectModuleName returns 0, so every loaded image is visited.
    dl_iterate_phdr(CollectModuleName, &names);
    return names;
}
