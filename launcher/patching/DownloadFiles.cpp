#include "patching/DownloadFiles.h"

#include "core/DownloadRules.h"
#include "core/InstallationMaker.h"
#include "core/LauncherUtils.h"
#include "patching/FileSync.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

QString SystemError(int error)
{
    return qt_error_string(error);
}

void SetError(
    DownloadFileError* error, bool refused, int code, const QString& text, const QString& at = QString())
{
    if (error == nullptr)
        return;
    error->refused = refused;
    error->code = code;
    error->text = text;
    error->at = at;
}

// A plain failure of a call, in the system's words.
void SetSystemError(DownloadFileError* error, int code)
{
    SetError(error, false, code, SystemError(code));
}

// A folder beneath the launcher folder, opened from the launcher folder (the
// current folder) one step at a time without following a link, and held open
// while a call works in it.
class Folder {
public:
    // `folder` itself; with `create`, missing folders on the way are made.
    Folder(const QString& folder, bool create) { Open(folder, create); }
    // `folder` reached from the launcher folder held open as `rootFd`, known
    // by the name `root` (nothing is made).
    Folder(int rootFd, const QString& root, const QString& folder) { Open(folder, false, rootFd, root); }
    ~Folder()
    {
        if (m_fd >= 0 && !m_borrowed)
            ::close(m_fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    // Whom what is made here belongs to (the launcher folder's owner, for
    // an elevated launcher; InstallationMaker.h).
    const installation_maker::Maker& Maker() const { return m_maker; }
    // errno of the step that failed; 0 when open.
    int Error() const { return m_error; }
    bool Refused() const { return m_refused; }
    QString ErrorText() const { return m_text; }
    void Report(DownloadFileError* error) const { SetError(error, m_refused, m_error, m_text, m_at); }

private:
    void Fail(int error, bool refused, const QString& text, const QString& at = QString())
    {
        if (m_fd >= 0 && !m_borrowed)
            ::close(m_fd);
        m_fd = -1;
        m_borrowed = false;
        m_error = error;
        m_refused = refused;
        m_text = text;
        m_at = at;
    }

    void Open(const QString& folder, bool create, int rootFd = -1, const QString& heldRoot = QString())
    {
        // The launcher folder by its name now: a path checked under another
        // name (the folder moved, or replaced by a link since) is refused.
        const QString root = rootFd >= 0 ? heldRoot : QDir::currentPath();
        QString relative;
        if (!root.isEmpty() && folder == root) {
            relative.clear();
        } else if (!root.isEmpty() &&
            folder.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + '/')) {
            relative = folder.mid(root.size() + (root.endsWith(QLatin1Char('/')) ? 0 : 1));
        } else {
            Fail(EXDEV, true,
                QStringLiteral("[%1] does not lie in the launcher folder [%2] (it was moved or replaced)")
                    .arg(QDir::toNativeSeparators(folder), QDir::toNativeSeparators(root)));
            return;
        }
        // A held launcher folder is borrowed, never closed here.
        m_borrowed = rootFd >= 0;
        m_fd = m_borrowed ? rootFd : ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) {
            Fail(errno, false, SystemError(errno));
            return;
        }
        m_maker = installation_maker::MakerOf(m_fd);
        QString reached = root;
        for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            reached += QLatin1Char('/') + part;
            if (part == QLatin1String(".") || part == QLatin1String("..")) {
                Fail(EXDEV, true,
                    QStringLiteral("[%1] does not lie in the launcher folder")
                        .arg(QDir::toNativeSeparators(folder)));
                return;
            }
            const QByteArray name = QFile::encodeName(part);
            constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int next = ::openat(m_fd, name.constData(), kFlags);
            if (next < 0 && errno == ENOENT && create) {
                // mkdirat never follows a link; one planted in between fails
                // the open below.
                if (installation_maker::MakeFolder(m_maker, m_fd, name.constData(), 0777) == 0 ||
                    errno == EEXIST)
                    next = ::openat(m_fd, name.constData(), kFlags);
            }
            if (next < 0) {
                const int why = errno;
                // O_NOFOLLOW with O_DIRECTORY fails a link (dangling or not)
                // as it fails a file: either is refused on this errno alone
                // (a second look could meet a folder swapped back by then).
                // The look below only words the message.
                if (why == ENOTDIR || why == ELOOP) {
                    struct stat st { };
                    const bool link = ::fstatat(m_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                        S_ISLNK(st.st_mode);
                    const QString what =
                        link ? QStringLiteral("[%1] is a link") : QStringLiteral("[%1] is no folder");
                    Fail(why, true, what.arg(QDir::toNativeSeparators(reached)), reached);
                } else {
                    Fail(why, false, SystemError(why), reached);
                }
                return;
            }
            if (!std::exchange(m_borrowed, false))
                ::close(m_fd);
            m_fd = next;
        }
    }

    int m_fd = -1;
    installation_maker::Maker m_maker;
    bool m_borrowed = false; // m_fd is the caller's
    int m_error = 0;
    bool m_refused = false;
    QString m_text;
    QString m_at;
};

// The folder of a file's path, and the file's name in it.
class FolderOf : public Folder {
public:
    explicit FolderOf(const QString& path, bool create = false)
        : Folder(FolderPart(path), create), m_name(QFile::encodeName(path.mid(path.lastIndexOf('/') + 1)))
    {
    }
    FolderOf(int rootFd, const QString& root, const QString& path)
        : Folder(rootFd, root, FolderPart(path)),
          m_name(QFile::encodeName(path.mid(path.lastIndexOf('/') + 1)))
    {
    }
    const char* Name() const { return m_name.constData(); }

private:
    static QString FolderPart(const QString& path)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        return slash <= 0 ? QStringLiteral("/") : path.left(slash);
    }
    QByteArray m_name;
};

// An open regular file (of one name unless `anyNames`), or -1 (the
// descriptor closed) with `error` set.
int CheckedRegularFile(int fd, bool anyNames, DownloadFileError* error)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        SetSystemError(error, errno);
    else if (!S_ISREG(st.st_mode))
        SetError(error, true, 0, QStringLiteral("Not a regular file"));
    else if (!anyNames && st.st_nlink != 1)
        SetError(error, true, 0, QStringLiteral("The file has another name (a hard link)"));
    else
        return fd;
    ::close(fd);
    return -1;
}

// The file `name` in `folder`, opened as `mode` asks (see the header); -1
// with `error` set on failure.
int OpenIn(const Folder& folder, const char* name, DownloadFileMode mode, DownloadFileError* error)
{
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
    case DownloadFileMode::Read: flags |= O_RDONLY | O_NONBLOCK; break;
    case DownloadFileMode::ReadWrite: flags |= O_RDWR | O_NONBLOCK; break;
    case DownloadFileMode::Append: flags |= O_WRONLY | O_APPEND | O_NONBLOCK; break;
    case DownloadFileMode::Fresh:
        // unlink removes a link itself; O_EXCL never follows one.
        (void)::unlinkat(folder.Fd(), name, 0);
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        break;
    }
    int fd = mode == DownloadFileMode::Fresh
        ? installation_maker::MakeFile(folder.Maker(), folder.Fd(), name, flags, 0666)
        : ::openat(folder.Fd(), name, flags, 0666);
    if (fd < 0) {
        const int why = errno;
        if (why == ELOOP) {
            SetError(error, true, why, QStringLiteral("The file is a link"));
        } else if (why == EEXIST) {
            // Something took the name between its removal and the exclusive
            // create (a link, a folder that stayed): never opened, never a
            // reason to elevate.
            SetError(error, true, why, QStringLiteral("Something else stands under its name"));
        } else {
            SetSystemError(error, why);
        }
        return -1;
    }
    fd = CheckedRegularFile(fd, mode == DownloadFileMode::Fresh, error);
    if (fd < 0)
        return -1;
    // Only needed not to block on a FIFO while opening; a regular file never blocks.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

bool OpenDownloadFile(QFile& file, const QString& path, DownloadFileMode mode, DownloadFileError* error)
{
    file.close();
    const FolderOf dir(path);
    if (!dir.IsOpen()) {
        dir.Report(error);
        return false;
    }
    DownloadFileError failure;
    const int fd = OpenIn(dir, dir.Name(), mode, &failure);
    if (fd < 0) {
        if (error != nullptr)
            *error = failure;
        return false;
    }
    QIODevice::OpenMode qtMode = QIODevice::Unbuffered;
    switch (mode) {
    case DownloadFileMode::Read: qtMode |= QIODevice::ReadOnly; break;
    case DownloadFileMode::ReadWrite: qtMode |= QIODevice::ReadWrite; break;
    case DownloadFileMode::Append: qtMode |= QIODevice::WriteOnly | QIODevice::Append; break;
    case DownloadFileMode::Fresh: qtMode |= QIODevice::WriteOnly; break;
    }
    if (!file.open(fd, qtMode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        SetError(error, false, 0, file.errorString());
        return false;
    }
    return true;
}

qint64 RegularFileSize(const QString& path, DownloadFileError* error)
{
    const FolderOf dir(path);
    if (!dir.IsOpen()) {
        dir.Report(error);
        return -1;
    }
    struct stat st { };
    if (::fstatat(dir.Fd(), dir.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1)
        return -1;
    return static_cast<qint64>(st.st_size);
}

bool StatDownloadFile(const QString& path, struct stat* status)
{
    const FolderOf dir(path);
    return dir.IsOpen() && ::fstatat(dir.Fd(), dir.Name(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

DownloadFolderLook::DownloadFolderLook()
    : m_root(QDir::currentPath()), m_fd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

DownloadFolderLook::~DownloadFolderLook()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool DownloadFolderLook::Stat(const QString& path, struct stat* status) const
{
    if (m_fd < 0)
        return false;
    const FolderOf dir(m_fd, m_root, path);
    return dir.IsOpen() && ::fstatat(dir.Fd(), dir.Name(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsProgramFile(const QString& path)
{
    const FolderOf dir(path);
    if (!dir.IsOpen())
        return false;
    const int fd = ::openat(dir.Fd(), dir.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st { };
    const bool program = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || download_rules::StartsAsElf(fd));
    ::close(fd);
    return program;
}

bool NothingAt(const QString& path)
{
    const FolderOf dir(path);
    if (!dir.IsOpen())
        return dir.Error() == ENOENT;
    struct stat st { };
    return ::fstatat(dir.Fd(), dir.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool RemoveDownloadFile(const QString& path)
{
    const FolderOf dir(path);
    if (!dir.IsOpen())
        return dir.Error() == ENOENT;
    return ::unlinkat(dir.Fd(), dir.Name(), 0) == 0 || errno == ENOENT;
}

bool WriteFreshFile(const QString& path, const char* data, qint64 length, DownloadFileError* error)
{
    QFile file;
    if (!OpenDownloadFile(file, path, DownloadFileMode::Fresh, error))
        return false;
    if (file.write(data, length) == length)
        return true;
    SetError(error, false, 0, file.errorString());
    return false;
}

bool ReplaceDownloadFile(const QString& path, const QByteArray& bytes, DownloadFileError* error)
{
    const FolderOf dir(path);
    if (!dir.IsOpen()) {
        dir.Report(error);
        return false;
    }
    const QByteArray temporary = QByteArray(dir.Name()) + ".new";
    (void)::unlinkat(dir.Fd(), temporary.constData(), 0);
    const int fd = installation_maker::MakeFile(dir.Maker(), dir.Fd(), temporary.constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int why = errno;
        if (why == EEXIST)
            SetError(error, true, why, QStringLiteral("Something else stands under its name"));
        else
            SetSystemError(error, why);
        return false;
    }
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t put =
            ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        written += put;
    }
    const int why = written < bytes.size() ? (errno != 0 ? errno : ENOSPC) : 0;
    const bool synced = why == 0 && ::fsync(fd) == 0;
    const int syncError = synced ? 0 : (why != 0 ? why : errno);
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed || ::renameat(dir.Fd(), temporary.constData(), dir.Fd(), dir.Name()) != 0) {
        SetSystemError(error, syncError != 0 ? syncError : errno);
        (void)::unlinkat(dir.Fd(), temporary.constData(), 0);
        return false;
    }
    return true;
}

namespace {

void SetNotOurs(DownloadFileError* error, const QString& from)
{
    SetError(error, true, 0,
        QStringLiteral("[%1] is no longer the file downloaded").arg(QDir::toNativeSeparators(from)));
}

bool SameFileAt(int folderFd, const char* name, const DownloadFileIdentity& identity)
{
    struct stat st { };
    return ::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        DownloadFileIdentity{static_cast<quint64>(st.st_dev), static_cast<quint64>(st.st_ino)} == identity;
}

// Moves the name `from` over `to` in the open folder so that only the file
// `identity` can take `to`'s place: the name is first moved to a private
// name of the folder nobody can guess (never replacing anything) and checked
// there, then renamed over `to` in one step. Another thread or process may
// turn `from` at any moment; what it put there is moved back, never placed,
// and the old file under `to` is never moved anywhere a name on the way
// could lose it. On a file system without RENAME_NOREPLACE, a look then a
// rename.
bool MoveByIdentity(const Folder& dir, const QString& from, const QString& to,
    const DownloadFileIdentity& identity, DownloadFileError* error)
{
    const QByteArray fromName = QFile::encodeName(from.mid(from.lastIndexOf(QLatin1Char('/')) + 1));
    const QByteArray toName = QFile::encodeName(to.mid(to.lastIndexOf(QLatin1Char('/')) + 1));
    const QByteArray placing =
        toName + ".placing-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    const int fd = dir.Fd();
    if (::renameat2(fd, fromName.constData(), fd, placing.constData(), RENAME_NOREPLACE) == 0) {
        if (!SameFileAt(fd, placing.constData(), identity)) {
            // Not ours: back under `from` if that is still free, else gone
            // (a link itself, never its target).
            if (::renameat2(fd, placing.constData(), fd, fromName.constData(), RENAME_NOREPLACE) != 0)
                (void)::unlinkat(fd, placing.constData(), 0);
            SetNotOurs(error, from);
            return false;
        }
        if (!RenameEntryInFolder(fd, placing, from, to)) {
            const int why = errno;
            (void)::renameat2(fd, placing.constData(), fd, fromName.constData(), RENAME_NOREPLACE);
            SetSystemError(error, why);
            return false;
        }
        return true;
    }
    if (errno == ENOENT || errno == EEXIST) {
        // Gone from `from`, or the private name taken.
        SetNotOurs(error, from);
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        SetSystemError(error, errno);
        return false;
    }
    if (!SameFileAt(fd, fromName.constData(), identity)) {
        SetNotOurs(error, from);
        return false;
    }
    if (!RenameInFolder(fd, from, to)) {
        SetSystemError(error, errno);
        return false;
    }
    return true;
}

} // namespace

bool DownloadFileError::ElevationMayHelp() const
{
    return !refused && IsPermissionError(code);
}

DownloadFileIdentity IdentityOf(int fd)
{
    struct stat st { };
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return DownloadFileIdentity();
    return {static_cast<quint64>(st.st_dev), static_cast<quint64>(st.st_ino)};
}

bool PlaceDownloadFile(int fd, const QString& from, const QString& to, mode_t mode, DownloadFileError* error)
{
    const FolderOf dir(from);
    if (!dir.IsOpen()) {
        dir.Report(error);
        return false;
    }
    const int slash = to.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || to.left(slash) != from.left(from.lastIndexOf(QLatin1Char('/')))) {
        SetSystemError(error, EXDEV);
        return false;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        SetSystemError(error, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        // No name any more: something removed it (and may have put another
        // file under its name). A second name made since it was written
        // could reach it from outside once it is in place.
        SetError(error, true, 0,
            st.st_nlink == 0 ? QStringLiteral("[%1] was removed while it was written (another program took "
                                              "its name)")
                                   .arg(QDir::toNativeSeparators(from))
                             : QStringLiteral("The file has another name (a hard link)"));
        return false;
    }
    // A file system without modes may refuse the change: only a file that
    // would be runnable against `mode` fails.
    const int chmodError = ::fchmod(fd, mode) == 0 ? 0 : errno;
    const bool runnable = ::fstat(fd, &st) != 0 || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (runnable && (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        SetSystemError(error, chmodError != 0 ? chmodError : EPERM);
        return false;
    }
    return MoveByIdentity(dir, from, to, IdentityOf(fd), error);
}

bool PlaceDownloadFile(const DownloadFileIdentity& identity, const QString& from, const QString& to,
    mode_t mode, DownloadFileError* error)
{
    QFile file;
    DownloadFileError opened;
    if (!OpenDownloadFile(file, from, DownloadFileMode::Read, &opened)) {
        if (error != nullptr)
            *error = opened;
        return false;
    }
    if (IdentityOf(file.handle()) != identity) {
        SetNotOurs(error, from);
        return false;
    }
    return PlaceDownloadFile(file.handle(), from, to, mode, error);
}

bool ListDownloadFolder(const QString& folder, QStringList* names)
{
    const Folder dir(folder, false);
    if (!dir.IsOpen())
        return false;
    // fdopendir takes over a descriptor of its own.
    const int fd = ::fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names->append(QFile::decodeName(name));
    }
    ::closedir(listing);
    return true;
}

bool IsDownloadFolder(const QString& folder, DownloadFileError* error)
{
    const Folder dir(folder, false);
    dir.Report(error);
    return dir.IsOpen();
}

bool MakeDownloadFolders(const QString& folder, DownloadFileError* error)
{
    const Folder dir(folder, true);
    dir.Report(error);
    return dir.IsOpen();
}

int OpenDownloadFolder(const QString& folder, DownloadFileError* error)
{
    const Folder dir(folder, false);
    dir.Report(error);
    return dir.IsOpen() ? ::fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0) : -1;
}
