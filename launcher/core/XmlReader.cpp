#include "core/XmlReader.h"

#include <QCoreApplication>
#include <QDomCDATASection>
#include <QDomComment>
#include <QDomElement>
#include <QDomProcessingInstruction>
#include <QDomText>

XmlReader::XmlReader(const QByteArray& document, qint64 textBound)
    : m_reader(std::make_unique<QXmlStreamReader>(document)), m_textBound(textBound)
{
    m_reader->setNamespaceProcessing(false);
}

XmlReader::XmlReader(const QString& document, qint64 textBound)
    : m_reader(std::make_unique<QXmlStreamReader>(document)), m_textBound(textBound)
{
    m_reader->setNamespaceProcessing(false);
}

XmlReader::~XmlReader() = default;

QString XmlReader::DocumentTypeRefusedText()
{
    return QCoreApplication::translate("QObject", "Document type declarations are not accepted");
}

QString XmlReader::TooDeepText()
{
    return QCoreApplication::translate("QObject", "The document is nested too deeply");
}

QString XmlReader::TooManyNodesText()
{
    return QCoreApplication::translate("QObject", "The document holds too many elements");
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
    switch (m_reader->readNext()) {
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
