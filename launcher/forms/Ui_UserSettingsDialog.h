#pragma once
// The form of the options dialog: builds every widget and layout of the
// dialog, names them, lays them out, sets their texts and makes the form's
// own connections (then connects slots by name). It holds no logic; the two
// lists are left empty for the dialog to fill.
//
// The object names, classes and parents are a contract (the dialog and its
// tests reach widgets by name). Members are null until setupUi; the widgets
// belong to the dialog, so deleting the form deletes none of them. setupUi
// leaves tab 1 (Repair) current.
//
// Every text goes through QCoreApplication::translate with the context
// "UserSettingsDialog" (UTF-8 sources).

#include <QPixmap>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QDialogButtonBox;
class QFormLayout;
class QFrame;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpacerItem;
class QSpinBox;
class QTabWidget;
class QVBoxLayout;
class QWidget;

class Ui_UserSettingsDialog {
public:
    QVBoxLayout* verticalLayout;
    QFrame* frame;
    QGridLayout* gridLayout;
    QLabel* optionHeader;
    QTabWidget* tabWidget;
    // Tab 0: General
    QWidget* general;
    QGridLayout* gridLayout_4;
    QFrame* frameGeneralSettings;
    QGridLayout* gridLayout_7;
    QLabel* labelIcon;
    QLabel* labelGeneralSettings;
    QLabel* labelGeneralTabInfo;
    QCheckBox* loadOnStartup;
    QCheckBox* useHighresData;
    QCheckBox* askBeforeDownload;
    QCheckBox* throttleDownload;
    QComboBox* throttleDownloadRate;
    QGroupBox* autoRetrieveUpdates;
    QGridLayout* gridLayout_3;
    QLabel* labelCheckForUpdates;
    QComboBox* autoRetrieveUpdatesInterval;
    QCheckBox* keepOpenCheckBox;
    QCheckBox* allowMultipleInstancesCheckBox;
    QCheckBox* chkPreCache;
    QCheckBox* chkUseLegacyClient;
    QSpacerItem* verticalSpacer_2;
    // Tab 1: Repair
    QWidget* repair;
    QVBoxLayout* verticalLayout_4;
    QFrame* frameRepairUtilitiesHeader;
    QGridLayout* gridLayout_6;
    QLabel* labelRepairUtilitiesIcon;
    QLabel* labelRepairUtilities;
    QCheckBox* resetGameDisplay;
    QFrame* frameDirectX;
    QHBoxLayout* horizontalLayout_3;
    QLabel* labelInstallDirectX;
    QSpacerItem* horizontalSpacer_2;
    QPushButton* btnInstallDirectX;
    QPushButton* btnHelpDirectX;
    QHBoxLayout* horizontalLayoutRepairGameData;
    QLabel* labelRepairGameData;
    QSpacerItem* horizontalSpacer_3;
    QPushButton* btnRepairGameData;
    QSpacerItem* verticalSpacer_3;
    // Tab 2: Proxy
    QWidget* proxy;
    QVBoxLayout* verticalLayout_7;
    QFrame* frame_6;
    QGridLayout* gridLayout_9;
    QLabel* label_19;
    QLabel* label_17;
    QLabel* label_18;
    QRadioButton* noProxy;
    QRadioButton* preconfigProxy;
    QRadioButton* manualProxy;
    QFrame* proxyAddressPane;
    QHBoxLayout* horizontalLayout;
    QLabel* label_11;
    QLineEdit* proxyAddress;
    QLabel* label_12;
    QSpinBox* proxyPort;
    QFrame* frame_7;
    QVBoxLayout* verticalLayout_8;
    QGroupBox* proxyAuth;
    QFormLayout* formLayout_6;
    QLabel* label_15;
    QLineEdit* proxyAuthUsername;
    QLabel* label_16;
    QLineEdit* proxyAuthPassword;
    QGroupBox* proxyExceptionsPane;
    QVBoxLayout* verticalLayout_3;
    QLabel* label_13;
    QPlainTextEdit* proxyExceptions;
    QLabel* label_14;
    // The bottom row
    QHBoxLayout* horizontalLayout_2;
    QPushButton* restoreDefaultsButton;
    QSpacerItem* horizontalSpacer;
    QDialogButtonBox* buttonBox;
    QSpacerItem* verticalSpacer;
    QButtonGroup* buttonGroup;

    // Builds the form on `UserSettingsDialog`, whose class must declare the
    // slots the fixed connections name (accept, DirectXIntallRequested,
    // DirectXHelpRequested, DatRepairRequested).
    void setupUi(QDialog* UserSettingsDialog);
    // Sets every translatable text again (after a change of translator).
    void retranslateUi(QDialog* UserSettingsDialog);

private:
    // The tabs' header picture, a file of the installation decoded once for
    // all three.
    QPixmap headerIcon;
    void setupGeneralTab();
    void setupRepairTab();
    void setupProxyTab();
};
