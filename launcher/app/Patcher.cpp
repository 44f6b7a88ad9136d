// The main window: construction, start-up, the single-instance channel, the
// product version, reveal and shutdown.

#include "app/Patcher.h"

#include "app/PhaseManager.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "core/Config.h"
#include "core/InstalledFont.h"
#include "core/InstalledPicture.h"
#include "core/LaunchCredentials.h"
#include "core/LegacySettingsImport.h"
#include "core/Prompter.h"
#include "core/UserSettings.h"
#include "core/WidgetText.h"
#include "corelib/VersionInfo.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "forms/AdViewer.h"
#include "forms/CorvaneSplashScreen.h"
#include "forms/MainPageButton.h"
#include "patching/DownloadFlow.h"
#include "patching/PatchFlow.h"
#include "patching/ProgressBarDelegate.h"
#include "patching/RawDownloadFlow.h"
#include "platform/ProgramFolder.h"
#include "services/GLSDataCenterServer.h"
#include "services/GameClientStarter.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QTreeWidget>

#include <optional>

// Static and set in the constructor; it names the single-instance channel.
QString Patcher::s_launcherFolder;

namespace {

// What a later launcher of this folder sends to bring this one forward.
constexpr char kRaiseMessage[] = "raise";
// How long a second launcher waits for the first one to listen.
constexpr int kRaiseTimeoutMs = 5000;
// How long the splash screen stays up before RevealLauncher shows the window.
constexpr int kSplashMilliseconds = 3000;

} // namespace

// Only builds members and wires timers. The form is filled in Initialize, which must run next. The
// channel starts with an empty name and gets its real name at the end, once the folder is known.
Patcher::Patcher(bool steam, QWidget* parent)
    : QMainWindow(parent),
      m_pUI(new Ui_Patcher()),
      m_pDataCenterServer(new GLSDataCenterServer(this)),
      m_pAdViewer(nullptr),
      m_nSelectedWorldIndex(-1),
      m_bClientLaunched(false),
      m_pDownloadFlow(nullptr),
      m_pRawDownloadFlow(nullptr),
      m_pPatchFlow(nullptr),
      m_retryTimeLine(1000, this),
      m_pGameClientStarter(new GameClientStarter(this)),
      m_pPhaseManager(nullptr),
      m_qtTranslator(this),
      m_launcherTranslator(this),
      m_pLanguageActions(nullptr),
      m_pLanguageMenu(nullptr),
      m_autoUpdateTimer(this),
      m_bSteam(steam),
      m_bTransmogrifyChosen(false),
      m_nButtonFontId(-1),
      m_pSplashScreen(nullptr),
      m_bRevealed(false),
      m_bAdLoaded(false),
      m_bAskedToDownload(false),
      m_bQuitting(false),
      m_dataCenterRetryTimer(this),
      m_dataCenterCountdownTimer(this),
      m_instanceChannel(std::string())
{
    // Single-shot, so each update check has to start it again.
    m_autoUpdateTimer.setSingleShot(true);
    // Nothing else reports a failed data-centre request to the player.
    connect(m_pDataCenterServer, &GLSDataCenterServer::ErrorResponse, this, &Patcher::OnDataCenterError);
    m_dataCenterRetryTimer.setSingleShot(true);
    m_dataCenterRetryTimer.setInterval(kDataCenterRetryMs);
    // The count-down shows its remaining time, which a coarse timer would
    // stretch.
    m_dataCenterRetryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_dataCenterRetryTimer, &QTimer::timeout, this, &Patcher::OnDataCenterRetry);
    // Repeats every second to refresh the seconds shown. It is stopped by OnDataCenterCountdown,
    // OnDataCenterRetry or an up-to-date configuration.
    m_dataCenterCountdownTimer.setInterval(1000);
    connect(&m_dataCenterCountdownTimer, &QTimer::timeout, this, &Patcher::OnDataCenterCountdown);

    s_launcherFolder = QString::fromStdString(platform::ProgramFolder());
    if (s_launcherFolder.isEmpty())
        qDebug() << "Patcher::Patcher - the launcher's folder could not be read";
    // The name depends on the folder, so launchers installed in different folders do not take each
    // other's channel.
    m_instanceChannel.SetName(InstanceChannelName(s_launcherFolder).toStdString());
}

// The notice handler captures this, so it is cleared first; a settings notice during teardown can
// then no longer reach a dying window. The notifier watches the channel's descriptor and is
// deleted before the channel closes.
Patcher::~Patcher()
{
    UserSettings::SetNoticeHandler({});
    delete m_pInstanceNotifier;
    m_pInstanceNotifier = nullptr;
    m_instanceChannel.Close();
    delete m_pPhaseManager;
    m_pPhaseManager = nullptr;
    delete m_pUI;
    m_pUI = nullptr;
    delete m_pDataCenterServer;
    m_pDataCenterServer = nullptr;
    delete m_pAdViewer;
    m_pAdViewer = nullptr;
    delete m_pRawDownloadFlow;
    m_pRawDownloadFlow = nullptr;
    delete m_pPatchFlow;
    m_pPatchFlow = nullptr;
    delete m_pGameClientStarter;
    m_pGameClientStarter = nullptr;
    delete m_pLanguageActions;
    m_pLanguageActions = nullptr;
    delete m_pLanguageMenu;
    m_pLanguageMenu = nullptr;
    delete m_pDownloadFlow;
    m_pDownloadFlow = nullptr;
}

QString Patcher::InstanceChannelName(const QString& launcherFolder)
{
    // The folder path is passed as UTF-8 with a fixed application name.
    return QString::fromStdString(
        platform::InstanceChannelName("NimraLauncher", launcherFolder.toUtf8().toStdString()));
}

// Start-up steps run in a fixed order. Returns false when the configuration is missing or another
// launcher of this folder answered the single-instance check; otherwise the window is set up and
// true is returned.
bool Patcher::Initialize(QApplication* app)
{
    // 1-2: quitting hook and the application's identity.
    connect(app, &QCoreApplication::aboutToQuit, this, &Patcher::aboutToQuit);
    QCoreApplication::setApplicationName(QStringLiteral("NimraLauncher"));
    QCoreApplication::setApplicationVersion(GetProductVersion());
    QCoreApplication::setOrganizationDomain(QStringLiteral("vellacourt.example"));
    QCoreApplication::setOrganizationName(QStringLiteral("Vellacourt Studio"));

    // 3: the launcher configuration.
    if (!Config::IsConfigAvailable(this)) {
        AdmitFailure(tr("Failed to load configuration!"));
        return false;
    }

    // 4: the player settings; the first run takes over the older launcher's.
    // What becomes of them that the player must know (a save that failed or
    // was refused, changes lost at quit, a settings file that cannot be
    // used) is shown over this window.
    UserSettings::SetNoticeHandler([this](const QString& text) {
        (void)Prompter::Warning(this, tr("Launcher Settings"), text, QMessageBox::Ok);
    });
    UserSettings::WriteAllowMultipleInstances();
    // Read and cleared at once, so only this start-up sees a first run; the local copy also drives
    // the high-resolution question further down.
    const bool firstRun = UserSettings::GetFirstRun();
    UserSettings::SetFirstRun(false);
    if (firstRun) {
        // The import finds the older file from the launcher's own data
        // folder, which nothing has made yet on a first run.
        QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
        ImportLegacyLauncherSettings();
    }

    // 5-6: the streaming client's hook, the locale and the (still empty)
    // translators.
    LoadStreamingClientHook();
    InitializeLocaleManager();
    // Both translators are still empty here; SwitchTranslator loads them later.
    QCoreApplication::installTranslator(&m_launcherTranslator);
    QCoreApplication::installTranslator(&m_qtTranslator);

    // 7: the buttons' font for this locale.
    const QString fontFile = GetButtonFontFileName(LocaleManager::GetCurrentLocale());
    if (!fontFile.isNull()) {
        m_nButtonFontId = installed_font::Add(fontFile); // checked: a raw list may have written it
        const QStringList families =
            m_nButtonFontId != -1 ? QFontDatabase::applicationFontFamilies(m_nButtonFontId) : QStringList();
        if (!families.isEmpty()) {
            m_buttonFont = QFontDatabase().font(families.first(), QStringLiteral("Normal"), 10);
            m_buttonFont.setStyleStrategy(QFont::PreferAntialias);
        }
    }

    // 8-9: the proxy, then the single-instance test.
    ApplyProxySettings();
    // Runs after the proxy is set and before any widget is built, so a launcher that gives way
    // never shows a window.
    if (!UserSettings::GetAllowMultipleInstances() && FindRunningInstance()) {
        QCoreApplication::exit(0);
        return false;
    }

    // 10-15: the form and its widgets.
    restoreGeometry(UserSettings::GetWindowGeometry());
    // The geometry is restored just before the widgets are built.
    m_pUI->setupUi(this);
    for (QWidget* button : std::initializer_list<QWidget*>{m_pUI->btnCommunity, m_pUI->btnAccount,
             m_pUI->btnSupport, m_pUI->accountButton, m_pUI->purchaseButton, m_pUI->reactivateButton,
             m_pUI->selectSubscriptionButton, m_pUI->launchClientButton, m_pUI->transferButton})
        button->setFont(m_buttonFont);
    m_pUI->reactivateButton->hide();
    m_pUI->purchaseButton->hide();
    m_pUI->accountButton->hide();
    m_pUI->patchErrorDetail->hide();

    m_pUI->adView->hide();
    DoSkinning();

    // The style is parented to the combo box so it is freed with it. If the style cannot be made,
    // the box keeps the application style.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) {
        style->setParent(m_pUI->comboUsername);
        m_pUI->comboUsername->setStyle(style);
    }
    m_pUI->comboUsername->addItems(UserSettings::GetUserNames());
    // Names typed in later go to the top of the list.
    m_pUI->comboUsername->setInsertPolicy(QComboBox::InsertAtTop);

    m_pUI->treOverallProgress->setItemDelegate(new ProgressBarDelegate(this));
    // Column 1 is 175 pixels wide; column 2 sizes itself to its contents.
    m_pUI->treOverallProgress->setColumnWidth(1, 175);
    m_pUI->treOverallProgress->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);

    m_pUI->wvRSSFeedView->ConnectSignals(this);

    // 16-17: the account given on the command line; configuration and banner.
    const QStringList arguments = QCoreApplication::arguments();
    // Must follow setupUi because it writes into the account and password boxes.
    ApplyCommandLineAccount(arguments);
    // Every connection to Config's signal is unique, so connecting again never doubles a slot.
    connect(Config::GetInstance(), &Config::onConfigIsUpToDate, this, &Patcher::OnConfigUpdated,
        Qt::UniqueConnection);
    // An applied reply ends the data-centre retries.
    connect(Config::GetInstance(), &Config::onConfigIsUpToDate, &m_dataCenterRetryTimer,
        QOverload<>::of(&QTimer::stop), Qt::UniqueConnection);
    connect(Config::GetInstance(), &Config::onConfigIsUpToDate, &m_dataCenterCountdownTimer,
        QOverload<>::of(&QTimer::stop), Qt::UniqueConnection);
    // Built inside the hidden ad view; its content is loaded only when the window is revealed.
    m_pAdViewer = new AdViewer(m_bSteam, m_pUI->adView);

    // 18-19: translations, the language menu and the first run's question.
    SwitchTranslator();
    InitializeLanguageMenu();
    // Only Yes changes the setting. No, or a dismissed dialog, leaves it as it was.
    if (firstRun) {
        const QMessageBox::StandardButton answer =
            Prompter::Question(QApplication::activeWindow(), tr("High Resolution Data"),
                tr("Would you like to install the high resolution data files for this game? This optional "
                   "download will require 6 Gigabytes of available hard drive space."),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer == QMessageBox::Yes)
            UserSettings::SetUseHighResolutionGameData(true);
    }

    // 20: the phase machine.
    delete m_pPhaseManager;
    // Any earlier phase manager is replaced. The phase machine then starts from its default first
    // phase.
    m_pPhaseManager = new PhaseManager(this);
    BeginAutomation();

    // 21-23: the login page's links and the lists.
    ConnectLinkLabels();
    m_pUI->lblRefreshDisabled->hide();
    m_pUI->swFlow->SetPatcher(this);
    UpdateLoginPhaseLabels();
    m_pUI->treWorldSelection->setAllColumnsShowFocus(true);
    m_pUI->treSubscriptions->setAllColumnsShowFocus(true);

    // 24: later launchers of this folder find this one.
    PublishInstance();

    // 25: the splash screen, or the window at once.
    const QString splashFile = GetSplashScreenFileName(LocaleManager::GetCurrentLocale());
    // The restart always passes -nosplash. A locale without a splash file also shows the window at
    // once.
    if (!arguments.contains(QStringLiteral("-nosplash")) && !splashFile.isNull()) {
        hide();
        m_pSplashScreen = new CorvaneSplashScreen(this, installed_picture::Pixmap(splashFile));
        m_pSplashScreen->show();
        m_pSplashScreen->showMessage(tr("Initializing..."), Qt::AlignLeft, Qt::yellow);
        // The window stays hidden until this timer fires; RevealLauncher then removes the splash.
        QTimer::singleShot(kSplashMilliseconds, this, &Patcher::RevealLauncher);
    } else {
        RevealLauncher();
    }
    return true;
}

// Each connection is unique, so calling this again adds no duplicate slots.
void Patcher::ConnectLinkLabels()
{
    connect(m_pUI->lblRefresh, &QLabel::linkActivated, this, &Patcher::OnSubscriptionRefreshClicked,
        Qt::UniqueConnection);
    connect(m_pUI->lblCreateAccount, &QLabel::linkActivated, this, &Patcher::OnCreateGameAccountClicked,
        Qt::UniqueConnection);
    connect(m_pUI->lblForgotPassword, &QLabel::linkActivated, this, &Patcher::OnForgotPasswordClicked,
        Qt::UniqueConnection);
    // The world page's links reach the desktop only as web addresses (the
    // opener logs what it refuses).
    for (QLabel* label : {m_pUI->worldStatus, m_pUI->lblServerInfo})
        connect(label, &QLabel::linkActivated, this, &Patcher::OnWorldLinkActivated, Qt::UniqueConnection);
    connect(m_pUI->lblRefresh, &QLabel::linkHovered, this, &Patcher::OnSubscriptionRefreshHovered,
        Qt::UniqueConnection);
    connect(m_pUI->lblCreateAccount, &QLabel::linkHovered, this, &Patcher::OnCreateGameAccountHovered,
        Qt::UniqueConnection);
    connect(m_pUI->lblForgotPassword, &QLabel::linkHovered, this, &Patcher::OnForgotPasswordHovered,
        Qt::UniqueConnection);
}

void Patcher::BeginAutomation()
{
    // Does nothing until Initialize has made the phase manager.
    if (m_pPhaseManager != nullptr)
        m_pPhaseManager->OnSetToDefaultInitialPhase();
}

void Patcher::ApplyProxySettings()
{
    // 0 uses the system settings, 1 uses no proxy and 3 uses the stored HTTP proxy. Any other
    // value leaves Qt's proxy setup untouched.
    switch (UserSettings::GetHttpProxyAccess()) {
    case 0: QNetworkProxyFactory::setUseSystemConfiguration(true); break;
    case 1: QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); break;
    case 3: {
        // "host:port"; without a port part the port is 0.
        const QStringList parts = UserSettings::GetHttpProxy().split(QLatin1Char(':'));
        // "proxy:8080" gives port 8080. "proxy" or "proxy:x" gives 0 because the conversion fails.
        // Anything after a second colon is ignored.
        const quint16 port = parts.size() > 1 ? parts.at(1).toUShort() : 0;
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, parts.at(0), port,
            UserSettings::GetHttpProxyUsername(), UserSettings::GetHttpProxyPassword()));
        break;
    }
    default: break;
    }
}

void Patcher::ApplyCommandLineAccount(const QStringList& arguments)
{
    // Without -username the boxes keep what the form gave them, and no password is looked up.
    const int userAt = arguments.indexOf(QStringLiteral("-username"));
    if (userAt < 0)
        return;
    // A trailing -username with no value sets an empty account name.
    const QString user = userAt + 1 < arguments.size() ? arguments.at(userAt + 1) : QString();
    QString password;
    const int passwordAt = arguments.indexOf(QStringLiteral("-password"));
    // Sources are tried in order: the captured command-line value, then the raw argument after
    // -password, then the environment.
    if (passwordAt >= 0) {
        // main took the value and blanked it in argv.
        password = LaunchCredentials::CommandLinePassword();
        if (password.isNull() && passwordAt + 1 < arguments.size())
            password = arguments.at(passwordAt + 1);
    }
    if (!user.isEmpty() && password.isEmpty()) {
        // main normally took the variable already; take it here when it did not.
        const QString fromEnvironment = qEnvironmentVariableIsSet(LaunchCredentials::kPasswordVariable)
            ? LaunchCredentials::TakeEnvironmentPassword()
            : LaunchCredentials::EnvironmentPassword();
        if (!fromEnvironment.isNull())
            password = fromEnvironment;
    }
    m_pUI->comboUsername->setEditText(user);
    m_pUI->txtPassword->setText(password);
}

bool Patcher::FindRunningInstance()
{
    // Only HeldElsewhere means another launcher is running. A failed channel lets this one start
    // unchecked rather than refuse to run.
    switch (m_instanceChannel.TryClaim()) {
    case platform::InstanceChannel::Claim::Claimed: return false;
    case platform::InstanceChannel::Claim::Failed:
        qWarning() << "Patcher::FindRunningInstance - no single-instance channel; not checked.";
        return false;
    case platform::InstanceChannel::Claim::HeldElsewhere: break;
    }
    // Waits up to five seconds. True is returned even without an answer, so this launcher still
    // gives way.
    if (!m_instanceChannel.Send(kRaiseMessage, kRaiseTimeoutMs))
        qWarning() << "Patcher::FindRunningInstance - the running launcher did not answer.";
    return true;
}

void Patcher::PublishInstance()
{
    // With several instances allowed another launcher may hold the channel;
    // it answers later launchers then.
    if (!m_instanceChannel.Listen())
        return;
    // The notifier fires when the listening descriptor becomes readable.
    m_pInstanceNotifier = new QSocketNotifier(m_instanceChannel.ListenFd(), QSocketNotifier::Read, this);
    connect(m_pInstanceNotifier, &QSocketNotifier::activated, this, &Patcher::OnInstanceMessage);
}

void Patcher::OnInstanceMessage()
{
    // Reads until the channel has nothing more, so several messages arriving together are handled
    // in one activation. Any message other than the raise text is skipped.
    while (const std::optional<std::string> message = m_instanceChannel.Receive()) {
        if (*message != kRaiseMessage)
            continue;
        qWarning() << "Patcher::OnInstanceMessage - raised by another launcher of this folder.";
        // showNormal also restores a minimized window before raising it.
        showNormal();
        raise();
        activateWindow();
    }
}

void Patcher::OnDataCenterError(QString error)
{
    qCritical() << "Patcher::OnDataCenterError> " + error;
    m_dataCenterError = error;
    // Without a reply nothing moves on: the request is sent again, one at a
    // time, while the data-centre phase waits for it.
    if (m_pPhaseManager != nullptr && m_pPhaseManager->GetCurrentPhaseType() == PhaseType_Datacenter &&
        !Config::ConfigIsUpToDate()) {
        m_dataCenterRetryTimer.start();
        m_dataCenterCountdownTimer.start();
    }
    ShowDataCenterError();
}

QLabel* Patcher::ShownPageStatusLabel() const
{
    // With no flow widget, or a page other than the three listed, the pre-requisites label is
    // used.
    const QWidget* page = m_pUI->swFlow != nullptr ? m_pUI->swFlow->currentWidget() : nullptr;
    if (page != nullptr && page == m_pUI->pageDownload)
        return m_pUI->lblDownloads;
    if (page != nullptr && page == m_pUI->pagePatch)
        return m_pUI->temporaryStatusMessage;
    if (page != nullptr && page == m_pUI->pagePreCache)
        return m_pUI->lblPreCache;
    return m_pUI->lblPreReqs;
}

void Patcher::ShowDataCenterError()
{
    QLabel* label = ShownPageStatusLabel();
    if (label == nullptr)
        return;
    QString text = m_dataCenterError;
    if (m_dataCenterRetryTimer.isActive()) {
        const int seconds =
            qBound(0, (m_dataCenterRetryTimer.remainingTime() + 999) / 1000, kDataCenterRetryMs / 1000);
        text += QLatin1Char('\n') + tr("Trying again in %1 seconds.").arg(seconds);
    }
    // The pre-requisites label goes through OnPreReqStatusMessageUpdate so the splash screen shows
    // the text too.
    if (label == m_pUI->lblPreReqs)
        OnPreReqStatusMessageUpdate(text); // the splash shows it too
    else
        label->setText(text);
    label->setToolTip(widget_text::PlainToolTip(text));
}

void Patcher::OnDataCenterCountdown()
{
    // The count-down stops itself once the retry has fired or been stopped.
    if (!m_dataCenterRetryTimer.isActive()) {
        m_dataCenterCountdownTimer.stop();
        return;
    }
    ShowDataCenterError();
}

void Patcher::OnDataCenterRetry()
{
    m_dataCenterCountdownTimer.stop();
    // The phase and the configuration are checked again because either may have changed during the
    // wait.
    if (m_pPhaseManager == nullptr || m_pPhaseManager->GetCurrentPhaseType() != PhaseType_Datacenter ||
        Config::ConfigIsUpToDate())
        return;
    qWarning() << "Patcher::OnDataCenterRetry - sending the data-centre request again.";
    Config::SetupGLSDataCenterUpdates(m_pDataCenterServer);
}

QString Patcher::GetProductVersion()
{
    // Loading selects the US-English Unicode pair when present, else the first.
    return GetProductVersion(VersionInfo(GetExecutableModule()));
}

QString Patcher::GetProductVersion(const VersionInfo& info)
{
    CoreString value;
    if (!info.QueryString("FileVersion", value)) {
        qWarning() << "Patcher::GetProductVersion() failed. Version string will be unavailable.";
        return QString();
    }
    // An empty string is returned when the resource has no FileVersion; the application version is
    // then empty.
    return QString::fromUtf8(value.View().data(), static_cast<int>(value.Length()));
}

void Patcher::AdmitFailure(const QString& message)
{
    qCritical() << "Patcher::AdmitFailure> " + message;
    // Shows the message over this window and then asks the application to quit.
    Prompter::Critical(this, tr("Patcher"), message, QMessageBox::Ok);
    QCoreApplication::quit();
}

void Patcher::RevealLauncher()
{
    // Reached either after the splash delay or directly. m_bAdLoaded keeps the ad from loading
    // twice, and a missing splash screen is skipped.
    m_bRevealed = true;
    if (!isVisible()) {
        raise();
        show();
    }
    if (m_pAdViewer != nullptr && !m_bAdLoaded) {
        m_pAdViewer->LoadAdView();
        m_bAdLoaded = true;
    }
    if (m_pSplashScreen != nullptr) {
        // deleteLater is used because this may run from a timer while the splash screen is still
        // handling events.
        m_pSplashScreen->deleteLater();
        m_pSplashScreen = nullptr;
    }
}

void Patcher::SaveWindowState(bool quitting)
{
    UserSettings::SetWindowGeometry(saveGeometry());
    // Quitting goes through SaveAtQuit; a window close goes through the ordinary save.
    if (quitting)
        UserSettings::SaveAtQuit();
    else
        UserSettings::Save();
}

void Patcher::aboutToQuit()
{
    SaveWindowState(true);
    // Set after the save, as the application is about to quit.
    m_bQuitting = true;
}

void Patcher::closeEvent(QCloseEvent* event)
{
    // The geometry is saved on every close, and not only when quitting.
    SaveWindowState();
    QWidget::closeEvent(event);
}

void Patcher::on_actionExit_triggered()
{
    // Goes through closeEvent, so the window state is saved.
    close();
}

void Patcher::on_actionLaunch_Client_triggered()
{
}

void Patcher::OnViewConfigMenuItem()
{
}

void Patcher::OnViewAccountMenuItem()
{
}

void Patcher::OnPatchAdminClientMenuItem()
{
}

void Patcher::OnRunDebugTest()
{
}

void Patcher::OnRSSFeedLoaded(bool success)
{
    // Re-emits the feed view's result as this window's signal.
    emit RSSFeedLoaded(success);
}
