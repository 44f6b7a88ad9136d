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
// In an elevated run what is made in the installation (folders, a backup or
// installed copy) belongs to the installation's owner; a hard-linked backup
// is the installed file itself and keeps its owner.

#include "HeldFolders.h"

#include "corelib/CopyWithBackup.h"
#include "corelib/CoreString.h"

#include <platform/Types.h>

// Installs source/name as application/name and keeps the installed version
// as backup/name, the three folders being held folders of `folders`. name
// must be a safe relative path (E_INVALIDARG otherwise, nothing touched). A
// source in the temp folder must be a regular file (E_INVALIDARG after the
// backup was made, the installed file untouched).
[[nodiscard]] HRESULT CopyWithBackupHeld(const HeldFolders& folders, const CoreWString& name,
    HeldFolders::Role source, HeldFolders::Role application, HeldFolders::Role backup,
    ICopyObserver* observer);
