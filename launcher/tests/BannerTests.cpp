// The banner against the test operator on loopback: the pictures of
// tests/operator/scenarios/banner (en.png is 4 x 3, de.png 6 x 2) served by
// the static service, redirects and late, failed, endless or stalled replies
// made by faults, and sources that are no web address.
// Each test has its own HOME, Config (made current where the test says) and
// locale manager; clicks reach the URL opener's recorder, never the desktop.

#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "ShortRequestTimeouts.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "UnboundedReplies.h"
#include "UrlOpenerRecorder.h"
#include "core/Config.h"
#include "core/LocaleManager.h"
#include "forms/AdViewer.h"
#include "testsupport/JsonValue.h"
#include "testsupport/PeakMemory.h"
#include "testsupport/TestOperator.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Drives the banner widget (AdViewer) against a local test operator and reads back the operator's
// request journal and the banner's recorded log lines. BannerTest builds a fresh install,
// configuration, locale manager, URL opener recorder and message recorder for each test.
// StartOperator starts the operator and writes the banner's source and target templates into the
// configuration, and AnnounceConfigCurrent marks that configuration current so the banner may
// load. Lines filters the recorded log lines, and WaitForReplies pumps events until enough reply
// lines exist. Counting lines that start with these two prefixes is how the tests tell how many
// replies the banner handled and how many requests it started.
const QString kReplyLog = QStringLiteral("AdViewer::AdReplyReceived - ");
const QString kLoadLog = QStringLiteral("AdViewer::LoadAd - loading adUrl: ");

class BannerTest : public ::testing::Test {
protected:
    // Loading an empty byte array gives an empty configuration. With en_US as the locale, "{lang}"
    // resolves to "en" unless a test changes it.
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        ASSERT_TRUE(m_config.IsValid());
        ASSERT_TRUE(m_config.Load(QByteArray()));
        LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("en_US")));
    }

    // Starts the operator serving the banner pictures under "/banner/" (those
    // of `root`) with `faults` (a JSON list; "{base}" in a Location is the
    // operator).
    void StartOperator(const std::string& faults = "[]", const std::string& root = ELD_BANNER_DIR)
    {
        // Root is quoted but faults are spliced in raw, so faults must already be a JSON list.
        // With the defaults this builds {"routes": [{"prefix": "/banner/", "service": "static",
        // "root": "<dir>", "faults": []}]}.
        m_operator = std::make_unique<testsupport::TestOperator>(
            R"({"routes": [{"prefix": "/banner/", "service": "static", "root": )" +
            testsupport::JsonValue::Quote(root) + R"(, "faults": )" + faults + "}]}");
        Config::SetValue(
            QStringLiteral("URL.BannerSource"), Base() + QStringLiteral("/banner/{lang}.png"), false);
        Config::SetValue(
            QStringLiteral("URL.BannerTarget"), QStringLiteral("https://shop.nimra.example/{lang}"), false);
    }
    // Valid only after StartOperator, since m_operator is null until then.
    QString Base() const { return QString::fromStdString(m_operator->BaseUrl()); }
    QStringList Requested() const
    {
        // Each entry reads like "GET /banner/en.png", in the order the operator journaled them.
        QStringList paths;
        for (const testsupport::OperatorRequest& request : m_operator->Journal())
            paths << QString::fromStdString(request.method + " " + request.target);
        return paths;
    }
    // Announces a current configuration, as an applied data-centre reply does.
    void AnnounceConfigCurrent() { m_config.Get().onDataCenterUpdated(nullptr); }

    // The banner's lines of one kind, debug and warning together.
    QStringList Lines(const QString& prefix) const
    {
        QStringList lines;
        // Debug lines come before warning lines, so constLast() of the result is the last warning
        // line whenever any warning matched, not the latest line overall.
        for (const QString& text : m_messages.Texts(QtDebugMsg) + m_messages.Texts(QtWarningMsg))
            if (text.startsWith(prefix))
                lines << text;
        return lines;
    }
    // Waits (processing events) until the banner has handled `count` replies.
    bool WaitForReplies(int count, int timeoutMs = 10000)
    {
        // qWaitFor processes events while it polls and returns false once the timeout passes.
        return QTest::qWaitFor([&] { return Lines(kReplyLog).size() >= count; }, timeoutMs);
    }

    TempInstall m_install{TempInstall::Binary::None};
    TempConfig m_config;
    LocaleManager m_locales;
    UrlOpenerRecorder m_opened;
    MessageRecorder m_messages;
    // Stays null in tests that never call StartOperator, which therefore must not call Base or
    // Requested.
    std::unique_ptr<testsupport::TestOperator> m_operator;
    // The main window's hidden placeholder, the banner's parent.
    std::unique_ptr<QLabel> m_placeholderOwner;
    // Members are built before SetUp runs, so TestApplication is called here first: the
    // application must exist before the QLabel is constructed.
    QLabel& m_placeholder = *(m_placeholderOwner = (TestApplication(), std::make_unique<QLabel>()));
};

TEST_F(BannerTest, WithTheConfigurationCurrentThePictureIsLoadedAndShown)
{
    StartOperator();
    AnnounceConfigCurrent();
    // The placeholder starts hidden, so seeing it visible later proves the banner showed it.
    m_placeholder.hide();
    AdViewer banner(false, &m_placeholder);
    EXPECT_TRUE(banner.LoadAdView());
    ASSERT_TRUE(WaitForReplies(1));
    // The locale is en_US, so "{lang}" resolved to "en".
    EXPECT_EQ(Requested(), QStringList{QStringLiteral("GET /banner/en.png")});
    EXPECT_EQ(banner.pixmap(Qt::ReturnByValue).size(), QSize(4, 3));
    EXPECT_TRUE(banner.isVisible());
    EXPECT_TRUE(m_placeholder.isVisible());
    EXPECT_TRUE(
        m_messages.Contains(QtDebugMsg, QStringLiteral("AdViewer::AdReplyReceived - Displaying image")));
}

TEST_F(BannerTest, TheLanguageIsInTheAddressAndAChangeLoadsAgain)
{
    StartOperator();
    AnnounceConfigCurrent();
    // With the locale set before the banner is made, the first request is for de.png, the 6 x 2
    // picture.
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("de")));
    AdViewer german(false, &m_placeholder);
    EXPECT_TRUE(german.LoadAdView());
    ASSERT_TRUE(WaitForReplies(1));
    EXPECT_EQ(Requested(), QStringList{QStringLiteral("GET /banner/de.png")});
    EXPECT_EQ(german.pixmap(Qt::ReturnByValue).size(), QSize(6, 2));
    EXPECT_TRUE(german.isVisible());

    // English, then a change to German: hidden at once, then the German picture.
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("en_US")));
    ASSERT_TRUE(WaitForReplies(2));
    EXPECT_EQ(german.pixmap(Qt::ReturnByValue).size(), QSize(4, 3));
    EXPECT_TRUE(german.isVisible());
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("de")));
    // Both widgets are hidden synchronously, before the German reply arrives.
    EXPECT_FALSE(german.isVisible());
    EXPECT_FALSE(m_placeholder.isVisible());
    ASSERT_TRUE(WaitForReplies(3));
    EXPECT_EQ(Requested(),
        (QStringList{QStringLiteral("GET /banner/de.png"), QStringLiteral("GET /banner/en.png"),
            QStringLiteral("GET /banner/de.png")}))
        << "one load per change, however often the set-up succeeded";
    EXPECT_EQ(german.pixmap(Qt::ReturnByValue).size(), QSize(6, 2));
    EXPECT_TRUE(german.isVisible());
}

TEST_F(BannerTest, BeforeTheConfigurationIsCurrentTheBannerWaitsOnce)
{
    StartOperator();
    AdViewer banner(false, &m_placeholder);
    // While the configuration is not current, each InitAdView returns false. Three tries still
    // lead to one load once the configuration is announced.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(banner.InitAdView());
    EXPECT_FALSE(banner.LoadAdView());
    EXPECT_TRUE(m_messages.Contains(QtDebugMsg,
        QStringLiteral("AdViewer::InitAdView - Config is not available...waiting for availability...  "
                       "(bConfigAvailable: true, bConfigUpToDate: false)")));
    EXPECT_TRUE(Lines(kLoadLog).isEmpty());

    AnnounceConfigCurrent();
    ASSERT_TRUE(WaitForReplies(1));
    EXPECT_EQ(Lines(kLoadLog).size(), 1) << "one connection, one load";
    // A second announcement starts no new load, so the banner no longer reacts to it.
    AnnounceConfigCurrent();
    QCoreApplication::processEvents();
    EXPECT_EQ(Lines(kLoadLog).size(), 1) << "the connection went once the banner loaded";
    EXPECT_EQ(Requested(), QStringList{QStringLiteral("GET /banner/en.png")});
}

TEST_F(BannerTest, RedirectsAreFollowedOnlyToWebAddressesAndAtMostTenTimes)
{
    StartOperator(R"([
        {"path": "/banner/moved.png", "redirect": "{base}/banner/de.png"},
        {"path": "/banner/loop-a.png", "redirect": "{base}/banner/loop-b.png"},
        {"path": "/banner/loop-b.png", "redirect": "{base}/banner/loop-a.png"},
        {"path": "/banner/file.png", "redirect": "file:///etc/hostname"},
        {"path": "/banner/relative.png", "redirect": "/banner/en.png"},
        {"path": "/banner/scheme.png", "redirect": "qrc:/icons/themes/nimra.ico"}])");
    AnnounceConfigCurrent();

    // requests counts journal entries per case. moved.png takes 2 (the redirect plus de.png) and
    // is shown. loop-a takes 11: the first request plus ten followed redirects, after which the
    // next redirect is refused.
    const struct {
        const char* path;
        int requests;
        bool shown;
        const char* last; // the banner's line about the last reply
    } cases[] = {
        {"/banner/moved.png", 2, true, "Displaying image"},
        {"/banner/loop-a.png", 11, false, "Too many redirects, not following: "},
        {"/banner/file.png", 1, false, "Refusing redirect to: file:///etc/hostname"},
        {"/banner/relative.png", 1, false, "Refusing redirect to: /banner/en.png"},
        {"/banner/scheme.png", 1, false, "Refusing redirect to: qrc:/icons/themes/nimra.ico"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The journal and the log accumulate across cases, so each case measures only what it adds
        // beyond these counts.
        const int before = static_cast<int>(m_operator->Journal().size());
        const int repliesBefore = Lines(kReplyLog).size();
        const int loadsBefore = Lines(kLoadLog).size();
        // The path is absolute, with no "{lang}" in it, so the locale plays no part.
        Config::SetValue(QStringLiteral("URL.BannerSource"), Base() + QString::fromLatin1(c.path), false);
        // Each case makes its own banner, which is destroyed at the end of the iteration.
        AdViewer banner(false, &m_placeholder);
        m_placeholder.hide();
        ASSERT_TRUE(banner.LoadAdView());
        ASSERT_TRUE(WaitForReplies(repliesBefore + c.requests));
        EXPECT_EQ(static_cast<int>(m_operator->Journal().size()) - before, c.requests);
        // Every followed redirect logs one load line, so load lines equal requests only if nothing
        // was requested after the refusal.
        EXPECT_EQ(Lines(kLoadLog).size() - loadsBefore, c.requests) << "no further request was started";
        // The relative redirect is refused too, even though it would resolve to a picture the
        // operator serves.
        EXPECT_TRUE(Lines(kReplyLog).constLast().startsWith(kReplyLog + QString::fromLatin1(c.last)))
            << Lines(kReplyLog).constLast().toStdString();
        EXPECT_EQ(banner.isVisible(), c.shown);
        EXPECT_EQ(m_placeholder.isVisible(), c.shown);
        if (c.shown) {
            EXPECT_EQ(banner.pixmap(Qt::ReturnByValue).size(), QSize(6, 2));
        }
    }
}

TEST_F(BannerTest, OnlyAWebAddressIsLoadedAsTheSource)
{
    StartOperator();
    AnnounceConfigCurrent();
    for (const char* source :
        {"file://" ELD_BANNER_DIR "/de.png", "qrc:/icons/themes/nimra.ico", "ftp://127.0.0.1/de.png"}) {
        SCOPED_TRACE(source);
        Config::SetValue(QStringLiteral("URL.BannerSource"), QString::fromLatin1(source), false);
        AdViewer banner(false, &m_placeholder);
        m_placeholder.hide();
        // LoadAdView still returns true for a refused source. The refusal shows only in the
        // warning, the missing network manager, and the hidden, empty banner.
        ASSERT_TRUE(banner.LoadAdView());
        EXPECT_TRUE(m_messages.Contains(QtWarningMsg,
            QStringLiteral("AdViewer::LoadAd - Refusing adUrl: ") + QString::fromLatin1(source) +
                QStringLiteral(" (only absolute http and https addresses are loaded)")));
        EXPECT_EQ(banner.findChild<QNetworkAccessManager*>(), nullptr) << "no request was started";
        EXPECT_FALSE(banner.isVisible());
        EXPECT_FALSE(m_placeholder.isVisible());
        EXPECT_TRUE(banner.pixmap(Qt::ReturnByValue).isNull());
    }
    // None of the three sources reached the operator, the ftp one included, though it names the
    // loopback host.
    EXPECT_TRUE(m_operator->Journal().empty());

    Config::SetValue(QStringLiteral("URL.BannerSource"), Base() + QStringLiteral("/banner/de.png"), false);
    AdViewer banner(false, &m_placeholder);
    ASSERT_TRUE(banner.LoadAdView());
    ASSERT_TRUE(WaitForReplies(1));
    EXPECT_EQ(banner.pixmap(Qt::ReturnByValue).size(), QSize(6, 2)) << "a web address still loads";
}

TEST_F(BannerTest, FailuresAndBodiesThatAreNoPicture)
{
    StartOperator(R"([{"path": "/banner/junk.png", "status": 200, "body": "not a picture"}])");
    AnnounceConfigCurrent();

    Config::SetValue(
        QStringLiteral("URL.BannerSource"), Base() + QStringLiteral("/banner/missing.png"), false);
    AdViewer banner(false, &m_placeholder);
    m_placeholder.hide();
    // missing.png is not in the served directory, so the reply fails and the banner stays hidden.
    ASSERT_TRUE(banner.LoadAdView());
    ASSERT_TRUE(WaitForReplies(1));
    // The failure line is expected to carry the reply's error text after this prefix.
    const QStringList failed =
        Lines(QStringLiteral("AdViewer::AdReplyReceived - Failed to load ad. error: "));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_GT(
        failed[0].size(), QStringLiteral("AdViewer::AdReplyReceived - Failed to load ad. error: ").size())
        << "the reply's error text follows";
    EXPECT_FALSE(banner.isVisible());
    EXPECT_FALSE(m_placeholder.isVisible());

    Config::SetValue(QStringLiteral("URL.BannerSource"), Base() + QStringLiteral("/banner/junk.png"), false);
    // A 200 reply whose body does not decode still shows the banner, with an empty pixmap.
    ASSERT_TRUE(banner.LoadAdView());
    ASSERT_TRUE(WaitForReplies(2));
    EXPECT_TRUE(banner.pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(banner.isVisible()) << "shown anyway";

    // An empty or invalid source requests nothing.
    Config::SetValue(QStringLiteral("URL.BannerSource"), QString(), false);
    ASSERT_TRUE(banner.LoadAdView());
    EXPECT_FALSE(banner.isVisible());
    // The journal still holds only the two earlier requests, so the empty source added none.
    EXPECT_EQ(m_operator->Journal().size(), 2u);
}

TEST_F(BannerTest, ANewLoadAbortsTheOneUnderWay)
{
    // Only the first en.png reply is delayed, by 400 ms.
    StartOperator(R"([{"path": "/banner/en.png", "delay_ms": 400, "times": 1}])");
    AnnounceConfigCurrent();
    AdViewer banner(false, &m_placeholder);
    banner.LoadAd(QUrl(Base() + QStringLiteral("/banner/en.png")));
    // Waiting for the journal entry ensures the English request really reached the operator before
    // the German load starts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_operator->Journal().size() == 1; }, 10000));
    banner.LoadAd(QUrl(Base() + QStringLiteral("/banner/de.png")));
    ASSERT_TRUE(WaitForReplies(1));
    // 700 ms is well past the 400 ms delay, so an English reply that was still pending would have
    // been logged by then.
    EXPECT_FALSE(WaitForReplies(2, 700)) << "the English load ended unreported when the German one began";
    EXPECT_EQ(Lines(kReplyLog), QStringList{QStringLiteral("AdViewer::AdReplyReceived - Displaying image")});
    EXPECT_EQ(banner.pixmap(Qt::ReturnByValue).size(), QSize(6, 2))
        << "the newer picture, though it came first";
    EXPECT_EQ(Requested(),
        (QStringList{QStringLiteral("GET /banner/en.png"), QStringLiteral("GET /banner/de.png")}));
    // Reply objects and network managers from both loads would exceed two children, so at most two
    // means the earlier ones were freed.
    EXPECT_TRUE(banner.findChildren<QObject*>().size() <= 2) << "each load's manager is freed";
}

// A picture is decoded only when the size its header declares holds at most
// the pixel bound (sixteen banner frames): one of 6000 x 6000 pixels, a small
// file that would decode to 144 MB, and one a column past the bound are bad
// pictures (the empty picture is shown, as for a body that is no picture),
// found out from their headers without decoding: the memory stays flat and
// the refusal takes a moment. One at the bound is shown.
TEST_F(BannerTest, APictureAboveThePixelBoundIsRefusedWithoutDecodingIt)
{
    QTemporaryDir pictures;
    ASSERT_TRUE(pictures.isValid());
    // A 4 x 4 grid of frames gives exactly the bound. The assertion below keeps "over" and "edge"
    // correct if the frame constants change.
    const int width = 4 * AdViewer::kFrameWidth;
    const int height = 4 * AdViewer::kFrameHeight;
    ASSERT_EQ(qint64{width} * height, AdViewer::kMaxPicturePixels);
    const struct {
        const char* name;
        QSize size;
        bool shown;
    } cases[] = {
        {"huge.png", QSize(6000, 6000), false},
        {"over.png", QSize(width + 1, height), false},
        {"edge.png", QSize(width, height), true},
    };
    for (const auto& c : cases) {
        QImage image(c.size, QImage::Format_RGB32);
        image.fill(Qt::darkBlue);
        ASSERT_TRUE(image.save(pictures.filePath(QString::fromLatin1(c.name)), "PNG"));
    }
    StartOperator("[]", pictures.path().toStdString());
    const QString displaying = QStringLiteral("AdViewer::AdReplyReceived - Displaying image");
    // Refused pictures are shown empty and also log the exact "Displaying image" line, so the wait
    // counts those lines and matches every case.
    int replies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdViewer banner(false, &m_placeholder);
        m_placeholder.hide();
        testsupport::PeakMemory peak;
        ASSERT_TRUE(peak.Valid());
        QElapsedTimer clock;
        clock.start();
        banner.LoadAd(QUrl(Base() + QStringLiteral("/banner/") + QString::fromLatin1(c.name)));
        ++replies;
        ASSERT_TRUE(QTest::qWaitFor([&] { return Lines(kReplyLog).count(displaying) >= replies; }, 10000));
        const qint64 elapsed = clock.elapsed();
        EXPECT_TRUE(banner.isVisible()) << "shown, as for a bad picture";
        if (c.shown) {
            EXPECT_EQ(banner.pixmap(Qt::ReturnByValue).size(), c.size);
            continue;
        }
        EXPECT_TRUE(banner.pixmap(Qt::ReturnByValue).isNull());
        EXPECT_LT(peak.GrowthKiB(), 16 * 1024)
            << "decoded, it takes " << c.size.width() * c.size.height() / 256 << " KiB";
        EXPECT_LT(elapsed, 1000);
        EXPECT_EQ(Lines(kReplyLog).constLast(),
            QStringLiteral(
                "AdViewer::AdReplyReceived - Refusing a picture of %1 x %2 pixels (at most %3 are shown)")
                .arg(c.size.width())
                .arg(c.size.height())
                .arg(AdViewer::kMaxPicturePixels));
    }
}

// Pictures that never end or are far too large, and servers that stall:
// each load fails within about its time-out, holding little memory, and the
// banner stays hidden.
TEST_F(BannerTest, AnEndlessOversizedOrStalledPictureFailsSoonInBoundedMemory)
{
    constexpr int kTimeoutMs = 1000;
    // One fault per load, in this order; then the picture itself.
    StartOperator(UnboundedReplyFaults("/banner/en.png"));
    AnnounceConfigCurrent();
    AdViewer banner(false, &m_placeholder);
    int replies = 0;
    for (const UnboundedReply& c : UnboundedReplies()) {
        SCOPED_TRACE(c.name);
        // Only the replies that must end by the time-out get the short one: the
        // others end by their size or encoding, which a busy machine must not
        // turn into a time-out before their first byte arrives.
        const int timeoutMs = c.error == request_bounds::TimedOutText() ? kTimeoutMs : 10 * kTimeoutMs;
        // The shorter timeouts hold only for this iteration, while the object is in scope.
        const ShortRequestTimeouts timeouts(timeoutMs);
        m_placeholder.hide();
        testsupport::PeakMemory peak;
        ASSERT_TRUE(peak.Valid());
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(banner.LoadAdView());
        ASSERT_TRUE(WaitForReplies(++replies));
        // Three times the timeout leaves room for the timer's granularity and a busy machine.
        EXPECT_LT(clock.elapsed(), 3 * timeoutMs);
        EXPECT_LT(peak.GrowthKiB(), 48 * 1024) << "the picture's bound is 8 MiB";
        EXPECT_EQ(Lines(kReplyLog).constLast(),
            QStringLiteral("AdViewer::AdReplyReceived - Failed to load ad. error: ") + c.error);
        EXPECT_FALSE(banner.isVisible());
        EXPECT_FALSE(m_placeholder.isVisible());
    }
    // The faults are used up, so this load gets the real 4 x 3 English picture.
    ASSERT_TRUE(banner.LoadAdView());
    ASSERT_TRUE(WaitForReplies(++replies));
    EXPECT_EQ(banner.pixmap(Qt::ReturnByValue).size(), QSize(4, 3));
    EXPECT_TRUE(banner.isVisible());
    // One request per unbounded reply, plus the final successful one.
    EXPECT_EQ(m_operator->Journal().size(), static_cast<size_t>(UnboundedReplies().size() + 1));
}

TEST_F(BannerTest, ClicksOpenOnlyWebAddressesThroughTheOpener)
{
    StartOperator();
    AnnounceConfigCurrent();
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("de")));
    AdViewer banner(false, &m_placeholder);
    ASSERT_TRUE(banner.InitAdView());
    QTest::mouseClick(&banner, Qt::LeftButton);
    // The right click also opens the target, so two identical entries are recorded.
    QTest::mouseClick(&banner, Qt::RightButton);
    EXPECT_EQ(m_opened.Opened(),
        (QList<QUrl>{QUrl(QStringLiteral("https://shop.nimra.example/de")),
            QUrl(QStringLiteral("https://shop.nimra.example/de"))}));

    // A file scheme, a custom scheme, a script scheme and a bare path: none of them is an absolute
    // http or https address.
    for (const char* target : {"file:///etc/passwd", "steam://x", "javascript:alert(1)", "/shop"}) {
        SCOPED_TRACE(target);
        Config::SetValue(QStringLiteral("URL.BannerTarget"), QString::fromLatin1(target), false);
        ASSERT_TRUE(banner.InitAdView());
        // Each refused target makes AdClicked return false and reaches the opener's recorder.
        EXPECT_FALSE(banner.AdClicked());
    }
    EXPECT_EQ(m_opened.Opened().size(), 2) << "nothing else reached the desktop";
}

TEST_F(BannerTest, ThePointingHandShowsOnlyWhileThePointerIsOver)
{
    // No operator is started here, and the banner is never loaded: only the cursor handling is
    // exercised.
    AdViewer banner(false, &m_placeholder);
    QEvent enter(QEvent::Enter);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&banner, &enter);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
    // A second Enter while the pointer is already over must not push another cursor. A single
    // Leave then clears it.
    QApplication::sendEvent(&banner, &enter);
    QApplication::sendEvent(&banner, &leave);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "never stacked";
    // An extra Leave with nothing pushed leaves the cursor stack empty.
    QApplication::sendEvent(&banner, &leave);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Steam flag x "URL.BannerSource.Steam" absent, empty, set; each with its
// own configuration, since the store never forgets a key.
TEST(BannerSteam, KeysChosenByFlagAndSteamSource)
{
    TestApplication();
    TempInstall install(TempInstall::Binary::None);
    ASSERT_TRUE(install.IsValid());
    const struct {
        bool steam;
        const char* steamSource; // null: absent
        bool withHashKey;
        const char* source;
        const char* target; // "" for none
    } cases[] = {
        {false, nullptr, false, "https://ads.example/en.png", "https://shop.example/en"},
        {false, "", false, "https://ads.example/en.png", "https://shop.example/en"},
        {false, "https://steam.example/{lang}.png", true, "https://ads.example/en.png",
            "https://shop.example/en"},
        {true, nullptr, false, "https://ads.example/en.png", "https://shop.example/en"},
        {true, "", false, "https://ads.example/en.png", "https://shop.example/en"},
        {true, "https://steam.example/{lang}.png", false, "https://steam.example/en.png", ""},
        {true, "https://steam.example/{lang}.png", true, "https://steam.example/en.png",
            "https://hash.example/en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.steam ? "steam, " : "plain, ") +
            (c.steamSource ? c.steamSource : "absent") + (c.withHashKey ? ", #" : ""));
        // A fresh configuration per case, since a key set in one case would otherwise carry into
        // the next.
        TempConfig config;
        ASSERT_TRUE(config.Load(QByteArray()));
        LocaleManager locales;
        LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("en_US")));
        UrlOpenerRecorder opened;
        Config::SetValue(
            QStringLiteral("URL.BannerSource"), QStringLiteral("https://ads.example/{lang}.png"), false);
        Config::SetValue(
            QStringLiteral("URL.BannerTarget"), QStringLiteral("https://shop.example/{lang}"), false);
        if (c.steamSource)
            Config::SetValue(
                QStringLiteral("URL.BannerSource.Steam"), QString::fromLatin1(c.steamSource), false);
        if (c.withHashKey)
            Config::SetValue(QStringLiteral("#"), QStringLiteral("https://hash.example/{lang}"), false);
        // Marks the configuration current, so InitAdView can succeed.
        config.Get().onDataCenterUpdated(nullptr);

        QLabel placeholder;
        AdViewer banner(c.steam, &placeholder);
        ASSERT_TRUE(banner.InitAdView());
        EXPECT_EQ(banner.GetAdSourceUrl(), QUrl(QString::fromLatin1(c.source)));
        // Made just before the click, the recorder is where the click's refusal line is checked.
        MessageRecorder messages;
        QTest::mouseClick(&banner, Qt::LeftButton);
        // An empty target string marks the cases in which the click must open nothing.
        if (*c.target == '\0') {
            EXPECT_TRUE(opened.Opened().isEmpty());
            EXPECT_TRUE(messages.Contains(QtDebugMsg,
                QStringLiteral("AdViewer::AdClicked - targetUrl is invalid!  Not launching click target.")));
        } else {
            EXPECT_EQ(opened.Opened(), QList<QUrl>{QUrl(QString::fromLatin1(c.target))});
        }
    }
}

} // namespace
