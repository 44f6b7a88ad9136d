// The options dialog's form under the offscreen platform: the object table
// (checked against an independent data file), size, icon and title, the tab
// shown first, the empty lists, the port's range and the form's connections.

#include "FormObjectTable.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "core/UserSettings.h"
#include "dialogs/UserSettingsDialog.h"
#include "forms/Ui_UserSettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QMap>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A dialog that counts every slot the form connects to.
class FormDialog : public QDialog {
    Q_OBJECT
public:
    // The generated form. Each test calls setupUi on the dialog before reading any of its widgets.
    Ui_UserSettingsDialog ui;
    // Counts keyed by slot name, bumped once per call. ExpectFormConnections reads these counts to
    // tell which slot a click reached.
    QMap<QString, int> calls;

public slots:
    // Overriding accept and reject means OK or Cancel only bumps a counter. The dialog does not
    // run QDialog's own close handling, so it stays usable for the next click.
    void accept() override { ++calls["accept"]; }
    void reject() override { ++calls["reject"]; }
    // Each counter key is spelled exactly as its slot, so the expected names in the connection
    // test match the slots the form connects to.
    void DirectXIntallRequested() { ++calls["DirectXIntallRequested"]; }
    void DirectXHelpRequested() { ++calls["DirectXHelpRequested"]; }
    void DatRepairRequested() { ++calls["DatRepairRequested"]; }
    // This name follows the on_<object>_<signal> pattern. Qt's connectSlotsByName, which setupUi
    // runs, uses that pattern to tie the slot to restoreDefaultsButton's clicked signal without
    // any explicit connect.
    void on_restoreDefaultsButton_clicked() { ++calls["on_restoreDefaultsButton_clicked"]; }
};

// Builds the real UserSettingsDialog, not the bare form, inside a temporary install and config.
// Every object named in the data file must then exist with the class, parent and layout the row
// gives.
TEST(OptionsForm, ObjectTableNamesClassesParentsAndLayouts)
{
    TempInstall install(TempInstall::Binary::None);
    ASSERT_TRUE(install.IsValid()) << install.Error().toStdString();
    TempConfig config;
    ASSERT_TRUE(config.IsValid());
    TestApplication();
    // Settings left over from an earlier test would otherwise leak into the dialog this test
    // builds.
    UserSettings::ResetForTest();
    const std::vector<FormObjectRow> rows = ReadFormObjectTable(QStringLiteral(ELD_OPTIONS_FORM_OBJECTS), 4);
    // Without this floor, an empty or cut-short table would let the loop below pass with nothing
    // checked.
    ASSERT_GT(rows.size(), 70u) << ELD_OPTIONS_FORM_OBJECTS;

    {
        // The inner block destroys the dialog before the second ResetForTest, so the reset comes
        // after anything the dialog does on its way out.
        UserSettingsDialog dialog;
        for (const FormObjectRow& row : rows) {
            // A failing row then names its object in gtest's output.
            SCOPED_TRACE(row.name.toStdString());
            EXPECT_NE(ExpectFormObject(dialog, row), nullptr);
        }
        // The three tabs, in order.
        const QTabWidget* tabs = dialog.findChild<QTabWidget*>(QStringLiteral("tabWidget"));
        ASSERT_NE(tabs, nullptr);
        ASSERT_EQ(tabs->count(), 3);
        EXPECT_EQ(tabs->widget(0)->objectName(), QStringLiteral("general"));
        EXPECT_EQ(tabs->widget(1)->objectName(), QStringLiteral("repair"));
        EXPECT_EQ(tabs->widget(2)->objectName(), QStringLiteral("proxy"));
        // The flag is tested as a bit, so other window flags may also be set.
        EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    }
    UserSettings::ResetForTest();
}

// Sets up the bare form on a slot-counting dialog. The values checked are the form's own, before
// any dialog code fills or changes them.
TEST(OptionsForm, SizeIconTitleFirstTabListsAndPortRange)
{
    TestApplication();
    FormDialog dialog;
    dialog.ui.setupUi(&dialog);
    EXPECT_EQ(dialog.size(), QSize(415, 575));
    EXPECT_EQ(dialog.objectName(), QStringLiteral("UserSettingsDialog"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Eldavorn - Options"));
    EXPECT_EQ(dialog.ui.optionHeader->text(), QStringLiteral("Eldavorn - Options"));
    EXPECT_TRUE(dialog.isSizeGripEnabled());
    EXPECT_FALSE(dialog.windowIcon().isNull()) << "the icon is set (its file is the skin's)";
    // The form opens on the second tab, index 1 ("Repair"), not the first.
    EXPECT_EQ(dialog.ui.tabWidget->currentIndex(), 1);
    EXPECT_EQ(dialog.ui.tabWidget->currentWidget(), dialog.ui.repair);
    // Both lists start with no items in the form itself.
    EXPECT_EQ(dialog.ui.throttleDownloadRate->count(), 0);
    EXPECT_EQ(dialog.ui.autoRetrieveUpdatesInterval->count(), 0);
    EXPECT_FALSE(dialog.ui.throttleDownloadRate->isEnabled());
    EXPECT_EQ(dialog.ui.proxyPort->maximum(), 99999);
    // Setting exactly the maximum must keep it unclamped: 99999 in, 99999 out.
    dialog.ui.proxyPort->setValue(99999);
    EXPECT_EQ(dialog.ui.proxyPort->value(), 99999);
    EXPECT_TRUE(dialog.ui.autoRetrieveUpdates->isCheckable());
    EXPECT_FALSE(dialog.ui.autoRetrieveUpdates->isChecked());
    // Exactly OK and Cancel, no other standard button.
    EXPECT_EQ(dialog.ui.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(dialog.ui.tabWidget->tabText(0), QStringLiteral("General"));
    EXPECT_EQ(dialog.ui.tabWidget->tabText(1), QStringLiteral("Repair"));
    EXPECT_EQ(dialog.ui.tabWidget->tabText(2), QStringLiteral("Proxy"));
    EXPECT_EQ(dialog.ui.label_14->text(), QStringLiteral("Use semicolons (;) to separate entities"));
    EXPECT_EQ(dialog.ui.autoRetrieveUpdates->toolTip(),
        QStringLiteral("When enabled, the launcher will\ncheck for updates periodically."));
}

// Covers the connections the form makes directly and the one setupUi makes by slot name.
TEST(OptionsForm, FixedConnectionsAndTheSlotConnectedByName)
{
    TestApplication();
    FormDialog dialog;
    dialog.ui.setupUi(&dialog);
    // Each pair is a click action and the one slot name whose count that click must raise.
    ExpectFormConnections(dialog.calls,
        {
            {[&] { dialog.ui.buttonBox->button(QDialogButtonBox::Ok)->click(); }, "accept"},
            {[&] { dialog.ui.buttonBox->button(QDialogButtonBox::Cancel)->click(); }, "reject"},
            {[&] { dialog.ui.btnInstallDirectX->click(); }, "DirectXIntallRequested"},
            {[&] { dialog.ui.btnHelpDirectX->click(); }, "DirectXHelpRequested"},
            {[&] { dialog.ui.btnRepairGameData->click(); }, "DatRepairRequested"},
            {[&] { dialog.ui.restoreDefaultsButton->click(); }, "on_restoreDefaultsButton_clicked"},
        });
}

} // namespace

#include "OptionsFormTests.moc"
