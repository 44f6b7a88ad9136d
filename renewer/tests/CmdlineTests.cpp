// The self-patcher's command line: the splitter, the grammar with every
// message, the post command and its fall-back to the parent's executable,
// read through the static library; the narrow entry and the hidden password
// through the built libRenewer.so.
#include "CommandLineHarness.h"
#include "Renewer.h"
#include "RenewerTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace renewer_test;

// Builds the argument block that the log is expected to open with: a header line, then each
// argument on its own line after a tab. With no arguments only the header is left, which is what
// the "empty" rows expect.
std::string ArgumentList(const std::vector<std::string>& arguments)
{
    std::string text = "Argument List:\n";
    for (const std::string& argument : arguments)
        text += "\t" + argument + "\n";
    return text;
}

// Turns a wide field of the parsed context back into a narrow std::string through
// CoreString::FromWide, so it can be compared with the table's plain text.
std::string Narrow(const CoreWString& text)
{
    return CoreString::FromWide(text.Data()).Data();
}

// Rows of errors leave the parsed fields out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct ParseCase {
    // Shown by SCOPED_TRACE, so a failing expectation names its row.
    const char* name;
    std::optional<std::string> commandLine; // nullopt: a null command line
    // The HRESULT that parseRenewerCommandLine must return. The fields from pid on are compared
    // only when this is S_OK.
    HRESULT result;
    // The whole log file expected after the parse. It is compared exactly, so the wording, the
    // order and the trailing newlines of every message all count.
    std::string log;
    // Checked when the parse succeeded:
    uint32_t pid = 0;
    std::string display;
    // The names that follow the count, in the order given, as narrow text.
    std::vector<std::string> pending;
    // The program to restart. It is empty when neither the named command nor a fall-back was
    // found, as in the last row.
    std::string postCommand;
    // Each token after the command, put back in double quotes and joined by single spaces, e.g.
    // "-a b" and -c give `"-a b" "-c"`.
    std::string postArguments;
};

// The fixed folder block that a parse logs once pid, patch, application and backup folders are all
// read. The pid is passed as text because the log prints it in decimal: the row with 0x3FFFFFFF
// expects "1073741823".
std::string Folders(const char* pid)
{
    return std::string("parent pid: ") + pid + "\n" + "Patch Directory:       <p>\n" +
        "Application Directory: <a>\n" + "Backup Directory:      <b>\n";
}

TEST(RenewerCmdline, GrammarTable)
{
    TempTree tree;
    const fs::path log = tree / "Renewer.log";
    // Sends the library's log to a file in this test's own tree, so each row's output can be read
    // back whole and alone.
    RenewerSetLogPath(log.string());

    // Error rows give only name, line, result and log. The "huge count" row shows 0xFFFFFFFF
    // logged as -1 and then failing on one name. In the last row the count 1 takes only "x", so
    // "y" is read as the post command; the expected command is empty, with "y" and "/bin/sh" as
    // the arguments.
    const ParseCase cases[] = {
        {"null command line", std::nullopt, E_INVALIDARG,
            "Error: No command line given\nCould not parse the command line to get the argument list\n"},
        {"unclosed quote", "26 \"p a b", E_INVALIDARG,
            "Error: Mismatched quote (\")\nCould not parse the command line to get the argument list\n"},
        {"empty", "", E_INVALIDARG, ArgumentList({}) + "No arguments on the command line\n"},
        {"blanks and empty quotes only", "  \"\"  ", E_INVALIDARG,
            ArgumentList({}) + "No arguments on the command line\n"},
        {"-text alone", "-text", E_INVALIDARG, ArgumentList({"-text"}) + "No display text given\n"},
        {"-text without pid", "-text \"Hi there\"", E_INVALIDARG,
            ArgumentList({"-text", "Hi there"}) + "No parent PID given\n"},
        {"-text with an empty text loses it", "-text \"\" 26 p a b 0 /bin/sh", E_INVALIDARG,
            ArgumentList({"-text", "26", "p", "a", "b", "0", "/bin/sh"}) + "Parent PID cannot be zero\n"},
        {"-TEXT is read as the pid", "-TEXT Hi 26 p a b 0 /bin/sh", E_INVALIDARG,
            ArgumentList({"-TEXT", "Hi", "26", "p", "a", "b", "0", "/bin/sh"}) +
                "Parent PID cannot be zero\n"},
        {"-text in second place is read as the pid", "-text Hi -text p a b 0 /bin/sh", E_INVALIDARG,
            ArgumentList({"-text", "Hi", "-text", "p", "a", "b", "0", "/bin/sh"}) +
                "Parent PID cannot be zero\n"},
        {"pid zero", "0 p a b 0 /bin/sh", E_INVALIDARG,
            ArgumentList({"0", "p", "a", "b", "0", "/bin/sh"}) + "Parent PID cannot be zero\n"},
        {"pid that is no number", "pid p a b 0 /bin/sh", E_INVALIDARG,
            ArgumentList({"pid", "p", "a", "b", "0", "/bin/sh"}) + "Parent PID cannot be zero\n"},
        {"no patch folder", "26", E_INVALIDARG,
            ArgumentList({"26"}) + "parent pid: 26\nNo patch directory specified\n"},
        {"no application folder", "26 p", E_INVALIDARG,
            ArgumentList({"26", "p"}) +
                "parent pid: 26\nPatch Directory:       <p>\nNo application directory specified\n"},
        {"no backup folder", "26 p a", E_INVALIDARG,
            ArgumentList({"26", "p", "a"}) +
                "parent pid: 26\nPatch Directory:       <p>\nApplication Directory: <a>\nNo backup directory "
                "specified\n"},
        {"no count", "26 p a b", E_INVALIDARG,
            ArgumentList({"26", "p", "a", "b"}) + Folders("26") +
                "No file count or file list given on the command line\n"},
        {"count larger than the names", "26 p a b 3 x y", E_INVALIDARG,
            ArgumentList({"26", "p", "a", "b", "3", "x", "y"}) + Folders("26") +
                "There are 3 files to patch\nFile: \"x\"\nFile: \"y\"\nOnly 2 filenames were specified\n"},
        {"huge count", "26 p a b 0xFFFFFFFF x", E_INVALIDARG,
            ArgumentList({"26", "p", "a", "b", "0xFFFFFFFF", "x"}) + Folders("26") +
                "There are -1 files to patch\nFile: \"x\"\nOnly 1 filenames were specified\n"},
        {"no post command", "26 p a b 1 x", E_INVALIDARG,
            ArgumentList({"26", "p", "a", "b", "1", "x"}) + Folders("26") +
                "There are 1 files to patch\nFile: \"x\"\nThere is no post patch command\n.Failed to build "
                "post "
                "patch command\n"},
        {"hexadecimal pid", "0x1A p a b 0 /bin/sh", S_OK,
            ArgumentList({"0x1A", "p", "a", "b", "0", "/bin/sh"}) + Folders("26") +
                "There are 0 files to patch\nPost Patch Command: </bin/sh >\n",
            26, "", {}, "/bin/sh", ""},
        {"octal pid", "032 p a b 0 /bin/sh", S_OK,
            ArgumentList({"032", "p", "a", "b", "0", "/bin/sh"}) + Folders("26") +
                "There are 0 files to patch\nPost Patch Command: </bin/sh >\n",
            26, "", {}, "/bin/sh", ""},
        {"decimal pid, display text, quoted names and arguments",
            "-text \"Please wait...\" 26 \"p\" \"a\" \"b\" 2 \"sub dir/x.dll\" ab\"c d\"e /bin/sh \"-a b\" "
            "-c",
            S_OK,
            ArgumentList({"-text", "Please wait...", "26", "p", "a", "b", "2", "sub dir/x.dll", "abc de",
                "/bin/sh", "-a b", "-c"}) +
                Folders("26") +
                "There are 2 files to patch\nFile: \"sub dir/x.dll\"\nFile: \"abc de\"\n"
                "Post Patch Command: </bin/sh \"-a b\" \"-c\">\n",
            26, "Please wait...", {"sub dir/x.dll", "abc de"}, "/bin/sh", "\"-a b\" \"-c\""},
        {"a tab does not separate", "26 p a b 1 x\ty /bin/sh", S_OK,
            ArgumentList({"26", "p", "a", "b", "1", "x\ty", "/bin/sh"}) + Folders("26") +
                "There are 1 files to patch\nFile: \"x\ty\"\nPost Patch Command: </bin/sh >\n",
            26, "", {"x\ty"}, "/bin/sh", ""},
        {"count smaller than the names: the next name is the command", "0x3FFFFFFF p a b 1 x y /bin/sh", S_OK,
            ArgumentList({"0x3FFFFFFF", "p", "a", "b", "1", "x", "y", "/bin/sh"}) + Folders("1073741823") +
                "There are 1 files to patch\nFile: \"x\"\nCould not find post patch command: y\n"
                "Post Patch Command: < \"y\" \"/bin/sh\">\n",
            0x3FFFFFFF, "", {"x"}, "", "\"y\" \"/bin/sh\""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Removes the previous row's log. The error_code overload keeps a missing file, as on the
        // first row, from throwing.
        fs::remove(log, ec);
        // A fresh context for each row, so fields left by an earlier success cannot pass a later
        // check.
        RenewerContext context;
        // The u16string outlives the call, so its c_str stays valid. A null command line is passed
        // as a real null pointer, since the "empty" row expects a different message from the null
        // row.
        const std::u16string line = c.commandLine ? Utf16(*c.commandLine) : std::u16string();
        EXPECT_EQ(parseRenewerCommandLine(context, c.commandLine ? line.c_str() : nullptr), c.result);
        EXPECT_EQ(ReadFile(log), c.log);
        // After a failed parse the context's fields are not checked at all.
        if (c.result != S_OK)
            continue;
        EXPECT_EQ(context.parentPid, c.pid);
        // Every successful row names the folders p, a and b, so these are fixed here rather than
        // kept per row.
        EXPECT_EQ(Narrow(context.patchFolder), "p");
        EXPECT_EQ(Narrow(context.applicationFolder), "a");
        EXPECT_EQ(Narrow(context.backupFolder), "b");
        std::vector<std::string> pending;
        for (const CoreWString& name : context.pendingFiles)
            pending.push_back(Narrow(name));
        EXPECT_EQ(pending, c.pending);
        // Parsing alone copies nothing and opens no window, so copiedFiles stays empty and
        // statusWindow stays null.
        EXPECT_TRUE(context.copiedFiles.empty());
        EXPECT_EQ(Narrow(context.postCommand), c.postCommand);
        EXPECT_EQ(Narrow(context.postArguments), c.postArguments);
        EXPECT_EQ(Narrow(context.displayText), c.display);
        EXPECT_EQ(context.statusWindow, nullptr);
    }
}

// A post command that names no file becomes the first argument, and the
// parent's executable the command.
TEST(RenewerCmdline, PostCommandFallsBackToTheParentsExecutable)
{
    TempTree tree;
    const fs::path log = tree / "Renewer.log";
    RenewerSetLogPath(log.string());
    ParentProcess parent;
    char cat[4096];
    // readlink writes no terminating NUL, so the path is built from exactly n bytes. The assertion
    // guards the n of -1 that a failure returns.
    const ssize_t n = readlink(("/proc/" + std::to_string(parent.Pid()) + "/exe").c_str(), cat, sizeof cat);
    ASSERT_GT(n, 0);
    const std::string image(cat, static_cast<size_t>(n));

    RenewerContext context;
    // "NimraLauncher" is relative and not found, so the parser logs "Could not find", uses the
    // parent's executable read above as the command, and moves the name in front of "-a b" as the
    // first argument.
    const std::u16string line = Utf16(std::to_string(parent.Pid()) + " p a b 0 NimraLauncher \"-a b\"");
    ASSERT_EQ(parseRenewerCommandLine(context, line.c_str()), S_OK);
    EXPECT_EQ(Narrow(context.postCommand), image);
    EXPECT_EQ(Narrow(context.postArguments), "\"NimraLauncher\" \"-a b\"");
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("Could not find post patch command: NimraLauncher\nPost Patch Command: <" + image +
                  " \"NimraLauncher\" \"-a b\">\n"),
        std::string::npos)
        << text;
}

// The narrow entry converts from UTF-8; bytes that are not UTF-8 give an
// empty command line.
TEST(RenewerCmdline, NarrowEntryWithBytesThatAreNotUtf8)
{
    const RenewerLibrary& library = Library();
    ClearLog();
    // The two trailing bytes are not UTF-8, so the whole line converts to empty. Even the valid
    // leading "26 p a b 0" is lost and the run fails, with 0 returned.
    EXPECT_EQ(library.Renewer(nullptr, nullptr, "26 p a b 0 \xff\xfe", 1), 0);
    const std::string text = ReadLog();
    // Everything before the failure banner must be just the empty argument list and the
    // no-arguments message.
    EXPECT_EQ(text.substr(0, text.find("\n======= Self Patch Failed ")),
        "Argument List:\nNo arguments on the command line\n");
    EXPECT_NE(text.find("\n======= Self Patch Failed "), std::string::npos);
}

// A secret (the value after "-password" in any letter case, a "ticket="
// assignment) is hidden in every log line of a whole run, and the restarted
// program gets it as it was given: a '%' in it is not expanded (before,
// "pa%ss%word" reached the launcher as "paword" and the log showed that,
// unmasked). The other arguments are still expanded.
TEST(RenewerCmdline, SecretsReachTheRestartAsGivenAndNeverTheLog)
{
    const RenewerLibrary& library = Library();
    TempTree tree;
    fs::copy_file(FAKE_LAUNCHER, tree / "NimraLauncher");
    ScopedEnv record("ELD_UIHELPER_RECORD", (tree / "ui.jsonl").string());
    ScopedEnv launcherRecord("FAKE_LAUNCHER_RECORD", (tree / "launcher.txt").string());
    // Lets expansion be seen: if "%ss%" inside a password were expanded, "pa-expanded-word" would
    // reach the log or launcher, and that text is in the row's list of secrets.
    ScopedEnv ss("ss", "-expanded-");
    // Shows that arguments that are not secrets are still expanded: "%RENEWER_TEST_WHO%" must
    // arrive as "me".
    ScopedEnv who("RENEWER_TEST_WHO", "me");
    const struct {
        const char* what;
        std::vector<std::string> given; // the post arguments
        std::vector<std::string> secrets;
        std::vector<std::string> received;
        std::string logged; // how the log shows the post arguments
    } rows[] = {
        {"a plain password", {"-PassWord", "hunter2", "-user", "me"}, {"hunter2"},
            {"-PassWord", "hunter2", "-user", "me"}, "\"-PassWord\" \"********\" \"-user\" \"me\""},
        {"a password with percent signs", {"-password", "pa%ss%word", "-user", "%RENEWER_TEST_WHO%"},
            {"pa%ss%word", "pa-expanded-word", "paword"}, {"-password", "pa%ss%word", "-user", "me"},
            "\"-password\" \"********\" \"-user\" \"me\""},
        {"a lone percent sign", {"-password", "100%"}, {"100%", "100"}, {"-password", "100%"},
            "\"-password\" \"********\""},
        {"a secret assignment", {"ticket=ab%ss%cd", "%%"}, {"ab%ss%cd", "ab-expanded-cd"},
            {"ticket=ab%ss%cd", "%"}, "\"ticket=********\" \"%\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ClearLog();
        fs::remove(tree / "launcher.txt");
        ParentProcess parent;
        // The parent is ended before the run starts, so the run has no live parent to wait for.
        parent.End();
        RecordedSleeps sleeps;
        std::string line = "-text \"Please wait\" " + PidArgument(parent.Pid()) + " \"" +
            (tree / "p").string() + "\" \"" + (tree / "a").string() + "\" \"" + (tree / "b").string() +
            "\" 0 \"" + (tree / "NimraLauncher").string() + "\"";
        for (const std::string& argument : row.given)
            line += " \"" + argument + "\"";
        EXPECT_EQ(library.RenewerW(nullptr, nullptr, Utf16(line).c_str(), 1), 1);
        const std::optional<LauncherRecord> launched = WaitForLauncherRecord(tree / "launcher.txt");
        ASSERT_TRUE(launched);
        ReapLauncher(launched->pid);
        // The launcher's argv is its own path followed by the row's received arguments, in order.
        std::vector<std::string> received{(tree / "NimraLauncher").string()};
        received.insert(received.end(), row.received.begin(), row.received.end());
        EXPECT_EQ(launched->argv, received);
        const std::string text = ReadLog();
        // Every listed form of the secret, including the expanded and the stripped variants, must
        // appear nowhere in the log.
        for (const std::string& secret : row.secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
        // In the argument list an assignment keeps its "ticket=" prefix and masks only the value,
        // while a password value is masked whole.
        EXPECT_NE(text.find(row.given[0].starts_with("ticket") ? "\tticket=********\n" : "\t********\n"),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("Executing post patch command: " + (tree / "NimraLauncher").string() + " " +
                      row.logged + "\n"),
            std::string::npos)
            << text;
        // Clears RENEWER_RESULT from this process's environment, so the next row and later tests
        // start without it.
        unsetenv("RENEWER_RESULT");
    }
}

// A secret of one letter is masked where it stands as a value (the argument
// lines, the post command, the restart), never elsewhere: before, every 'a'
// of every log line read "********".
TEST(RenewerCmdline, AOneLetterSecretMasksOnlyItsValue)
{
    const RenewerLibrary& library = Library();
    TempTree tree;
    fs::copy_file(FAKE_LAUNCHER, tree / "NimraLauncher");
    ScopedEnv record("ELD_UIHELPER_RECORD", (tree / "ui.jsonl").string());
    ScopedEnv launcherRecord("FAKE_LAUNCHER_RECORD", (tree / "launcher.txt").string());
    ClearLog();
    ParentProcess parent;
    parent.End();
    RecordedSleeps sleeps;
    const std::string line = PidArgument(parent.Pid()) + " \"" + (tree / "p").string() + "\" \"" +
        (tree / "a").string() + "\" \"" + (tree / "b").string() + "\" 0 \"" +
        (tree / "NimraLauncher").string() + "\" \"-password\" \"a\" \"-user\" \"a\"";
    EXPECT_EQ(library.RenewerW(nullptr, nullptr, Utf16(line).c_str(), 1), 1);
    const std::optional<LauncherRecord> launched = WaitForLauncherRecord(tree / "launcher.txt");
    ASSERT_TRUE(launched);
    ReapLauncher(launched->pid);
    EXPECT_EQ(launched->argv,
        (std::vector<std::string>{(tree / "NimraLauncher").string(), "-password", "a", "-user", "a"}));
    const std::string text = ReadLog();
    // The expected lines hold many plain 'a' characters, in words and in the application folder
    // path, and all must appear unmasked. Only the value after "-password" reads "********"; the
    // "-user" value stays "a".
    for (const std::string& shown : {std::string("Waiting for the parent process to end\n"),
             "Application Directory: <" + (tree / "a").string() + ">\n",
             std::string("\t-password\n\t********\n\t-user\n\ta\n"),
             std::string("\"-password\" \"********\" \"-user\" \"a\""),
             std::string("All self patches successful\n")})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
    // Clears RENEWER_RESULT, as in the test above.
    unsetenv("RENEWER_RESULT");
}

// The fuzz target's seed corpus, every truncation of each seed and seeded
// random mutations, through the same harness as the fuzz target.
TEST(RenewerCmdline, SeedCorpusAndMutationsKeepTheInvariants)
{
    TempTree tree;
    // Log output from every replayed input goes to this tree's file, not to the user's folder.
    RenewerSetLogPath((tree / "Renewer.log").string());
    // The harness is also given the five characters quote, space, percent, tab and 0x01, and
    // RenewerParseOne as the step it runs. The callback removes the log, ignoring its absence, as
    // the reset step.
    const size_t seeds = ReplaySeedCorpus(
        fs::path(ELD_RENEWER_CORPUS), std::string_view("\" %\t\x01", 5), RenewerParseOne, [&tree] {
            std::error_code ec;
            fs::remove(tree / "Renewer.log", ec);
        });
    // At least five seeds must be found, so an empty or wrongly placed corpus folder fails the
    // test rather than passing with nothing replayed.
    EXPECT_GE(seeds, 5u);
}

} // namespace
