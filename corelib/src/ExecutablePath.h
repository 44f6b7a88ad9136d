#pragma once
// The running program's own file, for the code that names things after it.

#include <string>

namespace corelib_detail {

// The executable's full path (from procfs); empty when it cannot be read.
std::string ExecutablePath();

// The executable's file name without its folder.
std::string ExecutableFileName();

} // namespace corelib_detail
