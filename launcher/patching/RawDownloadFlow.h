#pragma once
// The raw-file and prerequisite downloads: keeps the loose files a download
// list names (skins, translations...) up to date next to the launcher with
// conditional HTTP downloads, then fetches the prerequisite list, downloads
// the installers of the prerequisites that are missing and runs them one
// after the other.
//
// Contract:
// - Made by the main window with the window as parent; Go() starts it once
//   the configuration is current; one run per flow (later announcements that
//   the configuration is current are ignored). It reports only through its
//   signals and GetProgress().
// - Every request is bounded (RequestBounds.h): the lists as download lists,
//   read whole at their end; files and installers as raw files, written as
//   they arrive. One past its bounds (bytes, a time-out without progress, a
//   compressed body) fails the flow like any failed request.
// - One request at a time, on the GUI thread; a reply body goes, as it
//   arrives, to "<name>.tmp" beside its target and replaces the target
//   (rename) only when it is whole, so a failed download never loses the old
//   copy. Names from the lists are confined to the launcher folder (the
//   current folder), and every file is reached from it without following a
//   link (DownloadFiles.h): a link on the way, also one put there after the
//   name was checked, fails the flow with a message and never asks for
//   elevation. Raw files are data: they are written 0644 and never replace
//   or become a program.
// - A list names only files it may write (RawFileRules.h: never the
//   configuration, a program of the suite, a dat, nor anything the patch
//   client, the self-patcher or the full-client download owns). Every name
//   is checked as the list is read, before any request for a file: one that
//   is refused fails the flow there, with nothing written and the rest of
//   the list not read. At each write a folder at the target is refused,
//   and, for raw files, a program there or a body that is one.
// - One launcher at a time: the flow holds a lock (DownloadLock.h,
//   kRawDownloadLockName in the launcher folder) from before its first
//   request to its end; while another launcher holds it the flow waits up to
//   the lock's patience, then fails saying so.
// - An installer runs only when the prerequisite list is authenticated (see
//   DownloadRules.h) and the stored file's SHA-256, checked immediately
//   before the run, equals the entry's "SHA256". A missing prerequisite that
//   could never be verified (a list that is not authenticated, an entry
//   without "SHA256") is refused as the list is read, never downloaded;
//   the first one of a list that is not authenticated ends the reading. The bytes hashed are the
//   bytes run: a sealed copy taken before the hash, run through its
//   descriptor, never a name (InstallerProcess.h). Only then does the
//   stored file get its execute bit. It starts from an argument list, never a
//   shell.
// - An installer that ran and failed makes a launcher that is not elevated
//   relaunch itself elevated (ElevateProcess); once a relaunch has started
//   the flow goes no further. One that could not start, and any file step
//   that failed other than for a permission error (a link, a race, a full
//   disk), never does. Otherwise the remaining installers still run and the
//   flow ends with Failure naming the first failed installer.
// - A list is bounded as a whole (ListBounds), besides each request's own
//   bounds: the entries it may name (the content list's names past the
//   bound are still checked, none of them fetched; the prerequisite list is
//   read no further), the bytes its downloads may write (at most half of
//   the free space of the launcher's file system when its downloads start)
//   and the time they may take. A list past a bound is cut there: the
//   player is told (a status line and a warning in the log), a file cut
//   half-way leaves its old copy, the entries before the cut stand, and the
//   flow goes on with its next stage (the prerequisites after the content
//   list; only the installers downloaded whole are run) and ends as failed,
//   with the first cut's text.
// - What is stored for a file (UserSettings::DownloadRecord) is keyed by its
//   exact name and holds the copy's size and SHA-256: If-Modified-Since is
//   sent only while the file holds those bytes, and a verified download (one
//   from an authenticated list) sends only a time an authenticated download
//   stored. A 304 for a request that sent no time, or for a file whose bytes
//   are no longer those, fails the flow (and drops the record, so the next
//   start fetches the file whole).
// - After AdmitFailure no request is sent and no installer started.

#include "core/UserSettings.h"
#include "patching/RawDownloadList.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <memory>

class BoundedNetworkAccess;
class DownloadLock;
class FileDigest;
class QFile;
class QTimer;
class RawFileRules;
struct DownloadFileError;

enum RawDownloadFlowProgress : qint32 {
    RDFProgress_Failed = -1,
    RDFProgress_Idle = 0,
    RDFProgress_Init = 1,
    RDFProgress_RetrieveList = 2,
    RDFProgress_Downloading = 3,
    RDFProgress_RetrievePrereqs = 4,
    RDFProgress_DownloadPrereqs = 5,
    RDFProgress_InstallPrereqs = 6,
    RDFProgress_Complete = 7,
};

class RawDownloadFlow : public QObject {
    Q_OBJECT
public:
    explicit RawDownloadFlow(QObject* parent = nullptr);
    ~RawDownloadFlow() override;

    // The bounds of one list as a whole.
    struct ListBounds {
        int maxFiles; // entries it may name
        qint64 maxBytes; // bytes its downloads may write
        qint64 maxMs; // time its downloads may take
    };
    // Loose files are small (skins, translations, pictures, agreements):
    // about 20 a second arrive one after the other, so 4096 take a few
    // minutes. Installers are few and large.
    static constexpr ListBounds kRawFileListBounds{4096, qint64(256) << 20, qint64(10) * 60 * 1000};
    static constexpr ListBounds kPrereqListBounds{256, qint64(4) << 30, qint64(60) * 60 * 1000};
#if defined(ELD_TEST_HOOKS)
    // Replaces both lists' bounds for every flow until reset.
    static void SetListBoundsForTest(const ListBounds& rawFiles, const ListBounds& prereqs);
    static void ResetListBoundsForTest();
#endif

    // Starts at once when the configuration is current, else when Config
    // announces that it is. Virtual (with GetProgress) so tests can drive
    // the main window with scripted flows.
    virtual void Go();
    virtual qint32 GetProgress() const
    {
        return m_nProgress;
    }

signals:
    void StatusMessageUpdate(QString text);
    void ProgressUpdate(RawDownloadFlowProgress progress);
    void Failure(QString text);
    void DownloadComplete(bool success);

public slots:
    void OnConfigUpToDate();
    void OnReplyReceived(QNetworkReply* reply);
    void OnRequestError(QNetworkReply::NetworkError code);
    void OnInstallComplete(int exitCode, QProcess::ExitStatus exitStatus);
    void OnInstallError(QProcess::ProcessError error);

private slots:
    // Part of the current reply's body arrived.
    void OnReplyData();

private:
    friend class RawDownloadFlowTestAccess;

    void SetProgress(RawDownloadFlowProgress progress);
    void Initialize();
    // Takes the flow's lock, then retrieves the list.
    void LockAndStart();

    // The two lists.
    void RetrieveList_Start();
    void RetrieveList_Continue(QNetworkReply* reply);
    void RetrievePrereqs_Start();
    void RetrievePrereqs_Continue(QNetworkReply* reply);
    // Reads the configuration value `key` and requests it; false when the
    // flow failed instead.
    [[nodiscard]] bool StartListRequest(const QString& key, const QString& statusText);

    // Raw files and installers.
    void Downloading_Start();
    void Downloading_Continue(QNetworkReply* reply);
    void DownloadPrereqs_Start();
    void DownloadPrereqs_Continue(QNetworkReply* reply);
    void StartDownloadStage(RawDownloadFlowProgress progress, const char* method);
    // Whether a list may name the entry's file (a safe relative name that
    // no other part of the suite owns, RawFileRules.h); false with the
    // refusal's text in *refusal. Names only: the file system is not asked.
    [[nodiscard]] static bool CheckName(
        const RawFileRules& rules, const RawDownloadEntry& entry, QString* refusal);
    // CheckName, and the entry's target (absolute, confined to the launcher
    // folder without a link on the way, DownloadRules.h) in *path.
    [[nodiscard]] static bool CheckTarget(const RawDownloadEntry& entry, QString* path, QString* refusal);
    // A missing prerequisite that can never be verified: refused (the first
    // such failure kept), its stored copy (if any) left not runnable.
    void RefuseUnverifiable(const RawDownloadEntry& entry);
    // Logs the refusal to run `fileName` and keeps it as the flow's failure
    // when it is the first.
    void NoteInstallRefusal(const QString& fileName);
    // Keeps `text` as the flow's failure when it is the first.
    void KeepFailure(const QString& text);
    void StartNextDownload();
    // Stores the current entry's reply and starts the next download; true
    // when the stage's last file was stored (the caller goes on).
    [[nodiscard]] bool StoreAndAdvance(QNetworkReply* reply);
    // Stores a finished reply under the current entry's target; false when
    // the flow failed (or a relaunch started) instead.
    [[nodiscard]] bool ProcessNetworkReply(const QString& fileName, QNetworkReply* reply);
    // Whether the target at `path` holds the bytes `record` was stored with.
    [[nodiscard]] static bool HoldsRecordedBytes(
        const QString& path, const UserSettings::DownloadRecord& record);
    // Whether the list of the current stage is authenticated.
    bool IsStageListAuthenticated() const;

    // The bounds of the list whose downloads start now (StartDownloadStage).
    void StartListBudget();
    void StopListBudget();
    // The download list is cut with `text`: told, kept as the flow's failure,
    // the download under way dropped and the flow's next stage started.
    void CutList(const QString& text);
    // The text of a list cut at its bytes.
    QString BytesCutText() const;
    // Tells of a cut and keeps its text as the flow's failure.
    void NoteCut(const QString& text);
    // The end of the flow: the first failure kept, else success.
    void Finish();

    // Installers.
    void InstallPrereqs_Start();
    void StartNextInstall();
    void InstallPrereqs_Continue();
    // The current installer failed; `ran`: it ran and failed (not a failed start).
    void InstallPrereqs_Failed(bool ran);
    // The current installer's sealed copy (InstallerProcess::SealedCopyOf)
    // when its hash is the entry's, the bytes to run, the stored file left
    // open in `installer`; null, the refusal logged, when not.
    [[nodiscard]] std::unique_ptr<QFile> VerifyInstaller(const QString& path, QFile& installer);
    void OpenHelpUrl() const;

    // Requests.
    // `redirectOf`: the reply whose redirect the request follows (its
    // deadline goes on), null for a first request.
    [[nodiscard]] bool StartNetworkRequest(
        const QUrl& url, const QDateTime& ifModifiedSince, const QNetworkReply* redirectOf = nullptr);
    void ResetNetworkRequest();
    // Forgets the current reply without hearing from it again (aborted).
    void DropNetworkRequest();

    // The body of a 200 reply, written as it arrives.
    [[nodiscard]] bool BeginBody();
    [[nodiscard]] bool WriteBody(QNetworkReply* reply);
    void DiscardBody();
    // A file-system step failed: for a permission error of the step itself
    // (error.code) the elevated relaunch first; when it did not start, the
    // flow fails with `text`. A refusal of the file door (a link on the way,
    // DownloadFiles.h), or any other failure, fails the flow at once, never
    // elevated.
    void FileStepFailed(const QString& text, const DownloadFileError& error);

    void AdmitFailure(const QString& text);
    void AdmitSuccess();
    // Whether the flow may still send requests or start installers.
    bool IsStopped() const
    {
        return m_nProgress == RDFProgress_Failed || m_bRelaunching;
    }

    RawDownloadFlowProgress m_nProgress = RDFProgress_Idle;
    BoundedNetworkAccess* m_pNetworkManager = nullptr;
    QUrl m_currentUrl;
    QNetworkReply* m_pCurrentReply = nullptr;
    QDateTime m_currentIfModifiedSince;
    // The current logical request: redirects followed and every URL asked.
    int m_nRedirects = 0;
    QList<QUrl> m_requestHops;

    QList<RawDownloadEntry> m_lstDownload;
    RawDownloadEntry m_currentEntry;
    qint32 m_nNextIndex = 0;
    // The current entry's target (absolute, confined) and its body file.
    QString m_targetPath;
    std::unique_ptr<QFile> m_pBodyFile;
    // The body's first bytes (whether it is a program), kHeadBytes at most,
    // its size and digest so far.
    static constexpr int kHeadBytes = 4;
    QByteArray m_bodyHead;
    qint64 m_nBodyBytes = 0;
    std::unique_ptr<FileDigest> m_pBodyDigest;
    // The record whose time the current request sent (invalid: none sent).
    UserSettings::DownloadRecord m_askedRecord;

    // The current list's budget (StartListBudget).
    ListBounds m_listBounds{};
    qint64 m_nListBytesLeft = 0;
    qint64 m_nListByteBound = 0; // the bytes bound the list started with
    bool m_bListBytesByFreeSpace = false; // the free space set the bytes bound
    QTimer* m_pListTimer = nullptr;
    bool m_bListAuthenticated = false; // the content list

    DownloadLock* m_pLock = nullptr;
    bool m_bPrereqListAuthenticated = false;
    QPointer<QProcess> m_pInstallerProcess;
    // The failure text of the first installer that failed or was refused,
    // or of the first list that was cut.
    QString m_firstFailure;
    bool m_bRelaunching = false;
};
