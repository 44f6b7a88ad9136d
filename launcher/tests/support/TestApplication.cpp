#include "TestApplication.h"

#include <QApplication>
#include <QTimer>

QApplication& TestApplication()
{
    static int argc = 1;
    static char name[] = "launcher_tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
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
