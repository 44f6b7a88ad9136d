/*
 * Shows the crash dialog for a crash report and turns the button that was pressed into an action
 * code. ShowCrashDialog runs RunDialogPart on a worker thread through a replaceable runner, or on
 * the calling thread when the context asks for that or the thread does not start. RunDialogPart
 * shows the dialog through ShowOnce. It loops while the person asks for the stack and falls back
 * to printing the report on stderr when no dialog can be shown. DialogHost answers the dialog's
 * mail and dump requests through SendCrashMail, which hands the report to xdg-email, and through
 * WriteDumpFile. Call scopes mark dialog time, and UserWait pauses the report watchdog while a
 * person is looking.
 */
#include "sweepout/CrashDialog.h"

#include "corelib/CLog.h"
#include "corelib/CallScopeMark.h"
#include "corelib/CrashReport.h"
#include "corelib/Debug.h"
#include "corelib/RunThreadAndWait.h"
#include "platform/FdIo.h"
#include "platform/ProgramFolder.h"
#include "platform/Registry.h"
#include "platform/UiHelper.h"
#include "sweepout/CallScope.h"
#include "sweepout/MemoryDump.h"
#include "sweepout/Uninstall.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef ELD_CRASH_MAIL_DOMAIN
#define ELD_CRASH_MAIL_DOMAIN "nimra.invalid"
#endif

// Passed to posix_spawnp so that xdg-email gets this process's environment.
extern char** environ;

namespace sweepout {

namespace {

// Registry key and value for AlwaysShowStack; RunDialogPart reads the current user's value first,
// then the machine's.
constexpr const char* kRegistryKey = "SOFTWARE\\Corvane";
constexpr const char* kAlwaysShowStack = "AlwaysShowStack";
constexpr uint32_t kStackLogLevel = 5;
constexpr const char* kRootMailText =
    "The mail program is not started for the root user; copy the report or save it instead.";
constexpr const char* kMailSentText = "Thank you for sending the crash report! You're a swell person.";

// The attribute lets the compiler check each call's arguments against the format: argument 2 is
// the format, and the variable arguments start at 3.
void LogReportLine(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogReportLine(uint32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogWriteV(level, LogChannelId(kReportChannelName), format, args);
    va_end(args);
}

// An unset or empty TMPDIR gives /tmp; for example, TMPDIR="" yields "/tmp".
std::string TempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A private temporary file (mode 0600) removed when the object ends.
class TempFile {
public:
    // mkstemp fills in the XXXXXX in place. On any failure m_path stays empty, and ShowOnce then
    // shows no dialog; a file whose write failed is removed at once.
    explicit TempFile(const std::string& text)
    {
        std::string pattern = TempFolder() + "/sweepout-report-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0)
            return;
        const bool written = fchmod(fd, 0600) == 0 && platform::WriteFully(fd, text);
        close(fd);
        if (!written) {
            unlink(pattern.c_str());
            return;
        }
        m_path = pattern;
    }
    // Only a file that was fully written is removed, so a failed construction touches nothing
    // here.
    ~TempFile()
    {
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const noexcept { return m_path; }

private:
    std::string m_path;
};

// True while reports leave out the stack section.
bool StackSectionOff()
{
    return (Debug::Flags() & Debug::kFlagNoStackSection) != 0;
}

// Makes the report again with the stack section, logs it, and switches the
// section back off; the generator keeps the report with the stack.
void ReportOnceWithStack(DbgReportGenerator& generator)
{
    // When the stack section is already on, the report already holds the stack and nothing is
    // done.
    if (!StackSectionOff())
        return;
    Debug::ClearFlagBits(Debug::kFlagNoStackSection);
    // Dropping the cached report makes the following GetReport build it again with the section now
    // on.
    generator.DropReport();
    LogReportLine(
        kStackLogLevel, "Printing report a second time with stack:\n%s", generator.GetReport().Data());
    Debug::SetFlagBits(Debug::kFlagNoStackSection);
}

// The summary, four newlines, then the full report; it is used both for the dialog's file and for
// the stderr fallback.
std::string ReportText(DbgReportGenerator& generator)
{
    return std::string(generator.GetSummary().Data()) + "\n\n\n\n" + generator.GetReport().Data();
}

// The call scope "Dialog Waiting For User": from the moment a dialog is up
// until it ends (End, or the object's end). A person takes the time they
// need: the crash report's time limit does not run meanwhile.
class UserWait {
public:
    UserWait() = default;
    ~UserWait() { End(); }
    UserWait(const UserWait&) = delete;
    UserWait& operator=(const UserWait&) = delete;

    // Any open scope is ended first, so calling Begin twice still leaves exactly one scope and one
    // pause.
    void Begin()
    {
        End();
        m_id = PushCallScope("Dialog Waiting For User");
        m_open = true;
        m_pause.emplace();
    }
    // Can be called repeatedly: the scope is popped only while open, and resetting the optional
    // ends the watchdog pause.
    void End()
    {
        if (m_open)
            (void)PopCallScope(m_id);
        m_open = false;
        m_pause.reset();
    }

private:
    uint32_t m_id = 0;
    bool m_open = false;
    // The watchdog stays paused for as long as this optional holds a value.
    std::optional<Debug::ReportWatchdogPause> m_pause;
};

// The routine's side of the dialog: the mail and the dump.
class DialogHost : public platform::CrashDialogHost {
public:
    DialogHost(const char* caption, DbgReportGenerator& generator)
        : m_caption(caption), m_generator(generator)
    {
    }

    // Makes sure the report has the stack before anything is sent. The preview holds the person's
    // description and the summary, and the body adds the full report. On success text becomes the
    // thank-you line; on failure it keeps SendCrashMail's error.
    bool Mail(const std::string& description, std::string& text) override
    {
        ReportOnceWithStack(m_generator);
        const std::string program = ProgramFileName();
        const std::string subject = program + " " + m_caption + " Report";
        const std::string preview = "User description of how it happened:\n\n" + description + "\n\n" +
            program + " " + m_caption + ":\n\n" + m_generator.GetSummary().Data();
        const std::string body = preview + "\n\n\n\n" + m_generator.GetReport().Data();
        const std::string address = CrashMailAddress();
        (void)Debug::Initialize(Debug::ProductName().Data(), address.c_str(), 0);
        if (!SendCrashMail(address, address, subject, body, preview, text))
            return false;
        text = kMailSentText;
        return true;
    }

    std::string Dump(bool full, const std::string& path, const platform::DumpProgressSink& progress) override;

    // Opened is called by the dialog; Closed is called by ShowOnce after RunCrashDialog returns,
    // so the wait ends even if Opened never came.
    void Opened() override { m_wait.Begin(); }
    void Closed() { m_wait.End(); }

private:
    std::string m_caption;
    DbgReportGenerator& m_generator;
    UserWait m_wait;
};

// Returns the outcome line from WriteDumpFile, which the dialog shows to the person.
std::string DialogHost::Dump(bool full, const std::string& path, const platform::DumpProgressSink& progress)
{
    // Without debug flag 0x8 there is no progress dialog: the lines and the
    // outcome are only printed (WriteDumpFile prints them).
    const bool showProgress = (Debug::Flags() & Debug::kFlagBigReserve) != 0;
    // The progress dialog is a modeless one, open for the dump's length.
    const uint32_t scope = showProgress ? PushCallScope("AutoDialog::CreateModeless") : 0;
    std::string outcome;
    (void)WriteDumpFile(
        path, full ? kDumpFull : kDumpMini, m_generator.GetContext(), m_generator.GetThreadInfo(),
        [&](const std::string& line) { return showProgress ? progress(line) : true; }, outcome);
    // The final outcome line is handed to the progress dialog as well, before its scope ends.
    if (showProgress) {
        (void)progress(outcome);
        (void)PopCallScope(scope);
    }
    return outcome;
}

// One showing of the crash dialog; the dialog's result.
platform::CrashDialogResult ShowOnce(const char* caption, DbgReportGenerator& generator)
{
    // The context flags decide the extra message text and which buttons are enabled.
    const uint32_t flags = generator.GetContext().flags;
    // The report is written to a private file for the dialog to show; the file is removed when
    // ShowOnce returns.
    const TempFile report(ReportText(generator));
    platform::CrashDialogRequest request;
    // snprintf truncates a longer title to 511 characters.
    char title[512];
    std::snprintf(title, sizeof title, "%s (pid %d) %s", ProgramFileName().c_str(),
        static_cast<int>(getpid()), caption);
    request.title = title;
    request.message = "An error has occurred, and the program will now end.";
    if ((flags & kContextCannotDebug) != 0)
        request.message += "  This error cannot be debugged.";
    if ((flags & kContextCannotIgnore) != 0)
        request.message += "  This error cannot be ignored.";
    request.message += "\nA crash report follows:";
    request.reportFile = report.Path();
    // One flag drives Continue, Ignore and the window's close box together.
    const bool canIgnore = (flags & kContextCannotIgnore) == 0;
    request.buttons = {
        {platform::kCrashSendMail, true},
        {platform::kCrashCopy, true},
        {platform::kCrashDebug, (flags & kContextCannotDebug) == 0},
        {platform::kCrashContinue, canIgnore},
        {platform::kCrashIgnore, canIgnore},
        {platform::kCrashShowStack, StackSectionOff()},
        {platform::kCrashSaveDump, true},
        {platform::kCrashQuit, true},
    };
    request.closeEnabled = canIgnore;
    request.showDumpProgress = (Debug::Flags() & Debug::kFlagBigReserve) != 0;
    // Without a report file, a default result is returned and no dialog is shown.
    if (report.Path().empty())
        return {};
    DialogHost host(caption, generator);
    const uint32_t scope = PushCallScope("AutoDialog::Create");
    const platform::CrashDialogResult result = RunCrashDialog(platform::ProgramFolder(), request, host);
    // The user-wait scope was pushed inside AutoDialog::Create, so it must be popped first to keep
    // the scopes in stack order.
    host.Closed();
    (void)PopCallScope(scope);
    return result;
}

// A null value means RunThreadAndWait is used. The value is atomic so it can be set and read from
// different threads.
std::atomic<DialogThreadRunner> g_threadRunner{nullptr};

// Carries the inputs, and the resulting action, between ShowCrashDialog and RunDialogPart, which
// may run on another thread; action starts as kActionNone.
struct DialogCall {
    const char* caption;
    DbgReportGenerator* generator;
    uint32_t action;
};

void RunDialogPart(void* argument)
{
    auto* call = static_cast<DialogCall*>(argument);
    DbgReportGenerator& generator = *call->generator;
    const std::optional<uint32_t> user =
        platform::RegistryReadDword(platform::RegistryHive::CurrentUser, kRegistryKey, kAlwaysShowStack);
    // Any current-user value wins, even zero. For example, a current-user 0 with a machine-wide 1
    // gives 0, and the stack is not forced.
    const std::optional<uint32_t> always = user
        ? user
        : platform::RegistryReadDword(platform::RegistryHive::LocalMachine, kRegistryKey, kAlwaysShowStack);
    // Unlike ReportOnceWithStack, the flag stays cleared, so every later report also carries the
    // stack.
    if (always.value_or(0) != 0 && StackSectionOff()) {
        Debug::ClearFlagBits(Debug::kFlagNoStackSection);
        generator.DropReport();
    }
    // Show stack shows the dialog again with the stack in the report; every other button ends the
    // loop.
    for (;;) {
        const platform::CrashDialogResult result = ShowOnce(call->caption, generator);
        if (!result.shown) {
            // No one to ask: the report goes where a person may read it later.
            std::fprintf(stderr, "%s\n", ReportText(generator).c_str());
            std::fflush(stderr);
            call->action = kActionNone;
            return;
        }
        if (result.id != platform::kCrashShowStack) {
            call->action = CrashDialogAction(
                result.id, result.shift, result.ctrl, result.alt, generator.GetContext().flags);
            return;
        }
        // The flag is back on afterwards, so the next showing disables Show stack; the generator
        // keeps the report with the stack for that showing's text.
        ReportOnceWithStack(generator);
    }
}

} // namespace

// Unknown ids give kActionNone. For example, Ignore with only shift gives kActionStepOver, and
// with shift, ctrl and alt gives 9. Any continuing action becomes kActionTerminate when the
// context cannot be ignored.
uint32_t CrashDialogAction(int result, bool shift, bool ctrl, bool alt, uint32_t contextFlags)
{
    uint32_t action = kActionNone;
    switch (result) {
    case platform::kCrashSendMail: action = kActionTerminate; break; // Quit ends on Send E-mail's id
    case platform::kCrashDebug: action = kActionFaultReporter; break;
    case platform::kCrashContinue: action = kActionStepOver2; break;
    case platform::kCrashIgnore:
        // All three keys are tested first, so shift with ctrl alone still counts as shift only.
        action = shift && ctrl && alt ? 9u : shift ? kActionStepOver : kActionIgnore;
        break;
    default: return kActionNone;
    }
    const bool continues =
        action == kActionIgnore || action == kActionStepOver || action == kActionStepOver2 || action == 9u;
    if (continues && (contextFlags & kContextCannotIgnore) != 0)
        return kActionTerminate;
    return action;
}

// A null caption becomes "". If the runner reports that the thread did not start, the dialog runs
// on this thread instead. The chosen action is logged and returned.
uint32_t ShowCrashDialog(const char* caption, DbgReportGenerator& generator)
{
    DialogCall call{caption ? caption : "", &generator, kActionNone};
    if ((generator.GetContext().flags & kContextOwnThread) != 0) {
        RunDialogPart(&call);
    } else if (const DialogThreadRunner runner = g_threadRunner.load();
               !(runner ? runner : &RunThreadAndWait)(&RunDialogPart, &call, kRunThreadStartWindowMs)) {
        std::printf("Looks like the thread isn't going to start. Running the dialog in this thread.\n");
        std::fflush(stdout);
        RunDialogPart(&call);
    }
    LogReportLine(kReportLogLevel, "Crash dialog action %u\n", call.action);
    return call.action;
}

// Passing nullptr restores RunThreadAndWait.
void SetDialogThreadRunner(DialogThreadRunner runner) noexcept
{
    g_threadRunner.store(runner);
}

void InstallCrashDialog()
{
    SetCrashDisplayRoutine(&ShowCrashDialog);
    // The crash report's own scopes go to the same profile.
    SetCallScopeHooks(&PushCallScope, &PopCallScope);
}

// Uses the effective user's login name, or "<UNKNOWN>" when the lookup fails or the name is empty.
std::string CrashMailAddress()
{
    const passwd* user = getpwuid(geteuid());
    const std::string name = user && user->pw_name && *user->pw_name ? user->pw_name : "<UNKNOWN>";
    return name + "@" + ELD_CRASH_MAIL_DOMAIN;
}

// Returns true only when xdg-email exits with 0. On every failure errorText is set, and any report
// file and folder made here are removed.
bool SendCrashMail(const std::string& address, const std::string& name, const std::string& subject,
    const std::string& body, const std::string& bodyPreview, std::string& errorText)
{
    (void)name; // a mail link names the recipient by address only
    // The richer messaging interface has no counterpart here: its step fails
    // at once and the simple one does the work.
    const uint32_t scope = PushCallScope("ExtendedMAPI::SendMessage");
    (void)PopCallScope(scope);

    if (geteuid() == 0) {
        // The mail program (or a browser for a web mail link) as root.
        errorText = kRootMailText;
        return false;
    }
    // The whole body goes into an attached file, owner-only in a private
    // folder: a command-line argument or mail link cannot carry a report.
    // The file stays after the hand-over, since the mail program may read it
    // only when the person sends the mail.
    std::string folder = TempFolder() + "/sweepout-mail-XXXXXX";
    // mkdtemp creates the folder with mode 0700 and fills in the XXXXXX in place.
    if (!mkdtemp(folder.data())) {
        errorText = "could not create the report file: " + std::string(std::strerror(errno));
        return false;
    }
    const std::string file = folder + "/" + ProgramFileName() + "-crash-report.txt";
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse anything already at that path.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && platform::WriteFully(fd, body);
    if (fd >= 0)
        close(fd);
    if (!written) {
        errorText = "could not write the report file: " + std::string(std::strerror(errno));
        unlink(file.c_str());
        rmdir(folder.c_str());
        return false;
    }

    // The recipient address goes last, after the options.
    const std::vector<std::string> args = {
        "xdg-email", "--utf8", "--subject", subject, "--body", bodyPreview, "--attach", file, address};
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // xdg-email reads from /dev/null instead of the program's standard input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, "xdg-email", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        errorText = err == ENOENT ? "could not find xdg-email"
                                  : "could not start xdg-email: " + std::string(std::strerror(err));
        unlink(file.c_str());
        rmdir(folder.c_str());
        return false;
    }
    int status = 0;
    // waitpid is retried while a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    // An exit status gives its own number, and a signal gives 128 plus its number; for example,
    // being killed by signal 9 gives "Messaging API error 137."
    const unsigned long code = WIFEXITED(status) ? static_cast<unsigned long>(WEXITSTATUS(status))
                                                 : 128ul + static_cast<unsigned long>(WTERMSIG(status));
    char text[64];
    std::snprintf(text, sizeof text, "Messaging API error %lu.", code);
    errorText = text;
    unlink(file.c_str());
    rmdir(folder.c_str());
    return false;
}

// Prints the text on stderr, also logs it when report logging is on, and shows a one-button dialog
// that closes itself after 60 seconds; it always returns false.
bool WarnDebugHelpMissing()
{
    const char* text =
        "This program needs version 6.0.7.0 or later of the debugging help library dbghelp.dll. It may be "
        "put "
        "in any folder on the PATH except the System32 folder. It comes with the debugging tools package of "
        "the system's maker.\n";
    std::fputs(text, stderr);
    if ((Debug::Flags() & Debug::kFlagLogReports) != 0)
        LogReportLine(kReportLogLevel, "%s", text);
    platform::GenericDialogRequest request;
    request.title = "Cannot find dbghelp.dll 6.0.7.0 or greater";
    request.message = text;
    request.buttons = {"Ok, I'll install dbghelp.dll"};
    request.timeoutMs = 60000;
    (void)ShowGenericDialog(request);
    return false;
}

// The request is taken by value, so the sendMail and opened callbacks added here do not reach the
// caller's copy. The mail callback sends the same text as preview and as attachment. Scopes are
// popped in the reverse of their push order.
platform::GenericDialogResult ShowGenericDialog(platform::GenericDialogRequest request)
{
    if (request.offerMail) {
        request.sendMail = [](const std::string& address, const std::string& subject, const std::string& body,
                               std::string& text) {
            if (!SendCrashMail(address, address, subject, body, body, text))
                return false;
            text = kMailSentText;
            return true;
        };
    }
    const uint32_t scope = PushCallScope("SuperGenericDlg::Create");
    const uint32_t dialogScope = PushCallScope("AutoDialog::Create");
    UserWait wait;
    // The callback holds wait by reference, so it may only be called while RunGenericDialog is
    // running.
    request.opened = [&wait] { wait.Begin(); };
    const platform::GenericDialogResult result = RunGenericDialog(platform::ProgramFolder(), request);
    wait.End();
    (void)PopCallScope(dialogScope);
    (void)PopCallScope(scope);
    return result;
}

} // namespace sweepout
