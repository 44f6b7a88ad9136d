// The main window form under the offscreen platform: the object table
// (checked against an independent data file), the fixed size, the form's
// connections, the tab order, the widget settings other parts rely on and
// the retranslation with a German translation.

#include "FormObjectTable.h"
#include "QtPrinters.h"
#include "TestApplication.h"
#include "app/Patcher.h"
#include "app/UIFlow.h"
#include "app/Ui_Patcher.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "forms/MainPageButton.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMap>
#include <QPushButton>
#include <QTest>
#include <QTranslator>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A main window that counts every slot the form connects to.
class FormWindow : public QMainWindow {
    Q_OBJECT
public:
    // The form set up onto this window; its slots below use the on_<object>_<signal> names that
    // QMetaObject::connectSlotsByName matches, so a by-name connection made while setting up the
    // form reaches them.
    Ui_Patcher ui;
    // Run count per slot name, keyed by the literal each slot increments; tests clear it before
    // each click so the counts belong to that click alone.
    QMap<QString, int> calls;

    // Sums every slot's count, so one figure shows whether exactly one slot ran or none did; for
    // example {"a": 1, "b": 1} gives 2, which would mean a click reached two slots.
    int Total() const
    {
        int total = 0;
        for (int count : calls)
            total += count;
        return total;
    }

public slots:
    void on_actionOpen_Menu_triggered() { ++calls["on_actionOpen_Menu_triggered"]; }
    void on_actionOpenLanguageMenu_triggered() { ++calls["on_actionOpenLanguageMenu_triggered"]; }
    void on_actionOpen_Support_triggered() { ++calls["on_actionOpen_Support_triggered"]; }
    void on_actionOpen_Account_triggered() { ++calls["on_actionOpen_Account_triggered"]; }
    void on_actionOpen_Community_triggered() { ++calls["on_actionOpen_Community_triggered"]; }
    void on_actionExit_triggered() { ++calls["on_actionExit_triggered"]; }
    void on_actionPatch_triggered() { ++calls["on_actionPatch_triggered"]; }
    void on_actionLaunch_Client_triggered() { ++calls["on_actionLaunch_Client_triggered"]; }
    void on_loginButton_clicked() { ++calls["on_loginButton_clicked"]; }
    void on_continueButton_clicked() { ++calls["on_continueButton_clicked"]; }
    void on_pauseButton_clicked() { ++calls["on_pauseButton_clicked"]; }
    void on_bringToFrontButton_clicked() { ++calls["on_bringToFrontButton_clicked"]; }
    void on_accountButton_clicked() { ++calls["on_accountButton_clicked"]; }
    void on_purchaseButton_clicked() { ++calls["on_purchaseButton_clicked"]; }
    void on_reactivateButton_clicked() { ++calls["on_reactivateButton_clicked"]; }
    void on_selectSubscriptionButton_clicked() { ++calls["on_selectSubscriptionButton_clicked"]; }
    void on_launchClientButton_clicked() { ++calls["on_launchClientButton_clicked"]; }
    void ShowShardTransferDialog() { ++calls["ShowShardTransferDialog"]; }

protected:
    // Rebuilds the form's texts with retranslateUi when a LanguageChange arrives, then passes the
    // event to the base class; the German test drives this, and it also overwrites any text set at
    // run time.
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::LanguageChange)
            ui.retranslateUi(this);
        QMainWindow::changeEvent(event);
    }
};

// The index of the swFlow page that holds `object`, or -1.
int PageOf(const QObject* object, const UIFlow* flow)
{
    // Climbs from the object through its parents until it reaches the ancestor whose own parent is
    // the flow; that ancestor is the page. For example, a button in a container on the world page
    // gives button, then container, then the page, and indexOf returns 9. An object that is itself
    // a page matches on the first step, and one outside the flow ends at the root and gives -1.
    for (const QObject* o = object; o != nullptr; o = o->parent()) {
        if (o->parent() == flow && o->isWidgetType())
            return flow->indexOf(const_cast<QWidget*>(static_cast<const QWidget*>(o)));
    }
    return -1;
}

TEST(Form, ObjectTableNamesClassesParentsAndPages)
{
    TestApplication();
    // The row check guards against an empty or cut-short table, which would otherwise let the loop
    // below pass without checking anything.
    const std::vector<FormObjectRow> rows = ReadFormObjectTable(QStringLiteral(ELD_FORM_OBJECTS), 5);
    ASSERT_GT(rows.size(), 100u) << ELD_FORM_OBJECTS;
    Patcher window(false);
    // The form is set up explicitly after construction, because the window's children are looked
    // up only after this call.
    window.m_pUI->setupUi(&window);
    const UIFlow* flow = window.m_pUI->swFlow;

    for (const FormObjectRow& row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        // A null result stops this row's checks, since the page lookup below would have nothing to
        // walk.
        const QObject* object = ExpectFormObject(window, row);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(PageOf(object, flow), row.extra.value(0).toInt());
    }

    // The pages, in order, are the table's rows whose parent is swFlow.
    QStringList pages;
    // The pages are taken from the table in row order, so the table fixes both which pages exist
    // and the order of their indexes.
    for (const FormObjectRow& row : rows) {
        if (row.parent == QStringLiteral("swFlow"))
            pages << row.name;
    }
    ASSERT_EQ(pages.size(), 11);
    ASSERT_EQ(flow->count(), 11);
    // Each stacked page must carry the name of the table row at the same position, so reordering
    // the pages in the form fails here.
    for (int i = 0; i < flow->count(); ++i)
        EXPECT_EQ(flow->widget(i)->objectName(), pages[i]) << i;
    // The form opens on the world selection page, index 9 of 11.
    EXPECT_EQ(flow->currentIndex(), 9);
    EXPECT_EQ(flow->currentWidget()->objectName(), QStringLiteral("pageWorldSelect"));
    EXPECT_EQ(window.centralWidget(), window.m_pUI->centralWidget);
}

TEST(Form, TheWindowKeepsAGivenNameAndElseIsNamedPatcher)
{
    TestApplication();
    // Without a name set beforehand, setting up the form names the window "Patcher".
    Patcher unnamed(false);
    unnamed.m_pUI->setupUi(&unnamed);
    EXPECT_EQ(unnamed.objectName(), QStringLiteral("Patcher"));

    // A name given before setupUi must survive it, so the form sets its name only when the window
    // has none.
    FormWindow named;
    named.setObjectName(QStringLiteral("MainLauncherWindow"));
    named.ui.setupUi(&named);
    EXPECT_EQ(named.objectName(), QStringLiteral("MainLauncherWindow"));
}

TEST(Form, TheWindowIsFixedAt720By553)
{
    TestApplication();
    FormWindow window;
    window.ui.setupUi(&window);
    window.show();
    // Sizes are read only once the offscreen window is exposed, so they are the ones actually
    // applied.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QSize fixed(720, 553);
    EXPECT_EQ(window.minimumSize(), fixed);
    EXPECT_EQ(window.maximumSize(), fixed);
    EXPECT_EQ(window.size(), fixed);
    EXPECT_EQ(window.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(window.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    // The resize request is ignored, because the minimum and maximum sizes are both 720 by 553.
    window.resize(900, 700);
    EXPECT_EQ(window.size(), fixed) << "cannot be resized";
    EXPECT_EQ(window.ui.adView->size(), QSize(361, 518));
    EXPECT_EQ(window.locale(), QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(window.hasMouseTracking());
}

TEST(Form, EveryConnectedSlotRunsExactlyOncePerClick)
{
    TestApplication();
    FormWindow window;
    window.ui.setupUi(&window);
    Ui_Patcher& ui = window.ui;
    struct Case {
        QPushButton* button;
        QAction* action; // when set, triggered instead of a button
        const char* slot;
    };
    // Each case either clicks its button or, when the button is null, triggers its action; the
    // slot field is the key expected in calls.
    const Case cases[] = {
        // The top bar goes through the actions.
        {ui.btnMenu, nullptr, "on_actionOpen_Menu_triggered"},
        {ui.btnLanguage, nullptr, "on_actionOpenLanguageMenu_triggered"},
        {ui.btnSupport, nullptr, "on_actionOpen_Support_triggered"},
        {ui.btnAccount, nullptr, "on_actionOpen_Account_triggered"},
        {ui.btnCommunity, nullptr, "on_actionOpen_Community_triggered"},
        // The transfer button calls the window directly.
        {ui.transferButton, nullptr, "ShowShardTransferDialog"},
        // The page buttons and three actions by name.
        {ui.loginButton, nullptr, "on_loginButton_clicked"},
        {ui.continueButton, nullptr, "on_continueButton_clicked"},
        {ui.pauseButton, nullptr, "on_pauseButton_clicked"},
        {ui.bringToFrontButton, nullptr, "on_bringToFrontButton_clicked"},
        {ui.accountButton, nullptr, "on_accountButton_clicked"},
        {ui.purchaseButton, nullptr, "on_purchaseButton_clicked"},
        {ui.reactivateButton, nullptr, "on_reactivateButton_clicked"},
        {ui.selectSubscriptionButton, nullptr, "on_selectSubscriptionButton_clicked"},
        {ui.launchClientButton, nullptr, "on_launchClientButton_clicked"},
        {nullptr, ui.actionExit, "on_actionExit_triggered"},
        {nullptr, ui.actionPatch, "on_actionPatch_triggered"},
        {nullptr, ui.actionLaunch_Client, "on_actionLaunch_Client_triggered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        // Clearing before each case makes Total count only what this one click reached.
        window.calls.clear();
        if (c.button != nullptr)
            c.button->click();
        else
            c.action->trigger();
        EXPECT_EQ(window.calls.value(QString::fromLatin1(c.slot)), 1);
        EXPECT_EQ(window.Total(), 1) << "no other slot ran";
    }

    // The actions the form leaves unconnected, and the window buttons.
    window.calls.clear();
    // These two actions must reach no slot at all.
    ui.actionView_Config->trigger();
    ui.actionStart_fake_patching->trigger();
    EXPECT_EQ(window.Total(), 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The window must be shown first, so that minimising changes a real window state.
    ui.btnMin->click();
    EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
    // The window is restored first, so the hidden check below shows that btnClose closed it rather
    // than that it was still minimised.
    window.showNormal();
    ui.btnClose->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.Total(), 0);
}

TEST(Form, TabMovesFromTheAccountNameToTheLoginButton)
{
    TestApplication();
    FormWindow window;
    window.ui.setupUi(&window);
    Ui_Patcher& ui = window.ui;
    // Page 6 holds the account name field, so the tab chain starts from there.
    ui.swFlow->setCurrentIndex(6);
    window.show();
    // Tab moves focus only inside the active window, so the test waits until the window is really
    // active.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    ui.comboUsername->setFocus(Qt::TabFocusReason);
    const QWidget* expected[] = {ui.txtPassword, ui.checkEnterLastPlayed, ui.loginButton};
    // Each Tab is sent to whichever widget holds focus at that moment, so one wrong step also
    // fails every step after it.
    for (const QWidget* next : expected) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
}

TEST(Form, WidgetSettingsOtherPartsRelyOn)
{
    TestApplication();
    FormWindow window;
    window.ui.setupUi(&window);
    Ui_Patcher& ui = window.ui;

    EXPECT_EQ(ui.txtPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ui.txtPassword->maxLength(), 32);
    EXPECT_TRUE(ui.comboUsername->isEditable());
    EXPECT_EQ(ui.comboUsername->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(ui.checkEnterLastPlayed->focusPolicy(), Qt::WheelFocus);

    // Colours.
    const QPalette init = ui.lblInit->palette();
    EXPECT_EQ(init.color(QPalette::Active, QPalette::Text), QColor(255, 255, 0));
    EXPECT_EQ(init.color(QPalette::Inactive, QPalette::Text), QColor(255, 255, 0));
    EXPECT_EQ(init.color(QPalette::Disabled, QPalette::Text), QColor(120, 120, 120));
    EXPECT_EQ(ui.lblInit->font().pointSize(), 30);
    // Both link labels must be orange in every colour group, keep their links out of the system
    // browser, show a pointing hand and take no keyboard focus.
    for (QLabel* link : {ui.lblCreateAccount, ui.lblForgotPassword}) {
        SCOPED_TRACE(link->objectName().toStdString());
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            EXPECT_EQ(link->palette().color(group, QPalette::Link), QColor(255, 170, 0));
        EXPECT_FALSE(link->openExternalLinks()) << "links go through the URL opener";
        EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_EQ(link->focusPolicy(), Qt::NoFocus);
    }
    // The refresh label's links reach the window.
    EXPECT_FALSE(ui.lblRefresh->openExternalLinks());
    EXPECT_EQ(ui.worldStatus->textFormat(), Qt::RichText);
    EXPECT_FALSE(ui.lblServerInfo->openExternalLinks());
    EXPECT_FALSE(ui.worldStatus->openExternalLinks());
    EXPECT_EQ(ui.worldTitle->textFormat(), Qt::PlainText);
    EXPECT_FALSE(ui.worldStatus->openExternalLinks());

    // Lists.
    EXPECT_EQ(ui.treOverallProgress->columnCount(), 3);
    EXPECT_EQ(ui.treOverallProgress->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(ui.treSubscriptions->columnCount(), 2);
    EXPECT_EQ(ui.treWorldSelection->columnCount(), 2);
    EXPECT_EQ(ui.treWorldSelection->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(ui.treWorldSelection->maximumSize(), QSize(323, 182));

    // Buttons: the nine page buttons and the top bar are flat; the top bar
    // and the list buttons take no focus.
    const QList<MainPageButton*> pageButtons = window.findChildren<MainPageButton*>();
    // findChildren searches every descendant, so the count is of all MainPageButton widgets in the
    // form, wherever they sit.
    EXPECT_EQ(pageButtons.size(), 9);
    for (MainPageButton* button : pageButtons)
        EXPECT_TRUE(button->isFlat()) << button->objectName().toStdString();
    for (QPushButton* button :
        {ui.btnCommunity, ui.btnAccount, ui.btnSupport, ui.btnLanguage, ui.btnMenu, ui.btnMin, ui.btnClose}) {
        EXPECT_TRUE(button->isFlat()) << button->objectName().toStdString();
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << button->objectName().toStdString();
    }
    EXPECT_EQ(ui.horizontalLayout->spacing(), 5);
    EXPECT_EQ(ui.launchClientButton->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(ui.launchClientButton->minimumSize(), QSize(64, 40));
    EXPECT_EQ(ui.launchClientButton->maximumSize(), QSize(150, 40));
    // The news view lies under the page area.
    const QObjectList frameChildren = ui.RightFrame->children();
    // Sibling order in children() is stacking order, and raise() moves a widget to the end, so the
    // news view must come before swFlow to lie beneath it.
    EXPECT_LT(frameChildren.indexOf(ui.wvRSSFeedView), frameChildren.indexOf(ui.swFlow))
        << "swFlow is raised above the news view";
}

TEST(Form, GermanTranslationAndLanguageChange)
{
    TestApplication();
    FormWindow window;
    window.ui.setupUi(&window);
    Ui_Patcher& ui = window.ui;
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Eldavorn™"));
    EXPECT_EQ(ui.lblInit->text(), QStringLiteral("Initializing..."));
    // The default status text is kept here, because worldStatus has no German entry and must fall
    // back to it after the retranslation.
    const QString upDefault = ui.worldStatus->text();
    EXPECT_TRUE(upDefault.contains(QStringLiteral(">UP<"))) << upDefault.toStdString();
    EXPECT_TRUE(upDefault.contains(QStringLiteral("#55aa00")));

    // What the main window sets at run time, which a retranslation resets.
    ui.worldStatus->setText(QStringLiteral("DOWN"));
    ui.lblServerInfo->setText(QStringLiteral("Server in Europe"));
    ui.lblLQTitle->setText(QStringLiteral("In line"));
    ui.worldTitle->setText(QStringLiteral("Some world"));
    ui.patchErrorDetail->setText(QStringLiteral("failure"));
    ui.lblCreateAccount->setText(QStringLiteral("<a href=\"x\">Create</a>"));

    QTranslator german;
    ASSERT_TRUE(german.load(QStringLiteral(ELD_GERMAN_QM)));
    // sendPostedEvents delivers the queued LanguageChange at once, so changeEvent has retranslated
    // the form before the texts below are read.
    QCoreApplication::installTranslator(&german);
    QCoreApplication::postEvent(&window, new QEvent(QEvent::LanguageChange));
    QCoreApplication::sendPostedEvents();

    // A null expectation means the saved default status text; an empty string means the label was
    // cleared on retranslation.
    const std::pair<QString, const char*> german_texts[] = {
        {ui.lblInit->text(), "Initialisierung..."},
        {ui.lblGameIsRunning->text(), "Eldavorn™ läuft bereits."},
        {ui.loginButton->text(), "ANMELDEN"},
        {ui.loginButton->toolTip(), "Anmelden und fortfahren."},
        {ui.checkEnterLastPlayed->text(), "Zuletzt gespielte Welt \"\""},
        {ui.treOverallProgress->headerItem()->text(0), "Aufgabe"},
        {ui.treWorldSelection->headerItem()->text(1), "Zuletzt gespielt:"},
        {ui.actionOpenLanguageMenu->toolTip(), "Sprachmenü öffnen"},
        {ui.btnClose->toolTip(), "Das Startprogramm beenden"},
        // No German text: the source stays.
        {window.windowTitle(), "Eldavorn™"},
        {ui.worldStatus->text(), nullptr},
        {ui.lblServerInfo->text(), "TextLabel"},
        // Cleared and untranslated texts.
        {ui.lblLQTitle->text(), ""},
        {ui.worldTitle->text(), ""},
        {ui.patchErrorDetail->text(), ""},
        {ui.lblCreateAccount->text(), "placeholder"},
    };
    // Each pair compares the text read after the retranslation with its expected German or source
    // text.
    for (const auto& [actual, expected] : german_texts)
        EXPECT_EQ(actual, expected != nullptr ? QString::fromUtf8(expected) : upDefault);

    // Removing the translator queues another LanguageChange, and delivering it brings back the
    // English source texts.
    QCoreApplication::removeTranslator(&german);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(ui.lblInit->text(), QStringLiteral("Initializing..."));
    EXPECT_EQ(ui.loginButton->text(), QStringLiteral("LOG IN"));
}

} // namespace

#include "FormTests.moc"
