// Named call scopes: the switch, nesting, and durations from a core clock the
// test drives.
#include "sweepout/CallScope.h"

#include "corelib/CGameClock.h"

#include <gtest/gtest.h>

#include <atomic>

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

} // namespace
