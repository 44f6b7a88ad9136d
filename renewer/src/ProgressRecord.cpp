#include "renewer/ProgressRecord.h"

#include "corelib/CoreString.h"
#include "corelib/ErrorText.h"
#include "corelib/PathFunctions.h"
#include "platform/FdIo.h"
#include "platform/SelfPatch.h"
#include "platform/Win32Error.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::string_view kHeaderPrefix = "renewer progress ";
constexpr std::string_view kHeader = "renewer progress 6\n";
constexpr std::string_view kCommand = "command ";
constexpr std::string_view kRunning = "state running\n";
constexpr std::string_view kDone = "state done\n";
constexpr std::string_view kInstall = "install ";
constexpr std::string_view kDelete = "delete ";
constexpr std::string_view kInstalled = "installed ";
constexpr std::string_view kRemoved = "removed ";
// The installed-file line of format 3.
constexpr std::string_view kCopied = "copied ";
constexpr uint32_t kNanosecondsPerSecond = 1000000000u;

// Takes the text up to the next blank (or the end) from text.
std::string_view TakeField(std::string_view& text)
{
    const size_t blank = text.find(' ');
    const std::string_view field = text.substr(0, blank);
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    return field;
}

// Takes the text up to the next line end from text; false when there is none.
bool TakeLine(std::string_view& text, std::string_view& line)
{
    const size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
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

bool IsEscapedByte(unsigned char c)
{
    return c < 0x20 || c == 0x7F || c == '%';
}

// An escaped command: not empty, and every byte that escaping replaces
// stands only as the start of "%XX" for a byte that needs it.
bool IsEscapedCommand(std::string_view text)
{
    if (text.empty())
        return false;
    const auto hexValue = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size())
                return false;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0 || !IsEscapedByte(static_cast<unsigned char>(high * 16 + low)))
                return false;
            i += 2;
        } else if (IsEscapedByte(c)) {
            return false;
        }
    }
    return true;
}

// Takes the five numbers of an identity from the front of rest.
bool TakeIdentity(std::string_view& rest, RenewerFileIdentity& id)
{
    return ReadDecimal(TakeField(rest), id.device) && ReadDecimal(TakeField(rest), id.inode) &&
        ReadDecimal(TakeField(rest), id.size) && ReadDecimal(TakeField(rest), id.mtimeSeconds) &&
        ReadDecimal(TakeField(rest), id.mtimeNanoseconds) && id.mtimeNanoseconds < kNanosecondsPerSecond;
}

void AppendIdentity(std::string& text, const RenewerFileIdentity& id)
{
    text += std::to_string(id.device) + ' ' + std::to_string(id.inode) + ' ' + std::to_string(id.size) + ' ' +
        std::to_string(id.mtimeSeconds) + ' ' + std::to_string(id.mtimeNanoseconds) + ' ';
}

// A step line: "install <five numbers> [<five numbers>] <name>" (the second
// five from format 6 on) or "delete <name>"; false when the line is neither.
bool TakeStep(std::string_view line, bool withNewFile, RenewerProgressEntry& entry, std::string_view& name)
{
    if (line.starts_with(kInstall)) {
        name = line.substr(kInstall.size());
        RenewerFileIdentity patchCopy;
        if (!TakeIdentity(name, patchCopy))
            return false;
        entry = RenewerProgressEntry::Install(patchCopy);
        return !withNewFile || TakeIdentity(name, entry.installed);
    }
    if (line.starts_with(kDelete)) {
        name = line.substr(kDelete.size());
        entry = RenewerProgressEntry::Delete();
        return true;
    }
    return false;
}

// An installed-file line: `keyword`, the patch copy's five numbers, the
// installed file's and the name.
bool TakeInstalled(
    std::string_view line, std::string_view keyword, RenewerInstalledFile& file, std::string_view& name)
{
    if (!line.starts_with(keyword))
        return false;
    name = line.substr(keyword.size());
    return TakeIdentity(name, file.patchCopy) && TakeIdentity(name, file.installed);
}

// Whether name may stand next in a part of a current record: a safe relative
// path with '/' only, after the names before it.
template <typename Value> bool IsNextKey(std::string_view name, const std::map<std::string, Value>& part)
{
    return IsSafeRelativePathA(CoreString(name)) && name.find('\\') == std::string_view::npos &&
        (part.empty() || part.rbegin()->first < name);
}

// Whether name may stand next among the removed files: a safe relative path
// with '/' only, after the names before it, and not an installed file.
bool IsNextRemoved(std::string_view name, const RenewerProgress& progress)
{
    return IsSafeRelativePathA(CoreString(name)) && name.find('\\') == std::string_view::npos &&
        (progress.removed.empty() || *progress.removed.rbegin() < name) &&
        progress.installed.count(std::string(name)) == 0;
}

// One line of formats 4 to 6, in its place: the steps (running only) in
// ascending order, then the installed files in ascending order, then (from
// format 5 on) the removed files in ascending order.
bool ParseLine(std::string_view line, RenewerProgress& progress, bool withRemoved, bool withNewFile)
{
    std::string_view name;
    if (withRemoved && line.starts_with(kRemoved)) {
        name = line.substr(kRemoved.size());
        if (!IsNextRemoved(name, progress))
            return false;
        progress.removed.emplace_hint(progress.removed.end(), name);
        return true;
    }
    if (line.starts_with(kInstalled)) {
        RenewerInstalledFile file;
        if (!progress.removed.empty() || !TakeInstalled(line, kInstalled, file, name) ||
            !IsNextKey(name, progress.installed))
            return false;
        progress.installed.emplace_hint(progress.installed.end(), std::string(name), file);
        return true;
    }
    RenewerProgressEntry entry;
    if (progress.done || !progress.installed.empty() || !progress.removed.empty() ||
        !TakeStep(line, withNewFile, entry, name) || !IsNextKey(name, progress.entries))
        return false;
    progress.entries.emplace_hint(progress.entries.end(), std::string(name), entry);
    return true;
}

// One line of formats 2 and 3 (one entry per name, names in ascending byte
// order as written), read into the current form. `last` is the name of the
// line before.
bool ParseEarlierLine(std::string_view line, RenewerProgress& progress, std::string& last)
{
    std::string_view name;
    RenewerProgressEntry entry;
    RenewerInstalledFile file;
    const bool copied = line.starts_with(kCopied);
    if (copied) {
        if (!TakeInstalled(line, kCopied, file, name))
            return false;
        entry = RenewerProgressEntry::Install(file.patchCopy);
    } else if (progress.done || !TakeStep(line, false, entry, name)) {
        return false;
    }
    if (!IsSafeRelativePathA(CoreString(name)) || (!last.empty() && !(last < name)))
        return false;
    last = name;
    const std::string key = ProgressRecordKey(name);
    if (copied)
        progress.installed.try_emplace(key, file);
    if (!progress.done) {
        const auto [it, added] = progress.entries.try_emplace(key, entry);
        // Two spellings of one path: the install was the step that moved a file.
        if (!added && entry.kind == RenewerProgressEntry::Kind::kInstall)
            it->second = entry;
    }
    return true;
}

// The value of key in entries, or null.
template <typename Value>
const Value* FindIn(const std::map<std::string, Value>& entries, const std::string& key)
{
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

// Sets the value of key; whether that changed entries.
template <typename Value>
bool SetIn(std::map<std::string, Value>& entries, const std::string& key, const Value& value)
{
    const auto [it, added] = entries.try_emplace(key, value);
    if (added || !(it->second == value)) {
        it->second = value;
        return true;
    }
    return false;
}

// Flushes the folder open as `folder`, so a rename or removal in it lasts. A
// file system that cannot flush folders (EINVAL), and a folder this user may
// search but not read (mode 0311: it cannot be opened to flush it), are
// taken as they are: the record is on disk, its name may come back as the
// old one after a power cut.
int FlushFolder(int folder)
{
    platform::UniqueFd dir(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0)
        return errno == EACCES ? 0 : errno;
    if (fsync(dir.Get()) != 0 && errno != EINVAL)
        return errno;
    return 0;
}

} // namespace

std::string ProgressRecordKey(std::string_view name)
{
    std::string key(name);
    for (char& c : key) {
        if (c == '\\')
            c = '/';
    }
    return key;
}

std::string EscapeProgressCommand(std::string_view command)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(command.size());
    for (const char c : command) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (IsEscapedByte(byte)) {
            text += '%';
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        } else {
            text += c;
        }
    }
    return text;
}

std::string FormatProgressRecord(const RenewerProgress& progress)
{
    std::string text(kHeader);
    text += kCommand;
    text += progress.command;
    text += '\n';
    text += progress.done ? kDone : kRunning;
    for (const auto& [name, entry] : progress.entries) {
        if (entry.kind == RenewerProgressEntry::Kind::kInstall) {
            text += kInstall;
            AppendIdentity(text, entry.identity);
            AppendIdentity(text, entry.installed);
        } else {
            text += kDelete;
        }
        text += name;
        text += '\n';
    }
    for (const auto& [name, file] : progress.installed) {
        text += kInstalled;
        AppendIdentity(text, file.patchCopy);
        AppendIdentity(text, file.installed);
        text += name;
        text += '\n';
    }
    for (const std::string& name : progress.removed) {
        text += kRemoved;
        text += name;
        text += '\n';
    }
    return text;
}

bool IsCurrentProgressFormat(std::string_view text) noexcept
{
    return text.starts_with(kHeader);
}

std::optional<RenewerProgress> ParseProgressRecord(std::string_view text)
{
    if (!text.starts_with(kHeaderPrefix))
        return std::nullopt;
    std::string_view version;
    text.remove_prefix(kHeaderPrefix.size());
    if (!TakeLine(text, version) || version.size() != 1 || version[0] < '2' || version[0] > '6')
        return std::nullopt;
    const bool current = version[0] >= '4';
    const bool withRemoved = version[0] >= '5';
    const bool withNewFile = version[0] >= '6';
    RenewerProgress progress;
    std::string_view line;
    if (!TakeLine(text, line) || !line.starts_with(kCommand) ||
        !IsEscapedCommand(line.substr(kCommand.size())))
        return std::nullopt;
    progress.command = line.substr(kCommand.size());
    if (text.starts_with(kDone)) {
        progress.done = true;
        text.remove_prefix(kDone.size());
    } else if (text.starts_with(kRunning)) {
        text.remove_prefix(kRunning.size());
    } else {
        return std::nullopt;
    }
    std::string last;
    while (!text.empty()) {
        if (!TakeLine(text, line) ||
            !(current ? ParseLine(line, progress, withRemoved, withNewFile)
                      : ParseEarlierLine(line, progress, last)))
            return std::nullopt;
    }
    return progress;
}

RenewerFileIdentity IdentityOf(const struct stat& st) noexcept
{
    return RenewerFileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
        static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
        static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

RecordText ReadProgressRecordText(int folder, std::string& text, std::string& problem)
{
    text.clear();
    // Never through a link: the record is the self-patcher's own file.
    platform::UniqueFd file(
        openat(folder, platform::kSelfPatchRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) {
        if (errno == ENOENT)
            return RecordText::kMissing;
        problem = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return RecordText::kUnreadable;
    }
    struct stat st;
    if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > RenewerProgressRecord::kMaxRecordBytes) {
        problem = "it is not a file of at most 16 MiB";
        return RecordText::kUnreadable;
    }
    text.assign(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = read(file.Get(), text.data() + filled, text.size() - filled);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            problem = std::strerror(errno);
            text.clear();
            return RecordText::kUnreadable;
        }
        filled += static_cast<size_t>(n);
    }
    text.resize(filled);
    if (text.size() > RenewerProgressRecord::kMaxRecordBytes) {
        problem = "it is not a file of at most 16 MiB";
        text.clear();
        return RecordText::kUnreadable;
    }
    return RecordText::kRead;
}

RenewerProgressRecord::RenewerProgressRecord(int folder, std::string path)
    : m_folder(folder), m_path(std::move(path))
{
}

bool RenewerProgressRecord::Load(std::string& problem)
{
    m_progress = RenewerProgress();
    m_loaded = RenewerProgress();
    m_saved = true;
    std::string text;
    switch (ReadProgressRecordText(m_folder, text, problem)) {
    case RecordText::kMissing: return true;
    case RecordText::kUnreadable: m_saved = false; return false;
    case RecordText::kRead: break;
    }
    std::optional<RenewerProgress> progress = ParseProgressRecord(text);
    if (!progress) {
        problem = "it is not a progress record";
        m_saved = false;
        return false;
    }
    m_progress = std::move(*progress);
    m_loaded = m_progress;
    // A record in an earlier format is written in the current one next time.
    m_saved = IsCurrentProgressFormat(text);
    return true;
}

void RenewerProgressRecord::Change(RenewerProgress progress)
{
    if (!(progress == m_progress)) {
        m_progress = std::move(progress);
        m_saved = false;
    }
}

void RenewerProgressRecord::Begin(const std::string& escapedCommand)
{
    Change(RenewerProgress{escapedCommand, false, {}, m_progress.installed, m_progress.removed});
}

void RenewerProgressRecord::MarkDone()
{
    Change(RenewerProgress{m_progress.command, true, {}, m_progress.installed, m_progress.removed});
}

void RenewerProgressRecord::Clear()
{
    Change(RenewerProgress());
}

void RenewerProgressRecord::RestoreLoaded()
{
    Change(m_loaded);
}

const RenewerProgressEntry* RenewerProgressRecord::Find(const std::string& key) const
{
    return FindIn(m_progress.entries, key);
}

void RenewerProgressRecord::Set(const std::string& key, const RenewerProgressEntry& entry)
{
    if (SetIn(m_progress.entries, key, entry))
        m_saved = false;
}

const RenewerInstalledFile* RenewerProgressRecord::FindInstalled(const std::string& key) const
{
    return FindIn(m_progress.installed, key);
}

void RenewerProgressRecord::SetInstalled(const std::string& key, const RenewerInstalledFile& file)
{
    const bool changed = SetIn(m_progress.installed, key, file);
    if (m_progress.removed.erase(key) > 0 || changed)
        m_saved = false;
}

void RenewerProgressRecord::SetRemoved(const std::string& key)
{
    const bool added = m_progress.removed.insert(key).second;
    if (m_progress.installed.erase(key) > 0 || added)
        m_saved = false;
}

void RenewerProgressRecord::ReplaceRemoved(RenewerRemovedFiles removed)
{
    if (!(removed == m_progress.removed)) {
        m_progress.removed = std::move(removed);
        m_saved = false;
    }
}

void RenewerProgressRecord::ReplaceInstalled(RenewerInstalledFiles installed)
{
    // A name installed now is no longer removed: a record holds it once.
    for (const auto& [key, file] : installed) {
        if (m_progress.removed.erase(key) > 0)
            m_saved = false;
    }
    if (!(installed == m_progress.installed)) {
        m_progress.installed = std::move(installed);
        m_saved = false;
    }
}

HRESULT RenewerProgressRecord::Save()
{
    if (m_saved)
        return S_OK;
    if (m_progress.command.empty()) {
        if (unlinkat(m_folder, platform::kSelfPatchRecordName, 0) != 0 && errno != ENOENT)
            return HResultFromErrno(errno);
        m_saved = true;
        return S_OK;
    }
    const std::string text = FormatProgressRecord(m_progress);
    // Never written larger than a reader takes: such a record would refuse
    // every later run.
    if (text.size() > kMaxRecordBytes)
        return HResultFromWin32(platform::kErrorInvalidData);
    // A temporary file left by a killed run (of any user: the folder is
    // what counts) is replaced; a link there is removed, never followed.
    const char* temporary = platform::kSelfPatchRecordTemporaryName;
    if (unlinkat(m_folder, temporary, 0) != 0 && errno != ENOENT)
        return HResultFromErrno(errno);
    // Made as the installation's owner's file (root's run too), so the
    // owner can replace it whatever ran before.
    const auto create = [&] {
        return openat(m_folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
            platform::kSelfPatchFileMode);
    };
    platform::UniqueFd file;
    bool retry = false;
    {
        const platform::OwnerScope owner(m_folder);
        file.Reset(create());
        retry = file.Get() < 0 && owner.Active() && (errno == EACCES || errno == EPERM);
    }
    if (retry)
        file.Reset(create()); // where the owner may not write, as this process
    if (file.Get() < 0)
        return HResultFromErrno(errno);
    errno = 0;
    // Readable by the other users who patch the installation, whatever the umask.
    int err = fchmod(file.Get(), platform::kSelfPatchFileMode) == 0 ? 0 : errno;
    if (err == 0 && !platform::WriteFully(file.Get(), text))
        err = errno != 0 ? errno : EIO;
    if (err == 0 && fsync(file.Get()) != 0)
        err = errno;
    const int closed = file.Close();
    if (err == 0)
        err = closed;
    if (err == 0 && renameat(m_folder, temporary, m_folder, platform::kSelfPatchRecordName) != 0)
        err = errno;
    if (err == 0)
        err = FlushFolder(m_folder);
    if (err != 0) {
        (void)unlinkat(m_folder, temporary, 0); // gone or never made: nothing else to do
        return HResultFromErrno(err);
    }
    m_saved = true;
    return S_OK;
}
