/*
 * Keeps a list of iteration numbers with a flag for whether they are sorted, plus a bounded list
 * of (iteration, stamp) pairs in ascending iteration order. AddIteration appends numbers and
 * admits stamps only for iterations newer than the oldest stamp held. The comparison helpers sort
 * copies, so the caller's sets stay unchanged. Serialize refuses a newer format and writes the
 * numbers sorted and deduplicated, packing consecutive runs, with stamps only from version 2 on.
 */
#include "kvxfettle/IterationSet.h"

#include "kvxfettle/ReservedRecords.h"

#include "corelib/ArchiveFields.h"

#include <algorithm>

namespace kvxfettle {

namespace {

// A run takes two words, so runs shorter than three are cheaper written as single words.
constexpr uint32_t kRunMinimum = 3;
constexpr uint32_t kStampBytes = 12; // i32 iteration + u64 stamp

bool IsSortedUnique(const std::vector<int32_t>& numbers)
{
    return std::adjacent_find(numbers.begin(), numbers.end(), [](int32_t a, int32_t b) { return a >= b; }) ==
        numbers.end();
}

} // namespace

void IterationSet::AddIteration(int32_t iteration, uint64_t stamp)
{
    m_numbers.push_back(iteration);
    m_sorted = false;
    if (iteration < 1 || (!m_stamps.empty() && iteration <= m_stamps.front().iteration))
        return;
    // At capacity the oldest stamp, held at the front, is dropped to make room.
    if (m_stamps.size() > kMaxStamps - 1)
        m_stamps.erase(m_stamps.begin());
    if (stamp == kNoStamp)
        return;
    // partition_point keeps the stamps in ascending iteration order; a repeated iteration is
    // placed before its existing entry.
    const auto at = std::partition_point(
        m_stamps.begin(), m_stamps.end(), [&](const IterationStamp& s) { return s.iteration < iteration; });
    m_stamps.insert(at, IterationStamp{iteration, 0, stamp});
}

void IterationSet::SetNumbers(std::vector<int32_t> numbers)
{
    m_numbers = std::move(numbers);
    m_sorted = IsSortedUnique(m_numbers);
}

void IterationSet::Clear()
{
    m_numbers.clear();
    m_stamps.clear();
    m_sorted = true;
}

void IterationSet::SortUnique()
{
    if (!m_sorted) {
        std::sort(m_numbers.begin(), m_numbers.end());
        m_numbers.erase(std::unique(m_numbers.begin(), m_numbers.end()), m_numbers.end());
    }
    m_sorted = true;
}

// Returns 0 for an empty set; the last element is the highest only while the sorted flag holds.
int32_t IterationSet::Highest() const
{
    if (m_numbers.empty())
        return 0;
    if (m_sorted)
        return m_numbers.back();
    return *std::max_element(m_numbers.begin(), m_numbers.end());
}

bool IterationSet::SameStamps(const IterationSet& other) const
{
    // Only the counts of numbers are compared, not their values; stamps are compared pairwise in
    // order, ignoring their words.
    if (m_numbers.size() != other.m_numbers.size() || m_stamps.size() != other.m_stamps.size())
        return false;
    for (size_t i = 0; i < m_stamps.size(); ++i) {
        if (m_stamps[i].iteration != other.m_stamps[i].iteration ||
            m_stamps[i].stamp != other.m_stamps[i].stamp)
            return false;
    }
    return true;
}

bool IterationSet::Holds(int32_t iteration, uint64_t stamp) const
{
    if (std::find(m_numbers.begin(), m_numbers.end(), iteration) == m_numbers.end())
        return false;
    // AddIteration keeps no stamp for these; with a stamp held already, a
    // second entry of it would change the record (and might push the
    // oldest stamp out).
    if (stamp == kNoStamp || iteration < 1 || (!m_stamps.empty() && iteration <= m_stamps.front().iteration))
        return true;
    return std::any_of(m_stamps.begin(), m_stamps.end(),
        [&](const IterationStamp& s) { return s.iteration == iteration && s.stamp == stamp; });
}

bool IterationSet::SameRecord(const IterationSet& other) const
{
    // Copies are sorted so that both sets compare in canonical order without changing either one.
    IterationSet a = *this;
    IterationSet b = other;
    a.SortUnique();
    b.SortUnique();
    return a.m_numbers == b.m_numbers &&
        std::equal(a.m_stamps.begin(), a.m_stamps.end(), b.m_stamps.begin(), b.m_stamps.end(),
            [](const IterationStamp& x, const IterationStamp& y) {
                return x.iteration == y.iteration && x.stamp == y.stamp;
            });
}

bool IterationSet::Serialize(CArchive& archive)
{
    // A format version above kIterVersion is refused for reading and writing alike.
    if (archive.GetVersion(kTagIter) > kIterVersion) {
        archive.SetError(E_FAIL);
        return false;
    }
    return archive.IsWriting() ? Write(archive) : Read(archive);
}

bool IterationSet::Write(CArchive& archive)
{
    SortUnique();
    uint32_t count = static_cast<uint32_t>(m_numbers.size());
    ArchiveU32(count, archive);
    for (size_t i = 0; i < m_numbers.size();) {
        size_t run = 1;
        while (
            i + run < m_numbers.size() && int64_t{m_numbers[i + run]} == int64_t{m_numbers[i]} + int64_t(run))
            ++run;
        if (run >= kRunMinimum) {
            // A run is written as its negated length, then its first number: 4, 5, 6, 7 becomes
            // 0xFFFFFFFC and then 4.
            uint32_t length = 0u - static_cast<uint32_t>(run);
            uint32_t first = static_cast<uint32_t>(m_numbers[i]);
            ArchiveU32(length, archive);
            ArchiveU32(first, archive);
            i += run;
        } else {
            // Single numbers drop bit 31 so they never look like a run length. The reader restores
            // it from bit 30, so -5 (0xFFFFFFFB) goes out as 0x7FFFFFFB and comes back as -5.
            uint32_t value = static_cast<uint32_t>(m_numbers[i]) & 0x7FFFFFFFu;
            ArchiveU32(value, archive);
            ++i;
        }
    }
    if (archive.GetVersion(kTagIter) >= 2) {
        uint32_t stamps = static_cast<uint32_t>(m_stamps.size());
        ArchiveU32(stamps, archive);
        for (IterationStamp& s : m_stamps) {
            ArchiveU32(s.iteration, archive);
            ArchiveU64(s.stamp, archive);
        }
    }
    return !archive.HasError();
}

bool IterationSet::Read(CArchive& archive)
{
    Clear();
    uint32_t count = 0;
    ArchiveU32(count, archive);
    if (archive.HasError())
        return false;
    // The count is of numbers, not words, and is capped at kMaxNumbers before reserving.
    if (count > kMaxNumbers) {
        archive.SetError(E_FAIL);
        return false;
    }
    m_numbers.reserve(count);
    while (m_numbers.size() < count) {
        uint32_t v = 0;
        ArchiveU32(v, archive);
        if (archive.HasError())
            return false;
        if (static_cast<int32_t>(v) < 0) {
            const uint32_t length = 0u - v;
            uint32_t first = 0;
            ArchiveU32(first, archive);
            if (archive.HasError())
                return false;
            // A run may not extend past the announced count.
            if (length > count - m_numbers.size()) {
                archive.SetError(E_FAIL);
                return false;
            }
            for (uint32_t k = 0; k < length; ++k)
                m_numbers.push_back(static_cast<int32_t>(first + k));
        } else {
            m_numbers.push_back(static_cast<int32_t>(v | ((v & 0x40000000u) << 1)));
        }
    }
    // The flag is recomputed because the input need not be ordered.
    m_sorted = IsSortedUnique(m_numbers);
    if (archive.GetVersion(kTagIter) >= 2) {
        uint32_t stamps = 0;
        ArchiveU32(stamps, archive);
        if (archive.HasError())
            return false;
        // Checked against what remains before anything is allocated.
        if (uint64_t{stamps} * kStampBytes > archive.Remaining()) {
            archive.SetError(E_FAIL);
            return false;
        }
        m_stamps.resize(stamps);
        for (IterationStamp& s : m_stamps) {
            ArchiveU32(s.iteration, archive);
            ArchiveU64(s.stamp, archive);
        }
    }
    return !archive.HasError();
}

} // namespace kvxfettle
