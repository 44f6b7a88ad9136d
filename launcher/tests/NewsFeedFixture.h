#pragma once
// What the news-feed and news-alert tests stand on: a temporary HOME (the
// settings file), a Config made available (a temporary program folder), the
// locale manager in English, the scripted prompter, the URL opener's
// recorder, the launcher's messages, the test operator with a news_feed
// route per test (and the pictures of a static route) and a news view at its
// size in the main window.

#include "MessageRecorder.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "UrlOpenerRecorder.h"
#include "core/Config.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <string>

class NewsFeedFixture : public ::testing::Test {
protected:
    // The news view's size in the main window.
    static constexpr int kViewWidth = 357;
    static constexpr int kViewHeight = 196;

    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        ASSERT_TRUE(m_config.Load(QByteArray()));
        LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("en_US")));
        UserSettings::ResetForTest();
        m_view = std::make_unique<NewsFeedDisplayer>();
        m_view->resize(kViewWidth, kViewHeight);
        m_view->show();
        m_loaded = std::make_unique<QSignalSpy>(m_view.get(), &NewsFeedDisplayer::FeedLoaded);
    }
    void TearDown() override
    {
        m_loaded.reset();
        m_view.reset();
        UserSettings::ResetForTest();
    }

    // Starts the operator: "/" serves `feeds` (a JSON object of languages),
    // "/alt/" serves `altFeeds`, "/pictures/" the pictures of
    // ELD_PICTURES_DIR (de.png is 6 x 2) with `pictureFaults`; `faults`
    // apply to "/".
    void StartOperator(const std::string& feeds, const std::string& faults = "[]",
        const std::string& altFeeds = R"({"en": [{"items": [{"title": "alt"}]}]})",
        const std::string& pictureFaults = "[]")
    {
        m_operator = std::make_unique<testsupport::TestOperator>(
            R"({"routes": [{"prefix": "/", "service": "news_feed", "feeds": )" + feeds + R"(, "faults": )" +
            faults + R"(}, {"prefix": "/alt/", "service": "news_feed", "feeds": )" + altFeeds +
            R"(}, {"prefix": "/pictures/", "service": "static", "root": ")" ELD_PICTURES_DIR
            R"(", "faults": )" +
            pictureFaults + "}]}");
        Config::SetValue(QStringLiteral("URL.NewsFeed"), FeedUrl(), false);
    }
    QString Base() const { return QString::fromStdString(m_operator->BaseUrl()); }
    QString FeedUrl() const { return Base() + QStringLiteral("/{lang}/launcher-feed.xml"); }
    QStringList Requested() const
    {
        QStringList paths;
        for (const testsupport::OperatorRequest& request : m_operator->Journal())
            paths << QString::fromStdString(request.target);
        return paths;
    }
    // Runs the view's refresh (what its timer does).
    void Refresh() { QMetaObject::invokeMethod(m_view.get(), "start", Qt::DirectConnection); }
    // Waits for the count of FeedLoaded signals to reach `count`.
    bool WaitForLoads(int count)
    {
        while (m_loaded->count() < count) {
            if (!m_loaded->wait(10000))
                return false;
        }
        return true;
    }
    QList<bool> Loads() const
    {
        QList<bool> results;
        for (const QList<QVariant>& arguments : *m_loaded)
            results << arguments.at(0).toBool();
        return results;
    }
    // Connects the view and waits until its first page is parsed and shown.
    void ConnectAndShowFirstPage()
    {
        QSignalSpy shown(m_view.get(), &QWebView::loadFinished);
        m_view->ConnectSignals(nullptr);
        ASSERT_TRUE(WaitForLoads(1));
        if (shown.isEmpty()) {
            ASSERT_TRUE(shown.wait(10000));
        }
    }
    void AnnounceConfigCurrent() { m_config.Get().onDataCenterUpdated(nullptr); }
    // Waits (processing events) for a warning that starts with `start`.
    bool WaitForWarning(const QString& start) const { return m_messages.WaitForStart(QtWarningMsg, start); }

    TempInstall m_install{TempInstall::Binary::None};
    TempConfig m_config;
    LocaleManager m_locales;
    ScriptedPrompter m_prompter;
    UrlOpenerRecorder m_opened;
    MessageRecorder m_messages;
    std::unique_ptr<testsupport::TestOperator> m_operator;
    std::unique_ptr<NewsFeedDisplayer> m_view;
    std::unique_ptr<QSignalSpy> m_loaded;
};

// One RSS item for a scenario's "items" list.
inline std::string FeedItem(const std::string& title, const std::string& pubDate, const std::string& category,
    const std::string& description = "text")
{
    std::string item = R"({"title": )" + testsupport::JsonValue::Quote(title);
    if (!pubDate.empty())
        item += R"(, "pubDate": )" + testsupport::JsonValue::Quote(pubDate);
    if (!category.empty())
        item += R"(, "categories": [)" + testsupport::JsonValue::Quote(category) + "]";
    return item + R"(, "description": )" + testsupport::JsonValue::Quote(description) + "}";
}
