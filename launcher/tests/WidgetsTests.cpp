// The small widgets of the main window under the offscreen platform: the
// progress column's delegate, the window dragger, the splash screen with the
// window's reveal step, the skin, and how every window's labels, tooltips,
// boxes and the splash screen take a text.

#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "SourceScan.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Prompter.h"
#include "core/WidgetText.h"
#include "forms/CorvaneSplashScreen.h"
#include "forms/Dragger.h"
#include "forms/Skinner.h"
#include "forms/Ui_EULADialog.h"
#include "forms/Ui_NewsFeedAlertDialog.h"
#include "forms/Ui_ShardTransfer.h"
#include "forms/Ui_UserSettingsDialog.h"
#include "patching/DownloadInfoProvider.h"
#include "patching/DownloadMetaData.h"
#include "patching/ProgressBarDelegate.h"
#include "testsupport/PeakMemory.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTranslator>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

namespace {

QStyleOptionViewItem ItemOption(const QRect& rect)
{
    QStyleOptionViewItem option;
    option.rect = rect;
    return option;
}

TEST(ProgressBarDelegate, BarForEachKindOfRecord)
{
    TestApplication();
    struct Case {
        const char* name;
        qint64 current;
        qint64 total;
        bool failed;
        int progress;
        int maximum;
        const char* text;
    };
    const Case cases[] = {
        {"nothing to do", 0, 0, false, 1, 1, "done"},
        {"three of four", 3, 4, false, 75, 100, "75%"},
        {"one of three truncates", 1, 3, false, 33, 100, "33%"},
        {"just begun", 0, 10, false, 0, 100, "0%"},
        {"all there", 10, 10, false, 1, 1, "done"},
        {"more than the total", 12, 10, false, 1, 1, "done"},
        {"failed half way", 5, 10, true, 0, 100, "Failed "},
        {"failed when complete", 10, 10, true, 0, 100, "Failed "},
        {"beyond 32 bits", 3'000'000'000LL, 6'000'000'000LL, false, 50, 100, "50%"},
    };
    const QRect rect(4, 20, 120, 18);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadMetaData record(QStringLiteral("Files"), c.total);
        record.SetCurrent(c.current);
        record.SetFailed(c.failed);
        const QStyleOptionProgressBar bar =
            ProgressBarDelegate::BuildProgressOption(ItemOption(rect), record);
        EXPECT_EQ(bar.progress, c.progress);
        EXPECT_EQ(bar.maximum, c.maximum);
        EXPECT_EQ(bar.minimum, 0);
        EXPECT_EQ(bar.text, QString::fromLatin1(c.text));
        EXPECT_EQ(bar.rect, rect);
        EXPECT_EQ(bar.state, QStyle::State_Enabled);
        EXPECT_EQ(bar.textAlignment, Qt::AlignCenter);
        EXPECT_TRUE(bar.textVisible);
        EXPECT_EQ(bar.direction, QApplication::layoutDirection());
        EXPECT_EQ(bar.palette.brush(QPalette::Active, QPalette::HighlightedText).color(), QColor(Qt::black));
    }

    // Both words go through the translation context "ProgressBarDelegate".
    QTranslator german;
    ASSERT_TRUE(german.load(QStringLiteral(ELD_GERMAN_QM)));
    QCoreApplication::installTranslator(&german);
    DownloadMetaData record(QStringLiteral("Files"), 4);
    EXPECT_EQ(ProgressBarDelegate::BuildProgressOption(ItemOption(rect), record).text, QStringLiteral("0%"));
    record.SetComplete(true);
    EXPECT_EQ(record.GetCurrent(), 4);
    EXPECT_EQ(
        ProgressBarDelegate::BuildProgressOption(ItemOption(rect), record).text, QStringLiteral("fertig"));
    record.SetFailed(true);
    EXPECT_EQ(ProgressBarDelegate::BuildProgressOption(ItemOption(rect), record).text,
        QStringLiteral("Fehlgeschlagen "));
    QCoreApplication::removeTranslator(&german);
}

// Paints one cell with `delegate` into an image.
QImage PaintCell(const QAbstractItemDelegate& delegate, const QModelIndex& index)
{
    QImage image(160, 24, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    delegate.paint(&painter, ItemOption(image.rect()), index);
    painter.end();
    return image;
}

TEST(ProgressBarDelegate, PaintsTheProgressColumnFromTheRecords)
{
    TestApplication();
    DownloadInfoProvider::ClearInfos();
    DownloadMetaData files(QStringLiteral("Files"), 4);
    files.SetCurrent(3);
    ASSERT_EQ(DownloadInfoProvider::AddInfo(&files), 0);

    QStandardItemModel model(2, 3);
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 3; ++column)
            model.setItem(row, column, new QStandardItem(QStringLiteral("cell %1/%2").arg(row).arg(column)));
    }
    ProgressBarDelegate delegate;
    QItemDelegate plain;

    // Columns 0 and 1 are drawn as any item.
    EXPECT_EQ(PaintCell(delegate, model.index(0, 0)), PaintCell(plain, model.index(0, 0)));
    EXPECT_EQ(PaintCell(delegate, model.index(0, 1)), PaintCell(plain, model.index(0, 1)));
    // Column 2 of a row with a record is a bar.
    EXPECT_NE(PaintCell(delegate, model.index(0, 2)), PaintCell(plain, model.index(0, 2)));
    // A row without a record is drawn as any item, not read through nothing.
    EXPECT_EQ(PaintCell(delegate, model.index(1, 2)), PaintCell(plain, model.index(1, 2)));
    DownloadInfoProvider::ClearInfos();
}

// A grab of the patch page's task list with the delegate, for people to look
// at (no pixel comparison).
TEST(ProgressBarDelegate, TaskListScreenshot)
{
    TestApplication();
    Patcher window(false);
    Ui_Patcher& ui = *window.m_pUI;
    ui.setupUi(&window);
    ui.treOverallProgress->setItemDelegate(new ProgressBarDelegate(&window));
    ui.treOverallProgress->setColumnWidth(1, 175);
    ui.swFlow->setCurrentIndex(4);

    DownloadInfoProvider::ClearInfos();
    DownloadMetaData overall(QStringLiteral("Overall"), qint64(0));
    DownloadMetaData files(QStringLiteral("Files"), 4);
    files.SetCurrent(3);
    DownloadMetaData iterations(QStringLiteral("Iterations"), 3);
    iterations.SetCurrent(1);
    DownloadMetaData dats(QStringLiteral("Dat files"), 10);
    dats.SetCurrent(5);
    dats.SetFailed(true);
    for (DownloadMetaData* record : {&overall, &files, &iterations, &dats}) {
        const qint32 index = DownloadInfoProvider::AddInfo(record);
        EXPECT_EQ(record->GetIndex(), index);
        auto* item = new QTreeWidgetItem(ui.treOverallProgress);
        item->setText(0, record->GetName());
        item->setText(1, QStringLiteral("status %1").arg(index));
    }
    EXPECT_EQ(DownloadInfoProvider::AddInfo(&files), 1) << "registering again keeps the first index";
    EXPECT_TRUE(DownloadInfoProvider::InfoExists(4));
    EXPECT_FALSE(DownloadInfoProvider::InfoExists(5));
    EXPECT_EQ(DownloadInfoProvider::GetInfo(-1), nullptr);

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QPixmap grab = ui.treOverallProgress->grab();
    EXPECT_FALSE(grab.isNull());
    // Beside the page screenshots of the build; the temporary folder when
    // the program runs outside CTest.
    const QString buildDir = qEnvironmentVariable("ELD_TEST_BINARY_DIR", QDir::tempPath());
    const QString dir = buildDir + QStringLiteral("/screenshots");
    ASSERT_TRUE(QDir().mkpath(dir));
    EXPECT_TRUE(grab.save(dir + QStringLiteral("/treOverallProgress.png")));
    DownloadInfoProvider::ClearInfos();
}

class DraggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        m_target.setWindowFlags(Qt::FramelessWindowHint);
        m_target.setGeometry(100, 120, 300, 200);
        m_target.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_target));
        m_start = m_target.frameGeometry().topLeft();
    }

    // Sends a mouse event at a global position to the target, as the window
    // system would.
    void Send(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, QPoint global)
    {
        QMouseEvent event(
            type, QPointF(m_target.mapFromGlobal(global)), QPointF(global), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(&m_target, &event);
    }

    QWidget m_target;
    QPoint m_start;
};

TEST_F(DraggerTest, ALeftDragMovesTheWindow)
{
    Dragger dragger(&m_target);
    const QPoint press = m_start + QPoint(30, 10);
    Send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, press);
    Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, press + QPoint(50, 40));
    EXPECT_EQ(m_target.frameGeometry().topLeft(), m_start + QPoint(50, 40));
    Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, press + QPoint(-20, 5));
    EXPECT_EQ(m_target.frameGeometry().topLeft(), m_start + QPoint(-20, 5));

    // After the release, moves with the button held do nothing.
    Send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, press + QPoint(-20, 5));
    Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, press + QPoint(90, 90));
    EXPECT_EQ(m_target.frameGeometry().topLeft(), m_start + QPoint(-20, 5));
}

TEST_F(DraggerTest, OnlyTheLeftButtonStartsADragAndAnyReleaseEndsIt)
{
    Dragger dragger(&m_target);
    const QPoint press = m_start + QPoint(10, 10);

    // A right press starts nothing, even with the left button then held.
    Send(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, press);
    Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton | Qt::RightButton, press + QPoint(40, 0));
    EXPECT_EQ(m_target.frameGeometry().topLeft(), m_start);
    Send(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, press);

    // A move without the left button held does not move the window.
    Send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, press);
    Send(QEvent::MouseMove, Qt::NoButton, Qt::NoButton, press + QPoint(40, 0));
    EXPECT_EQ(m_target.frameGeometry().topLeft(), m_start);

    // Releasing the right button during a left drag ends the drag.
    Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, press + QPoint(5, 5));
    EXPECT_EQ(m_target.frameGeometry().topLeft(), m_start + QPoint(5, 5));
    Send(QEvent::MouseButtonRelease, Qt::RightButton, Qt::LeftButton, press + QPoint(5, 5));
    Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, press + QPoint(60, 60));
    EXPECT_EQ(m_target.frameGeometry().topLeft(), m_start + QPoint(5, 5));
}

TEST_F(DraggerTest, TheFilterTakesNoEventAway)
{
    // Records what reaches the target after the dragger's filter.
    struct Seen : QObject {
        int presses = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            presses += event->type() == QEvent::MouseButtonPress;
            return false;
        }
    } seen;
    m_target.installEventFilter(&seen);
    Dragger dragger(&m_target); // installed last, so it filters first
    Send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, m_start);
    Send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, m_start);
    Send(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, m_start);
    EXPECT_EQ(seen.presses, 2) << "both presses went on to the target";

    // A left press and a drag move are marked accepted, and still not
    // filtered out; a right press is left as it came.
    const QPoint global = m_start + QPoint(3, 3);
    const QPointF local(3, 3);
    QMouseEvent leftPress(
        QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    leftPress.ignore();
    EXPECT_FALSE(dragger.eventFilter(&m_target, &leftPress));
    EXPECT_TRUE(leftPress.isAccepted());
    QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    move.ignore();
    EXPECT_FALSE(dragger.eventFilter(&m_target, &move));
    EXPECT_TRUE(move.isAccepted());
    QMouseEvent rightPress(
        QEvent::MouseButtonPress, local, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    rightPress.ignore();
    EXPECT_FALSE(dragger.eventFilter(&m_target, &rightPress));
    EXPECT_FALSE(rightPress.isAccepted());
    EXPECT_STREQ(dragger.metaObject()->className(), "Dragger");
}

TEST(SplashScreen, AClickShowsTheWindowAndTheRevealOnlyDeletesTheSplash)
{
    TestApplication();
    Patcher window(false);
    window.m_pUI->setupUi(&window);
    window.hide();
    QPixmap image(200, 100);
    image.fill(Qt::darkBlue);
    window.m_pSplashScreen = new CorvaneSplashScreen(&window, image);
    QPointer<CorvaneSplashScreen> splash = window.m_pSplashScreen;
    EXPECT_EQ(splash->parentWidget(), &window);
    EXPECT_TRUE(splash->windowFlags() & Qt::SplashScreen);
    splash->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(splash));
    ASSERT_FALSE(window.isVisible());

    int shows = 0;
    struct ShowCounter : QObject {
        int& shows;
        explicit ShowCounter(int& count) : shows(count) { }
        bool eventFilter(QObject*, QEvent* event) override
        {
            shows += event->type() == QEvent::Show;
            return false;
        }
    } counter(shows);
    window.installEventFilter(&counter);

    QTest::mouseClick(splash, Qt::LeftButton);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(splash->isVisible());
    EXPECT_EQ(shows, 1);
    ASSERT_FALSE(splash.isNull()) << "the click only hides the splash screen";

    // The 3000 ms reveal step, run at once here.
    window.RevealLauncher();
    EXPECT_EQ(shows, 1) << "an already visible window is not shown again";
    EXPECT_EQ(window.m_pSplashScreen, nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(splash.isNull()) << "deleted through the event loop";
    window.removeEventFilter(&counter);
}

TEST(SplashScreen, WithoutAClickTheRevealShowsTheWindow)
{
    TestApplication();
    Patcher window(false);
    window.m_pUI->setupUi(&window);
    QPixmap image(200, 100);
    image.fill(Qt::darkGreen);
    window.m_pSplashScreen = new CorvaneSplashScreen(&window, image);
    QPointer<CorvaneSplashScreen> splash = window.m_pSplashScreen;
    splash->show();
    window.RevealLauncher();
    EXPECT_TRUE(window.isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(splash.isNull());
}

TEST(Skinner, AppliesTheStyleSheetAndMakesTheWindowFrameless)
{
    QApplication& app = TestApplication();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray sheet("MainPageButton { color: #ffaa00; font-family: \"caf\xe9\" } /* a comment */");
    const QString path = dir.filePath(QStringLiteral("NIMRA.qss"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(sheet);
    file.close();
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.qss")));
    ASSERT_TRUE(QFile::link(path, dir.filePath(QStringLiteral("link.qss"))));
    ASSERT_EQ(mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo.qss"))).constData(), 0600), 0);

    struct Case {
        const char* name;
        QString path;
        bool applies;
    };
    const Case cases[] = {
        {"readable", path, true},
        {"a link to it", dir.filePath(QStringLiteral("link.qss")), true},
        {"missing", dir.filePath(QStringLiteral("missing.qss")), false},
        {"a folder", dir.filePath(QStringLiteral("folder.qss")), false},
        // Opening a FIFO without a writer would wait for one for good.
        {"a FIFO", dir.filePath(QStringLiteral("fifo.qss")), false},
        {"a device", QStringLiteral("/dev/zero"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.setStyleSheet(QStringLiteral("QLabel { color: red; }"));
        QWidget window;
        window.setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
        MessageRecorder messages;

        Skinner skinner;
        QElapsedTimer clock;
        clock.start();
        skinner.ApplySkin(&app, &window, c.path);
        EXPECT_LT(clock.elapsed(), 1000);

        // Qt keeps a top-level widget's window type; every other flag is
        // replaced.
        EXPECT_EQ(window.windowFlags() & ~Qt::WindowType_Mask, Qt::WindowFlags(Qt::FramelessWindowHint));
        EXPECT_EQ(window.windowType(), Qt::Window);
        if (c.applies) {
            // Read as Latin-1 and written again by the skin's door (which
            // leaves comments out).
            EXPECT_EQ(app.styleSheet(),
                QStringLiteral(
                    "MainPageButton {\n    color: #ffaa00;\n    font-family: \"caf\u00e9\";\n}\n"));
            EXPECT_TRUE(
                messages.Texts(QtDebugMsg).filter(QStringLiteral("Failed to open qss file")).isEmpty());
        } else {
            EXPECT_EQ(app.styleSheet(), QStringLiteral("QLabel { color: red; }"));
            const QStringList failures =
                messages.Texts(QtDebugMsg).filter(QStringLiteral("Failed to open qss file{"));
            ASSERT_EQ(failures.size(), 1);
            EXPECT_TRUE(failures[0].startsWith(
                QStringLiteral("Failed to open qss file{ \"%1\" }, error: \"").arg(c.path)))
                << failures[0].toStdString();
        }
    }
    app.setStyleSheet(QString());
    EXPECT_STREQ(Skinner().metaObject()->className(), "Skinner");
}

// --- Texts from peers are never read as markup -------------------------------

// A text a server can put in front of the player, as markup that makes Qt
// load a picture: a GIF of 35 bytes whose screen is 16000 x 16000 (a
// gigabyte once decoded), in a data: address.
const QString kHostileText = QStringLiteral(
    "<img src=\"data:image/gif;base64,R0lGODlhgD6APgAAACwAAAAAAQABAAACAkQBADs=\"> server replied");

// Every window's labels: none is left for Qt to guess the format of (where a
// peer's text would be read as markup), and the rich ones are exactly those
// that show the launcher's own markup, with what comes from outside escaped
// (a new one is added here on purpose, after a look at its texts).
TEST(WidgetText, EveryWindowsLabelsArePlainUnlessDeliberatelyRich)
{
    TestApplication();
    QMainWindow patcher;
    Ui_Patcher patcherUi;
    patcherUi.setupUi(&patcher);
    QDialog transfer;
    Ui_ShardTransfer transferUi;
    transferUi.setupUi(&transfer);
    QDialog agreement;
    Ui_EULADialog agreementUi;
    agreementUi.setupUi(&agreement);
    QDialog alert;
    Ui_NewsFeedAlertDialog alertUi;
    alertUi.setupUi(&alert);
    QDialog options;
    Ui_UserSettingsDialog optionsUi;
    optionsUi.setupUi(&options);
    const struct {
        const char* name;
        QWidget* window;
        QStringList rich;
    } windows[] = {
        {"the main window", &patcher,
            {"lblCreateAccount", "lblForgotPassword", "lblRefresh", "worldStatus", "lblServerInfo"}},
        {"the transfer wizard", &transfer,
            {"lblCharacterTransferWizard", "lblThankYou", "lblOrderWaiting", "lblTransferGuide"}},
        {"the agreement", &agreement, {}},
        {"the news alert", &alert, {}},
        {"the options", &options, {}},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        const QList<QLabel*> labels = w.window->findChildren<QLabel*>();
        QStringList rich;
        for (const QLabel* label : labels) {
            EXPECT_NE(label->textFormat(), Qt::AutoText) << label->objectName().toStdString();
            if (label->textFormat() == Qt::RichText)
                rich << label->objectName();
        }
        rich.sort();
        QStringList expected = w.rich;
        expected.sort();
        EXPECT_EQ(rich, expected);
    }
    // A plain label given the hostile text shows it, markup and all, and
    // loads nothing.
    const testsupport::PeakMemory peak;
    patcherUi.lblPreReqs->setText(kHostileText);
    patcher.resize(800, 600);
    EXPECT_FALSE(patcher.grab().isNull());
    if (peak.Valid()) {
        EXPECT_LT(peak.GrowthKiB(), 96 * 1024);
    }
}

// The splash screen, a message box and a tooltip given the hostile text: each
// shows it as it is and loads nothing.
TEST(WidgetText, TheSplashBoxesAndTooltipsTakeTextAsItIs)
{
    TestApplication();
    const testsupport::PeakMemory peak;
    QElapsedTimer clock;
    clock.start();
    QPixmap background(400, 300);
    background.fill(Qt::black);
    CorvaneSplashScreen splash(nullptr, background);
    splash.showMessage(kHostileText, Qt::AlignLeft, Qt::yellow);
    const QImage shown = splash.grab().toImage();
    EXPECT_EQ(splash.message(), kHostileText);
    // The text was drawn (in yellow), not laid out as a picture.
    bool yellow = false;
    for (int y = 0; y < shown.height() && !yellow; ++y)
        for (int x = 0; x < shown.width() && !yellow; ++x)
            yellow = shown.pixelColor(x, y) == QColor(Qt::yellow);
    EXPECT_TRUE(yellow);

    EXPECT_EQ(Prompter::Box().textFormat, Qt::PlainText) << "a box takes its text as it is";

    const QString tip = widget_text::PlainToolTip(kHostileText);
    EXPECT_TRUE(Qt::mightBeRichText(tip));
    QTextDocument document;
    document.setHtml(tip);
    EXPECT_EQ(document.toPlainText(), kHostileText);
    EXPECT_EQ(widget_text::PlainToolTip(QString()), QString()) << "no tooltip stays none";
    EXPECT_LT(clock.elapsed(), 3000);
    if (peak.Valid()) {
        EXPECT_LT(peak.GrowthKiB(), 96 * 1024);
    }
}

// The launcher's own rich text (the transfer wizard's summary) in a text
// edit whose document loads nothing its markup names: a picture in a data:
// address (the GIF of a gigabyte), a local file, a style sheet. A text edit's
// own document reads and decodes each of those on the GUI thread.
TEST(WidgetText, RichTextLoadsNothingItsMarkupNames)
{
    TestApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QImage local(40, 30, QImage::Format_RGB32);
    local.fill(Qt::darkGreen);
    const QString path = folder.filePath(QStringLiteral("local.png"));
    ASSERT_TRUE(local.save(path, "PNG"));
    const QString html = QStringLiteral("<p>summary</p><img id='d' src=\"data:image/gif;base64,"
                                        "R0lGODlhgD6APgAAACwAAAAAAQABAAACAkQBADs=\"><img src=\"%1\">"
                                        "<img src=\"file://%1\"><link rel=stylesheet href=\"%1.css\">")
                             .arg(path);
    const testsupport::PeakMemory peak;
    QTextEdit edit;
    edit.resize(400, 300);
    edit.show();
    widget_text::RichText(&edit, html);
    EXPECT_FALSE(edit.grab().isNull());
    EXPECT_TRUE(edit.toPlainText().contains(QStringLiteral("summary")));
    for (const QString& name : {path, QStringLiteral("file://") + path}) {
        EXPECT_FALSE(edit.document()->resource(QTextDocument::ImageResource, QUrl(name)).isValid())
            << name.toStdString();
    }
    widget_text::RichText(&edit, QStringLiteral("<p>again</p>"));
    EXPECT_EQ(edit.toPlainText(), QStringLiteral("again")) << "the same document again";
    if (peak.Valid()) {
        EXPECT_LT(peak.GrowthKiB(), 96 * 1024);
    }
}

// --- Translated texts and texts from outside in rich contexts -------------------

// The labels that take the launcher's own markup (the window test above
// checks that these are the rich ones).
const char* const kRichLabels[] = {"lblCreateAccount", "lblForgotPassword", "lblRefresh", "worldStatus",
    "lblServerInfo", "lblCharacterTransferWizard", "lblThankYou", "lblOrderWaiting", "lblTransferGuide"};

// The end of the parenthesised text whose '(' is at `open` in `code` (the
// code with its strings): the offset of its ')', or -1. Strings and
// characters are passed over.
int CloseOf(const QString& code, int open)
{
    int depth = 0;
    for (int at = open; at < code.size(); ++at) {
        const QChar c = code[at];
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            for (++at; at < code.size() && code[at] != c; ++at)
                if (code[at] == QLatin1Char('\\'))
                    ++at;
        } else if (c == QLatin1Char('(')) {
            ++depth;
        } else if (c == QLatin1Char(')') && --depth == 0) {
            return at;
        }
    }
    return -1;
}

// The arguments of the call whose '(' is at `open`, split at its own commas.
QStringList ArgumentsAt(const QString& code, int open)
{
    const int close = CloseOf(code, open);
    if (close < 0)
        return {};
    QStringList arguments;
    int from = open + 1;
    for (int at = open + 1; at <= close; ++at) {
        const QChar c = code[at];
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            for (++at; at < close && code[at] != c; ++at)
                if (code[at] == QLatin1Char('\\'))
                    ++at;
        } else if (c == QLatin1Char('(')) {
            at = CloseOf(code, at);
        } else if (c == QLatin1Char(',') || at == close) {
            arguments << code.mid(from, at - from).trimmed();
            from = at + 1;
        }
    }
    return arguments;
}

// What a piece of a rich text may be, unescaped: the launcher's own values
// that are escaped where they are made (a link's target, LinkTarget; one of
// the launcher's colours; a text escaped above).
const QStringList kEscapedWhereMade = {
    QStringLiteral("url"), QStringLiteral("colour"), QStringLiteral("text")};
// Calls that escape what they are given (LoginLinkHtml: the caption and the
// style) or make a plain tooltip.
const QStringList kEscapingCalls = {
    QStringLiteral("LoginLinkHtml"), QStringLiteral("widget_text::PlainToolTip")};

// Where, in the argument `argument` of a rich context, a translated text
// is neither the launcher's own markup nor escaped, or a text put into it
// with arg() is not escaped; `tooltip` when the context is a tooltip (a
// translated text alone is plain there: no translation holds a tag its
// source does not, see ScreenedTranslator).
QStringList UnescapedIn(const QString& argument, bool tooltip)
{
    QStringList found;
    const QString trimmed = argument.trimmed();
    for (const QString& call : kEscapingCalls)
        if (trimmed.startsWith(call + QLatin1Char('(')) &&
            CloseOf(trimmed, call.size()) == trimmed.size() - 1)
            return {};
    // Each translated text: its source, and what follows the call.
    static const QRegularExpression translated(QStringLiteral(R"(\b(tr|translate)\s*\()"));
    for (auto match = translated.globalMatch(trimmed); match.hasNext();) {
        const QRegularExpressionMatch one = match.next();
        const int open = one.capturedEnd() - 1;
        const QStringList arguments = ArgumentsAt(trimmed, open);
        const int sourceAt = one.captured(1) == QLatin1String("translate") ? 1 : 0;
        const QString source = arguments.size() > sourceAt ? arguments[sourceAt] : QString();
        if (source.contains(QLatin1Char('<')))
            continue; // the launcher's own markup
        const QString after = trimmed.mid(CloseOf(trimmed, open) + 1);
        static const QRegularExpression escaped(
            QStringLiteral(R"(^(\s*\.\s*\w+\s*\(\s*\))*?\s*\.\s*toHtmlEscaped\s*\(\s*\))"));
        if (escaped.match(after).hasMatch())
            continue;
        static const QRegularExpression qualifier(QStringLiteral(R"(^(\w+\s*::\s*)*$)"));
        if (tooltip && qualifier.match(trimmed.left(one.capturedStart())).hasMatch() &&
            CloseOf(trimmed, open) == trimmed.size() - 1)
            continue; // a tooltip that is a translated text alone
        found << QStringLiteral("a translated text not escaped: ") + one.captured(0) + source;
    }
    // Each text put in with arg(): escaped, or a value escaped where it is made.
    static const QRegularExpression arg(QStringLiteral(R"(\.\s*arg\s*\()"));
    for (auto match = arg.globalMatch(trimmed); match.hasNext();) {
        const QRegularExpressionMatch one = match.next();
        for (const QString& piece : ArgumentsAt(trimmed, one.capturedEnd() - 1)) {
            static const QRegularExpression escapedEnd(QStringLiteral(R"(\.\s*toHtmlEscaped\s*\(\s*\)$)"));
            if (!escapedEnd.match(piece).hasMatch() && !kEscapedWhereMade.contains(piece))
                found << QStringLiteral("a text put in unescaped: ") + piece;
        }
    }
    return found;
}

// Every rich context a launcher source gives a text (a rich label, a
// tooltip) and what is wrong with each.
std::vector<std::string> RichContextsOf(const QString& file, const QString& text)
{
    const QString code = CodeOf(text, true);
    std::vector<std::string> found;
    QStringList labels;
    for (const char* label : kRichLabels)
        labels << QString::fromLatin1(label);
    const QRegularExpression context(
        QStringLiteral(R"(\b(?:(%1)\s*->\s*setText|(setToolTip|setTabToolTip|setStatusTip))\s*\()")
            .arg(labels.join(QLatin1Char('|'))));
    for (auto match = context.globalMatch(code); match.hasNext();) {
        const QRegularExpressionMatch one = match.next();
        const bool tooltip = !one.captured(2).isEmpty();
        QStringList arguments = ArgumentsAt(code, one.capturedEnd() - 1);
        // A tree item's tooltip names its column first.
        if (tooltip && arguments.size() == 2)
            arguments.removeFirst();
        const int line = code.left(one.capturedStart()).count(QLatin1Char('\n')) + 1;
        for (const QString& argument : arguments) {
            QStringList problems = UnescapedIn(argument, tooltip);
            // A tooltip is the launcher's translated text, a plain tooltip,
            // or (the agreement's) one such text held in a variable.
            if (tooltip && problems.isEmpty() &&
                !argument.contains(
                    QRegularExpression(QStringLiteral(R"(\b(tr|translate|PlainToolTip)\s*\()"))) &&
                argument != QLatin1String("scroll"))
                problems << QStringLiteral("a tooltip of a text from elsewhere: ") + argument;
            for (const QString& problem : problems)
                found.push_back(QStringLiteral("%1:%2: %3").arg(file).arg(line).arg(problem).toStdString());
        }
    }
    return found;
}

// Rich contexts: a label the window test lists as rich, a tooltip (rich when
// its first line looks like markup). What each is given is the launcher's
// own markup (a translated text whose source holds it: no translation holds
// a tag its source does not), a translated text escaped (in a label) or
// alone (in a tooltip), a plain tooltip, or markup of the launcher's whose
// every piece put in with arg() is escaped. A table of planted sources shows
// what is flagged and what is not.
TEST(WidgetText, EveryRichContextHoldsTheLaunchersMarkupWithEverythingElseEscaped)
{
    const struct {
        const char* code;
        bool flagged;
    } planted[] = {
        {"m_pUI->worldStatus->setText(tr(\"UP\"));", true},
        {"m_pUI->worldStatus->setText(tr(\"UP\").toHtmlEscaped());", false},
        {"m_pUI->worldStatus->setText((up ? tr(\"CLOSED\") : tr(\"DOWN\")).toHtmlEscaped());", true},
        {"m_pUI->worldStatus->setText(up ? tr(\"CLOSED\").toHtmlEscaped() : tr(\"DOWN\").toHtmlEscaped());",
            false},
        {"worldStatus->setText(QCoreApplication::translate(\"Patcher\", \"<html><p>UP</p></html>\", "
         "nullptr));",
            false},
        {"lblRefresh->setText(QCoreApplication::translate(\"Patcher\", \"Refresh\", nullptr));", true},
        {"lblRefresh->setText(QCoreApplication::translate(\"Patcher\", \"Refresh\", "
         "nullptr).toHtmlEscaped());",
            false},
        {"m_pUI->lblTransferGuide->setText(tr(\"<a href=\\\"%1\\\">guide</a>\").arg(guide));", true},
        {"m_pUI->lblTransferGuide->setText(tr(\"<a href=\\\"%1\\\">guide</a>\").arg(guide.toHtmlEscaped()));",
            false},
        {"m_pUI->lblServerInfo->setText(QStringLiteral(\"<b>%1</b>\").arg(colour, name));", true},
        {"m_pUI->lblCreateAccount->setText(LoginLinkHtml(style, target, tr(\"Create\")));", false},
        {"button->setToolTip(tr(\"Exit the Launcher\"));", false},
        {"button->setToolTip(tr(\"The %1 key\").arg(key));", true},
        {"button->setToolTip(widget_text::PlainToolTip(tr(\"The %1 key\").arg(key)));", false},
        {"row->setToolTip(1, widget_text::PlainToolTip(record->GetStatusText()));", false},
        {"row->setToolTip(1, record->GetStatusText());", true},
        {"label->setToolTip(text);", true},
        {"lblTitle->setToolTip(scroll);", false},
    };
    for (const auto& p : planted) {
        SCOPED_TRACE(p.code);
        EXPECT_EQ(
            !RichContextsOf(QStringLiteral("planted.cpp"), QString::fromUtf8(p.code)).empty(), p.flagged);
    }
    const int read = ForEachLauncherSource(
        QStringLiteral(ELD_LAUNCHER_SOURCE_DIR), [&](const QString& file, const QString& text) {
            for (const std::string& where : RichContextsOf(file, text))
                ADD_FAILURE() << where;
        });
    EXPECT_GT(read, 100);
}

} // namespace
