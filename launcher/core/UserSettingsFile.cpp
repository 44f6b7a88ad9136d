#include "core/UserSettingsFile.h"

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/NamedMutex.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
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

// Whether no one but this user (or root) may put anything in the folder
// `st` describes: theirs, without group's or others' write bit.
bool ClosedToOthers(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

} // namespace

QString UserSettingsFile::LockTarget(QString* why) const
{
    // Beside the file, the lock is the folder's own, however it is reached
    // and whatever the environment. In a folder others may write (a documents
    // folder left 0777 or 1777, a shared group's), another user could put a
    // folder of theirs, a link or a FIFO at the lock's name first, and every
    // save failed for good; there the lock lies in this user's own private
    // folder for locks, which no one else may enter, named after the
    // folder's device and inode, so every launcher of this user's that
    // reaches the folder by any path takes the same one.
    const QString resolved = ResolvedPath();
    const QFileInfo info(resolved);
    struct stat folder { };
    if (::stat(QFile::encodeName(info.path()).constData(), &folder) != 0 || ClosedToOthers(folder))
        return resolved; // a folder that is not there fails the lock itself
    const std::string own = platform::NamedObjectDir();
    if (own.empty()) {
        if (why != nullptr)
            *why = QStringLiteral("%1 may be written by other users, and there is no private folder for the "
                                  "settings' lock")
                       .arg(info.path());
        return QString();
    }
    return QFile::decodeName(own.c_str()) +
        QStringLiteral("/%1-%2-%3")
            .arg(info.fileName())
            .arg(quint64(folder.st_dev))
            .arg(quint64(folder.st_ino));
}

QString UserSettingsFile::LockPath(QString* why) const
{
    return LockPathOf(LockTarget(why));
}

QString UserSettingsFile::LockPathOf(const QString& target)
{
    return target.isEmpty()
        ? QString()
        : QFile::decodeName(platform::FileLock::LockPathOf(QFile::encodeName(target).toStdString()).c_str());
}

QString UserSettingsFile::ResolvedPath() const
{
    // The folder's real place; the name itself is never followed (a link
    // there is refused, not read through).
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

UserSettingsFile::Read UserSettingsFile::ReadBytes(QByteArray* bytes, QString* why, int* names) const
{
    bytes->clear();
    if (names != nullptr)
        *names = 1;
    const platform::UniqueFd fd(
        platform::OpenOwnRegularFileForReading(QFile::encodeName(m_path).constData()));
    if (fd.Get() < 0) {
        const int error = errno;
        if (error == ENOENT)
            return Read::Missing;
        switch (error) {
        case EISDIR:
        case EINVAL: *why = QStringLiteral("Not a regular file"); break;
        case ELOOP: *why = QStringLiteral("a link, which is not followed"); break;
        case EPERM: *why = QStringLiteral("another user's file"); break;
        default: *why = qt_error_string(error); break;
        }
        return Read::Unreadable;
    }
    // An existing file made by hand or by an older launcher loses group's
    // and others' bits as soon as it is read; its owner's stay as they are.
    struct stat info { };
    if (::fstat(fd.Get(), &info) == 0) {
        if ((info.st_mode & 077) != 0)
            (void)::fchmod(fd.Get(), info.st_mode & 07700); // not ours to change: it stays as it is
        if (names != nullptr)
            *names = int(std::min<nlink_t>(info.st_nlink, INT_MAX));
    }
    std::string content;
    if (const int error = platform::ReadAtMost(fd.Get(), size_t(kMaxBytes), &content)) {
        *why =
            error == EFBIG ? QStringLiteral("larger than %1 bytes").arg(kMaxBytes) : qt_error_string(error);
        return Read::Unreadable;
    }
    *bytes = QByteArray::fromStdString(content);
    return Read::Done;
}

bool UserSettingsFile::WriteBytes(const QByteArray& bytes, QString* why) const
{
    // What the next read would refuse is never written: the launcher would
    // not start with it.
    if (bytes.size() > kMaxBytes) {
        *why = QStringLiteral("the new content would have %1 bytes, more than the %2 the file may have")
                   .arg(bytes.size())
                   .arg(kMaxBytes);
        return false;
    }
    const QByteArray path = QFile::encodeName(ResolvedPath());
    // The replacement keeps the file's own bits but group's and others'; a
    // new file (or one in place of what is not the player's file, which the
    // read refused) is owner-only.
    mode_t mode = kOwnerOnly;
    struct stat info { };
    if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        if ((info.st_mode & S_IWUSR) == 0) {
            *why = QStringLiteral("the file is read-only");
            return false;
        }
        mode = info.st_mode & 0700;
    }
    const int error = platform::ReplaceFileContents(
        path.toStdString(), std::string_view(bytes.constData(), size_t(bytes.size())), mode);
    if (error == 0)
        return true;
    *why = qt_error_string(error);
    return false;
}

size_t UserSettingsFile::RemoveLeftovers() const
{
    return platform::RemoveLeftoverReplacements(QFile::encodeName(ResolvedPath()).toStdString());
}

UserSettingsFile::Lock::Lock() : m_lock(std::make_unique<platform::FileLock>())
{
}

UserSettingsFile::Lock::~Lock() = default;

void UserSettingsFile::Lock::Release()
{
    m_lock->Release();
}

bool UserSettingsFile::Lock::Take(
    const UserSettingsFile& file, std::chrono::milliseconds patience, QString* why, bool* busy)
{
    if (busy != nullptr)
        *busy = false;
    const QString target = file.LockTarget(why);
    if (target.isEmpty())
        return false;
    const std::string path = QFile::encodeName(target).toStdString();
    const int error = m_lock->Take(path, patience);
    if (error == 0)
        return true;
    if (busy != nullptr)
        *busy = error == EWOULDBLOCK;
    const QString lockPath = LockPathOf(target);
    *why = error == EWOULDBLOCK
        ? QStringLiteral("the lock %1 stayed taken for %2 ms").arg(lockPath).arg(patience.count())
        : QStringLiteral("the lock %1 cannot be taken: %2").arg(lockPath, qt_error_string(error));
    return false;
}
