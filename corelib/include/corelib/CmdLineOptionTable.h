#pragma once
// The options of one parse (or one usage print): the records in registration
// order, a map from long name to record that ignores letter case, and a map
// from short character to record. Built afresh by CmdLineParser each time.
//
// Both maps are chained hash tables that start with 11 buckets and are
// rebuilt with the next prime of the core prime table when they would hold
// more than twice as many entries as buckets. A name is hashed as the ELF
// hash of its lower-cased UTF-16 characters (ASCII letters fold) and compared
// the same way.

#include "corelib/CHashTable.h"
#include "corelib/CmdLineOption.h"
#include "corelib/CoreString.h"

#include <cstdint>
#include <vector>

class CmdLineOptionTable {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    CmdLineOptionTable() = default;
    CmdLineOptionTable(const CmdLineOptionTable&) = delete;
    CmdLineOptionTable& operator=(const CmdLineOptionTable&) = delete;

    // Builds a record and adds it. False when its short character or its long
    // name (any letter case) is already taken, or memory runs out.
    [[nodiscard]] bool AddOption(uint32_t type, char shortChar, const char* longName, const char* helpText,
        void* target, uint32_t switchValue = 0, uint32_t reserved = 0);
    // Adds the record: a non-zero short character goes into the short map;
    // the long name goes into the name map unless it is empty and the option
    // has a short character (so the positional option, with neither, is found
    // under the empty name).
    [[nodiscard]] bool Add(const CmdLineOption& option);
    // AddOption for a program's own, fixed options (RegisterOptions): a
    // refusal there is a fault of the program, not of its user, so the table
    // keeps the first refused long name (or short character) and the parser
    // refuses to parse with it instead of running without the option.
    void Register(uint32_t type, char shortChar, const char* longName, const char* helpText, void* target,
        uint32_t switchValue = 0, uint32_t reserved = 0);
    // Whether a Register call was refused, and the first refused option's name.
    bool HasRefusal() const noexcept { return m_refused; }
    const CoreString& RefusedName() const noexcept { return m_refusedName; }

    uint32_t Count() const noexcept { return static_cast<uint32_t>(m_options.size()); }
    const CmdLineOption& At(uint32_t index) const { return m_options[index]; }

    // Index of the option with this long name (letter case ignored); kNone.
    uint32_t FindName(const CoreWString& name) const;
    // Index of the option with this short character (a UTF-16 unit; a
    // registered byte counts as a signed byte widened to 16 bits); kNone.
    uint32_t FindShort(char16_t shortChar) const;

    uint32_t NameBucketCount() const noexcept { return m_names.BucketCount(); }

private:
    struct NameNode {
        uint32_t key; // hashWideString of the lower-cased name
        NameNode* hashNext = nullptr;
        CoreWString name;
        uint32_t index;
    };
    struct ShortNode {
        uint32_t key; // the character
        ShortNode* hashNext = nullptr;
        uint32_t index;
    };

    static uint32_t NameHash(const CoreWString& name);

    std::vector<CmdLineOption> m_options;
    bool m_refused = false;
    CoreString m_refusedName;
    CHashTable<NameNode> m_names;
    CHashTable<ShortNode> m_shorts;
};
