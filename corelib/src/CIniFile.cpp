/*
 * Reads integer, string and boolean settings from an INI-style file through ProfileReader, and
 * locates the file again on every read. A name containing a folder is used as given. A bare name
 * is looked for at the path in the redirect environment variable, then in the current folder, then
 * beside the running module. When a subsection is set, a value in "section_subsection" overrides
 * the plain section's value. Strings have %NAME% environment references expanded, and ParseIniBool
 * maps a fixed set of words to true or false.
 */
#include "corelib/CIniFile.h"

#include "corelib/CodePage.h"
#include "corelib/PathFunctions.h"
#include "corelib/ProfileReader.h"
#include "platform/FdIo.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Whether the file at path would be read (ProfileReader: a regular file, in
// a folder others may write only our own that no one else may write). A
// refused one is said once a run, on stderr.
bool Readable(const CoreWString& path)
{
    // Backslashes become slashes, so Windows-style paths still open.
    std::string narrow(path.ToNarrow().View());
    for (char& c : narrow) {
        if (c == '\\')
            c = '/';
    }
    if (narrow.empty())
        return false;
    std::string refusal;
    // The descriptor only proves the file opens, so it is closed at once.
    const int fd = platform::OpenDecidingFile(narrow.c_str(), &refusal);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    static std::mutex s_lock;
    static std::set<std::string> s_said;
    std::lock_guard lock(s_lock);
    // The key pairs the path with the reason, so the same file refused for a new reason is
    // reported again. An empty reason prints nothing.
    if (!refusal.empty() && s_said.insert(narrow + '\n' + refusal).second)
        std::fprintf(stderr, "The settings file %s is not read (%s).\n", narrow.c_str(), refusal.c_str());
    return false;
}

bool HasFolder(const CoreWString& name)
{
    // Either separator marks a path with a folder.
    return name.View().find_first_of(u"/\\") != std::u16string_view::npos;
}

CoreWString Join(std::string_view folder, const CoreWString& name)
{
    CoreWString path = narrowToWideString(CoreString(folder));
    // For example, folder "." and name "a.ini" give "./a.ini". A folder that already ends in "/"
    // gets no second one.
    if (!path.IsEmpty() && path.View().back() != u'/')
        path.Append(u"/", 1);
    path.AppendString(name);
    return path;
}

char16_t Fold(char16_t c)
{
    // Only ASCII capitals are folded; every other character passes unchanged.
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

} // namespace

CIniFile::CIniFile() : m_fileName(kDefaultFileName)
{
}

CIniFile::CIniFile(const CoreWString& section, const CoreWString& subsection)
    : m_fileName(kDefaultFileName), m_section(section), m_subsection(subsection)
{
    // m_combined must follow every section change, as Set and SetSection also ensure.
    UpdateCombined();
}

void CIniFile::Set(const CoreWString& section, const CoreWString& subsection, const CoreWString& fileName)
{
    m_section = section;
    m_subsection = subsection;
    m_fileName = fileName;
    UpdateCombined();
}

void CIniFile::SetSection(const CoreWString& section)
{
    m_section = section;
    UpdateCombined();
}

CoreWString CIniFile::CombinedSection(const CoreWString& section) const
{
    // For example, section "Video" with subsection "Low" gives "Video_Low".
    if (m_subsection.IsEmpty())
        return section;
    CoreWString combined = section;
    combined.Append(u"_", 1);
    combined.AppendString(m_subsection);
    return combined;
}

void CIniFile::UpdateCombined()
{
    m_combined = CombinedSection(m_section);
}

void CIniFile::ResolvePath(CoreWString& path) const
{
    if (HasFolder(m_fileName)) {
        path = m_fileName;
        return;
    }
    // The redirect counts only when it names a file that Readable accepts; otherwise the search
    // goes on.
    const char* redirect = std::getenv(kRedirectVariable);
    const CoreWString redirected = narrowToWideString(redirect ? redirect : "", kCodePageUtf8);
    if (!redirected.IsEmpty() && Readable(redirected)) {
        path = redirected;
        return;
    }
    const CoreWString local = Join(".", m_fileName);
    if (Readable(local)) {
        path = local;
        return;
    }
    // An empty module folder skips this step.
    const CoreString folder = GetDirectoryPartA(GetModulePathA());
    if (!folder.IsEmpty()) {
        const CoreWString beside = Join(folder.View(), m_fileName);
        if (Readable(beside)) {
            path = beside;
            return;
        }
    }
    // Not found anywhere: reads of the bare name give their defaults.
    path = m_fileName;
}

uint32_t CIniFile::GetInt(const CoreWString& key, int32_t def) const
{
    return GetSectionInt(m_section, key, def);
}

// The combined section is built from the section passed in, not m_section. The plain value becomes
// the default for the combined lookup. A negative value returns as its unsigned bit pattern, so -1
// becomes 0xFFFFFFFF.
uint32_t CIniFile::GetSectionInt(const CoreWString& section, const CoreWString& key, int32_t def) const
{
    CoreWString path;
    ResolvePath(path);
    ProfileReader reader;
    // A missing or unreadable file reads as empty, so every key takes its default.
    (void)reader.Load(path);
    uint32_t value = reader.GetInt(section, key, def);
    if (!m_subsection.IsEmpty())
        value = reader.GetInt(CombinedSection(section), key, static_cast<int32_t>(value));
    return value;
}

void CIniFile::GetString(CoreWString& value, const CoreWString& key, const CoreWString& def) const
{
    CoreWString path;
    ResolvePath(path);
    ProfileReader reader;
    // A missing or unreadable file reads as empty, so every key takes its default.
    (void)reader.Load(path);
    CoreWString result = reader.GetString(m_section, key, def);
    if (!m_subsection.IsEmpty())
        result = reader.GetString(m_combined, key, result);
    // Expansion runs after the subsection override, so an override may contain references too.
    value = ExpandEnvironmentVars(result);
}

bool CIniFile::GetBool(const CoreWString& key, bool def) const
{
    CoreWString text;
    // Empty text matches no word, so a missing key yields def.
    GetString(text, key, CoreWString());
    return ParseIniBool(text, def);
}

bool CIniFile::GetSectionNames(CDynArray<CoreWString>& names) const
{
    CoreWString path;
    ResolvePath(path);
    ProfileReader reader;
    // Returns false when the file cannot be loaded or the reader cannot list its sections.
    return reader.Load(path) && reader.GetSectionNames(names);
}

bool ParseIniBool(const CoreWString& text, bool def)
{
    static constexpr std::u16string_view kTrue[] = {u"yes", u"true", u"y", u"t", u"1", u"on"};
    static constexpr std::u16string_view kFalse[] = {u"no", u"false", u"n", u"f", u"0", u"off"};
    // Matching ignores ASCII case, so "YES" and "On" are true, but " yes" with a space returns
    // def.
    std::u16string lower(text.View());
    for (char16_t& c : lower)
        c = Fold(c);
    for (std::u16string_view word : kTrue) {
        if (lower == word)
            return true;
    }
    for (std::u16string_view word : kFalse) {
        if (lower == word)
            return false;
    }
    return def;
}

CoreWString ExpandEnvironmentVars(const CoreWString& text)
{
    const std::u16string_view in = text.View();
    if (in.find(u'%') == std::u16string_view::npos)
        return text;
    std::u16string out;
    size_t position = 0;
    for (;;) {
        const size_t open = in.find(u'%', position);
        // A lone '%' without a partner ends the loop, and the rest is copied literally; "50%"
        // stays "50%".
        const size_t close = open == std::u16string_view::npos ? open : in.find(u'%', open + 1);
        if (close == std::u16string_view::npos)
            break;
        out.append(in.substr(position, open - position));
        const CoreString name = CoreWString(in.substr(open + 1, close - open - 1)).ToNarrow();
        // "%%" or an unset variable is replaced by nothing. With HOME set to /h, "%HOME%/x"
        // becomes "/h/x".
        const char* value = name.IsEmpty() ? nullptr : std::getenv(name.Data());
        if (value)
            out.append(narrowToWideString(value).View());
        position = close + 1;
    }
    out.append(in.substr(position));
    return CoreWString(std::u16string_view(out));
}
