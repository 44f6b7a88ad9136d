#pragma once
// CVersionTable: the (tag, version) pairs an archive declares or carries. A
// tag is 'Core' (0x436F7265, the archive format's own version) or the
// hashString of a record name. Room for 8 pairs inside the object.
//
// On the wire (Serialize): u32 count, then the pairs from the last added to
// the first, each as u32 tag, u32 version.

#include "corelib/CDynArray.h"

#include <cstdint>

class CArchive;

struct CVersionPair {
    uint32_t tag = 0;
    uint32_t version = 0;

    friend bool operator==(const CVersionPair&, const CVersionPair&) noexcept = default;
};

class CVersionTable {
public:
    static constexpr uint32_t kTagCore = 0x436F7265; // 'Core'

    uint32_t Count() const noexcept { return m_pairs.Count(); }
    const CVersionPair& At(uint32_t i) const noexcept { return m_pairs[i]; }
    // Index of the tag's pair, or -1.
    [[nodiscard]] int32_t IndexOf(uint32_t tag) const noexcept;
    // The tag's version; 0 when absent.
    uint32_t GetVersion(uint32_t tag) const noexcept;
    // Present: true only when the stored version equals version (it is never
    // changed). Absent: appends the pair (false when memory runs out).
    [[nodiscard]] bool SetVersion(uint32_t tag, uint32_t version);
    // Appends a pair without looking for its tag.
    [[nodiscard]] bool Add(uint32_t tag, uint32_t version);
    void Clear() { m_pairs.Clear(); }

    // Writes or reads the table at the archive's position. A read count that
    // needs more bytes than remain records E_FAIL before anything is
    // allocated; otherwise the table gets exactly count pairs, filled in the
    // writer's order.
    [[nodiscard]] bool Serialize(CArchive& archive);

private:
    CDynArray<CVersionPair, 8> m_pairs;
};
