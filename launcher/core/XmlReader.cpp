#include "core/XmlReader.h"

#include <QCoreApplication>
#include <QDomCDATASection>
#include <QDomComment>
#include <QDomElement>
#include <QDomProcessingInstruction>
#include <QDomText>
#include <QRegularExpression>
#include <QTextCodec>

namespace {

ushort Code(char c)
{
    return static_cast<uchar>(c);
}

ushort Code(QChar c)
{
    return c.unicode();
}

int IndexOf(const QByteArray& text, const char* what, int from)
{
    return text.indexOf(what, from);
}

int IndexOf(const QString& text, const char* what, int from)
{
    return text.indexOf(QLatin1String(what), from);
}

// The offset of the first start tag in `text` with more than `most`
// attributes (the equals signs outside its quoted values), -1 when there is
// none. One pass: comments, CDATA sections and processing instructions are
// passed over whole, declarations and end tags by their opening. `Text` is
// a QByteArray of an encoding in which ASCII stands for itself, or a QString.
template <typename Text> qsizetype FirstCrowdedStartTag(const Text& text, int most)
{
    const qsizetype size = text.size();
    const auto at = [&](qsizetype i) -> ushort { return i < size ? Code(text[static_cast<int>(i)]) : 0; };
    const auto opens = [&](qsizetype i, const char* with) {
        for (; *with != '\0'; ++with, ++i)
            if (at(i) != Code(*with))
                return false;
        return true;
    };
    // Past the end of the first `close` from `i`; `size` when there is none.
    const auto past = [&](qsizetype i, const char* close) {
        const qsizetype found = IndexOf(text, close, static_cast<int>(i));
        return found < 0 ? size : found + static_cast<qsizetype>(qstrlen(close));
    };
    for (qsizetype i = 0; i < size;) {
        if (at(i) != '<') {
            ++i;
        } else if (opens(i, "<!--")) {
            i = past(i + 4, "-->");
        } else if (opens(i, "<![CDATA[")) {
            i = past(i + 9, "]]>");
        } else if (opens(i, "<?")) {
            i = past(i + 2, "?>");
        } else if (at(i + 1) == '!' || at(i + 1) == '/') {
            i += 2;
        } else {
            // A start tag: its values cannot hold '<', so one ends it too.
            const qsizetype start = i;
            int attributes = 0;
            ushort quote = 0;
            for (++i; i < size; ++i) {
                const ushort c = at(i);
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    if (++attributes > most)
                        return start;
                } else if (c == '>' || c == '<') {
                    break;
                }
            }
        }
    }
    return -1;
}

// The encoding (its MIB) of `document` when ASCII is not itself in it
// (UTF-16 or UTF-32), read from its first four bytes as Qt's stream reader
// reads them; 0 otherwise. UTF-32 is looked for first: its marks and its
// '<' begin as UTF-16's do.
int WideEncoding(const QByteArray& document)
{
    if (document.size() < 4)
        return 0;
    const auto at = [&](int i) { return static_cast<uchar>(document[i]); };
    if ((at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) ||
        (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0))
        return 1017; // UTF-32 with a byte order mark
    if (at(0) == '<' && at(1) == 0 && at(2) == 0 && at(3) == 0)
        return 1019; // UTF-32LE
    if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) == '<')
        return 1018; // UTF-32BE
    if ((at(0) == 0xFE && at(1) == 0xFF) || (at(0) == 0xFF && at(1) == 0xFE))
        return 1015; // UTF-16 with a byte order mark
    if (at(0) == '<' && at(1) == 0)
        return 1014; // UTF-16LE
    if (at(0) == 0 && at(1) == '<')
        return 1013; // UTF-16BE
    return 0;
}

bool IsUtf32(int mib)
{
    return mib == 1017 || mib == 1018 || mib == 1019;
}

// The encoding the document's declaration names, as Qt's reader reads the
// declaration (empty without one).
template <typename Document> QString DeclaredEncoding(const Document& document)
{
    QXmlStreamReader declaration(document);
    return declaration.readNext() == QXmlStreamReader::StartDocument
        ? declaration.documentEncoding().toString()
        : QString();
}

// Whether a document in bytes that declares `name` is one the scan reads as
// Qt's reader does: UTF-8, or a single-byte encoding in which ASCII (and so
// every sign the scan looks for) stands for itself. `wide`: the bytes are
// UTF-16, which Qt's reader is handed as text and whose declaration it then
// passes over.
bool ReadableEncoding(const QString& name, bool wide)
{
    if (name.isEmpty())
        return true;
    const auto is = [&](const char* what) {
        return name.compare(QLatin1String(what), Qt::CaseInsensitive) == 0;
    };
    if (wide)
        return is("UTF-16") || is("UTF-16LE") || is("UTF-16BE");
    if (is("UTF-8") || is("US-ASCII") || is("windows-1252"))
        return true;
    static const QRegularExpression latin(
        QStringLiteral("^ISO-8859-([1-9]|1[013-5])$"), QRegularExpression::CaseInsensitiveOption);
    return latin.match(name).hasMatch();
}

} // namespace

XmlReader::XmlReader(const QByteArray& document, qint64 textBound) : m_textBound(textBound)
{
    const int mib = WideEncoding(document);
    const QTextCodec* wide = IsUtf32(mib) ? nullptr : QTextCodec::codecForMib(mib);
    // UTF-16 is scanned as the text it stands for (the encoding Qt's reader
    // would take from the same bytes), and read as that text.
    const QString text = wide != nullptr ? wide->toUnicode(document) : QString();
    // Refused before Qt's reader reads the document: an encoding in which
    // the scan's signs are other bytes, or bytes that stand for them inside
    // other characters, would hide an element's attributes from it.
    const QString declared = wide != nullptr ? DeclaredEncoding(text) : DeclaredEncoding(document);
    if (IsUtf32(mib) || !ReadableEncoding(declared, wide != nullptr)) {
        m_reader = std::make_unique<QXmlStreamReader>(QByteArray());
        (void)m_reader->readNext(); // the end of nothing: the reading has ended
        m_reader->raiseError(UnreadEncodingText());
    } else if (wide != nullptr) {
        const qsizetype cut = FirstCrowdedStartTag(text, kMaxAttributes);
        m_cut = cut >= 0;
        m_reader = std::make_unique<QXmlStreamReader>(m_cut ? text.left(static_cast<int>(cut)) : text);
    } else {
        const qsizetype cut = FirstCrowdedStartTag(document, kMaxAttributes);
        m_cut = cut >= 0;
        m_reader =
            std::make_unique<QXmlStreamReader>(m_cut ? document.left(static_cast<int>(cut)) : document);
    }
    m_reader->setNamespaceProcessing(false);
}

XmlReader::XmlReader(const QString& document, qint64 textBound) : m_textBound(textBound)
{
    const qsizetype cut = FirstCrowdedStartTag(document, kMaxAttributes);
    m_cut = cut >= 0;
    m_reader = std::make_unique<QXmlStreamReader>(m_cut ? document.left(static_cast<int>(cut)) : document);
    m_reader->setNamespaceProcessing(false);
}

XmlReader::~XmlReader() = default;

QString XmlReader::DocumentTypeRefusedText()
{
    return QCoreApplication::translate("QObject", "Document type declarations are not accepted");
}

QString XmlReader::UnreadEncodingText()
{
    return QCoreApplication::translate("QObject", "An encoding the launcher does not read");
}

QString XmlReader::TooDeepText()
{
    return QCoreApplication::translate("QObject", "The document is nested too deeply");
}

QString XmlReader::TooManyNodesText()
{
    return QCoreApplication::translate("QObject", "The document holds too many elements");
}

QString XmlReader::TooManyAttributesText()
{
    return QCoreApplication::translate("QObject", "An element has too many attributes");
}

bool XmlReader::RefuseCutElement()
{
    if (!m_cut || m_reader->error() != PrematureEndOfDocumentError)
        return false;
    m_cut = false;
    raiseError(TooManyAttributesText());
    return true;
}

QString XmlReader::TooMuchTextText()
{
    return QCoreApplication::translate("QObject", "The document holds too much text");
}

bool XmlReader::CountText(qint64 count)
{
    m_text += count;
    if (m_text <= m_textBound)
        return true;
    raiseError(TooMuchTextText());
    return false;
}

XmlReader::TokenType XmlReader::readNext()
{
    if (m_reader->hasError())
        return Invalid; // the reading has ended
    const TokenType token = m_reader->readNext();
    if (token == Invalid && RefuseCutElement())
        return Invalid;
    switch (token) {
    case DTD:
        // Refused before anything it declares is used.
        m_refusedDocumentType = true;
        raiseError(DocumentTypeRefusedText());
        break;
    case StartElement: {
        if (m_depth == kMaxDepth) {
            raiseError(TooDeepText());
            break;
        }
        ++m_depth;
        qint64 count = 0;
        for (const QXmlStreamAttribute& attribute : m_reader->attributes())
            count += attribute.value().size();
        (void)CountText(count); // past the bound, the reading has ended
        break;
    }
    case EndElement: --m_depth; break;
    case Characters:
    case Comment:
    case EntityReference: (void)CountText(m_reader->text().size()); break;
    case ProcessingInstruction: (void)CountText(m_reader->processingInstructionData().size()); break;
    default: break;
    }
    return m_reader->tokenType();
}

bool XmlReader::readNextStartElement()
{
    while (readNext() != Invalid) {
        if (isEndElement() || m_reader->isEndDocument())
            return false;
        if (isStartElement())
            return true;
    }
    return false;
}

void XmlReader::skipCurrentElement()
{
    int depth = 1;
    while (depth > 0 && readNext() != Invalid) {
        if (isEndElement())
            --depth;
        else if (isStartElement())
            ++depth;
    }
}

QString XmlReader::readElementText(ReadElementTextBehaviour behaviour)
{
    if (!isStartElement())
        return QString();
    QString result;
    int level = 0; // child elements open inside the current one
    for (;;) {
        switch (readNext()) {
        case Characters:
        case EntityReference: result += m_reader->text(); break;
        case EndElement:
            if (level == 0)
                return result;
            --level;
            break;
        case ProcessingInstruction:
        case Comment: break;
        case StartElement:
            if (behaviour == SkipChildElements) {
                skipCurrentElement();
                break;
            }
            if (behaviour == IncludeChildElements) {
                ++level;
                break;
            }
            [[fallthrough]];
        default:
            if (hasError() || behaviour == ErrorOnUnexpectedElement || tokenType() == Invalid) {
                if (!hasError())
                    raiseError(QCoreApplication::translate("QXmlStream", "Expected character data."));
                return result;
            }
        }
    }
}

void XmlReader::raiseError(const QString& message)
{
    m_reader->raiseError(message);
}

bool XmlReader::atEnd() const
{
    return m_reader->atEnd();
}

bool XmlReader::hasError() const
{
    return m_reader->hasError();
}

XmlReader::Error XmlReader::error() const
{
    return m_reader->error();
}

QString XmlReader::errorString() const
{
    return m_reader->errorString();
}

qint64 XmlReader::lineNumber() const
{
    return m_reader->lineNumber();
}

qint64 XmlReader::columnNumber() const
{
    return m_reader->columnNumber();
}

XmlReader::TokenType XmlReader::tokenType() const
{
    return m_reader->tokenType();
}

bool XmlReader::isStartElement() const
{
    return m_reader->isStartElement();
}

bool XmlReader::isEndElement() const
{
    return m_reader->isEndElement();
}

bool XmlReader::isCharacters() const
{
    return m_reader->isCharacters();
}

bool XmlReader::isWhitespace() const
{
    return m_reader->isWhitespace();
}

bool XmlReader::isCDATA() const
{
    return m_reader->isCDATA();
}

QStringRef XmlReader::name() const
{
    return m_reader->name();
}

QStringRef XmlReader::qualifiedName() const
{
    return m_reader->qualifiedName();
}

QStringRef XmlReader::text() const
{
    return m_reader->text();
}

QXmlStreamAttributes XmlReader::attributes() const
{
    return m_reader->attributes();
}

bool XmlReader::ReadDocument(QDomDocument& document)
{
    // An empty document that takes children (a default-constructed one is
    // null until something is created in it).
    document = QDomDocument(QDomDocumentType());
    // The node new nodes go into; the document's tree is built as the tokens
    // come, so its depth is the reader's.
    QDomNode current = document;
    qint64 nodes = 0;
    while (!atEnd()) {
        const TokenType token = readNext();
        if (token == StartElement)
            nodes += 1 + m_reader->attributes().size();
        else if (token == Characters || token == Comment || token == ProcessingInstruction)
            ++nodes;
        if (nodes > kMaxDocumentNodes) {
            raiseError(TooManyNodesText());
            break;
        }
        switch (token) {
        case StartDocument:
            // The declaration, as QDomDocument keeps it.
            if (!m_reader->documentVersion().isEmpty()) {
                QString declaration = QStringLiteral("version='%1'").arg(m_reader->documentVersion());
                if (!m_reader->documentEncoding().isEmpty())
                    declaration += QStringLiteral(" encoding='%1'").arg(m_reader->documentEncoding());
                if (m_reader->isStandaloneDocument())
                    declaration += QStringLiteral(" standalone='yes'");
                current.appendChild(document.createProcessingInstruction(QStringLiteral("xml"), declaration));
            }
            break;
        case StartElement: {
            QDomElement element = document.createElement(qualifiedName().toString());
            for (const QXmlStreamAttribute& attribute : m_reader->attributes())
                element.setAttribute(attribute.qualifiedName().toString(), attribute.value().toString());
            current = current.appendChild(element);
            break;
        }
        case EndElement: current = current.parentNode(); break;
        case Characters:
            if (isCDATA())
                current.appendChild(document.createCDATASection(text().toString()));
            else if (!isWhitespace())
                current.appendChild(document.createTextNode(text().toString()));
            break;
        case Comment: current.appendChild(document.createComment(text().toString())); break;
        case ProcessingInstruction:
            current.appendChild(
                document.createProcessingInstruction(m_reader->processingInstructionTarget().toString(),
                    m_reader->processingInstructionData().toString()));
            break;
        default: break;
        }
    }
    if (hasError() || document.documentElement().isNull()) {
        document = QDomDocument();
        return false;
    }
    return true;
}
