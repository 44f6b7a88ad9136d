// The uninstall program with a crash trigger, for the crash dialog tests
// (never installed): "--test-crash null-read|fpdiv|pure|dbghelp" faults once
// the program's crash handler and log are set up, then the program goes on.
// "--test-no-progress" clears the crash handler's progress flag (0x8);
// "--test-thread-no-start" makes the dialog's own thread never start.
// "--test-call-scopes" records call scopes inside one outer scope, shows the
// start-up warning dialog before the run, and at the end prints every
// finished scope as "scope <outer/inner/...> <seconds>".
// "--test-report-limit <ms>" sets the crash report's time limit.
// "--test-every-descriptor" uses up every descriptor the process may open
// right before the fault. "--test-close-range" does what a host that makes
// itself a daemon does right before the fault: closes every descriptor above
// 2 and opens files of its own ("host-<n>" in the working folder, each
// holding one line), which get the numbers the program's logs had, and then
// logs a line of its own ("a line after the host's files").
#include "corelib/CLog.h"
#include "corelib/Debug.h"
#include "sweepout/CallScope.h"
#include "sweepout/CrashDialog.h"
#include "sweepout/Uninstall.h"
#include "testsupport/Descriptors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

std::string g_trigger;
bool g_everyDescriptor = false;
bool g_closeRange = false;

void BecomeADaemonsHost()
{
    syscall(SYS_close_range, 3u, ~0u, 0u);
    for (int n = 0; n < 16; ++n) {
        const std::string name = "host-" + std::to_string(n);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string line = "the host's own line " + std::to_string(n) + "\n";
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::printf("host file %d not made\n", n);
        // Kept open: the numbers stay the host's.
    }
    LogPrintf(3, LogChannelId("General"), "a line after the host's files");
}

// The sanitizer build must let the read fault, not report it.
__attribute__((noinline, no_sanitize("undefined"))) int FaultingReadOfNull()
{
    volatile int* volatile nowhere = nullptr;
    return *nowhere;
}

__attribute__((noinline, no_sanitize("undefined"))) double FaultingDivideByZero()
{
    volatile double zero = 0.0;
    return 1.0 / zero;
}

struct PureBase {
    PureBase() { CallFromBase(); }
    virtual ~PureBase() = default;
    virtual void Pure() = 0;
    // Reached from the constructor, when the object is still a PureBase.
    __attribute__((noinline)) void CallFromBase() { Pure(); }
};

struct PureDerived : PureBase {
    void Pure() override { }
};

void Trigger()
{
    if (g_closeRange)
        BecomeADaemonsHost();
    if (g_everyDescriptor)
        testsupport::UseUpDescriptors();
    if (g_trigger == "null-read") {
        std::printf("read %d\n", FaultingReadOfNull());
    } else if (g_trigger == "fpdiv") {
        std::printf("divided %f\n", FaultingDivideByZero());
    } else if (g_trigger == "pure") {
        PureDerived derived;
        derived.Pure();
    }
    std::fflush(stdout);
}

void PrintScopes(const std::vector<FinishedCallScope>& scopes, const std::string& parent)
{
    for (const FinishedCallScope& scope : scopes) {
        const std::string path = parent.empty() ? scope.name : parent + "/" + scope.name;
        std::printf("scope %s %.6f\n", path.c_str(), static_cast<double>(scope.seconds));
        PrintScopes(scope.children, path);
    }
}

int RunRecordingScopes()
{
    SetCallScopesEnabled(true);
    const uint32_t outer = PushCallScope("sweepout_crashtest");
    (void)sweepout::WarnDebugHelpMissing(); // only its dialog is wanted here
    const int status = sweepout::RunSweepout(&Trigger);
    const std::vector<OpenCallScope> open = OpenCallScopes();
    if (open.size() == 1 && open[0].id == outer)
        PrintScopes(open[0].children, "");
    else
        std::printf("scopes left open: %zu\n", open.size());
    std::fflush(stdout);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    bool recordScopes = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--test-crash") == 0 && i + 1 < argc)
            g_trigger = argv[i + 1];
        else if (std::strcmp(argv[i], "--test-no-progress") == 0)
            Debug::ClearFlagBits(Debug::kFlagBigReserve);
        else if (std::strcmp(argv[i], "--test-thread-no-start") == 0)
            sweepout::SetDialogThreadRunner([](void (*)(void*), void*, uint32_t) { return false; });
        else if (std::strcmp(argv[i], "--test-call-scopes") == 0)
            recordScopes = true;
        else if (std::strcmp(argv[i], "--test-every-descriptor") == 0)
            g_everyDescriptor = true;
        else if (std::strcmp(argv[i], "--test-close-range") == 0)
            g_closeRange = true;
        else if (std::strcmp(argv[i], "--test-report-limit") == 0 && i + 1 < argc)
            Debug::SetReportTimeLimit(static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)));
    }
    if (recordScopes)
        return RunRecordingScopes();
    if (g_trigger == "dbghelp")
        return sweepout::WarnDebugHelpMissing() ? 0 : 1;
    return sweepout::RunSweepout(&Trigger);
}
