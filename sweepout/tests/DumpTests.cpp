// Memory dumps saved from the crash dialog of a really crashed test program,
// read back with the system's own ELF and debugger tools.
#include "CrashRun.h"

#include "testsupport/ChildProcess.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using sweepout_test::Answers;
using sweepout_test::Tree;

// Runs an external tool with the default process setup and a 60-second limit, and keeps only the
// output field of the result; its exit status is dropped, so callers judge the tool by the text it
// printed.
std::string Tool(const std::vector<std::string>& argv)
{
    return testsupport::RunProcess(argv, {}, std::chrono::seconds(60)).output;
}

// True when path exists and this process may execute it; the readelf and gdb checks below are
// skipped, not failed, when it is false.
bool Have(const char* path)
{
    return access(path, X_OK) == 0;
}

TEST(MemoryDump, AFullDumpIsACoreFileGdbReads)
{
    Tree tree(CRASHTEST_PATH);
    const std::string dump = tree.root + "/full.mdmp";
    // The answers script the crash dialog: one full dump to the given path, then quit, after which
    // exit status 3 is required.
    const sweepout_test::Result r =
        tree.Run({"--test-crash", "null-read"}, {Answers("dump:full:" + dump + ",quit")});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_TRUE(std::filesystem::exists(dump)) << r.record << r.out;
    struct stat st { };
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    // Only the permission bits are compared: the dump, which holds the process memory, must be
    // readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The record stores text JSON-escaped, so the program's CR LF endings appear there as the
    // literal sequence backslash r backslash n, which is what these search strings hold.
    EXPECT_NE(
        r.record.find("Dumping module " + tree.install + "/sweepout_crashtest\\r\\n"), std::string::npos)
        << r.record;
    EXPECT_NE(r.record.find("Dumping thread ID "), std::string::npos);
    EXPECT_NE(r.record.find("Got the MemoryCallback.\\r\\n"), std::string::npos);
    EXPECT_NE(r.record.find("\"progressDialog\":true"), std::string::npos);
    EXPECT_NE(r.record.find("\"outcome\":\"Successfully wrote " + dump + ".\\r\\n\""), std::string::npos);
    // readelf -h -n prints the ELF header and the notes; the header must say core file, and
    // exactly one NT_PRSTATUS note means register state for one thread was written.
    if (Have("/usr/bin/readelf")) {
        const std::string elf = Tool({"/usr/bin/readelf", "-h", "-n", dump});
        EXPECT_NE(elf.find("CORE (Core file)"), std::string::npos) << elf;
        EXPECT_EQ(sweepout_test::Count(elf, "NT_PRSTATUS"), 1u) << elf;
    }
    if (Have("/usr/bin/gdb")) {
        // -nx skips gdb's init files and -batch exits after the one command; the program's binary
        // is passed so the frames get names, and the faulting function must appear in the
        // backtrace.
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
    // Both dumps come from the same crash in one run, so their sizes compare like for like.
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

// A dump named where another user may have planted something (a FIFO, a link
// to a file of ours, another user's file writable by all) is refused at once
// and leaves what stands there as it was; the next dump, at a free name, is
// written. A FIFO held the dump (and the dialog) for good.
TEST(MemoryDump, APlantedFileIsNeitherWaitedOnNorWritten)
{
    Tree tree(CRASHTEST_PATH);
    const std::string fifo = tree.root + "/fifo.mdmp";
    const std::string link = tree.root + "/link.mdmp";
    const std::string ours = tree.root + "/ours.txt";
    const std::string others = tree.root + "/others.mdmp";
    const std::string free = tree.root + "/free.mdmp";
    // The FIFO is made first and the dialog is asked for it first; if opening it blocked, the
    // later dumps and the quit would never be answered.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    {
        std::ofstream(ours) << "ours";
        std::ofstream(others) << "theirs";
    }
    ASSERT_EQ(symlink(ours.c_str(), link.c_str()), 0);
    // others.mdmp becomes writable by everyone, so permission bits alone would not stop the
    // program from writing it.
    chmod(others.c_str(), 0666);
    // Handing the file to uid 65534 needs root; otherwise otherOwner is false, the file stays
    // ours, and the checks on it at the end are skipped.
    const bool otherOwner = geteuid() == 0 && chown(others.c_str(), 65534, 65534) == 0;
    const sweepout_test::Result r = tree.Run({"--test-crash", "null-read"},
        {Answers("dump:mini:" + fifo + ",dump:mini:" + link + ",dump:mini:" + others + ",dump:mini:" + free +
            ",quit")});
    EXPECT_EQ(r.status, 3) << r.err << r.record;
    // The free name is asked last, so its success shows the dialog was still answering after the
    // three refused names.
    EXPECT_NE(r.record.find("\"outcome\":\"Successfully wrote " + free + ".\\r\\n\""), std::string::npos)
        << r.record;
    // These absence checks search for unescaped text, so any mention of success for the planted
    // names fails them.
    EXPECT_EQ(r.record.find("Successfully wrote " + fifo), std::string::npos) << r.record;
    EXPECT_EQ(r.record.find("Successfully wrote " + link), std::string::npos) << r.record;
    struct stat st { };
    // lstat looks at the entry itself, so the link is checked as a link and not as the file it
    // points to.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // ours.txt holds the four bytes written above; a dump written through the link would change
    // its size.
    EXPECT_EQ(std::filesystem::file_size(ours), 4u) << "written through the link";
    if (otherOwner) {
        EXPECT_EQ(r.record.find("Successfully wrote " + others), std::string::npos) << r.record;
        // Six bytes is the length of the text written into others.mdmp before the run.
        EXPECT_EQ(std::filesystem::file_size(others), 6u) << "another user's file was given the dump";
    }
}

// The uninstall program itself, stopped by a signal while it waits inside the
// C library (a write of a log line to a full pipe), with a password and a ticket on
// its command line.
class SignalledDump : public ::testing::Test {
protected:
    // Distinct strings that cannot turn up by chance, searched for in both dumps and in every
    // captured text.
    static constexpr const char* kPassword = "pw-Zq7xK2-secret";
    static constexpr const char* kTicket = "tk-Qm3vR8-ticket";
    static constexpr const char* kQueueTicket = "gt-Wn5pJ4-queue";

    // SetUp runs before each test of this fixture, so each test gets its own signalled run; a
    // fatal assertion here stops the test body from running at all.
    void SetUp() override
    {
        mini = tree.root + "/mini.mdmp";
        full = tree.root + "/full.mdmp";
        // The values follow -password, -ticket and the --queueticket= form, so masking must handle
        // both separate and joined values; the mini dump is asked before the full one.
        run = tree.RunSignalled({"-user", "bob", "-password", kPassword, "-ticket", kTicket,
                                    "--queueticket=" + std::string(kQueueTicket)},
            {Answers("dump:mini:" + mini + ",dump:full:" + full + ",quit")}, SIGSEGV);
        ASSERT_EQ(run.status, 3) << run.out;
        ASSERT_TRUE(std::filesystem::exists(mini)) << run.record;
        ASSERT_TRUE(std::filesystem::exists(full)) << run.record;
    }

    // Reads a dump against the installed Sweepout binary, not the crash test program.
    std::string Gdb(const std::string& dump, const std::string& command)
    {
        return Tool(
            {"/usr/bin/gdb", "-nx", "-batch", "-c", dump, tree.install + "/Sweepout", "-ex", command});
    }

    // Initialised at construction, before SetUp uses tree.root and tree.install.
    Tree tree{SWEEPOUT_PATH};
    std::string mini;
    std::string full;
    sweepout_test::Result run;
};

TEST_F(SignalledDump, AMiniDumpNamesTheLibraryFrameAndTheProgramsFramesAboveIt)
{
    if (!Have("/usr/bin/gdb"))
        GTEST_SKIP() << "no gdb";
    EXPECT_LT(std::filesystem::file_size(mini), std::filesystem::file_size(full));
    // The mini dump must still record loaded libraries, or libc frames could not be named.
    const std::string libraries = Gdb(mini, "info sharedlibrary");
    EXPECT_NE(libraries.find("/libc.so.6"), std::string::npos) << libraries;
    for (const std::string& dump : {mini, full}) {
        SCOPED_TRACE(dump);
        const std::string bt = Gdb(dump, "bt");
        // "#0  0x... in __GI___libc_write (...) at ..." with debug symbols,
        // "#0  0x... in write () from .../libc.so.6" without.
        const size_t top = bt.find("\n#0 ");
        ASSERT_NE(top, std::string::npos) << bt;
        // Takes from '#' up to the end of that line; if no newline follows, find gives npos and
        // substr clamps the length to the end of the text.
        const std::string frame = bt.substr(top + 1, bt.find('\n', top + 1) - top - 1);
        EXPECT_NE(frame.find("write"), std::string::npos) << bt;
        EXPECT_EQ(frame.find("??"), std::string::npos) << bt;
        // The frames above the C library call must lead back through the log sink to the program's
        // main routine.
        EXPECT_NE(bt.find("CLogConsoleSink"), std::string::npos) << bt;
        EXPECT_NE(bt.find("sweepout::RunSweepout"), std::string::npos) << bt;
    }
}

TEST_F(SignalledDump, NoSecretOfTheCommandLineIsInTheDumpsOrTheLog)
{
    for (const char* secret : {kPassword, kTicket, kQueueTicket}) {
        SCOPED_TRACE(secret);
        for (const std::string& dump : {mini, full})
            EXPECT_EQ(sweepout_test::ReadText(dump).find(secret), std::string::npos) << dump;
        EXPECT_EQ(run.log.find(secret), std::string::npos);
        EXPECT_EQ(run.record.find(secret), std::string::npos);
        EXPECT_EQ(run.out.find(secret), std::string::npos);
        EXPECT_EQ(run.commandLine.find(secret), std::string::npos) << run.commandLine;
    }
    // Seven is the count of arguments after the program path: -user, bob, -password, its value,
    // -ticket, its value and the joined --queueticket= one; each value is replaced by eight
    // asterisks and the option names stay.
    EXPECT_NE(run.log.find("Launched with 7 args: [" + tree.install +
                  "/Sweepout -user bob -password ******** -ticket ******** --queueticket=********]"),
        std::string::npos)
        << run.log;
    if (Have("/usr/bin/gdb")) {
        // The process record: what gdb and file show as the command line.
        // (The record holds the first 79 characters.)
        const std::string shown =
            tree.install + "/Sweepout -user bob -password ******** -ticket ******** --queueticket=********";
        const std::string core = Gdb(mini, "info inferiors");
        // Only the first 79 characters are compared because the process record keeps no more.
        EXPECT_NE(core.find("Core was generated by `" + shown.substr(0, 79)), std::string::npos) << core;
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
    // r.out is raw console text, so its line end is a real CR LF and not the escaped form used in
    // the record.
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
    // One path whose parent is a regular file, so it cannot be created, and one that is an
    // existing folder; each must give its own error number in the outcome.
    const struct {
        std::string path;
        int error;
    } cases[] = {{tree.root + "/plain/under-a-file.mdmp", 3}, {tree.root + "/folder", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The record is removed before each run so a match cannot come from the previous case.
        std::filesystem::remove(tree.root + "/record");
        const sweepout_test::Result r =
            tree.Run({"--test-crash", "null-read"}, {Answers("dump:full:" + c.path + ",quit")});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.record.find("\"outcome\":\"Dump file creation: CreateFile failed. Error: " +
                      std::to_string(c.error) + "\\r\\n\""),
            std::string::npos)
            << r.record;
    }
    // Neither failure leaves anything behind: nothing under the plain file, and the folder stays
    // an empty folder.
    EXPECT_FALSE(std::filesystem::exists(tree.root + "/plain/under-a-file.mdmp"));
    EXPECT_TRUE(std::filesystem::is_directory(tree.root + "/folder"));
    EXPECT_TRUE(std::filesystem::is_empty(tree.root + "/folder"));
}

} // namespace
