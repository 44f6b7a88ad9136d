#pragma once
// Path text functions and the small file-system helpers that work on paths
// rather than on a FileInfo.
//
// Path rules of this library:
//  - input accepts both '\' and '/' as separators (names from the patch
//    server and from list files may carry '\');
//  - a stored (normalised) path uses '/' and has no trailing '/', except the
//    root "/", which is never trimmed to "" (that would mean the current
//    folder);
//  - there are no drive letters and ':' is an ordinary character.
//
// Narrow functions take a CoreString in UTF-8, wide ones a CoreWString in
// UTF-16. Functions that take a non-const string change it in place.

#include "corelib/CDynArray.h"
#include "corelib/CoreString.h"

#include <cstdint>

// Replaces every '/' by '\' (toBackslash true) or every '\' by '/' (false).
void NormalizePathSeparatorsW(CoreWString& path, bool toBackslash);

// Turns '\' into '/' and trims trailing slashes; a path made only of slashes
// becomes "/".
void NormalizePath(CoreWString& path);

// The text up to and including the last separator ('\' or '/'); empty when
// there is none.
CoreWString GetDirectoryPartW(const CoreWString& path);
CoreString GetDirectoryPartA(const CoreString& path);

// Removes everything up to and including the last separator, keeping the
// file name; unchanged when there is none.
void StripDirectoryW(CoreWString& path);
void StripDirectoryA(CoreString& path);

// Index of the extension's '.', searching backwards from the end; -1 when a
// separator or the start is reached first. A dot in a folder name is no
// extension.
[[nodiscard]] int32_t FindExtensionW(const CoreWString& path);
[[nodiscard]] int32_t FindExtensionA(const CoreString& path);

// The extension with its dot ("a/b.tar.gz" gives ".gz"); empty when the path
// has none (a dot in a folder name is none).
CoreWString GetExtensionW(const CoreWString& path);

// Cuts the path at its extension's dot, when it has one.
void RemoveExtensionW(CoreWString& path);
void RemoveExtensionA(CoreString& path);

// Replaces the extension (or adds one): removes the old extension and
// appends newExtension, which carries its own dot (".mdmp").
void ReplaceExtensionA(CoreString& path, const CoreString& newExtension);

// Joins a folder and a relative path with exactly one separator between them:
//  - an empty relative path changes nothing; an empty folder takes the
//    relative path unchanged;
//  - a relative path that starts with two separators (the network form)
//    replaces the folder;
//  - a single leading separator stays relative ("/a/" + "/b" is "/a/b");
//  - otherwise '/' is added when neither side has a separator, and one is
//    dropped when both have one.
void AppendPathW(CoreWString& directory, const CoreWString& relative);
void AppendPathA(CoreString& directory, const CoreString& relative);
// The same join, returning the result.
CoreString AppendPath(const CoreString& path, const CoreString& second);

// True when name may be joined to a folder without leaving it: not empty, not
// absolute ('/' or '\' first), no empty, "." or ".." component (either
// separator splits components) and no control character (below 0x20, 0x7F)
// or NUL. Every name that comes from a server or a list must pass this check
// before it reaches the file system.
bool IsSafeRelativePath(const CoreWString& name);
bool IsSafeRelativePathA(const CoreString& name);

// Creates every missing folder of the path ('\' and '/' both separate).
// False when a folder cannot be created; the failure is also logged at level
// 1 on the default channel ("Failed to create '%ls'...").
[[nodiscard]] bool CreateDirectoryTreeW(const CoreWString& path);

// The program's executable file (full path); empty when it cannot be read.
CoreString GetModulePathA();

// The current folder; empty when it cannot be read. With forwardSlashes every
// '\' in it is turned into '/'.
CoreString GetCurrentFolderA(bool forwardSlashes = false);

// access(2) of the path with the mode (F_OK, R_OK, W_OK, X_OK); true when it
// succeeds.
bool PathAccessA(const CoreString& path, int mode);
bool PathAccessW(const CoreWString& path, int mode);

// The size of the file the path names (links followed). False, size
// untouched, when its attributes cannot be read.
[[nodiscard]] bool GetFileSize64(const CoreWString& path, uint64_t& size);

// Appends to list the pieces of text between separators. An empty text gives
// no pieces; a separator at the start or two in a row give empty pieces; a
// separator at the very end gives no empty piece after it. False when memory
// runs out.
[[nodiscard]] bool SplitStringW(const CoreWString& text, char16_t separator, CDynArray<CoreWString>& list);

// Appends each zero-terminated string of the block (length characters) to
// list, empty ones included; the last string ends at the block's end when no
// zero follows it. False when memory runs out.
[[nodiscard]] bool SplitMultiString(const char* chars, uint32_t length, CDynArray<CoreString>& list);
