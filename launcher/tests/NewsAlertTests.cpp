// News alerts against the test operator's news_feed service: high items in
// a non-blocking dialog until acknowledged (the time stored in the settings
// file), fatal items in a modal dialog (through the scripted prompter)
// after which the launcher's loop ends with 0, and undated alerts.

#include "NewsFeedFixture.h"
#include "dialogs/NewsFeedAlertDialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

const char kJan5[] = "Mon, 05 Jan 2015 10:11:12 GMT";
const char kJan6[] = "Tue, 06 Jan 2015 08:00:00 GMT";

// Helpers shared by the tests. In each test the operator's "en" list is expected to be served one
// entry per load, so WaitForLoads(n) goes with the nth entry.
class NewsAlerts : public NewsFeedFixture {
protected:
    // The high-alert dialogs that are open, newest last.
    static QList<NewsFeedAlertDialog*> OpenAlertDialogs()
    {
        // Goes through every top-level widget instead of m_view's children, and counts only
        // visible dialogs, so a dialog that has been closed but not yet deleted is not counted.
        QList<NewsFeedAlertDialog*> open;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<NewsFeedAlertDialog*>(window);
                dialog != nullptr && dialog->isVisible())
                open << dialog;
        return open;
    }
    static QStringList Titles(const NewsFeedAlertDialog& dialog)
    {
        QStringList titles;
        // Titles keep the order of Items(), so a comparison with a QStringList checks the order as
        // well as the titles.
        for (const NewsFeedItem& item : dialog.Items())
            titles << item.title;
        return titles;
    }
    static void PressOk(NewsFeedAlertDialog& dialog)
    {
        // Clicks the dialog's own OK button, found by object name, so the dialog's accept path
        // runs as it would for a user.
        dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))
            ->button(QDialogButtonBox::Ok)
            ->click();
    }
    // "Launcher/LastAlertAknowledged" as the settings file holds it.
    QString StoredAcknowledgement() const
    {
        // Saves first so the values held by UserSettings reach the file, then reads the file
        // itself. A missing key gives an empty string, which some tests expect.
        UserSettings::Save();
        return QSettings(m_install.SettingsPath(), QSettings::IniFormat)
            .value(QStringLiteral("Launcher/LastAlertAknowledged"))
            .toString();
    }
    // Serves one high alert with `description`, fetches the feed and gives
    // the one alert dialog's view.
    void OpenAlertView(const std::string& description, QWebView** view)
    {
        // One feed entry holding one high item dated kJan5 whose description is the given HTML, so
        // exactly one alert dialog is expected after the first load.
        StartOperator(R"({"en": [{"items": [)" + FeedItem("A", kJan5, "high", description) + "]}]}");
        m_view->ConnectSignals(nullptr);
        ASSERT_TRUE(WaitForLoads(1));
        const QList<NewsFeedAlertDialog*> open = OpenAlertDialogs();
        // An ASSERT inside a helper only returns from the helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test before the view pointer is used.
        ASSERT_EQ(open.size(), 1);
        *view = open[0]->View();
    }
    // The web views alive in the program (the news view's and the dialogs').
    static int WebViewCount()
    {
        // allWidgets includes child widgets, so the views inside dialogs are counted too. The
        // tests compare counts before and after, to see that a freed dialog took its view with it.
        const QWidgetList widgets = QApplication::allWidgets();
        return int(std::count_if(widgets.begin(), widgets.end(),
            [](const QWidget* widget) { return qobject_cast<const QWebView*>(widget) != nullptr; }));
    }
    static QString LocalIso(const char* pubDate)
    {
        // Uses NewsFeedItem's own parser, so the expected text follows the same rules as the dates
        // the items carry. The result is printed in ISO form, as the settings file is compared.
        return NewsFeedItem::ParsePubDateText(QString::fromLatin1(pubDate)).toString(Qt::ISODate);
    }
};

// WebKit's timers (a refresh, a form's submission) stop for the rest of the
// program once the application's loop has ended, which the fatal alerts'
// tests do: the tests that need them come first.
TEST_F(NewsAlerts, TheAlertPageStaysInTheAlertAndReadsNoLocalFile)
{
    QWebView* view = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenAlertView(
        "<p id='marker'>alert</p><meta http-equiv='refresh' content='0;url={base}/page/refresh'>"
        "<img style='display:block' id='web' src='{base}/pictures/de.png'>"
        "<img style='display:block' id='local' src='file://" ELD_PICTURES_DIR "/de.png'>"
        "<form action='{base}/page/steal'><input name='password' value='hunter2'>"
        "<input id='send' type='submit' value='Send'></form>",
        &view));
    QWebFrame* frame = view->page()->mainFrame();
    // The web content door left the refresh, the form and the local picture
    // out of the alert's page: the engine never saw them.
    EXPECT_EQ(
        frame->findAllElements(QStringLiteral("meta[http-equiv=refresh], form, input, #local")).count(), 0);
    // The view was never navigated: a refresh that had been followed would have given it a url.
    EXPECT_TRUE(view->url().isEmpty()) << view->url().toString().toStdString();
    EXPECT_EQ(frame->findFirstElement(QStringLiteral("#marker")).toPlainText(), QStringLiteral("alert"));
    const QWebElement web = frame->findFirstElement(QStringLiteral("#web"));
    // The http picture loads after the page, so its width is polled for up to ten seconds instead
    // of being read once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return web.geometry().width() == 6; }, 10000))
        << "pictures over http still show";
    // No request under /page/ may reach the operator, whether from the refresh target or from the
    // form's action.
    for (const QString& path : Requested())
        EXPECT_FALSE(path.startsWith(QStringLiteral("/page/"))) << path.toStdString();
    // The form field's value must not show up in any warning logged while the page was handled.
    for (const QString& text : m_messages.Texts(QtWarningMsg))
        EXPECT_FALSE(text.contains(QStringLiteral("hunter2")));
}

// Every load an alert page makes goes through the page's bounded manager
// (which asks for the body as it is, "Accept-Encoding: identity"), also
// the loads the engine makes for media, frames, objects, prefetches and
// style sheets: a load that reaches the server without it went around.
TEST_F(NewsAlerts, EveryLoadOfAnAlertPageGoesThroughItsBounds)
{
    QWebView* view = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenAlertView(
        "<p>alert</p><img src='{base}/m/img.png'>"
        "<video src='{base}/m/video.webm' autoplay preload='auto'></video>"
        "<audio src='{base}/m/audio.ogg' autoplay preload='auto'></audio>"
        "<video autoplay preload='auto'><source src='{base}/m/source.mp4' type='video/mp4'></video>"
        "<iframe src='{base}/m/frame.html'></iframe><object data='{base}/m/object.html'></object>"
        "<link rel='prefetch' href='{base}/m/prefetch'><link rel='stylesheet' href='{base}/m/style.css'>"
        "<link rel='dns-prefetch' href='//prefetch.invalid'><a href='{base}/m/ping' "
        "ping='{base}/m/pinged'>p</a>"
        "<div style='background:url({base}/m/background.png)'>b</div>",
        &view));
    // No single signal covers all these sub-loads, so the test waits a fixed three seconds and
    // then reads the operator's journal.
    QTest::qWait(3000);
    QStringList seen;
    for (const testsupport::OperatorRequest& request : m_operator->Journal()) {
        // rfind from position 0 is a prefix test: only paths under /m/ count, and the feed fetch
        // itself is skipped.
        if (request.path.rfind("/m/", 0) != 0)
            continue;
        seen << QString::fromStdString(request.path);
        EXPECT_EQ(request.Header("Accept-Encoding").value_or("<none>"), "identity")
            << request.path << " went around the page's bounds (User-Agent "
            << request.Header("User-Agent").value_or("-") << ")";
    }
    std::printf("loads seen: %s\n", seen.join(QLatin1Char(' ')).toLocal8Bit().constData());
    // Only the plain image must arrive. Any other /m/ path is checked for the header only if the
    // engine asked for it.
    EXPECT_TRUE(seen.contains(QStringLiteral("/m/img.png"))) << "the control load never came";
}

TEST_F(NewsAlerts, AHighAlertIsShownUntilAcknowledgedAndANewerOneBringsAllBack)
{
    // Load 1 has high A and a plain news item, load 2 has A alone, and load 3 has A plus B, whose
    // "High Priority" text is expected to count as high.
    StartOperator(R"({"en": [{"items": [)" + FeedItem("A", kJan5, "high") + "," +
        FeedItem("news", kJan6, "") + R"(]}, {"items": [)" + FeedItem("A", kJan5, "high") +
        R"(]}, {"items": [)" + FeedItem("A", kJan5, "high") + "," + FeedItem("B", kJan6, "High Priority") +
        "]}]}");
    m_view->ConnectSignals(nullptr);
    ASSERT_TRUE(WaitForLoads(1));
    QList<NewsFeedAlertDialog*> open = OpenAlertDialogs();
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(Titles(*open[0]), QStringList{QStringLiteral("A")}) << "only the high item";
    EXPECT_EQ(open[0]->windowTitle(), QStringLiteral("Important Alerts"));
    EXPECT_EQ(open[0]->size(), QSize(481, 354));
    EXPECT_EQ(open[0]->parent(), m_view.get());
    // Parented to the news view, not modal, and unseen by the prompter: the dialog is shown
    // without running its own event loop.
    EXPECT_FALSE(open[0]->isModal());
    EXPECT_TRUE(m_prompter.DialogTitles().isEmpty()) << "not run modally";
    EXPECT_TRUE(m_messages.Texts(QtDebugMsg).join('\n').contains(QStringLiteral("Showing Alert(s)")));

    PressOk(*open[0]);
    // OK stores the newest date among the dialog's items, which here is kJan5.
    EXPECT_EQ(StoredAcknowledgement(), LocalIso(kJan5));

    Refresh();
    ASSERT_TRUE(WaitForLoads(2));
    // Load 2's only alert is dated kJan5, which is not after the stored kJan5, so nothing is shown
    // and the debug log says so.
    EXPECT_TRUE(OpenAlertDialogs().isEmpty()) << "already acknowledged";
    EXPECT_TRUE(
        m_messages.Texts(QtDebugMsg).join('\n').contains(QStringLiteral("Alert already Aknowledged")));

    Refresh();
    ASSERT_TRUE(WaitForLoads(3));
    open = OpenAlertDialogs();
    ASSERT_EQ(open.size(), 1);
    // B is newer than the stored time, so every high item comes back, A included, not just the new
    // one. OK then stores kJan6, the later of the two dates.
    EXPECT_EQ(Titles(*open[0]), (QStringList{QStringLiteral("A"), QStringLiteral("B")}))
        << "all high items again";
    PressOk(*open[0]);
    EXPECT_EQ(StoredAcknowledgement(), LocalIso(kJan6));
}

TEST_F(NewsAlerts, OlderAlertsStayQuietAndEscapeStoresNothing)
{
    // kJan5 is stored before the first load.
    UserSettings::SetLastAlertAcknowledged(NewsFeedItem::ParsePubDateText(QString::fromLatin1(kJan5)));
    StartOperator(R"({"en": [{"items": [)" + FeedItem("same time", kJan5, "high") + "," +
        FeedItem("older", "Sun, 04 Jan 2015 10:11:12 GMT", "high") + R"(]}, {"items": [)" +
        FeedItem("newer", kJan6, "high") + "]}]}");
    m_view->ConnectSignals(nullptr);
    ASSERT_TRUE(WaitForLoads(1));
    // "same time" equals the stored kJan5 and "older" comes before it: an item shows only when its
    // date is strictly later.
    EXPECT_TRUE(OpenAlertDialogs().isEmpty()) << "at or before the stored time";

    Refresh();
    ASSERT_TRUE(WaitForLoads(2));
    QList<NewsFeedAlertDialog*> open = OpenAlertDialogs();
    ASSERT_EQ(open.size(), 1);
    // Escape rejects the dialog: it hides, and the stored time stays kJan5.
    QTest::keyClick(open[0], Qt::Key_Escape);
    EXPECT_FALSE(open[0]->isVisible());
    EXPECT_EQ(StoredAcknowledgement(), LocalIso(kJan5)) << "Escape stores nothing";

    Refresh();
    ASSERT_TRUE(WaitForLoads(3));
    open = OpenAlertDialogs();
    // Because Escape stored nothing, the same newer item shows again on load 3.
    ASSERT_EQ(open.size(), 1) << "shown again";
    EXPECT_EQ(Titles(*open[0]), QStringList{QStringLiteral("newer")});
    // Only one dialog is left under m_view, so the one closed with Escape was deleted, not just
    // hidden.
    EXPECT_EQ(m_view->findChildren<NewsFeedAlertDialog*>().size(), 1)
        << "the dialog closed with Escape was freed";
}

// One high-alert dialog at a time: while one is open, however many
// refreshes come (each with a newer alert), none opens another, and the
// program holds no more web views; once the player closes it without
// acknowledging, the next refresh brings one dialog with every high item.
// OK acknowledges that dialog's alerts, and an older time stored by another
// launcher meanwhile never takes it back.
TEST_F(NewsAlerts, OneAlertDialogAtATime)
{
    const std::string a = FeedItem("A", kJan5, "high");
    const std::string b = FeedItem("B", kJan6, "high");
    std::string feeds = R"({"en": [{"items": [)" + a + "]}";
    // Entry 0 has only A. Then come kRefreshes + 2 entries with A and B: one per refresh in the
    // loop, one after Escape and one after OK.
    constexpr int kRefreshes = 12;
    for (int i = 0; i < kRefreshes + 2; ++i)
        feeds += R"(, {"items": [)" + a + "," + b + "]}";
    StartOperator(feeds + "]}");
    m_view->ConnectSignals(nullptr);
    ASSERT_TRUE(WaitForLoads(1));
    QList<NewsFeedAlertDialog*> open = OpenAlertDialogs();
    ASSERT_EQ(open.size(), 1);
    // A QPointer becomes null when the dialog is deleted, so the test can check both that it is
    // the same dialog and that it was freed.
    const QPointer<NewsFeedAlertDialog> first = open[0];
    EXPECT_EQ(Titles(*first), QStringList{QStringLiteral("A")});
    // Counted while the first dialog is open. No refresh in the loop may add a view.
    const int views = WebViewCount();
    for (int load = 2; load <= kRefreshes + 1; ++load) {
        Refresh();
        ASSERT_TRUE(WaitForLoads(load));
        open = OpenAlertDialogs();
        ASSERT_EQ(open.size(), 1) << "refresh " << load;
        // Every refresh carries the newer B, yet the open dialog is still the one shown first.
        EXPECT_EQ(open[0], first.data());
    }
    EXPECT_EQ(m_view->findChildren<NewsFeedAlertDialog*>().size(), 1);
    EXPECT_EQ(WebViewCount(), views);

    QTest::keyClick(first, Qt::Key_Escape);
    // Runs the pending deleteLater calls, so a dialog freed on close is gone before the QPointer
    // is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    // Nothing has been stored in this test, so the setting is still invalid.
    EXPECT_FALSE(UserSettings::GetLastAlertAcknowledged().isValid()) << "Escape stores nothing";
    Refresh();
    // Load 14 (kRefreshes + 2) is the first with no dialog open, so a new dialog appears holding
    // both A and B.
    ASSERT_TRUE(WaitForLoads(kRefreshes + 2));
    open = OpenAlertDialogs();
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(Titles(*open[0]), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    // Another launcher stored a later time meanwhile: OK never moves it back.
    UserSettings::SetLastAlertAcknowledged(
        NewsFeedItem::ParsePubDateText(QString::fromLatin1(kJan6)).addSecs(60));
    // The stored time is already a minute past kJan6 when OK is pressed. The test expects that
    // later value to stay rather than be replaced by kJan6.
    PressOk(*open[0]);
    EXPECT_EQ(StoredAcknowledgement(),
        NewsFeedItem::ParsePubDateText(QString::fromLatin1(kJan6)).addSecs(60).toString(Qt::ISODate));
    // With exactly kJan6 stored, the last load's newest item is not later than the stored time, so
    // no dialog opens on load 15.
    UserSettings::SetLastAlertAcknowledged(NewsFeedItem::ParsePubDateText(QString::fromLatin1(kJan6)));
    Refresh();
    ASSERT_TRUE(WaitForLoads(kRefreshes + 3));
    EXPECT_TRUE(OpenAlertDialogs().isEmpty());
}

// However a high-alert dialog is closed (Escape, OK, the window's close
// button), it is freed with its web view; one left open stays.
TEST_F(NewsAlerts, ClosedAlertDialogsAreFreed)
{
    StartOperator(R"({"en": [{"items": [)" + FeedItem("A", kJan5, "high") + "]}]}");
    m_view->ConnectSignals(nullptr);
    // Counted before any load, when no alert dialog or alert view exists.
    const int viewsBefore = WebViewCount();
    const struct {
        const char* how;
        std::function<void(NewsFeedAlertDialog&)> close;
    } closes[] = {
        {"Escape", [](NewsFeedAlertDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"the close button", [](NewsFeedAlertDialog& d) { d.close(); }},
        {"Escape again", [](NewsFeedAlertDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"OK", [](NewsFeedAlertDialog& d) { PressOk(d); }},
    };
    int load = 0;
    for (const auto& c : closes) {
        SCOPED_TRACE(c.how);
        // The first pass uses the initial load and each later pass refreshes. A shows again each
        // time because only the last pass, OK, stores anything.
        if (++load > 1)
            Refresh();
        ASSERT_TRUE(WaitForLoads(load));
        QList<NewsFeedAlertDialog*> open = OpenAlertDialogs();
        ASSERT_EQ(open.size(), 1);
        QPointer<NewsFeedAlertDialog> dialog = open[0];
        c.close(*dialog);
        // Runs the deferred deletes, so the check below sees whether closing freed the dialog.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(dialog.isNull());
        EXPECT_TRUE(m_view->findChildren<NewsFeedAlertDialog*>().isEmpty());
    }
    // After all four ways of closing, the widget tree holds as many web views as before the first
    // load.
    EXPECT_EQ(WebViewCount(), viewsBefore) << "no web view is left behind";
}

TEST_F(NewsAlerts, AFatalAlertRunsModallyThenEndsTheLauncher)
{
    // "FATAL" in capitals is expected to be handled as fatal. The news item with no priority must
    // not appear in the dialog.
    StartOperator(R"({"en": [{"items": [)" + FeedItem("Servers closed", kJan5, "FATAL") + "," +
        FeedItem("news", kJan5, "") + "]}]}");
    bool timerActiveWhileOpen = true;
    QStringList shownItems;
    // The scripted prompter stands in for the modal run. It records the refresh timer's state and
    // the shown items, then rejects the dialog, and the launcher is still expected to end.
    m_prompter.HandleNextDialog([&](QDialog& dialog) {
        timerActiveWhileOpen = m_view->RefreshTimer().isActive();
        shownItems = Titles(static_cast<NewsFeedAlertDialog&>(dialog));
        // Unlike a high-alert dialog, the fatal one has no parent.
        EXPECT_EQ(dialog.parent(), nullptr);
        return int(QDialog::Rejected);
    });
    // RunInEventLoop gives the loop's exit code, and the fatal path must end the loop with 0.
    const int result = RunInEventLoop([&] {
        m_view->ConnectSignals(nullptr);
        EXPECT_TRUE(WaitForLoads(1));
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m_prompter.DialogTitles(), QStringList{QStringLiteral("Important Alerts")});
    EXPECT_EQ(shownItems, QStringList{QStringLiteral("Servers closed")});
    EXPECT_FALSE(timerActiveWhileOpen) << "no refresh while the dialog is open";
    EXPECT_TRUE(OpenAlertDialogs().isEmpty());
    // No acknowledgement is stored for a fatal item.
    EXPECT_TRUE(StoredAcknowledgement().isEmpty()) << "nothing remembered about a fatal alert";
}

TEST_F(NewsAlerts, FatalThenTheHighAlertHandlingBeforeTheEnd)
{
    // A lowercase "fatal" item and a later high item arrive in the same load.
    StartOperator(R"({"en": [{"items": [)" + FeedItem("fatal one", kJan5, "fatal") + "," +
        FeedItem("high one", kJan6, "high") + "]}]}");
    bool highShownBeforeFatal = false;
    m_prompter.HandleNextDialog([&](QDialog&) {
        // While the modal fatal dialog runs, no high-alert dialog may be open yet.
        highShownBeforeFatal = !OpenAlertDialogs().isEmpty();
        return int(QDialog::Accepted);
    });
    const int result = RunInEventLoop([&] {
        m_view->ConnectSignals(nullptr);
        EXPECT_TRUE(WaitForLoads(1));
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(highShownBeforeFatal) << "the fatal dialog comes first";
    EXPECT_EQ(m_prompter.DialogTitles().size(), 1);
    const QList<NewsFeedAlertDialog*> open = OpenAlertDialogs();
    // After the fatal dialog, the high item still gets its non-modal dialog, which stays open
    // after the loop has ended.
    ASSERT_EQ(open.size(), 1) << "the high-alert handling still ran";
    EXPECT_EQ(Titles(*open[0]), QStringList{QStringLiteral("high one")});
}

TEST_F(NewsAlerts, UndatedHighAlertsAreShownUntilTheEpochIsStored)
{
    // Neither date text parses: one is a word and the other has a month name that does not exist.
    StartOperator(R"({"en": [{"items": [)" + FeedItem("undated", "yesterday", "high") + "," +
        FeedItem("bad", "Mon, 05 Foo 2015 10:11:12 GMT", "high") + "]}]}");
    m_view->ConnectSignals(nullptr);
    ASSERT_TRUE(WaitForLoads(1));
    QList<NewsFeedAlertDialog*> open = OpenAlertDialogs();
    ASSERT_EQ(open.size(), 1);
    // Dates that cannot be parsed count as the epoch in UTC, so the epoch is the dialog's latest
    // date.
    EXPECT_EQ(open[0]->GetLatestAlertDate(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    PressOk(*open[0]);
    EXPECT_EQ(UserSettings::GetLastAlertAcknowledged(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));

    Refresh();
    ASSERT_TRUE(WaitForLoads(2));
    // The stored epoch equals the items' date, and only a later date shows.
    EXPECT_TRUE(OpenAlertDialogs().isEmpty()) << "the epoch is not earlier than itself";
}

TEST_F(NewsAlerts, TheAlertPageRunsNoScriptsAndHandsLinksToTheOpener)
{
    QWebView* view = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenAlertView(
        "<p id='marker'>before</p><script>document.getElementById('marker').textContent='after'</script>"
        "<a id='web' href='https://news.nimra.example/a'>web</a> <a id='file' "
        "href='file:///etc/passwd'>f</a>",
        &view));
    // The page may still be loading when OpenAlertView returns, so loadFinished is waited for only
    // while the marker is missing.
    QSignalSpy shown(view, &QWebView::loadFinished);
    if (view->page()->mainFrame()->findFirstElement(QStringLiteral("#marker")).isNull()) {
        ASSERT_TRUE(shown.wait(10000));
    }
    QWebFrame* frame = view->page()->mainFrame();
    // "before" means the inline script never ran.
    EXPECT_EQ(frame->findFirstElement(QStringLiteral("#marker")).toPlainText(), QStringLiteral("before"));
    // Both links are clicked at their centres. The expected list below holds only the https
    // address, so the file link must not reach the opener.
    for (const char* id : {"web", "file"})
        QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier,
            frame->findFirstElement(QStringLiteral("#") + QLatin1String(id)).geometry().center());
    EXPECT_EQ(m_opened.Opened(), QList<QUrl>{QUrl(QStringLiteral("https://news.nimra.example/a"))});
}

} // namespace
