#include "platform/Autostart.h"

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Folders.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* kEntryName = "nimra-launcher.desktop";
// How long a write waits for another writer of the entry.
constexpr std::chrono::seconds kEntryLockPatience{5};

std::string AutostartDir()
{
    return ConfigDir() + "/autostart";
}

// Characters that make the Desktop Entry rules require a quoted argument.
bool IsReserved(char c)
{
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '(':
    case ')':
    case '`': return true;
    default: return false;
    }
}

// mkdir -p; the folders made are the user's own (0700 for the XDG base, as
// the XDG rules ask, 0755 below it).
[[nodiscard]] bool MakeFolders(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash)))
        return false;
    const mode_t mode = path == ConfigDir() ? 0700 : 0755;
    return mkdir(path.c_str(), mode) == 0 ||
        (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

} // namespace

std::string AutostartEntryPath()
{
    return AutostartDir() + "/" + kEntryName;
}

std::string AutostartExecValue(std::string_view programPath)
{
    bool quote = false;
    for (char c : programPath)
        quote = quote || IsReserved(c);

    // The argument, as the Exec key's own syntax wants it.
    std::string argument;
    if (quote)
        argument += '"';
    for (char c : programPath) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            argument += '\\';
        if (c == '%')
            argument += '%';
        argument += c;
    }
    if (quote)
        argument += '"';

    // Then the escapes of every string value of a desktop file.
    std::string value;
    for (char c : argument) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c; break;
        }
    }
    return value;
}

AutostartWrite WriteAutostartEntry(std::string_view programPath)
{
    AutostartWrite result;
    result.folderMade = MakeFolders(AutostartDir());

    const std::string path = AutostartEntryPath();
    const std::string content =
        "[Desktop Entry]\nType=Application\nName=NIMRA Launcher\nExec=" + AutostartExecValue(programPath) +
        "\n";
    // Writers of the entry take turns, so a new file a killed writer left is
    // no one's and goes; the entry itself is made exclusively and renamed
    // over the old one, never written through a name someone else made.
    FileLock lock;
    if (lock.Take(path, kEntryLockPatience) != 0)
        return result;
    RemoveLeftoverReplacements(path);
    result.fileWritten = ReplaceFileContents(path, content, 0644) == 0;
    return result;
}

[[nodiscard]] bool RemoveAutostartEntry()
{
    return unlink(AutostartEntryPath().c_str()) == 0;
}

} // namespace platform
