// The main window around login, game start and links: the login page's
// links and credentials, the hand-over to the game client starter, what
// follows the game client's start, log-out and transmogrify, the main menu
// with its folders and About box, the web links, the login-queue lines and
// the search for this installation's running game client.

#include "app/Patcher.h"
#include "app/PhaseManager.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "core/LocaleManager.h"
#include "core/Prompter.h"
#include "core/UrlOpener.h"
#include "core/UserSettings.h"
#include "forms/AdViewer.h"
#include "forms/Dragger.h"
#include "forms/MainPageButton.h"
#include "platform/Folders.h"
#include "platform/GameClientLocator.h"
#include "services/GameClientStarter.h"
#include "transfer/ShardTransfer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QtDebug>

namespace {

// The configured value of `key`; null when the key is absent.
QString ConfiguredUrl(const QString& key)
{
    QString value;
    return Config::TryGetValue(key, value) ? value : QString();
}

// A login-page link: the caption as a link to `target` (already escaped, see
// Patcher::LinkTarget), or the caption alone without a target.
QString LoginLinkHtml(const QString& style, const QString& target, const QString& caption)
{
    const QString text = caption.toHtmlEscaped();
    if (target.isNull())
        return text;
    const QString escapedStyle = style.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
    return QStringLiteral("<a style='%1' href='%2'>%3</a>").arg(escapedStyle, target, text);
}

} // namespace

// --- Links ------------------------------------------------------------------------

QString Patcher::NewAccountUrlKey() const
{
    const QString steamKey = QStringLiteral("URL.NewAccount.Steam");
    return m_bSteam && Config::ContainsKey(steamKey) ? steamKey : QStringLiteral("URL.NewAccount");
}

void Patcher::UpdateLoginPhaseLabels()
{
    if (m_pUI->lblCreateAccount == nullptr)
        return;
    QString style;
    // The style comes with the server's configuration: one that could name
    // something to load (a url(), an escape that could spell one) is not used.
    if (!Config::TryGetValue(QStringLiteral("Launcher.LoginPhaseLinkStyle"), style) ||
        style.contains(QLatin1String("url"), Qt::CaseInsensitive) || style.contains(QLatin1Char('\\')) ||
        style.contains(QLatin1Char('@')))
        style = QStringLiteral("color:orange");
    const QString forgotPassword = LinkTarget(QStringLiteral("URL.ForgotPassword"));
    m_pUI->lblCreateAccount->setText(
        LoginLinkHtml(style, LinkTarget(NewAccountUrlKey()), tr("Create your game account")));
    m_pUI->lblForgotPassword->setText(LoginLinkHtml(style, forgotPassword, tr("Lost your password?")));
    m_pUI->lblRefresh->setText(LoginLinkHtml(style, forgotPassword, tr("Refresh")));
}

void Patcher::OpenLocalizedUrl(const QString& url)
{
    if (url.isNull())
        return;
    QString localized;
    LocaleManager::Localize(url, localized);
    (void)UrlOpener::Open(QUrl(localized)); // the opener logs what it refuses
}

void Patcher::OnCreateGameAccountClicked(QString)
{
    OpenLocalizedUrl(ConfiguredUrl(NewAccountUrlKey()));
}

void Patcher::OnForgotPasswordClicked(QString)
{
    OpenLocalizedUrl(ConfiguredUrl(QStringLiteral("URL.ForgotPassword")));
}

void Patcher::OnSubscriptionRefreshClicked(QString)
{
    // A plain connection: OnAuthenticationComplete removes it once it ran.
    connect(m_pGameClientStarter, &GameClientStarter::AuthenticationComplete, this,
        &Patcher::OnAuthenticationComplete);
    m_pUI->lblRefresh->setEnabled(false);
    m_pUI->lblRefresh->hide();
    m_pUI->lblRefreshDisabled->show();
    m_pGameClientStarter->StartClient_LoginAccount();
}

void Patcher::OnSubscriptionRefreshHovered(QString)
{
    m_pUI->lblRefresh->setCursor(Qt::PointingHandCursor);
}

void Patcher::OnCreateGameAccountHovered(QString)
{
    m_pUI->lblCreateAccount->setCursor(Qt::PointingHandCursor);
}

void Patcher::OnForgotPasswordHovered(QString)
{
    m_pUI->lblForgotPassword->setCursor(Qt::PointingHandCursor);
}

void Patcher::on_purchaseButton_clicked()
{
    OpenLocalizedUrl(ConfiguredUrl(QStringLiteral("URL.Account")));
}

void Patcher::on_reactivateButton_clicked()
{
    OpenLocalizedUrl(ConfiguredUrl(QStringLiteral("URL.Account")));
}

void Patcher::on_accountButton_clicked()
{
    OpenLocalizedUrl(ConfiguredUrl(QStringLiteral("URL.Account")));
}

void Patcher::on_actionOpen_Account_triggered()
{
    OpenLocalizedUrl(ConfiguredUrl(QStringLiteral("URL.Account")));
}

void Patcher::on_actionOpen_Community_triggered()
{
    OpenLocalizedUrl(ConfiguredUrl(QStringLiteral("URL.Community")));
}

void Patcher::on_actionOpen_Support_triggered()
{
    OpenLocalizedUrl(ConfiguredUrl(QStringLiteral("URL.Support")));
}

void Patcher::OnConfigUpdated()
{
    if (m_bRevealed && m_pAdViewer != nullptr) {
        (void)m_pAdViewer->LoadAdView(); // false: the banner waits for the configuration itself
        m_bAdLoaded = true;
    }
    // The configuration may have brought other addresses.
    UpdateLoginPhaseLabels();
}

// --- Credentials and the login ----------------------------------------------------

bool Patcher::HasCredentials() const
{
    return m_pUI->comboUsername != nullptr && !m_pUI->comboUsername->currentText().isEmpty() &&
        !m_pUI->txtPassword->text().isEmpty();
}

bool Patcher::IsLoggedIn() const
{
    return m_pGameClientStarter != nullptr && m_pGameClientStarter->m_bAuthenticated;
}

QString Patcher::UserNameText() const
{
    return m_pUI->comboUsername != nullptr ? m_pUI->comboUsername->currentText() : QString();
}

QString Patcher::PasswordText() const
{
    return m_pUI->txtPassword != nullptr ? m_pUI->txtPassword->text() : QString();
}

void Patcher::ValidateCredentials(QString)
{
    m_pUI->loginButton->setEnabled(HasCredentials());
}

void Patcher::on_loginButton_clicked()
{
    if (HasCredentials())
        StartClient();
}

void Patcher::StartClient()
{
    m_pUI->loginButton->setEnabled(false);
    connect(m_pGameClientStarter, &GameClientStarter::ClientLaunched, this, &Patcher::OnClientLaunched,
        Qt::UniqueConnection);
    connect(m_pGameClientStarter, &GameClientStarter::ReportProgress, this, &Patcher::OnSetTemporaryStatus,
        Qt::UniqueConnection);
    // A plain connection: OnAuthenticationComplete removes it after a login.
    connect(m_pGameClientStarter, &GameClientStarter::AuthenticationComplete, this,
        &Patcher::OnAuthenticationComplete);
    m_pGameClientStarter->StartClient_GLS(UserNameText(), PasswordText());
}

void Patcher::OnAllowMultipleInstancesChanged()
{
    QCheckBox* check = m_pUI->checkEnterLastPlayed;
    if (check == nullptr)
        return;
    const QString lastWorld = UserSettings::GetLastWorldName(UserNameText());
    if (!UserSettings::GetAllowMultipleInstances() && !lastWorld.isEmpty()) {
        check->setText(tr("Enter last played world \"%1\"").arg(lastWorld));
        check->setChecked(UserSettings::GetSelectLastPlayedWorld());
        check->show();
    } else {
        check->setChecked(false);
        check->hide();
    }
}

// --- After the game client's start ------------------------------------------------

void Patcher::OnClientLaunched(bool success, QString errorText)
{
    if (!success) {
        // A refused login is no failed start of the client: the player is
        // told which of the two it was.
        if (m_pGameClientStarter != nullptr && m_pGameClientStarter->IsLoginFailure()) {
            qWarning() << "Patcher::OnClientLaunched - Login failed!";
            (void)Prompter::Critical(this, tr("Login failed"), errorText, QMessageBox::Ok);
        } else {
            qWarning() << "Patcher::OnClientLaunched - Failed to launch client!";
            (void)Prompter::Critical(this, tr("Failed to launch client"), errorText, QMessageBox::Ok);
        }
        return;
    }
    m_pGameClientStarter->Reset();
    if (!UserSettings::GetKeepLauncherOpen()) {
        close(); // the last window: the event loop ends
        return;
    }
    m_nSelectedWorldIndex = -1;
    if (UserSettings::GetAllowMultipleInstances()) {
        // Another client may start: back to the login page.
        m_pUI->txtPassword->clear();
        if (m_pPhaseManager != nullptr)
            m_pPhaseManager->SetCurrentPhase(PhaseType_Authentication);
        return;
    }
    m_bClientLaunched = true;
    if (m_pPhaseManager != nullptr)
        m_pPhaseManager->SetCurrentPhase(PhaseType_GameIsRunning);
}

qint64 Patcher::LocateGameClient()
{
    const QString program = GameClientStarter::ConfiguredClientProgram();
    if (program.isEmpty())
        return 0;
    // The starter runs the program from the launcher's folder (the
    // configuration's folder); a path inside it counts by its file name.
    QDir folder = Config::GetConfigDir();
    folder.makeAbsolute();
    const QFileInfo programFile(folder.filePath(program));
    return platform::FindGameClientProcess(QFile::encodeName(programFile.absolutePath()).toStdString(),
        QFile::encodeName(programFile.fileName()).toStdString());
}

qint64 Patcher::FindGameClientWindow() const
{
    return m_gameClientProbe ? m_gameClientProbe() : 0;
}

void Patcher::on_bringToFrontButton_clicked()
{
    const qint64 pid = FindGameClientWindow();
    // Raising another program's window needs the window system's own
    // means; there is no portable call for it.
    qDebug() << "Patcher::on_bringToFrontButton_clicked - game client process" << pid
             << "is not brought to the front here";
}

bool Patcher::LoadStreamingClientHook()
{
    // The outside streaming client does not exist on this platform, and
    // libraries are loaded only from the program's own folder: its hook
    // library is neither looked for nor loaded.
    qDebug() << "Patcher::LoadStreamingClientHook - no streaming client here; nothing loaded";
    return false;
}

// --- Transmogrify, log-out, transfer ----------------------------------------------

void Patcher::on_continueButton_clicked()
{
    m_bTransmogrifyChosen = true;
    Config::SetTransmogrifyAccount(m_pUI->txtTransmogrify->text());
    emit TransmogrifyAccountSelected();
}

void Patcher::OnTransmogrifyMenuItem()
{
    m_bTransmogrifyChosen = false;
    if (m_pPhaseManager != nullptr)
        m_pPhaseManager->SetCurrentPhase(PhaseType_Transmogrify);
}

void Patcher::OnLogoutMenuItem()
{
    m_bTransmogrifyChosen = false;
    // The world was the logged-out account's: the next login, of any
    // account, chooses its own on the world page (with its access check).
    m_nSelectedWorldIndex = -1;
    m_pUI->txtPassword->clear();
    m_pUI->comboUsername->clear();
    m_pUI->comboUsername->addItems(UserSettings::GetUserNames());
    m_pGameClientStarter->Reset();
    if (m_pPhaseManager != nullptr)
        m_pPhaseManager->SetCurrentPhase(PhaseType_Authentication);
    Config::StopWorldStatusPolling();
}

void Patcher::UpdateTransferButton()
{
    m_pUI->transferButton->setVisible(Config::GetBoolValue(QStringLiteral("ShardTransfer.Enabled")));
}

void Patcher::ShowShardTransferDialog()
{
    ShardTransfer dialog(this);
    // The wizard has no title bar; the dragger lets the player move it.
    Dragger dragger(&dialog);
    Prompter::Exec(dialog);
}

void Patcher::SetLoginQueueText(int which, const QString& text)
{
    QLabel* lines[] = {m_pUI->lblLQTitle, m_pUI->lblLQPosition, m_pUI->lblLQEstimate};
    if (which >= 0 && which < 3 && lines[which] != nullptr)
        lines[which]->setText(text);
}

// --- The main menu ----------------------------------------------------------------

std::unique_ptr<QMenu> Patcher::BuildMainMenu()
{
    auto menu = std::make_unique<QMenu>(this);
    if (IsLoggedIn()) {
        menu->addAction(tr("Logout"), this, &Patcher::OnLogoutMenuItem);
        if (Config::GetBoolValue(QStringLiteral("EnableTransmogrify")))
            menu->addAction(tr("Transmogrify"), this, &Patcher::OnTransmogrifyMenuItem);
    }
    menu->addAction(tr("Options ..."), this, &Patcher::ShowUserSettingsDialog);
    menu->addAction(tr("Explore Screenshots Folder"), this, &Patcher::OnExploreScreenshotsMenuItem);
    menu->addAction(tr("Explore Log Folder"), this, &Patcher::OnExploreLogFolderMenuItem);
    menu->addAction(tr("About..."), this, &Patcher::OnAboutMenuItem);
    return menu;
}

void Patcher::on_actionOpen_Menu_triggered()
{
    const std::unique_ptr<QMenu> menu = BuildMainMenu();
    (void)Prompter::ExecPopup(*menu, GetMenuPopupPosition(m_pUI->btnMenu)); // the entry ran its slot
}

void Patcher::OnExploreScreenshotsMenuItem()
{
    // The configuration may come from the server: only a name inside the
    // documents folder is opened.
    QString name = Config::GetValue(QStringLiteral("Product.DocumentFolder"));
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!name.isEmpty() && !IsSafeRelativeName(name)) {
        qWarning() << "Patcher::OnExploreScreenshotsMenuItem - refusing the document folder" << name;
        return;
    }
    const QDir documents(QString::fromStdString(platform::DocumentsDir()));
    const QString path = name.isEmpty() ? documents.absolutePath() : documents.absoluteFilePath(name);
    QDir().mkpath(path);
    (void)UrlOpener::OpenLocalFolder(path); // the opener logs a failure
}

void Patcher::OnExploreLogFolderMenuItem()
{
    (void)UrlOpener::OpenLocalFolder(GetGameDataFolder()); // the opener logs a failure
}

QDate Patcher::ReadCompilerDate(const QString& text)
{
    // The compiler pads a single-digit day with a blank ("Apr  9 2024").
    return QLocale::c().toDate(text.simplified(), QStringLiteral("MMM d yyyy"));
}

QString Patcher::BuildDateText()
{
    return LocaleManager::GetCurrentLocale().toString(
        ReadCompilerDate(QStringLiteral(__DATE__)), QLocale::ShortFormat);
}

void Patcher::OnAboutMenuItem()
{
    const QString text =
        QStringLiteral("%1\n%2\n%3\n\n%4")
            .arg(QCoreApplication::applicationName(), tr("Version %1").arg(GetProductVersion()),
                tr("Built %1").arg(BuildDateText()), tr("Copyright Vellacourt Studio. All rights reserved."));
    (void)Prompter::Information(this, tr("About"), text, QMessageBox::Ok);
}
