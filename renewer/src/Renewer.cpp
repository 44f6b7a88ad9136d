#include "Renewer.h"

#include "RenewerFolders.h"
#include "corelib/CmdLineParser.h"
#include "corelib/CopyWithBackup.h"
#include "corelib/CoreVFormat.h"
#include "corelib/ErrorText.h"
#include "corelib/FileInfo.h"
#include "corelib/PathFunctions.h"
#include "corelib/TimeSource.h"
#include "platform/Beneath.h"
#include "platform/CommandLine.h"
#include "platform/FdIo.h"
#include "platform/ModuleFolder.h"
#include "platform/ModuleNames.h"
#include "platform/SelfPatch.h"
#include "platform/SystemInfo.h"
#include "platform/Win32Error.h"
#include "renewer/ProgressRecord.h"

#include <algorithm>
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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    // Run as root: the log's folder, held (-1: refused; lines are dropped),
    // whose owner makes and writes the file.
    bool held = false;
    platform::UniqueFd folder;
    std::string leaf;
    uid_t uid = 0;
    gid_t gid = 0;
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

// What a failed run names for the patch client's next start ("Prior
// renewer failed on file ..."): the listed name that failed, or, for a run
// stopped before any file moved, the folder or file that stopped it (a
// refused folder, the lock file, the record). Never empty.
void SetFileVariable(const std::string& what)
{
    setenv("RENEWER_FILENAME", what.c_str(), 1);
}

// Where the arguments hold secrets (platform::FindSecrets: the value after a
// "-password" switch, a "ticket=..." assignment, any letter case). The first
// argument counts as the program and holds none.
std::vector<platform::ArgumentSecret> SecretsIn(const std::vector<std::string>& arguments)
{
    return platform::FindSecrets(std::vector<std::string_view>(arguments.begin(), arguments.end()));
}

// The secret part of an argument FindSecrets marked: a switch's value whole,
// an assignment's value after its '=' or ':'. Empty for the others.
std::string SecretPart(const std::string& argument, platform::ArgumentSecret kind)
{
    switch (kind) {
    case platform::ArgumentSecret::Value: return argument;
    case platform::ArgumentSecret::Assignment: return argument.substr(argument.find_first_of("=:") + 1);
    case platform::ArgumentSecret::None:
    case platform::ArgumentSecret::Switch: break;
    }
    return {};
}

// The arguments as the log shows them: the secret part of each secret
// (SecretsIn) masked, every other argument as it is. Only the values are
// masked, never other text that happens to hold the same letters.
std::vector<CoreWString> Shown(const std::vector<CoreWString>& arguments)
{
    std::vector<std::string> narrow{std::string()};
    for (const CoreWString& argument : arguments)
        narrow.push_back(Narrow(argument));
    const std::vector<platform::ArgumentSecret> kinds = SecretsIn(narrow);
    std::vector<CoreWString> shown;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string secret = SecretPart(narrow[i + 1], kinds[i + 1]);
        shown.push_back(secret.empty()
                ? arguments[i]
                : Wide(narrow[i + 1].substr(0, narrow[i + 1].size() - secret.size()) + kMask));
    }
    return shown;
}

// The arguments quoted and joined by blanks, as the log shows them.
CoreWString ShownQuoted(const std::vector<CoreWString>& arguments)
{
    std::u16string text;
    for (const CoreWString& argument : Shown(arguments)) {
        text += text.empty() ? u"\"" : u" \"";
        text += argument.View();
        text += u'"';
    }
    return CoreWString(std::u16string_view(text));
}

// The post arguments as the log shows them (their text when they do not split).
CoreWString ShownPostArguments(const CoreWString& postArguments)
{
    CDynArray<CoreWString> split;
    if (!SplitCommandLineW(postArguments.Data(), split))
        return CoreWString(u"********");
    return ShownQuoted(std::vector<CoreWString>(split.begin(), split.end()));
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
    renewerLog("Argument List:\n");
    for (const CoreWString& argument : Shown(std::vector<CoreWString>(arguments.begin(), arguments.end())))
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

// The run's folders, opened on first use (the installation the run locked,
// where its record lies).
RenewerFolders& FoldersOf(RenewerContext& context)
{
    if (!context.folders)
        context.folders = std::make_unique<RenewerFolders>(Narrow(context.patchFolder),
            Narrow(context.applicationFolder), Narrow(context.backupFolder), context.installation.Get());
    return *context.folders;
}

// What a lookup finds at a name: nothing, an entry (st filled), or an error
// (errno set).
enum class Presence {
    kAbsent,
    kPresent,
    kUnknown
};

using Where = RenewerFolders::Where;

Presence LookAt(RenewerFolders& folders, Where where, const std::string& key, struct stat& st)
{
    const int error = folders.Look(where, key, st);
    if (error == 0)
        return Presence::kPresent;
    errno = error;
    return error == ENOENT || error == ENOTDIR ? Presence::kAbsent : Presence::kUnknown;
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
HRESULT PlannedStep(
    RenewerFolders& folders, const CoreWString& name, const std::string& key, RenewerProgressEntry& entry)
{
    struct stat st;
    const std::string patchCopy = folders.PatchPath(key);
    switch (LookAt(folders, Where::kPatch, key, st)) {
    case Presence::kAbsent: entry = RenewerProgressEntry::Delete(); return S_OK;
    case Presence::kUnknown: return HResultFromErrno(errno);
    case Presence::kPresent: break;
    }
    if (S_ISLNK(st.st_mode))
        return RefuseLink(name, patchCopy);
    entry = RenewerProgressEntry::Install(IdentityOf(st));
    return S_OK;
}

// Whether the installed entry (app, looked at with lstat) is what the
// install step put there: the patch copy itself (all five numbers: a link or
// a rename keeps them), its copy across file systems as the step recorded it
// before the copy took the name, or as the record's installed file says.
// Size and time alone never decide: a coarser file system cuts the time, and
// two files written within one clock tick share it.
bool IsInstalledCopy(
    const RenewerProgressEntry& step, const struct stat& app, const RenewerInstalledFile* known)
{
    if (!S_ISREG(app.st_mode))
        return false;
    // A file written since may have the freed inode of another.
    const RenewerFileIdentity now = IdentityOf(app);
    if (now == step.identity || now == step.installed)
        return true;
    return known && known->patchCopy == step.identity && known->installed == now;
}

// Whether the installed entry is the file a self-patch of this installation
// put there, as the record keeps it (all five numbers: a file written since
// is another one).
bool IsSelfPatchedFile(const struct stat& app, const RenewerInstalledFile* known)
{
    return known && S_ISREG(app.st_mode) && known->installed == IdentityOf(app);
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
bool IsUnfinishedCopy(RenewerFolders& folders, const std::string& key, const RenewerFileIdentity& patchCopy,
    const struct stat& app)
{
    struct stat patch;
    const RenewerFileIdentity installed = IdentityOf(app);
    return S_ISREG(app.st_mode) && installed.device != patchCopy.device && installed.size == patchCopy.size &&
        HasCopiedTime(installed, patchCopy) &&
        LookAt(folders, Where::kPatch, key, patch) == Presence::kPresent && S_ISREG(patch.st_mode) &&
        IdentityOf(patch) == patchCopy && folders.SameContents(key);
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
    kUnreadable, // the record cannot be read: nothing may be decided
};

// What this run decided about a name that needs no file operation.
enum class Settled {
    kByInterruptedRun, // this command's killed run did it
    kByOtherRun, // the planned patch copy is installed (another run did it)
    kNothingInstalled, // a deletion with nothing to delete
    kByOtherCommand, // a self-patch installed the file there; this step would undo it
};

// What a name needs now.
struct Decision {
    enum class Kind {
        kToDo, // step says what to do now
        kSettled, // nothing to do (why); `installed` is what stands there, when known
        kFailed, // a planned install whose patch copy is gone: nothing may change
    };
    Kind kind = Kind::kToDo;
    Settled why = Settled::kByOtherRun;
    RenewerProgressEntry step;
    HRESULT stepResult = S_OK; // a step that cannot be decided (a link, an unreadable patch copy)
    std::optional<RenewerInstalledFile> installed;
    // An install whose backup/ already holds the version from before the first
    // self-patch (it installs over a self-patched file, or a name a self-patch
    // removed): the file it replaces is kept aside for the revert instead.
    bool keepBackup = false;
};

// Decides a name from its intended step (this command's record, else the
// plan made when the command started; none: the patch folder now) and what
// the folders and the record hold now. `ours`: the step comes from a killed
// run of this command, so what is done was done by this command.
//
// The rule of every step: an installed file that a self-patch of this
// installation put there (the record keeps it, from any command) is never
// deleted, never replaced from a patch copy that is gone, and never moved to
// the backup for another copy of its own bytes; a deletion of a file that is
// not installed touches nothing (the backup is the only old copy). A planned
// install is done when the installed file is its patch copy.
Decision Decide(RenewerContext& context, const CoreWString& name, const std::string& key,
    const RenewerProgressEntry* intent, bool ours, const RenewerProgressRecord& progress)
{
    RenewerFolders& folders = FoldersOf(context);
    Decision decision;
    const auto settle = [&decision](Settled why) {
        decision.kind = Decision::Kind::kSettled;
        decision.why = why;
        return decision;
    };
    const std::string patchCopy = folders.PatchPath(key);
    const std::string installed = folders.InstalledPath(key);
    const RenewerInstalledFile* known = progress.FindInstalled(key);
    struct stat app;
    const Presence appState = LookAt(folders, Where::kInstalled, key, app);
    struct stat patch;
    const Presence patchState = LookAt(folders, Where::kPatch, key, patch);
    const bool selfPatched = appState == Presence::kPresent && IsSelfPatchedFile(app, known);
    if (intent)
        decision.step = *intent;
    if (intent && intent->kind == RenewerProgressEntry::Kind::kInstall && appState == Presence::kPresent) {
        const RenewerFileIdentity& copy = intent->identity;
        if (IsInstalledCopy(*intent, app, known) || IsUnfinishedCopy(folders, key, copy, app)) {
            decision.installed = RenewerInstalledFile{copy, IdentityOf(app)};
            return settle(ours ? Settled::kByInterruptedRun : Settled::kByOtherRun);
        }
    }
    if (intent && intent->kind == RenewerProgressEntry::Kind::kInstall && patchState == Presence::kAbsent) {
        if (selfPatched)
            return settle(Settled::kByOtherCommand);
        renewerLog(
            "\"%ls\": its patch file \"%s\" is gone and is not the installed file; no file was changed\n",
            name.Data(), patchCopy.c_str());
        decision.kind = Decision::Kind::kFailed;
        decision.stepResult = HResultFromWin32(platform::kErrorFileNotFound);
        return decision;
    }
    decision.stepResult = PlannedStep(folders, name, key, decision.step);
    if (FAILED(decision.stepResult))
        return decision;
    // Only the patch copy planned when the command started is moved in: a
    // copy put there since (a second patch client downloads the same file:
    // unlink, then a new file) is another command's, and a deletion does not
    // become an install of it. The planned step goes on with what a killed
    // run of it recorded (its copy across file systems).
    if (intent && (decision.step.kind != intent->kind || !(decision.step.identity == intent->identity))) {
        renewerLog("\"%ls\": its patch file \"%s\" is not the one planned when this self patch started; it "
                   "is not installed\n",
            name.Data(), patchCopy.c_str());
        decision.kind = Decision::Kind::kFailed;
        decision.stepResult = HResultFromWin32(platform::kErrorFileNotFound);
        return decision;
    }
    if (intent)
        decision.step = *intent;
    if (decision.step.kind == RenewerProgressEntry::Kind::kDelete) {
        if (appState == Presence::kAbsent)
            return settle(ours ? Settled::kByInterruptedRun : Settled::kNothingInstalled);
        if (selfPatched)
            return settle(Settled::kByOtherCommand);
        // The record says a self-patch put a file here, but the file there is
        // another one (written since, or the record's line is damaged): the
        // line is not acted on, and neither is the deletion, whose backup
        // would replace the version from before the first self patch.
        if (known && appState == Presence::kPresent) {
            renewerLog(
                "\"%ls\": the progress record says a self patch installed \"%s\", but the file there is "
                "another one; it is left as it is and no file was changed\n",
                name.Data(), installed.c_str());
            decision.kind = Decision::Kind::kFailed;
            decision.stepResult = HResultFromWin32(platform::kErrorInvalidData);
            return decision;
        }
    } else if (selfPatched && S_ISREG(patch.st_mode) && folders.SameContents(key)) {
        // Another copy of what a self-patch installed: nothing to do.
        return settle(Settled::kByOtherCommand);
    } else {
        // backup/ already keeps the version from before the first self patch
        // wherever the record names the path (installed or removed by a self
        // patch), whether or not the file there now matches its line.
        decision.keepBackup = selfPatched || known != nullptr || progress.IsRemoved(key);
    }
    return decision;
}

// The installed files a record knows: those it keeps, and its command's
// planned installs whose patch copy is the installed file now (moved in by a
// run that did not finish).
RenewerInstalledFiles InstalledFilesOf(RenewerContext& context, const RenewerProgressRecord& record)
{
    RenewerInstalledFiles installed = record.Installed();
    for (const auto& [key, step] : record.Entries()) {
        struct stat app;
        if (step.kind == RenewerProgressEntry::Kind::kInstall &&
            LookAt(FoldersOf(context), Where::kInstalled, key, app) == Presence::kPresent &&
            IsInstalledCopy(step, app, nullptr))
            installed[key] = RenewerInstalledFile{step.identity, IdentityOf(app)};
    }
    return installed;
}

// Takes the installed files of another command's record (InstalledFilesOf).
// This run's record then starts with them.
void TakeOverRecord(RenewerContext& context, RenewerProgressRecord& progress, const std::string& command)
{
    if (!progress.Command().empty()) {
        renewerLog("The progress record \"%s\" was written for another self patch; keeping what it says was "
                   "installed\n",
            progress.Path().c_str());
    }
    progress.ReplaceInstalled(InstalledFilesOf(context, progress));
    progress.Begin(command);
}

// Writes the record when it changed (RenewerProgressRecord::Save); a test
// build may be killed right after each write.
HRESULT SaveRecord(RenewerProgressRecord& progress);

// Reads what earlier runs left and decides every pending name, before any
// file moves. A record that cannot be read ends the run untouched (problem
// says why); a record of this command that completed ends it as done; one
// that a killed run of this command left gives its steps; any other record
// gives its installed files. Each name is then decided (Decide); names to do
// are recorded with what the patch folder now holds (one write before the
// first move; a failed write is only logged here: each name's own step
// writes the record again before it moves). Nothing is written when a name
// fails.
Plan PlanReplacement(RenewerContext& context, const std::string& command, RenewerProgressRecord& progress,
    std::map<std::string, Settled>& done, CoreWString& failing, HRESULT& failure, std::string& problem)
{
    if (!progress.Load(problem))
        return Plan::kUnreadable;
    context.earlierRecord = {
        progress.Command(), progress.IsDone(), progress.Entries(), progress.Installed(), progress.Removed()};
    const bool ours = progress.Command() == command;
    if (ours && progress.IsDone())
        return Plan::kCompleted;
    const RenewerProgressEntries earlier = ours ? progress.Entries() : RenewerProgressEntries();
    if (!ours)
        TakeOverRecord(context, progress, command);

    for (const CoreWString& name : context.pendingFiles) {
        const std::string key = ProgressRecordKey(Narrow(name));
        const auto find = [&key](const RenewerProgressEntries& entries) -> const RenewerProgressEntry* {
            const auto it = entries.find(key);
            return it == entries.end() ? nullptr : &it->second;
        };
        const RenewerProgressEntry* intent = find(earlier);
        const bool interrupted = intent != nullptr;
        if (!intent)
            intent = find(context.plannedSteps);
        const Decision decision = Decide(context, name, key, intent, interrupted, progress);
        switch (decision.kind) {
        case Decision::Kind::kFailed:
            failing = name;
            failure = decision.stepResult;
            return Plan::kFailed;
        case Decision::Kind::kSettled:
            done.emplace(key, decision.why);
            // Kept in this run's record, so a later run can tell it too.
            if (decision.installed)
                progress.SetInstalled(key, *decision.installed);
            progress.Set(key, decision.step);
            break;
        case Decision::Kind::kToDo:
            if (SUCCEEDED(decision.stepResult))
                progress.Set(key, decision.step);
            break;
        }
    }
    const HRESULT saved = SaveRecord(progress);
    if (FAILED(saved))
        renewerLog("Could not write the progress record \"%s\", HResult 0x%08x\n", progress.Path().c_str(),
            static_cast<unsigned>(saved));
    return Plan::kReplace;
}

// Writes how the run ended: the command completed ("done" with the installed
// and removed files), or every file was put back (the record as the run found
// it).
void SaveOutcome(RenewerProgressRecord& progress)
{
    const HRESULT saved = SaveRecord(progress);
    if (FAILED(saved))
        renewerLog("Could not update the progress record \"%s\", HResult 0x%08x\n", progress.Path().c_str(),
            static_cast<unsigned>(saved));
}

// A system error text as one line: without the line end it carries.
std::string OneLine(const CoreWString& text)
{
    std::string line = Narrow(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// What kept the lock from being taken, as the log and the box add it to the
// error's text: what stands at its name, or who holds it.
std::string LockRefusal(const RenewerContext& context, int error)
{
    struct stat folder;
    switch (error) {
    case ELOOP: return " (a symbolic link stands at its name)";
    case EISDIR: return " (a folder stands at its name)";
    case EINVAL: return " (something that is no file stands at its name)";
    case EMLINK: return " (the file at its name has a second name)";
    case EBUSY:
        return " (it is held by " + context.lock.Holder() +
            ", which is not a self patch of this installation)";
    case EPERM:
        if (fstat(context.installation.Get(), &folder) == 0 && folder.st_uid != geteuid())
            return " (the installation belongs to user " + std::to_string(folder.st_uid) +
                "; only its owner or root may self patch it)";
        return {};
    default: return {};
    }
}

// Takes the installation's self-patch lock (platform/SelfPatch.h), polling
// while another self-patcher holds it, for kLockWaitMinutes at most (the
// library's clock, so a test's clock runs the wait out at once). S_OK when
// held. A lock that cannot be had (the folder cannot be opened, its lock
// file cannot be made or locked), or a wait that runs out, gives the failure
// with the text for the box: every self-patcher of the installation works
// under this one lock or not at all.
HRESULT TakeLock(RenewerContext& context, int folderError, CoreWString& boxText)
{
    const uint64_t deadline = CoreMonotonicNanoseconds() + uint64_t{kLockWaitMinutes} * 60u * 1000000000u;
    const std::string lockFile = NativePath(context.applicationFolder, Wide(platform::kSelfPatchLockName));
    bool waiting = false;
    for (;;) {
        const platform::SelfPatchLock::Result result = folderError != 0
            ? platform::SelfPatchLock::Result::kFailed
            : context.lock.TryTake(context.installation.Get());
        if (result == platform::SelfPatchLock::Result::kHeld)
            return S_OK;
        if (result == platform::SelfPatchLock::Result::kFailed) {
            const int errnoValue = folderError != 0 ? folderError : context.lock.Error();
            const uint32_t error = platform::Win32ErrorFromErrno(errnoValue);
            const CoreWString text = Wide(OneLine(FormatWin32Error(error)));
            const std::string what = folderError != 0 ? Narrow(context.applicationFolder) : lockFile;
            context.lockFailedOn = folderError != 0 ? NativePath(context.applicationFolder) : lockFile;
            const std::string why = folderError != 0 ? std::string() : LockRefusal(context, errnoValue);
            renewerLog(
                "Could not lock \"%s\" against other self patches, error %d %ls%s; no file was changed\n",
                what.c_str(), static_cast<int>(error), text.Data(), why.c_str());
            boxText =
                CoreWString::Format(u"Could not lock \"%ls\" against other self patches, error %d: %ls%ls",
                    Wide(what).Data(), static_cast<int>(error), text.Data(), Wide(why).Data());
            return HResultFromWin32(error);
        }
        const std::string holder = context.lock.Holder();
        context.lockFailedOn = lockFile;
        if (!waiting) {
            renewerLog(
                "Another self patch is working in \"%ls\"; waiting for it to end (the lock \"%s\" is held "
                "by %s)\n",
                context.applicationFolder.Data(), lockFile.c_str(), holder.c_str());
            waiting = true;
        }
        if (CoreMonotonicNanoseconds() >= deadline) {
            renewerLog("Another self patch was still working in \"%ls\" after %u minutes (the lock \"%s\" is "
                       "held by %s); no file was changed\n",
                context.applicationFolder.Data(), static_cast<unsigned>(kLockWaitMinutes), lockFile.c_str(),
                holder.c_str());
            boxText =
                CoreWString::Format(u"Another self patch was still working in \"%ls\" after %u minutes (the "
                                    u"lock is held by %ls). No file was changed.",
                    context.applicationFolder.Data(), static_cast<unsigned>(kLockWaitMinutes),
                    Wide(holder).Data());
            return HResultFromWin32(platform::kErrorTimeout);
        }
        CoreSleep(kLockPollMs);
    }
}

// The log lines of the forward steps, and the record of a copy across file
// systems: once the copy is complete and before it takes the installed name,
// the step records the copy's own identity, so a kill at any moment after
// leaves a record that knows the file installed.
class RenewerStepLog : public RenewerFolders::Observer {
public:
    RenewerStepLog(RenewerProgressRecord& progress, const std::string& key, RenewerProgressEntry& step)
        : m_progress(progress), m_key(key), m_step(step)
    {
    }
    void OnBackup(const std::string& from, const std::string& to) override
    {
        renewerLog("Backing up \"%s\" to \"%s\"\n", from.c_str(), to.c_str());
    }
    void OnCopy(const std::string& from, const std::string& to) override
    {
        renewerLog("Copying up \"%s\" to \"%s\"\n", from.c_str(), to.c_str());
    }
    HRESULT OnNewFile(const RenewerFileIdentity& file) override
    {
        if (file == m_step.installed)
            return S_OK;
        m_step.installed = file;
        m_progress.Set(m_key, m_step);
        const HRESULT saved = SaveRecord(m_progress);
        if (FAILED(saved))
            renewerLog("Could not write the progress record \"%s\", HResult 0x%08x\n",
                m_progress.Path().c_str(), static_cast<unsigned>(saved));
        return saved;
    }

private:
    RenewerProgressRecord& m_progress;
    const std::string& m_key;
    RenewerProgressEntry& m_step;
};

#ifdef ELD_TEST_HOOKS
// Test hooks: ELD_TEST_KILL_AT=<step>:<n> kills the process (SIGKILL) the
// n-th time the file operations reach the step, so a test can look at what a
// crash there leaves behind; ELD_TEST_STOP_AT=<step>:<n> stops it there
// (SIGSTOP), holding whatever it holds, until the test lets it go on. The two
// may be given together (a stop, then a kill further on).
struct StepPoint {
    enum class Kind {
        kNone,
        kFileStep,
        kRecord, // kRecordWritten: the n-th write of the progress record has just lasted
        kSeam,
    };
    Kind kind = Kind::kNone;
    FileStep step = FileStep::kStaleBackupRemoved;
    RenewerSeam seam = RenewerSeam::kBeforeExchange;
    unsigned long countdown = 0;
    int signal = SIGKILL;

    void Reach(Kind reachedKind, FileStep reachedStep, RenewerSeam reachedSeam)
    {
        if (reachedKind != kind || countdown == 0)
            return;
        if ((kind == Kind::kFileStep && reachedStep != step) || (kind == Kind::kSeam && reachedSeam != seam))
            return;
        if (--countdown == 0)
            std::raise(signal);
    }
};
StepPoint g_points[2]; // ELD_TEST_KILL_AT, ELD_TEST_STOP_AT

void KillAtStep(FileStep step)
{
    for (StepPoint& point : g_points)
        point.Reach(StepPoint::Kind::kFileStep, step, RenewerSeam::kBeforeExchange);
}

void KillAtSeam(RenewerSeam seam)
{
    for (StepPoint& point : g_points)
        point.Reach(StepPoint::Kind::kSeam, FileStep::kStaleBackupRemoved, seam);
}

void ReachRecordWritten()
{
    for (StepPoint& point : g_points)
        point.Reach(StepPoint::Kind::kRecord, FileStep::kStaleBackupRemoved, RenewerSeam::kBeforeExchange);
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
        {FileStep::kPutBackHalfway, "kPutBackHalfway"},
    };
    static constexpr struct {
        RenewerSeam seam;
        const char* name;
    } kSeams[] = {
        {RenewerSeam::kBeforeExchange, "kBeforeExchange"},
        {RenewerSeam::kAfterExchange, "kAfterExchange"},
        {RenewerSeam::kBeforeRename, "kBeforeRename"},
        {RenewerSeam::kAfterRename, "kAfterRename"},
        {RenewerSeam::kBeforeRemove, "kBeforeRemove"},
        {RenewerSeam::kAfterRemove, "kAfterRemove"},
    };
    const std::pair<const char*, int> variables[] = {
        {"ELD_TEST_KILL_AT", SIGKILL}, {"ELD_TEST_STOP_AT", SIGSTOP}};
    for (size_t i = 0; i < 2; ++i) {
        const char* value = std::getenv(variables[i].first);
        if (!value || !*value)
            continue;
        const std::string text = value;
        const size_t colon = text.find(':');
        const std::string name = text.substr(0, colon);
        const unsigned long count =
            colon == std::string::npos ? 1 : std::strtoul(text.c_str() + colon + 1, nullptr, 10);
        StepPoint& point = g_points[i];
        point.signal = variables[i].second;
        if (name == "kRecordWritten") {
            point.kind = StepPoint::Kind::kRecord;
            point.countdown = count;
        }
        for (const auto& entry : kSteps) {
            if (name == entry.name && count > 0) {
                point.kind = StepPoint::Kind::kFileStep;
                point.step = entry.step;
                point.countdown = count;
                SetFileStepHook(KillAtStep);
            }
        }
        for (const auto& entry : kSeams) {
            if (name == entry.name && count > 0) {
                point.kind = StepPoint::Kind::kSeam;
                point.seam = entry.seam;
                point.countdown = count;
                SetRenewerSeamHook(KillAtSeam);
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
void ReachRecordWritten()
{
}
bool ForcePollingWait()
{
    return false;
}
#endif

HRESULT SaveRecord(RenewerProgressRecord& progress)
{
    const bool unsaved = !progress.IsSaved();
    const HRESULT saved = progress.Save();
    if (unsaved && SUCCEEDED(saved))
        ReachRecordWritten();
    return saved;
}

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

// Says why a name needs nothing, and tidies its patch folder as an install
// would: the patch copy goes when it is the one this command's step names
// (an interrupted copy's, or another copy of what is installed), and a
// different file there is left alone.
void SettleName(RenewerFolders& folders, const CoreWString& name, const std::string& key, Settled why,
    const RenewerProgressRecord& progress)
{
    switch (why) {
    case Settled::kByInterruptedRun:
        renewerLog("\"%ls\" was already replaced by an interrupted run\n", name.Data());
        break;
    case Settled::kByOtherRun:
        renewerLog("\"%ls\" is already installed from its patch file\n", name.Data());
        break;
    case Settled::kNothingInstalled:
        renewerLog("\"%ls\" is not installed; nothing to delete\n", name.Data());
        break;
    case Settled::kByOtherCommand:
        renewerLog(
            "\"%ls\" was done by another command: a self patch installed the file there; it is left as "
            "it is\n",
            name.Data());
        break;
    }
    const RenewerProgressEntry* entry = progress.Find(key);
    folders.TidyPatchCopy(key,
        entry && entry->kind == RenewerProgressEntry::Kind::kInstall ? std::optional(entry->identity)
                                                                     : std::nullopt);
}

// Says that another writer took a name while the run worked: its file
// stays as that writer left it, and so do the copies this run kept of the
// versions it replaced.
//
// `path` is the name taken (the installed one when empty); a file this run
// then left at a temporary name, its version's last copy, is named too.
void LogTaken(RenewerContext& context, const CoreWString& name, const std::string& key,
    const std::string& path = std::string())
{
    context.takenNames.insert(key);
    RenewerFolders& folders = FoldersOf(context);
    renewerLog("\"%ls\": another program replaced or removed \"%s\" while this self patch worked; it is left "
               "as that program left it\n",
        name.Data(), (path.empty() ? folders.InstalledPath(key) : path).c_str());
    if (!folders.KeptAside().empty())
        renewerLog("\"%ls\": the file this self patch replaced is kept as \"%s\"\n", name.Data(),
            folders.KeptAside().c_str());
}

// Says that a link stands where a folder of a name belongs.
void LogLinkOnTheWay(RenewerContext& context, const CoreWString& name, const std::string& key)
{
    renewerLog(
        "Refusing \"%ls\": a symbolic link stands on the way to \"%s\" or its patch or backup copy; it "
        "is never followed\n",
        name.Data(), FoldersOf(context).InstalledPath(key).c_str());
}

// Puts one name back: the file saved in backup/ or the keep folder returns
// to the installation, and the installed one to the patch folder. A failure
// is logged and returned.
HRESULT RevertOne(RenewerFolders& folders, RenewerContext& context, const CoreWString& name)
{
    const std::string key = ProgressRecordKey(Narrow(name));
    const bool kept = context.keptNames.count(key) > 0;
    const RenewerFolders::Save save = kept ? RenewerFolders::Save::kKeep : RenewerFolders::Save::kBackup;
    const auto installed = context.installedNow.find(key);
    const auto saved = context.savedNow.find(key);
    RenewerFolders::Refused refused = RenewerFolders::Refused::kNone;
    const HRESULT result = folders.PutBack(key, context.deletedNames.count(key) == 0, save,
        installed == context.installedNow.end() ? std::nullopt : std::optional(installed->second),
        saved == context.savedNow.end() ? std::nullopt : std::optional(saved->second), refused);
    if (refused == RenewerFolders::Refused::kTaken)
        LogTaken(context, name, key);
    else if (refused == RenewerFolders::Refused::kBackupTaken)
        LogTaken(context, name, key, folders.SavePath(key, save));
    if (FAILED(result)) {
        renewerLog("Failed trying to revert patch file \"%ls\", HResult 0x%08x, error %d %ls\n", name.Data(),
            static_cast<unsigned>(result), static_cast<int>(LowBits(result)),
            FormatWin32Error(LowBits(result)).Data());
    }
    return result;
}

// Names a killed run of this command replaced are this command's to revert,
// from where that run kept the replaced file: true (and the revert knows
// where from) for such a name.
bool TakeOverInterrupted(RenewerContext& context, RenewerFolders& folders, const std::string& key,
    Settled why, const RenewerProgressRecord& progress)
{
    if (why != Settled::kByInterruptedRun)
        return false;
    if (folders.HasKept(key))
        context.keptNames.insert(key);
    const RenewerProgressEntry* step = progress.Find(key);
    if (step && step->kind == RenewerProgressEntry::Kind::kDelete)
        context.deletedNames.insert(key);
    if (const RenewerInstalledFile* installed = progress.FindInstalled(key))
        context.installedNow[key] = installed->installed;
    return true;
}

// One name of the forward replacement. A name this run found settled only
// has its patch folder tidied. Otherwise it is decided again right before
// the move (the step planned for it, and what the folders hold now), the
// record is brought up to date, and RenewerFolders installs or deletes; then
// the record knows the installed file (or that the name is gone). `copied`:
// a file moved, so the revert must put this name back. `final`: the failure
// is not one a retry can mend (the planned patch copy is gone or replaced).
HRESULT ReplaceOne(RenewerContext& context, RenewerFolders& folders, const CoreWString& name,
    const std::map<std::string, Settled>& done, RenewerProgressRecord& progress, bool& copied, bool& final)
{
    copied = false;
    final = false;
    const std::string key = ProgressRecordKey(Narrow(name));
    const auto settled = done.find(key);
    if (settled != done.end()) {
        copied = TakeOverInterrupted(context, folders, key, settled->second, progress);
        SettleName(folders, name, key, settled->second, progress);
        return S_OK;
    }
    const Decision decision = Decide(context, name, key, progress.Find(key), false, progress);
    if (decision.kind == Decision::Kind::kSettled) {
        if (decision.installed)
            progress.SetInstalled(key, *decision.installed);
        progress.Set(key, decision.step);
        SettleName(folders, name, key, decision.why, progress);
        return S_OK;
    }
    HRESULT hr = decision.stepResult;
    final = decision.kind == Decision::Kind::kFailed;
    if (FAILED(hr))
        return hr;
    RenewerProgressEntry entry = decision.step;
    progress.Set(key, entry);
    hr = SaveRecord(progress);
    if (FAILED(hr)) {
        renewerLog("Could not write the progress record \"%s\", HResult 0x%08x\n", progress.Path().c_str(),
            static_cast<unsigned>(hr));
        return hr;
    }
    RenewerStepLog log(progress, key, entry);
    RenewerFolders::Refused refused = RenewerFolders::Refused::kNone;
    // A link on the way, or a name another writer took, fails the run at
    // once: a retry would work over what the other put there.
    const auto refusedForGood = [&] {
        if (refused == RenewerFolders::Refused::kTaken)
            LogTaken(context, name, key);
        else if (refused == RenewerFolders::Refused::kBackupTaken)
            LogTaken(context, name, key,
                folders.SavePath(
                    key, decision.keepBackup ? RenewerFolders::Save::kKeep : RenewerFolders::Save::kBackup));
        else if (refused == RenewerFolders::Refused::kLinkOnTheWay)
            LogLinkOnTheWay(context, name, key);
        else
            return false;
        final = true;
        return true;
    };
    std::optional<RenewerFileIdentity> saved;
    if (entry.kind == RenewerProgressEntry::Kind::kDelete) {
        hr = folders.Delete(key, log, refused, saved);
        refusedForGood();
        if (FAILED(hr))
            return hr;
        copied = true;
        if (saved)
            context.savedNow[key] = *saved;
        context.deletedNames.insert(key);
        progress.SetRemoved(key);
        return S_OK;
    }
    if (decision.keepBackup) {
        renewerLog(
            "\"%ls\": \"%ls\" keeps the version from before the first self patch; the file replaced now "
            "is kept until this self patch ends\n",
            name.Data(), context.backupFolder.Data());
        context.keptNames.insert(key);
    }
    RenewerFileIdentity installed;
    hr = folders.Install(key, entry.identity,
        decision.keepBackup ? RenewerFolders::Save::kKeep : RenewerFolders::Save::kBackup, log, refused,
        installed, saved);
    switch (refused) {
    case RenewerFolders::Refused::kNone: break;
    case RenewerFolders::Refused::kGone:
        // Gone at the move: never read as a deletion.
        renewerLog("\"%ls\": its patch file \"%s\" is gone; it is not installed\n", name.Data(),
            folders.PatchPath(key).c_str());
        final = true;
        return hr;
    case RenewerFolders::Refused::kNotPlanned:
        renewerLog("\"%ls\": its patch file \"%s\" is not the one planned when this self patch started; it "
                   "is not installed\n",
            name.Data(), folders.PatchPath(key).c_str());
        final = true;
        return hr;
    case RenewerFolders::Refused::kLink: final = true; return RefuseLink(name, folders.PatchPath(key));
    case RenewerFolders::Refused::kLinkOnTheWay:
    case RenewerFolders::Refused::kTaken:
    case RenewerFolders::Refused::kBackupTaken: refusedForGood(); return hr;
    }
    if (FAILED(hr))
        return hr;
    copied = true;
    context.installedNow[key] = installed;
    if (saved)
        context.savedNow[key] = *saved;
    progress.SetInstalled(key, RenewerInstalledFile{entry.identity, installed});
    return S_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// The log

void RenewerSetLogPath(const std::string& path)
{
    std::lock_guard<std::mutex> hold(g_logLock);
    LogState& log = Log();
    log.path = path;
    log.held = geteuid() == 0;
    log.folder.Reset();
    if (!log.held)
        return;
    // Run as root with the player's environment kept, the log lies where the
    // player writes: its folder is opened as every folder an elevated run
    // works in (no link the player could have placed is followed) and the
    // file is made and written as the folder's owner, never through its
    // path. A folder refused drops the lines, as a log that cannot be
    // opened does.
    const std::string full = FileInfo(Wide(path)).GetFullPath().ToNarrow(kCodePageUtf8).Data();
    const size_t slash = full.rfind('/');
    log.leaf = full.substr(slash + 1);
    std::string why;
    log.folder.Reset(platform::OpenOwnFolder(slash == 0 ? std::string("/") : full.substr(0, slash),
        platform::kOwnerOnTheWay, false, 0, why, nullptr, O_PATH));
    struct stat st { };
    if (log.folder.Get() >= 0 && fstat(log.folder.Get(), &st) == 0) {
        log.uid = st.st_uid;
        log.gid = st.st_gid;
    } else {
        log.folder.Reset();
    }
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
    LogState& log = Log();
    if (log.held) {
        if (log.folder.Get() < 0)
            return;
        const platform::OwnerScope scope(log.uid, log.gid);
        const platform::UniqueFd file(openat(log.folder.Get(), log.leaf.c_str(),
            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        struct stat st { };
        if (file.Get() >= 0 && fstat(file.Get(), &st) == 0 && S_ISREG(st.st_mode))
            (void)platform::WriteFully(file.Get(), text);
        return;
    }
    if (FILE* file = std::fopen(log.path.c_str(), "a+")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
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
    renewerLog("Post Patch Command: <%ls %ls>\n", context.postCommand.Data(),
        ShownPostArguments(context.postArguments).Data());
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
        // The first spelling of a path decides it, as the replacement works on it once.
        const std::string key = ProgressRecordKey(Narrow(name));
        if (context.plannedSteps.count(key) > 0)
            continue;
        struct stat st;
        const Presence state = LookAt(FoldersOf(context), Where::kPatch, key, st);
        if (state == Presence::kAbsent)
            context.plannedSteps[key] = RenewerProgressEntry::Delete();
        else if (state == Presence::kPresent && !S_ISLNK(st.st_mode))
            context.plannedSteps[key] = RenewerProgressEntry::Install(IdentityOf(st));
    }
}

namespace {

// Why a name is refused before any file moves: it leaves the three folders,
// its patch copy is a link, or a folder is installed under it (which can be
// neither replaced by a file nor kept as a backup; the copy would fail in
// every pass). S_OK when it is not.
HRESULT Refusal(RenewerContext& context, const CoreWString& name)
{
    // The keep and work folders are the run's own: a patch copy in one
    // could be removed as a kept file or a temporary one.
    const std::string key = ProgressRecordKey(Narrow(name));
    for (const char* own : {kKeepFolderName, kWorkFolderName}) {
        if (key.substr(0, key.find('/')) == own) {
            renewerLog("Refusing \"%ls\": \"%s\" is the self patch's own folder\n", name.Data(), own);
            return E_INVALIDARG;
        }
    }
    if (!IsSafeRelativePath(name)) {
        renewerLog("Refusing \"%ls\": not a path inside the patch, application and backup directories\n",
            name.Data());
        return E_INVALIDARG;
    }
    if (FoldersOf(context).LinkOnTheWay(key)) {
        renewerLog("Refusing \"%ls\": a symbolic link stands where one of its folders belongs in the patch, "
                   "application or backup directory; it is never followed\n",
            name.Data());
        return E_INVALIDARG;
    }
    struct stat st;
    RenewerFolders& folders = FoldersOf(context);
    const std::string patchCopy = folders.PatchPath(key);
    if (LookAt(folders, Where::kPatch, key, st) == Presence::kPresent && S_ISLNK(st.st_mode))
        return RefuseLink(name, patchCopy);
    const std::string installed = folders.InstalledPath(key);
    if (LookAt(folders, Where::kInstalled, key, st) == Presence::kPresent && S_ISDIR(st.st_mode)) {
        renewerLog("Refusing \"%ls\": \"%s\" is a folder, which cannot be replaced or kept as a backup\n",
            name.Data(), installed.c_str());
        return HResultFromWin32(platform::kErrorAccessDenied);
    }
    return S_OK;
}

// A command that names one installed path twice ("x.dll" twice, or
// "sub/x.dll" and "sub\x.dll") has it worked on once, at its first place:
// the second time its patch copy would be gone, and the name would read as a
// deletion of the file just installed.
void KeepEachPathOnce(RenewerContext& context)
{
    std::map<std::string, CoreWString> first;
    std::vector<CoreWString> once;
    for (const CoreWString& name : context.pendingFiles) {
        const auto [it, added] = first.try_emplace(ProgressRecordKey(Narrow(name)), name);
        if (added)
            once.push_back(name);
        else
            renewerLog("\"%ls\" names the same file as \"%ls\"; it is replaced once\n", name.Data(),
                it->second.Data());
    }
    context.pendingFiles = std::move(once);
}

} // namespace

HRESULT lockRenewerInstallation(RenewerContext& context)
{
    context.lockResult = S_OK;
    context.lockBoxText = CoreWString();
    if (context.lock.IsHeld() || context.pendingFiles.empty())
        return S_OK;
    // The installation's one lock and record, whatever patch folder this
    // command comes from.
    const std::string application = NativePath(context.applicationFolder);
    std::string why;
    const int folder = platform::OpenSelfPatchFolder(application, &why);
    const int folderError = folder < 0 ? errno : 0;
    context.installation.Reset(folder);
    context.lockFailedOn = application;
    if (folder < 0 && folderError != ENOENT && !why.empty()) {
        // Refused as the patch client refuses it: the same rule, the same
        // words.
        const std::string problem = "the installation folder \"" + application + "\" " + why;
        renewerLog("Refusing the self patch: %s; no file was changed\n", problem.c_str());
        context.lockBoxText = Wide("Refusing the self patch: " + problem + ". No file was changed.");
        context.lockResult = HResultFromErrno(folderError);
        return context.lockResult;
    }
    context.lockResult = TakeLock(context, folderError, context.lockBoxText);
    return context.lockResult;
}

namespace {

// The files a record's steps and installed files name, with their keys:
// what a killed run may have left in the work folder (a copy whose patch
// copy stands, a patch copy set aside whose copy was installed).
std::vector<RenewerFolders::RecordedFile> RecordedFiles(
    const RenewerProgressEntries& entries, const RenewerInstalledFiles& installed)
{
    std::vector<RenewerFolders::RecordedFile> files;
    for (const auto& [key, step] : entries) {
        if (step.kind == RenewerProgressEntry::Kind::kInstall)
            files.push_back({key, step.identity, step.installed});
    }
    for (const auto& [key, file] : installed)
        files.push_back({key, file.patchCopy, file.installed});
    return files;
}

// The names a record (its steps, installed and removed files) and this
// command know: where another copy of a leftover file may stand.
std::set<std::string> KnownKeys(const RenewerContext& context, const RenewerProgressEntries& entries,
    const RenewerInstalledFiles& installed, const RenewerRemovedFiles& removed)
{
    std::set<std::string> keys(removed.begin(), removed.end());
    for (const auto& [key, step] : entries)
        keys.insert(key);
    for (const auto& [key, file] : installed)
        keys.insert(key);
    for (const CoreWString& name : context.pendingFiles)
        keys.insert(ProgressRecordKey(Narrow(name)));
    for (const CoreWString& name : context.copiedFiles)
        keys.insert(ProgressRecordKey(Narrow(name)));
    return keys;
}

// Removes what is left in the work folder (at the start: what a killed run
// left; at the end: nothing but the folder), naming what stays.
void ClearWork(RenewerContext& context, const std::vector<RenewerFolders::RecordedFile>& recorded = {},
    const std::set<std::string>& keys = {})
{
    std::vector<std::string> kept;
    FoldersOf(context).ClearWorkFolder(recorded, keys.empty() ? KnownKeys(context, {}, {}, {}) : keys, kept);
    for (const std::string& name : kept)
        renewerLog("Keeping \"%s/%s/%s\": it is the last copy of a file\n",
            Narrow(context.applicationFolder).c_str(), kWorkFolderName, name.c_str());
}

// The patch and backup folders of a command as the record holds it
// (EscapeProgressCommand of: the parent id, then the three folders in double
// quotes). False when the text does not read so.
bool FoldersOfCommand(const std::string& escaped, std::string& patch, std::string& backup)
{
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1);
    };
    std::string text;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            text += escaped[i];
            continue;
        }
        if (i + 2 >= escaped.size() || digit(escaped[i + 1]) < 0 || digit(escaped[i + 2]) < 0)
            return false;
        text += static_cast<char>(digit(escaped[i + 1]) * 16 + digit(escaped[i + 2]));
        i += 2;
    }
    std::vector<std::string> folders;
    for (size_t open = text.find('"'); open != std::string::npos && folders.size() < 3;
         open = text.find('"', open)) {
        const size_t close = text.find('"', open + 1);
        if (close == std::string::npos)
            return false;
        folders.push_back(text.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    if (folders.size() < 3)
        return false;
    patch = folders[0];
    backup = folders[2];
    return true;
}

// A killed run of another command whose record this run took over (that
// command, run again, finds this run's record and never reverts): what it
// left in the work folder and at the top of its keep folder goes where
// another copy stands, judged with that command's folders and record. Its
// kept files (below the keep folder's top) and every last copy stay.
void ClearAfterEarlierCommand(RenewerContext& context, const std::string& command)
{
    const RenewerProgress& earlier = context.earlierRecord;
    std::string patch;
    std::string backup;
    if (earlier.command.empty() || earlier.command == command ||
        !FoldersOfCommand(earlier.command, patch, backup))
        return;
    RenewerFolders folders(patch, Narrow(context.applicationFolder), backup, context.installation.Get());
    std::string problem;
    std::string folder;
    if (FAILED(folders.OpenRoots(problem, folder)))
        return;
    const std::vector<RenewerFolders::RecordedFile> recorded =
        RecordedFiles(earlier.entries, earlier.installed);
    const std::set<std::string> keys =
        KnownKeys(context, earlier.entries, earlier.installed, earlier.removed);
    std::vector<std::string> kept;
    folders.ClearWorkFolder(recorded, keys, kept); // what stays is named by this run's own clearing
    if (folders.SamePatchFolder(FoldersOf(context)))
        return; // this run's own keep folder, emptied as it ends
    folders.ClearKeepFolder(recorded, keys, kept);
    for (const std::string& name : kept)
        renewerLog(
            "Keeping \"%s/%s\": it is the last copy of a file\n", folders.KeepFolder().c_str(), name.c_str());
}

// Whether every name the run moved holds what the plan said (the file
// installed, or nothing after a deletion); the first name another writer
// took is `failing`, logged, and no longer the run's to revert.
bool EveryNameAsPlanned(RenewerContext& context, CoreWString& failing)
{
    for (auto it = context.copiedFiles.begin(); it != context.copiedFiles.end(); ++it) {
        const std::string key = ProgressRecordKey(Narrow(*it));
        const bool deleted = context.deletedNames.count(key) > 0;
        const auto installed = context.installedNow.find(key);
        if (!deleted && installed == context.installedNow.end())
            continue;
        if (FoldersOf(context).Holds(key, deleted ? std::nullopt : std::optional(installed->second)))
            continue;
        failing = *it;
        LogTaken(context, failing, key);
        context.copiedFiles.erase(it);
        return false;
    }
    return true;
}

} // namespace

HRESULT applyRenewerPatches(RenewerContext& context)
{
    HRESULT result = S_OK;
    CoreWString failing;
    // A refused name fails the run before any file moves, without retries.
    bool refused = false;
    const bool namesGiven = !context.pendingFiles.empty();
    // An installation refused (or not locked) names what stopped the run,
    // before any name is looked at through it.
    if (namesGiven && FAILED(context.lockResult)) {
        result = context.lockResult;
        SetResultVariable(result);
        SetFileVariable(context.lockFailedOn);
        ShowErrorBox(context.lockBoxText);
        return result;
    }
    // The working folders are opened once, from the installation down, as
    // the patch client opens them: one it would refuse refuses the run.
    if (namesGiven) {
        std::string problem;
        std::string folder;
        result = FoldersOf(context).OpenRoots(problem, folder);
        if (FAILED(result)) {
            renewerLog("Refusing the self patch: %s; no file was changed\n", problem.c_str());
            context.lock.Release();
            SetResultVariable(result);
            SetFileVariable(folder);
            ShowErrorBox(Wide("Refusing the self patch: " + problem + ". No file was changed."));
            return result;
        }
    }
    for (const CoreWString& name : context.pendingFiles) {
        result = Refusal(context, name);
        if (FAILED(result)) {
            failing = name;
            refused = true;
            break;
        }
    }
    // The record keeps the command as it was given; each installed path is
    // then worked on once.
    const std::string command = ProgressCommand(context);
    KeepEachPathOnce(context);
    const bool hasNames = !context.pendingFiles.empty();
    // Held since before the steps were decided, so a second self-patcher
    // starts only after this one and finds what it did.
    if (!refused && hasNames && !context.lock.IsHeld() && SUCCEEDED(context.lockResult))
        (void)lockRenewerInstallation(context); // its outcome is in lockResult
    RenewerProgressRecord progress(context.installation.Get(),
        NativePath(context.applicationFolder, Wide(platform::kSelfPatchRecordName)));
    RenewerFolders& folders = FoldersOf(context);
    // A failure in a pass that a retry cannot mend.
    bool final = false;
    if (!refused) {
        std::map<std::string, Settled> done;
        if (hasNames) {
            if (FAILED(context.lockResult)) {
                result = context.lockResult;
                SetResultVariable(result);
                SetFileVariable(context.lockFailedOn);
                ShowErrorBox(context.lockBoxText);
                return result;
            }
            std::string problem;
            const Plan plan = PlanReplacement(context, command, progress, done, failing, result, problem);
            // What a killed run left in the work folder (and, of another
            // command, in its keep folder) goes first.
            ClearAfterEarlierCommand(context, command);
            ClearWork(context, RecordedFiles(progress.Entries(), progress.Installed()),
                KnownKeys(context, progress.Entries(), progress.Installed(), progress.Removed()));
            switch (plan) {
            case Plan::kCompleted:
                renewerLog("This self patch was completed by an earlier run; no file was changed\n");
                // A run killed after it wrote its outcome left what it kept
                // for a revert that no longer comes.
                folders.RemoveKeepFolder();
                ClearWork(context);
                context.lock.Release();
                SetResultVariable(S_OK);
                return S_OK;
            case Plan::kUnreadable: {
                // Read as no record, it would let this run delete what an
                // earlier one installed.
                renewerLog("The progress record \"%s\" cannot be read (%s); no file was changed\n",
                    progress.Path().c_str(), problem.c_str());
                result = HResultFromWin32(platform::kErrorInvalidData);
                SetResultVariable(result);
                SetFileVariable(progress.Path());
                ClearWork(context);
                context.lock.Release();
                ShowErrorBox(CoreWString::Format(
                    u"The progress record \"%ls\" of an earlier self patch cannot be read (%ls). No file was "
                    u"changed.",
                    Wide(progress.Path()).Data(), Wide(problem).Data()));
                return result;
            }
            case Plan::kFailed:
                // Nothing of this run moves; what a killed run of this
                // command moved (its revert maybe cut short) is put back.
                refused = true;
                for (const CoreWString& name : context.pendingFiles) {
                    const std::string key = ProgressRecordKey(Narrow(name));
                    const auto settled = done.find(key);
                    if (settled != done.end() &&
                        TakeOverInterrupted(context, folders, key, settled->second, progress))
                        context.copiedFiles.push_back(name);
                }
                break;
            case Plan::kReplace: break;
            }
        }
        InstallKillPoint();
        for (int pass = 0; pass < kPasses && !refused && !final; ++pass) {
            if (pass > 0) {
                renewerLog("Patch failed. Retry %d ...\n", pass);
                CoreSleep(kRetryPauseMs);
            }
            while (!context.pendingFiles.empty()) {
                const CoreWString name = context.pendingFiles.front();
                bool copied = false;
                result = ReplaceOne(context, folders, name, done, progress, copied, final);
                if (FAILED(result)) {
                    renewerLog("Copy failed, HResult 0x%08x, error %d %ls\n", static_cast<unsigned>(result),
                        static_cast<int>(LowBits(result)), FormatWin32Error(LowBits(result)).Data());
                    failing = name;
                    break;
                }
                if (copied)
                    context.copiedFiles.push_back(name);
                context.pendingFiles.erase(context.pendingFiles.begin());
            }
            // Success is reported only when every name holds what the plan
            // said: another writer may have taken one since its step.
            if (SUCCEEDED(result) && !EveryNameAsPlanned(context, failing)) {
                result = HResultFromWin32(platform::kErrorSharingViolation);
                final = true;
            }
            if (SUCCEEDED(result)) {
                if (hasNames) {
                    progress.MarkDone();
                    SaveOutcome(progress);
                }
                folders.RemoveKeepFolder();
                ClearWork(context);
                context.lock.Release();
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
    // After a complete revert the installation is as it was, and so is the
    // record: this run changed nothing, and a record that says it did would
    // keep the patch client from removing it (and from the next self patch,
    // the steps it asks for). After a partial one its steps stay, so a later
    // run of this command does not read a replaced file whose patch copy is
    // gone as a deletion. A run refused before any move leaves the record as
    // it was. What was kept of a version whose name another writer took
    // stays.
    if (SUCCEEDED(revertAllPatches(context)) && !refused && context.lock.IsHeld()) {
        progress.RestoreLoaded();
        SaveOutcome(progress);
        folders.RemoveKeepFolder(context.takenNames);
    }
    if (context.lock.IsHeld())
        ClearWork(context);
    context.lock.Release();
    SetFileVariable(Narrow(failing));
    if (((static_cast<uint32_t>(result) >> 16) & 0x1FFFu) == kFacilityWin32)
        text = CoreWString::Format(u"Could not patch file \"%ls\", error %d: %ls", failing.Data(),
            static_cast<int>(LowBits(result)), FormatWin32Error(LowBits(result)).Data());
    ShowErrorBox(text);
    return result;
}

HRESULT revertAllPatches(RenewerContext& context)
{
    renewerLog("Reverting all patches\n");
    RenewerFolders& folders = FoldersOf(context);
    HRESULT first = S_OK;
    // Every copied name is put back, also after one failed: stopping there
    // would leave a mix of old and new files.
    for (const CoreWString& name : context.copiedFiles) {
        // A name installed with the replaced file kept aside (this run, or a
        // killed run of this command) gets that file back, and backup/ keeps
        // the version from before the first self patch.
        const bool kept = context.keptNames.count(ProgressRecordKey(Narrow(name))) > 0;
        const CoreWString source = kept ? Wide(folders.KeepFolder()) : context.backupFolder;
        renewerLog("Copying \"%ls\\%ls\" to \"%ls\\%ls\"\n", source.Data(), name.Data(),
            context.applicationFolder.Data(), name.Data());
        const HRESULT result = RevertOne(folders, context, name);
        if (FAILED(result)) {
            if (SUCCEEDED(first))
                first = result;
        }
    }
    return first;
}

// ---------------------------------------------------------------------------
// The restart

bool isLauncherRunning(const CoreWString& command, uid_t owner)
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
        // Only the installation owner's launcher counts: another user's run
        // of the same program is no launcher of this player.
        uid_t user = 0;
        if (!platform::ProcessUser(std::atoi(name), user) || user != owner)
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

size_t handedOverSecretsIn(const CoreWString& postArguments)
{
    CDynArray<CoreWString> split;
    if (!SplitCommandLineW(postArguments.Data(), split))
        return 0;
    std::vector<std::string> narrow{std::string()};
    for (const CoreWString& argument : split)
        narrow.push_back(Narrow(argument));
    const std::vector<platform::ArgumentSecret> kinds = SecretsIn(narrow);
    size_t count = 0;
    for (uint32_t i = 0; i < split.Count(); ++i) {
        if (SecretPart(narrow[i + 1], kinds[i + 1]) == platform::kHandedOverSecret)
            ++count;
    }
    return count;
}

bool expandPostArguments(const CoreWString& postArguments, std::vector<CoreWString>& arguments)
{
    arguments.clear();
    CDynArray<CoreWString> split;
    if (!SplitCommandLineW(postArguments.Data(), split))
        return false;
    // A secret (a password after its switch, or the hand-over word in its
    // place) is passed on as it was given: expanding it would change it, and
    // the log hides only the value given.
    std::vector<std::string> narrow{std::string()};
    for (const CoreWString& argument : split)
        narrow.push_back(Narrow(argument));
    const std::vector<platform::ArgumentSecret> kinds = SecretsIn(narrow);
    // An argument that expands to nothing is dropped, as empty quotes are.
    for (uint32_t i = 0; i < split.Count(); ++i) {
        const bool secret = !SecretPart(narrow[i + 1], kinds[i + 1]).empty();
        CoreWString expanded = secret ? split[i] : expandEnvironmentRefs(split[i]);
        if (!expanded.IsEmpty())
            arguments.push_back(std::move(expanded));
    }
    return true;
}

namespace {

// The installation's owner (the owner of its folder), whose launcher the
// restart looks for; this process's user when the folder cannot be looked at.
uid_t InstallationOwner(const RenewerContext& context)
{
    struct stat st;
    if ((context.installation.Get() >= 0 && fstat(context.installation.Get(), &st) == 0) ||
        stat(NativePath(context.applicationFolder).c_str(), &st) == 0)
        return st.st_uid;
    return geteuid();
}

} // namespace

HRESULT runPostPatchCommand(RenewerContext& context)
{
    if (context.postCommand.IsEmpty()) {
        const CoreWString launcherName = Wide(platform::ModuleFileName(platform::kLauncherModuleName));
        const std::string launcher = NativePath(context.applicationFolder, launcherName);
        context.postCommand = Wide(launcher);
        // Looked at and copied from the installation down without following
        // a link, as the installation's owner's file.
        RenewerFolders& folders = FoldersOf(context);
        const std::string name = Narrow(launcherName);
        struct stat st;
        const auto installed = [&] { return folders.Look(Where::kInstalled, name, st) == 0; };
        for (const Where where : {Where::kPatch, Where::kBackup}) {
            if (installed())
                break;
            const CoreWString& folder = where == Where::kPatch ? context.patchFolder : context.backupFolder;
            renewerLog("<%ls> not found! Looking for CorvaneLauncher.exe in <%ls>\n",
                context.postCommand.Data(), folder.Data());
            if (folders.Look(where, name, st) == 0 && S_ISREG(st.st_mode)) {
                renewerLog("Found <%ls> copying it to <%ls>\n", Wide(NativePath(folder, launcherName)).Data(),
                    context.postCommand.Data());
                (void)folders.CopyIntoInstallation(where, name); // a failed copy shows as a failed start
            }
        }
        if (!installed())
            renewerLog("Could not find an executable anywhere!");
    }

    if (isLauncherRunning(context.postCommand, InstallationOwner(context))) {
        renewerLog("A launcher is already running\n");
        return S_OK;
    }
    // Each quoted argument reaches the launcher as one argv element, expanded
    // on its own.
    std::vector<CoreWString> arguments;
    const bool split = expandPostArguments(context.postArguments, arguments);
    renewerLog("Executing post patch command: %ls %ls\n", context.postCommand.Data(),
        (split ? ShownQuoted(arguments) : ShownPostArguments(context.postArguments)).Data());
    if (split) {
        std::u16string expanded;
        for (const CoreWString& argument : arguments) {
            expanded += expanded.empty() ? u"\"" : u" \"";
            expanded += argument.View();
            expanded += u'"';
        }
        context.postArguments = CoreWString(std::u16string_view(expanded));
    }

    int err = 0;
    if (!split) {
        err = EINVAL;
    } else {
        std::vector<std::string> argv{NativePath(context.postCommand)};
        for (const CoreWString& argument : arguments)
            argv.push_back(Narrow(argument));
        // The secrets handed over go on the way they came, in a sealed file
        // at the launcher's descriptor, never on its command line, which
        // every user can read; the hand-over words stay in their places.
        platform::UniqueFd secrets;
        if (!context.handedSecrets.empty()) {
            secrets.Reset(platform::SealHandedSecrets(context.handedSecrets));
            if (secrets.Get() < 0)
                err = errno;
        }
        // The launcher gets no descriptor of ours but the standard three (and
        // that file), in a session of its own: ending the caller's terminal
        // or process group does not end it.
        if (err == 0)
            err = platform::StartDetached(argv, secrets.Get());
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
    // Taken first, so the descriptor and its variable are gone before
    // anything else runs or is started.
    std::string why;
    if (platform::TakeHandedSecrets(context.handedSecrets, why) == platform::HandOver::Refused) {
        renewerLog("Error: The secrets handed to the self patch cannot be used: %s\n", why.c_str());
        RenewerLogBanner(kFailedBanner);
        return 0;
    }
    if (FAILED(parseRenewerCommandLine(context, commandLine))) {
        RenewerLogBanner(kFailedBanner);
        return 0;
    }
    const size_t words = handedOverSecretsIn(context.postArguments);
    if (words != context.handedSecrets.size()) {
        renewerLog("Error: The post patch command holds %u handed-over secrets but %u were handed over\n",
            static_cast<unsigned>(words), static_cast<unsigned>(context.handedSecrets.size()));
        RenewerLogBanner(kFailedBanner);
        return 0;
    }
    // Under the lock from before the steps are decided: a lock that cannot
    // be had is reported once the launcher has ended.
    if (SUCCEEDED(lockRenewerInstallation(context)))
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
