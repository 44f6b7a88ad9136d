#include "ProgressRecord.h"

#include "corelib/CoreString.h"
#include "corelib/ErrorText.h"
#include "corelib/PathFunctions.h"
#include "platform/FdIo.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::string_view kHeader = "renewer progress 1\n";
constexpr std::string_view kInstall = "install ";
constexpr std::string_view kDelete = "delete ";
constexpr std::string_view kRecordSuffix = ".renewer-progress";
// The record is written here first, then renamed over the record.
constexpr std::string_view kTemporarySuffix = ".new";
constexpr uint32_t kNanosecondsPerSecond = 1000000000u;

// Takes the text up to the next blank (or the end) from text.
std::string_view TakeField(std::string_view& text)
{
    const size_t blank = text.find(' ');
    const std::string_view field = text.substr(0, blank);
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    return field;
}

// A decimal number in its one written form: digits, no leading zero unless
// it is 0, and for a signed type an optional '-' before a non-zero value.
template <typename T> bool ReadDecimal(std::string_view field, T& value)
{
    const std::string_view digits = field.starts_with('-') ? field.substr(1) : field;
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || (field[0] == '-' && digits == "0"))
        return false;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc() && end == field.data() + field.size();
}

bool IsRecordName(std::string_view name)
{
    return IsSafeRelativePathA(CoreString(name));
}

bool ParseLine(std::string_view line, RenewerProgressEntries& entries)
{
    std::string_view name;
    RenewerProgressEntry entry;
    if (line.starts_with(kInstall)) {
        std::string_view rest = line.substr(kInstall.size());
        entry.kind = RenewerProgressEntry::Kind::kInstall;
        if (!ReadDecimal(TakeField(rest), entry.identity.size) ||
            !ReadDecimal(TakeField(rest), entry.identity.mtimeSeconds) ||
            !ReadDecimal(TakeField(rest), entry.identity.mtimeNanoseconds) ||
            entry.identity.mtimeNanoseconds >= kNanosecondsPerSecond)
            return false;
        name = rest;
    } else if (line.starts_with(kDelete)) {
        name = line.substr(kDelete.size());
    } else {
        return false;
    }
    if (!IsRecordName(name) || (!entries.empty() && !(entries.rbegin()->first < name)))
        return false;
    entries.emplace_hint(entries.end(), std::string(name), entry);
    return true;
}

// Flushes the folder that holds path, so a rename or removal in it lasts. A
// file system that cannot flush folders (EINVAL) is taken as it is.
int FlushFolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    platform::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0)
        return errno;
    if (fsync(dir.Get()) != 0 && errno != EINVAL)
        return errno;
    return 0;
}

} // namespace

std::string FormatProgressRecord(const RenewerProgressEntries& entries)
{
    std::string text(kHeader);
    for (const auto& [name, entry] : entries) {
        if (entry.kind == RenewerProgressEntry::Kind::kInstall) {
            text += kInstall;
            text += std::to_string(entry.identity.size) + ' ' + std::to_string(entry.identity.mtimeSeconds) +
                ' ' + std::to_string(entry.identity.mtimeNanoseconds) + ' ';
        } else {
            text += kDelete;
        }
        text += name;
        text += '\n';
    }
    return text;
}

std::optional<RenewerProgressEntries> ParseProgressRecord(std::string_view text)
{
    if (!text.starts_with(kHeader))
        return std::nullopt;
    text.remove_prefix(kHeader.size());
    RenewerProgressEntries entries;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos || !ParseLine(text.substr(0, end), entries))
            return std::nullopt;
        text.remove_prefix(end + 1);
    }
    return entries;
}

RenewerFileIdentity IdentityOf(const struct stat& st) noexcept
{
    return RenewerFileIdentity{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
        static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

RenewerProgressRecord::RenewerProgressRecord(const std::string& patchFolder) : m_path(patchFolder)
{
    while (m_path.size() > 1 && m_path.back() == '/')
        m_path.pop_back();
    m_path += kRecordSuffix;
}

bool RenewerProgressRecord::Load(std::string& problem)
{
    m_entries.clear();
    m_saved = true;
    // Never through a link: the record is this program's own file.
    platform::UniqueFd file(open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.Get() < 0) {
        if (errno == ENOENT)
            return true;
        problem = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        m_saved = false;
        return false;
    }
    struct stat st;
    if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxRecordBytes) {
        problem = "it is not a file of at most 16 MiB";
        m_saved = false;
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = read(file.Get(), text.data() + filled, text.size() - filled);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            problem = std::strerror(errno);
            m_saved = false;
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    text.resize(filled);
    std::optional<RenewerProgressEntries> entries =
        text.size() <= kMaxRecordBytes ? ParseProgressRecord(text) : std::nullopt;
    if (!entries) {
        problem = "it is not a progress record";
        m_saved = false;
        return false;
    }
    m_entries = std::move(*entries);
    return true;
}

const RenewerProgressEntry* RenewerProgressRecord::Find(const std::string& name) const
{
    const auto it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : &it->second;
}

void RenewerProgressRecord::Set(const std::string& name, const RenewerProgressEntry& entry)
{
    const auto [it, added] = m_entries.try_emplace(name, entry);
    if (added || !(it->second == entry)) {
        it->second = entry;
        m_saved = false;
    }
}

void RenewerProgressRecord::Erase(const std::string& name)
{
    if (m_entries.erase(name) > 0)
        m_saved = false;
}

HRESULT RenewerProgressRecord::Save()
{
    if (m_saved)
        return S_OK;
    if (m_entries.empty()) {
        if (unlink(m_path.c_str()) != 0 && errno != ENOENT)
            return HResultFromErrno(errno);
        m_saved = true;
        return S_OK;
    }
    // A temporary file left by a killed run is replaced; a link there is
    // removed, never followed.
    const std::string temporary = m_path + std::string(kTemporarySuffix);
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return HResultFromErrno(errno);
    platform::UniqueFd file(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.Get() < 0)
        return HResultFromErrno(errno);
    errno = 0;
    int err =
        platform::WriteFully(file.Get(), FormatProgressRecord(m_entries)) ? 0 : (errno != 0 ? errno : EIO);
    if (err == 0 && fsync(file.Get()) != 0)
        err = errno;
    const int closed = file.Close();
    if (err == 0)
        err = closed;
    if (err == 0 && rename(temporary.c_str(), m_path.c_str()) != 0)
        err = errno;
    if (err == 0)
        err = FlushFolderOf(m_path);
    if (err != 0) {
        (void)unlink(temporary.c_str()); // gone or never made: nothing else to do
        return HResultFromErrno(err);
    }
    m_saved = true;
    return S_OK;
}
