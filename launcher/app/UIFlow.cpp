/*
 * Stack of launcher pages; each Show method selects a page by its fixed index, so the Page values
 * must follow the order in which the pages sit in the stacked widget. Pages with text or list
 * input also move keyboard focus there when the main window is known. m_pPatcher starts null, and
 * without it only the page changes.
 */
#include "app/UIFlow.h"

#include "app/Patcher.h"
#include "app/Ui_Patcher.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

namespace {

enum Page {
    Page_Init = 0,
    Page_GameIsRunning = 1,
    Page_Download = 2,
    Page_PreReqs = 3,
    Page_Patch = 4,
    Page_PreCache = 5,
    Page_Login = 6,
    Page_Transmogrify = 7,
    Page_Subscription = 8,
    Page_WorldSelect = 9,
    Page_LoginQueue = 10,
};

} // namespace

UIFlow::UIFlow(QWidget* parent) : QStackedWidget(parent), m_pPatcher(nullptr)
{
}

void UIFlow::ShowInitPage()
{
    setCurrentIndex(Page_Init);
}

void UIFlow::ShowDownloadPage()
{
    setCurrentIndex(Page_Download);
}

void UIFlow::ShowPreReqsPage()
{
    setCurrentIndex(Page_PreReqs);
}

void UIFlow::ShowGameIsRunningPage()
{
    setCurrentIndex(Page_GameIsRunning);
}

void UIFlow::ShowPatchingPage()
{
    setCurrentIndex(Page_Patch);
}

void UIFlow::ShowPreCachePage()
{
    setCurrentIndex(Page_PreCache);
}

void UIFlow::ShowLoginPage()
{
    setCurrentIndex(Page_Login);
    if (m_pPatcher == nullptr)
        return;
    Ui_Patcher* ui = m_pPatcher->m_pUI;
    const QLineEdit* nameEdit = ui->comboUsername->lineEdit();
    // With a remembered name, focus goes to the password with its text selected, so typing
    // replaces it. Otherwise the name field gets focus.
    if (nameEdit != nullptr && !nameEdit->text().isEmpty()) {
        ui->txtPassword->setFocus(Qt::OtherFocusReason);
        ui->txtPassword->selectAll();
    } else {
        ui->comboUsername->setFocus(Qt::OtherFocusReason);
    }
}

void UIFlow::ShowTransmogrifyPage()
{
    setCurrentIndex(Page_Transmogrify);
    if (m_pPatcher == nullptr)
        return;
    // Selecting the whole name lets the player type over an earlier entry.
    m_pPatcher->m_pUI->txtTransmogrify->setFocus(Qt::OtherFocusReason);
    m_pPatcher->m_pUI->txtTransmogrify->selectAll();
}

void UIFlow::ShowSubscriptionPage()
{
    setCurrentIndex(Page_Subscription);
    if (m_pPatcher != nullptr)
        m_pPatcher->m_pUI->treSubscriptions->setFocus(Qt::OtherFocusReason);
}

void UIFlow::ShowWorldSelectPage()
{
    setCurrentIndex(Page_WorldSelect);
    if (m_pPatcher != nullptr)
        m_pPatcher->m_pUI->treWorldSelection->setFocus(Qt::OtherFocusReason);
}

void UIFlow::ShowLoginQueuePage()
{
    setCurrentIndex(Page_LoginQueue);
}
