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

#include "LooseFileBytes.h"
#include "MessageRecorder.h"
#include "NewsFeedFixture.h"
#include "SeedReplay.h"
#include "SourceScan.h"
#include "StallMeter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "core/Config.h"
#include "core/InstalledPicture.h"
#include "core/LocaleManager.h"
#include "core/PictureDoor.h"
#include "core/PictureSize.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "forms/AdViewer.h"
#include "forms/WebContentReply.h"
#include "testsupport/JsonValue.h"
#include "testsupport/PeakMemory.h"
#include "testsupport/Sanitized.h"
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

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using Format = PictureSize::Format;

using loose_bytes::Encoded;
using loose_bytes::Noise;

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
    const int inputs = ReplaySeeds(QStringLiteral(ELD_PICTURE_CORPUS_DIR), {100, 88, 4096, true},
        [](const QString&, const QByteArray& bytes) -> std::string {
            const PictureSize::Result size = PictureSize::Read(bytes);
            if (!size.ok)
                return size.problem.isEmpty() ? "refused without a reason" : "";
            if (size.pixels < size.width * size.height)
                return "sized smaller than its decoder makes it";
            const PictureDoor::Decoded decoded = PictureDoor::Decode(bytes, 1 << 20);
            if (decoded.image.isNull() == decoded.problem.isEmpty())
                return "decoded with a reason, or refused without one";
            if (!decoded.image.isNull() &&
                (decoded.image.width() > size.width || decoded.image.height() > size.height))
                return "decoded larger than it was sized";
            return "";
        });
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

// The launcher's own pictures: a resource and a file of the installation
// (PNG, and the BMP the splash screens are) are decoded; a FIFO, a folder, a
// file past the bound or of no picture at a picture's name give an empty
// picture at once (a FIFO never holds the launcher); an icon is made of a
// resource only.
TEST(InstalledPicture, AFileOfTheInstallationIsReadAsARegularFileWithinItsBound)
{
    TestApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QImage picture(30, 20, QImage::Format_RGB32);
    picture.fill(Qt::darkRed);
    ASSERT_TRUE(picture.save(folder.filePath(QStringLiteral("p.png")), "PNG"));
    ASSERT_TRUE(picture.save(folder.filePath(QStringLiteral("splash.bmp")), "BMP"));
    ASSERT_EQ(mkfifo(QFile::encodeName(folder.filePath(QStringLiteral("fifo.png"))).constData(), 0600), 0);
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("folder.png")));
    {
        QFile large(folder.filePath(QStringLiteral("large.png")));
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        ASSERT_TRUE(large.resize(installed_picture::kMaxBytes + 1));
    }
    {
        QFile text(folder.filePath(QStringLiteral("text.png")));
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        ASSERT_TRUE(text.write("not a picture") > 0);
    }
    MessageRecorder messages;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(installed_picture::Pixmap(folder.filePath(QStringLiteral("p.png"))).size(), QSize(30, 20));
    EXPECT_EQ(installed_picture::Pixmap(folder.filePath(QStringLiteral("splash.bmp"))).size(), QSize(30, 20));
    for (const char* name : {"fifo.png", "folder.png", "large.png", "text.png", "missing.png"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(installed_picture::Pixmap(folder.filePath(QLatin1String(name))).isNull());
    }
    EXPECT_LT(clock.elapsed(), 5000) << "no read waited";
    // A resource compiled into Qt itself.
    const QString resource =
        QStringLiteral(":/qt-project.org/styles/commonstyle/images/standardbutton-apply-16.png");
    EXPECT_FALSE(installed_picture::Pixmap(resource).isNull());
    EXPECT_FALSE(installed_picture::Icon(resource).pixmap(16, 16).isNull());
    EXPECT_TRUE(installed_picture::Icon(folder.filePath(QStringLiteral("p.png"))).isNull())
        << "resources only";
    EXPECT_EQ(messages.Texts(QtWarningMsg).filter(QStringLiteral("Picture not read: ")).size(), 5);
}

// A file of the installation may hold what a plain-HTTP raw list wrote: each
// is sized by the picture door before anything is decoded, PNG, GIF, JPEG
// and BMP at most installed_picture::kMaxPixels, every other format
// refused, each decode within installed_picture::kDecodeMs.
TEST(InstalledPicture, EachPictureIsSizedBeforeItIsDecodedAndDecodedInTime)
{
    TestApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto file = [&](const char* name, const QByteArray& bytes) {
        const QString path = folder.filePath(QLatin1String(name));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
        return path;
    };
    QImage atBound(2048, 2048, QImage::Format_RGB32);
    atBound.fill(Qt::darkGreen);
    QImage small(40, 30, QImage::Format_RGB32);
    small.fill(Qt::darkRed);
    const struct {
        const char* name;
        QByteArray bytes;
        QSize size; // empty: refused
        const char* problem;
    } cases[] = {
        {"bound.png", Encoded(atBound, "png"), QSize(2048, 2048), ""},
        {"past.png", loose_bytes::PngHeader(2048, 2049), QSize(), "The picture has too many pixels"},
        {"huge.png", loose_bytes::PngHeader(16000, 16000), QSize(), "The picture has too many pixels"},
        {"small.bmp", Encoded(small, "bmp"), QSize(40, 30), ""},
        {"huge.bmp", loose_bytes::BmpHeader(20000, 20000), QSize(), "The picture has too many pixels"},
        {"top-down.bmp", loose_bytes::BmpHeader(3000, -3000), QSize(), "The picture has too many pixels"},
        {"screen.gif", loose_bytes::GifScreen(16000, 16000), QSize(), "The picture has too many pixels"},
        {"small.jpg", Encoded(small, "jpeg", true), QSize(40, 30), ""},
        {"icon.ico", Corpus(QStringLiteral("bad_icon.ico")), QSize(),
            "The picture is in a format that is not shown"},
        {"pgm.pgm", Corpus(QStringLiteral("bad_pgm.pgm")), QSize(), "The data is no picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QCoreApplication::processEvents(); // a turn of the event loop of its own
        MessageRecorder messages;
        QElapsedTimer clock;
        clock.start();
        const QPixmap pixmap = installed_picture::Pixmap(file(c.name, c.bytes));
        EXPECT_LT(clock.elapsed(), 3000);
        EXPECT_EQ(pixmap.isNull(), c.size.isEmpty());
        if (!c.size.isEmpty()) {
            EXPECT_EQ(pixmap.size(), c.size);
        } else {
            EXPECT_EQ(messages.Texts(QtWarningMsg).filter(QLatin1String(c.problem)).size(), 1)
                << messages.Texts(QtWarningMsg).join(QLatin1Char('\n')).toStdString();
        }
    }
    // A form's picture bound: the room it is shown in.
    QCoreApplication::processEvents();
    EXPECT_FALSE(installed_picture::Pixmap(folder.filePath(QStringLiteral("small.bmp")), 40 * 30).isNull());
    EXPECT_TRUE(
        installed_picture::Pixmap(folder.filePath(QStringLiteral("small.bmp")), 40 * 30 - 1).isNull());
    // A decode that takes longer than its time is refused.
    QCoreApplication::processEvents();
    PictureDoor::SetDeadlineForTests(1);
    MessageRecorder messages;
    // A quarter of the pixel bound (a sixteenth in the sanitized build,
    // which decodes several times slower): decoded in its own time on a busy
    // machine as well.
    const int side = testsupport::RoundsForBuild(1024, 512);
    const QString slow = file("slow.png", Encoded(Noise(side, side), "png"));
    EXPECT_TRUE(installed_picture::Pixmap(slow).isNull());
    PictureDoor::SetDeadlineForTests(0);
    EXPECT_EQ(
        messages.Texts(QtWarningMsg).filter(QStringLiteral("(The picture took too long to decode)")).size(),
        1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(installed_picture::Pixmap(slow).isNull()) << "in its own time";
    // The decodes of one turn of the event loop share kDecodeMs: pictures
    // past it in the same turn are refused, without being decoded, and the
    // next turn has its own.
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(installed_picture::Pixmap(slow).isNull());
    const qint64 decoding = clock.elapsed();
    bool refused = false;
    for (int i = 0; i < 500 && !refused; ++i)
        refused = installed_picture::Pixmap(slow).isNull();
    EXPECT_TRUE(refused);
    clock.restart();
    EXPECT_TRUE(installed_picture::Pixmap(slow).isNull());
    EXPECT_LT(clock.elapsed(), decoding) << "refused before it is decoded";
    QCoreApplication::processEvents();
    EXPECT_FALSE(installed_picture::Pixmap(slow).isNull());
}

// --- Every way to a picture or to markup goes through its door --------------

// A Qt entry point that decodes a picture or lays out markup (rich text or
// a web page), as a launcher source names it, and the sources it may stand
// in: its door. A door is a file; "Ui_" stands for the forms, whose labels
// the window test checks (WidgetText.EveryWindowsLabelsArePlainUnlessDeliberatelyRich).
struct EntryPoint {
    const char* what;
    const char* pattern; // over the code without comments (and strings, unless `strings`)
    std::vector<const char*> doors;
    bool strings = false;
};
const EntryPoint kEntryPoints[] = {
    // Pictures.
    {"Qt's picture readers, movies, vector pictures and icon engines",
        R"(\b(QImageReader|QImageIOHandler|QImageIOPlugin|QMovie|QPictureIO|QPicture|QSvgRenderer|QSvgWidget|)"
        R"(QGraphicsSvgItem|QIconEngine|QIconEnginePlugin)\b)",
        {"core/PictureDoor.cpp"}},
    {"a picture decoded from bytes", R"(\b(loadFromData|fromData|fromImageReader)\s*\()",
        {"core/PictureDoor.cpp"}},
    {"a picture (or a page) loaded from a file, a device or an address",
        R"((?:\b(?!\w*[Tt]ranslator\b)\w+|\))\s*(?:\.|->)\s*load\s*\((?!\s*\)|\s*std::memory_order))",
        {"forms/WebContentView.cpp"}},
    {"a picture or icon made from a file name",
        R"(\b(QImage|QPixmap|QBitmap|QIcon)\s*(?:\w+\s*)?[({](?!\s*(?:[)}]|\d|QSize\b))|\bnew\s+(QImage|QPixmap|QBitmap|QIcon)\b)",
        {"core/InstalledPicture.h", "core/InstalledPicture.cpp"}},
    {"an icon from a file or the desktop's theme", R"(\b(fromTheme|addFile)\s*\()",
        {"core/InstalledPicture.cpp"}},
    {"a widget style sheet that is not the launcher's own text (it loads the pictures it names)",
        R"(\bsetStyleSheet\s*\((?!\s*(?:QStringLiteral\s*\(|QString::fromUtf8\s*\(\s*"|QString\s*\(\s*\))))",
        {"forms/Skinner.cpp"}, true},
    {"a widget style sheet naming a picture", R"(\bsetStyleSheet\s*\([^;]*\burl\s*\()", {"forms/Skinner.cpp"},
        true},
    {"the application's style sheet (every window's), even of the launcher's own text",
        R"(\b(?:qApp|app|application)\s*->\s*setStyleSheet\s*\(|\bQApplication::setStyleSheet\b|)"
        R"(\bsetDefaultStyleSheet\s*\()",
        {"forms/Skinner.cpp"}},
    {"pictures from the clipboard or a drop",
        R"(\b(imageData|setImageData|QClipboard|QMimeData)\b|\bclipboard\s*\()", {}},
    // Fonts, translations, stored values, sounds and other readers of files.
    {"a font loaded into the application (the font engine reads whatever the file is)",
        R"(\b(addApplicationFont|addApplicationFontFromData)\s*\(|\bQRawFont\b)", {"core/InstalledFont.cpp"}},
    {"a translator (Qt's reads a compiled translation's offsets as they stand, loads the catalogues it "
     "names)",
        R"(\bQTranslator\b|\b\w*[Tt]ranslator\w*\s*(?:\.|->|::)\s*load\s*\()",
        {"core/Translation.h", "core/Translation.cpp"}},
    {"a translator installed (only the translations' door's)", R"(\binstallTranslator\s*\()",
        {"app/Patcher.cpp"}},
    // The player settings read a variant only of a type that reads within
    // its text, never a picture; the download state reads numbers and texts
    // of its own.
    {"a stream of Qt's types (a variant read from it may be a picture)", R"(\bQDataStream\b)",
        {"core/IniDocument.cpp", "patching/DownloadState.cpp"}},
    {"Qt's settings (they read a stored variant of any type)", R"(\bQSettings\b)", {}},
    {"sounds, media, forms, scripts and resources read from files",
        R"(\b(QSound|QSoundEffect|QMediaPlayer|QAudioDecoder|QMediaContent|QUiLoader|QQmlEngine|QQuickView|)"
        R"(QQmlComponent|QJSEngine|QScriptEngine)\b|\bregisterResource\s*\()",
        {}},
    {"the splash screen (rich text for a message that looks like markup)", R"(\bQSplashScreen\b)",
        {"forms/CorvaneSplashScreen.h", "forms/CorvaneSplashScreen.cpp"}},
    // Markup.
    {"markup given as text", R"(\b(setHtml|insertHtml|appendHtml|fromHtml|setMarkdown|insertFragment)\s*\()",
        {"forms/WebContentView.cpp", "core/WidgetText.cpp"}},
    {"Qt's rich-text documents and views",
        R"(\b(QTextDocument|QTextDocumentFragment|QTextBrowser|QGraphicsTextItem|QStaticText|QTextCursor|)"
        R"(QTextImageFormat|QAbstractTextDocumentLayout)\b)",
        {"core/WidgetText.cpp"}},
    {"a text edit (rich text by default)", R"(\bQTextEdit\b)",
        {"core/WidgetText.h", "core/WidgetText.cpp", "Ui_"}},
    {"a web page made or given to a view (its settings, its network access, its navigation)",
        R"(\bsetPage\s*\(|\bQWebPage\b(?!\s*(?:::|>)))",
        {"forms/WebContentView.h", "forms/WebContentView.cpp"}},
    {"a web view's settings (scripts, plug-ins, local files) but the agreement's own style sheet",
        R"(\bQWebSettings\b(?!\s*>)|\bsettings\s*\(\s*\)\s*->\s*(?!setUserStyleSheetUrl\s*\(\s*LauncherConstants::))",
        {"forms/WebContentView.cpp"}},
    {"a web view given a page, a document or an address but its form's start",
        R"(\b(setContent|setUrl)\s*\((?!\s*QUrl\s*\(\s*QString::fromUtf8\s*\(\s*"about:blank"\s*\)\s*\)\s*\)))",
        {"forms/WebContentView.cpp", "forms/WebContentReply.cpp"}, true},
    {"a web page's markup changed, a script run, icons, plug-ins, storage",
        R"(\b(setInnerXml|setOuterXml|appendInside|appendOutside|prependInside|prependOutside|encloseWith|)"
        R"(encloseContentsWith|evaluateJavaScript|setIconDatabasePath|iconForUrl|setOfflineStoragePath|)"
        R"(enablePersistentStorage|setLocalStoragePath)\s*\(|\b(QWebPluginFactory|QWebInspector|QWebDatabase|)"
        R"(QWebHistoryInterface|QWebElement)\b)",
        {}},
    {"a user style sheet but the launcher's own", R"(\bsetUserStyleSheetUrl\s*\((?!\s*LauncherConstants::))",
        {}},
    {"a label's format but plain, outside the forms (also named as a member, as a function pointer does)",
        R"(\bsetTextFormat\b(?!\s*\(\s*Qt::PlainText\b))", {"Ui_", "core/Prompter.cpp"}},
    {"a label made outside the forms (its format is Qt's guess)", R"(\bnew\s+QLabel\b|\bQLabel\s+\w+\s*[({])",
        {"Ui_"}},
    {"a message box of rich text", R"(\btextFormat\s*=\s*Qt::(?!PlainText\b))", {}},
    // The transfer wizard's: its own markup, names and translated texts
    // escaped in it.
    {"a tooltip given through a model's role (rich text when it looks like markup)", R"(\bToolTipRole\b)",
        {"transfer/CharSelectModel.cpp", "transfer/SourceShardModel.cpp"}},
    {"a message box but the prompter's",
        R"(\bQMessageBox\s+\w+\s*[({]|\bnew\s+QMessageBox\b|\bQMessageBox::(information|warning|critical|)"
        R"(question|about|aboutQt)\s*\()",
        {"core/Prompter.cpp"}},
    {"a member that loads or lays out markup, or a label's format, named at run time (a property, a method, "
     "a "
     "slot)",
        R"(\b(?:setProperty|property|invokeMethod|indexOfProperty|indexOfMethod|indexOfSlot)\s*\([^;]*?")"
        R"((?:textFormat|html|markdown|source|url|styleSheet|setHtml|insertHtml|appendHtml|append|setMarkdown|)"
        R"(setSource|setUrl|setContent|load|setText|setTextFormat|setStyleSheet)[("]|)"
        R"(\b(?:SLOT|SIGNAL)\s*\(\s*(?:setHtml|insertHtml|appendHtml|append|setMarkdown|setSource|setUrl|)"
        R"(setContent|load|setText|setTextFormat|setStyleSheet)\s*\(|\b(?:QMetaProperty|QMetaMethod)\b|)"
        R"(\bproperty\s*\([^;]*\)\s*\.\s*write\s*\()",
        {}, true},
    // A network reply's own dynamic properties, named by constants.
    {"a property set by its name (any property: a label's format, a style sheet, a tooltip, a picture)",
        R"(\bsetProperty\s*\()", {"core/RequestBounds.cpp", "services/GameClientStarter.cpp"}},
    {"a member that loads or lays out markup taken as a pointer",
        R"(&\s*Q\w+\s*::\s*(?:setHtml|insertHtml|appendHtml|append|setMarkdown|setSource|setUrl|setContent|load|)"
        R"(loadFromData|fromData|fromImageReader|setTextFormat|setStyleSheet|addResource|insertImage|addFile|)"
        R"(fromTheme|setUserStyleSheetUrl|addApplicationFont|addApplicationFontFromData|setPage|setProperty|)"
        R"(installTranslator)\b)",
        {}},
    {"dialogs, tips and notes that take rich text",
        R"(\b(QInputDialog|QProgressDialog|QErrorMessage|QWizard|QWizardPage|QWhatsThis|QSystemTrayIcon)\b|)"
        R"(\bsetWhatsThis\s*\(|\bQToolTip::showText\s*\()",
        {}},
};

bool IsDoor(const EntryPoint& entry, const QString& file)
{
    for (const char* door : entry.doors) {
        const QString name = QString::fromLatin1(door);
        if (name == QLatin1String("Ui_") ? file.section(QLatin1Char('/'), -1).startsWith(name) : file == name)
            return true;
    }
    return false;
}

// Where `text` (the source `file`) names an entry point outside its door.
std::vector<std::string> EntryPointsOutsideTheirDoors(const QString& file, const QString& text)
{
    const QString code = CodeOf(text, false);
    const QString withStrings = CodeOf(text, true);
    std::vector<std::string> found;
    for (const EntryPoint& entry : kEntryPoints) {
        if (IsDoor(entry, file))
            continue;
        const QRegularExpression pattern(QString::fromLatin1(entry.pattern));
        EXPECT_TRUE(pattern.isValid()) << entry.what;
        for (const std::string& where : Matches(file, entry.strings ? withStrings : code, pattern))
            found.push_back(where + " (" + entry.what + ")");
    }
    return found;
}

// Code the scan must flag, one way around a door each.
const char* const kPlantedAround[] = {
    "QImageReader reader(&buffer);",
    "QMovie* movie = new QMovie(&device);",
    "QPicture p; p.load(path);",
    "QSvgRenderer renderer(bytes);",
    "image.loadFromData(bytes);",
    "QImage i = QImage::fromData(body);",
    "QPixmap p = QPixmap::fromImageReader(&reader);",
    "QImage picture; picture.load(&device, \"PNG\");",
    "m_image->load(path);",
    "QImage().load(&buffer, nullptr);",
    "const QPixmap splash(file);",
    "return QPixmap(QStringLiteral(\"themes/a.png\"));",
    "QIcon icon(path);",
    "label->setWindowIcon(QIcon(name));",
    "auto* p = new QPixmap(path);",
    "QBitmap mask{file};",
    "icon.addFile(QStringLiteral(\":/x.ico\"));",
    "QIcon::fromTheme(QStringLiteral(\"edit\"));",
    "widget->setStyleSheet(sheet);",
    "widget->setStyleSheet(QStringLiteral(\"QLabel { background-image: url(/tmp/x.png) }\"));",
    "const QImage shot = QGuiApplication::clipboard()->image(); mime->imageData();",
    "QSplashScreen splash(pixmap); splash.showMessage(text);",
    "QTextDocument document; document.setHtml(text);",
    "edit->setHtml(text);",
    "cursor.insertHtml(text);",
    "auto f = QTextDocumentFragment::fromHtml(text);",
    "browser->setMarkdown(text);",
    "QTextBrowser* browser = nullptr;",
    "QGraphicsTextItem item;",
    "m_edit = new QTextEdit(this);",
    "view->page()->mainFrame()->setContent(bytes, \"text/html\");",
    "m_view->setUrl(url);",
    "frame->load(QUrl(address));",
    "element.setInnerXml(html);",
    "frame->evaluateJavaScript(script);",
    "QWebSettings::setIconDatabasePath(path);",
    "view->settings()->setUserStyleSheetUrl(QUrl(peer));",
    "label->setTextFormat(Qt::RichText);",
    "label->setTextFormat(format);",
    "auto* label = new QLabel(text, this);",
    "QLabel status(text);",
    "QMessageBox box(QMessageBox::Warning, title, text);",
    "QMessageBox::information(this, title, text);",
    "QInputDialog::getText(this, title, text);",
    "QToolTip::showText(pos, text);",
    "button->setWhatsThis(text);",
    // Named at run time, or taken as a pointer.
    "label->setProperty(\"textFormat\", Qt::RichText);",
    "reply->setProperty(kResetCountProperty, m_nResets);",
    "view->setProperty(\"url\", QUrl(address));",
    "edit->setProperty(\"html\", text);",
    "widget->setProperty(\"styleSheet\", sheet);",
    "QMetaObject::invokeMethod(edit, \"setHtml\", Q_ARG(QString, text));",
    "QMetaObject::invokeMethod(edit, \"append\", Qt::QueuedConnection, Q_ARG(QString, text));",
    "connect(reply, SIGNAL(text(QString)), edit, SLOT(append(QString)));",
    "edit->metaObject()->property(index).write(edit, text);",
    "QMetaProperty format = label->metaObject()->property(i);",
    "(label->*(&QLabel::setTextFormat))(Qt::RichText);",
    "const auto rich = &QLabel::setTextFormat; (label->*rich)(Qt::RichText);",
    "#define FORMAT setTextFormat\nlabel->FORMAT(Qt::RichText);",
    "connect(this, &Source::Text, view, &QWebView::setHtml);",
    "auto decode = &QImage::loadFromData;",
    "std::invoke(&QTextDocument::addResource, document, type, name, bytes);",
    // The application's style sheet, fonts, translations, stored values,
    // web pages and their settings, tooltips through roles, other readers.
    "qApp->setStyleSheet(QStringLiteral(\"QLabel { color: red }\"));",
    "QApplication::setStyleSheet(sheet);",
    "document->setDefaultStyleSheet(css);",
    "const int id = QFontDatabase::addApplicationFont(path);",
    "QFontDatabase::addApplicationFontFromData(bytes);",
    "QRawFont raw(bytes, 12);",
    "QTranslator translator; translator.load(path);",
    "m_launcherTranslator.load(data, size);",
    "QCoreApplication::installTranslator(&other);",
    "QDataStream stream(bytes); QVariant v; stream >> v;",
    "QSettings settings(path, QSettings::IniFormat);",
    "QResource::registerResource(path);",
    "QSoundEffect effect;",
    "view->setPage(new QWebPage(view));",
    "class Page : public QWebPage {};",
    "QWebSettings::globalSettings()->setAttribute(QWebSettings::JavascriptEnabled, true);",
    "view->settings()->setAttribute(attribute, true);",
    "case Qt::ToolTipRole: return name;",
    "item->setData(0, Qt::ToolTipRole, text);",
    "box.textFormat = Qt::RichText;",
    "label->setProperty(\"toolTip\", peer);",
    "object->setProperty(name, value);",
    "const QImage pasted = QGuiApplication::clipboard()->image();",
    "connect(this, &Source::Sheet, qApp, &QApplication::setStyleSheet);",
    "auto add = &QFontDatabase::addApplicationFont;",
};
// Code the scan must let through.
const char* const kPlantedClean[] = {
    "setPixmap(decoded.image.isNull() ? QPixmap() : QPixmap::fromImage(decoded.image));",
    "QPixmap background(400, 300);",
    "QImage canvas(QSize(10, 10), QImage::Format_RGB32);",
    "if (m_cancelled.load()) return;",
    "const auto observer = s_observer.load(std::memory_order_acquire);",
    "if (!m_library.load()) return false;",
    "m_pUI->worldStatus->setStyleSheet(QStringLiteral(\"QLabel { color : \") + colour + QStringLiteral(\"; "
    "}\"));",
    "tabWidget->setStyleSheet(QString());",
    "docBrowser->setUrl(QUrl(QString::fromUtf8(\"about:blank\")));",
    "label->setTextFormat(Qt::PlainText);",
    "ui->docBrowser->settings()->setUserStyleSheetUrl(LauncherConstants::WebViewStyleSheetUrl);",
    "widget_text::RichText(m_pUI->txtActionDescription, html);",
    "const QIcon icon = installed_picture::Icon(QStringLiteral(\":/icons/themes/nimra.ico\"));",
    "// A comment may name QImageReader, setHtml(text) or new QLabel(text).",
    "qWarning() << \"setHtml(x) and QMovie in a string\";",
    "m_pUI->lblError->setTextFormat(Qt::PlainText);",
    "QMetaObject::invokeMethod(this, [this] { emit Done(); }, Qt::QueuedConnection);",
    "connect(button, SIGNAL(clicked()), window, SLOT(ShowShardTransferDialog()));",
    "connect(label, &QLabel::linkActivated, this, &Patcher::OnWorldLinkActivated);",
    "#include <QWebPage>\n#include <QWebSettings>",
    "page->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);",
    "ui->docBrowser->settings()->setUserStyleSheetUrl(LauncherConstants::WebViewStyleSheetUrl);",
    "m_nButtonFontId = installed_font::Add(fontFile);",
    "if (!m_launcherTranslator.Load(launcherFile, &problem)) return;",
    "const QString text = QCoreApplication::translate(\"Patcher\", \"UP\");",
    "m_pUI->worldStatus->setStyleSheet(QStringLiteral(\"QLabel { color : red; }\"));",
    "box.textFormat = Qt::PlainText;",
};

// Every entry point of Qt's that decodes a picture or lays out markup stands
// in its door only: no launcher source names one elsewhere, and the scan
// flags every planted way around a door (and no planted clean code). What a
// source scan cannot see (a call through an alias or a macro) the symbol
// scan below sees.
TEST(PictureDoor, NoLauncherSourceDecodesAPictureOrLaysOutMarkupAroundItsDoor)
{
    for (const char* planted : kPlantedAround) {
        SCOPED_TRACE(planted);
        EXPECT_FALSE(
            EntryPointsOutsideTheirDoors(QStringLiteral("planted.cpp"), QString::fromUtf8(planted)).empty())
            << "not flagged";
    }
    for (const char* planted : kPlantedClean) {
        SCOPED_TRACE(planted);
        EXPECT_EQ(EntryPointsOutsideTheirDoors(QStringLiteral("planted.cpp"), QString::fromUtf8(planted)),
            std::vector<std::string>());
    }
    const int read = ForEachLauncherSource(
        QStringLiteral(ELD_LAUNCHER_SOURCE_DIR), [&](const QString& file, const QString& text) {
            for (const std::string& where : EntryPointsOutsideTheirDoors(file, text))
                ADD_FAILURE() << where;
        });
    EXPECT_GT(read, 100);
}

// The entry points of the scan above as the compiler sees them, and the
// objects (the doors, compiled alone for this) that may call them.
struct SymbolDoor {
    const char* what;
    const char* pattern;
    std::vector<std::string> objects;
};
const SymbolDoor kSymbolDoors[] = {
    {"pictures",
        R"(^(QImageReader::|QMovie::|QPictureIO::|QSvgRenderer::|QPicture::(load|setData)\(|QImageIOPlugin::|)"
        R"(QImageIOHandler::|QSvgWidget::|QGraphicsSvgItem::|QIconEngine::|)"
        R"(QImage::(load|loadFromData|fromData)\(|QImage::QImage\((QString const&|char const\*)|)"
        R"(QPixmap::(load|loadFromData|fromImageReader)\(|QPixmap::QPixmap\((QString const&|char const\*)|)"
        R"(QBitmap::QBitmap\(QString const&|QIcon::QIcon\(QString const&|QIcon::(addFile|fromTheme)\(|)"
        R"(operator>>\(QDataStream&, Q(Image|Pixmap|Bitmap|Icon|Picture)&\)))",
        {"PictureDoor.cpp.o", "InstalledPicture.cpp.o"}},
    {"rich text",
        R"(^(QTextDocument::(setHtml|setMarkdown)\(|QTextEdit::(setHtml|insertHtml|setText|append|setMarkdown)\(|)"
        R"(QTextCursor::insertHtml\(|QTextDocumentFragment::fromHtml\(|QTextBrowser::|)"
        R"(QGraphicsTextItem::setHtml\(|QLabel::QLabel\(QString const&|)"
        R"(QTextDocument::(addResource|setDefaultStyleSheet)\(|QTextCursor::insertImage\(|QStaticText::setTextFormat\())",
        {"WidgetText.cpp.o"}},
    {"labels (of Qt's guess of a format) and text edits (rich text)",
        R"(^(QLabel::(QLabel\((?!QString const&)|setTextFormat\()|QTextEdit::QTextEdit\())",
        {"Ui_", "AdViewer.cpp.o", "WidgetText.cpp.o"}},
    {"web pages",
        R"(^(QWebFrame::(setHtml|setContent|load|setUrl|evaluateJavaScript)\(|QWebView::(setHtml|setContent|load)\(|)"
        R"(QWebElement::(setInnerXml|setOuterXml|appendInside|appendOutside|prependInside|prependOutside|)"
        R"(encloseWith|encloseContentsWith)\(|QWebSettings::setIconDatabasePath\(|QGraphicsWebView::))",
        {"WebContentView.cpp.o"}},
    {"a web view given an address (the forms: their blank start)", R"(^QWebView::setUrl\()",
        {"WebContentView.cpp.o", "Ui_"}},
    {"a member called by its name at run time (a property written, a method or slot invoked)",
        R"(^(QMetaObject::invokeMethod\(QObject\*, char const\*|QMetaProperty::write\(|QMetaMethod::invoke\())",
        {}},
    {"message boxes",
        R"(^QMessageBox::(QMessageBox\(|(information|warning|critical|question|about|aboutQt)\())",
        {"Prompter.cpp.o"}},
    {"dialogs and tips of rich text",
        R"(^(QErrorMessage::|QInputDialog::|QProgressDialog::|QWhatsThis::|QToolTip::showText\())", {}},
    {"the splash screen's message", R"(^QSplashScreen::showMessage\()", {"CorvaneSplashScreen.cpp.o"}},
    {"the application's style sheet",
        R"(^(QApplication::setStyleSheet\(|QTextDocument::setDefaultStyleSheet\())", {"Skinner.cpp.o"}},
    {"fonts loaded into the application",
        R"(^(QFontDatabase::addApplicationFont(FromData)?\(|QRawFont::(QRawFont\((?!\))|loadFromFile\(|loadFromData\()))",
        {"InstalledFont.cpp.o"}},
    {"compiled translations read", R"(^QTranslator::load\()", {"Translation.cpp.o"}},
    {"a variant read from a stream (of any type, a picture among them), Qt's settings",
        R"(^(operator>>\(QDataStream&, QVariant&\)|QVariant::load\(|QSettings::))", {"IniDocument.cpp.o"}},
    {"the clipboard's pictures and data",
        R"(^(QClipboard::(image|pixmap|mimeData)\(|QMimeData::imageData\())", {}},
    {"a web page set on a view", R"(^QWebView::setPage\()", {"WebContentView.cpp.o"}},
};

std::vector<std::string> SymbolsOutsideTheirDoors(
    const std::string& object, const std::vector<std::string>& symbols)
{
    std::vector<std::string> found;
    for (const SymbolDoor& door : kSymbolDoors) {
        // "Ui_" stands for the forms' objects.
        if (std::any_of(door.objects.begin(), door.objects.end(), [&](const std::string& name) {
                return name == object || (name == "Ui_" && object.rfind("Ui_", 0) == 0);
            }))
            continue;
        const std::regex pattern(door.pattern);
        for (const std::string& symbol : symbols)
            if (std::regex_search(symbol, pattern))
                found.push_back(object + ": " + symbol + " (" + door.what + ")");
    }
    return found;
}

// The same rule read from the launcher library's compiled code, where no
// alias, macro, template or line break hides a call: only the doors'
// objects refer to Qt's picture readers and markup renderers. Planted
// symbols of an object outside the doors are flagged as they must be.
TEST(PictureDoor, NoLauncherCodeDecodesAPictureOrLaysOutMarkupAroundItsDoor)
{
    const struct {
        const char* symbol;
        bool flagged;
    } planted[] = {
        {"QImage::load(QIODevice*, char const*)", true},
        {"QImage::QImage(QString const&, char const*)", true},
        {"QImage::QImage(char const* const*)", true},
        {"QPixmap::QPixmap(QString const&, char const*, QFlags<Qt::ImageConversionFlag>)", true},
        {"QPixmap::loadFromData(unsigned char const*, unsigned int, char const*, "
         "QFlags<Qt::ImageConversionFlag>)",
            true},
        {"QIcon::QIcon(QString const&)", true},
        {"QIcon::addFile(QString const&, QSize const&, QIcon::Mode, QIcon::State)", true},
        {"QImageReader::read()", true},
        {"operator>>(QDataStream&, QImage&)", true},
        {"QTextDocument::setHtml(QString const&)", true},
        {"QTextEdit::setText(QString const&)", true},
        {"QLabel::QLabel(QString const&, QWidget*, QFlags<Qt::WindowType>)", true},
        {"QWebFrame::setHtml(QString const&, QUrl const&)", true},
        {"QWebView::load(QUrl const&)", true},
        {"QMessageBox::information(QWidget*, QString const&, QString const&, "
         "QFlags<QMessageBox::StandardButton>, "
         "QMessageBox::StandardButton)",
            true},
        {"QSplashScreen::showMessage(QString const&, int, QColor const&)", true},
        {"QToolTip::showText(QPoint const&, QString const&, QWidget*, QRect const&, int)", true},
        {"QLabel::QLabel(QWidget*, QFlags<Qt::WindowType>)", true},
        {"QLabel::setTextFormat(Qt::TextFormat)", true},
        {"QTextEdit::QTextEdit(QWidget*)", true},
        {"QWebView::setUrl(QUrl const&)", true},
        {"QGraphicsWebView::setHtml(QString const&, QUrl const&)", true},
        {"QTextDocument::addResource(int, QUrl const&, QVariant const&)", true},
        {"QTextCursor::insertImage(QString const&)", true},
        {"QStaticText::setTextFormat(Qt::TextFormat)", true},
        {"QImageIOPlugin::staticMetaObject", true},
        {"QSvgWidget::load(QByteArray const&)", true},
        {"QMetaObject::invokeMethod(QObject*, char const*, Qt::ConnectionType, QGenericReturnArgument, "
         "QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, "
         "QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument)",
            true},
        {"QMetaProperty::write(QObject*, QVariant const&) const", true},
        {"QMetaObject::invokeMethodImpl(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)",
            false},
        {"QObject::setProperty(char const*, QVariant const&)", false},
        {"QLabel::setText(QString const&)", false},
        {"QPixmap::QPixmap()", false},
        {"QPixmap::fromImage(QImage const&, QFlags<Qt::ImageConversionFlag>)", false},
        {"QImage::QImage(int, int, QImage::Format)", false},
        {"QIcon::~QIcon()", false},
        {"QWebView::QWebView(QWidget*)", false},
        {"installed_picture::Pixmap(QString const&)", false},
        {"QApplication::setStyleSheet(QString const&)", true},
        {"QFontDatabase::addApplicationFont(QString const&)", true},
        {"QFontDatabase::addApplicationFontFromData(QByteArray const&)", true},
        {"QRawFont::QRawFont(QByteArray const&, double, QFont::HintingPreference)", true},
        {"QRawFont::QRawFont()", false},
        {"QTranslator::load(unsigned char const*, int, QString const&)", true},
        {"QTranslator::load(QString const&, QString const&, QString const&, QString const&)", true},
        {"operator>>(QDataStream&, QVariant&)", true},
        {"QSettings::value(QString const&, QVariant const&) const", true},
        {"QClipboard::image(QClipboard::Mode) const", true},
        {"QWebView::setPage(QWebPage*)", true},
        {"QWidget::setStyleSheet(QString const&)", false},
        {"QTranslator::translate(char const*, char const*, char const*, int) const", false},
        {"installed_font::Add(QString const&)", false},
    };
    for (const auto& p : planted) {
        SCOPED_TRACE(p.symbol);
        EXPECT_EQ(SymbolsOutsideTheirDoors("Planted.cpp.o", {p.symbol}).size(), p.flagged ? 1u : 0u);
    }
    EXPECT_TRUE(SymbolsOutsideTheirDoors("Ui_Planted.cpp.o",
        {"QLabel::QLabel(QWidget*, QFlags<Qt::WindowType>)", "QLabel::setTextFormat(Qt::TextFormat)",
            "QWebView::setUrl(QUrl const&)"})
                    .empty())
        << "a form makes labels, sets their format and starts its web view";
    EXPECT_EQ(SymbolsOutsideTheirDoors("Ui_Planted.cpp.o", {"QWebView::setHtml(QString const&, QUrl const&)"})
                  .size(),
        1u);

    std::string error;
    const std::map<std::string, std::vector<std::string>> undefined =
        LibrarySymbols(ELD_NM, ELD_LAUNCHER_LIBRARY, true, &error);
    ASSERT_FALSE(undefined.empty()) << error;
    // The scan sees the doors where they are.
    for (const auto& [object, used] : {std::pair{"PictureDoor.cpp.o", "QImageReader::read("},
             std::pair{"InstalledPicture.cpp.o", "PictureDoor::Decode("},
             std::pair{"InstalledFont.cpp.o", "QFontDatabase::addApplicationFontFromData("},
             std::pair{"Translation.cpp.o", "QTranslator::load("},
             std::pair{"Skinner.cpp.o", "QApplication::setStyleSheet("},
             std::pair{"IniDocument.cpp.o", "operator>>(QDataStream&, QVariant&)"},
             std::pair{"WebContentView.cpp.o", "QWebView::setPage("},
             std::pair{"WidgetText.cpp.o", "QTextEdit::setHtml("},
             std::pair{"WebContentView.cpp.o", "QWebView::setHtml("},
             std::pair{"Prompter.cpp.o", "QMessageBox::QMessageBox("},
             std::pair{"Ui_Patcher.cpp.o", "QLabel::setTextFormat("},
             std::pair{"Ui_EULADialog.cpp.o", "QWebView::setUrl("},
             std::pair{"AdViewer.cpp.o", "QLabel::QLabel("}}) {
        const auto found = undefined.find(object);
        ASSERT_NE(found, undefined.end()) << object << " compiled alone (SKIP_UNITY_BUILD_INCLUSION)";
        EXPECT_TRUE(std::any_of(found->second.begin(), found->second.end(),
            [&](const std::string& symbol) { return symbol.rfind(used, 0) == 0; }))
            << object << " " << used;
    }
    for (const auto& [object, symbols] : undefined)
        for (const std::string& problem : SymbolsOutsideTheirDoors(object, symbols))
            ADD_FAILURE() << problem;
    EXPECT_GT(undefined.size(), 10u);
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
