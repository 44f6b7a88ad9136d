/*
 * Reads a module's version note, parses its fixed file version and its per-translation tables of
 * key=value strings, and answers string queries for one selected translation. Load resets the
 * object, fetches the note and parses it, then selects the default translation or else the first
 * one; QueryString searches only the selected table. The report section prints the strings for the
 * executable and, when it differs, for the module that failed; GetCoreBuildSummary keeps one
 * lazily built summary for the whole process.
 */
#include "corelib/VersionInfo.h"

#include "corelib/SpinLock.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

// The version note's descriptor (written by corelib_version_note() in
// corelib/cmake/CorelibVersionNote.cmake), little-endian:
//
//   offset   size  field
//   0        u32   flags; bit 0: the fixed file version is present
//   4        u16   file version major
//   6        u16   file version minor
//   8        u16   file version build
//   10       u16   file version revision
//   12       u32   translation count n
//   16       8*n   per translation: u16 language, u16 code page, u32 byte size of its strings
//   16+8n          the strings of translation 0, then of 1, ...: "key=value\0" entries (UTF-8)
namespace {

// The descriptor's fixed part: flags, four version words and the translation count.
constexpr size_t kHeaderSize = 16;
constexpr size_t kTranslationSize = 8;
constexpr uint32_t kFlagFixedVersion = 0x1;

uint16_t ReadU16(const uint8_t* p) noexcept
{
    // Little-endian: bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t ReadU32(const uint8_t* p) noexcept
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct LanguageName {
    uint16_t language;
    const char* name;
};

constexpr LanguageName kLanguageNames[] = {
    {0x0000, "Language Neutral"},
    {0x0404, "Chinese (Traditional)"},
    {0x0407, "German (Germany)"},
    {0x0409, "English (United States)"},
    {0x040A, "Spanish (Traditional Sort)"},
    {0x040C, "French (France)"},
    {0x0410, "Italian (Italy)"},
    {0x0411, "Japanese (Japan)"},
    {0x0412, "Korean (Korea)"},
    {0x0413, "Dutch (Netherlands)"},
    {0x0415, "Polish (Poland)"},
    {0x0416, "Portuguese (Brazil)"},
    {0x0419, "Russian (Russia)"},
    {0x0804, "Chinese (Simplified)"},
    {0x0809, "English (United Kingdom)"},
    {0x0C0A, "Spanish (Spain, International Sort)"},
};

constexpr const char* kReportKeys[] = {"CompanyName", "FileDescription", "FileVersion", "InternalName",
    "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments",
    "PrivateBuild", "SpecialBuild", "CorvaneBuildVersion", "CorvaneType", "NetVersion"};

} // namespace

// noinline keeps this constructor a real call, so the return address lies in the caller and the
// caller's module is the one loaded.
__attribute__((noinline)) VersionInfo::VersionInfo()
{
    Load(GetModuleOfAddress(__builtin_return_address(0)));
}

VersionInfo::VersionInfo(ModuleHandle module)
{
    Load(module);
}

void VersionInfo::Load(ModuleHandle module)
{
    // Every field is reset first, so a failed load keeps no data from an earlier module.
    m_block = CBuffer();
    m_translations.clear();
    m_hasFixedVersion = false;
    m_selected.Empty();
    m_selectedIndex = -1;
    m_moduleFileName = GetModuleFileNameA(module);
    if (!ReadModuleNote(module, kVersionNoteOwner, kVersionNoteType, m_block) || !ParseBlock()) {
        m_block = CBuffer();
        m_translations.clear();
        m_hasFixedVersion = false;
        return;
    }
    // A note with no translations keeps m_selectedIndex at -1, and QueryString then finds nothing.
    if (!m_translations.empty() && !SelectTranslation(kDefaultTranslation))
        // The first translation comes from the table, so it is found.
        (void)SelectTranslation(GetTranslation(0));
}

bool VersionInfo::ParseBlock()
{
    const size_t size = m_block.Size();
    if (size < kHeaderSize)
        return false;
    const uint8_t* data = m_block.Data();
    m_hasFixedVersion = (ReadU32(data) & kFlagFixedVersion) != 0;
    for (int i = 0; i < 4; ++i)
        m_fixedVersion[i] = ReadU16(data + 4 + 2 * i);
    const uint32_t count = ReadU32(data + 12);
    // Bounds the count by the bytes left for the table, e.g. a 40-byte note allows at most (40 -
    // 16) / 8 = 3 translations; comparing by division keeps count * 8 from overflowing.
    if (count > (size - kHeaderSize) / kTranslationSize)
        return false;
    size_t offset = kHeaderSize + count * kTranslationSize;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + kHeaderSize + i * kTranslationSize;
        const uint32_t stringsSize = ReadU32(entry + 4);
        // offset never passes size, so size - offset cannot wrap and each table lies inside the
        // note.
        if (stringsSize > size - offset)
            return false;
        // Each string table is a run of zero-terminated entries.
        if (stringsSize > 0 && data[offset + stringsSize - 1] != 0)
            return false;
        // Translations are kept in note order with their table's offset in the note;
        // GetTranslation's indices follow that order.
        m_translations.push_back(
            Translation{ReadU16(entry), ReadU16(entry + 2), static_cast<uint32_t>(offset), stringsSize});
        offset += stringsSize;
    }
    return true;
}

uint32_t VersionInfo::GetTranslation(uint32_t i) const
{
    if (i >= m_translations.size())
        return 0;
    // Language in the low 16 bits, code page in the high 16, e.g. language 0x0409 with code page
    // 0x04B0 gives 0x04B00409. An out-of-range index gives 0.
    return uint32_t(m_translations[i].language) | uint32_t(m_translations[i].codePage) << 16;
}

bool VersionInfo::SelectTranslation(uint32_t languageAndCodePage)
{
    for (size_t i = 0; i < m_translations.size(); ++i) {
        if (GetTranslation(static_cast<uint32_t>(i)) != languageAndCodePage)
            continue;
        // The selected name is language then code page as eight hex digits, e.g. "040904b0"; the
        // first matching entry wins.
        m_selected = CoreString::Format("%04x%04x", m_translations[i].language, m_translations[i].codePage);
        m_selectedIndex = static_cast<int32_t>(i);
        return true;
    }
    return false;
}

bool VersionInfo::QueryString(const char* key, CoreString& out) const
{
    if (m_block.IsEmpty() || m_selectedIndex < 0 || !key)
        return false;
    // m_selectedIndex is set only by SelectTranslation, so it indexes m_translations.
    const Translation& t = m_translations[static_cast<size_t>(m_selectedIndex)];
    const std::string_view strings(reinterpret_cast<const char*>(m_block.Data()) + t.offset, t.size);
    const std::string_view wanted(key);
    size_t at = 0;
    while (at < strings.size()) {
        // ParseBlock made every non-empty table end in '\0', so the terminator is always found
        // here.
        const size_t end = strings.find('\0', at);
        const std::string_view entry = strings.substr(at, end - at);
        at = end + 1;
        // The key must be followed directly by '=': "FileVersion=1.0" answers "FileVersion" with
        // "1.0" but does not answer "File". The first matching entry wins.
        if (entry.size() > wanted.size() && entry.starts_with(wanted) && entry[wanted.size()] == '=') {
            const std::string_view value = entry.substr(wanted.size() + 1);
            out = CoreString(value);
            return true;
        }
    }
    return false;
}

void VersionInfo::BuildSummary()
{
    CoreString buildVersion;
    CoreString comments;
    // A missing string is shown empty.
    (void)QueryString("CorvaneBuildVersion", buildVersion);
    // A missing string is shown empty.
    (void)QueryString("Comments", comments);
    // E.g. build "123" and comments "abc" give "123 Portal:abc".
    m_buildSummary = CoreString::Format("%s Portal:%s", buildVersion.Data(), comments.Data());
    if (m_hasFixedVersion) {
        // The same packing as ModuleVersionAtLeast compares against; all ones stands for no fixed
        // version.
        m_fileVersion = uint64_t(m_fixedVersion[0]) << 48 | uint64_t(m_fixedVersion[1]) << 32 |
            uint64_t(m_fixedVersion[2]) << 16 | m_fixedVersion[3];
    } else {
        m_fileVersion = ~uint64_t(0);
    }
}

const CoreString& GetCoreBuildSummary()
{
    static std::atomic<uint32_t> s_lock{0};
    // Kept until the process ends: log writers may ask for it at any time.
    static VersionInfo* s_summary = nullptr;
    // The spin lock guards the first creation, so concurrent first callers build only one summary.
    SpinLockGuard guard(s_lock);
    if (!s_summary) {
        // This function lives in the module that linked the core library.
        s_summary = new VersionInfo(GetModuleOfAddress(reinterpret_cast<const void*>(&GetCoreBuildSummary)));
        s_summary->BuildSummary();
    }
    // The reference stays valid because s_summary is never deleted.
    return s_summary->GetBuildSummary();
}

CoreString CoreVersion()
{
    return CoreString::Format(
        "Version Report generated by CoreVersion : %d.%d.%d.%d (0x%08X)", 2, 0, 143, 1, 0x0200008Fu);
}

const char* VerLanguageNameA(uint16_t language) noexcept
{
    // A linear search of the table; an id not in it gives nullptr.
    for (const LanguageName& entry : kLanguageNames) {
        if (entry.language == language)
            return entry.name;
    }
    return nullptr;
}

void AppendVersionStrings(VersionInfo& info, std::span<const char* const> keys, CoreString& out)
{
    // Selects each translation in turn, so info is left with the last one selected; translations
    // after the first are set apart by a blank line.
    for (uint32_t i = 0; i < info.GetTranslationCount(); ++i) {
        if (i > 0)
            out.Append("\n", 1);
        const uint32_t translation = info.GetTranslation(i);
        // The translation comes from the table, so it is found.
        (void)info.SelectTranslation(translation);
        // The language is the low 16 bits of the translation; an unlisted language prints no
        // Language line.
        if (const char* language = VerLanguageNameA(static_cast<uint16_t>(translation)))
            out.AppendFormat("  Language: %s\n", language);
        for (const char* key : keys) {
            CoreString value;
            // Keys missing from this translation are left out.
            if (!info.QueryString(key, value))
                continue;
            out.AppendFormat("  %s : %s\n", key, value.Data());
        }
    }
}

std::span<const char* const> VersionReportSection::Keys() noexcept
{
    return kReportKeys;
}

void VersionReportSection::Generate(
    CoreString& out, const DbgReportContext&, const DbgThreadInfo& threadInfo, uint32_t)
{
    // The report context and time limit are not used; only the thread's module matters.
    Generate(out, threadInfo.module);
}

void VersionReportSection::GetTitle(CoreString& out) const
{
    out = CoreVersion();
}

void VersionReportSection::Generate(CoreString& out, ModuleHandle errorModule)
{
    const ModuleHandle executable = GetExecutableModule();
    VersionInfo program(executable);
    // Without the executable's version note nothing else is printed, not even for the error
    // module.
    if (!program.HasVersionBlock()) {
        out.AppendFormat("  (No version resource available.)\n");
        return;
    }
    AppendVersionStrings(program, Keys(), out);
    // A null error module, or the executable itself, adds nothing more.
    if (!errorModule || errorModule == executable)
        return;
    VersionInfo module(errorModule);
    if (!module.HasVersionBlock())
        return;
    out.AppendFormat("\nVersion information for error module %s:\n", module.GetModuleFileName().Data());
    AppendVersionStrings(module, Keys(), out);
}
