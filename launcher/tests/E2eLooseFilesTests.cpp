// The loose files a raw-file list may write into the installation, holding
// the worst bytes each kind allows, written by a list fetched over plain HTTP
// and then read by a real start of the launcher (LauncherMain, offscreen,
// with its splash screen) and the views that show them: the splash screen,
// the skin and its pictures, the forms' pictures (the options dialog, the
// transfer wizard), the buttons' font, the translation (the world page's
// status, every tooltip of the main window and the options dialog). Two
// tables: what each door refuses, and what it takes at its bounds. A start
// on the installation's ordinary files, which also fetches the first table,
// is the measure: each start reaches the world page with a peak memory
// growth under 300 MB, no stall of its event loop over a second, and a
// start no more than a second longer.

#include "LauncherE2e.h"
#include "LooseFileBytes.h"
#include "ScopedEnv.h"
#include "SourceScan.h"
#include "StallMeter.h"
#include "app/Patcher.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/InstalledFont.h"
#include "core/InstalledPicture.h"
#include "core/Translation.h"
#include "dialogs/UserSettingsDialog.h"
#include "forms/SkinSheet.h"
#include "forms/Skinner.h"
#include "forms/Ui_ShardTransfer.h"
#include "testsupport/JsonValue.h"
#include "testsupport/PeakMemory.h"
#include "testsupport/Sanitized.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QSet>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using platform_test::ScopedEnv;

const QString kPassword = QStringLiteral("pa&ss<w0rd x");
// What a start may add to the peak memory, and the longest its event loop
// may stand still, on a busy machine (the oracle of the loose files).
constexpr long kGrowthKiB = 300 * 1024;
constexpr qint64 kLongestStallMs = 1000;
// A picture in a data: address: a GIF of 35 bytes whose screen is
// 16000 x 16000, a gigabyte once decoded.
const QString kHostileMarkup =
    QStringLiteral("<img src=\"data:image/gif;base64,R0lGODlhgD6APgAAACwAAAAAAQABAAACAkQBADs=\">");

using loose_bytes::Encoded;
using loose_bytes::Noise;

QImage Gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgba(x % 256, y % 256, (x + y) % 256, 200);
    }
    return image;
}

// Every text the launcher's sources translate (tr and translate, with a
// disambiguation), as a compiled translation keys them: the message of each
// holds no context, so it stands in every one.
QList<QPair<QByteArray, QByteArray>> TranslatedSources()
{
    QList<QPair<QByteArray, QByteArray>> found;
    QSet<QByteArray> seen;
    static const QRegularExpression call(QStringLiteral(R"(\b(tr|translate)\s*\(\s*)"));
    static const QRegularExpression literal(QStringLiteral(R"re(^\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re"));
    static const QRegularExpression piece(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    const auto unquote = [&](const QString& literals) {
        QByteArray text;
        for (auto match = piece.globalMatch(literals); match.hasNext();) {
            QString part = match.next().captured(1);
            part.replace(QStringLiteral("\\\""), QStringLiteral("\""));
            part.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            part.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
            text += part.toUtf8();
        }
        return text;
    };
    (void)ForEachLauncherSource(
        QStringLiteral(ELD_LAUNCHER_SOURCE_DIR), [&](const QString&, const QString& text) {
            const QString code = CodeOf(text, true);
            for (auto match = call.globalMatch(code); match.hasNext();) {
                const QRegularExpressionMatch one = match.next();
                QString rest = code.mid(one.capturedEnd());
                if (one.captured(1) == QLatin1String("translate")) {
                    // The context first.
                    const QRegularExpressionMatch context = literal.match(rest);
                    if (!context.hasMatch())
                        continue;
                    rest = rest.mid(context.capturedEnd());
                    if (!rest.startsWith(QLatin1Char(',')))
                        continue;
                    rest = rest.mid(1);
                }
                const QRegularExpressionMatch source = literal.match(rest);
                if (!source.hasMatch())
                    continue;
                QByteArray comment;
                QString after = rest.mid(source.capturedEnd()).trimmed();
                if (after.startsWith(QLatin1Char(','))) {
                    const QRegularExpressionMatch disambiguation = literal.match(after.mid(1));
                    if (disambiguation.hasMatch())
                        comment = unquote(disambiguation.captured(1));
                }
                const QByteArray key = unquote(source.captured(1)) + '\0' + comment;
                if (!seen.contains(key)) {
                    seen.insert(key);
                    found.append({unquote(source.captured(1)), comment});
                }
            }
        });
    return found;
}

QByteArray Big32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

// Qt's hash of a text a translation is looked up by (its source, then its
// disambiguation).
quint32 ElfHash(const QByteArray& text, quint32 hash = 0)
{
    for (const char c : text) {
        hash = (hash << 4) + static_cast<uchar>(c);
        if (const quint32 high = hash & 0xF0000000; high != 0)
            hash ^= high >> 24;
        hash &= ~0xF0000000u;
    }
    return hash;
}

// A compiled translation of one message, `record`, that every text of
// `sources` (with and without its disambiguation) is hashed to `times`
// times over: each look-up of any text reads it that many times.
QByteArray EveryTextTo(
    const QList<QPair<QByteArray, QByteArray>>& sources, const QByteArray& record, int times)
{
    QSet<quint32> hashes;
    for (const auto& [source, comment] : sources) {
        hashes.insert(qMax(1u, ElfHash(source)));
        hashes.insert(qMax(1u, ElfHash(comment, ElfHash(source))));
    }
    QList<quint32> sorted = hashes.values();
    std::sort(sorted.begin(), sorted.end());
    QByteArray table;
    for (const quint32 hash : sorted)
        for (int i = 0; i < times; ++i) {
            table += Big32(hash);
            table += Big32(0);
        }
    return QByteArray("\x3C\xB8\x64\x18\xCA\xEF\x9C\x95\xCD\x21\x1C\xBF\x60\xA1\xBD\xDD", 16) + '\x42' +
        Big32(static_cast<quint32>(table.size())) + table + '\x69' +
        Big32(static_cast<quint32>(record.size())) + record;
}

// The room left in a translation of at most its door's bytes for a message
// that every text of `sources` is hashed to `times` times.
int RoomFor(const QList<QPair<QByteArray, QByteArray>>& sources, int times)
{
    return static_cast<int>(TranslationFile::kMaxBytes) - EveryTextTo(sources, QByteArray(), times).size();
}

// `font` with `units` to its em, every glyph `advance` units wide and its
// lines `line` units above and below (and apart), as head, hhea, hmtx and
// OS/2 say.
QByteArray WithMetrics(QByteArray font, int units, quint16 advance, quint16 line)
{
    const auto put = [](int value, char* at) { qToBigEndian<quint16>(static_cast<quint16>(value), at); };
    const int tables = qFromBigEndian<quint16>(font.constData() + 4);
    for (int i = 0; i < tables; ++i) {
        const int entry = 12 + 16 * i;
        const QByteArray tag = font.mid(entry, 4);
        char* at = font.data() + qFromBigEndian<quint32>(font.constData() + entry + 8);
        const int length = static_cast<int>(qFromBigEndian<quint32>(font.constData() + entry + 12));
        if (tag == "head") {
            put(units, at + 18);
            for (const auto& [field, value] :
                {std::pair{36, 0}, {38, -line}, {40, int{advance}}, {42, int{line}}})
                put(value, at + field);
        }
        if (tag == "hhea")
            for (const auto& [field, value] :
                {std::pair{4, int{line}}, {6, -line}, {8, int{line}}, {10, int{advance}}})
                put(value, at + field);
        if (tag == "OS/2")
            for (const auto& [field, value] :
                {std::pair{68, int{line}}, {70, -line}, {72, int{line}}, {74, int{line}}, {76, int{line}}})
                put(value, at + field);
        if (tag == "hmtx")
            for (int metric = 0; metric + 4 <= length; metric += 4)
                put(advance, at + metric);
    }
    return font;
}

// A font of the system made a font of huge glyphs its metrics do not tell:
// 16 units to its em, every advance and line an em, its outlines as drawn
// for 2,048 (each glyph 128 ems), its family renamed "DejaVu Huge" (the
// system's own would be used instead).
QByteArray FontOfHugeGlyphs()
{
    QFile file(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray font = WithMetrics(file.readAll(), 16, 16, 16);
    const QString name = QStringLiteral("DejaVu Sans");
    const QString huge = QStringLiteral("DejaVu Huge");
    font.replace(name.toLatin1(), huge.toLatin1());
    QByteArray wide;
    QByteArray hugeWide;
    for (int i = 0; i < name.size(); ++i) {
        wide += '\0';
        wide += name.at(i).toLatin1();
        hugeWide += '\0';
        hugeWide += huge.at(i).toLatin1();
    }
    return font.replace(wide, hugeWide);
}

// One loose file: its name in the installation, and its bytes or the test
// operator's hostile body (tests/operator/opcore/hostile.py) that the list
// names.
struct LooseFile {
    const char* what;
    QString name;
    QByteArray bytes;
    std::string hostile;
    // A warning the door logs when it refuses the file (empty: it is taken).
    QString refusal;
};

// The hostile bodies the operator serves at "/hostile/<name>".
const char* const kHostileBodies[] = {"png_pixels", "gif_screen", "bmp_pixels", "woff_tables", "jpeg_scans"};

class LooseFilesE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        GameServicesScenario scenario;
        scenario.accounts = R"([{"user": "bob", "password": "pa&ss<w0rd x",
            "subscriptions": [{"name": "Gold Plan", "description": "Gold"}]}])";
        scenario.worlds = R"([{"name": "W1", "order": 1}, {"name": "W2", "order": 2}])";
        std::string faults;
        for (const char* body : kHostileBodies)
            faults += std::string(faults.empty() ? "" : ", ") + R"({"path": "/hostile/)" + body +
                R"(", "hostile": ")" + body + R"("})";
        scenario.extraRoutes = R"(, {"prefix": "/hostile/", "service": "static", "root": ")" ELD_PICTURES_DIR
                               R"(", "faults": [)" +
            faults + "]}";
        m_e2e = std::make_unique<LauncherE2e>(scenario);
        ASSERT_TRUE(m_e2e->Ready()) << m_e2e->Error().toStdString();
        m_e2e->ShowSplash(true);
        // The installation's ordinary loose files.
        QImage picture(120, 60, QImage::Format_RGB32);
        picture.fill(QColor(20, 40, 80));
        for (const LooseFile& file :
            {LooseFile{"", QStringLiteral("en/NIMRA.qss"), ReadAll(ELD_DEMO_SKIN), {}, {}},
                LooseFile{"", QStringLiteral("en/ButtonFont.en.ttf"),
                    ReadAll("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"), {}, {}},
                LooseFile{"", QStringLiteral("en/Launcher_en.qm"), ReadAll(ELD_ENGLISH_QM), {}, {}},
                LooseFile{"", QStringLiteral("en/splash_screen_en.bmp"), Encoded(picture, "bmp"), {}, {}},
                LooseFile{"", QStringLiteral("themes/nimra.png"), Encoded(picture, "png"), {}, {}},
                LooseFile{"", QStringLiteral("themes/NIMRA/hourglass.png"), Encoded(picture, "png"), {}, {}}})
            ASSERT_TRUE(Put(m_e2e->ProgramDir() + QLatin1Char('/') + file.name, file.bytes));
        // The launcher's own configuration names the skin; the server's copy
        // the rest.
        ASSERT_TRUE(m_e2e->WriteLocalConfig("    <add key=\"Launcher.ThemeFile\" value=\"NIMRA.qss\" />\n"));
    }

    static QByteArray ReadAll(const char* path)
    {
        QFile file(QString::fromLocal8Bit(path));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
        return file.readAll();
    }

    bool Put(const QString& path, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        return m_e2e->Install().WriteFile(path, bytes);
    }

    // The raw-file list the next start fetches: each file's bytes from
    // "/cdn/loose/<n>", or its hostile body.
    void List(const QList<LooseFile>& files)
    {
        // Each list's files at addresses of their own: a file of an earlier
        // list is never asked for again.
        QByteArray list = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Files>\n";
        for (const LooseFile& file : files) {
            const int index = m_served++;
            const std::string path =
                file.hostile.empty() ? "/cdn/loose/" + std::to_string(index) : "/hostile/" + file.hostile;
            if (file.hostile.empty()) {
                // Each file later than every one before it (a list fetched
                // again asks whether its name changed since).
                const QString served = m_e2e->FilesDir() + QStringLiteral("/loose/%1").arg(index);
                ASSERT_TRUE(Put(served, file.bytes));
                QFile stamped(served);
                ASSERT_TRUE(stamped.open(QIODevice::ReadWrite) &&
                    stamped.setFileTime(QDateTime::currentDateTimeUtc().addSecs(index - 1000),
                        QFileDevice::FileModificationTime));
            }
            list += "  <File>\n    <FileName>" + file.name.toUtf8() + "</FileName>\n    <DownloadUrl>" +
                QByteArray::fromStdString(m_e2e->Operator().Url(path)) + "</DownloadUrl>\n  </File>\n";
        }
        list += "</Files>\n";
        ASSERT_TRUE(Put(m_e2e->FilesDir() + QStringLiteral("/raw_files.xml"), list));
    }

    // What one start measured.
    struct Measured {
        bool worldPage = false; // the world page came, a world chosen on it
        qint64 startMs = -1; // from the start to the window's set-up
        qint64 longestStallMs = -1; // of the event loop
        long growthKiB = -1;
        QString worldStatus;
        QStringList warnings;
        QString stderrText;
    };

    // A start that fetches the list (run to the login, which follows the raw
    // files).
    Measured Fetch()
    {
        Measured measured;
        QElapsedTimer clock;
        clock.start();
        const LauncherE2e::Run run = m_e2e->RunUntil(
            PhaseType_Authentication, {}, [&](Patcher&) { measured.startMs = clock.elapsed(); });
        QStringList steps;
        for (const LauncherE2e::Step& step : run.steps)
            steps << PhaseTypeToString(step.phase) + QLatin1Char('@') + QString::number(step.page);
        EXPECT_TRUE(run.reached) << steps.join(QLatin1Char(' ')).toStdString();
        measured.stderrText = run.stderrText;
        return measured;
    }

    // A start that reads the loose files, logs in, chooses a world and shows
    // every view that reads one: each tooltip of the main window and of the
    // options dialog, the options dialog, the transfer wizard's form.
    Measured Read()
    {
        Measured measured;
        ScopedEnv password("CORVANE_PASSWORD", kPassword.toStdString());
        const testsupport::PeakMemory peak;
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<StallMeter> stalls;
        const LauncherE2e::Run run = m_e2e->RunUntil(
            PhaseType_Count, {QStringLiteral("-username"), QStringLiteral("bob")}, [&](Patcher& patcher) {
                measured.startMs = clock.elapsed();
                // The event loop's stalls, from its first turn on.
                QTimer::singleShot(0, &patcher, [&stalls] { stalls = std::make_unique<StallMeter>(); });
                Ui_Patcher* ui = patcher.m_pUI;
                // Each view in a turn of the event loop of its own, as the
                // player opens one after the other.
                const auto views = [&measured, &stalls, ui, &patcher] {
                    if (measured.worldPage || ui->swFlow->currentWidget() != ui->pageWorldSelect)
                        return;
                    QTreeWidget* tree = ui->treWorldSelection;
                    if (tree->topLevelItemCount() == 0)
                        return;
                    measured.worldPage = true;
                    const QList<std::function<void()>> steps = {
                        [ui, tree, &measured] {
                            tree->setCurrentItem(tree->topLevelItem(0));
                            measured.worldStatus = ui->worldStatus->text();
                        },
                        [&patcher] { ShowTooltips(&patcher); },
                        [&patcher] {
                            UserSettingsDialog options(&patcher);
                            options.show();
                            EXPECT_FALSE(options.grab().isNull());
                            ShowTooltips(&options);
                        },
                        [] {
                            QDialog transfer;
                            Ui_ShardTransfer form;
                            form.setupUi(&transfer);
                            transfer.show();
                            EXPECT_FALSE(transfer.grab().isNull());
                        },
                        [&patcher] { EXPECT_FALSE(patcher.grab().isNull()); },
                        [&measured, &stalls] {
                            measured.longestStallMs = stalls->LongestMs();
                            stalls.reset();
                            QCoreApplication::exit(0);
                        },
                    };
                    int delay = 0;
                    int index = 0;
                    for (const std::function<void()>& step : steps)
                        QTimer::singleShot(delay += 20, &patcher, [step, index = index++] {
                            QElapsedTimer clock;
                            clock.start();
                            step();
                            std::printf(
                                "  view %d: %lld ms\n", index, static_cast<long long>(clock.elapsed()));
                        });
                };
                QObject::connect(
                    ui->swFlow, &QStackedWidget::currentChanged, &patcher, views, Qt::QueuedConnection);
                QObject::connect(ui->treWorldSelection->model(), &QAbstractItemModel::rowsInserted, &patcher,
                    views, Qt::QueuedConnection);
                QObject::connect(Config::GetInstance(), &Config::onWorldStatusIsUpToDate, &patcher, views,
                    Qt::QueuedConnection);
            });
        stalls.reset();
        measured.growthKiB = peak.Valid() ? peak.GrowthKiB() : -1;
        measured.stderrText = run.stderrText;
        EXPECT_FALSE(run.timedOut) << run.stderrText.toStdString();
        const QString log = QString::fromUtf8(
            m_e2e->Install().ReadFile(m_e2e->Install().LogDir() + QStringLiteral("/NimraLauncher.log")));
        measured.warnings = (log + run.stderrText).split(QLatin1Char('\n'));
        return measured;
    }

    // Shows the tooltip of every widget under `root` as hovering it does,
    // and hides it again.
    static void ShowTooltips(QWidget* root)
    {
        for (QWidget* widget : root->findChildren<QWidget*>()) {
            if (widget->toolTip().isEmpty())
                continue;
            QToolTip::showText(widget->mapToGlobal(QPoint(1, 1)), widget->toolTip(), widget);
            QToolTip::hideText();
        }
    }

    // The tables' files are written where the list names them.
    void ExpectWritten(const QList<LooseFile>& files)
    {
        for (const LooseFile& file : files) {
            SCOPED_TRACE(file.what);
            const QByteArray written =
                m_e2e->Install().ReadFile(m_e2e->ProgramDir() + QLatin1Char('/') + file.name);
            if (file.hostile.empty()) {
                EXPECT_EQ(written.size(), file.bytes.size());
                EXPECT_TRUE(written == file.bytes) << file.name.toStdString();
            } else {
                EXPECT_FALSE(written.isEmpty()) << file.name.toStdString();
            }
        }
    }

    void ExpectWithinTheOracle(const Measured& measured, const Measured& ordinary, const char* table)
    {
        SCOPED_TRACE(table);
        std::printf("%s: start %lld ms (ordinary %lld ms), longest stall %lld ms, peak growth %ld KiB\n",
            table, static_cast<long long>(measured.startMs), static_cast<long long>(ordinary.startMs),
            static_cast<long long>(measured.longestStallMs), measured.growthKiB);
        EXPECT_TRUE(measured.worldPage) << measured.stderrText.right(4000).toStdString();
        EXPECT_GE(measured.longestStallMs, 0);
        // The sanitized build runs several times slower (a view of the
        // files at their bounds held its event loop 5.6 s there, 0.3-0.5 s
        // in the normal build); a start is given twice its second on a busy
        // machine.
        const int slower = testsupport::RoundsForBuild(1, 8);
        EXPECT_LT(measured.longestStallMs, kLongestStallMs * slower);
        EXPECT_LT(measured.startMs, ordinary.startMs + 2000 * slower);
        if (measured.growthKiB >= 0 && !testsupport::kAddressSanitized) {
            EXPECT_LT(measured.growthKiB, kGrowthKiB);
        }
    }

    std::unique_ptr<LauncherE2e> m_e2e;
    int m_served = 0;
};

// The worst bytes each door refuses, and the worst it takes at its bounds,
// each written by a plain-HTTP raw list and read by a real start.
TEST_F(LooseFilesE2e, EachLooseFileHoldingTheWorstBytesOfItsKindMeetsItsDoor)
{
    // The translations: every text the launcher translates, as markup that
    // loads a gigabyte, and as the longest a translation may be, of
    // clusters at their bound.
    const QList<QPair<QByteArray, QByteArray>> sources = TranslatedSources();
    ASSERT_GT(sources.size(), 200);
    QList<loose_bytes::QmMessage> hostileTexts;
    QList<loose_bytes::QmMessage> longestTexts;
    const QString cluster =
        QStringLiteral("a") + QStringLiteral("\u0301").repeated(ScreenedTranslator::kMaxCluster - 1);
    for (const auto& [source, comment] : sources) {
        const int length = ScreenedTranslator::kMaxGrowth * qMax(QString::fromUtf8(source).size(), 1) +
            ScreenedTranslator::kMaxExtra;
        hostileTexts.append({QByteArray(), source, kHostileMarkup + QString::fromUtf8(source), comment});
        longestTexts.append(
            {QByteArray(), source, cluster.repeated(length / cluster.size() + 1).left(length), comment});
    }
    // The skins: the first names a picture of a gigabyte in every rule, sets
    // the properties a skin may not and lengths past their bounds; the
    // second takes every bound (the largest pictures the skin's budget
    // holds behind every widget, the longest lengths in every dialog, the
    // most selectors, each of the most compound selectors, matching every
    // widget).
    const QString hostileSkin =
        QStringLiteral(
            "* { background-image: url(themes/huge.png); border-image: url(themes/huge.png); image: "
            "url(themes/huge.png); min-width: 100000px; padding: 5000px; font-size: 900pt; }\n"
            "QLabel { qproperty-textFormat: RichText; qproperty-toolTip: \"%1\"; qproperty-pixmap: "
            "url(themes/huge.png); }\n"
            "QWidget { qproperty-styleSheet: \"* { image: url(themes/huge.png) }\"; }\n"
            "@import url(themes/huge.png);\n")
            .arg(QString(kHostileMarkup).replace(QLatin1Char('"'), QLatin1Char('\'')));
    QString boundSkin = QStringLiteral("* { background-image: url(themes/bound.png); border-image: "
                                       "url(themes/bound.png) 8 8 8 8; font-size: "
                                       "64px; }\n"
                                       "QDialog * { min-width: 1024px; min-height: 1024px; padding: 64px; "
                                       "margin: 64px; border: 64px solid red; }\n"
                                       "QPushButton, QCheckBox { qproperty-text: \"%1\"; }\n")
                            .arg(cluster.repeated(SkinSheet::kMaxString / cluster.size()));
    const QString compound = QStringLiteral("QWidget ").repeated(SkinSheet::kMaxCompounds - 1);
    while (boundSkin.size() < SkinSheet::kMaxBytes - 200)
        boundSkin += compound + QStringLiteral("* { color: #123456; margin: 1px 2px 3px 4px; }\n");
    const QList<LooseFile> refused = {
        {"a PNG of 20000 x 20000 as the splash screen", QStringLiteral("en/splash_screen_en.bmp"), {},
            "png_pixels", QStringLiteral("splash_screen_en.bmp (The picture has too many pixels)")},
        {"a GIF whose screen is 16000 x 16000 as the options' picture", QStringLiteral("themes/nimra.png"),
            {}, "gif_screen", QStringLiteral("themes/nimra.png (The picture has too many pixels)")},
        {"a BMP of 20000 x 20000 as the transfer wizard's picture",
            QStringLiteral("themes/NIMRA/hourglass.png"), {}, "bmp_pixels",
            QStringLiteral("hourglass.png (The picture has too many pixels)")},
        {"a skin of pictures, properties and lengths the door refuses", QStringLiteral("en/NIMRA.qss"),
            hostileSkin.toLatin1(), {},
            QStringLiteral("The skin: left out line 2: a declaration that is not read")},
        {"the skin's picture: a PNG of 20000 x 20000", QStringLiteral("themes/huge.png"), {}, "png_pixels",
            QStringLiteral(
                "The skin's picture not shown: themes/huge.png (The picture has too many pixels)")},
        {"a WOFF inflating to a gibibyte as the buttons' font", QStringLiteral("en/ButtonFont.en.ttf"), {},
            "woff_tables", QStringLiteral("(the file is a web font, not a TrueType or OpenType font)")},
        {"every text translated as markup that loads a gigabyte", QStringLiteral("en/Launcher_en.qm"),
            loose_bytes::Qm(hostileTexts), {},
            QStringLiteral("]: it holds markup of its own, or is too long")},
    };
    const QList<LooseFile> taken = {
        {"a progressive JPEG at the pixel bound as the splash screen",
            QStringLiteral("en/splash_screen_en.bmp"), Encoded(Noise(2040, 2048), "jpeg", true, 100), {}, {}},
        {"a PNG of noise at the pixel bound as the options' picture", QStringLiteral("themes/nimra.png"),
            Encoded(Noise(2048, 2048), "png"), {}, {}},
        {"a BMP at the pixel bound as the transfer wizard's picture",
            QStringLiteral("themes/NIMRA/hourglass.png"), Encoded(Noise(2048, 2048), "bmp"), {}, {}},
        {"a skin at every bound", QStringLiteral("en/NIMRA.qss"), boundSkin.toLatin1(), {}, {}},
        {"the skin's picture at the pixel bound", QStringLiteral("themes/bound.png"),
            Encoded(Gradient(2048, 2048), "png"), {}, {}},
        {"a font at the byte bound", QStringLiteral("en/ButtonFont.en.ttf"),
            loose_bytes::Font(
                "zzzz", static_cast<int>(installed_font::kMaxBytes) - loose_bytes::Font().size() - 16),
            {}, {}},
        {"every text translated as long as it may be, of clusters at their bound",
            QStringLiteral("en/Launcher_en.qm"), loose_bytes::Qm(longestTexts), {}, {}},
    };

    // The ordinary installation's start fetches the first table.
    List(refused);
    const Measured ordinary = Fetch();
    ExpectWritten(refused);

    // The first table read: each door refuses its file, and says so.
    List({});
    const Measured refusing = Read();
    ExpectWithinTheOracle(refusing, ordinary, "what each door refuses");
    const QString said = refusing.warnings.join(QLatin1Char('\n'));
    for (const LooseFile& file : refused)
        EXPECT_TRUE(said.contains(file.refusal)) << file.what << ": " << file.refusal.toStdString();
    EXPECT_TRUE(QStringList({QStringLiteral("UP"), QStringLiteral("DOWN"), QStringLiteral("CLOSED")})
                    .contains(refusing.worldStatus))
        << "the translation of markup is not used: " << refusing.worldStatus.toStdString();

    // The second table, fetched and read: each taken.
    List(taken);
    (void)Fetch();
    ExpectWritten(taken);
    List({});
    const Measured taking = Read();
    ExpectWithinTheOracle(taking, ordinary, "what each door takes at its bounds");
    EXPECT_FALSE(taking.warnings.join(QLatin1Char('\n')).contains(QStringLiteral("Font not loaded")));
    EXPECT_FALSE(
        taking.warnings.join(QLatin1Char('\n')).contains(QStringLiteral("Translation not used for [")));
    EXPECT_TRUE(taking.worldStatus.startsWith(cluster)) << "the longest translation is shown";
}

// Files that pass a door by their form and cost in what they state: a font
// whose glyphs are thousands of ems wide, named by the skin for every
// widget (each window as wide as its widest text), and a translation whose
// every look-up reads the whole file over and over. Then what each door
// takes at those bounds: a font of the widest glyphs and tallest lines it
// takes in every widget at the skin's largest size; a translation of a
// message of the most parts and the longest translation, which every text's
// hash names eight times. And a font whose glyphs are far larger than its
// metrics say; a translation as long as the file that every look-up finds.
TEST_F(LooseFilesE2e, FilesThatCostInWhatTheyStateMeetTheirDoor)
{
    const QList<QPair<QByteArray, QByteArray>> sources = TranslatedSources();
    const QByteArray everyWidget("* { font-family: \"LooseTest\"; font-size: 32px; }\n");
    const QByteArray obsolete("\x05\0\0\0\0", 5);
    const QList<LooseFile> refused = {
        {"a font of glyphs 4,096 ems wide", QStringLiteral("en/ButtonFont.en.ttf"),
            WithMetrics(loose_bytes::Font(), 16, 0xFFFF, 800), {},
            QStringLiteral("(the font's glyphs are wider than 4 ems)")},
        {"a skin naming the buttons' font for every widget", QStringLiteral("en/NIMRA.qss"), everyWidget, {},
            {}},
        {"a translation whose every look-up reads the whole file eight times",
            QStringLiteral("en/Launcher_en.qm"),
            EveryTextTo(sources, obsolete.repeated(RoomFor(sources, 8) / 5 - 1) + '\x01', 8), {},
            QStringLiteral("a message holds more than 16 parts")},
    };
    const QList<LooseFile> hugeGlyphs = {
        {"a font whose glyphs are 128 ems, its metrics an em", QStringLiteral("en/ButtonFont.en.ttf"),
            FontOfHugeGlyphs(), {}, QStringLiteral("is larger than 4 ems)")},
        {"a skin naming it for every widget", QStringLiteral("en/NIMRA.qss"),
            QByteArray("* { font-family: \"DejaVu Huge\"; font-size: 32px; }\n"), {}, {}},
        {"a translation as long as the file that every look-up finds", QStringLiteral("en/Launcher_en.qm"),
            EveryTextTo(sources,
                '\x03' + Big32(static_cast<quint32>(RoomFor(sources, 1) - 6) / 2 * 2) +
                    QByteArray((RoomFor(sources, 1) - 6) / 2 * 2, 'a') + '\x01',
                1),
            {}, QStringLiteral("a translation is longer than 32768 bytes")},
    };
    const int forms = TranslationFile::kMaxParts;
    const int longest = TranslationFile::kMaxTranslationBytes;
    const QList<LooseFile> taken = {
        {"a font of glyphs 4 ems wide and lines 4 ems apart", QStringLiteral("en/ButtonFont.en.ttf"),
            WithMetrics(loose_bytes::Font(), 1000, 4000, 4000), {}, {}},
        {"a skin naming the buttons' font for every widget", QStringLiteral("en/NIMRA.qss"), everyWidget, {},
            {}},
        {"a translation of a message of the most parts and the longest translation, eight times every "
         "text's hash",
            QStringLiteral("en/Launcher_en.qm"),
            EveryTextTo(sources,
                obsolete.repeated(forms - 1) + '\x03' + Big32(static_cast<quint32>(longest)) +
                    QByteArray(longest, 'a') + '\x01',
                8),
            {}, QStringLiteral("it holds markup of its own, or is too long")},
    };
    for (const auto& [table, files] : {std::pair{"what costs in what it states", refused},
             std::pair{"glyphs larger than the font says", hugeGlyphs},
             std::pair{"what each door takes at those bounds", taken}}) {
        List(files);
        const Measured ordinary = Fetch();
        ExpectWritten(files);
        List({});
        const Measured measured = Read();
        ExpectWithinTheOracle(measured, ordinary, table);
        const QString said = measured.warnings.join(QLatin1Char('\n'));
        for (const LooseFile& file : files)
            EXPECT_TRUE(said.contains(file.refusal)) << file.what << ": " << file.refusal.toStdString();
    }
}

} // namespace
