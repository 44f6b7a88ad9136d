// The news feed: the priority rule, the date reading, the page and item
// templates as plain tables; then the view against the test operator's
// news_feed service on loopback: parsing (channel fields leaking into the
// first item, empty and malformed bodies), a new fetch replacing the one
// under way, endless, oversized and stalled feeds, redirects,
// the refresh period, refetching on a change of language or feed address,
// scripts staying off, titles shown as text, and links reaching only the
// URL opener.

#include "MessageRecorder.h"
#include "NewsFeedFixture.h"
#include "ShortRequestTimeouts.h"
#include "UnboundedReplies.h"
#include "core/LauncherConstants.h"
#include "core/RequestBounds.h"
#include "core/UrlOpener.h"
#include "forms/NewsFeedReader.h"
#include "testsupport/PeakMemory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTest>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWheelEvent>

#include <iterator>
#include <random>

namespace {

// Priority comes from a case-insensitive search in the joined category text, and "fatal" outranks
// "high". For example "high fatal" gives 4 and "highway" gives 2, and no category or "news" gives
// 1. Pieces are joined before the search, so "hi" + "gh" reads as "high" and gives 2.
TEST(NewsFeedItems, PriorityFromTheCategoryText)
{
    const struct {
        QStringList categories;
        int priority;
    } cases[] = {
        {{"FATAL"}, 4},
        {{"Some Fatality"}, 4},
        {{"highway"}, 2},
        {{"HIGH"}, 2},
        {{"high fatal"}, 4},
        {{}, 1},
        {{"news"}, 1},
        {{"hi", "gh"}, 2},
        {{"fa", "tal"}, 4},
        {{"high", "news"}, 2},
    };
    for (const auto& c : cases) {
        // The trace joins the pieces with '+', so a failure for "hi+gh" can be told apart from one
        // for "high".
        SCOPED_TRACE(c.categories.join('+').toStdString());
        NewsFeedItem item;
        // Each piece goes through its own AppendCategory call, as a parser handing over category
        // text in chunks would do.
        for (const QString& category : c.categories)
            item.AppendCategory(category);
        EXPECT_EQ(item.priority, c.priority);
        // The stored category is the plain concatenation of the pieces, with no separator added.
        EXPECT_EQ(item.category, c.categories.join(QString()));
    }
}

// QLocale::setDefault is switched to German so that a reader which went through the default locale
// would fail on "Mon" and "Jan". The cases show the rules: the weekday and its comma are required,
// a one-digit day is accepted, the time is required, and the zone suffix ("GMT", "+0900" or none)
// never moves the result from 10:11:12 local time.
TEST(NewsFeedItems, DatesReadInEnglishWhateverTheDefaultLocale)
{
    TestApplication();
    // The default is saved before it is changed and set back at the end, so later tests in the
    // same process don't run under German. No ASSERT comes in between, so the reset is always
    // reached.
    const QLocale previous;
    QLocale::setDefault(QLocale(QStringLiteral("de")));
    const QDateTime expected(QDate(2015, 1, 5), QTime(10, 11, 12), Qt::LocalTime);
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"Mon, 05 Jan 2015 10:11:12 GMT", true},
        {"Mon, 5 Jan 2015 10:11:12 GMT", true},
        {"Mon, 05 Jan 2015 10:11:12 +0900", true},
        {"Mon, 05 Jan 2015 10:11:12", true},
        {"05 Jan 2015 10:11:12 GMT", false},
        {"Mon 05 Jan 2015 10:11:12 GMT", false},
        {"Mon, 05 Jan 2015", false},
        {"Mon, 05 Foo 2015 10:11:12 GMT", false},
        {"Mon, 32 Jan 2015 10:11:12 GMT", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // ParsePubDateText is a static reader on text; only the valid cases are compared with
        // `expected`.
        const QDateTime read = NewsFeedItem::ParsePubDateText(QString::fromLatin1(c.text));
        EXPECT_EQ(read.isValid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(read, expected);
            // Local time is checked on its own because the equality above could also hold for a
            // UTC value that stands for the same instant.
            EXPECT_EQ(read.timeSpec(), Qt::LocalTime);
        }
    }
    QLocale::setDefault(previous);
}

// ToHtml escapes the title (< > & become entities) but copies the date and the description's
// markup as they are. "%2" in the title and "%1" in the description come out unchanged, so no
// placeholder substitution is done on item text.
TEST(NewsFeedItems, PageAndItemTemplates)
{
    NewsFeedItem item;
    item.title = QStringLiteral("<b>x</b> & %2");
    item.pubDate = QStringLiteral("Mon, 05 Jan 2015 10:11:12 GMT");
    item.description = QStringLiteral("<p>Patch %1 notes</p>");
    EXPECT_EQ(item.ToHtml(),
        QStringLiteral(
            "<div class='launcherNewsItemContainer'>  <div "
            "class='launcherNewsItemTitle'>&lt;b&gt;x&lt;/b&gt; "
            "&amp; %2</div>  <br>  <div class='launcherNewsItemDate'>Mon, 05 Jan 2015 10:11:12 GMT</div>  "
            "<div class='launcherNewsItemDescription'><div><p>Patch %1 notes</p></div></div></div>"));

    NewsFeedItem second;
    second.title = QStringLiteral("two");
    // BuildPage joins, in this order: the doctype, the launcher's style sheet inside a style
    // element, the channel header, and each item's ToHtml in list order.
    const QString page = NewsFeedDisplayer::BuildPage({item, second});
    EXPECT_EQ(page,
        QStringLiteral("<!doctype html><html> <head>  <link rel='stylesheet' type='text/css' />  <style "
                       "type='text/css'>") +
            LauncherConstants::NewsFeedStyleSheet +
            QStringLiteral("</style> </head> <body>   <div class='launcherNewsItemsContainer'>     <div "
                           "class='launcherNewsChannelContainer'>NIMRA Launcher</div>     ") +
            item.ToHtml() + second.ToHtml() + QStringLiteral("   </div> </body></html>"));
    // With no items, the channel header is followed only by the template's whitespace and the
    // closing div.
    EXPECT_TRUE(NewsFeedDisplayer::BuildPage({}).contains(
        QStringLiteral("<div class='launcherNewsChannelContainer'>NIMRA Launcher</div>        </div>")));
}

// A category in pieces of random size and spelling: the priority read a
// piece at a time is the one the whole text gives, words split across
// pieces included.
TEST(NewsFeedItems, APriorityReadInPiecesIsTheWholeCategorys)
{
    // A fixed seed makes every round the same on each run, so a failing text can be reproduced.
    std::mt19937 random(20261216);
    // Fragments such as "fat"/"al", "hi"/"gh" and single letters mean a priority word often
    // appears only where two pieces meet.
    const QStringList words = {
        "fatal", "FaTaL", "high", "HIGH", "fat", "al", "hi", "gh", " ", "news", "f", "t"};
    for (int round = 0; round < 500; ++round) {
        NewsFeedItem item;
        QString whole;
        // The count runs from 0 to 11 pieces, so some rounds leave the category empty.
        const int pieces = static_cast<int>(random() % 12);
        for (int i = 0; i < pieces; ++i) {
            QString piece;
            // The loop runs from n down to 0, so each piece holds 1 to 3 words.
            for (int n = static_cast<int>(random() % 3); n >= 0; --n)
                piece += words[static_cast<int>(random() % words.size())];
            // Split anywhere, a word across two pieces included.
            const int cut = static_cast<int>(random() % (piece.size() + 1));
            // The cut lies in [0, size], so either half may be empty, and AppendCategory must
            // accept empty text without changing anything.
            item.AppendCategory(piece.left(cut));
            item.AppendCategory(piece.mid(cut));
            whole += piece;
        }
        ASSERT_EQ(item.category, whole);
        // The incremental priority must equal PriorityOf on the whole text. ASSERT stops at the
        // first mismatch and prints the text that caused it.
        ASSERT_EQ(item.priority, NewsFeedItem::PriorityOf(whole)) << whole.toStdString();
    }
}

// A news item's block: its description as the web content door writes it
// (no style, script, form, frame or inline graphic; balanced, so that no
// description reaches into the page around it), its title and date as text;
// the template's elements count in the page's budget, and an item past the
// budget gives nothing.
TEST(NewsFeedItems, TheDescriptionIsWhatTheWebContentDoorWrites)
{
    // In the expected output, svg, math and canvas are removed together with their content,
    // whatever the case of the tag name and with whitespace inside the tag. Style attributes,
    // style elements and links are dropped. Stray closing divs are discarded, and an opened div is
    // closed, with its attribute rewritten in double quotes.
    const struct {
        const char* html;
        const char* shown;
    } cases[] = {
        {"<svg width='9'><filter/><text>x</text></svg>after", "after"},
        {"<SVG>x</Svg ><math\n><mi>x</mi></math><canvas\twidth=9>c</canvas>!", "!"},
        {"<p style='color:red'>a <b>svg</b></p><style>*{}</style><link rel=stylesheet href=http://x/s.css>",
            "<p>a <b>svg</b></p>"},
        {"</div></div></div><div class='launcherNewsItemTitle'>forged",
            "<div class=\"launcherNewsItemTitle\">forged</div>"},
        {"<form action=http://x/><input name=p></form><iframe src=http://x/></iframe><meta "
         "http-equiv=refresh>",
            ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        NewsFeedItem item;
        item.description = QString::fromUtf8(c.html);
        // Only the end of the block is compared: the description must be the last thing inside its
        // two wrapping divs.
        EXPECT_TRUE(item.ToHtml().endsWith(QStringLiteral("<div class='launcherNewsItemDescription'><div>") +
            QString::fromUtf8(c.shown) + QStringLiteral("</div></div></div>")))
            << item.ToHtml().toStdString();
    }
    NewsFeedItem item;
    item.title = QStringLiteral("t");
    WebContentHtml::Budget budget;
    // This budget holds one element fewer than the template needs, so the whole item is refused,
    // not written in part.
    budget.elements = NewsFeedItem::kTemplateElements - 1;
    EXPECT_EQ(item.ToHtml(budget), QString());
    EXPECT_TRUE(budget.exhausted);
    // Once `exhausted` is set, even an item that would fit yields nothing.
    EXPECT_EQ(item.ToHtml(budget), QString()) << "nothing after an exhausted budget";
    budget = WebContentHtml::Budget();
    EXPECT_FALSE(item.ToHtml(budget).isEmpty());
    // A fresh budget loses exactly the template's elements. Its text cost drops by 1, which is the
    // single character of the title "t".
    EXPECT_EQ(budget.elements, WebContentHtml::Budget::kMaxElements - NewsFeedItem::kTemplateElements);
    EXPECT_EQ(budget.textCost, WebContentHtml::Budget::kMaxTextCost - 1);
}

// The page the feed builds: at most kMaxItemsShown items, within one page's
// budget of peer markup (the last item perhaps in part); what is left out is
// dropped with a warning.
TEST(NewsFeedItems, ThePageIsBoundedInItemsAndMarkup)
{
    // `small` costs the template plus one character, so only the item count bound can stop it.
    NewsFeedItem small;
    small.title = QStringLiteral("t");
    NewsFeedItem large;
    // Three fill the page's text but for one character (U+03A9 costs one).
    large.description = QString(static_cast<int>(WebContentHtml::Budget::kMaxTextCost / 3), QChar(0x03A9));
    // Three with their templates fill the page's elements but for two.
    NewsFeedItem elements;
    // Each "<b></b>" is one element. An item then uses kMaxElements / 3 elements in all, template
    // included.
    elements.description = QStringLiteral("<b></b>").repeated(
        WebContentHtml::Budget::kMaxElements / 3 - NewsFeedItem::kTemplateElements);
    // kMost cases check that the item bound holds whether the list is just past it or a hundred
    // times longer.
    const int kMost = NewsFeedDisplayer::kMaxItemsShown;
    const struct {
        const char* name;
        QList<NewsFeedItem> items;
        int shown;
        bool cut; // the last shown in part
    } cases[] = {
        {"none", {}, 0, false},
        {"one", {small}, 1, false},
        {"at the item bound", QVector<NewsFeedItem>(kMost, small).toList(), kMost, false},
        {"past the item bound", QVector<NewsFeedItem>(kMost + 1, small).toList(), kMost, false},
        {"far past the item bound", QVector<NewsFeedItem>(100 * kMost, small).toList(), kMost, false},
        {"two large ones fit", {large, large}, 2, false},
        {"the fourth large one in part", {large, large, large, large, small}, 4, true},
        {"elements: the third fits", {elements, elements, elements}, 3, false},
        {"elements: no room for the fourth", {elements, elements, elements, elements, small}, 3, true},
    };
    // Each case builds one page and counts item containers as the number of items shown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is created per case, so warnings are counted for this page only.
        MessageRecorder messages;
        const QString page = NewsFeedDisplayer::BuildPage(c.items);
        EXPECT_EQ(page.count(QStringLiteral("<div class='launcherNewsItemContainer'>")), c.shown);
        // U+03A9 stands in for text cost; the whole page never exceeds the text budget.
        EXPECT_LE(page.count(QChar(0x03A9)), WebContentHtml::Budget::kMaxTextCost);
        EXPECT_LE(page.count(QStringLiteral("<b>")), WebContentHtml::Budget::kMaxElements);
        // One warning is expected when an item is left out or the last is cut, and none when
        // everything fits whole.
        EXPECT_EQ(messages.Texts(QtWarningMsg).size(), c.shown < c.items.size() || c.cut ? 1 : 0);
        if (c.cut) {
            // The warning text marks a page whose last item was cut.
            EXPECT_TRUE(messages.Texts(QtWarningMsg).value(0).contains(QStringLiteral("(the last in part)")));
        }
    }
}

// The configured seconds are turned into milliseconds. Zero, negative, unparsable or empty text
// gives 300000, spaces around the number are accepted, and "1e3" counts as unparsable.
TEST(NewsFeedItems, RefreshPeriods)
{
    const struct {
        const char* configured;
        int ms;
    } cases[] = {
        {"0", 300000},
        {"-5", 300000},
        {"abc", 300000},
        {"", 300000},
        {"60", 60000},
        {" 60 ", 60000},
        // At least a minute: the server's configuration sets it.
        {"1", 60000},
        {"59", 60000},
        {"61", 61000},
        {"2147483", 2147483000},
        {"99999999", 2147483000},
        {"1e3", 300000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NewsFeedDisplayer::RefreshPeriodMs(QString::fromLatin1(c.configured)), c.ms)
            << c.configured;
}

// By default IsOpenable takes only web addresses. WebAndMail adds mailto in any case of letters,
// but not a mailto with no address. File, javascript and custom schemes are refused in both modes.
TEST(NewsFeedItems, TheOpenerTakesMailOnlyWhenAsked)
{
    UrlOpenerRecorder opened;
    const struct {
        const char* url;
        bool web;
        bool webAndMail;
    } cases[] = {
        {"https://news.example/a", true, true},
        {"mailto:support@nimra.example", false, true},
        {"MAILTO:support@nimra.example", false, true},
        {"mailto:", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"nimra://run", false, false},
    };
    for (const auto& c : cases) {
        const QUrl url(QString::fromLatin1(c.url));
        EXPECT_EQ(UrlOpener::IsOpenable(url), c.web) << c.url;
        EXPECT_EQ(UrlOpener::IsOpenable(url, UrlOpener::Schemes::WebAndMail), c.webAndMail) << c.url;
        // Open uses the default web-only set, so of all cases only the https address reaches the
        // recorder.
        EXPECT_EQ(UrlOpener::Open(url), c.web) << c.url;
    }
    // Opened() holding exactly one address confirms that the refused cases reached no opener.
    EXPECT_EQ(opened.Opened().size(), 1);
}

// The reader over its seed corpus (tests/data/newsfeed, the fuzz target's
// seeds), every truncation of each seed and seeded mutations of each: no
// crash, a failed read always says why, and every priority is the one its
// category gives.
TEST(NewsFeedItems, TheReaderSurvivesItsCorpusCutAndMutated)
{
    // Each seed file has its expected outcome: whether the read succeeds, and the titles and
    // priorities read, including those kept from a read that failed part way.
    const struct {
        const char* seed;
        bool ok;
        QStringList titles;
        QList<int> priorities;
    } seeds[] = {
        {"feed_alerts.xml", true, {"Maintenance", "Servers closed", "<b>x</b>"}, {2, 4, 2}},
        {"feed_cut.xml", true, {}, {}},
        {"feed_crowded.xml", false, {"A"}, {2}},
        {"feed_ebcdic.xml", false, {}, {}},
        {"feed_empty.xml", true, {}, {}},
        {"feed_items.xml", true, {"NIMRA News", "Patch notes"}, {1, 1}},
        {"feed_malformed.xml", false, {"A"}, {1}},
    };
    const QDir corpus(QStringLiteral(ELD_NEWSFEED_CORPUS_DIR));
    // The corpus folder must hold exactly as many files as the table has rows, so a seed added
    // without an entry makes the test fail.
    ASSERT_EQ(corpus.entryList(QDir::Files).size(), static_cast<int>(std::size(seeds)))
        << "every seed has a verdict";
    // These invariants hold for any input: ok exactly when the error is empty, a priority matching
    // its category, and a block that starts with the item container. ParsePubDate is called only
    // to show it doesn't crash; its result is discarded.
    const auto check = [](const NewsFeedDocument& document) {
        EXPECT_EQ(document.ok, document.error.isEmpty());
        for (const NewsFeedItem& item : document.items) {
            EXPECT_EQ(item.priority, NewsFeedItem::PriorityOf(item.category));
            (void)item.ParsePubDate();
            EXPECT_TRUE(item.ToHtml().startsWith(QStringLiteral("<div class='launcherNewsItemContainer'>")));
        }
    };
    // The seed is fixed so that every mutation is reproducible.
    std::mt19937 random(20150105);
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.seed);
        QFile file(corpus.filePath(QString::fromLatin1(seed.seed)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const NewsFeedDocument document =
            ReadNewsFeed(bytes, bytes.size(), NewsFeedDisplayer::kMaxItemsShown);
        EXPECT_EQ(document.ok, seed.ok);
        QStringList titles;
        QList<int> priorities;
        for (const NewsFeedItem& item : document.items) {
            titles << item.title;
            priorities << item.priority;
        }
        EXPECT_EQ(titles, seed.titles);
        EXPECT_EQ(priorities, seed.priorities);
        check(document);
        // Every proper prefix is read, from zero bytes up to one short of the whole file.
        for (int cut = 0; cut < bytes.size(); ++cut)
            check(ReadNewsFeed(bytes.left(cut), bytes.size(), NewsFeedDisplayer::kMaxItemsShown));
        // Rounds are skipped for an empty seed, because `random() % mutated.size()` would divide
        // by zero.
        for (int round = 0; round < 300 && !bytes.isEmpty(); ++round) {
            QByteArray mutated = bytes;
            // Each round overwrites 1 to 8 bytes at random positions with random byte values.
            const int edits = 1 + static_cast<int>(random() % 8);
            for (int e = 0; e < edits; ++e)
                mutated[static_cast<int>(random() % mutated.size())] = static_cast<char>(random() % 256);
            check(ReadNewsFeed(mutated, mutated.size(), NewsFeedDisplayer::kMaxItemsShown));
        }
    }
}

using NewsFeedView = NewsFeedFixture;

// When the first item has no title or date, they come from the channel. The second item's date
// stays empty, so the channel's date fills only the first item.
TEST_F(NewsFeedView, TheChannelTitleFillsTheFirstItemWithoutOne)
{
    StartOperator(R"({"en": [{"title": "Channel", "pubDate": "Sun, 04 Jan 2015 09:00:00 GMT", "items": [
        {"description": "first", "categories": ["news"]},
        {"title": "Second", "description": "second"}]}]})");
    // ConnectSignals starts the first fetch. {lang} becomes "en" from the en_US locale, as the
    // single requested path shows.
    m_view->ConnectSignals(nullptr);
    ASSERT_TRUE(WaitForLoads(1));
    EXPECT_EQ(Loads(), QList<bool>{true});
    ASSERT_EQ(m_view->Items().size(), 2);
    EXPECT_EQ(m_view->Items()[0].title, QStringLiteral("Channel"));
    EXPECT_EQ(m_view->Items()[0].pubDate, QStringLiteral("Sun, 04 Jan 2015 09:00:00 GMT"));
    EXPECT_EQ(m_view->Items()[0].description, QStringLiteral("first"));
    EXPECT_EQ(m_view->Items()[1].title, QStringLiteral("Second"));
    EXPECT_TRUE(m_view->Items()[1].pubDate.isEmpty()) << "emptied after the first item";
    EXPECT_EQ(Requested(), QStringList{QStringLiteral("/en/launcher-feed.xml")});
    // With no Launcher.NewsFeedRefreshInSec set, the timer uses the 300000 ms default, and it runs
    // after the load.
    EXPECT_EQ(m_view->RefreshTimer().interval(), 300000);
    EXPECT_TRUE(m_view->RefreshTimer().isActive());
}

// The operator serves this route's scenarios one per request, in order, so each Refresh gets the
// next body.
TEST_F(NewsFeedView, EmptyAndMalformedBodies)
{
    StartOperator(R"({"en": [{"raw": ""},
        {"raw": "<rss><channel><item><title>A</title></item><item><title>B</title></oops></channel></rss>"},
        {"items": [{"title": "Good"}]}]})");
    m_view->ConnectSignals(nullptr);
    ASSERT_TRUE(WaitForLoads(1));
    // An empty body counts as a successful load of a page with no items.
    EXPECT_EQ(Loads(), QList<bool>{true}) << "an empty body is the empty page";
    EXPECT_TRUE(m_view->Items().isEmpty());
    EXPECT_EQ(
        m_view->page()->mainFrame()->findAllElements(QStringLiteral(".launcherNewsItemContainer")).count(),
        0);

    Refresh();
    ASSERT_TRUE(WaitForLoads(2));
    EXPECT_FALSE(Loads().at(1));
    // The malformed body fails (false). The items finished before the error, here only "A", are
    // still shown, and "XML ERROR:" is logged as a warning.
    ASSERT_EQ(m_view->Items().size(), 1) << "the items before the error are shown";
    EXPECT_EQ(m_view->Items()[0].title, QStringLiteral("A"));
    EXPECT_TRUE(m_messages.Texts(QtWarningMsg).join('\n').contains(QStringLiteral("XML ERROR:")));

    Refresh();
    ASSERT_TRUE(WaitForLoads(3)) << "replies are still handled after a malformed one";
    EXPECT_TRUE(Loads().at(2));
    ASSERT_EQ(m_view->Items().size(), 1);
    EXPECT_EQ(m_view->Items()[0].title, QStringLiteral("Good"));
}

// The fault delays only the first request to the feed, by 400 ms, once. The second fetch is
// answered at once with the second scenario.
TEST_F(NewsFeedView, ANewFetchAbortsTheOneUnderWay)
{
    StartOperator(
        R"({"en": [{"items": [{"title": "slow"}]}, {"items": [{"title": "fast"}, {"title": "two"}]}]})",
        R"([{"path": "/en/launcher-feed.xml", "delay_ms": 400, "times": 1}])");
    m_view->Fetch(FeedUrl());
    // Refresh waits until the operator has logged the first request, so it has really been sent
    // before the second fetch replaces it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_operator->Journal().size() == 1; }, 10000));
    Refresh(); // what the refresh timer does
    ASSERT_TRUE(WaitForLoads(1));
    // Waiting 700 ms, longer than the 400 ms delay, gives the slow reply time to arrive. No second
    // FeedLoaded shows it was dropped unread.
    EXPECT_FALSE(m_loaded->wait(700)) << "the first fetch ended unread when the second began";
    EXPECT_EQ(Loads(), QList<bool>{true});
    ASSERT_FALSE(m_view->Items().isEmpty());
    // "two" exists only in the second scenario, so the page shown comes from the newer fetch.
    EXPECT_EQ(m_view->Items().constLast().title, QStringLiteral("two")) << "the newer fetch's document";
    EXPECT_TRUE(m_messages.Texts(QtDebugMsg).filter(QStringLiteral("NewsFeedDisplayer::slotError")).isEmpty())
        << "an abandoned fetch is no error";
}

// Feeds that never end or are far too large, and servers that stall: each
// fetch ends within about its time-out, holding little memory, and reads as
// a failed connection does (the empty page); the next fetch is served.
TEST_F(NewsFeedView, AnEndlessOversizedOrStalledFeedEndsSoonInBoundedMemory)
{
    // The faults apply to the feed path, so every Refresh in the loop meets the next reply from
    // UnboundedReplies. The last Refresh gets `good`.
    constexpr int kTimeoutMs = 1000;
    const std::string good = R"({"items": [{"title": "Good"}]})";
    StartOperator(R"({"en": [)" + good + "]}", UnboundedReplyFaults("/en/launcher-feed.xml"));
    int loads = 0;
    for (const UnboundedReply& c : UnboundedReplies()) {
        SCOPED_TRACE(c.name);
        // Only the replies that must end by the time-out get the short one: the
        // others end by their size or encoding, which a busy machine must not
        // turn into a time-out before their first byte arrives.
        const int timeoutMs = c.error == request_bounds::TimedOutText() ? kTimeoutMs : 10 * kTimeoutMs;
        const ShortRequestTimeouts timeouts(timeoutMs);
        testsupport::PeakMemory peak;
        ASSERT_TRUE(peak.Valid());
        QElapsedTimer clock;
        clock.start();
        Refresh();
        ASSERT_TRUE(WaitForLoads(++loads));
        // Three times the time-out is the limit for the fetch to end; PeakMemory measures growth
        // from this point.
        EXPECT_LT(clock.elapsed(), 3 * timeoutMs);
        EXPECT_LT(peak.GrowthKiB(), 48 * 1024) << "the feed's bound is 4 MiB";
        // A bounded reply still loads as success with no items, the same as a failed connection,
        // and its reason is the latest warning.
        EXPECT_TRUE(Loads().constLast());
        EXPECT_TRUE(m_view->Items().isEmpty());
        EXPECT_EQ(m_messages.Texts(QtWarningMsg).constLast(),
            QStringLiteral("NewsFeedDisplayer::readData - feed not read: ") + c.error);
    }
    Refresh();
    ASSERT_TRUE(WaitForLoads(++loads));
    ASSERT_EQ(m_view->Items().size(), 1);
    EXPECT_EQ(m_view->Items()[0].title, QStringLiteral("Good"));
    // The journal holds one request per bounded reply plus the final good one, so each fetch sent
    // exactly one request.
    EXPECT_EQ(m_operator->Journal().size(), static_cast<size_t>(UnboundedReplies().size() + 1));
}

// Redirect targets must be absolute web addresses. A relative Location is refused, not resolved
// against the feed.
TEST_F(NewsFeedView, RedirectsOnlyToWebAddressesAndAtMostTen)
{
    StartOperator(R"({"en": [{"items": [{"title": "moved here"}]}]})", R"([
        {"path": "/en/moved.xml", "redirect": "{base}/en/launcher-feed.xml"},
        {"path": "/en/loop-a.xml", "redirect": "{base}/en/loop-b.xml"},
        {"path": "/en/loop-b.xml", "redirect": "{base}/en/loop-a.xml"},
        {"path": "/en/file.xml", "redirect": "file:///etc/hostname"},
        {"path": "/en/relative.xml", "redirect": "/en/launcher-feed.xml"}])");
    m_view->Fetch(Base() + QStringLiteral("/{lang}/moved.xml"));
    ASSERT_TRUE(WaitForLoads(1));
    // After following a redirect, CurrentFeedAddress reports the final address, not the one passed
    // to Fetch.
    EXPECT_EQ(m_view->CurrentFeedAddress(), Base() + QStringLiteral("/en/launcher-feed.xml"));
    EXPECT_EQ(m_view->Items().size(), 1);

    // The view's own network manager is found so that the test can count every request, redirect
    // hops included.
    QNetworkAccessManager* manager = m_view->findChild<QNetworkAccessManager*>();
    ASSERT_NE(manager, nullptr);
    const struct {
        const char* path;
        int requests;
    } cases[] = {
        {"/{lang}/loop-a.xml", 11},
        {"/{lang}/file.xml", 1},
        {"/{lang}/relative.xml", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t before = m_operator->Journal().size();
        QSignalSpy finished(manager, &QNetworkAccessManager::finished);
        m_view->Fetch(Base() + QString::fromLatin1(c.path));
        while (finished.count() < c.requests)
            ASSERT_TRUE(finished.wait(10000));
        // 300 ms with no further reply shows the chain really stopped.
        EXPECT_FALSE(finished.wait(300)) << "nothing further was requested";
        EXPECT_EQ(m_operator->Journal().size() - before, static_cast<size_t>(c.requests));
        // The count stays at the one load from the moved feed: a refused redirect emits no
        // FeedLoaded.
        EXPECT_EQ(m_loaded->count(), 1) << "no page from a refused redirect";
    }
    const QString warnings = m_messages.Texts(QtWarningMsg).join('\n');
    EXPECT_TRUE(warnings.contains(QStringLiteral("too many redirects")));
    EXPECT_TRUE(warnings.contains(QStringLiteral("refusing redirect to: file:///etc/hostname")));
    EXPECT_TRUE(warnings.contains(QStringLiteral("refusing redirect to: /en/launcher-feed.xml")));
}

// Each Refresh reads the setting again and restarts the timer with the new period, as
// RefreshPeriodMs computes it.
TEST_F(NewsFeedView, TheRefreshPeriodFollowsTheConfiguration)
{
    StartOperator(R"({"en": [{"items": []}]})");
    const struct {
        const char* configured;
        int ms;
    } cases[] = {{"0", 300000}, {"-5", 300000}, {"abc", 300000}, {"60", 60000}};
    for (const auto& c : cases) {
        Config::SetValue(
            QStringLiteral("Launcher.NewsFeedRefreshInSec"), QString::fromLatin1(c.configured), false);
        Refresh();
        EXPECT_EQ(m_view->RefreshTimer().interval(), c.ms) << c.configured;
        EXPECT_TRUE(m_view->RefreshTimer().isActive());
    }
}

// A locale change alone starts a fetch with the new {lang}, here /de/.
TEST_F(NewsFeedView, LanguageAndAddressChangesFetchAgain)
{
    StartOperator(
        R"({"en": [{"items": [{"title": "english"}]}], "de": [{"items": [{"title": "deutsch"}]}]})");
    m_view->ConnectSignals(nullptr);
    ASSERT_TRUE(WaitForLoads(1));
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("de")));
    ASSERT_TRUE(WaitForLoads(2));
    EXPECT_EQ(Requested(),
        (QStringList{QStringLiteral("/en/launcher-feed.xml"), QStringLiteral("/de/launcher-feed.xml")}));
    EXPECT_EQ(m_view->Items()[0].title, QStringLiteral("deutsch"));

    // The same address: nothing; another one: fetched at once.
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("en_US")));
    ASSERT_TRUE(WaitForLoads(3));
    // Announcing the configuration with an unchanged address starts no fetch: no load within 300
    // ms, and the journal stays at 3 requests.
    AnnounceConfigCurrent();
    EXPECT_FALSE(m_loaded->wait(300));
    EXPECT_EQ(m_operator->Journal().size(), 3u);
    Config::SetValue(
        QStringLiteral("URL.NewsFeed"), Base() + QStringLiteral("/alt/{lang}/launcher-feed.xml"), false);
    // The new address is fetched as soon as the configuration is announced, without waiting for
    // the timer. The /alt/ route serves the fixture's default "alt" scenario.
    AnnounceConfigCurrent();
    ASSERT_TRUE(WaitForLoads(4));
    EXPECT_EQ(Requested().constLast(), QStringLiteral("/alt/en/launcher-feed.xml"));
    EXPECT_EQ(m_view->Items()[0].title, QStringLiteral("alt"));
}

// The marker still reads "before", so the description's script never ran. The title shows "<b>" as
// escaped text, not as an element.
TEST_F(NewsFeedView, ScriptsStayOffAndTitlesAreText)
{
    StartOperator(R"({"en": [{"items": [{"title": "<b>x</b>", "description":
        "<p id='marker'>before</p><script>document.getElementById('marker').textContent='after'</script><pre>1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20\n21\n22\n23\n24\n25\n26\n27\n28\n29\n30</pre>"}]}]})");
    ConnectAndShowFirstPage();
    QWebFrame* frame = m_view->page()->mainFrame();
    EXPECT_EQ(frame->findFirstElement(QStringLiteral("#marker")).toPlainText(), QStringLiteral("before"));
    EXPECT_TRUE(frame->toHtml().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
    EXPECT_TRUE(frame->findFirstElement(QStringLiteral(".launcherNewsItemTitle b")).isNull());
    EXPECT_GT(frame->scrollBarMaximum(Qt::Vertical), 240) << "the fixture is taller than the view";
    EXPECT_EQ(frame->scrollBarPolicy(Qt::Horizontal), Qt::ScrollBarAlwaysOff);

    // The wheel scrolls by its delta in pixels, turned round: a notch
    // towards the player (-120) scrolls 120 pixels down.
    const QPoint centre(kViewWidth / 2, kViewHeight / 2);
    // Positions build on each other: -120 goes to 120, another -120 to 240, then +60 goes back up
    // to 180.
    for (const auto& [delta, value] : {std::pair{-120, 120}, std::pair{-120, 240}, std::pair{60, 180}}) {
        QWheelEvent wheel(QPointF(centre), QPointF(m_view->mapToGlobal(centre)), QPoint(), QPoint(0, delta),
            Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(m_view.get(), &wheel);
        EXPECT_EQ(frame->scrollBarValue(Qt::Vertical), value) << delta;
    }
}

// All five links are clicked, but only the web and mailto addresses reach the opener, in click
// order; file, javascript and custom schemes are dropped. Clicks land at each link's centre, which
// matches view coordinates because the page isn't scrolled.
TEST_F(NewsFeedView, LinkClicksReachOnlyTheOpener)
{
    StartOperator(R"({"en": [{"items": [{"title": "links", "description":
        "<a id='web' href='https://news.nimra.example/a'>web</a><br><a id='mail' href='mailto:support@nimra.example'>mail</a><br><a id='file' href='file:///etc/passwd'>file</a><br><a id='js' href='javascript:void(0)'>js</a><br><a id='custom' href='nimra://run'>custom</a>"}]}]})");
    ConnectAndShowFirstPage();
    QWebFrame* frame = m_view->page()->mainFrame();
    for (const char* id : {"web", "mail", "file", "js", "custom"}) {
        const QWebElement link = frame->findFirstElement(QStringLiteral("#") + QLatin1String(id));
        ASSERT_FALSE(link.isNull()) << id;
        QTest::mouseClick(m_view.get(), Qt::LeftButton, Qt::NoModifier, link.geometry().center());
    }
    EXPECT_EQ(m_opened.Opened(),
        (QList<QUrl>{QUrl(QStringLiteral("https://news.nimra.example/a")),
            QUrl(QStringLiteral("mailto:support@nimra.example"))}));
}

// Items holding what would take the player out of the feed, send a form or
// read a local file: the web content door leaves that markup out of the page
// (so the engine never sees it, and the view's own refusals, tested in
// launcher_web_content, have nothing to refuse), while the item's text and
// its picture over http still show. A picture whose address redirects to a
// local file is refused by the view's access.
TEST_F(NewsFeedView, HostileItemsStayInTheFeedSendNoFormAndReadNoLocalFile)
{
    // Each item also holds a marker and a picture over http (6 pixels wide),
    // which must still show; "{base}" is the operator.
    const std::string localPicture = "file://" ELD_PICTURES_DIR "/de.png";
    // The test serves one scenario per case, so the n-th Refresh shows the n-th case's item.
    const struct {
        const char* name;
        std::string description;
        const char* refused; // the refusal the view logs, if any
    } cases[] = {
        {"refresh to a web page", "<meta http-equiv='refresh' content='0;url={base}/page/refresh'>", nullptr},
        {"refresh to a local file", "<meta http-equiv='refresh' content='0;url=file:///etc/passwd'>",
            nullptr},
        {"a form sent with GET",
            "<form action='{base}/page/steal'><input name='password' value='hunter2'>"
            "<input id='send' type='submit' value='Send'><button id='press'>Send</button></form>",
            nullptr},
        {"a form sent with POST",
            "<form method='post' action='{base}/page/post'><input name='password' value='hunter2'>"
            "<input id='send' type='submit' value='Send'></form>",
            nullptr},
        {"a frame",
            "<iframe src='{base}/page/frame'></iframe><frameset><frame src='{base}/page/frame'></frameset>",
            nullptr},
        {"a local picture", "<img style='display:block' id='local' src='" + localPicture + "'>", nullptr},
        {"a picture redirected to a local file",
            "<img style='display:block' id='local' src='{base}/pictures/to-file.png'>",
            "Web content: refused to load file://" ELD_PICTURES_DIR "/de.png"},
    };
    std::string feeds = R"({"en": [)";
    for (const auto& c : cases) {
        // A separator goes before every scenario except the first.
        if (&c != cases)
            feeds += ", ";
        feeds += R"({"items": [)" +
            FeedItem(c.name, "", "",
                "<p id='marker'>news</p><img style='display:block' id='web' src='{base}/pictures/de.png'>" +
                    c.description) +
            "]}";
    }
    // The /alt/ feeds are replaced by an empty scenario, and the picture faults send to-file.png
    // to the local file.
    StartOperator(feeds + "]}", "[]", R"({"en": [{"items": []}]})",
        R"([{"path": "/pictures/to-file.png", "redirect": ")" + localPicture + R"("}])");

    QWebFrame* frame = m_view->page()->mainFrame();
    int loads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The spy is made before Refresh, so a loadFinished that fires early is still counted.
        QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
        Refresh();
        ASSERT_TRUE(WaitForLoads(++loads));
        ASSERT_TRUE(!shown.isEmpty() || shown.wait(10000)) << "the page and its pictures loaded";
        // None of these elements may exist in the shown page: the description's markup was removed
        // before the page was built.
        EXPECT_EQ(
            frame
                ->findAllElements(QStringLiteral("meta[http-equiv=refresh], form, input, button, iframe, "
                                                 "frameset, frame"))
                .count(),
            0);
        if (c.refused != nullptr) {
            // A {base} placeholder is replaced with the operator's address before the warning is
            // searched for.
            const QString refused = QString::fromLatin1(c.refused).replace(QLatin1String("{base}"), Base());
            EXPECT_TRUE(WaitForWarning(refused)) << refused.toStdString();
        }

        // url() stays empty, which shows no refresh or form took the view to an address.
        EXPECT_TRUE(m_view->url().isEmpty()) << m_view->url().toString().toStdString();
        EXPECT_EQ(frame->findFirstElement(QStringLiteral(".launcherNewsItemTitle")).toPlainText(),
            QString::fromLatin1(c.name));
        EXPECT_EQ(frame->findFirstElement(QStringLiteral("#marker")).toPlainText(), QStringLiteral("news"));
        const QWebElement web = frame->findFirstElement(QStringLiteral("#web"));
        // The web picture's width is polled for up to ten seconds, since it loads after the page.
        EXPECT_TRUE(QTest::qWaitFor([&] { return web.geometry().width() == 6; }, 10000))
            << "pictures over http still show";
        const QWebElement local = frame->findFirstElement(QStringLiteral("#local"));
        // `#local` exists only in the two picture cases. A size different from the web picture's
        // shows the local file was not drawn.
        if (!local.isNull()) {
            EXPECT_NE(local.geometry().size(), web.geometry().size()) << "the local picture is not shown";
        }
    }
    // No /page/ request means no refresh, form or frame reached the network.
    for (const QString& path : Requested())
        EXPECT_FALSE(path.startsWith(QStringLiteral("/page/"))) << path.toStdString();
    // The redirecting picture was requested, so its refusal came from the view's access, not from
    // the tag being removed.
    EXPECT_TRUE(Requested().contains(QStringLiteral("/pictures/to-file.png")));
    // Form values never appear in any log, and no navigation refusal is logged, because the engine
    // never saw the markup that would ask for one.
    for (const QString& text : m_messages.Texts(QtWarningMsg) + m_messages.Texts(QtDebugMsg)) {
        EXPECT_FALSE(text.contains(QStringLiteral("hunter2"))) << "a form's values stay out of the log";
        EXPECT_FALSE(text.startsWith(QStringLiteral("Web content: refused navigation")))
            << "nothing in the page asked for one: " << text.toStdString();
    }
}

// File, qrc and relative addresses are each refused by Fetch with a warning before any request.
// Only the final web fetch reaches the network, so `finished` counts 1.
TEST_F(NewsFeedView, OnlyAWebFeedAddressIsFetched)
{
    StartOperator(R"({"en": [{"items": [{"title": "web"}]}]})");
    QNetworkAccessManager* manager = m_view->findChild<QNetworkAccessManager*>();
    ASSERT_NE(manager, nullptr);
    QSignalSpy finished(manager, &QNetworkAccessManager::finished);
    for (const char* address :
        {"file://" ELD_NEWSFEED_CORPUS_DIR "/feed_items.xml", "qrc:/feed.xml", "launcher-feed.xml"}) {
        SCOPED_TRACE(address);
        m_view->Fetch(QString::fromLatin1(address));
        EXPECT_TRUE(m_messages.Texts(QtWarningMsg)
                        .constLast()
                        .startsWith(QStringLiteral("NewsFeedDisplayer::Fetch - refusing feed address: ")));
    }
    m_view->Fetch(FeedUrl());
    ASSERT_TRUE(WaitForLoads(1));
    EXPECT_EQ(finished.count(), 1) << "only the web address was requested";
    ASSERT_EQ(m_view->Items().size(), 1);
    EXPECT_EQ(m_view->Items()[0].title, QStringLiteral("web"));
}

} // namespace
