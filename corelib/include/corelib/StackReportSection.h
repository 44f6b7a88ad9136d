#pragma once
// The stack section of a crash report ("C++ Stack Trace"): the command line
// (with secrets blanked), the faulting thread's id and the stack trace with
// the CPU registers. Enabled only when the debug flag kFlagNoStackSection is
// clear; the machine-wide registry value "EnableCppStackTrace" = 0 under
// "SOFTWARE\Corvane" keeps the trace out even then.

#include "corelib/CoreString.h"
#include "corelib/DbgReportSection.h"

#include <string_view>
#include <vector>

inline constexpr const char* kCorvaneKey = "SOFTWARE\\Corvane";
inline constexpr const char* kEnableCppStackTraceValue = "EnableCppStackTrace";
inline constexpr uint32_t kStackReportMaxFrames = 512;
// Frames of the report's own code on top of a stack walked without exception
// pointers.
inline constexpr uint32_t kStackReportOwnFrames = 5;

class StackReportSection : public DbgReportSection {
public:
    void Generate(CoreString& out, const DbgReportContext& context, const DbgThreadInfo& threadInfo,
        uint32_t timeLimitMs) override;
    bool IsEnabled(const DbgReportContext& context, const DbgThreadInfo& threadInfo) const override;
    void GetTitle(CoreString& out) const override;
};

// The process's arguments (procfs), the program first.
std::vector<std::string> GetCommandLineArguments();
// The process's command line: its arguments joined with blanks.
CoreString GetCommandLineA();
// The arguments joined with blanks, every secret replaced by "********"
// (platform::BlankSecrets): the argument after a switch whose name holds
// "password", "passwd", "secret", "token" or "ticket" (any case, "-password
// hunter2"), and the value of such a name given with '=' or ':'
// ("--password=hunter2", "ticket=abc").
CoreString RedactCommandLine(const std::vector<std::string>& arguments);
