/*
 * Gives the folder of the file that holds a given address, found through dladdr and resolved by
 * realpath; "/" for a file in the root, "" on any failure.
 */
#include "platform/ModuleFolder.h"

#include <cstdlib>
#include <dlfcn.h>
#include <memory>

namespace platform {

std::string ModuleFolder(const void* address)
{
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return {};
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr), &std::free);
    if (!resolved)
        return {};
    const std::string path(resolved.get());
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace platform
