// The uninstall program with a crash trigger, for the crash dialog tests
// (never installed): "--test-crash null-read|fpdiv|pure|dbghelp" faults once
// the program's crash handler and log are set up, then the program goes on.
// "--test-no-progress" clears the crash handler's progress flag (0x8);
// "--test-thread-no-start" makes the dialog's own thread never start.
// "--test-call-scopes" records call scopes inside one outer scope, shows the
// start-up warning dialog before the run, and at the end prints every
// finished scope as "scope <outer/inner/...> <seconds>".
// "--test-report-limit <ms>" sets the crash report's time limit.
#include "corelib/Debug.h"
#include "sweepout/CallScope.h"
#include "sweepout/CrashDialog.h"
#include "sweepout/Uninstall.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_trigger;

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
        else if (std::strcmp(argv[i], "--test-report-limit") == 0 && i + 1 < argc)
            Debug::SetReportTimeLimit(static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)));
    }
    if (recordScopes)
        return RunRecordingScopes();
    if (g_trigger == "dbghelp")
        return sweepout::WarnDebugHelpMissing() ? 0 : 1;
    return sweepout::RunSweepout(&Trigger);
}
