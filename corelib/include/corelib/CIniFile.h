#pragma once
// Settings from an INI file (ProfileReader.h has the file rules). A reader
// has a section and an optional subsection: a value under the combined
// section "<section>_<subsection>" overrides the one under the section, so a
// base section can be specialised per environment without repeating every
// key. In string values every %NAME% is replaced by the environment variable
// NAME.
//
// Where the file lies is resolved at every read (ResolvePath): a name with a
// folder is used as given; otherwise the file named by the environment
// variable COREONLINEINI (UTF-8) when it exists, then the name in the
// current folder, then beside the executable. When none exists every read
// gives its default. The file and the environment are local configuration;
// a place that holds a file which would not be read (ProfileReader.h: in a
// folder others may write, one that is not our own) is passed over, and
// stderr says so once.
//
// Nothing fails outward: a missing file, section or key gives the caller's
// default. Not thread-safe; the reads themselves keep no state.

#include "corelib/CDynArray.h"
#include "corelib/CoreString.h"

#include <cstdint>

class CIniFile {
public:
    static constexpr const char16_t* kDefaultFileName = u"coreonline.ini";
    // The variable that can point every reader of a bare file name elsewhere.
    static constexpr const char* kRedirectVariable = "COREONLINEINI";
    // Characters a string value keeps (longer ones are cut).
    static constexpr uint32_t kMaxValueLength = 4095;

    // File "coreonline.ini", no section.
    CIniFile();
    CIniFile(const CoreWString& section, const CoreWString& subsection);

    void Set(const CoreWString& section, const CoreWString& subsection, const CoreWString& fileName);
    void SetSection(const CoreWString& section);
    const CoreWString& GetSection() const noexcept { return m_section; }

    // The file a read would use now (see above); the bare name when none of
    // the places holds it.
    void ResolvePath(CoreWString& path) const;

    // The value as an integer: the section's, overridden by the combined
    // section's; the default when neither has the key.
    uint32_t GetInt(const CoreWString& key, int32_t def) const;
    // The same with a given section in place of the reader's own (the
    // override is then "<section>_<subsection>").
    uint32_t GetSectionInt(const CoreWString& section, const CoreWString& key, int32_t def) const;
    // The string value (section, then combined section), with environment
    // variables expanded; the default (expanded too) when neither has it.
    void GetString(CoreWString& value, const CoreWString& key, const CoreWString& def) const;
    // ParseIniBool of the string value; the default when the key is missing.
    bool GetBool(const CoreWString& key, bool def) const;
    // The file's section names in file order. False when the file cannot be
    // read (or memory runs out).
    [[nodiscard]] bool GetSectionNames(CDynArray<CoreWString>& names) const;

private:
    void UpdateCombined();
    CoreWString CombinedSection(const CoreWString& section) const;

    CoreWString m_fileName;
    CoreWString m_section;
    CoreWString m_subsection;
    CoreWString m_combined;
};

// True for "yes", "true", "y", "t", "1", "on"; false for "no", "false", "n",
// "f", "0", "off" (letter case ignored); the default for anything else.
// Nothing is trimmed, so " yes" gives the default.
bool ParseIniBool(const CoreWString& text, bool def);

// Replaces every %NAME% by the value of the environment variable NAME (empty
// when it is not set, so "%%" disappears); a lone '%' stays. Inserted values
// are not expanded again.
CoreWString ExpandEnvironmentVars(const CoreWString& text);
