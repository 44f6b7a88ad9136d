#include "patching/InstallerProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

InstallerProcess::InstallerProcess(QObject* parent) : QProcess(parent)
{
    // The launcher's copy of the descriptor is needed only until the exec.
    connect(this, &QProcess::started, this, &InstallerProcess::Release);
    connect(this, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            Release();
    });
}

InstallerProcess::~InstallerProcess() = default;

void InstallerProcess::Start(
    std::unique_ptr<QFile> installer, const QString& name, const QStringList& arguments)
{
    m_installer = std::move(installer);
    m_fd = m_installer != nullptr && m_installer->isOpen() ? m_installer->handle() : -1;
    m_arguments.clear();
    m_arguments.push_back(QFile::encodeName(name));
    for (const QString& argument : arguments)
        m_arguments.push_back(argument.toLocal8Bit());
    m_argv.clear();
    for (QByteArray& argument : m_arguments)
        m_argv.push_back(argument.data());
    m_argv.push_back(nullptr);
    // The program QProcess itself would run names the same open file.
    start(QStringLiteral("/proc/self/fd/%1").arg(m_fd), arguments, QIODevice::ReadWrite);
}

void InstallerProcess::setupChildProcess()
{
    if (m_fd < 0)
        return;
    // Only this process inherits the descriptor (a script's interpreter
    // opens it again as /dev/fd/N).
    const int flags = ::fcntl(m_fd, F_GETFD);
    if (flags >= 0)
        (void)::fcntl(m_fd, F_SETFD, flags & ~FD_CLOEXEC);
    (void)::execveat(m_fd, "", m_argv.data(), environ, AT_EMPTY_PATH);
    // Refused: QProcess goes on with /proc/self/fd/N, the same file.
}

void InstallerProcess::Release()
{
    m_installer.reset();
    m_fd = -1;
}
