#include "platform/Registry.h"

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Folders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

constexpr const char* kMachineFile = "/etc/eldavorn/registry.ini";
constexpr const char* kUserFileName = "registry.ini";
// A registry file is a handful of lines; anything far larger is not ours.
constexpr size_t kMaxFileSize = 1024 * 1024;
constexpr std::string_view kDwordPrefix = "dword:";

std::mutex g_lock; // guards the overrides and serialises writes
std::string g_machineOverride;
std::string g_userOverride;

char FoldChar(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<char>(c - 'A' + 'a');
    return c == '/' ? '\\' : c;
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldChar(a[i]) != FoldChar(b[i]))
            return false;
    }
    return true;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string PathOfLocked(RegistryHive hive)
{
    const std::string& chosen = hive == RegistryHive::LocalMachine ? g_machineOverride : g_userOverride;
    if (!chosen.empty())
        return chosen;
    if (hive == RegistryHive::LocalMachine)
        return kMachineFile;
    return ConfigDir() + "/" + kGameFolderName + "/" + kUserFileName;
}

std::string PathOf(RegistryHive hive)
{
    std::lock_guard lock(g_lock);
    return PathOfLocked(hive);
}

bool OwnerIsTrusted(const struct stat& st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// The machine file names programs that root may run: only a file that no one
// but root (or this process's own user) can change is believed.
bool MachineFileIsTrusted(const std::string& path, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !OwnerIsTrusted(st) || (st.st_mode & 022) != 0)
        return false;
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat dir;
    if (stat(folder.c_str(), &dir) != 0 || !OwnerIsTrusted(dir))
        return false;
    // A folder others may write to is safe only with the sticky bit, which
    // keeps them from replacing a file they do not own.
    return (dir.st_mode & 022) == 0 || (dir.st_mode & S_ISVTX) != 0;
}

// The user's own values: another user who may write in the folder must not
// be able to choose them by a file of theirs (root's, which only root could
// put there, counts as the user's).
bool UserFileIsTrusted(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && OwnerIsTrusted(st);
}

// The file's text; nullopt when it cannot be read (or is not trusted), with
// *missing (when given) set when there is no file at all.
std::optional<std::string> ReadHive(RegistryHive hive, const std::string& path, bool* missing = nullptr)
{
    // Only a regular file, opened without waiting: a FIFO at the name would
    // hold every reader (and, under the lock, every writer) for good.
    const int fd = OpenRegularFileForReading(path.c_str(), false);
    if (missing != nullptr)
        *missing = fd < 0 && errno == ENOENT;
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    if (hive == RegistryHive::LocalMachine ? MachineFileIsTrusted(path, fd) : UserFileIsTrusted(fd)) {
        text.emplace();
        // A failed or cut-short read is no text: it must never be taken for
        // the whole file and written back.
        if (ReadAtMost(fd, kMaxFileSize, &*text) != 0)
            text.reset();
    }
    close(fd);
    return text;
}

std::vector<std::string_view> SplitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// "[name]" gives name; anything else nullopt.
std::optional<std::string_view> SectionName(std::string_view line)
{
    line = Trim(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']')
        return std::nullopt;
    return Trim(line.substr(1, line.size() - 2));
}

bool IsComment(std::string_view line)
{
    line = Trim(line);
    return line.empty() || line.front() == ';' || line.front() == '#';
}

// Where a value lies in the lines of a file.
struct Location {
    std::optional<size_t> section; // the line of the key's first section
    std::optional<size_t> value; // the line of the value in it
    size_t sectionEnd = 0; // one past the section's last non-blank line
};

Location Find(const std::vector<std::string_view>& lines, std::string_view key, std::string_view name)
{
    Location where;
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (const auto section = SectionName(lines[i])) {
            if (where.section)
                break;
            inSection = SameName(*section, key);
            if (inSection) {
                where.section = i;
                where.sectionEnd = i + 1;
            }
            continue;
        }
        if (!inSection || IsComment(lines[i]))
            continue;
        where.sectionEnd = i + 1;
        const size_t equals = lines[i].find('=');
        if (equals == std::string_view::npos)
            continue;
        if (!where.value && SameName(Trim(lines[i].substr(0, equals)), name))
            where.value = i;
    }
    return where;
}

std::optional<std::string> ReadRaw(RegistryHive hive, std::string_view key, std::string_view name)
{
    const std::optional<std::string> text = ReadHive(hive, PathOf(hive));
    if (!text)
        return std::nullopt;
    const std::vector<std::string_view> lines = SplitLines(*text);
    const Location where = Find(lines, key, name);
    if (!where.value)
        return std::nullopt;
    const std::string_view line = lines[*where.value];
    return std::string(Trim(line.substr(line.find('=') + 1)));
}

std::optional<uint32_t> ParseDword(std::string_view value)
{
    if (value.size() <= kDwordPrefix.size() || value.size() > kDwordPrefix.size() + 8 ||
        !SameName(value.substr(0, kDwordPrefix.size()), kDwordPrefix))
        return std::nullopt;
    uint32_t result = 0;
    for (const char c : value.substr(kDwordPrefix.size())) {
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        result = result << 4 | digit;
    }
    return result;
}

bool Writable(std::string_view text)
{
    return text.find_first_of("\r\n") == std::string_view::npos;
}

// Creates each missing folder on the way to path.
[[nodiscard]] bool CreateFoldersOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 || MakeFolderPath(path.substr(0, slash), 0755);
}

// How long a write waits for another writer of the hive.
constexpr std::chrono::seconds kHiveLockPatience{30};

[[nodiscard]] bool WriteRaw(
    RegistryHive hive, std::string_view key, std::string_view name, const std::string& value)
{
    if (key.empty() || name.empty() || !Writable(key) || !Writable(name) || !Writable(value) ||
        key.find(']') != std::string_view::npos || name.find('=') != std::string_view::npos)
        return false;
    std::lock_guard lock(g_lock);
    const std::string path = PathOfLocked(hive);
    // One write at a time per hive in every process, for the whole
    // read-change-replace: the hive's own owner-only lock file, which no
    // other user can take (a holder that never lets go fails the write once
    // the patience is spent instead of holding it for good).
    if (!CreateFoldersOf(path))
        return false;
    FileLock fileLock;
    if (fileLock.Take(path, kHiveLockPatience) != 0)
        return false;
    RemoveLeftoverReplacements(path); // of a writer killed before its rename
    // A file that exists but cannot be read (or is not believed) is never
    // overwritten; a missing one is empty.
    bool missing = false;
    std::optional<std::string> old = ReadHive(hive, path, &missing);
    if (!old && missing)
        old.emplace();
    if (!old)
        return false;
    const std::vector<std::string_view> lines = SplitLines(*old);
    const Location where = Find(lines, key, name);
    const std::string line = std::string(name) + "=" + value;
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (where.value && i == *where.value) {
            // The value keeps the spelling of its name.
            text.append(Trim(lines[i].substr(0, lines[i].find('='))));
            text += "=" + value + "\n";
            continue;
        }
        text.append(lines[i]);
        text += "\n";
        if (!where.value && where.section && i + 1 == where.sectionEnd)
            text += line + "\n";
    }
    if (!where.section)
        text += "[" + std::string(key) + "]\n" + line + "\n";
    // What the next read would refuse is never written: every value in the
    // file would be lost to readers.
    if (text.size() > kMaxFileSize)
        return false;
    return ReplaceFileContents(path, text, 0644) == 0;
}

} // namespace

std::string RegistryFilePath(RegistryHive hive)
{
    return PathOf(hive);
}

void SetRegistryFilePath(RegistryHive hive, const std::string& path)
{
    std::lock_guard lock(g_lock);
    (hive == RegistryHive::LocalMachine ? g_machineOverride : g_userOverride) = path;
}

std::optional<uint32_t> RegistryReadDword(RegistryHive hive, std::string_view key, std::string_view name)
{
    const std::optional<std::string> raw = ReadRaw(hive, key, name);
    return raw ? ParseDword(*raw) : std::nullopt;
}

std::optional<std::string> RegistryReadString(
    RegistryHive hive, std::string_view key, std::string_view name, size_t maxBytes)
{
    std::optional<std::string> raw = ReadRaw(hive, key, name);
    if (!raw || ParseDword(*raw))
        return std::nullopt;
    if (raw->size() >= 2 && raw->front() == '"' && raw->back() == '"')
        *raw = raw->substr(1, raw->size() - 2);
    if (raw->size() > maxBytes)
        return std::nullopt;
    return raw;
}

bool RegistryKeyExists(RegistryHive hive, std::string_view key)
{
    if (key.empty())
        return false;
    const std::optional<std::string> text = ReadHive(hive, PathOf(hive));
    if (!text)
        return false;
    return Find(SplitLines(*text), key, std::string_view()).section.has_value();
}

int InstalledProductState(std::string_view productCode)
{
    if (productCode.empty())
        return kInstallStateUnknown;
    return ReadRaw(RegistryHive::LocalMachine, "SOFTWARE\\Installer\\Products", productCode)
        ? kInstallStateDefault
        : kInstallStateUnknown;
}

[[nodiscard]] bool RegistryWriteDword(
    RegistryHive hive, std::string_view key, std::string_view name, uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", value);
    return WriteRaw(hive, key, name, text);
}

[[nodiscard]] bool RegistryWriteString(
    RegistryHive hive, std::string_view key, std::string_view name, std::string_view value)
{
    return WriteRaw(hive, key, name, "\"" + std::string(value) + "\"");
}

} // namespace platform
