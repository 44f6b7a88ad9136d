#include "services/ClientProcess.h"

#include "core/LaunchCredentials.h"

#include <QProcess>

QProcessEnvironment ClientProcessEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString::fromLatin1(LaunchCredentials::kPasswordVariable));
    return environment;
}

bool StartClientProcess(
    const QString& program, const QStringList& arguments, const QString& workingFolder, qint64* pid)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingFolder);
    process.setProcessEnvironment(ClientProcessEnvironment());
    return process.startDetached(pid);
}
