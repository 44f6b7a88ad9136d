#pragma once
// The launcher's start-up entry: an XDG autostart desktop file, which the
// desktop session runs at log-in, standing in for the per-user "Run" value.
// Plain C++ (no Qt).
//
// The entry lives at ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/
// nimra-launcher.desktop and names the program by its path, quoted and
// escaped by the Desktop Entry rules, so any path (blanks, quotes, "$", "%",
// backslashes) starts the same program. The file is replaced in one step (a
// new file, made exclusively, renamed over it) under its lock
// (platform::FileLock), which also lets a write remove the new file a killed
// writer left. Any thread; nothing is cached.

#include <string>
#include <string_view>

namespace platform {

// The desktop file's path.
std::string AutostartEntryPath();

// The value of the entry's "Exec=" key for `programPath`: the path as one
// argument (in double quotes with `"`, `` ` ``, `$` and `\` escaped when it
// holds a reserved character), "%" doubled, then the string value's own
// escapes (`\` as `\\`, and tab, newline and carriage return as `\t`, `\n`
// and `\r`).
std::string AutostartExecValue(std::string_view programPath);

// What writing the entry did; the two steps are tried in turn, so a folder
// that cannot be made leaves both false.
struct AutostartWrite {
    bool folderMade = false; // the autostart folder exists (made or found)
    bool fileWritten = false; // the desktop file now names `programPath`
};

// Creates or replaces the entry for `programPath`.
[[nodiscard]] AutostartWrite WriteAutostartEntry(std::string_view programPath);

// Removes the entry; false when it could not be removed, and also when there
// was none (the start-up value did not exist).
[[nodiscard]] bool RemoveAutostartEntry();

} // namespace platform
