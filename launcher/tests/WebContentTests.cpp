// The web views' doors against what a peer can send them.
// - The markup door (forms/WebContentHtml): what the engine is given of a
//   peer's markup, against a table of markup, against the engine itself (it
//   builds the tree that was written: as many elements, as deep), at each
//   bound's edges, and over its seed corpus (launcher/tests/data/web_html)
//   with every cut and flipped bytes.
// - The load door (forms/WebContentReply, forms/WebContentView): each load
//   handed on by what the engine asked for and by its bytes: a font (a WOFF
//   whose table inflates to a gibibyte), style sheets and pictures under
//   every label, linked by a page of the launcher's own; the navigation a
//   page's markup asks for.
// - A hostile web-content table through the real news, alert and agreement
//   views: fonts and style sheets, universal rules over a deep tree, the
//   worst pages the bounds allow, a feed of empty items; each with the peak
//   memory and the longest stall of the event loop measured, and what can be
//   bounded by construction (the elements and the depth of the page the
//   engine holds) checked. And the demo's news as the player sees it.

#include "NewsFeedFixture.h"
#include "StallMeter.h"
#include "TimeInProportion.h"
#include "WebHtmlCheck.h"
#include "core/Config.h"
#include "core/RequestBounds.h"
#include "dialogs/EULADialog.h"
#include "dialogs/NewsFeedAlertDialog.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "forms/NewsFeedReader.h"
#include "forms/WebContentHtml.h"
#include "forms/WebContentReply.h"
#include "forms/WebContentView.h"
#include "testsupport/JsonValue.h"
#include "testsupport/PeakMemory.h"
#include "testsupport/Sanitized.h"
#include "testsupport/TestOperator.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Budget = WebContentHtml::Budget;

QString Written(const QString& html)
{
    Budget budget;
    return WebContentHtml::Fragment(html, budget);
}

// --- The markup door ------------------------------------------------------------

// What the engine is given of a peer's markup: only the elements and
// attributes the pages need, every element ended where the engine's parser
// would leave it, addresses checked and written again.
TEST(WebContentHtml, WhatTheEngineIsGivenOfAPeersMarkup)
{
    const struct {
        const char* name;
        const char* html;
        const char* written;
    } cases[] = {
        {"plain markup", "<p>Hello <b>world</b>, <i>again</i></p>",
            "<p>Hello <b>world</b>, <i>again</i></p>"},
        {"no style of any kind",
            "<style>@font-face{src:url(http://x/f.woff)}</style><link rel=stylesheet href=http://x/s.css>"
            "<p style='font-family:F' class='c' id='i'>t</p>",
            "<p id=\"i\" class=\"c\">t</p>"},
        {"no script, and no handler", "<script>x<p>y</script><b onclick='a()'>b</b>", "<b>b</b>"},
        {"no inline graphics, their content neither",
            "<svg><text>s</text><p>in</p></svg>1<svg/>2<math><mi>m</mi></math>3<canvas>c</canvas>4", "1234"},
        {"no form, frame, object, media or template",
            "<form action=http://x/><input name=p><button>go</button><select><option>o</select></form>"
            "<iframe src=http://x/>f</iframe><object data=http://x/o>o</object><video>v</video><template>t</"
            "template>",
            "go"},
        {"nothing of a head",
            "<meta http-equiv=refresh content=0;url=http://x/><base href=http://x/><title>t</"
            "title>body",
            "body"},
        {"an unknown element keeps its text",
            "<marquee><blink>x</blink></marquee><font face=A size=9>y</font>", "x<font>y</font>"},
        {"a paragraph ends where a block starts", "<p>a<p>b<div>c</div>", "<p>a</p><p>b</p><div>c</div>"},
        {"a paragraph ends around its open inline elements", "<p><b>x<ul><li>y</ul>",
            "<p><b>x</b></p><ul><li>y</li></ul>"},
        {"a block in an inline element is left out, its text stays", "<a href=http://x/><div>link</div></a>",
            "<a href=\"http://x/\">link</a>"},
        {"a link in a link ends the first", "<a href=http://a/>1<b><a href=http://b/>2</a>",
            "<a href=\"http://a/\">1<b></b></a><a href=\"http://b/\">2</a>"},
        {"list items end one another, only in a list", "<ul><li>a<li>b<div>c<li>d</ul><li>e",
            "<ul><li>a</li><li>b<div>c</div></li><li>d</li></ul>e"},
        {"terms and definitions only in a definition list", "<dl><dt>t<dd>d<dt>u</dl><dd>x",
            "<dl><dt>t</dt><dd>d</dd><dt>u</dt></dl>x"},
        {"a table's missing parts are written", "<table><td>a<td>b<tr><td>c</table>after",
            "<table><tbody><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></tbody></table>after"},
        {"a table holds no text of its own", "<table>text<caption>c</caption><tr><td>ok</table>",
            "<table><tbody><tr><td>ok</td></tr></tbody></table>"},
        {"a cell, a row and a section outside a table", "<td>a</td><tr>b<tbody>c", "abc"},
        {"end tags of what is not open", "</div></p><b>x</i></b></td>", "<b>x</b>"},
        {"a heading's end tag ends any heading", "<h1>a</h2>b", "<h1>a</h1>b"},
        {"text: markup characters escaped, references handed on", "a < b > c &amp; &lt;x&gt; &copy",
            "a &lt; b &gt; c &amp; &lt;x&gt; &copy;"},
        {"comments, document types, processing instructions",
            "<!DOCTYPE html><!-- c --><?x?><!--->a<![CDATA[b]]>", "a"},
        {"a '<' that starts no tag is text", "1 <2 </ 3> 4 <", "1 &lt;2  4 &lt;"},
        {"a tag the text ends in is none", "a<b class='x", "a"},
        {"attributes: the first of a name, lower case, quoted", "<P ALIGN=Center align=left Id=a id=b>x</P>",
            "<p id=\"a\" align=\"center\">x</p>"},
        {"addresses: web and mail links only, written again",
            "<a href=' http://x/?a=1&b=2&amp;c=3 '>1</a><a href=mailto:m@x>2</a><a href=javascript:x()>3</a>"
            "<a href=file:///etc/passwd>4</a><a href=/relative>5</a><a href=data:text/html,x>6</a>",
            "<a href=\"http://x/?a=1&amp;b=2&amp;c=3\">1</a><a "
            "href=\"mailto:m@x\">2</a><a>3</a><a>4</a><a>5</a>"
            "<a>6</a>"},
        {"a picture is its web address",
            "<img src='h&#116;tp://x/a b.png' alt='a\"b' width=12 height=34%>"
            "<img src=data:image/gif,x><img src=file:///p.png><img alt=none>",
            "<img src=\"http://x/a%20b.png\" alt=\"a&quot;b\" width=\"12\" height=\"34%\">"},
        {"an address with a reference the door does not read is dropped", "<img src='http://x/&eacute;.png'>",
            ""},
        {"sizes and colours within bounds",
            "<img src=http://x/p width=99999 height=-1><font color=red size=+8>f</font>",
            "<img src=\"http://x/p\"><font color=\"red\">f</font>"},
        {"a reference a text ends in, where a tag the door leaves out stood, is ended or written as text",
            "&#65<x>5; &#x41<!---->1; &rl<x>m; &copy<x>right &<x>amp; &amp<b>b</b>",
            "&#65;5; &#x41;1; &amp;rlm; &copy;right &amp;amp; &amp;<b>b</b>"},
        {"a big in a big is its tag only", "<big>a<big>b</big>c</big>d", "<big>ab</big>cd"},
        {"inline elements in one another past their depth are their tags only",
            "<p><b><i><u><s><a href=http://x/><em><span>deep</span></em></a></s></u></i></b>"
            "<br><img src=http://x/p></p>",
            "<p><b><i><u><s><a href=\"http://x/\"><em>deep</em></a></s></u></i></b>"
            "<br><img src=\"http://x/p\"></p>"},
        {"no floating alignment",
            "<img src=http://x/p align=left><table align=right><tr><td align=right>c</table>",
            "<img src=\"http://x/p\"><table><tbody><tr><td align=\"right\">c</td></tr></tbody></table>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString written = Written(QString::fromUtf8(c.html));
        EXPECT_EQ(written, QString::fromUtf8(c.written));
        EXPECT_EQ(ReadWebHtml(written).problem, std::string());
        EXPECT_EQ(Written(written), written) << "written again, the same";
    }
    EXPECT_EQ(Written(QString::fromUtf8("a\0b<b c=\"\0\">", 12)), QStringLiteral("ab<b></b>"))
        << "NUL is dropped";
}

// Markup of every element the door knows and many it does not, nested and
// ended at random, some of it broken.
QString RandomMarkup(std::mt19937& random, int tokens)
{
    static const char* const kNames[] = {"a", "b", "i", "u", "p", "div", "span", "ul", "ol", "li", "dl", "dt",
        "dd", "table", "tbody", "thead", "tfoot", "tr", "td", "th", "h1", "h2", "pre", "blockquote", "center",
        "font", "em", "strong", "br", "img", "hr", "small", "sup", "q", "caption", "col", "form", "input",
        "select", "option", "svg", "math", "style", "script", "iframe", "nobr", "button", "textarea", "title",
        "template", "object", "marquee", "frame", "body", "html", "head", "section", "article", "noscript",
        "xmp", "listing", "address", "image"};
    QString markup;
    for (int i = 0; i < tokens; ++i) {
        const char* name = kNames[random() % std::size(kNames)];
        switch (random() % 10) {
        case 0:
        case 1:
        case 2:
            markup += QStringLiteral("<%1%2>").arg(QLatin1String(name),
                random() % 3 == 0 ? QStringLiteral(" href='http://x/' src='http://y/z.png' class=c")
                                  : QString());
            break;
        case 3:
        case 4:
        case 5: markup += QStringLiteral("</%1>").arg(QLatin1String(name)); break;
        case 6:
        case 7: markup += QStringLiteral("t"); break;
        case 8: markup += random() % 2 == 0 ? QStringLiteral("&amp;") : QStringLiteral("<!--c-->"); break;
        default:
            // Characters that shape tags, in any order: broken tags, stray
            // quotes, names in upper case, attributes without values.
            for (int n = static_cast<int>(random() % 12); n > 0; --n)
                markup += QLatin1Char("<>/=\"' \t\nAbPi&!-"[random() % 17]);
        }
    }
    return markup;
}

void CountElements(const QWebElement& parent, int depth, int* count, int* deepest)
{
    for (QWebElement child = parent.firstChild(); !child.isNull(); child = child.nextSibling()) {
        ++*count;
        *deepest = qMax(*deepest, depth + 1);
        CountElements(child, depth + 1, count, deepest);
    }
}

// The elements below `root` and how deep they nest (the root not counted).
std::pair<int, int> ElementsBelow(const QWebElement& root)
{
    int count = 0;
    int deepest = 0;
    CountElements(root, 0, &count, &deepest);
    return {count, deepest};
}

// The engine builds the tree the door wrote, never more: as many elements,
// as deep, for markup of every shape (seeded; ELD_WEB_HTML_SWEEP=N for N
// documents in place of the CI's 1,000). So the bounds the door counts are
// the bounds of what the engine holds and lays out. Written again, the
// markup stays the same.
TEST(WebContentHtml, TheEngineBuildsTheTreeThatWasWritten)
{
    TestApplication();
    const int documents = qEnvironmentVariableIsSet("ELD_WEB_HTML_SWEEP")
        ? qEnvironmentVariableIntValue("ELD_WEB_HTML_SWEEP")
        : 1000;
    std::mt19937 random(20261216);
    QWebPage page;
    page.settings()->setAttribute(QWebSettings::AutoLoadImages, false); // the trees only: nothing is fetched
    for (int n = 0; n < documents; ++n) {
        const QString markup = RandomMarkup(random, 1 + static_cast<int>(random() % 200));
        const QString written = Written(markup);
        const WebHtmlReading reading = ReadWebHtml(written);
        ASSERT_EQ(reading.problem, std::string()) << markup.toStdString();
        page.mainFrame()->setHtml(QStringLiteral("<!doctype html><html><body><div id=root>") + written +
            QStringLiteral("</div></body></html>"));
        const auto [elements, depth] =
            ElementsBelow(page.mainFrame()->findFirstElement(QStringLiteral("#root")));
        ASSERT_EQ(elements, reading.elements)
            << markup.toStdString() << "\nwritten: " << written.toStdString();
        ASSERT_EQ(depth, reading.depth) << markup.toStdString() << "\nwritten: " << written.toStdString();
        ASSERT_EQ(Written(written), written) << markup.toStdString();
        // And written plainly (as a document past its elements is).
        Budget few;
        few.elements = static_cast<int>(random() % 40);
        const QByteArray document = WebContentHtml::Document(markup, few);
        const int body = document.indexOf("<body>") + 6;
        const QString plain = QString::fromUtf8(document.mid(body, document.lastIndexOf("</body>") - body));
        const WebHtmlReading plainly = ReadWebHtml(plain);
        ASSERT_EQ(plainly.problem, std::string()) << markup.toStdString();
        page.mainFrame()->setHtml(QStringLiteral("<!doctype html><html><body><div id=root>") + plain +
            QStringLiteral("</div></body></html>"));
        const auto [plainElements, plainDepth] =
            ElementsBelow(page.mainFrame()->findFirstElement(QStringLiteral("#root")));
        ASSERT_EQ(plainElements, plainly.elements)
            << markup.toStdString() << "\nwritten: " << plain.toStdString();
        ASSERT_EQ(plainDepth, plainly.depth) << markup.toStdString() << "\nwritten: " << plain.toStdString();
    }
}

// Each bound of the budget at its edges: what fits is written, what does not
// is left out with everything after it (also in the next piece of the page),
// and the budget says it was exhausted.
TEST(WebContentHtml, EachBoundEndsWhereItSays)
{
    const auto fragment = [](const QString& html, Budget& budget) {
        const QString written = WebContentHtml::Fragment(html, budget);
        EXPECT_EQ(ReadWebHtml(written).problem, std::string());
        return written;
    };
    {
        SCOPED_TRACE("elements");
        for (const int count :
            {0, 1, Budget::kMaxElements - 1, Budget::kMaxElements, Budget::kMaxElements + 1}) {
            SCOPED_TRACE(count);
            Budget budget;
            const QString written =
                fragment(QStringLiteral("<b></b>").repeated(count) + QStringLiteral("end"), budget);
            EXPECT_EQ(written.count(QStringLiteral("<b>")), qMin(count, Budget::kMaxElements));
            EXPECT_EQ(written.endsWith(QStringLiteral("end")), count <= Budget::kMaxElements);
            EXPECT_EQ(budget.exhausted, count > Budget::kMaxElements);
            EXPECT_EQ(
                fragment(QStringLiteral("<i>next</i>"), budget).isEmpty(), count >= Budget::kMaxElements);
        }
    }
    {
        SCOPED_TRACE("depth");
        for (const int depth : {Budget::kMaxDepth - 1, Budget::kMaxDepth, Budget::kMaxDepth + 1, 30000}) {
            SCOPED_TRACE(depth);
            Budget budget;
            const QString written = fragment(QStringLiteral("<div>").repeated(depth) + QStringLiteral("x") +
                    QStringLiteral("</div>").repeated(depth) + QStringLiteral("<b>after</b>"),
                budget);
            EXPECT_EQ(ReadWebHtml(written).depth, qMin(depth, static_cast<int>(Budget::kMaxDepth)));
            EXPECT_TRUE(written.endsWith(QStringLiteral("<b>after</b>"))) << "the text stays, the tags go";
            EXPECT_FALSE(budget.exhausted);
        }
    }
    {
        SCOPED_TRACE("cells of a row");
        for (const int cells : {Budget::kMaxCells, Budget::kMaxCells + 1, 1000}) {
            SCOPED_TRACE(cells);
            Budget budget;
            const QString written =
                fragment(QStringLiteral("<table><tr>") + QStringLiteral("<td><b>c</b></td>").repeated(cells) +
                        QStringLiteral("</tr><tr><td>next</td></tr></table>"),
                    budget);
            EXPECT_EQ(
                written.count(QStringLiteral("<td>")), qMin(cells, static_cast<int>(Budget::kMaxCells)) + 1);
            EXPECT_EQ(written.count(QStringLiteral("<b>")), qMin(cells, static_cast<int>(Budget::kMaxCells)))
                << "a dropped cell drops what it holds";
            EXPECT_TRUE(written.contains(QStringLiteral("next")));
        }
    }
    {
        SCOPED_TRACE("text");
        const QChar arabic(0x0627);
        const struct {
            const char* name;
            QString text;
            int kept;
        } cases[] = {
            {"simple, one short", QString(static_cast<int>(Budget::kMaxTextCost) - 1, QLatin1Char('a')),
                static_cast<int>(Budget::kMaxTextCost) - 1},
            {"simple, at the bound", QString(static_cast<int>(Budget::kMaxTextCost), QLatin1Char('a')),
                static_cast<int>(Budget::kMaxTextCost)},
            {"simple, one past", QString(static_cast<int>(Budget::kMaxTextCost) + 1, QLatin1Char('a')),
                static_cast<int>(Budget::kMaxTextCost)},
            {"complex, at the bound",
                QString(static_cast<int>(Budget::kMaxTextCost / Budget::kComplexCost), arabic),
                static_cast<int>(Budget::kMaxTextCost / Budget::kComplexCost)},
            {"complex, one past",
                QString(static_cast<int>(Budget::kMaxTextCost / Budget::kComplexCost) + 1, arabic),
                static_cast<int>(Budget::kMaxTextCost / Budget::kComplexCost)},
            {"a surrogate pair across the bound",
                QString(static_cast<int>(Budget::kMaxTextCost) - 9, QLatin1Char('a')) +
                    QString::fromUcs4(U"\U0001F600"),
                static_cast<int>(Budget::kMaxTextCost) - 9},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Budget budget;
            EXPECT_EQ(fragment(c.text, budget), c.text.left(c.kept));
            EXPECT_EQ(budget.exhausted, c.kept < c.text.size());
            EXPECT_GE(budget.textCost, 0);
            // Once the text is spent, whatever text comes next is left out.
            if (c.kept < c.text.size() || budget.textCost == 0) {
                EXPECT_EQ(fragment(QStringLiteral("<b>x</b>"), budget),
                    c.kept < c.text.size() ? QString() : QStringLiteral("<b></b>"));
                EXPECT_TRUE(budget.exhausted);
            }
            Budget again;
            EXPECT_EQ(WebContentHtml::Text(c.text, again), c.text.left(c.kept));
        }
    }
    {
        SCOPED_TRACE("text costs what the engine makes of it, at the bound and one past");
        const struct {
            const char* name;
            QString piece; // one piece of text
            int cost; // what it costs
        } cases[] = {
            {"a letter", QStringLiteral("a"), 1},
            {"white space, where a line may end", QStringLiteral(" "), Budget::kBreakCost},
            {"punctuation, where a line may end", QStringLiteral("-"), Budget::kBreakCost},
            {"a zero-width space", QStringLiteral("\u200B"), Budget::kBreakCost},
            {"a Chinese ideograph, after which a line may end", QStringLiteral("\u6587"), Budget::kBreakCost},
            {"an ideograph of the first extension", QStringLiteral("\u3400"), Budget::kBreakCost},
            {"the last ideograph", QStringLiteral("\u9FFF"), Budget::kBreakCost},
            {"a hiragana letter", QStringLiteral("\u3042"), Budget::kBreakCost},
            {"a katakana letter", QStringLiteral("\u30A2"), Budget::kBreakCost},
            {"an ideographic full stop", QStringLiteral("\u3002"), Budget::kBreakCost},
            {"a Hangul syllable, first and last", QStringLiteral("\uAC00\uD7A3"), 2 * Budget::kBreakCost},
            {"a full-width letter", QStringLiteral("\uFF21"), Budget::kBreakCost},
            // A combining mark continues its letter's cluster: one more.
            {"a kana voiced mark (combining) on a kana letter", QStringLiteral("\u304B\u3099"),
                Budget::kBreakCost + Budget::kComplexCost + 1},
            {"an ideographic tone mark (combining) on an ideograph", QStringLiteral("\u6587\u302A"),
                Budget::kBreakCost + Budget::kComplexCost + 1},
            {"a Hangul jamo (composed as it is laid out) after a letter", QStringLiteral("a\u1100"),
                1 + Budget::kComplexCost},
            {"past the Hangul syllables, after a letter", QStringLiteral("a\uD7B0"),
                1 + Budget::kComplexCost},
            {"an ideograph as a reference", QStringLiteral("&#x6587;"), 8},
            {"a right-to-left mark", QStringLiteral("\u200F"), Budget::kComplexCost},
            {"a right-to-left override", QStringLiteral("\u202E"), Budget::kComplexCost},
            {"a first strong isolate", QStringLiteral("\u2068"), Budget::kComplexCost},
            {"a complex letter as a decimal reference", QStringLiteral("&#1575;"), Budget::kComplexCost},
            {"a complex letter as a hexadecimal reference", QStringLiteral("&#x627;"), Budget::kComplexCost},
            {"a bidirectional mark as a reference", QStringLiteral("&#x200F;"), Budget::kComplexCost},
            {"a reference beyond Unicode (U+FFFD)", QStringLiteral("&#99999999;"), Budget::kComplexCost},
            {"a C1 control as a reference (a windows-1252 character)", QStringLiteral("&#153;"),
                Budget::kComplexCost},
            {"a surrogate pair as a reference", QStringLiteral("&#x1F600;"), 2 * Budget::kComplexCost},
            {"a simple letter as a reference: its characters", QStringLiteral("&#97;"), 5},
            {"a name of a simple character: its characters", QStringLiteral("&eacute;"), 8},
            // It may be a combining mark, so it is taken for one.
            {"any other name, after a letter: two complex characters continuing its cluster",
                QStringLiteral("a&rlm;"), 1 + 2 * Budget::kComplexCost + 1},
            {"a name not ended: its characters", QStringLiteral("&copy "), 5 + Budget::kBreakCost},
        };
        constexpr int kPieces = 1000;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            for (const int extra : {0, 1}) {
                Budget budget;
                budget.textCost = qint64{c.cost} * kPieces;
                EXPECT_EQ(fragment(c.piece.repeated(kPieces + extra), budget), c.piece.repeated(kPieces));
                EXPECT_EQ(budget.exhausted, extra == 1);
                EXPECT_EQ(budget.textCost, 0);
            }
        }
        SCOPED_TRACE("a line break of preformatted text");
        for (const QString& line : {QStringLiteral("\n"), QStringLiteral("\r\n"), QStringLiteral("\r")}) {
            const int lines = static_cast<int>(Budget::kMaxTextCost / (line.size() + Budget::kLineCost));
            for (const int extra : {0, 1}) {
                Budget budget;
                const QString written = fragment(
                    QStringLiteral("<pre>") + line.repeated(lines + extra) + QStringLiteral("</pre>"),
                    budget);
                EXPECT_EQ(written, QStringLiteral("<pre>") + line.repeated(lines) + QStringLiteral("</pre>"));
                EXPECT_EQ(budget.exhausted, extra == 1);
            }
            Budget budget;
            EXPECT_EQ(fragment(line.repeated(lines + 1), budget), line.repeated(lines + 1))
                << "outside a pre, where they are white space";
        }
    }
    {
        SCOPED_TRACE("a grapheme cluster costs the square of its length, at the bound and one past");
        // Its first character, then each character continuing it as many
        // more as the characters already in it.
        const auto clusterCost = [](qint64 first, qint64 continuing, qint64 each) {
            return first + continuing * each + continuing * (continuing + 1) / 2;
        };
        const auto fitting = [&](qint64 first, qint64 each) {
            qint64 fit = 0;
            while (clusterCost(first, fit + 1, each) <= Budget::kMaxTextCost)
                ++fit;
            return fit;
        };
        const QString acute = QStringLiteral("\u0301");
        const QString joinedEmoji = QStringLiteral("\u200D") + QString::fromUcs4(U"\U0001F469");
        const struct {
            const char* name;
            QString first; // the cluster's first character
            qint64 firstCost;
            QString continuing; // what continues it
            qint64 each; // what each costs of its own
            QString between; // written between them
        } cases[] = {
            {"combining marks", QStringLiteral("a"), 1, acute, Budget::kComplexCost, QString()},
            {"combining marks as references", QStringLiteral("a"), 1, QStringLiteral("&#x301;"),
                Budget::kComplexCost, QString()},
            {"combining marks as references to a name", QStringLiteral("a"), 1, QStringLiteral("&DownBreve;"),
                2 * Budget::kComplexCost, QString()},
            {"combining marks between tags the door drops", QStringLiteral("a"), 1, acute,
                Budget::kComplexCost, QStringLiteral("<x>")},
            {"combining marks between comments", QStringLiteral("a"), 1, acute, Budget::kComplexCost,
                QStringLiteral("<!---->")},
            {"variation selectors", QStringLiteral("a"), 1, QStringLiteral("\uFE0F"), Budget::kComplexCost,
                QString()},
            {"Hangul jamo", QStringLiteral("\u1100"), Budget::kComplexCost, QStringLiteral("\u1161"),
                Budget::kComplexCost, QString()},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The most that fit the page's text, and one more.
            const qint64 fit = fitting(c.firstCost, c.each);
            EXPECT_LT(fit, 1000) << "no cluster of thousands of characters fits";
            for (const qint64 extra : {0, 1}) {
                const int count = static_cast<int>(fit + extra);
                Budget budget;
                const QString written =
                    fragment(c.first + (c.between + c.continuing).repeated(count), budget);
                EXPECT_EQ(budget.exhausted, extra == 1);
                EXPECT_EQ(written.count(c.continuing), fit);
                if (extra == 0) {
                    EXPECT_EQ(budget.textCost, Budget::kMaxTextCost - clusterCost(c.firstCost, fit, c.each));
                }
            }
        }
        // Joined emoji are one cluster: each joiner and emoji continue it.
        Budget budget;
        const QString family = QString::fromUcs4(U"\U0001F469") + joinedEmoji.repeated(2000);
        (void)fragment(family, budget);
        EXPECT_TRUE(budget.exhausted) << "two thousand joined emoji are one cluster past the budget";
        // An element the door writes ends a cluster: marks in elements of
        // their own are clusters of their own.
        Budget apart;
        (void)fragment((QStringLiteral("<b>") + acute + QStringLiteral("</b>")).repeated(1000), apart);
        EXPECT_FALSE(apart.exhausted);
        EXPECT_EQ(apart.textCost, Budget::kMaxTextCost - 1000 * Budget::kComplexCost);
        // A title or date written as text is a cluster of its own.
        Budget text;
        EXPECT_EQ(WebContentHtml::Text(QStringLiteral("a") + acute.repeated(2000), text).size(),
            1 + fitting(1, Budget::kComplexCost));
    }
    {
        SCOPED_TRACE("inline elements in one another, at the bound and past it");
        for (const int depth :
            {Budget::kMaxInlineDepth - 1, Budget::kMaxInlineDepth, Budget::kMaxInlineDepth + 1, 1000}) {
            SCOPED_TRACE(depth);
            Budget budget;
            const QString written = fragment(QStringLiteral("<p>") + QStringLiteral("<i>").repeated(depth) +
                    QStringLiteral("x<br>") + QStringLiteral("</i>").repeated(depth) +
                    QStringLiteral("<b>after</b></p>"),
                budget);
            EXPECT_EQ(
                written.count(QStringLiteral("<i>")), qMin(depth, static_cast<int>(Budget::kMaxInlineDepth)));
            EXPECT_TRUE(written.contains(QStringLiteral("x<br>"))) << "the text and a line break stay";
            EXPECT_TRUE(written.endsWith(QStringLiteral("<b>after</b></p>")));
            EXPECT_FALSE(budget.exhausted);
        }
    }
    {
        SCOPED_TRACE("attribute values count as text, addresses and alternatives are bounded");
        const QString address = QStringLiteral("http://x/") + QString(2048 - 9, QLatin1Char('p'));
        EXPECT_EQ(Written(QStringLiteral("<img src='%1'>").arg(address)),
            QStringLiteral("<img src=\"%1\">").arg(address));
        EXPECT_EQ(Written(QStringLiteral("<img src='%1q'>").arg(address)), QString());
        EXPECT_EQ(Written(QStringLiteral("<img src=http://x/ alt='%1'>").arg(QString(256, QLatin1Char('a')))),
            QStringLiteral("<img src=\"http://x/\" alt=\"%1\">").arg(QString(256, QLatin1Char('a'))));
        EXPECT_EQ(Written(QStringLiteral("<img src=http://x/ alt='%1'>").arg(QString(257, QLatin1Char('a')))),
            QStringLiteral("<img src=\"http://x/\">"));
        // Bounded as written: a '<' takes four characters ("&lt;"), so what
        // is written reads back the same.
        EXPECT_EQ(Written(QStringLiteral("<img src=http://x/ alt='%1'>").arg(QString(64, QLatin1Char('<')))),
            QStringLiteral("<img src=\"http://x/\" alt=\"%1\">").arg(QStringLiteral("&lt;").repeated(64)));
        EXPECT_EQ(Written(QStringLiteral("<img src=http://x/ alt='%1'>").arg(QString(65, QLatin1Char('<')))),
            QStringLiteral("<img src=\"http://x/\">"));
        const QString ampersands = QStringLiteral("http://x/?") + QStringLiteral("&").repeated(2048 - 10);
        const QString written = Written(QStringLiteral("<a href='%1'>a</a>").arg(ampersands));
        EXPECT_EQ(written,
            QStringLiteral("<a href=\"%1\">a</a>")
                .arg(QString(ampersands).replace(QLatin1String("&"), QLatin1String("&amp;"))));
        EXPECT_EQ(Written(written), written) << "an address of many ampersands reads back the same";
        Budget budget;
        budget.textCost = 10;
        EXPECT_EQ(fragment(QStringLiteral("<img src=http://x/y>"), budget), QString())
            << "the address does not fit";
        EXPECT_TRUE(budget.exhausted);
    }
    {
        SCOPED_TRACE("a document is whole, plain past the elements, or refused past the text");
        Budget budget;
        bool complete = false;
        const QByteArray page =
            WebContentHtml::Document(QStringLiteral("<html><head><title>t</title><style>*{}</style>"
                                                    "</head><body bgcolor=red><p>Terms</p></body></html>"),
                budget, &complete);
        EXPECT_TRUE(complete);
        EXPECT_EQ(page,
            QByteArray("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><p>Terms</p></body>"
                       "</html>"));
        bool plain = true;
        (void)WebContentHtml::Document(QStringLiteral("<p>a</p>"), budget, &complete, &plain);
        EXPECT_FALSE(plain);
        // Past the elements: the text whole, in its blocks as far as they go.
        const struct {
            const char* name;
            int elements;
            const char* html;
            const char* body;
        } cases[] = {
            {"inline elements left out", 3, "<p>a <b>b</b> <a href=http://x/>c</a></p><p>d<br>e</p>",
                "<p>a b c</p><p>d<br>e</p>"},
            {"list items, terms and cells as blocks", 9,
                "<ul><li>a<li>b</ul><dl><dt>c<dd>d</dl><table><tr><td>e<td>f</table>"
                "<table><tr>"
                "<td>1<td>2<td>3<td>4<td>5<td>6<td>7<td>8<td>9<td>10<td>11<td>12<td>13<td>14<td>15<td>16<td>"
                "17"
                "<td>18<td>19<td>20<td>21<td>22<td>23<td>24<td>25<td>26<td>27<td>28<td>29<td>30<td>31<td>32<"
                "td>33"
                "</table>",
                "<div>a</div><div>b</div><div>c</div><div>d</div><div>e</div><div>f</div><div>1</div><div>2</"
                "div>"
                "<div>3</div> 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 "
                "32 33"},
            {"blocks past the elements as text of their own", 2, "<h1>a</h1><p>b</p><p>c</p><div>d<p>e</div>",
                "<h1>a</h1><p>b</p> c d e"},
            {"nothing but blocks that hold text", 1, "<ol><li><table><tr><td><ul><li>deep</ul></table></ol>",
                "<div> deep</div>"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Budget small;
            small.elements = c.elements;
            const QByteArray page =
                WebContentHtml::Document(QString::fromUtf8(c.html), small, &complete, &plain);
            EXPECT_TRUE(complete);
            EXPECT_TRUE(plain);
            EXPECT_EQ(page.mid(page.indexOf("<body>") + 6).chopped(14), QByteArray(c.body));
            EXPECT_EQ(ReadWebHtml(QString::fromUtf8(c.body)).problem, std::string());
        }
        // Past the text: refused, plainly or not.
        for (const int elements : {Budget::kMaxElements, 0}) {
            Budget small;
            small.elements = elements;
            small.textCost = 3;
            (void)WebContentHtml::Document(QStringLiteral("<p>abcd</p>"), small, &complete);
            EXPECT_FALSE(complete);
        }
    }
}

// The door reads markup of every shape in time in proportion to its size:
// four times the markup takes at most eight times the time (or a moment).
// Before, each comment searched the rest of the markup for a second kind of
// end: a feed of 256 Ki characters of comments held the window 4 s, one of
// 4 MiB for about twenty minutes.
TEST(WebContentHtml, EachShapeOfMarkupTakesTimeInProportionToItsSize)
{
    const auto repeated = [](const char* piece) {
        return [=](int size) {
            return QString::fromUtf8(piece).repeated(size / static_cast<int>(std::strlen(piece)));
        };
    };
    const auto around = [](const char* head, const char* piece) {
        return [=](int size) {
            return QString::fromUtf8(head) +
                QString::fromUtf8(piece).repeated(size / static_cast<int>(std::strlen(piece)));
        };
    };
    const struct {
        const char* name;
        std::function<QString(int)> markup;
        bool document = false; // written as a document (plainly, past its elements)
    } cases[] = {
        {"comments, none ended by \"--!>\"", repeated("<!--x-->")},
        {"comments, none ended by \"-->\"", repeated("<!--x--!>")},
        {"a comment never ended", around("<!--", "-- -")},
        {"a script never ended", around("<script>", "</scrip ")},
        {"text in a textarea never ended", around("<textarea>", "</<textarea ")},
        {"tags the door drops", repeated("<x>")},
        {"attributes of one tag", around("<b", " id=a href=x")},
        {"elements dropped with their content", repeated("<svg>")},
        {"references", repeated("&#1575;&rlm;&a")},
        {"references ended where a dropped tag stood", repeated("&#65<x>&rl<x>")},
        {"'<' starting no tag", repeated("< ")},
        {"paragraphs, as a document written plainly", repeated("<p>a</p><ul><li>b</ul>"), true},
    };
    const auto read = [](const QString& markup, bool document) {
        Budget budget;
        if (document)
            (void)WebContentHtml::Document(markup, budget);
        else
            (void)WebContentHtml::Fragment(markup, budget);
    };
    constexpr int kSmall = 256 * 1024;
    constexpr int kLarge = 4 * kSmall;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString small = c.markup(kSmall);
        const QString large = c.markup(kLarge);
        testsupport::ExpectTimeInProportion([&] { read(small, c.document); },
            [&] { read(large, c.document); },
            std::to_string(small.size()) + " and " + std::to_string(large.size()) + " characters");
    }
}

// The seed corpus of the door's fuzz target (docs/fuzzing.md), each seed,
// every cut of it and a few hundred byte flips: what is written holds every
// promise and reads back the same.
TEST(WebContentHtml, SeedCorpusReplay)
{
    const QDir corpus(QStringLiteral(ELD_WEB_HTML_CORPUS_DIR));
    const QStringList seeds = corpus.entryList(QDir::Files);
    ASSERT_GE(seeds.size(), 10);
    const auto check = [](const QByteArray& bytes) {
        Budget budget;
        const QString written = WebContentHtml::Fragment(QString::fromUtf8(bytes), budget);
        const WebHtmlReading reading = ReadWebHtml(written);
        EXPECT_EQ(reading.problem, std::string()) << bytes.toStdString();
        if (!budget.exhausted) {
            EXPECT_EQ(Written(written), written) << bytes.toStdString();
        }
    };
    std::mt19937 random(96);
    for (const QString& seed : seeds) {
        SCOPED_TRACE(seed.toStdString());
        QFile file(corpus.filePath(seed));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        ASSERT_FALSE(Written(QString::fromUtf8(bytes)).isEmpty());
        for (int cut = 0; cut <= bytes.size(); ++cut)
            check(bytes.left(cut));
        for (int round = 0; round < 300; ++round) {
            QByteArray mutated = bytes;
            for (int e = 1 + static_cast<int>(random() % 8); e > 0; --e)
                mutated[static_cast<int>(random() % mutated.size())] =
                    "<>/=\"' &!-x\0\xC3\xA9"[random() % 15];
            check(mutated);
        }
    }
}

// --- The load door --------------------------------------------------------------

// The test operator: "/files/" serves a folder, "/hostile/woff" the WOFF
// font whose one table inflates to a gibibyte, labelled as a style sheet.
class WebContentViews : public NewsFeedFixture {
protected:
    void SetUp() override
    {
        NewsFeedFixture::SetUp();
        ASSERT_TRUE(m_folder.isValid());
        m_operator = std::make_unique<testsupport::TestOperator>(
            R"({"routes": [{"prefix": "/files/", "service": "static", "root": )" +
            testsupport::JsonValue::Quote(m_folder.path().toStdString()) +
            R"(}, {"prefix": "/hostile/", "service": "static", "root": )" +
            testsupport::JsonValue::Quote(m_folder.path().toStdString()) +
            R"(, "faults": [{"path": "/hostile/woff", "hostile": "woff_tables"}]}]})");
        Config::SetValue(QStringLiteral("URL.NewsFeed"), Base() + QStringLiteral("/files/feed.xml"), false);
    }
    // The bytes the operator serves at `path`.
    QByteArray Fetch(const QString& path)
    {
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(Base() + path)));
        EXPECT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, 30000));
        const QByteArray bytes = reply->readAll();
        delete reply;
        return bytes;
    }
    void Put(const QString& name, const QByteArray& bytes)
    {
        QFile file(m_folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    // Whether the view's access refused `address` (logged without its query).
    bool Refused(const QString& address, const QString& why) const
    {
        return m_messages.Contains(QtWarningMsg,
            QStringLiteral("Web content: refused to load ") + address + QStringLiteral(" (") + why +
                QLatin1Char(')'));
    }
    // Waits until the operator's journal stops growing.
    void WaitForLoadsToSettle()
    {
        size_t seen = 0;
        for (int still = 0; still < 4;) {
            QTest::qWait(150);
            const size_t now = m_operator->Journal().size();
            still = now == seen ? still + 1 : 0;
            seen = now;
        }
    }

    QTemporaryDir m_folder;
};

// The labels a peer gives: the extensions the operator's static files are
// served under and the Content-Type each gets.
const char* const kLabels[] = {"css", "png", "woff", "bin", "txt"};

// A page of the launcher's own (shown as it is, past the markup door) that
// links a font, style sheets and pictures, each under every label: what the
// engine is handed is decided by what it asked for and by the bytes, never
// by the label. A style sheet asked for is handed on as text only, within
// its bound; anything else only as a picture (the door's PNG); a font never,
// however it is asked for (a style sheet, a font face, a picture) and
// whatever it is called. The font's table inflates to a gibibyte: handed on,
// it would take gigabytes and a minute of the window.
TEST_F(WebContentViews, EachLoadIsHandedOnByWhatWasAskedForAndItsBytes)
{
    const QByteArray woff = Fetch(QStringLiteral("/hostile/woff"));
    ASSERT_TRUE(woff.startsWith("wOFF"));
    QImage picture(6, 2, QImage::Format_RGB32);
    picture.fill(Qt::darkBlue);
    QByteArray png;
    {
        QBuffer buffer(&png);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        ASSERT_TRUE(picture.save(&buffer, "PNG"));
    }
    const QByteArray sheet = "#probe { display: block; width: 123px; height: 5px }\n";
    QByteArray big;
    while (big.size() <= WebContentBudget::kMaxStyleSheetBytes)
        big += "#probe { width: 7px }\n";
    for (const char* label : kLabels) {
        for (const char* name : {"fontlink", "fontface", "fontimg"})
            Put(QStringLiteral("%1.%2").arg(QLatin1String(name), QLatin1String(label)), woff);
        Put(QStringLiteral("sheet.%1").arg(QLatin1String(label)), sheet);
        Put(QStringLiteral("big.%1").arg(QLatin1String(label)), big);
        Put(QStringLiteral("picture.%1").arg(QLatin1String(label)), png);
        Put(QStringLiteral("picsheet.%1").arg(QLatin1String(label)), png);
    }

    QWebView view;
    view.resize(kViewWidth, kViewHeight);
    view.show();
    SetUpWebContentView(&view);
    for (const char* label : kLabels) {
        SCOPED_TRACE(label);
        const QString files = Base() + QStringLiteral("/files/");
        const QString suffix = QLatin1Char('.') + QLatin1String(label);
        const QString page = QStringLiteral(
            "<!doctype html><html><head>"
            "<link rel=stylesheet href='%1sheet%2'><link rel=stylesheet href='%1fontlink%2'>"
            "<link rel=stylesheet href='%1big%2'><link rel=stylesheet href='%1picsheet%2'>"
            "<style>@font-face { font-family: F; src: url(%1fontface%2) } p { font-family: F }</style>"
            "</head><body><p>text in the font</p><div id=probe></div>"
            "<img id=picture src='%1picture%2'><img id=font src='%1fontimg%2'></body></html>")
                                 .arg(files, suffix);
        const testsupport::PeakMemory peak;
        StallMeter stalls;
        ShowWebContentHtml(&view, page);
        const QString tooLarge = QStringLiteral("The style sheet is too large");
        const QString fonts = QStringLiteral("Web fonts are not loaded");
        const QString none = QStringLiteral("A style sheet was asked for and this is none");
        const std::pair<const char*, QString> refusals[] = {{"fontlink", tooLarge}, {"big", tooLarge},
            {"picsheet", none}, {"fontface", fonts}, {"fontimg", fonts}};
        QWebFrame* frame = view.page()->mainFrame();
        const auto settled = [&] {
            for (const auto& [name, why] : refusals)
                if (!Refused(files + QLatin1String(name) + suffix, why))
                    return false;
            return frame->findFirstElement(QStringLiteral("#picture")).geometry().width() == 6;
        };
        EXPECT_TRUE(QTest::qWaitFor(settled, 30000)) << "each load refused as it must be, the picture shown";
        EXPECT_FALSE(view.grab().isNull());
        EXPECT_EQ(frame->findFirstElement(QStringLiteral("#probe")).geometry().width(), 123)
            << "the style sheet was handed on, the one past its bound not";
        std::printf("[%s] longest stall %lld ms, peak growth %ld KiB\n", label,
            static_cast<long long>(stalls.LongestMs()), peak.GrowthKiB());
        EXPECT_LT(stalls.LongestMs(), 3000);
        if (peak.Valid()) {
            EXPECT_LT(peak.GrowthKiB(), 300 * 1024);
        }
    }
    // A page in a page asked for through the view's access (the engine asks
    // for frames and objects as navigations, which the page refuses) is
    // refused before it is sent.
    QNetworkRequest document(QUrl(Base() + QStringLiteral("/files/page.html")));
    document.setRawHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    QNetworkReply* reply = view.page()->networkAccessManager()->get(document);
    EXPECT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, 5000));
    EXPECT_EQ(reply->error(), QNetworkReply::ContentAccessDenied);
    EXPECT_TRUE(Refused(
        Base() + QStringLiteral("/files/page.html"), QStringLiteral("pages in a page are not loaded")));
    delete reply;
    // The font's bytes were asked for and sent, so each refusal above was the door's.
    int fontLoads = 0;
    for (const testsupport::OperatorRequest& request : m_operator->Journal())
        fontLoads += request.path.find("/files/font") == 0 ? 1 : 0;
    EXPECT_EQ(fontLoads, 3 * static_cast<int>(std::size(kLabels)));
    for (const testsupport::OperatorRequest& request : m_operator->Journal())
        EXPECT_NE(request.path, "/files/page.html");
}

// What a page's markup asks of the view beyond its content, in a page of the
// launcher's own (past the markup door, which leaves all of it out of a
// peer's): a refresh, a form sent either way, a frame, an object, an embed
// (the engine asks for each of these as a navigation). The view refuses each
// before anything is sent; nothing reaches the server.
TEST_F(WebContentViews, ThePageRefusesEveryNavigationItsMarkupAsksFor)
{
    QWebView view;
    view.resize(kViewWidth, kViewHeight);
    view.show();
    SetUpWebContentView(&view);
    const QString page = QStringLiteral(
        "<p id=marker>page</p><meta http-equiv=refresh content='0;url=%1/page/refresh'>"
        "<form action='%1/page/steal'><input name=password value=hunter2><input id=get type=submit></form>"
        "<form method=post action='%1/page/post'><input name=password value=hunter2><input id=post "
        "type=submit>"
        "</form><iframe src='%1/page/frame'></iframe><object data='%1/page/object'></object>"
        "<embed src='%1/page/embed'>")
                             .arg(Base());
    ShowWebContentHtml(&view, page);
    const QString refused = QStringLiteral("Web content: refused navigation to ") + Base();
    EXPECT_TRUE(WaitForWarning(refused + QStringLiteral("/page/refresh")));
    EXPECT_TRUE(WaitForWarning(refused + QStringLiteral("/page/frame")));
    EXPECT_TRUE(WaitForWarning(refused + QStringLiteral("/page/object")));
    EXPECT_TRUE(WaitForWarning(refused + QStringLiteral("/page/embed")));
    QWebFrame* frame = view.page()->mainFrame();
    for (const auto& [id, target] : {std::pair{"#get", "/page/steal "}, std::pair{"#post", "/page/post "}}) {
        SCOPED_TRACE(id);
        const QWebElement send = frame->findFirstElement(QLatin1String(id));
        ASSERT_FALSE(send.isNull());
        // Pressed until the page asks to go (a press may only focus the view).
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, send.geometry().center());
                return !m_messages.Texts(QtWarningMsg).filter(refused + QLatin1String(target)).isEmpty();
            },
            10000));
    }
    WaitForLoadsToSettle();
    EXPECT_TRUE(view.url().isEmpty()) << view.url().toString().toStdString();
    EXPECT_EQ(frame->findFirstElement(QStringLiteral("#marker")).toPlainText(), QStringLiteral("page"));
    for (const testsupport::OperatorRequest& request : m_operator->Journal())
        ADD_FAILURE() << "reached the server: " << request.path;
    for (const QString& text : m_messages.Texts(QtWarningMsg) + m_messages.Texts(QtDebugMsg))
        EXPECT_FALSE(text.contains(QStringLiteral("hunter2"))) << "a form's values stay out of the log";
}

// --- Hostile content through the real views --------------------------------------

// The longest the event loop may stand still on a busy machine, and what a
// page may add to the peak resident size. On the machine the bounds were
// chosen on (eight cores under a load of about ten), the worst of these
// pages held the window for at most about 0.7 s; the bound leaves room for a
// loaded two-core machine. The by-construction bounds are checked exactly.
constexpr qint64 kLongestStallMs = 3000;
constexpr long kGrowthKiB = 300 * 1024;

// Text the engine lays out slowest for its cost: Arabic (8) and Latin (1)
// letters in turn, each pair a change of direction.
QString SlowText(int pairs)
{
    return QStringLiteral("\u0627a").repeated(pairs);
}

// One hostile piece of markup for a news item, an alert and an agreement,
// and the longest stall of the event loop it may cause.
struct HostileRow {
    const char* name;
    std::function<QString()> markup;
    qint64 longestStallMs = kLongestStallMs;
};
// The elements and the text cost each row may use: what a page's budget
// leaves beside a news item's template, title and date, so that every row
// fits an agreement whole (an agreement past the budget's text is refused,
// not shown; past its elements it is shown plainly).
constexpr int kRowElements = Budget::kMaxElements - 8;
constexpr qint64 kRowTextCost = Budget::kMaxTextCost - 64;

// How many combining marks on one letter a row's text takes: the letter,
// each mark's own cost, and as many more as the characters already in the
// cluster.
int ClusterMarks()
{
    qint64 marks = 0;
    while (1 + (marks + 1) * Budget::kComplexCost + (marks + 1) * (marks + 2) / 2 <= kRowTextCost)
        ++marks;
    return static_cast<int>(marks);
}

const HostileRow kHostileRows[] = {
    {"a web font under a style sheet's label, with style sheets and pictures",
        [] {
            return QStringLiteral(
                "<style>@font-face { font-family: F; src: url({base}/hostile/woff) } * { font-family: F "
                "}</style>"
                "<link rel=stylesheet href='{base}/hostile/woff'><link rel=stylesheet "
                "href='{base}/files/sheet.css'>"
                "<p style=\"font-family: F; background: url({base}/files/picture.png)\">text</p>"
                "<img src='{base}/hostile/woff'><img src='{base}/files/fontimg.png'><img "
                "src='{base}/files/picture.png'>");
        }},
    {"universal rules over a deep tree",
        [] {
            return QStringLiteral("<style>") + QStringLiteral("* * * * { color: red }\n").repeated(15000) +
                QStringLiteral("</style>") + QStringLiteral("<div style='padding: 1px'>").repeated(20000) +
                QStringLiteral("x") + QStringLiteral("</div>").repeated(20000);
        }},
    {"a deep tree at the depth bound, to the element bound",
        [] {
            const int depth = Budget::kMaxDepth;
            return (QStringLiteral("<div>").repeated(depth) + QStringLiteral("x") +
                QStringLiteral("</div>").repeated(depth))
                .repeated(kRowElements / depth);
        }},
    {"inline boxes of slow text, to the element and text bounds",
        [] {
            // Each box's text costs what the budget holds for it.
            const int boxes = kRowElements - 1;
            const int pairs = static_cast<int>(kRowTextCost / boxes / (Budget::kComplexCost + 1));
            return QStringLiteral("<p>") +
                (QStringLiteral("<b>") + SlowText(pairs) + QStringLiteral("</b>")).repeated(boxes) +
                QStringLiteral("</p>");
        }},
    {"a table at the cell bound, to the element bound",
        [] {
            // The table, its section, the first row and its cells; then rows of one cell.
            const int rows = (kRowElements - 3 - Budget::kMaxCells) / 2;
            return QStringLiteral("<table><tr>") +
                QStringLiteral("<td>x</td>").repeated(Budget::kMaxCells * 4) + QStringLiteral("</tr>") +
                QStringLiteral("<tr><td>y</td></tr>").repeated(rows) + QStringLiteral("</table>");
        }},
    {"the news page's own floating classes on every element",
        [] {
            return QStringLiteral(
                "<span class=launcherNewsItemTitle>x</span><span class=launcherNewsItemDate>y</span>")
                .repeated(kRowElements / 2);
        }},
    {"tags the door drops, as many as the feed's bound holds",
        [] {
            // Written into the feed as text, each "<x>" takes 9 bytes ("&lt;x&gt;").
            const qint64 feed = request_bounds::BoundsOf(request_bounds::RequestKind::NewsFeed).maxBytes;
            return QStringLiteral("<x>").repeated(static_cast<int>((feed - 1024) / 9));
        }},
    {"a list to the element bound",
        [] {
            return QStringLiteral("<ol>") + QStringLiteral("<li>x</li>").repeated(kRowElements - 1) +
                QStringLiteral("</ol>");
        }},
    {"inline boxes of text turned about by bidirectional marks, to the element and text bounds",
        [] {
            // A right-to-left mark between Latin letters is a change of
            // direction as an Arabic letter is, and costs as much.
            const int boxes = kRowElements - 1;
            const int pairs = static_cast<int>(kRowTextCost / boxes / (Budget::kComplexCost + 1));
            return QStringLiteral("<p>") +
                (QStringLiteral("<b>") + QStringLiteral("a\u200F").repeated(pairs) + QStringLiteral("</b>"))
                    .repeated(boxes) +
                QStringLiteral("</p>");
        }},
    {"inline boxes of slow text written as character references, to the element and text bounds",
        [] {
            // "&#1575;" (7 characters) is an Arabic letter, and costs as much.
            const int boxes = kRowElements - 1;
            const int pairs = static_cast<int>(kRowTextCost / boxes / (Budget::kComplexCost + 1));
            return QStringLiteral("<p>") +
                (QStringLiteral("<b>") + QStringLiteral("&#1575;a").repeated(pairs) + QStringLiteral("</b>"))
                    .repeated(boxes) +
                QStringLiteral("</p>");
        }},
    {"blank lines of preformatted text in inline elements to their depth, to the text bound",
        [] {
            const int depth = Budget::kMaxInlineDepth;
            return QStringLiteral("<pre>") + QStringLiteral("<b>").repeated(depth) +
                QStringLiteral("\n").repeated(static_cast<int>(kRowTextCost / (1 + Budget::kLineCost))) +
                QStringLiteral("</b>").repeated(depth) + QStringLiteral("</pre>");
        }},
    {"a word a line in a quotation too narrow for more, in inline elements to their depth, to the text bound",
        [] {
            // Nine quotations in one another leave no room at all.
            const int depth = Budget::kMaxInlineDepth;
            return QStringLiteral("<blockquote>").repeated(9) + QStringLiteral("<b>").repeated(depth) +
                QStringLiteral("a ").repeated(static_cast<int>(kRowTextCost / (1 + Budget::kBreakCost))) +
                QStringLiteral("</b>").repeated(depth) + QStringLiteral("</blockquote>").repeated(9);
        }},
    {"a word a line in a cell beside the widest pictures, to the text bound",
        [] {
            return QStringLiteral("<table><tr>") +
                QStringLiteral("<td><img src='{base}/files/picture.png' width=9999></td>")
                    .repeated(Budget::kMaxCells - 1) +
                QStringLiteral("<td>") +
                QStringLiteral("a ").repeated(
                    static_cast<int>((kRowTextCost - 4096) / (1 + Budget::kBreakCost))) +
                QStringLiteral("</td></tr></table>");
        }},
    {"the largest glyphs, in inline elements to their depth and bigs in one another, to the text bound",
        [] {
            // Each big in a big would be larger again: 25 of them, glyphs of
            // thousands of pixels, a word a line.
            const int depth = Budget::kMaxInlineDepth - 1;
            return QStringLiteral("<h1>") + QStringLiteral("<font size=7>").repeated(depth) +
                QStringLiteral("<big>").repeated(25) +
                QStringLiteral("W ").repeated(static_cast<int>(kRowTextCost / (1 + Budget::kBreakCost))) +
                QStringLiteral("</big>").repeated(25) + QStringLiteral("</font>").repeated(depth) +
                QStringLiteral("</h1>");
        }},
    {"inline boxes of Chinese and Latin letters in turn, to the element and text bounds",
        [] {
            // Each change of script is a run of its own, in its own font.
            // (The character set named, for the agreement's file.)
            const int boxes = kRowElements - 1;
            const int pairs = static_cast<int>(kRowTextCost / boxes / (Budget::kBreakCost + 1));
            return QStringLiteral("<meta charset=utf-8><p>") +
                (QStringLiteral("<b>") + QStringLiteral("\u6587a\uAC00a").repeated(pairs / 2) +
                    QStringLiteral("</b>"))
                    .repeated(boxes) +
                QStringLiteral("</p>");
        }},
    {"a Chinese character a line in a quotation too narrow for more, in inline elements to their depth, to "
     "the "
     "text bound",
        [] {
            const int depth = Budget::kMaxInlineDepth;
            return QStringLiteral("<meta charset=utf-8>") + QStringLiteral("<blockquote>").repeated(9) +
                QStringLiteral("<b>").repeated(depth) +
                QStringLiteral("\u6587\u5B57")
                    .repeated(static_cast<int>(kRowTextCost / 2 / Budget::kBreakCost)) +
                QStringLiteral("</b>").repeated(depth) + QStringLiteral("</blockquote>").repeated(9);
        }},
    // One cluster of 10,700 marks held an alert 1.0 to 1.7 s; now a page's
    // text takes one of a few hundred.
    {"one grapheme cluster of combining marks, as long as the text bound takes",
        [] {
            return QStringLiteral("<p>a") + QStringLiteral("\u0301").repeated(ClusterMarks()) +
                QStringLiteral("</p>");
        },
        1000},
    {"one grapheme cluster of combining marks between tags the door drops, as long as the text bound takes",
        [] {
            return QStringLiteral("<p>a") + QStringLiteral("<x>\u0301").repeated(ClusterMarks()) +
                QStringLiteral("</p>");
        },
        1000},
    {"comments the door passes over, as many as the feed's bound holds",
        [] {
            // Written into the feed as text, each "<!--x-->" takes 14 bytes.
            const qint64 feed = request_bounds::BoundsOf(request_bounds::RequestKind::NewsFeed).maxBytes;
            return QStringLiteral("<!--x-->").repeated(static_cast<int>((feed - 1024) / 14));
        }},
};

class HostileWebContent : public WebContentViews {
protected:
    enum class View {
        News,
        Alert,
        Agreement
    };
    static const char* NameOf(View view)
    {
        return view == View::News ? "news" : view == View::Alert ? "alert" : "agreement";
    }

    // A feed of one item holding `description` (a high alert when `alert`).
    static QByteArray Feed(const QString& description, bool alert)
    {
        return "<rss><channel><item><title>hostile</title><pubDate>Tue, 06 Jan 2015 08:00:00 GMT</pubDate>" +
            QByteArray(alert ? "<category>high</category>" : "") + "<description>" +
            description.toHtmlEscaped().toUtf8() + "</description></item></channel></rss>";
    }

    // Shows `feed` in the news view (its next page), waits until it is laid
    // out and painted, and gives its frame.
    QWebFrame* ShowFeed(const QByteArray& feed)
    {
        Put(QStringLiteral("feed.xml"), feed);
        QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
        if (m_loaded->isEmpty() && !m_connected) {
            m_connected = true;
            m_view->ConnectSignals(nullptr);
        } else {
            Refresh();
        }
        EXPECT_TRUE(WaitForLoads(++m_pages));
        EXPECT_TRUE(!shown.isEmpty() || shown.wait(60000));
        Paint(m_view.get());
        return m_view->page()->mainFrame();
    }
    // The alert dialog the last feed opened: its page, laid out and painted.
    QWebFrame* ShowAlert()
    {
        NewsFeedAlertDialog* dialog = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* open = qobject_cast<NewsFeedAlertDialog*>(window); open != nullptr && open->isVisible())
                dialog = open;
        if (dialog == nullptr)
            return nullptr;
        QWebView* view = dialog->View();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return !view->page()
                            ->mainFrame()
                            ->findFirstElement(QStringLiteral(".launcherNewsItemsContainer"))
                            .isNull();
            },
            60000));
        Paint(view);
        m_alert = dialog;
        return view->page()->mainFrame();
    }
    // Shows `document` as the one agreement due, laid out and painted; null
    // when the view refused it (a warning says so).
    QWebFrame* ShowAgreement(const QByteArray& document)
    {
        const QString name = QStringLiteral("agreement-%1.html").arg(++m_agreements);
        QFile file(QDir(m_config.Dir()).filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(document);
        file.close();
        Config::SetValue(QStringLiteral("Legal.en.Titles"), QStringLiteral("Terms"), false);
        Config::SetValue(QStringLiteral("Legal.en.FilePaths"), name, false);
        m_agreement = std::make_unique<EULADialog>(QStringLiteral("alice"));
        m_agreement->show();
        const QString refused = QStringLiteral("Web content: refused to load ") +
            QUrl::fromLocalFile(QDir(m_config.Dir()).filePath(name)).toString();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return m_agreement->IsDocumentLoaded() ||
                    !m_messages.Texts(QtWarningMsg).filter(refused).isEmpty();
            },
            60000));
        QWebView* view = m_agreement->findChild<QWebView*>(QStringLiteral("docBrowser"));
        Paint(view);
        return m_agreement->IsDocumentLoaded() ? view->page()->mainFrame() : nullptr;
    }
    // Painted at the top and at the end, as the player sees it.
    static void Paint(QWebView* view)
    {
        EXPECT_FALSE(view->grab().isNull());
        QWebFrame* frame = view->page()->mainFrame();
        frame->setScrollBarValue(Qt::Vertical, frame->scrollBarMaximum(Qt::Vertical));
        EXPECT_FALSE(view->grab().isNull());
    }
    // What the engine holds, bounded by construction: the elements of the
    // page (the markup door's and the page's own) and how deep they nest.
    static void ExpectBounded(QWebFrame* frame, View view)
    {
        if (frame == nullptr)
            return;
        const auto [elements, depth] = ElementsBelow(frame->documentElement());
        // The page's own: html, head and its contents, body; the news page's
        // two containers (each item's template counts in the budget).
        const int own = view == View::Agreement ? 5 : 8;
        const int ownDepth = view == View::Agreement ? 2 : 6;
        EXPECT_LE(elements, Budget::kMaxElements + own);
        EXPECT_LE(depth, Budget::kMaxDepth + ownDepth);
        std::printf("  %d elements, %d deep\n", elements, depth);
    }
    void CloseViews()
    {
        if (m_alert != nullptr)
            m_alert->close();
        m_agreement.reset();
        QTest::qWait(50);
    }

    int m_pages = 0;
    int m_agreements = 0;
    bool m_connected = false;
    QPointer<NewsFeedAlertDialog> m_alert;
    std::unique_ptr<EULADialog> m_agreement;
};

// Every row of the hostile table through a view: each row through one of
// the three in CI (they take turns), through all three with
// ELD_WEB_CONTENT_FULL=1. Each ends within the memory and stall bounds,
// with a page the engine holds within the door's bounds.
TEST_F(HostileWebContent, EachPageEndsInBoundedTimeAndMemoryInEveryView)
{
    const bool full = qEnvironmentVariableIsSet("ELD_WEB_CONTENT_FULL");
    // What the rows link to.
    Put(QStringLiteral("sheet.css"), "* { font-family: F }");
    QImage picture(6, 2, QImage::Format_RGB32);
    picture.fill(Qt::darkBlue);
    ASSERT_TRUE(picture.save(m_folder.filePath(QStringLiteral("picture.png")), "PNG"));
    Put(QStringLiteral("fontimg.png"), Fetch(QStringLiteral("/hostile/woff")));
    const View views[] = {View::News, View::Alert, View::Agreement};
    int turn = 0;
    for (const HostileRow& row : kHostileRows) {
        const QString markup = row.markup().replace(QLatin1String("{base}"), Base());
        for (const View view : views) {
            if (!full && view != views[turn % 3])
                continue;
            SCOPED_TRACE(std::string(row.name) + " in the " + NameOf(view));
            const testsupport::PeakMemory peak;
            StallMeter stalls;
            QWebFrame* frame = nullptr;
            if (view == View::Agreement) {
                frame = ShowAgreement("<html><body>" + markup.toUtf8() + "</body></html>");
            } else {
                frame = ShowFeed(Feed(markup, view == View::Alert));
                if (view == View::Alert) {
                    frame = ShowAlert();
                    EXPECT_NE(frame, nullptr) << "the alert was shown";
                }
            }
            const qint64 longest = stalls.LongestMs();
            std::printf("%s in the %s: longest stall %lld ms, peak growth %ld KiB\n", row.name, NameOf(view),
                static_cast<long long>(longest), peak.GrowthKiB());
            if (view == View::Agreement) {
                EXPECT_NE(frame, nullptr) << "the agreement fits the budget and is shown whole";
            }
            ExpectBounded(frame, view);
            // The sanitized build lays out several times slower.
            EXPECT_LT(longest, row.longestStallMs * testsupport::RoundsForBuild(1, 3));
            if (peak.Valid()) {
                EXPECT_LT(peak.GrowthKiB(), kGrowthKiB);
            }
            CloseViews();
        }
        ++turn;
    }
    // No style sheet was asked for (the door left every link and rule out), and
    // what was asked for as a picture but is a font was refused.
    for (const testsupport::OperatorRequest& request : m_operator->Journal()) {
        EXPECT_NE(request.path, "/files/sheet.css");
        if (request.path == "/hostile/woff" || request.path == "/files/fontimg.png") {
            EXPECT_TRUE(Refused(
                Base() + QString::fromStdString(request.path), QStringLiteral("Web fonts are not loaded")))
                << request.path;
        }
    }
}

// A feed of empty items at its reply's bound (4 MiB, 600,000 items), in the
// news view and as high alerts: the feed is read only as far as a page
// shows, so the page holds kMaxItemsShown items, and neither the memory
// held nor the window's stall grows with the feed. (The agreement has no
// items: its rows are a document of one empty paragraph more than the
// budget's elements, which is shown plainly with as many as they hold, and
// one of a character more than its text, which is refused whole.)
TEST_F(HostileWebContent, AFeedOfEmptyItemsIsReadOnlyAsFarAsThePageShows)
{
    const qint64 bound = request_bounds::BoundsOf(request_bounds::RequestKind::NewsFeed).maxBytes;
    for (const bool alert : {false, true}) {
        SCOPED_TRACE(alert ? "alerts" : "news");
        const QByteArray head = "<rss><channel>";
        const QByteArray tail = "</channel></rss>";
        const QByteArray item = alert ? "<item><category>high</category></item>" : "<item/>";
        const QByteArray feed =
            head + item.repeated(static_cast<int>((bound - head.size() - tail.size()) / item.size())) + tail;
        ASSERT_LE(feed.size(), bound);
        const testsupport::PeakMemory peak;
        StallMeter stalls;
        QWebFrame* frame = ShowFeed(feed);
        EXPECT_EQ(m_view->Items().size(), NewsFeedDisplayer::kMaxItemsShown);
        EXPECT_EQ(frame->findAllElements(QStringLiteral(".launcherNewsItemContainer")).count(),
            NewsFeedDisplayer::kMaxItemsShown);
        if (alert) {
            QWebFrame* shown = ShowAlert();
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(shown->findAllElements(QStringLiteral(".launcherNewsItemContainer")).count(),
                NewsFeedDisplayer::kMaxItemsShown);
        }
        std::printf("empty items (%s): longest stall %lld ms, peak growth %ld KiB\n",
            alert ? "alerts" : "news", static_cast<long long>(stalls.LongestMs()), peak.GrowthKiB());
        EXPECT_LT(stalls.LongestMs(), kLongestStallMs);
        if (peak.Valid()) {
            EXPECT_LT(peak.GrowthKiB(), 64 * 1024) << "what a page of 200 items takes";
        }
        CloseViews();
    }
    const testsupport::PeakMemory peak;
    StallMeter stalls;
    QWebFrame* plain = ShowAgreement(
        "<html><body>" + QByteArray("<p></p>").repeated(Budget::kMaxElements + 1) + "</body></html>");
    ASSERT_NE(plain, nullptr) << "shown plainly";
    EXPECT_EQ(plain->findAllElements(QStringLiteral("p")).count(), Budget::kMaxElements);
    CloseViews();
    EXPECT_EQ(ShowAgreement("<html><body><p>" + QByteArray(static_cast<int>(Budget::kMaxTextCost) + 1, 'a') +
                  "</p></body></html>"),
        nullptr);
    EXPECT_FALSE(m_messages.Texts(QtWarningMsg)
                     .filter(QStringLiteral("(the document holds more text than a page may show)"))
                     .isEmpty());
    EXPECT_LT(stalls.LongestMs(), kLongestStallMs);
    if (peak.Valid()) {
        EXPECT_LT(peak.GrowthKiB(), 64 * 1024);
    }
}

// A licence as an operator writes one: 600 paragraphs of some 20 words
// (about 80 KB), each with bold, italic and emphasised words, a link in every
// third, a heading before every 25th and a list of three points after every
// 50th, in `language` ("en", "de", "fr", "ja" or "ko"; Japanese some 36,000
// characters, Korean some 23,000); its letters beyond ASCII written as
// themselves, or (`references`) as the named character references an editor
// writes.
QByteArray Licence(const QString& language, bool references, std::mt19937& random)
{
    static const QMap<QString, QStringList> words = {
        {QStringLiteral("en"),
            QStringLiteral(
                "the licence agreement software player account service operator shall may not use any "
                "content rights reserved terms notice data game access without written consent third "
                "party law liability damages warranty \"as is\" you your and or of to in for with")
                .split(QLatin1Char(' '))},
        {QStringLiteral("de"),
            QStringLiteral(
                "der die das Lizenz Vereinbarung Spieler Konto Dienst Betreiber darf nicht Nutzung "
                "Inhalte Rechte vorbehalten Bedingungen Daten Spiel Zugang ohne schriftliche "
                "Zustimmung Dritter Gesetz Haftung Schäden Gewährleistung für über Änderungen "
                "gemäß Straße und oder mit von zu im")
                .split(QLatin1Char(' '))},
        {QStringLiteral("fr"),
            QStringLiteral("le la les licence accord logiciel joueur compte service opérateur doit ne pas "
                           "utiliser contenu droits réservés conditions données jeu accès sans écrit "
                           "consentement tiers loi responsabilité dommages garantie à être où français "
                           "l’utilisateur et ou de du des en")
                .split(QLatin1Char(' '))},
        // Japanese is written without spaces between its words.
        {QStringLiteral("ja"),
            QStringLiteral(
                "本 使用 許諾 契約 ソフトウェア プレイヤー アカウント サービス 運営者 は を に の が "
                "ものとします 使用する こと できません 権利 条件 データ ゲーム 第三者 法律 責任 "
                "損害 保証 書面 同意 なく、 また。 「本規約」 において")
                .split(QLatin1Char(' '))},
        {QStringLiteral("ko"),
            QStringLiteral("본 소프트웨어 사용 허가 계약 플레이어 계정 서비스 운영자 는 을 를 의 이 가 "
                           "사용할 수 없습니다 권리 조건 데이터 게임 제3자 법률 책임 손해 보증 서면 동의 "
                           "없이 또한, 「약관」 에서")
                .split(QLatin1Char(' '))},
    };
    static const std::pair<QChar, const char*> named[] = {{QChar(0xE4), "&auml;"}, {QChar(0xF6), "&ouml;"},
        {QChar(0xFC), "&uuml;"}, {QChar(0xC4), "&Auml;"}, {QChar(0xDF), "&szlig;"}, {QChar(0xE9), "&eacute;"},
        {QChar(0xE8), "&egrave;"}, {QChar(0xEA), "&ecirc;"}, {QChar(0xE0), "&agrave;"},
        {QChar(0xF9), "&ugrave;"}, {QChar(0x2019), "&rsquo;"}, {QChar(0xA9), "&copy;"}};
    const QStringList& vocabulary = words[language];
    const auto word = [&] { return vocabulary[static_cast<int>(random() % vocabulary.size())]; };
    QString body =
        QStringLiteral("<h2>%1</h2>")
            .arg(language == QLatin1String("en") ? QStringLiteral("Licence") : QStringLiteral("Lizenz"));
    for (int paragraph = 0; paragraph < 600; ++paragraph) {
        if (paragraph % 25 == 0)
            body += QStringLiteral("<h3>%1. %2 %3</h3>\n").arg(paragraph / 25 + 1).arg(word(), word());
        QStringList line;
        for (int w = 0; w < 20; ++w)
            line << word();
        line[0][0] = line[0][0].toUpper();
        line[2] = QStringLiteral("<b>") + line[2];
        line[4] += QStringLiteral("</b>");
        line[7] = QStringLiteral("<i>") + line[7];
        line[8] += QStringLiteral("</i>");
        line[11] = QStringLiteral("<em>") + line[11] + QStringLiteral("</em>");
        if (paragraph % 3 == 0) {
            line[14] =
                QStringLiteral("<a href=\"https://www.nimra.example/legal/%1\">").arg(paragraph) + line[14];
            line[16] += QStringLiteral("</a>");
        }
        body += QStringLiteral("<p>") +
            line.join(language == QLatin1String("ja") ? QString() : QStringLiteral(" ")) +
            QStringLiteral(".</p>\n");
        if (paragraph % 50 == 49)
            body += QStringLiteral("<ol><li>%1 %2;</li><li>%3 %4;</li><li>%5.</li></ol>\n")
                        .arg(word(), word(), word(), word(), word());
    }
    body += QStringLiteral("<p>\u00A9 2015 Nimra</p>\n");
    if (references)
        for (const auto& [character, reference] : named)
            body.replace(character, QLatin1String(reference));
    return "<!DOCTYPE html>\n<html lang=\"" + language.toLatin1() +
        "\"><head><meta charset=\"utf-8\"><title>Licence</title></head>\n<body>\n" + body.toUtf8() +
        "</body></html>\n";
}

// A large licence, as long as operators' are and marked up as they mark
// them up, in each language and either way of writing its letters: shown
// whole (it holds more elements than a page may show, and is shown plainly:
// every word, in its paragraphs, headings and list items), scrolled to its
// end it can be agreed to, and it holds the window no longer than the
// hostile pages do. Before, it was refused whole (past the elements; in
// Japanese and Korean past the text, each character priced as one the engine
// shapes), and every player stood at the agreements page before an empty
// view whose "I Agree" never enabled.
TEST_F(HostileWebContent, ALargeAgreementIsShownWholeInEachLanguage)
{
    std::mt19937 random(80);
    for (const char* language : {"en", "de", "fr", "ja", "ko"}) {
        for (const bool references : {false, true}) {
            if (references && (language == std::string("ja") || language == std::string("ko")))
                continue; // (their letters have no names to write)
            SCOPED_TRACE(std::string(language) + (references ? ", written with references" : ""));
            const QByteArray document = Licence(QLatin1String(language), references, random);
            EXPECT_GT(document.size(), 75 * 1024);
            const testsupport::PeakMemory peak;
            StallMeter stalls;
            QWebFrame* frame = ShowAgreement(document);
            ASSERT_NE(frame, nullptr) << "shown";
            const qint64 longest = stalls.LongestMs();
            std::printf("a licence of %d bytes (%s%s): longest stall %lld ms, peak growth %ld KiB\n",
                static_cast<int>(document.size()), language, references ? ", references" : "",
                static_cast<long long>(longest), peak.GrowthKiB());
            EXPECT_LT(longest, kLongestStallMs);
            EXPECT_TRUE(m_messages.Contains(QtWarningMsg,
                QStringLiteral("Web content: ") +
                    QUrl::fromLocalFile(
                        QDir(m_config.Dir()).filePath(QStringLiteral("agreement-%1.html").arg(m_agreements)))
                        .toString() +
                    QStringLiteral(
                        " shown without its formatting (it holds more elements than a page may show)")));
            QTextDocument text;
            text.setHtml(QString::fromUtf8(document));
            EXPECT_EQ(frame->toPlainText().simplified(), text.toPlainText().simplified()) << "every word";
            EXPECT_EQ(frame->findAllElements(QStringLiteral("p")).count(), 601);
            EXPECT_EQ(frame->findAllElements(QStringLiteral("h3")).count(), 24);
            EXPECT_EQ(frame->findAllElements(QStringLiteral("div")).count(), 36) << "the list items";
            // Scrolled to its end (as Paint left it), it can be agreed to.
            auto* agree = m_agreement->findChild<QPushButton*>(QStringLiteral("btnAgree"));
            ASSERT_NE(agree, nullptr);
            EXPECT_TRUE(QTest::qWaitFor([&] { return agree->isEnabled(); }, 10000));
            CloseViews();
        }
    }
}

// The demo's news as the player sees it: every item's title, date and text,
// the link a player clicks, the high item's alert; the demo's agreement
// whole. The door changes nothing an ordinary page needs.
TEST_F(HostileWebContent, TheDemoNewsAndAgreementAreShownAsBefore)
{
    QFile scenario(QStringLiteral(ELD_DEMO_SCENARIO));
    ASSERT_TRUE(scenario.open(QIODevice::ReadOnly));
    QJsonArray items;
    for (const QJsonValue route :
        QJsonDocument::fromJson(scenario.readAll()).object().value(QStringLiteral("routes")).toArray())
        if (route.toObject().value(QStringLiteral("service")).toString() == QLatin1String("news_feed"))
            items = route.toObject()
                        .value(QStringLiteral("feeds"))
                        .toObject()
                        .value(QStringLiteral("en"))
                        .toArray()
                        .at(0)
                        .toObject()
                        .value(QStringLiteral("items"))
                        .toArray();
    ASSERT_EQ(items.size(), 4);
    QByteArray feed = "<rss><channel>";
    for (const QJsonValue value : items) {
        const QJsonObject item = value.toObject();
        feed += "<item><title>" + item.value(QStringLiteral("title")).toString().toHtmlEscaped().toUtf8() +
            "</title><pubDate>" + item.value(QStringLiteral("pubDate")).toString().toUtf8() + "</pubDate>";
        for (const QJsonValue category : item.value(QStringLiteral("categories")).toArray())
            feed += "<category>" + category.toString().toUtf8() + "</category>";
        feed += "<description>" +
            item.value(QStringLiteral("description"))
                .toString()
                .replace(QLatin1String("{base}"), Base())
                .toHtmlEscaped()
                .toUtf8() +
            "</description></item>";
    }
    QWebFrame* frame = ShowFeed(feed + "</channel></rss>");
    const QList<QWebElement> titles =
        frame->findAllElements(QStringLiteral(".launcherNewsItemTitle")).toList();
    ASSERT_EQ(titles.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject item = items.at(i).toObject();
        EXPECT_EQ(titles[i].toPlainText(), item.value(QStringLiteral("title")).toString());
        QTextDocument text;
        text.setHtml(item.value(QStringLiteral("description")).toString());
        EXPECT_EQ(frame->findAllElements(QStringLiteral(".launcherNewsItemDescription"))
                      .at(i)
                      .toPlainText()
                      .simplified(),
            text.toPlainText().simplified());
    }
    const QWebElement link = frame->findFirstElement(QStringLiteral(".launcherNewsItemDescription a"));
    ASSERT_FALSE(link.isNull());
    EXPECT_EQ(link.attribute(QStringLiteral("href")), Base() + QStringLiteral("/site/community.html"));
    frame->setScrollBarValue(Qt::Vertical, 0);
    frame->scrollToAnchor(QString());
    m_view->page()->mainFrame()->setScrollPosition(QPoint(0, link.geometry().top() - 10));
    QTest::mouseClick(m_view.get(), Qt::LeftButton, Qt::NoModifier,
        link.geometry().center() - m_view->page()->mainFrame()->scrollPosition());
    EXPECT_EQ(m_opened.Opened(), QList<QUrl>{QUrl(Base() + QStringLiteral("/site/community.html"))});
    QWebFrame* alert = ShowAlert();
    ASSERT_NE(alert, nullptr) << "the high item's alert";
    EXPECT_EQ(alert->findFirstElement(QStringLiteral(".launcherNewsItemTitle")).toPlainText(),
        items.at(0).toObject().value(QStringLiteral("title")).toString());

    QFile eula(QStringLiteral(ELD_DEMO_AGREEMENT));
    ASSERT_TRUE(eula.open(QIODevice::ReadOnly));
    const QByteArray document = eula.readAll();
    QWebFrame* agreement = ShowAgreement(document);
    ASSERT_NE(agreement, nullptr);
    QTextDocument text;
    text.setHtml(QString::fromUtf8(document));
    EXPECT_EQ(agreement->toPlainText().simplified(), text.toPlainText().simplified()) << "the whole text";
    EXPECT_EQ(agreement->findAllElements(QStringLiteral("h3")).count(), 8);
    EXPECT_TRUE(agreement->toPlainText().contains(
        QStringLiteral("By pressing \"I Agree\" you accept this agreement.")));
    EXPECT_EQ(agreement->findFirstElement(QStringLiteral("b")).toPlainText(),
        QStringLiteral("By pressing \"I Agree\" you accept this agreement."));
}

} // namespace
