/*
 * Builds the launcher's fixed 720 x 553 main window in code: a top bar of link and window buttons,
 * a banner label on the left, and on the right a frame that holds the stacked page area (swFlow)
 * above the news view. setupUi creates the actions and the regions, then calls eleven page
 * builders whose order fixes each page's index in swFlow. After that it builds the top bar, chains
 * the tab order, sets every text through retranslateUi, wires the buttons and picks the first
 * page. The widget pointers the builders assign are members of Ui_Patcher, so the steps that
 * dereference them must come after the builders. The helpers in the anonymous namespace supply the
 * shared spacing, spacers, fonts and the label and button styles.
 */
#include "app/Ui_Patcher.h"

#include "core/InstalledPicture.h"
#include "core/WidgetText.h"

#include "forms/FormParts.h"

#include "app/UIFlow.h"
#include "dialogs/NewsFeedDisplayer.h"
#include "forms/AdViewer.h"
#include "forms/MainPageButton.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Geometry of the regions inside the fixed 720 x 553 window: the top bar
// across the top, the banner on the left below it, and on the right the page
// area above the news view.
constexpr int kWindowWidth = 720;
constexpr int kWindowHeight = 553;
constexpr int kTopBarHeight = 35;
// The banner takes AdViewer's frame size, so the label in this region fits an ad frame exactly.
// The right column gets what is left of the width: kWindowWidth - kBannerWidth.
constexpr int kBannerWidth = AdViewer::kFrameWidth;
constexpr int kBannerHeight = AdViewer::kFrameHeight;
// Height of the page area at the top of the right frame. The news view fills the rest of the
// banner height below it: kBannerHeight - 320 - 2 pixels, with the 2 pixels leaving a 1-pixel
// border at top and bottom.
constexpr int kPagesHeight = 320;

using FormParts::Named;

// A page, made without a parent (swFlow adopts it when it is added).
QWidget* NewPage(const char* name)
{
    return Named(new QWidget(), name);
}

// A page's or a container's own layout: spacing 6, margins 11.
template <class Layout> Layout* TopLayout(QWidget* owner, const char* name, int margin = 11)
{
    // A layout constructed with a widget becomes that widget's own layout, so owner must not have
    // one yet. The margin defaults to 11; the transmogrify page passes 0 and 9.
    Layout* layout = Named(new Layout(owner), name);
    layout->setSpacing(6);
    layout->setContentsMargins(margin, margin, margin, margin);
    return layout;
}

// A layout inside another layout: spacing 6, no margins of its own.
template <class Layout> Layout* NestedLayout(const char* name)
{
    // It is created without a parent, so it must be handed to an outer layout's addLayout, which
    // adopts it along with its items.
    Layout* layout = Named(new Layout(), name);
    layout->setSpacing(6);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

QSpacerItem* VerticalSpacer(int height = 40)
{
    // Twenty pixels wide and expanding vertically, it soaks up spare height. When a page has
    // several of these, they share the extra space between them, which keeps the widgets between
    // them grouped.
    return new QSpacerItem(20, height, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

QSpacerItem* HorizontalSpacer(int width = 40, QSizePolicy::Policy policy = QSizePolicy::Expanding)
{
    // With the default Expanding policy the spacer pushes its neighbours to the far side; two of
    // them around one widget centre it. Passing Fixed gives a gap of exactly width pixels, as the
    // world page's 5-pixel spacer does.
    return new QSpacerItem(width, 20, policy, QSizePolicy::Minimum);
}

// Starts from a default QFont, so the family comes from the application default and only the size
// and weight change.
QFont PointFont(int points, bool bold = false)
{
    QFont font;
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

void SetSizePolicy(
    QWidget* widget, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical, int horizontalStretch = 0)
{
    QSizePolicy policy(horizontal, vertical);
    policy.setHorizontalStretch(horizontalStretch);
    policy.setVerticalStretch(0);
    // Copies the widget's current height-for-width flag so that replacing the policy does not drop
    // it. Vertical stretch is always reset to 0.
    policy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    widget->setSizePolicy(policy);
}

QBrush Solid(int red, int green, int blue)
{
    // Alpha 255 makes the colour fully opaque.
    QBrush brush(QColor(red, green, blue, 255));
    brush.setStyle(Qt::SolidPattern);
    return brush;
}

// The account-management link labels of the login page: the launcher's
// own markup around an escaped address.
void SetUpLinkLabel(QLabel* label)
{
    label->setTextFormat(Qt::RichText);
    SetSizePolicy(label, QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Only the Link role is set here. Every other role keeps the values of a default-constructed
    // palette.
    QPalette palette;
    const QBrush orange = Solid(255, 170, 0);
    // Setting the same orange in all three colour groups keeps the link colour unchanged when the
    // window is inactive or the label is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setBrush(group, QPalette::Link, orange);
    label->setPalette(palette);
    label->setFont(PointFont(10));
    label->setCursor(QCursor(Qt::PointingHandCursor));
    label->setMouseTracking(true);
    // No keyboard focus, so Tab never stops on the link labels.
    label->setFocusPolicy(Qt::NoFocus);
    label->setContextMenuPolicy(Qt::NoContextMenu);
    // Right-aligned within its grid column, so each link sits at the far edge, opposite the
    // caption in column 0 of the same row.
    label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    // No label opens links itself: the window hands them to the URL opener.
    label->setOpenExternalLinks(false);
}

// The subscription page's buttons.
void SetUpSubscriptionButton(QPushButton* button)
{
    // Bold 11-point, flat and unfocusable, so Tab on the subscription page only reaches the tree.
    button->setFont(PointFont(11, true));
    button->setFocusPolicy(Qt::NoFocus);
    button->setFlat(true);
}

// The world page's action buttons.
void SetUpWorldActionButton(QPushButton* button)
{
    // A Maximum policy with stretch 1 lets the button shrink but never grow past its hint. The
    // size limits then bound it to 64 to 150 pixels wide and pin it at exactly 40 pixels high.
    SetSizePolicy(button, QSizePolicy::Maximum, QSizePolicy::Fixed, 1);
    button->setMinimumSize(QSize(64, 40));
    button->setMaximumSize(QSize(150, 40));
    button->setFont(PointFont(11, true));
    button->setFocusPolicy(Qt::NoFocus);
    // Right-to-left layout direction mirrors the arrangement of the button's contents.
    button->setLayoutDirection(Qt::RightToLeft);
    button->setFlat(true);
}

// The world page's status and server-information labels.
void SetUpRichLinkLabel(QLabel* label)
{
    label->setTextFormat(Qt::RichText);
    // No label opens links itself: the window hands them to the URL opener.
    label->setOpenExternalLinks(false);
    // Setting the flags replaces QLabel's defaults. This set lets links be reached both by mouse
    // and by keyboard, and lets the mouse select the text.
    label->setTextInteractionFlags(
        Qt::LinksAccessibleByKeyboard | Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse);
}

QPushButton* TopBarButton(QWidget* parent, const char* name)
{
    // Top-bar buttons are flat and never take focus, so clicking one leaves the focus on the
    // page's input.
    QPushButton* button = Named(new QPushButton(parent), name);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFlat(true);
    return button;
}

} // namespace

void Ui_Patcher::setupUi(QMainWindow* Patcher)
{
    // A name the caller already gave the window is kept; "Patcher" is used only when the name is
    // empty.
    if (Patcher->objectName().isEmpty())
        Patcher->setObjectName(QString::fromUtf8("Patcher"));
    Patcher->resize(kWindowWidth, kWindowHeight);
    // A fixed policy together with equal minimum and maximum sizes stops the window from being
    // resized.
    SetSizePolicy(Patcher, QSizePolicy::Fixed, QSizePolicy::Fixed);
    Patcher->setMinimumSize(QSize(kWindowWidth, kWindowHeight));
    Patcher->setMaximumSize(QSize(kWindowWidth, kWindowHeight));
    // Resets the window font to the application default, which every child inherits unless it sets
    // its own.
    Patcher->setFont(QFont());
    Patcher->setMouseTracking(true);
    const QIcon icon = installed_picture::Icon(QStringLiteral(":/icons/themes/nimra.ico"));
    Patcher->setWindowIcon(icon);
    // Children inherit this locale unless they set one themselves, so widgets that format numbers,
    // such as the progress bars, use US English conventions.
    Patcher->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));

    // The actions are owned by the window, and their texts are set in retranslateUi. Five of them
    // are triggered by top-bar buttons in the connections below.
    actionView_Config = Named(new QAction(Patcher), "actionView_Config");
    actionStart_fake_patching = Named(new QAction(Patcher), "actionStart_fake_patching");
    actionExit = Named(new QAction(Patcher), "actionExit");
    actionPatch = Named(new QAction(Patcher), "actionPatch");
    actionLaunch_Client = Named(new QAction(Patcher), "actionLaunch_Client");
    actionOpen_Menu = Named(new QAction(Patcher), "actionOpen_Menu");
    actionOpenLanguageMenu = Named(new QAction(Patcher), "actionOpenLanguageMenu");
    actionOpen_Support = Named(new QAction(Patcher), "actionOpen_Support");
    actionOpen_Account = Named(new QAction(Patcher), "actionOpen_Account");
    actionOpen_Community = Named(new QAction(Patcher), "actionOpen_Community");

    centralWidget = Named(new QWidget(Patcher), "centralWidget");
    centralWidget->setMinimumSize(QSize(kWindowWidth, kWindowHeight));
    centralWidget->setMaximumSize(QSize(kWindowWidth, kWindowHeight));
    centralWidget->setBaseSize(QSize(kWindowWidth, kWindowHeight));
    centralWidget->setAutoFillBackground(true);
    centralWidget->setMouseTracking(true);

    // A plain label placed at absolute coordinates just under the top bar. Equal minimum and
    // maximum sizes pin it to the banner size.
    adView = Named(new QLabel(centralWidget), "adView");
    adView->setGeometry(QRect(0, kTopBarHeight, kBannerWidth, kBannerHeight));
    adView->setMinimumSize(QSize(kBannerWidth, kBannerHeight));
    adView->setMaximumSize(QSize(kBannerWidth, kBannerHeight));
    adView->setMouseTracking(true);
    adView->setFocusPolicy(Qt::NoFocus);
    adView->setContextMenuPolicy(Qt::NoContextMenu);
    adView->setAcceptDrops(false);

    const int rightWidth = kWindowWidth - kBannerWidth;
    // Sits to the right of the banner at the same height, and matches the banner's height.
    RightFrame = Named(new QFrame(centralWidget), "RightFrame");
    RightFrame->setGeometry(QRect(kBannerWidth, kTopBarHeight, rightWidth, kBannerHeight));
    SetSizePolicy(RightFrame, QSizePolicy::Preferred, QSizePolicy::Preferred);
    RightFrame->setFrameShape(QFrame::StyledPanel);
    RightFrame->setFrameShadow(QFrame::Raised);

    swFlow = Named(new UIFlow(RightFrame), "swFlow");
    // Inset 1 pixel inside the frame on the left, top and right, with a height of kPagesHeight.
    swFlow->setGeometry(QRect(1, 1, rightWidth - 2, kPagesHeight));
    swFlow->setAutoFillBackground(true);
    swFlow->setMouseTracking(true);

    // Each builder appends its page with addWidget, so this call order decides the stack index. It
    // must stay in step with the index list in UIFlow's header, because the start page set below
    // uses index 9.
    setupInitPage();
    setupGameIsRunningPage();
    setupDownloadPage();
    setupPreReqsPage();
    setupPatchPage();
    setupPreCachePage();
    setupLoginPage();
    setupTransmogrifyPage();
    setupSubscriptionPage();
    setupWorldSelectPage();
    setupLoginQueuePage();

    wvRSSFeedView = Named(new NewsFeedDisplayer(RightFrame), "wvRSSFeedView");
    // Placed directly under the page area at y = kPagesHeight + 1, inside the same 1-pixel inset.
    wvRSSFeedView->setGeometry(QRect(1, kPagesHeight + 1, rightWidth - 2, kBannerHeight - kPagesHeight - 2));
    wvRSSFeedView->setMouseTracking(true);
    wvRSSFeedView->raise();
    // Raised last, so the page area stacks above the news view wherever the two touch.
    swFlow->raise();

    // Built after the right frame, in the top 35-pixel band that no other region uses.
    setupTopBar();

    Patcher->setCentralWidget(centralWidget);
    // The tab chain runs through widgets on several pages. Only those on the visible page can take
    // focus, so Tab moves from the account name to the password, the checkbox and the login button
    // on the login page.
    QWidget::setTabOrder(comboUsername, txtPassword);
    QWidget::setTabOrder(txtPassword, checkEnterLastPlayed);
    QWidget::setTabOrder(checkEnterLastPlayed, loginButton);
    QWidget::setTabOrder(loginButton, txtTransmogrify);
    QWidget::setTabOrder(txtTransmogrify, continueButton);
    QWidget::setTabOrder(continueButton, treSubscriptions);
    QWidget::setTabOrder(treSubscriptions, treWorldSelection);
    QWidget::setTabOrder(treWorldSelection, bringToFrontButton);

    // Must come after every builder, because it dereferences each widget whose text it sets.
    retranslateUi(Patcher);

    // These connections need the top-bar buttons, so they come after setupTopBar. Most buttons
    // only trigger an action; close and minimise act on the window directly.
    QObject::connect(btnClose, &QPushButton::clicked, Patcher, &QMainWindow::close);
    QObject::connect(btnMin, &QPushButton::clicked, Patcher, &QMainWindow::showMinimized);
    QObject::connect(btnMenu, &QPushButton::clicked, actionOpen_Menu, &QAction::trigger);
    QObject::connect(btnLanguage, &QPushButton::clicked, actionOpenLanguageMenu, &QAction::trigger);
    QObject::connect(btnSupport, &QPushButton::clicked, actionOpen_Support, &QAction::trigger);
    QObject::connect(btnAccount, &QPushButton::clicked, actionOpen_Account, &QAction::trigger);
    QObject::connect(btnCommunity, &QPushButton::clicked, actionOpen_Community, &QAction::trigger);
    // The window class (a QMainWindow subclass) declares this slot.
    QObject::connect(transferButton, SIGNAL(clicked()), Patcher, SLOT(ShowShardTransferDialog()));

    // Index 9 is pageWorldSelect, the page shown when setupUi returns.
    swFlow->setCurrentIndex(9);
    // Texts from peers reach these labels.
    widget_text::PlainLabels(Patcher);

    // Runs last so that every child already exists under its final name. Window slots named
    // on_<object>_<signal> are bound to those children here.
    QMetaObject::connectSlotsByName(Patcher);
}

void Ui_Patcher::setupInitPage()
{
    // One large centred label. Its palette makes the Text role yellow when active or inactive and
    // grey when disabled.
    pageInit = NewPage("pageInit");
    verticalLayout_4 = TopLayout<QVBoxLayout>(pageInit, "verticalLayout_4");
    lblInit = Named(new QLabel(pageInit), "lblInit");
    QPalette palette;
    const QBrush yellow = Solid(255, 255, 0);
    palette.setBrush(QPalette::Active, QPalette::Text, yellow);
    palette.setBrush(QPalette::Inactive, QPalette::Text, yellow);
    palette.setBrush(QPalette::Disabled, QPalette::Text, Solid(120, 120, 120));
    lblInit->setPalette(palette);
    lblInit->setFont(PointFont(30));
    lblInit->setAlignment(Qt::AlignCenter);
    verticalLayout_4->addWidget(lblInit);
    swFlow->addWidget(pageInit);
}

void Ui_Patcher::setupGameIsRunningPage()
{
    // A word-wrapped 16-point label, with a flat button below it that bringToFrontButton's tooltip
    // describes.
    pageGameIsRunning = NewPage("pageGameIsRunning");
    verticalLayout_9 = TopLayout<QVBoxLayout>(pageGameIsRunning, "verticalLayout_9");
    lblGameIsRunning = Named(new QLabel(pageGameIsRunning), "lblGameIsRunning");
    lblGameIsRunning->setFont(PointFont(16));
    lblGameIsRunning->setAlignment(Qt::AlignCenter);
    lblGameIsRunning->setWordWrap(true);
    verticalLayout_9->addWidget(lblGameIsRunning);
    bringToFrontButton = Named(new QPushButton(pageGameIsRunning), "bringToFrontButton");
    bringToFrontButton->setFlat(true);
    verticalLayout_9->addWidget(bringToFrontButton);
    swFlow->addWidget(pageGameIsRunning);
}

void Ui_Patcher::setupDownloadPage()
{
    // From top to bottom: a caption, the current-item label and bar, a 30-pixel gap, the total
    // label and bar, and the pause button centred between two expanding spacers. Four vertical
    // spacers share the spare height around these groups.
    pageDownload = NewPage("pageDownload");
    verticalLayout_11 = TopLayout<QVBoxLayout>(pageDownload, "verticalLayout_11");
    lblDownloads = Named(new QLabel(pageDownload), "lblDownloads");
    lblDownloads->setAlignment(Qt::AlignCenter);
    lblDownloads->setWordWrap(true);
    verticalLayout_11->addWidget(lblDownloads);
    downloadSpacerTop = VerticalSpacer();
    verticalLayout_11->addItem(downloadSpacerTop);
    lblCurrentProgress = Named(new QLabel(pageDownload), "lblCurrentProgress");
    verticalLayout_11->addWidget(lblCurrentProgress);
    progressBarCurrent = Named(new QProgressBar(pageDownload), "progressBarCurrent");
    verticalLayout_11->addWidget(progressBarCurrent);
    downloadSpacerMiddle = VerticalSpacer(30);
    verticalLayout_11->addItem(downloadSpacerMiddle);
    lblTotalProgress = Named(new QLabel(pageDownload), "lblTotalProgress");
    verticalLayout_11->addWidget(lblTotalProgress);
    progressBarTotal = Named(new QProgressBar(pageDownload), "progressBarTotal");
    verticalLayout_11->addWidget(progressBarTotal);
    downloadSpacerLower = VerticalSpacer();
    verticalLayout_11->addItem(downloadSpacerLower);
    horizontalLayout_6 = NestedLayout<QHBoxLayout>("horizontalLayout_6");
    pauseSpacerLeft = HorizontalSpacer();
    horizontalLayout_6->addItem(pauseSpacerLeft);
    // The two expanding spacers on either side centre the pause button.
    pauseButton = Named(new MainPageButton(pageDownload), "pauseButton");
    pauseButton->setFont(PointFont(11));
    pauseButton->setFlat(true);
    horizontalLayout_6->addWidget(pauseButton);
    pauseSpacerRight = HorizontalSpacer();
    horizontalLayout_6->addItem(pauseSpacerRight);
    verticalLayout_11->addLayout(horizontalLayout_6);
    downloadSpacerBottom = VerticalSpacer();
    verticalLayout_11->addItem(downloadSpacerBottom);
    swFlow->addWidget(pageDownload);
}

void Ui_Patcher::setupPreReqsPage()
{
    pagePreReqs = NewPage("pagePreReqs");
    verticalLayout_6 = TopLayout<QVBoxLayout>(pagePreReqs, "verticalLayout_6");
    lblPreReqs = Named(new QLabel(pagePreReqs), "lblPreReqs");
    lblPreReqs->setAlignment(Qt::AlignCenter);
    lblPreReqs->setWordWrap(true);
    verticalLayout_6->addWidget(lblPreReqs);
    swFlow->addWidget(pagePreReqs);
}

void Ui_Patcher::setupPatchPage()
{
    pagePatch = NewPage("pagePatch");
    verticalLayout = TopLayout<QVBoxLayout>(pagePatch, "verticalLayout");
    // A flat three-column list. Indentation 0 removes the gap reserved for child branches, and
    // with both scroll bars off, rows that do not fit are not reachable by scrolling.
    treOverallProgress = Named(new QTreeWidget(pagePatch), "treOverallProgress");
    treOverallProgress->setColumnCount(3);
    treOverallProgress->setFocusPolicy(Qt::NoFocus);
    treOverallProgress->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    treOverallProgress->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The delay, in milliseconds, before a collapsed item opens while something is dragged over
    // it.
    treOverallProgress->setAutoExpandDelay(1);
    treOverallProgress->setIndentation(0);
    // Each column starts 55 pixels wide.
    treOverallProgress->header()->setDefaultSectionSize(55);
    verticalLayout->addWidget(treOverallProgress);
    horizontalLayout_9 = NestedLayout<QHBoxLayout>("horizontalLayout_9");
    // Starts empty (retranslateUi sets an empty text) and shares its row with nothing else.
    temporaryStatusMessage = Named(new QLabel(pagePatch), "temporaryStatusMessage");
    horizontalLayout_9->addWidget(temporaryStatusMessage);
    verticalLayout->addLayout(horizontalLayout_9);
    patchErrorDetail = Named(new QLabel(pagePatch), "patchErrorDetail");
    // MinimumExpanding with word wrap lets the error text grow to take the page's spare height.
    SetSizePolicy(patchErrorDetail, QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    patchErrorDetail->setWordWrap(true);
    verticalLayout->addWidget(patchErrorDetail);
    horizontalLayout_8 = NestedLayout<QHBoxLayout>("horizontalLayout_8");
    statusProgressBar = Named(new QProgressBar(pagePatch), "statusProgressBar");
    statusProgressBar->setTextVisible(true);
    horizontalLayout_8->addWidget(statusProgressBar);
    verticalLayout->addLayout(horizontalLayout_8);
    swFlow->addWidget(pagePatch);
}

void Ui_Patcher::setupPreCachePage()
{
    // The caption is centred between expanding spacers, with the progress bar under it and a third
    // spacer below.
    pagePreCache = NewPage("pagePreCache");
    verticalLayout_8 = TopLayout<QVBoxLayout>(pagePreCache, "verticalLayout_8");
    preCacheSpacerTop = VerticalSpacer();
    verticalLayout_8->addItem(preCacheSpacerTop);
    lblPreCache = Named(new QLabel(pagePreCache), "lblPreCache");
    QFont font;
    font.setFamily(QString::fromUtf8("Times New Roman"));
    font.setPointSize(14);
    lblPreCache->setFont(font);
    lblPreCache->setAlignment(Qt::AlignCenter);
    verticalLayout_8->addWidget(lblPreCache);
    preCacheSpacerMiddle = VerticalSpacer();
    verticalLayout_8->addItem(preCacheSpacerMiddle);
    prgPreCache = Named(new QProgressBar(pagePreCache), "prgPreCache");
    verticalLayout_8->addWidget(prgPreCache);
    preCacheSpacerBottom = VerticalSpacer();
    verticalLayout_8->addItem(preCacheSpacerBottom);
    swFlow->addWidget(pagePreCache);
}

void Ui_Patcher::setupLoginPage()
{
    pageLogin = NewPage("pageLogin");
    verticalLayout_5 = TopLayout<QVBoxLayout>(pageLogin, "verticalLayout_5");
    frameLogin = Named(new QFrame(pageLogin), "frameLogin");
    // A Maximum vertical policy keeps the frame at its hint height, so spare height goes below the
    // login button row instead of into the form.
    SetSizePolicy(frameLogin, QSizePolicy::Preferred, QSizePolicy::Maximum);
    frameLogin->setMouseTracking(true);
    frameLogin->setFocusPolicy(Qt::NoFocus);
    frameLogin->setFrameShape(QFrame::StyledPanel);
    frameLogin->setFrameShadow(QFrame::Raised);
    // Grid rows: 0 holds the name caption and the create-account link, 1 the account box across
    // both columns, 2 the password caption and the forgotten-password link, 3 the password field
    // across both columns, and 4 the checkbox.
    gridLayout = TopLayout<QGridLayout>(frameLogin, "gridLayout");

    comboUsername = Named(new QComboBox(frameLogin), "comboUsername");
    SetSizePolicy(comboUsername, QSizePolicy::Expanding, QSizePolicy::Fixed);
    comboUsername->setFocusPolicy(Qt::StrongFocus);
    // Editable, so a name not yet in the list can be typed in.
    comboUsername->setEditable(true);
    gridLayout->addWidget(comboUsername, 1, 0, 1, 2);

    lblUsername = Named(new QLabel(frameLogin), "lblUsername");
    lblUsername->setFont(PointFont(10));
    gridLayout->addWidget(lblUsername, 0, 0, 1, 1);

    lblCreateAccount = Named(new QLabel(frameLogin), "lblCreateAccount");
    SetUpLinkLabel(lblCreateAccount);
    gridLayout->addWidget(lblCreateAccount, 0, 1, 1, 1);

    lblPassword = Named(new QLabel(frameLogin), "lblPassword");
    lblPassword->setFont(PointFont(10));
    gridLayout->addWidget(lblPassword, 2, 0, 1, 1);

    lblForgotPassword = Named(new QLabel(frameLogin), "lblForgotPassword");
    SetUpLinkLabel(lblForgotPassword);
    gridLayout->addWidget(lblForgotPassword, 2, 1, 1, 1);

    txtPassword = Named(new QLineEdit(frameLogin), "txtPassword");
    // Input longer than 32 characters is cut off by the line edit. The password echo mode hides
    // the typed characters.
    txtPassword->setMaxLength(32);
    txtPassword->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(txtPassword, 3, 0, 1, 2);

    checkEnterLastPlayed = Named(new QCheckBox(frameLogin), "checkEnterLastPlayed");
    checkEnterLastPlayed->setFont(PointFont(10));
    // WheelFocus adds focus by mouse wheel to the click and Tab focus that strong focus gives.
    checkEnterLastPlayed->setFocusPolicy(Qt::WheelFocus);
    gridLayout->addWidget(checkEnterLastPlayed, 4, 0, 1, 2);

    verticalLayout_5->addWidget(frameLogin);
    horizontalLayout_2 = NestedLayout<QHBoxLayout>("horizontalLayout_2");
    // The expanding spacer pushes the login button to the right edge.
    loginSpacer = HorizontalSpacer();
    horizontalLayout_2->addItem(loginSpacer);
    loginButton = Named(new MainPageButton(pageLogin), "loginButton");
    loginButton->setFont(PointFont(11, true));
    loginButton->setFlat(true);
    horizontalLayout_2->addWidget(loginButton);
    verticalLayout_5->addLayout(horizontalLayout_2);
    swFlow->addWidget(pageLogin);
}

void Ui_Patcher::setupTransmogrifyPage()
{
    // No layout of its own: two containers at fixed places.
    pageTransmogrify = NewPage("pageTransmogrify");

    // Lower container at (10, 110), 337 x 50, with no margins. A spacer right-aligns the continue
    // button inside it. Because the page has no layout, neither container moves or resizes with
    // the page.
    layoutWidget01 = Named(new QWidget(pageTransmogrify), "layoutWidget01");
    layoutWidget01->setGeometry(QRect(10, 110, 337, 50));
    horizontalLayout_7 = TopLayout<QHBoxLayout>(layoutWidget01, "horizontalLayout_7", 0);
    continueSpacer = HorizontalSpacer();
    horizontalLayout_7->addItem(continueSpacer);
    continueButton = Named(new MainPageButton(layoutWidget01), "continueButton");
    continueButton->setFont(PointFont(11));
    continueButton->setFlat(true);
    horizontalLayout_7->addWidget(continueButton);

    layoutWidget = Named(new QWidget(pageTransmogrify), "layoutWidget");
    // Upper container at (10, 10), 337 x 90, with margins of 9. It holds the caption in row 0 and
    // the input in row 1.
    layoutWidget->setGeometry(QRect(10, 10, 337, 90));
    gridLayout_2 = TopLayout<QGridLayout>(layoutWidget, "gridLayout_2", 9);
    lblTransmogrify = Named(new QLabel(layoutWidget), "lblTransmogrify");
    lblTransmogrify->setFont(PointFont(10));
    gridLayout_2->addWidget(lblTransmogrify, 0, 0, 1, 1);
    txtTransmogrify = Named(new QLineEdit(layoutWidget), "txtTransmogrify");
    gridLayout_2->addWidget(txtTransmogrify, 1, 0, 1, 1);

    swFlow->addWidget(pageTransmogrify);
}

void Ui_Patcher::setupSubscriptionPage()
{
    pageSubscription = NewPage("pageSubscription");
    verticalLayout_3 = TopLayout<QVBoxLayout>(pageSubscription, "verticalLayout_3");

    // A right-aligned row holding two refresh labels: a rich-text one whose text is escaped in
    // retranslateUi, and a plain non-underlined one with the same tooltip.
    horizontalLayout_10 = NestedLayout<QHBoxLayout>("horizontalLayout_10");
    refreshSpacer = HorizontalSpacer();
    horizontalLayout_10->addItem(refreshSpacer);
    lblRefresh = Named(new QLabel(pageSubscription), "lblRefresh");
    lblRefresh->setFont(PointFont(10));
    lblRefresh->setCursor(QCursor(Qt::PointingHandCursor));
    lblRefresh->setMouseTracking(true);
    lblRefresh->setTextFormat(Qt::RichText); // a link, as the login page's
    horizontalLayout_10->addWidget(lblRefresh);
    lblRefreshDisabled = Named(new QLabel(pageSubscription), "lblRefreshDisabled");
    QFont notUnderlined = PointFont(10);
    notUnderlined.setUnderline(false);
    lblRefreshDisabled->setFont(notUnderlined);
    horizontalLayout_10->addWidget(lblRefreshDisabled);
    verticalLayout_3->addLayout(horizontalLayout_10);

    // Two columns, each 200 pixels wide by default. Indentation 0 gives a flat list, and with
    // auto-scroll off the view does not scroll by itself while dragging near its edges.
    treSubscriptions = Named(new QTreeWidget(pageSubscription), "treSubscriptions");
    treSubscriptions->setColumnCount(2);
    treSubscriptions->setFocusPolicy(Qt::StrongFocus);
    treSubscriptions->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    treSubscriptions->setAutoScroll(false);
    treSubscriptions->setIndentation(0);
    treSubscriptions->header()->setDefaultSectionSize(200);
    verticalLayout_3->addWidget(treSubscriptions);

    horizontalLayout_4 = NestedLayout<QHBoxLayout>("horizontalLayout_4");
    subscriptionButtonsSpacer = HorizontalSpacer();
    horizontalLayout_4->addItem(subscriptionButtonsSpacer);
    accountButton = Named(new MainPageButton(pageSubscription), "accountButton");
    purchaseButton = Named(new MainPageButton(pageSubscription), "purchaseButton");
    reactivateButton = Named(new MainPageButton(pageSubscription), "reactivateButton");
    selectSubscriptionButton = Named(new MainPageButton(pageSubscription), "selectSubscriptionButton");
    // A braced list needs a single element type, so each MainPageButton pointer is cast up to
    // QPushButton*. The buttons are added left to right in this order, after the spacer that
    // pushes them to the right.
    for (QPushButton* button : {static_cast<QPushButton*>(accountButton),
             static_cast<QPushButton*>(purchaseButton), static_cast<QPushButton*>(reactivateButton),
             static_cast<QPushButton*>(selectSubscriptionButton)}) {
        SetUpSubscriptionButton(button);
        horizontalLayout_4->addWidget(button);
    }
    verticalLayout_3->addLayout(horizontalLayout_4);
    swFlow->addWidget(pageSubscription);
}

void Ui_Patcher::setupWorldSelectPage()
{
    pageWorldSelect = NewPage("pageWorldSelect");
    verticalLayout_2 = TopLayout<QVBoxLayout>(pageWorldSelect, "verticalLayout_2");
    // Top row: a column of world details on the left, the two action buttons stacked next to it,
    // and a fixed 5-pixel gap at the right edge. The world list goes below this row.
    horizontalLayout_5 = NestedLayout<QHBoxLayout>("horizontalLayout_5");
    verticalLayout_10 = NestedLayout<QVBoxLayout>("verticalLayout_10");

    worldTitle = Named(new QLabel(pageWorldSelect), "worldTitle");
    worldTitle->setFont(PointFont(14, true));
    // World names come from the server: never read as markup.
    worldTitle->setTextFormat(Qt::PlainText);
    verticalLayout_10->addWidget(worldTitle);

    horizontalLayout_3 = NestedLayout<QHBoxLayout>("horizontalLayout_3");
    label = Named(new QLabel(pageWorldSelect), "label");
    horizontalLayout_3->addWidget(label);
    // Bold rich text; retranslateUi fills it with a coloured status until other code replaces it.
    worldStatus = Named(new QLabel(pageWorldSelect), "worldStatus");
    worldStatus->setFont(PointFont(10, true));
    SetUpRichLinkLabel(worldStatus);
    horizontalLayout_3->addWidget(worldStatus);
    // A 1-pixel expanding spacer that takes the row's spare width, keeping the caption and the
    // status side by side on the left.
    worldStatusSpacer = HorizontalSpacer(1);
    horizontalLayout_3->addItem(worldStatusSpacer);
    verticalLayout_10->addLayout(horizontalLayout_3);

    lblServerInfo = Named(new QLabel(pageWorldSelect), "lblServerInfo");
    SetUpRichLinkLabel(lblServerInfo);
    verticalLayout_10->addWidget(lblServerInfo);
    worldDescription = Named(new QLabel(pageWorldSelect), "worldDescription");
    QFont italic;
    italic.setItalic(true);
    worldDescription->setFont(italic);
    verticalLayout_10->addWidget(worldDescription);
    horizontalLayout_5->addLayout(verticalLayout_10);

    layoutActionButtons = NestedLayout<QVBoxLayout>("layoutActionButtons");
    launchClientButton = Named(new MainPageButton(pageWorldSelect), "launchClientButton");
    SetUpWorldActionButton(launchClientButton);
    layoutActionButtons->addWidget(launchClientButton);
    transferButton = Named(new MainPageButton(pageWorldSelect), "transferButton");
    SetUpWorldActionButton(transferButton);
    layoutActionButtons->addWidget(transferButton);
    horizontalLayout_5->addLayout(layoutActionButtons);
    worldButtonsSpacer = HorizontalSpacer(5, QSizePolicy::Fixed);
    horizontalLayout_5->addItem(worldButtonsSpacer);
    verticalLayout_2->addLayout(horizontalLayout_5);

    treWorldSelection = Named(new QTreeWidget(pageWorldSelect), "treWorldSelection");
    treWorldSelection->setColumnCount(2);
    SetSizePolicy(treWorldSelection, QSizePolicy::Maximum, QSizePolicy::Expanding);
    // Capped at 323 x 182. The Maximum horizontal policy lets it shrink in width, while the
    // Expanding vertical policy lets it grow up to the cap.
    treWorldSelection->setMaximumSize(QSize(323, 182));
    treWorldSelection->setFont(PointFont(10));
    treWorldSelection->setFocusPolicy(Qt::StrongFocus);
    treWorldSelection->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    treWorldSelection->setAutoScroll(true);
    treWorldSelection->setDragDropOverwriteMode(false);
    // One world at a time. With zero indentation and no expanding, either by the arrow or by
    // double-click, the tree behaves as a flat list.
    treWorldSelection->setSelectionMode(QAbstractItemView::SingleSelection);
    treWorldSelection->setIndentation(0);
    treWorldSelection->setItemsExpandable(false);
    treWorldSelection->setExpandsOnDoubleClick(false);
    treWorldSelection->header()->setCascadingSectionResizes(false);
    // Columns start 130 pixels wide and cannot be dragged below 32. The last column stretches to
    // fill the remaining width.
    treWorldSelection->header()->setDefaultSectionSize(130);
    treWorldSelection->header()->setMinimumSectionSize(32);
    treWorldSelection->header()->setStretchLastSection(true);
    verticalLayout_2->addWidget(treWorldSelection);
    swFlow->addWidget(pageWorldSelect);
}

void Ui_Patcher::setupLoginQueuePage()
{
    pageLoginQueue = NewPage("pageLoginQueue");
    verticalLayout_7 = TopLayout<QVBoxLayout>(pageLoginQueue, "verticalLayout_7");
    // The title, position and estimate labels sit between two expanding spacers, so the block
    // stays vertically centred. All three start empty.
    loginQueueSpacerTop = VerticalSpacer();
    verticalLayout_7->addItem(loginQueueSpacerTop);
    lblLQTitle = Named(new QLabel(pageLoginQueue), "lblLQTitle");
    verticalLayout_7->addWidget(lblLQTitle);
    lblLQPosition = Named(new QLabel(pageLoginQueue), "lblLQPosition");
    verticalLayout_7->addWidget(lblLQPosition);
    lblLQEstimate = Named(new QLabel(pageLoginQueue), "lblLQEstimate");
    verticalLayout_7->addWidget(lblLQEstimate);
    loginQueueSpacerBottom = VerticalSpacer();
    verticalLayout_7->addItem(loginQueueSpacerBottom);
    swFlow->addWidget(pageLoginQueue);
}

void Ui_Patcher::setupTopBar()
{
    horizontalLayoutWidget = Named(new QWidget(centralWidget), "horizontalLayoutWidget");
    // Spans the full window width and the top 35 pixels, above the banner and the right frame.
    horizontalLayoutWidget->setGeometry(QRect(0, 0, kWindowWidth, kTopBarHeight));
    horizontalLayout = Named(new QHBoxLayout(horizontalLayoutWidget), "horizontalLayout");
    horizontalLayout->setSpacing(5);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    // The expanding spacer comes first, so every top-bar button packs against the right edge. From
    // left to right they are community, account, support, language, menu, minimise and close,
    // spaced 5 pixels apart.
    topBarSpacer = HorizontalSpacer();
    horizontalLayout->addItem(topBarSpacer);

    btnCommunity = TopBarButton(horizontalLayoutWidget, "btnCommunity");
    btnCommunity->setFont(PointFont(9, true));
    horizontalLayout->addWidget(btnCommunity);

    btnAccount = TopBarButton(horizontalLayoutWidget, "btnAccount");
    btnAccount->setFont(PointFont(9, true));
    horizontalLayout->addWidget(btnAccount);

    btnSupport = TopBarButton(horizontalLayoutWidget, "btnSupport");
    SetSizePolicy(btnSupport, QSizePolicy::Minimum, QSizePolicy::Fixed);
    QFont supportFont;
    supportFont.setFamily(QString::fromUtf8("MS Shell Dlg 2"));
    supportFont.setPointSize(9);
    supportFont.setBold(true);
    // PreferAntialias asks for smoothed glyphs when the font engine supports them.
    supportFont.setStyleStrategy(QFont::PreferAntialias);
    btnSupport->setFont(supportFont);
    horizontalLayout->addWidget(btnSupport);

    btnLanguage = TopBarButton(horizontalLayoutWidget, "btnLanguage");
    QFont languageFont;
    languageFont.setFamily(QString::fromUtf8("Arial Unicode MS"));
    // 7-point type, the smallest text in the window.
    languageFont.setPointSize(7);
    btnLanguage->setFont(languageFont);
    horizontalLayout->addWidget(btnLanguage);

    // Menu, minimise and close get tooltips in retranslateUi but no text.
    btnMenu = TopBarButton(horizontalLayoutWidget, "btnMenu");
    horizontalLayout->addWidget(btnMenu);
    btnMin = TopBarButton(horizontalLayoutWidget, "btnMin");
    horizontalLayout->addWidget(btnMin);
    btnClose = TopBarButton(horizontalLayoutWidget, "btnClose");
    horizontalLayout->addWidget(btnClose);
}

void Ui_Patcher::retranslateUi(QMainWindow* Patcher)
{
    // Every user-visible string goes through translate under the "Patcher" context. A second call
    // re-applies them, but it also resets the labels other code fills at run time, such as the
    // status message and the queue labels, to the values set here.
    Patcher->setWindowTitle(QCoreApplication::translate("Patcher", "Eldavorn™", nullptr));
    actionView_Config->setText(QCoreApplication::translate("Patcher", "View Config", nullptr));
    actionStart_fake_patching->setText(
        QCoreApplication::translate("Patcher", "Start fake patching", nullptr));
    actionExit->setText(QCoreApplication::translate("Patcher", "Exit", nullptr));
    actionPatch->setText(QCoreApplication::translate("Patcher", "Patch", nullptr));
    actionLaunch_Client->setText(QCoreApplication::translate("Patcher", "Launch Client", nullptr));
    actionOpen_Menu->setText(QCoreApplication::translate("Patcher", "Open Menu", nullptr));
    actionOpenLanguageMenu->setText(QCoreApplication::translate("Patcher", "OpenLanguageMenu", nullptr));
    actionOpenLanguageMenu->setToolTip(QCoreApplication::translate("Patcher", "Open Language Menu", nullptr));
    actionOpen_Support->setText(QCoreApplication::translate("Patcher", "Open Support", nullptr));
    actionOpen_Account->setText(QCoreApplication::translate("Patcher", "Open Account", nullptr));
    actionOpen_Community->setText(QCoreApplication::translate("Patcher", "Open Community", nullptr));

    lblInit->setText(QCoreApplication::translate("Patcher", "Initializing...", nullptr));
    lblGameIsRunning->setText(
        QCoreApplication::translate("Patcher", "Eldavorn™ is already running.", nullptr));
    bringToFrontButton->setToolTip(
        QCoreApplication::translate("Patcher", "Bring the game client window to the front.", nullptr));
    bringToFrontButton->setText(QCoreApplication::translate("Patcher", "Bring to Front", nullptr));
    lblDownloads->setText(QCoreApplication::translate("Patcher", "Downloading content", nullptr));
    lblCurrentProgress->setText(QCoreApplication::translate("Patcher", "Current progress", nullptr));
    lblTotalProgress->setText(QCoreApplication::translate("Patcher", "Total progress", nullptr));
    pauseButton->setText(QCoreApplication::translate("Patcher", "Pause", nullptr));
    lblPreReqs->setText(QCoreApplication::translate("Patcher", "Installing Pre-Reqs", nullptr));

    // Header texts for the three progress columns, in column order 0 to 2.
    QTreeWidgetItem* progressHeader = treOverallProgress->headerItem();
    progressHeader->setText(0, QCoreApplication::translate("Patcher", "Task", nullptr));
    progressHeader->setText(1, QCoreApplication::translate("Patcher", "Status", nullptr));
    progressHeader->setText(2, QCoreApplication::translate("Patcher", "Progress", nullptr));
    // Cleared here, so the patch page starts with no status or error text.
    temporaryStatusMessage->setText(QString());
    patchErrorDetail->setText(QString());
    lblPreCache->setText(QCoreApplication::translate("Patcher", "Pre-caching game logic", nullptr));

    comboUsername->setToolTip(QCoreApplication::translate("Patcher", "Account username.", nullptr));
    lblUsername->setToolTip(QCoreApplication::translate("Patcher", "Account username.", nullptr));
    lblUsername->setText(QCoreApplication::translate("Patcher", "Username", nullptr));
    lblCreateAccount->setToolTip(
        QCoreApplication::translate("Patcher", "Link to the Account Management site", nullptr));
    // Set as a literal rather than through translate, so a translator change does not touch the
    // link text.
    lblCreateAccount->setText(QString::fromUtf8("placeholder"));
    lblPassword->setToolTip(QCoreApplication::translate("Patcher", "Account password.", nullptr));
    lblPassword->setText(QCoreApplication::translate("Patcher", "Password", nullptr));
    lblForgotPassword->setToolTip(
        QCoreApplication::translate("Patcher", "Link to the Account Management site", nullptr));
    lblForgotPassword->setText(QString::fromUtf8("placeholder"));
    txtPassword->setToolTip(QCoreApplication::translate("Patcher", "Account password.", nullptr));
    checkEnterLastPlayed->setToolTip(QCoreApplication::translate(
        "Patcher", "Attempt to enter this world after successfully logging in.", nullptr));
    checkEnterLastPlayed->setText(
        QCoreApplication::translate("Patcher", "Enter last played world \"\"", nullptr));
    loginButton->setToolTip(QCoreApplication::translate("Patcher", "Login and continue.", nullptr));
    loginButton->setText(QCoreApplication::translate("Patcher", "LOG IN", nullptr));

    continueButton->setText(QCoreApplication::translate("Patcher", "Continue", nullptr));
    lblTransmogrify->setText(QCoreApplication::translate("Patcher", "Enter Transmogrify Account:", nullptr));

    lblRefresh->setToolTip(QCoreApplication::translate("Patcher", "Refresh the subscription list.", nullptr));
    // lblRefresh shows rich text, so the translation is HTML-escaped to keep it literal. For
    // example, a translation "R&D" becomes "R&amp;D" and is shown as "R&D". lblRefreshDisabled
    // gets the unescaped string.
    lblRefresh->setText(QCoreApplication::translate("Patcher", "Refresh", nullptr).toHtmlEscaped());
    lblRefreshDisabled->setToolTip(
        QCoreApplication::translate("Patcher", "Refresh the subscription list.", nullptr));
    lblRefreshDisabled->setText(QCoreApplication::translate("Patcher", "Refresh", nullptr));
    // Header texts for the subscription list's two columns.
    QTreeWidgetItem* subscriptionHeader = treSubscriptions->headerItem();
    subscriptionHeader->setText(
        0, QCoreApplication::translate("Patcher", "Select a subscription to play:", nullptr));
    subscriptionHeader->setText(1, QCoreApplication::translate("Patcher", "Status:", nullptr));
    accountButton->setText(QCoreApplication::translate("Patcher", "ACCOUNT", nullptr));
    purchaseButton->setText(QCoreApplication::translate("Patcher", "BUY NOW", nullptr));
    reactivateButton->setText(QCoreApplication::translate("Patcher", "REACTIVATE", nullptr));
    selectSubscriptionButton->setToolTip(
        QCoreApplication::translate("Patcher", "Continue to world selection.", nullptr));
    selectSubscriptionButton->setText(QCoreApplication::translate("Patcher", "NEXT", nullptr));

    worldTitle->setText(QString());
    label->setText(QCoreApplication::translate("Patcher", "World Status:", nullptr));
    // worldStatus is a rich-text label, so this HTML fragment shows a bold green "UP" as the
    // initial status.
    worldStatus->setText(QCoreApplication::translate("Patcher",
        "<html><head/><body><p><span style=\" font-weight:600; color:#55aa00;\">UP</span></p></body></html>",
        nullptr));
    // lblServerInfo is rich text too, so its initial text is escaped the same way as lblRefresh's.
    lblServerInfo->setText(QCoreApplication::translate("Patcher", "TextLabel", nullptr).toHtmlEscaped());
    worldDescription->setText(QString());
    launchClientButton->setToolTip(
        QCoreApplication::translate("Patcher", "Enter the selected world", nullptr));
    launchClientButton->setText(QCoreApplication::translate("Patcher", "PLAY", nullptr));
    transferButton->setToolTip(
        QCoreApplication::translate("Patcher", "Open character transfer wizard", nullptr));
    transferButton->setText(QCoreApplication::translate("Patcher", "TRANSFER", nullptr));
    // Header texts for the world list: name in column 0, last played in column 1.
    QTreeWidgetItem* worldHeader = treWorldSelection->headerItem();
    worldHeader->setText(0, QCoreApplication::translate("Patcher", "Available worlds:", nullptr));
    worldHeader->setText(1, QCoreApplication::translate("Patcher", "Last Played:", nullptr));

    // The login queue labels start empty.
    lblLQTitle->setText(QString());
    lblLQPosition->setText(QString());
    lblLQEstimate->setText(QString());

    btnCommunity->setToolTip(QCoreApplication::translate("Patcher", "Link to the Community site", nullptr));
    btnCommunity->setText(QCoreApplication::translate("Patcher", "COMMUNITY", nullptr));
    btnAccount->setToolTip(
        QCoreApplication::translate("Patcher", "Link to the Account Management site", nullptr));
    btnAccount->setText(QCoreApplication::translate("Patcher", "ACCOUNT", nullptr));
    btnSupport->setToolTip(
        QCoreApplication::translate("Patcher", "Link to the Customer Support site", nullptr));
    btnSupport->setText(QCoreApplication::translate("Patcher", "SUPPORT", nullptr));
    // A rich-text tooltip that repeats the language prompt in three languages, one per paragraph.
    btnLanguage->setToolTip(QCoreApplication::translate("Patcher",
        "<html><head/><body><p>Sprache wählen</p><p>Select a Language</p><p>Sélectionnez une "
        "langue</p></body></html>",
        nullptr));
    // These three buttons carry only a tooltip from here.
    btnMenu->setToolTip(QCoreApplication::translate("Patcher", "Access the Launcher Menu", nullptr));
    btnMin->setToolTip(QCoreApplication::translate("Patcher", "Minimize the Main Launcher Window", nullptr));
    btnClose->setToolTip(QCoreApplication::translate("Patcher", "Exit the Launcher", nullptr));
}
