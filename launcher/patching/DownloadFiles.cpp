#include "patching/DownloadFiles.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString SystemError(int error)
{
    return qt_error_string(error);
}

} // namespace

bool OpenDownloadFile(QFile& file, const QString& path, DownloadFileMode mode, QString* error)
{
    file.close();
    file.setFileName(path);
    const QByteArray name = QFile::encodeName(path);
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
        (void)::unlink(name.constData());
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        qtMode |= QIODevice::WriteOnly;
        break;
    }
    const int fd = ::open(name.constData(), flags, 0666);
    if (fd < 0) {
        if (error != nullptr)
            *error = SystemError(errno);
        return false;
    }
    struct stat st { };
    const bool statted = ::fstat(fd, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        const int why = errno;
        ::close(fd);
        if (error != nullptr)
            *error = statted ? QStringLiteral("Not a regular file") : SystemError(why);
        return false;
    }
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

qint64 RegularFileSize(const QString& path)
{
    struct stat st { };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<qint64>(st.st_size);
}

bool NothingAt(const QString& path)
{
    struct stat st { };
    return ::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT;
}

bool WriteFreshFile(const QString& path, const char* data, qint64 length, QString* error)
{
    QFile file;
    if (!OpenDownloadFile(file, path, DownloadFileMode::Fresh, error))
        return false;
    if (file.write(data, length) == length)
        return true;
    if (error != nullptr)
        *error = file.errorString();
    return false;
}
