// The doors of the loose files a raw-file list may write into the
// installation, each against a table of the bytes its kind allows: the
// skin's door (what the style engine is given of a skin, its bounds, its
// pictures through the picture door), the font check (what a font file must
// be before the font engine reads it), the translations' door (what Qt's
// reader is given of a compiled translation, and which translations are
// used), and the seed corpora of their fuzz targets (launcher/fuzz), replayed
// with every cut and seeded byte changes of each seed.

#include "LooseFileBytes.h"
#include "LooseFileChecks.h"
#include "MessageRecorder.h"
#include "SeedReplay.h"
#include "StallMeter.h"
#include "TestApplication.h"
#include "core/InstalledFont.h"
#include "core/InstalledPicture.h"
#include "core/Translation.h"
#include "forms/SkinSheet.h"
#include "forms/Skinner.h"
#include "testsupport/PeakMemory.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPixmapCache>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <sys/stat.h>

namespace {

// Reads a whole file for a test. A failed open is a non-fatal expectation that names the path, so
// the test goes on with whatever readAll returns from the unopened file, and later checks see
// that.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Makes the parent folders first, so callers can write "themes/x.png" into a fresh folder.
// Truncate makes a rewrite, such as the one of large.png after the skin is applied, replace the
// old bytes rather than overlay them. The result is true only if the open succeeded and every byte
// was written.
bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Every seed of `folder`, every cut of each and `mutations` seeded byte
// changes of each, through `check`: how many inputs were read.
int Replay(const QString& folder, int mutations, const std::function<std::string(const QByteArray&)>& check)
{
    // Only the mutation count is set; every other setting of SeedReplay keeps its default.
    SeedReplay how;
    how.mutations = mutations;
    // The seed's file name is dropped, so one check of bytes alone can serve the skin, font and
    // translation corpora.
    return ReplaySeeds(folder, how, [&](const QString&, const QByteArray& bytes) { return check(bytes); });
}

// --- The skin ------------------------------------------------------------------------

// A skin's pictures, each given back under its own name.
QString SameName(const QString& reference)
{
    // Passed to SkinSheet::Write as the picture resolver. Returning each reference unchanged keeps
    // every url the sheet accepts as written. The lambda near the end of the next test returns an
    // empty QString instead, and that refuses the picture.
    return reference;
}

// What the style engine is given of a skin: its rules written again from
// their parts, what the door does not take left out with a note.
TEST(SkinSheet, WhatTheStyleEngineIsGivenOfASkin)
{
    // Each case gives a skin, the exact text the engine is given (one declaration per line,
    // indented four spaces, each ended by a semicolon, each rule closed by "}" and a newline), and
    // how many pieces Write counts as left out.
    const struct {
        const char* name;
        const char* skin;
        const char* written; // what the engine is given
        int left; // pieces left out
    } cases[] = {
        {"a rule", "QLabel { color: red; }", "QLabel {\n    color: red;\n}\n", 0},
        {"selectors of every kind, written again",
            "QDialog QPushButton#btnClose:!hover, .MainPageButton > QLabel[text=\"a b\"] ~ QLabel::chunk { "
            "color: "
            "#fff }",
            "QDialog QPushButton#btnClose:!hover, .MainPageButton > QLabel[text=\"a b\"] ~ QLabel::chunk {\n "
            "   "
            "color: #fff;\n}\n",
            0},
        {"comments and blanks left out", "/* a */ QLabel /* b */ {\n\tcolor :red ; /* c */ }",
            "QLabel {\n    color: red;\n}\n", 0},
        {"colours, gradients, numbers with their units",
            "QLabel { background: qlineargradient(x1: 0, y1: 0, stop: 0.25 rgba(1, 2, 3, 50%)); padding: "
            "0.5em "
            "2pt -3px; font: bold 12pt \"DejaVu Sans\"; }",
            "QLabel {\n    background: qlineargradient(x1:0, y1:0, stop:0.25 rgba(1, 2, 3, 50%));\n    "
            "padding: "
            "0.5em 2pt -3px;\n    font: bold 12pt \"DejaVu Sans\";\n}\n",
            0},
        {"a picture inside the launcher's folder, and a resource",
            "QLabel { background-image: url(themes/a.png); image: url(\":/icons/x.png\") }",
            "QLabel {\n    background-image: url(\"themes/a.png\");\n    image: url(\":/icons/x.png\");\n}\n",
            0},
        {"pictures outside the launcher's folder or of another scheme",
            "QLabel { color: red; a: url(/etc/x.png); b: url(../x.png); c: url(file:///x.png); d: "
            "url(data:image/gif;base64,R0lG); e: url(qrc:/x.png); f: url(:/../x.png) }",
            "QLabel {\n    color: red;\n}\n", 6},
        {"a picture inside a function",
            "QLabel { color: red; background: qlineargradient(stop: 0 url(a.png)) }",
            "QLabel {\n    color: red;\n}\n", 1},
        {"the properties a skin may set, and the others",
            "QPushButton { qproperty-text: \"&Menu\"; qproperty-alignment: AlignCenter; qproperty-flat: "
            "true; "
            "qproperty-wordWrap: false; qproperty-textFormat: RichText; qproperty-toolTip: \"tip\"; "
            "qproperty-styleSheet: \"x\"; qproperty-pixmap: url(a.png); qproperty-icon: url(a.png); "
            "qproperty-minimumSize: 9px 9px; qproperty-text: \"<img src=x>\" }",
            "QPushButton {\n    qproperty-text: \"&Menu\";\n    qproperty-alignment: AlignCenter;\n    "
            "qproperty-flat: true;\n    qproperty-wordWrap: false;\n}\n",
            7},
        {"a text only for buttons and labels: a field's (the login's name or password) is the player's",
            "QPushButton#btnMenu, .QLabel:hover, QCheckBox { qproperty-text: \"Menu\" } "
            "QLineEdit#txtPassword { "
            "qproperty-text: \"x\"; color: red } * { qproperty-text: \"x\"; color: red } #btnMenu { "
            "qproperty-text: \"x\"; color: red } QPushButton, QComboBox { qproperty-text: \"x\"; color: red "
            "}",
            "QPushButton#btnMenu, .QLabel:hover, QCheckBox {\n    qproperty-text: "
            "\"Menu\";\n}\nQLineEdit#txtPassword "
            "{\n    color: red;\n}\n* {\n    color: red;\n}\n#btnMenu {\n    color: red;\n}\nQPushButton, "
            "QComboBox "
            "{\n    color: red;\n}\n",
            4},
        {"the password field's delay before it hides what is typed",
            "QLineEdit { lineedit-password-mask-delay: 10000; lineedit-password-character: 9679 }",
            "QLineEdit {\n    lineedit-password-character: 9679;\n}\n", 1},
        {"at-rules", "@import url(x.qss); @media screen { QLabel { color: red } } QLabel { color: blue }",
            "QLabel {\n    color: blue;\n}\n", 2},
        {"escapes, in names, selectors and strings",
            "QLabel { color: \\72 ed; } QLabel#a\\62 c { color: red } QLabel { font-family: \"a\\\"b\"; "
            "color: "
            "blue }",
            "QLabel {\n    color: blue;\n}\n", 3},
        {"functions the engine does not take, important, a value of no kind",
            "QLabel { a: expression(x); b: red !important; c: {}; d: ; color: red }",
            "QLabel {\n    color: red;\n}\n", 4},
        {"a string with markup", "QLabel { font-family: \"<b>\"; color: red }",
            "QLabel {\n    color: red;\n}\n", 1},
        // As a style engine reads it: the string ends at the line's end, and
        // the next quote opens another that runs to the end of the sheet.
        {"a string with a line break", "QLabel { color: red; font-family: \"a\nb\"; color: blue }",
            "QLabel {\n    color: red;\n}\n", 1},
        {"selectors that do not read: the rule whole",
            "QLabel[ { a: b } QLabel:: { a: b } QLabel > > X { a: b } , QLabel { a: b } QLabel color: red; } "
            "QLabel { color: red }",
            "QLabel {\n    color: red;\n}\n", 5},
        {"a rule of nothing the engine takes: left out whole", "QLabel { qproperty-toolTip: \"x\" }", "", 1},
        {"an unended comment ends the sheet", "QLabel { color: red } /* QLabel { color: blue }",
            "QLabel {\n    color: red;\n}\n", 0},
        {"an unended block ends with the sheet", "QLabel { color: red", "QLabel {\n    color: red;\n}\n", 0},
        {"non-ASCII names",
            "QLab\xc3\xa9l { color: red } QLabel { color: r\xc3\xa9"
            "d; color: red }",
            "QLabel {\n    color: red;\n}\n", 2},
    };
    // For every case, three things are checked: the rewritten sheet, the count of pieces left out
    // (printing Write's notes on a mismatch), and that the fuzz target's check reports nothing for
    // the same input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SkinSheet::Written written = SkinSheet::Write(QString::fromUtf8(c.skin), SameName);
        EXPECT_EQ(written.sheet, QString::fromUtf8(c.written));
        EXPECT_EQ(written.left, c.left) << written.notes.join(QLatin1Char('\n')).toStdString();
        // The byte-level check takes the skin as Latin-1 bytes, so the non-ASCII case reaches it
        // as single bytes rather than UTF-8.
        EXPECT_EQ(loose_checks::CheckSkin(QString::fromUtf8(c.skin).toLatin1()), std::string());
    }
    // A picture the door refuses takes its declaration with it.
    const SkinSheet::Written refused =
        SkinSheet::Write(QStringLiteral("QLabel { background-image: url(a.png); color: red }"),
            [](const QString&) { return QString(); });
    // Only the colour survives: the background-image declaration goes with its refused picture,
    // and the rule itself stays because it still holds one declaration.
    EXPECT_EQ(refused.sheet, QStringLiteral("QLabel {\n    color: red;\n}\n"));
    // One note, carrying the line number and the picture's name as written in the skin.
    ASSERT_EQ(refused.notes.size(), 1);
    EXPECT_EQ(refused.notes[0],
        QStringLiteral("line 1: a declaration that is not read (a picture that is not shown: a.png)"));
}

// Every bound at, and one past, where it ends: lengths by what they size,
// selectors, compound selectors, declarations, the parts of a value, a
// string's length, the sheet's bytes.
TEST(SkinSheet, EachBoundEndsWhereItSays)
{
    using S = SkinSheet;
    // At most `value`, in hundredths.
    const auto number = [](double value) { return QString::number(std::floor(value * 100) / 100, 'f', 2); };
    // Wraps one declaration in a QLabel rule and tells whether exactly one declaration survived.
    // Every bound below is therefore tested in isolation, with nothing else in the sheet to count.
    const auto kept = [](const QString& declaration) {
        return SkinSheet::Write(QStringLiteral("QLabel { ") + declaration + QStringLiteral(" }"), SameName)
                   .declarations == 1;
    };
    // The bound each length property is measured against, in pixels. Several properties share a
    // named bound, and max-width uses a literal instead.
    const struct {
        const char* property;
        double bound; // in pixels
    } lengths[] = {
        {"min-width", S::kMaxSizePixels},
        {"height", S::kMaxSizePixels},
        {"icon-size", S::kMaxSizePixels},
        {"left", S::kMaxSizePixels},
        {"font-size", S::kMaxFontPixels},
        {"padding", S::kMaxLengthPixels},
        {"margin-left", S::kMaxLengthPixels},
        {"border-width", S::kMaxLengthPixels},
        {"border-radius", S::kMaxLengthPixels},
        {"spacing", S::kMaxLengthPixels},
        {"max-width", 16777215},
    };
    // For each property: the bound itself and its negative are kept, and one pixel more is
    // refused. A bare number counts as pixels. Points scale by 3/4: with a bound of 1000 px,
    // "750.00pt" is kept and "751.00pt" refused. Ems scale by kMaxFontPixels. number() floors to
    // hundredths, so the printed value never rounds up past the bound.
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.property);
        const QString property = QString::fromLatin1(l.property) + QStringLiteral(": ");
        EXPECT_TRUE(kept(property + number(l.bound) + QStringLiteral("px")));
        EXPECT_TRUE(kept(property + QStringLiteral("-") + number(l.bound) + QStringLiteral("px")));
        EXPECT_FALSE(kept(property + number(l.bound + 1) + QStringLiteral("px")));
        // Appending an empty string adds no unit, which tests that a bare number is read as
        // pixels.
        EXPECT_TRUE(kept(property + number(l.bound) + QLatin1String(""))) << "a plain number: pixels";
        EXPECT_FALSE(kept(property + number(l.bound + 1)));
        // A point is 4/3 of a pixel, an em a font's largest size.
        EXPECT_TRUE(kept(property + number(l.bound * 3 / 4) + QStringLiteral("pt")));
        EXPECT_FALSE(kept(property + number(l.bound * 3 / 4 + 1) + QStringLiteral("pt")));
        EXPECT_TRUE(kept(property + number(l.bound / S::kMaxFontPixels) + QStringLiteral("em")));
        EXPECT_FALSE(kept(property + number(l.bound / S::kMaxFontPixels + 1) + QStringLiteral("em")));
        // The last three lines test that an unknown unit, exponent notation and a value too long
        // for any number type are each refused, not wrapped into range.
        EXPECT_FALSE(kept(property + QStringLiteral("1cm"))) << "a unit the engine does not read";
        EXPECT_FALSE(kept(property + QStringLiteral("1e9px")));
        EXPECT_FALSE(kept(property + QStringLiteral("99999999999999999999999999999px")));
    }
    // Counts, weights and delays are numbers of their own.
    EXPECT_TRUE(kept(QStringLiteral("font-weight: 10000")));
    // Font weight has its own bound of 10000, which is kept, while 10001 is refused.
    EXPECT_FALSE(kept(QStringLiteral("font-weight: 10001")));
    // In the font shorthand, the size is still held to kMaxFontPixels.
    EXPECT_TRUE(kept(QStringLiteral("font: 75 %1px \"X\"").arg(S::kMaxFontPixels)));
    EXPECT_FALSE(kept(QStringLiteral("font: 75 %1px \"X\"").arg(S::kMaxFontPixels + 1)));
    // An alpha percentage up to 100% is kept. Past that, as with a channel of 10001 or an unclosed
    // function, the declaration is refused.
    EXPECT_TRUE(kept(QStringLiteral("color: rgba(255, 255, 255, 100%)")));
    EXPECT_FALSE(kept(QStringLiteral("color: rgba(255, 255, 255, 101%)")));
    EXPECT_FALSE(kept(QStringLiteral("color: rgb(10001, 0, 0)")));
    EXPECT_FALSE(kept(QStringLiteral("color: rgb(1, 2, 3")));
    // The parts of a value, a string, a colour.
    EXPECT_TRUE(kept(QStringLiteral("margin: ") + QStringLiteral("1px ").repeated(S::kMaxValueParts)));
    EXPECT_FALSE(kept(QStringLiteral("margin: ") + QStringLiteral("1px ").repeated(S::kMaxValueParts + 1)));
    // A quoted family of exactly kMaxString characters is kept, and one more refuses the
    // declaration.
    EXPECT_TRUE(kept(QStringLiteral("font-family: \"%1\"").arg(QString(S::kMaxString, QLatin1Char('a')))));
    EXPECT_FALSE(
        kept(QStringLiteral("font-family: \"%1\"").arg(QString(S::kMaxString + 1, QLatin1Char('a')))));
    // Eight hex digits are kept and nine are refused.
    EXPECT_TRUE(kept(QStringLiteral("color: #11223344")));
    EXPECT_FALSE(kept(QStringLiteral("color: #112233445")));
    // Compound selectors in one selector.
    for (const int compounds : {S::kMaxCompounds, S::kMaxCompounds + 1}) {
        QStringList parts;
        for (int i = 0; i < compounds; ++i)
            parts << QStringLiteral("QWidget");
        EXPECT_EQ(SkinSheet::Write(parts.join(QLatin1Char(' ')) + QStringLiteral(" { color: red }"), SameName)
                      .selectors,
            compounds <= S::kMaxCompounds ? 1 : 0)
            << compounds;
    }
    // Selectors of the whole sheet: the rule that would pass the bound, and
    // every one after it, are left out.
    for (const int extra : {0, 1}) {
        // kMaxSelectors single-selector rules, plus `extra` rules, then #last. The count written
        // stays at the bound, and everything past it is left out. With extra = 1, that is the rule
        // at index kMaxSelectors and #last, so left is 2.
        QString sheet;
        for (int i = 0; i < S::kMaxSelectors + extra; ++i)
            sheet += QStringLiteral("#a%1 { color: red }\n").arg(i);
        sheet += QStringLiteral("#last { color: red }\n");
        const SkinSheet::Written written = SkinSheet::Write(sheet, SameName);
        EXPECT_EQ(written.selectors, S::kMaxSelectors);
        EXPECT_EQ(written.left, extra + 1);
        EXPECT_FALSE(written.sheet.contains(QStringLiteral("#last")));
    }
    // Declarations of the whole sheet.
    for (const int extra : {0, 1}) {
        // A single rule repeating the same declaration. Repeats are counted rather than merged:
        // kMaxDeclarations are written, and each one past the bound adds one to left and one note.
        const QString sheet = QStringLiteral("QLabel { ") +
            QStringLiteral("color: red; ").repeated(S::kMaxDeclarations + extra) + QStringLiteral("}");
        const SkinSheet::Written written = SkinSheet::Write(sheet, SameName);
        EXPECT_EQ(written.declarations, S::kMaxDeclarations);
        EXPECT_EQ(written.left, extra);
        EXPECT_EQ(written.notes.size(), extra);
    }
    // The sheet is read to kMaxBytes; the notes are kept to kMaxNotes.
    const QString filler =
        QStringLiteral("/*") + QString(S::kMaxBytes - 4, QLatin1Char(' ')) + QStringLiteral("*/");
    // The filler is a comment of exactly kMaxBytes characters (2 + kMaxBytes - 4 + 2). The rule
    // after it starts just past the read bound, so no selector is written.
    EXPECT_EQ(SkinSheet::Write(filler + QStringLiteral("QLabel { color: red }"), SameName).selectors, 0);
    EXPECT_EQ(
        SkinSheet::Write(filler.chopped(1) + QStringLiteral("*/QLabel { color: red }"), SameName).selectors,
        0);
    // One hundred rules, each with one declaration the engine does not take.
    const SkinSheet::Written noted =
        SkinSheet::Write(QStringLiteral("QLabel { a: expression(x); }").repeated(100), SameName);
    // The notes stop at kMaxNotes, but left still counts all 100 refusals.
    EXPECT_EQ(noted.notes.size(), S::kMaxNotes);
    EXPECT_EQ(noted.left, 100);
    // Reading time in proportion to the sheet: the largest sheet of the
    // costliest pieces is read in a moment.
    QElapsedTimer clock;
    // Four sheets of about kMaxBytes each: repeated rules using many kinds of selector and value
    // (about 80 characters per line), and runs of unmatched "{", of quotes, and of comment
    // openers.
    clock.start();
    (void)SkinSheet::Write(
        QStringLiteral("QW QW > QW QW#a:b::c[d=\"e\"] { margin: 1px 2px 3px; background: rgb(1,2,3) }\n")
            .repeated(S::kMaxBytes / 80),
        SameName);
    (void)SkinSheet::Write(QStringLiteral("{").repeated(S::kMaxBytes), SameName);
    (void)SkinSheet::Write(QStringLiteral("\"").repeated(S::kMaxBytes), SameName);
    (void)SkinSheet::Write(QStringLiteral("/*").repeated(S::kMaxBytes / 2), SameName);
    // All four together must finish within 3 s, which holds only if reading time grows in
    // proportion to the sheet.
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST(SkinSheet, SeedCorpusReplay)
{
    // 200 mutated copies of each seed and of its cuts. Requiring more than 5000 inputs makes a
    // missing or empty corpus folder fail, rather than pass with nothing read.
    EXPECT_GT(Replay(QStringLiteral(ELD_SKIN_CORPUS_DIR), 200, loose_checks::CheckSkin), 5000);
}

// The skin through the real Skinner: each picture it names through the
// picture door (refused past its pixels, counted at each mention within the
// skin's budget), the style engine given a copy of what the door decoded,
// and widgets drawn with the largest picture in every rule of every widget
// within a bounded memory (the engine's pixmap cache holds each once).
TEST(Skinner, ASkinsPicturesGoThroughThePictureDoorAndAreDecodedOnce)
{
    // ApplySkin sets the application's style sheet, which is cleared again at the end so that
    // later tests sharing the application start unstyled.
    QApplication& app = TestApplication();
    QTemporaryDir install;
    ASSERT_TRUE(install.isValid());
    // The skin's urls are relative, so the test works from inside the temporary folder and returns
    // to the previous folder at the end.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(install.path()));
    // Half the skin's budget.
    QImage large(2048, static_cast<int>(Skinner::kMaxPixels / 2 / 2048), QImage::Format_ARGB32);
    large.fill(QColor(10, 20, 30, 200));
    // The first save fails while the themes folder does not exist. The `||` then makes the folder
    // and saves again.
    ASSERT_TRUE(large.save(QStringLiteral("themes/large.png"), "PNG") ||
        (QDir().mkpath(QStringLiteral("themes")) && large.save(QStringLiteral("themes/large.png"), "PNG")));
    QImage small(16, 16, QImage::Format_RGB32);
    small.fill(Qt::red);
    ASSERT_TRUE(small.save(QStringLiteral("themes/small.bmp"), "BMP"));
    // Headers that claim 16000 × 16000 pixels (256,000,000) in a few bytes, so they are refused
    // for their pixel count without any full decode.
    ASSERT_TRUE(WriteAll(QStringLiteral("themes/huge.png"), loose_bytes::PngHeader(16000, 16000)));
    ASSERT_TRUE(WriteAll(QStringLiteral("themes/screen.gif"), loose_bytes::GifScreen(16000, 16000)));
    ASSERT_TRUE(WriteAll(QStringLiteral("themes/text.png"), "not a picture"));
    // A FIFO with a picture's name, which tests the door's refusal of anything that is not a
    // regular file.
    ASSERT_EQ(mkfifo("themes/fifo.png", 0600), 0);
    // small.bmp is named first. large.png is named three times: twice in the QWidget rule and once
    // in the QLabel rule. Each of the five refused pictures shares its rule with a colour, so
    // those rules keep a declaration.
    const QString skin = QStringLiteral(
        "QPushButton { image: url(themes/small.bmp); }\n"
        "QWidget { background-image: url(themes/large.png); border-image: url(themes/large.png); }\n"
        "QLabel { image: url(themes/large.png); }\n"
        "QLabel#a { image: url(themes/huge.png); color: red }\n"
        "QLabel#b { image: url(themes/screen.gif); color: red }\n"
        "QLabel#c { image: url(themes/text.png); color: red }\n"
        "QLabel#d { image: url(themes/fifo.png); color: red }\n"
        "QLabel#e { image: url(themes/missing.png); color: red }\n");
    ASSERT_TRUE(WriteAll(QStringLiteral("skin.qss"), skin.toLatin1()));

    MessageRecorder messages;
    // The memory peak is measured from here, so it covers applying the skin and drawing the
    // window.
    const testsupport::PeakMemory peak;
    QElapsedTimer clock;
    clock.start();
    QWidget window;
    Skinner().ApplySkin(&app, &window, QStringLiteral("skin.qss"));
    const qint64 applying = clock.elapsed();
    const QString sheet = app.styleSheet();
    // The large picture, mentioned three times: the skin's budget holds
    // two, less the small one named before them: one; with the small one,
    // two copies, sealed files in memory, never the installation's files.
    EXPECT_FALSE(sheet.contains(QStringLiteral("themes/")));
    // The count is of url occurrences in the sheet, not of distinct files.
    EXPECT_EQ(sheet.count(QStringLiteral("url(\"/proc/self/fd/")), 2) << sheet.toStdString();
    const QStringList refused =
        messages.Texts(QtWarningMsg).filter(QStringLiteral("The skin's picture not shown: "));
    // Exactly five messages, one for each cause listed below. The mentions of large.png beyond the
    // budget add no message with this prefix.
    EXPECT_EQ(refused.size(), 5) << refused.join(QLatin1Char('\n')).toStdString();
    for (const char* why :
        {"huge.png (The picture has too many pixels)", "screen.gif (The picture has too many pixels)",
            "text.png (The data is no picture)", "fifo.png (Not a regular file)", "missing.png"})
        EXPECT_EQ(refused.filter(QLatin1String(why)).size(), 1) << why;
    // The cache limit, in KiB, must hold 10240 KiB plus two copies of the small and the large
    // picture, at 8 bytes per pixel.
    EXPECT_GE(QPixmapCache::cacheLimit(), 10240 + 2 * (16 * 16 + Skinner::kMaxPixels / 2) * 8 / 1024);
    // The copy the engine reads is the one checked, whatever is written at
    // the picture's name afterwards.
    ASSERT_TRUE(WriteAll(QStringLiteral("themes/large.png"), loose_bytes::PngHeader(16000, 16000)));

    // Forty widgets drawn with it: decoded once.
    auto* layout = new QVBoxLayout(&window);
    // Twenty buttons and twenty labels, so the forty widgets all match rules that show the large
    // picture.
    for (int i = 0; i < 20; ++i) {
        layout->addWidget(new QPushButton(QStringLiteral("b%1").arg(i)));
        layout->addWidget(new QLabel(QStringLiteral("l%1").arg(i)));
    }
    window.resize(600, 800);
    window.show();
    // grab() paints the whole window, which makes the engine decode every picture the rules name.
    EXPECT_FALSE(window.grab().isNull());
    // The engine draws the copy: a button shows the small red picture.
    const QImage button = window.findChild<QPushButton*>()->grab().toImage();
    bool red = false;
    for (int y = 0; y < button.height() && !red; ++y)
        for (int x = 0; x < button.width() && !red; ++x)
            red = button.pixelColor(x, y) == QColor(Qt::red);
    EXPECT_TRUE(red);
    // The drawing time printed runs from before ApplySkin, so it includes applying the skin.
    std::printf("skin applied in %lld ms, drawn in %lld ms, peak growth %ld KiB\n",
        static_cast<long long>(applying), static_cast<long long>(clock.elapsed()), peak.GrowthKiB());
    EXPECT_LT(applying, 2000);
    // Where peak memory cannot be measured, the memory bound is skipped rather than failed.
    if (peak.Valid()) {
        // The door's decode and the engine's of two pictures of 16 MiB,
        // and the window.
        EXPECT_LT(peak.GrowthKiB(), 160 * 1024);
    }
    // Clears the skin so that later tests are not styled by it, then restores the working folder.
    app.setStyleSheet(QString());
    ASSERT_TRUE(QDir::setCurrent(before));
}

// --- The buttons' font ------------------------------------------------------------

TEST(InstalledFont, OnlyOneTrueTypeOrOpenTypeFontWithinItsBoundsLoads)
{
    // Makes the build fail if the bound changes while the expected texts still say 16777216.
    static_assert(installed_font::kMaxBytes == 16777216, "the table's texts name the bound");
    TestApplication();
    // The test font: a TrueType font with 1000 units to its em, which the cases below alter one
    // field at a time.
    const QByteArray font = loose_bytes::Font();
    // Returns a copy of the test font with `bytes` written over it at `at`. The length stays the
    // same, so every other offset is unchanged.
    const auto with = [&](int at, const QByteArray& bytes) {
        QByteArray changed = font;
        changed.replace(at, bytes.size(), bytes);
        return changed;
    };
    // The table directory's entry of a table.
    const auto entry = [&](const char* tag) { return font.indexOf(QByteArray(tag, 4), 12); };
    // Big-endian encoders, the byte order every font field uses.
    const auto big16 = [](quint16 value) {
        QByteArray bytes;
        bytes += static_cast<char>(value >> 8);
        bytes += static_cast<char>(value & 0xFF);
        return bytes;
    };
    const auto big32 = [](quint32 value) {
        QByteArray bytes;
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((value >> shift) & 0xFF);
        return bytes;
    };
    // Where a table lies.
    const auto tableAt = [&](const char* tag) {
        // Reads the table's 4-byte big-endian offset from its directory entry.
        const QByteArray offset = font.mid(entry(tag) + 8, 4);
        return static_cast<int>((quint32(uchar(offset[0])) << 24) | (quint32(uchar(offset[1])) << 16) |
            (quint32(uchar(offset[2])) << 8) | quint32(uchar(offset[3])));
    };
    // The table's bytes stay where they are; only its tag no longer names it.
    const auto withoutTable = [&](const char* tag) {
        // Its tag renamed: a table the font engine does not know.
        return with(entry(tag), "zzzz");
    };
    // Read from a fixed system path, so these cases need that font installed.
    const QByteArray dejaVu = ReadAll(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    // Each case gives the bytes and the exact problem text installed_font::Problem must return,
    // with an empty text meaning accepted.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* problem; // empty: accepted
    } cases[] = {
        {"a TrueType font", font, ""},
        {"a font of the system", dejaVu, ""},
        {"the 'true' flavour", with(0, "true"), ""},
        {"an OpenType font (its flavour)", with(0, "OTTO"), ""},
        {"at the byte bound",
            loose_bytes::Font("zzzz", static_cast<int>(installed_font::kMaxBytes) - font.size() - 16), ""},
        {"past it", loose_bytes::Font("zzzz", static_cast<int>(installed_font::kMaxBytes) - font.size() - 15),
            "the file is larger than 16777216 bytes"},
        {"a WOFF", with(0, "wOFF"), "the file is a web font, not a TrueType or OpenType font"},
        {"a WOFF2", with(0, "wOF2"), "the file is a web font, not a TrueType or OpenType font"},
        {"a collection", with(0, "ttcf"), "the file is a collection of fonts, not one"},
        {"a Type 1 font", QByteArray("\x80\x01\x10\x00\x00\x00%!PS-AdobeFont-1.0", 24),
            "the file is no TrueType or OpenType font"},
        {"nothing", QByteArray(), "the file is no font"},
        {"eleven bytes", font.left(11), "the file is no font"},
        {"no table", with(4, QByteArray("\0\0", 2)), "the font has 0 tables"},
        {"tables past the bound", with(4, QByteArray("\0\x81", 2)), "the font has 129 tables"},
        {"its directory cut short", font.left(12 + 16 * 3), "the font's table directory is cut short"},
        {"a table beyond the file", with(entry("glyf") + 8, big32(static_cast<quint32>(font.size()))),
            "the font's table glyf lies outside the file"},
        {"a table's end beyond the file", with(entry("glyf") + 12, big32(0xFFFFFFF0)),
            "the font's table glyf lies outside the file"},
        {"a table inside the directory", with(entry("glyf") + 8, big32(4)),
            "the font's table glyf lies outside the file"},
        {"a table of no name", with(entry("glyf"), QByteArray("gl\x01f", 4)),
            "the font has a table of no name"},
        {"a table twice", with(entry("hmtx"), "hhea"), "the font has two tables hhea"},
        {"colour bitmaps", loose_bytes::Font("CBDT", 8), "the font holds pictures (CBDT)"},
        {"colour bitmaps' locations", loose_bytes::Font("CBLC", 8), "the font holds pictures (CBLC)"},
        {"Apple's bitmaps", loose_bytes::Font("sbix", 8), "the font holds pictures (sbix)"},
        {"SVG glyphs", loose_bytes::Font("SVG ", 8), "the font holds pictures (SVG)"},
        {"colour layers", loose_bytes::Font("COLR", 8), "the font holds pictures (COLR)"},
        {"a palette", loose_bytes::Font("CPAL", 8), "the font holds pictures (CPAL)"},
        {"no head", withoutTable("head"), "the font has no table head"},
        {"no cmap", withoutTable("cmap"), "the font has no table cmap"},
        {"no name", withoutTable("name"), "the font has no table name"},
        {"no outlines", withoutTable("glyf"), "the font has no outlines"},
        {"head cut short", with(entry("head") + 12, big32(53)), "the font's table head is cut short"},
        {"head's magic number", with(font.indexOf(QByteArray::fromHex("5F0F3CF5")), big32(0)),
            "the font's table head is damaged"},
        {"no glyphs", with(tableAt("maxp") + 4, QByteArray("\0\0", 2)), "the font has no glyphs"},
        // What sizes a text: the test font has 1,000 units to its em.
        {"16 units to its em", with(tableAt("head") + 18, big16(16)),
            "the font's glyphs are wider than 4 ems"},
        {"15", with(tableAt("head") + 18, big16(15)), "the font has 15 units to its em"},
        {"16,385", with(tableAt("head") + 18, big16(16385)), "the font has 16385 units to its em"},
        {"an advance at the bound", with(tableAt("hmtx"), big16(4000)), ""},
        {"one past", with(tableAt("hmtx") + 4, big16(4001)), "the font's glyphs are wider than 4 ems"},
        {"the widest advance past the bound", with(tableAt("hhea") + 10, big16(4001)),
            "the font's glyphs are wider than 4 ems"},
        {"an ascent past it", with(tableAt("hhea") + 4, big16(4001)),
            "the font's lines are taller than 4 ems"},
        {"a descent past it", with(tableAt("hhea") + 6, big16(static_cast<quint16>(-4001))),
            "the font's lines are taller than 4 ems"},
        {"a line gap past it", with(tableAt("hhea") + 8, big16(4001)),
            "the font's lines are taller than 4 ems"},
        {"OS/2's ascent past it", with(tableAt("OS/2") + 68, big16(4001)),
            "the font's lines are taller than 4 ems"},
        {"Windows' descent past it", with(tableAt("OS/2") + 76, big16(4001)),
            "the font's lines are taller than 4 ems"},
        {"glyphs' box past it", with(tableAt("head") + 42, big16(4001)),
            "the font's glyphs are larger than 4 ems"},
        {"metrics past hmtx", with(tableAt("hhea") + 34, big16(3)), "the font's table hmtx is cut short"},
        {"hhea cut short", with(entry("hhea") + 12, big32(35)), "the font's table hhea is cut short"},
    };
    // Every case, accepted or refused, must also give no finding from the fuzz target's font
    // check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installed_font::Problem(c.bytes), QString::fromLatin1(c.problem));
        EXPECT_EQ(loose_checks::CheckFont(c.bytes), std::string());
    }
    // A font that passes loads from its bytes (never its path), a font of
    // the system too; one that does not, one of a glyph larger than its
    // bound as the font engine loads it, or a file that is no regular file,
    // gives -1 and a warning at once.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Fonts are written to files here because Add takes a path, unlike Problem, which takes bytes.
    ASSERT_TRUE(WriteAll(folder.filePath(QStringLiteral("ok.ttf")), font));
    ASSERT_TRUE(WriteAll(folder.filePath(QStringLiteral("woff.ttf")), with(0, "wOFF")));
    // Its one glyph's second point 32 ems to the right, what its metrics
    // and its box say notwithstanding.
    ASSERT_TRUE(WriteAll(
        folder.filePath(QStringLiteral("huge_glyph.ttf")), with(tableAt("glyf") + 20, big16(32000))));
    ASSERT_TRUE(WriteAll(folder.filePath(QStringLiteral("system.ttf")), dejaVu));
    // A FIFO that no one writes. The 3-second bound below would not hold if Add opened it for
    // reading and waited for a writer.
    ASSERT_EQ(mkfifo(QFile::encodeName(folder.filePath(QStringLiteral("fifo.ttf"))).constData(), 0600), 0);
    MessageRecorder messages;
    // The test font's family name comes from its name table, and that is what the id reports.
    const int id = installed_font::Add(folder.filePath(QStringLiteral("ok.ttf")));
    ASSERT_NE(id, -1);
    EXPECT_EQ(QFontDatabase::applicationFontFamilies(id), QStringList(QStringLiteral("LooseTest")));
    EXPECT_TRUE(QFontDatabase::removeApplicationFont(id));
    // A font from the system, added through the same path, must load and then be removed.
    const int system = installed_font::Add(folder.filePath(QStringLiteral("system.ttf")));
    ASSERT_NE(system, -1);
    EXPECT_TRUE(QFontDatabase::removeApplicationFont(system));
    QElapsedTimer clock;
    clock.start();
    // Each of the four must give -1: a web font, a FIFO, a missing file, and a font whose one
    // glyph is too wide.
    for (const char* name : {"woff.ttf", "fifo.ttf", "missing.ttf", "huge_glyph.ttf"})
        EXPECT_EQ(installed_font::Add(folder.filePath(QLatin1String(name))), -1) << name;
    EXPECT_LT(clock.elapsed(), 3000);
    const QStringList warnings = messages.Texts(QtWarningMsg).filter(QStringLiteral("Font not loaded: "));
    // One warning each, with the glyph check naming glyph 1. Its point at 32000 units is 32 ems in
    // a font of 1000 units per em, past the 4-em bound.
    EXPECT_EQ(warnings.size(), 4);
    EXPECT_EQ(warnings.filter(QStringLiteral("(the font's glyph 1 is larger than 4 ems)")).size(), 1);
}

// The font engine is given the tables a font needs to draw plain text:
// what moves, adds or joins glyphs (a pair's kerning alone may be 32,767
// units), gives sizes of its own or varies the font is left out.
TEST(InstalledFont, TheFontEngineIsGivenOnlyTheTablesOfPlainText)
{
    TestApplication();
    // Reads the table count, a big-endian 16-bit number at bytes 4–5, and lists the 4-byte tag of
    // each 16-byte directory entry.
    const auto tags = [](const QByteArray& font) {
        QStringList found;
        const int tables = (static_cast<uchar>(font.at(4)) << 8) | static_cast<uchar>(font.at(5));
        for (int i = 0; i < tables; ++i)
            found << QString::fromLatin1(font.mid(12 + 16 * i, 4));
        return found;
    };
    // The tables Written keeps, listed in byte order. Uppercase "OS/2" sorts before the lowercase
    // tags, which matches expected.sort().
    const QStringList kept = {QStringLiteral("OS/2"), QStringLiteral("cmap"), QStringLiteral("cvt "),
        QStringLiteral("fpgm"), QStringLiteral("gasp"), QStringLiteral("glyf"), QStringLiteral("head"),
        QStringLiteral("hhea"), QStringLiteral("hmtx"), QStringLiteral("loca"), QStringLiteral("maxp"),
        QStringLiteral("name"), QStringLiteral("post"), QStringLiteral("prep")};
    const QByteArray dejaVu = ReadAll(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    // The test font with an extra 64-byte GPOS or morx table, each of which must be dropped, and
    // the system font with all its own tables.
    for (const auto& [name, font, family] :
        {std::tuple{"the test font with kerning", loose_bytes::Font("GPOS", 64), QStringLiteral("LooseTest")},
            std::tuple{"the test font with Apple's layout", loose_bytes::Font("morx", 64),
                QStringLiteral("LooseTest")},
            std::tuple{"a font of the system", dejaVu, QStringLiteral("DejaVu Sans")}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(installed_font::Problem(font), QString());
        // Written must keep exactly the listed tables the font has, in sorted order. Its output
        // must pass Problem and come back unchanged from a second Written.
        const QByteArray written = installed_font::Written(font);
        QStringList expected = tags(font);
        expected.erase(std::remove_if(expected.begin(), expected.end(),
                           [&](const QString& tag) { return !kept.contains(tag); }),
            expected.end());
        expected.sort();
        EXPECT_EQ(tags(written), expected);
        EXPECT_EQ(installed_font::Problem(written), QString());
        EXPECT_EQ(installed_font::Written(written), written);
        // The rewritten bytes are what the font engine is given, and the family must survive the
        // rewrite.
        const int id = QFontDatabase::addApplicationFontFromData(written);
        ASSERT_NE(id, -1);
        EXPECT_EQ(QFontDatabase::applicationFontFamilies(id), QStringList(family));
        EXPECT_TRUE(QFontDatabase::removeApplicationFont(id));
    }
}

TEST(InstalledFont, SeedCorpusReplay)
{
    TestApplication();
    // 300 mutations per seed. As with the skin, more than 5000 inputs makes a missing corpus fail.
    EXPECT_GT(Replay(QStringLiteral(ELD_FONT_CORPUS_DIR), 300, loose_checks::CheckFont), 5000);
    // Each seed the check accepts the font engine loads, or refuses, in a
    // moment and without a crash.
    for (const QString& name : QDir(QStringLiteral(ELD_FONT_CORPUS_DIR)).entryList(QDir::Files)) {
        const QByteArray bytes = ReadAll(QStringLiteral(ELD_FONT_CORPUS_DIR "/") + name);
        EXPECT_EQ(installed_font::Problem(bytes).isEmpty(), name.startsWith(QLatin1String("ok_")))
            << name.toStdString();
        if (installed_font::Problem(bytes).isEmpty()) {
            // An accepted font is loaded and removed again, and an id of -1 is tolerated. What is
            // tested is that the engine returns in a moment without crashing.
            const int id = QFontDatabase::addApplicationFontFromData(bytes);
            if (id != -1)
                QFontDatabase::removeApplicationFont(id);
        }
    }
}

// --- Translations -----------------------------------------------------------------

using loose_bytes::QmMessage;

TEST(TranslationFile, WhatQtsReaderIsGivenOfACompiledTranslation)
{
    // "UP" appears in two contexts with different translations, which tests that each context
    // finds its own.
    const QList<QmMessage> messages = {{"Patcher", "UP", QStringLiteral("OBEN")},
        {"Patcher", "Refresh", QStringLiteral("Neu laden")}, {"Other", "UP", QStringLiteral("HOCH")}};
    const QByteArray plain = loose_bytes::Qm(messages);
    // The third option builds the file with a contexts table, which Check leaves out of what it
    // writes.
    const QByteArray withContexts = loose_bytes::Qm(messages, {{}, {}, true});
    // A translation built by Qt's compiler, not by loose_bytes.
    const QByteArray lrelease = ReadAll(QStringLiteral(ELD_GERMAN_QM));
    // kMaxSameHash + 1 messages with the same context and source, and so the same hash. mid(1)
    // gives exactly kMaxSameHash of them.
    QList<QmMessage> sameHash;
    for (int i = 0; i < TranslationFile::kMaxSameHash + 1; ++i)
        sameHash << QmMessage{"Patcher", "UP", QStringLiteral("OBEN %1").arg(i)};
    const auto changed = [](QByteArray bytes, int at, const QByteArray& with) {
        return bytes.replace(at, with.size(), with);
    };
    // One message of a translation of `bytes` bytes, which a hash names.
    const auto translationOf = [&](int bytes) {
        // Builds a record: byte 3, a 4-byte big-endian length, that many 'a' bytes, and a closing
        // byte 1. It keeps plain's first 16 bytes, then adds an 8-byte 0x42 block holding plain's
        // first hash with offset 0, and a 0x69 block of the record's length. The one hash entry
        // thus names this record.
        QByteArray record = QByteArray("\x03", 1);
        for (int shift = 24; shift >= 0; shift -= 8)
            record += static_cast<char>((bytes >> shift) & 0xFF);
        record += QByteArray(bytes, 'a') + '\x01';
        QByteArray length;
        for (int shift = 24; shift >= 0; shift -= 8)
            length += static_cast<char>((record.size() >> shift) & 0xFF);
        return plain.left(16) + QByteArray("\x42\0\0\0\x08", 5) +
            plain.mid(plain.indexOf(char(0x42), 16) + 5, 4) + QByteArray(4, '\0') + '\x69' + length + record;
    };
    // One message of `parts` obsolete parts, which the hash of "UP" names.
    const auto partsQm = [&](int parts) {
        // Each part is byte 5 and four zero bytes, and the record ends with byte 1. The block
        // length is written as a single low byte, which covers 17 parts: 17 × 5 + 1 = 86 bytes.
        const QByteArray record = QByteArray("\x05\0\0\0\0", 5).repeated(parts) + '\x01';
        const QByteArray hash = plain.mid(plain.indexOf(char(0x42), 16) + 5, 4);
        return plain.left(16) + QByteArray("\x42\0\0\0\x08", 5) + hash + QByteArray(4, '\0') +
            QByteArray("\x69\0\0\0", 4) + static_cast<char>(record.size()) + record;
    };
    // The first hash entry's offset, and the first translation's length.
    const int hashes = plain.indexOf(char(0x42), 16) + 5;
    // The first record starting with byte 3 followed by three zero bytes. translation + 4 is the
    // low byte of its length, and translation + 1 its high byte.
    const int translation = plain.indexOf(QByteArray("\x03\0\0\0", 4), hashes);
    // Each case gives the bytes, the exact problem text (empty for accepted), and the catalogues
    // Check must report.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* problem; // empty: accepted
        QStringList dependencies;
    } cases[] = {
        {"messages", plain, "", {}},
        {"a contexts' table (left out)", withContexts, "", {}},
        {"as lrelease writes one", lrelease, "", {}},
        {"plural rules", loose_bytes::Qm(messages, {{}, QByteArray::fromHex("0101FE040204"), false}), "", {}},
        {"catalogues", loose_bytes::Qm(messages, {{"qtbase_de.qm", "qtmultimedia_de.qm"}, {}, false}), "",
            {"qtbase_de.qm", "qtmultimedia_de.qm"}},
        {"no messages", loose_bytes::Qm({}), "", {}},
        {"messages sharing a hash, at the bound", loose_bytes::Qm(sameHash.mid(1)), "", {}},
        {"one past", loose_bytes::Qm(sameHash), "more than 8 of its messages share a hash", {}},
        {"a catalogue in another folder", loose_bytes::Qm(messages, {{"../qtbase_de.qm"}, {}, false}),
            "it names a catalogue outside its folder", {}},
        {"a catalogue by its path", loose_bytes::Qm(messages, {{"/dev/zero"}, {}, false}),
            "it names a catalogue outside its folder", {}},
        {"a catalogue of no name", loose_bytes::Qm(messages, {{".."}, {}, false}),
            "it names a catalogue outside its folder", {}},
        {"plural rules Qt refuses", loose_bytes::Qm(messages, {{}, QByteArray::fromHex("0101FD"), false}),
            "its plural rules are damaged", {}},
        {"plural rules past the bound",
            loose_bytes::Qm(messages, {{}, QByteArray::fromHex("0101FE").repeated(100), false}),
            "its plural rules are damaged", {}},
        {"no magic number", changed(plain, 0, "X"), "it is no compiled translation", {}},
        {"nothing", QByteArray(), "it is no compiled translation", {}},
        {"past the byte bound", plain + QByteArray(static_cast<int>(TranslationFile::kMaxBytes), '\0'),
            "it is larger than 4194304 bytes", {}},
        {"a block cut short", plain.chopped(1), "a block is cut short", {}},
        {"a hash entry into a record", changed(plain, hashes + 7, "\x03"), "its hash table names no message",
            {}},
        {"a hash table cut short", changed(plain, hashes - 4, QByteArray("\0\0\0\x17", 4)),
            "a block is cut short", {}},
        {"an odd translation", changed(plain, translation + 4, "\x07"), "a message's text is cut short", {}},
        {"a translation beyond its record", changed(plain, translation + 1, QByteArray("\x7F", 1)),
            "a message's text is cut short", {}},
        {"a part of no kind", changed(plain, translation, "\x09"), "a message holds a part of kind 9", {}},
        {"a message of the most parts", partsQm(TranslationFile::kMaxParts), "", {}},
        {"one past", partsQm(TranslationFile::kMaxParts + 1), "a message holds more than 16 parts", {}},
        {"a translation at the bound", translationOf(TranslationFile::kMaxTranslationBytes), "", {}},
        {"one past", translationOf(TranslationFile::kMaxTranslationBytes + 2),
            "a translation is longer than 32768 bytes", {}},
    };
    // For every case: the problem text, `ok` agreeing with it, and the dependencies. The fuzz
    // target's translation check must report nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TranslationFile::Read read = TranslationFile::Check(c.bytes);
        EXPECT_EQ(read.problem, QString::fromLatin1(c.problem));
        EXPECT_EQ(read.ok, read.problem.isEmpty());
        EXPECT_EQ(read.dependencies, c.dependencies);
        EXPECT_EQ(loose_checks::CheckTranslation(c.bytes), std::string());
        // Refused files have nothing to compare, and files naming catalogues are tested through
        // ScreenedTranslator below.
        if (!read.ok || c.bytes.isEmpty() || !read.dependencies.isEmpty())
            continue;
        // Qt's reader finds in what was written what it finds in the file.
        QTranslator original;
        QTranslator written;
        // Both the file as given and what Check wrote go to Qt's reader. The rewrite may fail to
        // load only when it holds no messages.
        ASSERT_TRUE(original.load(reinterpret_cast<const uchar*>(c.bytes.constData()), c.bytes.size()));
        ASSERT_TRUE(
            written.load(reinterpret_cast<const uchar*>(read.written.constData()), read.written.size()) ||
            read.messages == 0);
        // Two of the pairs are not among the three built messages. They are present only in the
        // compiled German file, and elsewhere both sides must agree that there is no translation.
        for (const auto& [context, source] : {std::pair{"Patcher", "UP"}, std::pair{"Patcher", "Refresh"},
                 std::pair{"Other", "UP"}, std::pair{"Patcher", "Exit the Launcher"},
                 std::pair{"Patcher", "Failed to load configuration!"}})
            EXPECT_EQ(written.translate(context, source), original.translate(context, source)) << source;
    }
    // The message count's bound.
    QList<QmMessage> many;
    // kMaxMessages + 1 messages with distinct sources. Exactly kMaxMessages are accepted, and one
    // more is refused.
    for (int i = 0; i <= TranslationFile::kMaxMessages; ++i)
        many << QmMessage{"C", QByteArray::number(i), QStringLiteral("x")};
    EXPECT_EQ(TranslationFile::Check(loose_bytes::Qm(many.mid(1))).problem, QString());
    EXPECT_EQ(TranslationFile::Check(loose_bytes::Qm(many)).problem,
        QStringLiteral("it holds more than 32768 messages"));
}

// Which translations are shown: one whose markup is its source's own, of a
// length near its source's, without a long grapheme cluster. A refused one
// counts as none (the source is shown, a warning once).
TEST(ScreenedTranslator, ATranslationIsUsedOnlyWithItsSourcesMarkupAndWithinItsLength)
{
    // A markup string with an image tag, used as a translation where the source has no markup.
    const QString hostile =
        QStringLiteral("<img src=\"data:image/gif;base64,R0lGODlhgD6APgAAACwAAAAAAQABAAACAkQBADs=\">");
    // A source with link and span markup. "%1" stays literal, since arg() is applied only in the
    // cases that use it.
    const QString own =
        QStringLiteral("<a href=\"%1\"><span style=\" text-decoration: underline;\">guide</span></a>");
    // A combining acute accent, so that "a" followed by n of them forms a single grapheme cluster
    // of n + 1 code units.
    const QString acute = QStringLiteral("\u0301");
    // Each case pairs a source and a translation with whether Acceptable lets the translation be
    // shown.
    const struct {
        const char* name;
        QString source;
        QString translation;
        bool used;
    } cases[] = {
        {"plain text", QStringLiteral("UP"), QStringLiteral("OBEN"), true},
        {"a mnemonic and an entity", QStringLiteral("&Menu"), QStringLiteral("&Men\u00fc &amp; mehr"), true},
        {"markup where the source has none", QStringLiteral("UP"), hostile, false},
        {"a tag alone", QStringLiteral("UP"), QStringLiteral("<b>OBEN</b>"), false},
        {"a '<' that opens nothing", QStringLiteral("UP"), QStringLiteral("a < b"), false},
        {"the source's own markup, reordered and repeated", own,
            QStringLiteral("<a href=\"%1\"><span style=\" text-decoration: underline;\">Anleitung</span></a> "
                           "<a href=\"%1\">"),
            true},
        {"markup the source lacks beside its own", own, own + hostile, false},
        {"an attribute the source's tag lacks", own, QStringLiteral("<a href=\"%1\" style=\"x\">guide</a>"),
            false},
        {"at the length bound", QStringLiteral("UP"),
            QString(ScreenedTranslator::kMaxGrowth * 2 + ScreenedTranslator::kMaxExtra, QLatin1Char('x')),
            true},
        {"one past", QStringLiteral("UP"),
            QString(ScreenedTranslator::kMaxGrowth * 2 + ScreenedTranslator::kMaxExtra + 1, QLatin1Char('x')),
            false},
        {"a cluster at the bound", QStringLiteral("UP"), QStringLiteral("a") + acute.repeated(15), true},
        {"a cluster one past", QStringLiteral("UP"), QStringLiteral("a") + acute.repeated(16), false},
        {"a cluster of thousands", QStringLiteral("Exit the Launcher"),
            QStringLiteral("a") + acute.repeated(10700), false},
    };
    // The length bound scales with the source. For "UP", of 2 characters, kMaxGrowth × 2 +
    // kMaxExtra is accepted and one more is refused. Clusters: "a" with 15 accents is accepted,
    // with 16 refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScreenedTranslator::Acceptable(c.source, c.translation), c.used);
    }
    // Through a real translator, installed, and its catalogues.
    TestApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The main file holds one refused and one accepted translation, and names qtbase_xx.qm in the
    // same folder as its catalogue.
    ASSERT_TRUE(WriteAll(folder.filePath(QStringLiteral("Launcher_xx.qm")),
        loose_bytes::Qm({{"Patcher", "UP", hostile}, {"Patcher", "Refresh", QStringLiteral("Neu laden")}},
            {{"qtbase_xx.qm"}, {}, false})));
    // The catalogue holds one accepted translation and one refused one, which is screened like
    // those of the main file.
    ASSERT_TRUE(WriteAll(folder.filePath(QStringLiteral("qtbase_xx.qm")),
        loose_bytes::Qm({{"QDialog", "OK", QStringLiteral("Gut")}, {"Patcher", "Exit", hostile}})));
    MessageRecorder messages;
    ScreenedTranslator translator;
    QString problem;
    // The catalogue named by the main file is read from the same folder during Load.
    ASSERT_TRUE(translator.Load(folder.filePath(QStringLiteral("Launcher_xx.qm")), &problem))
        << problem.toStdString();
    QCoreApplication::installTranslator(&translator);
    EXPECT_EQ(QCoreApplication::translate("Patcher", "Refresh"), QStringLiteral("Neu laden"));
    EXPECT_EQ(QCoreApplication::translate("QDialog", "OK"), QStringLiteral("Gut")) << "from its catalogue";
    // Three rounds of lookups. The refused translations give back their sources each time, while
    // the warning below appears only once per message.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(QCoreApplication::translate("Patcher", "UP"), QStringLiteral("UP"));
        EXPECT_EQ(QCoreApplication::translate("Patcher", "Exit"), QStringLiteral("Exit"));
    }
    // Exactly two warnings, one for UP and one for Exit, however many times each is looked up.
    EXPECT_EQ(messages.Texts(QtWarningMsg).filter(QStringLiteral("Translation not used for [")).size(), 2)
        << "once each";
    QCoreApplication::removeTranslator(&translator);
    // A catalogue that is missing, a FIFO, refused, or names catalogues of
    // its own fails the load at once and leaves the translator empty.
    ASSERT_EQ(mkfifo(QFile::encodeName(folder.filePath(QStringLiteral("fifo.qm"))).constData(), 0600), 0);
    ASSERT_TRUE(WriteAll(
        folder.filePath(QStringLiteral("deep.qm")), loose_bytes::Qm({}, {{"qtbase_xx.qm"}, {}, false})));
    ASSERT_TRUE(WriteAll(folder.filePath(QStringLiteral("bad.qm")), QByteArray("not a translation")));
    QElapsedTimer clock;
    clock.start();
    // The yy file is rewritten each round, naming one bad catalogue: missing, a FIFO, one that
    // names a catalogue of its own, or one that is no translation.
    for (const char* dependency : {"missing.qm", "fifo.qm", "deep.qm", "bad.qm"}) {
        SCOPED_TRACE(dependency);
        ASSERT_TRUE(WriteAll(folder.filePath(QStringLiteral("Launcher_yy.qm")),
            loose_bytes::Qm({{"Patcher", "Refresh", QStringLiteral("Neu laden")}},
                {{QString::fromLatin1(dependency)}, {}, false})));
        ScreenedTranslator failing;
        // A failed Load must set a problem text and leave nothing loaded, so translate gives a
        // null string.
        EXPECT_FALSE(failing.Load(folder.filePath(QStringLiteral("Launcher_yy.qm")), &problem));
        EXPECT_FALSE(problem.isEmpty());
        EXPECT_TRUE(failing.isEmpty());
        EXPECT_TRUE(failing.translate("Patcher", "Refresh").isNull());
    }
    // All four failures within 3 s, including the FIFO, which must not be waited on.
    EXPECT_LT(clock.elapsed(), 3000);
    // Catalogues of more than twice the bound in all are not kept.
    QStringList large;
    // Each catalogue has 128 translations of kMaxBytes / 2 / 128 - 32 characters. With 4194304
    // that is 16352 characters, 32704 bytes as UTF-16, just under 32768. The file is about 4.19
    // MB, near kMaxBytes.
    for (int i = 0; i < 3; ++i) {
        const QString name = QStringLiteral("large%1.qm").arg(i);
        QList<loose_bytes::QmMessage> filler;
        // Each nearly the bound, of translations each nearly theirs.
        for (int m = 0; m < 128; ++m)
            filler << loose_bytes::QmMessage{"C", QByteArray::number(m),
                QString(static_cast<int>(TranslationFile::kMaxBytes / 2 / 128 - 32), QLatin1Char('x'))};
        ASSERT_TRUE(WriteAll(folder.filePath(name), loose_bytes::Qm(filler)));
        large << name;
    }
    // Two such catalogues fit within twice kMaxBytes and load. Three exceed it, and the load
    // fails.
    for (const int count : {2, 3}) {
        ASSERT_TRUE(WriteAll(folder.filePath(QStringLiteral("Launcher_zz.qm")),
            loose_bytes::Qm(
                {{"Patcher", "Refresh", QStringLiteral("Neu laden")}}, {large.mid(0, count), {}, false})));
        ScreenedTranslator catalogues;
        EXPECT_EQ(catalogues.Load(folder.filePath(QStringLiteral("Launcher_zz.qm")), &problem), count == 2)
            << count << " " << problem.toStdString();
    }
    // A file past the bound is not read.
    ASSERT_TRUE(WriteAll(folder.filePath(QStringLiteral("large.qm")),
        loose_bytes::Qm({{"Patcher", "Refresh", QStringLiteral("x")}}) +
            QByteArray(static_cast<int>(TranslationFile::kMaxBytes), '\0')));
    // The file is kMaxBytes bytes past a small valid translation, so it is refused before Qt reads
    // it.
    EXPECT_FALSE(translator.Load(folder.filePath(QStringLiteral("large.qm")), &problem));
    // The same translator loaded the xx files earlier, and a failed Load clears them.
    EXPECT_TRUE(translator.isEmpty()) << "what was loaded before is gone";
}

TEST(TranslationFile, SeedCorpusReplay)
{
    TestApplication();
    // 300 mutations per seed, with more than 5000 inputs required, as for the other corpora.
    EXPECT_GT(Replay(QStringLiteral(ELD_TRANSLATION_CORPUS_DIR), 300, loose_checks::CheckTranslation), 5000);
    // Names beginning "ok_" must pass Check, and every other seed must be refused.
    for (const QString& name : QDir(QStringLiteral(ELD_TRANSLATION_CORPUS_DIR)).entryList(QDir::Files))
        EXPECT_EQ(TranslationFile::Check(ReadAll(QStringLiteral(ELD_TRANSLATION_CORPUS_DIR "/") + name)).ok,
            name.startsWith(QLatin1String("ok_")))
            << name.toStdString();
}

} // namespace
