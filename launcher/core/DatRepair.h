#pragma once
// The repair of the game's data archives that "-deletedats" asks for: the
// archives in the program folder are deleted before the main window exists,
// so the patcher downloads them anew.

#include <QString>

#include <functional>

// Deletes one file by name: 0, or the errno of the failure.
using FileRemover = std::function<int(const QString& name)>;

// Deletes every file "client_*.dat" and "client_*.datx" of the current folder
// (folders are left alone), and with each deleted archive its overlay and
// journal ("<archive>.ovl", "<archive>.jrnl"). A file gone already counts as
// deleted. A file that cannot be deleted asks for a repair on the next
// restart and, for a permission error only, for an elevated restart; when
// that is refused or not asked, one information box lists every such file.
void DeleteDatFilesForRepair();
void DeleteDatFilesForRepair(const FileRemover& remove);
