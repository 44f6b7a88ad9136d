/*
 * Builds the world-transfer wizard as a fixed-size dialog: a row of window buttons above a panel
 * whose stacked widget holds nine pages, added in this order so their indexes run 0 to 8: login,
 * subscription, waiting, source world, characters, destination world, confirmation, transfer in
 * progress and error. setupUi has three helpers create the pages, then BuildBreadCrumbs puts a
 * picture strip with four stage labels at the top of each of the eight pages it lists, then
 * retranslateUi writes the texts into all of them. Signals wired by string end in slots the dialog
 * class declares.
 */
#include "forms/Ui_ShardTransfer.h"

#include "core/InstalledPicture.h"
#include "core/WidgetText.h"

#include "forms/FormParts.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The dialog is held at 413 x 498: resize, minimum and maximum size all take these two numbers.
constexpr int kTransferDialogWidth = 413;
constexpr int kTransferDialogHeight = 498;
constexpr int kStripWidth = 357;
// A strip is 357 x 39, so kStripPixels works out to 4 x 357 x 39 = 55,692 pixels.
constexpr int kStripHeight = 39;
// The most pixels of a strip's picture (twice its size each way) and of the
// waiting page's hourglass.
constexpr qint64 kStripPixels = qint64{4} * kStripWidth * kStripHeight;
// 256 x 256 = 65,536 pixels at most for the hourglass.
constexpr qint64 kHourglassPixels = 256 * 256;
// Stage labels are 41 high against the strip's 39, so they overhang its bottom edge by 2 pixels.
constexpr int kStageHeight = 41;

using FormParts::HorizontalSpacer;
using FormParts::Named;

// The header line at the top of a page: centred and word-wrapped.
QLabel* PageHeader(QWidget* parent, const char* name)
{
    QLabel* label = Named(new QLabel(parent), name);
    label->setAlignment(Qt::AlignCenter);
    // Wrapping lets the long header sentences set in retranslateUi fit the fixed 413-pixel dialog.
    label->setWordWrap(true);
    return label;
}

// A world or character list: no indentation, no header.
QTreeView* ListTree(QWidget* parent, const char* name)
{
    QTreeView* tree = Named(new QTreeView(parent), name);
    // A flat list with no indentation; the destination list sets 20 again after this.
    tree->setIndentation(0);
    // The header is hidden, so a model's column titles never show; the default width of 150 still
    // sizes the columns.
    tree->header()->setVisible(false);
    tree->header()->setDefaultSectionSize(150);
    return tree;
}

QPushButton* DisabledButton(QWidget* parent, const char* name)
{
    QPushButton* button = Named(new QPushButton(parent), name);
    // The Next and Confirm buttons made here start disabled, and this form never turns them back
    // on.
    button->setEnabled(false);
    return button;
}

// The names of each page's strip, as the form has always had them: the
// widget and the labels are numbered apart from each other and skip numbers.
struct StripNames {
    // Appended to "widgetBreadCrumbs" to name the strip's widget.
    const char* widgetSuffix;
    // Appended to "lblBreadCrumb_BKG" and to each "lblBreadCrumb_StgN" in the strip.
    const char* labelSuffix;
    // The picture path, handed to installed_picture::Pixmap as written.
    const char* picture;
    // Width of the first stage label; the other three are 61, 61 and 41 wide.
    int firstStageWidth;
};

// Entry i belongs to page i of the arrays in BuildBreadCrumbs; entry 4, for example, names the
// characters page's strip widgetBreadCrumbs_5, with labels lblBreadCrumb_BKG_6 and
// lblBreadCrumb_Stg1_6 to lblBreadCrumb_Stg4_6, over CTL_BCT_02.png.
constexpr StripNames kStrips[Ui_ShardTransfer::kStripCount] = {
    {"", "", "themes/NIMRA/CTL_BCT_00.png", 51},
    {"_2", "_2", "themes/NIMRA/CTL_BCT_00.png", 61},
    {"_3", "_3", "themes/NIMRA/CTL_BCT_00.png", 61},
    {"_4", "_4", "themes/NIMRA/CTL_BCT_01.png", 61},
    {"_5", "_6", "themes/NIMRA/CTL_BCT_02.png", 61},
    {"_6", "_7", "themes/NIMRA/CTL_BCT_03.png", 61},
    {"_7", "_9", "themes/NIMRA/CTL_BCT_04.png", 51},
    {"_8", "_10", "themes/NIMRA/CTL_BCT_00.png", 61},
};

// Left edges of the four stage labels. With widths of 51 or 61, then 61, 61 and 41, the stages end
// at 76 or 86, 181, 271 and 351, all inside the 357-pixel strip.
constexpr int kStageX[4] = {25, 120, 210, 310};

} // namespace

void Ui_ShardTransfer::setupUi(QDialog* ShardTransfer)
{
    if (ShardTransfer->objectName().isEmpty())
        ShardTransfer->setObjectName(QString::fromUtf8("ShardTransfer"));
    ShardTransfer->resize(kTransferDialogWidth, kTransferDialogHeight);
    // With the minimum and maximum equal to the size, the user cannot resize the dialog.
    ShardTransfer->setMinimumSize(QSize(kTransferDialogWidth, kTransferDialogHeight));
    ShardTransfer->setMaximumSize(QSize(kTransferDialogWidth, kTransferDialogHeight));

    verticalLayout = Named(new QVBoxLayout(ShardTransfer), "verticalLayout");
    // Created without a parent; addLayout at the end of this block puts it under verticalLayout.
    frameWindowButtons = Named(new QHBoxLayout(), "frameWindowButtons");
    horizontalSpacer = HorizontalSpacer();
    frameWindowButtons->addItem(horizontalSpacer);
    // The window's own buttons are never the dialog's default: Enter in the
    // password field must log in, not minimise the window.
    btnMin = Named(new QPushButton(ShardTransfer), "btnMin");
    btnMin->setAutoDefault(false);
    frameWindowButtons->addWidget(btnMin);
    btnClose = Named(new QPushButton(ShardTransfer), "btnClose");
    btnClose->setAutoDefault(false);
    frameWindowButtons->addWidget(btnClose);
    verticalLayout->addLayout(frameWindowButtons);

    frameTransfers = FormParts::PanelFrame(ShardTransfer, "frameTransfers");
    verticalLayout_18 = Named(new QVBoxLayout(frameTransfers), "verticalLayout_18");
    lblCharacterTransferWizard = Named(new QLabel(frameTransfers), "lblCharacterTransferWizard");
    lblCharacterTransferWizard->setAlignment(Qt::AlignCenter);
    verticalLayout_18->addWidget(lblCharacterTransferWizard);
    // The stack is filled by the three page helpers below before it is added to the frame's
    // layout.
    transferFlow = Named(new QStackedWidget(frameTransfers), "transferFlow");

    // The call order here is the stack's index order: the login helper adds pages 0 to 2, the
    // world helper 3 to 5, and the last helper 6 to 8.
    setupLoginPages();
    setupWorldPages();
    setupLastPages();
    // Must follow the page helpers: it reads the page and layout members they set and inserts a
    // strip into each of those layouts.
    BuildBreadCrumbs();

    verticalLayout_18->addWidget(transferFlow);
    horizontalLayout = Named(new QHBoxLayout(), "horizontalLayout");
    lblPoints = Named(new QLabel(frameTransfers), "lblPoints");
    lblPoints->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    horizontalLayout->addWidget(lblPoints);
    lblTransferGuide = Named(new QLabel(frameTransfers), "lblTransferGuide");
    // The guide label takes rich text, but this form never sets its text; lblPoints is left empty
    // too.
    lblTransferGuide->setTextFormat(Qt::RichText);
    lblTransferGuide->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    // Links go through the URL opener, which checks their scheme; the label
    // never hands an address to the desktop itself.
    lblTransferGuide->setOpenExternalLinks(false);
    // With external opening off, activating a link by mouse or keyboard emits linkActivated with
    // its address, and the text can also be selected by mouse.
    lblTransferGuide->setTextInteractionFlags(
        Qt::LinksAccessibleByKeyboard | Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse);
    horizontalLayout->addWidget(lblTransferGuide);
    verticalLayout_18->addLayout(horizontalLayout);
    verticalLayout->addWidget(frameTransfers);
    transferFlow->raise();
    lblCharacterTransferWizard->raise();

    // Comes after every page and strip exists, since it writes into all of them, strip stages
    // included.
    retranslateUi(ShardTransfer);

    // The dialog class declares these slots.
    QObject::connect(buttonBox, SIGNAL(rejected()), ShardTransfer, SLOT(accept()));
    QObject::connect(buttonBoxError, SIGNAL(rejected()), ShardTransfer, SLOT(reject()));
    QObject::connect(btnMin, SIGNAL(clicked()), ShardTransfer, SLOT(showMinimized()));
    QObject::connect(btnClose, SIGNAL(clicked()), ShardTransfer, SLOT(reject()));
    // Help on the confirmation page goes to BuyPointsPressed.
    QObject::connect(btnBuyPoints_Conf, SIGNAL(clicked()), ShardTransfer, SLOT(BuyPointsPressed()));

    // Starts on the login page, index 0.
    transferFlow->setCurrentIndex(0);
    // The launcher's own markup; texts from peers reach the other labels.
    for (QLabel* label : {lblCharacterTransferWizard, lblThankYou, lblOrderWaiting})
        label->setTextFormat(Qt::RichText);
    // The three labels above carry the form's own markup and are set to rich text before
    // PlainLabels runs over the whole dialog.
    widget_text::PlainLabels(ShardTransfer);

    // Also ties any on_<object>_<signal> slot of the dialog to the widgets named above, so the
    // object names must stay as they are.
    QMetaObject::connectSlotsByName(ShardTransfer);
}

void Ui_ShardTransfer::BuildBreadCrumbs()
{
    // Index i of pages, layouts and kStrips describes one strip; reordering any one of these
    // arrays alone mismatches names, pictures and pages.
    QWidget* const pages[kStripCount] = {pagePleaseLogin, pageSubscription, pageInitializing,
        pageSelectServer, pageSelectCharacters, pageSelectNewServer, pageConfirm, pageTransferInProg};
    QVBoxLayout* const layouts[kStripCount] = {verticalLayout_2, verticalLayout_4, verticalLayout_5,
        verticalLayout_6, verticalLayout_8, verticalLayout_10, verticalLayout_12, verticalLayout_14};
    // Stage text is white whether the window is active or not, and grey (120, 120, 120) when a
    // label is disabled.
    QPalette stagePalette;
    stagePalette.setColor(QPalette::Active, QPalette::WindowText, QColor(255, 255, 255));
    stagePalette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(255, 255, 255));
    stagePalette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    // Four strips share CTL_BCT_00.png, so the eight strips decode only five pictures.
    QHash<QString, QPixmap> pictures;
    for (int i = 0; i < kStripCount; ++i) {
        const StripNames& names = kStrips[i];
        const QString labelSuffix = QString::fromUtf8(names.labelSuffix);
        BreadCrumbStrip& strip = breadCrumbs[i];
        // The strip widget is a child of its page and goes in at index 0 of that page's layout,
        // above everything the page helper added.
        strip.widget = Named(new QWidget(pages[i]),
            QStringLiteral("widgetBreadCrumbs") + QString::fromUtf8(names.widgetSuffix));
        // The minimum size keeps the layout from squeezing the strip below its background; its
        // labels are placed by geometry, since the strip has no layout.
        strip.widget->setMinimumSize(QSize(kStripWidth, kStripHeight));
        strip.background = Named(new QLabel(strip.widget), QStringLiteral("lblBreadCrumb_BKG") + labelSuffix);
        strip.background->setGeometry(QRect(0, 0, kStripWidth, kStripHeight));
        // Each picture decoded once, however many strips show it.
        const QString picture = QString::fromUtf8(names.picture);
        if (!pictures.contains(picture))
            pictures.insert(picture, installed_picture::Pixmap(picture, kStripPixels));
        // QPixmap copies share their data, so strips showing the same picture hold one decoded
        // image between them.
        strip.background->setPixmap(pictures.value(picture));
        for (int stage = 0; stage < 4; ++stage) {
            QLabel* label = Named(
                new QLabel(strip.widget), QStringLiteral("lblBreadCrumb_Stg%1").arg(stage + 1) + labelSuffix);
            // The first stage takes the entry's width (51 or 61), the fourth is 41 wide, and the
            // second and third are 61.
            const int width = stage == 0 ? names.firstStageWidth : (stage == 3 ? 41 : 61);
            // Created after the background label, the stage labels are drawn above it.
            label->setGeometry(QRect(kStageX[stage], 0, width, kStageHeight));
            label->setPalette(stagePalette);
            label->setAlignment(Qt::AlignCenter);
            label->setWordWrap(true);
            strip.stages[stage] = label;
        }
        layouts[i]->insertWidget(0, strip.widget);
    }
}

void Ui_ShardTransfer::setupLoginPages()
{
    // Pages are made without a parent; addWidget on the stack reparents each one.
    pagePleaseLogin = Named(new QWidget(), "pagePleaseLogin");
    verticalLayout_2 = Named(new QVBoxLayout(pagePleaseLogin), "verticalLayout_2");
    lblLoginHeader = PageHeader(pagePleaseLogin, "lblLoginHeader");
    verticalLayout_2->addWidget(lblLoginHeader);
    groupBox_5 = Named(new QGroupBox(pagePleaseLogin), "groupBox_5");
    verticalLayout_3 = Named(new QVBoxLayout(groupBox_5), "verticalLayout_3");
    // -1 keeps the style's left and right margins; only the top and bottom become 30.
    verticalLayout_3->setContentsMargins(-1, 30, -1, 30);
    lblUserName = Named(new QLabel(groupBox_5), "lblUserName");
    verticalLayout_3->addWidget(lblUserName);
    comboUserName = Named(new QComboBox(groupBox_5), "comboUserName");
    // Editable, so a name that is not in the list can be typed.
    comboUserName->setEditable(true);
    verticalLayout_3->addWidget(comboUserName);
    lblPassword = Named(new QLabel(groupBox_5), "lblPassword");
    verticalLayout_3->addWidget(lblPassword);
    txtPassword = Named(new QLineEdit(groupBox_5), "txtPassword");
    txtPassword->setEchoMode(QLineEdit::Password);
    verticalLayout_3->addWidget(txtPassword);
    // Spacers on both sides centre the Login button.
    horizontalLayout_2 = Named(new QHBoxLayout(), "horizontalLayout_2");
    horizontalSpacer_2 = HorizontalSpacer();
    horizontalLayout_2->addItem(horizontalSpacer_2);
    btnLogin = Named(new QPushButton(groupBox_5), "btnLogin");
    horizontalLayout_2->addWidget(btnLogin);
    horizontalSpacer_3 = HorizontalSpacer();
    horizontalLayout_2->addItem(horizontalSpacer_3);
    verticalLayout_3->addLayout(horizontalLayout_2);
    verticalLayout_2->addWidget(groupBox_5);
    transferFlow->addWidget(pagePleaseLogin);

    pageSubscription = Named(new QWidget(), "pageSubscription");
    verticalLayout_4 = Named(new QVBoxLayout(pageSubscription), "verticalLayout_4");
    treeSubscriptions = Named(new QTreeWidget(pageSubscription), "treeSubscriptions");
    treeSubscriptions->setColumnCount(2);
    // StrongFocus: the list takes focus both by Tab and by click.
    treeSubscriptions->setFocusPolicy(Qt::StrongFocus);
    treeSubscriptions->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    treeSubscriptions->setAutoScroll(false);
    treeSubscriptions->setIndentation(0);
    treeSubscriptions->header()->setDefaultSectionSize(200);
    verticalLayout_4->addWidget(treeSubscriptions);
    horizontalLayout_3 = Named(new QHBoxLayout(), "horizontalLayout_3");
    horizontalSpacer_4 = HorizontalSpacer();
    horizontalLayout_3->addItem(horizontalSpacer_4);
    btnSelectSub = DisabledButton(pageSubscription, "btnSelectSub");
    horizontalLayout_3->addWidget(btnSelectSub);
    verticalLayout_4->addLayout(horizontalLayout_3);
    transferFlow->addWidget(pageSubscription);

    pageInitializing = Named(new QWidget(), "pageInitializing");
    verticalLayout_5 = Named(new QVBoxLayout(pageInitializing), "verticalLayout_5");
    lblInitializing = Named(new QLabel(pageInitializing), "lblInitializing");
    lblInitializing->setPixmap(
        installed_picture::Pixmap(QStringLiteral("themes/NIMRA/hourglass.png"), kHourglassPixels));
    lblInitializing->setAlignment(Qt::AlignCenter);
    verticalLayout_5->addWidget(lblInitializing);
    transferFlow->addWidget(pageInitializing);
}

void Ui_ShardTransfer::setupWorldPages()
{
    pageSelectServer = Named(new QWidget(), "pageSelectServer");
    verticalLayout_6 = Named(new QVBoxLayout(pageSelectServer), "verticalLayout_6");
    lblSelectServerHeader = PageHeader(pageSelectServer, "lblSelectServerHeader");
    verticalLayout_6->addWidget(lblSelectServerHeader);
    groupBox_2 = Named(new QGroupBox(pageSelectServer), "groupBox_2");
    verticalLayout_7 = Named(new QVBoxLayout(groupBox_2), "verticalLayout_7");
    lblSelectServer = Named(new QLabel(groupBox_2), "lblSelectServer");
    verticalLayout_7->addWidget(lblSelectServer);
    treeSource = ListTree(groupBox_2, "treeSource");
    verticalLayout_7->addWidget(treeSource);
    verticalLayout_6->addWidget(groupBox_2);
    horizontalLayout_4 = Named(new QHBoxLayout(), "horizontalLayout_4");
    horizontalSpacer_5 = HorizontalSpacer();
    horizontalLayout_4->addItem(horizontalSpacer_5);
    btnSelectServer_Next = DisabledButton(pageSelectServer, "btnSelectServer_Next");
    horizontalLayout_4->addWidget(btnSelectServer_Next);
    verticalLayout_6->addLayout(horizontalLayout_4);
    transferFlow->addWidget(pageSelectServer);

    pageSelectCharacters = Named(new QWidget(), "pageSelectCharacters");
    verticalLayout_8 = Named(new QVBoxLayout(pageSelectCharacters), "verticalLayout_8");
    lblSelectCharactersHeader = PageHeader(pageSelectCharacters, "lblSelectCharactersHeader");
    verticalLayout_8->addWidget(lblSelectCharactersHeader);
    groupBox = Named(new QGroupBox(pageSelectCharacters), "groupBox");
    verticalLayout_9 = Named(new QVBoxLayout(groupBox), "verticalLayout_9");
    lblSelectCharacters = Named(new QLabel(groupBox), "lblSelectCharacters");
    verticalLayout_9->addWidget(lblSelectCharacters);
    treeCharacters = ListTree(groupBox, "treeCharacters");
    verticalLayout_9->addWidget(treeCharacters);
    verticalLayout_8->addWidget(groupBox);
    horizontalLayout_5 = Named(new QHBoxLayout(), "horizontalLayout_5");
    btnSelectCharacters_Prev = Named(new QPushButton(pageSelectCharacters), "btnSelectCharacters_Prev");
    horizontalLayout_5->addWidget(btnSelectCharacters_Prev);
    horizontalSpacer_6 = HorizontalSpacer();
    horizontalLayout_5->addItem(horizontalSpacer_6);
    btnSelectCharacters_Next = DisabledButton(pageSelectCharacters, "btnSelectCharacters_Next");
    horizontalLayout_5->addWidget(btnSelectCharacters_Next);
    verticalLayout_8->addLayout(horizontalLayout_5);
    transferFlow->addWidget(pageSelectCharacters);

    pageSelectNewServer = Named(new QWidget(), "pageSelectNewServer");
    verticalLayout_10 = Named(new QVBoxLayout(pageSelectNewServer), "verticalLayout_10");
    lblNewServerHeader = PageHeader(pageSelectNewServer, "lblNewServerHeader");
    verticalLayout_10->addWidget(lblNewServerHeader);
    groupBox_3 = Named(new QGroupBox(pageSelectNewServer), "groupBox_3");
    verticalLayout_11 = Named(new QVBoxLayout(groupBox_3), "verticalLayout_11");
    lblSelectNewServer = Named(new QLabel(groupBox_3), "lblSelectNewServer");
    verticalLayout_11->addWidget(lblSelectNewServer);
    treeDestination = ListTree(groupBox_3, "treeDestination");
    // Only one destination world can be selected at a time; the other lists keep their view's
    // default selection mode.
    treeDestination->setSelectionMode(QAbstractItemView::SingleSelection);
    // 20 undoes ListTree's 0, so destination entries can show nesting.
    treeDestination->setIndentation(20);
    verticalLayout_11->addWidget(treeDestination);
    verticalLayout_10->addWidget(groupBox_3);
    horizontalLayout_6 = Named(new QHBoxLayout(), "horizontalLayout_6");
    btnSelectNewServer_Prev = Named(new QPushButton(pageSelectNewServer), "btnSelectNewServer_Prev");
    horizontalLayout_6->addWidget(btnSelectNewServer_Prev);
    horizontalSpacer_7 = HorizontalSpacer();
    horizontalLayout_6->addItem(horizontalSpacer_7);
    btnSelectNewServer_Next = DisabledButton(pageSelectNewServer, "btnSelectNewServer_Next");
    horizontalLayout_6->addWidget(btnSelectNewServer_Next);
    verticalLayout_10->addLayout(horizontalLayout_6);
    transferFlow->addWidget(pageSelectNewServer);
}

void Ui_ShardTransfer::setupLastPages()
{
    pageConfirm = Named(new QWidget(), "pageConfirm");
    verticalLayout_12 = Named(new QVBoxLayout(pageConfirm), "verticalLayout_12");
    lblConfirmHeader = PageHeader(pageConfirm, "lblConfirmHeader");
    verticalLayout_12->addWidget(lblConfirmHeader);
    groupBox_4 = Named(new QGroupBox(pageConfirm), "groupBox_4");
    verticalLayout_13 = Named(new QVBoxLayout(groupBox_4), "verticalLayout_13");
    txtActionDescription = Named(new QTextEdit(groupBox_4), "txtActionDescription");
    // Read-only: the description is shown, never edited.
    txtActionDescription->setReadOnly(true);
    verticalLayout_13->addWidget(txtActionDescription);
    verticalLayout_12->addWidget(groupBox_4);
    horizontalLayout_7 = Named(new QHBoxLayout(), "horizontalLayout_7");
    btnConfirm_Prev = Named(new QPushButton(pageConfirm), "btnConfirm_Prev");
    horizontalLayout_7->addWidget(btnConfirm_Prev);
    horizontalSpacer_8 = HorizontalSpacer();
    horizontalLayout_7->addItem(horizontalSpacer_8);
    // With spacers on both sides, Help sits in the middle of the row between Previous and Confirm.
    btnBuyPoints_Conf = Named(new QPushButton(pageConfirm), "btnBuyPoints_Conf");
    horizontalLayout_7->addWidget(btnBuyPoints_Conf);
    horizontalSpacer_9 = HorizontalSpacer();
    horizontalLayout_7->addItem(horizontalSpacer_9);
    btnConfirm_Next = DisabledButton(pageConfirm, "btnConfirm_Next");
    horizontalLayout_7->addWidget(btnConfirm_Next);
    verticalLayout_12->addLayout(horizontalLayout_7);
    transferFlow->addWidget(pageConfirm);

    pageTransferInProg = Named(new QWidget(), "pageTransferInProg");
    verticalLayout_14 = Named(new QVBoxLayout(pageTransferInProg), "verticalLayout_14");
    lblThankYou = Named(new QLabel(pageTransferInProg), "lblThankYou");
    lblThankYou->setWordWrap(true);
    verticalLayout_14->addWidget(lblThankYou);
    lblOrderWaiting = Named(new QLabel(pageTransferInProg), "lblOrderWaiting");
    lblOrderWaiting->setAlignment(Qt::AlignCenter);
    lblOrderWaiting->setWordWrap(true);
    // Starts hidden; this form never shows it.
    lblOrderWaiting->hide();
    verticalLayout_14->addWidget(lblOrderWaiting);
    buttonBox = Named(new QDialogButtonBox(pageTransferInProg), "buttonBox");
    // A Close standard button has the reject role, so pressing it emits rejected(), the signal
    // setupUi wires for this box.
    buttonBox->setStandardButtons(QDialogButtonBox::Close);
    verticalLayout_14->addWidget(buttonBox);
    transferFlow->addWidget(pageTransferInProg);

    pageError = Named(new QWidget(), "pageError");
    verticalLayout_15 = Named(new QVBoxLayout(pageError), "verticalLayout_15");
    // The first label sits at the bottom of its cell and lblError at the top of its own, so the
    // two texts meet near the middle of the page.
    label = Named(new QLabel(pageError), "label");
    label->setAlignment(Qt::AlignBottom | Qt::AlignHCenter);
    verticalLayout_15->addWidget(label);
    lblError = Named(new QLabel(pageError), "lblError");
    lblError->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lblError->setWordWrap(true);
    verticalLayout_15->addWidget(lblError);
    buttonBoxError = Named(new QDialogButtonBox(pageError), "buttonBoxError");
    buttonBoxError->setStandardButtons(QDialogButtonBox::Close);
    verticalLayout_15->addWidget(buttonBoxError);
    transferFlow->addWidget(pageError);
}

void Ui_ShardTransfer::retranslateUi(QDialog* ShardTransfer)
{
    // Every text here is translated in the context "ShardTransfer", with no disambiguation.
    const auto tr = [](const char* text) { return QCoreApplication::translate("ShardTransfer", text); };
    ShardTransfer->setWindowTitle(tr("World Transfer"));
    // The markup is part of the translated string; setupUi sets this label to rich text after this
    // first call.
    lblCharacterTransferWizard->setText(
        tr("<html><head/><body><p><span style=\" font-size:20pt;\">C</span><span style=\" "
           "font-size:16pt;\">HARACTER </span><span style=\" font-size:20pt;\">T</span><span style=\" "
           "font-size:16pt;\">RANSFER </span><span style=\" font-size:20pt;\">W</span><span style=\" "
           "font-size:16pt;\">IZARD</span></p></body></html>"));
    // Each strip gets the same four stage names; the strips differ only in their picture and
    // object names.
    for (const BreadCrumbStrip& strip : breadCrumbs) {
        strip.stages[0]->setText(tr("Select World"));
        strip.stages[1]->setText(tr("Select Character"));
        strip.stages[2]->setText(tr("Select New World"));
        strip.stages[3]->setText(tr("Confirm"));
    }
    lblLoginHeader->setText(tr("Please Login to begin transferring characters between worlds."));
    lblUserName->setText(tr("Username"));
    lblPassword->setText(tr("Password"));
    btnLogin->setText(tr("Login"));
    // Header texts of the two subscription columns: the subscription and its status.
    QTreeWidgetItem* header = treeSubscriptions->headerItem();
    header->setText(0, tr("Select a subscription to play:"));
    header->setText(1, tr("Status:"));
    btnSelectSub->setText(tr("Next"));
    lblSelectServerHeader->setText(
        tr("Please select the world that you would like to transfer characters from."));
    lblSelectServer->setText(tr("Your Worlds:"));
    btnSelectServer_Next->setText(tr("Next"));
    lblSelectCharactersHeader->setText(tr("Please select the entries to transfer."));
    lblSelectCharacters->setText(tr("Available Characters"));
    btnSelectCharacters_Prev->setText(tr("Previous"));
    btnSelectCharacters_Next->setText(tr("Next"));
    lblNewServerHeader->setText(tr("Please select the world that you would like to transfer characters to."));
    lblSelectNewServer->setText(tr("Available worlds:"));
    btnSelectNewServer_Prev->setText(tr("Previous"));
    btnSelectNewServer_Next->setText(tr("Next"));
    lblConfirmHeader->setText(tr("Please confirm your selections."));
    btnConfirm_Prev->setText(tr("Previous"));
    btnBuyPoints_Conf->setText(tr("Help"));
    btnConfirm_Next->setText(tr("Confirm"));
    lblThankYou->setText(
        tr("<html><head/><body><p align=\"center\"><span style=\" font-size:14pt; "
           "font-weight:600;\">Congratulations!</span><br/></p><p align=\"center\"><span style=\" "
           "font-size:12pt;\">Your character transfer is in progress. </span><br/></p><p "
           "align=\"center\"><span style=\" font-size:12pt;\">Your account will be temporarily inaccessible "
           "while we transfer your data. </span><br/></p><p align=\"center\"><span style=\" "
           "font-size:12pt;\">You will receive an e-mail with details on the result once "
           "complete.</span><br/></p><p align=\"center\"><span style=\" font-size:12pt;\">Thank "
           "you!</span></p></body></html>"));
    lblOrderWaiting->setText(
        tr("<html><head/><body><p align=\"center\"><span style=\" font-size:12pt;\">Your transfer order is "
           "on its way to the transfer service.</span><br/></p><p align=\"center\"><span style=\" "
           "font-size:12pt;\">Please wait for its answer.</span></p></body></html>"));
    label->setText(tr("There was an error:"));
    // The "Error" placeholder bypasses translation, unlike every other text here.
    lblError->setText(QStringLiteral("Error"));
}
