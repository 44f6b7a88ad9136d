#pragma once
// The uninstall program's crash report display: the crash dialog of the
// dialog program (platform/UiHelper.h), the crash mail handed to the
// desktop's mail program, and the memory dump.
//
// ShowCrashDialog is the core library's display routine (CrashReport.h). It
// runs the dialog on a thread of its own (unless the report context says the
// reporting thread must do it), and returns the report action the person
// chose: 1 quit, 2 debug, 4 ignore, 5 ignore with Shift, 8 continue, 9 ignore
// with Shift, Ctrl and Alt, 0 no decision. Without a display or a dialog
// program the report goes to stderr and the answer is 0 at once.

#include "corelib/DbgReportGenerator.h"
#include "platform/UiHelper.h"

#include <cstdint>
#include <string>

namespace sweepout {

// The action of a dialog result (a crash dialog button id) with the modifier
// keys held, under the report context's flags. A fault that cannot be
// ignored (context flag 0x4) turns every continuing action into 1: going on
// would run the faulting instruction again.
[[nodiscard]] uint32_t CrashDialogAction(int result, bool shift, bool ctrl, bool alt, uint32_t contextFlags);

// The display routine (SetCrashDisplayRoutine).
uint32_t ShowCrashDialog(const char* caption, DbgReportGenerator& generator);

// Makes ShowCrashDialog the core library's display routine.
void InstallCrashDialog();

// The crash-mail recipient: the user's name, "@" and the crash-mail domain
// ("<UNKNOWN>" when the name cannot be read).
std::string CrashMailAddress();

// Hands a mail to the desktop's mail program (xdg-email) with the body in an
// attached file; the body argument carries its first part (bodyPreview).
// True once the mail program has it; else errorText says why. Never starts a
// program as root.
[[nodiscard]] bool SendCrashMail(const std::string& address, const std::string& name,
    const std::string& subject, const std::string& body, const std::string& bodyPreview,
    std::string& errorText);

// The start-up warning shown when the debugging help is missing. Reached on
// Runs the dialog part on a thread of its own and waits for it
// (RunThreadAndWait's contract). Replaceable so that the fallback to the
// calling thread can be tried; nullptr restores RunThreadAndWait.
using DialogThreadRunner = bool (*)(void (*routine)(void* context), void* context, uint32_t startWindowMs);
void SetDialogThreadRunner(DialogThreadRunner runner) noexcept;

// The generic dialog, its call scope marked; an offered Send E-mail hands
// the request's subject and body to SendCrashMail.
[[nodiscard]] platform::GenericDialogResult ShowGenericDialog(platform::GenericDialogRequest request);

// this system only through the test program's switch (the stack-trace
// provider always loads): shows the generic dialog and answers false.
[[nodiscard]] bool WarnDebugHelpMissing();

} // namespace sweepout
