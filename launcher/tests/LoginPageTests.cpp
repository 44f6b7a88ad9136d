// The main window's login side with a real Patcher whose form is built and
// whose phase machine holds the launcher's own phases (its start-up is not
// run): the login page's links, the web and folder links through the URL
// opener's recorder, the main menu and its entries through the scripted
// prompter, the credentials and the login against the test operator, what
// follows a game start, log-out, transmogrify, the last-world check box, the
// transfer entry and the streaming client's hook.

#include "GameServicesFixture.h"
#include "LabelText.h"
#include "MessageRecorder.h"
#include "QtPrinters.h"
#include "ScopedEnv.h"
#include "ScriptedPrompter.h"
#include "TestApplication.h"
#include "UrlOpenerRecorder.h"
#include "WorldStatusPollingTestAccess.h"
#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "core/XmlReader.h"
#include "forms/MainPageButton.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "services/GameClientStarter.h"
#include "transfer/ShardTransfer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <QTimerEvent>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// There is one account, "player", with password "secret" and a single subscription. LogIn's
// default password matches, and "wrong" fails.
const std::string kAccounts = R"([{"user": "player", "password": "secret",
    "subscriptions": [{"name": "sub1", "description": "Subscription One"}]}])";

// The label's link target with the character references of the attribute
// read.
QString Href(const QLabel* label)
{
    // The entities are decoded with "&amp;" last, so that "&amp;lt;" becomes "&lt;" and not "<".
    QString href = LabelHref(label);
    href.replace(QLatin1String("&#39;"), QLatin1String("'"));
    href.replace(QLatin1String("&lt;"), QLatin1String("<"));
    href.replace(QLatin1String("&gt;"), QLatin1String(">"));
    href.replace(QLatin1String("&quot;"), QLatin1String("\""));
    return href.replace(QLatin1String("&amp;"), QLatin1String("&"));
}

QString PlainText(const QLabel* label)
{
    return LabelPlainText(label);
}

void SetValue(const char* key, const QString& value)
{
    Config::SetValue(QString::fromLatin1(key), value, false);
}

// The prompter, the opener and the locale manager are declared before the patcher, so they are
// destroyed after it, and the patcher's boxes, links and locale calls always reach them.
class LoginPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        // US English makes the labels' texts English and turns "{lang}" into "en".
        LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // The operator, the configuration and the window. `entries` are local
    // configuration entries added before the window is made.
    void Start(bool steam = false, const QByteArray& entries = {})
    {
        // Each Start builds its own game services with this account and a single world, Alpha, so
        // a repeated Start in a loop begins fresh.
        GameServicesScenario scenario;
        scenario.accounts = kAccounts;
        scenario.worlds = R"([{"name": "Alpha", "order": 1}])";
        m_services = std::make_unique<GameServicesFixture>(scenario);
        ASSERT_TRUE(m_services->Ready()) << m_services->Error().toStdString();
        // The entries are wrapped into a configuration document and read, with a 1 MiB limit,
        // before the Patcher exists, so the window is built with them.
        if (!entries.isEmpty()) {
            XmlReader reader(TempConfig::Document(entries), 1024 * 1024);
            ASSERT_TRUE(Config::ReadAppSettings(reader));
        }
        // The window is assembled by hand instead of by its start-up. The form comes first, the
        // link labels are then connected, and the phase manager is added before the labels are
        // written.
        m_patcher = std::make_unique<Patcher>(steam);
        m_patcher->m_pUI->setupUi(m_patcher.get());
        m_patcher->m_pUI->swFlow->SetPatcher(m_patcher.get());
        m_patcher->ConnectLinkLabels();
        m_patcher->m_pPhaseManager = new PhaseManager(m_patcher.get());
        m_starter = m_patcher->m_pGameClientStarter;
        m_patcher->UpdateLoginPhaseLabels();
    }

    void TearDown() override
    {
        // The patcher is released first, while the services it was built against still exist.
        // TearDown is also called inside loops so that Start can run again.
        m_patcher.reset();
        m_services.reset();
        // Some rows switch to German, so English is restored for the next test or row.
        LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    Ui_Patcher& Ui() const { return *m_patcher->m_pUI; }
    PhaseType Phase() const { return m_patcher->m_pPhaseManager->GetCurrentPhaseType(); }

    // Counts the login requests whose body contains "LoginAccount", meaning one per real login.
    size_t LoginAccounts() const
    {
        size_t count = 0;
        for (const auto& request : m_services->LoginRequests())
            count += request.body.find("LoginAccount") != std::string::npos ? 1 : 0;
        return count;
    }

    // rfind at position 0 is a starts-with test: only paths beginning with "/status/" are counted.
    size_t StatusRequests() const
    {
        size_t count = 0;
        for (const auto& request : m_services->Operator().Journal())
            count += request.path.rfind("/status/", 0) == 0 ? 1 : 0;
        return count;
    }

    // A real login of "player" through the login page.
    void LogIn(const QString& password = QStringLiteral("secret"))
    {
        bool done = false;
        const auto connection = QObject::connect(m_starter, &GameClientStarter::AuthenticationComplete,
            m_patcher.get(), [&](bool) { done = true; });
        Ui().comboUsername->setEditText(QStringLiteral("player"));
        Ui().txtPassword->setText(password);
        Ui().loginButton->click();
        ASSERT_TRUE(WaitUntil([&] { return done; }));
        // The lambda holds a reference to the local done flag, so it is disconnected before LogIn
        // returns, and later signals cannot write to it.
        QObject::disconnect(connection);
    }

    QStringList OpenedUrls() const
    {
        QStringList urls;
        for (const QUrl& url : m_opener.Opened())
            urls << url.toString();
        return urls;
    }

    ScriptedPrompter m_prompter; // fails the test on an assertion box
    // Addresses are recorded here instead of being opened.
    UrlOpenerRecorder m_opener;
    // The static LocaleManager calls in these tests only work while this instance exists.
    LocaleManager m_locales;
    std::unique_ptr<GameServicesFixture> m_services;
    std::unique_ptr<Patcher> m_patcher;
    // The starter is owned by the patcher; this pointer is valid only between Start and TearDown.
    GameClientStarter* m_starter = nullptr;
};

TEST_F(LoginPage, LinkLabelTable)
{
    // Each row gives the expected targets of the two links; an empty string means no link.
    const struct {
        const char* name;
        bool steam;
        QByteArray entries;
        bool german;
        QString createHref;
        QString forgotHref;
    } rows[] = {
        {"plain", false,
            "<add key='URL.NewAccount' value='https://a.example/new'/>"
            "<add key='URL.ForgotPassword' value='https://a.example/lost'/>",
            false, "https://a.example/new", "https://a.example/lost"},
        {"steam without its key", true, "<add key='URL.NewAccount' value='https://a.example/new'/>", false,
            "https://a.example/new", ""},
        {"steam with its key", true,
            "<add key='URL.NewAccount' value='https://a.example/new'/>"
            "<add key='URL.NewAccount.Steam' value='https://s.example/steam'/>",
            false, "https://s.example/steam", ""},
        {"the steam key without -steam", false,
            "<add key='URL.NewAccount' value='https://a.example/new'/>"
            "<add key='URL.NewAccount.Steam' value='https://s.example/steam'/>",
            false, "https://a.example/new", ""},
        {"language", false, "<add key='URL.ForgotPassword' value='https://a.example/{lang}/lost'/>", true, "",
            "https://a.example/de/lost"},
        {"apostrophe and angle", false, "<add key='URL.NewAccount' value=\"https://a.example/x'y&lt;z\"/>",
            false, "https://a.example/x'y<z", ""},
        {"file", false,
            "<add key='URL.NewAccount' value='file:///etc/passwd'/>"
            "<add key='URL.ForgotPassword' value='javascript:alert(1)'/>",
            false, "", ""},
        {"custom scheme", false, "<add key='URL.NewAccount' value='corvane://run/x'/>", false, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.steam, row.entries);
        if (row.german)
            LocaleManager::SetCurrentLocale(QLocale(QLocale::German, QLocale::Germany));
        m_patcher->UpdateLoginPhaseLabels();
        EXPECT_EQ(Href(Ui().lblCreateAccount), row.createHref) << Ui().lblCreateAccount->text().toStdString();
        EXPECT_EQ(Href(Ui().lblForgotPassword), row.forgotHref);
        // The refresh label carries the same target as the forgotten-password label.
        EXPECT_EQ(Href(Ui().lblRefresh), row.forgotHref);
        EXPECT_EQ(PlainText(Ui().lblCreateAccount), QStringLiteral("Create your game account"));
        EXPECT_EQ(PlainText(Ui().lblForgotPassword), QStringLiteral("Lost your password?"));
        EXPECT_EQ(PlainText(Ui().lblRefresh), QStringLiteral("Refresh"));
        // A link is written with the default orange style; a refused or absent address leaves
        // plain text with no anchor.
        if (!row.createHref.isEmpty()) {
            EXPECT_TRUE(
                Ui().lblCreateAccount->text().startsWith(QStringLiteral("<a style='color:orange' href='")));
        } else {
            EXPECT_FALSE(Ui().lblCreateAccount->text().contains(QStringLiteral("<a")));
        }

        // The labels' links open what the labels show.
        const int base = m_opener.Opened().size();
        emit Ui().lblCreateAccount->linkActivated(QStringLiteral("ignored"));
        emit Ui().lblForgotPassword->linkActivated(QStringLiteral("ignored"));
        QList<QUrl> expected;
        for (const QString& href : {row.createHref, row.forgotHref}) {
            if (!href.isEmpty())
                expected << QUrl(href);
        }
        EXPECT_EQ(m_opener.Opened().mid(base), expected);
        // TearDown runs by hand here so that the next row's Start begins fresh.
        TearDown();
    }
}

TEST_F(LoginPage, TheStyleIsConfigurableAndEscapedAndTheConfigurationWritesTheLabelsAgain)
{
    // The style value tries to close the style attribute and add an attribute of its own.
    ASSERT_NO_FATAL_FAILURE(Start(false,
        "<add key='URL.NewAccount' value='https://a.example/new'/>"
        "<add key='Launcher.LoginPhaseLinkStyle' value=\"color:red' onclick='x\"/>"));
    const QString text = Ui().lblCreateAccount->text();
    EXPECT_FALSE(text.contains(QStringLiteral("' onclick='"))) << text.toStdString();
    // The single quotes become "&#39;" inside the style, so the value cannot leave the attribute.
    EXPECT_TRUE(text.startsWith(QStringLiteral("<a style='color:red&#39; onclick=&#39;x' href='")))
        << text.toStdString();
    EXPECT_EQ(Href(Ui().lblCreateAccount), QStringLiteral("https://a.example/new"));

    SetValue("URL.NewAccount", QStringLiteral("https://b.example/other"));
    SetValue("Launcher.LoginPhaseLinkStyle", QStringLiteral("color:blue"));
    // OnConfigUpdated writes the labels again from the new values of both the address and the
    // style.
    m_patcher->OnConfigUpdated();
    EXPECT_EQ(Href(Ui().lblCreateAccount), QStringLiteral("https://b.example/other"));
    EXPECT_TRUE(Ui().lblCreateAccount->text().startsWith(QStringLiteral("<a style='color:blue'")));
}

TEST_F(LoginPage, ButtonsAndActionsOpenTheirConfiguredPages)
{
    ASSERT_NO_FATAL_FAILURE(Start(false,
        "<add key='URL.Account' value='https://acct.example/{lang}/home'/>"
        "<add key='URL.Community' value='https://community.example/'/>"
        "<add key='URL.Support' value='http://support.example/help'/>"));
    // Three buttons and the account action share URL.Account, whose "{lang}" becomes "en".
    const struct {
        const char* name;
        std::function<void()> act;
        QString url;
    } rows[] = {
        {"account button", [&] { Ui().accountButton->click(); }, "https://acct.example/en/home"},
        {"purchase button", [&] { Ui().purchaseButton->click(); }, "https://acct.example/en/home"},
        {"reactivate button", [&] { Ui().reactivateButton->click(); }, "https://acct.example/en/home"},
        {"account action", [&] { Ui().actionOpen_Account->trigger(); }, "https://acct.example/en/home"},
        {"community action", [&] { Ui().actionOpen_Community->trigger(); }, "https://community.example/"},
        {"support action", [&] { Ui().actionOpen_Support->trigger(); }, "http://support.example/help"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int base = m_opener.Opened().size();
        MessageRecorder messages;
        row.act();
        EXPECT_EQ(OpenedUrls().mid(base), QStringList{row.url});
        // A web address, whether http or https, opens without any warning.
        EXPECT_TRUE(messages.Texts(QtWarningMsg).isEmpty());
    }

    // Anything but a web address opens nothing and says so once.
    for (const char* refused : {"file:///etc/passwd", "corvane://run/me", "javascript:alert(1)"}) {
        SCOPED_TRACE(refused);
        SetValue("URL.Account", QString::fromLatin1(refused));
        const int base = m_opener.Opened().size();
        MessageRecorder messages;
        Ui().accountButton->click();
        EXPECT_EQ(m_opener.Opened().size(), base);
        EXPECT_EQ(messages.Texts(QtWarningMsg).size(), 1)
            << messages.Texts(QtWarningMsg).join('|').toStdString();
    }
}

// Without any configured address, the buttons, actions and links open nothing, and the label has
// no link.
TEST_F(LoginPage, AnAbsentAddressOpensNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    Ui().accountButton->click();
    Ui().actionOpen_Community->trigger();
    Ui().actionOpen_Support->trigger();
    emit Ui().lblCreateAccount->linkActivated(QString());
    emit Ui().lblForgotPassword->linkActivated(QString());
    EXPECT_TRUE(m_opener.Opened().isEmpty());
    EXPECT_EQ(Href(Ui().lblCreateAccount), QString());
}

TEST_F(LoginPage, MainMenuEntriesBeforeAndAfterTheLogin)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const QStringList tail = {QStringLiteral("Options ..."), QStringLiteral("Explore Screenshots Folder"),
        QStringLiteral("Explore Log Folder"), QStringLiteral("About...")};
    // Each call builds a fresh menu. It is parented to the patcher, and the unique_ptr deletes it,
    // which also removes it from the parent.
    const auto entries = [&] {
        QStringList texts;
        const std::unique_ptr<QMenu> menu = m_patcher->BuildMainMenu();
        EXPECT_EQ(menu->parent(), m_patcher.get());
        for (QAction* action : menu->actions())
            texts << action->text();
        return texts;
    };
    EXPECT_EQ(entries(), tail);
    // Transmogrify is enabled, but the entry is still absent before a login.
    SetValue("EnableTransmogrify", QStringLiteral("TRUE"));
    EXPECT_EQ(entries(), tail) << "transmogrify only after a login";

    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_TRUE(m_starter->m_bAuthenticated);
    // After a login, Logout comes first and Transmogrify second; the fixed entries follow.
    EXPECT_EQ(entries(), QStringList({QStringLiteral("Logout"), QStringLiteral("Transmogrify")}) + tail);
    // Lowercase "false" removes the Transmogrify entry again.
    SetValue("EnableTransmogrify", QStringLiteral("false"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("Logout")} + tail);

    // The menu button runs the menu through the prompter.
    Ui().btnMenu->click();
    ASSERT_EQ(m_prompter.Menus().size(), 1u);
    EXPECT_EQ(m_prompter.Menus()[0], QStringList{QStringLiteral("Logout")} + tail);
}

TEST_F(LoginPage, EachMenuEntryReachesItsSlot)
{
    // The backslash in the document folder counts as a separator, so the screenshots folder
    // becomes "Nimra Online/Shots" under Documents.
    ASSERT_NO_FATAL_FAILURE(Start(false,
        "<add key='Product.DocumentFolder' value='Nimra Online\\Shots'/>"
        "<add key='EnableTransmogrify' value='true'/>"));
    ASSERT_NO_FATAL_FAILURE(LogIn());

    // The two folders the launcher builds itself, never anything else.
    m_prompter.PickNextMenuEntry(QStringLiteral("Explore Screenshots Folder"));
    Ui().btnMenu->click();
    m_prompter.PickNextMenuEntry(QStringLiteral("Explore Log Folder"));
    Ui().btnMenu->click();
    const QString documents = QString::fromStdString(platform::DocumentsDir());
    EXPECT_EQ(m_opener.Opened(),
        QList<QUrl>({QUrl::fromLocalFile(documents + QStringLiteral("/Nimra Online/Shots")),
            QUrl::fromLocalFile(GetGameDataFolder())}));
    // Opening the screenshots folder creates it first if it is missing.
    EXPECT_TRUE(QFileInfo(documents + QStringLiteral("/Nimra Online/Shots")).isDir());

    m_prompter.PickNextMenuEntry(QStringLiteral("Options ..."));
    Ui().btnMenu->click();
    // "Options ..." opens exactly one dialog through the prompter.
    EXPECT_EQ(m_prompter.DialogTitles().size(), 1);

    m_prompter.PickNextMenuEntry(QStringLiteral("About..."));
    Ui().btnMenu->click();
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes().back().title, QStringLiteral("About"));

    m_prompter.PickNextMenuEntry(QStringLiteral("Transmogrify"));
    Ui().btnMenu->click();
    EXPECT_EQ(Phase(), PhaseType_Transmogrify);

    m_prompter.PickNextMenuEntry(QStringLiteral("Logout"));
    Ui().btnMenu->click();
    EXPECT_EQ(Phase(), PhaseType_Authentication);
    EXPECT_FALSE(m_starter->m_bAuthenticated);
    // There are six clicks and six menus recorded, one for each entry picked.
    EXPECT_EQ(m_prompter.Menus().size(), 6u);
}

TEST_F(LoginPage, ADocumentFolderLeadingOutsideOpensNothing)
{
    // Each value leads out of Documents or is absolute, so nothing opens and exactly one warning
    // is logged.
    for (const char* folder : {"..", "Nimra/../..", "/etc", "..\\x"}) {
        SCOPED_TRACE(folder);
        ASSERT_NO_FATAL_FAILURE(Start());
        SetValue("Product.DocumentFolder", QString::fromLatin1(folder));
        MessageRecorder messages;
        m_patcher->OnExploreScreenshotsMenuItem();
        EXPECT_TRUE(m_opener.Opened().isEmpty());
        EXPECT_EQ(messages.Texts(QtWarningMsg).size(), 1);
        TearDown();
    }
}

TEST_F(LoginPage, AboutBoxShowsVersionAndBuildDate)
{
    // ReadCompilerDate reads the form of the standard __DATE__ macro: a month abbreviation, a day
    // padded with a space, and the year. An unknown month or an empty string gives an invalid
    // date.
    EXPECT_EQ(Patcher::ReadCompilerDate(QStringLiteral("Apr  9 2024")), QDate(2024, 4, 9));
    EXPECT_EQ(Patcher::ReadCompilerDate(QStringLiteral("Dec 31 1999")), QDate(1999, 12, 31));
    EXPECT_FALSE(Patcher::ReadCompilerDate(QStringLiteral("Foo 9 2024")).isValid());
    EXPECT_FALSE(Patcher::ReadCompilerDate(QString()).isValid());

    ASSERT_NO_FATAL_FAILURE(Start());
    m_patcher->OnAboutMenuItem();
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    const Prompter::Box& box = m_prompter.Boxes()[0];
    EXPECT_EQ(box.title, QStringLiteral("About"));
    EXPECT_EQ(box.parent, m_patcher.get());
    EXPECT_TRUE(box.text.contains(QStringLiteral(ELD_LAUNCHER_VERSION))) << box.text.toStdString();
    // The build date shown must parse back as a US English short date.
    const QString built = Patcher::BuildDateText();
    EXPECT_TRUE(
        QLocale(QLocale::English, QLocale::UnitedStates).toDate(built, QLocale::ShortFormat).isValid())
        << built.toStdString();
    EXPECT_TRUE(box.text.contains(built));
}

TEST_F(LoginPage, CredentialsEnableTheLoginWhichReachesTheOperator)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The login button is enabled only while both the user name and the password are not empty.
    EXPECT_FALSE(Ui().loginButton->isEnabled());
    Ui().comboUsername->setEditText(QStringLiteral("player"));
    EXPECT_FALSE(Ui().loginButton->isEnabled());
    Ui().txtPassword->setText(QStringLiteral("secret"));
    EXPECT_TRUE(Ui().loginButton->isEnabled());
    Ui().comboUsername->setEditText(QString());
    EXPECT_FALSE(Ui().loginButton->isEnabled());
    Ui().comboUsername->setEditText(QStringLiteral("player"));
    ASSERT_TRUE(Ui().loginButton->isEnabled());

    Ui().loginButton->click();
    // The button is disabled during the login, which stops a second login from being started.
    EXPECT_FALSE(Ui().loginButton->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return m_starter->m_bAuthenticated; }));
    EXPECT_EQ(LoginAccounts(), 1u);
    // The login's progress reaches the status line, without the password.
    EXPECT_FALSE(Ui().temporaryStatusMessage->text().isEmpty());
    EXPECT_FALSE(Ui().temporaryStatusMessage->text().contains(QStringLiteral("secret")));
}

TEST_F(LoginPage, AFailedLoginSelectsThePasswordAndEnablesTheButton)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(LogIn(QStringLiteral("wrong")));
    // After a failed login, the password is selected so it can be typed again, and no box repeats
    // it.
    EXPECT_FALSE(m_starter->m_bAuthenticated);
    EXPECT_EQ(Ui().txtPassword->selectedText(), QStringLiteral("wrong"));
    EXPECT_TRUE(Ui().loginButton->isEnabled());
    for (const Prompter::Box& box : m_prompter.Boxes())
        EXPECT_FALSE(box.text.contains(QStringLiteral("wrong"))) << box.text.toStdString();
}

TEST_F(LoginPage, AWrongPasswordIsALoginFailure)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    MessageRecorder messages;
    ASSERT_NO_FATAL_FAILURE(LogIn(QStringLiteral("wrong")));
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    const Prompter::Box& box = m_prompter.Boxes()[0];
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.title, QStringLiteral("Login failed"));
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("The username and/or password provided is incorrect.")))
        << box.text.toStdString();
    EXPECT_TRUE(messages.Contains(QtWarningMsg, QStringLiteral("Patcher::OnClientLaunched - Login failed!")));
    // A rejected password is reported as a login failure, never as a failed launch of the client.
    const QStringList lines = messages.Texts(QtWarningMsg) + messages.Texts(QtCriticalMsg);
    EXPECT_TRUE(lines.filter(QStringLiteral("Failed to launch client")).isEmpty())
        << lines.join(QLatin1Char('\n')).toStdString();
    // The starter's failure report: a line break alone, then the text.
    const QStringList criticals = messages.Texts(QtCriticalMsg);
    const int blank = criticals.indexOf(QStringLiteral("\n"));
    ASSERT_GE(blank, 0) << criticals.join(QLatin1Char('|')).toStdString();
    ASSERT_LT(blank + 1, criticals.size());
    EXPECT_TRUE(
        criticals[blank + 1].startsWith(QStringLiteral("GameClientStart::AdmitFailure - strError: ")));
    // A later failure of the game's start is told as such again.
    m_patcher->OnClientLaunched(false, QStringLiteral("x"));
    ASSERT_EQ(m_prompter.Boxes().size(), 2u);
    EXPECT_EQ(m_prompter.Boxes()[1].title, QStringLiteral("Failed to launch client"));
}

TEST_F(LoginPage, TheRefreshLinkLogsInAgain)
{
    ASSERT_NO_FATAL_FAILURE(Start(false, "<add key='URL.ForgotPassword' value='https://a.example/lost'/>"));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_EQ(LoginAccounts(), 1u);
    bool done = false;
    QObject::connect(
        m_starter, &GameClientStarter::AuthenticationComplete, m_patcher.get(), [&](bool) { done = true; });
    // During the second login, the refresh link is disabled and hidden, and its disabled copy is
    // shown in its place; after completion, all three are restored.
    emit Ui().lblRefresh->linkActivated(QStringLiteral("https://a.example/lost"));
    EXPECT_FALSE(Ui().lblRefresh->isEnabled());
    EXPECT_TRUE(Ui().lblRefresh->isHidden());
    EXPECT_FALSE(Ui().lblRefreshDisabled->isHidden());
    ASSERT_TRUE(WaitUntil([&] { return done; }));
    EXPECT_EQ(LoginAccounts(), 2u);
    EXPECT_TRUE(Ui().lblRefresh->isEnabled());
    EXPECT_FALSE(Ui().lblRefresh->isHidden());
    EXPECT_TRUE(Ui().lblRefreshDisabled->isHidden());
    EXPECT_TRUE(m_opener.Opened().isEmpty()) << "the refresh link opens no page";

    emit Ui().lblRefresh->linkHovered(QString());
    // Hovering sets the pointing-hand cursor on the refresh link.
    EXPECT_EQ(Ui().lblRefresh->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(LoginPage, AfterTheGameStarted)
{
    // With multiple instances, the window returns to the login and the password is cleared. With a
    // single instance, the game-running phase is entered and the password stays.
    const struct {
        const char* name;
        bool keepOpen;
        bool multiple;
        PhaseType phase;
    } rows[] = {
        {"kept open, several instances", true, true, PhaseType_Authentication},
        {"kept open, one instance", true, false, PhaseType_GameIsRunning},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(Start());
        UserSettings::SetKeepLauncherOpen(row.keepOpen);
        UserSettings::SetAllowMultipleInstances(row.multiple);
        ASSERT_NO_FATAL_FAILURE(LogIn());
        // The index is set first so the test can check that it is reset to -1.
        m_patcher->m_nSelectedWorldIndex = 0;
        m_patcher->OnClientLaunched(true, QString());
        EXPECT_FALSE(m_starter->m_bAuthenticated) << "the starter was reset";
        EXPECT_EQ(m_patcher->m_nSelectedWorldIndex, -1);
        EXPECT_EQ(Phase(), row.phase);
        EXPECT_EQ(Ui().txtPassword->text().isEmpty(), row.multiple);
        // m_bClientLaunched is set only when the launcher waits in the game-running phase.
        EXPECT_EQ(m_patcher->m_bClientLaunched, !row.multiple);
        TearDown();
    }

    // Not kept open: the window closes, which ends the loop.
    ASSERT_NO_FATAL_FAILURE(Start());
    UserSettings::SetKeepLauncherOpen(false);
    // Only the close may end the loop; the guard is a deadline for a
    // failing run, never waited for by a passing one.
    QTimer::singleShot(0, m_patcher.get(), [&] {
        m_patcher->show();
        m_patcher->OnClientLaunched(true, QString());
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kLoopNotEnded); });
    guard.start(10000);
    const int result = QApplication::exec();
    // A result of 0 means the window's close ended the loop, not the guard.
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(m_patcher->isVisible());
    EXPECT_TRUE(m_prompter.Boxes().empty());
}

TEST_F(LoginPage, AFailedGameStartShowsWhy)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    MessageRecorder messages;
    m_patcher->OnClientLaunched(false, QStringLiteral("x"));
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(m_prompter.Boxes()[0].title, QStringLiteral("Failed to launch client"));
    EXPECT_EQ(m_prompter.Boxes()[0].text, QStringLiteral("x"));
    EXPECT_TRUE(messages.Contains(
        QtWarningMsg, QStringLiteral("Patcher::OnClientLaunched - Failed to launch client!")));
}

TEST_F(LoginPage, LogOutReturnsToTheLoginAndStopsThePolling)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // "player" is made most recent, so it heads the list that the combo box is checked against
    // after the logout.
    UserSettings::MakeAccountMostRecent(QStringLiteral("older"));
    UserSettings::MakeAccountMostRecent(QStringLiteral("player"));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    // The flag is set so the test can check that the logout clears it.
    m_patcher->m_bTransmogrifyChosen = true;
    Config::StartWorldStatusPolling();
    const int timer = WorldStatusPollingTestAccess::TimerId();
    // A positive timer ID shows that polling is running.
    ASSERT_GT(timer, 0);
    // The start's own fetch first.
    ASSERT_TRUE(WaitUntil([&] { return StatusRequests() > 0; }));
    const size_t statusBefore = StatusRequests();

    m_patcher->OnLogoutMenuItem();
    EXPECT_FALSE(m_patcher->m_bTransmogrifyChosen);
    EXPECT_TRUE(Ui().txtPassword->text().isEmpty());
    QStringList names;
    for (int i = 0; i < Ui().comboUsername->count(); ++i)
        names << Ui().comboUsername->itemText(i);
    EXPECT_EQ(names, UserSettings::GetUserNames());
    EXPECT_EQ(names.value(0), QStringLiteral("player"));
    EXPECT_FALSE(m_starter->m_bAuthenticated);
    EXPECT_EQ(Phase(), PhaseType_Authentication);
    EXPECT_EQ(Ui().swFlow->currentWidget(), Ui().pageLogin);

    // The tick of the stopped polling sends nothing.
    QTimerEvent tick(timer);
    QCoreApplication::sendEvent(Config::GetInstance(), &tick);
    WaitUntil([] { return false; }, 150);
    EXPECT_EQ(StatusRequests(), statusBefore);
}

TEST_F(LoginPage, TransmogrifyContinueAndMenuEntry)
{
    ASSERT_NO_FATAL_FAILURE(Start(false, "<add key='EnableTransmogrify' value='TRUE'/>"));
    int selected = 0;
    QObject::connect(
        m_patcher.get(), &Patcher::TransmogrifyAccountSelected, m_patcher.get(), [&] { ++selected; });
    // Continue stores the account text, sets the flag, and emits TransmogrifyAccountSelected
    // exactly once.
    Ui().txtTransmogrify->setText(QStringLiteral("alt account"));
    Ui().continueButton->click();
    EXPECT_TRUE(m_patcher->m_bTransmogrifyChosen);
    EXPECT_EQ(Config::GetTransmogrifyAccount(), QStringLiteral("alt account"));
    EXPECT_EQ(selected, 1);

    // The menu entry clears the choice and shows the transmogrify page again.
    m_patcher->OnTransmogrifyMenuItem();
    EXPECT_FALSE(m_patcher->m_bTransmogrifyChosen);
    EXPECT_EQ(Phase(), PhaseType_Transmogrify);
    EXPECT_EQ(Ui().swFlow->currentWidget(), Ui().pageTransmogrify);
}

TEST_F(LoginPage, EnterLastPlayedWorldCheckBoxTable)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UserSettings::SetLastPlayedWorld(QStringLiteral("player"), QStringLiteral("Alpha"));
    // The box is shown only for a single instance and an account with a last world. It is checked
    // only when select-last is set as well; "newcomer" has no last world.
    const struct {
        const char* name;
        const char* account;
        bool multiple;
        bool selectLast;
        bool shown;
    } rows[] = {
        {"one instance, a last world, selected", "player", false, true, true},
        {"one instance, a last world, not selected", "player", false, false, true},
        {"several instances", "player", true, true, false},
        {"no last world", "newcomer", false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UserSettings::SetAllowMultipleInstances(row.multiple);
        UserSettings::SetSelectLastPlayedWorld(row.selectLast);
        Ui().comboUsername->setEditText(QString::fromLatin1(row.account));
        // The box is forced to shown and checked before each call, so the call itself must hide it
        // or clear it.
        Ui().checkEnterLastPlayed->setChecked(true);
        Ui().checkEnterLastPlayed->show();
        m_patcher->OnAllowMultipleInstancesChanged();
        EXPECT_EQ(!Ui().checkEnterLastPlayed->isHidden(), row.shown);
        EXPECT_EQ(Ui().checkEnterLastPlayed->isChecked(), row.shown && row.selectLast);
        if (row.shown) {
            EXPECT_EQ(Ui().checkEnterLastPlayed->text(), QStringLiteral("Enter last played world \"Alpha\""));
        }
    }
}

TEST_F(LoginPage, TransferButtonAndDialog)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const char* value : {"TRUE", "true", "false", "", "1"}) {
        SCOPED_TRACE(value);
        SetValue("ShardTransfer.Enabled", QString::fromLatin1(value));
        m_patcher->UpdateTransferButton();
        // Only "TRUE" in any letter case shows the button; "1" and the empty string hide it.
        EXPECT_EQ(!Ui().transferButton->isHidden(), QString::fromLatin1(value).toUpper() == "TRUE");
    }

    // The dialog runs modally with a dragger: a press and a move move it.
    QPoint moved;
    QPoint before;
    // The handler takes the place of the modal run. It presses at global (105, 105) and moves to
    // (145, 125), so the dialog moves by (40, 20). Returning Rejected closes it.
    m_prompter.HandleNextDialog([&](QDialog& dialog) {
        EXPECT_NE(qobject_cast<ShardTransfer*>(&dialog), nullptr);
        dialog.move(100, 100);
        before = dialog.frameGeometry().topLeft();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(105, 105), Qt::LeftButton,
            Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &press);
        QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(145, 125), Qt::NoButton, Qt::LeftButton,
            Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &move);
        moved = dialog.frameGeometry().topLeft();
        return int(QDialog::Rejected);
    });
    Ui().transferButton->click();
    EXPECT_EQ(m_prompter.DialogTitles().size(), 1);
    EXPECT_EQ(moved - before, QPoint(40, 20));
    // No ShardTransfer is left among the patcher's children once the dialog has closed.
    EXPECT_TRUE(m_patcher->findChildren<ShardTransfer*>().isEmpty());
}

TEST(StreamingClientHook, LoadsNothing)
{
    TestApplication();
    TempInstall install(TempInstall::Binary::None);
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    TempConfig config;
    // The probe library is copied into the folder that the registry value names. The variable
    // tells the probe which marker file to create once it is loaded.
    const QString folder = install.Root() + QStringLiteral("/streaming");
    const QString library = folder + QStringLiteral("/libdetourfileops.so");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::copy(QStringLiteral(ELD_DETOUR_PROBE), library));
    const QString marker = install.Root() + QStringLiteral("/loaded");
    platform_test::ScopedEnv markerVariable("ELD_DETOUR_MARKER", marker.toStdString());
    const QString registry = install.Root() + QStringLiteral("/registry.ini");
    ASSERT_TRUE(install.WriteFile(
        registry, "[Software\\HappyCloud]\nHC_InstallDir=" + QFile::encodeName(folder) + "\n"));
    // The registry is read from a test file here and then checked to return the folder.
    platform::SetRegistryFilePath(platform::RegistryHive::CurrentUser, registry.toStdString());
    EXPECT_EQ(platform::RegistryReadString(
                  platform::RegistryHive::CurrentUser, "Software\\HappyCloud", "HC_InstallDir")
                  .value_or(std::string()),
        folder.toStdString());

    {
        Patcher patcher(false);
        // The hook reports failure, and the probe is never loaded: no marker is left, and the
        // library does not appear in /proc/self/maps.
        EXPECT_FALSE(patcher.LoadStreamingClientHook());
    }
    // The registry path is reset before the assertions, so a failure cannot leave it pointing at
    // the test file.
    platform::SetRegistryFilePath(platform::RegistryHive::CurrentUser, std::string());
    EXPECT_FALSE(QFileInfo::exists(marker));
    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_FALSE(maps.readAll().contains("libdetourfileops"));

    // The probe itself works: loaded, it leaves its marker.
    void* handle = dlopen(QFile::encodeName(library).constData(), RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_TRUE(QFileInfo::exists(marker));
    dlclose(handle);
}

} // namespace
