#include "patching/InstallerProcess.h"

#include "platform/FdIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

bool IsSealed(int fd)
{
    const int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & kSeals) == kSeals;
}

} // namespace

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

std::unique_ptr<QFile> InstallerProcess::SealedCopyOf(int fd)
{
    struct stat file { };
    if (fd < 0 || ::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))
        return nullptr;
    const int copy = ::memfd_create("installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0)
        return nullptr;
    auto sealed = std::make_unique<QFile>();
    if (::lseek(fd, 0, SEEK_SET) != 0 ||
        platform::CopyFileContents(fd, copy, static_cast<uint64_t>(file.st_size)) != 0 ||
        ::fchmod(copy, 0500) != 0 || ::fcntl(copy, F_ADD_SEALS, kSeals) != 0 ||
        ::lseek(copy, 0, SEEK_SET) != 0 ||
        !sealed->open(copy, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(copy);
        return nullptr;
    }
    return sealed;
}

void InstallerProcess::Start(
    std::unique_ptr<QFile> installer, const QString& name, const QStringList& arguments)
{
    m_installer = std::move(installer);
    // Only a sealed copy runs: its bytes are the ones the caller hashed.
    m_fd = m_installer != nullptr && m_installer->isOpen() && IsSealed(m_installer->handle())
        ? m_installer->handle()
        : -1;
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
