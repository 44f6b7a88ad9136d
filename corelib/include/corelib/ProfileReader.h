#pragma once
// The INI-file ("profile") reader behind CIniFile. One object holds one file,
// read and decoded at Load; lookups then work on that copy.
//
// The rules it implements (CIniFile's users and the tests rely on them):
//  - a line "[name]" starts a section; the name is what lies between '[' and
//    the first ']' (or the line's end), blanks trimmed; lines before the
//    first section belong to none;
//  - a line "key = value" holds a value: the key is the text before the first
//    '=', the value the text after it; a line without '=' holds nothing;
//  - section and key names are compared without regard to letter case
//    (ASCII letters fold);
//  - blanks (spaces and tabs) around names and values are trimmed;
//  - a value enclosed in matching single or double quotes loses them;
//  - ';' starts a comment only as a line's first non-blank character; later
//    on a line it is part of the value;
//  - the first section of a name and, in it, the first line of a key win;
//  - values are cut at 4095 characters;
//  - the file is UTF-8 (with or without a byte-order mark) or UTF-16LE with
//    its byte-order mark; bytes that are not valid UTF-8 read as U+FFFD;
//    lines end at "\r\n", "\n" or "\r";
//  - an integer value is an optional sign and the decimal digits up to the
//    first non-digit, taken modulo 2^32; a value without digits is 0;
//  - a file that cannot be read, a missing section or a missing key gives
//    the caller's default;
//  - only a regular file is read and nothing is waited on; in a folder others
//    may write (a current folder in /tmp), only a file of our own with one
//    name that no one else may write, never through a link
//    (platform::OpenDecidingFile): another user's file there is not ours to
//    take settings from.
//
// Not thread-safe; each reader object belongs to one caller.

#include "corelib/CDynArray.h"
#include "corelib/CoreString.h"

#include <cstdint>
#include <string>
#include <vector>

class ProfileReader {
public:
    static constexpr uint32_t kMaxValueLength = 4095;

    // Reads the file ('\' and '/' both separate folders in the path). False
    // when it cannot be read; the reader is then empty and every lookup gives
    // the default.
    [[nodiscard]] bool Load(const CoreWString& path);
    bool IsLoaded() const noexcept { return m_loaded; }

    // The value of the key in the section; false when either is missing.
    [[nodiscard]] bool Find(const CoreWString& section, const CoreWString& key, CoreWString& value) const;
    // The value, or the default when the key is missing; cut at 4095
    // characters either way.
    CoreWString GetString(const CoreWString& section, const CoreWString& key, const CoreWString& def) const;
    // The value as an integer (see the rules), or the default as u32.
    uint32_t GetInt(const CoreWString& section, const CoreWString& key, int32_t def) const;
    // Appends the section names in file order, as written (a name that occurs
    // twice is listed twice). False when memory runs out.
    [[nodiscard]] bool GetSectionNames(CDynArray<CoreWString>& names) const;

    // The integer rule on its own.
    static uint32_t ParseInt(const CoreWString& text) noexcept;

private:
    struct Entry {
        std::u16string key;
        std::u16string value;
    };
    struct Section {
        std::u16string name;
        std::vector<Entry> entries;
    };
    void Parse(const std::u16string& text);

    std::vector<Section> m_sections;
    bool m_loaded = false;
};
