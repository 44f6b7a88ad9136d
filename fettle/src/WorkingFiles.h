#pragma once
// The files the patch client writes, reads and removes in the folders of a
// run, reached through the run's held folders (HeldFolders.h): what lies in
// a working folder (temp, forward, backup) may have been planted by someone
// else, so nothing there is followed through a symbolic link. A working file
// is made fresh (whatever has its name is removed first, then the file is
// created with O_CREAT | O_EXCL | O_NOFOLLOW), the folders between the
// working folder and the file must be real folders, and a working file is
// read or installed only when it is a regular file and no link.
//
// Paths are full paths (FileInfo) inside one of the held folders; one
// inside none of them is refused (0x80070011, as a move to another drive).

#include "HeldFolders.h"

#include "corelib/CoreString.h"

#include <platform/Types.h>

// Makes every folder between path's held folder and path's parent; in a
// working folder a symbolic link found where one of those belongs is removed
// and a real folder made in its place (owner-only). 0x800700B7 when
// something other than a folder or a link is in the way; else the error of
// the folder that could not be made.
[[nodiscard]] HRESULT MakeWorkingFolders(const HeldFolders& folders, const CoreWString& path);

// Creates path as a new, empty file for writing, in a folder
// MakeWorkingFolders made: whatever had the name (a file, a symbolic link,
// dangling or not) is removed first; a folder of that name is left and gives
// its error. fd receives the open descriptor (close-on-exec), -1 on failure.
// In an elevated run a file made in the installation is its owner's.
[[nodiscard]] HRESULT CreateFreshFile(const HeldFolders& folders, const CoreWString& path, int& fd);

// S_OK when path is a regular file reached through real folders only;
// E_INVALIDARG when it or a folder on the way is a symbolic link (or
// something other than a file); 0x80070002 / 0x80070003 when it or a folder
// is missing.
[[nodiscard]] HRESULT CheckWorkingFile(const HeldFolders& folders, const CoreWString& path);

// Opens a working file for reading as CheckWorkingFile checks it (the check
// made on the open descriptor). fd receives the descriptor, -1 on failure.
[[nodiscard]] HRESULT OpenWorkingFile(const HeldFolders& folders, const CoreWString& path, int& fd);

// Puts a finished working file on disk (fsync) before it may be installed
// under its final name, so a power cut never leaves a torn file there. The
// file is opened as OpenWorkingFile does; S_OK, or the error of the open or
// the sync.
[[nodiscard]] HRESULT SyncWorkingFile(const HeldFolders& folders, const CoreWString& path);

// Removes what stands at path (a link itself, never what it leads to; a
// folder only when empty) and then every folder above it that became empty,
// up to but not including its held folder. S_OK when nothing stands there;
// else the error of the entry's removal.
[[nodiscard]] HRESULT RemoveAndPrune(const HeldFolders& folders, const CoreWString& path);

// Removes the folders above path that are empty, up to but not including
// its held folder; path's own entry is left alone.
void PruneAbove(const HeldFolders& folders, const CoreWString& path);

// The two above for the names `relative` below the folder of `role`.
[[nodiscard]] HRESULT RemoveAndPruneIn(
    const HeldFolders& folders, HeldFolders::Role role, std::string relative);
void PruneAboveIn(const HeldFolders& folders, HeldFolders::Role role, std::string relative);

// The HRESULT of an errno value (0x80070000 | its Win32 code; E_FAIL for 0).
[[nodiscard]] HRESULT HResultFromErrnoValue(int error);
