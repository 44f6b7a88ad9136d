#pragma once
// The folders one self-patch run works in, opened as descriptors, and the
// file steps on one name: install its planned patch copy, delete the
// installed file, put either back, and tidy the patch folder.
//
// The installation and the patch and backup folders are opened as the
// patch client opens them (platform::OpenInstallationRoot and
// OpenWorkingFolder), so the two decide alike: the installation by its path,
// following a link on the way only where no other user (in an elevated run:
// not the player either) could have placed it; a working folder inside it
// below it with no link followed; one elsewhere as a folder of this user's
// (the owner's, in an elevated run), never one that lies in the
// installation after all. Each must be this user's, root's or (inside) the
// installation owner's, writable by no one else. No link is followed from
// the installation's root down: every folder below a root is opened on its
// own without following a link, and made where an install needs it. The
// run's keep folder (kKeepFolderName inside the patch folder) and work
// folder (kWorkFolderName in the installation) are its own: a link or a
// file where one of their folders belongs is removed and the folder made.
//
// What a run makes in a folder belongs to that folder's owner (the
// installation's owner for everything in the installation), so an elevated
// run leaves nothing root's where the player writes
// (platform::OwnerScope).
//
// Nothing is left behind: a copy is written unnamed (O_TMPFILE) and named
// only once complete, and every temporary name of a step (the new file
// before it takes the installed name, the file it replaced, an entry set
// aside to be removed) lies in the work folder, which only the run holding
// the installation's lock uses; the next run removes what a killed one left
// there, by identity (ClearWorkFolder). Where a folder of the run lies on
// another mount than the work folder, the temporary names lie beside the
// name instead.
//
// What an install puts in place is the patch copy it opened and found to be
// the planned one (all five numbers): a hard link of that very file, or,
// across file systems (or where the file may not be linked), a copy of its
// bytes, mode and times, flushed to disk. The new file takes the installed
// name in one exchange of names, so the installed file is never absent, and
// only the file the step kept is replaced: another writer's file found at
// the name is exchanged back and left (Refused::kTaken). A file is removed
// only by identity and never as the last name of a version: it is set
// aside first and goes only when it is the file decided on and another name
// of it stands (its kept copy), so a failed step never removes the last copy
// of a version.
//
// Results are HRESULTs (from the errno of the call that failed). One
// thread; the object closes what it opened.

#include "platform/SelfPatch.h"
#include "platform/Types.h"
#include "renewer/ProgressRecord.h"

#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Test seams around each exchange, rename and removal of a file step, where
// a test may stop the process and act as another writer.
enum class RenewerSeam {
    kBeforeExchange,
    kAfterExchange,
    kBeforeRename,
    kAfterRename,
    kBeforeRemove,
    kAfterRemove,
};
using RenewerSeamHook = void (*)(RenewerSeam seam);
void SetRenewerSeamHook(RenewerSeamHook hook) noexcept;

class RenewerFolders {
public:
    // Who owns what is made below a root.
    struct Owner {
        uid_t uid = 0;
        gid_t gid = 0;
        bool known = false;
    };
    // Where an install or a deletion keeps the installed file it replaces.
    enum class Save {
        kBackup, // the backup folder
        kKeep, // the run's keep folder (backup/ keeps an earlier version)
    };
    // Why a step was not made, where that is no error of the system.
    enum class Refused {
        kNone,
        kGone, // no patch copy at the name (or it was removed before it could be linked in)
        kNotPlanned, // the file at the name is not the planned patch copy
        kLink, // a link stands at the patch copy's name
        kLinkOnTheWay, // a link stands where a folder of the name belongs
        kTaken, // another writer replaced or removed the installed name meanwhile
        kBackupTaken, // another writer replaced or removed the kept copy's name meanwhile
    };
    // The folders a name is looked up in.
    enum class Where {
        kPatch,
        kInstalled,
        kBackup,
    };

    // Told about the steps of an install or a deletion.
    class Observer {
    public:
        // The installed file is about to be kept (a log line).
        virtual void OnBackup(const std::string& from, const std::string& to) = 0;
        // The patch copy is about to be installed (a log line).
        virtual void OnCopy(const std::string& from, const std::string& to) = 0;
        // The new file is complete and has no name yet (a copy) or only a
        // temporary one: the caller records it first. A failure stops the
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

    // Opens the installation and the patch and backup folders where they
    // exist, as the patch client opens them (platform::OpenInstallationRoot,
    // OpenWorkingFolder): S_OK, or the failure with what was wrong in
    // `problem` (a link another user, or in an elevated run the player,
    // could have placed; a link inside the installation; a folder of
    // another user's or that others may write; no folder) and the folder it
    // names, as the command names it, in `folder`.
    [[nodiscard]] HRESULT OpenRoots(std::string& problem, std::string& folder);

    // Whether this object's patch folder is the one `other` works in.
    [[nodiscard]] bool SamePatchFolder(RenewerFolders& other);

    // The paths the log shows for a name (a record key).
    std::string PatchPath(const std::string& key) const;
    std::string InstalledPath(const std::string& key) const;
    std::string SavePath(const std::string& key, Save save) const;
    std::string KeepFolder() const;

    // What stands at key in a folder, never following a link (on the way
    // either): 0 with st filled, or an errno: ENOENT or ENOTDIR (nothing
    // there), ELOOP (a link where a folder of the name belongs).
    [[nodiscard]] int Look(Where where, const std::string& key, struct stat& st);
    // Whether the installed file and the patch copy of key are regular files
    // with the same bytes.
    [[nodiscard]] bool SameContents(const std::string& key);
    // Whether a link stands where a folder of key belongs, in any of the
    // three folders.
    [[nodiscard]] bool LinkOnTheWay(const std::string& key);

    // Installs the patch copy of key whose identity is `planned`:
    //  1. whatever stands at the name in the save folder goes
    //     (kStaleBackupRemoved);
    //  2. the installed file, when there is one, is kept there: a hard link,
    //     else a copy (kBackedUp);
    //  3. the patch copy is opened and checked: missing, a link, or not the
    //     planned file stops here with `refused` set and
    //     HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) or E_INVALIDARG (a link);
    //  4. the new file is made (a copy reaches kCopyTempWritten), the
    //     observer records it, and it takes the name in one exchange, only
    //     over the file step 2 kept (kInstalled); `installed` is its
    //     identity; another file found there stays (kTaken, 0x80070020);
    //  5. the patch copy leaves the patch folder when it is still the file
    //     installed and the installed name still holds it, and the patch
    //     folders left empty go (kSourceRemoved).
    // A failure before step 4 leaves the installed file as it was, and
    // removes what step 2 kept only where the installed name still holds
    // the file (else it is that version's last copy, and stays).
    [[nodiscard]] HRESULT Install(const std::string& key, const RenewerFileIdentity& planned, Save save,
        Observer& observer, Refused& refused, RenewerFileIdentity& installed,
        std::optional<RenewerFileIdentity>& saved);
    // Deletes the installed file of key (a link itself, never what it points
    // to), keeping it in the backup folder first (steps 1 and 2 above), then
    // the folders left empty in the installation and the patch folder
    // (kSourceRemoved). Only the entry kept goes: another put at the name
    // since stays (kTaken), and so does the kept copy. Nothing installed:
    // only the patch folders are tidied.
    [[nodiscard]] HRESULT Delete(const std::string& key, Observer& observer, Refused& refused,
        std::optional<RenewerFileIdentity>& saved);
    // Undoes an install (`wasInstall`; `installed` the file it put there,
    // when known) or a deletion of key: the installed file goes back to the
    // patch copy's name (never over another file there, which fails the
    // step; kPutBackHalfway), then the file kept in `save` returns to the
    // installed name in one exchange, or, where the install added the name,
    // the installed file goes. A file another writer put at the installed
    // name is never replaced or removed (`taken` set, 0x80070020).
    [[nodiscard]] HRESULT PutBack(const std::string& key, bool wasInstall, Save save,
        const std::optional<RenewerFileIdentity>& installed,
        const std::optional<RenewerFileIdentity>& savedCopy, Refused& refused);
    // Where the last Install, Delete or PutBack left the file it replaced
    // under a temporary name because another writer took the names around
    // it (that version's last copy); empty when it did not.
    const std::string& KeptAside() const noexcept { return m_keptAside; }
    // Whether the installed name of key holds `identity` (nullopt: nothing).
    [[nodiscard]] bool Holds(const std::string& key, const std::optional<RenewerFileIdentity>& identity);
    // Whether the keep folder holds a file for key.
    [[nodiscard]] bool HasKept(const std::string& key);
    // Tidies the patch folder for a name that needs no step: its patch copy
    // goes when it is `copy` (all five numbers), and the folders left empty.
    void TidyPatchCopy(const std::string& key, const std::optional<RenewerFileIdentity>& copy);
    // Removes the keep folder and all it holds, never following a link; the
    // kept files of `keys` (the last copies of versions whose names another
    // writer took) stay, and so does the folder then.
    void RemoveKeepFolder(const std::set<std::string>& keys = {});
    // A file a progress record names for key: the patch copy, and the file
    // that took (or was to take) the installed name.
    struct RecordedFile {
        std::string key;
        RenewerFileIdentity patchCopy;
        RenewerFileIdentity installed;
    };
    // Removes what a killed run left in the work folder, entry by entry, where
    // another copy of it stands: a file with another name; a copy a step
    // recorded whose patch copy stands; a patch copy set aside whose copy
    // holds the installed name; or a file with the same bytes at one of
    // `keys` in the backup, keep, installation or patch folder. Anything
    // else (the last copy of a file) stays and is named in `kept`. The
    // folder goes once empty.
    void ClearWorkFolder(const std::vector<RecordedFile>& recorded, const std::set<std::string>& keys,
        std::vector<std::string>& kept);
    // The same for the top of the keep folder (what a killed run of this
    // command set aside there; the kept files in its folders stay): for a
    // command that will not run again, whose record a later one took over.
    // The folder goes once empty.
    void ClearKeepFolder(const std::vector<RecordedFile>& recorded, const std::set<std::string>& keys,
        std::vector<std::string>& kept);
    // Copies the file `name` of the patch or backup folder into the
    // installation, never over an entry there: 0 or an errno.
    [[nodiscard]] int CopyIntoInstallation(Where from, const std::string& name);

private:
    enum class Which {
        kPatch,
        kApplication,
        kBackup,
        kKeep,
        kWork,
    };
    // The root's descriptor (opened, and with `make` made, on first use), or
    // -1 with error set.
    int Root(Which which, bool make, int& error);
    // The owner of what is made below a root.
    Owner OwnerOf(Which which);
    // Steps 1 and 2; `made`: the entry it kept (none when nothing was
    // installed); `kept`: the installed entry it kept it from.
    HRESULT SaveInstalled(const std::string& key, Save save, Observer* observer,
        std::optional<RenewerFileIdentity>& made, std::optional<RenewerFileIdentity>* kept = nullptr);
    // Removes the entry SaveInstalled made, when it is still that one and
    // the installed name still holds the file it kept (never its last copy).
    void UndoSave(const std::string& key, Save save, const std::optional<RenewerFileIdentity>& made,
        const std::optional<RenewerFileIdentity>& kept);
    // The folder for a temporary name of an entry in `folder`: the work
    // folder where it shares the mount, else `folder` itself.
    int StagingFor(int folder);
    // Closes the work or keep folder and removes it when it is empty.
    void RemoveIfEmpty(Which which);
    // Judges what is left in the work or keep folder (ClearWorkFolder).
    void ClearLeftovers(Which which, const std::vector<RecordedFile>& recorded,
        const std::set<std::string>& keys, std::vector<std::string>& kept);
    // Whether a regular file of the same bytes as the entry `name` of
    // folder (described by st) stands at one of `keys` in the backup,
    // keep, installation or patch folder.
    bool SameBytesElsewhere(
        int folder, const std::string& name, const struct stat& st, const std::set<std::string>& keys);
    // Whether the save folder's entry of key is `identity` (nullopt: never).
    bool SaveHolds(const std::string& key, Save save, const std::optional<RenewerFileIdentity>& identity);
    // The path the log shows for the temporary name `name` in staging, the
    // folder StagingFor gave for key.
    std::string AsidePath(int staging, const std::string& key, const std::string& name) const;

    std::string m_patch;
    std::string m_application;
    std::string m_backup;
    int m_roots[5] = {-1, -1, -1, -1, -1};
    // The three folders' full paths, and why one was refused.
    std::string m_fullPaths[5];
    std::string m_why[5];
    // Whether the patch and backup roots lie in the installation.
    bool m_inside[5] = {false, false, false, false, false};
    std::string m_keptAside;
};

// The folder inside the patch folder that holds, while a run works, the files
// it replaced where backup/ keeps an earlier version.
inline constexpr const char* kKeepFolderName = platform::kSelfPatchKeepFolderName;
// The folder in the installation that holds a run's temporary names.
inline constexpr const char* kWorkFolderName = platform::kSelfPatchWorkFolderName;
