#pragma once
// Private to the core library: the system calls under FileInfo and
// CopyWithBackup. Paths are UTF-8; results are 0 or an errno value.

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

// rename(2) that never replaces an existing destination (EEXIST).
int RenameNoReplace(const char* from, const char* to);

// Calls the installed FileStep hook, when there is one.
void ReachFileStep(FileStep step);

} // namespace corelib_detail
