// The page switcher on the real form (offscreen): which page each slot shows
// and where the keyboard focus goes.

#include "QtPrinters.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

class PageSwitcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        m_patcher = std::make_unique<Patcher>(false);
        ui = m_patcher->m_pUI;
        ui->setupUi(m_patcher.get());
        flow = ui->swFlow;
    }

    // Shows and activates the window, so focus changes are real.
    void ShowWindow()
    {
        flow->SetPatcher(m_patcher.get());
        m_patcher->show();
        QApplication::setActiveWindow(m_patcher.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_patcher.get()));
    }

    void Show(const char* slot) { ASSERT_TRUE(QMetaObject::invokeMethod(flow, slot)) << slot; }

    // The widget that holds the focus, counting an editable combo box's
    // line edit as the box.
    QWidget* FocusOwner() const
    {
        QWidget* focus = QApplication::focusWidget();
        if (focus != nullptr && focus == ui->comboUsername->lineEdit())
            return ui->comboUsername;
        return focus;
    }

    std::unique_ptr<Patcher> m_patcher;
    Ui_Patcher* ui = nullptr;
    UIFlow* flow = nullptr;
};

TEST_F(PageSwitcher, EachSlotShowsItsPage)
{
    const std::pair<const char*, int> pageSlots[] = {
        {"ShowInitPage", 0},
        {"ShowDownloadPage", 2},
        {"ShowPreReqsPage", 3},
        {"ShowGameIsRunningPage", 1},
        {"ShowPatchingPage", 4},
        {"ShowPreCachePage", 5},
        {"ShowLoginPage", 6},
        {"ShowTransmogrifyPage", 7},
        {"ShowSubscriptionPage", 8},
        {"ShowWorldSelectPage", 9},
        {"ShowLoginQueuePage", 10},
    };
    const char* pageNames[] = {"pageInit", "pageGameIsRunning", "pageDownload", "pagePreReqs", "pagePatch",
        "pagePreCache", "pageLogin", "pageTransmogrify", "pageSubscription", "pageWorldSelect",
        "pageLoginQueue"};
    // Before the main window hands over its pointer the slots only change
    // the page; afterwards the same pages come up.
    for (bool withPatcher : {false, true}) {
        if (withPatcher)
            ShowWindow();
        for (const auto& [slot, index] : pageSlots) {
            SCOPED_TRACE(slot);
            flow->setCurrentIndex(index == 0 ? 1 : 0);
            Show(slot);
            EXPECT_EQ(flow->currentIndex(), index);
            EXPECT_EQ(flow->currentWidget()->objectName(), QString::fromLatin1(pageNames[index]));
        }
    }
}

TEST_F(PageSwitcher, TheLoginPageFocusesThePasswordOnceANameIsFilledIn)
{
    ShowWindow();
    Show("ShowLoginPage");
    EXPECT_EQ(FocusOwner(), ui->comboUsername) << "no name yet";

    ui->comboUsername->lineEdit()->setText(QStringLiteral("bob"));
    ui->txtPassword->setText(QStringLiteral("secret"));
    ui->txtPassword->deselect();
    // The login page is already current: asking for it again still moves
    // the focus.
    Show("ShowLoginPage");
    EXPECT_EQ(flow->currentIndex(), 6);
    EXPECT_EQ(FocusOwner(), ui->txtPassword);
    EXPECT_EQ(ui->txtPassword->selectedText(), QStringLiteral("secret"));

    ui->comboUsername->setFocus();
    ASSERT_EQ(FocusOwner(), ui->comboUsername);
    Show("ShowLoginPage");
    EXPECT_EQ(FocusOwner(), ui->txtPassword);
}

TEST_F(PageSwitcher, OtherPagesFocusTheirMainInput)
{
    ShowWindow();
    ui->txtTransmogrify->setText(QStringLiteral("other account"));
    struct Case {
        const char* slot;
        QWidget* focus;
    };
    const Case cases[] = {
        {"ShowTransmogrifyPage", ui->txtTransmogrify},
        {"ShowSubscriptionPage", ui->treSubscriptions},
        {"ShowWorldSelectPage", ui->treWorldSelection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        // Focus elsewhere first, so a focus change is visible.
        flow->setCurrentIndex(6);
        ui->comboUsername->setFocus();
        ASSERT_EQ(FocusOwner(), ui->comboUsername);
        Show(c.slot);
        EXPECT_EQ(FocusOwner(), c.focus);

        // Asking for the current page again still moves the focus.
        c.focus->clearFocus();
        ASSERT_EQ(QApplication::focusWidget(), nullptr);
        Show(c.slot);
        EXPECT_EQ(FocusOwner(), c.focus);
    }
    Show("ShowTransmogrifyPage");
    EXPECT_EQ(ui->txtTransmogrify->selectedText(), QStringLiteral("other account"));
}

} // namespace
