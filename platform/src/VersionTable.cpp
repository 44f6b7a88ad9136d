/*
 * Picks the translation of a version table to read strings from, preferring US English in the
 * Unicode code page and otherwise the first one listed, and names a translation's string block.
 * QueryVersionString goes through the same choice, so a key is looked up only among the chosen
 * translation's strings.
 */
#include "platform/VersionTable.h"

#include <cstdio>

namespace platform {

const VersionTranslation* SelectVersionTranslation(const VersionTable& table)
{
    for (const VersionTranslation& translation : table.translations) {
        if (translation.language == kVersionLanguageUsEnglish &&
            translation.codePage == kVersionCodePageUnicode)
            return &translation;
    }
    // With no translations there is nothing to choose, and QueryVersionString turns the null into
    // false.
    return table.translations.empty() ? nullptr : &table.translations.front();
}

std::string VersionBlockName(const VersionTranslation& translation)
{
    // Eight hex digits plus the terminator; for example, language 0x1 and code page 0x2a give
    // "0001002a".
    char name[9];
    std::snprintf(name, sizeof name, "%04x%04x", static_cast<unsigned>(translation.language),
        static_cast<unsigned>(translation.codePage));
    return name;
}

bool QueryVersionString(const VersionTable& table, std::string_view key, std::string& value)
{
    const VersionTranslation* translation = SelectVersionTranslation(table);
    if (translation == nullptr)
        return false;
    // The first entry whose name matches wins; on false, value is left as it was.
    for (const auto& [name, text] : translation->strings) {
        if (name == key) {
            value = text;
            return true;
        }
    }
    return false;
}

} // namespace platform
