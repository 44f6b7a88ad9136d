/*
 * Builds the replies the web engine is given in place of network replies: a refusal, a local page
 * with the content security policy inserted, or a checked web GET. A checked reply adds its inner
 * reply's progress to the page's shared WebContentBudget and cancels the inner reply past the byte
 * bound, or, for a style sheet, past its own bound. When the inner reply finishes, the request's
 * Kind and the bytes decide the outcome: a redirect, a style sheet, a picture re-encoded as PNG
 * through PictureDoor, or a refusal. Deliver and Fail end every path: they set m_done and queue
 * the finishing signals, after which readData hands out m_content from m_offset.
 */
#include "forms/WebContentReply.h"

#include "core/GlsSoap.h"
#include "core/PictureDoor.h"
#include "core/PictureSize.h"
#include "core/RequestBounds.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTextCodec>
#include <QTextDecoder>
#include <QTimer>

#include <cstring>

namespace {

QString ReplyText(const char* text)
{
    return QCoreApplication::translate("QObject", text);
}

QString BudgetText()
{
    return ReplyText("The page has loaded all it may");
}

// Whether `bytes` begin as a font file does (TrueType, OpenType, a
// collection, WOFF, WOFF2, Embedded OpenType): for the refusal's text, as
// every load but a style sheet passes only as a picture.
bool LooksLikeFont(const QByteArray& bytes)
{
    // Four-byte tags at the start, then the raw TrueType version bytes, then two bytes at offset
    // 34, which are read only when the data is longer than 36 bytes.
    for (const char* magic : {"wOFF", "wOF2", "OTTO", "true", "typ1", "ttcf"})
        if (bytes.startsWith(magic))
            return true;
    return bytes.startsWith(QByteArray("\0\1\0\0", 4)) || (bytes.size() > 36 && bytes.mid(34, 2) == "LP");
}

// Whether `bytes` may be handed on as a style sheet: text, in UTF-8,
// without NUL, neither a picture nor a font.
bool IsStyleSheetText(const QByteArray& bytes)
{
    // The cheap checks run before any decoding: the size, a NUL, and the picture and font
    // signatures.
    if (bytes.size() > WebContentBudget::kMaxStyleSheetBytes || bytes.contains('\0') ||
        PictureSize::LooksLikePicture(bytes) || LooksLikeFont(bytes))
        return false;
    // The decoded text is thrown away; hasFailure reports any invalid UTF-8 sequence, so one bad
    // byte refuses the whole sheet.
    QTextDecoder decoder(QTextCodec::codecForName("UTF-8"), QTextCodec::ConvertInvalidToNull);
    (void)decoder.toUnicode(bytes);
    return !decoder.hasFailure();
}

} // namespace

QByteArray WebContentReply::Policy()
{
    // "*" leaves out data: and blob:, which is the point; file: goes on to
    // the view's access, which refuses it with a warning.
    return QByteArrayLiteral("default-src * file:; style-src * file: 'unsafe-inline'");
}

namespace {

QString PolicyTag()
{
    // The value sits in double quotes and the policy holds only single quotes, so nothing needs
    // escaping.
    return QStringLiteral("<meta http-equiv='Content-Security-Policy' content=\"") +
        QString::fromLatin1(WebContentReply::Policy()) + QStringLiteral("\">");
}

// Where the policy goes in `html`: after white space and a document type at
// its start.
int PolicyPosition(const QString& html)
{
    // Only a doctype preceded by nothing but white space counts. A comment before it leaves the
    // position at 0.
    static const QRegularExpression doctype(
        QStringLiteral("^\\s*<!doctype[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = doctype.match(html);
    // For example, two spaces and "<!DOCTYPE html>" give 2 + 15 = 17, so the tag goes at 17.
    return match.hasMatch() ? match.capturedEnd() : 0;
}

} // namespace

QString WebContentReply::WithPolicy(const QString& html)
{
    // A byte order mark stays first: a mark followed by "<!doctype html>" puts the tag at 1 + 15 =
    // 16.
    const bool mark = html.startsWith(QChar(0xFEFF));
    const int at = (mark ? 1 : 0) + PolicyPosition(html.mid(mark ? 1 : 0));
    return QString(html).insert(at, PolicyTag());
}

QByteArray WebContentReply::WithPolicy(const QByteArray& html)
{
    const QByteArray tag = PolicyTag().toLatin1();
    // Text in UTF-16 gets the tag in its own order of bytes, after its mark.
    if (html.startsWith("\xFF\xFE") || html.startsWith("\xFE\xFF")) {
        const bool little = html.startsWith("\xFF\xFE");
        QByteArray wide;
        // Each Latin-1 byte of the tag becomes one UTF-16 unit in the mark's byte order. The tag
        // is inserted at offset 2, straight after the mark.
        for (const char c : tag)
            wide += little ? QByteArray(1, c) + '\0' : QByteArray(1, '\0') + c;
        return QByteArray(html).insert(2, wide);
    }
    // Otherwise ASCII stands for itself (UTF-8 and the single-byte sets), so
    // the position read from the start as Latin-1 is a byte offset.
    const int mark = html.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    // Only the first 4096 bytes after the mark are searched for a doctype.
    const int at = mark + PolicyPosition(QString::fromLatin1(html.mid(mark, 4096)));
    return QByteArray(html).insert(at, tag);
}

WebContentReply::Kind WebContentReply::KindOf(const QNetworkRequest& request)
{
    const QByteArray accept = request.rawHeader("Accept").trimmed().toLower();
    if (accept.startsWith("text/css"))
        return Kind::StyleSheet;
    if (accept.startsWith("text/html") || accept.startsWith("application/xhtml"))
        return Kind::Document;
    return Kind::Other;
}

WebContentReply::WebContentReply(const QNetworkRequest& request, QObject* parent) : QNetworkReply(parent)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    // The reply is opened unbuffered, so every read goes to readData against m_content.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

WebContentReply* WebContentReply::Refused(
    const QNetworkRequest& request, const QString& text, QObject* parent)
{
    auto* reply = new WebContentReply(request, parent);
    reply->Fail(ContentAccessDenied, text);
    return reply;
}

WebContentReply* WebContentReply::Content(
    const QNetworkRequest& request, const QByteArray& bytes, const QByteArray& contentType, QObject* parent)
{
    auto* reply = new WebContentReply(request, parent);
    // Only the exact type "text/html" gets the policy <meta>; any other type passes unchanged.
    reply->Deliver(contentType == "text/html" ? WithPolicy(bytes) : bytes, contentType);
    return reply;
}

WebContentReply* WebContentReply::Checked(const QNetworkRequest& request, QNetworkReply* inner,
    std::shared_ptr<WebContentBudget> budget, QObject* parent)
{
    auto* reply = new WebContentReply(request, parent);
    reply->m_inner = inner;
    reply->m_kind = KindOf(request);
    reply->m_budget = std::move(budget);
    // The reply is the receiver of both connections, so they end when the reply is deleted.
    connect(inner, &QNetworkReply::downloadProgress, reply,
        [reply](qint64 received, qint64) { reply->OnInnerProgress(received); });
    connect(inner, &QNetworkReply::finished, reply, &WebContentReply::OnInnerFinished);
    return reply;
}

void WebContentReply::OnInnerProgress(qint64 received)
{
    // Only the growth since the last report is added: reports of 1000 and then 3000 add 1000 and
    // 2000, and a lower report adds nothing. Every load of the page adds to the same total, but
    // each reply cancels only its own inner reply, and only once.
    m_budget->bytes += qMax<qint64>(0, received - m_received);
    m_received = qMax(m_received, received);
    if (m_budget->bytes > WebContentBudget::kMaxBytes && !m_overBudget) {
        m_overBudget = true;
        request_bounds::Cancel(m_inner);
    } else if (m_kind == Kind::StyleSheet && m_received > WebContentBudget::kMaxStyleSheetBytes &&
        !m_tooLarge) {
        m_tooLarge = true;
        request_bounds::Cancel(m_inner);
    }
}

void WebContentReply::OnInnerFinished()
{
    QNetworkReply* inner = m_inner;
    // Nothing is done if abort has already taken the inner reply or an outcome is already set.
    if (inner == nullptr || m_done)
        return;
    m_inner = nullptr;
    // deleteLater keeps the inner reply alive, so its attributes and body can still be read below.
    inner->deleteLater();
    const QVariant redirect = inner->attribute(QNetworkRequest::RedirectionTargetAttribute);
    const GlsSoap::ReplyRead read = GlsSoap::ReadReply(inner);
    // A cancelled load is reported by the bound it passed, not by the inner reply's own error.
    if (m_overBudget) {
        Fail(ContentAccessDenied, BudgetText());
        return;
    }
    if (m_tooLarge) {
        Fail(ContentAccessDenied, ReplyText("The style sheet is too large"));
        return;
    }
    if (read.redirectStatus != 0 && redirect.isValid()) {
        // The engine follows it itself, through the view's access again.
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, read.redirectStatus);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
            inner->attribute(QNetworkRequest::HttpReasonPhraseAttribute));
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, redirect);
        setRawHeader("Location", inner->rawHeader("Location"));
        // The redirect is delivered with no body and no type, so Deliver adds no policy header and
        // keeps the redirect status set above.
        Deliver(QByteArray(), QByteArray());
        return;
    }
    if (read.Failed()) {
        Fail(read.error != NoError ? read.error : ProtocolFailure, read.errorText);
        return;
    }
    // What the engine asked for decides what the bytes may be; what the
    // peer calls them does not count.
    if (m_kind == Kind::StyleSheet) {
        if (IsStyleSheetText(read.body))
            Deliver(read.body, QByteArrayLiteral("text/css"));
        else
            Fail(ContentAccessDenied, ReplyText("A style sheet was asked for and this is none"));
        return;
    }
    if (PictureSize::LooksLikePicture(read.body)) {
        // A page with no pixels left is refused here, before the picture is handed to the door.
        if (m_budget->pixels->Left() <= 0) {
            Fail(ContentAccessDenied, BudgetText());
            return;
        }
        // The callback runs on this object. A null image passes on the door's problem text, which
        // OnPicture turns into a refusal.
        m_decode = PictureDoor::DecodeLater(read.body, m_budget->pixels, PictureDoor::Output::ImageAndPng,
            this, [this](const PictureDoor::Decoded& decoded) {
                OnPicture(decoded.png, decoded.image.isNull() ? decoded.problem : QString());
            });
        return;
    }
    Fail(ContentAccessDenied,
        LooksLikeFont(read.body) ? ReplyText("Web fonts are not loaded")
                                 : ReplyText("Only pictures and style sheets are loaded"));
}

void WebContentReply::OnPicture(const QByteArray& png, const QString& problem)
{
    // An abort may have ended the reply while the picture was decoding; m_done makes the late
    // result do nothing.
    m_decode.reset();
    if (m_done)
        return;
    if (!problem.isEmpty()) {
        Fail(ContentAccessDenied, problem);
        return;
    }
    Deliver(png, QByteArrayLiteral("image/png"));
}

void WebContentReply::Deliver(const QByteArray& bytes, const QByteArray& contentType)
{
    m_done = true;
    m_content = bytes;
    m_offset = 0;
    // An empty type, as for a redirect, sets no Content-Type and no policy header.
    if (!contentType.isEmpty()) {
        setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        setRawHeader("Content-Security-Policy", Policy());
    }
    setHeader(QNetworkRequest::ContentLengthHeader, m_content.size());
    // An http(s) load with no status yet reads as 200 OK; a status already set, such as a
    // redirect's, is kept.
    if (!attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() &&
        url().scheme().startsWith(QLatin1String("http"))) {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QByteArrayLiteral("OK"));
    }
    FinishLater(true);
}

void WebContentReply::Fail(NetworkError code, const QString& text)
{
    m_done = true;
    m_content.clear();
    setError(code, text);
    FinishLater(false);
}

void WebContentReply::FinishLater(bool withContent)
{
    // The emits are queued so the engine, which receives the reply only when the factory returns,
    // has connected first. The isFinished check makes any second queued call emit nothing.
    QMetaObject::invokeMethod(
        this,
        [this, withContent] {
            if (isFinished())
                return;
            if (withContent) {
                emit metaDataChanged();
                emit downloadProgress(m_content.size(), m_content.size());
                // readyRead is emitted only when there are bytes to read.
                if (!m_content.isEmpty())
                    emit readyRead();
            } else {
                emit errorOccurred(error());
            }
            setFinished(true);
            emit finished();
        },
        Qt::QueuedConnection);
}

void WebContentReply::abort()
{
    // This raises the flag shared with the picture decode under way.
    if (m_decode)
        m_decode->store(true);
    if (m_inner != nullptr) {
        QNetworkReply* inner = m_inner;
        m_inner = nullptr;
        // Disconnecting before the cancel keeps the inner reply's finished signal from reaching
        // OnInnerFinished.
        disconnect(inner, nullptr, this, nullptr);
        request_bounds::Cancel(inner);
        inner->deleteLater();
    }
    // A reply that has already ended keeps its outcome.
    if (!m_done)
        Fail(OperationCanceledError, ReplyText("Operation canceled"));
}

qint64 WebContentReply::bytesAvailable() const
{
    // The base class's count is added as well, though this unbuffered device gives it nothing to
    // hold.
    return m_content.size() - m_offset + QNetworkReply::bytesAvailable();
}

qint64 WebContentReply::readData(char* data, qint64 maxSize)
{
    if (m_offset >= m_content.size())
        return m_done && isFinished() ? -1 : 0;
    const qint64 count = qMin(maxSize, m_content.size() - m_offset);
    if (count > 0) // the engine asks for nothing with no buffer at all
        std::memcpy(data, m_content.constData() + m_offset, static_cast<size_t>(count));
    m_offset += count;
    return count;
}
