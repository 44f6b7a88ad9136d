/*
 * Holds a single offscreen QApplication built lazily over a static argc/argv, which
 * SetTestArguments rewrites in place, and runs work inside its event loop with timers that decide
 * when the loop ends.
 */
#include "TestApplication.h"

#include <QApplication>
#include <QTimer>

#include <vector>

namespace {

// QCoreApplication keeps a reference to argc and the argv pointer and reads
// both whenever arguments() is asked, so they can be changed later.
int g_argc = 1;
char g_name[] = "launcher_tests";
// There are 32 slots: the program name, at most 30 arguments and the terminating null.
char* g_argv[32] = {g_name, nullptr};
// Owns the bytes the argv pointers point at; the vector is cleared only just before those pointers
// are rewritten.
std::vector<QByteArray> g_arguments;

} // namespace

QApplication& TestApplication()
{
    // The platform plugin is chosen when the application is built, so the variable must be set
    // before the first construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(g_argc, g_argv);
    return *app;
}

void SetTestArguments(const QStringList& arguments)
{
    // If this is the first call, the application is built here while g_argc is still 1.
    TestApplication();
    g_arguments.clear();
    for (const QString& argument : arguments.mid(0, 30))
        g_arguments.push_back(argument.toLocal8Bit());
    // For example, the arguments {"--a", "--b"} give g_argc 3 and g_argv of the name, "--a",
    // "--b", null.
    g_argc = 1 + static_cast<int>(g_arguments.size());
    for (size_t i = 0; i < g_arguments.size(); ++i)
        g_argv[i + 1] = g_arguments[i].data();
    g_argv[g_argc] = nullptr;
}

int RunInEventLoop(const std::function<void()>& work)
{
    // An `until` that always holds ends the loop right after `work` (with kLoopNotEnded) unless
    // `work` exited it; -1 means no deadline.
    return RunInEventLoop(
        work, [] { return true; }, -1);
}

int RunInEventLoop(const std::function<void()>& work, const std::function<bool()>& until, int deadlineMs)
{
    QApplication& app = TestApplication();
    // Owned here, so nothing stays queued for the next loop once this one ends.
    QTimer start;
    QTimer poll;
    QTimer stop;
    QTimer deadline;
    start.setSingleShot(true);
    stop.setSingleShot(true);
    deadline.setSingleShot(true);
    poll.setInterval(5);
    // The stop timer is started with delay 0 only from `check`, so events posted before it are
    // delivered first.
    QObject::connect(&stop, &QTimer::timeout, [] { QCoreApplication::exit(kLoopNotEnded); });
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(kLoopDeadlinePassed); });
    const auto check = [&] {
        if (!until())
            return false;
        poll.stop();
        stop.start(0);
        return true;
    };
    QObject::connect(&poll, &QTimer::timeout, check);
    QObject::connect(&start, &QTimer::timeout, [&] {
        work();
        // A condition that holds straight after `work` needs no polling and no deadline.
        if (!check()) {
            poll.start();
            // A negative deadline leaves the loop to `until` alone.
            if (deadlineMs >= 0)
                deadline.start(deadlineMs);
        }
    });
    start.start(0);
    return app.exec();
}
