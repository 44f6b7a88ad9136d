#pragma once
// ArchiveVersionHeader: the header word and version table of a versioned
// archive (the buffer archive's format, used by the patch server's envelopes
// and by patchcache.bin).
//
// Layout:
//   - The data starts with a u32 header word. While writing it holds the
//     placeholder 'Mgic' (0x4D676963); Finish replaces it.
//   - A table of only ('Core', v): the word is v (bits 0-29), nothing appended.
//   - Two or more pairs: the word is 0x80000000 | the offset of the table,
//     which Finish appends after the last field as CVersionTable::Serialize
//     writes it (u32 count, then the pairs from the last added to the first).
//   - Anything else (no pair, or one pair that is not 'Core') cannot be
//     written: E_FAIL, and the placeholder stays.
// Reading:
//   - 'Mgic' (an unfinished writer) or a word with bit 30 set means 'Core' 2;
//     this test comes first, so bit 30 wins over bit 31.
//   - Bit 31: bits 0-29 are the table's offset, which must lie at or after
//     the end of the header word and not past the end of the data. The table
//     is read there and reading goes on after the header word; Finish then
//     requires the body to end exactly where the table starts.
//   - Otherwise the word is the 'Core' version (bits 0-29).
// Anything that does not fit records E_FAIL.

#include "corelib/CArchive.h"

#include <cstdint>

class ArchiveVersionHeader final : public CSerializable {
public:
    static constexpr uint32_t kPlaceholder = 0x4D676963; // 'Mgic'
    static constexpr uint32_t kTableBit = 0x80000000;
    static constexpr uint32_t kCoreTwoBit = 0x40000000;
    static constexpr uint32_t kValueMask = 0x3FFFFFFF;

    // declared: the versions the archive declares before it starts (it
    // must outlive the header).
    explicit ArchiveVersionHeader(const CVersionTable& declared) noexcept : m_declared(declared) { }

    // Pushes a copy of the declared table as the archive's current version
    // entry, then writes the placeholder or reads the header word (and the
    // table) at the position. True when there is no error and the header
    // word was handled.
    [[nodiscard]] bool Serialize(CArchive& archive) override;

    // Completes the header: writing patches the header word (appending the
    // table when needed); reading checks that the body ends where the table
    // starts and steps over the table. False when in error.
    [[nodiscard]] bool Finish(CArchive& archive);

    // Forgets the header of an earlier run.
    void Forget() noexcept
    {
        m_hasHeader = false;
        m_hasTable = false;
        m_entryId = 0;
    }

    bool HasHeader() const noexcept { return m_hasHeader; }
    uint32_t HeaderPosition() const noexcept { return m_headerPosition; }
    uint32_t EntryId() const noexcept { return m_entryId; }

private:
    [[nodiscard]] bool FinishWriting(CArchive& archive);
    [[nodiscard]] bool FinishReading(CArchive& archive);

    const CVersionTable& m_declared;
    bool m_hasHeader = false;
    uint32_t m_headerPosition = 0;
    uint32_t m_entryId = 0;
    bool m_hasTable = false; // reading: the data carried a table
    uint32_t m_tableOffset = 0;
};
