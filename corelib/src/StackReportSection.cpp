/*
 * Writes the report's stack section: a redacted command line, the thread id, then a stack trace
 * unless a registry value turns it off. IsEnabled decides whether the section is produced at all,
 * and GetTitle gives its heading.
 */
#include "corelib/StackReportSection.h"

#include "corelib/CallScopeMark.h"
#include "corelib/Debug.h"
#include "corelib/StackTrace.h"

#include <platform/CommandLine.h>
#include <platform/Registry.h>

std::vector<std::string> GetCommandLineArguments()
{
    return platform::OwnArguments();
}

CoreString GetCommandLineA()
{
    CoreString line;
    // Arguments are joined with no quoting; a single space goes only between two arguments, never
    // at either end.
    for (const std::string& argument : GetCommandLineArguments()) {
        if (!line.IsEmpty())
            line.Append(" ", 1);
        line.Append(argument.data(), static_cast<uint32_t>(argument.size()));
    }
    return line;
}

CoreString RedactCommandLine(const std::vector<std::string>& arguments)
{
    CoreString line;
    // Joins the same way as GetCommandLineA, but over what platform::BlankSecrets returns for the
    // arguments.
    for (const std::string& shown : platform::BlankSecrets(arguments)) {
        if (!line.IsEmpty())
            line.Append(" ", 1);
        line.Append(shown.data(), static_cast<uint32_t>(shown.size()));
    }
    return line;
}

void StackReportSection::Generate(
    CoreString& out, const DbgReportContext& context, const DbgThreadInfo& threadInfo, uint32_t timeLimitMs)
{
    // The command line may carry the player's password: it is never copied
    // into a report as it stands.
    out.AppendFormat("Command Line: %s\n", RedactCommandLine(GetCommandLineArguments()).Data());
    out.AppendFormat("Thread ID: 0x%08X\n", threadInfo.threadId);
    const std::optional<uint32_t> enabled = platform::RegistryReadDword(
        platform::RegistryHive::LocalMachine, kCorvaneKey, kEnableCppStackTraceValue);
    // Only a value that exists and equals 0 turns the trace off; a missing value or any other
    // number leaves it on.
    if (enabled && *enabled == 0) {
        out.AppendFormat(
            "%s", "(C++ Stack Trace is disabled because HKLM\\SOFTWARE\\Corvane\\EnableCppStackTrace=0)");
        return;
    }
    const ExceptionPointers* pointers = context.exceptionPointers;
    const CallScopeMark scope("DoStackTrace");
    // With exception pointers the captured frames are shown from the first; without them the trace
    // is taken here on the calling thread, so the first kStackReportOwnFrames frames are skipped.
    // A maxLength of 0 puts no limit on the text.
    StackTrace(pointers, out, 0, pointers ? 0 : kStackReportOwnFrames, kStackReportMaxFrames,
        threadInfo.threadHandle, timeLimitMs);
}

bool StackReportSection::IsEnabled(const DbgReportContext& context, const DbgThreadInfo&) const
{
    // Both the context's kContextNoDetail bit and the global kFlagNoStackSection bit must be
    // clear.
    return (context.flags & kContextNoDetail) == 0 && (Debug::Flags() & Debug::kFlagNoStackSection) == 0;
}

void StackReportSection::GetTitle(CoreString& out) const
{
    out = "C++ Stack Trace";
}
