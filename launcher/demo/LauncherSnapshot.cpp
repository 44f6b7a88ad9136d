// The launcher for runs without a display: the launcher's own start-up and
// event loop (LauncherMain) on a given program folder, which after a delay
// saves a picture of the main window as PNG, prints the launch phase current
// then ("Current phase: PhaseType_...") and ends the run.
//
//     launcher_snapshot <program folder> <png file> [<delay ms>] [launcher arguments...]
//
// Exit status: 0 when the picture was saved, 1 otherwise (the start-up
// failed, or the file could not be written), 2 for a bad command line.

#include "core/LauncherMain.h"
#include "core/Patcher.h"
#include "core/PhaseManager.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(
            stderr, "usage: %s <program folder> <png file> [<delay ms>] [launcher arguments...]\n", argv[0]);
        return 2;
    }
    const QString programFolder = QString::fromLocal8Bit(argv[1]);
    const QString picture = QString::fromLocal8Bit(argv[2]);
    int delayMs = 5000;
    int first = 3;
    if (argc > 3 && argv[3][0] != '-') {
        delayMs = std::atoi(argv[3]);
        first = 4;
    }
    // The launcher sees its own name and the remaining arguments only.
    std::vector<char*> launcherArgv{argv[0]};
    for (int i = first; i < argc; ++i)
        launcherArgv.push_back(argv[i]);
    launcherArgv.push_back(nullptr);
    int launcherArgc = static_cast<int>(launcherArgv.size()) - 1;

    bool saved = false;
    LauncherSeams seams;
    seams.programFolder = programFolder;
    seams.patcherCreated = [&](Patcher& patcher) {
        QTimer::singleShot(delayMs, &patcher, [&patcher, &picture, &saved] {
            saved = patcher.grab().save(picture, "PNG");
            const PhaseManager* manager = PhaseManager::GetInstance();
            const PhaseType phase = manager != nullptr ? manager->GetCurrentPhaseType() : PhaseType_Invalid;
            std::printf("Current phase: %s\n", qPrintable(PhaseTypeToString(phase)));
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    };
    // The snapshot's own result is whether the picture was saved; the
    // launcher's exit code is the one the timer above asked for.
    (void)LauncherMain(launcherArgc, launcherArgv.data(), seams);
    if (!saved)
        std::fprintf(stderr, "launcher_snapshot: no picture was saved\n");
    return saved ? 0 : 1;
}
