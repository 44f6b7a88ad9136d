#pragma once
// The repair of the game's data archives that "-deletedats" asks for: the
// archives in the program folder are deleted before the main window exists,
// so the patcher downloads them anew.

#include <QString>

#include <functional>

// Deletes one file by name; on failure sets *errorText.
using FileRemover = std::function<bool(const QString& name, QString* errorText)>;

// Deletes every file "client_*.dat" and "client_*.datx" of the current folder
// (folders are left alone), and with each deleted archive its overlay and
// journal ("<archive>.ovl", "<archive>.jrnl"). A file that cannot be deleted
// asks for a repair on the next restart and for an elevated restart; when
// that is refused too, one information box lists every such file.
void DeleteDatFilesForRepair();
void DeleteDatFilesForRepair(const FileRemover& remove);
