/*
 * Resolves /proc/self/exe to the running program's folder: "/" for a program in the root, "" when
 * it cannot be resolved.
 */
#include "platform/ProgramFolder.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace platform {

std::string ProgramFolder()
{
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath("/proc/self/exe", nullptr), &std::free);
    if (!resolved)
        return {};
    std::string path(resolved.get());
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace platform
