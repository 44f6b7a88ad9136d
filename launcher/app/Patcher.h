#pragma once
// The launcher's one main window and the owner of almost every long-lived
// launcher object: the form, the data-centre client, the login client, the
// phase machine, the patch and download flows, the translators, the locale
// manager and the splash screen.
//
// main builds one on its stack, calls Initialize once and enters the event
// loop only when it returns true. The window's parts are spread over several
// sources: Patcher.cpp (construction, start-up, single instance, version),
// PatcherLocale.cpp (locale, translations, skin, language menu),
// PatcherUpdates.cpp (updates, patching and downloads), PatcherLogin.cpp
// (login, game start, links) and PatcherWorlds.cpp (subscription and world
// pages). GUI thread only.

#include "core/LauncherWindow.h"
#include "core/LocaleManager.h"
#include "core/Translation.h"
#include "platform/InstanceChannel.h"
#include "services/SubscriptionPage.h"

#include <QDate>
#include <QDateTime>
#include <QFont>
#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QString>
#include <QTimeLine>
#include <QTimer>

#include <functional>
#include <memory>

class AdViewer;
class CorvaneSplashScreen;
class DownloadFlow;
class GLSDataCenterServer;
struct GLSWorld;
class GameClientStarter;
class PatchFlow;
class PhaseManager;
class QAction;
class QActionGroup;
class QApplication;
class QCloseEvent;
class QEvent;
class QLabel;
class QMenu;
class QPushButton;
class QSocketNotifier;
class QTreeWidget;
class RawDownloadFlow;
class Ui_Patcher;

class VersionInfo;

class Patcher : public QMainWindow, public LauncherWindow, public SubscriptionPage {
    Q_OBJECT
public:
    // steam: the launcher was started with "-steam".
    explicit Patcher(bool steam, QWidget* parent = nullptr);
    ~Patcher() override;

    // The start-up. False: the program must end without entering the event
    // loop (no configuration, or another launcher of this folder was raised).
    bool Initialize(QApplication* app);

    // The program's file version from the version data embedded in the
    // executable: the US-English Unicode translation, else the first one.
    // Empty, with a warning, without version data or "FileVersion".
    static QString GetProductVersion();
    static QString GetProductVersion(const VersionInfo& info);

    // Starts the phase machine at its default-initial phase.
    void BeginAutomation();
    // Connects the link labels of the login, subscription and world pages
    // to their slots (once, however often it is called); the form must be
    // built. Part of Initialize.
    void ConnectLinkLabels();

    // Critical log line "Patcher::AdmitFailure> " + message, a critical box
    // titled "Patcher", then a request to quit. The caller carries on.
    void AdmitFailure(const QString& message);

    // The folder of the launcher's own program file ("" when unreadable).
    static QString GetLauncherFolder() { return s_launcherFolder; }
    // The single-instance channel's name for a launcher folder.
    static QString InstanceChannelName(const QString& launcherFolder);

    // --- Locale, translations and skin -------------------------------------
    void InitializeLocaleManager();
    void InitializeLanguageMenu();
    void SwitchTranslator();
    // The file a template names for the locale: "{lang}" replaced by the
    // BCP 47 name, then by the language code, each looked for in the
    // locale's folders. Null when the locale is unsupported or nothing is
    // found, or when the template is not a plain file name.
    static QString GetTranslatorFileName(const QLocale& locale, const QString& fileTemplate);
    static QString GetSplashScreenFileName(const QLocale& locale);
    static QString GetButtonFontFileName(const QLocale& locale);
    void DoSkinning();

    // --- Updates, patching and downloads (predicates change nothing) --------
    bool IsDownloadInProgress() const;
    bool IsDownloadComplete() const;
    bool IsDownloadFailed() const;
    // Asked by the download flows before they download: when the player's
    // settings ask for it, a Yes/No box once per run; No asks the event loop
    // to end with 0. The caller carries on either way. The full-client
    // download and the patch flow call it.
    void AskToDownloadUpdates() override;
    bool IsRawDownloadInProgress() const;
    bool IsRawDownloadFailed() const;
    // A raw-download flow exists and either "-skiprawdownload" (any case) was
    // given or it is done.
    bool IsRawDownloadComplete() const;
    bool IsPatchInProgress() const;
    bool IsPatchingComplete() const;
    // Deletes the patch flow, if any, and forgets it.
    void DeletePatchFlow();
    // A new full-client download flow, started (the download phase).
    void DoDownload();
    // Resets the download flow (progress -1); the download phase calls it
    // when it is left while the flow works.
    void ResetDownload();
    // A new raw-download flow: started, or with "-skiprawdownload" (any
    // case) reported complete at once without starting it.
    void DoRawDownload();

    // Makes the flows the window starts. An empty member makes the product's
    // class; tests install scripted flows derived from them. Each function
    // gets the window, which must be the flow's QObject parent.
    struct FlowFactory {
        std::function<PatchFlow*(Patcher*)> patchFlow;
        std::function<DownloadFlow*(Patcher*)> downloadFlow;
        std::function<RawDownloadFlow*(Patcher*)> rawDownloadFlow;
    };
    void SetFlowFactory(FlowFactory factory) { m_flowFactory = std::move(factory); }

    // The automatic update interval of `hours` in ms, computed in 64 bits
    // and clamped to INT_MAX (about 24.8 days); 0 for 0 or fewer hours.
    static int AutoUpdateIntervalMs(int hours);
    // "PatchConnectRetryInterval" in minutes: 1 when absent, not a number,
    // 0 or below (a zero-length count-down would hammer the patch server).
    static int PatchRetryMinutes();
    // How long after a failed data-centre request it is sent again.
    static constexpr int kDataCenterRetryMs = 30000;

    // --- Login, game start and links ---------------------------------------
    // The login page's three links (create account, lost password, refresh)
    // from the configuration. Only an http or https address becomes a link,
    // with style, address and caption escaped; otherwise the caption alone.
    void UpdateLoginPhaseLabels();
    // Both the account name and the password hold a character.
    bool HasCredentials() const;
    // 0 lblLQTitle, 1 lblLQPosition, 2 lblLQEstimate; other values: nothing.
    void SetLoginQueueText(int which, const QString& text);
    // The outside streaming client does not exist here, and libraries are
    // loaded only from the program's own folder: reads nothing, loads
    // nothing, false (with a debug line).
    bool LoadStreamingClientHook();
    // The process id of this installation's running game client, 0 when
    // none runs. Asks m_gameClientProbe, which tests replace.
    qint64 FindGameClientWindow() const;
    // The probe behind FindGameClientWindow; LocateGameClient by default.
    std::function<qint64()> m_gameClientProbe = &Patcher::LocateGameClient;
    // A game client process of this installation: the configured program
    // (its file name) running from inside the launcher's folder; 0 for none.
    static qint64 LocateGameClient();
    // Logs in with the login page's account name and password.
    void StartClient();
    // transferButton is visible exactly when "ShardTransfer.Enabled" is true.
    void UpdateTransferButton();
    // Localises `url` ("{lang}") and opens it through UrlOpener (http and
    // https only; anything else is logged). Nothing for a null text.
    void OpenLocalizedUrl(const QString& url);
    // The main menu as the menu button shows it, built anew, the window as
    // its parent: "Logout" and "Transmogrify" after a login, then the
    // options, the two folders and the About box.
    [[nodiscard]] std::unique_ptr<QMenu> BuildMainMenu();
    // The date of a compiler date text ("Apr  9 2024"); invalid when it is
    // not one.
    static QDate ReadCompilerDate(const QString& text);
    // The launcher's build date in the current locale's short date format.
    static QString BuildDateText();
    // Where a menu opens under `button`, in global coordinates.
    QPoint GetMenuPopupPosition(QPushButton* button) const;
    // Whether the player logged in, with the login page's account name and
    // password (what a restart hands on).
    bool IsLoggedIn() const;
    QString UserNameText() const;
    QString PasswordText() const override;

    // The quitting flag: set once the launcher is on its way out; an
    // elevated restart is never started twice.
    bool IsQuitting() const override { return m_bQuitting; }
    void SetQuitting() override { m_bQuitting = true; }
    bool IsSteam() const { return m_bSteam; }
    bool IsRevealed() const { return m_bRevealed; }

    // --- Subscription and world pages ---------------------------------------
    // Fill the subscription and world trees; false, with the page untouched,
    // while a patch run is under way.
    [[nodiscard]] bool BuildSubscriptionList();
    [[nodiscard]] bool BuildWorldList();
    // The selected subscription's name, or an empty string.
    QString SelectSubscription() const;
    QTreeWidget* SubscriptionList() const override;
    void ShowSubscriptionButtons(bool play, bool purchase, bool reactivate, bool inaccessible) override;
    // The worlds in display order: the account's last-played world, then the
    // worlds of the launcher's language, then the rest, each group in the
    // reply's order.
    QList<GLSWorld> OrderWorlds(const QList<GLSWorld>& worlds) const;
    // The selected row's world index (-1 when its world is gone), or
    // m_nSelectedWorldIndex without rows or a selection.
    int GetSelectedWorldIndex() const;
    // "Today", "Yesterday", "%n Days Ago" ... for an age in milliseconds.
    static QString GetRelativeDateText(qint64 ageMs);
    // The world list's clock, ms since the epoch (tests move it).
    std::function<qint64()> m_worldListClock = &QDateTime::currentMSecsSinceEpoch;

    // --- Members other parts read (declaration order is the design's) -------
    Ui_Patcher* m_pUI;
    GLSDataCenterServer* m_pDataCenterServer;
    AdViewer* m_pAdViewer;
    qint32 m_nSelectedWorldIndex;
    bool m_bClientLaunched;
    DownloadFlow* m_pDownloadFlow;
    RawDownloadFlow* m_pRawDownloadFlow;
    PatchFlow* m_pPatchFlow;
    QTimeLine m_retryTimeLine;
    GameClientStarter* m_pGameClientStarter;
    PhaseManager* m_pPhaseManager;
    // What the two translators read (a translator keeps no copy of what it
    // is loaded from); declared before them, so it outlives them.
    ScreenedTranslator m_qtTranslator;
    ScreenedTranslator m_launcherTranslator;
    QActionGroup* m_pLanguageActions;
    QMenu* m_pLanguageMenu;
    QTimer m_autoUpdateTimer;
    bool m_bSteam;
    bool m_bTransmogrifyChosen;
    LocaleManager m_localeManager;
    qint32 m_nButtonFontId;
    QFont m_buttonFont;
    CorvaneSplashScreen* m_pSplashScreen;
    bool m_bRevealed;
    bool m_bAdLoaded;
    bool m_bAskedToDownload;
    bool m_bQuitting;
    // Sends the data-centre request again after a failure while the
    // data-centre phase is current (single-shot; stopped once a reply is
    // applied).
    QTimer m_dataCenterRetryTimer;

signals:
    void AllDownloadComplete();
    void AllRawDownloadComplete();
    void AllPatchingComplete(bool success);
    void PauseOrResumeDownload();
    void RSSFeedLoaded(bool success);
    void UserSelectedWorld();
    void TransmogrifyAccountSelected();

public slots:
    void Go();
    void OnPreReqStatusMessageUpdate(QString text);
    void OnDownloadFailure(QString text);
    void OnDownloadComplete(bool success);
    void OnDownloadProgressUpdate(int current, int total);
    void OnDownloadStatusMessageUpdate(QString text);
    void OnDownloadProgressMessageUpdate(QString currentText, QString totalText);
    void OnRawDownloadFailure(QString text);
    void OnRawDownloadComplete(bool success);
    void OnRSSFeedLoaded(bool success);
    void ValidateCredentials(QString text);
    void OnSubscriptionRefreshClicked(QString link);
    void OnCreateGameAccountClicked(QString link);
    void OnForgotPasswordClicked(QString link);
    void OnSubscriptionRefreshHovered(QString link);
    void OnCreateGameAccountHovered(QString link);
    void OnForgotPasswordHovered(QString link);
    void on_loginButton_clicked();
    void on_continueButton_clicked();
    void on_pauseButton_clicked();
    void ShowShardTransferDialog();
    void OnUpdateConnectionProgress(qint32 index);
    void OnAllDownloadingComplete();
    void OnPatchingComplete();
    void OnPatchingFailed(QString errorText);
    void onRetryTimerFrame(int frame);
    void OnSetTemporaryStatus(QString text, qint32 value, qint32 maximum);
    void OnConfigUpdated();
    void OnCurrentLocaleChanged();
    void on_actionExit_triggered();
    void on_actionPatch_triggered();
    void on_actionLaunch_Client_triggered();
    void OnViewConfigMenuItem();
    void OnViewAccountMenuItem();
    void OnPatchAdminClientMenuItem();
    void OnRunDebugTest();
    void OnLogoutMenuItem();
    void OnTransmogrifyMenuItem();
    void OnExploreScreenshotsMenuItem();
    void OnExploreLogFolderMenuItem();
    void OnAboutMenuItem();
    void OnWorldSelectionChanged();
    void OnSubscriptionSelectionChanged();
    void on_selectSubscriptionButton_clicked();
    void on_purchaseButton_clicked();
    void on_reactivateButton_clicked();
    void on_accountButton_clicked();
    void on_launchClientButton_clicked();
    void on_bringToFrontButton_clicked();
    void OnClientLaunched(bool success, QString errorText);
    void OnLanguageChanged(QAction* action);
    void ShowUserSettingsDialog();
    void OnAuthenticationComplete(bool success);
    void aboutToQuit();
    void RevealLauncher();
    void on_actionOpen_Menu_triggered();
    void on_actionOpenLanguageMenu_triggered();
    void on_actionOpen_Account_triggered();
    void on_actionOpen_Community_triggered();
    void on_actionOpen_Support_triggered();
    void OnAutoRetrieveUpdatesIntervalChanged();
    void OnAllowMultipleInstancesChanged();
    void OnHighresSettingChanged();
    void OnWorldStatusIsUpToDate(int worldIndex);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private slots:
    // Another launcher of this folder sent a message on the channel.
    void OnInstanceMessage();
    // The data-centre request failed: the text goes to the log and the
    // status line.
    void OnDataCenterError(QString error);
    // A link of the world page's status labels: to the URL opener.
    void OnWorldLinkActivated(QString link);
    // The data-centre retry timer ran out.
    void OnDataCenterRetry();
    // A second of the count-down to the data-centre retry passed.
    void OnDataCenterCountdown();

private:
    // Step 9 of the start-up: true when another launcher of this folder runs
    // (it has been asked to come to the front).
    bool FindRunningInstance();
    // Step 24: listens for later launchers of this folder.
    void PublishInstance();
    // Step 8: the proxy from the player settings.
    static void ApplyProxySettings();
    // Step 16: the account from the command line and the environment.
    void ApplyCommandLineAccount(const QStringList& arguments);
    // Stores the window geometry and saves the player settings.
    // `quitting`: the last save, at the application's quit.
    void SaveWindowState(bool quitting = false);
    // The status line of the page swFlow shows (downloads, patching,
    // pre-caching); the prerequisites page's, which the data-centre phase
    // shows, on the pages that have none.
    QLabel* ShownPageStatusLabel() const;
    // The last data-centre error and, while the retry is pending, the
    // seconds until it, on the shown page's status line (and the splash).
    void ShowDataCenterError();
    // The patching guard of the list builders: true (with a warning naming
    // `method`) while a patch flow exists that is not done.
    bool IsStillPatching(const char* method) const;
    // The value of `key` localised and HTML-escaped for a single- or double-
    // quoted href attribute; null when the key is absent or its value is
    // not an http or https address (it may come from the server copy).
    static QString LinkTarget(const QString& key);
    // "URL.NewAccount.Steam" with "-steam" when that key is present, else
    // "URL.NewAccount".
    QString NewAccountUrlKey() const;

    // The configured file name of `key`, or `fallback` when the key is
    // absent; null when the configured name is not a plain file name.
    static QString ConfiguredFileName(const QString& key, const QString& fallback);

    // Cuts a replaced flow's connections and releases it from the event
    // loop: a flow may be replaced from inside its own code (a nested loop
    // of AskToDownloadUpdates), which must not return into a freed object.
    void ReleaseFlow(QObject* flow);
    // Arms m_autoUpdateTimer (one connection to Go) for the player's
    // interval; false, leaving it stopped, when the interval is 0.
    [[nodiscard]] bool ArmAutoUpdate();

    FlowFactory m_flowFactory;
    // Ticks each second while the data-centre retry is pending.
    QTimer m_dataCenterCountdownTimer;
    QString m_dataCenterError;
    platform::InstanceChannel m_instanceChannel;
    QSocketNotifier* m_pInstanceNotifier = nullptr;

    static QString s_launcherFolder;
};
