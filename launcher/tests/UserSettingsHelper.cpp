// A second launcher's player settings, for the tests of several launchers on
// one settings file: opens the file as the launcher does (HOME and XDG_* from
// the environment, no document folder), prints "loaded" and the account
// names, then runs one command per line of its input and prints "done" and
// the names after each:
//   recent USER          UserSettings::MakeAccountMostRecent
//   world USER WORLD     UserSettings::SetLastPlayedWorld
//   ack USER FILE        UserSettings::SetAgreementAcknowledged (now)
//   save                 UserSettings::Save
//   proxy HOST PASSWORD  an HTTP proxy with that address and password
//   getproxy             prints "proxy", the access code, the address and
//                        the password, instead of "done"
//   option RATE          the options dialog's accept: the download rate
//                        set, then UserSettings::Save
//   end                  ends the settings as the launcher's quit does (the
//                        next command starts them anew, as a new launcher)
//   log                  prints "log" and the warnings logged since the last
//                        "log", each after " | ", instead of "done"
//   told                 prints "told" and what the player was told since
//                        the last "told" (UserSettings::SetNoticeHandler),
//                        each after " | " (line breaks as blanks), instead
//                        of "done"
// Names are separated by "," (a line break in one shows as "\n"); an unknown
// command ends it with status 2. At the end of its input it saves as the
// launcher does at quit. Warnings also go to stderr, unless
// ELD_SETTINGS_QUIET is set.
// With ELD_SETTINGS_KILL_AT naming a step of the file's replacement
// (Created, Written, Synced, Closed, Renamed), the first write that reaches
// it kills the process there (SIGKILL), as a crash or a power cut would.
// ELD_SETTINGS_LOCK_PATIENCE_MS replaces how long a write waits for the lock.
// With ELD_SETTINGS_REMOVAL_DELAY_MS, a write that finds something in the way
// at the lock's name prints "removing" and waits that long before it removes
// it (a slow system call).

#include "core/UserSettings.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>
#include <QTextStream>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void Report(QTextStream& out, const char* what)
{
    // A name a damaged file gives may hold line breaks: one line each report.
    QString names = UserSettings::GetUserNames().join(QLatin1Char(','));
    names.replace(QLatin1Char('\n'), QLatin1String("\\n")).replace(QLatin1Char('\r'), QLatin1String("\\r"));
    out << what << ' ' << names << '\n';
    out.flush();
}

QStringList g_warnings;
QStringList g_told;
bool g_quiet = false;

void KeepWarning(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg)
        g_warnings << QString(message).replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (!g_quiet)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// One line: `what`, then each text after " | "; the texts are forgotten.
void PrintAndForget(QTextStream& out, const char* what, QStringList& texts)
{
    out << what;
    for (const QString& text : qAsConst(texts))
        out << " | " << text;
    out << '\n';
    out.flush();
    texts.clear();
}

int g_removalDelayMs = 0;

[[maybe_unused]] void SlowRemoval()
{
    std::fputs("removing\n", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_removalDelayMs));
}

void ArmSlowRemoval()
{
    const char* delay = std::getenv("ELD_SETTINGS_REMOVAL_DELAY_MS");
    if (delay == nullptr)
        return;
#if !defined(ELD_TEST_HOOKS)
    std::abort(); // a build without the stops
#else
    g_removalDelayMs = std::atoi(delay);
    platform::SetFileLockRemovalHook(SlowRemoval);
#endif
}

platform::ReplaceStep g_killAt = platform::ReplaceStep::Created;

[[maybe_unused]] void KillAtStep(platform::ReplaceStep step)
{
    if (step == g_killAt)
        std::raise(SIGKILL);
}

void ArmKill()
{
    const char* wanted = std::getenv("ELD_SETTINGS_KILL_AT");
    if (wanted == nullptr)
        return;
#if !defined(ELD_TEST_HOOKS)
    std::abort(); // a build without the stops
#endif
    const struct {
        const char* name;
        platform::ReplaceStep step;
    } steps[] = {{"Created", platform::ReplaceStep::Created}, {"Written", platform::ReplaceStep::Written},
        {"Synced", platform::ReplaceStep::Synced}, {"Closed", platform::ReplaceStep::Closed},
        {"Renamed", platform::ReplaceStep::Renamed}};
    for (const auto& each : steps) {
        if (std::strcmp(wanted, each.name) == 0) {
            g_killAt = each.step;
#if defined(ELD_TEST_HOOKS)
            platform::SetReplaceStepHook(KillAtStep);
#endif
            return;
        }
    }
    std::abort(); // a step the test misspelt
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    g_quiet = std::getenv("ELD_SETTINGS_QUIET") != nullptr;
    qInstallMessageHandler(KeepWarning);
    ArmKill();
    ArmSlowRemoval();
    UserSettings::SetNoticeHandler(
        [](const QString& text) { g_told << QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')); });
    if (const char* patience = std::getenv("ELD_SETTINGS_LOCK_PATIENCE_MS"))
        UserSettings::SetLockPatienceForTest(std::chrono::milliseconds(std::atoi(patience)));
    QTextStream in(stdin);
    QTextStream out(stdout);
    Report(out, "loaded");
    QString line;
    while (in.readLineInto(&line)) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString command = words.value(0);
        if (command == QLatin1String("recent") && words.size() == 2)
            UserSettings::MakeAccountMostRecent(words[1]);
        else if (command == QLatin1String("world") && words.size() == 3)
            UserSettings::SetLastPlayedWorld(words[1], words[2]);
        else if (command == QLatin1String("ack") && words.size() == 3)
            UserSettings::SetAgreementAcknowledged(words[1], words[2], QDateTime::currentDateTime());
        else if (command == QLatin1String("save") && words.size() == 1)
            UserSettings::Save();
        else if (command == QLatin1String("proxy") && words.size() == 3) {
            UserSettings::SetHttpProxyAccess(3);
            UserSettings::SetHttpProxy(words[1]);
            UserSettings::SetHttpProxyAuthenticate(true);
            UserSettings::SetHttpProxyUsername(QStringLiteral("player"));
            UserSettings::SetHttpProxyPassword(words[2]);
        } else if (command == QLatin1String("getproxy") && words.size() == 1) {
            out << "proxy " << UserSettings::GetHttpProxyAccess() << ' ' << UserSettings::GetHttpProxy()
                << ' ' << UserSettings::GetHttpProxyPassword() << '\n';
            out.flush();
            continue;
        } else if (command == QLatin1String("option") && words.size() == 2) {
            UserSettings::SetThrottleDownloadRate(words[1].toInt());
            UserSettings::Save();
        } else if (command == QLatin1String("end") && words.size() == 1) {
            UserSettings::SaveAtQuit();
            UserSettings::ResetForTest();
            out << "ended\n";
            out.flush();
            continue;
        } else if (command == QLatin1String("told") && words.size() == 1) {
            QCoreApplication::processEvents(); // what waits for the event loop
            PrintAndForget(out, "told", g_told);
            continue;
        } else if (command == QLatin1String("log") && words.size() == 1) {
            PrintAndForget(out, "log", g_warnings);
            continue;
        } else
            return 2;
        Report(out, "done");
    }
    UserSettings::SaveAtQuit(); // as the launcher's quit
    return 0;
}
