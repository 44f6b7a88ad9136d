// The launcher's one picture decoder (core/PictureDoor.h) and what it reads
// before decoding (core/PictureSize.h): the pixels each accepted format's
// decoder allocates, against Qt's decoders and hand-made fixtures at the
// edges; the refusal of every other format and of pictures past their
// pixels, scans or time; the seed corpus (launcher/tests/data/pictures) with
// its cuts and mutations. Then the door in the launcher: a table of hostile
// pictures (one per format the installed Qt plugins read, served by the test
// operator) through the banner and through a news item, each within a fixed
// peak memory and a fixed longest stall of the event loop; a news page of
// hundreds of pictures within its page budget; and no launcher source
// decoding a picture around the door.

#include "MessageRecorder.h"
#include "NewsFeedFixture.h"
#include "SourceScan.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "core/Config.h"
#include "core/LocaleManager.h"
#include "core/PictureDoor.h"
#include "core/PictureSize.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "forms/AdViewer.h"
#include "forms/WebContentReply.h"
#include "testsupport/JsonValue.h"
#include "testsupport/PeakMemory.h"
#include "testsupport/TestOperator.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

using Format = PictureSize::Format;

QByteArray Encoded(const QImage& image, const char* format, bool progressive = false)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(image)) << format;
    return bytes;
}

QImage Noise(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = random.generate();
    }
    return image;
}

QByteArray Corpus(const QString& name)
{
    QFile file(QStringLiteral(ELD_PICTURE_CORPUS_DIR "/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

// What Qt's own decoder (the one the door hands the bytes to) makes of them.
QImage QtDecodes(const QByteArray& bytes, const char* format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    return reader.read();
}

// --- What the bytes say ------------------------------------------------------------

TEST(PictureSize, EachAcceptedFormatIsSizedAsItsDecoderAllocates)
{
    TestApplication();
    const struct {
        const char* name;
        QByteArray bytes;
        Format format;
        qint64 width, height, pixels;
        int frames, scans;
    } cases[] = {
        {"PNG", Encoded(Noise(31, 17), "png"), Format::Png, 31, 17, 31 * 17, 1, 0},
        {"PNG with text and profile chunks", Corpus(QStringLiteral("ok_extra_chunks.png")), Format::Png, 12,
            7, 84, 1, 0},
        {"PNG declaring 20000 x 20000", Corpus(QStringLiteral("ok_ihdr_huge.png")), Format::Png, 20000, 20000,
            400000000, 1, 0},
        {"baseline JPEG", Encoded(Noise(40, 9), "jpeg"), Format::Jpeg, 40, 9, 360, 1, 1},
        {"progressive JPEG", Encoded(Noise(40, 9), "jpeg", true), Format::Jpeg, 40, 9, 360, 1, -1},
        {"JPEG of 100 scans", Corpus(QStringLiteral("ok_100_scans.jpg")), Format::Jpeg, 8, 8, 64, 1, 100},
        {"JPEG with bytes between its segments", Corpus(QStringLiteral("ok_garbage_between_segments.jpg")),
            Format::Jpeg, 12, 7, 84, 1, 1},
        // GIF: the logical screen, widened to every frame, and the largest frame.
        {"GIF of two frames", Corpus(QStringLiteral("ok_two_frames.gif")), Format::Gif, 10, 8, 80 + 80, 2, 0},
        {"GIF frame beyond its screen", Corpus(QStringLiteral("ok_frame_outside.gif")), Format::Gif, 8, 8,
            64 + 36, 1, 0},
        {"GIF without a screen", Corpus(QStringLiteral("ok_zero_screen.gif")), Format::Gif, 5, 3, 15 + 15, 1,
            0},
        {"GIF screen of 16000 x 16000 around one pixel", Corpus(QStringLiteral("ok_screen_huge.gif")),
            Format::Gif, 16000, 16000, qint64{16000} * 16000 + 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PictureSize::Result size = PictureSize::Read(c.bytes);
        ASSERT_TRUE(size.ok) << size.problem.toStdString();
        EXPECT_EQ(size.format, c.format);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        EXPECT_EQ(size.pixels, c.pixels);
        EXPECT_EQ(size.frames, c.frames);
        if (c.scans >= 0) {
            EXPECT_EQ(size.scans, c.scans);
        } else {
            EXPECT_GT(size.scans, 1) << "a progressive picture has several";
        }
        // Qt's decoder, given what the door gives it, allocates no more.
        if (size.pixels < 1000000) {
            const QImage image = QtDecodes(size.bytes, PictureSize::FormatName(size.format));
            ASSERT_FALSE(image.isNull());
            EXPECT_LE(image.width(), size.width);
            EXPECT_LE(image.height(), size.height);
            if (c.format != Format::Gif) {
                EXPECT_EQ(image.size(), QSize(static_cast<int>(c.width), static_cast<int>(c.height)));
            }
        }
    }
    // Of a PNG only the chunks that shape its pixels reach the decoder.
    const PictureSize::Result png = PictureSize::Read(Corpus(QStringLiteral("ok_extra_chunks.png")));
    EXPECT_FALSE(png.bytes.contains("tEXt") || png.bytes.contains("zTXt") || png.bytes.contains("iCCP") ||
        png.bytes.contains("prVt"));
    EXPECT_EQ(png.bytes, PictureSize::Read(Corpus(QStringLiteral("ok_rgba.png"))).bytes);
}

TEST(PictureSize, OtherFormatsAndDamagedPicturesAreRefused)
{
    const struct {
        const char* file;
        const char* problem;
    } cases[] = {
        {"bad_icon.ico", "The picture is in a format that is not shown"},
        {"bad_cursor.cur", "The picture is in a format that is not shown"},
        {"bad_bitmap.bmp", "The picture is in a format that is not shown"},
        {"bad_webp.webp", "The picture is in a format that is not shown"},
        {"bad_pgm.pgm", "The data is no picture"},
        {"bad_xpm.xpm", "The data is no picture"},
        {"bad_text.txt", "The data is no picture"},
        {"bad_empty", "The data is no picture"},
        {"bad_101_scans.jpg", "The picture has too many scans"},
        {"bad_two_frames.jpg", "The picture is damaged"},
        {"bad_height_zero.jpg", "The picture is damaged"},
        {"bad_no_frame.jpg", "The picture is damaged"},
        {"bad_no_frame.gif", "The picture is damaged"},
        {"bad_ihdr_late.png", "The picture is damaged"},
        {"bad_no_idat.png", "The picture is damaged"},
        {"bad_zero_width.png", "The picture is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const PictureSize::Result size = PictureSize::Read(Corpus(QString::fromLatin1(c.file)));
        EXPECT_FALSE(size.ok);
        EXPECT_EQ(size.problem, QString::fromLatin1(c.problem));
    }
    // Every file of the corpus is in one of the two tables by its name.
    for (const QString& name : QDir(QStringLiteral(ELD_PICTURE_CORPUS_DIR)).entryList(QDir::Files)) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(PictureSize::Read(Corpus(name)).ok, name.startsWith(QLatin1String("ok_")));
    }
}

// Every cut of every seed and seeded byte changes: Read never reads past the
// bytes (ASan would say), what it accepts it sizes at least as large as the
// decoder makes it, and the door decodes it or refuses it with a reason.
TEST(PictureSize, SeedCorpusReplay)
{
    TestApplication();
    QRandomGenerator random(88);
    int inputs = 0;
    for (const QString& name : QDir(QStringLiteral(ELD_PICTURE_CORPUS_DIR)).entryList(QDir::Files)) {
        const QByteArray seed = Corpus(name);
        if (seed.size() > 4096)
            continue;
        QList<QByteArray> variants;
        for (int cut = 0; cut < seed.size(); ++cut)
            variants << seed.left(cut);
        for (int i = 0; i < 100 && !seed.isEmpty(); ++i) {
            QByteArray mutated = seed;
            for (int k = random.bounded(1, 4); k > 0; --k)
                mutated[random.bounded(mutated.size())] = static_cast<char>(random.bounded(256));
            variants << mutated;
        }
        for (const QByteArray& variant : variants) {
            ++inputs;
            // A block of exactly its size, so a read past it shows up under ASan.
            const QByteArray exact(variant.constData(), variant.size());
            const PictureSize::Result size = PictureSize::Read(exact);
            if (!size.ok) {
                ASSERT_FALSE(size.problem.isEmpty()) << name.toStdString();
                continue;
            }
            ASSERT_GE(size.pixels, size.width * size.height) << name.toStdString();
            const PictureDoor::Decoded decoded = PictureDoor::Decode(exact, 1 << 20);
            ASSERT_EQ(decoded.image.isNull(), !decoded.problem.isEmpty()) << name.toStdString();
            if (!decoded.image.isNull()) {
                ASSERT_LE(decoded.image.width(), size.width) << name.toStdString();
                ASSERT_LE(decoded.image.height(), size.height) << name.toStdString();
            }
        }
    }
    EXPECT_GT(inputs, 3000);
}

// --- The door -----------------------------------------------------------------------

TEST(PictureDoor, DecodesOnlyWhatItsBoundsAllow)
{
    TestApplication();
    const QByteArray png = Encoded(Noise(64, 32), "png");
    const struct {
        const char* name;
        QByteArray bytes;
        qint64 maxPixels;
        QSize shown; // empty: refused
        bool tooManyPixels;
    } cases[] = {
        {"at its bound", png, 64 * 32, QSize(64, 32), false},
        {"one pixel past", png, 64 * 32 - 1, QSize(), true},
        {"a GIF screen around one pixel", Corpus(QStringLiteral("ok_screen_huge.gif")), 2991968, QSize(),
            true},
        {"a PNG declaring 20000 x 20000", Corpus(QStringLiteral("ok_ihdr_huge.png")), 2991968, QSize(), true},
        {"a JPEG", Encoded(Noise(50, 20), "jpeg"), 1000, QSize(50, 20), false},
        {"a GIF", Corpus(QStringLiteral("ok_two_frames.gif")), 160, QSize(10, 8), false},
        {"an icon", Corpus(QStringLiteral("bad_icon.ico")), 2991968, QSize(), false},
        {"a cut PNG", Corpus(QStringLiteral("ok_cut.png")), 2991968, QSize(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PictureDoor::Decoded decoded =
            PictureDoor::Decode(c.bytes, c.maxPixels, PictureDoor::Output::ImageAndPng);
        EXPECT_EQ(decoded.image.isNull() ? QSize() : decoded.image.size(), c.shown);
        EXPECT_EQ(decoded.tooManyPixels, c.tooManyPixels);
        EXPECT_EQ(decoded.problem.isEmpty(), c.shown.isValid());
        if (c.shown.isValid()) {
            // The PNG it writes is the picture again.
            EXPECT_EQ(QtDecodes(decoded.png, "png").convertToFormat(QImage::Format_ARGB32),
                decoded.image.convertToFormat(QImage::Format_ARGB32));
        } else {
            EXPECT_TRUE(decoded.png.isEmpty());
        }
    }
}

TEST(PictureDoor, ADecodePastItsDeadlineOrNoLongerWantedIsRefused)
{
    TestApplication();
    const QByteArray jpeg = Encoded(Noise(1500, 1500), "jpeg", true);
    ASSERT_FALSE(PictureDoor::Decode(jpeg, 1 << 24).image.isNull());
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(PictureDoor::Decode(jpeg, 1 << 24, PictureDoor::Output::Image, &cancelled).problem,
        QStringLiteral("The picture took too long to decode"));
    PictureDoor::SetDeadlineForTests(1);
    QElapsedTimer clock;
    clock.start();
    const PictureDoor::Decoded late = PictureDoor::Decode(jpeg, 1 << 24);
    PictureDoor::SetDeadlineForTests(0);
    EXPECT_TRUE(late.image.isNull());
    EXPECT_EQ(late.problem, QStringLiteral("The picture took too long to decode"));
    EXPECT_LT(clock.elapsed(), 3000);
}

// DecodeLater: the event loop runs on while a picture decodes, the result
// comes back on the GUI thread, and a receiver that is gone or a ticket that
// is set gets none.
TEST(PictureDoor, LaterDecodesKeepTheEventLoopRunningAndReachOnlyLiveReceivers)
{
    TestApplication();
    const QByteArray jpeg = Encoded(Noise(1600, 1600), "jpeg", true);
    QObject receiver;
    bool done = false;
    QSize size;
    Qt::HANDLE thread = nullptr;
    QElapsedTimer clock;
    qint64 longestGap = 0;
    qint64 last = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = qMax(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    clock.start();
    ticker.start(5);
    (void)PictureDoor::DecodeLater(
        jpeg, 1 << 24, PictureDoor::Output::Image, &receiver, [&](const PictureDoor::Decoded& decoded) {
            done = true;
            size = decoded.image.size();
            thread = QThread::currentThreadId();
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
    EXPECT_EQ(size, QSize(1600, 1600));
    EXPECT_EQ(thread, QThread::currentThreadId());
    // Decoded on the GUI thread, the loop would stand still for all of it.
    const qint64 decodeMs = clock.elapsed();
    EXPECT_LT(longestGap, qMax<qint64>(500, decodeMs / 2)) << "the decode took " << decodeMs << " ms";

    int results = 0;
    auto gone = std::make_unique<QObject>();
    (void)PictureDoor::DecodeLater(jpeg, 1 << 24, PictureDoor::Output::Image, gone.get(),
        [&](const PictureDoor::Decoded&) { ++results; });
    gone.reset();
    const PictureDoor::Ticket dropped = PictureDoor::DecodeLater(jpeg, 1 << 24, PictureDoor::Output::Image,
        &receiver, [&](const PictureDoor::Decoded&) { ++results; });
    dropped->store(true);
    bool last1 = false;
    (void)PictureDoor::DecodeLater(Corpus(QStringLiteral("ok_rgba.png")), 100, PictureDoor::Output::Image,
        &receiver, [&](const PictureDoor::Decoded&) { last1 = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return last1; }, 20000)) << "one at a time, in order";
    EXPECT_EQ(results, 0);
}

// Pictures sharing a budget each take the pixels they state before they are
// decoded: however many are queued at once, only those that fit are decoded
// and shown; a refused one gives its pixels back. At the budget's edge (0,
// exactly one picture, one pixel short, two pictures) and past it.
TEST(PictureDoor, PicturesSharingABudgetTakeTheirPixelsBeforeTheyAreDecoded)
{
    TestApplication();
    const QByteArray png = Encoded(Noise(40, 25), "png"); // 1000 pixels
    const QByteArray damaged = png.left(png.size() - 20); // sized, then refused by its decoder
    const struct {
        const char* name;
        qint64 budget;
        int pictures;
        int shown;
    } cases[] = {
        {"an empty budget", 0, 3, 0},
        {"one pixel short of one", 999, 3, 0},
        {"exactly one", 1000, 3, 1},
        {"one pixel short of two", 1999, 3, 1},
        {"two of many", 2000, 12, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = std::make_shared<PictureDoor::PixelBudget>(c.budget);
        QObject receiver;
        int shown = 0;
        int tooMany = 0;
        int results = 0;
        // A damaged picture first: it takes its pixels, is refused, gives them back.
        (void)PictureDoor::DecodeLater(
            damaged, budget, PictureDoor::Output::Image, &receiver, [&](const PictureDoor::Decoded& decoded) {
                EXPECT_TRUE(decoded.image.isNull());
                ++results;
            });
        for (int i = 0; i < c.pictures; ++i)
            (void)PictureDoor::DecodeLater(
                png, budget, PictureDoor::Output::Image, &receiver, [&](const PictureDoor::Decoded& decoded) {
                    shown += decoded.image.isNull() ? 0 : 1;
                    tooMany += decoded.tooManyPixels ? 1 : 0;
                    ++results;
                });
        ASSERT_TRUE(QTest::qWaitFor([&] { return results == c.pictures + 1; }, 20000));
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(tooMany, c.pictures - c.shown);
        EXPECT_EQ(budget->Left(), c.budget - 1000 * c.shown);
    }
}

// A decode's deadline runs from when it was asked for: pictures queued
// behind others whose time ran out are refused unread, so the last of many
// answers about one deadline after it was asked, not one deadline for each
// picture before it.
TEST(PictureDoor, TheTimeAPictureWaitsInTheQueueCountsAgainstItsDeadline)
{
    TestApplication();
    const QByteArray jpeg = Encoded(Noise(2400, 2400), "jpeg", true);
    QElapsedTimer clock;
    clock.start();
    ASSERT_FALSE(PictureDoor::Decode(jpeg, 1 << 24).image.isNull());
    const qint64 oneMs = qMax<qint64>(clock.elapsed(), 1);
    constexpr int kDeadlineMs = 300;
    constexpr int kPictures = 30;
    PictureDoor::SetDeadlineForTests(kDeadlineMs);
    QObject receiver;
    int results = 0;
    int late = 0;
    clock.restart();
    for (int i = 0; i < kPictures; ++i)
        (void)PictureDoor::DecodeLater(
            jpeg, 1 << 24, PictureDoor::Output::Image, &receiver, [&](const PictureDoor::Decoded& decoded) {
                ++results;
                late += decoded.problem == QStringLiteral("The picture took too long to decode") ? 1 : 0;
            });
    const bool all = QTest::qWaitFor([&] { return results == kPictures; }, 60000);
    const qint64 tookMs = clock.elapsed();
    PictureDoor::SetDeadlineForTests(0);
    ASSERT_TRUE(all);
    // Each decoded in its turn with a deadline of its own: kPictures times
    // the shorter of a decode and the deadline.
    EXPECT_LT(tookMs, kDeadlineMs + 4 * oneMs + 2000)
        << "one decode takes " << oneMs << " ms; " << late << " refused for their time";
    EXPECT_GT(late, 0);
}

// No launcher source decodes a picture but through the door, and no web
// view is given a page but through ShowWebContentHtml (which puts the policy
// that keeps the engine from decoding inline pictures on it).
TEST(PictureDoor, NoLauncherSourceDecodesAPictureAroundIt)
{
    const QRegularExpression decoding(
        QStringLiteral(R"(\b(QImageReader|QMovie|QImageIOHandler)\b|\bloadFromData\s*\(|\bfromData\s*\()"));
    const QRegularExpression webPage(QStringLiteral(R"(\bQWeb(View|Page|Frame)\b)"));
    const QRegularExpression pageText(QStringLiteral(R"(\b(setHtml|setContent)\s*\()"));
    const int read = ForEachLauncherSource(
        QStringLiteral(ELD_LAUNCHER_SOURCE_DIR), [&](const QString& file, const QString& text) {
            std::vector<std::string> found;
            if (file != QLatin1String("core/PictureDoor.cpp"))
                found = MatchingLines(file, text, decoding);
            if (webPage.match(text).hasMatch() && file != QLatin1String("forms/WebContentView.cpp")) {
                const std::vector<std::string> shown = MatchingLines(file, text, pageText);
                found.insert(found.end(), shown.begin(), shown.end());
            }
            for (const std::string& where : found)
                ADD_FAILURE() << where;
        });
    EXPECT_GT(read, 100);
}

// --- The door in the launcher --------------------------------------------------------

// A hostile picture the test operator makes (tests/operator/opcore/hostile.py)
// and the Qt format names it stands for.
struct HostilePicture {
    const char* name;
    std::set<std::string> formats;
};
const HostilePicture kHostilePictures[] = {
    {"gif_screen", {"gif"}},
    {"ico_directory", {"ico"}},
    {"cur_directory", {"cur"}},
    {"png_pixels", {"png"}},
    {"jpeg_scans", {"jpeg", "jpg"}},
    {"bmp_pixels", {"bmp"}},
    {"pbm_pixels", {"pbm"}},
    {"pgm_pixels", {"pgm"}},
    {"ppm_pixels", {"ppm"}},
    {"xbm_pixels", {"xbm"}},
    {"xpm_pixels", {"xpm"}},
};
// What one picture may add to the peak resident size (its bytes are below
// 2 MB; the operator's reply, Qt's buffers and the engine's page), and the
// longest the event loop may stand still, on a busy machine.
constexpr long kPictureAllowanceKiB = 64 * 1024;
constexpr qint64 kLongestStallMs = 3000;

// Every format an installed Qt plugin reads has a hostile picture in the table,
// so a plugin installed later is met by a row of its own.
TEST(HostilePictures, EveryFormatTheInstalledPluginsReadHasARow)
{
    TestApplication();
    std::set<std::string> covered;
    for (const HostilePicture& picture : kHostilePictures)
        covered.insert(picture.formats.begin(), picture.formats.end());
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        EXPECT_EQ(covered.count(format.toStdString()), 1u) << format.toStdString();
}

// The longest time the event loop went without running a 10 ms timer.
class StallMeter {
public:
    StallMeter()
    {
        QObject::connect(
            &m_timer, &QTimer::timeout, [this] { m_longest = qMax(m_longest, m_clock.restart()); });
        m_clock.start();
        m_timer.start(10);
    }
    qint64 LongestMs() { return qMax(m_longest, m_clock.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

class HostilePictureTest : public NewsFeedFixture {
protected:
    // The operator: news documents `feeds` at "/", the hostile pictures at
    // "/pictures/h/<name>", the files of `folder` at "/files/", and an
    // 8 MiB file of random bytes at "/big/b.bin".
    void StartPictureOperator(const std::string& feeds, const QString& folder = QDir::tempPath())
    {
        std::string faults;
        for (const HostilePicture& picture : kHostilePictures)
            faults += std::string(faults.empty() ? "" : ", ") + R"({"path": "/pictures/h/)" + picture.name +
                R"(", "hostile": ")" + picture.name + R"("})";
        m_operator = std::make_unique<testsupport::TestOperator>(
            R"({"routes": [{"prefix": "/", "service": "news_feed", "feeds": )" + feeds +
            R"(}, {"prefix": "/pictures/", "service": "static", "root": ")" ELD_PICTURES_DIR
            R"(", "faults": [)" +
            faults + R"(]}, {"prefix": "/files/", "service": "static", "root": )" +
            testsupport::JsonValue::Quote(folder.toStdString()) +
            R"(}, {"prefix": "/big/", "service": "generated", "folder": )" +
            testsupport::JsonValue::Quote((folder + QStringLiteral("/generated")).toStdString()) +
            R"(, "files": {"b.bin": {"size": 8388608, "seed": 5}}}]})");
        Config::SetValue(QStringLiteral("URL.NewsFeed"), FeedUrl(), false);
    }
    // The hostile picture `name` as the operator serves it.
    QByteArray Fetch(const std::string& name)
    {
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.get(QNetworkRequest(
            QUrl(Base() + QStringLiteral("/pictures/h/") + QString::fromLatin1(name.c_str()))));
        EXPECT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, 20000));
        const QByteArray bytes = reply->readAll();
        delete reply;
        return bytes;
    }
    int Lines(const QString& text) const
    {
        return static_cast<int>(
            (m_messages.Texts(QtDebugMsg) + m_messages.Texts(QtWarningMsg)).filter(text).size());
    }
};

// Each hostile picture as the banner: refused without its pixels being
// allocated, within the memory allowance, and the window never held.
TEST_F(HostilePictureTest, ThroughTheBannerEachEndsInBoundedMemoryWithoutHoldingTheWindow)
{
    StartPictureOperator(R"({"en": [{"items": []}]})");
    QLabel placeholder;
    const QString displaying = QStringLiteral("AdViewer::AdReplyReceived - Displaying image");
    for (const HostilePicture& picture : kHostilePictures) {
        SCOPED_TRACE(picture.name);
        (void)Fetch(picture.name); // made and kept by the operator before the clock runs
        AdViewer banner(false, &placeholder);
        const int before = Lines(displaying);
        const testsupport::PeakMemory peak;
        StallMeter stalls;
        QElapsedTimer clock;
        clock.start();
        banner.LoadAd(QUrl(Base() + QStringLiteral("/pictures/h/") + QString::fromLatin1(picture.name)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return Lines(displaying) > before; }, 30000));
        EXPECT_TRUE(banner.pixmap(Qt::ReturnByValue).isNull()) << "refused";
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_LT(stalls.LongestMs(), kLongestStallMs);
        if (peak.Valid()) {
            EXPECT_LT(peak.GrowthKiB(), kPictureAllowanceKiB);
        }
    }
}

// Each hostile picture in a news item, loaded from the operator and (when
// small, as the worst are) written into the page as a data: address: the
// page is shown and painted, the picture never decoded by the engine, within
// the memory allowance, and the window never held.
TEST_F(HostilePictureTest, ThroughANewsItemEachEndsInBoundedMemoryWithoutHoldingTheWindow)
{
    std::string feeds = R"({"en": [)";
    std::vector<std::pair<const char*, QByteArray>> served;
    StartPictureOperator(R"({"en": [{"items": []}]})");
    for (const HostilePicture& picture : kHostilePictures) {
        const QByteArray bytes = Fetch(picture.name);
        ASSERT_FALSE(bytes.isEmpty()) << picture.name;
        served.emplace_back(picture.name, bytes);
        feeds += std::string(served.size() > 1 ? ", " : "") + R"({"items": [)" +
            FeedItem(picture.name, "", "",
                std::string("<img id='p' style='display:block' src='{base}/pictures/h/") + picture.name +
                    "'>" +
                    (bytes.size() > 65536 ? std::string()
                                          : "<img id='d' style='display:block' src='data:image/png;base64," +
                                bytes.toBase64().toStdString() + "'>")) +
            "]}";
    }
    StartPictureOperator(feeds + "]}");
    m_view->ConnectSignals(nullptr);
    int loads = 1;
    for (const auto& [name, bytes] : served) {
        SCOPED_TRACE(name);
        if (loads > 1)
            Refresh();
        const testsupport::PeakMemory peak;
        StallMeter stalls;
        QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
        ASSERT_TRUE(WaitForLoads(loads++));
        ASSERT_TRUE(!shown.isEmpty() || shown.wait(30000)) << "the page and its pictures loaded";
        EXPECT_TRUE(WaitForWarning(QStringLiteral("Web content: refused to load ") + Base() +
            QStringLiteral("/pictures/h/") + QString::fromLatin1(name)));
        // Painted, as the player sees it: an engine that decodes lazily does it now.
        const QImage shot = m_view->grab().toImage();
        EXPECT_FALSE(shot.isNull());
        QWebFrame* frame = m_view->page()->mainFrame();
        EXPECT_LT(frame->findFirstElement(QStringLiteral("#p")).geometry().width(), 100);
        EXPECT_LT(frame->findFirstElement(QStringLiteral("#d")).geometry().width(), 100);
        EXPECT_LT(stalls.LongestMs(), kLongestStallMs);
        if (peak.Valid()) {
            EXPECT_LT(peak.GrowthKiB(), kPictureAllowanceKiB + bytes.size() * 8 / 1024)
                << "the page holds the data: address as text";
        }
    }
}

// Pages of hundreds of loads: one of 400 loads of 8 MiB each (no picture),
// one of 200 pictures of a million pixels each. Each stops at its page's
// budget of loads, bytes and pixels; the next page has a budget of its own.
TEST_F(HostilePictureTest, APageOfHundredsOfLoadsStaysWithinItsBudget)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QImage megapixel(1000, 1000, QImage::Format_RGB32);
    megapixel.fill(Qt::darkGreen);
    ASSERT_TRUE(megapixel.save(folder.filePath(QStringLiteral("m.png")), "PNG"));
    std::string large;
    std::string pictures;
    for (int i = 0; i < 400; ++i)
        large += "<img src='{base}/big/b.bin?n=" + std::to_string(i) + "'>";
    for (int i = 0; i < 200; ++i)
        pictures += "<img class='m' src='{base}/files/m.png?n=" + std::to_string(i) + "'>";
    StartPictureOperator(R"({"en": [{"items": [)" + FeedItem("large", "", "", large) + R"(]}, {"items": [)" +
            FeedItem("pictures", "", "", pictures) + "]}]}",
        folder.path());
    const auto requests = [&](const char* path) {
        int count = 0;
        for (const testsupport::OperatorRequest& request : m_operator->Journal())
            count += request.path == path ? 1 : 0;
        return count;
    };

    {
        SCOPED_TRACE("400 loads of 8 MiB");
        const testsupport::PeakMemory peak;
        QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
        m_view->ConnectSignals(nullptr);
        ASSERT_TRUE(WaitForLoads(1));
        ASSERT_TRUE(!shown.isEmpty() || shown.wait(60000));
        EXPECT_LE(requests("/big/b.bin"), WebContentBudget::kMaxLoads);
        EXPECT_TRUE(m_messages.Contains(QtWarningMsg,
            QStringLiteral("Web content: refused to load ") + Base() +
                QStringLiteral("/big/b.bin (the page has loaded all it may)")));
        if (peak.Valid()) {
            EXPECT_LT(peak.GrowthKiB(), WebContentBudget::kMaxBytes / 1024 + 96 * 1024);
        }
    }
    {
        SCOPED_TRACE("200 pictures of a million pixels");
        const testsupport::PeakMemory peak;
        QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
        Refresh();
        ASSERT_TRUE(WaitForLoads(2));
        ASSERT_TRUE(!shown.isEmpty() || shown.wait(60000));
        EXPECT_GT(requests("/files/m.png"), 0) << "a new page, a new budget";
        EXPECT_LE(requests("/files/m.png"), WebContentBudget::kMaxLoads);
        int drawn = 0;
        for (const QWebElement& element :
            m_view->page()->mainFrame()->findAllElements(QStringLiteral("img.m")))
            drawn += element.geometry().width() == 1000 ? 1 : 0;
        EXPECT_EQ(drawn, WebContentBudget::kMaxPixels / (1000 * 1000));
        if (peak.Valid()) {
            EXPECT_LT(peak.GrowthKiB(), WebContentBudget::kMaxPixels * 4 * 3 / 1024 + 64 * 1024);
        }
    }
}

} // namespace
