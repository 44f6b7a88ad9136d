#pragma once
// The folder of a loaded module (the program or a shared library), in place
// of the module file name the design reads from a module handle: libraries
// load their companions (the dat-file library, the self-patcher) from their
// own folder.

#include <string>

namespace platform {

// The canonical (links resolved) folder of the module whose code or data
// holds address, without a trailing '/'; "/" for a module in the root
// folder. Empty when no module holds the address or its file cannot be
// resolved.
std::string ModuleFolder(const void* address);

} // namespace platform
