#include "TestApplication.h"

#include <QApplication>
#include <QTimer>

#include <vector>

namespace {

// QCoreApplication keeps a reference to argc and the argv pointer and reads
// both whenever arguments() is asked, so they can be changed later.
int g_argc = 1;
char g_name[] = "launcher_tests";
char* g_argv[32] = {g_name, nullptr};
std::vector<QByteArray> g_arguments;

} // namespace

QApplication& TestApplication()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(g_argc, g_argv);
    return *app;
}

void SetTestArguments(const QStringList& arguments)
{
    TestApplication();
    g_arguments.clear();
    for (const QString& argument : arguments.mid(0, 30))
        g_arguments.push_back(argument.toLocal8Bit());
    g_argc = 1 + static_cast<int>(g_arguments.size());
    for (size_t i = 0; i < g_arguments.size(); ++i)
        g_argv[i + 1] = g_arguments[i].data();
    g_argv[g_argc] = nullptr;
}

int RunInEventLoop(const std::function<void()>& work)
{
    QApplication& app = TestApplication();
    // Owned here, so nothing stays queued for the next loop once this one ends.
    QTimer start;
    QTimer stop;
    start.setSingleShot(true);
    stop.setSingleShot(true);
    QObject::connect(&stop, &QTimer::timeout, [] { QCoreApplication::exit(kLoopNotEnded); });
    QObject::connect(&start, &QTimer::timeout, [&] {
        work();
        stop.start(0);
    });
    start.start(0);
    return app.exec();
}
