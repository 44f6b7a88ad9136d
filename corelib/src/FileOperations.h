#pragma once
// Private to the core library: the system calls under FileInfo and
// CopyWithBackup. Paths are UTF-8; results are 0 or an errno value unless
// they say otherwise.

#include "corelib/CopyWithBackup.h"
#include "corelib/FileInfo.h"

namespace corelib_detail {

// The full path of file as the file system takes it (UTF-8); empty when it
// has none.
CoreString NativeFullPath(const FileInfo& file);

// Copies the file from -> to through a temporary file in to's folder, which
// is renamed into place once complete: an existing destination is replaced
// atomically (or, with failIfExists, kept, giving EEXIST). Keeps the mode bits
// and the access and write times. A folder as source gives EISDIR.
int CopyFileReplacing(const char* from, const char* to, bool failIfExists);

// CopyFileReplacing for whatever stands at from, never following a link
// there: a symbolic link is copied as a link (a new one with the same
// target, made beside the destination and renamed into place, or, with
// failIfExists, made in place, which fails with EEXIST when anything stands
// there); anything else is copied as CopyFileReplacing copies it.
int CopyEntry(const char* from, const char* to, bool failIfExists);

// rename(2) that never replaces an existing destination (EEXIST).
int RenameNoReplace(const char* from, const char* to);

// The result of a failed call on nativePath: a missing file is 2, but a
// missing folder on the way to it is 3 (path not found), as the system
// reports it.
HRESULT PathError(int err, const CoreString& nativePath);
// The same for a copy or move; a failure without an error code counts as a
// sharing violation.
HRESULT CopyError(int err, const CoreString& nativePath);

} // namespace corelib_detail
