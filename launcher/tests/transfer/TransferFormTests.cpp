// The transfer wizard's form under the offscreen platform: the object table
// (checked against an independent data file), the fixed size, the buttons'
// first states, the strips on each page, the page shown first and the form's
// own connections.

#include "FormObjectTable.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "core/UserSettings.h"
#include "forms/Ui_ShardTransfer.h"
#include "transfer/ShardTransfer.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTreeView>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A dialog that counts every slot the form connects to.
class FormDialog : public QDialog {
    Q_OBJECT
public:
    // The generated form that `setupUi` builds onto this dialog. The tests reach every widget
    // through it rather than by searching object names.
    Ui_ShardTransfer ui;
    // Keyed by slot name and raised once per call. `ExpectFormConnections` compares it against the
    // slot names it is given, so the keys must match the strings used in the connection test
    // exactly.
    QMap<QString, int> calls;

public slots:
    // Counts instead of closing. This keeps the dialog alive and visible, so later clicks in the
    // same test still reach their slots.
    void accept() override { ++calls["accept"]; }
    void reject() override { ++calls["reject"]; }
    // A slot of the same name as the widget's own minimise. The test expects the form's minimise
    // button to land here and be counted rather than minimise the window.
    void showMinimized() { ++calls["showMinimized"]; }
    // The connection test clicks the confirm page's buy-points button and expects exactly this key
    // to be counted.
    void BuyPointsPressed() { ++calls["BuyPointsPressed"]; }
};

// Expected object names of the stacked pages, in index order. The first test asserts nine pages
// before comparing, so indexing this array by page is in range.
const char* const kPages[] = {"pagePleaseLogin", "pageSubscription", "pageInitializing", "pageSelectServer",
    "pageSelectCharacters", "pageSelectNewServer", "pageConfirm", "pageTransferInProg", "pageError"};

// Builds the real wizard and checks every row of the independent object table against it, then the
// page order and the window flags.
TEST(TransferForm, ObjectTableNamesClassesParentsAndLayouts)
{
    // The wizard is constructed over a temporary install without a binary and a temporary
    // configuration. Both must be valid first, or every later expectation would fail for an
    // unrelated reason.
    TempInstall install(TempInstall::Binary::None);
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    TempConfig config;
    ASSERT_TRUE(config.IsValid());
    TestApplication();
    // Settings are reset before and after the wizard exists, so it starts from defaults and leaves
    // nothing behind for later tests.
    UserSettings::ResetForTest();
    const std::vector<FormObjectRow> rows = ReadFormObjectTable(QStringLiteral(ELD_TRANSFER_FORM_OBJECTS), 4);
    // A floor on the row count. It catches a table file that was not found or was read only in
    // part, which would otherwise pass with few checks.
    ASSERT_GT(rows.size(), 120u) << ELD_TRANSFER_FORM_OBJECTS;
    {
        // The real wizard (without a main window it has no login to use).
        ShardTransfer dialog(nullptr);
        for (const FormObjectRow& row : rows) {
            SCOPED_TRACE(row.name.toStdString());
            // Each row is checked on its own, with its name in the trace, so a failure names the
            // object. A null result fails that row only.
            EXPECT_NE(ExpectFormObject(dialog, row), nullptr);
        }
        const QStackedWidget* flow = dialog.Form()->transferFlow;
        ASSERT_EQ(flow->count(), 9);
        for (int i = 0; i < flow->count(); ++i)
            EXPECT_EQ(flow->widget(i)->objectName(), QString::fromUtf8(kPages[i])) << i;
        // Masking out the window-type bits leaves only the hint flags. The equality then demands
        // that frameless is the only hint set.
        EXPECT_EQ(dialog.windowFlags() & ~Qt::WindowType_Mask, Qt::FramelessWindowHint);
    }
    UserSettings::ResetForTest();
}

TEST(TransferForm, FixedSizeFirstPageButtonStatesAndStrips)
{
    TestApplication();
    FormDialog dialog;
    // A plain counting dialog rather than the wizard, so only what the form itself sets up is
    // under test, not the wizard's later changes.
    dialog.ui.setupUi(&dialog);
    const Ui_ShardTransfer& ui = dialog.ui;
    EXPECT_EQ(dialog.objectName(), QStringLiteral("ShardTransfer"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("World Transfer"));
    // Equal size, minimum and maximum mean the window cannot be resized.
    EXPECT_EQ(dialog.size(), QSize(413, 498));
    EXPECT_EQ(dialog.minimumSize(), QSize(413, 498));
    EXPECT_EQ(dialog.maximumSize(), QSize(413, 498));
    EXPECT_EQ(ui.transferFlow->currentIndex(), 0);
    EXPECT_EQ(ui.transferFlow->currentWidget(), ui.pagePleaseLogin);

    // Every step's Next button starts disabled until the page has a valid choice; the Previous,
    // login and buy buttons start enabled.
    for (const QPushButton* next : {ui.btnSelectSub, ui.btnSelectServer_Next, ui.btnSelectCharacters_Next,
             ui.btnSelectNewServer_Next, ui.btnConfirm_Next})
        EXPECT_FALSE(next->isEnabled()) << next->objectName().toStdString();
    for (const QPushButton* open : {ui.btnLogin, ui.btnSelectCharacters_Prev, ui.btnSelectNewServer_Prev,
             ui.btnConfirm_Prev, ui.btnBuyPoints_Conf})
        EXPECT_TRUE(open->isEnabled()) << open->objectName().toStdString();

    // Strips: pages 0 to 7 each have one (the first stage narrower on pages
    // 0 and 6); page 8 has none; page 2 holds only its strip and the hourglass.
    for (int page = 0; page < 9; ++page) {
        SCOPED_TRACE(page);
        const QWidget* widget = ui.transferFlow->widget(page);
        const QList<QWidget*> strips =
            widget->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^widgetBreadCrumbs")));
        if (page == 8) {
            EXPECT_TRUE(strips.isEmpty());
            continue;
        }
        // Asserted rather than expected, so the strip lookups below never run on a page with a
        // missing or duplicated strip.
        ASSERT_EQ(strips.size(), 1);
        // `breadCrumbs` is indexed by page number. Page 8 skips this via the `continue` above, so
        // index 8 is never read.
        const Ui_ShardTransfer::BreadCrumbStrip& strip = ui.breadCrumbs[page];
        EXPECT_EQ(strips[0], strip.widget);
        EXPECT_EQ(strip.widget->minimumSize(), QSize(357, 39));
        EXPECT_EQ(strip.background->geometry(), QRect(0, 0, 357, 39));
        EXPECT_TRUE(strip.background->objectName().startsWith(QStringLiteral("lblBreadCrumb_BKG")));
        // The first stage label is 51 wide on pages 0 and 6 and 61 on every other page with a
        // strip.
        const int firstWidth = (page == 0 || page == 6) ? 51 : 61;
        const QRect stages[] = {
            {25, 0, firstWidth, 41}, {120, 0, 61, 41}, {210, 0, 61, 41}, {310, 0, 41, 41}};
        const char* const texts[] = {"Select World", "Select Character", "Select New World", "Confirm"};
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(strip.stages[s]->geometry(), stages[s]) << s;
            EXPECT_EQ(strip.stages[s]->text(), QString::fromUtf8(texts[s]));
            EXPECT_TRUE(strip.stages[s]->wordWrap());
        }
    }
    const QList<QWidget*> initializing =
        ui.pageInitializing->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_EQ(initializing.size(), 2);
    EXPECT_TRUE(initializing.contains(ui.breadCrumbs[2].widget));
    EXPECT_TRUE(initializing.contains(ui.lblInitializing));

    EXPECT_EQ(ui.lblError->text(), QStringLiteral("Error"));
    EXPECT_EQ(ui.label->text(), QStringLiteral("There was an error:"));
    EXPECT_TRUE(ui.lblPoints->text().isEmpty());
    EXPECT_TRUE(ui.lblTransferGuide->text().isEmpty());
    EXPECT_FALSE(ui.lblTransferGuide->openExternalLinks()) << "links go through the URL opener";
    EXPECT_EQ(ui.buttonBox->standardButtons(), QDialogButtonBox::Close);
    EXPECT_FALSE(ui.btnMin->autoDefault()) << "Enter never minimises the window";
    EXPECT_FALSE(ui.btnClose->autoDefault()) << "Enter never closes the window";
    EXPECT_EQ(ui.txtPassword->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(ui.comboUserName->isEditable());
    EXPECT_TRUE(ui.txtActionDescription->isReadOnly());
    EXPECT_EQ(ui.treeSubscriptions->headerItem()->text(0), QStringLiteral("Select a subscription to play:"));
    EXPECT_EQ(ui.treeSubscriptions->headerItem()->text(1), QStringLiteral("Status:"));
    EXPECT_EQ(ui.treeDestination->selectionMode(), QAbstractItemView::SingleSelection);
}

TEST(TransferForm, TheFormsFourConnectionsFire)
{
    TestApplication();
    FormDialog dialog;
    dialog.ui.setupUi(&dialog);
    // Each pair is a click and the counter key it must raise. The dialog-box Close button goes to
    // accept, while the title-bar close button goes to reject.
    ExpectFormConnections(dialog.calls,
        {
            {[&] { dialog.ui.buttonBox->button(QDialogButtonBox::Close)->click(); }, "accept"},
            {[&] { dialog.ui.btnMin->click(); }, "showMinimized"},
            {[&] { dialog.ui.btnClose->click(); }, "reject"},
            {[&] { dialog.ui.btnBuyPoints_Conf->click(); }, "BuyPointsPressed"},
        });
}

} // namespace

#include "TransferFormTests.moc"
