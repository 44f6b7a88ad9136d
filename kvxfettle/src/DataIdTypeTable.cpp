/*
 * Maps a 32-bit data id to a type number using a compile-time table of ascending, non-overlapping
 * inclusive id ranges, which static_asserts check for count and order. A DataIdTypeTable is
 * published once, process-wide, through InstallDataIdTypeTable, which then fills its records from
 * the ranges. TypeOfDataId reads the installed table and returns 0 when none is installed or when
 * no range holds the id. Lookups search kRanges directly, so they do not depend on the records
 * Build made.
 */
#include "kvxfettle/DataIdTypeTable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>

namespace kvxfettle {

namespace {

// One inclusive span of ids, first through last, and the type every id in it maps to.
struct Range {
    uint32_t first;
    uint32_t last;
    uint32_t type;
};

// Ascending and disjoint, so a binary search over the first ids finds the
// only candidate.
constexpr Range kRanges[] = {
    {0x01000000, 0x01FFFFFF, 82},
    {0x02000000, 0x02FFFFFF, 60},
    {0x04000000, 0x04FFFFFF, 11},
    {0x05000000, 0x05FFFFFF, 15},
    {0x06000000, 0x06FFFFFF, 56},
    {0x07000000, 0x07FFFFFF, 42},
    {0x08000000, 0x08FFFFFF, 13},
    {0x0A000000, 0x0AFFFFFF, 64},
    {0x0C000000, 0x0CFFFFFF, 21},
    {0x0D000000, 0x0DFFFFFF, 8},
    {0x0E000002, 0x0E000002, 29},
    {0x0E000003, 0x0E000003, 75},
    {0x0E000004, 0x0E000004, 25},
    {0x0E000006, 0x0E00FFFF, 68},
    {0x0E010000, 0x0E01FFFF, 1},
    {0x0E100001, 0x0E100001, 24},
    {0x0E100003, 0x0E100003, 61},
    {0x0E100009, 0x0E100009, 88},
    {0x0E100010, 0x0E100030, 6},
    {0x0E200000, 0x0E20001F, 20},
    {0x0E400000, 0x0E4FFFFF, 45},
    {0x0EBADA55, 0x0EBADA55, 34},
    {0x0F000000, 0x0FFFFFFF, 79},
    {0x11000000, 0x11FFFFFF, 74},
    {0x12000000, 0x12FFFFFF, 28},
    {0x14000000, 0x14FFFFFF, 19},
    {0x15000000, 0x15FFFFFF, 63},
    {0x16000000, 0x16FFFFFF, 23},
    {0x17000000, 0x17FFFFFF, 22},
    {0x18000000, 0x18FFFFFF, 33},
    {0x19000000, 0x19FFFFFF, 53},
    {0x1A000000, 0x1AFFFFFF, 58},
    {0x1D000000, 0x1DFFFFFF, 44},
    {0x1F000000, 0x1FFFFFFF, 43},
    {0x20000000, 0x20FFFFFF, 78},
    {0x21000000, 0x21FFFFFF, 67},
    {0x22000000, 0x22FFFFFF, 40},
    {0x23000000, 0x23FFFFFF, 77},
    {0x24000000, 0x24FFFFFF, 49},
    {0x25000000, 0x26FFFFFF, 32},
    {0x27000000, 0x27FFFFFF, 48},
    {0x28000000, 0x28FFFFFF, 73},
    {0x2A000000, 0x2AFFFFFF, 18},
    {0x2B000000, 0x2BFFFFFF, 81},
    {0x2D000000, 0x2D0FFFFF, 98},
    {0x30000000, 0x30FFFFFF, 31},
    {0x31000000, 0x31FFFFFF, 54},
    {0x32000000, 0x32FFFFFF, 59},
    {0x33000000, 0x33FFFFFF, 38},
    {0x34000000, 0x34FFFFFF, 37},
    {0x35000000, 0x35FFFFFF, 2},
    {0x39000000, 0x39FFFFFF, 30},
    {0x40000000, 0x40FFFFFF, 10},
    {0x41000000, 0x41FFFFFF, 5},
    {0x42000000, 0x42000FFF, 76},
    {0x43001000, 0x43FFFFFF, 80},
    {0x44000000, 0x44FFFFFF, 86},
    {0x46000000, 0x46FFFFFF, 26},
    {0x47000000, 0x47FFFFFF, 57},
    {0x51000000, 0x51FFFFFF, 36},
    {0x53000000, 0x53FFFFFF, 71},
    {0x56000000, 0x56FFFFFF, 62},
    {0x58000000, 0x58000001, 70},
    {0x66000000, 0x66FFFFFF, 14},
    {0x70000000, 0x77FFFFFF, 69},
    {0x78000000, 0x7FFFFFFF, 50},
    {0x80000000, 0x800FFFFF, 17},
    {0x80100000, 0x801FFFFF, 47},
    {0x80200000, 0x802FFFFF, 46},
    {0x80400000, 0x804FFFFF, 41},
    {0x80500000, 0x805FFFFF, 65},
    {0x80600000, 0x806FFFFF, 99},
    {0x90000000, 0x9FFFFFFF, 100},
};
// Adding or removing a range without updating this count stops the build.
static_assert(std::size(kRanges) == 73);

// Holds when each range has first <= last and starts after the previous range ends. The lookup's
// single-candidate search needs this, so a range out of order or overlapping fails the
// static_assert below.
constexpr bool SortedAndDisjoint()
{
    for (size_t i = 0; i < std::size(kRanges); ++i) {
        if (kRanges[i].first > kRanges[i].last)
            return false;
        if (i > 0 && kRanges[i - 1].last >= kRanges[i].first)
            return false;
    }
    return true;
}
static_assert(SortedAndDisjoint());

// Types that have a record but no ids; Build gives them first and last of 0.
constexpr uint32_t kTypesWithoutRange[] = {7, 89};

// Holds the caller's table, which must outlive every lookup. It is null until the first successful
// install, and nothing shown resets it.
std::atomic<DataIdTypeTable*> g_installed{nullptr};

} // namespace

DataIdTypeTable::~DataIdTypeTable() = default;

// Adds one record per range in table order, then the two types without a range: 73 + 2 = 75
// records. It succeeds only when that total equals kRecordCount.
bool DataIdTypeTable::Build()
{
    m_records.clear();
    m_records.reserve(kRecordCount);
    for (const Range& range : kRanges)
        m_records.push_back({range.type, range.first, range.last});
    for (const uint32_t type : kTypesWithoutRange)
        m_records.push_back({type, 0, 0});
    return m_records.size() == kRecordCount;
}

uint32_t DataIdTypeTable::QueryOne(uint32_t) const
{
    return 0;
}

// Example: 0x0E100020 has 0x0E200000 as the first range start above it. The previous range,
// 0x0E100010 to 0x0E100030, holds it, so the type is 6.
uint32_t DataIdTypeTable::GetTypeForId(uint32_t dataId) const
{
    // The last range starting at or below the id is the only one that can hold it.
    const auto next = std::upper_bound(std::begin(kRanges), std::end(kRanges), dataId,
        [](uint32_t id, const Range& range) { return id < range.first; });
    // Ids below 0x01000000 come before every range and map to 0.
    if (next == std::begin(kRanges))
        return 0;
    const Range& range = *std::prev(next);
    // Ids in gaps map to 0. For example, 0x0E000005 falls after the single-id range 0x0E000004 and
    // before 0x0E000006.
    return dataId <= range.last ? range.type : 0;
}

bool DataIdTypeTable::QueryPairA(uint32_t, uint32_t) const
{
    return false;
}

bool DataIdTypeTable::QueryPairB(uint32_t, uint32_t) const
{
    return false;
}

// Returns false for null, or when any table is already installed. The table is published before
// Build runs, so a false from Build still leaves it installed.
[[nodiscard]] bool InstallDataIdTypeTable(DataIdTypeTable* table)
{
    if (!table)
        return false;
    DataIdTypeTable* expected = nullptr;
    // The managers install during their initialisation, before their workers
    // run; the exchange only keeps two first installations from both winning.
    if (!g_installed.compare_exchange_strong(expected, table))
        return false;
    return table->Build();
}

uint32_t TypeOfDataId(uint32_t dataId)
{
    const DataIdTypeTable* table = g_installed.load();
    // 0 when no table is installed yet.
    return table ? table->GetTypeForId(dataId) : 0;
}

} // namespace kvxfettle
