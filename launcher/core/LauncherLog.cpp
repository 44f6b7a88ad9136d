#include "core/LauncherLog.h"

#include "core/LauncherUtils.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTextStream>
#include <QtDebug>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Several threads log (downloads, pre-caching, Qt's network code); the lock
// keeps their lines whole.
QMutex g_logMutex;
std::unique_ptr<QFile> g_logFile;
std::unique_ptr<QTextStream> g_logStream;

// A launcher holds the log it writes with a shared lock for its whole run.
// Where the launcher was first built, a log open in a running launcher
// cannot be renamed or deleted; here both would succeed and the running
// launcher would go on writing a file under another name. So rotation treats
// a held file as one whose rename or delete failed: another launcher, even
// one that ends at once because a launcher of its folder runs, never moves
// the log of a running one.
bool IsHeldByRunningLauncher(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Moves generations 8..1 up one number and the current log to generation 1.
// Returns the path this run writes to: the log path, or the name a failed
// (or refused, the file being held) rename was meant to fill.
QString RotateLogs(const QString& logPath)
{
    const auto rename = [](const QString& from, const QString& to) {
        return !IsHeldByRunningLauncher(from) && QFile::rename(from, to);
    };
    QString target = LogGenerationPath(logPath, 9);
    for (int n = 8; n >= 1; --n) {
        if (!IsHeldByRunningLauncher(target))
            QFile::remove(target);
        const QString generation = LogGenerationPath(logPath, n);
        if (QFile::exists(generation) && !rename(generation, target))
            return target;
        target = generation;
    }
    if (!rename(logPath, target))
        return target;
    return logPath;
}

QString Banner()
{
    return QStringLiteral("\n\n\n") + QString(73, QLatin1Char('#')) + QLatin1Char('\n') +
        QString(73, QLatin1Char('-')) + QLatin1Char('\n') + QString(73, QLatin1Char('#')) +
        QLatin1Char('\n') + QStringLiteral("----->") + QDateTime::currentDateTime().toString(Qt::TextDate) +
        QStringLiteral("<-----\n\n");
}

} // namespace

QString LogGenerationPath(const QString& logPath, int n)
{
    const QFileInfo info(logPath);
    return info.path() + QLatin1Char('/') + info.baseName() + QStringLiteral("_%1.").arg(n) +
        info.completeSuffix();
}

void initLogOutput()
{
    {
        // A log this process opened before is let go first: its own lock
        // must not keep it from rotating.
        QMutexLocker lock(&g_logMutex);
        g_logStream.reset();
        g_logFile.reset();
    }
    QString path = GetGameDataFolder() + QStringLiteral("/NimraLauncher.log");
    if (QFile::exists(path))
        path = RotateLogs(path);

    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::Append | QIODevice::Text | QIODevice::WriteOnly)) {
        qInstallMessageHandler(nullptr);
        {
            QMutexLocker lock(&g_logMutex);
            g_logStream.reset();
            g_logFile.reset();
        }
        qDebug().noquote() << "initLogOutput - Error opening log file '" + path +
                "'. All debug output redirected to console.";
        return;
    }
    qDebug().noquote() << "initLogOutput - opening log file: " + path;
    // Held for the run (the lock goes with the file); a failure only means
    // a later launcher may rotate this log away.
    if (::flock(file->handle(), LOCK_SH) != 0)
        qDebug() << "initLogOutput - the log could not be locked:" << qt_error_string(errno);
    {
        QMutexLocker lock(&g_logMutex);
        g_logStream = std::make_unique<QTextStream>(file.get());
        g_logFile = std::move(file);
    }
    qInstallMessageHandler(LogMessageHandler);
    qDebug().noquote() << Banner();
}

void releaseLogForSuccessor()
{
    int error = 0;
    {
        QMutexLocker lock(&g_logMutex);
        if (g_logFile && ::flock(g_logFile->handle(), LOCK_UN) != 0)
            error = errno;
    }
    if (error != 0)
        qWarning() << "releaseLogForSuccessor - the log could not be unlocked:" << qt_error_string(error);
}

void LogMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    const char* mark = nullptr;
    switch (type) {
    case QtWarningMsg: mark = "[W] "; break;
    case QtCriticalMsg: mark = "[C] "; break;
    case QtFatalMsg: mark = "[F] "; break;
    case QtDebugMsg:
    case QtInfoMsg: return;
    }
    QMutexLocker lock(&g_logMutex);
    if (g_logStream) {
        *g_logStream << QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss")) << mark
                     << text << '\n';
        g_logStream->flush();
    }
    if (type == QtFatalMsg)
        std::abort();
}
