#pragma once
// Puts a finished file on disk before it takes its final name: the bytes of
// a verified download are synced (fsync) and only then renamed over the
// target, so a power cut leaves either the old file or the whole new one
// under that name, never a torn one.
//
// Contract:
// - StartWriteBack, SyncFile and RenameInFolder may run on any thread; none
//   holds a lock.
// - SyncFile: fsync of the open descriptor, retried on EINTR; false (errno
//   set) when the system refuses.
// - RenameInFolder: renameat2(2) of one name over another in the open folder
//   `folderFd` (the paths' folder, reached by the caller without a link),
//   which replaces an old file in one step (with `flags` 0; RENAME_EXCHANGE
//   swaps the two, RENAME_NOREPLACE never replaces); false (errno set) on
//   failure.
// - TakeFileSizeLimitAsError: a write past the file-size limit
//   (RLIMIT_FSIZE, "ulimit -f") fails that write with EFBIG, an error of the
//   file like a full disk, instead of ending the process with SIGXFSZ. The
//   signal gets a handler that does nothing, never SIG_IGN: a program the
//   launcher starts would inherit an ignored signal, while a handled one is
//   back to its default there. A disposition someone else set (a handler,
//   an ignore) is left as it is. Any thread; once is enough, more do no harm.
// - Test seam: an observer (SetFileSyncObserver) hears of every successful
//   sync and rename with its path, on the calling thread, in the order they
//   happen; nullptr removes it.

#include <QByteArray>
#include <QString>

enum class FileSyncStep {
    Synced,
    Renamed,
};

// `path`: the synced file, or the rename's source and then its target.
using FileSyncObserver = void (*)(FileSyncStep step, const QString& path, const QString& target);
// Installs the observer and returns the previous one.
FileSyncObserver SetFileSyncObserver(FileSyncObserver observer) noexcept;

void TakeFileSizeLimitAsError() noexcept;

// Starts writing back a range just written (sync_file_range, no waiting), so
// the sync at the end finds most of the file on disk already. Advisory: a
// refusal changes nothing, the final sync still decides.
void StartWriteBack(int fd, qint64 offset, qint64 length) noexcept;
[[nodiscard]] bool SyncFile(int fd, const QString& path);
[[nodiscard]] bool RenameInFolder(int folderFd, const QString& from, const QString& to, unsigned flags = 0);
// The same for the file known as `from` whose name in the folder is now
// `entry` (a private name it was moved to on its way): the observer hears
// of `from`.
[[nodiscard]] bool RenameEntryInFolder(
    int folderFd, const QByteArray& entry, const QString& from, const QString& to, unsigned flags = 0);
