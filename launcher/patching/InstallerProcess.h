#pragma once
// A verified installer started from the bytes that were verified, never from
// a name nor from a file another program can still write: the installer's
// bytes are copied into a sealed anonymous file (SealedCopyOf), the caller
// hashes that copy, and the copy's descriptor is what the new process
// executes (execveat with AT_EMPTY_PATH). A link or another file put at the
// installer's name after the hash, or the same file rewritten through its
// name, is never run, elevated or not.
//
// Contract:
// - SealedCopyOf copies the regular file open at `fd` (from its start) into
//   a memfd sealed against writing, growing, shrinking and further seals,
//   runnable, and returns it open for reading; null when any step fails.
// - Start takes over `installer` (a copy SealedCopyOf made) and runs it with
//   `arguments` and `name` as its argv[0] (what the installer sees as its own
//   name: its path). A file not so sealed is not run (FailedToStart). The
//   descriptor is inherited by that process alone (a script's interpreter
//   reads it as /dev/fd/N); the launcher keeps it until the process has
//   started or failed to, then closes it.
// - Should the kernel refuse the descriptor's execution, QProcess runs the
//   same file through /proc/self/fd/N, or reports FailedToStart: a start
//   never falls back to a name.
// - A QProcess otherwise: signals, channels and working folder as QProcess
//   has them; GUI thread.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class InstallerProcess : public QProcess {
    Q_OBJECT
public:
    explicit InstallerProcess(QObject* parent = nullptr);
    ~InstallerProcess() override;

    [[nodiscard]] static std::unique_ptr<QFile> SealedCopyOf(int fd);

    void Start(std::unique_ptr<QFile> installer, const QString& name, const QStringList& arguments);

protected:
    // In the new process, between fork and exec.
    void setupChildProcess() override;

private:
    void Release();

    std::unique_ptr<QFile> m_installer;
    int m_fd = -1;
    // argv for the new process, built before the fork (nothing is allocated after it).
    std::vector<QByteArray> m_arguments;
    std::vector<char*> m_argv;
};
