#include "patching/DownloadFiles.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString SystemError(int error)
{
    return qt_error_string(error);
}

// The folder of a path, held open while a call works in it, and the name in
// it. The downloading folder is opened without following a link.
class FolderOf {
public:
    FolderOf(const QString& path, DownloadFolder folder)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        const QString dir = slash < 0 ? QStringLiteral(".")
            : slash == 0              ? QStringLiteral("/")
                                      : path.left(slash);
        m_name = QFile::encodeName(path.mid(slash + 1));
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        if (folder == DownloadFolder::Downloading)
            flags |= O_NOFOLLOW;
        m_fd = ::open(QFile::encodeName(dir).constData(), flags);
        m_error = m_fd < 0 ? errno : 0;
        m_refusedLink =
            m_fd < 0 && folder == DownloadFolder::Downloading && (m_error == ELOOP || m_error == ENOTDIR);
    }
    ~FolderOf()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderOf(const FolderOf&) = delete;
    FolderOf& operator=(const FolderOf&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const char* Name() const { return m_name.constData(); }
    // errno of the folder's open; 0 when it is open.
    int Error() const { return m_error; }
    QString ErrorText() const
    {
        return m_refusedLink ? QStringLiteral("The downloading folder is a link or no folder")
                             : SystemError(m_error);
    }

private:
    int m_fd = -1;
    int m_error = 0;
    bool m_refusedLink = false;
    QByteArray m_name;
};

// An open regular file with one link, or -1 (the descriptor closed) with
// `error` set.
int CheckedRegularFile(int fd, bool fresh, QString* error)
{
    struct stat st { };
    const bool statted = ::fstat(fd, &st) == 0;
    const int why = errno;
    QString problem;
    if (!statted)
        problem = SystemError(why);
    else if (!S_ISREG(st.st_mode))
        problem = QStringLiteral("Not a regular file");
    else if (!fresh && st.st_nlink != 1)
        problem = QStringLiteral("The file has another name (a hard link)");
    if (problem.isEmpty())
        return fd;
    ::close(fd);
    if (error != nullptr)
        *error = problem;
    return -1;
}

} // namespace

bool OpenDownloadFile(
    QFile& file, const QString& path, DownloadFileMode mode, DownloadFolder folder, QString* error)
{
    file.close();
    file.setFileName(path);
    const FolderOf dir(path, folder);
    if (!dir.IsOpen()) {
        if (error != nullptr)
            *error = dir.ErrorText();
        return false;
    }
    int flags = O_CLOEXEC | O_NOFOLLOW;
    QIODevice::OpenMode qtMode = QIODevice::Unbuffered;
    switch (mode) {
    case DownloadFileMode::Read:
        flags |= O_RDONLY | O_NONBLOCK;
        qtMode |= QIODevice::ReadOnly;
        break;
    case DownloadFileMode::ReadWrite:
        flags |= O_RDWR | O_NONBLOCK;
        qtMode |= QIODevice::ReadWrite;
        break;
    case DownloadFileMode::Append:
        flags |= O_WRONLY | O_APPEND | O_NONBLOCK;
        qtMode |= QIODevice::WriteOnly | QIODevice::Append;
        break;
    case DownloadFileMode::Fresh:
        // unlink removes a link itself; O_EXCL never follows one.
        (void)::unlinkat(dir.Fd(), dir.Name(), 0);
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        qtMode |= QIODevice::WriteOnly;
        break;
    }
    int fd = ::openat(dir.Fd(), dir.Name(), flags, 0666);
    if (fd < 0) {
        if (error != nullptr)
            *error = SystemError(errno);
        return false;
    }
    fd = CheckedRegularFile(fd, mode == DownloadFileMode::Fresh, error);
    if (fd < 0)
        return false;
    // Only needed not to block on a FIFO while opening; a regular file never blocks.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, qtMode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (error != nullptr)
            *error = file.errorString();
        return false;
    }
    return true;
}

qint64 RegularFileSize(const QString& path, DownloadFolder folder)
{
    const FolderOf dir(path, folder);
    struct stat st { };
    if (!dir.IsOpen() || ::fstatat(dir.Fd(), dir.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return -1;
    return static_cast<qint64>(st.st_size);
}

bool NothingAt(const QString& path, DownloadFolder folder)
{
    const FolderOf dir(path, folder);
    if (!dir.IsOpen())
        return dir.Error() == ENOENT;
    struct stat st { };
    return ::fstatat(dir.Fd(), dir.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool RemoveDownloadFile(const QString& path, DownloadFolder folder)
{
    const FolderOf dir(path, folder);
    if (!dir.IsOpen())
        return dir.Error() == ENOENT;
    return ::unlinkat(dir.Fd(), dir.Name(), 0) == 0 || errno == ENOENT;
}

bool WriteFreshFile(const QString& path, const char* data, qint64 length, QString* error)
{
    QFile file;
    if (!OpenDownloadFile(file, path, DownloadFileMode::Fresh, DownloadFolder::Downloading, error))
        return false;
    if (file.write(data, length) == length)
        return true;
    if (error != nullptr)
        *error = file.errorString();
    return false;
}

bool ReplaceDownloadFile(const QString& path, const QByteArray& bytes, QString* error)
{
    const FolderOf dir(path, DownloadFolder::Downloading);
    if (!dir.IsOpen()) {
        if (error != nullptr)
            *error = dir.ErrorText();
        return false;
    }
    const QByteArray temporary = QByteArray(dir.Name()) + ".new";
    (void)::unlinkat(dir.Fd(), temporary.constData(), 0);
    const int fd =
        ::openat(dir.Fd(), temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (error != nullptr)
            *error = SystemError(errno);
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
        if (error != nullptr)
            *error = SystemError(syncError != 0 ? syncError : errno);
        (void)::unlinkat(dir.Fd(), temporary.constData(), 0);
        return false;
    }
    return true;
}

bool ListDownloadingFolder(const QString& folder, QStringList* names)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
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

bool IsRealFolder(const QString& folder)
{
    struct stat st { };
    return ::lstat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}
