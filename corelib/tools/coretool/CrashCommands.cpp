// The crash-handler commands of coretool.
//
// coretool crash <kind> [--clear <hex bits>] [--threads <n>]
//                [--machine-registry <file>] [--user-registry <file>] [other words]
//   installs the crash handler (Debug::Initialize, with the default log in
//   the application-data folder and the given bits cleared as well) and
//   faults. Kinds: null-read, null-write, intdiv, fpdiv (two divisions by
//   zero, each result printed), stack-overflow, throw <message>, pure, abort,
//   oom (the allocator's no-memory path), invalid-parameter, breakpoint,
//   cleaner-fault (a crash cleaner that faults itself), debug-request (the
//   command line's "break" request), break-option (a command line whose
//   option value is "break", through the parser). With --threads the fault happens on that
//   many core threads at once. Words the command does not know stay on the
//   command line, for the report to show. Prints "survived" when the program
//   goes on after the fault.
// coretool debug-init [--clear <hex bits>] [--again <hex bits>] [--shutdown]
//   calls Debug::Initialize (and once more with --again; then Debug::Shutdown
//   with --shutdown) without faulting and prints the flags, which signals are
//   handled, the reserve size and whether the symbol library is loaded.

#include "Commands.h"
#include "corelib/CThread.h"
#include "corelib/CmdLineParser.h"
#include "corelib/CoreAlloc.h"
#include "corelib/CrashCleaner.h"
#include "corelib/Debug.h"
#include "corelib/DebuggerRequest.h"
#include "corelib/SymbolEngine.h"

#include <platform/Registry.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

// The faulting functions are not static, so that the executable's dynamic
// symbols (-rdynamic) name them in a report even without the symbol library.
// The sanitizers' own checks are off in them: the fault itself is the test.
#define CRASH_FUNCTION __attribute__((noinline, noipa, no_sanitize("undefined")))

int* volatile g_crashNullPointer = nullptr;
volatile int g_crashZero = 0;
volatile int g_crashOne = 1;
volatile double g_crashZeroDouble = 0.0;

CRASH_FUNCTION int CrashNullRead()
{
    return *g_crashNullPointer;
}

CRASH_FUNCTION int CrashNullWrite()
{
    *g_crashNullPointer = 1;
    return 0;
}

CRASH_FUNCTION int CrashIntDivide()
{
    return g_crashOne / g_crashZero;
}

CRASH_FUNCTION double CrashFloatDivide()
{
    volatile double one = 1.0;
    return one / g_crashZeroDouble;
}

CRASH_FUNCTION int CrashStackOverflow(int depth)
{
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth < 0)
        return 0;
    return CrashStackOverflow(depth + 1) + frame[0];
}

CRASH_FUNCTION void CrashThrow(const char* message)
{
    throw std::runtime_error(message);
}

struct PureBase {
    PureBase() { CallPure(); }
    virtual ~PureBase() = default;
    __attribute__((noinline, noipa)) void CallPure() { Pure(); }
    virtual void Pure() = 0;
};

struct PureDerived : PureBase {
    void Pure() override { }
};

CRASH_FUNCTION int CrashPure()
{
    PureDerived object;
    return 0;
}

namespace {

class FaultingCleaner : public CrashCleaner {
public:
    void Clean() override
    {
        static const char text[] = "cleaning\n";
        [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, text, sizeof text - 1);
        CrashNullRead();
    }
};

// A command line with one option, for the parser's "break" request.
class BreakOptions : public CmdLineParser {
public:
    void RegisterOptions(CmdLineOptionTable& table) override
    {
        table.Register(kCmdLineWString, 0, "app", "The application directory.", &app);
    }

    CoreWString app;
};

struct CrashOptions {
    std::string kind;
    std::string message;
    uint32_t clear = 0;
    uint32_t again = 0;
    bool twice = false;
    bool shutdown = false;
    uint32_t threads = 0;
};

[[nodiscard]] bool ParseOptions(int argc, char** argv, bool wantKind, CrashOptions& options)
{
    int i = 0;
    if (wantKind) {
        if (argc < 1)
            return false;
        options.kind = argv[i++];
        if (options.kind == "throw") {
            if (argc < 2)
                return false;
            options.message = argv[i++];
        }
    }
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        const bool hasValue = i + 1 < argc;
        if (word == "--clear" && hasValue) {
            options.clear = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
        } else if (word == "--again" && hasValue) {
            options.again = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
            options.twice = true;
        } else if (word == "--shutdown") {
            options.shutdown = true;
        } else if (word == "--threads" && hasValue) {
            options.threads = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (word == "--machine-registry" && hasValue) {
            platform::SetRegistryFilePath(platform::RegistryHive::LocalMachine, argv[++i]);
        } else if (word == "--user-registry" && hasValue) {
            platform::SetRegistryFilePath(platform::RegistryHive::CurrentUser, argv[++i]);
        }
        // Anything else stays on the command line only.
    }
    return true;
}

// Runs one fault; returns what the program prints when it goes on.
std::string Fault(const CrashOptions& options)
{
    const std::string& kind = options.kind;
    char text[64];
    if (kind == "null-read")
        return std::to_string(CrashNullRead());
    if (kind == "null-write")
        return std::to_string(CrashNullWrite());
    if (kind == "intdiv")
        return std::to_string(CrashIntDivide());
    if (kind == "fpdiv") {
        const double first = CrashFloatDivide();
        const double second = CrashFloatDivide();
        std::snprintf(text, sizeof text, "%g %g", first, second);
        return text;
    }
    if (kind == "stack-overflow")
        return std::to_string(CrashStackOverflow(0));
    if (kind == "throw")
        CrashThrow(options.message.c_str());
    if (kind == "pure")
        return std::to_string(CrashPure());
    if (kind == "abort")
        std::abort();
    if (kind == "oom") {
        ReportOutOfMemory(0x7FFFFFFF);
        return "continued";
    }
    if (kind == "invalid-parameter")
        InvalidParameterHandler();
    if (kind == "breakpoint")
        __asm__ volatile("int3");
    if (kind == "cleaner-fault") {
        static FaultingCleaner cleaner;
        return std::to_string(CrashNullRead());
    }
    if (kind == "debug-request")
        return RequestDebugger() ? "requested" : "not requested";
    if (kind == "break-option") {
        const char* const words[] = {"-app", "break"};
        BreakOptions parser;
        return parser.ParseA(2, words, false) ? "parsed" : "not parsed";
    }
    return "unknown kind";
}

class FaultThread : public CThread {
public:
    FaultThread(const CrashOptions& options, std::atomic<uint32_t>& ready, uint32_t count)
        : CThread(0), m_options(options), m_ready(ready), m_count(count)
    {
    }
    uint32_t Run() override
    {
        // All threads fault at once.
        m_ready.fetch_add(1);
        while (m_ready.load() < m_count) { }
        result = Fault(m_options);
        return 0;
    }
    void OnStopRequested() override { }

    std::string result;

private:
    const CrashOptions& m_options;
    std::atomic<uint32_t>& m_ready;
    uint32_t m_count;
};

} // namespace

int RunCrash(int argc, char** argv)
{
    CrashOptions options;
    if (!ParseOptions(argc, argv, true, options)) {
        std::fputs("usage: coretool crash <kind> [--clear <hex bits>] [--threads <n>] [...]\n", stderr);
        return 2;
    }
    Debug::Initialize("coretool", "", Debug::kFlagFullPathLog | options.clear);
    if (options.threads == 0) {
        std::printf("%s\n", Fault(options).c_str());
    } else {
        std::atomic<uint32_t> ready{0};
        std::vector<std::unique_ptr<FaultThread>> threads;
        for (uint32_t i = 0; i < options.threads; ++i)
            threads.push_back(std::make_unique<FaultThread>(options, ready, options.threads));
        for (auto& thread : threads) {
            // The started threads wait for all the others, so there is no
            // going on without one of them.
            if (!thread->Start()) {
                std::fputs("coretool: a fault thread could not be started\n", stderr);
                std::_Exit(3);
            }
        }
        for (auto& thread : threads) {
            // False only for a thread joining itself.
            (void)thread->Join();
            std::printf("%s\n", thread->result.c_str());
        }
    }
    std::printf("survived\n");
    return 0;
}

int RunDebugInit(int argc, char** argv)
{
    CrashOptions options;
    // Without a fault kind every word is optional, so this always succeeds.
    (void)ParseOptions(argc, argv, false, options);
    const bool first = Debug::Initialize("coretool", "", Debug::kFlagFullPathLog | options.clear);
    const bool second = options.twice ? Debug::Initialize("coretool", "", options.again) : true;
    if (options.shutdown)
        Debug::Shutdown();
    std::printf("initialized=%d,%d\nflags=%08x\n", first ? 1 : 0, second ? 1 : 0, Debug::Flags());
    const struct {
        const char* name;
        int signal;
    } signals[] = {{"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"SIGILL", SIGILL}, {"SIGFPE", SIGFPE},
        {"SIGTRAP", SIGTRAP}, {"SIGABRT", SIGABRT}};
    for (const auto& s : signals)
        std::printf("%s=%d\n", s.name, Debug::IsHandlerInstalled(s.signal) ? 1 : 0);
    std::printf("reserve=%zu\nsymbols=%d\n", Debug::EmergencyReserveSize(), IsSymbolLibraryLoaded() ? 1 : 0);
    return 0;
}
