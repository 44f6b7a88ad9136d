#pragma once
// The self-patcher: replaces the files that the running launcher holds once
// it has exited, keeping the replaced versions, and starts the launcher again.
//
// One run (RunRenewer, the body of the RenewerW entry) goes: parse the
// command line -> take the installation's lock -> decide each name's step ->
// wait for the parent (the launcher) -> replace the files, five passes with
// pauses, reverting everything on a final failure -> let go of the lock ->
// start the launcher again. Its outputs are the replaced files, the environment
// variables RENEWER_RESULT and RENEWER_FILENAME that the restarted launcher
// inherits, the log file and, on failure, a message box.
//
// Everything here runs on the entry's thread, except the status window's
// own thread. The log path is process-wide.

#include "RenewerFolders.h"
#include "corelib/CThread.h"
#include "corelib/CoreString.h"
#include "platform/FdIo.h"
#include "platform/SelfPatch.h"
#include "platform/Types.h"
#include "platform/UiHelper.h"
#include "renewer/ProgressRecord.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// A status window with the display text, shown by the dialog program while
// the files are replaced and the launcher restarted. The program is started
// by the constructor (so its process is known from the start and a stop
// requested before the window shows still closes it); the thread waits for
// the window and prints the dialog's messages to standard output
// ("received a message\n" and "WM_INITDIALOG\n" when it shows, "WM_CLOSE\n"
// and "result: %d\n" when it closes). The destructor requests the stop, which
// closes the window, and joins the thread.
class RenewerStatusWindow : public CThread {
public:
    static constexpr uint32_t kStackSize = 32 * 1024;

    explicit RenewerStatusWindow(const CoreWString& text);
    ~RenewerStatusWindow() override;

    uint32_t Run() override;
    void OnStopRequested() override;
    virtual const platform::StatusWindow* GetDialogWindow() const;
    virtual CoreWString GetStatusText() const;
    // Replaces the text. The dialog program has no channel for a new text,
    // and the self-patcher never changes it once the window is started.
    virtual void SetStatusText(const CoreWString& text);

private:
    platform::StatusWindow m_window;
    CoreWString m_text;
    bool m_opened = false;
};

// The state of one run, fields in the design's order. Destroying it stops
// and deletes the status window first.
struct RenewerContext {
    uint32_t parentPid = 0;
    CoreWString patchFolder;
    CoreWString applicationFolder;
    CoreWString backupFolder;
    std::vector<CoreWString> pendingFiles; // still to copy, command-line order
    std::vector<CoreWString> copiedFiles; // copied, in copy order
    CoreWString postCommand;
    CoreWString postArguments;
    // The secrets the starter handed over (platform::TakeHandedSecrets), in
    // the order of the hand-over words in postArguments.
    std::vector<std::string> handedSecrets;
    std::unique_ptr<RenewerStatusWindow> statusWindow;
    CoreWString displayText;
    // What the command asks for each name, read from the patch folder when
    // the command starts (planRenewerPatches): "install" that patch copy, or
    // "delete". Keyed by ProgressRecordKey of the name's first spelling.
    RenewerProgressEntries plannedSteps;
    // The names (record keys) this run installed with the replaced file kept
    // in kKeepFolderName rather than backup/: the revert takes it from there.
    std::set<std::string> keptNames;
    // The copied names (record keys) whose step deleted the installed file.
    std::set<std::string> deletedNames;
    // The installation folder (platform::OpenSelfPatchFolder) and its lock,
    // held from before the steps are decided until the run has written its
    // outcome (lockRenewerInstallation).
    platform::UniqueFd installation;
    platform::SelfPatchLock lock;
    // The run's folders, opened as descriptors from the installation down
    // (RenewerFolders; made on first use).
    std::unique_ptr<RenewerFolders> folders;
    // What this run (or a killed run of its command) put at each installed
    // name it moved, by record key.
    std::map<std::string, RenewerFileIdentity> installedNow;
    // The progress record as this run found it (its command may be
    // another's, whose leftovers the run judges with that command's folders).
    RenewerProgress earlierRecord;
    // What this run kept of the file each name held (in backup/ or the keep
    // folder), by record key: a revert puts back only that very file.
    std::map<std::string, RenewerFileIdentity> savedNow;
    // The names another writer replaced or removed while the run worked:
    // never reverted, and the copies kept of their versions stay.
    std::set<std::string> takenNames;
    // Why the lock is not held (S_OK: it is, or the command names no file),
    // and the box's text for it.
    HRESULT lockResult = S_OK;
    CoreWString lockBoxText;
    // The folder or file the lock could not be had for (RENEWER_FILENAME).
    std::string lockFailedOn;

    RenewerContext() = default;
    ~RenewerContext();
    RenewerContext(const RenewerContext&) = delete;
    RenewerContext& operator=(const RenewerContext&) = delete;
};

// The log file every renewerLog call appends to (process attach sets it).
void RenewerSetLogPath(const std::string& path);
// Formats with the core's printf engine (CoreVFormat: "%ls" is char16_t*)
// and appends the text to the log, opening and closing the file each time. A
// log that cannot be opened is skipped. The lines that show the command
// line's arguments show a secret's value (platform::FindSecrets: the value
// after "-password", a "ticket=" assignment's) as "********".
void renewerLog(const char* format, ...);
// The banners: "\n\n======= Starting Self Patch %s %s ============\n" and
// the like, with the date as MM/DD/YY and the time as HH:MM:SS.
void RenewerLogBanner(const char* format);
inline constexpr const char* kStartBanner = "\n\n======= Starting Self Patch %s %s ============\n";
inline constexpr const char* kFailedBanner = "\n======= Self Patch Failed %s %s ============\n";
inline constexpr const char* kCompleteBanner = "\n======= Self Patch Complete %s %s ============\n";

// Reads the command line into the context: S_OK, or E_INVALIDARG after
// logging what was wrong.
[[nodiscard]] HRESULT parseRenewerCommandLine(RenewerContext& context, const char16_t* commandLine);
// Takes the installation's self-patch lock (platform/SelfPatch.h) for a
// command that names files, whatever patch folder it comes from: while
// another self-patcher holds it, this one waits, kLockWaitMinutes at most.
// Taken before the steps are decided and held through the wait for the
// launcher until the outcome is written, so no self-patcher decides while
// another works, and the patch client never removes the record one still
// needs. A lock that cannot be had (the folder cannot be opened or written,
// its file system has no flock, a link or another file stands at the lock's
// name) or a wait that runs out is kept in lockResult (with the box's text):
// applyRenewerPatches then fails the run before any file moves.
[[nodiscard]] HRESULT lockRenewerInstallation(RenewerContext& context);
// Decides each name's step from the patch folder as it stands when the
// command starts (under the lock, before the wait for the launcher): a name
// with a patch copy is an install of that copy (its identity kept), one
// without is a deletion. Names that are no safe relative path, and patch
// copies that are links or cannot be looked at, get no step
// (applyRenewerPatches refuses or looks again).
void planRenewerPatches(RenewerContext& context);
// Waits for the parent process to end (failures are only logged), then
// starts the status window when there is a display text. Always S_OK.
[[nodiscard]] HRESULT waitForParentProcess(RenewerContext& context);
// Replaces the pending files; on a final failure reverts the copied ones,
// sets the variables and shows the box. The last copy's result. Refused at
// once, before any file moves: a name that leaves the folders or a link in
// the patch folder (E_INVALIDARG; a link is looked for again right before
// its move), and an installed folder, which cannot be kept as a backup
// (0x80070005). A path the command names twice ("x.dll" twice, "sub/x.dll"
// and "sub\x.dll") is worked on once.
//
// It works under the lock lockRenewerInstallation took (taking it here when
// that was not called), and lets go of it before any box; a lock that could
// not be had fails the run before any file moves (variable and box, no
// RENEWER_FILENAME).
//
// The rule of every step: a self-patcher never deletes an installed file
// that a self-patch of this installation put there. The progress record
// (ProgressRecord.h) keeps those files, from every command since the patch
// client last started afresh; a deletion of such a file, or an install whose
// patch copy is gone while such a file stands there, is done by another
// command: it is logged and nothing is touched. Each name's step is the one
// planRenewerPatches decided when the command started (or, for a name
// without one, what the patch folder shows now), decided again right before
// its move. Only the planned patch copy is installed: one that is gone is
// done when the installed file is that copy, and one that is gone or was
// replaced otherwise fails the run without retries (0x80070002; that name is
// not touched, the names before it are reverted): it is never read as a
// deletion, and a deletion never installs a copy that appeared since; the
// file installed is the planned patch copy itself (RenewerFolders). Where
// backup/ already holds the version from before the first self-patch (a
// self-patch installed the file being replaced, or deleted the name), the
// replaced file is kept in the patch folder's kKeepFolderName until the run
// ends, and backup/ is left alone. A killed run's record
// lets the same command started again skip the names it settled; a command
// that completed, run again, changes nothing (S_OK, logged). A deletion of a
// file that is not installed touches nothing (the backup stays). A record
// that cannot be read, or is in no format this program reads, refuses the
// run before any file moves (0x8007000d, variable and box).
[[nodiscard]] HRESULT applyRenewerPatches(RenewerContext& context);
// Puts every copied file back; the first failure, or S_OK.
[[nodiscard]] HRESULT revertAllPatches(RenewerContext& context);
// Starts the launcher again unless one runs: S_OK, or the failed start's
// result (after the log line and the box).
[[nodiscard]] HRESULT runPostPatchCommand(RenewerContext& context);
// Whether a process of the user `owner` (the installation's owner) runs the
// program at the command's real path: another user's run of the same
// program is not this installation's launcher.
[[nodiscard]] bool isLauncherRunning(const CoreWString& command, uid_t owner);
// Replaces %NAME% references by the variables' values (see the .cpp for the
// rules and the bound).
CoreWString expandEnvironmentRefs(const CoreWString& text);
// The post arguments as the restarted launcher gets them: split by the
// command-line grammar, then each argument expanded on its own, so a '%'
// never reaches across the quotes into the next argument; a secret (the value
// after "-password", platform::FindSecrets, or the hand-over word
// platform::kHandedOverSecret in its place) is passed on unexpanded. The
// values handed over never join the arguments: they go on beside them, as
// they came. False when the text does not split (an unmatched quote).
[[nodiscard]] bool expandPostArguments(const CoreWString& postArguments, std::vector<CoreWString>& arguments);
// How many secrets in the post arguments are the hand-over word; 0 for text
// that does not split.
[[nodiscard]] size_t handedOverSecretsIn(const CoreWString& postArguments);

// How long a self-patcher waits for another one that holds the lock.
inline constexpr uint32_t kLockWaitMinutes = 5;

// The whole run: 1 when the files were replaced and the launcher restarted.
[[nodiscard]] int RunRenewer(const char16_t* commandLine);
