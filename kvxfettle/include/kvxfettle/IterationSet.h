#pragma once
// The patch iterations applied to a dat file: a controller's own set (record
// 0xFFFF0001), an overlay's record of its base (0xFFFF0007) and parts of the
// iteration log.
//
// Numbers: a growable array of i32 with a sorted flag (true when sorted and
// free of duplicates). Stamps: {iteration, word, stamp} sorted by iteration,
// at most 11 after an AddIteration.
//
// Body (little-endian), 'Iter' tag version v (at most 2):
//   u32 count of numbers (a reader refuses more than 500000)
//   items until count numbers are produced:
//     u32 v; as i32 negative: a run of -v numbers s, s + 1, ... starting with
//     the u32 s that follows; otherwise one number, its bit 31 copied from
//     bit 30 (numbers are stored in 31 bits)
//   v >= 2: u32 count of stamps, then per stamp i32 iteration, u64 stamp
//     (the word is not stored; a reader leaves it 0)
// The writer sorts the numbers and removes duplicates first, then writes
// runs of three or more as (-length, first): {5, 6, 7, 9} gives
//   04000000 FDFFFFFF 05000000 09000000.

#include "corelib/CArchive.h"

#include <cstdint>
#include <vector>

namespace kvxfettle {

struct IterationStamp {
    int32_t iteration = 0;
    uint32_t word = 0;
    uint64_t stamp = 0;

    friend bool operator==(const IterationStamp&, const IterationStamp&) = default;
};

class IterationSet : public CSerializable {
public:
    static constexpr uint32_t kMaxNumbers = 500000;
    static constexpr size_t kMaxStamps = 11;
    // A stamp value that adds the number but no stamp entry.
    static constexpr uint64_t kNoStamp = 0xFFFFFFFFFFFFFFFEull;

    IterationSet() = default;
    IterationSet(const IterationSet&) = default;
    IterationSet& operator=(const IterationSet&) = default;

    const std::vector<int32_t>& Numbers() const { return m_numbers; }
    const std::vector<IterationStamp>& Stamps() const { return m_stamps; }
    bool IsSorted() const { return m_sorted; }
    bool IsEmpty() const { return m_numbers.empty(); }

    // Appends a number (the set is then not sorted) and applies the stamp
    // rules: nothing for an iteration below 1, or one not above the first
    // (smallest) stamp's; otherwise, with more than 10 stamps held, the first
    // goes; then, unless the stamp is kNoStamp, {iteration, 0, stamp} is
    // inserted after the last entry with a smaller iteration.
    void AddIteration(int32_t iteration, uint64_t stamp);
    // Replaces the contents.
    void SetNumbers(std::vector<int32_t> numbers);
    void SetStamps(std::vector<IterationStamp> stamps) { m_stamps = std::move(stamps); }
    void Clear();

    // Sorts the numbers and removes duplicates.
    void SortUnique();
    // The highest number: the last when sorted, else the greatest; 0 when empty.
    [[nodiscard]] int32_t Highest() const;

    // Writes or reads the body at the archive's 'Iter' version.
    [[nodiscard]] bool Serialize(CArchive& archive) override;

    // Equal when the counts of numbers and of stamps are equal and every
    // stamp has the same iteration and stamp in the same place; the numbers
    // themselves are not compared.
    bool SameStamps(const IterationSet& other) const;

    // True when AddIteration (iteration, stamp) would change nothing a
    // reader of the record sees: the number is held and the stamp is
    // kNoStamp, already held for it, or one the stamp rules leave out.
    [[nodiscard]] bool Holds(int32_t iteration, uint64_t stamp) const;
    // True when both sets give the same record: the same numbers (order and
    // duplicates aside) and the same stamps (iteration and stamp; the word
    // is not stored).
    [[nodiscard]] bool SameRecord(const IterationSet& other) const;

private:
    [[nodiscard]] bool Write(CArchive& archive);
    [[nodiscard]] bool Read(CArchive& archive);

    std::vector<int32_t> m_numbers;
    bool m_sorted = true;
    std::vector<IterationStamp> m_stamps;
};

} // namespace kvxfettle
