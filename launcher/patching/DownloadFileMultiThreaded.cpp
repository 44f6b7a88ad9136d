/*
 * Downloads one file in ranges of kPartSize bytes through FilePartDownload objects, at most
 * kMaxActiveParts at a time, spread over as many BoundedNetworkAccess managers. Each finished part
 * goes to a FileConstructor on its own thread, which joins the parts and hashes the result.
 * StartDownload checks the size and the folder, then takes a per-file DownloadLock. Only when the
 * lock comes does BeginParts either restore a saved state or lay out fresh parts. When the digest
 * matches the list's, the joined file replaces the target. Every end goes through CloseDownload,
 * which sets m_bFinished so that later callbacks return at once, and is followed by DownloadDone.
 */
#include "patching/DownloadFileMultiThreaded.h"

#include "core/BoundedNetworkAccess.h"
#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "patching/DownloadFiles.h"
#include "patching/DownloadLock.h"
#include "patching/DownloadState.h"
#include "patching/FileConstructor.h"
#include "patching/FileDigest.h"
#include "patching/FileSync.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <utility>

#include <sys/stat.h>

namespace {

// Qt's QString equality counts a null and an empty text as equal; this does not, so a saved null
// version never matches an empty one.
bool SameText(const QString& a, const QString& b)
{
    return a.isNull() == b.isNull() && a == b;
}

} // namespace

DownloadFileMultiThreaded::DownloadFileMultiThreaded(QObject* parent)
    : QObject(parent), m_scheduler(TimerScheduler())
{
    // No part waits until parts are laid out; LayOutParts and RestoreStateFromDisk then point this
    // at the first part.
    m_itFirstWaiting = m_lstParts.end();
}

DownloadFileMultiThreaded::~DownloadFileMultiThreaded()
{
    // Bumping the join session first drops any result the joiner still has queued; only then is
    // its thread stopped and waited for.
    LetGoOfJoiner();
    m_constructorThread.quit();
    m_constructorThread.wait();
    // The parts go with this object (their parent); their requests first, so
    // no reply outlives the routing.
    for (FilePartDownload* part : m_lstParts)
        part->Stop();
}

qint64 DownloadFileMultiThreaded::GetNumParts(qint64 size)
{
    // Whole parts plus one for a remainder, and anything under one part, zero included, is one
    // part. With parts of 100 bytes, 250 bytes gives 2 + 1 = 3 and 200 gives 2.
    if (size < kPartSize)
        return 1;
    return size / kPartSize + (size % kPartSize != 0 ? 1 : 0);
}

RetryScheduler DownloadFileMultiThreaded::TimerScheduler()
{
    // Each retry fires once after its delay, and never if `context` is destroyed first, as
    // QTimer::singleShot with a context guarantees.
    return [](QObject* context, int delayMs, std::function<void()> fire) {
        QTimer::singleShot(delayMs, context, std::move(fire));
    };
}

void DownloadFileMultiThreaded::SetTargetFile(const QString& absolutePath)
{
    // The state, part and lock files are named after the target's file name alone and live in the
    // configuration's downloading folder, not beside the target. StartDownload depends on these
    // paths, so this must run first.
    m_strFilePath = absolutePath;
    m_strFileName = QFileInfo(absolutePath).fileName();
    const QDir downloading = Config::GetDownloadingDir();
    m_strStateFilePath = downloading.filePath(m_strFileName + QStringLiteral(".state"));
    m_strPartPathPrefix = downloading.filePath(m_strFileName + QStringLiteral(".part"));
    m_constructorThread.setObjectName(QStringLiteral("File Constructor for ") + absolutePath);
}

QString DownloadFileMultiThreaded::GetPartFilePath(qint64 index) const
{
    // Part numbers are one-based and padded to at least six digits, never cut: index 0 gives
    // "000001" and index 1234567 gives "1234568", which the stale-file pattern's \d{6,} still
    // matches.
    return m_strPartPathPrefix + QStringLiteral("%1").arg(index + 1, 6, 10, QLatin1Char('0'));
}

qint64 DownloadFileMultiThreaded::GetBytesDownloaded() const
{
    // After CloseDownload the parts are gone, so the sum it took just before clearing them stands
    // in.
    if (m_bFinished)
        return m_nClosedBytes;
    qint64 sum = 0;
    for (const FilePartDownload* part : m_lstParts)
        sum += part->GetBytesDownloaded();
    return sum;
}

bool DownloadFileMultiThreaded::StartDownload()
{
    m_bFinished = false;
    m_bPaused = false;
    m_bPlaced = false;
    m_bPartsPending = false;
    m_strAbandonReason.clear();
    // Quitting saves the state, whether the parts are fresh or restored.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
        &DownloadFileMultiThreaded::OnAppAboutToExit, Qt::UniqueConnection);
    // Every path returns true; failures come later as DownloadDone (with Failure for a refusal)
    // from the event loop. DownloadDone is therefore never emitted inside this call.
    if (m_nFileSize < 0 || m_nFileSize > kMaxFileSize) {
        // Laid out, such an entry would hold a part object per MiB and write
        // a state file too large to be read again.
        qWarning().noquote() << QStringLiteral(
            "Refusing to download [%1]: its size %2 is beyond the largest file downloaded (%3 bytes)!")
                                    .arg(m_strFilePath)
                                    .arg(m_nFileSize)
                                    .arg(kMaxFileSize);
        const QString why = tr("its size %1 is beyond the largest file downloaded").arg(m_nFileSize);
        QMetaObject::invokeMethod(
            this, [this, why] { AbandonDownload(why); }, Qt::QueuedConnection);
        return true;
    }
    // The downloading folder is read back from the state file's path that SetTargetFile derived.
    const QString downloading = QFileInfo(m_strStateFilePath).path();
    DownloadFileError error;
    if (!IsDownloadFolder(downloading, &error)) {
        // Part and state files are never made, read or deleted where a link
        // in its place leads (DownloadFiles.h); nothing could be downloaded.
        const QString why = error.at == downloading ? tr("the downloading folder [%1] is a link or no folder")
                                                          .arg(QDir::toNativeSeparators(downloading))
                                                    : error.text;
        // Never a reason to elevate: an elevated run cannot use it either.
        QMetaObject::invokeMethod(
            this, [this, why] { Refuse(why); }, Qt::QueuedConnection);
        return true;
    }
    // Nothing of this download is touched before its lock is held.
    if (m_pLock == nullptr)
        m_pLock = new DownloadLock(this);
    // The flag is true only while Take runs. A callback made inside Take, with the lock free at
    // once, gets waited false; one that comes later, after another holder let go, gets true.
    m_bTakingLock = true;
    m_pLock->Take(downloading + QLatin1Char('/') + m_strFileName + QStringLiteral(".lock"),
        [this](DownloadLock::State state) { OnLockTaken(static_cast<int>(state), !m_bTakingLock); });
    m_bTakingLock = false;
    return true;
}

void DownloadFileMultiThreaded::OnLockTaken(int state, bool waited)
{
    // A download closed while it waited for the lock ignores the lock.
    if (m_bFinished)
        return;
    if (static_cast<DownloadLock::State>(state) == DownloadLock::State::Busy) {
        // Its files are the other launcher's now: none is touched.
        AbandonDownload(tr("another launcher is downloading it"), false);
        return;
    }
    struct stat target { };
    const bool present = StatDownloadFile(m_strFilePath, &target);
    // Only after a wait does a regular file of exactly the listed size count as the other holder's
    // finished work. Without a wait, an existing file is not taken as done here.
    if (waited && present && S_ISREG(target.st_mode) && target.st_size == m_nFileSize) {
        // The launcher that held the lock put it in place (the list's test
        // of a file already there).
        qDebug().noquote() << "Another launcher downloaded [" + m_strFilePath + "]";
        CloseDownload();
        m_bPlaced = true;
        emit DownloadDone();
        return;
    }
    if (present && S_ISDIR(target.st_mode)) {
        // Nothing could take its place: not worth a byte of the download.
        AbandonDownload(tr("a folder stands at its name"));
        return;
    }
    // Paused while the lock was taken: ResumeDownload sees m_bPartsPending and calls BeginParts
    // then.
    if (m_bPaused) {
        m_bPartsPending = true;
        return;
    }
    BeginParts();
}

void DownloadFileMultiThreaded::BeginParts()
{
    // A zero-byte file needs no request; it is made and checked from the event loop instead.
    if (m_nFileSize == 0) {
        QMetaObject::invokeMethod(this, &DownloadFileMultiThreaded::FinishEmptyFile, Qt::QueuedConnection);
        return;
    }
    CreateNetworkManagers();
    // A restored state starts the join at its joined count and hands over at once every finished
    // part past that count. ResumeDownload then clears the paused flag the restore set and starts
    // the rest.
    if (RestoreStateFromDisk()) {
        BeginJoin(m_nRestoredJoinedParts);
        for (FilePartDownload* part : m_lstParts) {
            // Restored parts are in their part files: no hand-over fails.
            if (part->IsFinished() && part->GetStart() / kPartSize >= m_nRestoredJoinedParts)
                (void)HandToJoiner(part);
        }
        ResumeDownload();
        return;
    }
    LayOutParts();
    BeginJoin(0);
    ManageDownloadParts();
}

void DownloadFileMultiThreaded::CreateNetworkManagers()
{
    // Made once per download and kept until CloseDownload releases them; m_managerLoad counts,
    // index for index, the parts each manager serves.
    if (!m_networkManagers.empty())
        return;
    for (int i = 0; i < kMaxActiveParts; ++i) {
        auto* manager = new BoundedNetworkAccess(this);
        connect(manager, &QNetworkAccessManager::finished, this, &DownloadFileMultiThreaded::OnReplyFinished);
        m_networkManagers.push_back(manager);
    }
    m_managerLoad.assign(m_networkManagers.size(), 0);
}

void DownloadFileMultiThreaded::ReleaseNetworkManagers()
{
    for (BoundedNetworkAccess* manager : m_networkManagers) {
        // Disconnected before the deferred delete, so a reply that finishes in between reaches no
        // handler here.
        disconnect(manager, nullptr, this, nullptr);
        manager->deleteLater();
    }
    m_networkManagers.clear();
    m_managerLoad.clear();
}

void DownloadFileMultiThreaded::AssignNetworkManager(FilePartDownload* part)
{
    CreateNetworkManagers();
    // The least loaded manager takes the part, and ties go to the first: with loads {2,1,1} the
    // second gets it and its load becomes 2.
    const auto least = std::min_element(m_managerLoad.begin(), m_managerLoad.end());
    ++*least;
    part->SetNetworkManager(m_networkManagers[static_cast<size_t>(least - m_managerLoad.begin())]);
}

void DownloadFileMultiThreaded::UnassignNetworkManager(FilePartDownload* part)
{
    const auto found =
        std::find(m_networkManagers.begin(), m_networkManagers.end(), part->GetNetworkManager());
    // A manager no longer in the list, released since, changes no count; the part loses its
    // manager either way.
    if (found != m_networkManagers.end())
        --m_managerLoad[static_cast<size_t>(found - m_networkManagers.begin())];
    part->SetNetworkManager(nullptr);
}

void DownloadFileMultiThreaded::LayOutParts()
{
    const qint64 count = GetNumParts(m_nFileSize);
    qDebug().noquote() << QStringLiteral("Starting Download %1 from %2 in %3 parts. FileSize is %4")
                              .arg(m_strFilePath, m_urlSource.toString())
                              .arg(count)
                              .arg(m_nFileSize);
    // Any earlier parts are stopped and deleted before the new layout; m_dtStart is the start the
    // completion log's speed uses.
    ClearParts();
    for (qint64 i = 0; i < count; ++i)
        (void)AddPart(i);
    m_itFirstWaiting = m_lstParts.begin();
    m_dtStart = QDateTime::currentDateTimeUtc();
}

FilePartDownload* DownloadFileMultiThreaded::AddPart(qint64 index)
{
    auto* part = new FilePartDownload(nullptr, GetPartFilePath(index), m_urlSource, &m_scheduler, this);
    // Part i covers bytes i*kPartSize up to the next boundary or the file's end, both inclusive:
    // with parts of 100 bytes and a 250-byte file, part 2 is 200..249.
    part->SetRange(index * kPartSize, qMin((index + 1) * kPartSize, m_nFileSize) - 1, m_nFileSize);
    connect(part, &FilePartDownload::RequestElevation, this, &DownloadFileMultiThreaded::OnRequestElevation);
    connect(part, &FilePartDownload::Refused, this, &DownloadFileMultiThreaded::Refuse);
    // The part travels with the signal: QObject::sender() walks every
    // connection into this object, one per part, which a large file makes
    // quadratic over its parts.
    connect(part, &FilePartDownload::DownloadDone, this,
        [this, part](DownloadFileResult result) { OnFilePartDownloadDone(part, result); });
    connect(part, &FilePartDownload::RequestIssued, this,
        [this, part](QNetworkReply* reply) { m_replies[reply] = part; });
    m_lstParts.push_back(part);
    return part;
}

void DownloadFileMultiThreaded::ClearParts()
{
    // Stopped and disconnected before the deferred delete, so no late signal from an old part
    // reaches this object; the managers stay, with their loads zeroed.
    for (FilePartDownload* part : m_lstParts) {
        part->Stop();
        disconnect(part, nullptr, this, nullptr);
        part->deleteLater();
    }
    m_lstParts.clear();
    m_replies.clear();
    m_itFirstWaiting = m_lstParts.end();
    m_nActive = 0;
    m_nFinished = 0;
    std::fill(m_managerLoad.begin(), m_managerLoad.end(), 0);
}

void DownloadFileMultiThreaded::OnReplyFinished(QNetworkReply* reply)
{
    // A reply not in the map, issued before ClearParts, is ignored.
    const auto found = m_replies.find(reply);
    if (found == m_replies.end())
        return;
    FilePartDownload* part = found->second;
    m_replies.erase(found);
    // A reply the part has already let go of (paused, restarted) is only
    // cleaned up.
    if (part->GetReply() == reply)
        part->OnReplyReceived(reply);
}

void DownloadFileMultiThreaded::ManageDownloadParts()
{
    // Starts waiting parts in list order until kMaxActiveParts are active. m_itFirstWaiting skips
    // the leading run of parts that no longer wait, so each call need not walk from the start.
    // Once a part is seen still waiting, the mark stays at or before it.
    if (m_bFinished || m_bPaused || m_bConstructing)
        return;
    bool stillWaiting = false;
    for (auto it = m_itFirstWaiting; it != m_lstParts.end() && m_nActive < kMaxActiveParts; ++it) {
        FilePartDownload* part = *it;
        if (!part->IsWaiting()) {
            if (!stillWaiting)
                m_itFirstWaiting = std::next(it);
            continue;
        }
        // The manager is assigned before StartDownload and taken back if the part did not become
        // active, so the loads count only active parts.
        AssignNetworkManager(part);
        (void)part->StartDownload(part->GetStart(), part->GetEnd());
        // A part given up at its first open abandons the download, parts and all.
        if (m_bFinished)
            return;
        if (part->IsActive())
            ++m_nActive;
        else
            UnassignNetworkManager(part);
        if (part->IsWaiting())
            stillWaiting = true;
        else if (!stillWaiting)
            m_itFirstWaiting = std::next(it);
    }
}

void DownloadFileMultiThreaded::OnFilePartDownloadDone(FilePartDownload* part, DownloadFileResult result)
{
    if (m_bFinished)
        return;
    // One aborted part ends the whole download, with the part's reason as the abandon reason.
    if (result == DFR_PartAborted) {
        AbandonDownload(part->GetAbortReason());
        return;
    }
    // While other parts remain, this one goes to the joiner, and its freed slot starts the next
    // waiting part only if the hand-over succeeded.
    UnassignNetworkManager(part);
    --m_nActive;
    ++m_nFinished;
    if (m_nFinished < static_cast<int>(m_lstParts.size())) {
        if (HandToJoiner(part))
            ManageDownloadParts();
        return;
    }
    // Speed is the file's size over whole seconds since m_dtStart, with at least 1 to avoid
    // dividing by zero. For example, 3 MiB in 2 s is 1572864 B/s, which logs as 1 MB/sec by
    // integer division.
    qint64 seconds = m_dtStart.isValid() ? m_dtStart.secsTo(QDateTime::currentDateTimeUtc()) : 0;
    if (seconds <= 0)
        seconds = 1;
    const qint64 speed = m_nFileSize / seconds;
    QString unit = QStringLiteral("bytes/sec");
    qint64 shown = speed;
    // Exactly 1024 B/s stays in bytes/sec, since KB/sec needs more than 1024.
    if (speed >= 1048576) {
        shown = speed / 1048576;
        unit = QStringLiteral("MB/sec");
    } else if (speed > 1024) {
        shown = speed / 1024;
        unit = QStringLiteral("KB/sec");
    }
    qDebug().noquote() << QStringLiteral("DOWNLOAD OF %1 COMPLETE - DURATION: %2 sec SPEED: %3 %4")
                              .arg(m_strFileName)
                              .arg(seconds)
                              .arg(shown)
                              .arg(unit);
    // Only the joiner's tail is left.
    m_bConstructing = true;
    if (!HandToJoiner(part))
        m_bConstructing = false; // the download was abandoned
}

// Each join gets a new session number. The lambdas below drop signals from an older constructor,
// which may still have some queued after LetGoOfJoiner has ended its session.
void DownloadFileMultiThreaded::BeginJoin(qint64 joinedParts)
{
    LetGoOfJoiner();
    m_nConstructorProgress = 0;
    auto* constructor = new FileConstructor();
    // The constructor lives on m_constructorThread, which is started once and reused by later
    // joins.
    constructor->moveToThread(&m_constructorThread);
    const quint64 session = ++m_nJoinSession;
    connect(constructor, &FileConstructor::ResultReady, this,
        [this, session](bool ok, QString joinedPath, QByteArray md5Hex, QByteArray sha256Hex,
            DownloadFileIdentity joined) {
            if (session == m_nJoinSession)
                FileConstructorResultReady(ok, joinedPath, md5Hex, sha256Hex, joined);
        });
    connect(constructor, &FileConstructor::ProgressInfo, this, [this, session](qint32 percent) {
        if (session == m_nJoinSession)
            FileConstructorProgress(percent);
    });
    // Before its failed result, which the refusal then makes a joiner let go.
    connect(constructor, &FileConstructor::Refused, this, [this, session](const QString& why) {
        if (session == m_nJoinSession)
            Refuse(why);
    });
    m_strJoinFailure.clear();
    m_nJoinFailureCode = 0;
    // Kept for FileConstructorResultReady, which turns a failed result into the abandon reason.
    connect(constructor, &FileConstructor::Failed, this, [this, session](const QString& why, int code) {
        if (session != m_nJoinSession)
            return;
        m_strJoinFailure = why;
        m_nJoinFailureCode = code;
    });
    // Whatever constructor is still there when the thread ends is deleted with it.
    connect(&m_constructorThread, &QThread::finished, constructor, &QObject::deleteLater);
    if (!m_constructorThread.isRunning())
        m_constructorThread.start();
    m_pConstructor = constructor;
    // The digest the test below compares: SHA-256 when the list gives one.
    const int digests = !m_strSHA256.isEmpty() ? FileDigest::kSha256
        : !m_strMD5.isEmpty()                  ? FileDigest::kMd5
                                               : 0;
    const QString joinedPath = JoinedPath();
    const qint64 fileSize = m_nFileSize;
    // Bytes already in the joined file, capped at the size: with parts of 100 bytes, a 250-byte
    // file and 3 joined parts, this is 250 and not 300.
    const qint64 joinedBytes = qMin(joinedParts * kPartSize, fileSize);
    // The signal informs observers; Begin itself runs on the constructor's thread through the
    // queued call.
    emit StartFileConstructor(joinedPath, fileSize, kPartSize, digests, joinedBytes);
    QMetaObject::invokeMethod(
        constructor,
        [constructor, joinedPath, fileSize, digests, joinedBytes] {
            constructor->Begin(joinedPath, fileSize, kPartSize, digests, joinedBytes);
        },
        Qt::QueuedConnection);
}

bool DownloadFileMultiThreaded::HandToJoiner(FilePartDownload* part)
{
    // The part's index comes from its start; JoinPart is emitted even when no joiner is held.
    const auto index = static_cast<int>(part->GetStart() / kPartSize);
    const QString path = part->GetFilePath();
    const QSharedPointer<char> data = part->TakeBuffer();
    emit JoinPart(index, path);
    FileConstructor* constructor = m_pConstructor;
    // With no joiner held, as after LetGoOfJoiner, the part counts as handed over.
    if (constructor == nullptr)
        return true;
    DownloadFileError error;
    // A false return means the download has just been refused or abandoned; callers stop there.
    if (constructor->HandOver(index, path, data, part->GetEnd() - part->GetStart() + 1, &error))
        return true;
    // A range that could be kept neither in memory nor on disk: as a failed join.
    if (error.refused)
        Refuse(error.text);
    else
        AbandonDownload(tr("it could not be written (%1)").arg(error.text));
    return false;
}

void DownloadFileMultiThreaded::LetGoOfJoiner()
{
    // Bumped even with no constructor held, so every earlier session's queued signals are dropped.
    ++m_nJoinSession;
    if (m_pConstructor == nullptr)
        return;
    // Cancel comes before deleteLater, and the delete runs on the constructor's own thread.
    m_pConstructor->Cancel();
    m_pConstructor->deleteLater();
    m_pConstructor = nullptr;
}

void DownloadFileMultiThreaded::FileConstructorProgress(qint32 percent)
{
    m_nConstructorProgress = percent;
}

void DownloadFileMultiThreaded::FileConstructorResultReady(
    bool ok, QString joinedPath, QByteArray md5Hex, QByteArray sha256Hex, DownloadFileIdentity joined)
{
    // Whatever the outcome, this join is over and its constructor is let go first.
    LetGoOfJoiner();
    m_bConstructing = false;
    qDebug().noquote() << "DownloadFileMultiThreaded::FileConstructorResultReady> " + m_strFilePath +
            (ok ? QStringLiteral(" SUCCESS!") : QStringLiteral(" FAILURE!"));
    if (!ok) {
        RemoveDownloadFile(joinedPath);
        // A system error code that Failed stored wins over its text, becoming the system's
        // message. Both are cleared for the next join, and a permission error also asks for
        // elevation.
        const int code = std::exchange(m_nJoinFailureCode, 0);
        // A folder this user may not write: as for a part file.
        if (IsPermissionError(code))
            emit RequestElevation(code);
        AbandonDownload(
            tr("it could not be written (%1)")
                .arg(code != 0 ? qt_error_string(code) : std::exchange(m_strJoinFailure, QString())));
        return;
    }
    // A digest mismatch deletes the joined file and starts a fresh layout instead of abandoning.
    if (!DigestsMatch(md5Hex, sha256Hex, joinedPath)) {
        RemoveDownloadFile(joinedPath);
        RestartDownload();
        return;
    }
    DownloadFileError error;
    if (!PlaceFile(joined, joinedPath, &error)) {
        RemoveDownloadFile(joinedPath);
        if (error.refused)
            Refuse(error.text);
        else
            AbandonDownload(tr("it could not be put in place (%1)").arg(error.text));
        return;
    }
    // The state file goes only once the file is in place, so a failure before this leaves it for a
    // later run.
    RemoveDownloadFile(m_strStateFilePath);
    CloseDownload();
    m_bPlaced = true;
    emit DownloadDone();
}

void DownloadFileMultiThreaded::FinishEmptyFile()
{
    if (m_bFinished)
        return;
    const QString joined = JoinedPath();
    QFile file;
    DownloadFileError error;
    // An empty file is created fresh and synced; no part or request is involved.
    const bool written =
        OpenDownloadFile(file, joined, DownloadFileMode::Fresh, &error) && SyncFile(file.handle(), joined);
    // The identity is taken before close, so PlaceFile moves exactly the file written here.
    const DownloadFileIdentity identity = IdentityOf(file.handle());
    file.close();
    FileDigest nothing(FileDigest::kMd5 | FileDigest::kSha256);
    // A FileDigest fed nothing gives the empty input's digests. A list whose digest differs
    // abandons with its own reason instead of being written.
    const bool fits = written && DigestsMatch(nothing.Md5Hex(), nothing.Sha256Hex(), joined);
    const bool ok = fits && PlaceFile(identity, joined, &error);
    // A refused open or placement goes through Refuse, which deletes this download's files itself.
    if (!ok && error.refused) {
        Refuse(error.text);
        return;
    }
    if (!ok) {
        RemoveDownloadFile(joined);
        qWarning().noquote() << "ERROR: Could not create the empty file [" + m_strFilePath + "]";
        AbandonDownload(written && !fits ? tr("the list's digest is not that of an empty file")
                                         : tr("it could not be created (%1)").arg(error.text));
        return;
    }
    RemoveDownloadFile(m_strStateFilePath);
    CloseDownload();
    m_bPlaced = true;
    emit DownloadDone();
}

bool DownloadFileMultiThreaded::DigestsMatch(
    const QByteArray& md5Hex, const QByteArray& sha256Hex, const QString& path) const
{
    // SHA-256 wins when the list gives both; with neither there is nothing to check and any file
    // passes.
    QString expected = m_strMD5;
    QString found = QString::fromLatin1(md5Hex);
    QString kind = QStringLiteral("MD5");
    if (!m_strSHA256.isEmpty()) {
        expected = m_strSHA256;
        found = QString::fromLatin1(sha256Hex);
        kind = QStringLiteral("SHA256");
    } else if (m_strMD5.isEmpty()) {
        return true;
    }
    // The list's value is trimmed and compared ignoring case, so " ABCD" matches "abcd"; the local
    // digest is used as it is.
    if (expected.trimmed().compare(found, Qt::CaseInsensitive) == 0)
        return true;
    qWarning().noquote() << "ERROR: File [" + path + "] failed " + kind + " check (SRC: " + expected +
            " != LOCAL: " + found + " re-downloading!";
    return false;
}

bool DownloadFileMultiThreaded::PlaceFile(
    const DownloadFileIdentity& joined, const QString& joinedPath, DownloadFileError* error)
{
    // The joiner synced the file; it replaces an old file in one step, and
    // only the file the joiner wrote (and hashed) takes the target's name; a
    // folder in the way fails.
    if (PlaceDownloadFile(joined, joinedPath, m_strFilePath, 0644, error))
        return true;
    qWarning().noquote() << "ERROR: Could not move the downloaded file into place [" + m_strFilePath +
            "]: " + error->text;
    return false;
}

void DownloadFileMultiThreaded::RestartDownload()
{
    qDebug().noquote() << "DownloadFileMultiThreaded::RestartDownload> " + m_strFilePath;
    // The reason's count includes the first download: with a limit of 3, the fourth failure gives
    // up and reports 4 times.
    if (m_nFreshLayouts >= kMaxFreshLayouts) {
        qCritical().noquote() << QStringLiteral(
            "Giving up on [%1]: it failed its digest check after %2 fresh downloads!")
                                     .arg(m_strFilePath)
                                     .arg(m_nFreshLayouts);
        AbandonDownload(tr("its bytes were wrong %1 times").arg(m_nFreshLayouts + 1));
        return;
    }
    ++m_nFreshLayouts;
    // Part, joined and state files are deleted; LayOutParts then replaces the part objects and
    // BeginJoin starts a new joiner at zero.
    DeleteDownloadFiles();
    LayOutParts();
    BeginJoin(0);
    ManageDownloadParts();
}

void DownloadFileMultiThreaded::DeleteDownloadFiles()
{
    // The joiner is let go before the joined file it writes is removed.
    LetGoOfJoiner();
    for (FilePartDownload* part : m_lstParts) {
        part->Stop();
        part->DeletePartFile();
    }
    RemoveDownloadFile(JoinedPath());
    RemoveDownloadFile(m_strStateFilePath);
}

void DownloadFileMultiThreaded::Refuse(const QString& why)
{
    if (m_bFinished)
        return;
    // Unlike AbandonDownload, a refusal always deletes this download's files and emits Failure
    // with this text before DownloadDone.
    const QString text =
        tr("Refusing to download [%1]: %2!").arg(QDir::toNativeSeparators(m_strFilePath), why);
    qWarning().noquote() << text;
    m_strAbandonReason = why;
    DeleteDownloadFiles();
    CloseDownload();
    emit Failure(text);
    emit DownloadDone();
}

void DownloadFileMultiThreaded::AbandonDownload(const QString& why, bool deleteFiles)
{
    // The reason stays in m_strAbandonReason. deleteFiles is false only for the busy lock, whose
    // files belong to the other launcher.
    if (m_bFinished)
        return;
    qWarning().noquote() << "Abandoning the download of [" + m_strFilePath + "] for this run: " + why;
    m_strAbandonReason = why;
    if (deleteFiles)
        DeleteDownloadFiles();
    CloseDownload();
    emit DownloadDone();
}

void DownloadFileMultiThreaded::CloseDownload()
{
    // Set first: every handler checks it, so signals from the parts stopped below end early.
    // Dropping aboutToQuit means a closed download saves no state.
    m_bFinished = true;
    disconnect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
        &DownloadFileMultiThreaded::OnAppAboutToExit);
    // The byte count is taken before ClearParts removes the parts, for GetBytesDownloaded.
    qint64 sum = 0;
    for (const FilePartDownload* part : m_lstParts)
        sum += part->GetBytesDownloaded();
    m_nClosedBytes = sum;
    LetGoOfJoiner();
    ClearParts();
    ReleaseNetworkManagers();
    // The lock is released last, after every part and the joiner have stopped.
    if (m_pLock != nullptr)
        m_pLock->Release();
}

void DownloadFileMultiThreaded::PauseDownload()
{
    qDebug().noquote() << "DownloadFileMultiThreaded::PauseDownload> " + m_strFilePath;
    if (m_bFinished)
        return;
    // Every part pauses, then the state is saved so that a later run can resume.
    m_bPaused = true;
    for (FilePartDownload* part : m_lstParts)
        part->Pause();
    SaveStateToDisk();
}

void DownloadFileMultiThreaded::ResumeDownload()
{
    qDebug().noquote() << "DownloadFileMultiThreaded::ResumeDownload> " + m_strFilePath;
    if (m_bFinished)
        return;
    m_bPaused = false;
    // The lock came while paused: the parts start now. Still waiting for
    // it: they start when it comes.
    if (std::exchange(m_bPartsPending, false)) {
        BeginParts();
        return;
    }
    // Still waiting for the lock: only the flag changes here, and OnLockTaken starts the parts
    // when the lock comes.
    if (m_pLock != nullptr && m_pLock->IsWaiting())
        return;
    // A join under way goes on by itself.
    if (m_bConstructing)
        return;
    // The counts and loads are rebuilt from the parts themselves. Each active part gets a manager
    // again and resumes from its part file; one that ends the download there stops the loop.
    m_nActive = 0;
    m_nFinished = 0;
    std::fill(m_managerLoad.begin(), m_managerLoad.end(), 0);
    for (FilePartDownload* part : m_lstParts) {
        part->SetPaused(false);
        if (part->IsFinished())
            ++m_nFinished;
        if (part->IsActive()) {
            ++m_nActive;
            AssignNetworkManager(part);
            part->ResumeFromDisk();
            if (m_bFinished)
                return;
        }
    }
    // Restarting from the first part is needed because list positions may have changed state while
    // paused.
    m_itFirstWaiting = m_lstParts.begin();
    // Every part already went to the joiner when it was complete.
    if (!m_lstParts.empty() && m_nFinished == static_cast<int>(m_lstParts.size())) {
        // Only the join is left, and m_bConstructing keeps ManageDownloadParts idle until its
        // result.
        m_bConstructing = true;
        return;
    }
    ManageDownloadParts();
}

void DownloadFileMultiThreaded::OnAppAboutToExit()
{
    PauseDownload();
}

void DownloadFileMultiThreaded::OnRequestElevation(int stepError)
{
    emit RequestElevation(stepError);
}

void DownloadFileMultiThreaded::SaveStateToDisk()
{
    qDebug().noquote() << "DownloadFileMultiThreaded::SaveStateToDisk> called for " + m_strStateFilePath;
    // Also while the last parts are joined: a later run then only joins them.
    if (m_bFinished || m_lstParts.empty())
        return;
    DownloadState state;
    // The configuration's game version is recorded; RestoreStateFromDisk refuses a state saved
    // under another.
    state.gameVersion = Config::GetValue(kGameVersionKey);
    state.targetPath = m_strFilePath;
    state.sourceUrl = m_urlSource;
    for (const FilePartDownload* part : m_lstParts) {
        DownloadPartState record;
        record.filePath = part->GetFilePath();
        record.fileName = part->GetFileName();
        record.url = part->GetUrl();
        record.first = part->GetStart();
        record.last = part->GetEnd();
        record.bytes = part->GetBytesDownloaded();
        record.finished = part->IsFinished();
        record.started = part->IsStarted();
        record.successful = part->IsSuccessful();
        state.parts.push_back(record);
    }
    const QByteArray bytes = WriteDownloadState(state);
    // A state too large to be read back would be refused and started afresh anyway, so any old
    // file is removed instead.
    if (bytes.size() > kMaxDownloadStateBytes) {
        // Never a file the next run refuses (and then starts afresh anyway).
        qWarning().noquote() << QStringLiteral(
            "Not saving the download state [%1]: %2 bytes are more than a state file may hold.")
                                    .arg(m_strStateFilePath)
                                    .arg(bytes.size());
        RemoveDownloadFile(m_strStateFilePath);
        return;
    }
    // A new file renamed over the old name: a link there is replaced, never
    // written through.
    DownloadFileError error;
    // A failed write is only logged; the download goes on, and a later run without a state starts
    // afresh.
    if (!ReplaceDownloadFile(m_strStateFilePath, bytes, &error))
        qWarning().noquote() << "Could not write the download state [" + m_strStateFilePath + "]:"
                             << error.text;
}

bool DownloadFileMultiThreaded::RestoreStateFromDisk()
{
    // No state file means a fresh layout, with nothing deleted.
    if (NothingAt(m_strStateFilePath))
        return false;
    // Each rejection logs why, deletes this download's stale files and returns false, so
    // BeginParts lays out fresh parts.
    const auto reject = [this](const QString& why) {
        qWarning().noquote() << "DownloadFileMultiThreaded::RestoreStateFromDisk \"" + m_strStateFilePath +
                "\"" + why;
        DeleteStaleFiles();
        return false;
    };
    // Anything but a regular file there (a link, a FIFO) is no state file.
    QFile file;
    // The size is checked before readAll, so an oversized file is never read into memory.
    if (!OpenDownloadFile(file, m_strStateFilePath, DownloadFileMode::Read) ||
        file.size() > kMaxDownloadStateBytes)
        return reject(QStringLiteral(" cannot be read. Resetting download. "));
    const DownloadStateRead read = ReadDownloadState(file.readAll());
    file.close();
    // Shown as eight hex digits: 255 gives 0x000000ff and -1 gives 0xffffffff.
    const auto hex = [](qint32 value) {
        return QStringLiteral("0x%1").arg(static_cast<quint32>(value), 8, 16, QLatin1Char('0'));
    };
    switch (read.verdict) {
    case DownloadStateVerdict::WrongSignature:
        return reject(QStringLiteral(" has invalid file format. Resetting download. (Found: %1)(Expected:%2)")
                          .arg(hex(read.found), hex(kDownloadStateSignature)));
    case DownloadStateVerdict::WrongVersion:
        return reject(QStringLiteral(" is different version. Resetting download. (Found: %1)(Expected:%2)")
                          .arg(read.found)
                          .arg(kDownloadStateVersion));
    case DownloadStateVerdict::Damaged: return reject(QStringLiteral(" is damaged. Resetting download. "));
    case DownloadStateVerdict::Ok: break;
    }
    const DownloadState& state = read.state;
    const QString version = Config::GetValue(kGameVersionKey);
    if (!SameText(state.gameVersion, version)) {
        return reject(QStringLiteral(
            " is different installer version. Resetting download. (Found: \"%1\")(Expected:\"%2\")")
                          .arg(state.gameVersion, version));
    }
    // Only a file that describes exactly this entry's layout is used: the
    // paths it names are written and deleted.
    const qint64 count = GetNumParts(m_nFileSize);
    // The target, source, part count and every part's path, name and range must equal what this
    // download would lay out now.
    bool fits = state.targetPath == m_strFilePath && state.sourceUrl == m_urlSource &&
        static_cast<qint64>(state.parts.size()) == count;
    for (qint64 i = 0; fits && i < count; ++i) {
        const DownloadPartState& record = state.parts[static_cast<size_t>(i)];
        const QString path = GetPartFilePath(i);
        fits = record.filePath == path && record.fileName == QFileInfo(path).fileName() &&
            record.first == i * kPartSize && record.last == qMin((i + 1) * kPartSize, m_nFileSize) - 1;
    }
    if (!fits)
        return reject(QStringLiteral(" does not describe this download. Resetting download. "));

    // The leading finished parts without a part file were joined before
    // the pause; they count when the joined file still holds them.
    qint64 joined = 0;
    // Parts 0 and 1 finished with no files, and part 2 finished with its file, give 2. The joined
    // file must then hold at least 2*kPartSize bytes (capped at the size), or else nothing counts
    // as joined.
    while (joined < count && state.parts[static_cast<size_t>(joined)].finished &&
        NothingAt(GetPartFilePath(joined)))
        ++joined;
    // Only a regular file holds them: a link there counts as nothing joined.
    if (RegularFileSize(JoinedPath()) < qMin(joined * kPartSize, m_nFileSize))
        joined = 0;
    // BeginParts starts the join at this count.
    m_nRestoredJoinedParts = joined;

    ClearParts();
    for (qint64 i = 0; i < count; ++i) {
        const DownloadPartState& record = state.parts[static_cast<size_t>(i)];
        FilePartDownload* part = AddPart(i);
        // Any other finished part counts only with all its bytes on disk.
        const bool complete = i < joined ||
            (record.finished &&
                RegularFileSize(part->GetFilePath()) == part->GetEnd() - part->GetStart() + 1);
        // A finished part whose file is short or missing is not complete and is passed as started
        // instead.
        part->RestoreFlags(record.started || (record.finished && !complete), complete);
    }
    m_itFirstWaiting = m_lstParts.begin();
    // Restored parts stay paused until ResumeDownload. The state file is removed once read, and a
    // later pause writes a new one.
    m_bPaused = true;
    m_dtStart = QDateTime::currentDateTimeUtc();
    RemoveDownloadFile(m_strStateFilePath);
    return true;
}

void DownloadFileMultiThreaded::DeleteStaleFiles()
{
    // This download's own files only: its state file and its part files of
    // any layout, and a state file a killed save left half written. Other
    // downloads' parts in the folder stay; a folder that is a link is not
    // looked into.
    const QString folder = QFileInfo(m_strStateFilePath).path();
    // This matches name.state, name.state.new and name.part followed by six or more digits, with
    // the name escaped so that its dots match only dots. For "a.dat", "a.dat.part000012" matches,
    // while "a.dat.part12" and "b.dat.state" do not.
    const QRegularExpression own(QStringLiteral("^%1(\\.state|\\.state\\.new|\\.part\\d{6,})$")
                                     .arg(QRegularExpression::escape(m_strFileName)));
    QStringList names;
    // A folder that cannot be listed deletes nothing.
    if (!ListDownloadFolder(folder, &names))
        return;
    // Files are deleted, and logged, in name order.
    names.sort();
    for (const QString& name : qAsConst(names)) {
        if (!own.match(name).hasMatch())
            continue;
        qWarning().noquote() << "Deleting stale file: " + name;
        RemoveDownloadFile(folder + QLatin1Char('/') + name);
    }
}
