#pragma once
// The registry values the system reads and writes, kept in two small files of
// our own. Plain C++ (no Qt), so the core library can use it.
//
// - Per-user values (the current-user hive) live in
//   ${XDG_CONFIG_HOME:-$HOME/.config}/Eldavorn/registry.ini.
// - Machine-wide values (the local-machine hive) live in
//   /etc/eldavorn/registry.ini. Some of them name programs to run (the
//   debugger command), and programs running as root read them, so the file
//   is only believed when it, and the folder that holds it, can be written by
//   no one but root or the reading process's own user: a file owned by anyone
//   else, or writable by group or others, reads as empty.
//
// File format: INI sections named after the key path ("SOFTWARE\Corvane";
// '/' is accepted for '\'), one "name=value" line per value. Key and value
// names compare without regard to ASCII case; blanks around names and values
// are dropped; lines starting with ';' or '#' are comments; the first of two
// equal sections or names wins. A value "dword:" followed by one to eight
// hexadecimal digits is a DWORD; any other value is a string, and one pair
// of surrounding double quotes is removed from it (so "\"dword:1\"" is a
// string).
//
// Reads and writes may happen on any thread and in several processes at
// once; a write replaces the file in one step (a temporary file renamed over
// it), and holds the hive's lock (platform::FileLock: an owner-only lock file
// beside it, which no other user can take) from its read to that rename, so
// concurrent writers take turns and no value is lost; it waits for another
// writer at most 30 s, then fails. A writer killed before its rename leaves
// its new file, which the next write removes. A file that cannot be read
// whole (more than 1 MiB, a failed read) is never written over, and a write
// that would make the file larger than 1 MiB fails. Lines a write does not
// change (comments, lines it cannot read) are written back as they were.
// The per-user file is opened only as a regular file of the user's (or
// root's), never through a link: another user's file there reads as empty
// and is never written over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class RegistryHive {
    LocalMachine,
    CurrentUser,
};

// The file that holds a hive.
std::string RegistryFilePath(RegistryHive hive);

// Points the hives at other files (tests); an empty path restores the
// default. The machine file set here is still subject to the ownership rule.
void SetRegistryFilePath(RegistryHive hive, const std::string& path);

// A DWORD value; nullopt when the file, key or value is missing, when the
// value is a string, or when the machine file is not trusted.
std::optional<uint32_t> RegistryReadDword(RegistryHive hive, std::string_view key, std::string_view name);

// A string value (at most maxBytes bytes; longer values read as missing, as
// a too-small buffer does); nullopt as for RegistryReadDword, and for DWORDs.
std::optional<std::string> RegistryReadString(
    RegistryHive hive, std::string_view key, std::string_view name, size_t maxBytes = 4096);

// Whether the key (a section of the hive's file) exists: the stand-in for
// opening a key for reading. False as well when the machine file is not
// trusted.
bool RegistryKeyExists(RegistryHive hive, std::string_view key);

// The stand-in for the Windows Installer's product state query: 5 (installed,
// the default install state) when the machine hive lists `productCode` (the
// braced product code, e.g. "{0A1B...}") as a value of the key
// "SOFTWARE\Installer\Products", else -1 (unknown product).
inline constexpr int kInstallStateDefault = 5;
inline constexpr int kInstallStateUnknown = -1;
int InstalledProductState(std::string_view productCode);

// Sets a value, creating the file (mode 0644) and its folder when missing.
// False when the file cannot be written, or when a name, key or string holds a
// line break (or a key a ']'), which the format cannot carry.
[[nodiscard]] bool RegistryWriteDword(
    RegistryHive hive, std::string_view key, std::string_view name, uint32_t value);
[[nodiscard]] bool RegistryWriteString(
    RegistryHive hive, std::string_view key, std::string_view name, std::string_view value);

} // namespace platform
