// Renders each page of the main window's form into a PNG, for people to look
// at (nothing compares the pixels). Writes page_NN_<page name>.png for the
// pages 0 to 10.
//
//     launcher_page_screenshots <folder> [<demo scenario>]
//
// With the demo scenario (tests/operator/scenarios/demo.json) the window
// shows what the README's run command shows beside its pages: the demo skin
// (launcher/demo/NIMRA.qss, beside the scenario's folder in the source
// tree), the banner the demo operator serves and its English news feed.

#include "app/Patcher.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "forms/NewsFeedItem.h"
#include "forms/Skinner.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPixmap>
#include <QTextStream>
#include <QWebView>

namespace {

// The demo's skin, banner and news on the window; false (with `why`) when a
// file is missing or unreadable.
bool ShowDemoContent(Patcher& window, const QString& scenarioPath, QString& why)
{
    const QDir scenarioDir = QFileInfo(scenarioPath).absoluteDir();
    const QString skin = scenarioDir.absoluteFilePath(QStringLiteral("../../../launcher/demo/NIMRA.qss"));
    const QString bannerPath = scenarioDir.absoluteFilePath(QStringLiteral("demo-site/banner.png"));
    QFile scenarioFile(scenarioPath);
    if (!QFileInfo::exists(skin) || !scenarioFile.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("no demo skin or scenario beside ") + scenarioPath;
        return false;
    }
    Skinner().ApplySkin(qApp, &window, skin);

    const QPixmap bannerImage(bannerPath);
    if (bannerImage.isNull()) {
        why = QStringLiteral("cannot read ") + bannerPath;
        return false;
    }
    Ui_Patcher& ui = *window.m_pUI;
    auto* banner = new QLabel(ui.adView);
    banner->setPixmap(bannerImage);
    banner->resize(ui.adView->size());
    ui.adView->show();

    // The route of the news feed service: its first English document.
    QList<NewsFeedItem> items;
    const QJsonArray routes =
        QJsonDocument::fromJson(scenarioFile.readAll()).object().value(QStringLiteral("routes")).toArray();
    for (const QJsonValue& route : routes) {
        const QJsonArray english =
            route.toObject().value(QStringLiteral("feeds")).toObject().value(QStringLiteral("en")).toArray();
        for (const QJsonValue& value : english.first().toObject().value(QStringLiteral("items")).toArray()) {
            const QJsonObject object = value.toObject();
            NewsFeedItem item;
            item.title = object.value(QStringLiteral("title")).toString();
            item.pubDate = object.value(QStringLiteral("pubDate")).toString();
            item.description = object.value(QStringLiteral("description")).toString();
            for (const QJsonValue& category : object.value(QStringLiteral("categories")).toArray())
                item.AppendCategory(category.toString());
            items.append(item);
        }
    }
    if (items.isEmpty()) {
        why = QStringLiteral("no English news in ") + scenarioPath;
        return false;
    }
    bool loaded = false;
    QObject::connect(ui.wvRSSFeedView, &QWebView::loadFinished, [&loaded] { loaded = true; });
    ui.wvRSSFeedView->setHtml(NewsFeedDisplayer::BuildPage(items));
    const QDeadlineTimer deadline(10000);
    while (!loaded && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (!loaded)
        why = QStringLiteral("the news page did not load");
    return loaded;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2 && arguments.size() != 3) {
        err << "usage: launcher_page_screenshots <output folder> [<demo scenario>]\n";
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
    if (arguments.size() == 3) {
        QString why;
        if (!ShowDemoContent(window, arguments[2], why)) {
            err << why << "\n";
            return 1;
        }
    }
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
