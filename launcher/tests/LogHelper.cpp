// Sets the launcher log up, then logs what its arguments ask for, in order:
//   warn:TEXT  critical:TEXT  debug:TEXT  info:TEXT  fatal:TEXT
//   threads:N:M   N threads each log M warnings "thread <t> line <i>"
// No main window and no boxes: only the log code runs.

#include "core/LauncherLog.h"

#include <QCoreApplication>
#include <QStringList>
#include <QtDebug>

#include <sys/resource.h>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    // The fatal case aborts on purpose; leave no core file behind.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    QCoreApplication app(argc, argv);
    initLogOutput();
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (const QString& argument : arguments) {
        const QString kind = argument.section(QLatin1Char(':'), 0, 0);
        const QByteArray text = argument.section(QLatin1Char(':'), 1).toUtf8();
        if (kind == QLatin1String("warn")) {
            qWarning("%s", text.constData());
        } else if (kind == QLatin1String("critical")) {
            qCritical("%s", text.constData());
        } else if (kind == QLatin1String("debug")) {
            qDebug("%s", text.constData());
        } else if (kind == QLatin1String("info")) {
            qInfo("%s", text.constData());
        } else if (kind == QLatin1String("fatal")) {
            qFatal("%s", text.constData());
        } else if (kind == QLatin1String("threads")) {
            const int threads = argument.section(QLatin1Char(':'), 1, 1).toInt();
            const int lines = argument.section(QLatin1Char(':'), 2, 2).toInt();
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([t, lines] {
                    for (int i = 0; i < lines; ++i)
                        qWarning() << "thread" << t << "line" << i;
                });
            }
            for (std::thread& worker : workers)
                worker.join();
        } else {
            return 2;
        }
    }
    return 0;
}
