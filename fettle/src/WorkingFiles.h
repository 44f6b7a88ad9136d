#pragma once
// The files the patch client writes and reads in its working folders (temp
// and forward): what lies there may have been planted by someone else, so
// nothing there is followed through a symbolic link. A working file is made
// fresh (whatever has its name is removed first, then the file is created
// with O_CREAT | O_EXCL | O_NOFOLLOW), the folders between the working
// folder and the file must be real folders, and a working file is read or
// installed only when it is a regular file and no link.
//
// The working folder itself (root) is the user's setting and may be a link;
// only what lies below it is checked. Paths are normalised (FileInfo) and
// path must lie below root.

#include "corelib/CoreString.h"

#include <platform/Types.h>

// Makes root and every folder between it and path's parent; a symbolic link
// found where one of those below root belongs is removed and a real folder
// made in its place. E_INVALIDARG when path is not below root; 0x800700B7
// when something other than a folder or a link is in the way; else the
// error of the folder that could not be made.
[[nodiscard]] HRESULT MakeWorkingFolders(const CoreWString& root, const CoreWString& path);

// Creates path as a new, empty file for writing, in a folder MakeWorkingFolders
// made: whatever had the name (a file, a symbolic link, dangling or not) is
// removed first; a folder of that name is left and gives its error. fd
// receives the open descriptor (close-on-exec), -1 on failure.
[[nodiscard]] HRESULT CreateFreshFile(const CoreWString& path, int& fd);

// S_OK when path is a regular file below root reached through real folders
// only; E_INVALIDARG when it or a folder on the way is a symbolic link (or
// something other than a file); 0x80070002 / 0x80070003 when it or a folder
// is missing.
[[nodiscard]] HRESULT CheckWorkingFile(const CoreWString& root, const CoreWString& path);

// Opens a working file for reading after CheckWorkingFile, with O_NOFOLLOW.
// fd receives the descriptor, -1 on failure.
[[nodiscard]] HRESULT OpenWorkingFile(const CoreWString& root, const CoreWString& path, int& fd);

// Puts a finished working file on disk (fsync) before it may be installed
// under its final name, so a power cut never leaves a torn file there. The
// file is opened as OpenWorkingFile does; S_OK, or the error of the open or
// the sync.
[[nodiscard]] HRESULT SyncWorkingFile(const CoreWString& root, const CoreWString& path);

// The HRESULT of an errno value (0x80070000 | its Win32 code; E_FAIL for 0).
[[nodiscard]] HRESULT HResultFromErrnoValue(int error);
