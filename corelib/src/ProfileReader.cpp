/*
 * Reads an INI-style settings file into named sections of key/value entries and answers lookups on
 * them. Load reads the bytes of a regular file, decodes them into UTF-16 (UTF-16LE when the file
 * starts with FF FE, otherwise UTF-8 with an optional BOM), and hands the text to Parse, which
 * fills m_sections in file order. Find, GetString and GetInt match section and key names ignoring
 * ASCII case and read only the first section of a given name. Values and defaults are cut to
 * kMaxValueLength on the way out.
 */
#include "corelib/ProfileReader.h"

#include "Utf.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The whole file, or false when it cannot be read. Only a regular file is
// read, and the open never waits: a FIFO another user left at a settings
// file's name in a shared folder would hold the reader for good.
[[nodiscard]] bool ReadFile(const std::string& path, std::string& bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st { };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        // EINTR is retried. Any other error ends the loop with false, and what was already
        // appended stays in bytes.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

void AppendCodePoint(std::u16string& out, char32_t cp)
{
    // Code points above the BMP become a surrogate pair. For 0x1F600, cp is 0xF600, 0xF600 >> 10
    // is 0x3D, giving 0xD83D, and the low ten bits 0x200 give 0xDE00.
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

std::u16string Decode(const std::string& bytes)
{
    std::u16string text;
    // UTF-16LE pairs are joined low byte first, so FF FE 41 00 gives u"A". An odd trailing byte is
    // dropped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        text.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(
                static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
        return text;
    }
    size_t start = 0;
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        start = 3;
    text.reserve(bytes.size() - start);
    // bytes.c_str() ends in a 0, so the decoder never reads past the end; a 0
    // inside the file is kept as a character.
    const char* p = bytes.c_str() + start;
    const char* end = bytes.c_str() + bytes.size();
    while (p < end) {
        if (*p == 0) {
            text.push_back(0);
            ++p;
            continue;
        }
        // The loop relies on DecodeUtf8 moving p past each sequence. Invalid sequences become
        // U+FFFD.
        const char32_t cp = utf::DecodeUtf8(p);
        AppendCodePoint(text, cp == utf::kInvalid ? 0xFFFD : cp);
    }
    return text;
}

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char16_t Fold(char16_t c)
{
    // Only ASCII letters fold, so non-ASCII names must match exactly.
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    }
    return true;
}

CoreWString Cut(std::u16string_view value)
{
    if (value.size() > ProfileReader::kMaxValueLength)
        value = value.substr(0, ProfileReader::kMaxValueLength);
    return CoreWString(value);
}

} // namespace

bool ProfileReader::Load(const CoreWString& path)
{
    // Cleared first, so a failed load leaves no sections and m_loaded false.
    m_sections.clear();
    m_loaded = false;
    std::string narrow(path.ToNarrow().View());
    // Backslash separators are turned into '/' before the path is opened.
    for (char& c : narrow) {
        if (c == '\\')
            c = '/';
    }
    std::string bytes;
    if (narrow.empty() || !ReadFile(narrow, bytes))
        return false;
    Parse(Decode(bytes));
    m_loaded = true;
    return true;
}

void ProfileReader::Parse(const std::u16string& text)
{
    Section* current = nullptr;
    size_t start = 0;
    // The `<=` lets a last line without a line break be parsed. For "a\r\nb" (size 4), the first
    // pass ends at 1 and start becomes 3, the second takes "b", and start becomes 5.
    while (start <= text.size()) {
        size_t end = text.find_first_of(u"\r\n", start);
        if (end == std::u16string::npos)
            end = text.size();
        const std::u16string_view line = Trim(std::u16string_view(text).substr(start, end - start));
        start = end + 1;
        // CRLF counts as one break; a lone CR or LF also ends a line.
        if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n')
            ++start;

        if (line.empty() || line.front() == u';')
            continue;
        if (line.front() == u'[') {
            const size_t close = line.find(u']');
            const std::u16string_view name =
                Trim(line.substr(1, close == std::u16string_view::npos ? close : close - 1));
            m_sections.push_back({std::u16string(name), {}});
            current = &m_sections.back();
            continue;
        }
        const size_t equals = line.find(u'=');
        // Lines before the first section, and lines without '=', are dropped. The key ends at the
        // first '=', so the value may contain more '='.
        if (!current || equals == std::u16string_view::npos)
            continue;
        std::u16string_view value = Trim(line.substr(equals + 1));
        // One pair of matching quotes is stripped, so "'x'" gives x; "'x\"" is kept as it stands.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        current->entries.push_back({std::u16string(Trim(line.substr(0, equals))), std::u16string(value)});
    }
}

bool ProfileReader::Find(const CoreWString& section, const CoreWString& key, CoreWString& value) const
{
    for (const Section& s : m_sections) {
        if (!EqualIgnoringCase(s.name, section.View()))
            continue;
        // Only the first section of a name is read.
        for (const Entry& entry : s.entries) {
            // When a key repeats within the section, its first entry wins.
            if (EqualIgnoringCase(entry.key, key.View())) {
                value = Cut(entry.value);
                return true;
            }
        }
        return false;
    }
    return false;
}

CoreWString ProfileReader::GetString(
    const CoreWString& section, const CoreWString& key, const CoreWString& def) const
{
    CoreWString value;
    if (Find(section, key, value))
        return value;
    // The default is cut to the same limit as a found value.
    return Cut(def.View());
}

uint32_t ProfileReader::ParseInt(const CoreWString& text) noexcept
{
    std::u16string_view s = text.View();
    bool negative = false;
    // One optional sign is taken, then digits up to the first non-digit, wrapping modulo 2^32. So
    // "12ab" gives 12, "" gives 0 and "-5" gives 0xFFFFFFFB.
    if (!s.empty() && (s.front() == u'+' || s.front() == u'-')) {
        negative = s.front() == u'-';
        s.remove_prefix(1);
    }
    uint32_t value = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9')
            break;
        value = value * 10 + static_cast<uint32_t>(c - u'0');
    }
    return negative ? 0 - value : value;
}

uint32_t ProfileReader::GetInt(const CoreWString& section, const CoreWString& key, int32_t def) const
{
    CoreWString value;
    if (!Find(section, key, value))
        return static_cast<uint32_t>(def);
    return ParseInt(value);
}

bool ProfileReader::GetSectionNames(CDynArray<CoreWString>& names) const
{
    for (const Section& s : m_sections) {
        // Duplicate section names are listed once each. On a failed Add the names already added
        // stay in names.
        if (!names.Add(CoreWString(std::u16string_view(s.name))))
            return false;
    }
    return true;
}
