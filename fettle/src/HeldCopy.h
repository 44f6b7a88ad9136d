#pragma once
// CopyWithBackup (corelib/CopyWithBackup.h) through the held folders of a
// run: the same steps, observer calls and FileStep points, with every entry
// reached through its held folder's descriptor and plain names
// (HeldFolders.h), so a link planted at a folder on the way is never
// followed where the folder's rules refuse links (a working folder; an
// elevated run's installation): the step fails (E_INVALIDARG) before anything
// changes. The entries themselves are looked at without following a link: a
// link is backed up, installed and restored as a link.
//
// Another process of the suite (a second patch client, a self-patcher) may
// write the same names at the same moment: the backup name, the installed
// name, the patch copy's name. So no name that holds a file is renamed over
// or unlinked by name (platform/ByIdentity.h): the new file is put at a
// fresh name first and takes the installed name in one exchange, and the
// file it replaced (or a deletion's file, set aside first) goes only when it
// is the entry the step kept in backup/ and backup/ still holds the very copy
// the step made, checked right before; otherwise the names go back as they
// were, so the installed file stays its version's last copy, and the step
// fails as taken (kHeldNameTaken, the path logged). A revert puts back only
// the very file the install kept, only over the file the install put there.
//
// The fresh names lie in the temp folder where it shares the installed
// name's mount (a killed step leaves a hidden entry there, never in the
// installation), else beside the installed name.
//
// In an elevated run what is made in the installation (folders, a backup or
// installed copy) belongs to the installation's owner; a hard-linked backup
// is the installed file itself and keeps its owner.

#include "HeldFolders.h"
#include "PatchListEntry.h"

#include "corelib/CopyWithBackup.h"
#include "corelib/CoreString.h"

#include <platform/ByIdentity.h>
#include <platform/Types.h>

#include <deque>
#include <optional>

// What an install or a deletion left, for its revert.
struct HeldCopyKept {
    // The entry it made at the backup name (none: nothing was installed).
    std::optional<platform::EntryIdentity> saved;
    // The entry it put at the installed name (none: a deletion).
    std::optional<platform::EntryIdentity> installed;
};

// A file the job applied, with what it kept.
struct AppliedFile {
    PatchListEntry entry;
    HeldCopyKept kept;
};
using AppliedFiles = std::deque<AppliedFile>;

enum class HeldStep {
    kInstall, // temp/name takes application/name; the installed version is kept as backup/name
    kDelete, // application/name goes; the installed version is kept as backup/name
    kRevert, // undoes an install or a deletion: backup/name (the version it kept) returns to
             // application/name, or, where it kept none, application/name goes; the file there is
             // kept as temp/name
};

// Another writer replaced or removed a name the step works on, or took the
// installed name, while it worked (ERROR_BUSY): the names are left as that
// writer left them, and no version is lost.
inline constexpr HRESULT kHeldNameTaken = static_cast<HRESULT>(0x800700AAu);

// The step on name in the held folders of `folders`; `kept` receives what an
// install or a deletion kept and installed, and tells a revert what its
// install or deletion left. name must be a safe relative path (E_INVALIDARG
// otherwise, nothing touched). An install's patch copy must be a regular file
// (E_INVALIDARG after the backup was made, the installed file untouched), and
// one that is gone fails it (0x80070002): it is never taken for a deletion.
[[nodiscard]] HRESULT CopyWithBackupHeld(const HeldFolders& folders, const CoreWString& name, HeldStep step,
    ICopyObserver* observer, HeldCopyKept& kept);
