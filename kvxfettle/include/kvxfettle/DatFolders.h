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

#include "corelib/CoreString.h"

namespace kvxfettle {

struct DatFolders {
    CoreWString datFolder;
    CoreWString overlayFolder;
    bool createOverlay = false;
};

// Reads base/gamedata.ini (the file is given to CIniFile by its full path).
[[nodiscard]] DatFolders ResolveDatFolders(const CoreWString& baseFolder);

// "folder/name" (just `name` when the folder is empty).
[[nodiscard]] CoreWString JoinDatPath(const CoreWString& folder, std::u16string_view name);

// Whether a file (or folder) exists at the wide path.
[[nodiscard]] bool DatPathExists(const CoreWString& path);

} // namespace kvxfettle
