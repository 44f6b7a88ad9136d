#include "core/UserSettingsFile.h"

#include "core/LauncherUtils.h"
#include "platform/FdIo.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kOwnerOnly = 0600;

// realpath(3) of `path`, or a null string when it does not resolve.
QString RealPath(const QString& path)
{
    char resolved[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), resolved) == nullptr)
        return QString();
    return QFile::decodeName(resolved);
}

QString FolderOf(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash > 0 ? path.left(slash) : QStringLiteral("/");
}

} // namespace

QString UserSettingsFile::ResolvedPath() const
{
    const QString file = RealPath(m_path);
    if (!file.isEmpty())
        return file;
    // No file yet (or a link to nothing): its folder's real place.
    const QFileInfo info(m_path);
    const QString folder = RealPath(info.absolutePath());
    return folder.isEmpty() ? info.absoluteFilePath() : folder + QLatin1Char('/') + info.fileName();
}

void UserSettingsFile::CreateIfMissing() const
{
    // O_EXCL: whatever is at the name (a FIFO, a link) is never opened.
    const int fd = ::open(QFile::encodeName(m_path).constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    if (fd < 0)
        return;
    (void)::fchmod(fd, kOwnerOnly); // whatever the umask; a failure leaves the umask's mode
    ::close(fd);
}

UserSettingsFile::Read UserSettingsFile::ReadBytes(QByteArray* bytes, QString* why) const
{
    int code = 0;
    if (!ReadRegularFile(m_path, bytes, why, &code)) {
        bytes->clear();
        return code == ENOENT ? Read::Missing : Read::Unreadable;
    }
    // An existing file made by hand or by an older launcher becomes
    // owner-only as soon as it is read.
    struct stat info { };
    const QByteArray path = QFile::encodeName(ResolvedPath());
    if (::stat(path.constData(), &info) == 0 && (info.st_mode & 077) != 0)
        (void)::chmod(path.constData(), kOwnerOnly); // not ours to change: it stays as it is
    return Read::Done;
}

bool UserSettingsFile::WriteBytes(const QByteArray& bytes, QString* why) const
{
    const int error = platform::ReplaceFileContents(QFile::encodeName(ResolvedPath()).toStdString(),
        std::string_view(bytes.constData(), size_t(bytes.size())), kOwnerOnly);
    if (error == 0)
        return true;
    *why = qt_error_string(error);
    return false;
}

UserSettingsFile::Lock::~Lock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool UserSettingsFile::Lock::Take(
    const UserSettingsFile& file, std::chrono::milliseconds patience, QString* why)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Found again on every try: a link made meanwhile leads elsewhere.
        const QString folder = FolderOf(file.ResolvedPath());
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int error = errno;
        if (fd >= 0) {
            if (platform::FlockWithin(fd, LOCK_EX, std::max(left, std::chrono::milliseconds(0))) == 0) {
                m_fd = fd;
                return true;
            }
            error = errno;
            ::close(fd);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *why = error == EWOULDBLOCK
                ? QStringLiteral("the lock of %1 stayed taken for %2 ms").arg(folder).arg(patience.count())
                : QStringLiteral("the lock of %1 cannot be taken: %2").arg(folder, qt_error_string(error));
            return false;
        }
        QThread::msleep(20);
    }
}
