#pragma once
// The one table of module names: the design names the libraries and programs
// of the suite by their Windows file names ("KVXFettle.dll", "Renewer.dll",
// "rundll32.exe") or by a base name ("fettle"); this maps each to its file
// name on this platform. Every caller takes file names from here and spells
// none itself. Modules load by absolute path, from the folder of the program
// or of the module that loads them (ModuleFolder.h), never by a search path.

#include <string_view>

namespace platform {

// The design's names, as the callers pass them.
inline constexpr std::string_view kFettleModuleName = "fettle";
inline constexpr std::string_view kKvxFettleModuleName = "KVXFettle.dll";
inline constexpr std::string_view kRenewerModuleName = "Renewer.dll";
inline constexpr std::string_view kRundll32ModuleName = "rundll32.exe";
// The launcher program the self-patcher falls back to.
inline constexpr std::string_view kLauncherModuleName = "CorvaneLauncher.exe";

// The platform file name of a module named by the design ("KVXFettle.dll" ->
// "libKVXFettle.so"). Letter case is ignored, as Windows file names ignore
// it. Null for a name the table does not hold.
const char* ModuleFileName(std::string_view designName) noexcept;

} // namespace platform
