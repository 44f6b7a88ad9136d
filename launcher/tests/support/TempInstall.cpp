/*
 * Builds a throw-away launcher install under a temporary folder and points this process's HOME,
 * XDG and Qt platform variables at it, keeping a list of live installs so each destruction leaves
 * the right environment behind. The constructor makes the home folders, saves the process's own
 * values when it is the first live install, registers itself, sets its variables, and then copies
 * the fixtures and, optionally, the launcher binary. Any failure stores a message in m_error and
 * stops there. Run, Start and ChildSetup all build a child's environment from Environment() plus
 * extras and run the program from Root().
 */
#include "TempInstall.h"

#include "app/Patcher.h"

#include "testsupport/ChildProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <utility>

namespace {

// The installs whose variables are set, oldest first. The environment is
// always the newest one's; destroying any of them puts the newest left back
// (or, after the last, what the process had before the first), so an
// install made before its predecessor is destroyed (as in
// `held = std::make_unique<TempInstall>()`) keeps its own HOME.
std::vector<const TempInstall*>& LiveInstalls()
{
    // A function-local static is built on first call, so the list exists whenever any constructor
    // or destructor reaches it.
    static std::vector<const TempInstall*> live;
    return live;
}

// What the variables held before the first live install set them.
std::vector<std::pair<std::string, std::optional<std::string>>>& EnvironmentBefore()
{
    // Each entry pairs a variable name with its earlier value; nullopt means the variable was
    // unset and must be unset again rather than set to an empty value.
    static std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    return saved;
}

void SetVariables(const std::vector<std::pair<QString, QString>>& vars)
{
    // setenv with overwrite 1 replaces any current value, so calling this again with an older
    // install's list fully re-points the process.
    for (const auto& [name, value] : vars)
        setenv(name.toUtf8().constData(), value.toUtf8().constData(), 1);
}

} // namespace

TempInstall::TempInstall(Binary binary)
{
    // QTemporaryDir makes its folder when constructed; returning here, before the install
    // registers itself, means the destructor finds nothing to undo.
    if (!m_root.isValid()) {
        m_error = QStringLiteral("cannot create a temporary folder: ") + m_root.errorString();
        return;
    }
    // Every path derives from Root(), and the same list, in this order, is what gets saved, set,
    // restored and handed to children.
    m_vars = {
        {QStringLiteral("HOME"), HomeDir()},
        {QStringLiteral("XDG_DATA_HOME"), DataHome()},
        {QStringLiteral("XDG_CONFIG_HOME"), HomeDir() + QStringLiteral("/.config")},
        {QStringLiteral("XDG_CACHE_HOME"), HomeDir() + QStringLiteral("/.cache")},
        {QStringLiteral("XDG_DOCUMENTS_DIR"), HomeDir() + QStringLiteral("/Documents")},
        {QStringLiteral("XDG_RUNTIME_DIR"), HomeDir() + QStringLiteral("/runtime")},
        {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")},
    };
    for (const auto& [name, value] : m_vars) {
        // QT_ entries hold a setting, not a folder, so no directory is made for them.
        if (name.startsWith(QLatin1String("QT_")))
            continue;
        if (!QDir().mkpath(value)) {
            m_error = QStringLiteral("cannot create ") + value;
            return;
        }
    }
    // The XDG base directory rules ask that the runtime folder be accessible only by its owner;
    // the result of the call is not checked.
    QFile::setPermissions(HomeDir() + QStringLiteral("/runtime"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Only the first live install takes the snapshot. For example, with install A live, an install
    // B would otherwise record A's home as the value from before, and restoring it after both are
    // gone would leave A's removed folder in HOME.
    if (LiveInstalls().empty()) {
        EnvironmentBefore().clear();
        for (const auto& [name, value] : m_vars) {
            const QByteArray key = name.toUtf8();
            const char* old = std::getenv(key.constData());
            EnvironmentBefore().emplace_back(
                key.toStdString(), old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        }
    }
    // Registration comes before the remaining steps, so a failure further down still leaves the
    // destructor to restore the environment.
    LiveInstalls().push_back(this);
    SetVariables(m_vars);

    if (!QDir().mkpath(InstallDir())) {
        m_error = QStringLiteral("cannot create ") + InstallDir();
        return;
    }
    // The fixture folder is fixed at build time; entryList(QDir::Files) takes only its top-level
    // regular files, so sub-folders are not copied.
    const QDir fixtures(QStringLiteral(ELD_LAUNCHER_FIXTURE_DIR));
    for (const QString& name : fixtures.entryList(QDir::Files)) {
        if (!QFile::copy(fixtures.filePath(name), InstallDir() + QLatin1Char('/') + name)) {
            m_error = QStringLiteral("cannot copy the fixture ") + name;
            return;
        }
    }
    // With Binary::None the install stays valid with folders and fixtures but no executable at
    // LauncherPath().
    if (binary == Binary::None)
        return;
    if (!QFile::copy(QStringLiteral(ELD_NIMRA_LAUNCHER_PATH), LauncherPath())) {
        m_error = QStringLiteral("cannot copy " ELD_NIMRA_LAUNCHER_PATH);
        return;
    }
    // The owner's execute bit is added to whatever permissions the copy ended up with, so the copy
    // can be run.
    QFile::setPermissions(LauncherPath(), QFile::permissions(LauncherPath()) | QFileDevice::ExeOwner);
}

// Removes this install wherever it sits in the list, so installs may be destroyed in any order.
TempInstall::~TempInstall()
{
    std::vector<const TempInstall*>& live = LiveInstalls();
    const auto found = std::find(live.begin(), live.end(), this);
    // An install that failed before registering never touched the environment and is not in the
    // list.
    if (found == live.end())
        return;
    live.erase(found);
    if (!live.empty()) {
        // For example, with A made before B, destroying A re-applies B's variables (they were
        // already set); destroying B afterwards empties the list and restores the snapshot.
        SetVariables(live.back()->m_vars);
        return;
    }
    for (const auto& [name, value] : EnvironmentBefore()) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

QProcessEnvironment TempInstall::Environment() const
{
    // Starts from the process's current environment, which holds the newest live install's values,
    // then overrides them with this install's own, so a child sees this install even while a newer
    // one is live.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : m_vars)
        environment.insert(name, value);
    return environment;
}

QString TempInstall::Resolve(const QString& path) const
{
    // Absolute paths pass through unchanged; relative ones are joined to Root() as text, without
    // being normalised.
    return QDir::isAbsolutePath(path) ? path : Root() + QLatin1Char('/') + path;
}

bool TempInstall::WriteFile(const QString& path, const QByteArray& content) const
{
    const QString full = Resolve(path);
    // mkpath also succeeds when the parent folder already exists.
    if (!QDir().mkpath(QFileInfo(full).path()))
        return false;
    QFile file(full);
    // Truncate replaces any earlier content, and a short write counts as failure. Empty content
    // succeeds, because 0 bytes written equals its size of 0.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray TempInstall::ReadFile(const QString& path) const
{
    QFile file(Resolve(path));
    // A missing file and an empty file both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

testsupport::ProcessSetup TempInstall::ChildSetup(const QProcessEnvironment& extra) const
{
    QProcessEnvironment environment = Environment();
    // Entries in extra replace same-named ones from Environment().
    environment.insert(extra);
    testsupport::ProcessSetup setup;
    setup.environment.emplace();
    // toStringList() gives NAME=VALUE entries, which are passed on as they are.
    for (const QString& entry : environment.toStringList())
        setup.environment->push_back(entry.toStdString());
    setup.workingFolder = Root().toStdString();
    return setup;
}

namespace {

std::vector<std::string> Argv(const QString& program, const QStringList& arguments)
{
    // argv[0] is the program path itself, followed by each argument in order.
    std::vector<std::string> argv{program.toStdString()};
    for (const QString& argument : arguments)
        argv.push_back(argument.toStdString());
    return argv;
}

} // namespace

std::unique_ptr<testsupport::ChildProcess> TempInstall::Start(
    const QString& program, const QStringList& arguments, const QProcessEnvironment& extra) const
{
    testsupport::ProcessSetup setup = ChildSetup(extra);
    setup.killWhenDestroyed = true;
    auto process = std::make_unique<testsupport::ChildProcess>(Argv(program, arguments), setup);
    // A child that could not be started is reported as null, not as a dead process object.
    if (!process->Started())
        return nullptr;
    return process;
}

bool TempInstall::SeedSettings(bool allowMultipleInstances) const
{
    // For example, SeedSettings(true) writes the three lines [Launcher], FirstRun=false and
    // AllowMultipleInstances=true.
    return WriteFile(SettingsPath(),
        QByteArray("[Launcher]\nFirstRun=false\nAllowMultipleInstances=") +
            (allowMultipleInstances ? "true" : "false") + "\n");
}

TempInstall::RunResult TempInstall::Run(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& extra, int timeoutMs) const
{
    testsupport::ProcessSetup setup = ChildSetup(extra);
    setup.collectErrors = true;
    const testsupport::ProcessResult run =
        testsupport::RunProcess(Argv(program, arguments), setup, {}, std::chrono::milliseconds(timeoutMs));
    // Reported as QProcess would: a signal is a crash, with the signal as the code.
    RunResult result;
    // When no child was created, the result keeps its defaults: not finished, CrashExit, exit code
    // -1, no output.
    if (run.pid <= 0)
        return result;
    // finished reports only the timeout; the status and code below are still read from the wait
    // status.
    result.finished = !run.timedOut;
    // For example, a child ended by signal 9 gives CrashExit with exitCode 9, while one that
    // called exit(3) gives NormalExit with 3.
    const bool signalled = WIFSIGNALED(run.waitStatus);
    result.status = signalled ? QProcess::CrashExit : QProcess::NormalExit;
    result.exitCode = signalled ? WTERMSIG(run.waitStatus) : WEXITSTATUS(run.waitStatus);
    result.out = QByteArray::fromStdString(run.output);
    result.err = QByteArray::fromStdString(run.errors);
    return result;
}

TempInstall::RunResult TempInstall::RunLauncher(
    const QStringList& arguments, const QProcessEnvironment& extra, int timeoutMs) const
{
    return Run(LauncherPath(), arguments, extra, timeoutMs);
}

QString TempInstall::InstanceSocket(const QString& installDir) const
{
    // canonicalFilePath resolves symlinks, so the name is derived from the folder's real location.
    const QString folder = QFileInfo(installDir).canonicalFilePath();
    return HomeDir() + QStringLiteral("/runtime/Eldavorn/") + Patcher::InstanceChannelName(folder) +
        QStringLiteral(".sock");
}

bool TempInstall::WaitWhileRunning(
    const std::function<bool()>& check, testsupport::ChildProcess* process, int timeoutMs)
{
    // A negative timeout makes the deadline never expire.
    const QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds returns true even
    // with a timeout of 0. Once the time runs out or the process ends, it returns false without
    // testing again.
    while (!check()) {
        if (deadline.hasExpired() || (process != nullptr && !process->Running()))
            return false;
        // msleep blocks the thread without processing events, so `check` must not depend on this
        // thread's event loop making progress.
        QThread::msleep(20);
    }
    return true;
}
