#include "patching/FilePartDownload.h"

#include "core/BoundedNetworkAccess.h"
#include "core/DownloadRules.h"
#include "core/RequestBounds.h"
#include "patching/DownloadFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QtDebug>

// The type of the reply's download buffer (QNetworkRequest::DownloadBufferAttribute).
Q_DECLARE_METATYPE(QSharedPointer<char>)

FilePartDownload::FilePartDownload(BoundedNetworkAccess* manager, const QString& partFilePath,
    const QUrl& url, const RetryScheduler* scheduler, QObject* parent)
    : QObject(parent),
      m_pNetworkManager(manager),
      m_strFileName(QFileInfo(partFilePath).fileName()),
      m_strFilePath(partFilePath),
      m_url(url),
      m_pScheduler(scheduler)
{
}

FilePartDownload::~FilePartDownload()
{
    ReleaseRequest();
    CloseFile();
}

void FilePartDownload::SetRange(qint64 first, qint64 last, qint64 fileSize)
{
    m_nStart = first;
    m_nEnd = last;
    m_nFileSize = fileSize;
}

void FilePartDownload::RestoreFlags(bool started, bool finished)
{
    m_bStarted = started || finished;
    m_bFinished = finished;
    m_bSuccessful = finished;
    m_bPaused = true;
    m_nBytesDownloaded =
        finished ? RangeLength() : qBound<qint64>(0, RegularFileSize(m_strFilePath), RangeLength());
}

bool FilePartDownload::StartDownload(qint64 a, qint64 b)
{
    CloseFile();
    m_pFile = std::make_unique<QFile>();
    if (a > b || a < m_nStart || b != m_nEnd) {
        qWarning().noquote() << "ERROR: Bad byte range request for download" << m_strFileName
                             << ", restarting. Request Range [" + QString::number(a) + "-" +
                QString::number(b) + "]"
                             << b - a;
        a = m_nStart;
        b = m_nEnd;
    }
    // From the range's first byte the part file starts new (stale bytes of an
    // earlier layout, or a link planted under its name, go); later starts
    // append to the regular file already there.
    DownloadFileError error;
    if (!OpenDownloadFile(*m_pFile, m_strFilePath,
            a == m_nStart ? DownloadFileMode::Fresh : DownloadFileMode::Append, &error)) {
        m_pFile.reset();
        if (error.refused) {
            // A link on the way, or something else put under the part's
            // name: elevated, the launcher would not follow it either
            // (DownloadFiles.h).
            emit Refused(error.text);
            return false;
        }
        if (error.ElevationMayHelp()) {
            qWarning().noquote() << QStringLiteral("ERROR: Failed to open [%1] for write.  Error [%2] - "
                                                   "restarting launcher as elevated process.")
                                        .arg(m_strFileName, error.text);
            emit RequestElevation(error.code);
        } else {
            qWarning().noquote() << QStringLiteral("ERROR: Failed to open [%1] for write.  Error [%2]")
                                        .arg(m_strFileName, error.text);
        }
        // Each failed open counts as a retry, so a part that can never be
        // written (also in an elevated launcher) is given up in the end.
        m_bStarted = true;
        if (!ReStartDownload())
            AbortPart(tr("its part file could not be written (%1)").arg(error.text));
        return false;
    }
    m_bStarted = true;
    m_nRequestFirst = a;
    m_nRequestLast = b;
    m_nBytesDownloaded = a - m_nStart;
    m_nReplyBytes = 0;
    m_bHeadersChecked = false;
    m_bDiscardBody = false;
    m_strRefusal.clear();

    Q_ASSERT_X(m_pNetworkManager != nullptr, "FilePartDownload::StartDownload", "no network manager set");
    QNetworkRequest request(m_url);
    request.setRawHeader("Range", "bytes=" + QByteArray::number(a) + "-" + QByteArray::number(b));
    // A 200 reply of this length is read by Qt's HTTP thread straight into
    // one buffer (Qt offers that to 200 replies only; a 206 arrives piece by
    // piece).
    request.setAttribute(QNetworkRequest::MaximumDownloadBufferSizeAttribute, static_cast<int>(b - a + 1));
    ReleaseRequest();
    // Identity asked, a time-out without progress, a compressed reply
    // refused (a range must come as its bytes); the bytes are bounded here.
    m_pReply = request_bounds::Get(*m_pNetworkManager, request, request_bounds::RequestKind::Range);
    // Qt reads ahead of this thread at most one range (or kMinReadAhead, so
    // a short range's error page does not arrive a few bytes at a time):
    // beyond that TCP pushes back, so a reply longer than asked is refused
    // before it fills memory.
    m_pReply->setReadBufferSize(qMax(b - a + 1, kMinReadAhead));
    emit RequestIssued(m_pReply);
    connect(m_pReply, &QNetworkReply::metaDataChanged, this, &FilePartDownload::OnMetaDataChanged);
    connect(m_pReply, &QNetworkReply::readyRead, this, &FilePartDownload::OnReadyRead);
    return true;
}

void FilePartDownload::ResumeFromDisk()
{
    if (!IsActive() || m_pReply != nullptr || m_bRetryPending)
        return;
    // The bytes on disk decide, not a counter: a counter can run ahead of
    // what reached the file before an abort.
    const qint64 onDisk = RegularFileSize(m_strFilePath);
    const qint64 offset = onDisk < 0 || onDisk > RangeLength() ? 0 : onDisk;
    (void)StartDownload(m_nStart + offset, m_nEnd);
}

void FilePartDownload::Pause()
{
    m_bPaused = true;
    if (m_pReply != nullptr && m_bHeadersChecked && !m_bDiscardBody)
        WriteBuffered(m_pReply);
    ReleaseRequest();
    CloseFile();
}

void FilePartDownload::Stop()
{
    m_bCanRetry = false;
    m_bRetryPending = false;
    ReleaseRequest();
    CloseFile();
}

void FilePartDownload::DeletePartFile()
{
    m_completeBuffer.reset();
    CloseFile();
    (void)RemoveDownloadFile(m_strFilePath);
}

void FilePartDownload::OnMetaDataChanged()
{
    QNetworkReply* reply = m_pReply;
    if (reply == nullptr || sender() != reply || m_bHeadersChecked)
        return;
    CheckHeaders(reply);
}

void FilePartDownload::CheckHeaders(QNetworkReply* reply)
{
    m_bHeadersChecked = true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid() ||
        (status != 200 && status != 206)) {
        // A redirect's or an error's page: not part of the file.
        m_bDiscardBody = true;
        return;
    }
    if (ReplyFitsRequest(reply))
        return;
    // Not the bytes asked for (a server ignoring Range sends the whole file)
    // or not as many: refused here, before Qt keeps any of the body.
    Refuse(reply,
        QStringLiteral("ERROR: File [%1] the reply does not answer the range requested [%2-%3]!")
            .arg(m_strFileName)
            .arg(m_nRequestFirst)
            .arg(m_nRequestLast));
}

void FilePartDownload::Refuse(QNetworkReply* reply, const QString& why)
{
    m_bDiscardBody = true;
    m_strRefusal = why;
    // Qt reports the abort at once, through the owner to OnReplyReceived.
    reply->abort();
}

void FilePartDownload::OnReadyRead()
{
    QNetworkReply* reply = m_pReply;
    if (reply == nullptr || sender() != reply)
        return;
    if (!m_bHeadersChecked) {
        CheckHeaders(reply);
        if (m_pReply != reply)
            return;
    }
    // A reply brings at most the range asked for (an error's page at most a
    // part's worth): a body that runs on past it, with no length or chunked,
    // is refused as soon as it shows.
    const qint64 limit = m_bDiscardBody ? kMaxDiscardedBytes : RequestLength();
    if (m_strRefusal.isEmpty() && m_nReplyBytes + reply->bytesAvailable() > limit) {
        Refuse(reply,
            QStringLiteral("ERROR: File [%1] the reply brings more than the %2 bytes requested [%3-%4]!")
                .arg(m_strFileName)
                .arg(limit)
                .arg(m_nRequestFirst)
                .arg(m_nRequestLast));
        return;
    }
    if (m_bDiscardBody) {
        m_nReplyBytes += reply->skip(reply->bytesAvailable());
        return;
    }
    if (m_buffer.isNull())
        m_buffer = reply->attribute(QNetworkRequest::DownloadBufferAttribute).value<QSharedPointer<char>>();
    if (!m_buffer.isNull()) {
        // Received into the reply's buffer; nothing to copy now.
        m_nBytesDownloaded = m_nRequestFirst - m_nStart + reply->bytesAvailable();
        return;
    }
    WriteBuffered(reply);
}

void FilePartDownload::WriteBuffered(QNetworkReply* reply)
{
    if (m_pFile == nullptr || !m_pFile->isOpen())
        return;
    // Never more than the range, whatever the reply holds; a failed write
    // leaves the part short and the size test catches it.
    const qint64 room = RequestLength() - m_nReplyBytes;
    if (m_buffer.isNull()) {
        const QByteArray data = reply->read(qMax<qint64>(0, room));
        m_nReplyBytes += data.size();
        m_nBytesDownloaded += qMax<qint64>(0, m_pFile->write(data));
        return;
    }
    const qint64 held = qMin(reply->bytesAvailable(), room);
    const qint64 written = held > 0 ? m_pFile->write(m_buffer.data(), held) : 0;
    m_nBytesDownloaded = m_nRequestFirst - m_nStart + qMax<qint64>(0, written);
    m_buffer.reset();
}

bool FilePartDownload::ReplyFitsRequest(QNetworkReply* reply) const
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A length announced must be the range's.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() != RequestLength())
        return false;
    if (status == 200)
        return m_nRequestFirst == 0 && m_nRequestLast == m_nFileSize - 1;
    if (status != 206)
        return false;
    static const QRegularExpression kContentRange(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch match =
        kContentRange.match(QString::fromLatin1(reply->rawHeader("Content-Range")).trimmed());
    return match.hasMatch() && match.captured(1).toLongLong() == m_nRequestFirst &&
        match.captured(2).toLongLong() == m_nRequestLast;
}

void FilePartDownload::OnReplyReceived(QNetworkReply* reply)
{
    if (reply == nullptr || reply != m_pReply)
        return;
    // A reply its bounds ended (stalled, compressed) reads as a time-out or
    // unknown content, both retried.
    const QNetworkReply::NetworkError error = request_bounds::ErrorCode(reply);
    if (error == QNetworkReply::OperationCanceledError && m_bPaused) {
        ReleaseRequest();
        return;
    }
    if (!m_strRefusal.isEmpty()) {
        Fail(m_strRefusal);
        return;
    }
    if (error == QNetworkReply::NoError) {
        const QVariant redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
        if (!redirect.isValid()) {
            FinishPart(reply);
            return;
        }
        QUrl next;
        const download_rules::RedirectVerdict verdict =
            download_rules::CheckRedirect(m_url, redirect.toUrl(), m_nRedirects, &next);
        if (verdict != download_rules::RedirectVerdict::Follow) {
            Fail(download_rules::RedirectRefusal(verdict) + QStringLiteral(" [File:%1]").arg(m_strFileName));
            return;
        }
        const int redirects = m_nRedirects + 1;
        m_url = next;
        ReleaseRequest();
        if (StartDownload(m_nStart, m_nEnd))
            m_nRedirects = redirects;
        return;
    }
    const int code = static_cast<int>(error);
    const QString details = QStringLiteral("reason [%1][%2] (try:%3) [File:%4]!")
                                .arg(request_bounds::ErrorText(reply))
                                .arg(code)
                                .arg(m_nRetries)
                                .arg(m_strFileName);
    switch (error) {
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError: // 205
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure: {
        qWarning().noquote() << "Request fatally failed, " + details;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        AbortPart(status.isValid()
                ? tr("the server answered %1 %2")
                      .arg(status.toInt())
                      .arg(QString::fromLatin1(
                          reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()))
                      .trimmed()
                : tr("the server refused it (%1)").arg(request_bounds::ErrorText(reply)));
        return;
    }
    default: Fail(QStringLiteral("Request failed, ") + details); return;
    }
}

void FilePartDownload::FinishPart(QNetworkReply* reply)
{
    const bool fits = ReplyFitsRequest(reply);
    QSharedPointer<char> whole;
    if (fits && !m_buffer.isNull() && m_nRequestFirst == m_nStart && reply->bytesAvailable() == RangeLength())
        whole = m_buffer; // the whole range in memory: it goes to the joiner from there
    else if (fits)
        WriteBuffered(reply);
    m_buffer.reset();
    ReleaseRequest();
    CloseFile();
    DownloadFileError error;
    const qint64 onDisk = RegularFileSize(m_strFilePath, &error);
    if (error.refused) {
        emit Refused(error.text);
        return;
    }
    if (fits && (!whole.isNull() || onDisk == RangeLength())) {
        m_bFinished = true;
        m_bSuccessful = true;
        m_nBytesDownloaded = RangeLength();
        m_completeBuffer = whole;
        emit DownloadDone(DFR_PartDone);
        return;
    }
    Fail(QStringLiteral(
        "ERROR: File [%1] is not the correct size. [Requested:%2][Downloaded:%3][Size On Disk:%4]")
             .arg(m_strFileName)
             .arg(RangeLength())
             .arg(m_nBytesDownloaded)
             .arg(onDisk));
}

void FilePartDownload::Fail(const QString& warning)
{
    qWarning().noquote() << warning;
    if (!ReStartDownload())
        AbortPart(tr("its requests failed %1 times").arg(m_nRetries));
}

bool FilePartDownload::ReStartDownload()
{
    ReleaseRequest();
    DeletePartFile();
    m_nBytesDownloaded = 0;
    if (!m_bCanRetry)
        return false;
    ++m_nRetries;
    if (m_nRetries > kMaxRetries) {
        qWarning().noquote() << "ERROR: too many retries (" + QString::number(m_nRetries) + ")"
                             << m_strFilePath << "failed to download!";
        return false;
    }
    const int delayMs = m_nRetries * m_nRetries * 1000;
    m_bRetryPending = true;
    (*m_pScheduler)(this, delayMs, [this] { OnRestartTimerFired(); });
    qDebug().noquote() << "FilePartDownload::ReStartDownload> " + m_strFilePath + " restarting in"
                       << delayMs / 1000 << "seconds.";
    return true;
}

void FilePartDownload::OnRestartTimerFired()
{
    if (!m_bRetryPending)
        return;
    m_bRetryPending = false;
    // A paused download resumes the part later, from its (empty) part file.
    if (m_bPaused || !m_bCanRetry)
        return;
    m_nRedirects = 0;
    (void)StartDownload(m_nStart, m_nEnd);
}

void FilePartDownload::AbortPart(const QString& why)
{
    m_strAbortReason = why;
    ReleaseRequest();
    DeletePartFile();
    m_nBytesDownloaded = RangeLength();
    m_bCanRetry = false;
    m_bRetryPending = false;
    m_bStarted = false;
    m_bFinished = false;
    emit DownloadDone(DFR_PartAborted);
}

void FilePartDownload::ReleaseRequest()
{
    QNetworkReply* reply = m_pReply;
    m_pReply = nullptr;
    m_buffer.reset();
    if (reply == nullptr)
        return;
    disconnect(reply, nullptr, this, nullptr);
    // An abort still reaches the owner's routing, which finds the reply no
    // longer belongs to a part.
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}

void FilePartDownload::CloseFile()
{
    if (m_pFile == nullptr)
        return;
    if (m_pFile->isOpen()) {
        m_pFile->flush();
        m_pFile->close();
    }
    m_pFile.reset();
}
