/*
 * Starts the game client detached, with the launcher's environment minus the password variable, so
 * the child process never inherits it.
 */
#include "services/ClientProcess.h"

#include "core/DetachedProcess.h"
#include "core/LaunchCredentials.h"

QProcessEnvironment ClientProcessEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString::fromLatin1(LaunchCredentials::kPasswordVariable));
    return environment;
}

bool StartClientProcess(
    const QString& program, const QStringList& arguments, const QString& workingFolder, qint64* pid)
{
    return StartDetachedProcess(program, arguments, ClientProcessEnvironment(), workingFolder, pid);
}
