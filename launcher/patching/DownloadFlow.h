#pragma once
// The full-client download: fetches the per-language download list from the
// configured content address, removes orphaned dat extension files, drops
// the entries whose target is already there with the right size, and
// downloads the rest one after the other, each through a
// DownloadFileMultiThreaded, reporting progress every second.
//
// Contract:
// - Made by the main window with the window as parent; Go() starts it once
//   the configuration is current. It reports through its signals and
//   GetProgress(): 0 idle, 2 retrieving the list, 3 downloading, 4 complete,
//   -1 failed or reset (1 is not used).
// - Game files are fetched only from an authenticated list (see
//   DownloadRules.h; its version folder, "Game.Version", from an
//   authenticated origin too) whose every remaining entry carries a digest; both are
//   checked before any file is requested. A list whose every target is
//   present completes, whatever its transport. The list is judged entry by
//   entry as it is read: at the first entry that refuses it (a name not
//   allowed, a file to download from a list that is not authenticated, an
//   entry without a digest) the reading ends, so a list that is refused
//   costs no more than its bytes. A file's downloader is made only when its
//   turn comes.
// - The list is fetched as a download list (RequestBounds.h): a list past its
//   bytes, stalled or compressed fails the flow like any failed request, with
//   one Failure and one DownloadComplete(false) when the reply ends.
// - Targets ("To", '\' or '/' separators, case-sensitive) are confined to the
//   launcher folder; one that is not (or that leads through a link) fails the
//   flow before any download. Every file is then reached from the launcher
//   folder without following a link (DownloadFiles.h): a link put on the way
//   later, or a launcher folder moved, fails the flow with a message naming
//   it, and never asks for elevation.
// - A file that cannot be downloaded (a 404, a part given up, wrong bytes
//   again and again, a folder at its name, a folder that cannot be written,
//   a full disk, the file-size limit, another launcher downloading it) is
//   skipped for this run and the next file goes on; the flow then ends with
//   a message that names the files not downloaded, why, and that the next
//   start downloads them, with Failure and DownloadComplete(false). Only a
//   flow whose every file is in place ends "Download complete!" with
//   DownloadComplete(true). Files another launcher was downloading count
//   as downloaded when they are in place by the end.
// - After Reset no request is sent and no completion is reported; the current
//   file's state is saved for a later run.

#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class DownloadFileMultiThreaded;
class BoundedNetworkAccess;
class QTimer;

enum DownloadFlowProgress : qint32 {
    DFProgress_Failed = -1,
    DFProgress_Idle = 0,
    DFProgress_RetrievingList = 2,
    DFProgress_Downloading = 3,
    DFProgress_Complete = 4,
};

class DownloadFlow : public QObject {
    Q_OBJECT
public:
    explicit DownloadFlow(QObject* parent = nullptr);
    ~DownloadFlow() override;

    // Virtual so tests can drive the main window with scripted flows.
    virtual void Go();
    virtual void Reset();
    // Pauses or resumes the current file; true when now paused.
    virtual bool PauseOrResumeDownload();
    virtual qint32 GetProgress() const { return m_progress; }
    void AdmitFailure(const QString& text);
    // The file being downloaded (tests and the pause button read it).
    DownloadFileMultiThreaded* GetCurrentDownload() const { return m_pCurrentDownload.get(); }

signals:
    void DownloadComplete(bool success);
    void DownloadProgress(int filePercent, int totalPercent);
    void Failure(QString text);
    void ProgressMessageUpdate(QString fileText, QString totalText);
    void StatusMessageUpdate(QString text);
    void ProgressUpdate(DownloadFlowProgress progress);
    // A file's downloader was made (before its first request), so tests can
    // set its retry scheduler.
    void DownloaderCreated(DownloadFileMultiThreaded* download);

public slots:
    void OnConfigUpToDate();
    void OnFailure(QString text);
    void CheckDownloadProgress();
    void OnDownloadDone();
    void OnReplyReceived(QNetworkReply* reply);
    void OnRequestError(QNetworkReply::NetworkError code);
    void OnRequestElevation(int stepError);

private:
    using Entry = std::shared_ptr<DownloadFileMultiThreaded>;

    void SetProgress(DownloadFlowProgress progress);
    void SetupNetwork();
    void RetrieveList_Start();
    void RetrieveList_Continue(QNetworkReply* reply);
    // The list folder's address ("<base>/<Game.Version>/"); null after a
    // reported failure.
    QString ListFolderUrl();
    // `redirectOf`: the reply whose redirect the request follows (its
    // deadline goes on), null for a first request.
    [[nodiscard]] bool StartNetworkRequest(const QUrl& url, const QNetworkReply* redirectOf = nullptr);
    void ClearRequest();
    void RemoveOrphanedDatx();
    void Downloading_Start();
    // The next file of the list, or the end when there is none.
    void StartNextOrFinish();
    void StartNextDownload(const Entry& entry);
    void ReportComplete();
    // The text naming the files not downloaded.
    QString NotDownloadedText() const;

    // An entry of the list left to download, as checked.
    struct Pending {
        QString from;
        QString to; // as the list names it
        QString target; // absolute, confined
        QUrl url;
        qint64 size = 0;
        QString md5;
        QString sha256;
    };
    // A file given up in this run.
    struct NotDownloaded {
        QString name; // as the list names it
        QString why;
        QString target;
        qint64 size = 0;
    };

    BoundedNetworkAccess* m_pNetworkManager = nullptr;
    QUrl m_urlRequest;
    QNetworkReply* m_pReply = nullptr;
    DownloadFlowProgress m_progress = DFProgress_Idle;
    Entry m_pCurrentDownload;
    QList<Pending> m_lstPending;
    int m_nNext = 0; // the next entry of m_lstPending to start
    QString m_strCurrentName; // the current file as the list names it
    QList<NotDownloaded> m_lstNotDownloaded;
    quint64 m_nTotalBytes = 0;
    quint64 m_nBytesDone = 0;
    bool m_bPaused = false;
    std::unique_ptr<QTimer> m_pProgressTimer;
    // Every URL of the list fetch (the first request, then each redirect).
    QList<QUrl> m_requestHops;
    bool m_bElevationRequested = false;
};
