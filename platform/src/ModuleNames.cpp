/*
 * Maps a module's design name to its file name, matching case-insensitively in ASCII only.
 */
#include "platform/ModuleNames.h"

#include <cstddef>

namespace platform {

namespace {

struct ModuleName {
    std::string_view design;
    const char* file;
};

// Looked up in order, so the first entry whose design name matches wins.
constexpr ModuleName kModuleNames[] = {
    {kFettleModuleName, "libfettle.so"},
    {kKvxFettleModuleName, "libKVXFettle.so"},
    {kRenewerModuleName, "libRenewer.so"},
    {kRundll32ModuleName, "rundll32"},
    {kLauncherModuleName, "NimraLauncher"},
};

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept
{
    // Differing lengths never match, since only A–Z are folded and folding keeps length.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// Returns a string literal from the table, valid for the whole run, or nullptr for a name not
// listed.
const char* ModuleFileName(std::string_view designName) noexcept
{
    for (const ModuleName& entry : kModuleNames) {
        if (EqualIgnoringAsciiCase(entry.design, designName))
            return entry.file;
    }
    return nullptr;
}

} // namespace platform
