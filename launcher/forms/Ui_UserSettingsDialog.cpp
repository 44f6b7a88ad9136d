/*
 * Builds the widget tree of the options dialog and sets its texts, holding no logic of its own.
 * setupUi makes the outer column: a panel frame with a bold header over a three-tab widget, then a
 * bottom row of Restore Defaults plus OK and Cancel. In between it calls the tab builders in the
 * order General, Repair, Proxy, which fixes the tab indexes at 0, 1 and 2. The builders share
 * state set up before them: headerIcon decoded once, tabWidget to add pages to, and buttonGroup,
 * which the Proxy tab fills. Only after every widget exists does setupUi call retranslateUi, wire
 * buttons to the dialog's slots, open the Repair tab and connect slots by name.
 */
#include "forms/Ui_UserSettingsDialog.h"

#include "core/InstalledPicture.h"
#include "core/WidgetText.h"

#include "forms/FormParts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The dialog's starting size in pixels; setupUi enables the size grip, so the user can resize it
// from there.
constexpr int kSettingsDialogWidth = 415;
constexpr int kSettingsDialogHeight = 575;
// The most pixels of the tabs' header picture: a logo beside a heading.
constexpr qint64 kHeaderIconPixels = 256 * 256;

using FormParts::HorizontalSpacer;
using FormParts::Named;
using FormParts::PanelFrame;
using FormParts::VerticalSpacer;

// The skin's picture at the left of each tab's header, `icon` (decoded once
// for all three).
QLabel* HeaderIcon(QWidget* parent, const char* name, const QPixmap& icon)
{
    // The top-left alignment keeps the picture in the upper corner of its cell; every caller gives
    // it two grid rows, beside the title and the row under it.
    QLabel* label = Named(new QLabel(parent), name);
    label->setPixmap(icon);
    label->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// Each tab's orange heading.
QLabel* HeaderTitle(QWidget* parent, const char* name)
{
    QLabel* label = Named(new QLabel(parent), name);
    // A default QFont carries the application's default family, so only the size changes, to 18
    // points; the colour comes from a style sheet rather than the palette.
    QFont font;
    font.setPointSize(18);
    label->setFont(font);
    label->setStyleSheet(QString::fromUtf8("color: #ffaa00"));
    return label;
}

} // namespace

// The order of steps matters: headerIcon must be decoded and tabWidget created before the tab
// builders use them, buttonGroup must exist before setupProxyTab adds radio buttons to it, and
// retranslateUi must run after every widget it sets text on exists.
void Ui_UserSettingsDialog::setupUi(QDialog* UserSettingsDialog)
{
    // A name the caller already gave the dialog is kept; only an unnamed dialog gets the default.
    if (UserSettingsDialog->objectName().isEmpty())
        UserSettingsDialog->setObjectName(QString::fromUtf8("UserSettingsDialog"));
    UserSettingsDialog->resize(kSettingsDialogWidth, kSettingsDialogHeight);
    const QIcon icon = installed_picture::Icon(QStringLiteral(":/icons/themes/nimra.ico"));
    UserSettingsDialog->setWindowIcon(icon);
    UserSettingsDialog->setSizeGripEnabled(true);
    // Decoded here, once, before any tab is built, because HeaderIcon in each of the three tabs
    // hands this pixmap to its label; kHeaderIconPixels, 256 x 256 = 65536, is passed along as the
    // picture's pixel limit.
    headerIcon = installed_picture::Pixmap(QStringLiteral("themes/nimra.png"), kHeaderIconPixels);

    // Giving the layout the dialog as parent installs it as the dialog's top-level layout.
    verticalLayout = Named(new QVBoxLayout(UserSettingsDialog), "verticalLayout");
    frame = PanelFrame(UserSettingsDialog, "frame");
    gridLayout = Named(new QGridLayout(frame), "gridLayout");
    // Zero margins let the header and the tabs reach the frame's edges.
    gridLayout->setContentsMargins(0, 0, 0, 0);
    optionHeader = Named(new QLabel(frame), "optionHeader");
    QFont headerFont;
    headerFont.setPointSize(10);
    headerFont.setBold(true);
    optionHeader->setFont(headerFont);
    optionHeader->setAlignment(Qt::AlignCenter);
    // Header in row 0 and, once the tabs are built, the tab widget in row 1 of the same one-column
    // grid.
    gridLayout->addWidget(optionHeader, 0, 0, 1, 1);
    tabWidget = Named(new QTabWidget(frame), "tabWidget");
    // An empty style sheet of its own leaves the tab widget styled by the dialog or application.
    tabWidget->setStyleSheet(QString());

    setupGeneralTab();
    setupRepairTab();
    // Created here, between the Repair and Proxy builders, because setupProxyTab adds the three
    // proxy radio buttons to it; a QButtonGroup is exclusive by default, so at most one of them is
    // checked, and the form checks none.
    buttonGroup = Named(new QButtonGroup(UserSettingsDialog), "buttonGroup");
    setupProxyTab();

    gridLayout->addWidget(tabWidget, 1, 0, 1, 1);
    verticalLayout->addWidget(frame);

    // Created without a parent; addLayout below makes it a child of verticalLayout.
    horizontalLayout_2 = Named(new QHBoxLayout(), "horizontalLayout_2");
    restoreDefaultsButton = Named(new QPushButton(UserSettingsDialog), "restoreDefaultsButton");
    horizontalLayout_2->addWidget(restoreDefaultsButton);
    // The spacer pushes Restore Defaults to the left edge and the button box to the right.
    horizontalSpacer = HorizontalSpacer();
    horizontalLayout_2->addItem(horizontalSpacer);
    buttonBox = Named(new QDialogButtonBox(UserSettingsDialog), "buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    // OK emits accepted() and Cancel emits rejected(), which the connections below turn into
    // accept() and reject().
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    horizontalLayout_2->addWidget(buttonBox);
    verticalLayout->addLayout(horizontalLayout_2);
    // Added after the button row, so it sits at the very bottom of the dialog's column.
    verticalSpacer = VerticalSpacer();
    verticalLayout->addItem(verticalSpacer);

    // Runs after all three tabs exist, since it finds each tab's index with indexOf on the page
    // widgets.
    retranslateUi(UserSettingsDialog);

    // The dialog class declares these slots.
    QObject::connect(buttonBox, SIGNAL(accepted()), UserSettingsDialog, SLOT(accept()));
    // SIGNAL and SLOT strings are matched at run time: a slot name the dialog does not declare
    // makes connect fail with a warning, not a build error.
    QObject::connect(buttonBox, SIGNAL(rejected()), UserSettingsDialog, SLOT(reject()));
    QObject::connect(
        btnInstallDirectX, SIGNAL(clicked()), UserSettingsDialog, SLOT(DirectXIntallRequested()));
    QObject::connect(btnHelpDirectX, SIGNAL(clicked()), UserSettingsDialog, SLOT(DirectXHelpRequested()));
    QObject::connect(btnRepairGameData, SIGNAL(clicked()), UserSettingsDialog, SLOT(DatRepairRequested()));

    // Index 1 is the Repair tab, because tabs were added as General (0), Repair (1) and Proxy (2),
    // so the dialog opens on Repair.
    tabWidget->setCurrentIndex(1);
    // Called on the finished dialog, after retranslateUi has set every text.
    widget_text::PlainLabels(UserSettingsDialog);

    // Last, so every child already exists with its object name; Qt connects each child's signal to
    // any dialog slot named on_<objectName>_<signal>.
    QMetaObject::connectSlotsByName(UserSettingsDialog);
}

// The page has no parent when created; addTab at the end gives it to tabWidget. Its grid has two
// columns: checkboxes in column 0, the download-rate combo in column 1, and the header frame,
// update group and legacy checkbox spanning both.
void Ui_UserSettingsDialog::setupGeneralTab()
{
    general = Named(new QWidget(), "general");
    gridLayout_4 = Named(new QGridLayout(general), "gridLayout_4");

    frameGeneralSettings = PanelFrame(general, "frameGeneralSettings");
    gridLayout_7 = Named(new QGridLayout(frameGeneralSettings), "gridLayout_7");
    labelIcon = HeaderIcon(frameGeneralSettings, "labelIcon", headerIcon);
    // The icon spans rows 0 and 1 of column 0; the title takes row 0 and the info line row 1 of
    // column 1.
    gridLayout_7->addWidget(labelIcon, 0, 0, 2, 1);
    labelGeneralSettings = HeaderTitle(frameGeneralSettings, "labelGeneralSettings");
    gridLayout_7->addWidget(labelGeneralSettings, 0, 1, 1, 1);
    labelGeneralTabInfo = Named(new QLabel(frameGeneralSettings), "labelGeneralTabInfo");
    labelGeneralTabInfo->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    gridLayout_7->addWidget(labelGeneralTabInfo, 1, 1, 1, 1);
    gridLayout_4->addWidget(frameGeneralSettings, 0, 0, 1, 2);

    loadOnStartup = Named(new QCheckBox(general), "loadOnStartup");
    gridLayout_4->addWidget(loadOnStartup, 1, 0, 1, 1);
    useHighresData = Named(new QCheckBox(general), "useHighresData");
    gridLayout_4->addWidget(useHighresData, 2, 0, 1, 1);
    askBeforeDownload = Named(new QCheckBox(general), "askBeforeDownload");
    gridLayout_4->addWidget(askBeforeDownload, 3, 0, 1, 1);
    // The checkbox and its rate combo share row 5, checkbox on the left and combo on the right.
    throttleDownload = Named(new QCheckBox(general), "throttleDownload");
    gridLayout_4->addWidget(throttleDownload, 5, 0, 1, 1);
    throttleDownloadRate = Named(new QComboBox(general), "throttleDownloadRate");
    // The rate combo starts disabled and has no items here; the form makes no connection of its
    // own that enables it.
    throttleDownloadRate->setEnabled(false);
    gridLayout_4->addWidget(throttleDownloadRate, 5, 1, 1, 1);

    autoRetrieveUpdates = Named(new QGroupBox(general), "autoRetrieveUpdates");
    autoRetrieveUpdates->setFlat(true);
    // A checkable group box disables its children while unchecked, so the interval combo and its
    // label start disabled until the box is ticked.
    autoRetrieveUpdates->setCheckable(true);
    autoRetrieveUpdates->setChecked(false);
    gridLayout_3 = Named(new QGridLayout(autoRetrieveUpdates), "gridLayout_3");
    labelCheckForUpdates = Named(new QLabel(autoRetrieveUpdates), "labelCheckForUpdates");
    gridLayout_3->addWidget(labelCheckForUpdates, 0, 0, 1, 1);
    autoRetrieveUpdatesInterval = Named(new QComboBox(autoRetrieveUpdates), "autoRetrieveUpdatesInterval");
    gridLayout_3->addWidget(autoRetrieveUpdatesInterval, 0, 1, 1, 1);
    gridLayout_4->addWidget(autoRetrieveUpdates, 6, 0, 1, 2);

    keepOpenCheckBox = Named(new QCheckBox(general), "keepOpenCheckBox");
    gridLayout_4->addWidget(keepOpenCheckBox, 7, 0, 1, 1);
    allowMultipleInstancesCheckBox = Named(new QCheckBox(general), "allowMultipleInstancesCheckBox");
    gridLayout_4->addWidget(allowMultipleInstancesCheckBox, 8, 0, 1, 1);
    chkPreCache = Named(new QCheckBox(general), "chkPreCache");
    gridLayout_4->addWidget(chkPreCache, 9, 0, 1, 1);
    chkUseLegacyClient = Named(new QCheckBox(general), "chkUseLegacyClient");
    gridLayout_4->addWidget(chkUseLegacyClient, 10, 0, 1, 2);
    verticalSpacer_2 = VerticalSpacer();
    // Row 11 absorbs the spare height, so the options stay packed at the top of the tab.
    gridLayout_4->addItem(verticalSpacer_2, 11, 0, 1, 2);

    tabWidget->addTab(general, QString());
}

// Same header shape as the General tab but with no info line under the title; the icon still spans
// two rows.
void Ui_UserSettingsDialog::setupRepairTab()
{
    repair = Named(new QWidget(), "repair");
    verticalLayout_4 = Named(new QVBoxLayout(repair), "verticalLayout_4");

    frameRepairUtilitiesHeader = PanelFrame(repair, "frameRepairUtilitiesHeader");
    gridLayout_6 = Named(new QGridLayout(frameRepairUtilitiesHeader), "gridLayout_6");
    labelRepairUtilitiesIcon = HeaderIcon(frameRepairUtilitiesHeader, "labelRepairUtilitiesIcon", headerIcon);
    // The picture is shown at its own size rather than stretched to fill the label.
    labelRepairUtilitiesIcon->setScaledContents(false);
    gridLayout_6->addWidget(labelRepairUtilitiesIcon, 0, 0, 2, 1);
    labelRepairUtilities = HeaderTitle(frameRepairUtilitiesHeader, "labelRepairUtilities");
    gridLayout_6->addWidget(labelRepairUtilities, 0, 1, 1, 1);
    verticalLayout_4->addWidget(frameRepairUtilitiesHeader);

    resetGameDisplay = Named(new QCheckBox(repair), "resetGameDisplay");
    verticalLayout_4->addWidget(resetGameDisplay);

    frameDirectX = PanelFrame(repair, "frameDirectX");
    horizontalLayout_3 = Named(new QHBoxLayout(frameDirectX), "horizontalLayout_3");
    labelInstallDirectX = Named(new QLabel(frameDirectX), "labelInstallDirectX");
    horizontalLayout_3->addWidget(labelInstallDirectX);
    horizontalSpacer_2 = HorizontalSpacer();
    horizontalLayout_3->addItem(horizontalSpacer_2);
    btnInstallDirectX = Named(new QPushButton(frameDirectX), "btnInstallDirectX");
    // Caps the Install button at 100 pixels wide; 16777215 is Qt's widget-size maximum, so the
    // height stays unbounded.
    btnInstallDirectX->setMaximumSize(QSize(100, 16777215));
    horizontalLayout_3->addWidget(btnInstallDirectX);
    btnHelpDirectX = Named(new QPushButton(frameDirectX), "btnHelpDirectX");
    horizontalLayout_3->addWidget(btnHelpDirectX);
    verticalLayout_4->addWidget(frameDirectX);

    // No parent here; addLayout below makes it a child of verticalLayout_4, while its widgets are
    // parented to the page directly.
    horizontalLayoutRepairGameData = Named(new QHBoxLayout(), "horizontalLayoutRepairGameData");
    labelRepairGameData = Named(new QLabel(repair), "labelRepairGameData");
    horizontalLayoutRepairGameData->addWidget(labelRepairGameData);
    horizontalSpacer_3 = HorizontalSpacer();
    horizontalLayoutRepairGameData->addItem(horizontalSpacer_3);
    btnRepairGameData = Named(new QPushButton(repair), "btnRepairGameData");
    horizontalLayoutRepairGameData->addWidget(btnRepairGameData);
    verticalLayout_4->addLayout(horizontalLayoutRepairGameData);

    // The closing spacer pushes every repair control up to the top of the tab.
    verticalSpacer_3 = VerticalSpacer();
    verticalLayout_4->addItem(verticalSpacer_3);

    tabWidget->addTab(repair, QString());
}

// Relies on buttonGroup, which setupUi creates just before calling this; the header frame repeats
// the General tab's grid of icon, title and info line.
void Ui_UserSettingsDialog::setupProxyTab()
{
    proxy = Named(new QWidget(), "proxy");
    verticalLayout_7 = Named(new QVBoxLayout(proxy), "verticalLayout_7");

    frame_6 = PanelFrame(proxy, "frame_6");
    gridLayout_9 = Named(new QGridLayout(frame_6), "gridLayout_9");
    label_19 = HeaderIcon(frame_6, "label_19", headerIcon);
    gridLayout_9->addWidget(label_19, 0, 0, 2, 1);
    label_17 = HeaderTitle(frame_6, "label_17");
    gridLayout_9->addWidget(label_17, 0, 1, 1, 1);
    label_18 = Named(new QLabel(frame_6), "label_18");
    label_18->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    gridLayout_9->addWidget(label_18, 1, 1, 1, 1);
    verticalLayout_7->addWidget(frame_6);

    noProxy = Named(new QRadioButton(proxy), "noProxy");
    // Each radio button joins buttonGroup as it is created, so the three choices exclude one
    // another; the form checks none of them.
    buttonGroup->addButton(noProxy);
    verticalLayout_7->addWidget(noProxy);
    preconfigProxy = Named(new QRadioButton(proxy), "preconfigProxy");
    buttonGroup->addButton(preconfigProxy);
    verticalLayout_7->addWidget(preconfigProxy);
    manualProxy = Named(new QRadioButton(proxy), "manualProxy");
    buttonGroup->addButton(manualProxy);
    verticalLayout_7->addWidget(manualProxy);

    // One row holding the address field and the port box, each after its label.
    proxyAddressPane = PanelFrame(proxy, "proxyAddressPane");
    horizontalLayout = Named(new QHBoxLayout(proxyAddressPane), "horizontalLayout");
    label_11 = Named(new QLabel(proxyAddressPane), "label_11");
    horizontalLayout->addWidget(label_11);
    proxyAddress = Named(new QLineEdit(proxyAddressPane), "proxyAddress");
    horizontalLayout->addWidget(proxyAddress);
    label_12 = Named(new QLabel(proxyAddressPane), "label_12");
    horizontalLayout->addWidget(label_12);
    proxyPort = Named(new QSpinBox(proxyAddressPane), "proxyPort");
    // QSpinBox defaults to the range 0 to 99, which would reject a port such as 8080; raising the
    // maximum widens the range to 0 to 99999.
    proxyPort->setMaximum(99999);
    horizontalLayout->addWidget(proxyPort);
    verticalLayout_7->addWidget(proxyAddressPane);

    // Holds the authentication group above the exceptions group.
    frame_7 = PanelFrame(proxy, "frame_7");
    verticalLayout_8 = Named(new QVBoxLayout(frame_7), "verticalLayout_8");
    proxyAuth = Named(new QGroupBox(frame_7), "proxyAuth");
    proxyAuth->setFlat(false);
    proxyAuth->setCheckable(true);
    // Unchecked, so the username and password fields inside start disabled until Authenticate is
    // ticked.
    proxyAuth->setChecked(false);
    formLayout_6 = Named(new QFormLayout(proxyAuth), "formLayout_6");
    // Fields stretch to fill the width of their row beside the labels.
    formLayout_6->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    label_15 = Named(new QLabel(proxyAuth), "label_15");
    formLayout_6->setWidget(0, QFormLayout::LabelRole, label_15);
    proxyAuthUsername = Named(new QLineEdit(proxyAuth), "proxyAuthUsername");
    proxyAuthUsername->setEchoMode(QLineEdit::Normal);
    formLayout_6->setWidget(0, QFormLayout::FieldRole, proxyAuthUsername);
    label_16 = Named(new QLabel(proxyAuth), "label_16");
    formLayout_6->setWidget(1, QFormLayout::LabelRole, label_16);
    proxyAuthPassword = Named(new QLineEdit(proxyAuth), "proxyAuthPassword");
    // Password echo mode masks the typed characters; the username field above shows them as typed.
    proxyAuthPassword->setEchoMode(QLineEdit::Password);
    formLayout_6->setWidget(1, QFormLayout::FieldRole, proxyAuthPassword);
    verticalLayout_8->addWidget(proxyAuth);

    proxyExceptionsPane = Named(new QGroupBox(frame_7), "proxyExceptionsPane");
    verticalLayout_3 = Named(new QVBoxLayout(proxyExceptionsPane), "verticalLayout_3");
    label_13 = Named(new QLabel(proxyExceptionsPane), "label_13");
    verticalLayout_3->addWidget(label_13);
    proxyExceptions = Named(new QPlainTextEdit(proxyExceptionsPane), "proxyExceptions");
    // The exceptions editor takes focus by tab, by click or by mouse wheel.
    proxyExceptions->setFocusPolicy(Qt::WheelFocus);
    verticalLayout_3->addWidget(proxyExceptions);
    label_14 = Named(new QLabel(proxyExceptionsPane), "label_14");
    verticalLayout_3->addWidget(label_14);
    verticalLayout_8->addWidget(proxyExceptionsPane);
    verticalLayout_7->addWidget(frame_7);

    tabWidget->addTab(proxy, QString());
}

// Every string is looked up under the context "UserSettingsDialog" with its English text as the
// key, so editing a source string here drops its existing translations until they are updated. It
// only sets texts and creates nothing, so calling it again after a language change is harmless.
void Ui_UserSettingsDialog::retranslateUi(QDialog* UserSettingsDialog)
{
    // The window title and the header label above the tabs carry the same text.
    UserSettingsDialog->setWindowTitle(
        QCoreApplication::translate("UserSettingsDialog", "Eldavorn - Options"));
    optionHeader->setText(QCoreApplication::translate("UserSettingsDialog", "Eldavorn - Options"));
    loadOnStartup->setToolTip(QCoreApplication::translate("UserSettingsDialog",
        "When enabled, the launcher will automatically start up when your computer starts up."));
    loadOnStartup->setText(
        QCoreApplication::translate("UserSettingsDialog", "Load launcher when computer starts up"));
    // The embedded line breaks fix where the tooltip's lines wrap.
    askBeforeDownload->setToolTip(QCoreApplication::translate("UserSettingsDialog",
        "When enabled, a dialog box will appear, asking for confirmation\n"
        "before any new updates are downloaded. Leave unchecked to\n"
        "download updates as soon as they are available."));
    askBeforeDownload->setText(
        QCoreApplication::translate("UserSettingsDialog", "Ask before downloading new updates"));
    keepOpenCheckBox->setToolTip(QCoreApplication::translate(
        "UserSettingsDialog", "Keep the launcher open while the game client is running."));
    keepOpenCheckBox->setText(QCoreApplication::translate("UserSettingsDialog", "Keep launcher open"));
    allowMultipleInstancesCheckBox->setToolTip(QCoreApplication::translate("UserSettingsDialog",
        "When enabled, the launcher can be used while the game\n"
        "is running to launch the game again with a\n"
        "different account or subscription."));
    allowMultipleInstancesCheckBox->setText(
        QCoreApplication::translate("UserSettingsDialog", "Allow multiple game instances"));
    throttleDownloadRate->setToolTip(
        QCoreApplication::translate("UserSettingsDialog", "Set the download rate."));
    useHighresData->setToolTip(QCoreApplication::translate("UserSettingsDialog",
        "When enabled, the client will download and utilize additional high-resolution game data. This "
        "will increase storage requirements on your hard drive by 6 Gigabytes. Modifying this setting "
        "will require a launcher restart."));
    useHighresData->setText(
        QCoreApplication::translate("UserSettingsDialog", "Use high resolution game data"));
    chkPreCache->setToolTip(QCoreApplication::translate("UserSettingsDialog",
        "Enabling this option will improve login times, especially if you are not running the game from "
        "an SSD.  Can cause issues if you have less then 2GB of physical memory."));
    chkPreCache->setText(QCoreApplication::translate("UserSettingsDialog", "Pre-cache gamelogic"));
    throttleDownload->setToolTip(QCoreApplication::translate("UserSettingsDialog",
        "Enable this option if you want to control how much bandwidth is\n"
        "consumed during the update download process. Leave unchecked\n"
        "for maximum download speed."));
    throttleDownload->setText(
        QCoreApplication::translate("UserSettingsDialog", "Limit average patching download rate to:"));
    chkUseLegacyClient->setText(QCoreApplication::translate(
        "UserSettingsDialog", "Use Legacy Client (Windows Vista and prior compatibility)"));
    labelIcon->setText(QString());
    labelGeneralSettings->setText(QCoreApplication::translate("UserSettingsDialog", "General Settings"));
    labelGeneralTabInfo->setText(
        QCoreApplication::translate("UserSettingsDialog", "Configure game update settings."));
    autoRetrieveUpdates->setToolTip(QCoreApplication::translate(
        "UserSettingsDialog", "When enabled, the launcher will\ncheck for updates periodically."));
    autoRetrieveUpdates->setTitle(
        QCoreApplication::translate("UserSettingsDialog", "Retrieve updates automatically"));
    autoRetrieveUpdatesInterval->setToolTip(QCoreApplication::translate(
        "UserSettingsDialog", "Controls how frequently the launcher will check for updates."));
    labelCheckForUpdates->setToolTip(QCoreApplication::translate(
        "UserSettingsDialog", "Controls how frequently the launcher will check for updates."));
    labelCheckForUpdates->setText(
        QCoreApplication::translate("UserSettingsDialog", "Check for updates every"));
    // indexOf finds each page's current index, so the tab texts stay on the right tabs even if the
    // addTab order changes.
    tabWidget->setTabText(
        tabWidget->indexOf(general), QCoreApplication::translate("UserSettingsDialog", "General"));

    labelRepairUtilitiesIcon->setText(QString());
    labelRepairUtilities->setText(QCoreApplication::translate("UserSettingsDialog", "Repair Utilities"));
    resetGameDisplay->setToolTip(QCoreApplication::translate("UserSettingsDialog",
        "When enabled, your in-game graphic settings will be reset to the\n"
        "auto-detected defaults the next time you enter the game.\n"
        "This option is unchecked automatically afterwards."));
    resetGameDisplay->setText(
        QCoreApplication::translate("UserSettingsDialog", "Reset the game display settings"));
    labelInstallDirectX->setText(
        QCoreApplication::translate("UserSettingsDialog", "Install Direct X (Windows Only)"));
    btnInstallDirectX->setText(QCoreApplication::translate("UserSettingsDialog", "Install"));
    btnHelpDirectX->setToolTip(
        QCoreApplication::translate("UserSettingsDialog", "Open a browser to get help with Direct X"));
    btnHelpDirectX->setText(QCoreApplication::translate("UserSettingsDialog", "Help"));
    labelRepairGameData->setText(QCoreApplication::translate("UserSettingsDialog", "Repair Game Data"));
    btnRepairGameData->setText(QCoreApplication::translate("UserSettingsDialog", "Repair"));
    tabWidget->setTabText(
        tabWidget->indexOf(repair), QCoreApplication::translate("UserSettingsDialog", "Repair"));

    label_19->setText(QString());
    label_17->setText(QCoreApplication::translate("UserSettingsDialog", "Proxy Settings"));
    label_18->setText(
        QCoreApplication::translate("UserSettingsDialog", "Configure proxy to access the Internet"));
    noProxy->setToolTip(QCoreApplication::translate("UserSettingsDialog", "Don't use a proxy."));
    noProxy->setText(QCoreApplication::translate("UserSettingsDialog", "No proxy"));
    preconfigProxy->setToolTip(
        QCoreApplication::translate("UserSettingsDialog", "Use the system proxy settings."));
    preconfigProxy->setText(
        QCoreApplication::translate("UserSettingsDialog", "Use the system proxy settings"));
    manualProxy->setToolTip(
        QCoreApplication::translate("UserSettingsDialog", "Configure proxy settings manually."));
    manualProxy->setText(QCoreApplication::translate("UserSettingsDialog", "Manual proxy configuration:"));
    label_11->setToolTip(
        QCoreApplication::translate("UserSettingsDialog", "The address of the proxy server."));
    label_11->setText(QCoreApplication::translate("UserSettingsDialog", "Address:"));
    proxyAddress->setToolTip(
        QCoreApplication::translate("UserSettingsDialog", "The address of the proxy server."));
    label_12->setToolTip(
        QCoreApplication::translate("UserSettingsDialog", "The port number of the proxy server."));
    label_12->setText(QCoreApplication::translate("UserSettingsDialog", "Port:"));
    proxyPort->setToolTip(
        QCoreApplication::translate("UserSettingsDialog", "The port number of the proxy server."));
    proxyAuth->setToolTip(QCoreApplication::translate(
        "UserSettingsDialog", "Check if the proxy server requires authentication."));
    proxyAuth->setTitle(QCoreApplication::translate("UserSettingsDialog", "Authenticate"));
    label_15->setToolTip(QCoreApplication::translate("UserSettingsDialog", "Your proxy server username."));
    label_15->setText(QCoreApplication::translate("UserSettingsDialog", "Username:"));
    proxyAuthUsername->setToolTip(
        QCoreApplication::translate("UserSettingsDialog", "Your proxy server username."));
    proxyAuthUsername->setPlaceholderText(QString());
    label_16->setToolTip(QCoreApplication::translate("UserSettingsDialog", "Your proxy server password."));
    label_16->setText(QCoreApplication::translate("UserSettingsDialog", "Password:"));
    proxyAuthPassword->setToolTip(
        QCoreApplication::translate("UserSettingsDialog", "Your proxy server password."));
    proxyAuthPassword->setPlaceholderText(QString());
    // The same tooltip is set on the pane, both of its labels and the editor, so hovering any part
    // of the exceptions area shows it.
    proxyExceptionsPane->setToolTip(QCoreApplication::translate(
        "UserSettingsDialog", "A list of addresses that should bypass the proxy server."));
    proxyExceptionsPane->setTitle(QCoreApplication::translate("UserSettingsDialog", "Exceptions"));
    label_13->setToolTip(QCoreApplication::translate(
        "UserSettingsDialog", "A list of addresses that should bypass the proxy server."));
    label_13->setText(QCoreApplication::translate(
        "UserSettingsDialog", "Do not use proxy server for addresses beginning with:"));
    proxyExceptions->setToolTip(QCoreApplication::translate(
        "UserSettingsDialog", "A list of addresses that should bypass the proxy server."));
    label_14->setToolTip(QCoreApplication::translate(
        "UserSettingsDialog", "A list of addresses that should bypass the proxy server."));
    label_14->setText(
        QCoreApplication::translate("UserSettingsDialog", "Use semicolons (;) to separate entities"));
    // The Proxy tab's text, found through its page as for the other two tabs.
    tabWidget->setTabText(
        tabWidget->indexOf(proxy), QCoreApplication::translate("UserSettingsDialog", "Proxy"));

    // The bottom row's button gets its tooltip and text last, after all three tabs.
    restoreDefaultsButton->setToolTip(QCoreApplication::translate(
        "UserSettingsDialog", "Set all of the options back to their default values."));
    restoreDefaultsButton->setText(QCoreApplication::translate("UserSettingsDialog", "Restore Defaults"));
}
