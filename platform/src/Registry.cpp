#include "platform/Registry.h"

#include "platform/FdIo.h"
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

// The file's text; nullopt when it cannot be read (or is not trusted).
std::optional<std::string> ReadHive(RegistryHive hive, const std::string& path)
{
    // Only a regular file, opened without waiting: a FIFO at the name would
    // hold every reader (and, under the lock, every writer) for good.
    const int fd = OpenRegularFileForReading(path.c_str(), false);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    if (hive != RegistryHive::LocalMachine || MachineFileIsTrusted(path, fd)) {
        text.emplace();
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || text->size() + static_cast<size_t>(n) > kMaxFileSize) {
                if (n != 0)
                    text.reset();
                break;
            }
            text->append(buffer, static_cast<size_t>(n));
        }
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
    if (slash == std::string::npos || slash == 0)
        return true;
    for (size_t next = path.find('/', 1); next != std::string::npos && next <= slash;
         next = path.find('/', next + 1)) {
        const std::string folder = path.substr(0, next);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// flock(LOCK_EX) on the hive file itself for one read-modify-write, so that
// writers in other processes (and threads) take turns and none loses
// another's value. A write replaces the file by a rename, so once the lock
// is held the path must still name the locked file; if another writer
// replaced it meanwhile, the lock is taken again on the file now there. A
// missing file is created empty (mode 0644) to hold the lock; a link at the
// path is never followed, and anything but a regular file there fails the
// write. The wait for the lock is bounded by the same patience.
class HiveFileLock {
public:
    HiveFileLock() = default;
    ~HiveFileLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    HiveFileLock(const HiveFileLock&) = delete;
    HiveFileLock& operator=(const HiveFileLock&) = delete;

    // False when the file cannot be opened or locked.
    [[nodiscard]] bool Take(const std::string& path)
    {
        if (!CreateFoldersOf(path))
            return false;
        // Every round lost to a replaced file is another writer's finished
        // write, so the rounds end once the others pause; the time limit only
        // bounds a writer that never pauses.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            bool created = true;
            int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)fchmod(fd, 0644); // whatever the umask; the written file gets the same
            } else if (errno == EEXIST) {
                created = false;
                // Not a FIFO's open, which would wait for a writer for good.
                fd = OpenRegularFileForReading(path.c_str(), false);
            }
            if (fd < 0)
                return false;
            // A holder that never lets go fails the write once the patience
            // is spent, instead of holding this writer for good.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int rc = FlockWithin(fd, LOCK_EX, std::max(left, std::chrono::milliseconds(0)));
            struct stat held;
            struct stat now;
            if (rc == 0 && fstat(fd, &held) == 0 && lstat(path.c_str(), &now) == 0 &&
                held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
                m_fd = fd;
                m_created = created && held.st_size == 0;
                return true;
            }
            close(fd);
            if (rc != 0)
                return false;
        }
        return false;
    }
    // Whether this lock made the (still empty) file: nothing to keep in it.
    bool Created() const noexcept { return m_created; }

private:
    static constexpr std::chrono::seconds kPatience{30};
    int m_fd = -1;
    bool m_created = false;
};

[[nodiscard]] bool WriteRaw(
    RegistryHive hive, std::string_view key, std::string_view name, const std::string& value)
{
    if (key.empty() || name.empty() || !Writable(key) || !Writable(name) || !Writable(value) ||
        key.find(']') != std::string_view::npos || name.find('=') != std::string_view::npos)
        return false;
    std::lock_guard lock(g_lock);
    const std::string path = PathOfLocked(hive);
    HiveFileLock fileLock;
    if (!fileLock.Take(path))
        return false;
    // A file that exists but cannot be read (or is not believed) is never
    // overwritten; the one the lock made is empty.
    std::optional<std::string> old =
        fileLock.Created() ? std::optional<std::string>(std::string()) : ReadHive(hive, path);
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
