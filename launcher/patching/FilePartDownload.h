#pragma once
// One byte range of a multi-part download: one GET with "Range: bytes=a-b"
// at a time, its body appended to the part file as it arrives, retried after
// a growing delay, given up after kMaxRetries retries or at once on a fatal
// error.
//
// Contract:
// - Owned by a DownloadFileMultiThreaded (its QObject parent), on the GUI
//   thread. The network manager is one of the owner's, not owned, and set
//   before each StartDownload that begins the range (SetNetworkManager);
//   retries and redirects go through the same one. The owner routes each
//   finished reply to the part that issued it (OnReplyReceived), learning of
//   the request through RequestIssued.
// - A reply is judged when its headers arrive, before any of its body is
//   kept: only a 206 whose Content-Range has the request's first and last
//   byte (a 200 only when the request covers the whole file), with no
//   Content-Length or the range's, is read; any other 200 or 206 is aborted
//   there. A reply never brings more than its range: one whose body runs on
//   past it (no length, chunked) is aborted as soon as more has arrived, and
//   Qt reads ahead of this thread at most one range (the reply's read buffer
//   size; kMinReadAhead for a shorter range), so TCP holds back the rest.
//   An error's or a redirect's page is read and dropped up to
//   kMaxDiscardedBytes. Each request goes out as a range (RequestBounds.h):
//   "Accept-Encoding: identity", a reply with a Content-Encoding refused at
//   its headers, and a time-out without progress (a reply that stops mid-body
//   and stays open). An aborted reply is a retryable failure, as is a
//   range whose part file does not then hold exactly its bytes; 404-like
//   errors give up at once.
// - A request from the range's first byte makes a new part file (whatever
//   stood under its name, a link itself, is removed first, never written
//   through); a resume appends to the regular file there, continuing from
//   its size (anything else there counts as nothing downloaded). See
//   DownloadFiles.h.
// - A 206 reaches this thread piece by piece and is appended to the part
//   file as it arrives. Qt reads a reply straight into one buffer of its
//   length only when it is a 200 of known length, which here means a file
//   of one part answered with the whole file: that range stays in memory
//   for the joiner (TakeBuffer) and its part file stays empty, unless a
//   pause writes what arrived so far to it. So at any moment the part files
//   of the active ranges hold what arrived of them; a kill leaves them so.
// - Retry delays go through the owner's scheduler (r² × 1000 ms).
// - The destructor releases a request and the part file object; it deletes
//   no file.

#include <QNetworkReply>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>

class BoundedNetworkAccess;
class QFile;

enum DownloadFileResult : qint32 {
    DFR_PartDone = 0,
    DFR_PartAborted = 2,
};

// Runs `fire` after `delayMs` unless `context` is gone first.
using RetryScheduler = std::function<void(QObject* context, int delayMs, std::function<void()> fire)>;

class FilePartDownload : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRetries = 10;
    // The most of an error's or a redirect's page read (and dropped).
    static constexpr qint64 kMaxDiscardedBytes = 1048576;
    // The least Qt may read ahead of this thread for one reply.
    static constexpr qint64 kMinReadAhead = 65536;

    FilePartDownload(BoundedNetworkAccess* manager, const QString& partFilePath, const QUrl& url,
        const RetryScheduler* scheduler, QObject* parent);
    ~FilePartDownload() override;

    // The range (inclusive) and the whole file's size.
    void SetRange(qint64 first, qint64 last, qint64 fileSize);
    void SetNetworkManager(BoundedNetworkAccess* manager) { m_pNetworkManager = manager; }
    BoundedNetworkAccess* GetNetworkManager() const { return m_pNetworkManager; }

    // Issues a request for bytes a..b; false when the part file cannot be
    // opened: the failure counts as a retry (a permission error also asks for
    // elevation, RequestElevation), or, when the file door refused the path
    // (a link on the way, something else under the part's name,
    // DownloadFiles.h), Refused is emitted instead.
    [[nodiscard]] bool StartDownload(qint64 a, qint64 b);
    // Continues an active part from its part file's size on disk (a file
    // longer than the range starts the range again).
    void ResumeFromDisk();
    // Ends the request and flushes and closes the part file, keeping it.
    void Pause();
    void SetPaused(bool paused) { m_bPaused = paused; }
    // Flags of a part restored from a state file.
    void RestoreFlags(bool started, bool finished);
    // Ends the request and forbids retries (the download is being abandoned).
    void Stop();
    void DeletePartFile();

    bool IsWaiting() const { return !m_bStarted && !m_bFinished; }
    bool IsActive() const { return m_bStarted && !m_bFinished; }
    bool IsFinished() const { return m_bFinished; }
    bool IsStarted() const { return m_bStarted; }
    bool IsSuccessful() const { return m_bSuccessful; }
    qint64 GetBytesDownloaded() const { return m_nBytesDownloaded; }
    qint64 GetStart() const { return m_nStart; }
    qint64 GetEnd() const { return m_nEnd; }
    QString GetFilePath() const { return m_strFilePath; }
    QString GetFileName() const { return m_strFileName; }
    QUrl GetUrl() const { return m_url; }
    QNetworkReply* GetReply() const { return m_pReply; }
    // Why the part was given up, for the player; empty until it was.
    QString GetAbortReason() const { return m_strAbortReason; }
    // A finished range held in memory (its part file empty), handed over
    // once; null when the part file holds the range.
    QSharedPointer<char> TakeBuffer() { return std::exchange(m_completeBuffer, QSharedPointer<char>()); }

    // The manager-level notification for this part's own reply.
    void OnReplyReceived(QNetworkReply* reply);

signals:
    void RequestIssued(QNetworkReply* reply);
    // The part file could not be opened for a permission error (`stepError`,
    // its errno; see ElevateProcess).
    void RequestElevation(int stepError);
    // The part file cannot be reached without a link (or the launcher folder
    // moved): the whole download is refused, with `why` for the player.
    void Refused(QString why);
    void DownloadDone(DownloadFileResult result);

private slots:
    void OnMetaDataChanged();
    void OnReadyRead();
    void OnRestartTimerFired();

private:
    void FinishPart(QNetworkReply* reply);
    // Counts a failure: schedules a retry, or gives the part up.
    void Fail(const QString& warning);
    [[nodiscard]] bool ReStartDownload();
    void AbortPart(const QString& why);
    void ReleaseRequest();
    void CloseFile();
    // Appends what the reply's buffer holds to the part file.
    void WriteBuffered(QNetworkReply* reply);
    // Judges the reply by its headers, once, as soon as they arrive.
    void CheckHeaders(QNetworkReply* reply);
    // Aborts the reply, which then counts as a failure for `why`.
    void Refuse(QNetworkReply* reply, const QString& why);
    // Whether the reply's status, Content-Range and Content-Length answer
    // the request.
    bool ReplyFitsRequest(QNetworkReply* reply) const;
    qint64 RangeLength() const { return m_nEnd - m_nStart + 1; }
    qint64 RequestLength() const { return m_nRequestLast - m_nRequestFirst + 1; }

    QNetworkReply* m_pReply = nullptr;
    BoundedNetworkAccess* m_pNetworkManager;
    std::unique_ptr<QFile> m_pFile;
    qint64 m_nBytesDownloaded = 0;
    QString m_strFileName;
    QString m_strFilePath;
    QUrl m_url;
    bool m_bStarted = false;
    bool m_bPaused = false;
    bool m_bFinished = false;
    qint64 m_nStart = 0;
    qint64 m_nEnd = -1;
    bool m_bCanRetry = true;
    int m_nRetries = 0;
    bool m_bSuccessful = false;

    const RetryScheduler* m_pScheduler;
    qint64 m_nFileSize = 0;
    // The request in flight: its range, redirects followed, what was written.
    qint64 m_nRequestFirst = 0;
    qint64 m_nRequestLast = -1;
    int m_nRedirects = 0;
    bool m_bRetryPending = false;
    bool m_bHeadersChecked = false;
    bool m_bDiscardBody = false;
    qint64 m_nReplyBytes = 0; // of its body read (kept or dropped)
    QString m_strRefusal; // why the reply was refused (aborted); empty: it was not
    QString m_strAbortReason;
    // The reply's own buffer of the whole range, when Qt receives into one.
    QSharedPointer<char> m_buffer;
    QSharedPointer<char> m_completeBuffer;
};
