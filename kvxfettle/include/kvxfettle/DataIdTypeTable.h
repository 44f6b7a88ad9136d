#pragma once
// The data-id type table: the upper bits of a record's 32-bit data id say
// what kind of game data it holds; the table maps an id to that kind's type
// number (0 when the id lies in no range). The item reader types every id of
// a forward-patch item with it. One table is installed per process, the
// first one offered, and stays for the life of the process.
//
// The look-up is a search over 73 fixed, non-overlapping inclusive ranges
// and does not use the records Build makes; Build records the 73 ranges plus
// the types 7 and 89, which have none (75 records).

#include <cstdint>
#include <vector>

namespace kvxfettle {

class DataIdTypeTable {
public:
    struct Record {
        uint32_t type = 0;
        uint32_t first = 0; // 0 and 0 for the types without a range
        uint32_t last = 0;
    };

    static constexpr uint32_t kRecordCount = 75;

    DataIdTypeTable() = default;
    virtual ~DataIdTypeTable();
    DataIdTypeTable(const DataIdTypeTable&) = delete;
    DataIdTypeTable& operator=(const DataIdTypeTable&) = delete;

    // Creates the 75 records (replacing any earlier ones).
    [[nodiscard]] virtual bool Build();
    // Always 0.
    virtual uint32_t QueryOne(uint32_t value) const;
    // The type number of the id; 0 outside every range.
    virtual uint32_t GetTypeForId(uint32_t dataId) const;
    // Always false.
    virtual bool QueryPairA(uint32_t a, uint32_t b) const;
    virtual bool QueryPairB(uint32_t a, uint32_t b) const;

    const std::vector<Record>& Records() const { return m_records; }

private:
    std::vector<Record> m_records;
};

// Makes `table` the process-wide table unless one is installed already or
// `table` is null (false, nothing changes). Otherwise the pointer is kept
// (also when Build then fails; the caller keeps the table alive for the
// life of the process) and the result is the table's Build.
[[nodiscard]] bool InstallDataIdTypeTable(DataIdTypeTable* table);
// GetTypeForId of the installed table; 0 when none is installed.
uint32_t TypeOfDataId(uint32_t dataId);

} // namespace kvxfettle
