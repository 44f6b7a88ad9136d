// The data-id type table: the documented boundary cases, every range of the
// documented list at both ends and just outside them, and the one-time
// installation.

#include "kvxfettle/DataIdTypeTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace kvxfettle;

namespace {

// The range list as it is documented, pasted as text and parsed here, so a
// transcription error in the library's table shows up.
constexpr const char* kDocumentedRanges =
    "0x01000000-0x01FFFFFF: 82; 0x02000000-0x02FFFFFF: 60; 0x04000000-0x04FFFFFF: 11; 0x05000000-0x05FFFFFF: "
    "15; 0x06000000-0x06FFFFFF: 56; 0x07000000-0x07FFFFFF: 42; 0x08000000-0x08FFFFFF: 13; "
    "0x0A000000-0x0AFFFFFF: 64; 0x0C000000-0x0CFFFFFF: 21; 0x0D000000-0x0DFFFFFF: 8; 0x0E000002: 29; "
    "0x0E000003: 75; 0x0E000004: 25; 0x0E000006-0x0E00FFFF: 68; 0x0E010000-0x0E01FFFF: 1; 0x0E100001: 24; "
    "0x0E100003: 61; 0x0E100009: 88; 0x0E100010-0x0E100030: 6; 0x0E200000-0x0E20001F: 20; "
    "0x0E400000-0x0E4FFFFF: 45; 0x0EBADA55: 34; 0x0F000000-0x0FFFFFFF: 79; 0x11000000-0x11FFFFFF: 74; "
    "0x12000000-0x12FFFFFF: 28; 0x14000000-0x14FFFFFF: 19; 0x15000000-0x15FFFFFF: 63; 0x16000000-0x16FFFFFF: "
    "23; 0x17000000-0x17FFFFFF: 22; 0x18000000-0x18FFFFFF: 33; 0x19000000-0x19FFFFFF: 53; "
    "0x1A000000-0x1AFFFFFF: 58; 0x1D000000-0x1DFFFFFF: 44; 0x1F000000-0x1FFFFFFF: 43; 0x20000000-0x20FFFFFF: "
    "78; 0x21000000-0x21FFFFFF: 67; 0x22000000-0x22FFFFFF: 40; 0x23000000-0x23FFFFFF: 77; "
    "0x24000000-0x24FFFFFF: 49; 0x25000000-0x26FFFFFF: 32; 0x27000000-0x27FFFFFF: 48; 0x28000000-0x28FFFFFF: "
    "73; 0x2A000000-0x2AFFFFFF: 18; 0x2B000000-0x2BFFFFFF: 81; 0x2D000000-0x2D0FFFFF: 98; "
    "0x30000000-0x30FFFFFF: 31; 0x31000000-0x31FFFFFF: 54; 0x32000000-0x32FFFFFF: 59; 0x33000000-0x33FFFFFF: "
    "38; 0x34000000-0x34FFFFFF: 37; 0x35000000-0x35FFFFFF: 2; 0x39000000-0x39FFFFFF: 30; "
    "0x40000000-0x40FFFFFF: 10; 0x41000000-0x41FFFFFF: 5; 0x42000000-0x42000FFF: 76; 0x43001000-0x43FFFFFF: "
    "80; 0x44000000-0x44FFFFFF: 86; 0x46000000-0x46FFFFFF: 26; 0x47000000-0x47FFFFFF: 57; "
    "0x51000000-0x51FFFFFF: 36; 0x53000000-0x53FFFFFF: 71; 0x56000000-0x56FFFFFF: 62; 0x58000000-0x58000001: "
    "70; 0x66000000-0x66FFFFFF: 14; 0x70000000-0x77FFFFFF: 69; 0x78000000-0x7FFFFFFF: 50; "
    "0x80000000-0x800FFFFF: 17; 0x80100000-0x801FFFFF: 47; 0x80200000-0x802FFFFF: 46; 0x80400000-0x804FFFFF: "
    "41; 0x80500000-0x805FFFFF: 65; 0x80600000-0x806FFFFF: 99; 0x90000000-0x9FFFFFFF: 100.";

// A single documented id is stored with first equal to last.
struct DocumentedRange {
    uint32_t first;
    uint32_t last;
    uint32_t type;
};

std::vector<DocumentedRange> ParseRanges()
{
    std::vector<DocumentedRange> ranges;
    std::stringstream text(kDocumentedRanges);
    std::string item;
    // The list is split on ';'. The last item ends in '.', which the range format stops before, so
    // it still parses.
    while (std::getline(text, item, ';')) {
        unsigned first = 0, last = 0, type = 0;
        // A single id such as "0x0E000002: 29" fails this format at the ':' (sscanf returns 1) and
        // falls to the next one.
        if (std::sscanf(item.c_str(), " 0x%X-0x%X: %u", &first, &last, &type) == 3) {
            ranges.push_back({first, last, type});
        } else if (std::sscanf(item.c_str(), " 0x%X: %u", &first, &type) == 2) {
            ranges.push_back({first, first, type});
        } else {
            // An unreadable item fails the test but parsing goes on, so the count check at 297
            // also reports it.
            ADD_FAILURE() << "unreadable range '" << item << "'";
        }
    }
    return ranges;
}

// The type the documented list gives an id.
uint32_t DocumentedType(const std::vector<DocumentedRange>& ranges, uint64_t id)
{
    // The first matching range wins, and an id in no range gets type 0, as the table is expected
    // to give.
    for (const DocumentedRange& range : ranges) {
        if (id >= range.first && id <= range.last)
            return range.type;
    }
    return 0;
}

DataIdTypeTable& Installed()
{
    // Default-constructed and never built; it is only used as a second candidate for installation.
    static DataIdTypeTable table;
    return table;
}

// A table whose Build fails: installation still keeps it.
class FailingTable : public DataIdTypeTable {
public:
    // Runs the real Build, so the records exist, and still reports failure, counting each call.
    bool Build() override
    {
        ++builds;
        (void)DataIdTypeTable::Build();
        return false;
    }
    int builds = 0;
};

TEST(DataIdTypes, InstalledOnceEvenWhenBuildFails)
{
    // The installation is process-wide state, so this holds only while no earlier test in the
    // binary has installed a table.
    EXPECT_EQ(TypeOfDataId(0x01000000), 0u) << "nothing installed yet";
    EXPECT_FALSE(InstallDataIdTypeTable(nullptr));

    static FailingTable failing;
    EXPECT_FALSE(InstallDataIdTypeTable(&failing));
    EXPECT_EQ(failing.builds, 1);
    // 82 is the documented type of 0x01000000, so lookups go through the failing table's records.
    EXPECT_EQ(TypeOfDataId(0x01000000), 82u) << "the pointer stays although Build failed";

    // A second install is refused without building the second table, and the first table is not
    // built again.
    EXPECT_FALSE(InstallDataIdTypeTable(&Installed()));
    EXPECT_TRUE(Installed().Records().empty()) << "a second table is never built";
    EXPECT_EQ(failing.builds, 1);
}

TEST(DataIdTypes, BoundaryCases)
{
    // Never built: GetTypeForId must answer from the table as constructed.
    const DataIdTypeTable table;
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x0E000005, 0},
        {0x0E000001, 0},
        {0x0E000002, 29},
        {0x0E000003, 75},
        {0x0E000004, 25},
        {0x0EBADA55, 34},
        {0x0EBADA54, 0},
        {0x0EBADA56, 0},
        {0x43000FFF, 0},
        {0x43001000, 80},
        {0x42001000, 0},
        {0x25000000, 32},
        {0x26FFFFFF, 32},
        {0x77FFFFFF, 69},
        {0x78000000, 50},
        {0x58000002, 0},
        {0x00000000, 0},
        {0x00FFFFFF, 0},
        {0xA0000000, 0},
        {0xFFFF0000, 0},
        {0xFFFFFFFF, 0},
    };
    for (const auto& [id, type] : cases)
        EXPECT_EQ(table.GetTypeForId(id), type) << std::hex << id;
}

TEST(DataIdTypes, EveryDocumentedRangeAtItsEnds)
{
    const std::vector<DocumentedRange> ranges = ParseRanges();
    // The documented list has 73 items; fewer means the text failed to parse.
    ASSERT_EQ(ranges.size(), 73u);
    const DataIdTypeTable table;
    for (const DocumentedRange& range : ranges) {
        // The ends are widened to 64 bits so that first - 1 and last + 1 cannot wrap; a first of 0
        // would give a value above 32 bits, which 302 skips.
        for (const uint64_t id : {uint64_t{range.first}, uint64_t{range.last}, uint64_t{range.first} - 1,
                 uint64_t{range.last} + 1}) {
            if (id > 0xFFFFFFFF)
                continue;
            EXPECT_EQ(table.GetTypeForId(static_cast<uint32_t>(id)), DocumentedType(ranges, id))
                << std::hex << id;
        }
    }
}

TEST(DataIdTypes, BuildMakesEveryRecord)
{
    DataIdTypeTable table;
    ASSERT_TRUE(table.Build());
    const std::vector<DocumentedRange> ranges = ParseRanges();
    // Two records more than the 73 documented items: the two with no id range, first and last both
    // 0.
    ASSERT_EQ(table.Records().size(), 75u);
    std::vector<uint32_t> withoutRange;
    for (const DataIdTypeTable::Record& record : table.Records()) {
        if (record.first == 0 && record.last == 0) {
            withoutRange.push_back(record.type);
            continue;
        }
        EXPECT_EQ(DocumentedType(ranges, record.first), record.type);
        EXPECT_EQ(DocumentedType(ranges, record.last), record.type);
    }
    // The rangeless records must carry types 7 and 89, in that order.
    EXPECT_EQ(withoutRange, (std::vector<uint32_t>{7, 89}));
    EXPECT_EQ(table.QueryOne(5), 0u);
    EXPECT_FALSE(table.QueryPairA(1, 2));
    EXPECT_FALSE(table.QueryPairB(1, 2));
}

} // namespace
