// The logger: handles, routing and fall-back, line endings, long messages,
// channel removal, the debug-output and console sinks, and many threads.

#include "corelib/CDebugOutputLogSink.h"
#include "corelib/CLog.h"
#include "corelib/CLogConsoleSink.h"
#include "corelib/CodePage.h"
#include "corelib/CoreString.h"

#include "ScopedEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform_test::ScopedEnv;

// Keeps every line it is given and answers with a fixed result.
class RecordingSink : public CLogSink {
public:
    // One recorded Write call: the level, the channel and the text exactly as the logger passed
    // it, trailing line feed included.
    struct Line {
        uint32_t level;
        uint32_t channel;
        std::string text;
    };

    // kWritten by default; tests pass kNotHandled or kFailed to steer whether a channel falls back
    // to channel 0.
    explicit RecordingSink(uint32_t result = kWritten) : m_result(result) { }

    // Copies the text into a std::string under the lock, because the concurrency tests call Write
    // from several threads at once; the answer is the fixed m_result whatever the input.
    uint32_t Write(uint32_t level, uint32_t channel, const char* text) override
    {
        std::lock_guard lock(m_lock);
        m_lines.push_back({level, channel, text});
        return m_result;
    }
    void Flush() override { }

    // Returns a copy taken under the lock, so callers can look through it while other threads go
    // on writing.
    std::vector<Line> Lines()
    {
        std::lock_guard lock(m_lock);
        return m_lines;
    }
    // Goes through Lines, so it works on one locked snapshot rather than on m_lines itself.
    std::vector<std::string> Texts()
    {
        std::vector<std::string> texts;
        for (const Line& line : Lines())
            texts.push_back(line.text);
        return texts;
    }

private:
    // Guards m_lines only; m_result is set once in the constructor and never changes.
    std::mutex m_lock;
    std::vector<Line> m_lines;
    uint32_t m_result;
};

// A sink owned by the test: it holds the creator's reference and, at the end
// of the test, releases the module's logger and checks that every reference
// the logger took was given back.
struct OwnedSink {
    // A new sink starts with one reference, the creator's, which OwnedSink keeps until its
    // destructor.
    explicit OwnedSink(uint32_t result = CLogSink::kWritten) : sink(new RecordingSink(result)) { }
    // Order matters: LogRelease first drops every channel reference the module logger holds, so
    // the count can be checked against the creator's single reference, and only then is that last
    // reference released. Releasing first could free the sink while the logger still listed it.
    ~OwnedSink()
    {
        LogRelease();
        EXPECT_EQ(sink->RefCount(), 1u) << "the logger kept a reference";
        sink->Release();
    }
    RecordingSink* operator->() const { return sink; }
    RecordingSink* get() const { return sink; }
    RecordingSink* sink;
};

// Every test starts without a logger; the logger is released at the end, so
// the sinks' reference counts can be checked.
class LogTest : public ::testing::Test {
protected:
    // Drops any logger left by an earlier test, so calls made before LogInit in a test really see
    // no logger.
    void SetUp() override { LogRelease(); }
    void TearDown() override { LogRelease(); }

    // A logger whose channel 0 starts empty, so that only the test's sinks
    // see anything.
    static void InitWithoutDefaults()
    {
        // LogInit(true) puts the default sinks on channel 0; removing channel 0 releases them but,
        // as a later test shows, keeps channel 0's record in the table.
        LogInit(true);
        LogRemoveChannel(0);
    }
};

// Ids are computed once from the names; the tests use them only as keys for channels.
const uint32_t kPatch = LogChannelId("ServiceEngine::Patch");
const uint32_t kGeneral = LogChannelId("General");

TEST_F(LogTest, MessagesBeforeInitAndAfterReleaseVanish)
{
    OwnedSink sink;
    // Without a logger every call is a no-op: adding gives handle 0, removal counts 0 sinks,
    // enabling fails, and the prints below reach nobody.
    EXPECT_EQ(LogAddSink(0, sink.get()), 0u);
    EXPECT_EQ(LogRemoveChannel(0), 0u);
    EXPECT_FALSE(LogEnableChannel(0));
    LogPrintf(3, 0, "before %d", 1);
    LogWriteText(3, 0, "before");

    InitWithoutDefaults();
    // The first handle handed out by a fresh logger is 11.
    EXPECT_EQ(LogAddSink(0, sink.get()), 11u);
    LogPrintf(3, 0, "during %d", 2);
    LogRelease();
    LogPrintf(3, 0, "after %d", 3);
    LogWriteText(3, 0, "after");
    // Only the message logged between LogInit and LogRelease arrives, with a line feed added by
    // the logger.
    EXPECT_EQ(sink->Texts(), std::vector<std::string>{"during 2\n"});
}

TEST_F(LogTest, HandlesStartAtElevenAndADuplicateSinkStillUsesOneUp)
{
    InitWithoutDefaults();
    OwnedSink a;
    OwnedSink b;
    EXPECT_EQ(LogAddSink(kGeneral, a.get()), 11u);
    EXPECT_EQ(LogAddSink(kGeneral, b.get()), 12u);
    // The duplicate add still uses up handle 13, yet the sink is listed once: the single "once\n"
    // below proves it.
    EXPECT_EQ(LogAddSink(kGeneral, a.get()), 13u); // already there: not added again
    EXPECT_EQ(LogAddSink(kPatch, a.get()), 14u);
    // A null sink is refused with 0 and uses no handle, so the next add gets 15, not 16.
    EXPECT_EQ(LogAddSink(kPatch, nullptr), 0u);
    EXPECT_EQ(LogAddSink(kPatch, b.get()), 15u);

    LogPrintf(3, kGeneral, "once");
    EXPECT_EQ(a->Texts(), std::vector<std::string>{"once\n"});
    EXPECT_EQ(b->Texts(), std::vector<std::string>{"once\n"});
    // One reference from the creator and one per channel; the duplicate add on General took none.
    EXPECT_EQ(a->RefCount(), 3u); // creator, General, Patch
}

TEST_F(LogTest, LinesAlwaysEndInOneLineFeed)
{
    InitWithoutDefaults();
    OwnedSink sink;
    LogAddSink(kGeneral, sink.get());
    // 2046 and 2047 sit on either side of the size the comments mark as fitting the stack buffer,
    // so the same line-feed rule is checked on both paths.
    const std::string at2046(2046, 'a'); // fits the stack buffer with "\n"
    const std::string at2047(2047, 'b'); // does not
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"abc", "abc\n"},
        {"abc\n", "abc\n"},
        {"", "\n"},
        {"two\nlines", "two\nlines\n"},
        {"a\r\n", "a\r\n"},
        {at2046, at2046 + "\n"},
        {at2047, at2047 + "\n"},
        {at2047 + "\n", at2047 + "\n"},
    };
    // Each case goes through LogWriteText, which takes the text as is and only fixes its ending:
    // "abc\n" gets no second line feed, "" becomes "\n", and an inner line feed or "\r\n" is left
    // alone.
    for (const auto& c : cases)
        LogWriteText(3, kGeneral, c.in.c_str());
    const std::vector<std::string> texts = sink->Texts();
    // ASSERT rather than EXPECT, so the indexed loop below never reads past the end of texts.
    ASSERT_EQ(texts.size(), std::size(cases));
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], cases[i].out) << "case " << i;
}

TEST_F(LogTest, LongMessagesArriveWhole)
{
    InitWithoutDefaults();
    OwnedSink sink;
    LogAddSink(kGeneral, sink.get());
    // A digit every 100 characters means a dropped or repeated chunk changes the text, not just
    // its length.
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); i += 100)
        big[i] = static_cast<char>('0' + (i / 100) % 10);
    LogPrintf(1, kGeneral, "%s", big.c_str());
    // Two copies plus brackets, over 10000 characters, is far beyond the 2047-character case
    // above.
    LogPrintf(1, kGeneral, "[%s|%s]", big.c_str(), big.c_str());
    const LogTarget target{3, kGeneral};
    // The long string is the format here; it holds no '%', so it prints unchanged with the
    // target's level 3 and channel.
    LogTo(&target, big.c_str()); // the format itself is long
    LogTo(nullptr, "dropped");
    LogWriteText(3, kGeneral, nullptr);
    // Three lines, not five: a null target and a null text are both dropped without reaching the
    // sink.
    const std::vector<RecordingSink::Line> lines = sink->Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, big + "\n");
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[1].text, "[" + big + "|" + big + "]\n");
    EXPECT_EQ(lines[2].text, big + "\n");
    EXPECT_EQ(lines[2].level, 3u);
    EXPECT_EQ(lines[2].channel, kGeneral);
}

TEST_F(LogTest, FormatsFollowTheCoreEngine)
{
    InitWithoutDefaults();
    OwnedSink sink;
    LogAddSink(0, sink.get());
    // A char16_t string, which %ls accepts; it arrives in the sink as the multi-byte sequence
    // expected below.
    const char16_t wide[] = u"Gr\u00FC\u00DFe";
    // %hs takes a narrow string, %08X pads with zeros in upper case and %I64d takes a 64-bit
    // value.
    LogPrintf(3, 0, "%ls|%hs|%lu|0x%08X|%I64d", wide, "narrow", static_cast<unsigned long>(42), 0xBEEFu,
        static_cast<long long>(-5));
    EXPECT_EQ(sink->Texts(),
        std::vector<std::string>{"Gr\xC3\xBC\xC3\x9F"
                                 "e|narrow|42|0x0000BEEF|-5\n"});
}

TEST_F(LogTest, ChannelsWithoutARecordOrWithoutAnAnswerFallBackToChannelZero)
{
    InitWithoutDefaults();
    OwnedSink fallback;
    LogAddSink(0, fallback.get());
    // No record for the patch channel: channel 0's sinks write it, with the
    // original level and channel.
    LogPrintf(1, kPatch, "patch %d", 7);

    // A channel whose sinks do not handle the text falls back too.
    OwnedSink declining(CLogSink::kNotHandled);
    LogAddSink(kGeneral, declining.get());
    LogPrintf(3, kGeneral, "declined");

    // A channel whose sinks wrote it, or failed, does not.
    const uint32_t kWrote = LogChannelId("Wrote");
    const uint32_t kFailedChannel = LogChannelId("Failed");
    OwnedSink writing;
    OwnedSink failing(CLogSink::kFailed);
    LogAddSink(kWrote, writing.get());
    LogAddSink(kFailedChannel, failing.get());
    // The same declining sink also sits on the Failed channel; a kFailed answer from another sink
    // there outranks its kNotHandled, so that channel does not fall back.
    LogAddSink(kFailedChannel, declining.get());
    LogPrintf(3, kWrote, "wrote");
    LogPrintf(3, kFailedChannel, "failed");

    const std::vector<RecordingSink::Line> lines = fallback->Lines();
    // Only "patch 7" and "declined" reached channel 0; "wrote" and "failed" stayed in their own
    // channels.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "patch 7\n");
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].channel, kPatch);
    EXPECT_EQ(lines[1].text, "declined\n");
    // The declining sink saw both of its channels' lines, so every sink in a channel is called
    // even when another has already answered.
    EXPECT_EQ(declining->Texts(), (std::vector<std::string>{"declined\n", "failed\n"}));
    EXPECT_EQ(writing->Texts(), std::vector<std::string>{"wrote\n"});
    EXPECT_EQ(failing->Texts(), std::vector<std::string>{"failed\n"});
}

// Dispatch returns the lowest of the known answers 0, 1 and 2: {2, 0, 1} gives 0 and {2, 1} gives
// 1. An empty list answers 2, and an unknown value such as 7 is skipped, so {7, 2} gives 2.
TEST_F(LogTest, DispatchCombinesResultsZeroBeforeOneBeforeTwo)
{
    const struct {
        std::vector<uint32_t> results;
        uint32_t combined;
    } cases[] = {
        {{}, 2}, {{2}, 2}, {{2, 2}, 2}, {{1}, 1}, {{2, 1}, 1}, {{1, 0}, 0}, {{0, 1}, 0}, {{2, 0, 1}, 0},
        {{7, 2}, 2}, // unknown results count for nothing
    };
    for (const auto& c : cases) {
        std::vector<RecordingSink*> owned;
        CLogSinkList sinks;
        for (uint32_t r : c.results) {
            owned.push_back(new RecordingSink(r));
            EXPECT_TRUE(sinks.Add(owned.back()));
        }
        // Dispatch is static and runs here on a standalone list, with no logger at all.
        EXPECT_EQ(CLogChannel::Dispatch(sinks, 3, 0, "x"), c.combined);
        for (RecordingSink* sink : owned) {
            // Every sink got the line, with the line feed added, whatever the others answered.
            EXPECT_EQ(sink->Texts(), std::vector<std::string>{"x\n"});
            sink->Release();
        }
    }
}

TEST_F(LogTest, RemovingAChannelReleasesItsSinksAndCountsThem)
{
    InitWithoutDefaults();
    OwnedSink a;
    OwnedSink b;
    OwnedSink fallback;
    LogAddSink(0, fallback.get());
    LogAddSink(kGeneral, a.get());
    LogAddSink(kGeneral, b.get());
    // The creator's reference plus General's.
    EXPECT_EQ(a->RefCount(), 2u);
    EXPECT_TRUE(LogEnableChannel(kGeneral));
    // Removal releases the channel's sinks and returns how many it released.
    EXPECT_EQ(LogRemoveChannel(kGeneral), 2u);
    EXPECT_EQ(a->RefCount(), 1u);
    EXPECT_EQ(b->RefCount(), 1u);
    EXPECT_EQ(LogRemoveChannel(kGeneral), 0u);
    EXPECT_FALSE(LogEnableChannel(kGeneral)); // the record is gone
    // kPatch never had a record, so enabling it fails just as it does for a removed channel.
    EXPECT_FALSE(LogEnableChannel(kPatch));

    // Its messages now go to channel 0.
    LogPrintf(3, kGeneral, "after");
    EXPECT_TRUE(a->Texts().empty());
    EXPECT_EQ(fallback->Texts(), std::vector<std::string>{"after\n"});
}

TEST_F(LogTest, AnEmptiedChannelZeroDropsMessagesUntilASinkIsAdded)
{
    LogInit(true);
    // Channel 0 starts with the default sinks: the default file sink and the
    // debug-output sink.
    EXPECT_EQ(LogRemoveChannel(0), 2u);
    EXPECT_EQ(LogRemoveChannel(0), 0u);
    EXPECT_TRUE(LogEnableChannel(0)); // channel 0 stays in the table
    OwnedSink late;
    // With channel 0 empty, neither a channel-0 message nor a patch message falling back to it
    // reaches any sink.
    LogPrintf(3, 0, "dropped");
    LogPrintf(3, kPatch, "dropped too");
    // The first added sink gets 11 here too, even though the default sinks were added first.
    EXPECT_EQ(LogAddSink(0, late.get()), 11u);
    LogPrintf(3, kPatch, "kept");
    EXPECT_EQ(late->Texts(), std::vector<std::string>{"kept\n"});
    // Removal returns 1 afterwards, so this second call kept the existing logger and its late
    // sink.
    LogInit(true); // a logger exists: nothing changes
    EXPECT_EQ(LogRemoveChannel(0), 1u);
}

TEST_F(LogTest, FailedCodePageConversionsAreLoggedAtLevelOne)
{
    InitWithoutDefaults();
    OwnedSink sink;
    LogAddSink(0, sink.get());
    CoreWString wide;
    CoreString errorText;
    // Each failed conversion writes one level-1 line to channel 0.
    EXPECT_FALSE(CodePageToWide("bad \xff byte", wide, kCodePageAnsi, &errorText));
    CoreString narrow;
    EXPECT_FALSE(WideToCodePage(u"x", narrow, 7, &errorText)); // no such code page
    const std::vector<RecordingSink::Line> lines = sink->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].text,
        "Could not determine number of bytes needed to convert from codepage 0! GetLastError 1113 "
        "(0x00000459)\n");
    EXPECT_EQ(lines[1].level, 1u);
    // The second logged line is the same text the conversion put into errorText.
    EXPECT_EQ(lines[1].text, std::string(errorText.View()));
    // The error-text argument can be left out; a successful conversion logs nothing, so the count
    // stays at 2.
    EXPECT_TRUE(CodePageToWide("fine", wide, kCodePageAnsi)); // nothing logged
    EXPECT_EQ(sink->Lines().size(), 2u);
}

TEST_F(LogTest, MutedLevelsAreDropped)
{
    // A CLog built directly rather than the module logger; Route is its entry point and adds the
    // line feed too.
    CLog* log = new CLog();
    OwnedSink sink;
    log->AddSink(0, sink.get());
    log->SetMute(1, true);
    log->Route(1, 0, "muted");
    log->Route(2, 0, "heard");
    // Level 9 lies past the levels SetMute covers and is still delivered.
    log->Route(9, 0, "beyond the levels");
    log->SetMute(1, false);
    log->Route(1, 0, "heard again");
    EXPECT_EQ(sink->Texts(), (std::vector<std::string>{"heard\n", "beyond the levels\n", "heard again\n"}));
    // Must come before the OwnedSink destructor at scope end, so that its check finds only the
    // creator's reference left.
    log->Release();
}

// Writes a line to another channel from inside Write, then removes its own
// channel (and with it the channel's reference to this sink).
class RelayingSink : public CLogSink {
public:
    explicit RelayingSink(uint32_t target) : m_target(target) { }
    // Re-enters the logger from inside a dispatch: logs to another channel, then removes the very
    // channel it is being called for.
    uint32_t Write(uint32_t, uint32_t channel, const char* text) override
    {
        LogPrintf(3, m_target, "relayed %s", text);
        // Set to the removal's count of released sinks, 1 here for this sink alone.
        removed = LogRemoveChannel(channel);
        return kWritten;
    }
    // Static, so the test can read the count after the sink itself has been released.
    static inline std::atomic<uint32_t> removed{0};
    void Flush() override { }

private:
    uint32_t m_target;
};

TEST_F(LogTest, ASinkMayLogAndBeRemovedFromItsOwnWrite)
{
    InitWithoutDefaults();
    OwnedSink end;
    LogAddSink(kPatch, end.get());
    RelayingSink* relay = new RelayingSink(kPatch);
    LogAddSink(kGeneral, relay);
    // The channel's reference is now the last one, so removing the channel inside Write drops it.
    relay->Release(); // the channel holds the only reference now
    LogWriteText(3, kGeneral, "hop");
    EXPECT_EQ(end->Texts(), std::vector<std::string>{"relayed hop\n"});
    EXPECT_EQ(RelayingSink::removed.load(), 1u);
    // The channel was already removed during the Write above, so nothing is left to release.
    EXPECT_EQ(LogRemoveChannel(kGeneral), 0u);
}

TEST_F(LogTest, TheDebugOutputSinkWritesToStandardErrorOnlyWhenSwitchedOn)
{
    const struct {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const auto& c : cases) {
        ScopedEnv env(CDebugOutputLogSink::kEnvironmentSwitch, c.value);
        CDebugOutputLogSink* sink = new CDebugOutputLogSink();
        EXPECT_EQ(sink->IsEnabled(), c.on);
        ::testing::internal::CaptureStderr();
        // Write answers kWritten even when switched off, so a quiet sink never causes a fall-back.
        EXPECT_EQ(sink->Write(3, 0, "to the debugger\n"), CLogSink::kWritten);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.on ? "to the debugger\n" : "")
            << (c.value ? c.value : "(unset)");
        sink->Release();
    }

    // Through the logger's default sinks.
    ScopedEnv env(CDebugOutputLogSink::kEnvironmentSwitch, "1");
    // With the switch on, the patch message falls back to channel 0, where the default
    // debug-output sink writes it to standard error.
    LogInit(true);
    ::testing::internal::CaptureStderr();
    LogPrintf(1, kPatch, "default %s", "sink");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "default sink\n");
}

TEST_F(LogTest, TheConsoleSinkIsSharedAndColoursByLevel)
{
    CLogConsoleSink* console = CLogConsoleSink::Get();
    ASSERT_NE(console, nullptr);
    // Get hands back the same sink on every call.
    EXPECT_EQ(CLogConsoleSink::Get(), console);
    const bool wasColoured = console->IsColoured();

    InitWithoutDefaults();
    // Taken after Get and init, because others may already hold references to the shared sink.
    const uint32_t refs = console->RefCount();
    LogAddSink(kGeneral, console);
    LogAddSink(0, console);
    EXPECT_EQ(console->RefCount(), refs + 2);

    console->SetColoured(false);
    ::testing::internal::CaptureStdout();
    LogPrintf(1, kGeneral, "plain %d", 1);
    // kPatch has no record, so it falls back to channel 0, where the console also sits.
    LogPrintf(3, kPatch, "plain %d", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "plain 1\nplain 2\n");

    console->SetColoured(true);
    ::testing::internal::CaptureStdout();
    LogPrintf(1, kGeneral, "failure");
    LogPrintf(3, kGeneral, "information");
    // Levels 1 and 2 are wrapped in the escape sequences shown below and level 3 is not; the
    // closing sequence goes before the trailing line feed.
    LogPrintf(2, kGeneral, "no line feed at the end of the colour\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
        "\x1b[31mfailure\x1b[0m\ninformation\n\x1b[33mno line feed at the end of the colour\x1b[0m\n");
    // Restores the colouring found at the start, since the sink is shared beyond this test.
    console->SetColoured(wasColoured);

    EXPECT_EQ(LogRemoveChannel(kGeneral), 1u);
    EXPECT_EQ(LogRemoveChannel(0), 1u);
    // One reference per channel came back, so the shared sink's count is where it started.
    EXPECT_EQ(console->RefCount(), refs);
}

// The cases below run under ThreadSanitizer as well.

TEST_F(LogTest, ConcurrencyManyThreadsWriteWholeLines)
{
    InitWithoutDefaults();
    OwnedSink sink;
    LogAddSink(kGeneral, sink.get());
    OwnedSink fallback;
    LogAddSink(0, fallback.get());
    // Odd n go to General, even n to Patch, which falls back to channel 0; 8 threads times 300
    // lines is 2400 lines in all.
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            // t * 700 ranges from 0 to 4900 characters, so thread 3 and up pass the 2047-character
            // case above.
            const std::string pad(t * 700, static_cast<char>('a' + t)); // some lines need the heap
            for (int n = 0; n < kLines; ++n)
                LogPrintf(3, n % 2 ? kGeneral : kPatch, "%d:%d:%s", t, n, pad.c_str());
        });
    }
    for (std::thread& w : writers)
        w.join();

    std::vector<int> next(kThreads, 0);
    size_t total = 0;
    // Within each sink a thread's n must rise strictly, since each thread writes in order; the
    // totals of both sinks together must reach 2400, so no line is lost or doubled.
    for (RecordingSink* s : {sink.get(), fallback.get()}) {
        std::vector<int> seen(kThreads, -1);
        for (const std::string& text : s->Texts()) {
            int t = -1;
            int n = -1;
            ASSERT_EQ(std::sscanf(text.c_str(), "%d:%d:", &t, &n), 2) << text;
            ASSERT_GE(t, 0);
            ASSERT_LT(t, kThreads);
            EXPECT_GT(n, seen[t]); // each thread's lines in order
            seen[t] = n;
            const std::string expected = std::to_string(t) + ":" + std::to_string(n) + ":" +
                std::string(t * 700, char('a' + t)) + "\n";
            // The whole-line comparison catches two threads' text mixed inside one line.
            EXPECT_EQ(text, expected);
            ++total;
        }
    }
    EXPECT_EQ(total, size_t(kThreads) * kLines);
}

TEST_F(LogTest, ConcurrencyChannelsChangeWhileThreadsWrite)
{
    InitWithoutDefaults();
    OwnedSink fallback;
    LogAddSink(0, fallback.get());
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // Captures by reference: stop and running outlive the threads, which are joined before the
        // test returns.
        writers.emplace_back([&] {
            bool first = true;
            while (!stop.load()) {
                LogPrintf(3, kGeneral, "line");
                LogPrintf(3, kPatch, "line");
                if (first)
                    running.fetch_add(1);
                first = false;
            }
        });
    }
    // Waits until every writer has finished at least one pair, so channel changes overlap with
    // writing.
    while (running.load() < 4)
        std::this_thread::yield();
    for (int round = 0; round < 300; ++round) {
        RecordingSink* sink = new RecordingSink();
        EXPECT_NE(LogAddSink(kGeneral, sink), 0u);
        // After this the channel holds the only reference, so each removal drops the sink's last
        // one while writers may still be dispatching to General.
        sink->Release(); // the channel holds it alone; removal frees it
        EXPECT_TRUE(LogEnableChannel(kGeneral));
        EXPECT_EQ(LogRemoveChannel(kGeneral), 1u);
    }
    // The logger goes away under the writers.
    LogRelease();
    // Writers keep calling LogPrintf after the release until they see stop; as the first test
    // shows, those calls reach nobody.
    stop = true;
    for (std::thread& w : writers)
        w.join();
    // Some lines reached channel 0, from Patch and from General while it had no record.
    EXPECT_FALSE(fallback->Texts().empty());
}

} // namespace
