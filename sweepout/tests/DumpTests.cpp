// Memory dumps saved from the crash dialog of a really crashed test program,
// read back with the system's own ELF and debugger tools.
#include "CrashRun.h"

#include "testsupport/ChildProcess.h"

namespace {

using sweepout_test::Answers;
using sweepout_test::Tree;

std::string Tool(const std::vector<std::string>& argv)
{
    return testsupport::RunProcess(argv, {}, std::chrono::seconds(60)).output;
}

bool Have(const char* path)
{
    return access(path, X_OK) == 0;
}

TEST(MemoryDump, AFullDumpIsACoreFileGdbReads)
{
    Tree tree(CRASHTEST_PATH);
    const std::string dump = tree.root + "/full.mdmp";
    const sweepout_test::Result r =
        tree.Run({"--test-crash", "null-read"}, {Answers("dump:full:" + dump + ",quit")});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_TRUE(std::filesystem::exists(dump)) << r.record << r.out;
    struct stat st { };
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(
        r.record.find("Dumping module " + tree.install + "/sweepout_crashtest\\r\\n"), std::string::npos)
        << r.record;
    EXPECT_NE(r.record.find("Dumping thread ID "), std::string::npos);
    EXPECT_NE(r.record.find("Got the MemoryCallback.\\r\\n"), std::string::npos);
    EXPECT_NE(r.record.find("\"progressDialog\":true"), std::string::npos);
    EXPECT_NE(r.record.find("\"outcome\":\"Successfully wrote " + dump + ".\\r\\n\""), std::string::npos);
    if (Have("/usr/bin/readelf")) {
        const std::string elf = Tool({"/usr/bin/readelf", "-h", "-n", dump});
        EXPECT_NE(elf.find("CORE (Core file)"), std::string::npos) << elf;
        EXPECT_EQ(sweepout_test::Count(elf, "NT_PRSTATUS"), 1u) << elf;
    }
    if (Have("/usr/bin/gdb")) {
        const std::string bt = Tool(
            {"/usr/bin/gdb", "-nx", "-batch", "-c", dump, tree.install + "/sweepout_crashtest", "-ex", "bt"});
        EXPECT_NE(bt.find("FaultingReadOfNull"), std::string::npos) << bt;
    }
}

TEST(MemoryDump, AMiniDumpIsSmallerAndStillShowsTheFault)
{
    Tree tree(CRASHTEST_PATH);
    const std::string full = tree.root + "/full.mdmp";
    const std::string mini = tree.root + "/mini.mdmp";
    const sweepout_test::Result r = tree.Run(
        {"--test-crash", "null-read"}, {Answers("dump:full:" + full + ",dump:mini:" + mini + ",quit")});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_TRUE(std::filesystem::exists(mini)) << r.record;
    ASSERT_TRUE(std::filesystem::exists(full)) << r.record;
    EXPECT_LT(std::filesystem::file_size(mini), std::filesystem::file_size(full));
    if (Have("/usr/bin/gdb")) {
        const std::string bt = Tool(
            {"/usr/bin/gdb", "-nx", "-batch", "-c", mini, tree.install + "/sweepout_crashtest", "-ex", "bt"});
        EXPECT_NE(bt.find("FaultingReadOfNull"), std::string::npos) << bt;
    }
}

TEST(MemoryDump, ACancelledDumpLeavesNoFile)
{
    Tree tree(CRASHTEST_PATH);
    const std::string dump = tree.root + "/cancelled.mdmp";
    const sweepout_test::Result r =
        tree.Run({"--test-crash", "null-read"}, {Answers("dump:full:" + dump + ":cancel@2,quit")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dump));
    EXPECT_NE(r.record.find("\"outcome\":\"Dump cancelled by user.\\r\\n\""), std::string::npos) << r.record;
    EXPECT_NE(r.out.find("Cancelling dump!\r\n"), std::string::npos);
}

TEST(MemoryDump, WithoutTheProgressFlagTheOutcomeIsOnlyPrinted)
{
    Tree tree(CRASHTEST_PATH);
    const std::string dump = tree.root + "/quiet.mdmp";
    const sweepout_test::Result r = tree.Run(
        {"--test-crash", "null-read", "--test-no-progress"}, {Answers("dump:full:" + dump + ",quit")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dump));
    EXPECT_NE(r.record.find("\"progressDialog\":false"), std::string::npos) << r.record;
    EXPECT_EQ(r.record.find("\"event\":\"progress\""), std::string::npos) << r.record;
    EXPECT_NE(r.out.find("Dumping thread ID "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Successfully wrote " + dump + ".\r\n"), std::string::npos) << r.out;
}

TEST(MemoryDump, AFileThatCannotBeCreatedGivesTheSystemError)
{
    Tree tree(CRASHTEST_PATH);
    sweepout_test::WriteText(tree.root + "/plain", "x");
    std::filesystem::create_directories(tree.root + "/folder");
    const struct {
        std::string path;
        int error;
    } cases[] = {{tree.root + "/plain/under-a-file.mdmp", 3}, {tree.root + "/folder", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::filesystem::remove(tree.root + "/record");
        const sweepout_test::Result r =
            tree.Run({"--test-crash", "null-read"}, {Answers("dump:full:" + c.path + ",quit")});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.record.find("\"outcome\":\"Dump file creation: CreateFile failed. Error: " +
                      std::to_string(c.error) + "\\r\\n\""),
            std::string::npos)
            << r.record;
    }
    EXPECT_FALSE(std::filesystem::exists(tree.root + "/plain/under-a-file.mdmp"));
    EXPECT_TRUE(std::filesystem::is_directory(tree.root + "/folder"));
    EXPECT_TRUE(std::filesystem::is_empty(tree.root + "/folder"));
}

} // namespace
