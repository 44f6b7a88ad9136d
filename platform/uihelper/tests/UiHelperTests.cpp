// The dialog program started through its client: in its test mode on the
// offscreen platform, and the client's fall-backs when there is no display
// or no program.
#include "platform/UiHelper.h"
#include "testsupport/ScratchFolder.h"

#include "ScopedEnv.h"
#include "testsupport/JsonValue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform_test::ScopedEnv;
using testsupport::JsonValue;

// Fixture that gives each test its own scratch folder and record file. It points the home and XDG
// variables into that folder, so neither the client nor the spawned program reads or writes the
// user's real settings.
class UiHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = testsupport::MakeScratchFolder("uihelper-test");
        // The record file holds JSON lines. It is written only when a test sets
        // ELD_UIHELPER_RECORD to this path, and Records reads it back.
        m_record = (m_folder / "record.jsonl").string();
        // The program (Qt) and the client never see the real home.
        for (const char* name :
            {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const fs::path folder = m_folder / "home" / name;
            fs::create_directories(folder);
            // The mode is replaced with owner-only access because the XDG base directory rules
            // require XDG_RUNTIME_DIR to be owned by the user with mode 0700. The loop gives every
            // folder that same mode.
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
            // The overrides are held in the fixture, so they stay in force for the whole test,
            // beneath any ScopedEnv a test adds.
            m_home.push_back(std::make_unique<ScopedEnv>(name, folder.string()));
        }
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }

    // Parses each line of the record file as one JSON value, in file order. If the file was never
    // created, the stream fails at once and the result is empty.
    std::vector<JsonValue> Records() const
    {
        std::vector<JsonValue> lines;
        std::ifstream in(m_record);
        for (std::string line; std::getline(in, line);)
            lines.push_back(JsonValue::Parse(line));
        return lines;
    }

    // No child of the test process is left, running or unreaped.
    static void ExpectNoChildren()
    {
        // errno is cleared first, so a stale ECHILD from an earlier call cannot make the second
        // check pass.
        errno = 0;
        // With WNOHANG, waitpid returns 0 while a child still runs and a pid when it reaps a
        // finished one. Only -1 with ECHILD means the process has no children at all.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    fs::path m_folder;
    std::string m_record;
    std::vector<std::unique_ptr<ScopedEnv>> m_home;
};

// In spawn mode the three boxes take answers from the script in order: "cancel" for the first,
// "no" for the second, and the third finds the list used up.
TEST_F(UiHelperTest, MessageBoxInTheRealProgramRecordsWhatItShowsAndPressesTheScriptedButton)
{
    ScopedEnv record("ELD_UIHELPER_RECORD", m_record);
    ScopedEnv spawn("ELD_UIHELPER_SPAWN", "1");
    ScopedEnv answers("ELD_UIHELPER_ANSWERS", "cancel,no");

    // The program records the button set split into names, so "okcancel" appears as "ok,cancel" in
    // the first expected line.
    EXPECT_EQ(
        platform::ShowMessageBox(UIHELPER_FOLDER, "Renewer", "Could not patch \"a b\"", "error", "okcancel"),
        "cancel");
    EXPECT_EQ(platform::ShowMessageBox(UIHELPER_FOLDER, "Question", "Go on?", "question", "yesno"), "no");
    // The list is used up: the default answer.
    EXPECT_EQ(platform::ShowMessageBox(UIHELPER_FOLDER, "Note", "Done", "information", "ok"), "ok");

    const std::vector<JsonValue> lines = Records();
    // One record line per box, written by the program itself, as the "by" field shows.
    ASSERT_EQ(lines.size(), 3u);
    struct Expected {
        const char* title;
        const char* text;
        const char* icon;
        const char* buttons;
        const char* answer;
    };
    const Expected expected[] = {
        {"Renewer", "Could not patch \"a b\"", "error", "ok,cancel", "cancel"},
        {"Question", "Go on?", "question", "yes,no", "no"},
        {"Note", "Done", "information", "ok", "ok"},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i]["by"].AsString(), "uihelper");
        EXPECT_EQ(lines[i]["mode"].AsString(), "msgbox");
        EXPECT_EQ(lines[i]["title"].AsString(), expected[i].title);
        EXPECT_EQ(lines[i]["text"].AsString(), expected[i].text);
        EXPECT_EQ(lines[i]["icon"].AsString(), expected[i].icon);
        EXPECT_EQ(lines[i]["buttons"].AsString(), expected[i].buttons);
        EXPECT_EQ(lines[i]["answer"].AsString(), expected[i].answer);
        // The program records that its box was visible, so the answer came from a shown window and
        // not from a fall-back.
        EXPECT_TRUE(lines[i]["visible"].AsBool());
    }
    ExpectNoChildren();
}

TEST_F(UiHelperTest, StatusWindowShowsItsTextUntilTheClientClosesIt)
{
    ScopedEnv record("ELD_UIHELPER_RECORD", m_record);
    ScopedEnv spawn("ELD_UIHELPER_SPAWN", "1");
    {
        // The block destroys the window before the child check, so that check also covers whatever
        // the destructor leaves behind.
        platform::StatusWindow window;
        // Records is read straight after Open returns, so the open line must already be written by
        // then.
        ASSERT_TRUE(window.Open(UIHELPER_FOLDER, "Please wait..."));
        std::vector<JsonValue> lines = Records();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["event"].AsString(), "open");
        EXPECT_EQ(lines[0]["text"].AsString(), "Please wait...");
        EXPECT_TRUE(lines[0]["visible"].AsBool());

        // Another thread waits, as the self-patcher's status thread does.
        std::thread waiter([&window] { window.WaitClosed(); });
        window.Close();
        waiter.join();
        lines = Records();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1]["event"].AsString(), "close");
    }
    ExpectNoChildren();
}

TEST_F(UiHelperTest, StatusWindowClosedRightAfterOpeningStillEnds)
{
    // With no record file and DISPLAY set, the client takes the normal path and starts the real
    // program. Qt's offscreen platform lets that program start without an X server.
    ScopedEnv record("ELD_UIHELPER_RECORD", nullptr);
    ScopedEnv display("DISPLAY", ":0");
    ScopedEnv platformName("QT_QPA_PLATFORM", "offscreen");
    {
        // Outside the test mode on the offscreen platform the program has no
        // screen: it waits for SIGTERM without a window.
        platform::StatusWindow window;
        ASSERT_TRUE(window.Open(UIHELPER_FOLDER, "Please wait..."));
        // Close follows Open with no pause, which the test name says must still end the program.
        window.Close();
        window.WaitClosed();
    }
    ExpectNoChildren();
}

// One fall-back scenario. A nullptr display means DISPLAY is unset for that case.
struct FallbackCase {
    const char* name;
    const char* display;
    const char* folder; // nullptr: the real program's folder
    const char* buttons;
    const char* answer;
};

TEST_F(UiHelperTest, WithoutDisplayOrProgramTheBoxGoesToStderrAndTheDefaultComesBackAtOnce)
{
    // The expected answer is the first button of the set: "yes" for yesno and "retry" for
    // retrycancel. An unknown set such as "bogus" falls back to "ok".
    const FallbackCase cases[] = {
        {"no display", nullptr, nullptr, "ok", "ok"},
        {"no display, yes/no", nullptr, nullptr, "yesno", "yes"},
        {"program missing", ":0", "empty", "retrycancel", "retry"},
        {"program missing, unknown buttons", ":0", "empty", "bogus", "ok"},
    };
    // Unsetting the test-mode variables and WAYLAND_DISPLAY leaves DISPLAY as the only display
    // signal, and each case sets it.
    ScopedEnv record("ELD_UIHELPER_RECORD", nullptr);
    ScopedEnv spawn("ELD_UIHELPER_SPAWN", nullptr);
    ScopedEnv answers("ELD_UIHELPER_ANSWERS", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    // This folder exists but holds no program, so the "program missing" cases find the folder yet
    // nothing to run.
    fs::create_directories(m_folder / "empty");
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv display("DISPLAY", c.display);
        const std::string folder = c.folder ? (m_folder / c.folder).string() : std::string(UIHELPER_FOLDER);
        const auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStderr();
        const std::string answer =
            platform::ShowMessageBox(folder, "Renewer", "It failed", "error", c.buttons);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer);
        // The fall-back writes the title, a colon and the text, then a newline, to stderr. Icon
        // and buttons are not printed.
        EXPECT_EQ(err, "Renewer: It failed\n");
        // Taking under a second shows the default comes back without waiting on any dialog or
        // child.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

        platform::StatusWindow window;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(window.Open(folder, "Please wait..."));
        // The status window's fall-back writes only its text, with a newline.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Please wait...\n");
        window.Close();
        window.WaitClosed();
    }
    ExpectNoChildren();
}

// The client's own record mode, which the sanitizer builds use (they build
// no Qt): one line per request, answers taken in order across the run.
TEST_F(UiHelperTest, RecordModeAnswersFromTheScriptWithoutAProgram)
{
    ScopedEnv record("ELD_UIHELPER_RECORD", m_record);
    ScopedEnv spawn("ELD_UIHELPER_SPAWN", nullptr);
    // The empty middle entry is consumed by the second box, not by the status window, so status
    // windows take no answers. The empty entry yields that box's default.
    ScopedEnv answers("ELD_UIHELPER_ANSWERS", "no,,cancel");
    // This folder is never created: record mode needs no program in it.
    const std::string empty = (m_folder / "nowhere").string();
    EXPECT_EQ(platform::ShowMessageBox(empty, "T1", "X1", "question", "yesno"), "no");
    {
        // The window is opened and then destroyed at the end of the block without Close. Its
        // destructor still produces the close line read back as lines[2].
        platform::StatusWindow window;
        ASSERT_TRUE(window.Open(empty, "Working"));
    }
    EXPECT_EQ(platform::ShowMessageBox(empty, "T2", "X2", "warning", "okcancel"), "ok"); // empty entry
    // The newline and quotes must survive JSON escaping for lines[4] to match.
    EXPECT_EQ(platform::ShowMessageBox(empty, "T3", "line\nwith \"quotes\"", "error", "okcancel"), "cancel");
    const std::vector<JsonValue> lines = Records();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["answer"].AsString(), "no");
    // The client records the button set as given, "yesno", unlike the program's split "yes,no".
    EXPECT_EQ(lines[0]["buttons"].AsString(), "yesno");
    EXPECT_EQ(lines[1]["event"].AsString(), "open");
    EXPECT_EQ(lines[1]["text"].AsString(), "Working");
    EXPECT_EQ(lines[2]["event"].AsString(), "close");
    EXPECT_EQ(lines[3]["title"].AsString(), "T2");
    EXPECT_EQ(lines[4]["text"].AsString(), "line\nwith \"quotes\"");
    EXPECT_EQ(lines[4]["answer"].AsString(), "cancel");
}

// The crash display routine's side of the protocol, as the test plays it.
class TestCrashHost : public platform::CrashDialogHost {
public:
    // Plays the mail step: it notes the description and always reports success with the text
    // "handed over".
    bool Mail(const std::string& description, std::string& text) override
    {
        mailed.push_back(description);
        text = "handed over";
        return true;
    }
    std::string Dump(bool full, const std::string& path, const platform::DumpProgressSink& progress) override
    {
        dumps.push_back(std::string(full ? "full " : "mini ") + path);
        for (int i = 1; i <= 200; ++i) {
            if (!progress("step " + std::to_string(i) + "\r\n"))
                return "Dump cancelled by user.\r\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return "Successfully wrote " + path + ".\r\n";
    }
    std::vector<std::string> mailed;
    std::vector<std::string> dumps;
};

// Builds a crash request with all eight buttons in a fixed order. cannotIgnore disables Continue
// and Ignore, at indices 3 and 4, and the close box.
platform::CrashDialogRequest CrashRequest(const std::string& reportFile, bool cannotIgnore)
{
    platform::CrashDialogRequest request;
    request.title = "crashy (pid 42) Program Fault";
    request.message = "An error has occurred, and the program will now end.\nA crash report follows:";
    request.reportFile = reportFile;
    request.buttons = {{platform::kCrashSendMail, true}, {platform::kCrashCopy, true},
        {platform::kCrashDebug, true}, {platform::kCrashContinue, !cannotIgnore},
        {platform::kCrashIgnore, !cannotIgnore}, {platform::kCrashShowStack, true},
        {platform::kCrashSaveDump, true}, {platform::kCrashQuit, true}};
    request.closeEnabled = !cannotIgnore;
    return request;
}

// Returns the first record whose "by" and "event" both match, or nullptr; records missing either
// field are skipped. The pointer points into the vector, so it is valid only while that vector
// lives.
const JsonValue* FindRecord(
    const std::vector<JsonValue>& records, const std::string& by, const std::string& event)
{
    for (const JsonValue& r : records) {
        const JsonValue* recordedBy = r.Find("by");
        const JsonValue* recordedEvent = r.Find("event");
        if (recordedBy && recordedEvent && recordedBy->AsString() == by && recordedEvent->AsString() == event)
            return &r;
    }
    return nullptr;
}

TEST_F(UiHelperTest, CrashDialogShowsTheButtonsAsGivenAndAnswersWithTheModifiers)
{
    ScopedEnv record("ELD_UIHELPER_RECORD", m_record);
    ScopedEnv spawn("ELD_UIHELPER_SPAWN", "1");
    // One answer names the button and all three modifiers, joined by "+", and each modifier comes
    // back set in the result.
    ScopedEnv answers("ELD_UIHELPER_ANSWERS", "ignore+shift+ctrl+alt");
    const std::string report = (m_folder / "report.txt").string();
    // The report holds a summary line, blank lines, then the detailed part. The check below only
    // needs the detailed part to reach the open record's "report" field.
    std::ofstream(report) << "Program fault: ACCESS_VIOLATION\n\n\n\nDetailed report:\n";
    TestCrashHost host;
    const platform::CrashDialogResult result =
        platform::RunCrashDialog(UIHELPER_FOLDER, CrashRequest(report, false), host);
    EXPECT_TRUE(result.shown);
    EXPECT_EQ(result.id, platform::kCrashIgnore);
    EXPECT_TRUE(result.shift && result.ctrl && result.alt);
    const std::vector<JsonValue> records = Records();
    const JsonValue* open = FindRecord(records, "uihelper", "open");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ((*open)["title"].AsString(), "crashy (pid 42) Program Fault");
    EXPECT_NE((*open)["report"].AsString().find("Detailed report:"), std::string::npos);
    // The program shows each button with this text, in the order the request lists them, and with
    // the enabled flag the request gives.
    const std::vector<std::pair<std::string, bool>> expected = {{"Send E-mail...", true},
        {"Copy to Clipboard", true}, {"Debug", true}, {"Continue", true}, {"Ignore", true},
        {"Show Stack", true}, {"Save memory dump", true}, {"Quit", true}};
    ASSERT_EQ((*open)["buttons"].AsArray().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*open)["buttons"][i]["text"].AsString(), expected[i].first);
        EXPECT_EQ((*open)["buttons"][i]["enabled"].AsBool(), expected[i].second);
    }
    EXPECT_TRUE((*open)["topmost"].AsBool());
    ExpectNoChildren();
}

TEST_F(UiHelperTest, CrashDialogRefusesADisabledButtonAndEndsWithoutAnswer)
{
    ScopedEnv record("ELD_UIHELPER_RECORD", m_record);
    ScopedEnv spawn("ELD_UIHELPER_SPAWN", "1");
    // "continue" names a button this request disables, so the program records "refused". The
    // result then has id 0 even though "quit" follows in the script.
    ScopedEnv answers("ELD_UIHELPER_ANSWERS", "continue,quit");
    const std::string report = (m_folder / "report.txt").string();
    std::ofstream(report) << "summary\n\n\n\nreport\n";
    TestCrashHost host;
    const platform::CrashDialogResult result =
        platform::RunCrashDialog(UIHELPER_FOLDER, CrashRequest(report, true), host);
    EXPECT_TRUE(result.shown);
    EXPECT_EQ(result.id, 0);
    const std::vector<JsonValue> records = Records();
    const JsonValue* open = FindRecord(records, "uihelper", "open");
    ASSERT_NE(open, nullptr);
    EXPECT_FALSE((*open)["buttons"][3]["enabled"].AsBool());
    EXPECT_FALSE((*open)["buttons"][4]["enabled"].AsBool());
    // The open record's "close" follows closeEnabled, which cannotIgnore turned off.
    EXPECT_FALSE((*open)["close"].AsBool());
    EXPECT_NE(FindRecord(records, "uihelper", "refused"), nullptr);
    ExpectNoChildren();
}

TEST_F(UiHelperTest, CrashDialogCopiesMailsDumpsWithCancelThenQuits)
{
    ScopedEnv record("ELD_UIHELPER_RECORD", m_record);
    ScopedEnv spawn("ELD_UIHELPER_SPAWN", "1");
    const std::string dump = (m_folder / "x.mdmp").string();
    // The answers run in order: copy the report, mail with the description "it broke", start a
    // mini dump to the path with the cancel marked "@2" in the script, then quit.
    ScopedEnv answers("ELD_UIHELPER_ANSWERS", "copy,mail:it broke,dump:mini:" + dump + ":cancel@2,quit");
    const std::string report = (m_folder / "report.txt").string();
    std::ofstream(report) << "summary\n\n\n\nreport\n";
    TestCrashHost host;
    const platform::CrashDialogResult result =
        platform::RunCrashDialog(UIHELPER_FOLDER, CrashRequest(report, true), host);
    EXPECT_EQ(result.id, platform::kCrashSendMail); // Quit
    // The mail description from the script reaches the host unchanged.
    EXPECT_EQ(host.mailed, std::vector<std::string>{"it broke"});
    EXPECT_EQ(host.dumps, std::vector<std::string>{"mini " + dump});
    const std::vector<JsonValue> records = Records();
    const JsonValue* copy = FindRecord(records, "uihelper", "copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ((*copy)["text"].AsString(), "Report was copied to the clipboard");
    EXPECT_EQ((*copy)["title"].AsString(), "Clipboard Copy Complete");
    const JsonValue* mailed = FindRecord(records, "uihelper", "mailed");
    ASSERT_NE(mailed, nullptr);
    EXPECT_EQ((*mailed)["title"].AsString(), "E-mail Successfully Sent");
    const JsonValue* done = FindRecord(records, "uihelper", "dump-done");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ((*done)["title"].AsString(), "Dump creation progress");
    EXPECT_EQ((*done)["outcome"].AsString(), "Dump cancelled by user.\r\n");
    // Once the outcome is in, the dialog has sent its cancel, and only its OK button stays
    // enabled.
    EXPECT_TRUE((*done)["cancelSent"].AsBool());
    EXPECT_TRUE((*done)["okEnabled"].AsBool());
    EXPECT_FALSE((*done)["cancelEnabled"].AsBool());
    // The client recorded what it passed on: some lines, then the outcome.
    EXPECT_NE(FindRecord(records, "client", "progress"), nullptr);
    const JsonValue* outcome = FindRecord(records, "client", "done");
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ((*outcome)["outcome"].AsString(), "Dump cancelled by user.\r\n");
    ExpectNoChildren();
}

TEST_F(UiHelperTest, CrashDialogWithoutProgressDialogWaitsForTheDumpsOutcome)
{
    ScopedEnv record("ELD_UIHELPER_RECORD", m_record);
    ScopedEnv spawn("ELD_UIHELPER_SPAWN", "1");
    const std::string dump = (m_folder / "x.mdmp").string();
    ScopedEnv answers("ELD_UIHELPER_ANSWERS", "dump:full:" + dump + ",quit");
    const std::string report = (m_folder / "report.txt").string();
    std::ofstream(report) << "summary\n\n\n\nreport\n";
    TestCrashHost host;
    platform::CrashDialogRequest request = CrashRequest(report, false);
    // Without the progress dialog there is no cancel to press, so the dump runs all 200 steps and
    // the outcome is success.
    request.showDumpProgress = false;
    const platform::CrashDialogResult result = platform::RunCrashDialog(UIHELPER_FOLDER, request, host);
    // The dump outcome arrives before the scripted quit is taken.
    EXPECT_EQ(result.id, platform::kCrashSendMail); // Quit, after the dump
    EXPECT_EQ(host.dumps, std::vector<std::string>{"full " + dump});
    const std::vector<JsonValue> records = Records();
    const JsonValue* done = FindRecord(records, "uihelper", "dump-done");
    ASSERT_NE(done, nullptr);
    EXPECT_FALSE((*done)["progressDialog"].AsBool());
    EXPECT_EQ((*done)["outcome"].AsString(), "Successfully wrote " + dump + ".\r\n");
    ExpectNoChildren();
}

TEST_F(UiHelperTest, GenericDialogSendEmailHandsTheMailToTheCaller)
{
    struct Case {
        bool handedOver;
        const char* title;
    };
    for (const Case c :
        {Case{true, "E-mail Successfully Sent"}, Case{false, "Couldn't Send E-mail Report"}}) {
        SCOPED_TRACE(c.title);
        // The record file is removed each round, so Records and records.back() see only this
        // round's lines.
        std::filesystem::remove(m_record);
        ScopedEnv record("ELD_UIHELPER_RECORD", m_record);
        ScopedEnv spawn("ELD_UIHELPER_SPAWN", "1");
        // "mail" takes the mail action first, and "1" then presses the second caller button.
        ScopedEnv answers("ELD_UIHELPER_ANSWERS", "mail,1");
        std::vector<std::string> calls;
        platform::GenericDialogRequest request;
        request.title = "Title";
        request.message = "Message";
        request.buttons = {"First", "Second"};
        request.offerMail = true;
        request.mailSubject = "Subject";
        request.mailBody = "Body\nof two lines";
        request.mailAddress = "someone@nimra.invalid";
        // Plays the sender: it notes the address, subject and body it was given and returns
        // handedOver. The program shows the returned text under the title that matches the result.
        request.sendMail = [&](const std::string& address, const std::string& subject,
                               const std::string& body, std::string& text) {
            calls.push_back(address + "|" + subject + "|" + body);
            text = c.handedOver ? "thanks" : "Messaging API error 3.";
            return c.handedOver;
        };
        const platform::GenericDialogResult result = platform::RunGenericDialog(UIHELPER_FOLDER, request);
        EXPECT_EQ(result.pressed, 1);
        EXPECT_EQ(result.mailed, c.handedOver);
        // The body keeps its embedded newline on the way from the request to the sender.
        EXPECT_EQ(calls, std::vector<std::string>{"someone@nimra.invalid|Subject|Body\nof two lines"});
        const std::vector<JsonValue> records = Records();
        const JsonValue* mailed = FindRecord(records, "uihelper", "mailed");
        ASSERT_NE(mailed, nullptr);
        EXPECT_EQ((*mailed)["title"].AsString(), c.title);
        EXPECT_EQ((*mailed)["text"].AsString(), c.handedOver ? "thanks" : "Messaging API error 3.");
        const JsonValue& last = records.back();
        // The final record names the mail button as the default and carries the mail outcome and
        // the pressed index.
        EXPECT_EQ(last["default"].AsString(), "Send E-mail");
        EXPECT_EQ(last["mailed"].AsBool(), c.handedOver);
        EXPECT_EQ(last["pressed"].AsInt(), 1);
    }
    // Mail offered without a sender: nothing is shown.
    platform::GenericDialogRequest request;
    request.title = "Title";
    request.message = "Message";
    request.buttons = {"First"};
    request.offerMail = true;
    request.mailSubject = "Subject";
    request.mailBody = "Body";
    EXPECT_FALSE(platform::RunGenericDialog(UIHELPER_FOLDER, request).shown);
    ExpectNoChildren();
}

TEST_F(UiHelperTest, GenericDialogAnswersTheIndexOrTheTimeOut)
{
    ScopedEnv record("ELD_UIHELPER_RECORD", m_record);
    ScopedEnv spawn("ELD_UIHELPER_SPAWN", "1");
    // "1" presses the second button. "timeout" ends the second run as a time-out, so it yields -1
    // and timedOut without the test waiting out the minute.
    ScopedEnv answers("ELD_UIHELPER_ANSWERS", "1,timeout");
    platform::GenericDialogRequest request;
    request.title = "Title";
    request.message = "Message";
    request.buttons = {"First", "Second"};
    // A nonzero timeout, so the dialog can end by time-out.
    request.timeoutMs = 60000;
    const platform::GenericDialogResult pressed = platform::RunGenericDialog(UIHELPER_FOLDER, request);
    EXPECT_EQ(pressed.pressed, 1);
    EXPECT_FALSE(pressed.timedOut);
    const platform::GenericDialogResult timedOut = platform::RunGenericDialog(UIHELPER_FOLDER, request);
    EXPECT_EQ(timedOut.pressed, -1);
    EXPECT_TRUE(timedOut.timedOut);
    // No title: nothing is shown.
    request.title.clear();
    EXPECT_FALSE(platform::RunGenericDialog(UIHELPER_FOLDER, request).shown);
    ExpectNoChildren();
}

} // namespace
