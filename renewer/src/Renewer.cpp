#include "Renewer.h"

#include "ProgressRecord.h"
#include "corelib/CmdLineParser.h"
#include "corelib/CopyWithBackup.h"
#include "corelib/CoreVFormat.h"
#include "corelib/ErrorText.h"
#include "corelib/FileInfo.h"
#include "corelib/PathFunctions.h"
#include "corelib/TimeSource.h"
#include "platform/FdIo.h"
#include "platform/ModuleFolder.h"
#include "platform/ModuleNames.h"
#include "platform/SelfPatch.h"
#include "platform/Win32Error.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPasses = 5;
constexpr uint32_t kRetryPauseMs = 2000;
constexpr uint32_t kParentPollMs = 100;
// A self-patcher waiting for another one's locks looks again this often.
constexpr uint32_t kLockPollMs = 100;
constexpr size_t kMaxImagePath = 520;
// expandEnvironmentRefs stops after this many substitutions, or once the text
// is longer than the longest environment value the system allows.
constexpr uint32_t kMaxSubstitutions = 64;
constexpr size_t kMaxExpandedLength = 32767;
constexpr uint32_t kFacilityWin32 = 7;
constexpr uint32_t kNanosecondsPerSecond = 1000000000u;
constexpr const char* kMask = "********";

// The log's state is built on first use: process attach (an ELF
// constructor) may run before this file's static objects are initialised.
std::mutex g_logLock; // constant-initialised
struct LogState {
    std::string path;
    std::vector<std::string> secrets;
};
LogState& Log() // under g_logLock
{
    static LogState state;
    return state;
}

std::string Narrow(const CoreWString& text)
{
    return CoreString::FromWide(text.Data()).Data();
}

CoreWString Wide(const std::string& text)
{
    return CoreWString::FromNarrow(text.c_str());
}

// folder/name as a path of this system: the path layer accepts '\' as a
// separator, and so do the names on the command line.
std::string NativePath(const CoreWString& folder, const CoreWString& name = CoreWString())
{
    std::string path = Narrow(folder);
    if (!name.IsEmpty()) {
        if (!path.empty() && path.back() != '/' && path.back() != '\\')
            path += '/';
        path += Narrow(name);
    }
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

bool PathExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The low 16 bits of a result and their text, as the log lines show them.
uint32_t LowBits(HRESULT result)
{
    return static_cast<uint32_t>(result) & 0xFFFFu;
}

std::string ProgramFolderOfThisModule()
{
    return platform::ModuleFolder(reinterpret_cast<const void*>(&RunRenewer));
}

void ShowErrorBox(const CoreWString& text)
{
    (void)platform::ShowMessageBox(ProgramFolderOfThisModule(), "Renewer", Narrow(text), "error", "ok");
}

void SetResultVariable(HRESULT result)
{
    char value[16];
    std::snprintf(value, sizeof value, "0x%08x", static_cast<unsigned>(result));
    setenv("RENEWER_RESULT", value, 1);
}

bool EqualsIgnoringAsciiCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// The arguments that follow a "-password" switch (any letter case) are
// hidden from every log line from now on.
void RegisterSecrets(const CDynArray<CoreWString>& arguments)
{
    std::lock_guard<std::mutex> hold(g_logLock);
    for (uint32_t i = 0; i + 1 < arguments.Count(); ++i) {
        if (EqualsIgnoringAsciiCase(Narrow(arguments[i]), "-password")) {
            const std::string secret = Narrow(arguments[i + 1]);
            if (!secret.empty())
                Log().secrets.push_back(secret);
        }
    }
}

void HideSecrets(std::string& text)
{
    for (const std::string& secret : Log().secrets) {
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + std::strlen(kMask)))
            text.replace(at, secret.size(), kMask);
    }
}

// Splits the command line by the grammar's rules (only the blank separates,
// quotes group and are dropped, no escapes) and logs the arguments.
bool SplitArguments(const char16_t* commandLine, CDynArray<CoreWString>& arguments)
{
    if (!commandLine) {
        renewerLog("Error: No command line given\n");
        return false;
    }
    if (!SplitCommandLineW(commandLine, arguments)) {
        renewerLog("Error: Mismatched quote (\")\n");
        return false;
    }
    RegisterSecrets(arguments);
    renewerLog("Argument List:\n");
    for (const CoreWString& argument : arguments)
        renewerLog("\t%ls\n", argument.Data());
    return true;
}

// The front argument, removed from the list; false when there is none.
bool TakeNext(std::vector<CoreWString>& arguments, CoreWString& out)
{
    if (arguments.empty() || arguments.front().IsEmpty())
        return false;
    out = arguments.front();
    arguments.erase(arguments.begin());
    return true;
}

// An unsigned number in C notation (0x hexadecimal, leading 0 octal); text
// that is no number reads as 0.
uint32_t ReadNumber(const CoreWString& text)
{
    return static_cast<uint32_t>(std::strtoul(Narrow(text).c_str(), nullptr, 0));
}

// The executable of a process (at most 520 characters), without the
// " (deleted)" that marks a replaced file. Empty when it cannot be read.
std::string ProcessImage(const std::string& pid)
{
    char target[PATH_MAX + 16];
    const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    std::string image(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (image.size() > deleted.size() &&
        image.compare(image.size() - deleted.size(), deleted.size(), deleted) == 0)
        image.resize(image.size() - deleted.size());
    return image;
}

HRESULT BuildPostCommand(RenewerContext& context, std::vector<CoreWString>& arguments)
{
    if (!TakeNext(arguments, context.postCommand)) {
        renewerLog("There is no post patch command\n.");
        return E_INVALIDARG;
    }
    std::u16string post;
    auto appendQuoted = [&post](const CoreWString& argument) {
        post += u" \"";
        post += argument.View();
        post += u"\"";
    };
    if (!PathExists(NativePath(context.postCommand))) {
        renewerLog("Could not find post patch command: %ls\n", context.postCommand.Data());
        appendQuoted(context.postCommand);
        context.postCommand = CoreWString();
        const std::string image = ProcessImage(std::to_string(context.parentPid));
        if (!image.empty() && image.size() <= kMaxImagePath)
            context.postCommand = Wide(image);
    }
    for (const CoreWString& argument : arguments)
        appendQuoted(argument);
    context.postArguments = CoreWString(std::u16string_view(post));
    context.postArguments.Trim(true, true, CoreWString(u" \n\r\t\f"));
    return S_OK;
}

// The real path of path's longest existing part, with the rest appended: so
// a link anywhere in the existing part is followed.
std::string ResolveExisting(const std::string& path)
{
    std::error_code ec;
    fs::path remaining = fs::absolute(path, ec).lexically_normal();
    if (ec)
        return {};
    fs::path rest;
    while (!remaining.empty()) {
        char real[PATH_MAX];
        if (realpath(remaining.c_str(), real)) {
            fs::path resolved = rest.empty() ? fs::path(real) : fs::path(real) / rest;
            std::string text = resolved.lexically_normal().string();
            while (text.size() > 1 && text.back() == '/')
                text.pop_back();
            return text;
        }
        if (remaining == remaining.root_path())
            break;
        rest = rest.empty() ? remaining.filename() : remaining.filename() / rest;
        remaining = remaining.parent_path();
    }
    return {};
}

bool IsInsideFolder(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return !path.empty() && path[0] == '/';
    return path == folder ||
        (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

// A name is replaced only when it is a safe relative path and its folder,
// as far as it exists, stays inside each of the three folders (a symbolic
// link in the installation must not lead the copy elsewhere).
bool NameStaysInside(const RenewerContext& context, const CoreWString& name)
{
    if (!IsSafeRelativePath(name))
        return false;
    for (const CoreWString* folder :
        {&context.patchFolder, &context.applicationFolder, &context.backupFolder}) {
        const std::string root = ResolveExisting(NativePath(*folder));
        const std::string parent =
            ResolveExisting(fs::path(NativePath(*folder, name)).parent_path().string());
        if (root.empty() || parent.empty() || !IsInsideFolder(parent, root))
            return false;
    }
    return true;
}

// What lstat finds at a path: nothing, an entry (st filled), or an error.
enum class Presence {
    kAbsent,
    kPresent,
    kUnknown
};

Presence LookAt(const std::string& path, struct stat& st)
{
    if (lstat(path.c_str(), &st) == 0)
        return Presence::kPresent;
    return errno == ENOENT || errno == ENOTDIR ? Presence::kAbsent : Presence::kUnknown;
}

// A symbolic link in the patch folder is never moved into the installation:
// it could make an installed name lead anywhere.
HRESULT RefuseLink(const CoreWString& name, const std::string& patchCopy)
{
    renewerLog(
        "Refusing \"%ls\": the patch file \"%s\" is a symbolic link\n", name.Data(), patchCopy.c_str());
    return E_INVALIDARG;
}

// What the replacement of name is about to do, from the patch copy as it is
// now: move it in, or (no patch copy) delete the installed file. A link, or a
// patch copy that cannot be looked at, fails the name rather than reading as
// a deletion.
HRESULT PlannedStep(const CoreWString& name, const std::string& patchCopy, RenewerProgressEntry& entry)
{
    struct stat st;
    switch (LookAt(patchCopy, st)) {
    case Presence::kAbsent:
        entry = RenewerProgressEntry{RenewerProgressEntry::Kind::kDelete, {}, {}};
        return S_OK;
    case Presence::kUnknown: return HResultFromErrno(errno);
    case Presence::kPresent: break;
    }
    if (S_ISLNK(st.st_mode))
        return RefuseLink(name, patchCopy);
    entry = RenewerProgressEntry{RenewerProgressEntry::Kind::kInstall, IdentityOf(st), {}};
    return S_OK;
}

// Reads up to size bytes, fewer only at the end of the file; -1 on an error.
ssize_t ReadUpTo(int fd, char* buffer, size_t size)
{
    size_t filled = 0;
    while (filled < size) {
        const ssize_t n = read(fd, buffer + filled, size - filled);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        filled += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(filled);
}

// Whether two files hold the same bytes (both read to the end).
bool SameContents(const std::string& a, const std::string& b)
{
    platform::UniqueFd first(open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    platform::UniqueFd second(open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (first.Get() < 0 || second.Get() < 0)
        return false;
    static constexpr size_t kChunk = 64 * 1024;
    std::string left(kChunk, '\0');
    std::string right(kChunk, '\0');
    for (;;) {
        const ssize_t n = ReadUpTo(first.Get(), left.data(), kChunk);
        const ssize_t m = ReadUpTo(second.Get(), right.data(), kChunk);
        if (n < 0 || n != m || std::memcmp(left.data(), right.data(), static_cast<size_t>(n)) != 0)
            return false;
        if (static_cast<size_t>(n) < kChunk)
            return true;
    }
}

// Whether the installed entry (app, looked at with lstat) is the patch copy
// `patchCopy` identified before its move: moved in (its device and inode), or
// copied in across file systems as a "copied" fact says (the installed file
// is still the copy recorded right after it was made). Size and time alone
// never decide: a coarser file system cuts the time, and two files written
// within one clock tick share it.
bool IsInstalledCopy(
    const RenewerFileIdentity& patchCopy, const struct stat& app, const RenewerProgressEntry* fact)
{
    if (!S_ISREG(app.st_mode))
        return false;
    const RenewerFileIdentity now = IdentityOf(app);
    if (now.device == patchCopy.device && now.inode == patchCopy.inode)
        return true;
    return fact && fact->kind == RenewerProgressEntry::Kind::kCopied && fact->identity == patchCopy &&
        fact->installed == now;
}

// Whether the installed file's modification time is the patch copy's as a
// copy keeps it on the installation's file system: the same, or cut to that
// file system's coarser steps (whole seconds on ext3, two on FAT), never later.
bool HasCopiedTime(const RenewerFileIdentity& installed, const RenewerFileIdentity& patchCopy)
{
    constexpr int64_t kCoarsestStepNs = 2 * int64_t{kNanosecondsPerSecond};
    if (patchCopy.mtimeSeconds < installed.mtimeSeconds)
        return false;
    // Not negative, so the difference fits an unsigned number.
    const uint64_t seconds =
        static_cast<uint64_t>(patchCopy.mtimeSeconds) - static_cast<uint64_t>(installed.mtimeSeconds);
    if (seconds > 2)
        return false;
    const int64_t behind = static_cast<int64_t>(seconds) * int64_t{kNanosecondsPerSecond} +
        int64_t{patchCopy.mtimeNanoseconds} - int64_t{installed.mtimeNanoseconds};
    return behind >= 0 && behind < kCoarsestStepNs;
}

// Whether a copy across file systems was interrupted after the installed file
// was complete and before the patch copy went: the patch copy is still the
// one planned, on another file system, and the installed file has its size,
// its time (as the copy keeps it) and its bytes. On one file system the
// patch copy is renamed in, so a file beside it is never an unfinished copy
// (an old file may hold the same bytes).
bool IsUnfinishedCopy(const RenewerFileIdentity& patchCopy, const std::string& patchPath,
    const struct stat& app, const std::string& installedPath)
{
    struct stat patch;
    const RenewerFileIdentity installed = IdentityOf(app);
    return S_ISREG(app.st_mode) && installed.device != patchCopy.device && installed.size == patchCopy.size &&
        HasCopiedTime(installed, patchCopy) && LookAt(patchPath, patch) == Presence::kPresent &&
        S_ISREG(patch.st_mode) && IdentityOf(patch) == patchCopy && SameContents(installedPath, patchPath);
}

// The command this run serves, as the progress record holds it: the parent,
// the folders and the names, never the post command.
std::string ProgressCommand(const RenewerContext& context)
{
    char pid[16];
    std::snprintf(pid, sizeof pid, "0x%08x", static_cast<unsigned>(context.parentPid));
    std::string text = pid;
    for (const CoreWString* folder :
        {&context.patchFolder, &context.applicationFolder, &context.backupFolder})
        text += " \"" + Narrow(*folder) + "\"";
    text += ' ' + std::to_string(context.pendingFiles.size());
    for (const CoreWString& name : context.pendingFiles)
        text += " \"" + Narrow(name) + "\"";
    return EscapeProgressCommand(text);
}

enum class Plan {
    kCompleted, // this command completed in an earlier run: nothing to do
    kReplace, // the names still to do, the others in done
    kFailed, // a planned install whose patch copy is gone and is not installed
};

// What this run decided about a name that needs no file operation.
enum class Settled {
    kByInterruptedRun, // this command's killed run did it
    kByOtherRun, // the planned patch copy is installed (another run did it)
    kNothingInstalled, // a deletion with nothing to delete
};

// Reads what an earlier run left and decides every pending name, before any
// file moves. A record of this command that completed ends the run; one that
// a killed run of this command left gives its entries; any other record
// (another command, or unreadable) is set aside, all but its "copied" facts.
// Each name then follows this command's entry, else the step planned when
// the command started (planRenewerPatches), else what the patch folder shows
// now:
//  - install X: settled when the installed file is X (or a finished copy of
//    it); failed (failing, failure) when X is gone and not installed;
//  - delete: settled when neither the installed file nor a patch copy is
//    there (the backup is not touched);
//  - otherwise the name is to do, recorded as what the patch folder now
//    holds (one write before the first move; a failed write is only logged
//    here: each name's own step writes the record again before it moves).
// Nothing is written when a name fails.
Plan PlanReplacement(const RenewerContext& context, const std::string& command,
    RenewerProgressRecord& progress, std::map<std::string, Settled>& done, CoreWString& failing,
    HRESULT& failure)
{
    std::string problem;
    RenewerProgressEntries facts;
    bool ours = false;
    if (!progress.Load(problem)) {
        renewerLog("Ignoring the progress record \"%s\": %s\n", progress.Path().c_str(), problem.c_str());
    } else if (progress.Command() == command) {
        if (progress.IsDone())
            return Plan::kCompleted;
        ours = true;
    } else if (!progress.Command().empty()) {
        renewerLog("Ignoring the progress record \"%s\": it was written for another self patch\n",
            progress.Path().c_str());
        facts = progress.Entries();
    }
    const RenewerProgressEntries earlier = ours ? progress.Entries() : RenewerProgressEntries();
    if (!ours)
        progress.Begin(command);

    for (const CoreWString& name : context.pendingFiles) {
        const std::string key = Narrow(name);
        const std::string patchCopy = NativePath(context.patchFolder, name);
        const std::string installed = NativePath(context.applicationFolder, name);
        const auto find = [&key](const RenewerProgressEntries& entries) -> const RenewerProgressEntry* {
            const auto it = entries.find(key);
            return it == entries.end() ? nullptr : &it->second;
        };
        const RenewerProgressEntry* intent = find(earlier);
        if (!intent)
            intent = find(context.plannedSteps);
        const RenewerProgressEntry* fact =
            intent && intent->kind == RenewerProgressEntry::Kind::kCopied ? intent : find(facts);
        struct stat app;
        const Presence appState = LookAt(installed, app);
        if (intent && intent->kind != RenewerProgressEntry::Kind::kDelete && appState != Presence::kUnknown) {
            const RenewerFileIdentity& copy = intent->identity;
            if (appState == Presence::kPresent && IsInstalledCopy(copy, app, fact)) {
                done.emplace(key, ours ? Settled::kByInterruptedRun : Settled::kByOtherRun);
                // Kept in this run's record, so a later run can tell it too.
                progress.Set(key, IsInstalledCopy(copy, app, nullptr) ? *intent : *fact);
                continue;
            }
            if (appState == Presence::kPresent && IsUnfinishedCopy(copy, patchCopy, app, installed)) {
                done.emplace(key, ours ? Settled::kByInterruptedRun : Settled::kByOtherRun);
                progress.Set(
                    key, RenewerProgressEntry{RenewerProgressEntry::Kind::kCopied, copy, IdentityOf(app)});
                continue;
            }
            struct stat patch;
            if (LookAt(patchCopy, patch) == Presence::kAbsent) {
                renewerLog(
                    "\"%ls\": its patch file \"%s\" is gone and is not the installed file; no file was "
                    "changed\n",
                    name.Data(), patchCopy.c_str());
                failing = name;
                failure = HResultFromWin32(platform::kErrorFileNotFound);
                return Plan::kFailed;
            }
        } else if (intent && intent->kind == RenewerProgressEntry::Kind::kDelete &&
            appState == Presence::kAbsent) {
            struct stat patch;
            if (LookAt(patchCopy, patch) == Presence::kAbsent) {
                done.emplace(key, ours ? Settled::kByInterruptedRun : Settled::kNothingInstalled);
                progress.Set(key, *intent);
                continue;
            }
        }
        RenewerProgressEntry planned;
        if (SUCCEEDED(PlannedStep(name, patchCopy, planned)))
            progress.Set(key, planned);
    }
    const HRESULT saved = progress.Save();
    if (FAILED(saved))
        renewerLog("Could not write the progress record \"%s\", HResult 0x%08x\n", progress.Path().c_str(),
            static_cast<unsigned>(saved));
    return Plan::kReplace;
}

// Writes how the run ended: the command completed ("done" with its "copied"
// facts), or every file was put back (no record).
void SaveOutcome(RenewerProgressRecord& progress)
{
    const HRESULT saved = progress.Save();
    if (FAILED(saved))
        renewerLog("Could not update the progress record \"%s\", HResult 0x%08x\n", progress.Path().c_str(),
            static_cast<unsigned>(saved));
}

// Takes the run's locks (platform/SelfPatch.h): the lock file beside the
// progress record, then the application folder, polling while another
// self-patcher holds either, for kLockWaitMinutes at most (the library's
// clock, so a test's clock runs the wait out at once). S_OK when held; a
// folder that cannot be locked is logged and left to the lock file. A lock
// file that cannot be taken, or a wait that runs out, releases everything
// and gives the failure with the text for the box.
HRESULT TakeLocks(const RenewerContext& context, platform::SelfPatchLock& recordLock,
    platform::SelfPatchLock& folderLock, CoreWString& boxText)
{
    const std::string lockFile = platform::SelfPatchLockPath(NativePath(context.patchFolder));
    const std::string folder = NativePath(context.applicationFolder);
    const uint64_t deadline = CoreMonotonicNanoseconds() + uint64_t{kLockWaitMinutes} * 60u * 1000000000u;
    bool waiting = false;
    for (;;) {
        if (!recordLock.IsHeld() &&
            recordLock.TryTakeFile(lockFile) == platform::SelfPatchLock::Result::kFailed) {
            const uint32_t error = platform::Win32ErrorFromErrno(recordLock.Error());
            const CoreWString text = FormatWin32Error(error);
            renewerLog(
                "Could not lock \"%s\" against other self patches, error %d %ls; no file was changed\n",
                lockFile.c_str(), static_cast<int>(error), text.Data());
            boxText = CoreWString::Format(u"Could not lock \"%ls\" against other self patches, error %d: %ls",
                Wide(lockFile).Data(), static_cast<int>(error), text.Data());
            return HResultFromWin32(error);
        }
        if (recordLock.IsHeld()) {
            switch (folderLock.TryTakeFolder(folder)) {
            case platform::SelfPatchLock::Result::kHeld: return S_OK;
            case platform::SelfPatchLock::Result::kBusy: break;
            case platform::SelfPatchLock::Result::kFailed: {
                const uint32_t error = platform::Win32ErrorFromErrno(folderLock.Error());
                renewerLog("Could not lock \"%ls\" against other self patches, error %d %ls; the lock file "
                           "\"%s\" keeps them out\n",
                    context.applicationFolder.Data(), static_cast<int>(error), FormatWin32Error(error).Data(),
                    lockFile.c_str());
                return S_OK;
            }
            }
        }
        if (!waiting) {
            renewerLog("Another self patch is working in \"%ls\"; waiting for it to end\n",
                context.applicationFolder.Data());
            waiting = true;
        }
        if (CoreMonotonicNanoseconds() >= deadline) {
            recordLock.Release();
            renewerLog(
                "Another self patch was still working in \"%ls\" after %u minutes; no file was changed\n",
                context.applicationFolder.Data(), static_cast<unsigned>(kLockWaitMinutes));
            boxText = CoreWString::Format(
                u"Another self patch was still working in \"%ls\" after %u minutes. No file was changed.",
                context.applicationFolder.Data(), static_cast<unsigned>(kLockWaitMinutes));
            return HResultFromWin32(platform::kErrorTimeout);
        }
        CoreSleep(kLockPollMs);
    }
}

// The observer of the forward copies: one log line before each half of a
// CopyWithBackup (the revert runs without one). Where the patch copy was
// copied in (another file system) rather than moved, it records the copy's
// identity as a "copied" entry before the patch copy is removed, so a later
// run can still tell that file from the old one.
class RenewerCopyLogger : public ICopyObserver {
public:
    void OnBackup(const char16_t* from, const char16_t* to) override
    {
        renewerLog("Backing up \"%ls\" to \"%ls\"\n", from, to);
    }
    void OnCopy(const char16_t* from, const char16_t* to) override
    {
        renewerLog("Copying up \"%ls\" to \"%ls\"\n", from, to);
    }
    void OnInstalled(const char16_t* path) override
    {
        if (!m_progress || !m_entry)
            return;
        struct stat st;
        const std::string installed = Narrow(CoreWString(path));
        if (LookAt(installed, st) != Presence::kPresent)
            return;
        const RenewerFileIdentity copy = IdentityOf(st);
        if (copy.device == m_entry->identity.device && copy.inode == m_entry->identity.inode)
            return; // moved in: the installed file is the patch copy itself
        m_progress->Set(
            m_name, RenewerProgressEntry{RenewerProgressEntry::Kind::kCopied, m_entry->identity, copy});
        const HRESULT saved = m_progress->Save();
        if (FAILED(saved))
            renewerLog("Could not write the progress record \"%s\", HResult 0x%08x\n",
                m_progress->Path().c_str(), static_cast<unsigned>(saved));
    }

    // The name being installed, with its planned entry (copied), until Forget.
    void Watch(RenewerProgressRecord& progress, const std::string& name, const RenewerProgressEntry& entry)
    {
        m_progress = &progress;
        m_name = name;
        m_entry = entry;
    }
    void Forget()
    {
        m_progress = nullptr;
        m_entry.reset();
    }

private:
    RenewerProgressRecord* m_progress = nullptr;
    std::string m_name;
    std::optional<RenewerProgressEntry> m_entry;
};

#ifdef ELD_TEST_HOOKS
// Test hooks: ELD_TEST_KILL_AT=<step>:<n> kills the process (SIGKILL) the
// n-th time the file operations reach the step, so a test can look at what a
// crash there leaves behind; ELD_TEST_STOP_AT=<step>:<n> stops it there
// (SIGSTOP), holding whatever it holds, until the test lets it go on.
FileStep g_killStep = FileStep::kStaleBackupRemoved;
unsigned long g_killCountdown = 0;
int g_killSignal = SIGKILL;

void KillAtStep(FileStep step)
{
    if (step == g_killStep && g_killCountdown > 0 && --g_killCountdown == 0)
        std::raise(g_killSignal);
}

void InstallKillPoint()
{
    static constexpr struct {
        FileStep step;
        const char* name;
    } kSteps[] = {
        {FileStep::kStaleBackupRemoved, "kStaleBackupRemoved"},
        {FileStep::kCopyTempWritten, "kCopyTempWritten"},
        {FileStep::kBackedUp, "kBackedUp"},
        {FileStep::kInstalled, "kInstalled"},
        {FileStep::kSourceRemoved, "kSourceRemoved"},
    };
    for (const auto& [variable, signal] :
        {std::pair{"ELD_TEST_KILL_AT", SIGKILL}, {"ELD_TEST_STOP_AT", SIGSTOP}}) {
        const char* value = std::getenv(variable);
        if (!value || !*value)
            continue;
        const std::string text = value;
        const size_t colon = text.find(':');
        const std::string name = text.substr(0, colon);
        const unsigned long count =
            colon == std::string::npos ? 1 : std::strtoul(text.c_str() + colon + 1, nullptr, 10);
        for (const auto& entry : kSteps) {
            if (name == entry.name && count > 0) {
                g_killStep = entry.step;
                g_killCountdown = count;
                g_killSignal = signal;
                SetFileStepHook(KillAtStep);
            }
        }
    }
}

// Test hook: ELD_TEST_RENEWER_WAIT=poll forces the kill(pid, 0) fallback of
// the parent wait.
bool ForcePollingWait()
{
    const char* value = std::getenv("ELD_TEST_RENEWER_WAIT");
    return value && std::strcmp(value, "poll") == 0;
}
#else
void InstallKillPoint()
{
}
bool ForcePollingWait()
{
    return false;
}
#endif

// Whether /proc says the process is a zombie: it has ended and only waits
// for its parent to reap it.
bool IsZombie(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "rb");
    if (!f)
        return false;
    char buffer[512];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    const char* close = std::strrchr(buffer, ')');
    return close && close[1] == ' ' && close[2] == 'Z';
}

void PollUntilEnded(pid_t pid)
{
    while (!(kill(pid, 0) != 0 && errno == ESRCH) && !IsZombie(pid))
        CoreSleep(kParentPollMs);
}

void LogWin32Failure(const char* format, uint32_t error)
{
    renewerLog(format, static_cast<unsigned>(HResultFromWin32(error)), static_cast<int>(error),
        FormatWin32Error(error).Data());
}

// One name of the forward replacement. A name this run found settled only
// has its patch folder tidied (a patch copy left by an interrupted copy goes;
// a different file there is left alone). Otherwise the patch copy is looked
// at right before the move, the record is brought up to date, and
// CopyWithBackup does the rest.
HRESULT ReplaceOne(const RenewerContext& context, const CoreWString& name,
    const std::map<std::string, Settled>& done, RenewerProgressRecord& progress, RenewerCopyLogger& logger)
{
    const std::string key = Narrow(name);
    const auto settled = done.find(key);
    if (settled != done.end()) {
        switch (settled->second) {
        case Settled::kByInterruptedRun:
            renewerLog("\"%ls\" was already replaced by an interrupted run\n", name.Data());
            break;
        case Settled::kByOtherRun:
            renewerLog("\"%ls\" is already installed from its patch file\n", name.Data());
            break;
        case Settled::kNothingInstalled:
            renewerLog("\"%ls\" is not installed; nothing to delete\n", name.Data());
            break;
        }
        const RenewerProgressEntry* entry = progress.Find(key);
        struct stat patch;
        const std::string patchCopy = NativePath(context.patchFolder, name);
        const Presence state = LookAt(patchCopy, patch);
        if (state == Presence::kAbsent ||
            (state == Presence::kPresent && entry && entry->kind != RenewerProgressEntry::Kind::kDelete &&
                IdentityOf(patch) == entry->identity)) {
            // As CopyWithBackup's last step: tidying, whose outcome is not reported.
            (void)DeleteAndPrune(name, context.patchFolder);
        }
        return S_OK;
    }
    RenewerProgressEntry entry;
    HRESULT hr = PlannedStep(name, NativePath(context.patchFolder, name), entry);
    if (FAILED(hr))
        return hr;
    progress.Set(key, entry);
    hr = progress.Save();
    if (FAILED(hr)) {
        renewerLog("Could not write the progress record \"%s\", HResult 0x%08x\n", progress.Path().c_str(),
            static_cast<unsigned>(hr));
        return hr;
    }
    if (entry.kind == RenewerProgressEntry::Kind::kInstall)
        logger.Watch(progress, key, entry);
    hr = CopyWithBackup(name, context.patchFolder, context.applicationFolder, context.backupFolder, &logger);
    logger.Forget();
    return hr;
}

} // namespace

// ---------------------------------------------------------------------------
// The log

void RenewerSetLogPath(const std::string& path)
{
    std::lock_guard<std::mutex> hold(g_logLock);
    Log().path = path;
}

void RenewerForgetSecrets()
{
    std::lock_guard<std::mutex> hold(g_logLock);
    Log().secrets.clear();
}

void renewerLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = CoreVFormat<char>(nullptr, 0, format, args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        if (CoreVFormat<char>(text.data(), text.size(), format, args) != length)
            text.clear();
        else
            text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    if (text.empty())
        return;
    std::lock_guard<std::mutex> hold(g_logLock);
    HideSecrets(text);
    if (FILE* log = std::fopen(Log().path.c_str(), "a+")) {
        std::fwrite(text.data(), 1, text.size(), log);
        std::fclose(log);
    }
}

void RenewerLogBanner(const char* format)
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char date[16];
    char clock[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    renewerLog(format, date, clock);
}

// ---------------------------------------------------------------------------
// The command line

RenewerContext::~RenewerContext()
{
    statusWindow.reset();
}

HRESULT parseRenewerCommandLine(RenewerContext& context, const char16_t* commandLine)
{
    CDynArray<CoreWString> split;
    if (!SplitArguments(commandLine, split)) {
        renewerLog("Could not parse the command line to get the argument list\n");
        return E_INVALIDARG;
    }
    std::vector<CoreWString> arguments(split.begin(), split.end());

    CoreWString argument;
    if (!TakeNext(arguments, argument)) {
        renewerLog("No arguments on the command line\n");
        return E_INVALIDARG;
    }
    if (argument.View() == u"-text") {
        if (!TakeNext(arguments, context.displayText)) {
            renewerLog("No display text given\n");
            return E_INVALIDARG;
        }
        if (!TakeNext(arguments, argument)) {
            renewerLog("No parent PID given\n");
            return E_INVALIDARG;
        }
    }
    context.parentPid = ReadNumber(argument);
    if (context.parentPid == 0) {
        renewerLog("Parent PID cannot be zero\n");
        return E_INVALIDARG;
    }
    renewerLog("parent pid: %d\n", static_cast<int>(context.parentPid));

    if (!TakeNext(arguments, context.patchFolder)) {
        renewerLog("No patch directory specified\n");
        return E_INVALIDARG;
    }
    renewerLog("Patch Directory:       <%ls>\n", context.patchFolder.Data());
    if (!TakeNext(arguments, context.applicationFolder)) {
        renewerLog("No application directory specified\n");
        return E_INVALIDARG;
    }
    renewerLog("Application Directory: <%ls>\n", context.applicationFolder.Data());
    if (!TakeNext(arguments, context.backupFolder)) {
        renewerLog("No backup directory specified\n");
        return E_INVALIDARG;
    }
    renewerLog("Backup Directory:      <%ls>\n", context.backupFolder.Data());

    context.pendingFiles.clear();
    CoreWString countText;
    if (!TakeNext(arguments, countText)) {
        renewerLog("No file count or file list given on the command line\n");
        return E_INVALIDARG;
    }
    const uint32_t count = ReadNumber(countText);
    renewerLog("There are %d files to patch\n", static_cast<int>(count));
    for (uint32_t i = 0; i < count; ++i) {
        if (arguments.empty()) {
            renewerLog("Only %d filenames were specified\n", static_cast<int>(i));
            return E_INVALIDARG;
        }
        CoreWString name;
        if (!TakeNext(arguments, name)) {
            renewerLog("There was an empty filename in the command line\n");
            return E_INVALIDARG;
        }
        renewerLog("File: \"%ls\"\n", name.Data());
        context.pendingFiles.push_back(name);
    }

    if (FAILED(BuildPostCommand(context, arguments))) {
        renewerLog("Failed to build post patch command\n");
        return E_INVALIDARG;
    }
    renewerLog("Post Patch Command: <%ls %ls>\n", context.postCommand.Data(), context.postArguments.Data());
    return S_OK;
}

// ---------------------------------------------------------------------------
// The parent wait and the replacement

HRESULT waitForParentProcess(RenewerContext& context)
{
    renewerLog("Waiting for the parent process to end\n");
    // A pid beyond the kernel's range would turn kill() into a call on a
    // whole process group; such a process cannot exist.
    if (context.parentPid > static_cast<uint32_t>(INT_MAX)) {
        LogWin32Failure("Could not open the parent process, HResult: 0x%08x, error: %d %ls",
            platform::Win32ErrorFromErrno(ESRCH));
    } else {
        const pid_t pid = static_cast<pid_t>(context.parentPid);
        bool poll = ForcePollingWait();
        if (!poll) {
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) {
                LogWin32Failure("Could not open the parent process, HResult: 0x%08x, error: %d %ls",
                    platform::Win32ErrorFromErrno(errno));
                // Without a pidfd (an old kernel) the process may still run.
                poll = errno != ESRCH;
            } else {
                pollfd p{pidfd, POLLIN, 0};
                int ready;
                while ((ready = ::poll(&p, 1, -1)) < 0 && errno == EINTR) { }
                if (ready < 0)
                    LogWin32Failure("Could not wait for the parent process, HResult: 0x%08x, error: %d %ls\n",
                        platform::Win32ErrorFromErrno(errno));
                close(pidfd);
            }
        }
        if (poll)
            PollUntilEnded(pid);
    }
    if (!context.displayText.IsEmpty()) {
        context.statusWindow = std::make_unique<RenewerStatusWindow>(context.displayText);
        (void)context.statusWindow->Start();
    }
    return S_OK;
}

void planRenewerPatches(RenewerContext& context)
{
    context.plannedSteps.clear();
    for (const CoreWString& name : context.pendingFiles) {
        if (!IsSafeRelativePath(name))
            continue;
        struct stat st;
        const std::string patchCopy = NativePath(context.patchFolder, name);
        const Presence state = LookAt(patchCopy, st);
        if (state == Presence::kAbsent)
            context.plannedSteps[Narrow(name)] =
                RenewerProgressEntry{RenewerProgressEntry::Kind::kDelete, {}, {}};
        else if (state == Presence::kPresent && !S_ISLNK(st.st_mode))
            context.plannedSteps[Narrow(name)] =
                RenewerProgressEntry{RenewerProgressEntry::Kind::kInstall, IdentityOf(st), {}};
    }
}

namespace {

// Why a name is refused before any file moves: it leaves the three folders,
// its patch copy is a link, or a folder is installed under it (which can be
// neither replaced by a file nor kept as a backup; the copy would fail in
// every pass). S_OK when it is not.
HRESULT Refusal(const RenewerContext& context, const CoreWString& name)
{
    if (!NameStaysInside(context, name)) {
        renewerLog("Refusing \"%ls\": not a path inside the patch, application and backup directories\n",
            name.Data());
        return E_INVALIDARG;
    }
    struct stat st;
    const std::string patchCopy = NativePath(context.patchFolder, name);
    if (LookAt(patchCopy, st) == Presence::kPresent && S_ISLNK(st.st_mode))
        return RefuseLink(name, patchCopy);
    const std::string installed = NativePath(context.applicationFolder, name);
    if (LookAt(installed, st) == Presence::kPresent && S_ISDIR(st.st_mode)) {
        renewerLog("Refusing \"%ls\": \"%s\" is a folder, which cannot be replaced or kept as a backup\n",
            name.Data(), installed.c_str());
        return HResultFromWin32(platform::kErrorAccessDenied);
    }
    return S_OK;
}

} // namespace

HRESULT applyRenewerPatches(RenewerContext& context)
{
    RenewerCopyLogger logger;
    HRESULT result = S_OK;
    CoreWString failing;
    // A refused name fails the run before any file moves, without retries.
    bool refused = false;
    for (const CoreWString& name : context.pendingFiles) {
        result = Refusal(context, name);
        if (FAILED(result)) {
            failing = name;
            refused = true;
            break;
        }
    }
    RenewerProgressRecord progress(NativePath(context.patchFolder));
    // Held from the first look at the record until the outcome is written,
    // so a second self-patcher starts only after this one and finds what it
    // did.
    platform::SelfPatchLock recordLock;
    platform::SelfPatchLock folderLock;
    if (!refused) {
        std::map<std::string, Settled> done;
        if (!context.pendingFiles.empty()) {
            CoreWString boxText;
            result = TakeLocks(context, recordLock, folderLock, boxText);
            if (FAILED(result)) {
                SetResultVariable(result);
                ShowErrorBox(boxText);
                return result;
            }
            switch (PlanReplacement(context, ProgressCommand(context), progress, done, failing, result)) {
            case Plan::kCompleted:
                renewerLog("This self patch was completed by an earlier run; no file was changed\n");
                SetResultVariable(S_OK);
                return S_OK;
            case Plan::kFailed: refused = true; break;
            case Plan::kReplace: break;
            }
        }
        InstallKillPoint();
        for (int pass = 0; pass < kPasses && !refused; ++pass) {
            if (pass > 0) {
                renewerLog("Patch failed. Retry %d ...\n", pass);
                CoreSleep(kRetryPauseMs);
            }
            while (!context.pendingFiles.empty()) {
                const CoreWString name = context.pendingFiles.front();
                result = ReplaceOne(context, name, done, progress, logger);
                if (FAILED(result)) {
                    renewerLog("Copy failed, HResult 0x%08x, error %d %ls\n", static_cast<unsigned>(result),
                        static_cast<int>(LowBits(result)), FormatWin32Error(LowBits(result)).Data());
                    failing = name;
                    break;
                }
                context.copiedFiles.push_back(name);
                context.pendingFiles.erase(context.pendingFiles.begin());
            }
            if (SUCCEEDED(result)) {
                if (!context.copiedFiles.empty()) {
                    progress.MarkDone();
                    SaveOutcome(progress);
                }
                renewerLog("All self patches successful\n");
                SetResultVariable(result);
                return result;
            }
        }
    }

    SetResultVariable(result);
    CoreWString text = CoreWString::Format(
        u"Could not patch file \"%ls\", error 0x%08x", failing.Data(), static_cast<unsigned>(result));
    renewerLog("%ls\n", text.Data());
    // After a complete revert the installation is as it was and the record
    // goes; after a partial one its entries stay, so a later run of this
    // command does not read a replaced file whose patch copy is gone as a
    // deletion. A run refused before any move leaves the record as it was.
    if (SUCCEEDED(revertAllPatches(context)) && !refused) {
        progress.Clear();
        SaveOutcome(progress);
    }
    folderLock.Release();
    recordLock.Release();
    setenv("RENEWER_FILENAME", Narrow(failing).c_str(), 1);
    if (((static_cast<uint32_t>(result) >> 16) & 0x1FFFu) == kFacilityWin32)
        text = CoreWString::Format(u"Could not patch file \"%ls\", error %d: %ls", failing.Data(),
            static_cast<int>(LowBits(result)), FormatWin32Error(LowBits(result)).Data());
    ShowErrorBox(text);
    return result;
}

HRESULT revertAllPatches(RenewerContext& context)
{
    renewerLog("Reverting all patches\n");
    HRESULT first = S_OK;
    // Every copied name is put back, also after one failed: stopping there
    // would leave a mix of old and new files.
    for (const CoreWString& name : context.copiedFiles) {
        renewerLog("Copying \"%ls\\%ls\" to \"%ls\\%ls\"\n", context.backupFolder.Data(), name.Data(),
            context.applicationFolder.Data(), name.Data());
        const HRESULT result = CopyWithBackup(
            name, context.backupFolder, context.applicationFolder, context.patchFolder, nullptr);
        if (FAILED(result)) {
            renewerLog("Failed trying to revert patch file \"%ls\", HResult 0x%08x, error %d %ls\n",
                name.Data(), static_cast<unsigned>(result), static_cast<int>(LowBits(result)),
                FormatWin32Error(LowBits(result)).Data());
            if (SUCCEEDED(first))
                first = result;
        }
    }
    return first;
}

// ---------------------------------------------------------------------------
// The restart

bool isLauncherRunning(const CoreWString& command)
{
    const std::string path = NativePath(command);
    char real[PATH_MAX];
    const std::string wanted = realpath(path.c_str(), real) ? std::string(real) : path;
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    bool running = false;
    // The self-patcher's own process is never the launcher it restarts, even
    // when both run from one program (a post command through the same host).
    const std::string self = std::to_string(getpid());
    while (dirent* entry = readdir(proc)) {
        const char* name = entry->d_name;
        if (!*name || std::strspn(name, "0123456789") != std::strlen(name) || self == name)
            continue;
        const std::string image = ProcessImage(name);
        if (!image.empty() && image == wanted) {
            running = true;
            break;
        }
    }
    closedir(proc);
    return running;
}

// Scans for '%' from the start:
//  - a '%' that is the last character is removed, and the scan ends;
//  - "%%" becomes "%" and the scan goes on after it;
//  - "%NAME%" becomes the variable's value (nothing when it is not set), and
//    the scan goes on at the start of the inserted value;
//  - a '%' without a closing one: the rest becomes the value of the variable
//    named by the rest, and the scan goes on there.
// Values may refer to variables in turn, so the expansion stops after 64
// substitutions or once the text passes 32,767 characters, keeping the rest
// as it stands, and logs that once.
CoreWString expandEnvironmentRefs(const CoreWString& input)
{
    std::u16string text(input.View());
    size_t at = 0;
    uint32_t substitutions = 0;
    for (;;) {
        const size_t percent = text.find(u'%', at);
        if (percent == std::u16string::npos)
            break;
        if (percent + 1 == text.size()) {
            text.erase(percent);
            break;
        }
        if (text[percent + 1] == u'%') {
            text.erase(percent, 1);
            at = percent + 1;
            continue;
        }
        if (substitutions >= kMaxSubstitutions || text.size() > kMaxExpandedLength) {
            renewerLog(
                "Stopped expanding environment references after %u substitutions; the rest is kept as it "
                "stands\n",
                static_cast<unsigned>(substitutions));
            break;
        }
        const size_t closing = text.find(u'%', percent + 1);
        const size_t nameEnd = closing == std::u16string::npos ? text.size() : closing;
        const std::u16string name = text.substr(percent + 1, nameEnd - percent - 1);
        const std::string narrowName = Narrow(CoreWString(std::u16string_view(name)));
        const char* value = std::getenv(narrowName.c_str());
        const std::u16string replacement = value ? std::u16string(Wide(value).View()) : std::u16string();
        const size_t replacedLength =
            closing == std::u16string::npos ? std::u16string::npos : closing - percent + 1;
        text.replace(percent, replacedLength, replacement);
        at = percent;
        ++substitutions;
    }
    return CoreWString(std::u16string_view(text));
}

bool expandPostArguments(const CoreWString& postArguments, std::vector<CoreWString>& arguments)
{
    arguments.clear();
    CDynArray<CoreWString> split;
    if (!SplitCommandLineW(postArguments.Data(), split))
        return false;
    // An argument that expands to nothing is dropped, as empty quotes are.
    for (const CoreWString& argument : split) {
        CoreWString expanded = expandEnvironmentRefs(argument);
        if (!expanded.IsEmpty())
            arguments.push_back(std::move(expanded));
    }
    return true;
}

HRESULT runPostPatchCommand(RenewerContext& context)
{
    if (context.postCommand.IsEmpty()) {
        const CoreWString launcherName = Wide(platform::ModuleFileName(platform::kLauncherModuleName));
        const std::string launcher = NativePath(context.applicationFolder, launcherName);
        context.postCommand = Wide(launcher);
        for (const CoreWString* folder : {&context.patchFolder, &context.backupFolder}) {
            if (PathExists(launcher))
                break;
            renewerLog("<%ls> not found! Looking for CorvaneLauncher.exe in <%ls>\n",
                context.postCommand.Data(), folder->Data());
            const std::string candidate = NativePath(*folder, launcherName);
            if (PathExists(candidate)) {
                renewerLog(
                    "Found <%ls> copying it to <%ls>\n", Wide(candidate).Data(), context.postCommand.Data());
                (void)FileInfo(Wide(candidate)).CopyTo(FileInfo(context.postCommand), true);
            }
        }
        if (!PathExists(launcher))
            renewerLog("Could not find an executable anywhere!");
    }

    if (isLauncherRunning(context.postCommand)) {
        renewerLog("A launcher is already running\n");
        return S_OK;
    }
    // Each quoted argument reaches the launcher as one argv element, expanded
    // on its own.
    std::vector<CoreWString> arguments;
    const bool split = expandPostArguments(context.postArguments, arguments);
    if (split) {
        std::u16string shown;
        for (const CoreWString& argument : arguments) {
            shown += shown.empty() ? u"\"" : u" \"";
            shown += argument.View();
            shown += u'"';
        }
        context.postArguments = CoreWString(std::u16string_view(shown));
    }
    renewerLog(
        "Executing post patch command: %ls %ls\n", context.postCommand.Data(), context.postArguments.Data());

    int err = 0;
    if (!split) {
        err = EINVAL;
    } else {
        std::vector<std::string> argv{NativePath(context.postCommand)};
        for (const CoreWString& argument : arguments)
            argv.push_back(Narrow(argument));
        std::vector<char*> pointers;
        for (std::string& argument : argv)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The launcher gets no descriptor of ours but the standard three.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own session: ending the caller's terminal or process group
        // does not end the restarted launcher.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        pid_t pid = -1;
        err = posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    if (err == 0)
        return S_OK;

    const uint32_t error = platform::Win32ErrorFromErrno(err);
    const HRESULT result = HResultFromWin32(error);
    const CoreWString errorText = FormatWin32Error(error);
    renewerLog("Failed to launch post patch command, HResult: 0x%08x, error %d %ls\n",
        static_cast<unsigned>(result), static_cast<int>(error), errorText.Data());
    ShowErrorBox(CoreWString::Format(
        u"Failed to restart the launcher, error %d: %ls", static_cast<int>(error), errorText.Data()));
    return result;
}

// ---------------------------------------------------------------------------
// The status window

RenewerStatusWindow::RenewerStatusWindow(const CoreWString& text) : CThread(kStackSize), m_text(text)
{
    m_opened = m_window.Open(ProgramFolderOfThisModule(), Narrow(text));
}

RenewerStatusWindow::~RenewerStatusWindow()
{
    SetStopRequested(true);
    (void)Join();
}

uint32_t RenewerStatusWindow::Run()
{
    if (!m_opened) {
        std::printf("error: 0x%08x\n", static_cast<unsigned>(E_FAIL));
        std::printf("result: %d\n", -1);
        std::fflush(stdout);
        return 0;
    }
    std::printf("received a message\n");
    std::printf("WM_INITDIALOG\n");
    std::fflush(stdout);
    m_window.WaitClosed();
    std::printf("received a message\n");
    std::printf("WM_CLOSE\n");
    std::printf("result: %d\n", 0);
    std::fflush(stdout);
    return 0;
}

void RenewerStatusWindow::OnStopRequested()
{
    m_window.Close();
}

const platform::StatusWindow* RenewerStatusWindow::GetDialogWindow() const
{
    return m_opened ? &m_window : nullptr;
}

CoreWString RenewerStatusWindow::GetStatusText() const
{
    return CoreWString::Copy(m_text);
}

void RenewerStatusWindow::SetStatusText(const CoreWString& text)
{
    m_text = text;
    std::printf("received a message\n");
    std::printf("WM_USER\n");
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The run

int RunRenewer(const char16_t* commandLine)
{
    RenewerContext context;
    if (FAILED(parseRenewerCommandLine(context, commandLine))) {
        RenewerLogBanner(kFailedBanner);
        return 0;
    }
    planRenewerPatches(context);
    (void)waitForParentProcess(context);
    if (FAILED(applyRenewerPatches(context))) {
        (void)runPostPatchCommand(context);
        RenewerLogBanner(kFailedBanner);
        return 0;
    }
    if (FAILED(runPostPatchCommand(context))) {
        RenewerLogBanner(kFailedBanner);
        return 0;
    }
    RenewerLogBanner(kCompleteBanner);
    return 1;
}
