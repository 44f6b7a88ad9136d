#include "core/RequestBounds.h"

#include "core/BoundedNetworkAccess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkRequest>
#include <QTimer>
#include <QVariant>

#include <array>
#include <utility>

namespace request_bounds {

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr int kSecond = 1000;

// The inventory (docs/platform-decisions.md, "Network requests"), in the
// order of RequestKind.
// Every kind read whole (into memory) has a deadline for the whole reply: the
// time-out without progress alone lets a body trickling just above its floor
// run to the byte bound (1 MiB at 100 bytes a second is almost three hours).
// Only the kinds written to disk as they arrive keep the floor alone, so a
// large file over a slow link is never cut.
constexpr std::array<Bounds, kKindCount> kInventory{{
    {1 * MiB, 30 * kSecond, 60 * kSecond, Reading::AtEnd}, // DataCenter
    {1 * MiB, 30 * kSecond, 60 * kSecond, Reading::AtEnd}, // LauncherConfiguration
    {1 * MiB, 30 * kSecond, 60 * kSecond, Reading::AtEnd}, // LoginService
    {1 * MiB, 30 * kSecond, 60 * kSecond, Reading::AtEnd}, // LoginQueue
    {1 * MiB, 30 * kSecond, 30 * kSecond, Reading::AtEnd}, // WorldStatus
    {4 * MiB, 30 * kSecond, 30 * kSecond, Reading::AtEnd}, // NewsFeed
    {8 * MiB, 30 * kSecond, 30 * kSecond, Reading::AtEnd}, // Banner
    {16 * MiB, 30 * kSecond, 300 * kSecond, Reading::AtEnd}, // DownloadList
    {1024 * MiB, 30 * kSecond, 0, Reading::AsItArrives}, // RawFile
    {0, 30 * kSecond, 0, Reading::AsItArrives}, // Range
    {1 * MiB, 30 * kSecond, 60 * kSecond, Reading::AtEnd}, // TransferService
    {8 * MiB, 30 * kSecond, 30 * kSecond, Reading::AtEnd}, // WebContent
}};

constexpr std::array<const char*, kKindCount> kNames{{
    "data centre",
    "launcher configuration",
    "login service",
    "login queue",
    "world status",
    "news feed",
    "banner",
    "download list",
    "raw file",
    "range",
    "transfer service",
    "web content",
}};

// A test's overrides.
struct TestOverrides {
    int stallMs = 0;
    int deadlineMs = 0;
    std::array<qint64, kKindCount> maxBytes{};
};
TestOverrides& Overrides()
{
    static TestOverrides overrides;
    return overrides;
}

// Set on a reply ended here: the Verdict, as an int.
const char kVerdictProperty[] = "eldRequestVerdict";
// Set on a watched reply: its ReplyWatch.
const char kWatchProperty[] = "eldRequestWatch";

// Ends `reply` once, for `why`; a reply that already finished, or that was
// ended here for another reason, keeps what it has.
void End(QNetworkReply* reply, Verdict why)
{
    if (reply->isFinished() || VerdictOf(reply) != Verdict::None)
        return;
    reply->setProperty(kVerdictProperty, static_cast<int>(why));
    reply->abort();
}

bool IsCompressed(const QNetworkReply* reply)
{
    const QByteArray coding = reply->rawHeader("Content-Encoding").trimmed();
    return !coding.isEmpty() && coding.compare("identity", Qt::CaseInsensitive) != 0;
}

// What one watched reply has done so far, and what a reply read at its end
// brought: a child of the reply, found through a property.
class ReplyWatch : public QObject {
public:
    // `redirectOf`: the watch of the reply whose redirect this request
    // follows, whose deadline it keeps (null: a first hop).
    ReplyWatch(QNetworkReply* reply, const Bounds& bounds, const ReplyWatch* redirectOf)
        : QObject(reply), m_reply(reply), m_bounds(bounds)
    {
        reply->setProperty(kWatchProperty, QVariant::fromValue(static_cast<QObject*>(this)));
        SetReadBuffer();
        // Qt hands the read buffer's size to its network thread only while
        // the request runs there: a request that starts later (one with a
        // body) would never learn it, and its reply would be read without
        // limit (its readyRead held back while pieces keep coming). So the
        // size is set again once the request has started, and at its first
        // progress either way.
        QMetaObject::invokeMethod(
            this, [this] { SetReadBuffer(); }, Qt::QueuedConnection);
        connect(reply, &QNetworkReply::uploadProgress, this, &ReplyWatch::OnUploadProgress);
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyWatch::OnMetaDataChanged);
        // Before any connection of the caller's (see the header).
        connect(reply, &QNetworkReply::readyRead, this, &ReplyWatch::OnReadyRead);
        connect(reply, &QNetworkReply::finished, this, [this] {
            m_window.stop();
            m_deadline.stop();
        });
        if (bounds.stallMs > 0) {
            m_window.setInterval(bounds.stallMs);
            connect(&m_window, &QTimer::timeout, this, &ReplyWatch::OnWindowEnded);
            m_window.start();
        }
        if (bounds.deadlineMs > 0) {
            m_end = redirectOf != nullptr && redirectOf->m_bounds.deadlineMs > 0
                ? redirectOf->m_end
                : QDeadlineTimer(bounds.deadlineMs);
            m_deadline.setSingleShot(true);
            // Past already: ended at the next pass of the event loop, as a
            // reply is never ended within the call that sends it.
            connect(&m_deadline, &QTimer::timeout, this, [this] { End(m_reply, Verdict::TimedOut); });
            m_deadline.start(static_cast<int>(qBound<qint64>(0, m_end.remainingTime(), bounds.deadlineMs)));
        }
    }

    static ReplyWatch* Of(const QNetworkReply* reply)
    {
        return static_cast<ReplyWatch*>(reply->property(kWatchProperty).value<QObject*>());
    }
    QByteArray TakeBody() { return std::exchange(m_body, QByteArray()); }
    qint64 ReadBound() const { return AtEnd() ? m_bounds.maxBytes : 0; }

private:
    bool AtEnd() const { return m_bounds.reading == Reading::AtEnd; }

    void SetReadBuffer()
    {
        // Read as it arrives, the reply waits for its reader at most a
        // read-ahead; the bound of a caller that bounds itself is the
        // caller's to set.
        if ((m_bounds.maxBytes > 0 || AtEnd()) && !m_reply->isFinished())
            m_reply->setReadBufferSize(kReadAhead);
    }

    void OnUploadProgress(qint64 sent, qint64)
    {
        if (m_sent == 0)
            SetReadBuffer();
        m_moved += qMax<qint64>(0, sent - m_sent);
        m_sent = qMax(m_sent, sent);
    }

    void OnMetaDataChanged()
    {
        m_headers = true;
        SetReadBuffer();
        if (IsCompressed(m_reply)) {
            End(m_reply, Verdict::Compressed);
            return;
        }
        const QVariant declared = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (m_bounds.maxBytes > 0 && declared.isValid() && declared.toLongLong() > m_bounds.maxBytes)
            End(m_reply, Verdict::TooLarge);
    }

    // Each piece as it arrives: kept here for a reply read at its end,
    // counted for one its caller reads now.
    void OnReadyRead()
    {
        if (VerdictOf(m_reply) != Verdict::None)
            return;
        qint64 piece = 0;
        if (AtEnd()) {
            const QByteArray bytes = m_reply->readAll();
            piece = bytes.size();
            if (m_received + piece <= m_bounds.maxBytes || m_bounds.maxBytes <= 0)
                m_body += bytes;
        } else {
            piece = m_reply->bytesAvailable();
        }
        m_received += piece;
        m_moved += piece;
        if (m_bounds.maxBytes > 0 && m_received > m_bounds.maxBytes) {
            m_body.clear();
            End(m_reply, Verdict::TooLarge);
        }
    }

    void OnWindowEnded()
    {
        const qint64 floor = qMax<qint64>(1, kStallFloorBytesPerSecond * m_bounds.stallMs / 1000);
        if (!m_headers && m_moved < floor) {
            End(m_reply, Verdict::TimedOut);
            return;
        }
        m_moved = 0;
        m_headers = false;
    }

    QNetworkReply* m_reply;
    const Bounds m_bounds;
    QByteArray m_body; // what came of a reply read at its end
    qint64 m_received = 0; // body bytes so far
    qint64 m_sent = 0; // request bytes sent so far
    qint64 m_moved = 0; // bytes either way in the current window
    bool m_headers = false; // the headers came in the current window
    QTimer m_window;
    QTimer m_deadline;
    QDeadlineTimer m_end; // the whole request's deadline, redirects included
};

} // namespace

Bounds BoundsOf(RequestKind kind)
{
    const auto index = static_cast<size_t>(kind);
    Bounds bounds = kInventory.at(index);
    const TestOverrides& overrides = Overrides();
    if (overrides.stallMs > 0)
        bounds.stallMs = overrides.stallMs;
    if (overrides.deadlineMs > 0 && bounds.deadlineMs > 0)
        bounds.deadlineMs = overrides.deadlineMs;
    if (overrides.maxBytes.at(index) > 0)
        bounds.maxBytes = overrides.maxBytes.at(index);
    return bounds;
}

const char* KindName(RequestKind kind)
{
    return kNames.at(static_cast<size_t>(kind));
}

void PrepareRequest(QNetworkRequest& request)
{
    request.setRawHeader("Accept-Encoding", "identity");
}

QNetworkReply* Get(
    BoundedNetworkAccess& manager, QNetworkRequest request, RequestKind kind, const QNetworkReply* redirectOf)
{
    PrepareRequest(request);
    QNetworkReply* reply = manager.Send(request, nullptr);
    Watch(reply, kind, redirectOf);
    return reply;
}

QNetworkReply* Post(BoundedNetworkAccess& manager, QNetworkRequest request, const QByteArray& body,
    RequestKind kind, const QNetworkReply* redirectOf)
{
    PrepareRequest(request);
    // The body is in memory already; unbuffered, the request starts at the
    // next pass of the event loop, before the read buffer is set again.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    QNetworkReply* reply = manager.Send(request, &body);
    Watch(reply, kind, redirectOf);
    return reply;
}

void Watch(QNetworkReply* reply, RequestKind kind, const QNetworkReply* redirectOf)
{
    if (reply != nullptr)
        new ReplyWatch(reply, BoundsOf(kind), redirectOf != nullptr ? ReplyWatch::Of(redirectOf) : nullptr);
}

QByteArray TakeBody(QNetworkReply* reply)
{
    if (reply == nullptr)
        return QByteArray();
    if (ReplyWatch* watch = ReplyWatch::Of(reply))
        return watch->TakeBody();
    return reply->isOpen() ? reply->readAll() : QByteArray();
}

void Cancel(QNetworkReply* reply)
{
    if (reply != nullptr)
        End(reply, Verdict::Cancelled);
}

qint64 ReadBound(const QNetworkReply* reply)
{
    const ReplyWatch* watch = reply != nullptr ? ReplyWatch::Of(reply) : nullptr;
    return watch != nullptr ? watch->ReadBound() : 0;
}

Verdict VerdictOf(const QNetworkReply* reply)
{
    if (reply == nullptr)
        return Verdict::None;
    const QVariant verdict = reply->property(kVerdictProperty);
    return verdict.isValid() ? static_cast<Verdict>(verdict.toInt()) : Verdict::None;
}

QNetworkReply::NetworkError ErrorCode(const QNetworkReply* reply)
{
    switch (VerdictOf(reply)) {
    case Verdict::TimedOut: return QNetworkReply::TimeoutError;
    case Verdict::TooLarge:
    case Verdict::Cancelled: return QNetworkReply::OperationCanceledError;
    case Verdict::Compressed: return QNetworkReply::UnknownContentError;
    case Verdict::None: break;
    }
    return reply != nullptr ? reply->error() : QNetworkReply::NoError;
}

QString ErrorText(const QNetworkReply* reply)
{
    switch (VerdictOf(reply)) {
    case Verdict::TimedOut: return TimedOutText();
    case Verdict::TooLarge: return TooLargeText();
    case Verdict::Compressed: return CompressedText();
    case Verdict::Cancelled:
    case Verdict::None: break;
    }
    if (reply == nullptr || reply->error() == QNetworkReply::NoError)
        return QString();
    return reply->errorString();
}

QString TooLargeText()
{
    return QCoreApplication::translate("QObject", "The server's reply is too large");
}

QString TimedOutText()
{
    return QCoreApplication::translate("QObject", "The server did not answer in time");
}

QString CompressedText()
{
    return QCoreApplication::translate(
        "QObject", "The server sent a compressed reply, which was not asked for");
}

void SetTimeoutsForTests(int stallMs, int deadlineMs)
{
    Overrides().stallMs = stallMs;
    Overrides().deadlineMs = deadlineMs;
}

void SetMaxBytesForTests(RequestKind kind, qint64 maxBytes)
{
    Overrides().maxBytes.at(static_cast<size_t>(kind)) = maxBytes;
}

void ResetForTests()
{
    Overrides() = TestOverrides();
}

} // namespace request_bounds
