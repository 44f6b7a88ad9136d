// What a lying server can still make the launcher do with content that passes
// the request module's bounds: documents that its readers take in more time
// than their bytes warrant, pages the news view is given, pictures whose
// decoders allocate more than their size says. Each case drives the real
// component and states what must hold: the time, the peak memory, the
// window's longest stall.

#include "GameServicesFixture.h"
#include "MessageRecorder.h"
#include "NewsFeedFixture.h"
#include "StallMeter.h"
#include "TestApplication.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/GlsSoap.h"
#include "core/PictureDoor.h"
#include "core/PictureSize.h"
#include "core/RequestBounds.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "forms/AdViewer.h"
#include "forms/NewsFeedReader.h"
#include "forms/WebContentReply.h"
#include "patching/RawDownloadList.h"
#include "services/GLSDataCenterServer.h"
#include "testsupport/PeakMemory.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>
#include <QTimer>
#include <QWebFrame>
#include <cstdio>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

qint64 Bound(request_bounds::RequestKind kind)
{
    return request_bounds::BoundsOf(kind).maxBytes;
}

// `before`, then as many distinct attributes as fit in `size` bytes in all
// (names of three characters and more, empty values), then `after`.
QByteArray ManyAttributes(const QByteArray& before, const QByteArray& after, qint64 size)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QByteArray document = before;
    for (int i = 0; document.size() + after.size() + 16 < size; ++i) {
        QByteArray name;
        for (int n = i; n > 0 || name.isEmpty(); n /= 52)
            name += letters[n % 52];
        document += ' ' + name + "=''";
    }
    return document + after;
}

// --- XML: the time a reader takes ---------------------------------------------

// Each reader of a peer's document, given documents that stay within the
// reader's bounds (no declaration, shallow, little text, few nodes) at a
// quarter and at the whole of a small size: the time grows with the bytes,
// not with their square. Qt's stream reader compares every attribute of an
// element with every earlier one, and the news reader joins every piece of a
// category and searches all of it again at each piece; at the replies'
// bounds (1 MiB, the news feed 4 MiB, the download lists 16 MiB) those are
// minutes of a frozen window.
TEST(HostileXml, EachReaderTakesTimeInProportionToTheBytes)
{
    TestApplication();
    using Reader = std::function<void(const QByteArray&)>;
    const Reader login = [](const QByteArray& body) {
        QDomDocument document;
        (void)GlsSoap::ParseDocument(body, Bound(request_bounds::RequestKind::LoginService), document);
    };
    const Reader news = [](const QByteArray& body) {
        (void)ReadNewsFeed(
            body, Bound(request_bounds::RequestKind::NewsFeed), NewsFeedDisplayer::kMaxItemsShown);
    };
    const Reader list = [](const QByteArray& body) {
        (void)ReadFileListDocument(
            body, [](const QString&, const QString&) {}, [] {});
    };
    const Reader status = [](const QByteArray& body) {
        GLSDataCenterServerResponse response;
        (void)response.ParseWorldStatus(body);
    };
    const auto attributes = [](const char* before, const char* after) {
        return [=](qint64 size) { return ManyAttributes(before, after, size); };
    };
    const auto category = [](qint64 size) {
        const QByteArray head("<rss><channel><item><category>");
        const QByteArray tail("</category></item></channel></rss>");
        return head +
            QByteArray("a<!---->").repeated(static_cast<int>((size - head.size() - tail.size()) / 8)) + tail;
    };
    const auto results = [](qint64 size) {
        const QByteArray head("<soap:Envelope><soap:Body><GetDatacenterStatusResponse>"
                              "<GetDatacenterStatusResult>");
        const QByteArray tail("</GetDatacenterStatusResult></GetDatacenterStatusResponse>"
                              "</soap:Body></soap:Envelope>");
        const QByteArray one("<StatusServerResult><Results>&lt;a/&gt;</Results></StatusServerResult>");
        return head + one.repeated(static_cast<int>((size - head.size() - tail.size()) / one.size())) + tail;
    };
    const struct {
        const char* name;
        Reader read;
        std::function<QByteArray(qint64)> document;
    } cases[] = {
        {"a LoginAccount reply, attributes of one element", login,
            attributes("<soap:Envelope><soap:Body><LoginAccountResponse", "/></soap:Body></soap:Envelope>")},
        {"a news feed, attributes of one element", news,
            attributes("<rss><channel><item", "/></channel></rss>")},
        {"a news feed, a category in pieces", news, category},
        {"a download list, attributes of one element", list,
            attributes("<ArrayOfFile><File", "/></ArrayOfFile>")},
        {"a bulk world status, many results", status, results},
        {"a bulk world status, attributes of one inner document", status,
            attributes("<soap:Envelope><soap:Body><GetDatacenterStatusResponse><GetDatacenterStatusResult>"
                       "<StatusServerResult><Results>&lt;Status",
                "/&gt;</Results></StatusServerResult></GetDatacenterStatusResult>"
                "</GetDatacenterStatusResponse></soap:Body></soap:Envelope>")},
    };
    constexpr qint64 kSmall = 64 * 1024;
    constexpr qint64 kLarge = 4 * kSmall;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray small = c.document(kSmall);
        const QByteArray large = c.document(kLarge);
        QElapsedTimer clock;
        clock.start();
        c.read(small);
        const qint64 smallMs = qMax<qint64>(clock.elapsed(), 10);
        clock.restart();
        c.read(large);
        const qint64 largeMs = clock.elapsed();
        // Four times the bytes: at most eight times the time (or a moment).
        EXPECT_LT(largeMs, qMax<qint64>(8 * smallMs, 250)) << small.size() << " bytes: " << smallMs << " ms; "
                                                           << large.size() << " bytes: " << largeMs << " ms";
    }
}

// The attribute bomb of the table above, written in an encoding the document
// declares and in which ASCII is not itself (EBCDIC, IBM037: '=' is 0x7E,
// '"' 0x7F, '<' 0x4C), at the reply's bound of 1 MiB: the reader's one-pass
// scan for crowded start tags reads the bytes as ASCII and finds none, and
// Qt's reader, having switched to the declared codec, compares every
// attribute's name with every earlier one's. Each reader must end at once.
TEST(HostileXml, AnAttributeBombInADeclaredEncodingEndsAtOnce)
{
    TestApplication();
    QTextCodec* ebcdic = QTextCodec::codecForName("IBM037");
    ASSERT_NE(ebcdic, nullptr);
    // The declaration in ASCII (as Qt's reader first reads it), the rest in EBCDIC.
    const auto declared = [&](const QByteArray& document) {
        return "<?xml version=\"1.0\" encoding=\"IBM037\"?>" +
            ebcdic->fromUnicode(QString::fromLatin1(document));
    };
    using Reader = std::function<bool(const QByteArray&)>; // false: refused
    const struct {
        const char* name;
        Reader read;
        QByteArray document;
    } cases[] = {
        {"a LoginAccount reply",
            [](const QByteArray& body) {
                QDomDocument document;
                return GlsSoap::ParseDocument(
                    body, Bound(request_bounds::RequestKind::LoginService), document);
            },
            declared(ManyAttributes("<soap:Envelope><soap:Body><LoginAccountResponse",
                "/></soap:Body></soap:Envelope>", 1024 * 1024 - 64))},
        {"a news feed",
            [](const QByteArray& body) {
                return ReadNewsFeed(
                    body, Bound(request_bounds::RequestKind::NewsFeed), NewsFeedDisplayer::kMaxItemsShown)
                    .ok;
            },
            declared(ManyAttributes("<rss><channel><item", "/></channel></rss>", 1024 * 1024 - 64))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer clock;
        clock.start();
        const bool read = c.read(c.document);
        const qint64 took = clock.elapsed();
        std::printf("[%s] %d bytes: read %d in %lld ms\n", c.name, static_cast<int>(c.document.size()), read,
            static_cast<long long>(took));
        EXPECT_FALSE(read);
        EXPECT_LT(took, 2000);
    }
}

// --- The news view: what the engine is given -------------------------------------

class HostileNews : public NewsFeedFixture {
protected:
    // The operator serving the files of m_folder at "/files/", the news
    // feed among them ("feed.xml").
    void ServeFiles()
    {
        ASSERT_TRUE(m_folder.isValid());
        if (m_operator != nullptr)
            return;
        m_operator = std::make_unique<testsupport::TestOperator>(
            R"({"routes": [{"prefix": "/files/", "service": "static", "root": )" +
            testsupport::JsonValue::Quote(m_folder.path().toStdString()) + "}]}");
        Config::SetValue(QStringLiteral("URL.NewsFeed"), Base() + QStringLiteral("/files/feed.xml"), false);
    }
    // `feed` as the news feed, as it is.
    void ServeFeed(const QByteArray& feed)
    {
        ServeFiles();
        QFile file(m_folder.filePath(QStringLiteral("feed.xml")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(feed), feed.size());
    }
    // Connects the view, waits for the page and paints it as the player
    // sees it; false when it did not come within `ms`.
    bool ShowAndPaint(int ms)
    {
        QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
        m_view->ConnectSignals(nullptr);
        if (!WaitForLoads(1) || (shown.isEmpty() && !shown.wait(ms)))
            return false;
        return !m_view->grab().toImage().isNull();
    }

    QTemporaryDir m_folder;
};

// The attribute bomb of AnAttributeBombInADeclaredEncodingEndsAtOnce, a
// half a megabyte (an eighth of the feed's bound), served as the news
// feed over loopback HTTP to the real news view: the window must not stand
// still while the feed is read.
TEST_F(HostileNews, AnAttributeBombInADeclaredEncodingDoesNotHoldTheWindow)
{
    QTextCodec* ebcdic = QTextCodec::codecForName("IBM037");
    ASSERT_NE(ebcdic, nullptr);
    ServeFeed("<?xml version=\"1.0\" encoding=\"IBM037\"?>" +
        ebcdic->fromUnicode(QString::fromLatin1(ManyAttributes(
            "<rss><channel><item><title>t</title></item><item", "/></channel></rss>", 512 * 1024))));
    const testsupport::PeakMemory peak;
    StallMeter stalls;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(ShowAndPaint(300000));
    std::printf("EBCDIC feed: shown in %lld ms, longest stall %lld ms\n",
        static_cast<long long>(clock.elapsed()), static_cast<long long>(stalls.LongestMs()));
    EXPECT_LT(stalls.LongestMs(), 3000);
}

// A news feed of empty items: the reader hands out no text at all, and the
// page built of them is forty times the feed, which the engine then parses
// and lays out. At the feed's bound (4 MiB, 600,000 items) that is a page of
// a quarter of a gigabyte of text; here a sixteenth of the bound. The feed is
// read only as far as a page shows (launcher_web_content has the bound).
TEST_F(HostileNews, EmptyItemsDoNotMultiplyIntoThePage)
{
    const QByteArray head("<rss><channel>");
    const QByteArray tail("</channel></rss>");
    const qint64 size = Bound(request_bounds::RequestKind::NewsFeed) / 16;
    const QByteArray feed = head +
        QByteArray("<item/>").repeated(static_cast<int>((size - head.size() - tail.size()) / 7)) + tail;
    const NewsFeedDocument document =
        ReadNewsFeed(feed, Bound(request_bounds::RequestKind::NewsFeed), NewsFeedDisplayer::kMaxItemsShown);
    ASSERT_TRUE(document.ok);
    EXPECT_EQ(document.items.size(), NewsFeedDisplayer::kMaxItemsShown);
    const QString page = NewsFeedDisplayer::BuildPage(document.items);
    EXPECT_LT(page.size() * 2, 4 * feed.size())
        << document.items.size() << " items, a feed of " << feed.size() << " bytes, a page of " << page.size()
        << " characters";

    ServeFeed(feed);
    const testsupport::PeakMemory peak;
    StallMeter stalls;
    ASSERT_TRUE(ShowAndPaint(120000));
    EXPECT_LT(stalls.LongestMs(), 3000);
    if (peak.Valid()) {
        EXPECT_LT(peak.GrowthKiB(), 128 * 1024);
    }
}

// A news item of a few kilobytes of inline SVG: forty filter primitives
// over a region of 4000 x 4000, each result kept for the merge. No load, no
// picture: the engine renders the filters itself, a buffer of the region for
// each. Unbounded, the window stands still for a minute and takes 5 GB;
// here ten primitives over 2000 x 2000.
TEST_F(HostileNews, InlineSvgFiltersAreNotRenderedBeyondThePagePixelBudget)
{
    std::string blurs;
    std::string merge;
    for (int i = 0; i < 10; ++i) {
        blurs += "<feGaussianBlur in='SourceGraphic' stdDeviation='1' result='r" + std::to_string(i) + "'/>";
        merge += "<feMergeNode in='r" + std::to_string(i) + "'/>";
    }
    const std::string item = "<svg width='2000' height='2000'><filter id='f' x='0' y='0' width='2000' "
                             "height='2000' filterUnits='userSpaceOnUse'>" +
        blurs + "<feMerge>" + merge +
        "</feMerge></filter><rect width='2000' height='2000' fill='red' filter='url(#f)'/></svg>";
    StartOperator(R"({"en": [{"items": [)" + FeedItem("svg", "", "", item) + "]}]}");
    const testsupport::PeakMemory peak;
    StallMeter stalls;
    QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
    m_view->ConnectSignals(nullptr);
    ASSERT_TRUE(WaitForLoads(1));
    ASSERT_TRUE(!shown.isEmpty() || shown.wait(120000));
    EXPECT_FALSE(m_view->grab().toImage().isNull());
    EXPECT_LT(stalls.LongestMs(), 3000);
    if (peak.Valid()) {
        // The page budget's pixels, four bytes each, and room for the engine.
        EXPECT_LT(peak.GrowthKiB(), WebContentBudget::kMaxPixels * 4 / 1024 + 64 * 1024);
    }
}

// The same inline SVG as above, in a frame's own document (srcdoc) whose
// markup is written with character references, as an attribute's value
// allows: the news item's text then holds no "<svg" for the item to make
// inert, and the engine parses the frame's document out of the decoded
// value. The filters must stay within the page's pixel budget all the same.
TEST_F(HostileNews, InlineSvgInAFramesOwnDocumentIsNotRenderedBeyondThePagePixelBudget)
{
    std::string blurs;
    std::string merge;
    for (int i = 0; i < 20; ++i) {
        blurs += "<feGaussianBlur in='SourceGraphic' stdDeviation='1' result='r" + std::to_string(i) + "'/>";
        merge += "<feMergeNode in='r" + std::to_string(i) + "'/>";
    }
    const std::string svg = "&lt;svg width='2000' height='2000'><filter id='f' x='0' y='0' width='2000' "
                            "height='2000' filterUnits='userSpaceOnUse'>" +
        blurs + "<feMerge>" + merge +
        "</feMerge></filter><rect width='2000' height='2000' fill='red' filter='url(#f)'/>&lt;/svg>";
    const std::string item = "<iframe width='2000' height='2000' srcdoc=\"" + svg + "\"></iframe>";
    StartOperator(R"({"en": [{"items": [)" + FeedItem("svg", "", "", item) + "]}]}");
    const testsupport::PeakMemory peak;
    StallMeter stalls;
    QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
    m_view->ConnectSignals(nullptr);
    ASSERT_TRUE(WaitForLoads(1));
    ASSERT_TRUE(!shown.isEmpty() || shown.wait(120000));
    // Painted a few times, as the frame's document comes in after the page.
    for (int i = 0; i < 5; ++i) {
        QTest::qWait(300);
        EXPECT_FALSE(m_view->grab().toImage().isNull());
    }
    // What the frame holds, and whether the filtered rectangle shows.
    const QList<QWebFrame*> frames = m_view->page()->mainFrame()->childFrames();
    std::printf("srcdoc svg: %d frames; first: %s\n", static_cast<int>(frames.size()),
        frames.isEmpty() ? "-" : qPrintable(frames.first()->toHtml().left(200)));
    const QImage painted = m_view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int red = 0;
    for (int y = 0; y < painted.height(); y += 4)
        for (int x = 0; x < painted.width(); x += 4)
            red += qRed(painted.pixel(x, y)) > 200 && qGreen(painted.pixel(x, y)) < 60 ? 1 : 0;
    std::printf("srcdoc svg: %d red samples of %dx%d\n", red, painted.width(), painted.height());
    std::printf("srcdoc svg: longest stall %lld ms, peak growth %lld KiB (valid %d)\n",
        static_cast<long long>(stalls.LongestMs()), static_cast<long long>(peak.GrowthKiB()), peak.Valid());
    EXPECT_LT(stalls.LongestMs(), 3000);
    if (peak.Valid()) {
        EXPECT_LT(peak.GrowthKiB(), WebContentBudget::kMaxPixels * 4 / 1024 + 64 * 1024);
    }
}

// A picture the door passed at a handful of pixels, drawn by the engine at
// the largest size a description may give it (9999 x 9999), and once as a
// tiled background scaled to 8000 x 8000, which no longer reaches the engine
// (the web content door keeps no style). To tile a scaled picture the engine
// scales it once into a buffer of the tile's size (8000 x 8000 x 4 bytes,
// 244 MiB out of 12 pixels); the page's pixel budget counts the 12 pixels
// only.
TEST_F(HostileNews, APictureAtTheLargestSizeIsDrawnWithinThePagePixelBudget)
{
    ServeFiles();
    QImage small(6, 2, QImage::Format_RGB32);
    small.fill(Qt::darkBlue);
    ASSERT_TRUE(small.save(m_folder.filePath(QStringLiteral("small.png")), "PNG"));
    const QString item =
        QStringLiteral("<div style=\"width:400px;height:400px;background-image:url(%1/files/small.png?tile);"
                       "background-size:8000px 8000px;background-position:-7900px -7900px\">tile</div>"
                       "<img width=9999 height=9999 src='%1/files/small.png'>")
            .arg(Base());
    ServeFeed("<rss><channel><item><title>t</title><description>" + item.toHtmlEscaped().toUtf8() +
        "</description></item></channel></rss>");
    const testsupport::PeakMemory peak;
    StallMeter stalls;
    ASSERT_TRUE(ShowAndPaint(120000));
    // The picture was asked for and shown (it passed the door).
    ASSERT_TRUE(WaitUntil([&] { return Requested().contains(QStringLiteral("/files/small.png")); }, 10000));
    // Painted until the picture shows (it reached the engine).
    const auto shownBlue = [&] {
        const QImage shown = m_view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < shown.height(); y += 4)
            for (int x = 0; x < shown.width(); x += 4)
                if (shown.pixel(x, y) == QColor(Qt::darkBlue).rgb())
                    return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(shownBlue, 60000));
    m_view->page()->mainFrame()->setScrollBarValue(Qt::Vertical, 5000);
    EXPECT_FALSE(m_view->grab().toImage().isNull());
    EXPECT_FALSE(Requested().contains(QStringLiteral("/files/small.png?tile")))
        << "no style reached the engine";
    EXPECT_LT(stalls.LongestMs(), 3000);
    if (peak.Valid()) {
        EXPECT_LT(peak.GrowthKiB(), WebContentBudget::kMaxPixels * 4 / 1024 + 64 * 1024);
    }
}

// Frames inside a news item: an empty frame, a frame of its own document
// (srcdoc). Each is a load of the page's; the pictures after each of them
// must still share the one budget of the page, kMaxLoads loads in all.
TEST_F(HostileNews, FramesDoNotOpenANewBudget)
{
    ServeFiles();
    QImage small(6, 2, QImage::Format_RGB32);
    small.fill(Qt::darkBlue);
    ASSERT_TRUE(small.save(m_folder.filePath(QStringLiteral("small.png")), "PNG"));
    QString item;
    int n = 0;
    for (int group = 0; group < 4; ++group) {
        item += group % 2 == 0 ? QStringLiteral("<iframe></iframe>")
                               : QStringLiteral("<iframe srcdoc=\"<b>x</b>\"></iframe>");
        for (int i = 0; i < WebContentBudget::kMaxLoads / 2; ++i)
            item += QStringLiteral("<img src=\"%1/files/small.png?n=%2\">").arg(Base()).arg(n++);
    }
    ServeFeed("<rss><channel><item><title>t</title><description>" + item.toHtmlEscaped().toUtf8() +
        "</description></item></channel></rss>");
    ASSERT_TRUE(ShowAndPaint(120000));
    // What the page has asked for, once its loads have settled.
    int asked = -1;
    for (int settled = 0; settled < 10;) {
        QTest::qWait(200);
        const int now = Requested().filter(QStringLiteral("/files/small.png?")).size();
        settled = now == asked ? settled + 1 : 0;
        asked = now;
    }
    EXPECT_LE(asked, WebContentBudget::kMaxLoads);
}

// A picture written into a news item as a data: address, in every place of
// a page that takes a picture besides <img src> (which has a test of its
// own): the policy the page is shown under must keep the engine from
// decoding it, as no load of it reaches the door. The picture: a GIF of 35
// bytes whose logical screen is 16000 x 16000 (a gigabyte once decoded).
TEST_F(HostileNews, APictureInADataAddressIsNotDecodedAnywhereInThePage)
{
    const std::string gif = "data:image/gif;base64,R0lGODlhgD6APgAAACwAAAAAAQABAAACAkQBADs=";
    const struct {
        const char* name;
        std::string html;
    } cases[] = {
        {"a background", "<div style='width:64px;height:64px;background-image:url(" + gif + ")'></div>"},
        {"a list's marker", "<ul style='list-style-image:url(" + gif + ")'><li>x</li></ul>"},
        {"a border",
            "<div style='width:64px;height:64px;border:10px solid;border-image:url(" + gif +
                ") 1 stretch'></div>"},
        {"generated content", "<style>p.c::before{content:url(" + gif + ")}</style><p class='c'>x</p>"},
        {"a picture in SVG",
            "<svg width='64' height='64'><image width='64' height='64' href='" + gif + "' xlink:href='" +
                gif + "'/></svg>"},
        {"an SVG filter's picture",
            "<svg width='64' height='64'><filter id='f'><feImage href='" + gif + "' xlink:href='" + gif +
                "'/></filter><rect width='64' height='64' filter='url(#f)'/></svg>"},
        {"an image button", "<input type='image' src='" + gif + "'>"},
        {"a source set", "<img srcset='" + gif + " 1x'>"},
        {"an object", "<object type='image/gif' width='64' height='64' data='" + gif + "'></object>"},
        {"an embed", "<embed type='image/gif' width='64' height='64' src='" + gif + "'>"},
        {"a video's poster", "<video width='64' height='64' poster='" + gif + "'></video>"},
        {"a style sheet in a data: address",
            "<link rel='stylesheet' href='data:text/css,div.s{background-image:url(" + gif +
                ")}'><div class='s' style='width:64px;height:64px'></div>"},
    };
    std::string feeds = R"({"en": [)";
    for (const auto& c : cases)
        feeds +=
            std::string(&c == cases ? "" : ", ") + R"({"items": [)" + FeedItem(c.name, "", "", c.html) + "]}";
    StartOperator(feeds + "]}");
    m_view->ConnectSignals(nullptr);
    int loads = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (loads > 1)
            Refresh();
        const testsupport::PeakMemory peak;
        StallMeter stalls;
        QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
        ASSERT_TRUE(WaitForLoads(loads++));
        ASSERT_TRUE(!shown.isEmpty() || shown.wait(60000));
        ASSERT_TRUE(m_view->page()->mainFrame()->toHtml().contains(QString::fromStdString(c.name)));
        // Painted, as the player sees it: an engine that decodes lazily does it now.
        EXPECT_FALSE(m_view->grab().toImage().isNull());
        QTest::qWait(300);
        EXPECT_FALSE(m_view->grab().toImage().isNull());
        EXPECT_LT(stalls.LongestMs(), 3000);
        if (peak.Valid()) {
            EXPECT_LT(peak.GrowthKiB(), 96 * 1024);
        }
    }
}

// A picture of the page whose address answers with a redirect to another
// place: a data: address of the 35-byte GIF of a gigabyte, a local file, the
// same host's picture by way of a loop. The engine follows a redirect
// itself; what it then reads must still pass the view's access.
TEST_F(HostileNews, APicturesRedirectLeadsNowhereTheDoorDoesNotSee)
{
    const std::string gif = "data:image/gif;base64,R0lGODlhgD6APgAAACwAAAAAAQABAAACAkQBADs=";
    const struct {
        const char* name;
        std::string location;
    } cases[] = {
        {"to a data: address", gif},
        {"to a local file", "file:///dev/zero"},
        {"in a loop", "{base}/pictures/r0.gif"},
    };
    std::string feeds = R"({"en": [)";
    std::string faults = "[";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = "/pictures/r" + std::to_string(i) + ".gif";
        feeds += std::string(i == 0 ? "" : ", ") + R"({"items": [)" +
            FeedItem(cases[i].name, "", "",
                "<img style='display:block' src='{base}" + path +
                    "'><div style='width:64px;height:64px;background-image:url({base}" + path +
                    "?css)'></div>") +
            "]}";
        faults += std::string(i == 0 ? "" : ", ") + R"({"path": )" + testsupport::JsonValue::Quote(path) +
            R"(, "redirect": )" + testsupport::JsonValue::Quote(cases[i].location) + "}";
    }
    StartOperator(feeds + "]}", "[]", R"({"en": [{"items": [{"title": "alt"}]}]})", faults + "]");
    m_view->ConnectSignals(nullptr);
    int loads = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (loads > 1)
            Refresh();
        const testsupport::PeakMemory peak;
        StallMeter stalls;
        QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
        ASSERT_TRUE(WaitForLoads(loads++));
        ASSERT_TRUE(!shown.isEmpty() || shown.wait(60000));
        EXPECT_FALSE(m_view->grab().toImage().isNull());
        QTest::qWait(500);
        EXPECT_FALSE(m_view->grab().toImage().isNull());
        // The redirect was asked for.
        EXPECT_TRUE(Requested().contains(QStringLiteral("/pictures/r%1.gif").arg(loads - 2)))
            << Requested().join(QLatin1Char(' ')).toStdString();
        EXPECT_LT(stalls.LongestMs(), 3000);
        if (peak.Valid()) {
            EXPECT_LT(peak.GrowthKiB(), 96 * 1024);
        }
    }
    // The loop's loads count against the page's budget, as every other load.
    EXPECT_LE(Requested().filter(QStringLiteral("/pictures/r2.gif")).size(), WebContentBudget::kMaxLoads);
}

// --- Pictures: what the door's decoder allocates and when it decodes -----------------

// One decoder thread, first come first served, for the banner and every
// page. A news page of pictures at the page's whole pixel budget each: every
// picture whose load ends before the first is counted is given all the page
// has left, so it is decoded (and written as PNG again) and only then
// refused; the engine keeps six loads a host under way, each until its
// decode is done. From two host names, twelve at a time: the banner's small
// picture, asked for meanwhile, waits behind them for more than half a
// minute. A decode is bounded at 10 s; the wait for one is not.
TEST_F(HostileNews, APagesRefusedPicturesDoNotHoldTheBanner)
{
    ServeFiles();
    // 8 M pixels of 16 bits a channel, 65 KB as PNG.
    QImage large(2896, 2896, QImage::Format_RGBA64);
    large.fill(Qt::darkGreen);
    ASSERT_TRUE(large.save(m_folder.filePath(QStringLiteral("large.png")), "PNG"));
    QImage small(30, 20, QImage::Format_RGB32);
    small.fill(Qt::darkBlue);
    ASSERT_TRUE(small.save(m_folder.filePath(QStringLiteral("small.png")), "PNG"));
    const std::string hosts[] = {
        Base().toStdString(), "http://localhost:" + std::to_string(QUrl(Base()).port())};
    std::string pictures;
    for (int i = 0; i < WebContentBudget::kMaxLoads; ++i)
        pictures += "<img src='" + hosts[i % 2] + "/files/large.png?n=" + std::to_string(i) + "'>";
    ServeFeed("<rss><channel><item><title>t</title><description>" +
        QString::fromStdString(pictures).toHtmlEscaped().toUtf8() + "</description></item></channel></rss>");
    m_view->ConnectSignals(nullptr);
    ASSERT_TRUE(WaitForLoads(1));
    const QString refused = QStringLiteral("Web content: refused to load ");
    // Twelve of the page's loads have ended; their decodes are under way.
    ASSERT_TRUE(WaitUntil([&] { return m_operator->Journal().size() >= 13; }, 30000));

    QLabel placeholder;
    AdViewer banner(false, &placeholder);
    const QString displaying = QStringLiteral("AdViewer::AdReplyReceived - Displaying image");
    StallMeter stalls;
    QElapsedTimer clock;
    clock.start();
    banner.LoadAd(QUrl(Base() + QStringLiteral("/files/small.png")));
    ASSERT_TRUE(m_messages.WaitForStart(QtDebugMsg, displaying, 300000));
    EXPECT_FALSE(banner.pixmap(Qt::ReturnByValue).isNull());
    EXPECT_LT(clock.elapsed(), PictureDoor::kDecodeDeadlineMs)
        << m_messages.Texts(QtWarningMsg).filter(refused).size() << " of the page's loads refused";
    EXPECT_LT(stalls.LongestMs(), 3000);
}

// --- The data centre's replies ------------------------------------------------

// A data centre that names thousands of worlds (within its reply's bound)
// and then fails the configuration, again and again, as the launcher's
// retry sends it every 30 s: each reply is read into a new record of all its
// worlds (about 2 MB for 3,000), and every one before it is kept, a child
// of the data-centre client, until the launcher ends.
TEST(HostileDataCentre, RepliesInARowDoNotAccumulate)
{
    TestApplication();
    std::string worlds = "[";
    for (int i = 0; i < 3000; ++i)
        worlds += std::string(i > 0 ? ", " : "") + R"({"name": "World )" + std::to_string(i) +
            R"(", "order": )" + std::to_string(i) + "}";
    GameServicesScenario scenario;
    scenario.worlds = worlds + "]";
    GameServicesFixture services(scenario);
    ASSERT_TRUE(services.Ready()) << services.Error().toStdString();
    ASSERT_EQ(Config::GetGLSDataCenterResponse()->GetWorldCount(), 3000);
    // From now on the configuration fails, as the data centre's reply goes on.
    testsupport::TestOperator failing(GameServicesScenarioJson(
        [&] {
            GameServicesScenario broken = scenario;
            broken.configFaults = R"([{"status": 500}])";
            return broken;
        }(),
        std::string()));
    MessageRecorder messages;
    GLSDataCenterServer server;
    const auto rounds = [&](int count) {
        for (int i = 0; i < count; ++i) {
            QSignalSpy failed(&server, &GLSDataCenterServer::ErrorResponse);
            server.Go(GameServicesFixture::kGameName,
                QUrl(QString::fromStdString(failing.Url(GameServicesFixture::kDataCenterPath))));
            EXPECT_TRUE(failed.wait(10000));
        }
        return testsupport::PeakMemory::ResidentKiB();
    };
    // The first rounds reach the steady state; the later ones must stay in it.
    const long settled = rounds(5);
    const long after = rounds(30);
    EXPECT_LE(server.findChildren<GLSDataCenterServerResponse*>().size(), 1);
    EXPECT_LT(after - settled, 8 * 1024) << "KiB more after 30 more replies";
}

} // namespace
