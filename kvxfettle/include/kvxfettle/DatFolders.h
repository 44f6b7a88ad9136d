#pragma once
// Where an installation keeps its dat files and their overlays: the optional
// settings file "gamedata.ini" in the installation (base) folder, section
// "datafiles":
//
//   key             default          meaning
//   datfilePath     the base folder  folder of the dat files
//   overlayPath     the dat folder   folder of the overlay files
//   createOverlay   false            create a missing overlay at open
//
// A value that differs from the base folder (ignoring letter case) and is
// relative (no leading '\' or '/', no ':') is taken below the base folder.
// An overlayPath that is set, even to the base folder itself, is used as it
// stands; only an unset one follows the dat folder. Environment references
// (%NAME%) in the values are expanded; '\' in them reads as '/'.
//
// Without the file both folders are the base folder and no overlay is made.
// A file that is there and cannot be read is not taken for one without
// settings: `readable` says so, and the dats are not opened.

#include "corelib/CoreString.h"

#include <string>
#include <vector>

namespace kvxfettle {

struct DatFolders {
    CoreWString datFolder;
    CoreWString overlayFolder;
    bool createOverlay = false;
    // False when the settings file is there and its read failed: the other
    // fields are then the defaults, which must not be used.
    bool readable = true;
};

// Reads base/gamedata.ini (once, by its full path, with the rules of
// CIniFile: environment references expanded).
[[nodiscard]] DatFolders ResolveDatFolders(const CoreWString& baseFolder);

// Appends the names (not paths) of the entries of `folder` ("." when empty)
// that match the wildcard `pattern` (ASCII letter case ignored), in the order
// the system lists them. A folder that is not there holds none; false when
// the folder cannot be opened or its listing ends in an error: a listing cut
// short is never taken for one that found no more.
[[nodiscard]] bool ListMatchingNames(
    const CoreWString& folder, const char* pattern, std::vector<std::string>& names);

// "folder/name" (just `name` when the folder is empty).
[[nodiscard]] CoreWString JoinDatPath(const CoreWString& folder, std::u16string_view name);

// Whether a file (or folder) exists at the wide path, or may: only a name
// the system says is not there (ENOENT, ENOTDIR) is absent.
[[nodiscard]] bool DatPathExists(const CoreWString& path);

} // namespace kvxfettle
