#pragma once
// Downloads one file of the full client: 1 MiB ranges, each through a
// FilePartDownload into its own part file in the downloading folder, at most
// kMaxActiveParts requests on the wire at once, retried with growing delays;
// pause and resume within a run and across runs through the state file
// (DownloadState.h). A FileConstructor on this object's thread joins the
// parts in file order into a temporary file beside the target while later
// parts still arrive, hashing as it goes, so that when the last part lands
// only the last parts remain; only a file of the right size and digest,
// synced to disk, is renamed into place.
//
// Contract:
// - GUI thread; the list reader fills in source, target (already confined to
//   the launcher folder), size and digests, then StartDownload().
// - DownloadDone() comes exactly once per download, when the file is in
//   place (verified) or abandoned (a part given up, a failed join, a file
//   that failed its digest after kMaxFreshLayouts fresh downloads, an entry
//   larger than kMaxFileSize or of a negative size, a folder at the target,
//   another launcher downloading it); IsFinished() is then true, IsPlaced()
//   says which and GetAbandonReason() why not, for the player.
// - One launcher at a time per download: before it touches any of its
//   files the download takes its lock ("<file name>.lock" in the
//   downloading folder, DownloadLock.h); while another launcher holds it
//   the download waits up to the lock's patience. Then it finds the target
//   in place (the other launcher's work: placed), or goes on, or, still
//   busy, gives up without touching the other launcher's files. The lock
//   goes when the download ends.
// - A file that cannot be written where the target is (its folder's
//   permissions, a full disk, the file-size limit: TakeFileSizeLimitAsError)
//   abandons the download; a permission error asks for elevation first, as
//   a part file's does (RequestElevation).
// - Requests are spread over kMaxActiveParts network managers, one part per
//   manager at a time: a manager opens at most six connections to a host,
//   and every active part gets one of its own.
// - A state file is used only when it is a regular file and its target,
//   source URL, part paths and ranges equal those computed from the entry;
//   anything else removes this download's own files from the downloading
//   folder (its state file and its part files of any layout; other
//   downloads' files stay) and lays out afresh. Parts joined before a pause
//   have no part file any more: they count as done when the temporary file
//   ("<target>.joining", a regular file) still holds them, and are fetched
//   again otherwise. The state file is written on pause and when the
//   application quits (never one larger than the reader takes), and deleted
//   when the download ends.
// - Part files, the state file, the joined file and the target are reached
//   from the launcher folder without following a link (DownloadFiles.h): a
//   link, a hard link or anything else that is no regular file of one name
//   under such a name counts as nothing downloaded. A link (or no folder) on
//   the way to any of them, at the start or put there while the download
//   runs, or a launcher folder that was moved, refuses the download: every
//   file of it that can still be reached is deleted, Failure says why, then
//   DownloadDone; no elevation is asked for (nothing is laid out, made or
//   deleted where the link leads).
// - The destructor stops the joining thread and waits for it.

#include "patching/DownloadFiles.h"
#include "patching/FilePartDownload.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QThread>
#include <QUrl>

#include <list>
#include <unordered_map>
#include <vector>

// The configuration key of the game version a download belongs to: it names
// the download's folder on the server ("<base>/<Game.Version>/") and is kept in
// the download's state file.
inline const QString kGameVersionKey = QStringLiteral("Game.Version");

class BoundedNetworkAccess;
class DownloadLock;
class FileConstructor;

class DownloadFileMultiThreaded : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPartSize = 1048576;
    static constexpr int kMaxActiveParts = 8;
    static constexpr int kMaxFreshLayouts = 3;
    // The largest file downloaded (64 GiB, 65536 parts): beyond it an entry
    // is refused (abandoned at once, no part laid out), since every part is
    // laid out at once and its state file must stay readable.
    static constexpr qint64 kMaxFileSize = qint64{64} << 30;

    explicit DownloadFileMultiThreaded(QObject* parent = nullptr);
    ~DownloadFileMultiThreaded() override;

    // Number of parts of a file of `size` bytes (1 for sizes below a part).
    [[nodiscard]] static qint64 GetNumParts(qint64 size);
    // The default retry delay: a single-shot timer.
    [[nodiscard]] static RetryScheduler TimerScheduler();

    void SetSourcePath(const QString& path) { m_strSourcePath = path; }
    void SetSourceUrl(const QUrl& url) { m_urlSource = url; }
    void SetFileSize(qint64 size) { m_nFileSize = size; }
    void SetMD5(const QString& md5) { m_strMD5 = md5; }
    void SetSHA256(const QString& sha256) { m_strSHA256 = sha256; }
    // `absolutePath`: the target, already confined to the launcher folder.
    void SetTargetFile(const QString& absolutePath);
    void SetRetryScheduler(RetryScheduler scheduler) { m_scheduler = std::move(scheduler); }

    QString GetSourcePath() const { return m_strSourcePath; }
    QString GetFilePath() const { return m_strFilePath; }
    QString GetFileName() const { return m_strFileName; }
    QString GetStateFilePath() const { return m_strStateFilePath; }
    QUrl GetSourceUrl() const { return m_urlSource; }
    qint64 GetFileSize() const { return m_nFileSize; }
    QString GetMD5() const { return m_strMD5; }
    QString GetSHA256() const { return m_strSHA256; }
    bool IsFinished() const { return m_bFinished; }
    // Finished with the verified file in place.
    bool IsPlaced() const { return m_bPlaced; }
    // Why the finished download did not place the file; empty otherwise.
    QString GetAbandonReason() const { return m_strAbandonReason; }
    // Every part is in; the joiner finishes the file (its last parts).
    bool IsConstructing() const { return m_bConstructing; }
    bool IsPaused() const { return m_bPaused; }
    qint32 GetConstructorProgress() const { return m_nConstructorProgress; }
    qint64 GetBytesDownloaded() const;
    // Parts with a request on the wire (or a retry pending) now.
    int GetActivePartCount() const { return m_nActive; }
    QString GetPartFilePath(qint64 index) const;

    // Restores from the state file or lays out fresh parts; always true.
    bool StartDownload();
    void PauseDownload();
    void ResumeDownload();
    // After a digest mismatch: fresh parts (or the file is abandoned).
    void RestartDownload();
    void SaveStateToDisk();

public slots:
    void ManageDownloadParts();
    void OnAppAboutToExit();
    void OnRequestElevation(int stepError);
    void FileConstructorResultReady(
        bool ok, QString joinedPath, QByteArray md5Hex, QByteArray sha256Hex, DownloadFileIdentity joined);
    void FileConstructorProgress(qint32 percent);

signals:
    // A part file could not be opened for a permission error (its errno).
    void RequestElevation(int stepError);
    // The download was refused (see above), with the text for the player;
    // DownloadDone follows.
    void Failure(QString text);
    void DownloadDone();
    // Emitted just before the request goes to the joiner: a join begins
    // (`joinedBytes` of the file already joined), and part `index` is handed
    // over once complete.
    void StartFileConstructor(
        QString joinedPath, qint64 fileSize, qint64 partSize, int digests, qint64 joinedBytes);
    void JoinPart(int index, QString partPath);

private slots:
    void OnReplyFinished(QNetworkReply* reply);

private:
    // The lock's answer (DownloadLock.h); `waited`: another launcher held it
    // first.
    void OnLockTaken(int state, bool waited);
    // Lays out the parts (restored or fresh) and starts them.
    void BeginParts();
    [[nodiscard]] bool RestoreStateFromDisk();
    void DeleteStaleFiles();
    void LayOutParts();
    FilePartDownload* AddPart(qint64 index);
    void OnFilePartDownloadDone(FilePartDownload* part, DownloadFileResult result);
    // A new joiner for the parts laid out; the first `joinedParts` are in the
    // temporary file already.
    void BeginJoin(qint64 joinedParts);
    // Hands a finished part to the joiner; false when that abandoned the
    // download.
    [[nodiscard]] bool HandToJoiner(FilePartDownload* part);
    // Stops the current joiner's file work (see FileConstructor::Cancel).
    void LetGoOfJoiner();
    void CreateNetworkManagers();
    void ReleaseNetworkManagers();
    // Gives `part` the manager with the fewest active parts.
    void AssignNetworkManager(FilePartDownload* part);
    void UnassignNetworkManager(FilePartDownload* part);
    void FinishEmptyFile();
    // Whether the digests match the entry's (SHA-256 when given, else MD5;
    // any letter case; none given: true).
    bool DigestsMatch(const QByteArray& md5Hex, const QByteArray& sha256Hex, const QString& path) const;
    // Renames the verified joined file (the file `joined`, at `joinedPath`)
    // over the target.
    [[nodiscard]] bool PlaceFile(
        const DownloadFileIdentity& joined, const QString& joinedPath, DownloadFileError* error);
    void DeleteDownloadFiles();
    // Gives the file up for this run, for the reason `why` (for the
    // player); `deleteFiles`: its part, state and joined files go too.
    void AbandonDownload(const QString& why, bool deleteFiles = true);
    // Abandons the download because the file door refused a path (`why`).
    void Refuse(const QString& why);
    void CloseDownload();
    void ClearParts();
    QString JoinedPath() const { return m_strFilePath + QStringLiteral(".joining"); }

    QString m_strSourcePath;
    QString m_strFilePath;
    QString m_strFileName;
    QString m_strStateFilePath;
    QString m_strPartPathPrefix; // "<downloading folder>/<file name>.part"
    QUrl m_urlSource;
    QString m_strMD5;
    QString m_strSHA256;
    qint64 m_nFileSize = 0;
    qint64 m_nClosedBytes = 0;
    std::vector<BoundedNetworkAccess*> m_networkManagers; // children of this object
    std::vector<int> m_managerLoad; // active parts per manager
    bool m_bPaused = false;
    std::list<FilePartDownload*> m_lstParts;
    // The first part that may still be waiting, and the reply-to-part map:
    // each completion costs O(1) instead of a walk over every part.
    std::list<FilePartDownload*>::iterator m_itFirstWaiting;
    std::unordered_map<QNetworkReply*, FilePartDownload*> m_replies;
    int m_nActive = 0;
    int m_nFinished = 0;
    QDateTime m_dtStart;
    QThread m_constructorThread;
    FileConstructor* m_pConstructor = nullptr; // lives on m_constructorThread
    quint64 m_nJoinSession = 0; // results of earlier joiners are ignored
    qint64 m_nRestoredJoinedParts = 0;
    bool m_bFinished = false;
    bool m_bPlaced = false;
    QString m_strAbandonReason;
    DownloadLock* m_pLock = nullptr;
    bool m_bTakingLock = false; // within the lock's first try
    bool m_bPartsPending = false; // the lock came while paused: parts start at resume
    // The current joiner's failure (FileConstructor::Failed).
    QString m_strJoinFailure;
    int m_nJoinFailureCode = 0;
    bool m_bConstructing = false;
    qint32 m_nConstructorProgress = 0;
    int m_nFreshLayouts = 0;
    RetryScheduler m_scheduler;
};
