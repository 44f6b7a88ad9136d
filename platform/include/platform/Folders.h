#pragma once
// The user folders the design names by their Windows known-folder names,
// and the making of a folder with its parents. Paths are UTF-8 and never end
// in '/'. Usable from Qt and non-Qt code.

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// The game's full title: the folder under the local application-data and
// documents folders that holds its logs and per-user files.
inline constexpr const char* kGameFolderName = "Eldavorn";

// Local application-data folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::string LocalAppDataDir();

// LocalAppDataDir() + "/Eldavorn": where every log file of the system lives.
std::string GameAppDataDir();

// Documents folder: $XDG_DOCUMENTS_DIR, else $HOME/Documents.
std::string DocumentsDir();

// Per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
std::string ConfigDir();

// An elevated run (root) keeps to its own per-user folders. Started with
// another user's environment kept (sudo keeping HOME and the XDG folders),
// it would make its settings, logs and data as root in that user's home,
// where the user could then neither change nor remove them. Each of the XDG
// per-user folder variables (data, config, cache, state, documents) that
// names a folder root does not own (the folder a link leads to, or where it
// does not exist yet the nearest folder above it that does) is dropped, and
// such a HOME becomes root's home from the user list. XDG_RUNTIME_DIR
// stays, as a display may be named relative to it (NamedObjectDir passes
// over one that is not this user's). Not root: nothing changes. Call it
// first in main, before a thread or Qt reads the environment. Returns the
// names of the variables dropped or replaced.
std::vector<std::string> KeepElevatedRunInItsOwnFolders();

// The folder at path, made owner-only when missing: path when it is a real
// folder (not a link) of this user's closed to everyone else, else empty (a
// name another user took first is never used).
std::string EnsurePrivateFolder(const std::string& path);

// A folder of this user's own in the shared temporary folder:
// "Eldavorn-<uid>" in $TMPDIR (or /tmp), made owner-only when missing. A name
// another user took first (anything but a real folder of this user's closed
// to everyone else) is never used: the folder is then the first of
// "Eldavorn-<uid>.1" to ".7" that is this user's own already, else the first
// that can be made, so every process of the user meets in the same one;
// `*passedOver` (when given) names the first name, or is empty when that
// name was used. Empty when all eight are taken. Stands in for the home
// folder when there is neither HOME nor an entry in the user list, and holds
// the named locks when there is no XDG_RUNTIME_DIR.
inline constexpr int kPrivateTemporaryNames = 8;
std::string PrivateTemporaryFolder(std::string* passedOver = nullptr);

// Makes the folder `path` and every missing folder on the way, each with
// `mode` (less the umask) from the moment it exists; folders already there
// stay as they are. True when `path` is a folder afterwards (a link to one
// counts).
[[nodiscard]] bool MakeFolderPath(const std::string& path, mode_t mode);

} // namespace platform
