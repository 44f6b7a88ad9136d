/*
 * Launches a program detached through a throwaway QProcess set up with its arguments, working
 * folder and environment.
 */
#include "core/DetachedProcess.h"

#include <QProcess>

bool StartDetachedProcess(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment, const QString& workingFolder, qint64* pid)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingFolder);
    process.setProcessEnvironment(environment);
    // The started process outlives the local QProcess object.
    return process.startDetached(pid);
}
