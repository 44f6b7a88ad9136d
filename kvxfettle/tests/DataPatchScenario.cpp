/*
 * Builds the install and the served items of the data patch scenario, writes the operator's JSON
 * for it, and checks the dats afterwards against snapshots. Build must run first. It creates the
 * dats, keeps each file's records in m_before and the DE file's bytes in m_german, then builds the
 * items and serves the English and general ones. IterationsJson and OperatorScenario assemble JSON
 * by string concatenation, and unless only cell's record is asked for they copy the chosen general
 * item over the served general file as they go. The Expect methods open the files read-only and
 * compare them with the snapshots and with the specs Items returns.
 */
#include "DataPatchScenario.h"

#include "ManagerTestUtil.h"

#include "testsupport/JsonValue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;
using namespace kvxfettle;

namespace kvxfettle_test {

namespace {

// The ids the server's answer names for general 12. Neither 2 nor 102 is among them; those two sit
// in the item's purge list instead.
const std::vector<uint32_t> kGeneralIds = {3, 8, 101};
const std::vector<uint32_t> kGeneralPurge = {2, 102}; // 102 lives in the extension file
const std::vector<uint32_t> kEnglishIds = {1, 9}; // the item's record 2 is left out
// Record 2 is built into the English item but kEnglishIds omits it, so ExpectPatched skips it when
// building the expected English records.
constexpr uint32_t kLeftOut = 2;
const std::vector<std::string> kGeneralFiles = {"client_general.dat", "client_general_aux_1.datx"};
// The dats checked for a product stamp and for an empty iteration set. DE is not among them; it is
// compared byte for byte instead.
const char* const kOpenDats[] = {"client_general.dat", "client_cell.dat", "client_local_English.dat"};

// Renders ids as a JSON array: {3, 8, 101} gives "[3, 8, 101]" and an empty list gives "[]".
std::string JsonList(const std::vector<uint32_t>& values)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// The records of one file opened on its own (read-only): id -> bytes.
std::map<uint32_t, Bytes> RecordsOfFile(const std::string& folder, const std::string& name)
{
    std::map<uint32_t, Bytes> records;
    // Opening each file alone lets ExpectPatched see which of the two general files still holds a
    // given id.
    auto con = OpenDat(folder, name.c_str(), kDatOpenReadOnly | kDatOpenJournaled);
    std::vector<DirEntry> entries;
    EXPECT_TRUE(con->GetMembers(entries, 0)) << name;
    for (const DirEntry& entry : entries) {
        // Ids at or above 0xFFFF0000 are skipped. A record that fails to load is stored as empty
        // bytes, so it shows as size 0 in Summary.
        if (entry.dataId < 0xFFFF0000u)
            records[entry.dataId] = Load(*con, entry.dataId).value_or(Bytes{});
    }
    EXPECT_TRUE(con->CloseFile());
    return records;
}

// Flattens a logical dat to id -> bytes, so it can be summarized the same way as RecordsOfFile's
// output.
std::map<uint32_t, Bytes> RecordsOf(const LogicalDat& dat)
{
    std::map<uint32_t, Bytes> records;
    for (const auto& [id, record] : dat.records)
        records[id] = record.bytes;
    return records;
}

// True when the dat's iteration set records `iteration` with `value`.
bool Records(const LogicalDat& dat, int32_t iteration, int64_t value)
{
    // value is cast to uint64_t before the comparison, so the -1 sent for English matches a stamp
    // of all ones.
    for (const IterationStamp& stamp : dat.stamps)
        if (stamp.iteration == iteration && stamp.stamp == static_cast<uint64_t>(value))
            return true;
    return false;
}

// A short text of records (id, size, checksum) for readable comparisons.
std::string Summary(const std::map<uint32_t, Bytes>& records)
{
    std::string text;
    for (const auto& [id, bytes] : records) {
        // sum wraps modulo 2^32. For bytes {1, 2} it is 1*31+2 = 33, so id 5 prints as "5:2:33 ".
        uint32_t sum = 0;
        for (const uint8_t b : bytes)
            sum = sum * 31 + b;
        text += std::to_string(id) + ":" + std::to_string(bytes.size()) + ":" + std::to_string(sum) + " ";
    }
    return text;
}

std::optional<GUID> ProductStampOf(const std::string& folder, const char* name)
{
    auto con = OpenCompound(folder, name, kArchiveFlags);
    // nullopt both when the compound cannot be opened and when ReadProductStamp fails;
    // ExpectPatched(false) treats both cases alike.
    if (!con)
        return std::nullopt;
    GUID stamp{};
    const bool read = con->ReadProductStamp(stamp);
    EXPECT_TRUE(con->CloseFile());
    return read ? std::optional<GUID>(stamp) : std::nullopt;
}

// The scenario's items, plus the damaged copy of general 12.
std::vector<ItemSpec> Items()
{
    ItemSpec general;
    general.name = DataPatchScenario::kGeneralItem;
    general.identity = kGeneral;
    general.purge = kGeneralPurge;
    general.keyValue = DataPatchScenario::kGeneralValue;
    // Record 8 is kept last because kGeneralRefused alters it through records.back().
    general.records = {{101, RecordPayload(101, 12, 300), 2}, {3, RecordPayload(3, 12, 250), 2},
        {8, RecordPayload(8, 12, 400), 5, true}}; // text: compresses
    ItemSpec english;
    english.name = DataPatchScenario::kEnglishItem;
    english.identity = kEnglish;
    english.records = {{1, RecordPayload(1, 3, 90), 4}, {kLeftOut, RecordPayload(2, 3, 80), 4},
        {9, RecordPayload(9, 3, 60), 4}};
    // The cut and refused variants copy general whole, including identity, purge and value. They
    // differ only in their damage or in record 8's format.
    ItemSpec cut = general;
    cut.name = DataPatchScenario::kGeneralCut;
    cut.damage = R"({"cut": 200})";
    ItemSpec refused = general;
    refused.name = DataPatchScenario::kGeneralRefused;
    refused.records.back().format = 0;
    // The order matters: ExpectPatched reads items[0] as general and items[1] as English.
    return {general, english, cut, refused};
}

} // namespace

// RecordsNow, DatImage and the checks walk the files in this order; client_general_aux_1.datx is
// the general extension file.
const std::vector<std::string> DataPatchScenario::kAllFiles = {"client_general.dat",
    "client_general_aux_1.datx", "client_cell.dat", "client_local_English.dat", "client_local_DE.dat"};

std::string HexIdentity(uint64_t identity)
{
    char text[24];
    // Pads to 16 lowercase hex digits: 77 gives "0x000000000000004d", which is 19 characters with
    // the terminator and fits the 24-byte buffer.
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(identity));
    return text;
}

GUID DataPatchScenario::Stamp()
{
    GUID stamp{};
    // These fields spell the same value as kStampText, so a dat stamped from that text compares
    // equal to this GUID.
    stamp.Data1 = 0x01020304;
    stamp.Data2 = 0x0506;
    stamp.Data3 = 0x0708;
    // Data4 gets 9 through 16 (0x09..0x10), the last eight bytes of kStampText.
    for (uint8_t i = 0; i < 8; ++i)
        stamp.Data4[i] = static_cast<uint8_t>(9 + i);
    return stamp;
}

void DataPatchScenario::Build(const std::string& install, const std::string& work)
{
    m_install = install;
    m_data = install + "/data";
    fs::create_directories(m_data);
    fs::create_directories(install + "/bindat");
    // datfilePath points at data, the folder created above.
    const std::string settings = "[datafiles]\ndatfilePath=data\n";
    WriteAll(install + "/gamedata.ini", Bytes(settings.begin(), settings.end()));
    // On the first failing step ASSERT_NO_FATAL_FAILURE returns from Build, leaving the later
    // members unset.
    ASSERT_NO_FATAL_FAILURE(BuildArchive(m_data, "client_general", 2, NumberedGuid(7)));
    ASSERT_NO_FATAL_FAILURE(CreateInstallDat(m_data, "client_cell.dat", kCell));
    ASSERT_NO_FATAL_FAILURE(CreateInstallDat(m_data, "client_local_English.dat", kEnglish));
    ASSERT_NO_FATAL_FAILURE(CreateInstallDat(m_data, "client_local_DE.dat", kGerman));
    // Both snapshots are taken after the install exists and before any item is built, so they
    // describe the unpatched install the Expect methods compare against.
    m_german = ReadAll(m_data + "/client_local_DE.dat");
    m_before = RecordsNow();

    m_items = work + "/items";
    m_served = work + "/served";
    fs::create_directories(m_served);
    m_built = BuildItems(m_items, Items());
    // copy_file without overwrite fails if the served English file already exists, so Build needs
    // a fresh work folder. General goes through ServeGeneral, which overwrites.
    fs::copy_file(m_items + "/" + kEnglishItem + ".item", m_served + "/" + kEnglishItem);
    ServeGeneral(kGeneralItem);
}

void DataPatchScenario::ServeGeneral(const std::string& item) const
{
    // Overwriting lets a test swap the served general file between runs, for example to
    // kGeneralCut or kGeneralRefused.
    fs::copy_file(
        m_items + "/" + item + ".item", m_served + "/" + kGeneralItem, fs::copy_options::overwrite_existing);
}

std::string DataPatchScenario::IterationsJson(const Changes& changes) const
{
    using testsupport::JsonValue;
    const std::string cell = R"({"identity": ")" + HexIdentity(kCell) + R"(", "iteration": )" +
        std::to_string(kCellIteration) + R"(, "kind": "record", "value": )" + std::to_string(kCellValue) +
        "}";
    // With cellRecordOnly the answer holds only cell 7, and the served general file is left as it
    // was. changes.switches is appended after the array as extra keys.
    if (changes.cellRecordOnly)
        return R"({"iterations": [)" + cell + "]" + changes.switches + "}";
    // Serving happens before the text is returned, so the file under the served name is
    // changes.generalItem by the time the operator reads it.
    ServeGeneral(changes.generalItem);
    return R"({"iterations": [{"identity": ")" + HexIdentity(kGeneral) + R"(", "iteration": )" +
        std::to_string(kGeneralIteration) + R"(, "kind": "download", "item": )" +
        JsonValue::Quote(m_served + "/" + kGeneralItem) + R"(, "value": )" +
        std::to_string(changes.generalValue) + R"(, "ids": )" + JsonList(kGeneralIds) +
        R"(}, {"identity": ")" + HexIdentity(kEnglish) + R"(", "iteration": )" +
        std::to_string(kEnglishIteration) + R"(, "kind": "download", "item": )" +
        JsonValue::Quote(m_served + "/" + kEnglishItem) + R"(, "value": -1, "ids": )" +
        JsonList(kEnglishIds) + "}, " + cell + "]" + changes.switches + "}";
}

std::string DataPatchScenario::OperatorScenario(const Changes& changes, uint32_t generalDelayMs) const
{
    using testsupport::JsonValue;
    std::vector<std::string> faults;
    // A nonzero delay adds a fault on the general item's path, and a nonempty missingItem adds a
    // 404 fault for that name.
    if (generalDelayMs != 0)
        faults.push_back(R"({"path": "/items/)" + std::string(kGeneralItem) + R"(", "delay_ms": )" +
            std::to_string(generalDelayMs) + "}");
    if (!changes.missingItem.empty())
        faults.push_back(R"({"path": "/items/)" + changes.missingItem + R"(", "status": 404})");
    std::string itemFaults;
    // Joins the faults into `, "faults": [a, b]` on the static route. With no faults nothing is
    // appended, and the route has no faults key.
    for (const std::string& fault : faults)
        itemFaults += (itemFaults.empty() ? R"(, "faults": [)" : ", ") + fault;
    if (!itemFaults.empty())
        itemFaults += "]";
    // Two routes: the patch server under /stateless2 carrying the stamp and the iterations, and a
    // static server under /items/ rooted at the served folder.
    return std::string(R"({"routes": [{"prefix": "/stateless2", "service": "patch_server", )") +
        R"("file_check": {"": {"check_stamp": ")" + kStampText +
        R"("}}, "data_check": {"": {"file_servers": "{base}/items", "dat_iterations": )" +
        IterationsJson(changes) + R"(}}}, {"prefix": "/items/", "service": "static", "root": )" +
        JsonValue::Quote(m_served) + itemFaults + "}]}";
}

std::map<std::string, std::map<uint32_t, Bytes>> DataPatchScenario::RecordsNow() const
{
    std::map<std::string, std::map<uint32_t, Bytes>> all;
    for (const std::string& name : kAllFiles)
        all[name] = RecordsOfFile(m_data, name);
    return all;
}

std::map<std::string, Bytes> DataPatchScenario::DatImage() const
{
    std::map<std::string, Bytes> image;
    for (const std::string& name : kAllFiles)
        image[name] = ReadAll(m_data + "/" + name);
    return image;
}

void DataPatchScenario::ExpectPatched(bool stamped) const
{
    const LogicalDat general = LogicalOf(m_data, "client_general.dat");
    const LogicalDat english = LogicalOf(m_data, "client_local_English.dat");
    const LogicalDat cell = LogicalOf(m_data, "client_cell.dat");
    const std::vector<ItemSpec> items = Items();

    // General: the item's records; the old ones it replaced and purged gone
    // from both files.
    std::map<uint32_t, Bytes> expected = {{1, m_before.at("client_general.dat").at(1)},
        {103, m_before.at("client_general_aux_1.datx").at(103)}};
    // Expected general is the untouched ids 1 (main file) and 103 (extension) from the snapshot
    // plus every record of the general item. .at throws if either id was missing from Build's
    // snapshot.
    for (const RecordSpec& record : items[0].records)
        expected[record.id] = record.payload;
    EXPECT_EQ(Summary(RecordsOf(general)), Summary(expected)) << Describe(general);
    for (const std::string& file : kGeneralFiles) {
        for (const auto& [id, bytes] : RecordsOfFile(m_data, file)) {
            EXPECT_TRUE(expected.contains(id)) << file << " still holds " << id;
            // Written as an implication so that an unexpected id fails only the first expectation
            // and .at is never called for it.
            EXPECT_TRUE(!expected.contains(id) || bytes == expected.at(id))
                << file << " holds an old copy of " << id;
        }
    }
    EXPECT_EQ(general.iterations, std::vector<int32_t>({kGeneralIteration})) << Describe(general);
    EXPECT_TRUE(Records(general, kGeneralIteration, kGeneralValue)) << Describe(general);

    // English: the item's records but the one the ids leave out.
    expected = m_before.at("client_local_English.dat");
    // Starts from English's snapshot and overlays the item's records except kLeftOut, which keeps
    // whatever bytes it had before.
    for (const RecordSpec& record : items[1].records)
        if (record.id != kLeftOut)
            expected[record.id] = record.payload;
    EXPECT_EQ(Summary(RecordsOf(english)), Summary(expected)) << Describe(english);
    EXPECT_EQ(english.iterations, std::vector<int32_t>({kEnglishIteration})) << Describe(english);
    EXPECT_TRUE(Records(english, kEnglishIteration, -1)) << Describe(english);

    // Cell: records unchanged, iteration 7 recorded with its value.
    EXPECT_EQ(Summary(RecordsOf(cell)), Summary(m_before.at("client_cell.dat")));
    EXPECT_EQ(cell.iterations, std::vector<int32_t>({kCellIteration})) << Describe(cell);
    EXPECT_TRUE(Records(cell, kCellIteration, kCellValue)) << Describe(cell);

    // With stamped false, each open dat must read no stamp at all.
    for (const char* name : kOpenDats) {
        const std::optional<GUID> stamp = ProductStampOf(m_data, name);
        if (stamped)
            EXPECT_TRUE(stamp && *stamp == Stamp()) << name;
        else
            EXPECT_FALSE(stamp.has_value()) << name;
    }
    EXPECT_TRUE(ReadAll(m_data + "/client_local_DE.dat") == m_german);
    EXPECT_EQ(CheckFiles(m_data, kAllFiles), "");
    // bindat must be empty; forward may be absent or empty.
    EXPECT_TRUE(fs::is_empty(m_install + "/bindat"));
    EXPECT_TRUE(!fs::exists(m_install + "/forward") || fs::is_empty(m_install + "/forward"));
}

void DataPatchScenario::ExpectRecordsAsBuilt(const std::vector<std::string>& files) const
{
    // Each named file is compared alone with its Build snapshot. A name outside kAllFiles makes
    // m_before.at throw.
    for (const std::string& name : files)
        EXPECT_EQ(Summary(RecordsOfFile(m_data, name)), Summary(m_before.at(name))) << name;
}

void DataPatchScenario::ExpectNoDataChanged() const
{
    const auto now = RecordsNow();
    for (const std::string& name : kAllFiles)
        EXPECT_EQ(Summary(now.at(name)), Summary(m_before.at(name))) << name;
    // Besides unchanged records, none of the three open dats may have gained an iteration.
    for (const char* name : kOpenDats)
        EXPECT_TRUE(LogicalOf(m_data, name).iterations.empty()) << name;
    EXPECT_TRUE(ReadAll(m_data + "/client_local_DE.dat") == m_german);
    EXPECT_EQ(CheckFiles(m_data, kAllFiles), "");
}

} // namespace kvxfettle_test
