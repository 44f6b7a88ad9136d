#pragma once
// The file walk: collects the paths of the entries of a folder (and, on
// request, of its sub-folders) whose names match a wildcard pattern
// (WildcardMatch.h). Narrow paths are UTF-8.
//
// The walk never follows a symbolic link to a folder: a link is reported like
// a file when its name matches, and is never entered. So a link loop cannot
// make it run forever, and a link pointing elsewhere cannot lead it (or the
// uninstall helper that deletes what it finds) out of the folder it was
// given.

#include "corelib/CoreString.h"
#include "corelib/CoreStringList.h"

// pathPattern is a folder part and a name pattern: it is split at its last
// '/' or '\' (no separator: the current folder, and the results are bare
// names). Every entry of the folder except "." and ".." is read, in the order
// the file system gives them; one whose name matches (case-insensitive for
// ASCII) is appended as folder part + name, folders and files alike. When
// folders is given, every sub-folder is appended to it as folder part + name,
// matching or not. With recurse, each sub-folder is walked at once with
// "<folder part><name>/<name pattern>", before the next entry, so a folder
// precedes its contents in both lists. The folder part is used literally (a
// wildcard in it finds nothing); a folder that cannot be read adds nothing.
// The lists are only appended to. Always true: callers see from the lists
// whether anything matched.
bool findMatchingFiles(
    const CoreString& pathPattern, CoreStringList& matches, CoreStringList* folders, bool recurse);
