// The launcher for runs without a display: the launcher's own start-up and
// event loop (LauncherMain) on a given program folder, which after a delay
// saves a picture of the main window as PNG, prints the launch phase current
// then ("Current phase: PhaseType_...") and ends the run.
//
//     launcher_snapshot [--restart-after <ms>] [--slow-shutdown <ms>] <program folder> <png file>
//                       [<delay ms>] [launcher arguments...]
//
// A launcher that ends its loop with the restart code starts again as the
// launcher does, as a new launcher_snapshot process with the same program
// folder, file and delay and the launcher's rebuilt arguments, which takes
// the picture in its turn. --restart-after makes this run end its loop with
// the restart code after <ms>, as the options' OK does (for tests of the run
// command); the restarted run does not repeat it. --slow-shutdown makes that
// restarting run take <ms> more to end once its successor started, as a
// launcher whose teardown is slow. Both write a warning to the launcher log
// ("launcher_snapshot: ..."), as the picture does, so tests can tell whose
// log is whose.
//
// Exit status: 0 when the picture was saved or the launcher restarted, 1
// otherwise (the start-up failed, or the file could not be written), 2 for
// a bad command line.

#include "app/LauncherMain.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QProcess>
#include <QTimer>
#include <QtDebug>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    int first = 1;
    int restartAfterMs = -1;
    int slowShutdownMs = 0;
    for (;;) {
        if (argc > first + 1 && std::strcmp(argv[first], "--restart-after") == 0)
            restartAfterMs = std::atoi(argv[first + 1]);
        else if (argc > first + 1 && std::strcmp(argv[first], "--slow-shutdown") == 0)
            slowShutdownMs = std::atoi(argv[first + 1]);
        else
            break;
        first += 2;
    }
    if (argc - first < 2) {
        std::fprintf(stderr,
            "usage: %s [--restart-after <ms>] [--slow-shutdown <ms>] <program folder> <png file> [<delay "
            "ms>] [launcher arguments...]\n",
            argv[0]);
        return 2;
    }
    const QString programFolder = QString::fromLocal8Bit(argv[first]);
    const QString picture = QString::fromLocal8Bit(argv[first + 1]);
    int delayMs = 5000;
    int launcherFirst = first + 2;
    if (argc > launcherFirst && argv[launcherFirst][0] != '-') {
        delayMs = std::atoi(argv[launcherFirst]);
        ++launcherFirst;
    }
    // The launcher sees its own name and the remaining arguments only.
    std::vector<char*> launcherArgv{argv[0]};
    for (int i = launcherFirst; i < argc; ++i)
        launcherArgv.push_back(argv[i]);
    launcherArgv.push_back(nullptr);
    int launcherArgc = static_cast<int>(launcherArgv.size()) - 1;

    bool saved = false;
    bool restarted = false;
    LauncherSeams seams;
    seams.programFolder = programFolder;
    seams.patcherCreated = [&](Patcher& patcher) {
        QTimer::singleShot(delayMs, &patcher, [&patcher, &picture, &saved] {
            saved = patcher.grab().save(picture, "PNG");
            qWarning() << "launcher_snapshot: picture taken";
            const PhaseManager* manager = PhaseManager::GetInstance();
            const PhaseType phase = manager != nullptr ? manager->GetCurrentPhaseType() : PhaseType_Invalid;
            std::printf("Current phase: %s\n", qPrintable(PhaseTypeToString(phase)));
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
        if (restartAfterMs >= 0) {
            QTimer::singleShot(restartAfterMs, &patcher, [] {
                std::printf("Restarting the launcher\n");
                std::fflush(stdout);
                qWarning() << "launcher_snapshot: restarting";
                QCoreApplication::exit(kRestartExitCode);
            });
        }
    };
    // The restarted launcher is this program again, around the launcher's
    // own new arguments.
    seams.startDetached = [&](const QString& program, const QStringList& arguments,
                              const QProcessEnvironment& environment) {
        QProcess process;
        process.setProgram(program);
        process.setArguments(QStringList{programFolder, picture, QString::number(delayMs)} + arguments);
        process.setProcessEnvironment(environment);
        restarted = process.startDetached();
        return restarted;
    };
    // The snapshot's own result is whether the picture was saved (or the
    // launcher restarted); the launcher's exit code is the one the timer
    // above asked for.
    (void)LauncherMain(launcherArgc, launcherArgv.data(), seams);
    if (restarted && slowShutdownMs > 0) {
        qWarning() << "launcher_snapshot: a slow shutdown of" << slowShutdownMs << "ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(slowShutdownMs));
        qWarning() << "launcher_snapshot: shut down";
    }
    if (!saved && !restarted)
        std::fprintf(stderr, "launcher_snapshot: no picture was saved\n");
    return saved || restarted ? 0 : 1;
}
