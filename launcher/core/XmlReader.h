#pragma once
// The launcher's one XML reader. Every XML document the launcher reads, from a
// peer (the game services' replies, the documents inside them, the news feed,
// the download lists, the server's copy of the configuration, the transfer
// configuration) or from a file (the configuration file, the older launcher's
// settings), is read through it; no other launcher source reads XML (a test
// scans the sources for that).
//
// It reads as QXmlStreamReader does, token by token and without namespace
// processing, with the same calls, and bounds what comes out of a document:
// - A document of bytes is read only in UTF-8, UTF-16 (a byte order mark or
//   its first '<' says which) or a single-byte encoding in which ASCII stands
//   for itself (the declaration names UTF-8, US-ASCII, ISO-8859-1 to 15 or
//   windows-1252, letter case aside). Any other declared encoding, and UTF-32,
//   ends the reading before anything is read (UnreadEncodingText()): in them
//   the signs of the attribute scan below are other bytes, or bytes inside
//   other characters. No peer of the launcher sends them.
// - A document type declaration ends the reading with an error
//   (DocumentTypeRefusedText()) before anything after it is read: no document
//   the launcher reads has one, and it is how entity expansion (a few bytes
//   that stand for gigabytes) reaches the reader.
// - Elements nest at most kMaxDepth deep; a deeper start tag ends the reading
//   (TooDeepText()). The launcher's documents nest about ten deep; the bound
//   keeps every recursive walk of what was read (a QDomDocument's) far from the
//   end of a stack.
// - An element has at most kMaxAttributes attributes; the start tag of one
//   with more ends the reading (TooManyAttributesText()) before Qt's reader
//   sees it, which compares each attribute's name with every earlier one's
//   (a megabyte of one start tag would take minutes). The document is
//   scanned for such a tag once, in one pass, when the reader is made.
// - The text it hands out (character data, attribute values, comments and
//   processing instructions) adds up to at most `textBound` characters, the
//   bound of the reply the document came in (of the outer reply for a document
//   inside another one); more ends the reading (TooMuchTextText()).
// An error ends the reading as any XML error does: atEnd() is true, hasError()
// is true, and what was read before it stands.
//
// readElementText, readNextStartElement and skipCurrentElement work as
// QXmlStreamReader's but read through the checks above and without recursion,
// however deep the document. ReadDocument builds a QDomDocument (as
// QDomDocument::setContent without namespace processing does) without
// recursion and of at most kMaxDocumentNodes nodes (elements, attributes,
// texts, comments, processing instructions; TooManyNodesText()): a node takes
// about 200 bytes, so a megabyte of empty elements would otherwise become
// 60 MB. Not thread-safe; any thread.

#include <QDomDocument>
#include <QString>
#include <QXmlStreamReader>

#include <memory>

class XmlReader {
public:
    using TokenType = QXmlStreamReader::TokenType;
    using Error = QXmlStreamReader::Error;
    static constexpr TokenType NoToken = QXmlStreamReader::NoToken;
    static constexpr TokenType Invalid = QXmlStreamReader::Invalid;
    static constexpr TokenType StartDocument = QXmlStreamReader::StartDocument;
    static constexpr TokenType EndDocument = QXmlStreamReader::EndDocument;
    static constexpr TokenType StartElement = QXmlStreamReader::StartElement;
    static constexpr TokenType EndElement = QXmlStreamReader::EndElement;
    static constexpr TokenType Characters = QXmlStreamReader::Characters;
    static constexpr TokenType Comment = QXmlStreamReader::Comment;
    static constexpr TokenType DTD = QXmlStreamReader::DTD;
    static constexpr TokenType EntityReference = QXmlStreamReader::EntityReference;
    static constexpr TokenType ProcessingInstruction = QXmlStreamReader::ProcessingInstruction;
    static constexpr Error NoError = QXmlStreamReader::NoError;
    static constexpr Error CustomError = QXmlStreamReader::CustomError;
    static constexpr Error PrematureEndOfDocumentError = QXmlStreamReader::PrematureEndOfDocumentError;

    enum ReadElementTextBehaviour {
        ErrorOnUnexpectedElement, // a child element ends the reading with an error
        IncludeChildElements, // the text of child elements is included
        SkipChildElements, // child elements are passed over
    };

    // The most elements nest.
    static constexpr int kMaxDepth = 256;
    // The most attributes an element has (the launcher's documents have at
    // most ten).
    static constexpr int kMaxAttributes = 64;
    // The most nodes ReadDocument builds (a bulk world status of 4,400 worlds
    // takes about 15,000).
    static constexpr qint64 kMaxDocumentNodes = 65536;

    // A reader of `document` (its encoding read from its start, as XML says);
    // `textBound`: the most characters of text it hands out (see above).
    XmlReader(const QByteArray& document, qint64 textBound);
    XmlReader(const QString& document, qint64 textBound);
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // The next token, checked as above (Invalid once reading has ended).
    TokenType readNext();
    // readNext until a start element (true) or the end of the current
    // element, an error or the end of the document (false).
    bool readNextStartElement();
    // Reads to the end of the current start element, its children included.
    void skipCurrentElement();
    // The text of the current start element, up to its end element; child
    // elements as `behaviour` says.
    QString readElementText(ReadElementTextBehaviour behaviour = ErrorOnUnexpectedElement);
    // Ends the reading with a CustomError and `message`.
    void raiseError(const QString& message);

    bool atEnd() const;
    bool hasError() const;
    Error error() const;
    QString errorString() const;
    qint64 lineNumber() const;
    qint64 columnNumber() const;

    TokenType tokenType() const;
    bool isStartElement() const;
    bool isEndElement() const;
    bool isCharacters() const;
    bool isWhitespace() const;
    bool isCDATA() const;
    QStringRef name() const;
    QStringRef qualifiedName() const;
    QStringRef text() const;
    QXmlStreamAttributes attributes() const;

    // How deep the reader stands: 1 inside the document element.
    int Depth() const { return m_depth; }
    // Whether reading ended at a document type declaration.
    bool RefusedDocumentType() const { return m_refusedDocumentType; }

    // Reads the whole document into `document` (emptied first): elements and
    // attributes by their qualified names, text without the runs of white
    // space only, CDATA sections, comments and processing instructions, at
    // most kMaxDocumentNodes of them. False when the document is not read to
    // its end without an error (`document` is then emptied).
    [[nodiscard]] bool ReadDocument(QDomDocument& document);

    // "Document type declarations are not accepted".
    static QString DocumentTypeRefusedText();
    // "An encoding the launcher does not read".
    static QString UnreadEncodingText();
    // "The document is nested too deeply".
    static QString TooDeepText();
    // "The document holds too much text".
    static QString TooMuchTextText();
    // "An element has too many attributes".
    static QString TooManyAttributesText();
    // "The document holds too many elements".
    static QString TooManyNodesText();

private:
    // Counts `count` characters of text against the bound; false (and the
    // reading ended) past it.
    bool CountText(qint64 count);

    // Ends the reading with TooManyAttributesText() when the reader ran into
    // the end of what it was given short of an element with too many
    // attributes; true then.
    bool RefuseCutElement();

    std::unique_ptr<QXmlStreamReader> m_reader;
    bool m_cut = false; // the reader was given the document up to such an element
    qint64 m_textBound;
    qint64 m_text = 0; // characters handed out so far
    int m_depth = 0;
    bool m_refusedDocumentType = false;
};
