#pragma once
// The folder of the running program's own file, in place of the module file
// name the design reads from the process.

#include <string>

namespace platform {

// The canonical (links resolved) folder of the running executable, without a
// trailing '/'; "/" for a program in the root folder. Empty when the file name
// cannot be read.
std::string ProgramFolder();

} // namespace platform
