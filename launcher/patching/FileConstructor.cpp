/*
 * Joins fixed-size parts of one download into a single file in part order and hashes the bytes as
 * they go in. Begin resets the state, opens or reopens the target and hashes again any prefix it
 * keeps. AddPart and HandOver feed parts to Add, which parks each in m_waiting until m_next
 * reaches it. JoinPart then copies the part in from its part file, or JoinFromMemory writes a
 * range held in memory, and the part file is deleted. After the last part Complete runs, and after
 * any error Fail runs; unless the join was cancelled, each emits ResultReady and then finished.
 * m_mutex orders opens, truncations and deletions by path against Cancel, and m_heldInMemory
 * counts held ranges across threads.
 */
#include "patching/FileConstructor.h"

#include "patching/DownloadFiles.h"
#include "patching/FileDigest.h"
#include "patching/FileSync.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <QtDebug>

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace {

// copy_file_range errors that mean "not between these files" rather than a
// failed copy: another file system, an old kernel, a file system without it.
bool KernelCopyRefused(int error)
{
    // Any other errno is a real copy failure, which JoinPart reports instead of falling back to
    // the block copy.
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

QString ErrorText(int error)
{
    return qt_error_string(error);
}

#if defined(ELD_TEST_HOOKS)
// Guarded by g_faultMutex, so the setter and WriteFault may run on different threads.
QMutex g_faultMutex;
QString g_faultFolder;
int g_faultError = 0;
#endif

// The test fault of a write into `joinedPath` (errno), 0 when none.
int WriteFault(const QString& joinedPath)
{
#if defined(ELD_TEST_HOOKS)
    QMutexLocker lock(&g_faultMutex);
    // The added slash makes folder /a/b match /a/b/x but not /a/bc/x; an empty folder matches
    // nothing.
    if (!g_faultFolder.isEmpty() && joinedPath.startsWith(g_faultFolder + QLatin1Char('/')))
        return g_faultError;
#else
    (void)joinedPath;
#endif
    // Without test hooks no write is ever faulted.
    return 0;
}

} // namespace

#if defined(ELD_TEST_HOOKS)
void SetJoinWriteFaultForTest(const QString& folder, int error)
{
    QMutexLocker lock(&g_faultMutex);
    g_faultFolder = folder;
    g_faultError = error;
}
#endif

FileConstructor::FileConstructor()
{
    // DownloadFileIdentity is the last argument of ResultReady; registering it lets that signal
    // cross a queued connection.
    qRegisterMetaType<DownloadFileIdentity>();
}

FileConstructor::~FileConstructor() = default;

void FileConstructor::Cancel()
{
    // The flag is set before the lock is taken, so whatever takes m_mutex next sees the cancel and
    // stops.
    m_cancelled.store(true);
    // A file operation under way ends before this returns.
    QMutexLocker lock(&m_mutex);
}

qint64 FileConstructor::PartLength(int index) const
{
    // With fileSize 10 and partSize 4, parts 0 and 1 are 4 bytes and part 2 is min(4, 10 - 8) = 2
    // bytes.
    return qMin(m_partSize, m_fileSize - static_cast<qint64>(index) * m_partSize);
}

void FileConstructor::Begin(
    QString joinedPath, qint64 fileSize, qint64 partSize, int digests, qint64 joinedBytes)
{
    m_running = true;
    m_refused = false;
    m_failureCode = 0;
    m_joinedPath = joinedPath;
    // The clamps keep the division below defined: a negative size counts as empty, and a part size
    // of at least 1 rules out dividing by zero.
    m_fileSize = qMax<qint64>(0, fileSize);
    m_partSize = qMax<qint64>(1, partSize);
    // Ceiling division, so 10 bytes in parts of 4 make 3 parts; an empty file has 0 parts and
    // completes at once below.
    m_partCount = static_cast<int>((m_fileSize + m_partSize - 1) / m_partSize);
    // In-memory ranges still waiting from an earlier join give back their counts before the map is
    // cleared.
    DropWaiting();
    m_kernelCopy = true;
    m_digest = std::make_unique<FileDigest>(digests);
    // Only a whole number of parts, or the full size, may be kept: with 10 bytes in parts of 4,
    // the values 0, 4, 8 and 10 pass and 6 fails.
    if (joinedBytes < 0 || joinedBytes > m_fileSize ||
        (joinedBytes % m_partSize != 0 && joinedBytes != m_fileSize)) {
        Fail(QStringLiteral("Joined [%1]: %2 bytes are no whole parts!")
                 .arg(QFileInfo(joinedPath).fileName())
                 .arg(joinedBytes));
        return;
    }
    // Rounds up, so 10 kept bytes of 10 give m_next = 3 = m_partCount, and the join goes straight
    // to Complete.
    m_next = static_cast<int>((joinedBytes + m_partSize - 1) / m_partSize);
    QString why;
    // On a cancel OpenTarget returns false and leaves why empty; Fail then sees the cancel and
    // emits nothing.
    if (!OpenTarget(joinedBytes, &why)) {
        Fail(why);
        return;
    }
    if (m_next >= m_partCount)
        Complete();
}

bool FileConstructor::OpenTarget(qint64 joinedBytes, QString* why)
{
    const QString name = QFileInfo(m_joinedPath).fileName();
    {
        QMutexLocker lock(&m_mutex);
        if (m_cancelled.load())
            return false;
        // Drops any target left open by an earlier Begin on this object.
        m_target.close();
        DownloadFileError error;
        if (joinedBytes == 0) {
            // A new file rather than the old one truncated: an earlier joiner
            // of this target, let go, may still write to the old one.
            if (!OpenDownloadFile(m_target, m_joinedPath, DownloadFileMode::Fresh, &error)) {
                *why = QStringLiteral("Could not open [%1] error [%2]!").arg(name, error.text);
                // These tell Fail whether to emit Refused or Failed, and with which errno.
                m_refused = error.refused;
                m_failureCode = error.code;
                return false;
            }
            return true;
        }
        // Only a regular file holds joined parts; a link there is never
        // opened, let alone cut.
        if (!OpenDownloadFile(m_target, m_joinedPath, DownloadFileMode::ReadWrite, &error) ||
            m_target.size() < joinedBytes || !m_target.resize(joinedBytes)) {
            *why = QStringLiteral("Could not reopen [%1] at %2 bytes error [%3]!")
                       .arg(name)
                       .arg(joinedBytes)
                       .arg(error.text.isEmpty() ? m_target.errorString() : error.text);
            m_refused = error.refused;
            m_failureCode = error.code;
            return false;
        }
    }
    // The parts joined before are hashed again, a part at a time so that a
    // cancel is seen soon.
    for (qint64 offset = 0; offset < joinedBytes; offset += m_partSize) {
        if (m_cancelled.load())
            return false;
        // The kept prefix is read back through the target's own descriptor, at most one part per
        // call, starting from offset 0.
        if (!m_digest->AddFromFile(m_target.handle(), offset, qMin(m_partSize, joinedBytes - offset))) {
            *why = QStringLiteral("Could not read [%1] error [%2]!").arg(name, ErrorText(errno));
            return false;
        }
    }
    return true;
}

bool FileConstructor::HandOver(
    int index, const QString& partPath, QSharedPointer<char> data, qint64 length, DownloadFileError* error)
{
    // The increment reserves a slot before testing. If 32 ranges are held already, the old value
    // is 32, so the slot is given back and this range is spilled to disk.
    if (!data.isNull() && m_heldInMemory.fetch_add(1) >= kMaxHeldParts) {
        // As many ranges as allowed wait in memory already: this one goes to
        // its part file now and is joined from there.
        m_heldInMemory.fetch_sub(1);
        DownloadFileError written;
        // The write runs on the calling thread, so the constructor thread never holds more than
        // kMaxHeldParts ranges.
        if (!WriteFreshFile(partPath, data.data(), length, &written)) {
            qWarning().noquote() << QStringLiteral("Could not write [%1] error [%2]!")
                                        .arg(QFileInfo(partPath).fileName(), written.text);
            if (error != nullptr)
                *error = written;
            return false;
        }
        // With data null the queued Add treats this as a part-file part and counts nothing for it.
        data.reset();
    }
    // Queued, so Add runs on this object's thread; the lambda holds a copy of data, which keeps
    // the buffer alive until then.
    QMetaObject::invokeMethod(
        this, [this, index, partPath, data] { Add(index, partPath, data); }, Qt::QueuedConnection);
    return true;
}

void FileConstructor::AddPart(int index, QString partPath)
{
    Add(index, partPath, QSharedPointer<char>());
}

void FileConstructor::Add(int index, const QString& partPath, const QSharedPointer<char>& data)
{
    // A range in memory was counted when it was handed over; it stops
    // counting once it is joined or dropped.
    struct Release {
        // Whatever way Add returns early (stopped, cancelled, already joined or out of range), the
        // destructor gives back a counted range.
        std::atomic<int>& held;
        bool counted;
        ~Release()
        {
            if (counted)
                held.fetch_sub(1);
        }
    } release{m_heldInMemory, !data.isNull()};
    // An index below m_next was already joined, so a duplicate hand-over is dropped here.
    if (!m_running || m_cancelled.load() || index < m_next || index >= m_partCount)
        return;
    Waiting& waiting = m_waiting[index];
    // A duplicate still waiting in memory gives up its count before it is replaced.
    if (!waiting.data.isNull())
        m_heldInMemory.fetch_sub(1);
    waiting = Waiting{partPath, data};
    release.counted = false; // held by m_waiting now
    // Drains consecutive parts. With part 2 waiting and m_next = 1, part 1 arriving joins 1 and
    // then 2, and stops at the missing part 3.
    while (m_running) {
        const auto due = m_waiting.find(m_next);
        if (due == m_waiting.end())
            return;
        // A copy is taken because erase invalidates the iterator.
        const Waiting part = due->second;
        m_waiting.erase(due);
        const bool inMemory = !part.data.isNull();
        QString why;
        const bool joined = JoinPart(m_next, part, &why);
        // The held range stops counting whether or not the join succeeded.
        if (inMemory)
            m_heldInMemory.fetch_sub(1);
        if (!joined) {
            Fail(why);
            return;
        }
        StartWriteBack(m_target.handle(), static_cast<qint64>(m_next) * m_partSize, PartLength(m_next));
        // Computed before the increment: with 3 parts it reads 0, 33 and 66.
        emit ProgressInfo(static_cast<qint32>(static_cast<qint64>(m_next) * 100 / m_partCount));
        ++m_next;
        // Complete and Fail both clear m_running, which ends the loop.
        if (m_next == m_partCount)
            Complete();
    }
}

// Hashes straight from memory, so the range is never read back from disk.
bool FileConstructor::JoinFromMemory(int index, const Waiting& part, QString* why)
{
    const qint64 length = PartLength(index);
    const char* data = part.data.data();
    m_digest->Add(data, length);
    const int to = m_target.handle();
    if (const int fault = WriteFault(m_joinedPath)) {
        m_failureCode = fault;
        *why = QStringLiteral("Could not write [%1] error [%2]!")
                   .arg(QFileInfo(m_joinedPath).fileName(), ErrorText(fault));
        return false;
    }
    // Writes at the part's own offset, so the target's file position does not matter. A short
    // write continues, and EINTR retries.
    for (qint64 written = 0; written < length;) {
        const ssize_t put = pwrite(to, data + written, static_cast<size_t>(length - written),
            static_cast<off_t>(static_cast<qint64>(index) * m_partSize + written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A pwrite that makes no progress is reported as a full disk.
            m_failureCode = put < 0 ? errno : ENOSPC;
            *why = QStringLiteral("Could not write [%1] error [%2]!")
                       .arg(QFileInfo(m_joinedPath).fileName(), ErrorText(m_failureCode));
            return false;
        }
        written += put;
    }
    // The part file, empty, goes too.
    QMutexLocker lock(&m_mutex);
    // A cancelled joiner must not delete by path, so it returns false, and Fail then stays silent.
    if (m_cancelled.load())
        return false;
    (void)RemoveDownloadFile(part.path);
    return true;
}

bool FileConstructor::JoinPart(int index, const Waiting& waiting, QString* why)
{
    if (!waiting.data.isNull())
        return JoinFromMemory(index, waiting, why);
    const QString& path = waiting.path;
    const qint64 length = PartLength(index);
    const qint64 offset = static_cast<qint64>(index) * m_partSize;
    QFile part;
    {
        QMutexLocker lock(&m_mutex);
        if (m_cancelled.load())
            return false;
        DownloadFileError error;
        // The size must match exactly, so a part that is too short or too long is refused before
        // anything is copied.
        if (!OpenDownloadFile(part, path, DownloadFileMode::Read, &error) || part.size() != length) {
            *why =
                QStringLiteral("Could not read [%1] error [%2]! (size %3, expected %4)")
                    .arg(QFileInfo(path).fileName(), error.text.isEmpty() ? part.errorString() : error.text)
                    .arg(part.isOpen() ? part.size() : -1)
                    .arg(length);
            m_refused = error.refused;
            return false;
        }
    }
    const int from = part.handle();
    const int to = m_target.handle();
    // Reads errno when it is called, so it must follow the failing call directly.
    const auto copyFailure = [&](const char* what) {
        m_failureCode = errno;
        *why = QStringLiteral("Could not %1 [%2] error [%3]!")
                   .arg(QLatin1String(what), QFileInfo(path).fileName(), ErrorText(m_failureCode));
        return false;
    };
    if (const int fault = WriteFault(m_joinedPath)) {
        // The fault is made to look like the errno of a failed write.
        errno = fault;
        return copyFailure("append");
    }
    // Once a kernel copy has been refused, every later part of this join goes straight to the
    // block copy, which hashes while it copies.
    if (!m_kernelCopy) {
        if (!CopyInBlocks(from, to, offset, length, true))
            return copyFailure("copy");
    } else {
        // The kernel copy never passes the bytes through this process, so the part is hashed by
        // reading it first.
        if (!m_digest->AddFromFile(from, 0, length))
            return copyFailure("read");
        loff_t in = 0;
        loff_t out = offset;
        // copy_file_range advances both in and out itself, so a short copy simply loops.
        while (in < length) {
            const ssize_t copied = copy_file_range(from, &in, to, &out, static_cast<size_t>(length - in), 0);
            if (copied > 0)
                continue;
            // A return of 0 means no progress, and it carries no errno.
            const int error = copied < 0 ? errno : 0;
            if (error == EINTR)
                continue;
            // The fallback is allowed only if nothing was copied yet and the stop was a refusal or
            // a zero return. EXDEV at in = 0 falls back; EIO, or any stop after some bytes, fails.
            if (in != 0 || (copied < 0 && !KernelCopyRefused(error))) {
                m_failureCode = error;
                *why = QStringLiteral("Could not append [%1] error [%2]!")
                           .arg(QFileInfo(path).fileName(), ErrorText(error));
                return false;
            }
            // Stays off until the next Begin resets it.
            m_kernelCopy = false;
            qDebug().noquote() << QStringLiteral(
                "Joining [%1] by block copy: the file system refused a kernel copy (%2)")
                                      .arg(QFileInfo(m_joinedPath).fileName(),
                                          copied < 0 ? ErrorText(error) : QStringLiteral("nothing copied"));
            // The hash flag is false because AddFromFile above already hashed this part.
            if (!CopyInBlocks(from, to, offset, length, false))
                return copyFailure("copy");
            break;
        }
    }
    // The part file is closed before it is deleted.
    part.close();
    QMutexLocker lock(&m_mutex);
    if (m_cancelled.load())
        return false;
    (void)RemoveDownloadFile(path);
    return true;
}

bool FileConstructor::CopyInBlocks(int from, int to, qint64 offset, qint64 length, bool hash)
{
    // The 8 KiB buffer is made at first use and reused for every later part.
    if (m_block == nullptr)
        m_block = std::make_unique<char[]>(kBlockSize);
    qint64 done = 0;
    while (done < length) {
        const ssize_t got =
            pread(from, m_block.get(), static_cast<size_t>(qMin<qint64>(kBlockSize, length - done)), done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // The part ended before length bytes, so EIO gives the caller's message an errno.
            if (got == 0)
                errno = EIO; // the part ended early
            return false;
        }
        // Only the fallback that did not pre-hash the part asks for hashing here.
        if (hash)
            m_digest->Add(m_block.get(), got);
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = pwrite(to, m_block.get() + written, static_cast<size_t>(got - written),
                static_cast<off_t>(offset + done + written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                if (put == 0)
                    errno = ENOSPC;
                return false;
            }
            written += put;
        }
        done += got;
    }
    return true;
}

void FileConstructor::DropWaiting()
{
    for (const auto& [index, waiting] : m_waiting) {
        if (!waiting.data.isNull())
            m_heldInMemory.fetch_sub(1);
    }
    m_waiting.clear();
}

void FileConstructor::Fail(const QString& warning)
{
    // Order matters: the join stops, waiting counts are given back, and the target is closed
    // before it is deleted.
    m_running = false;
    DropWaiting();
    m_target.close();
    {
        QMutexLocker lock(&m_mutex);
        // A joiner let go leaves the files to the downloader.
        if (m_cancelled.load())
            return;
        (void)RemoveDownloadFile(m_joinedPath);
    }
    qWarning().noquote() << warning;
    // exchange clears the flag and the code, so the next Begin starts clean. The failed
    // ResultReady then carries empty digests and a default identity.
    if (std::exchange(m_refused, false))
        emit Refused(warning);
    else
        emit Failed(warning, std::exchange(m_failureCode, 0));
    emit ResultReady(false, m_joinedPath, QByteArray(), QByteArray(), DownloadFileIdentity());
    emit finished();
}

void FileConstructor::Complete()
{
    const qint64 size = m_target.size();
    // Catches a target whose length does not add up to the parts joined.
    if (size != m_fileSize) {
        Fail(QStringLiteral("Joined [%1] holds %2 bytes, expected %3!")
                 .arg(QFileInfo(m_joinedPath).fileName())
                 .arg(size)
                 .arg(m_fileSize));
        return;
    }
    // On disk before the downloader renames it into place: a power cut must
    // not leave a torn file under the final name.
    if (!m_cancelled.load() && !SyncFile(m_target.handle(), m_joinedPath)) {
        // errno is taken from the failed SyncFile before anything else can change it.
        m_failureCode = errno;
        Fail(QStringLiteral("Could not write [%1] to disk error [%2]!")
                 .arg(QFileInfo(m_joinedPath).fileName(), ErrorText(errno)));
        return;
    }
    m_running = false;
    // The identity is read from the open descriptor before close, so it names the very file
    // written.
    const DownloadFileIdentity joined = IdentityOf(m_target.handle());
    m_target.close();
    // A cancelled joiner reports no result.
    if (m_cancelled.load())
        return;
    // The first Md5Hex call ends the digest stream; both results come from the same finished
    // state.
    emit ResultReady(true, m_joinedPath, m_digest->Md5Hex(), m_digest->Sha256Hex(), joined);
    emit finished();
}

void FileConstructor::ConstructFile(
    QStringList partPaths, QString joinedPath, qint64 fileSize, qint64 partSize, int digests)
{
    // Passing 0 starts a fresh file with nothing kept.
    Begin(joinedPath, fileSize, partSize, digests, 0);
    // A Begin that failed has already emitted its result.
    if (!m_running)
        return;
    // There must be exactly one path for each part.
    if (partPaths.size() != m_partCount) {
        Fail(QStringLiteral("Joined [%1]: %2 part files for %3 parts!")
                 .arg(QFileInfo(joinedPath).fileName())
                 .arg(partPaths.size())
                 .arg(m_partCount));
        return;
    }
    // Parts arrive in order, so each joins at once. The loop stops after a failure.
    for (int i = 0; i < partPaths.size() && m_running; ++i)
        AddPart(i, partPaths.at(i));
}
