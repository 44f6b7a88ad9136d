#include "platform/Autostart.h"

#include "platform/FdIo.h"
#include "platform/Folders.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* kEntryName = "nimra-launcher.desktop";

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
    const std::string temporary = path + ".new";
    const std::string content =
        "[Desktop Entry]\nType=Application\nName=NIMRA Launcher\nExec=" + AutostartExecValue(programPath) +
        "\n";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return result;
    const bool written = WriteFully(fd, content) && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
        (void)unlink(temporary.c_str()); // best effort: the failure is reported below
        return result;
    }
    result.fileWritten = true;
    return result;
}

[[nodiscard]] bool RemoveAutostartEntry()
{
    return unlink(AutostartEntryPath().c_str()) == 0;
}

} // namespace platform
