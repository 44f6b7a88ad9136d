// The crash dialog of the uninstall program: the action table, and forked
// runs of the crash test program that really fault, with the dialog client's
// test mode answering for the person; and the crash handler's start in the
// uninstall program with another user's files at its semaphore's names.
#include "CrashRun.h"

#include "corelib/DbgReportSection.h"
#include "corelib/ReportSemaphore.h"
#include "platform/UiHelper.h"
#include "sweepout/CrashDialog.h"
#include "testsupport/PrivateShm.h"
#include "testsupport/Sanitized.h"

#include <algorithm>
#include <pwd.h>

namespace {

namespace fs = std::filesystem;
using sweepout_test::Answers;
using sweepout_test::Count;
using sweepout_test::ReadText;
using sweepout_test::Tree;
using sweepout_test::WriteText;

constexpr int kSigSegv = 128 + SIGSEGV;
constexpr int kSigFpe = 128 + SIGFPE;

TEST(CrashDialogAction, ResultsModifiersAndFlags)
{
    struct Case {
        int result;
        bool shift, ctrl, alt;
        uint32_t flags;
        uint32_t action;
    };
    const Case cases[] = {
        {platform::kCrashSendMail, false, false, false, 0, 1}, // Quit
        {platform::kCrashDebug, false, false, false, 0, 2},
        {platform::kCrashContinue, false, false, false, 0, 8},
        {platform::kCrashIgnore, false, false, false, 0, 4},
        {platform::kCrashIgnore, true, false, false, 0, 5},
        {platform::kCrashIgnore, true, true, false, 0, 5},
        {platform::kCrashIgnore, false, true, true, 0, 4},
        {platform::kCrashIgnore, true, true, true, 0, 9},
        {platform::kCrashShowStack, false, false, false, 0, 0},
        {platform::kCrashCopy, false, false, false, 0, 0},
        {0, false, false, false, 0, 0},
        {12345, false, false, false, 0, 0},
        // A fault that cannot be ignored: nothing goes on past it.
        {platform::kCrashIgnore, false, false, false, kContextCannotIgnore, 1},
        {platform::kCrashIgnore, true, false, false, kContextCannotIgnore, 1},
        {platform::kCrashIgnore, true, true, true, kContextCannotIgnore, 1},
        {platform::kCrashContinue, false, false, false, kContextCannotIgnore, 1},
        {platform::kCrashSendMail, false, false, false, kContextCannotIgnore, 1},
        {platform::kCrashDebug, false, false, false, kContextCannotIgnore | kContextCannotDebug, 2},
        {0, false, false, false, kContextCannotIgnore, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sweepout::CrashDialogAction(c.result, c.shift, c.ctrl, c.alt, c.flags), c.action)
            << "result " << c.result << " shift " << c.shift << " ctrl " << c.ctrl << " alt " << c.alt
            << " flags " << c.flags;
    }
}

std::string ActionLine(uint32_t action)
{
    return "Crash dialog action " + std::to_string(action);
}

TEST(CrashDialogRun, NullReadQuitShowsTheUnignorableDialogAndEndsWithTheCrashStatus)
{
    Tree tree(CRASHTEST_PATH);
    const sweepout_test::Result r = tree.Run({"--test-crash", "null-read"}, {Answers("quit")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.record.find("\"title\":\"sweepout_crashtest (pid "), std::string::npos) << r.record;
    EXPECT_NE(r.record.find(") Program Fault\""), std::string::npos) << r.record;
    EXPECT_NE(r.record.find("An error has occurred, and the program will now end.  This error cannot be "
                            "ignored.\\nA crash report follows:"),
        std::string::npos)
        << r.record;
    EXPECT_NE(r.record.find("{\"id\":105,\"text\":\"Continue\",\"enabled\":false}"), std::string::npos);
    EXPECT_NE(r.record.find("{\"id\":81,\"text\":\"Ignore\",\"enabled\":false}"), std::string::npos);
    EXPECT_NE(r.record.find("{\"id\":104,\"text\":\"Quit\",\"enabled\":true}"), std::string::npos);
    EXPECT_NE(r.record.find("\"close\":false"), std::string::npos);
    EXPECT_NE(r.record.find("Program fault: ACCESS_VIOLATION"), std::string::npos);
    EXPECT_NE(r.log.find(ActionLine(1)), std::string::npos) << r.log;
}

TEST(CrashDialogRun, WhenTheDialogThreadDoesNotStartTheCallingThreadShowsTheDialog)
{
    const std::string fallback =
        "Looks like the thread isn't going to start. Running the dialog in this thread.\n";
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts ? "thread starts" : "thread never starts");
        Tree tree(CRASHTEST_PATH);
        std::vector<std::string> args = {"--test-crash", "null-read"};
        if (!starts)
            args.push_back("--test-thread-no-start");
        const sweepout_test::Result r = tree.Run(args, {Answers("quit")});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(sweepout_test::Count(r.out, fallback), starts ? 0u : 1u) << r.out;
        EXPECT_EQ(sweepout_test::Count(r.record, "\"event\":\"open\""), 1u) << r.record;
        EXPECT_NE(r.log.find(ActionLine(1)), std::string::npos) << r.log;
    }
}

TEST(CrashDialogRun, IgnoringAnUnignorableFaultIsRefusedAndTheFaultPassesOn)
{
    Tree tree(CRASHTEST_PATH);
    const sweepout_test::Result r = tree.Run({"--test-crash", "null-read"}, {Answers("ignore,quit")});
    EXPECT_EQ(r.status, kSigSegv) << r.err;
    EXPECT_NE(r.record.find("\"event\":\"refused\",\"answer\":\"ignore\""), std::string::npos) << r.record;
    EXPECT_EQ(Count(r.record, "\"event\":\"open\""), 1u) << r.record;
    EXPECT_NE(r.log.find(ActionLine(0)), std::string::npos) << r.log;
}

TEST(CrashDialogRun, AFloatingPointDivideGoesOnWhenIgnoredOrContinued)
{
    const struct {
        const char* answer;
        uint32_t action;
    } cases[] = {{"ignore", 4}, {"ignore+shift", 5}, {"continue", 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Tree tree(CRASHTEST_PATH);
        const sweepout_test::Result r = tree.Run({"--test-crash", "fpdiv"}, {Answers(c.answer)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.log.find(ActionLine(c.action)), std::string::npos) << r.log;
        EXPECT_NE(r.out.find("divided"), std::string::npos) << r.out;
        EXPECT_NE(r.record.find("{\"id\":81,\"text\":\"Ignore\",\"enabled\":true}"), std::string::npos);
    }
}

TEST(CrashDialogRun, IgnoreWithEveryModifierPassesTheFaultOn)
{
    Tree tree(CRASHTEST_PATH);
    const sweepout_test::Result r = tree.Run({"--test-crash", "fpdiv"}, {Answers("ignore+shift+ctrl+alt")});
    EXPECT_EQ(r.status, kSigFpe) << r.err;
    EXPECT_NE(r.log.find(ActionLine(9)), std::string::npos) << r.log;
}

TEST(CrashDialogRun, ShowStackShowsTheDialogAgainWithTheStack)
{
    Tree tree(CRASHTEST_PATH);
    const sweepout_test::Result r = tree.Run({"--test-crash", "null-read"}, {Answers("stack,quit")});
    EXPECT_EQ(r.status, 3) << r.err;
    const size_t first = r.record.find("\"event\":\"open\"");
    const size_t second = r.record.find("\"event\":\"open\"", first + 1);
    ASSERT_NE(second, std::string::npos) << r.record;
    const std::string firstDialog = r.record.substr(first, second - first);
    const std::string secondDialog = r.record.substr(second);
    EXPECT_EQ(firstDialog.find("FaultingReadOfNull"), std::string::npos) << firstDialog;
    EXPECT_NE(secondDialog.find("FaultingReadOfNull"), std::string::npos) << secondDialog;
    EXPECT_NE(r.log.find("Printing report a second time with stack:"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(ActionLine(1)), std::string::npos);
}

TEST(CrashDialogRun, AlwaysShowStackPutsTheStackInTheFirstReport)
{
    Tree tree(CRASHTEST_PATH);
    sweepout_test::WriteText(
        tree.home + "/config/Eldavorn/registry.ini", "[SOFTWARE\\Corvane]\nAlwaysShowStack=dword:1\n", 0600);
    const sweepout_test::Result r = tree.Run({"--test-crash", "null-read"}, {Answers("quit")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.record.find("FaultingReadOfNull"), std::string::npos) << r.record;
    EXPECT_NE(r.record.find("{\"id\":103,\"text\":\"Show Stack\",\"enabled\":false}"), std::string::npos)
        << r.record;
}

// A stand-in for the desktop's mail program: records its arguments and a
// copy of the attached file, and exits with the given status.
// A mail program that records its arguments and the attached report, takes
// its time (seconds, as sleep reads them) and ends with status.
void WriteFakeMailProgram(const std::string& folder, int status, const std::string& takes = "0")
{
    std::filesystem::create_directories(folder);
    sweepout_test::WriteText(folder + "/xdg-email",
        "#!/bin/sh\n"
        "sleep " +
            takes +
            "\n"
            "out=\"$(dirname \"$0\")\"\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out/argv\"\n"
            "while [ $# -gt 0 ]; do if [ \"$1\" = --attach ]; then cp \"$2\" \"$out/attached\"; fi; shift; "
            "done\n"
            "exit " +
            std::to_string(status) + "\n",
        0755);
}

std::string UserName(uid_t uid)
{
    const passwd* user = getpwuid(uid);
    return user ? user->pw_name : "<UNKNOWN>";
}

TEST(CrashDialogRun, TheMailGoesToTheDesktopMailProgram)
{
    Tree tree(CRASHTEST_PATH);
    const std::string fake = tree.root + "/bin";
    WriteFakeMailProgram(fake, 0);
    const sweepout_test::Result r = tree.Run(
        {"--test-crash", "null-read"}, {Answers("mail:fell over,quit")}, true, fake + ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string argv = sweepout_test::ReadText(fake + "/argv");
    const uid_t runner = geteuid() == 0 ? 65534 : geteuid();
    EXPECT_NE(argv.find(UserName(runner) + "@nimra.invalid\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("--subject\nsweepout_crashtest Program Fault Report\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("--utf8\n"), std::string::npos) << argv;
    const std::string attached = sweepout_test::ReadText(fake + "/attached");
    EXPECT_EQ(
        attached.rfind("User description of how it happened:\n\nfell over\n\nsweepout_crashtest Program "
                       "Fault:\n\nProgram fault: ACCESS_VIOLATION",
            0),
        0u)
        << attached;
    // The mailed report carries the stack.
    EXPECT_NE(attached.find("FaultingReadOfNull"), std::string::npos);
    EXPECT_NE(
        r.record.find("Thank you for sending the crash report! You're a swell person."), std::string::npos)
        << r.record;
    EXPECT_NE(r.record.find("\"title\":\"E-mail Successfully Sent\""), std::string::npos);
}

TEST(CrashDialogRun, APersonTakingLongerThanTheReportTimeLimitIsNotCutShort)
{
    // The report may take a second; the mail the person sends from the
    // dialog takes half as long again. The dialog's wait for the person does
    // not count: the program ends as the person chose, not by the time limit.
    Tree tree(CRASHTEST_PATH);
    const std::string fake = tree.root + "/bin";
    WriteFakeMailProgram(fake, 0, "1.5");
    const sweepout_test::Result r = tree.Run({"--test-crash", "null-read", "--test-report-limit", "1000"},
        {Answers("mail:slowly,quit")}, true, fake + ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err.find("did not finish in time"), std::string::npos) << r.err;
    EXPECT_NE(r.record.find("\"title\":\"E-mail Successfully Sent\""), std::string::npos) << r.record;
    EXPECT_NE(r.log.find(ActionLine(1)), std::string::npos) << r.log;
}

TEST(CrashDialogRun, TheMailProgramIsNeverStartedAsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    Tree tree(CRASHTEST_PATH);
    const std::string fake = tree.root + "/bin";
    WriteFakeMailProgram(fake, 0);
    const sweepout_test::Result r =
        tree.Run({"--test-crash", "null-read"}, {Answers("mail:x,quit")}, false, fake + ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(std::filesystem::exists(fake + "/argv"));
    EXPECT_NE(
        r.record.find("\"title\":\"Couldn't Send E-mail Report\",\"text\":\"The mail program is not started "
                      "for the root user; copy the report or save it instead.\""),
        std::string::npos)
        << r.record;
}

TEST(CrashDialogRun, AFailedMailSaysWhyAndLeavesTheDialogOpen)
{
    const struct {
        bool present;
        int status;
        const char* text;
    } cases[] = {{false, 0, "could not find xdg-email"}, {true, 3, "Messaging API error 3."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Tree tree(CRASHTEST_PATH);
        const std::string fake = tree.root + "/bin";
        std::filesystem::create_directories(fake);
        if (c.present)
            WriteFakeMailProgram(fake, c.status);
        const sweepout_test::Result r =
            tree.Run({"--test-crash", "null-read"}, {Answers("mail:x,copy,quit")}, true, fake);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.record.find(
                      "\"title\":\"Couldn't Send E-mail Report\",\"text\":\"" + std::string(c.text) + "\""),
            std::string::npos)
            << r.record;
        // The dialog went on: the report could still be copied.
        EXPECT_NE(r.record.find("Report was copied to the clipboard"), std::string::npos);
    }
}

TEST(CrashDialogRun, PureCallPrintsItsHandlerAndEndsWithTheCrashStatus)
{
    Tree tree(CRASHTEST_PATH);
    const sweepout_test::Result r = tree.Run({"--test-crash", "pure"}, {Answers("quit")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find("PureCallHandler.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PureCallHandler - is raising an exception.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.log.find(ActionLine(1)), std::string::npos) << r.log;
}

TEST(CrashDialogRun, TheDebugHelpWarningIsAGenericDialogWithATimeOut)
{
    for (const char* answer : {"0", "timeout"}) {
        SCOPED_TRACE(answer);
        Tree tree(CRASHTEST_PATH);
        const sweepout_test::Result r = tree.Run({"--test-crash", "dbghelp"}, {Answers(answer)});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.record.find("\"mode\":\"generic\""), std::string::npos) << r.record;
        EXPECT_NE(
            r.record.find("\"title\":\"Cannot find dbghelp.dll 6.0.7.0 or greater\""), std::string::npos);
        EXPECT_NE(r.record.find("\"buttons\":[\"Ok, I'll install dbghelp.dll\"]"), std::string::npos);
        EXPECT_NE(r.record.find("\"timeout\":60000"), std::string::npos);
        EXPECT_NE(r.record.find(std::string(answer) == "0" ? "\"pressed\":0" : "\"timedOut\":true"),
            std::string::npos)
            << r.record;
    }
}

TEST(CrashDialogRun, WithoutADisplayTheReportGoesToStderrAndNothingWaits)
{
    Tree tree(CRASHTEST_PATH);
    // No record, no display: the run sets none of the display variables.
    const sweepout_test::Result r = tree.Run({"--test-crash", "null-read"}, {"ELD_UIHELPER_RECORD="});
    EXPECT_EQ(r.status, kSigSegv) << r.err;
    EXPECT_NE(r.err.find("Program fault: ACCESS_VIOLATION"), std::string::npos) << r.err;
    EXPECT_NE(r.log.find(ActionLine(0)), std::string::npos) << r.log;
    EXPECT_LT(r.seconds, 20.0);
}

TEST(CrashDialogRun, ASignalSentByAnotherProcessNamesTheSenderNotAFault)
{
    // The uninstall program itself, waiting inside the C library.
    Tree tree(SWEEPOUT_PATH);
    const sweepout_test::Result r = tree.RunSignalled({}, {Answers("quit")}, SIGSEGV);
    EXPECT_EQ(r.status, 3) << r.out;
    const std::string title =
        "Program fault: ACCESS_VIOLATION (0xc0000005) - signal sent by process " + std::to_string(getpid());
    EXPECT_NE(r.record.find(title + "\\n"), std::string::npos) << r.record;
    EXPECT_NE(r.log.find(title + "\r\n"), std::string::npos) << r.log;
    EXPECT_EQ(r.record.find("trying to read from"), std::string::npos) << r.record;
}

TEST(CrashDialogRun, SecretsOnTheCommandLineReachNoLogReportOrProcessList)
{
    const std::string password = "pw-Hd4tL9-secret";
    const std::string ticket = "tk-Vx2cN6-ticket";
    Tree tree(SWEEPOUT_PATH);
    const sweepout_test::Result r = tree.RunSignalled(
        {"-password", password, "-silent", "-ticket=" + ticket}, {Answers("stack,quit")}, SIGSEGV);
    EXPECT_EQ(r.status, 3) << r.out;
    const std::string shown = tree.install + "/Sweepout -password ******** -silent -ticket=********";
    EXPECT_NE(r.log.find("Launched with 4 args: [" + shown + "]"), std::string::npos) << r.log;
    // The report's command line, in the dialog shown again with the stack.
    EXPECT_NE(r.record.find("Command Line: " + shown), std::string::npos) << r.record;
    // Other users' process lists saw no secret either while the program ran.
    EXPECT_NE(r.commandLine.find("/Sweepout -password " + std::string(password.size(), '*') +
                  " -silent -ticket=" + std::string(ticket.size(), '*') + " "),
        std::string::npos)
        << r.commandLine;
    for (const std::string& secret : {password, ticket}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(r.commandLine.find(secret), std::string::npos) << r.commandLine;
        EXPECT_EQ(r.log.find(secret), std::string::npos);
        EXPECT_EQ(r.record.find(secret), std::string::npos);
        EXPECT_EQ(r.out.find(secret), std::string::npos);
    }
}

TEST(CrashDialogRun, TheProductHasNoCrashTrigger)
{
    Tree tree(SWEEPOUT_PATH);
    const sweepout_test::Result r = tree.Run({"--test-crash", "null-read"}, {Answers("quit")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.log.find("CRASH REPORT"), std::string::npos) << r.log;
    EXPECT_EQ(r.record, "");
}

// The crash handler's report semaphore lives in /dev/shm under names that
// carry the process id (ReportSemaphore::FileFor), and the uninstall
// program's start opens its own and sweeps dead processes' names. Another
// local user may plant anything there first: the start must neither wait on
// it nor change it. Each kind of plant, at every name of the program's own
// id (planted in its process just before exec, which keeps the id) or at the
// first only, and at a dead process's names: the program ends as it always
// does, at once (well under a second; a FIFO once held it for good), and
// every plant stays as it was. With its first name taken the program makes
// its semaphore under the next and sweeps: a name of ours that a killed
// process left goes, so the start did look at these names.
TEST(CrashSemaphoreNames, PlantsInDevShmNeitherHoldTheStartNorAreTouched)
{
    const int result = testsupport::InPrivateShm(false, [] {
        constexpr uid_t kOtherUser = testsupport::kPlanter;
        const std::string& ours = testsupport::kOursInShm;
        const std::string& oursText = testsupport::kOursText;
        const auto limit = std::chrono::seconds(testsupport::RoundsForBuild(10, 30));
        const pid_t dead = testsupport::DeadPid();
        const std::string leftByTheKilled = ReportSemaphore::FileFor(dead + 1);
        const auto ownNames = [](pid_t pid, bool everyName) {
            std::vector<std::string> names;
            for (int choice = 0; choice < (everyName ? ReportSemaphore::kNameChoices : 1); ++choice)
                names.push_back(ReportSemaphore::FileFor(pid, choice));
            return names;
        };
        const std::vector<std::string> deadsNames = {
            ReportSemaphore::FileFor(dead), ReportSemaphore::FileFor(dead, 1)};
        for (const testsupport::Plant plant : testsupport::kEveryPlant) {
            for (const bool everyName : {false, true}) {
                SCOPED_TRACE(std::string(testsupport::PlantName(plant)) +
                    (everyName ? " at every name" : " at the first name"));
                for (const auto& entry : fs::directory_iterator("/dev/shm"))
                    fs::remove_all(entry.path());
                WriteText(ours, oursText, 0600);
                WriteText(leftByTheKilled, "", 0600);
                Tree tree(SWEEPOUT_PATH);
                const sweepout_test::Result r = tree.RunAfter(
                    {},
                    [&] {
                        std::vector<std::string> names = ownNames(getpid(), everyName);
                        names.insert(names.end(), deadsNames.begin(), deadsNames.end());
                        return testsupport::PlantAs(kOtherUser, plant, names, ours);
                    },
                    limit);
                EXPECT_FALSE(r.timedOut) << "the start waited on a plant";
                EXPECT_EQ(r.status, 0) << "(120: the plants could not be made) " << r.err;
                EXPECT_NE(r.log.find("Launched with 0 args"), std::string::npos) << r.log;
                std::vector<std::string> planted = ownNames(r.pid, everyName);
                planted.insert(planted.end(), deadsNames.begin(), deadsNames.end());
                testsupport::ExpectPlantsKeptAndNothingLeft(
                    plant, kOtherUser, planted, ours, oursText, leftByTheKilled, !everyName);
            }
        }
        return 0;
    });
    testsupport::JudgePrivateRun(result);
}

// The files the uninstall program opens for writing outside folders of its
// own (the write-open scan lists them): its uninstall log in the folder it
// was started in, and the default log beside the program, which carries the
// crash report when the uninstall log cannot. Both folders here are shared
// (mode 1777, as /tmp): another
// user planted each kind of thing at one of the two names first, and the
// program runs as root, with and without a crash. Nothing is written through
// a plant, the plant and the player's private file it leads to stay as they
// were, the program ends at once, and the report lands in the other log (a
// file of ours) while the refused name is said on stderr.
TEST(CrashLogPlants, NothingIsWrittenThroughAPlantAtEitherLogAndTheReportLandsInAFileOfOurs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant as another user";
    const std::string secret = "the player's private file, which nothing may change\n";
    for (const testsupport::Plant plant : testsupport::kEveryPlantOfAFile) {
        for (const bool atDefaultLog : {false, true}) {
            for (const bool crash : {false, true}) {
                SCOPED_TRACE(std::string(testsupport::PlantName(plant)) + " at the " +
                    (atDefaultLog ? "default log" : "uninstall log") + (crash ? ", with a crash" : ""));
                Tree tree(CRASHTEST_PATH);
                for (const std::string& shared : {tree.work, tree.install})
                    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
                const std::string own = tree.root + "/private";
                ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
                const std::string ours = own + "/secret";
                WriteText(ours, secret, 0600);
                const std::string planted = atDefaultLog ? tree.DefaultLog() : tree.UninstallLog();
                const std::string other = atDefaultLog ? tree.UninstallLog() : tree.DefaultLog();
                ASSERT_TRUE(testsupport::PlantAs(testsupport::kPlanter, plant, {planted}, ours));
                std::vector<std::string> args;
                if (crash)
                    args = {"--test-crash", "null-read"};
                const sweepout_test::Result r = tree.Run(args, {"ELD_UIHELPER_RECORD="});
                EXPECT_FALSE(r.timedOut);
                EXPECT_LT(r.seconds, 10.0) << "the program did not end at once";
                EXPECT_EQ(r.status, crash ? kSigSegv : 0) << r.err;
                EXPECT_EQ(testsupport::PlantChange(plant, testsupport::kPlanter, planted, ours), "");
                EXPECT_EQ(ReadText(ours), secret) << "written through a plant";
                EXPECT_NE(r.err.find("The log " + planted + " cannot be used ("), std::string::npos) << r.err;
                const std::string report = ReadText(other);
                if (crash) {
                    EXPECT_EQ(Count(report, "Program fault: ACCESS_VIOLATION"), 1u) << report;
                } else if (atDefaultLog) {
                    EXPECT_NE(report.find("Launched with 0 args"), std::string::npos) << report;
                } else {
                    EXPECT_NE(r.out.find("Launched with 0 args"), std::string::npos) << r.out;
                    EXPECT_FALSE(fs::exists(other)) << "an unused default log was left behind";
                }
            }
        }
    }
}

// A crash at the worst moment for its log: with every descriptor in use
// (both logs were opened at start; the report's own used to be opened at its
// first line, and was lost), right after the program closed every
// descriptor above 2 and opened files of its own under their numbers, as a
// daemon's host does (the report and the program's own line went into those
// files), and run from the program's own folder, where the uninstall log and
// the default log are one file (the report truncated it). The report is
// written once, into the uninstall log (no default log is left in the
// install folder), the program's files keep exactly their own line, and the
// uninstall log loses none of its lines, an earlier run's included.
TEST(CrashLogPlants, AReportAtTheWorstMomentIsWrittenOnceAndCostsNoLine)
{
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool ownFolder;
    } cases[] = {
        {"every descriptor in use", {"--test-crash", "null-read", "--test-every-descriptor"}, false},
        {"after close_range and the host's own files", {"--test-crash", "null-read", "--test-close-range"},
            false},
        {"from the program's own folder", {"--test-crash", "null-read"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree(CRASHTEST_PATH);
        if (c.ownFolder)
            tree.cwd = tree.install;
        // An earlier run's log, which must stay whole.
        const sweepout_test::Result earlier = tree.Run({}, {"ELD_UIHELPER_RECORD="});
        ASSERT_EQ(earlier.status, 0) << earlier.err;
        ASSERT_NE(earlier.log.find("Launched with 0 args"), std::string::npos) << earlier.log;
        const sweepout_test::Result r = tree.Run(c.args, {"ELD_UIHELPER_RECORD="});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, kSigSegv) << r.err;
        EXPECT_EQ(r.log.compare(0, earlier.log.size(), earlier.log), 0) << "the earlier run's lines are gone";
        EXPECT_EQ(r.log.find('\0'), std::string::npos) << "NUL bytes in the log";
        EXPECT_EQ(Count(r.log, "Launched with "), 2u) << r.log;
        EXPECT_EQ(Count(r.log, "Program fault: ACCESS_VIOLATION"), 1u) << r.log;
        EXPECT_EQ(Count(r.log, "----CRASH REPORT END----"), 1u) << r.log;
        // The uninstall log carried the report: no file of ours is left in
        // the folder the manifest removes.
        if (!c.ownFolder) {
            EXPECT_FALSE(fs::exists(tree.DefaultLog()));
        }
        if (c.args.back() == "--test-close-range") {
            EXPECT_NE(r.log.find("a line after the host's files"), std::string::npos) << r.log;
            for (int n = 0; n < 16; ++n) {
                EXPECT_EQ(ReadText(tree.work + "/host-" + std::to_string(n)),
                    "the host's own line " + std::to_string(n) + "\n")
                    << "host-" << n;
            }
        }
    }
}

} // namespace
