#pragma once
// A verified installer started from the file that was verified, never from a
// name: the descriptor the launcher opened and hashed is what the new process
// executes (execveat with AT_EMPTY_PATH), so a link or another file put at
// the installer's name or at one of its folders after the hash is never run,
// elevated or not.
//
// Contract:
// - Start takes over `installer` (a regular file opened for reading, made
//   runnable by the caller) and runs it with `arguments` and `name` as its
//   argv[0] (what the installer sees as its own name: its path). The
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
