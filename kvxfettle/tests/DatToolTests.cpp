// datdump and datcheck: the dump of fixtures against golden text, what the
// checker finds in damaged files, and both commands run as programs.

#include "ControllerTestUtil.h"
#include "DatDump.h"
#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

std::string SourceDir()
{
    const char* dir = std::getenv("ELD_TEST_SOURCE_DIR");
    return dir ? dir : ".";
}

std::string BinaryDir()
{
    const char* dir = std::getenv("ELD_TEST_BINARY_DIR");
    return dir ? dir : ".";
}

// Compares with kvxfettle/tests/golden/<name>; ELD_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const std::string& text)
{
    // The golden files sit in the source tree, so a rewrite edits the checked-in expectation; the
    // source root comes from ELD_TEST_SOURCE_DIR or defaults to the working directory.
    const std::string path = SourceDir() + "/kvxfettle/tests/golden/" + name;
    // Only the presence of ELD_UPDATE_GOLDEN is tested, so any value, even "0", rewrites the file,
    // and the test then passes without comparing anything.
    if (std::getenv("ELD_UPDATE_GOLDEN")) {
        // Binary mode writes the text byte for byte; the temporary stream is flushed and closed
        // when this statement ends.
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // ASSERT in a void helper returns only from this helper, so a missing golden file fails the
    // test without comparing.
    ASSERT_TRUE(in) << "no golden file " << path;
    std::stringstream golden;
    // Reading the whole buffer makes the comparison exact, trailing newline included.
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str()) << "golden file " << path;
}

// Runs a program with an argv array; its exit status and standard output.
std::pair<int, std::string> RunTool(const std::vector<std::string>& args)
{
    // args[0] is the program path, built from BinaryDir(), which falls back to the working
    // directory when ELD_TEST_BINARY_DIR is unset.
    testsupport::ProcessResult run = testsupport::RunProcess(args);
    return {run.exitStatus, std::move(run.output)};
}

// A dat with every kind of record, made through the controller with a fixed
// clock and fixed stamps.
void MakeFixture(const std::string& folder)
{
    // Format version 112, which the golden name fixture_v112.txt reflects.
    auto con = CreateDat(folder, "fixture.dat", 112, 0, kDatOpenTrackIterations);
    con->EnableIterationTracking();
    const GUID guid{0xA1B2C3D4, 0x1122, 0x3344, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}};
    // Ids 0x01000001 through 0x01000004 are saved with kSaveCompress at iteration 1; the check
    // test later relies on 0x01000002 carrying the compressed flag.
    for (uint32_t id = 0x01000001; id <= 0x01000004; ++id)
        ASSERT_TRUE(Save(*con, id, RecordPayload(id, 0, 600), 1, kSaveCompress));
    // Purging 0x01000003 gives the dump a removed id, matched by the kDeleted fixup written below.
    ASSERT_TRUE(con->PurgeData(0x01000003, 0));
    for (int32_t i = 1; i <= 3; ++i) {
        // Stamps 0x101, 0x102 and 0x103 are fixed rather than taken from a clock, so every run
        // produces the same file and the same dump text.
        const uint64_t stamp = 0x100 + i;
        ASSERT_TRUE(con->AddIteration(i, &stamp));
    }
    ASSERT_TRUE(con->WriteVersionStamp());
    ExtentStamp extent;
    extent.setGuid = guid;
    ASSERT_TRUE(con->SetExtentStamp(extent));
    ASSERT_TRUE(con->WriteProductStamp(guid));
    FixupMap fixups;
    // kFixedTime, like the fixed stamps above, keeps the fixup's time identical across runs.
    fixups.Entries()[0x01000002] = {3, 1, kFixedTime};
    fixups.Entries()[0x01000003] = {Fixup::kDeleted, 0, 0};
    ASSERT_TRUE(con->WriteFixups(fixups));
    IterationSet overlay;
    overlay.SetNumbers({1, 2});
    ASSERT_TRUE(con->WriteOverlayIterations(overlay));
    IterationLog log;
    log.productStamp = guid;
    log.versionStamp = VersionStamp(GUID{}, guid, CoreString("TEST"));
    log.iterations.SetNumbers({1, 2, 3});
    log.fixups = fixups;
    ASSERT_TRUE(con->WriteIterationLog(log));
    // Writes 0x600D into the header value; the value it replaces is returned through old.
    uint32_t old = 0;
    ASSERT_TRUE(con->ExchangeHeaderValue(&old, 0x600D));
}

TEST(DatDump, MinimalFilesFromTheLayout)
{
    // Each version is compared with its own golden file, minimal_v111.txt and minimal_v112.txt.
    for (const uint32_t version : {111u, 112u}) {
        const MinimalDat dat(version);
        ExpectGolden(
            "minimal_v" + std::to_string(version) + ".txt", kvxdump::DumpDat(dat.image.bytes(), false));
    }
}

TEST(DatDump, AFileWithEveryRecord)
{
    ScratchDir dir;
    // File("") yields the scratch folder itself, where the fixture is created as fixture.dat.
    MakeFixture(dir.File(""));
    std::string text;
    ASSERT_TRUE(kvxdump::DumpDatFile(dir.File("fixture.dat"), text));
    ExpectGolden("fixture_v112.txt", text);

    // The command prints the same.
    const auto [status, output] =
        RunTool({BinaryDir() + "/kvxfettle/tools/datdump", dir.File("fixture.dat")});
    // The program must exit 0 and print exactly what the library dump returned, so the tool and
    // DumpDatFile cannot drift apart.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, text);
    // A file that cannot be read gives status 1, and no file argument at all gives status 2.
    EXPECT_EQ(RunTool({BinaryDir() + "/kvxfettle/tools/datdump", dir.File("missing.dat")}).first, 1);
    EXPECT_EQ(RunTool({BinaryDir() + "/kvxfettle/tools/datdump"}).first, 2);
}

TEST(DatCheck, FindsDamageTheTreeCheckCannotSee)
{
    ScratchDir dir;
    MakeFixture(dir.File(""));
    const Bytes clean = ReadAll(dir.File("fixture.dat"));
    const DatCheckResult ok = CheckDat(clean);
    // The undamaged fixture must check clean first, so any later report can only come from the
    // bytes changed below.
    ASSERT_TRUE(ok.Clean()) << ok.Text();

    // The stream of a compressed record, damaged in its last bytes.
    const TreeEntry* record = nullptr;
    for (const TreeEntry& entry : ok.tree.entries) {
        if (entry.id == 0x01000002)
            record = &entry;
    }
    ASSERT_NE(record, nullptr);
    // The low flag bit marks a compressed record; the test depends on the damaged bytes falling
    // inside a compressed stream.
    ASSERT_TRUE(record->flags & 1);
    const std::vector<Extent> pieces = *RecordPieces(clean, record->Record());
    Bytes damaged = clean;
    const Extent last = pieces.back();
    // The payload starts 8 bytes into a piece, as the reserved-record test also assumes; inverting
    // the byte 6 further on damages the tail of the last piece's stream.
    damaged[last.offset + 8 + 6] ^= 0xFF;
    const DatCheckResult bad = CheckDat(damaged);
    ASSERT_FALSE(bad.Clean());
    // Ids are printed without leading zeros, so 0x01000002 appears as "0x1000002".
    EXPECT_NE(bad.Text().find("record 0x1000002"), std::string::npos) << bad.Text();

    // A pending journal, and odd structure sizes.
    Bytes pending = clean;
    // A nonzero value at header offset 0x2C is reported as a pending journal, while the options
    // {true, true, true} make the same bytes check clean.
    PutLe32(pending, kDatHeaderAt + 0x2C, 0x1234);
    EXPECT_NE(CheckDat(pending).Text().find("a journal is pending"), std::string::npos);
    EXPECT_TRUE(CheckDat(pending, {true, true, true}).Clean());
    Bytes sizes = clean;
    // Writing 40 at header offset 0x54 triggers the "structure sizes" report.
    PutLe32(sizes, kDatHeaderAt + 0x54, 40);
    EXPECT_NE(CheckDat(sizes).Text().find("structure sizes"), std::string::npos);
    EXPECT_FALSE(CheckDat(Bytes(100, 0)).Clean());

    // The command: exit status 0 for a clean file, 1 otherwise.
    WriteAll(dir.File("damaged.dat"), damaged);
    const std::string program = BinaryDir() + "/kvxfettle/tools/datcheck";
    const auto [cleanStatus, cleanOut] = RunTool({program, dir.File("fixture.dat")});
    EXPECT_EQ(cleanStatus, 0) << cleanOut;
    EXPECT_NE(cleanOut.find("clean (10 records)"), std::string::npos) << cleanOut;
    // With several paths the status is 1 if any one is damaged; the clean fixture listed first
    // does not hide damaged.dat, which is reported with its count.
    const auto [badStatus, badOut] = RunTool({program, dir.File("fixture.dat"), dir.File("damaged.dat")});
    EXPECT_EQ(badStatus, 1);
    EXPECT_NE(badOut.find("damaged.dat: 1 problem(s)"), std::string::npos) << badOut;
    // An unknown option is a usage error, status 2, as with datdump run without arguments.
    EXPECT_EQ(RunTool({program, "--bogus"}).first, 2);
}

// A reserved record ends with the CRC-32 of its id and body and "RCRC":
// datcheck reports one whose bytes do not match it, not one without it (its
// tag gone: an earlier version's record), and datdump shows it as bytes.
TEST(DatCheck, ReportsAReservedRecordThatDoesNotMatchItsCheck)
{
    ScratchDir dir;
    MakeFixture(dir.File(""));
    const Bytes clean = ReadAll(dir.File("fixture.dat"));
    const DatCheckResult ok = CheckDat(clean);
    ASSERT_TRUE(ok.Clean()) << ok.Text();
    size_t kinds = 0;
    for (const TreeEntry& entry : ok.tree.entries) {
        // Only reserved ids, 0xFFFF0000 and above, stored without the compressed flag are damaged
        // here.
        if (entry.id < 0xFFFF0000u || (entry.flags & 1))
            continue;
        SCOPED_TRACE(Hex(entry.id));
        ++kinds;
        const std::vector<Extent> pieces = *RecordPieces(clean, entry.Record());
        ASSERT_EQ(pieces.size(), 1u);
        // Flipping one bit of payload byte 1 alters the checked id and body but leaves the "RCRC"
        // tag whole, so the stored CRC-32 no longer matches.
        const size_t payload = pieces.front().offset + 8;
        Bytes damaged = clean;
        damaged[payload + 1] ^= 0x10;
        const DatCheckResult bad = CheckDat(damaged);
        EXPECT_NE(bad.Text().find("reserved record " + Hex(entry.id) + " does not match its check"),
            std::string::npos)
            << bad.Text();
        // datdump must not fail on the damaged record and instead reports it as unreadable,
        // showing its length in bytes.
        EXPECT_NE(kvxdump::DumpDat(damaged, false)
                      .find("cannot be read (" + std::to_string(entry.length) + " bytes"),
            std::string::npos);
        Bytes untagged = clean;
        // The last payload byte belongs to the tag; with the tag broken the record reads as an
        // untagged one, which the checker accepts.
        untagged[payload + entry.length - 1] ^= 0x10;
        EXPECT_TRUE(CheckDat(untagged).Clean()) << CheckDat(untagged).Text();
    }
    // At least five reserved kinds must have been tested, so the loop cannot pass by finding none.
    EXPECT_GE(kinds, 5u);
}

// An ordinary record lives in one file of its archive: datcheck reports one
// that two files of an archive hold, not the reserved records every file
// has, not an overlay's copies, not another archive's records.
TEST(DatCheck, FindsARecordTwoFilesOfAnArchiveHold)
{
    // A .dat name or an _aux_<digits>.datx name maps to its base path with directory; overlays, an
    // empty or non-numeric aux number, an empty base and a plain .datx map to "", no archive.
    const std::vector<std::pair<std::string, std::string>> names = {{"d/x.dat", "d/x"},
        {"d/x_aux_12.datx", "d/x"}, {"client_general_aux_1.datx", "client_general"}, {"x.dat.ovl", ""},
        {"d/x_aux_.datx", ""}, {"d/x_aux_1a.datx", ""}, {"_aux_1.datx", ""}, {"d/x.datx", ""}};
    for (const auto& [name, archive] : names)
        EXPECT_EQ(ArchiveOf(name), archive) << name;

    ScratchDir dir;
    // x.dat and x_aux_1.datx form archive x and both hold id 5; id 7's second copy is in an
    // overlay, and id 9's other holder, y.dat, is another archive.
    const std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, int32_t>>>> files = {
        {"x.dat", {{5, 1}, {7, 1}}},
        {"x_aux_1.datx", {{5, 2}, {9, 1}}},
        {"x.dat.ovl", {{7, 3}, {9, 3}}},
        {"y.dat", {{9, 1}}},
    };
    std::vector<std::string> paths;
    for (const auto& [name, records] : files) {
        auto con = CreateDat(dir.File(""), name.c_str());
        for (const auto& [id, iteration] : records)
            ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, 50), iteration));
        ExtentStamp stamp;
        ASSERT_TRUE(con->SetExtentStamp(stamp));
        ASSERT_TRUE(con->Flush(true));
        paths.push_back(dir.File(name));
    }
    const DatFilesResult check = CheckDatFiles(paths);
    ASSERT_EQ(check.shared.size(), 1u) << check.Text();
    EXPECT_EQ(check.shared[0].archive, dir.File("x"));
    EXPECT_EQ(check.shared[0].id, 5u);
    // Holders are given by file name with the iteration each one saved the record under.
    const std::vector<std::pair<std::string, int32_t>> holders = {{"x.dat", 1}, {"x_aux_1.datx", 2}};
    EXPECT_EQ(check.shared[0].holders, holders);
    EXPECT_FALSE(check.Clean());
    // Every single file checks clean; only the finding across files makes the whole result
    // unclean.
    for (const auto& [path, result] : check.files)
        EXPECT_TRUE(result.Clean()) << path << result.Text();

    const std::string program = BinaryDir() + "/kvxfettle/tools/datcheck";
    const auto [status, output] = RunTool({program, paths[0], paths[1], paths[2], paths[3]});
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("record 0x5 of " + dir.File("x") +
                  " is held by more than one file: x.dat (iteration 1) x_aux_1.datx (iteration 2)"),
        std::string::npos)
        << output;
    // Without x_aux_1.datx no archive has an id in two files, so the same files give status 0.
    EXPECT_EQ(RunTool({program, paths[0], paths[2], paths[3]}).first, 0);
}

} // namespace
