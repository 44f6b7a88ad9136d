#pragma once
// Joins the part files of a download into one file on the downloader's own
// thread, in file order, while later parts are still arriving: a part whose
// predecessors are all joined is hashed (FileDigest), appended to
// `joinedPath` (a temporary file beside the target) by the kernel
// (copy_file_range, no second pass through this process) and its part file
// deleted. Where the file system refuses the kernel copy, a copy in blocks of
// kBlockSize bytes hashes what it reads. The downloader renames the joined
// file into place only after the digest test, so a failed join never leaves
// a wrong file under the final name.
//
// Contract:
// - Lives on the constructor thread; Begin, AddPart and ConstructFile run
//   there. Part files and the joined file are opened without following a
//   link (DownloadFiles.h); a joined prefix is kept only in a regular file.
//   Cancel() and HandOver() are for the downloader's thread: once Cancel
//   returns, this joiner opens, truncates and deletes no file any more, so
//   the downloader may delete or lay out the files again. Signals it sent
//   before may still arrive; the downloader ignores a joiner it has let go.
// - Begin starts a join of `fileSize` bytes in parts of `partSize`. It keeps
//   the first `joinedBytes` bytes already in `joinedPath` (the whole parts
//   joined before a pause) and hashes them again; with 0 the file starts
//   anew (a new file, never one an earlier joiner may still hold open).
// - AddPart(i, path): part i is complete and holds exactly
//   min(partSize, fileSize - i * partSize) bytes in its part file. Parts may
//   come in any order; each is joined once all parts before it are.
// - HandOver(i, path, data, length) is AddPart for the downloader's thread
//   with the range in memory (`data`, its part file empty or missing): such a
//   range counts against kMaxHeldParts from the moment it is handed over
//   (also while the hand-over waits in this thread's queue behind a re-hash)
//   until it is joined or dropped. When kMaxHeldParts are held already, it is
//   written to its part file on the calling thread and handed over as a part
//   file; false when that write fails. A range in memory is hashed and
//   written at its place from there.
// - ResultReady comes once per Begin: when the last part is joined and the
//   joined file synced to disk (FileSync), or at the first failure (the joined file then deleted, part files
//   not yet joined left in place); then finished(). The digests asked for (FileDigest kinds, lower-case hex)
//   are of the whole file; the others, and all on failure, are empty. `joined` is the identity of the
//   file written (all zero on failure): the downloader places that file, never another under its name.
// - ProgressInfo after part i of n is joined: i * 100 / n (never 100).
// - Refused comes just before a failed ResultReady when the failure was a
//   refusal of the file door (a link or no folder on the way from the
//   launcher folder, DownloadFiles.h): the download cannot go on here, and
//   elevation would not help. Any other failure comes with Failed first:
//   what went wrong and the errno of the call that failed (0 when none
//   says), so a folder this user cannot write asks for elevation and a full
//   disk or a file-size limit is named.

#include "patching/DownloadFiles.h"

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <memory>

class FileDigest;

#if defined(ELD_TEST_HOOKS)
// Tests where no small file system can be mounted: every write of a join
// into a joined file in `folder` (an absolute path) fails with `error`, as
// a full disk there would. An empty folder removes the fault.
void SetJoinWriteFaultForTest(const QString& folder, int error);
#endif

class FileConstructor : public QObject {
    Q_OBJECT
public:
    static constexpr int kBlockSize = 8192;
    static constexpr int kMaxHeldParts = 32;

    FileConstructor();
    ~FileConstructor() override;

    void Cancel();
    [[nodiscard]] bool HandOver(int index, const QString& partPath, QSharedPointer<char> data, qint64 length,
        DownloadFileError* error = nullptr);
    // Ranges handed over in memory and not yet joined or dropped.
    int HeldInMemory() const { return m_heldInMemory.load(); }

public slots:
    void Begin(QString joinedPath, qint64 fileSize, qint64 partSize, int digests, qint64 joinedBytes);
    void AddPart(int index, QString partPath);
    // A whole join at once: Begin with nothing joined, then every part.
    void ConstructFile(
        QStringList partPaths, QString joinedPath, qint64 fileSize, qint64 partSize, int digests);

signals:
    void ResultReady(
        bool ok, QString joinedPath, QByteArray md5Hex, QByteArray sha256Hex, DownloadFileIdentity joined);
    void Refused(QString why);
    void Failed(QString why, int errorCode);
    void ProgressInfo(qint32 percent);
    void finished();

private:
    [[nodiscard]] bool OpenTarget(qint64 joinedBytes, QString* why);
    void Add(int index, const QString& partPath, const QSharedPointer<char>& data);
    // Forgets the parts waiting (and the ranges among them held in memory).
    void DropWaiting();
    struct Waiting {
        QString path;
        QSharedPointer<char> data; // null: in the part file
    };
    [[nodiscard]] bool JoinPart(int index, const Waiting& part, QString* why);
    [[nodiscard]] bool JoinFromMemory(int index, const Waiting& part, QString* why);
    [[nodiscard]] bool CopyInBlocks(int from, int to, qint64 offset, qint64 length, bool hash);
    qint64 PartLength(int index) const;
    void Fail(const QString& warning);
    void Complete();

    QMutex m_mutex; // held while a file is opened, truncated or deleted by path
    std::atomic<bool> m_cancelled{false};
    bool m_running = false; // between Begin and the result
    bool m_refused = false; // the failure under way is a refusal (see Refused)
    int m_failureCode = 0; // the errno of the failure under way (see Failed)
    QString m_joinedPath;
    qint64 m_fileSize = 0;
    qint64 m_partSize = 1;
    int m_partCount = 0;
    int m_next = 0; // the next part to join
    QFile m_target;
    std::unique_ptr<FileDigest> m_digest;
    std::map<int, Waiting> m_waiting; // complete parts waiting for their predecessors
    std::atomic<int> m_heldInMemory{0}; // see HandOver
    bool m_kernelCopy = true;
    std::unique_ptr<char[]> m_block;
};
