/*
 * Reads the running program's path from procfs and splits off its file name.
 */
#include "ExecutablePath.h"

#include <climits>
#include <unistd.h>

namespace corelib_detail {

std::string ExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // A link filling the whole buffer may be cut short, so it counts as unreadable.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
        return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::string ExecutableFileName()
{
    const std::string path = ExecutablePath();
    const size_t slash = path.rfind('/');
    // No slash gives the whole path, which is empty when unreadable.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace corelib_detail
