/*
 * Holds the registered command-line options in m_options in registration order, with two hash
 * indexes that give an option's position. m_shorts is keyed by the short character and m_names by
 * a case-folded hash of the long name. Add refuses an option whose short character or name is
 * already present. Register wraps Add and keeps the name of the first refused option so the parser
 * can report it.
 */
#include "corelib/CmdLineOptionTable.h"

#include "corelib/CodePage.h"

#include <new>

namespace {

// Returns null when CoreAlloc fails; otherwise the node is built in place.
template <typename Node> Node* NewNode()
{
    void* memory = CoreAlloc(sizeof(Node));
    return memory ? new (memory) Node() : nullptr;
}

} // namespace

// Works on a copy with ASCII letters folded to lower case, so "Out" and "OUT" get the same key
// while other characters hash unchanged.
uint32_t CmdLineOptionTable::NameHash(const CoreWString& name)
{
    CoreWString lower(name.View());
    if (char16_t* chars = lower.GetBuffer()) {
        for (uint32_t i = 0; i < lower.Length(); ++i) {
            if (chars[i] >= u'A' && chars[i] <= u'Z')
                chars[i] = static_cast<char16_t>(chars[i] + (u'a' - u'A'));
        }
    }
    return hashWideString(lower.Data());
}

bool CmdLineOptionTable::AddOption(uint32_t type, char shortChar, const char* longName, const char* helpText,
    void* target, uint32_t switchValue, uint32_t reserved)
{
    CmdLineOption option;
    option.type = type;
    option.shortChar = static_cast<unsigned char>(shortChar);
    option.longName = longName;
    option.helpText = helpText;
    option.target = target;
    option.switchValue = switchValue;
    option.reserved = reserved;
    return Add(option);
}

void CmdLineOptionTable::Register(uint32_t type, char shortChar, const char* longName, const char* helpText,
    void* target, uint32_t switchValue, uint32_t reserved)
{
    // Only the first refusal is recorded, so later failures leave m_refusedName as it is.
    if (AddOption(type, shortChar, longName, helpText, target, switchValue, reserved) || m_refused)
        return;
    m_refused = true;
    if (longName && *longName)
        m_refusedName = CoreString(longName);
    else if (shortChar != 0)
        m_refusedName = CoreString(std::string_view(&shortChar, 1));
    else
        m_refusedName = CoreString("<positional>");
}

bool CmdLineOptionTable::Add(const CmdLineOption& option)
{
    const CoreWString name = narrowToWideString(option.longName);
    // The short character is a signed byte widened to 16 bits.
    const char16_t shortChar =
        static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(option.shortChar)));
    // Duplicates are checked before anything is allocated, so a refused option leaves the table
    // unchanged.
    if (shortChar != 0 && FindShort(shortChar) != kNone)
        return false;
    // An option stays out of the name index only when it has a short character and no long name.
    // One with neither is entered under the empty name, which the parser looks up as its
    // positional option.
    const bool entersName = !(name.IsEmpty() && shortChar != 0);
    if (entersName && FindName(name) != kNone)
        return false;

    ShortNode* shortNode = nullptr;
    NameNode* nameNode = nullptr;
    // The index is the position the option will take once it is appended to m_options.
    const uint32_t index = Count();
    if (shortChar != 0) {
        shortNode = NewNode<ShortNode>();
        if (!shortNode)
            return false;
        shortNode->key = shortChar;
        shortNode->index = index;
    }
    if (entersName) {
        nameNode = NewNode<NameNode>();
        // If the name node cannot be made, the short node already made is freed, so nothing is
        // added.
        if (!nameNode) {
            if (shortNode)
                CHashNodeFree()(shortNode);
            return false;
        }
        nameNode->key = NameHash(name);
        nameNode->name = name;
        nameNode->index = index;
    }
    m_options.push_back(option);
    if (shortNode && !m_shorts.InsertGrow(shortNode))
        CHashNodeFree()(shortNode);
    if (nameNode && !m_names.InsertGrow(nameNode))
        CHashNodeFree()(nameNode);
    return true;
}

uint32_t CmdLineOptionTable::FindName(const CoreWString& name) const
{
    const uint32_t key = NameHash(name);
    // Nodes with one key share a bucket; Find gives the newest of them.
    for (const NameNode* node = m_names.Find(key); node; node = node->hashNext) {
        // The key is compared as well, because the chain can pass through nodes of other keys in
        // the same bucket.
        if (node->key == key && node->name.Compare(name, 0) == 0)
            return node->index;
    }
    return kNone;
}

uint32_t CmdLineOptionTable::FindShort(char16_t shortChar) const
{
    const ShortNode* node = m_shorts.Find(shortChar);
    return node ? node->index : kNone;
}
