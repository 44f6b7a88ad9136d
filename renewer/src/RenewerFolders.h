#pragma once
// The folders one self-patch run works in, opened as descriptors, and the
// file steps on one name: install its planned patch copy, delete the
// installed file, put either back, and tidy the patch folder.
//
// The four roots are the patch folder, the installation and the backup
// folder the command names (a link to one of them is followed: it is the
// folder named) and the run's keep folder, kKeepFolderName inside the patch
// folder. Every folder below a root is opened on its own without following a
// link (O_PATH | O_NOFOLLOW), and made where an install needs it, so no link
// in the installation, the backup folder, the patch folder or the keep
// folder leads a file elsewhere, also where the player could plant one and
// an elevated run does the work. A link on the way fails the step (ELOOP).
// The keep folder is the run's own: whatever stands in it where a folder
// belongs (a link, a file) is removed and the folder made.
//
// What an install puts in place is the patch copy it opened and found to be
// the planned one (all five numbers): a hard link of that very file, or,
// across file systems (or where the file may not be linked), a copy of its
// bytes, mode and times, flushed to disk. Either is made at a fresh hidden
// name beside the installed one and renamed over it, so the installed file is
// never absent, and no file that takes the patch copy's name after the check
// can be installed in its place. A patch copy that is missing or another file
// fails the install before the installed file changes: an install never
// reads as a deletion. A file leaves the patch folder only when it is the
// file that was installed: it is renamed aside first, so the check and the
// removal concern one file, and a file someone else put at the name goes
// back to it.
//
// Results are HRESULTs (from the errno of the call that failed). One
// thread; the object closes what it opened.

#include "platform/SelfPatch.h"
#include "platform/Types.h"
#include "renewer/ProgressRecord.h"

#include <optional>
#include <string>
#include <sys/stat.h>

class RenewerFolders {
public:
    // Where an install or a deletion keeps the installed file it replaces.
    enum class Save {
        kBackup, // the backup folder
        kKeep, // the run's keep folder (backup/ keeps an earlier version)
    };
    // Why an install was not made, where that is no error of the system.
    enum class Refused {
        kNone,
        kGone, // no patch copy at the name (or it was removed before it could be linked in)
        kNotPlanned, // the file at the name is not the planned patch copy
        kLink, // a link stands at the patch copy's name
    };

    // Told about the steps of an install or a deletion.
    class Observer {
    public:
        // The installed file is about to be kept (a log line).
        virtual void OnBackup(const std::string& from, const std::string& to) = 0;
        // The patch copy is about to be installed (a log line).
        virtual void OnCopy(const std::string& from, const std::string& to) = 0;
        // The new file is complete beside the installed name and not yet in
        // its place: the caller records it first. A failure stops the
        // install, and the new file goes.
        [[nodiscard]] virtual HRESULT OnNewFile(const RenewerFileIdentity& file) = 0;

    protected:
        ~Observer() = default;
    };

    // The three folders as the command names them ('\' reads as '/');
    // `installation`, when not -1, is the installation folder already open
    // (the one whose lock the run holds; a copy is kept), which is then
    // worked in whatever its path names now.
    RenewerFolders(std::string patch, std::string application, std::string backup, int installation = -1);
    ~RenewerFolders();
    RenewerFolders(const RenewerFolders&) = delete;
    RenewerFolders& operator=(const RenewerFolders&) = delete;

    // The paths the log shows for a name (a record key).
    std::string PatchPath(const std::string& key) const;
    std::string InstalledPath(const std::string& key) const;
    std::string SavePath(const std::string& key, Save save) const;
    std::string KeepFolder() const;

    // Installs the patch copy of key whose identity is `planned`:
    //  1. whatever stands at the name in the save folder goes
    //     (kStaleBackupRemoved);
    //  2. the installed file, when there is one, is kept there: a hard link,
    //     else a copy (kBackedUp);
    //  3. the patch copy is opened and checked: missing, a link, or not the
    //     planned file stops here with `refused` set and
    //     HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) or E_INVALIDARG (a link);
    //  4. the new file is made beside the installed name (a copy reaches
    //     kCopyTempWritten), the observer records it, and one rename puts it
    //     in place (kInstalled); `installed` is its identity;
    //  5. the patch copy leaves the patch folder when it is still the file
    //     installed, and the patch folders left empty go (kSourceRemoved).
    // A failure before step 4's rename leaves the installed file as it was,
    // and removes what step 2 kept (a stale entry step 1 removed stays gone).
    [[nodiscard]] HRESULT Install(const std::string& key, const RenewerFileIdentity& planned, Save save,
        Observer& observer, Refused& refused, RenewerFileIdentity& installed);
    // Deletes the installed file of key (a link itself, never what it points
    // to), keeping it in the backup folder first (steps 1 and 2 above), then
    // the folders left empty in the installation and the patch folder
    // (kSourceRemoved). Only the entry kept goes: another put at the name
    // since stays, its copy leaves the backup folder, and the step fails
    // (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)). Nothing installed: only
    // the patch folders are tidied.
    [[nodiscard]] HRESULT Delete(const std::string& key, Observer& observer);
    // Undoes an install (`wasInstall`) or a deletion of key: the installed
    // file goes back to the patch copy's name (never over another file there,
    // which fails the step; kPutBackHalfway), then the file kept in `save`
    // returns to the installed name, or, where the install added the name, the
    // installed file goes.
    [[nodiscard]] HRESULT PutBack(const std::string& key, bool wasInstall, Save save);
    // Whether the keep folder holds a file for key.
    [[nodiscard]] bool HasKept(const std::string& key);
    // Tidies the patch folder for a name that needs no step: its patch copy
    // goes when it is `copy` (all five numbers), and the folders left empty.
    void TidyPatchCopy(const std::string& key, const std::optional<RenewerFileIdentity>& copy);
    // Removes the keep folder and all it holds, never following a link.
    void RemoveKeepFolder();

private:
    enum class Which {
        kPatch,
        kApplication,
        kBackup,
        kKeep,
    };
    // The root's descriptor (opened, and with `make` made, on first use), or
    // -1 with error set.
    int Root(Which which, bool make, int& error);
    // Steps 1 and 2; `made`: the entry it kept (none when nothing was
    // installed); `kept`: the installed entry it kept it from.
    HRESULT SaveInstalled(const std::string& key, Save save, Observer* observer,
        std::optional<RenewerFileIdentity>& made, std::optional<RenewerFileIdentity>* kept = nullptr);
    // Removes the entry SaveInstalled made, when it is still that one.
    void UndoSave(const std::string& key, Save save, const std::optional<RenewerFileIdentity>& made);

    std::string m_patch;
    std::string m_application;
    std::string m_backup;
    int m_roots[4] = {-1, -1, -1, -1};
};

// The folder inside the patch folder that holds, while a run works, the files
// it replaced where backup/ keeps an earlier version.
inline constexpr const char* kKeepFolderName = platform::kSelfPatchKeepFolderName;
