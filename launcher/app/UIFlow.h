#pragma once
// The main window's stacked page area (the form's swFlow): one slot per page.
// The phase machine's page signals reach these slots, so phases show pages
// without knowing the widget. The login, transmogrify, subscription and
// world pages also move the keyboard focus to their main input.
//
// Pages by index: 0 pageInit, 1 pageGameIsRunning, 2 pageDownload,
// 3 pagePreReqs, 4 pagePatch, 5 pagePreCache, 6 pageLogin,
// 7 pageTransmogrify, 8 pageSubscription, 9 pageWorldSelect,
// 10 pageLoginQueue. GUI thread only.

#include <QStackedWidget>

class Patcher;

class UIFlow : public QStackedWidget {
    Q_OBJECT
public:
    explicit UIFlow(QWidget* parent = nullptr);

    // The main window whose form holds the pages' widgets; set once while the
    // window initialises. Until then the slots only change the page.
    void SetPatcher(Patcher* patcher) { m_pPatcher = patcher; }
    Patcher* GetPatcher() const { return m_pPatcher; }

public slots:
    void ShowInitPage();
    void ShowDownloadPage();
    void ShowPreReqsPage();
    void ShowGameIsRunningPage();
    void ShowPatchingPage();
    void ShowPreCachePage();
    // Focus: the password (all selected) when an account name is filled in,
    // else the account-name box.
    void ShowLoginPage();
    // Focus: txtTransmogrify, all selected.
    void ShowTransmogrifyPage();
    // Focus: treSubscriptions.
    void ShowSubscriptionPage();
    // Focus: treWorldSelection.
    void ShowWorldSelectPage();
    void ShowLoginQueuePage();

private:
    Patcher* m_pPatcher;
};
