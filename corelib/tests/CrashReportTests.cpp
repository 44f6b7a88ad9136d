// The crash report and the handler's parts in this process, without fault
// signals: reports of records built by the test or raised from code, the
// callback chain, sections, stack-frame lines, the command-line redaction,
// the debugger command check, and the semaphore, cleaner, module and thread
// helpers. (The handler itself is tested in real processes:
// CrashProcessTests.cpp.)

#include "ScopedEnv.h"
#include "TestFolders.h"
#include "corelib/AttachDebugger.h"
#include "corelib/CLog.h"
#include "corelib/CLogSink.h"
#include "corelib/CoreModule.h"
#include "corelib/CrashCleaner.h"
#include "corelib/CrashReport.h"
#include "corelib/Debug.h"
#include "corelib/ReportSemaphore.h"
#include "corelib/RunThreadAndWait.h"
#include "corelib/StackReportSection.h"
#include "corelib/StackTrace.h"
#include "corelib/SymbolEngine.h"

#include <platform/Registry.h>

#include "testsupport/PrivateShm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// This program loads the symbol library (whose thread-local data glibc then
// allocates with malloc) in its own process. AddressSanitizer's bookkeeping of
// such blocks takes one whose address lies 16 bytes past a page boundary for
// a block of an old glibc with a header in front, reads a size and a start
// from the bytes before it, and its leak check at exit then reads from that
// made-up range and dies ("Tracer caught signal 11"), depending only on where
// the heap happens to put the block. The block holds no pointers: it is left
// out of that bookkeeping here. Options in ASAN_OPTIONS still apply on top.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
#endif

namespace {

using corelib_test::TempFolder;
using corelib_test::WriteFileText;
using testsupport::AsUser;
using testsupport::InPrivateShm;
using testsupport::JudgePrivateRun;
using testsupport::StatusAsUser;
using testsupport::WaitWithin;

// Collects the lines of the report channel.
class ReportSink : public CLogSink {
public:
    uint32_t Write(uint32_t, uint32_t, const char* text) override
    {
        std::lock_guard lock(m_lock);
        m_lines.emplace_back(text);
        return kWritten;
    }
    void Flush() override { }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(m_lock);
        return m_lines;
    }
    void Clear()
    {
        std::lock_guard lock(m_lock);
        m_lines.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// What a report callback saw.
struct Seen {
    std::string caption;
    std::string title;
    std::string report;
    uint32_t flags = 0;
    uint32_t action = 0;
    uint32_t reportCalls = 0;
};

// Every test here runs with the report channel recorded, the machine
// registry in a temporary file, reports to the log on and the stack
// section off (the defaults), and a callback that records the report and
// answers with `answer`.
class CrashReportTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LogInit(true);
        s_sink = new ReportSink;
        LogAddSink(LogChannelId(kReportChannelName), s_sink);
        // Optional: without it the reports name functions through the dynamic symbols.
        (void)LoadSymbolEngine();
    }

    void SetUp() override
    {
        s_sink->Clear();
        platform::SetRegistryFilePath(platform::RegistryHive::LocalMachine, m_temp / "machine.ini");
        Debug::SetFlagBits(Debug::kFlagLogReports | Debug::kFlagNoStackSection);
        s_test = this;
        m_callback.function = &Record;
        AddReportCallback(&m_callback);
    }
    void TearDown() override
    {
        RemoveReportCallback(&m_callback);
        SetCrashDisplayRoutine(nullptr);
        platform::SetRegistryFilePath(platform::RegistryHive::LocalMachine, "");
        Debug::SetFlagBits(Debug::kFlagLogReports | Debug::kFlagNoStackSection);
        s_test = nullptr;
    }

    static void Record(DbgReportGenerator& generator, ReportDecision& decision)
    {
        Seen& seen = s_test->m_seen;
        seen.caption = generator.GetContext().caption ? generator.GetContext().caption : "";
        seen.title = generator.GetTitle().Data();
        seen.report = generator.GetReport().Data();
        seen.flags = generator.GetContext().flags;
        seen.action = decision.action;
        decision.action = s_test->m_answer;
    }

    // Reports a record with no CPU state on this thread.
    int32_t Report(CoreExceptionRecord record)
    {
        ExceptionPointers pointers;
        pointers.record = &record;
        return Corvane::Debug::ReportException(&pointers, Debug::CaptureThreadInfo(&pointers));
    }

    static inline ReportSink* s_sink = nullptr;
    static inline CrashReportTest* s_test = nullptr;
    TempFolder m_temp;
    ReportCallback m_callback;
    uint32_t m_answer = kActionContinue; // goes on: no cleaners, no ending
    Seen m_seen;
};

CoreExceptionRecord MakeRecord(uint32_t code, std::vector<uintptr_t> params = {})
{
    CoreExceptionRecord record;
    record.code = code;
    record.paramCount = static_cast<uint32_t>(params.size());
    for (size_t i = 0; i < params.size(); ++i)
        record.params[i] = params[i];
    return record;
}

// A fault signal another process sent.
CoreExceptionRecord SentRecord(uint32_t code, uint32_t senderPid)
{
    CoreExceptionRecord record = MakeRecord(code, {0, 0});
    record.sent = true;
    record.senderPid = senderPid;
    return record;
}

TEST_F(CrashReportTest, TitlesFlagsAndFirstActions)
{
    const std::runtime_error boom("boom");
    const std::runtime_error silent("");
    const struct {
        CoreExceptionRecord record;
        const char* title;
        uint32_t flags;
        uint32_t action;
    } cases[] = {
        {MakeRecord(0xC0000005, {0, 0}),
            "Program fault: ACCESS_VIOLATION (0xc0000005) trying to read from 0x00000000", 0x47, 6},
        {MakeRecord(0xC0000005, {1, 0x7F12345678AB}),
            "Program fault: ACCESS_VIOLATION (0xc0000005) trying to write to 0x7F12345678AB", 0x47, 6},
        {SentRecord(0xC0000005, 4321),
            "Program fault: ACCESS_VIOLATION (0xc0000005) - signal sent by process 4321", 0x47, 6},
        {SentRecord(0xC0000005, 0),
            "Program fault: ACCESS_VIOLATION (0xc0000005) - signal sent from outside this process's pid "
            "namespace",
            0x47, 6},
        {SentRecord(0xEC1700, 77), "Program fault: Unexpected Exit (0x00ec1700) - signal sent by process 77",
            0x47, 6},
        {MakeRecord(0xC000008E), "Program fault: FLT_DIVIDE_BY_ZERO (0xc000008e)", 0x43, 5},
        {MakeRecord(0xC0000017),
            "Program fault: {Not Enough Quota} Not enough virtual memory or paging file quota "
            "is available to complete the specified operation. (0xc0000017)",
            0x43, 6},
        {MakeRecord(0xC00000FD), "Program fault: STACK_OVERFLOW (0xc00000fd)", 0x47, 6},
        {MakeRecord(0xFFFFFD), "Program fault: Invalid Parameter (0x00fffffd)", 0x47, 6},
        {MakeRecord(0xEC1700), "Program fault: Unexpected Exit (0x00ec1700)", 0x47, 6},
        {MakeRecord(0xFFFFFE), "Program fault: Assertion failure (0x00fffffe)", 0x47, 6},
        {MakeRecord(0xFFFFFF), "Program fault: Pure virtual function call (0x00ffffff)", 0x47, 6},
        {MakeRecord(0xE0434F4D), "Program fault: CLR Exception (0xe0434f4d)", 0x47, 6},
        {MakeRecord(0xE06D7363,
             {0x19930520, reinterpret_cast<uintptr_t>(static_cast<const std::exception*>(&boom)),
                 reinterpret_cast<uintptr_t>(&typeid(boom))}),
            "Program fault: C++ EH Exception - boom (0xe06d7363)", 0x47, 6},
        {MakeRecord(0xE06D7363,
             {0x19930520, reinterpret_cast<uintptr_t>(static_cast<const std::exception*>(&silent)), 0}),
            "Program fault: C++ EH Exception (0xe06d7363)", 0x47, 6},
        {MakeRecord(0xE06D7363, {0x19930520, 0, 0}), "Program fault: C++ EH Exception (0xe06d7363)", 0x47, 6},
        {MakeRecord(0xE0000001), "Program fault:  (0xe0000001)", 0x47, 6},
    };
    for (const auto& c : cases) {
        m_seen = Seen();
        EXPECT_EQ(Report(c.record), kFilterContinueExecution);
        EXPECT_EQ(m_seen.title, c.title);
        EXPECT_EQ(m_seen.caption, "Program Fault");
        EXPECT_EQ(m_seen.flags, c.flags) << c.title;
        EXPECT_EQ(m_seen.action, c.action) << c.title;
    }
    EXPECT_FALSE(Debug::IsProcessEnding());
}

TEST_F(CrashReportTest, ReportIsFramedInTheLog)
{
    Report(MakeRecord(0xC0000005, {0, 0}));
    const std::vector<std::string> lines = s_sink->Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "----CRASH REPORT START----\n");
    EXPECT_EQ(lines[1], "Program fault: ACCESS_VIOLATION (0xc0000005) trying to read from 0x00000000\n");
    EXPECT_EQ(lines[2], m_seen.report);
    EXPECT_EQ(lines[3], "----CRASH REPORT END----\n");
    // Only the version section while the stack section is off.
    EXPECT_EQ(m_seen.report.rfind("Detailed report:\n\nCurrent local time: ", 0), 0u);
    EXPECT_NE(m_seen.report.find("\n\nVersion Report generated by CoreVersion : "), std::string::npos);
    EXPECT_NE(m_seen.report.find("(No version resource available.)\n\n\n"), std::string::npos)
        << "this test program has no version data";
    EXPECT_EQ(m_seen.report.find("C++ Stack Trace"), std::string::npos);
}

TEST_F(CrashReportTest, ReportingOffLogsNothingButCallbacksGetTheReport)
{
    Debug::ClearFlagBits(Debug::kFlagLogReports);
    Report(MakeRecord(0xC0000005, {0, 0}));
    EXPECT_TRUE(s_sink->Lines().empty());
    EXPECT_EQ(m_seen.title, "Program fault: ACCESS_VIOLATION (0xc0000005) trying to read from 0x00000000");
    EXPECT_NE(m_seen.report.find("Version Report generated by"), std::string::npos);
}

__attribute__((noinline)) int32_t RaiseFromHere()
{
    return Debug::RaiseException(kExceptionAssertion);
}

TEST_F(CrashReportTest, StackSectionOfARaisedFault)
{
    Debug::ClearFlagBits(Debug::kFlagNoStackSection);
    EXPECT_EQ(RaiseFromHere(), kFilterContinueExecution);
    EXPECT_EQ(m_seen.title, "Program fault: Assertion failure (0x00fffffe)");
    const size_t version = m_seen.report.find("Version Report generated by");
    const size_t stack = m_seen.report.find("\n\nC++ Stack Trace:\nCommand Line: ");
    ASSERT_NE(stack, std::string::npos) << m_seen.report;
    EXPECT_LT(version, stack);
    EXPECT_NE(m_seen.report.find("Thread ID: 0x"), std::string::npos);
    EXPECT_NE(m_seen.report.find("\nCPU register values:\n  rip: 0x"), std::string::npos);
    EXPECT_NE(m_seen.report.find("corelib_crash_tests: "), std::string::npos) << m_seen.report;
    if (IsSymbolLibraryLoaded()) {
        EXPECT_NE(m_seen.report.find("RaiseFromHere()"), std::string::npos) << m_seen.report;
    }
    // The registry can keep the trace out.
    WriteFileText(m_temp / "machine.ini", "[SOFTWARE\\Corvane]\nEnableCppStackTrace=dword:00000000\n");
    chmod((m_temp / "machine.ini").c_str(), 0644);
    RaiseFromHere();
    EXPECT_NE(m_seen.report.find("Thread ID: 0x"), std::string::npos);
    EXPECT_NE(m_seen.report.find(
                  "(C++ Stack Trace is disabled because HKLM\\SOFTWARE\\Corvane\\EnableCppStackTrace=0)\n\n"),
        std::string::npos)
        << m_seen.report;
    EXPECT_EQ(m_seen.report.find("CPU register values"), std::string::npos);
}

TEST_F(CrashReportTest, DisplayRoutineAndCallbacksDecide)
{
    static std::string s_caption;
    SetCrashDisplayRoutine([](const char* caption, DbgReportGenerator& generator) -> uint32_t {
        s_caption = std::string(caption) + "|" + generator.GetSummary().Data();
        return kActionIgnore;
    });
    m_answer = kActionStepOver2; // the deliverable's callback runs first
    ExceptionPointers pointers;
    CoreExceptionRecord record = MakeRecord(0xC0000005, {0, 0});
    pointers.record = &record;
    DbgReportContext context;
    context.caption = "Program Fault";
    context.flags = kContextLeaveAction | kContextNoAssertionReport;
    DbgReportGenerator generator(CoreString("the summary"), Debug::CaptureThreadInfo(&pointers), context);
    EXPECT_EQ(RunReportCallbacks(generator, kActionReportOrDebug), kActionIgnore);
    EXPECT_EQ(m_seen.action, kActionReportOrDebug);
    EXPECT_EQ(s_caption, "Program Fault|the summary");
}

TEST_F(CrashReportTest, AssertionReportCallback)
{
    DbgReportContext context;
    DbgThreadInfo info = Debug::CaptureThreadInfo(nullptr);
    const struct {
        uint32_t flags;
        uint8_t shownBefore;
        uint32_t action;
        const char* head; // nullptr: nothing logged
    } cases[] = {
        {0, 0, kActionFaultReporter,
            "----ASSERTION REPORT START----\nAssertion failed. Dialog Displayed. Report follows.\nassert "
            "title\n"},
        {kContextLeaveAction, 0, kActionReportOrDebug,
            "----ASSERTION REPORT START----\nAssertion failed. No Dialog Displayed. Report follows.\nassert "
            "title\n"},
        {0, 1, kActionReportOrDebug,
            "----ASSERTION REPORT START----\nAssertion failed. Dialog Displayed. Report follows.\nassert "
            "title\n"},
        {kContextNoAssertionReport, 0, kActionFaultReporter, nullptr},
    };
    for (const auto& c : cases) {
        s_sink->Clear();
        context.flags = c.flags;
        DbgReportGenerator generator(CoreString("assert title"), info, context);
        ReportDecision decision;
        decision.action = kActionReportOrDebug;
        decision.shown = c.shownBefore;
        AssertionReportCallback(generator, decision);
        EXPECT_EQ(decision.action, c.action);
        const std::vector<std::string> lines = s_sink->Lines();
        if (!c.head) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], c.head);
        EXPECT_EQ(lines[1], generator.GetReport().Data());
        EXPECT_EQ(lines[2], "----ASSERTION REPORT END----\n");
    }
}

// A section that counts how often it is asked for its text.
class CountingSection : public DbgReportSection {
public:
    void Generate(CoreString& out, const DbgReportContext&, const DbgThreadInfo&, uint32_t) override
    {
        ++calls;
        out.AppendFormat("counted %u", calls);
    }
    void GetTitle(CoreString& out) const override { out = "Counter"; }
    uint32_t calls = 0;
};

TEST_F(CrashReportTest, GeneratorKeepsItsReportUntilDropped)
{
    CountingSection section;
    RegisterReportSection(&section);
    RegisterReportSection(&section); // once only
    DbgReportContext context;
    DbgReportGenerator generator(CoreString("t"), Debug::CaptureThreadInfo(nullptr), context);
    const std::string first = generator.GetReport().Data();
    EXPECT_NE(first.find("\n\nCounter:\ncounted 1\n\n"), std::string::npos) << first;
    EXPECT_EQ(first.back(), '\n');
    generator.GetReport();
    EXPECT_EQ(section.calls, 1u);
    generator.DropReport();
    EXPECT_NE(std::string(generator.GetReport().Data()).find("counted 2"), std::string::npos);

    // Without detail: no time line and no section of the library's.
    CoreString bare;
    context.flags = kContextNoDetail;
    DbgReportGenerator::GenReport(bare, context, Debug::CaptureThreadInfo(nullptr), 0);
    EXPECT_EQ(std::string(bare.Data()), "");
    UnregisterReportSection(&section);
    const auto sections = ReportSections();
    EXPECT_EQ(std::find(sections.begin(), sections.end(), &section), sections.end());
}

TEST(CrashNames, ExceptionNames)
{
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        {0x80000001, "GUARD_PAGE"},
        {0x80000003, "BREAKPOINT"},
        {0xC0000005, "ACCESS_VIOLATION"},
        {0xC000001D, "ILLEGAL_INSTRUCTION"},
        {0xC0000026, "INVALID_DISPOSITION"},
        {0xC000008D, "FLT_DENORMAL_OPERAND"},
        {0xC0000092, "FLT_STACK_CHECK"},
        {0xC0000096, "PRIV_INSTRUCTION"},
        {0xC00000FD, "STACK_OVERFLOW"},
        {0xC0000001, ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(ExceptionName(c.code), c.name) << std::hex << c.code;
}

TEST(CrashCommandLine, SecretsAreRedacted)
{
    const struct {
        std::vector<std::string> arguments;
        const char* shown;
    } cases[] = {
        {{"launcher", "-password", "hunter2", "-user", "bob"}, "launcher -password ******** -user bob"},
        {{"launcher", "-PASSWORD", "hunter2"}, "launcher -PASSWORD ********"},
        {{"launcher", "--password=hunter2", "x"}, "launcher --password=******** x"},
        {{"launcher", "-password:hunter2"}, "launcher -password:********"},
        {{"launcher", "ticket=abc", "-token", "t", "-proxypasswd", "p"},
            "launcher ticket=******** -token ******** -proxypasswd ********"},
        {{"launcher", "-password"}, "launcher -password"},
        {{"launcher", "/srv/password-notes.txt", "next"}, "launcher /srv/password-notes.txt next"},
        {{"launcher", "-app", "/opt/game"}, "launcher -app /opt/game"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(RedactCommandLine(c.arguments).Data()), c.shown);
    const std::vector<std::string> own = GetCommandLineArguments();
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own[0].find("corelib_crash_tests"), std::string::npos);
}

TEST(CrashDebugger, CommandIsCheckedBeforeItIsFormatted)
{
    using Args = std::vector<std::string>;
    const struct {
        const char* text;
        std::optional<Args> command;
    } cases[] = {
        {"/usr/bin/gdb -p %ld", Args{"/usr/bin/gdb", "-p", "4242"}},
        {"/usr/bin/dbg -p %ld -e %ld", Args{"/usr/bin/dbg", "-p", "4242", "-e", "7"}},
        {"\"/opt/my tools/dbg\" %d %u", Args{"/opt/my tools/dbg", "4242", "7"}},
        {"/usr/bin/dbg %08lx 100%% %I64d", Args{"/usr/bin/dbg", "00001092", "100%", "7"}},
        {"/usr/bin/dbg %-6d|", Args{"/usr/bin/dbg", "4242", "|"}},
        {"/usr/bin/dbg", Args{"/usr/bin/dbg"}},
        {"/usr/bin/dbg %s", std::nullopt},
        {"/usr/bin/dbg %n", std::nullopt},
        {"/usr/bin/dbg %p", std::nullopt},
        {"/usr/bin/dbg %*d", std::nullopt},
        {"/usr/bin/dbg %d %d %d", std::nullopt},
        {"/usr/bin/dbg %", std::nullopt},
        {"gdb -p %ld", std::nullopt},
        {"", std::nullopt},
        {"/usr/bin/dbg \"unclosed", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildDebuggerCommand(c.text, 4242, 7), c.command) << c.text;
}

TEST(CrashDebugger, NoDebuggerValueMeansNoDebugger)
{
    TempFolder temp;
    platform::SetRegistryFilePath(platform::RegistryHive::LocalMachine, temp / "none.ini");
    EXPECT_FALSE(AttachDebugger(1000));
    platform::SetRegistryFilePath(platform::RegistryHive::LocalMachine, "");
    EXPECT_FALSE(IsDebuggerPresent());
    bool launch = true;
    EXPECT_FALSE(ReportCrashToMicrosoft(nullptr, launch));
    EXPECT_FALSE(launch);
}

TEST(CrashStackTrace, FrameLines)
{
    SymbolEngine symbols;
    CoreString line;
    StackFrame unknown;
    unknown.pc = 0x10;
    const uint32_t length = FormatStackFrame(unknown, symbols, line);
    EXPECT_EQ(length, line.Length());
    EXPECT_EQ(std::string(line.Data()),
        "0x0000000000000010 <unknown module>: <unknown symbol> (params: 00000000, 00000000, 00000000, "
        "00000000)\n");
    // A libc function, named from the dynamic symbols.
    StackFrame inLibc;
    inLibc.pc = reinterpret_cast<uintptr_t>(&std::abort) + 3;
    line.Empty();
    FormatStackFrame(inLibc, symbols, line);
    EXPECT_NE(std::string(line.Data()).find(" libc.so.6: "), std::string::npos) << line.Data();
    EXPECT_NE(std::string(line.Data()).find(" + 3 bytes (params: "), std::string::npos) << line.Data();
}

TEST(CrashStackTrace, RegisterDumpAndRawStack)
{
    uint64_t words[12];
    for (uint64_t i = 0; i < 12; ++i)
        words[i] = 0x1111111111111111ull * (i + 1);
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = 0x401000;
    context.uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(&words[4]); // 32 bytes above words[0]
    context.uc_mcontext.gregs[REG_RAX] = 0xABCDEF;
    CoreString out;
    AppendRegisterDump(context, out);
    const std::string text = out.Data();
    EXPECT_EQ(text.rfind("\nCPU register values:\n  rip: 0x0000000000401000\n  rsp: 0x", 0), 0u) << text;
    EXPECT_NE(text.find("\n  rax: 0x0000000000ABCDEF\n\nRaw stack\n  0x"), std::string::npos) << text;
    char row[128];
    std::snprintf(row, sizeof row, "\n- 0x%016llX : 0x5555555555555555 0x6666666666666666 0x7777777777777777",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&words[4])));
    EXPECT_NE(text.find(row), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');

    // Unreadable stack words show as question marks, without a fault.
    context.uc_mcontext.gregs[REG_RSP] = 0x1000;
    out.Empty();
    AppendRegisterDump(context, out);
    EXPECT_NE(std::string(out.Data()).find("- 0x0000000000001000 : 0x???????????????? 0x????????????????"),
        std::string::npos);
}

TEST(CrashStackTrace, AnotherThreadsStackCannotBeWalked)
{
    pthread_t other{};
    std::thread([&] { other = pthread_self(); }).join();
    CoreString out;
    StackTrace(nullptr, out, 0, 0, 512, other, 0);
    EXPECT_EQ(std::string(out.Data()), "Could not get context for the current thread!");
    out.Empty();
    StackTrace(nullptr, out, 1000, 0, 512, pthread_self(), 0);
    EXPECT_GT(out.Length(), 0u);
    EXPECT_LE(out.Length(), 1000u) << "no frame line goes past the maximum length";
}

TEST(CrashSymbols, LibraryComesOnlyFromTheSystemFolders)
{
    const bool present = std::filesystem::exists("/usr/lib/x86_64-linux-gnu/libdw.so.1");
    struct stat st;
    const bool rootOwned =
        present && stat("/usr/lib/x86_64-linux-gnu/libdw.so.1", &st) == 0 && st.st_uid == 0;
    EXPECT_EQ(LoadSymbolEngine(), rootOwned);
    EXPECT_EQ(IsSymbolLibraryLoaded(), rootOwned);
    if (rootOwned) {
        EXPECT_EQ(std::string(SymbolLibraryPath().Data()), "/usr/lib/x86_64-linux-gnu/libdw.so.1");
    }
    // Neither the current folder nor the library path is searched.
    TempFolder temp;
    WriteFileText(temp / "libdw.so.1", "not a library");
    platform_test::ScopedEnv libraryPath("LD_LIBRARY_PATH", temp.Path().string());
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(temp.Path());
    UnloadSymbolEngine();
    EXPECT_EQ(LoadSymbolEngine(), rootOwned);
    EXPECT_NE(std::string(SymbolLibraryPath().Data()).find(temp.Path().string()), 0u);
    std::filesystem::current_path(before);
}

TEST(CrashCleaners, RegisterCleanInOrderAndUnregister)
{
    static std::string s_order;
    struct Cleaner : CrashCleaner {
        explicit Cleaner(char name) : name(name) { }
        void Clean() override { s_order.push_back(name); }
        char name;
    };
    const size_t before = CrashCleaner::RegisteredCount();
    CoreIntrusiveList<CrashCleaner> owner;
    {
        Cleaner a('a');
        auto* b = new Cleaner('b');
        Cleaner c('c');
        owner.InsertBefore(b);
        b->SetOwnerList(&owner);
        EXPECT_EQ(CrashCleaner::RegisteredCount(), before + 3);
        CrashCleaner::CleanAll();
        EXPECT_EQ(s_order, "abc");
        delete b;
        EXPECT_TRUE(owner.IsEmpty()) << "the destructor leaves the owner's list";
        s_order.clear();
        CrashCleaner::CleanAll();
        EXPECT_EQ(s_order, "ac");
    }
    EXPECT_EQ(CrashCleaner::RegisteredCount(), before);
}

class TestModule : public CoreModule {
public:
    explicit TestModule(bool succeeds) : m_succeeds(succeeds) { }
    bool Startup() override
    {
        ++starts;
        return m_succeeds;
    }
    void Shutdown(bool started) override { stops.push_back(started); }
    int starts = 0;
    std::vector<bool> stops;

private:
    bool m_succeeds;
};

TEST(CrashModules, FirstUserStartsLastUserStops)
{
    TestModule good(true);
    TestModule bad(false);
    ASSERT_TRUE(RegisterCoreModule(&good));
    ASSERT_TRUE(RegisterCoreModule(&bad));
    EXPECT_FALSE(RegisterCoreModule(&good));
    const uint64_t mask = CoreModulesStartup();
    EXPECT_EQ(mask, 0b01u);
    EXPECT_EQ(CoreModulesStartup(), mask) << "a second user gets the kept mask";
    EXPECT_EQ(good.starts, 1);
    CoreModulesShutdown(mask);
    EXPECT_TRUE(good.stops.empty());
    CoreModulesShutdown(mask);
    EXPECT_EQ(good.stops, std::vector<bool>{true});
    EXPECT_EQ(bad.stops, std::vector<bool>{false});
    UnregisterCoreModule(&good);
    UnregisterCoreModule(&bad);
}

// A fresh semaphore name for a process id no process has.
pid_t UnusedPid()
{
    return 2000000000 + getpid() % 100000;
}

TEST(CrashSemaphore, CopiesShareOneAndStaleNamesAreReplaced)
{
    const pid_t pid = UnusedPid();
    sem_unlink(ReportSemaphore::NameFor(pid).c_str());
    const uint64_t now = ReportSemaphore::ProcessStartBootNs();
    ASSERT_GT(now, 0u);
    {
        ReportSemaphore first;
        ASSERT_TRUE(first.Open(pid, now));
        EXPECT_TRUE(first.IsNamed());
        EXPECT_TRUE(first.IsCreator());
        EXPECT_TRUE(std::filesystem::exists(ReportSemaphore::FileFor(pid)));
        ReportSemaphore second;
        ASSERT_TRUE(second.Open(pid, now));
        EXPECT_FALSE(second.IsCreator());
        first.Wait();
        EXPECT_FALSE(second.TryWait()) << "both copies hold the same semaphore";
        first.Post();
        EXPECT_TRUE(second.TryWait());
        // Left at 0, as a process that died in a report leaves it.
    }
    EXPECT_FALSE(std::filesystem::exists(ReportSemaphore::FileFor(pid))) << "the creator removes the name";

    // A name taken (count 0) and open in this image, as another core copy in
    // the middle of a report holds it: made after this process started, so
    // believed as it is.
    sem_t* held = sem_open(ReportSemaphore::NameFor(pid).c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(held, SEM_FAILED);
    {
        ReportSemaphore fresh;
        ASSERT_TRUE(fresh.Open(pid, 0));
        EXPECT_FALSE(fresh.IsCreator());
        EXPECT_FALSE(fresh.TryWait());
    }
    // The same name once no copy of this image has it open: an earlier image
    // of the process (same id, same start time) left it taken when it
    // replaced itself with exec in the middle of a report. Replaced by one
    // that is free.
    sem_close(held);
    {
        ReportSemaphore afterExec;
        ASSERT_TRUE(afterExec.Open(pid, 0));
        EXPECT_TRUE(afterExec.IsCreator());
        EXPECT_TRUE(afterExec.TryWait());
    }
    // A name left behind by an earlier process with this id.
    sem_t* left = sem_open(ReportSemaphore::NameFor(pid).c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(left, SEM_FAILED);
    sem_close(left);
    {
        // Made before the process started (a start time after the name's):
        // replaced by a new one that is free.
        ReportSemaphore replaced;
        const auto later =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365)).count();
        ASSERT_TRUE(replaced.Open(pid, now + static_cast<uint64_t>(later)));
        EXPECT_TRUE(replaced.IsCreator());
        EXPECT_TRUE(replaced.TryWait());
    }
    EXPECT_FALSE(std::filesystem::exists(ReportSemaphore::FileFor(pid)));
}

// Each image of a process marks the names it makes with its own key: a name
// an earlier image left taken (it replaced itself with exec in the middle of
// a report; same id, same start time) is replaced even where the start time
// cannot be read (no procfs: 0), while copies of one image share theirs.
TEST(CrashSemaphore, ANameOfAnotherImageIsReplacedAndOneOfThisImageShared)
{
    const pid_t pid = UnusedPid();
    sem_unlink(ReportSemaphore::NameFor(pid).c_str());
    const uint64_t earlierImage = 0x1234;
    const uint64_t thisImage = ReportSemaphore::ImageKey();
    ASSERT_NE(thisImage, 0u);
    ASSERT_NE(thisImage, earlierImage);
    ReportSemaphore earlier;
    ASSERT_TRUE(earlier.Open(pid, 0, false, earlierImage));
    ASSERT_TRUE(earlier.IsCreator());
    ASSERT_TRUE(earlier.TryWait()); // left taken
    {
        ReportSemaphore first;
        ASSERT_TRUE(first.Open(pid, 0, false, thisImage));
        EXPECT_TRUE(first.IsCreator()) << "the earlier image's name is replaced";
        ReportSemaphore second;
        ASSERT_TRUE(second.Open(pid, 0, false, thisImage));
        EXPECT_FALSE(second.IsCreator()) << "copies of one image share one semaphore";
        ASSERT_TRUE(first.TryWait());
        EXPECT_FALSE(second.TryWait());
        first.Post();
        EXPECT_TRUE(second.TryWait());
        second.Post();
        EXPECT_FALSE(earlier.TryWait()) << "the earlier image's semaphore is another";
    }
    EXPECT_FALSE(std::filesystem::exists(ReportSemaphore::FileFor(pid)));
}

// A child process that made its report semaphore's name and was killed
// before it could remove it; its id.
pid_t KilledWithItsName()
{
    const pid_t pid = fork();
    if (pid == 0) {
        sem_t* sem = sem_open(ReportSemaphore::NameFor(getpid()).c_str(), O_CREAT, 0600, 1);
        if (sem == SEM_FAILED)
            _exit(1);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    return pid;
}

// The sweep of dead processes' names, in the calling process. Any process
// that makes its own name sweeps too, so this runs where no other can.
void SweepDeadProcessesNames()
{
    const pid_t dead = KilledWithItsName();
    const pid_t otherDead = KilledWithItsName();
    ASSERT_TRUE(std::filesystem::exists(ReportSemaphore::FileFor(dead)));
    // A process that still runs keeps its name.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t alive = fork();
    if (alive == 0) {
        sem_t* sem = sem_open(ReportSemaphore::NameFor(getpid()).c_str(), O_CREAT, 0600, 1);
        const char done = sem == SEM_FAILED ? 'n' : 'y';
        (void)write(ready[1], &done, 1);
        pause();
        _exit(0);
    }
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    ASSERT_EQ(done, 'y');

    EXPECT_GE(ReportSemaphore::RemoveOrphans(), 1u);
    EXPECT_FALSE(std::filesystem::exists(ReportSemaphore::FileFor(dead)));
    EXPECT_TRUE(std::filesystem::exists(ReportSemaphore::FileFor(alive)));

    // Open sweeps when it creates its own name.
    const pid_t next = KilledWithItsName();
    ASSERT_TRUE(std::filesystem::exists(ReportSemaphore::FileFor(next)));
    const pid_t own = UnusedPid();
    sem_unlink(ReportSemaphore::NameFor(own).c_str());
    {
        ReportSemaphore created;
        ASSERT_TRUE(created.Open(own, ReportSemaphore::ProcessStartBootNs()));
        EXPECT_TRUE(created.IsCreator());
        EXPECT_FALSE(std::filesystem::exists(ReportSemaphore::FileFor(next)));
        EXPECT_FALSE(std::filesystem::exists(ReportSemaphore::FileFor(otherDead)));
        EXPECT_TRUE(std::filesystem::exists(ReportSemaphore::FileFor(alive)));
    }
    kill(alive, SIGKILL);
    waitpid(alive, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    sem_unlink(ReportSemaphore::NameFor(alive).c_str());
}

// --- names another local user plants in /dev/shm ----------------------------

// Starts a process of user uid that runs until hold's writing end is closed
// (in every process that has it).
pid_t RunningProcessOf(uid_t uid, const int (&hold)[2])
{
    const pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        if (!testsupport::BecomeUser(uid))
            _exit(99);
        char byte = 0;
        (void)read(hold[0], &byte, 1);
        _exit(0);
    }
    return child;
}

constexpr uid_t kOtherUser = 65534; // nobody

// The kinds of testsupport::Plant, and two more that need a semaphore's
// layout or a file of ours.
enum class Plant {
    Fifo,
    Socket,
    Link, // to a file of ours
    DanglingLink,
    Folder,
    OtherUsersFile, // a semaphore file of theirs, taken (count 0), writable by all
    HardLinkOfOurs, // a second name for a file of ours
};
// The first five are testsupport's, in its order.
static_assert(static_cast<int>(Plant::Fifo) == static_cast<int>(testsupport::Plant::Fifo) &&
    static_cast<int>(Plant::Socket) == static_cast<int>(testsupport::Plant::Socket) &&
    static_cast<int>(Plant::Link) == static_cast<int>(testsupport::Plant::Link) &&
    static_cast<int>(Plant::DanglingLink) == static_cast<int>(testsupport::Plant::DanglingLink) &&
    static_cast<int>(Plant::Folder) == static_cast<int>(testsupport::Plant::Folder));

const char* PlantName(Plant plant)
{
    switch (plant) {
    case Plant::OtherUsersFile: return "another user's file";
    case Plant::HardLinkOfOurs: return "hard link to a file of ours";
    default: return testsupport::PlantName(static_cast<testsupport::Plant>(plant));
    }
}

// A file of ours that nothing may write through a plant.
constexpr const char kOurFile[] = "/dev/shm/ours";
constexpr const char kOurContent[] = "a file of ours: no semaphore in it, none written into it";

// What stands at a name, as another user left it: kind, owner, identity and
// a regular file's bytes.
struct Standing {
    bool exists = false;
    mode_t type = 0;
    uid_t owner = 0;
    ino_t inode = 0;
    std::string bytes;
    bool operator==(const Standing&) const = default;
};

Standing LookAt(const std::string& path)
{
    Standing standing;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return standing;
    standing = {true, st.st_mode & S_IFMT, st.st_uid, st.st_ino, {}};
    if (S_ISREG(st.st_mode))
        standing.bytes = corelib_test::ReadFileText(path).value_or("");
    return standing;
}

// Plants one thing of the kind at each of the names (all in one process of
// the other user's).
bool PlantAt(Plant plant, const std::vector<std::string>& paths)
{
    if (plant == Plant::HardLinkOfOurs) {
        for (const std::string& path : paths) {
            if (link(kOurFile, path.c_str()) != 0)
                return false;
        }
        return true;
    }
    return AsUser(kOtherUser, [&] {
        for (const std::string& path : paths) {
            bool made = false;
            if (plant == Plant::OtherUsersFile) {
                struct {
                    sem_t sem;
                    uint64_t magic;
                    uint64_t key;
                } content{};
                sem_init(&content.sem, 1, 0);
                content.magic = 0x314B474D49564F43ull;
                content.key = ReportSemaphore::ImageKey();
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                made =
                    fd >= 0 && fchmod(fd, 0666) == 0 && write(fd, &content, sizeof content) == sizeof content;
            } else {
                made = testsupport::MakePlant(static_cast<testsupport::Plant>(plant), path, kOurFile);
            }
            if (!made)
                return false;
        }
        return true;
    });
}

// Empties /dev/shm and makes our file afresh.
void FreshShm()
{
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
        std::filesystem::remove_all(entry.path());
    WriteFileText(kOurFile, kOurContent);
    chmod(kOurFile, 0600);
}

// A process that opens its report semaphore once told to go (the plants are
// made at its names in between): 0 when it opened one of its own (expectNamed:
// a named one) that lets one through, else what failed.
pid_t StartOpener(int go, bool expectNamed)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    char byte = 0;
    if (read(go, &byte, 1) != 1)
        _exit(90);
    ReportSemaphore semaphore;
    if (!semaphore.Open(getpid(), ReportSemaphore::ProcessStartBootNs()))
        _exit(91);
    if (semaphore.IsNamed() != expectNamed)
        _exit(92);
    if (semaphore.IsNamed()) {
        struct stat st;
        if (lstat(semaphore.File().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            st.st_nlink != 1)
            _exit(93);
    }
    if (!semaphore.TryWait())
        _exit(94);
    semaphore.Post();
    _exit(0);
}

// Each kind of plant, at the names of each case: process(go) starts a
// process that waits for a byte on go and then does what may meet the
// plants (its id is the names' owner); names(process, everyName) lists
// where the other user plants. The process must end at once (status 0) and
// leave everything planted as it was, and nothing of ours written through
// a plant or made where a dangling link points.
int PlantEveryKind(const std::function<pid_t(int go, bool everyName)>& process,
    const std::function<std::vector<std::string>(pid_t process, bool everyName)>& names)
{
    const Plant plants[] = {Plant::Fifo, Plant::Socket, Plant::Link, Plant::DanglingLink, Plant::Folder,
        Plant::OtherUsersFile, Plant::HardLinkOfOurs};
    for (const Plant plant : plants) {
        for (const bool everyName : {false, true}) {
            FreshShm();
            int go[2];
            if (pipe(go) != 0)
                return 3;
            const pid_t child = process(go[0], everyName);
            const std::vector<std::string> where = names(child, everyName);
            EXPECT_TRUE(PlantAt(plant, where)) << PlantName(plant);
            std::vector<Standing> before;
            for (const std::string& name : where)
                before.push_back(LookAt(name));
            const char byte = 'g';
            EXPECT_EQ(write(go[1], &byte, 1), 1);
            const int status = WaitWithin(child, std::chrono::seconds(10));
            close(go[0]);
            close(go[1]);
            const std::string what =
                std::string(PlantName(plant)) + (everyName ? " at every name" : " at the first name");
            EXPECT_EQ(status, 0) << what << (status == -1 ? ": it never ended" : "");
            for (size_t i = 0; i < where.size(); ++i) {
                EXPECT_TRUE(LookAt(where[i]) == before[i]) << what << ": " << where[i] << " changed";
                EXPECT_FALSE(std::filesystem::exists(where[i] + ".made")) << what << ": a link was followed";
            }
            EXPECT_EQ(corelib_test::ReadFileText(kOurFile).value_or(""), kOurContent) << what;
        }
    }
    return 0;
}

// Every kind of file another user can plant, at every name the report
// semaphore's code uses in /dev/shm, before the process starts: the names of
// its own semaphore (the first, or every one), with a dead process's names
// and a new file's name (".Corvane_Debug_new.*"), which the sweep looks at.
// Each process ends within a bounded time with a semaphore of its own (a
// private one when every name is taken), and nothing planted is changed,
// written, removed or followed.
TEST(CrashSemaphore, NothingPlantedInDevShmBlocksOrIsUsed)
{
    const int result = InPrivateShm(false, [] {
        // A dead process's names that the sweep reads; this /dev/shm is the
        // test's own.
        const pid_t dead = testsupport::DeadPid();
        return PlantEveryKind([](int go, bool everyName) { return StartOpener(go, !everyName); },
            [dead](pid_t opener, bool everyName) {
                std::vector<std::string> names;
                for (int choice = 0; choice < (everyName ? ReportSemaphore::kNameChoices : 1); ++choice)
                    names.push_back(ReportSemaphore::FileFor(opener, choice));
                names.push_back(ReportSemaphore::FileFor(dead));
                names.push_back(ReportSemaphore::FileFor(dead, 1));
                names.push_back("/dev/shm/.Corvane_Debug_new.Planted");
                return names;
            });
    });
    JudgePrivateRun(result);
}

// The same during a report: a forked child makes its own semaphore at its
// first report, in the middle of the fault; with its names planted, the
// report ends and the program goes on.
TEST(CrashSemaphore, APlantAtAForkedChildsNamesDoesNotHoldItsReport)
{
    const int result = InPrivateShm(false, [] {
        // The crash handler of this process, without the log and the divide
        // trap; its children report faults raised by code.
        (void)Debug::Initialize("planted", "", Debug::kFlagLogReports | Debug::kFlagTrapDivideByZero);
        return PlantEveryKind(
            [](int go, bool) {
                const pid_t child = fork();
                if (child == 0) {
                    char byte = 0;
                    if (read(go, &byte, 1) != 1)
                        _exit(90);
                    (void)Debug::RaiseException(0xE0000097);
                    _exit(0);
                }
                return child;
            },
            [](pid_t child, bool everyName) {
                std::vector<std::string> names;
                for (int choice = 0; choice < (everyName ? ReportSemaphore::kNameChoices : 1); ++choice)
                    names.push_back(ReportSemaphore::FileFor(child, choice));
                return names;
            });
    });
    JudgePrivateRun(result);
}

// A new file left by a process killed before it could name its semaphore is
// swept by identity: this user's, changed before the start of every process
// of this user that still runs. One a process of this user still running
// could be writing stays, and so does another user's.
TEST(CrashSemaphore, NewFilesAKilledProcessLeftAreSweptByIdentity)
{
    const int result = InPrivateShm(true, [] {
        constexpr uid_t kUser = 4242; // no other process of it runs in this namespace
        FreshShm();
        chmod("/dev/shm", 01777);
        const std::string left = "/dev/shm/.Corvane_Debug_new.Killed";
        const std::string othersLeft = "/dev/shm/.Corvane_Debug_new.Others";
        const std::string stillWritten = "/dev/shm/.Corvane_Debug_new.Writing";
        EXPECT_TRUE(
            AsUser(kUser, [&] { return open(left.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600) >= 0; }));
        EXPECT_TRUE(PlantAt(Plant::OtherUsersFile, {othersLeft}));
        // The sweep waits a second past the start of the oldest process.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        int hold[2];
        if (pipe(hold) != 0)
            return 3;
        // A process of the user that started after the leftover, making its
        // own new file now and still running.
        const pid_t writer = fork();
        if (writer == 0) {
            if (!testsupport::BecomeUser(kUser))
                _exit(99);
            close(open(stillWritten.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600));
            char byte = 0;
            (void)read(hold[0], &byte, 1);
            _exit(0);
        }
        while (!std::filesystem::exists(stillWritten))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const Standing others = LookAt(othersLeft);
        EXPECT_EQ(StatusAsUser(kUser, [] { return static_cast<int>(ReportSemaphore::RemoveOrphans()); }), 1);
        EXPECT_FALSE(std::filesystem::exists(left)) << "left by a process that was killed";
        EXPECT_TRUE(std::filesystem::exists(stillWritten)) << "a running process's";
        EXPECT_TRUE(LookAt(othersLeft) == others) << "another user's";
        const char byte = 'x';
        EXPECT_EQ(write(hold[1], &byte, 1), 1);
        waitpid(writer, nullptr, 0);
        return 0;
    });
    JudgePrivateRun(result);
}

// A new file whose name carries its maker's process id is the maker's while
// that process runs: it goes once the maker has ended (or another process
// got its id since: started after the file), whatever other process of the
// user runs that is older than it (before, a leftover waited for every such
// process to end, the user's whole session: none ever went). A running
// maker's stays.
TEST(CrashSemaphore, NewFilesGoOnceTheirMakerHasEnded)
{
    const int result = InPrivateShm(true, [] {
        constexpr uid_t kUser = 4243;
        FreshShm();
        chmod("/dev/shm", 01777);
        // A process of the user older than every leftover, running all along.
        int hold[2];
        if (pipe(hold) != 0)
            return 3;
        const pid_t elder = RunningProcessOf(kUser, hold);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A maker that has ended, one that runs (the elder), and a process id
        // no process has yet: the next process to get it starts after its
        // file was made.
        const pid_t ended = fork();
        if (ended == 0)
            _exit(0);
        waitpid(ended, nullptr, 0);
        constexpr pid_t kReused = 700;
        const auto nameOf = [](pid_t maker, const char* tail) {
            return "/dev/shm/.Corvane_Debug_new." + std::to_string(maker) + "." + tail;
        };
        const std::string endedsFile = nameOf(ended, "Ab12Cd");
        const std::string eldersFile = nameOf(elder, "Ef34Gh");
        const std::string reusedsFile = nameOf(kReused, "Ij56Kl");
        EXPECT_TRUE(AsUser(kUser, [&] {
            for (const std::string& file : {endedsFile, eldersFile, reusedsFile}) {
                if (open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600) < 0)
                    return false;
            }
            return true;
        }));
        // Past the margin the sweep allows between a start and a change.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        // The id's next process (the namespace's own ids: the next one is set).
        WriteFileText("/proc/sys/kernel/ns_last_pid", std::to_string(kReused - 1));
        const pid_t reusing = RunningProcessOf(kUser, hold);
        EXPECT_EQ(reusing, kReused);
        EXPECT_EQ(StatusAsUser(kUser, [] { return static_cast<int>(ReportSemaphore::RemoveOrphans()); }), 2);
        EXPECT_FALSE(std::filesystem::exists(endedsFile)) << "its maker has ended";
        EXPECT_FALSE(std::filesystem::exists(reusedsFile)) << "its maker's id has another process";
        EXPECT_TRUE(std::filesystem::exists(eldersFile)) << "its maker runs";
        close(hold[1]);
        waitpid(elder, nullptr, 0);
        waitpid(reusing, nullptr, 0);
        close(hold[0]);
        return 0;
    });
    JudgePrivateRun(result);
}

// Copies of one process meet on one name when another user plants a file at
// the first names, one copy passes them over, and the plants go before the
// next copy opens (before, that copy made its own at the first name: two
// reports at once). Each kind of plant, at the first name or the first
// three.
TEST(CrashSemaphore, CopiesMeetWhenAPlantGoesBetweenThem)
{
    const int result = InPrivateShm(false, [] {
        const Plant plants[] = {Plant::Fifo, Plant::Socket, Plant::Link, Plant::DanglingLink, Plant::Folder,
            Plant::OtherUsersFile};
        for (const Plant plant : plants) {
            for (const int planted : {1, 3}) {
                FreshShm();
                std::vector<std::string> names;
                for (int choice = 0; choice < planted; ++choice)
                    names.push_back(ReportSemaphore::FileFor(getpid(), choice));
                const std::string what = std::string(PlantName(plant)) + " at " + std::to_string(planted);
                EXPECT_TRUE(PlantAt(plant, names)) << what;
                ReportSemaphore first;
                EXPECT_TRUE(first.Open(getpid(), ReportSemaphore::ProcessStartBootNs(), false));
                EXPECT_EQ(first.File(), ReportSemaphore::FileFor(getpid(), planted)) << what;
                EXPECT_TRUE(AsUser(kOtherUser, [&] {
                    for (const std::string& name : names) {
                        std::error_code ignored;
                        std::filesystem::remove_all(name, ignored);
                    }
                    return true;
                }));
                ReportSemaphore second;
                EXPECT_TRUE(second.Open(getpid(), ReportSemaphore::ProcessStartBootNs(), false));
                EXPECT_EQ(second.File(), first.File()) << what;
                EXPECT_FALSE(second.IsCreator()) << what;
                const bool taken = first.TryWait();
                EXPECT_TRUE(taken) << what;
                EXPECT_FALSE(taken && second.TryWait()) << what << ": two reports at once";
                if (taken)
                    first.Post();
            }
        }
        return 0;
    });
    JudgePrivateRun(result);
}

// The same with copies that open at the same moment while another user
// plants every kind of file at the first names and removes them again as
// fast as it can: copies take turns (a lock of the user's own), so they meet
// on one name in every round (without the turns, a few rounds in a hundred
// split). 60 rounds; ELD_CRASH_FULL_SWEEPS=1 for 600.
TEST(CrashSemaphore, CopiesOpeningAtOnceMeetWhileAnotherUserPlantsAndRemoves)
{
    const int rounds = std::getenv("ELD_CRASH_FULL_SWEEPS") ? 600 : 60;
    const int result = InPrivateShm(false, [rounds] {
        FreshShm();
        // The lock's folder (the runtime folder the tests name).
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
            std::filesystem::create_directories(runtime);
        const pid_t self = getpid();
        std::vector<std::string> names;
        for (int choice = 0; choice < 3; ++choice)
            names.push_back(ReportSemaphore::FileFor(self, choice));
        const pid_t planter = fork();
        if (planter == 0) {
            if (!testsupport::BecomeUser(kOtherUser))
                _exit(99);
            for (unsigned n = 0;; ++n) {
                const std::string& name = names[n % names.size()];
                switch (n % 4) {
                case 0: mkfifo(name.c_str(), 0666); break;
                case 1: (void)symlink(kOurFile, name.c_str()); break;
                case 2: mkdir(name.c_str(), 0777); break;
                default: close(open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666)); break;
                }
                if (n % 7 == 0) {
                    for (const std::string& each : names) {
                        unlink(each.c_str());
                        rmdir(each.c_str());
                    }
                }
            }
        }
        int split = 0;
        for (int round = 0; round < rounds; ++round) {
            ReportSemaphore a;
            ReportSemaphore b;
            std::atomic<int> ready{0};
            std::thread other([&] {
                ready.fetch_add(1);
                while (ready.load() < 2) { }
                EXPECT_TRUE(b.Open(self, ReportSemaphore::ProcessStartBootNs(), false));
            });
            ready.fetch_add(1);
            while (ready.load() < 2) { }
            EXPECT_TRUE(a.Open(self, ReportSemaphore::ProcessStartBootNs(), false));
            other.join();
            split += a.File() != b.File() ? 1 : 0;
        }
        kill(planter, SIGKILL);
        waitpid(planter, nullptr, 0);
        EXPECT_EQ(split, 0) << "rounds in which two copies took two names, of " << rounds;
        return 0;
    });
    JudgePrivateRun(result);
}

// Another user who fills /dev/shm with names (with our names' beginnings)
// delays a process's start a little at most: the sweep of killed processes'
// names lists the folder for a quarter of a second at most (it listed every
// name: 4.5 s for a million). A process's own dead names among a few of
// another user's still go. 3,000 names; ELD_CRASH_FULL_SWEEPS=1 for
// 1,000,000, which shows the bound.
TEST(CrashSemaphore, AFolderFullOfNamesDelaysTheStartALittleAtMost)
{
    const bool full = std::getenv("ELD_CRASH_FULL_SWEEPS") != nullptr;
    const int result = InPrivateShm(false, [full] {
        FreshShm();
        const int count = full ? 1000000 : 3000;
        const std::string deadsName = ReportSemaphore::FileFor(KilledWithItsName());
        EXPECT_TRUE(AsUser(kOtherUser, [&] {
            for (int i = 0; i < count; ++i) {
                const std::string name = ReportSemaphore::FileFor(static_cast<pid_t>(5000000 + i));
                close(open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666));
            }
            return true;
        }));
        EXPECT_TRUE(std::filesystem::exists(deadsName));
        const auto start = std::chrono::steady_clock::now();
        ReportSemaphore semaphore;
        EXPECT_TRUE(semaphore.Open(getpid(), ReportSemaphore::ProcessStartBootNs()));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(semaphore.IsNamed());
        if (full) {
            EXPECT_LT(took.count(), 2000) << "a folder full of names held the start";
        } else {
            EXPECT_FALSE(std::filesystem::exists(deadsName)) << "a dead process's name among others";
        }
        return 0;
    });
    JudgePrivateRun(result);
}

TEST(CrashSemaphore, NamesOfProcessesThatNoLongerExistGoWhenTheNextProcessMakesItsOwn)
{
    // Another test program that makes its report semaphore at the same
    // moment would sweep this test's dead names first; a child with a
    // /dev/shm of its own sees only its own.
    JudgePrivateRun(InPrivateShm(false, [] {
        SweepDeadProcessesNames();
        return 0;
    }));
}

TEST(CrashConcurrency, RunThreadAndWaitWaitsForTheRoutine)
{
    struct Context {
        std::atomic<bool> done{false};
        std::thread::id thread;
    } context;
    const auto routine = [](void* arg) {
        auto* c = static_cast<Context*>(arg);
        c->thread = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c->done.store(true);
    };
    EXPECT_TRUE(RunThreadAndWait(routine, &context));
    EXPECT_TRUE(context.done.load());
    EXPECT_NE(context.thread, std::this_thread::get_id());

    // Several callers at once, each with its own thread.
    std::vector<std::thread> callers;
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            EXPECT_TRUE(
                RunThreadAndWait([](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }, &ran));
        });
    }
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(ran.load(), 4);
}

TEST(CrashConcurrency, AbandonedThreadNeverRunsTheRoutine)
{
    // A start window of 0 ms: the caller either saw the start in time (the
    // routine ran and ended) or abandoned the thread (the routine never runs).
    for (int i = 0; i < 20; ++i) {
        auto* ran = new std::atomic<bool>(false);
        const bool waited =
            RunThreadAndWait([](void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }, ran, 0);
        if (waited) {
            EXPECT_TRUE(ran->load());
            delete ran;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(ran->load());
            delete ran;
        }
    }
}

TEST(CrashConcurrency, ReportSemaphoreLetsOneThroughAtATime)
{
    const pid_t pid = UnusedPid() + 1;
    sem_unlink(ReportSemaphore::NameFor(pid).c_str());
    ReportSemaphore semaphores[4];
    for (ReportSemaphore& s : semaphores)
        ASSERT_TRUE(s.Open(pid, ReportSemaphore::ProcessStartBootNs()));
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (ReportSemaphore& s : semaphores) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                s.Wait();
                const int n = inside.fetch_add(1) + 1;
                int seen = most.load();
                while (n > seen && !most.compare_exchange_weak(seen, n)) { }
                inside.fetch_sub(1);
                s.Post();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(most.load(), 1);
}

// Copies that open the semaphore of one process at the same moment (each
// creating it, or finding another's) meet on one name, and exactly one of
// them made it.
TEST(CrashConcurrency, CopiesOpeningAtOnceMeetOnOneName)
{
    const pid_t pid = UnusedPid() + 2;
    for (int choice = 0; choice < ReportSemaphore::kNameChoices; ++choice)
        sem_unlink(ReportSemaphore::NameFor(pid, choice).c_str());
    for (int round = 0; round < 10; ++round) {
        ReportSemaphore semaphores[6];
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (ReportSemaphore& s : semaphores) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < 6)
                    std::this_thread::yield();
                EXPECT_TRUE(s.Open(pid, ReportSemaphore::ProcessStartBootNs(), false));
            });
        }
        for (std::thread& t : threads)
            t.join();
        int creators = 0;
        for (ReportSemaphore& s : semaphores) {
            EXPECT_TRUE(s.IsNamed());
            EXPECT_EQ(s.File(), ReportSemaphore::FileFor(pid)) << "round " << round;
            creators += s.IsCreator() ? 1 : 0;
        }
        EXPECT_EQ(creators, 1) << "round " << round;
        ASSERT_TRUE(semaphores[0].TryWait());
        for (int i = 1; i < 6; ++i)
            EXPECT_FALSE(semaphores[i].TryWait()) << "round " << round;
        semaphores[0].Post();
    }
    EXPECT_FALSE(std::filesystem::exists(ReportSemaphore::FileFor(pid))) << "the creator removes the name";
}

TEST(CrashConcurrency, CleanersAndModulesFromManyThreads)
{
    struct Cleaner : CrashCleaner {
        void Clean() override { }
    };
    struct Module : CoreModule {
        bool Startup() override
        {
            starts.fetch_add(1);
            return true;
        }
        void Shutdown(bool) override { stops.fetch_add(1); }
        std::atomic<int> starts{0};
        std::atomic<int> stops{0};
    } module;
    ASSERT_TRUE(RegisterCoreModule(&module));
    const size_t before = CrashCleaner::RegisteredCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                Cleaner cleaner;
                const uint64_t mask = CoreModulesStartup();
                EXPECT_EQ(mask, 1u);
                CoreModulesShutdown(mask);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(CrashCleaner::RegisteredCount(), before);
    EXPECT_EQ(module.starts.load(), module.stops.load());
    EXPECT_GE(module.starts.load(), 1);
    UnregisterCoreModule(&module);
}

} // namespace
