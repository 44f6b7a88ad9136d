#include "core/LauncherLog.h"

#include "core/LauncherUtils.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTextStream>
#include <QtDebug>

#include <cstdlib>
#include <memory>

namespace {

// Several threads log (downloads, pre-caching, Qt's network code); the lock
// keeps their lines whole.
QMutex g_logMutex;
std::unique_ptr<QFile> g_logFile;
std::unique_ptr<QTextStream> g_logStream;

// Moves generations 8..1 up one number and the current log to generation 1.
// Returns the path this run writes to: the log path, or the name a failed
// rename was meant to fill.
QString RotateLogs(const QString& logPath)
{
    QString target = LogGenerationPath(logPath, 9);
    for (int n = 8; n >= 1; --n) {
        QFile::remove(target);
        const QString generation = LogGenerationPath(logPath, n);
        if (QFile::exists(generation) && !QFile::rename(generation, target))
            return target;
        target = generation;
    }
    if (!QFile::rename(logPath, target))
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
    {
        QMutexLocker lock(&g_logMutex);
        g_logStream = std::make_unique<QTextStream>(file.get());
        g_logFile = std::move(file);
    }
    qInstallMessageHandler(LogMessageHandler);
    qDebug().noquote() << Banner();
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
