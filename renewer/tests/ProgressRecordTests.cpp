// The progress record: its text against golden bytes, the texts it refuses,
// numbers at their extremes, the file beside the patch folder (saved whole,
// never through a link, unchanged by a failed write), and the fuzz target's
// seed corpus with its truncations and mutations.
#include "ProgressRecordHarness.h"
#include "RenewerTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace renewer_test;

using Kind = RenewerProgressEntry::Kind;

RenewerProgressEntry Install(uint64_t size, int64_t seconds, uint32_t nanoseconds)
{
    return RenewerProgressEntry{Kind::kInstall, RenewerFileIdentity{size, seconds, nanoseconds}};
}

RenewerProgressEntry Deletion()
{
    return RenewerProgressEntry{Kind::kDelete, {}};
}

const RenewerProgressEntries kEntries = {
    {"NimraLauncher", Install(1234, 1700000000, 123456789)},
    {"data dir/old one.bin", Deletion()},
    {"lib\\libfettle.so", Install(0, -1, 0)},
};

const std::string kGolden = "renewer progress 1\n"
                            "install 1234 1700000000 123456789 NimraLauncher\n"
                            "delete data dir/old one.bin\n"
                            "install 0 -1 0 lib\\libfettle.so\n";

TEST(RenewerProgressFormat, EntriesAreWrittenAsTheGoldenTextAndReadBack)
{
    EXPECT_EQ(FormatProgressRecord(kEntries), kGolden);
    EXPECT_EQ(ParseProgressRecord(kGolden), kEntries);
    EXPECT_EQ(FormatProgressRecord({}), "renewer progress 1\n");
    EXPECT_EQ(ParseProgressRecord("renewer progress 1\n"), RenewerProgressEntries());
}

TEST(RenewerProgressFormat, EveryOtherSpellingIsRefused)
{
    const std::string header = "renewer progress 1\n";
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no header", "delete a.dll\n"},
        {"other version", "renewer progress 2\ndelete a.dll\n"},
        {"header without its line end", "renewer progress 1"},
        {"last line without its line end", header + "delete a.dll"},
        {"carriage return", header + "delete a.dll\r\n"},
        {"empty line", header + "\n"},
        {"unknown step", header + "copy a.dll\n"},
        {"no name", header + "delete \n"},
        {"install without a name", header + "install 1 2 3\n"},
        {"install with a missing number", header + "install 1 2 a.dll\n"},
        {"two blanks", header + "install 1  2 3 a.dll\n"},
        {"leading zero", header + "install 01 2 3 a.dll\n"},
        {"plus sign", header + "install +1 2 3 a.dll\n"},
        {"negative size", header + "install -1 2 3 a.dll\n"},
        {"negative zero", header + "install 1 -0 3 a.dll\n"},
        {"negative nanoseconds", header + "install 1 2 -3 a.dll\n"},
        {"a whole second of nanoseconds", header + "install 1 2 1000000000 a.dll\n"},
        {"size past 64 bits", header + "install 18446744073709551616 2 3 a.dll\n"},
        {"seconds past 63 bits", header + "install 1 9223372036854775808 3 a.dll\n"},
        {"seconds below the least", header + "install 1 -9223372036854775809 3 a.dll\n"},
        {"absolute name", header + "delete /etc/passwd\n"},
        {"parent folder", header + "delete ../a.dll\n"},
        {"control character", header + "delete a\tb.dll\n"},
        {"twice the same name", header + "delete a.dll\ndelete a.dll\n"},
        {"names out of order", header + "delete b.dll\ndelete a.dll\n"},
        {"a NUL byte", header + std::string("delete a\0b\n", 11)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ParseProgressRecord(c.text)) << c.why;
}

TEST(RenewerProgressFormat, NumbersAtTheirExtremesAreKeptExactly)
{
    const RenewerProgressEntries entries = {
        {"a", Install(0, 0, 0)},
        {"b", Install(1, 1, 1)},
        {"c", Install(0xFFFFFFFFull, -1, 999999999)},
        {"d", Install(0x100000000ull, 4102444800, 500)}, // 4 GiB; the year 2100
        {"e", Install(std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(), 0)},
        {"f", Install(std::numeric_limits<uint64_t>::max() - 1, std::numeric_limits<int64_t>::max(), 0)},
    };
    const std::string text = FormatProgressRecord(entries);
    EXPECT_NE(text.find("install 4294967296 4102444800 500 d\n"), std::string::npos) << text;
    EXPECT_NE(text.find("install 18446744073709551615 -9223372036854775808 0 e\n"), std::string::npos)
        << text;
    EXPECT_EQ(ParseProgressRecord(text), entries);
}

class ProgressRecordFile : public ::testing::Test {
protected:
    std::string Text() const { return ReadFile(m_record); }

    TempTree m_tree;
    const fs::path m_patch = m_tree / "install/temp";
    const fs::path m_record = m_tree / "install/temp.renewer-progress";
    const fs::path m_temporary = m_tree / "install/temp.renewer-progress.new";
};

TEST_F(ProgressRecordFile, LivesBesideThePatchFolderAndGoesWithItsLastEntry)
{
    fs::create_directories(m_patch);
    for (const std::string& folder : {m_patch.string(), m_patch.string() + "/", m_patch.string() + "//"})
        EXPECT_EQ(RenewerProgressRecord(folder).Path(), m_record.string()) << folder;

    RenewerProgressRecord record(m_patch.string());
    std::string problem;
    ASSERT_TRUE(record.Load(problem));
    EXPECT_EQ(record.Find("NimraLauncher"), nullptr);
    EXPECT_EQ(record.Save(), S_OK);
    EXPECT_FALSE(fs::exists(m_record)) << "an empty record is not written";

    for (const auto& [name, entry] : kEntries)
        record.Set(name, entry);
    EXPECT_FALSE(record.IsSaved());
    ASSERT_EQ(record.Save(), S_OK);
    EXPECT_TRUE(record.IsSaved());
    EXPECT_EQ(Text(), kGolden);
    EXPECT_FALSE(fs::exists(m_temporary));

    RenewerProgressRecord again(m_patch.string());
    ASSERT_TRUE(again.Load(problem)) << problem;
    ASSERT_NE(again.Find("NimraLauncher"), nullptr);
    EXPECT_EQ(*again.Find("NimraLauncher"), Install(1234, 1700000000, 123456789));
    again.Erase("NimraLauncher");
    again.Erase("not there");
    ASSERT_EQ(again.Save(), S_OK);
    EXPECT_EQ(Text(), "renewer progress 1\ndelete data dir/old one.bin\ninstall 0 -1 0 lib\\libfettle.so\n");
    again.Erase("data dir/old one.bin");
    again.Erase("lib\\libfettle.so");
    ASSERT_EQ(again.Save(), S_OK);
    EXPECT_FALSE(fs::exists(m_record));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_tree / "install"), {}), 1) << "only the patch folder";
}

// What Load refuses is reported and replaced by the next Save; through a link
// nothing is read or written.
TEST_F(ProgressRecordFile, UnreadableRecordsAreReportedAndReplacedNeverFollowed)
{
    const fs::path outside = m_tree / "outside.txt";
    const std::string header = "renewer progress 1\n";
    const size_t limit = RenewerProgressRecord::kMaxRecordBytes;
    // "delete <name>\n" filling the record to exactly the limit.
    const std::string largest = header + "delete " + std::string(limit - header.size() - 8, 'n') + "\n";
    ASSERT_EQ(largest.size(), limit);
    const struct {
        const char* what;
        std::function<void()> make;
        bool readable;
    } cases[] = {
        {"a record at the size limit", [&] { WriteFile(m_record, largest); }, true},
        {"one byte past the limit", [&] { WriteFile(m_record, largest + "x"); }, false},
        {"not a record", [&] { WriteFile(m_record, "hello\n"); }, false},
        {"a torn record", [&] { WriteFile(m_record, header + "delete a.d"); }, false},
        {"a folder", [&] { fs::create_directories(m_record / "inside"); }, false},
        {"a link to a record",
            [&] {
                WriteFile(outside, header + "delete a.dll\n");
                fs::create_symlink(outside, m_record);
            },
            false},
        {"a dangling link", [&] { fs::create_symlink(m_tree / "nowhere", m_record); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_tree / "install");
        fs::remove(outside);
        fs::create_directories(m_patch);
        c.make();
        RenewerProgressRecord record(m_patch.string());
        std::string problem;
        EXPECT_EQ(record.Load(problem), c.readable) << problem;
        EXPECT_EQ(problem.empty(), c.readable) << problem;
        if (!c.readable) {
            EXPECT_EQ(record.Find("a.dll"), nullptr);
            if (fs::is_directory(fs::symlink_status(m_record)))
                fs::remove_all(m_record);
            record.Set("a.dll", Deletion());
            ASSERT_EQ(record.Save(), S_OK);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_record)));
            EXPECT_EQ(Text(), header + "delete a.dll\n");
        }
        if (fs::exists(outside)) {
            EXPECT_EQ(ReadFile(outside), header + "delete a.dll\n");
        }
        EXPECT_FALSE(fs::exists(m_tree / "nowhere"));
    }
}

// A temporary file a killed run left, or a link planted in its place, is
// removed and made afresh; the link's target stays as it was.
TEST_F(ProgressRecordFile, ALeftoverTemporaryFileOrLinkIsReplacedNeverFollowed)
{
    const fs::path outside = m_tree / "outside.txt";
    WriteFile(outside, "precious\n");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        fs::remove_all(m_tree / "install");
        fs::create_directories(m_patch);
        if (link)
            fs::create_symlink(outside, m_temporary);
        else
            WriteFile(m_temporary, "renewer progress 1\ndelete left.dll\n");
        RenewerProgressRecord record(m_patch.string());
        record.Set("a.dll", Deletion());
        ASSERT_EQ(record.Save(), S_OK);
        EXPECT_EQ(Text(), "renewer progress 1\ndelete a.dll\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_temporary)));
        EXPECT_EQ(ReadFile(outside), "precious\n");
    }
}

TEST_F(ProgressRecordFile, AFailedWriteLeavesTheRecordOnDiskAsItWas)
{
    fs::create_directories(m_patch);
    RenewerProgressRecord record(m_patch.string());
    record.Set("a.dll", Deletion());
    ASSERT_EQ(record.Save(), S_OK);
    // A folder that is not empty where the temporary file goes.
    WriteFile(m_temporary / "inside", "x");
    record.Set("b.dll", Install(5, 6, 7));
    const HRESULT failed = record.Save();
    EXPECT_TRUE(FAILED(failed)) << std::hex << failed;
    EXPECT_FALSE(record.IsSaved());
    EXPECT_EQ(Text(), "renewer progress 1\ndelete a.dll\n");
    fs::remove_all(m_temporary);
    ASSERT_EQ(record.Save(), S_OK);
    EXPECT_EQ(Text(), "renewer progress 1\ndelete a.dll\ninstall 5 6 7 b.dll\n");
}

// The fuzz target's seed corpus, every truncation of each seed and seeded
// random mutations, through the same harness as the fuzz target.
TEST(RenewerProgressFormat, SeedCorpusAndMutationsKeepTheInvariants)
{
    size_t accepted = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(ELD_RENEWER_PROGRESS_CORPUS))) {
        if (ParseProgressRecord(ReadFile(entry.path())))
            ++accepted;
    }
    EXPECT_GE(accepted, 3u);
    EXPECT_GE(
        ReplaySeedCorpus(fs::path(ELD_RENEWER_PROGRESS_CORPUS), " \n0-9/.", RenewerProgressParseOne), 5u);
}

} // namespace
