/*
 * Implements the durable steps of finishing a download: fsync of an open file, rename of one name
 * over another within an open folder, and turning SIGXFSZ into an EFBIG write error. Each
 * successful sync or rename is reported to an optional process-wide observer after it happens;
 * failures report nothing and leave errno to the caller.
 */
#include "patching/FileSync.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A plain function pointer in an atomic, so any thread may swap it or call it without a lock.
std::atomic<FileSyncObserver> s_observer{nullptr};

void Tell(FileSyncStep step, const QString& path, const QString& target)
{
    // Loaded once, so a concurrent removal never turns this call into a null call.
    if (FileSyncObserver observer = s_observer.load(std::memory_order_acquire))
        observer(step, path, target);
}

void OnFileSizeLimit(int)
{
    // Nothing: the write that crossed the limit fails with EFBIG.
}

} // namespace

void TakeFileSizeLimitAsError() noexcept
{
    struct sigaction current { };
    // A null new action only reads the current one; only SIG_DFL without SA_SIGINFO counts as
    // untouched.
    if (::sigaction(SIGXFSZ, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0)
        return;
    struct sigaction action { };
    action.sa_handler = &OnFileSizeLimit;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    (void)::sigaction(SIGXFSZ, &action, nullptr);
}

FileSyncObserver SetFileSyncObserver(FileSyncObserver observer) noexcept
{
    return s_observer.exchange(observer, std::memory_order_acq_rel);
}

void StartWriteBack(int fd, qint64 offset, qint64 length) noexcept
{
    (void)sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE); // advisory, see the header
}

bool SyncFile(int fd, const QString& path)
{
    int result = 0;
    // Only EINTR repeats the fsync; any other error returns false with fsync's errno.
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return false;
    Tell(FileSyncStep::Synced, path, QString());
    return true;
}

bool RenameInFolder(int folderFd, const QString& from, const QString& to, unsigned flags)
{
    // The entry is the text after the last '/': "dir/a.part" gives "a.part", and a path without
    // '/' is used whole.
    return RenameEntryInFolder(
        folderFd, QFile::encodeName(from.mid(from.lastIndexOf(QLatin1Char('/')) + 1)), from, to, flags);
}

bool RenameEntryInFolder(
    int folderFd, const QByteArray& entry, const QString& from, const QString& to, unsigned flags)
{
    const QByteArray toName = QFile::encodeName(to.mid(to.lastIndexOf(QLatin1Char('/')) + 1));
    // Both names are taken relative to the same folder descriptor, so the file never leaves that
    // folder.
    if (::renameat2(folderFd, entry.constData(), folderFd, toName.constData(), flags) != 0)
        return false;
    Tell(FileSyncStep::Renamed, from, to);
    return true;
}
