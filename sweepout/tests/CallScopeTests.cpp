// Named call scopes: the switch, nesting, and durations from a core clock the
// test drives; and the scopes a real crash run of the test program marks.
#include "CrashRun.h"

#include "sweepout/CallScope.h"

#include "corelib/CGameClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace {

// A 1 MHz counter the test moves by hand.
class DrivenSource : public CTimerSource {
public:
    bool QueryFrequency(uint64_t* ticksPerSecond) override
    {
        *ticksPerSecond = 1000000;
        return true;
    }
    uint64_t QueryCounter() override { return counter.load(); }
    uint32_t TimeGetTime() override { return static_cast<uint32_t>(counter.load() / 1000); }
    void Advance(double seconds) { counter += static_cast<uint64_t>(seconds * 1000000); }

    std::atomic<uint64_t> counter{5000000};
};

DrivenSource g_source;

class CallScopes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        CGameClock* clock = new CGameClock(&g_source);
        InitGameClock(clock);
        clock->Release();
    }
    void TearDown() override { SetCallScopesEnabled(false); }
};

TEST_F(CallScopes, SwitchedOffEveryPushIsZeroAndEveryPopTrue)
{
    ASSERT_FALSE(CallScopesEnabled()); // off at start
    for (const char* name : {"AutoDialog::Create", "Dialog Waiting For User", "", "DoStackTrace"})
        EXPECT_EQ(PushCallScope(name), 0u) << name;
    for (uint32_t id : {0u, 1u, 7u, 0xFFFFFFFFu})
        EXPECT_TRUE(PopCallScope(id)) << id;
    EXPECT_TRUE(OpenCallScopes().empty());
}

TEST_F(CallScopes, NestedScopesFinishIntoTheirParentWithClockDurations)
{
    SetCallScopesEnabled(true);
    const uint32_t outer = PushCallScope("DbgReportGenerator::GenReport");
    g_source.Advance(1.0);
    const uint32_t inner = PushCallScope("DoStackTrace");
    EXPECT_EQ(inner, outer + 1);
    g_source.Advance(2.5);
    const uint32_t innermost = PushCallScope("ExtendedMAPI::SendMessage");
    g_source.Advance(0.25);

    // Only the innermost can end: a mismatched pop changes nothing.
    EXPECT_FALSE(PopCallScope(outer));
    EXPECT_FALSE(PopCallScope(inner));
    EXPECT_FALSE(PopCallScope(innermost + 100));
    ASSERT_EQ(OpenCallScopes().size(), 3u);

    EXPECT_TRUE(PopCallScope(innermost));
    g_source.Advance(0.5);
    EXPECT_TRUE(PopCallScope(inner));

    std::vector<OpenCallScope> open = OpenCallScopes();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].name, "DbgReportGenerator::GenReport");
    EXPECT_EQ(open[0].id, outer);
    ASSERT_EQ(open[0].children.size(), 1u);
    const FinishedCallScope& stack = open[0].children[0];
    EXPECT_EQ(stack.name, "DoStackTrace");
    EXPECT_NEAR(stack.seconds, 3.25f, 1e-4f);
    ASSERT_EQ(stack.children.size(), 1u);
    EXPECT_EQ(stack.children[0].name, "ExtendedMAPI::SendMessage");
    EXPECT_NEAR(stack.children[0].seconds, 0.25f, 1e-4f);
    EXPECT_TRUE(stack.children[0].children.empty());

    // A second child goes after the first.
    const uint32_t sibling = PushCallScope("SuperGenericDlg::Create");
    g_source.Advance(0.125);
    EXPECT_TRUE(PopCallScope(sibling));
    open = OpenCallScopes();
    ASSERT_EQ(open[0].children.size(), 2u);
    EXPECT_EQ(open[0].children[1].name, "SuperGenericDlg::Create");
    EXPECT_NEAR(open[0].children[1].seconds, 0.125f, 1e-4f);

    // The outermost ends without a parent: its record is dropped.
    EXPECT_TRUE(PopCallScope(outer));
    EXPECT_TRUE(OpenCallScopes().empty());
    EXPECT_FALSE(PopCallScope(outer)); // nothing open any more
}

TEST_F(CallScopes, SwitchingOffLeavesOpenScopesAlone)
{
    SetCallScopesEnabled(true);
    const uint32_t id = PushCallScope("AutoDialog::CreateModeless");
    SetCallScopesEnabled(false);
    EXPECT_TRUE(PopCallScope(id + 1)); // off: true, and nothing happens
    SetCallScopesEnabled(true);
    ASSERT_EQ(OpenCallScopes().size(), 1u);
    EXPECT_TRUE(PopCallScope(id));
}

// A crash run with recording on: the start-up warning, then a fault whose
// dialog mails the report, saves a dump (into a folder that does not exist:
// its progress dialog opens all the same, and a sanitizer's process is not
// dumped), shows the stack and goes on. Every named scope is marked, each
// inside the one it belongs to.
TEST(CallScopeRun, ACrashRunMarksEveryNamedScopeInItsPlace)
{
    sweepout_test::Tree tree(CRASHTEST_PATH);
    const std::string noMailProgram = tree.root + "/bin";
    std::filesystem::create_directories(noMailProgram);
    const sweepout_test::Result r = tree.Run({"--test-call-scopes", "--test-crash", "fpdiv"},
        {sweepout_test::Answers(
            "0,mail:it fell over,dump:mini:" + tree.root + "/none/scopes.mdmp,stack,continue")},
        false, noMailProgram);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> paths;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("scope ", 0) != 0)
            continue;
        const size_t blank = line.rfind(' ');
        paths.insert(line.substr(6, blank - 6));
        EXPECT_GE(std::stod(line.substr(blank + 1)), 0.0) << line;
    }
    const std::string dialog = "AutoDialog::Create/Dialog Waiting For User";
    const std::string report = "DbgReportGenerator::GenReport";
    const std::set<std::string> expected = {
        // The start-up warning: a generic dialog is a modal dialog.
        "SuperGenericDlg::Create",
        "SuperGenericDlg::Create/AutoDialog::Create",
        "SuperGenericDlg::Create/" + dialog,
        // The fault's report, written before the dialog opens.
        report,
        // The crash dialog and what it does while it waits for the person.
        "AutoDialog::Create",
        dialog,
        dialog + "/" + report,
        dialog + "/" + report + "/DoStackTrace",
        dialog + "/ExtendedMAPI::SendMessage",
        dialog + "/AutoDialog::CreateModeless",
        // Show Stack: the report again with the stack, then the dialog again.
        report + "/DoStackTrace",
    };
    EXPECT_EQ(paths, expected) << r.out;
    EXPECT_NE(r.out.find("divided"), std::string::npos) << r.out;
}

} // namespace
