// The launcher's one XML reader (core/XmlReader.h): it reads what Qt's
// stream reader reads, token for token, and builds what QDomDocument builds,
// while a document type declaration, nesting past kMaxDepth, text past the
// bound it is given and a tree past kMaxDocumentNodes end the reading at
// once, in little time and memory. Also: no launcher source reads XML around
// it.

#include "SourceScan.h"
#include "TestApplication.h"
#include "core/XmlReader.h"
#include "testsupport/PeakMemory.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTextCodec>
#include <QXmlStreamReader>

#include <cstdio>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr qint64 kLargeBound = qint64{64} * 1024 * 1024;

// <root><e a0='' a1='' ...></e></root>: `count` attributes on the inner
// element.
QByteArray Attributes(int count)
{
    QByteArray document = "<root><e";
    for (int i = 0; i < count; ++i)
        document += " a" + QByteArray::number(i) + "=''";
    return document + "></e></root>";
}

// `document` in UTF-16, little-endian, after a byte order mark or not.
QByteArray Utf16(const QByteArray& document, bool mark = true)
{
    const QString text = QString::fromUtf8(document);
    return (mark ? QByteArray("\xFF\xFE", 2) : QByteArray()) +
        QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

QByteArray Nested(int depth, const QByteArray& inside = QByteArray())
{
    return QByteArray("<a>").repeated(depth) + inside + QByteArray("</a>").repeated(depth);
}

// The tokens a reader gives, one line each: type, name, text, attributes.
template <typename Reader> QStringList Tokens(Reader& reader)
{
    QStringList tokens;
    while (!reader.atEnd()) {
        reader.readNext();
        QString line = QString::number(reader.tokenType()) + QLatin1Char(' ') + reader.name().toString() +
            QLatin1Char('|') + reader.text().toString();
        for (const QXmlStreamAttribute& attribute : reader.attributes())
            line += QLatin1Char(' ') + attribute.qualifiedName().toString() + QLatin1Char('=') +
                attribute.value().toString();
        tokens << line;
    }
    if (reader.hasError())
        tokens << QStringLiteral("error");
    return tokens;
}

TEST(XmlReader, ReadsTheTokensTheStreamReaderReadsWithinItsBounds)
{
    const char* const documents[] = {
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<soap:Envelope xmlns:soap=\"urn:s\"><soap:Body>"
        "<R a=\"1\" b='x&amp;y'>text &lt; &#x41;<![CDATA[<raw>]]><!-- note --><?pi data?></R>"
        "</soap:Body></soap:Envelope>",
        "<r>  <e/>\n</r>",
        "<r><unclosed></r>",
        "<r></r><extra/>",
        "",
        "not xml",
        "<r>&undeclared;</r>",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        QXmlStreamReader expected{QByteArray(document)};
        expected.setNamespaceProcessing(false);
        XmlReader reader(QByteArray(document), kLargeBound);
        EXPECT_EQ(Tokens(reader), Tokens(expected));
    }
    // UTF-16 with a byte order mark, as a reply may come.
    const QString text = QStringLiteral("<r t=\"\u00e9\">\u20ac</r>");
    QByteArray utf16("\xff\xfe", 2);
    utf16 += QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    XmlReader reader(utf16, kLargeBound);
    ASSERT_TRUE(reader.readNextStartElement());
    EXPECT_EQ(reader.attributes().value(QStringLiteral("t")), QStringLiteral("\u00e9"));
    EXPECT_EQ(reader.readElementText(), QStringLiteral("\u20ac"));
}

// Each bound at its edge and one past it: what was read before stands, the
// error names the bound, and the reader hands out nothing after it.
TEST(XmlReader, EachBoundHoldsAtItsEdgeAndEndsTheReadingPastIt)
{
    const int limit = XmlReader::kMaxDepth;
    const QByteArray text1000 = "<r>" + QByteArray(1000, 'x') + "</r>";
    const struct {
        const char* name;
        QByteArray document;
        qint64 textBound;
        QString error; // empty: read to its end
        int deepest; // the deepest the reader stood
    } cases[] = {
        {"nesting at the bound", Nested(limit), kLargeBound, QString(), limit},
        {"nesting past the bound", Nested(limit + 1), kLargeBound, XmlReader::TooDeepText(), limit},
        {"nesting far past the bound", Nested(100000), kLargeBound, XmlReader::TooDeepText(), limit},
        {"a document type", "<!DOCTYPE r><r/>", kLargeBound, XmlReader::DocumentTypeRefusedText(), 0},
        {"an internal entity", "<!DOCTYPE r [<!ENTITY e \"xx\">]><r>&e;</r>", kLargeBound,
            XmlReader::DocumentTypeRefusedText(), 0},
        {"an external subset", "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>",
            kLargeBound, XmlReader::DocumentTypeRefusedText(), 0},
        {"text at the bound", text1000, 1000, QString(), 1},
        {"text past the bound", text1000, 999, XmlReader::TooMuchTextText(), 1},
        {"attribute values count",
            "<r a=\"" + QByteArray(600, 'v') + "\" b=\"" + QByteArray(400, 'w') + "\"/>", 999,
            XmlReader::TooMuchTextText(), 1},
        {"comments count", "<r><!--" + QByteArray(1000, 'c') + "--></r>", 999, XmlReader::TooMuchTextText(),
            1},
        {"an empty bound", "<r>x</r>", 0, XmlReader::TooMuchTextText(), 1},
        {"attributes at the bound", Attributes(XmlReader::kMaxAttributes), kLargeBound, QString(), 2},
        {"attributes past the bound", Attributes(XmlReader::kMaxAttributes + 1), kLargeBound,
            XmlReader::TooManyAttributesText(), 1},
        {"attributes far past the bound", Attributes(20000), kLargeBound, XmlReader::TooManyAttributesText(),
            1},
        {"attributes past the bound in UTF-16", Utf16(Attributes(XmlReader::kMaxAttributes + 1)), kLargeBound,
            XmlReader::TooManyAttributesText(), 1},
        {"attributes past the bound in UTF-16 without a mark",
            Utf16(Attributes(XmlReader::kMaxAttributes + 1), false), kLargeBound,
            XmlReader::TooManyAttributesText(), 1},
        {"attributes at the bound in UTF-16 without a mark",
            Utf16(Attributes(XmlReader::kMaxAttributes), false), kLargeBound, QString(), 2},
        {"equals signs that are no attributes",
            "<r a='" + QByteArray(100, '=') + "' b=\">" + QByteArray(100, '=') + "\"><!--<e " +
                QByteArray(100, '=') + "--><![CDATA[<e " + QByteArray(100, '=') + "]]><?p <e " +
                QByteArray(100, '=') + "?>" + QByteArray(100, '=') + "</r>",
            kLargeBound, QString(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlReader reader(c.document, c.textBound);
        int deepest = 0;
        bool after = false;
        while (!reader.atEnd()) {
            reader.readNext();
            deepest = qMax(deepest, reader.Depth());
            after = after || (reader.RefusedDocumentType() && reader.tokenType() != XmlReader::Invalid);
        }
        EXPECT_EQ(reader.hasError(), !c.error.isEmpty());
        EXPECT_EQ(reader.errorString(), c.error.isEmpty() ? QString() : c.error);
        EXPECT_EQ(deepest, c.deepest);
        EXPECT_FALSE(after) << "no token after a refused document type";
        EXPECT_EQ(reader.readNext(), XmlReader::Invalid) << "nothing after the end";
        EXPECT_EQ(reader.RefusedDocumentType(), c.error == XmlReader::DocumentTypeRefusedText());
    }
}

// readElementText, readNextStartElement and skipCurrentElement give what
// Qt's give, also where Qt's would recurse once per level.
TEST(XmlReader, ElementTextAndSkippingReadAsQtsWithoutRecursion)
{
    const QByteArray document = "<r><v>a<i>b<j>c</j>d</i>e<!--x-->f</v><w>1</w><x><y/></x><z>2</z></r>";
    for (const auto behaviour : {XmlReader::IncludeChildElements, XmlReader::SkipChildElements,
             XmlReader::ErrorOnUnexpectedElement}) {
        SCOPED_TRACE(static_cast<int>(behaviour));
        QXmlStreamReader expected(document);
        XmlReader reader(document, kLargeBound);
        ASSERT_TRUE(expected.readNextStartElement() && reader.readNextStartElement());
        ASSERT_TRUE(expected.readNextStartElement() && reader.readNextStartElement());
        EXPECT_EQ(reader.readElementText(behaviour),
            expected.readElementText(static_cast<QXmlStreamReader::ReadElementTextBehaviour>(behaviour)));
        EXPECT_EQ(reader.hasError(), expected.hasError());
        if (reader.hasError())
            continue;
        // The siblings: one read, one skipped, then the last.
        ASSERT_TRUE(reader.readNextStartElement());
        EXPECT_EQ(reader.readElementText(), QStringLiteral("1"));
        ASSERT_TRUE(reader.readNextStartElement());
        EXPECT_EQ(reader.name(), QStringLiteral("x"));
        reader.skipCurrentElement();
        ASSERT_TRUE(reader.readNextStartElement());
        EXPECT_EQ(reader.readElementText(), QStringLiteral("2"));
        EXPECT_FALSE(reader.readNextStartElement()) << "the end of r";
    }

    // As deep as the bound allows, text at the bottom.
    const QByteArray deep = Nested(XmlReader::kMaxDepth, "bottom");
    XmlReader reader(deep, kLargeBound);
    ASSERT_TRUE(reader.readNextStartElement());
    EXPECT_EQ(reader.readElementText(XmlReader::IncludeChildElements), QStringLiteral("bottom"));
    EXPECT_FALSE(reader.hasError());
    XmlReader skipper(deep, kLargeBound);
    ASSERT_TRUE(skipper.readNextStartElement());
    skipper.skipCurrentElement();
    EXPECT_TRUE(skipper.isEndElement());
    EXPECT_EQ(skipper.Depth(), 0);
}

TEST(XmlReader, DocumentsAreTheTreesQDomBuildsWithinTheNodeBound)
{
    const char* const documents[] = {
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<soap:Envelope xmlns:soap=\"urn:s\">\n  <soap:Body>\n"
        "    <R a=\"1\" b='x&amp;y'>text &lt; <![CDATA[<raw>]]><!-- note --><?pi data?></R>\n    <E/>\n"
        "  </soap:Body>\n</soap:Envelope>\n",
        "<Status><name>Alpha [x]</name><loginservers>a;b</loginservers><world_full>  </world_full></Status>",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        QDomDocument expected;
        ASSERT_TRUE(expected.setContent(QByteArray(document), false));
        QDomDocument built;
        XmlReader reader(QByteArray(document), kLargeBound);
        ASSERT_TRUE(reader.ReadDocument(built)) << reader.errorString().toStdString();
        EXPECT_EQ(built.toString(), expected.toString());
    }

    const qint64 limit = XmlReader::kMaxDocumentNodes;
    const struct {
        const char* name;
        QByteArray document;
        QString error;
    } cases[] = {
        {"nodes at the bound", "<r>" + QByteArray("<e/>").repeated(limit - 1) + "</r>", QString()},
        {"nodes past the bound", "<r>" + QByteArray("<e/>").repeated(limit) + "</r>",
            XmlReader::TooManyNodesText()},
        {"attributes count", "<r>" + QByteArray("<e a='1'/>").repeated(limit / 2) + "</r>",
            XmlReader::TooManyNodesText()},
        {"too deep", Nested(XmlReader::kMaxDepth + 1), XmlReader::TooDeepText()},
        {"a document type", "<!DOCTYPE r><r/>", XmlReader::DocumentTypeRefusedText()},
        {"no element", "<!-- nothing -->", QStringLiteral("Premature end of document.")},
        {"cut short", "<r><e>", QStringLiteral("Premature end of document.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDomDocument built;
        XmlReader reader(c.document, kLargeBound);
        EXPECT_EQ(reader.ReadDocument(built), c.error.isEmpty());
        EXPECT_EQ(reader.errorString(), c.error);
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(built.documentElement().isNull()) << "nothing kept of a refused document";
        }
    }
}

// What took the launcher down or held it for a minute: a megabyte of nesting,
// a megabyte of references to an entity of a thousand characters. Each ends
// at once in little memory, read token by token or into a tree.
TEST(XmlReader, HostileDocumentsEndAtOnceInLittleMemory)
{
    TestApplication();
    const QByteArray entity = "<!DOCTYPE d [<!ENTITY e \"" + QByteArray(1000, 'x') + "\">]><d>" +
        QByteArray("&e;").repeated(350000) + "</d>";
    const struct {
        const char* name;
        QByteArray document;
    } cases[] = {
        {"a megabyte of nesting", Nested(150000)},
        {"a megabyte of entity references", entity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool tree : {false, true}) {
            const testsupport::PeakMemory peak;
            QElapsedTimer clock;
            clock.start();
            XmlReader reader(c.document, c.document.size());
            if (tree) {
                QDomDocument built;
                EXPECT_FALSE(reader.ReadDocument(built));
            } else {
                while (!reader.atEnd())
                    reader.readNext();
            }
            EXPECT_TRUE(reader.hasError());
            EXPECT_LT(clock.elapsed(), 2000);
            EXPECT_LT(peak.GrowthKiB(), 16 * 1024);
        }
    }
}

// No launcher source reads XML but through XmlReader: none names Qt's XML
// readers or builds a QDomDocument from text itself.
TEST(XmlReader, NoLauncherSourceReadsXmlAroundIt)
{
    const QRegularExpression reading(QStringLiteral(
        R"(\b(QXmlStreamReader|QXmlSimpleReader|QXmlInputSource|QXmlReader|QXmlDefaultHandler|QDomImplementation|QXmlQuery)\b|\bsetContent\s*\(|#\s*include\s*<QtXml>)"));
    const int read = ForEachLauncherSource(
        QStringLiteral(ELD_LAUNCHER_SOURCE_DIR), [&](const QString& file, const QString& text) {
            if (file.startsWith(QLatin1String("core/XmlReader.")))
                return;
            for (const std::string& where : MatchingLines(file, text, reading))
                ADD_FAILURE() << where;
        });
    EXPECT_GT(read, 100);
}

} // namespace

// An element of many attributes that the reader's one-pass scan does not see
// as such, because the scan decodes the bytes otherwise than Qt's reader
// does: the reading still ends with an error at once, never after Qt's
// reader compared every attribute's name with every earlier one's. EBCDIC:
// '=' is 0x7E there, '"' 0x7F; U+10022 in UTF-32LE read as UTF-16LE is a '"'.
TEST(XmlReader, AttributesHiddenFromTheScanByTheEncodingAreStillBounded)
{
    TestApplication();
    constexpr int kCount = 30000;
    // <root><e x="Q" a0="" a1="" ...></e></root>, `q` standing for Q.
    const auto document = [](const QString& q) {
        QString text = QStringLiteral("<root><e x=\"") + q + QStringLiteral("\"");
        for (int i = 0; i < kCount; ++i)
            text += QStringLiteral(" a") + QString::number(i) + QStringLiteral("=\"\"");
        return text + QStringLiteral("></e></root>");
    };
    const auto utf32le = [](const QString& text, bool mark) {
        QByteArray bytes = mark ? QByteArray("\xFF\xFE\0\0", 4) : QByteArray();
        for (const uint c : text.toUcs4())
            for (int shift = 0; shift < 32; shift += 8)
                bytes += static_cast<char>((c >> shift) & 0xFF);
        return bytes;
    };
    // U+10022: in UTF-32LE 22 00 01 00, which read two bytes at a time (UTF-16LE)
    // is a quotation mark and U+0001.
    const QString quoteLike = QString::fromUcs4(std::u32string(1, U'\U00010022').c_str(), 1);
    const auto inCodec = [](const char* codec, const QString& body) {
        QTextCodec* c = QTextCodec::codecForName(codec);
        if (c == nullptr)
            return QByteArray();
        return "<?xml version=\"1.0\" encoding=\"" + QByteArray(codec) + "\"?>" + c->fromUnicode(body);
    };
    QString utf7Body = document(QStringLiteral("x"));
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"UTF-32LE without a mark", utf32le(document(quoteLike), false)},
        {"UTF-32LE after a mark", utf32le(document(quoteLike), true)},
        {"declared UTF-7", inCodec("UTF-7", utf7Body)},
        {"declared EBCDIC (IBM037)", inCodec("IBM037", utf7Body)},
        // A sign whose two bytes in a shifted double-byte mode are 0x22 0x21: a
        // quotation mark to the scan, which then takes every '=' after it as
        // inside a value.
        {"declared HZ-GB-2312, a value of U+2170", inCodec("HZ-GB-2312", document(QString(QChar(0x2170))))},
        {"declared ISO-2022-JP, a value of U+25C6", inCodec("ISO-2022-JP", document(QString(QChar(0x25C6))))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes.isEmpty()) {
            ADD_FAILURE() << "no such codec here (attempt not run)";
            continue;
        }
        QElapsedTimer clock;
        clock.start();
        XmlReader reader(c.bytes, kLargeBound);
        int attributes = 0;
        while (!reader.atEnd() && clock.elapsed() < 120000) {
            if (reader.readNext() == XmlReader::StartElement)
                attributes = qMax(attributes, static_cast<int>(reader.attributes().size()));
        }
        const qint64 took = clock.elapsed();
        std::printf("[%s] %lld ms, error '%s', widest element %d attributes\n", c.name,
            static_cast<long long>(took), qPrintable(reader.errorString()), attributes);
        // Refused (for its attributes, or as no document Qt's reader reads),
        // never handed out whole.
        EXPECT_TRUE(reader.hasError());
        EXPECT_LE(attributes, XmlReader::kMaxAttributes);
        EXPECT_LT(took, 2000);
    }
}

// The encodings the one reader reads, and those it refuses before Qt's
// reader sees a byte: a small plain document in each, UTF-32 (marked and
// not, both byte orders) among the refused, since its marks and its '<'
// begin as UTF-16's do.
TEST(XmlReader, ReadsOnlyEncodingsWhoseSignsTheScanSees)
{
    TestApplication();
    const QString body = QStringLiteral("<r a=\"1\"><e>x</e></r>");
    // The declaration in ASCII, the rest in `codec` (in `codec` whole when
    // ASCII is not itself in it).
    const auto declared = [&](const char* name, const char* codec) {
        QTextCodec* c = QTextCodec::codecForName(codec);
        const QByteArray declaration = "<?xml version=\"1.0\" encoding=\"" + QByteArray(name) + "\"?>";
        if (c == nullptr)
            return QByteArray();
        return c->fromUnicode(QStringLiteral("a")).size() == 1
            ? declaration + c->fromUnicode(body)
            : c->fromUnicode(QLatin1String(declaration) + body);
    };
    const auto utf32 = [&](bool mark, bool big) {
        QByteArray bytes;
        const QVector<uint> units = (mark ? QString(QChar(0xFEFF)) + body : body).toUcs4();
        for (const uint c : units)
            for (int i = 0; i < 4; ++i)
                bytes += static_cast<char>((c >> ((big ? 3 - i : i) * 8)) & 0xFF);
        return bytes;
    };
    const struct {
        const char* name;
        QByteArray bytes;
        bool read;
    } cases[] = {
        {"no declaration", body.toUtf8(), true},
        {"UTF-8", declared("UTF-8", "UTF-8"), true},
        {"utf-8 in lower case", declared("utf-8", "UTF-8"), true},
        {"US-ASCII", declared("US-ASCII", "UTF-8"), true},
        {"ISO-8859-1", declared("ISO-8859-1", "ISO-8859-1"), true},
        {"iso-8859-15", declared("iso-8859-15", "ISO-8859-15"), true},
        {"windows-1252", declared("windows-1252", "windows-1252"), true},
        {"UTF-16 with a mark", QByteArray("\xFF\xFE", 2) + declared("UTF-16LE", "UTF-16LE"), true},
        {"UTF-16LE without a mark", declared("UTF-16LE", "UTF-16LE"), true},
        {"UTF-16BE without a mark", declared("UTF-16BE", "UTF-16BE"), true},
        {"IBM037", declared("IBM037", "IBM037"), false},
        {"ibm037 in lower case", declared("ibm037", "IBM037"), false},
        {"ISO-2022-JP", declared("ISO-2022-JP", "ISO-2022-JP"), false},
        {"UTF-7", declared("UTF-7", "UTF-8"), false},
        {"Shift_JIS", declared("Shift_JIS", "Shift_JIS"), false},
        {"ISO-8859-16", declared("ISO-8859-16", "UTF-8"), false},
        {"UTF-16 declared over single bytes", declared("UTF-16", "UTF-8"), false},
        {"IBM037 declared in UTF-16", QByteArray("\xFF\xFE", 2) + declared("IBM037", "UTF-16LE"), false},
        {"UTF-32LE with a mark", utf32(true, false), false},
        {"UTF-32LE without a mark", utf32(false, false), false},
        {"UTF-32BE with a mark", utf32(true, true), false},
        {"UTF-32BE without a mark", utf32(false, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty()) << "no such codec here";
        XmlReader reader(c.bytes, kLargeBound);
        const QStringList tokens = Tokens(reader);
        if (c.read) {
            EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
            EXPECT_TRUE(tokens.contains(QString::number(XmlReader::Characters) + QStringLiteral(" |x")))
                << tokens.join(QLatin1Char('\n')).toStdString();
        } else {
            EXPECT_TRUE(reader.hasError());
            EXPECT_EQ(reader.errorString(), XmlReader::UnreadEncodingText());
            EXPECT_TRUE(reader.atEnd());
            EXPECT_EQ(reader.readNext(), XmlReader::Invalid);
        }
    }
}
