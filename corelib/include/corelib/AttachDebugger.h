#pragma once
// Attaching a debugger to the running program, from the machine-wide
// registry value "Debugger" under "SOFTWARE\Microsoft\Windows NT\CurrentVersion\AeDebug"
// (platform/Registry.h), and the system fault reporter's place in the crash
// flow.
//
// The value is a command line in which up to two integer conversions (such as
// "%ld") stand for the process id and an event handle (0 here: the debugger's
// attach is seen by polling). It is checked before it is used as a format: a
// value with any other conversion is refused, as is one whose program is not
// an absolute path. The command is started from an argument list (blanks
// separate, double quotes group), never through a shell, and only it may trace
// this process.

#include "corelib/ExceptionRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kAeDebugKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";
inline constexpr const char* kAeDebugValue = "Debugger";
// How long AttachDebugger waits for the debugger to attach.
inline constexpr uint32_t kDebuggerAttachWaitMs = 120000;

// Whether a tracer is attached (TracerPid in procfs).
bool IsDebuggerPresent();

// The debugger's argument list: the registry text with its integer
// conversions filled with pid and eventHandle, split into arguments; nullopt
// when the text holds another conversion or more than two, or when its program
// is not an absolute path.
std::optional<std::vector<std::string>> BuildDebuggerCommand(
    const std::string& text, uint32_t pid, uint64_t eventHandle);

// True at once when a debugger is attached. Otherwise starts the registry's
// debugger and waits up to waitMs for it to attach (less when it exits
// first); returns whether one is attached.
[[nodiscard]] bool AttachDebugger(uint32_t waitMs = kDebuggerAttachWaitMs);

// There is no system fault reporter here: never reported, never asks for a
// debugger.
[[nodiscard]] bool ReportCrashToMicrosoft(ExceptionPointers* exceptionPointers, bool& launchDebugger);
