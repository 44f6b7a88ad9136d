#pragma once
// The data patch of the whole-run tests (the command-line patcher's and the
// launcher's): an install built by the test (gamedata.ini with
// datfilePath=data; client_general.dat with client_general_aux_1.datx,
// client_cell.dat, client_local_English.dat and client_local_DE.dat, version
// 112; an empty bindat), the items of the scenario built by
// tests/operator/build_items.py and served under their item names, the
// operator's `dat_iterations` object, and the checks of the end state.
//
// The scenario: general iteration 12 (enciphered item; it replaces 3 and
// 101, adds 8 and purges 2 and 102, 101 and 102 living in the extension
// file), English iteration 3 (plain item; the server's ids leave its record
// 2 out), cell iteration 7 (recorded only, with value 77). DE is never
// touched (the patcher filters it out by language).
//
//     DataPatchScenario scenario;
//     scenario.Build(installFolder, workFolder);  // gtest assertions inside
//     operator scenario: ... "dat_iterations": ) + scenario.IterationsJson({}) ...,
//                        a static route with root scenario.Served()
//     ... run the patch ...
//     scenario.ExpectPatched();

#include "ItemTestUtil.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvxfettle_test {

struct DataPatchChanges;

class DataPatchScenario {
public:
    // The product stamp the file check gives, as text and as read from a dat.
    static constexpr const char* kStampText = "{01020304-0506-0708-090A-0B0C0D0E0F10}";
    static GUID Stamp();

    static constexpr int32_t kGeneralIteration = 12;
    static constexpr int32_t kEnglishIteration = 3;
    static constexpr int32_t kCellIteration = 7;
    static constexpr int64_t kGeneralValue = 0x1122334455667788; // enciphered under this value
    static constexpr int64_t kCellValue = 77;
    static constexpr const char* kGeneralItem = "client_general.dat-12";
    static constexpr const char* kEnglishItem = "client_local_English.dat-3";
    // A damaged copy of the general item (cut after 200 bytes).
    static constexpr const char* kGeneralCut = "general-cut";
    // The general item with its last record (8) in format 0, which no dat
    // takes.
    static constexpr const char* kGeneralRefused = "general-refused";
    // Every dat file of the install.
    static const std::vector<std::string> kAllFiles;

    // The iterations' changes for one run (below).
    using Changes = DataPatchChanges;

    // Builds the install in `install` and the items in `work`/items (served
    // from `work`/served). Uses gtest assertions.
    void Build(const std::string& install, const std::string& work);

    // Serves `item` (an item name of the build) as general 12's file.
    void ServeGeneral(const std::string& item) const;
    // The `dat_iterations` object for the operator (serves the changes'
    // general item first).
    std::string IterationsJson(const Changes& changes) const;
    // A whole operator scenario for a command-line run (no product code):
    // the patch server with the file check's product stamp and the data
    // check's dat_iterations, the items served under "/items/";
    // `generalDelayMs` delays general 12's GET.
    std::string OperatorScenario(const Changes& changes, uint32_t generalDelayMs = 0) const;

    const std::string& Install() const { return m_install; }
    const std::string& Data() const { return m_data; }
    const std::string& Served() const { return m_served; }
    // The item data the builder wrote, by item name.
    const std::map<std::string, Bytes>& Built() const { return m_built; }

    // The bytes of every dat file.
    std::map<std::string, Bytes> DatImage() const;

    // The end state of a complete patch: the items' records (but the one
    // left out), no purged id or old copy in either general file, every
    // iteration recorded with its value, the product stamp on the three open
    // dats (`stamped`; else none, as after a check that gave no stamp), DE
    // byte-identical, datcheck clean, bindat and forward empty.
    void ExpectPatched(bool stamped = true) const;
    // No data record and no iteration set changed since Build.
    void ExpectNoDataChanged() const;
    // The records of these files (of kAllFiles) are those Build left.
    void ExpectRecordsAsBuilt(const std::vector<std::string>& files) const;

private:
    std::map<std::string, std::map<uint32_t, Bytes>> RecordsNow() const;

    std::string m_install;
    std::string m_data;
    std::string m_items;
    std::string m_served;
    std::map<std::string, Bytes> m_built;
    std::map<std::string, std::map<uint32_t, Bytes>> m_before;
    Bytes m_german;
};

struct DataPatchChanges {
    std::string switches; // extra keys of dat_iterations, e.g. R"(, "bucket_index": 22)"
    int64_t generalValue = DataPatchScenario::kGeneralValue; // the item value sent for general 12
    std::string generalItem = DataPatchScenario::kGeneralItem; // the built item served as its file
    bool cellRecordOnly = false; // the answer holds cell 7's record and nothing else
    std::string missingItem{}; // an item name the file server answers 404 for
};

// The identity as the operator's journal shows it ("0x" and 16 digits).
std::string HexIdentity(uint64_t identity);

} // namespace kvxfettle_test
