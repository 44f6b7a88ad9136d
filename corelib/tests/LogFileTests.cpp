// Log files: stamps and CRLF line ends, the header block, the size limit of
// every mode (rotation, dated archives, wrapping, the mode-3 resume scan),
// the ten-minute time line, one writer per file, many threads on one file,
// and the default stdio log.

#include "corelib/CFileLogSink.h"
#include "corelib/CLog.h"
#include "corelib/CLogFile.h"
#include "corelib/CoreTime.h"

#include "CoretoolProcess.h"
#include "ScopedEnv.h"
#include "TestFolders.h"
#include "testsupport/PrivateShm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using corelib_test::CoretoolProcess;
using corelib_test::Exists;
using corelib_test::ReadFileText;
using corelib_test::TempFolder;
using corelib_test::WriteFileText;
using platform_test::ScopedEnv;

constexpr time_t kCreated = 1767776703; // Wed Jan  7 09:05:03 2026 UTC
constexpr time_t kLater = 1767780000; // Wed Jan  7 10:00:00 2026 UTC

// Fixed times, ids and version; the game time is set by the test.
class FakeEnvironment : public CLogFile::Environment {
public:
    double GameTime() override { return game; }
    time_t WallTime() override { return wall; }
    uint32_t ProcessId() override { return 1234; }
    uint32_t ThreadId() override { return 5678; }
    CoreString VersionText() override { return CoreString("1.0.0.1 Portal:golden"); }

    double game = 0;
    time_t wall = kCreated;
};

// Local time is UTC for every test, so that the wall-clock texts and the
// dated names are known.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { tzset(); }
    void TearDown() override { tzset(); }

    // A log in the test's folder; the test releases it.
    CLogFile* Make(
        const char* name, uint32_t mode, uint32_t maxBytes, uint32_t backups = 1, bool stamp = true)
    {
        return new CLogFile(CoreString(name), CoreString(), CoreString("test log"),
            CoreString(folder.Path().c_str()), mode, stamp, maxBytes, backups, &environment);
    }
    std::string Read(const std::string& name) { return ReadFileText(folder / name).value_or("<missing>"); }

    ScopedEnv tz{"TZ", "UTC"};
    TempFolder folder;
    FakeEnvironment environment;
};

// The length of the header block for the given counters, from the format
// written out independently of the code under test.
size_t HeaderLength(const std::string& path, const std::string& description, uint32_t wrapped,
    uint32_t writes, uint64_t bytes)
{
    char buffer[2048];
    return static_cast<size_t>(std::snprintf(buffer, sizeof buffer,
        "//****************************************************************************************\r\n"
        "// Filename: %s\r\n// Description: %s\r\n// Version: %s\r\n"
        "// Process ID: %u (0x%x)\tThread ID: %u (0x%x)\r\n// Log Creation Time: %.24s\r\n"
        "// Current Time - System: %.24s\tGame: %013.3f\r\n"
        "// Times wrapped: %u\tWrites: %u\tBytes Written: %u\r\n"
        "//****************************************************************************************\r\n",
        path.c_str(), description.c_str(), "1.0.0.1 Portal:golden", 1234u, 1234u, 5678u, 5678u,
        "Wed Jan  7 09:05:03 2026", "Wed Jan  7 09:05:03 2026", 0.0, wrapped, writes,
        static_cast<uint32_t>(bytes)));
}

TEST_F(LogFileTest, GoldenHeader)
{
    environment.game = 42.5;
    CLogFile* log =
        new CLogFile(CoreString("Golden.dll"), CoreString("dev"), CoreString("First line\nsecond\r\nthird"),
            CoreString(folder.Path().c_str()), CLogFile::kModeWrap, true, 0x100000, 1, &environment);
    environment.wall = kLater;
    log->SetDescription(CoreString("ignored until the next header"));
    log->Release();

    const std::string path = folder / "Golden_dev.log";
    EXPECT_EQ(ReadFileText(path).value_or(""),
        "//****************************************************************************************\r\n"
        "// Filename: " +
            path +
            "\r\n"
            "// Description: First line\r\nsecond\r\nthird\r\n"
            "// Version: 1.0.0.1 Portal:golden\r\n"
            "// Process ID: 1234 (0x4d2)\tThread ID: 5678 (0x162e)\r\n"
            "// Log Creation Time: Wed Jan  7 09:05:03 2026\r\n"
            "// Current Time - System: Wed Jan  7 09:05:03 2026\tGame: 000000042.500\r\n"
            "// Times wrapped: 0\tWrites: 0\tBytes Written: 0\r\n"
            "//****************************************************************************************\r\n");
}

TEST_F(LogFileTest, PathsAndNames)
{
    const struct {
        const char* base;
        const char* suffix;
        const char* file;
    } cases[] = {
        {"fettle", "", "fettle.log"},
        {"KVXFettle.", "", "KVXFettle.log"},
        {"Fettle.dll", "", "Fettle.log"},
        {"fettle.dll", "x", "fettle_x.log"},
        {"my.app.exe", "", "my.app.log"},
    };
    for (const auto& c : cases) {
        CLogFile* log = new CLogFile(CoreString(c.base), CoreString(c.suffix), CoreString(),
            CoreString(folder.Path().c_str()), CLogFile::kModeWrap, true, 0x100000, 1, &environment);
        EXPECT_EQ(std::string(log->GetPath().View()), folder / c.file) << c.base;
        EXPECT_EQ(std::string(log->GetName().View()), c.base);
        EXPECT_TRUE(log->IsNamed(CoreString(c.base)));
        EXPECT_FALSE(log->IsNamed(CoreString("FETTLE")));
        EXPECT_TRUE(log->IsOpen()) << c.base;
        log->Release();
        EXPECT_TRUE(Exists(folder / c.file)) << c.base;
    }
}

TEST_F(LogFileTest, StampsAndCrLf)
{
    environment.game = 12.345;
    CLogFile* log = Make("stamps", CLogFile::kModeWrap, 0x100000);
    const uint32_t header = log->GetWriteOffset();
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"abc\n", "000000012.345: abc\r\n"},
        {"abc", "000000012.345: abc\r\n"},
        {"a\nb", "000000012.345: a\r\nb\r\n"}, // continuation lines get no stamp
        {"x\r\n", "000000012.345: x\r\r\n"}, // a carriage return before "\n" is doubled
        {"", "000000012.345: \r\n"},
    };
    std::string expected;
    for (const auto& c : cases) {
        EXPECT_EQ(log->Write(3, 0, c.text), CLogSink::kWritten);
        expected += c.line;
    }
    EXPECT_EQ(Read("stamps.log").substr(header), expected);
    EXPECT_EQ(log->GetWrites(), 1u + 5u);
    EXPECT_EQ(log->GetBytesWritten(), header + expected.size());
    log->Release();

    CLogFile* plain = Make("plain", CLogFile::kModeWrap, 0x100000, 1, false);
    const uint32_t plainHeader = plain->GetWriteOffset();
    plain->Write(3, 0, "text");
    plain->Write(3, 0, "");
    plain->Write(3, 0, "two\nlines\n");
    plain->Release();
    EXPECT_EQ(Read("plain.log").substr(plainHeader), "text\r\n\r\ntwo\r\nlines\r\n");
}

TEST_F(LogFileTest, LimitsAreClampedAndDoubledForTheHeader)
{
    CLogFile* huge = Make("huge", CLogFile::kModeWrap, 0xFFFFFFFF);
    EXPECT_EQ(huge->GetMaxBytes(), 0x7FFFFFFFu);
    huge->Release();

    // A header that reaches the limit doubles it (header length + 1, twice)
    // instead of wrapping at once.
    // (Names of one length, so that the three headers are of one length.)
    CLogFile* tiny = Make("tiny1", CLogFile::kModeWrap, 100);
    const uint32_t header = tiny->GetWriteOffset();
    EXPECT_GT(header, 100u);
    EXPECT_EQ(tiny->GetMaxBytes(), 2 * (header + 1));
    EXPECT_EQ(tiny->GetTimesWrapped(), 0u);
    tiny->Release();

    CLogFile* exact = Make("tiny2", CLogFile::kModeWrap, header + 1);
    EXPECT_EQ(exact->GetMaxBytes(), 2 * (header + 1));
    exact->Release();
    CLogFile* roomy = Make("tiny3", CLogFile::kModeWrap, header + 2);
    EXPECT_EQ(roomy->GetMaxBytes(), header + 2);
    roomy->Release();
}

TEST_F(LogFileTest, RotationJustPastTheLimit)
{
    WriteFileText(folder / "fettle.1.old", "an older backup\r\n");
    WriteFileText(folder / "fettle.log", "the previous run\r\n");
    CLogFile* log = Make("fettle", CLogFile::kModeBackups, 0x1000, 1);
    const uint32_t start = log->GetWriteOffset();
    EXPECT_EQ(Read("fettle.log").substr(0, 18), "the previous run\r\n"); // appended
    std::string written;
    testing::internal::CaptureStdout();
    uint32_t lines = 0;
    while (log->GetTimesWrapped() == 0) {
        const std::string text = "line " + std::to_string(lines++);
        ASSERT_EQ(log->Write(3, 0, text.c_str()), CLogSink::kWritten);
        if (log->GetTimesWrapped() == 0)
            written += "000000000.000: " + text + "\r\n";
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    log->Release();

    // The last line passed the limit and went with the old file.
    const std::string backup = Read("fettle.1.old");
    EXPECT_EQ(backup.substr(0, 18), "the previous run\r\n");
    EXPECT_NE(backup.find("// Times wrapped: 0\t"), std::string::npos);
    EXPECT_EQ(backup.substr(start, written.size()), written);
    EXPECT_EQ(backup.size(),
        start + written.size() + ("000000000.000: line " + std::to_string(lines - 1) + "\r\n").size());
    EXPECT_GT(backup.size(), 0x1000u);
    EXPECT_EQ(backup.find("an older backup"), std::string::npos);

    const std::string current = Read("fettle.log");
    EXPECT_EQ(current.rfind("//****", 0), 0u); // a fresh header first
    EXPECT_NE(current.find("// Times wrapped: 1\t"), std::string::npos);
    EXPECT_EQ(current.find("line "), std::string::npos);
    EXPECT_EQ(printed,
        "Removing [" + folder / "fettle.1.old" + "]\nRenaming [" + folder / "fettle.log" + "] to [" +
            folder / "fettle.1.old" + "]\n");
}

// Several limits' worth: the number of wraps is computed from the header
// format and the line sizes, independently of the log.
TEST_F(LogFileTest, WrapCountOverSeveralLimits)
{
    testing::internal::CaptureStdout(); // the rotation's messages
    for (uint32_t mode : {CLogFile::kModeBackups, CLogFile::kModeWrap, CLogFile::kModeDated}) {
        for (uint32_t maxBytes : {2000u, 3000u, 7777u}) {
            TempFolder own;
            const std::string path = own / "multi.log";
            CLogFile* log = new CLogFile(CoreString("multi"), CoreString(), CoreString("test log"),
                CoreString(own.Path().c_str()), mode, true, maxBytes, 3, &environment);
            uint32_t writes = 0;
            uint64_t bytes = 0;
            uint32_t wraps = 0;
            uint64_t offset = 0;
            auto line = [&](size_t length) {
                offset += length;
                bytes += length;
                ++writes;
            };
            line(HeaderLength(path, "test log", 0, 0, 0));
            for (int i = 0; i < 300; ++i) {
                const std::string text =
                    "entry " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), '.');
                ASSERT_EQ(log->Write(3, 0, text.c_str()), CLogSink::kWritten);
                line(15 + text.size() + 2);
                if (offset > maxBytes) {
                    ++wraps;
                    offset = 0;
                    line(HeaderLength(path, "test log", wraps, writes, bytes));
                }
            }
            EXPECT_EQ(log->GetTimesWrapped(), wraps) << mode << " " << maxBytes;
            EXPECT_EQ(log->GetWriteOffset(), offset) << mode << " " << maxBytes;
            EXPECT_EQ(log->GetWrites(), writes);
            log->Release();
            EXPECT_NE(
                ReadFileText(path).value_or("").find("// Times wrapped: " + std::to_string(wraps) + "\t"),
                std::string::npos);
            if (mode == CLogFile::kModeBackups) {
                for (uint32_t k = 1; k <= 3; ++k)
                    EXPECT_EQ(Exists(own / ("multi." + std::to_string(k) + ".old")), k <= wraps) << k;
                EXPECT_FALSE(Exists(own / "multi.4.old"));
            }
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(LogFileTest, NoBackupsJustEmptiesTheLog)
{
    CLogFile* log = Make("nobackup", CLogFile::kModeBackups, 2000, 0);
    while (log->GetTimesWrapped() == 0)
        log->Write(3, 0, "some text to fill the log");
    log->Release();
    EXPECT_FALSE(Exists(folder / "nobackup.1.old"));
    EXPECT_NE(Read("nobackup.log").find("// Times wrapped: 1\t"), std::string::npos);
    EXPECT_EQ(Read("nobackup.log").find("some text"), std::string::npos);
}

TEST_F(LogFileTest, DatedArchives)
{
    // The first free name of the day takes the old file.
    WriteFileText(folder / "day_2026-1-7_1.log.old", "taken");
    CLogFile* log = Make("day", CLogFile::kModeDated, 2000);
    while (log->GetTimesWrapped() == 0)
        log->Write(3, 0, "filling the day's log");
    log->Release();
    EXPECT_EQ(Read("day_2026-1-7_1.log.old"), "taken");
    EXPECT_NE(Read("day_2026-1-7_2.log.old").find("filling the day's log"), std::string::npos);
    EXPECT_NE(Read("day.log").find("// Times wrapped: 1\t"), std::string::npos);
    EXPECT_EQ(Read("day.log").find("filling"), std::string::npos);

    // With all 100 names of the day taken, the log is emptied without a copy.
    for (int n = 1; n <= 100; ++n)
        WriteFileText(folder / ("full_2026-1-7_" + std::to_string(n) + ".log.old"), "taken");
    CLogFile* full = Make("full", CLogFile::kModeDated, 2000);
    while (full->GetTimesWrapped() == 0)
        full->Write(3, 0, "filling the full log");
    full->Release();
    const std::string text = Read("full.log");
    EXPECT_EQ(text.rfind("//****", 0), 0u);
    EXPECT_NE(text.find("// Times wrapped: 1\t"), std::string::npos);
    EXPECT_EQ(text.find("filling"), std::string::npos);
    for (int n = 1; n <= 100; ++n)
        ASSERT_EQ(Read("full_2026-1-7_" + std::to_string(n) + ".log.old"), "taken");
    EXPECT_FALSE(Exists(folder / "full_2026-1-7_101.log.old"));
}

TEST_F(LogFileTest, WrapModesRewriteFromTheStart)
{
    // Mode 1 empties the file when it opens; modes 1 and 3 cut it at the
    // write offset when it passes the limit and start again at 0.
    WriteFileText(folder / "wrap.log", std::string(5000, '~'));
    CLogFile* log = Make("wrap", CLogFile::kModeWrap, 2000);
    EXPECT_EQ(Read("wrap.log").find('~'), std::string::npos);
    while (log->GetTimesWrapped() == 0)
        log->Write(3, 0, "wrapping text");
    const uint32_t offset = log->GetWriteOffset();
    log->Write(3, 0, "after the wrap");
    log->Release();
    const std::string text = Read("wrap.log");
    EXPECT_EQ(text.rfind("//****", 0), 0u);
    EXPECT_NE(text.find("// Times wrapped: 1\t"), std::string::npos);
    EXPECT_EQ(text.find("000000000.000: after the wrap\r\n"), offset);
    EXPECT_GT(text.size(), 2000u); // the older lines after it are kept until overwritten

    // Mode 0 writes from offset 0 over the old content and never wraps.
    WriteFileText(folder / "keep.log", std::string(5000, 'k'));
    CLogFile* keep = Make("keep", CLogFile::kModeKeep, 2000);
    for (int i = 0; i < 100; ++i)
        keep->Write(3, 0, "keeping text");
    EXPECT_EQ(keep->GetTimesWrapped(), 0u);
    keep->Release();
    const std::string kept = Read("keep.log");
    EXPECT_EQ(kept.rfind("//****", 0), 0u);
    EXPECT_EQ(kept.find("// Times wrapped: 0\t"), kept.find("// Times wrapped"));
}

// Mode-3 fixtures: the header, then lines with their stamps.
std::string Fixture(const std::vector<std::string>& lines)
{
    std::string text = "//****\r\n// Filename: x\r\n//****\r\n";
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

TEST_F(LogFileTest, ResumeScan)
{
    const std::string longLine(5000, 'z'); // crosses the scan's pieces
    const struct {
        const char* name;
        std::vector<std::string> lines;
        int resumeAt; // index of the line writing resumes at; -1 the end of the file
    } cases[] = {
        // Wrapped older data follows the newest entry.
        {"older data follows",
            {"000000500.000: a", "000000700.000: b", "continued", "000000200.000: c", "000000300.000: d"}, 3},
        {"newest last", {"000000010.000: a", "000000020.000: b", "continuation"}, -1},
        {"equal stamps", {"000000010.000: a", "000000010.000: b", "000000010.000: c"}, -1},
        {"a header ends the entry", {"000000500.000: a", "//****", "000000200.000: b"}, 1},
        // A stamp below 120 after a larger one is a restarted game clock: it
        // continues the older count, so 5, 7, 2 ends with the newest entry.
        {"restarted clock", {"000000005.000: a", "000000007.000: b", "000000002.000: c"}, -1},
        {"restarted after a header", {"000000900.000: a", "//****", "000000001.000: b", "000000003.000: c"},
            -1},
        {"long lines", {"000000500.000: " + longLine, longLine, "000000300.000: " + longLine, longLine}, 2},
        {"header only", {}, -2}, // -2: offset 0
    };
    for (const auto& c : cases) {
        const std::string text = Fixture(c.lines);
        WriteFileText(folder / "scan.log", text);
        uint32_t expected = 0;
        if (c.resumeAt == -1) {
            expected = static_cast<uint32_t>(text.size());
        } else if (c.resumeAt >= 0) {
            expected = static_cast<uint32_t>(Fixture({}).size());
            for (int i = 0; i < c.resumeAt; ++i)
                expected += static_cast<uint32_t>(c.lines[static_cast<size_t>(i)].size() + 2);
        }
        EXPECT_EQ(CLogFile::FindResumeOffset(CoreString((folder / "scan.log").c_str())), expected) << c.name;
    }
    EXPECT_EQ(CLogFile::FindResumeOffset(CoreString((folder / "none.log").c_str())), 0u);

    // The log opens there and writes its header over what follows.
    const std::vector<std::string> lines = {
        "000000500.000: a", "000000700.000: b", "continued", "000000200.000: c", "000000300.000: d"};
    const std::string before = Fixture(lines);
    WriteFileText(folder / "resume.log", before);
    const size_t at = before.find("000000200.000");
    environment.game = 1.5;
    CLogFile* log = Make("resume", CLogFile::kModeResume, 0x100000);
    log->Write(3, 0, "resumed");
    log->Release();
    const std::string after = Read("resume.log");
    EXPECT_EQ(after.substr(0, at), before.substr(0, at));
    EXPECT_EQ(after.compare(at, 6, "//****"), 0);
    EXPECT_NE(after.find("000000001.500: resumed\r\n"), std::string::npos);
}

TEST_F(LogFileTest, TimeLineEveryTenMinutes)
{
    CLogFile* log = Make("time", CLogFile::kModeWrap, 0x100000);
    EXPECT_DOUBLE_EQ(log->GetNextTimeLine(), 600.0);
    const uint32_t header = log->GetWriteOffset();
    environment.wall = kLater;
    environment.game = 599.9;
    log->Write(3, 0, "before");
    environment.game = 600;
    log->Write(3, 0, "at ten minutes");
    EXPECT_DOUBLE_EQ(log->GetNextTimeLine(), 1200.0);
    environment.game = 700;
    log->Write(3, 0, "no line");
    log->SetPeriodicTimeLine(false);
    environment.game = 5000;
    log->Write(3, 0, "switched off");
    log->SetPeriodicTimeLine(true);
    EXPECT_DOUBLE_EQ(log->GetNextTimeLine(), 5600.0);
    environment.game = 5600;
    log->Write(3, 0, "on again");
    log->Release();
    EXPECT_EQ(Read("time.log").substr(header),
        "000000599.900: before\r\n"
        "000000600.000: at ten minutes\r\n"
        "000000600.000: Current system time is Wed Jan  7 10:00:00 2026\r\n"
        "000000700.000: no line\r\n"
        "000005000.000: switched off\r\n"
        "000005600.000: on again\r\n"
        "000005600.000: Current system time is Wed Jan  7 10:00:00 2026\r\n");

    // Switching on never puts the next line later than it already was.
    CLogFile* early = Make("early", CLogFile::kModeWrap, 0x100000);
    environment.game = 5700;
    early->SetPeriodicTimeLine(true);
    EXPECT_DOUBLE_EQ(early->GetNextTimeLine(), 6200.0);
    early->Release();
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedWritesNothing)
{
    CLogFile* log = new CLogFile(CoreString("x"), CoreString(), CoreString(),
        CoreString((folder / "missing/folder").c_str()), CLogFile::kModeBackups, true, 0x100000, 1,
        &environment);
    EXPECT_FALSE(log->IsOpen());
    EXPECT_EQ(log->Write(3, 0, "lost"), CLogSink::kFailed);
    EXPECT_EQ(log->GetWrites(), 0u);
    EXPECT_EQ(log->GetBytesWritten(), 0u);
    log->Flush();
    log->Release();
}

// Logs in a folder every user may write (mode 1777, as /tmp) in the test's
// folder, where another user plants things, and a private file of the
// player's (0600) that a plant may lead to. Needs root to plant as another
// user.
class LogFilePlantTest : public LogFileTest {
protected:
    void SetUp() override
    {
        LogFileTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to plant as another user";
        fs::permissions(folder.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directory(shared);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        WriteFileText(ours, secret);
        ASSERT_EQ(chmod(ours.c_str(), 0600), 0);
    }

    const std::string shared = folder / "shared";
    const std::string ours = folder / "ours";
    const std::string secret = "a private file of the player's\n";
};

// A log in a folder other users may write (the uninstall helper's log lies
// in whatever folder it was started in), with another user's plant of each
// kind at its name: the log stays closed and says why, writes nothing
// through the plant, neither the plant nor the private file a link leads to
// changes, and nothing waits (a mode-3 log's resume scan reads no FIFO). The
// default log's new path is refused the same way.
TEST_F(LogFilePlantTest, InAFolderOthersWriteOnlyAFileOfOurOwnIsEverWritten)
{
    for (const testsupport::Plant plant : testsupport::kEveryPlantOfAFile) {
        for (const uint32_t mode : {CLogFile::kModeBackups, CLogFile::kModeWrap, CLogFile::kModeResume}) {
            SCOPED_TRACE(std::string(testsupport::PlantName(plant)) + ", mode " + std::to_string(mode));
            const std::string name = shared + "/planted.log";
            std::error_code ignored;
            fs::remove_all(name, ignored);
            fs::remove(name + ".made", ignored);
            ASSERT_TRUE(testsupport::PlantAs(testsupport::kPlanter, plant, {name}, ours));
            const auto started = std::chrono::steady_clock::now();
            testing::internal::CaptureStderr();
            CLogFile* log = new CLogFile(CoreString("planted"), CoreString(), CoreString(),
                CoreString(shared.c_str()), mode, true, 0x100000, 1, &environment);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(log->IsOpen());
            EXPECT_NE(log->OpenError(), 0);
            EXPECT_EQ(log->Write(3, 0, "never written"), CLogSink::kFailed);
            log->Release();
            EXPECT_NE(said.find("The log " + name + " cannot be used ("), std::string::npos) << said;
            EXPECT_EQ(CLogFile::FindResumeOffset(CoreString(name.c_str())), 0u);
            CFileLogSink* sink = new CFileLogSink(true);
            EXPECT_FALSE(sink->SetPath(CoreString(name.c_str())));
            EXPECT_EQ(sink->Write(3, 0, "never written\n"), CLogSink::kFailed);
            sink->Release();
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
            EXPECT_EQ(testsupport::PlantChange(plant, testsupport::kPlanter, name, ours), "");
            EXPECT_EQ(ReadFileText(ours).value_or(""), secret);
        }
    }
}

// A full log in a folder others write rotates past whatever another user put
// at its backup name or at its dated archive's name: nothing of theirs is
// moved, removed or written through, and the log goes on in a file of its
// own (emptied without a copy when the backup name is taken).
TEST_F(LogFilePlantTest, RotationPastAPlantAtTheBackupNameTouchesNoPlant)
{
    tm local{};
    CoreLocalTime(local, environment.wall);
    const std::string dated = shared + "/rot_" + std::to_string(local.tm_year + 1900) + "-" +
        std::to_string(local.tm_mon + 1) + "-" + std::to_string(local.tm_mday) + "_1.log.old";
    for (const testsupport::Plant plant : testsupport::kEveryPlantOfAFile) {
        for (const uint32_t mode : {CLogFile::kModeBackups, CLogFile::kModeDated}) {
            SCOPED_TRACE(std::string(testsupport::PlantName(plant)) + ", mode " + std::to_string(mode));
            for (const auto& entry : fs::directory_iterator(shared))
                fs::remove_all(entry.path());
            const std::string planted = mode == CLogFile::kModeBackups ? shared + "/rot.1.old" : dated;
            ASSERT_TRUE(testsupport::PlantAs(testsupport::kPlanter, plant, {planted}, ours));
            CLogFile* log = new CLogFile(CoreString("rot"), CoreString(), CoreString(),
                CoreString(shared.c_str()), mode, true, 2048, 1, &environment);
            ASSERT_TRUE(log->IsOpen());
            testing::internal::CaptureStdout();
            for (int i = 0; i < 40; ++i)
                EXPECT_EQ(log->Write(3, 0, "a line long enough to fill the log in a few dozen of them"),
                    CLogSink::kWritten);
            testing::internal::GetCapturedStdout();
            EXPECT_GT(log->GetTimesWrapped(), 0u);
            EXPECT_TRUE(log->IsOpen());
            log->Release();
            EXPECT_EQ(testsupport::PlantChange(plant, testsupport::kPlanter, planted, ours), "");
            EXPECT_EQ(ReadFileText(ours).value_or(""), secret);
            EXPECT_NE(
                ReadFileText(shared + "/rot.log").value_or("").find("a line long enough"), std::string::npos);
        }
    }
}

// The default log opened at start and a log file of the module's opened on
// the same file later (a program whose default log and log file are one
// file: the uninstall helper run from its own folder): the default log hands
// the file over and writes nothing more, so every line is in the file once,
// at its place, and nothing that was there is lost.
TEST_F(LogFileTest, TheDefaultLogHandsItsFileToTheLogFileThatOpensIt)
{
    const std::string path = folder / "shared.log";
    WriteFileText(path, "an earlier run's line\r\n");
    CFileLogSink* sink = new CFileLogSink(true);
    ASSERT_TRUE(sink->SetPath(CoreString(path.c_str())));
    EXPECT_EQ(sink->Write(3, 0, "before the log file\n"), CLogSink::kWritten);
    CLogFile* log = Make("shared", CLogFile::kModeBackups, 0x100000);
    ASSERT_TRUE(log->IsOpen());
    EXPECT_EQ(sink->Write(3, 0, "the default log's line\n"), CLogSink::kNotHandled);
    EXPECT_EQ(log->Write(3, 0, "the log file's line"), CLogSink::kWritten);
    // A second log file of the module on the same file is still refused.
    CLogFile* second = Make("shared", CLogFile::kModeBackups, 0x100000);
    EXPECT_FALSE(second->IsOpen());
    second->Release();
    log->Release();
    sink->Release();
    const std::string text = Read("shared.log");
    EXPECT_EQ(text.rfind("an earlier run's line\r\n000000000.000: before the log file\n//****", 0), 0u)
        << text;
    EXPECT_EQ(text.find("the default log's line"), std::string::npos) << text;
    const std::string last = "000000000.000: the log file's line\r\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

// The number of the descriptor this process has open on path (-1: none).
int DescriptorOn(const std::string& path)
{
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == path)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// A host that closes every descriptor it did not open (close_range, as
// daemons do) and opens files of its own, which get the numbers: a log line
// (a crash report's the same) never goes into the host's file; the log is
// opened again by its name and the line goes there, after what it held.
TEST_F(LogFileTest, ALineAfterTheHostTookTheDescriptorGoesToTheLogNotTheHostsFile)
{
    CLogFile* log = Make("kept", CLogFile::kModeBackups, 0x100000);
    CFileLogSink* sink = new CFileLogSink(true);
    ASSERT_TRUE(sink->SetPath(CoreString((folder / "default.log").c_str())));
    EXPECT_EQ(log->Write(3, 0, "first"), CLogSink::kWritten);
    EXPECT_EQ(sink->Write(3, 0, "first\n"), CLogSink::kWritten);
    for (const std::string name : {"kept.log", "default.log"}) {
        const int fd = DescriptorOn(folder / name);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(close(fd), 0);
        const std::string hosts = folder / (name + ".host");
        const int host = open(hosts.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(host, 0);
        if (host != fd) {
            ASSERT_EQ(dup2(host, fd), fd);
            close(host);
        }
    }
    EXPECT_EQ(log->Write(3, 0, "after the host"), CLogSink::kWritten);
    EXPECT_EQ(sink->Write(3, 0, "after the host\n"), CLogSink::kWritten);
    log->Release();
    sink->Release();
    EXPECT_EQ(Read("kept.log.host"), "");
    EXPECT_EQ(Read("default.log.host"), "");
    const std::string kept = Read("kept.log");
    EXPECT_NE(kept.find("000000000.000: first\r\n//****"), std::string::npos) << kept;
    const std::string last = "000000000.000: after the host\r\n";
    EXPECT_EQ(kept.substr(kept.size() - last.size()), last) << kept;
    EXPECT_EQ(Read("default.log"), "000000000.000: first\n000000000.000: after the host\n");
    // The host's descriptors are the host's still.
    for (const std::string name : {"kept.log.host", "default.log.host"}) {
        const int fd = DescriptorOn(folder / name);
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0)
            close(fd);
    }
}

// A write that fails part way (a file-size limit here; a full disk is the
// same to the log) leaves no part of its line at the file's end, with limits
// from inside the header to past the second line, in the patch client's mode,
// the wrapping mode and mode 0 over older content. Each limit runs in a
// child process, since the limit is the process's.
TEST_F(LogFileTest, AFailedWriteLeavesNoPartOfItsLine)
{
    constexpr int kMostLines = 100;
    const std::string oldContent = std::string(2000, 'o') + "\r\n";
    const struct {
        uint32_t mode;
        bool olderContent;
    } cases[] = {
        {CLogFile::kModeBackups, false},
        {CLogFile::kModeWrap, false},
        {CLogFile::kModeKeep, true},
    };
    const std::string path = folder / "limited.log";
    const size_t header = HeaderLength(path, "test log", 0, 0, 0);
    const size_t line = std::string("000000000.000: line 0\r\n").size();
    for (const auto& c : cases) {
        // Limits inside the header, at its end, inside a line, between its CR
        // and LF, at a line's end and just past it.
        for (const size_t limit : {header - 3, header - 1, header, header + 1, header + line - 2,
                 header + line - 1, header + line, header + line + 1, header + 2 * line + 5}) {
            const std::string label = "mode " + std::to_string(c.mode) + " limit " + std::to_string(limit);
            std::filesystem::remove(path);
            if (c.olderContent)
                WriteFileText(path, oldContent);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Past the limit a write fails with EFBIG instead of a signal.
                signal(SIGXFSZ, SIG_IGN);
                rlimit small{static_cast<rlim_t>(limit), RLIM_INFINITY};
                if (setrlimit(RLIMIT_FSIZE, &small) != 0)
                    _exit(2);
                CLogFile* log = Make("limited", c.mode, 0x100000);
                // Lines until one fails, and two more that fail as well.
                int failed = 0;
                for (int i = 0; i < kMostLines && failed < 3; ++i) {
                    const std::string text = "line " + std::to_string(i);
                    failed += log->Write(3, 0, text.c_str()) == CLogSink::kFailed ? 1 : 0;
                }
                // Room again (the disk freed): the next line follows the
                // last whole one.
                rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
                if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0 ||
                    log->Write(3, 0, "after") != CLogSink::kWritten)
                    _exit(3);
                log->Release();
                _exit(failed == 3 ? 0 : 4);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label << ": status " << status;
            const std::string text = Read("limited.log");
            if (c.olderContent) {
                // Writing from offset 0 over older content: whatever failed,
                // the file keeps its length and the older content beyond the
                // limit is not cut.
                ASSERT_EQ(text.size(), oldContent.size()) << label;
                EXPECT_EQ(text.substr(limit + 32), oldContent.substr(limit + 32)) << label;
                continue;
            }
            // Whole lines only: the header (or none of it), lines 0 to k-1,
            // then the line written after the failure.
            size_t at = 0;
            if (text.rfind("//", 0) == 0) {
                ASSERT_GE(text.size(), header) << label;
                at = header;
            }
            int next = 0;
            while (text.compare(at, 15, "000000000.000: ") == 0 && text.compare(at + 15, 5, "line ") == 0) {
                const std::string expected = "000000000.000: line " + std::to_string(next) + "\r\n";
                ASSERT_EQ(text.compare(at, expected.size(), expected), 0) << label << "\n" << text;
                at += expected.size();
                ++next;
            }
            EXPECT_LE(at, limit) << label;
            EXPECT_EQ(text.substr(at), "000000000.000: after\r\n") << label << "\n" << text;
        }
    }
}

TEST_F(LogFileTest, OneWriterPerFileInOneProcess)
{
    CLogFile* first = Make("shared", CLogFile::kModeBackups, 0x100000);
    first->Write(3, 0, "first writer");
    const std::string before = Read("shared.log");
    // A second log on the same file, even one that would empty it, gets no
    // handle and leaves the file alone.
    for (uint32_t mode : {CLogFile::kModeBackups, CLogFile::kModeWrap}) {
        CLogFile* second = Make("shared", mode, 0x100000);
        EXPECT_FALSE(second->IsOpen());
        EXPECT_EQ(second->Write(3, 0, "second writer"), CLogSink::kFailed);
        second->Release();
    }
    EXPECT_EQ(Read("shared.log"), before);
    first->Release();
    // Once the first is gone the file can be opened again.
    CLogFile* third = Make("shared", CLogFile::kModeBackups, 0x100000);
    EXPECT_TRUE(third->IsOpen());
    third->Release();
}

TEST_F(LogFileTest, ASecondProcessGetsNoHandle)
{
    CLogFile* log = Make("held", CLogFile::kModeBackups, 0x100000);
    log->Write(3, 0, "held by the test");
    const std::string before = Read("held.log");
    CoretoolProcess other({"log-spam", "5", "2", "--dir", folder.Path().string(), "--name", "held"});
    EXPECT_EQ(other.Finish(), "open=0 written=0 wrapped=0\n");
    EXPECT_EQ(Read("held.log"), before);
    log->Release();

    CoretoolProcess alone({"log-spam", "5", "2", "--dir", folder.Path().string(), "--name", "held"});
    EXPECT_EQ(alone.Finish(), "open=1 written=10 wrapped=0\n");
    EXPECT_NE(Read("held.log").find("thread 1 line 4\r\n"), std::string::npos);
}

// Lines written by "thread <t> line <i>" writers, found in a set of files:
// every line exactly once, whole.
void ExpectAllLines(const std::vector<std::string>& texts, uint32_t threads, uint32_t lines)
{
    std::map<std::string, int> seen;
    for (const std::string& text : texts) {
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << "a line without its CRLF";
            const std::string line = text.substr(start, end - start);
            start = end + 2;
            if (line.rfind("//", 0) == 0)
                continue;
            ASSERT_EQ(line.rfind("000000000.000: thread ", 0), 0u) << line;
            ++seen[line.substr(15)];
        }
    }
    for (uint32_t t = 0; t < threads; ++t) {
        for (uint32_t i = 0; i < lines; ++i) {
            const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i);
            ASSERT_EQ(seen[line], 1) << line;
        }
    }
    EXPECT_EQ(seen.size(), size_t(threads) * lines);
}

TEST_F(LogFileTest, LogFileConcurrencyEightThreadsLoseNoLine)
{
    constexpr uint32_t kThreads = 8;
    constexpr uint32_t kLines = 400;
    for (uint32_t maxBytes : {0x100000u, 8000u}) {
        TempFolder own;
        // Enough backups that rotation under load keeps every line.
        CLogFile* log = new CLogFile(CoreString("busy"), CoreString(), CoreString("test log"),
            CoreString(own.Path().c_str()), CLogFile::kModeBackups, true, maxBytes, 1000, &environment);
        std::vector<std::thread> threads;
        testing::internal::CaptureStdout();
        for (uint32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([log, t] {
                for (uint32_t i = 0; i < kLines; ++i) {
                    const std::string text =
                        "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
                    EXPECT_EQ(log->Write(3, 0, text.c_str()), CLogSink::kWritten);
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        testing::internal::GetCapturedStdout();
        const uint32_t wraps = log->GetTimesWrapped();
        log->Release();
        EXPECT_EQ(wraps == 0, maxBytes == 0x100000u);
        std::vector<std::string> texts{ReadFileText(own / "busy.log").value_or("")};
        for (uint32_t k = 1; k <= wraps; ++k)
            texts.push_back(ReadFileText(own / ("busy." + std::to_string(k) + ".old")).value_or(""));
        ExpectAllLines(texts, kThreads, kLines);
    }
}

// The default stdio log: named after the executable, in the game's
// application-data folder, numbered per running instance.
class DefaultLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_data.emplace("XDG_DATA_HOME", folder / "data");
        m_runtime.emplace("XDG_RUNTIME_DIR", folder / "runtime");
        fs::create_directories(folder / "runtime");
        fs::permissions(folder / "runtime", fs::perms::owner_all);
    }
    void TearDown() override { LogRelease(); }

    std::string LogFolder() const { return folder / "data/Eldavorn"; }
    static std::string ExecutableName()
    {
        char exe[4096] = {};
        return readlink("/proc/self/exe", exe, sizeof exe - 1) > 0 ? fs::path(exe).filename().string() : "";
    }

    TempFolder folder;
    std::optional<ScopedEnv> m_data;
    std::optional<ScopedEnv> m_runtime;
};

// Opened when the sink is made (a crash report may be its first line, when
// every descriptor is in use), and never emptied: an earlier run's file
// keeps its lines, the new ones follow.
TEST_F(DefaultLogTest, NamedAfterTheExecutableOpenedAtOnceAndNeverEmptied)
{
    const std::string path = LogFolder() + "/" + ExecutableName() + ".log";
    WriteFileText(path, "from an earlier run\n");
    CFileLogSink* sink = new CFileLogSink(true);
    EXPECT_EQ(std::string(sink->GetPath().View()), path);
    EXPECT_EQ(sink->OpenError(), 0);
    EXPECT_EQ(ReadFileText(path).value_or(""), "from an earlier run\n");

    CFileLogSink* second = new CFileLogSink(true); // another instance of the program
    EXPECT_EQ(std::string(second->GetPath().View()), LogFolder() + "/" + ExecutableName() + "_2.log");
    EXPECT_TRUE(Exists(LogFolder() + "/" + ExecutableName() + "_2.log")); // made at once, owner-only
    EXPECT_EQ(fs::status(LogFolder() + "/" + ExecutableName() + "_2.log").permissions(),
        fs::perms::owner_read | fs::perms::owner_write);
    second->Release();
    EXPECT_FALSE(Exists(LogFolder() + "/" + ExecutableName() + "_2.log"))
        << "made, never used, and left behind";

    EXPECT_EQ(sink->Write(3, 0, "first line\n"), CLogSink::kWritten);
    EXPECT_EQ(sink->Write(3, 0, "second line\n"), CLogSink::kWritten);
    const std::string lines = "from an earlier run\n000000000.000: first line\n000000000.000: second line\n";
    EXPECT_EQ(ReadFileText(path).value_or(""), lines);

    // A new path: the old file says where the log went.
    const std::string moved = folder / "moved.log";
    EXPECT_TRUE(sink->SetPath(CoreString(path.c_str()))); // the same file: nothing happens
    EXPECT_TRUE(sink->SetPath(CoreString(moved.c_str())));
    sink->Write(3, 0, "in the new file\n");
    EXPECT_EQ(ReadFileText(path).value_or(""), lines + "Creating a new log file at: " + moved + "\n");
    EXPECT_EQ(ReadFileText(moved).value_or(""), "000000000.000: in the new file\n");
    EXPECT_FALSE(sink->SetPath(CoreString((folder / "moved.log/not a folder/x.log").c_str())));
    EXPECT_EQ(sink->GetPath().Length(), 0u);
    EXPECT_EQ(sink->Write(3, 0, "nowhere\n"), CLogSink::kFailed);
    sink->Release();

    // Before the first line SetPath only moves to the new name: the file
    // opened at first goes without a word (and, unused, is removed).
    CFileLogSink* pending = new CFileLogSink(false);
    const std::string beside = std::string(pending->GetPath().View());
    EXPECT_TRUE(Exists(beside));
    const std::string early = folder / "early.log";
    EXPECT_TRUE(pending->SetPath(CoreString(early.c_str())));
    EXPECT_FALSE(Exists(beside));
    EXPECT_EQ(ReadFileText(early).value_or("?"), "");
    pending->Write(3, 0, "x\n");
    EXPECT_EQ(ReadFileText(early).value_or(""), "000000000.000: x\n");
    pending->Release();
    EXPECT_TRUE(Exists(early)) << "a file with lines is kept";
}

TEST_F(DefaultLogTest, BesideTheExecutableWithoutFileNameOnly)
{
    CFileLogSink* sink = new CFileLogSink(false);
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::string(sink->GetPath().View()), std::string(exe) + ".log");
    EXPECT_TRUE(Exists(std::string(exe) + ".log")); // opened at once
    sink->Release(); // nothing was written: the file it made goes
    EXPECT_FALSE(Exists(std::string(exe) + ".log"));
}

TEST_F(DefaultLogTest, LogInitWritesTheDefaultLog)
{
    LogInit(true);
    LogPrintf(3, 0, "through the logger %d", 7);
    LogRelease();
    EXPECT_EQ(ReadFileText(LogFolder() + "/" + ExecutableName() + ".log").value_or(""),
        "000000000.000: through the logger 7\n");
}

TEST_F(DefaultLogTest, TwoProcessesWriteTwoLogs)
{
    const std::vector<std::string> env{
        "XDG_DATA_HOME=" + folder / "data", "XDG_RUNTIME_DIR=" + folder / "runtime"};
    CoretoolProcess first({"log-default", "hello from the first"}, env);
    ASSERT_EQ(first.ReadLine(), "logged");
    CoretoolProcess second({"log-default", "hello from the second"}, env);
    ASSERT_EQ(second.ReadLine(), "logged");
    first.Finish();
    second.Finish();
    EXPECT_EQ(
        ReadFileText(LogFolder() + "/coretool.log").value_or(""), "000000000.000: hello from the first\n");
    EXPECT_EQ(
        ReadFileText(LogFolder() + "/coretool_2.log").value_or(""), "000000000.000: hello from the second\n");
}

} // namespace
