// coretool copy-with-backup <name> <source> <application> <backup>
//     [--kill-at <step>[:<n>]]
// Runs CopyWithBackup and prints its result as 0x%08X. With --kill-at the
// process kills itself (SIGKILL) the n-th time (default 1) the operation
// reaches the step, so a test can look at what a crash there leaves behind.

#include "Commands.h"
#include "corelib/CodePage.h"
#include "corelib/CopyWithBackup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct StepName {
    FileStep step;
    const char* name;
};

constexpr StepName kSteps[] = {
    {FileStep::kStaleBackupRemoved, "stale-backup-removed"},
    {FileStep::kCopyTempWritten, "copy-temp-written"},
    {FileStep::kBackedUp, "backed-up"},
    {FileStep::kInstalled, "installed"},
    {FileStep::kSourceRemoved, "source-removed"},
};

FileStep s_killStep;
unsigned long s_killCountdown = 0;

void KillAtStep(FileStep step)
{
    if (step == s_killStep && --s_killCountdown == 0)
        std::raise(SIGKILL);
}

[[nodiscard]] bool ParseKillPoint(const std::string& text)
{
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    s_killCountdown = 1;
    if (colon != std::string::npos) {
        char* end = nullptr;
        s_killCountdown = std::strtoul(text.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || s_killCountdown == 0)
            return false;
    }
    for (const StepName& entry : kSteps) {
        if (name == entry.name) {
            s_killStep = entry.step;
            return true;
        }
    }
    return false;
}

} // namespace

int RunCopyWithBackup(int argc, char** argv)
{
    const bool withKill = argc == 6 && std::strcmp(argv[4], "--kill-at") == 0;
    if ((argc != 4 && !withKill) || (withKill && !ParseKillPoint(argv[5]))) {
        std::fputs("usage: coretool copy-with-backup <name> <source> <application> <backup> "
                   "[--kill-at <step>[:<n>]]\n",
            stderr);
        return 2;
    }
    if (withKill)
        SetFileStepHook(KillAtStep);
    const HRESULT hr =
        CopyWithBackup(narrowToWideString(argv[0], kCodePageUtf8), narrowToWideString(argv[1], kCodePageUtf8),
            narrowToWideString(argv[2], kCodePageUtf8), narrowToWideString(argv[3], kCodePageUtf8), nullptr);
    std::printf("0x%08X\n", static_cast<unsigned>(hr));
    return SUCCEEDED(hr) ? 0 : 1;
}
