// Renders each page of the main window's form into a PNG, for people to look
// at (nothing compares the pixels). Usage: launcher_page_screenshots <folder>.
// Writes page_NN_<page name>.png for the pages 0 to 10.

#include "core/Patcher.h"
#include "core/UIFlow.h"
#include "forms/Ui_Patcher.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTextStream>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        err << "usage: launcher_page_screenshots <output folder>\n";
        return 2;
    }
    const QDir folder(arguments[1]);
    if (!QDir().mkpath(folder.path())) {
        err << "cannot create " << folder.path() << "\n";
        return 1;
    }

    Patcher window(false);
    Ui_Patcher& ui = *window.m_pUI;
    ui.setupUi(&window);
    window.show();
    for (int page = 0; page < ui.swFlow->count(); ++page) {
        ui.swFlow->setCurrentIndex(page);
        QCoreApplication::processEvents();
        const QString name = QStringLiteral("page_%1_%2.png")
                                 .arg(page, 2, 10, QLatin1Char('0'))
                                 .arg(ui.swFlow->currentWidget()->objectName());
        if (!window.grab().save(folder.filePath(name))) {
            err << "cannot write " << folder.filePath(name) << "\n";
            return 1;
        }
    }
    return 0;
}
