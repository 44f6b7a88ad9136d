#pragma once
// The form of the launcher's main window: builds every widget, layout and
// action of the window, names them, lays them out, sets their texts and makes
// the form's own connections. It holds no logic.
//
// Other launcher parts reach the widgets through these members, named after
// the objects, and look them up by object name, so the names, classes,
// parents and page order are a contract. The members are null until setupUi
// (when the form is made with `new Ui_Patcher()`); the widgets belong to the
// window's parent chain, so deleting the form deletes none of them.
//
// Pages of swFlow, by index: 0 pageInit, 1 pageGameIsRunning, 2 pageDownload,
// 3 pagePreReqs, 4 pagePatch, 5 pagePreCache, 6 pageLogin, 7 pageTransmogrify,
// 8 pageSubscription, 9 pageWorldSelect, 10 pageLoginQueue. setupUi leaves
// page 9 current.
//
// Every text goes through QCoreApplication::translate with the context
// "Patcher" (UTF-8 sources).

#include <QtGlobal>

class AdViewer;
class MainPageButton;
class NewsFeedDisplayer;
class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QTreeWidget;
class QVBoxLayout;
class QWidget;
class UIFlow;

class Ui_Patcher {
public:
    QAction* actionView_Config;
    QAction* actionStart_fake_patching;
    QAction* actionExit;
    QAction* actionPatch;
    QAction* actionLaunch_Client;
    QAction* actionOpen_Menu;
    QAction* actionOpenLanguageMenu;
    QAction* actionOpen_Support;
    QAction* actionOpen_Account;
    QAction* actionOpen_Community;
    QWidget* centralWidget;
    QLabel* adView;
    QFrame* RightFrame;
    UIFlow* swFlow;
    // Page 0
    QWidget* pageInit;
    QVBoxLayout* verticalLayout_4;
    QLabel* lblInit;
    // Page 1
    QWidget* pageGameIsRunning;
    QVBoxLayout* verticalLayout_9;
    QLabel* lblGameIsRunning;
    QPushButton* bringToFrontButton;
    // Page 2
    QWidget* pageDownload;
    QVBoxLayout* verticalLayout_11;
    QLabel* lblDownloads;
    QSpacerItem* downloadSpacerTop;
    QLabel* lblCurrentProgress;
    QProgressBar* progressBarCurrent;
    QSpacerItem* downloadSpacerMiddle;
    QLabel* lblTotalProgress;
    QProgressBar* progressBarTotal;
    QSpacerItem* downloadSpacerLower;
    QHBoxLayout* horizontalLayout_6;
    QSpacerItem* pauseSpacerLeft;
    MainPageButton* pauseButton;
    QSpacerItem* pauseSpacerRight;
    QSpacerItem* downloadSpacerBottom;
    // Page 3
    QWidget* pagePreReqs;
    QVBoxLayout* verticalLayout_6;
    QLabel* lblPreReqs;
    // Page 4
    QWidget* pagePatch;
    QVBoxLayout* verticalLayout;
    QTreeWidget* treOverallProgress;
    QHBoxLayout* horizontalLayout_9;
    QLabel* temporaryStatusMessage;
    QLabel* patchErrorDetail;
    QHBoxLayout* horizontalLayout_8;
    QProgressBar* statusProgressBar;
    // Page 5
    QWidget* pagePreCache;
    QVBoxLayout* verticalLayout_8;
    QSpacerItem* preCacheSpacerTop;
    QLabel* lblPreCache;
    QSpacerItem* preCacheSpacerMiddle;
    QProgressBar* prgPreCache;
    QSpacerItem* preCacheSpacerBottom;
    // Page 6
    QWidget* pageLogin;
    QVBoxLayout* verticalLayout_5;
    QFrame* frameLogin;
    QGridLayout* gridLayout;
    QComboBox* comboUsername;
    QLabel* lblUsername;
    QLabel* lblCreateAccount;
    QLabel* lblPassword;
    QLabel* lblForgotPassword;
    QLineEdit* txtPassword;
    QCheckBox* checkEnterLastPlayed;
    QHBoxLayout* horizontalLayout_2;
    QSpacerItem* loginSpacer;
    MainPageButton* loginButton;
    // Page 7
    QWidget* pageTransmogrify;
    QWidget* layoutWidget01;
    QHBoxLayout* horizontalLayout_7;
    QSpacerItem* continueSpacer;
    MainPageButton* continueButton;
    QWidget* layoutWidget;
    QGridLayout* gridLayout_2;
    QLabel* lblTransmogrify;
    QLineEdit* txtTransmogrify;
    // Page 8
    QWidget* pageSubscription;
    QVBoxLayout* verticalLayout_3;
    QHBoxLayout* horizontalLayout_10;
    QSpacerItem* refreshSpacer;
    QLabel* lblRefresh;
    QLabel* lblRefreshDisabled;
    QTreeWidget* treSubscriptions;
    QHBoxLayout* horizontalLayout_4;
    QSpacerItem* subscriptionButtonsSpacer;
    MainPageButton* accountButton;
    MainPageButton* purchaseButton;
    MainPageButton* reactivateButton;
    MainPageButton* selectSubscriptionButton;
    // Page 9
    QWidget* pageWorldSelect;
    QVBoxLayout* verticalLayout_2;
    QHBoxLayout* horizontalLayout_5;
    QVBoxLayout* verticalLayout_10;
    QLabel* worldTitle;
    QHBoxLayout* horizontalLayout_3;
    QLabel* label;
    QLabel* worldStatus;
    QSpacerItem* worldStatusSpacer;
    QLabel* lblServerInfo;
    QLabel* worldDescription;
    QVBoxLayout* layoutActionButtons;
    MainPageButton* launchClientButton;
    MainPageButton* transferButton;
    QSpacerItem* worldButtonsSpacer;
    QTreeWidget* treWorldSelection;
    // Page 10
    QWidget* pageLoginQueue;
    QVBoxLayout* verticalLayout_7;
    QSpacerItem* loginQueueSpacerTop;
    QLabel* lblLQTitle;
    QLabel* lblLQPosition;
    QLabel* lblLQEstimate;
    QSpacerItem* loginQueueSpacerBottom;
    // News view and top bar
    NewsFeedDisplayer* wvRSSFeedView;
    QWidget* horizontalLayoutWidget;
    QHBoxLayout* horizontalLayout;
    QSpacerItem* topBarSpacer;
    QPushButton* btnCommunity;
    QPushButton* btnAccount;
    QPushButton* btnSupport;
    QPushButton* btnLanguage;
    QPushButton* btnMenu;
    QPushButton* btnMin;
    QPushButton* btnClose;

    // Builds the form on `Patcher`, which must provide the slot
    // ShowShardTransferDialog() and may provide on_<object>_<signal>() slots
    // (connected by name as the last step).
    void setupUi(QMainWindow* Patcher);
    // Sets every text and tooltip again for the current translators; labels
    // that are empty in the form are cleared.
    void retranslateUi(QMainWindow* Patcher);

private:
    // Each builds one page completely and adds it to swFlow.
    void setupInitPage();
    void setupGameIsRunningPage();
    void setupDownloadPage();
    void setupPreReqsPage();
    void setupPatchPage();
    void setupPreCachePage();
    void setupLoginPage();
    void setupTransmogrifyPage();
    void setupSubscriptionPage();
    void setupWorldSelectPage();
    void setupLoginQueuePage();
    void setupTopBar();
};
