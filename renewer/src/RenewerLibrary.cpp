// The library's entry points and its process attach.
#include "Renewer.h"

#include "corelib/CodePage.h"
#include "platform/Folders.h"

#include <string>

namespace {

// Process attach: the log path and the start banner. The folder is the one
// the launcher's own log lives in; it is never created here.
__attribute__((constructor)) void RenewerAttach()
{
    const std::string folder = platform::GameAppDataDir();
    RenewerSetLogPath((folder.empty() ? std::string(".") : folder) + "/Renewer.log");
    RenewerLogBanner(kStartBanner);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int RenewerW(
    void* /*window*/, void* /*instance*/, const char16_t* commandLine, int /*show*/)
{
    return RunRenewer(commandLine);
}

extern "C" __attribute__((visibility("default"))) int Renewer(
    void* window, void* instance, const char* commandLine, int show)
{
    if (!commandLine)
        return RenewerW(window, instance, nullptr, show);
    // Code page 0 is UTF-8 here; text that does not convert becomes empty.
    const CoreWString wide = narrowToWideString(commandLine, 0);
    return RenewerW(window, instance, wide.Data(), show);
}
