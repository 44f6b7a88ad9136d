#pragma once
// The form of the character-transfer wizard: builds every widget and layout
// of the dialog, names them, lays them out, sets their texts and makes the
// form's own connections (then connects slots by name). It holds no logic.
//
// The dialog is a fixed 413 x 498 window with its own minimise and close
// buttons, a title, the page stack `transferFlow` of nine pages (the index
// of a page is the wizard's phase) and a bottom row with the balance and the
// guide link. Pages 0 to 7 carry a breadcrumb strip; the strips' object names
// are irregular and come from one table (BuildBreadCrumbs).
//
// The object names, classes and parents are a contract (the dialog and its
// tests reach widgets by name). Members are null until setupUi; the widgets
// belong to the dialog, so deleting the form deletes none of them. setupUi
// leaves page 0 current.
//
// The dialog must have the slots accept(), reject(), showMinimized() and
// BuyPointsPressed(). Every text goes through QCoreApplication::translate
// with the context "ShardTransfer" (UTF-8 sources).

class QComboBox;
class QDialog;
class QDialogButtonBox;
class QFrame;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpacerItem;
class QStackedWidget;
class QTextEdit;
class QTreeView;
class QTreeWidget;
class QVBoxLayout;
class QWidget;

class Ui_ShardTransfer {
public:
    static constexpr int kPageCount = 9;
    static constexpr int kStripCount = 8; // pages 0 to 7; the error page has none

    // One page's breadcrumb strip: the strip widget, its background picture
    // and the four stage labels.
    struct BreadCrumbStrip {
        QWidget* widget = nullptr;
        QLabel* background = nullptr;
        QLabel* stages[4] = {};
    };

    QVBoxLayout* verticalLayout = nullptr;
    QHBoxLayout* frameWindowButtons = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QPushButton* btnMin = nullptr;
    QPushButton* btnClose = nullptr;
    QFrame* frameTransfers = nullptr;
    QVBoxLayout* verticalLayout_18 = nullptr;
    QLabel* lblCharacterTransferWizard = nullptr;
    QStackedWidget* transferFlow = nullptr;

    BreadCrumbStrip breadCrumbs[kStripCount];

    // Page 0: login.
    QWidget* pagePleaseLogin = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* lblLoginHeader = nullptr;
    QGroupBox* groupBox_5 = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QLabel* lblUserName = nullptr;
    QComboBox* comboUserName = nullptr;
    QLabel* lblPassword = nullptr;
    QLineEdit* txtPassword = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QSpacerItem* horizontalSpacer_2 = nullptr;
    QPushButton* btnLogin = nullptr;
    QSpacerItem* horizontalSpacer_3 = nullptr;
    // Page 1: subscription.
    QWidget* pageSubscription = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    QTreeWidget* treeSubscriptions = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QSpacerItem* horizontalSpacer_4 = nullptr;
    QPushButton* btnSelectSub = nullptr;
    // Page 2: initialising.
    QWidget* pageInitializing = nullptr;
    QVBoxLayout* verticalLayout_5 = nullptr;
    QLabel* lblInitializing = nullptr;
    // Page 3: source world.
    QWidget* pageSelectServer = nullptr;
    QVBoxLayout* verticalLayout_6 = nullptr;
    QLabel* lblSelectServerHeader = nullptr;
    QGroupBox* groupBox_2 = nullptr;
    QVBoxLayout* verticalLayout_7 = nullptr;
    QLabel* lblSelectServer = nullptr;
    QTreeView* treeSource = nullptr;
    QHBoxLayout* horizontalLayout_4 = nullptr;
    QSpacerItem* horizontalSpacer_5 = nullptr;
    QPushButton* btnSelectServer_Next = nullptr;
    // Page 4: characters.
    QWidget* pageSelectCharacters = nullptr;
    QVBoxLayout* verticalLayout_8 = nullptr;
    QLabel* lblSelectCharactersHeader = nullptr;
    QGroupBox* groupBox = nullptr;
    QVBoxLayout* verticalLayout_9 = nullptr;
    QLabel* lblSelectCharacters = nullptr;
    QTreeView* treeCharacters = nullptr;
    QHBoxLayout* horizontalLayout_5 = nullptr;
    QPushButton* btnSelectCharacters_Prev = nullptr;
    QSpacerItem* horizontalSpacer_6 = nullptr;
    QPushButton* btnSelectCharacters_Next = nullptr;
    // Page 5: destination world.
    QWidget* pageSelectNewServer = nullptr;
    QVBoxLayout* verticalLayout_10 = nullptr;
    QLabel* lblNewServerHeader = nullptr;
    QGroupBox* groupBox_3 = nullptr;
    QVBoxLayout* verticalLayout_11 = nullptr;
    QLabel* lblSelectNewServer = nullptr;
    QTreeView* treeDestination = nullptr;
    QHBoxLayout* horizontalLayout_6 = nullptr;
    QPushButton* btnSelectNewServer_Prev = nullptr;
    QSpacerItem* horizontalSpacer_7 = nullptr;
    QPushButton* btnSelectNewServer_Next = nullptr;
    // Page 6: confirmation.
    QWidget* pageConfirm = nullptr;
    QVBoxLayout* verticalLayout_12 = nullptr;
    QLabel* lblConfirmHeader = nullptr;
    QGroupBox* groupBox_4 = nullptr;
    QVBoxLayout* verticalLayout_13 = nullptr;
    QTextEdit* txtActionDescription = nullptr;
    QHBoxLayout* horizontalLayout_7 = nullptr;
    QPushButton* btnConfirm_Prev = nullptr;
    QSpacerItem* horizontalSpacer_8 = nullptr;
    QPushButton* btnBuyPoints_Conf = nullptr;
    QSpacerItem* horizontalSpacer_9 = nullptr;
    QPushButton* btnConfirm_Next = nullptr;
    // Page 7: transfer in progress; lblOrderWaiting (hidden at first) stands
    // in for lblThankYou until the transfer service has queued the order.
    QWidget* pageTransferInProg = nullptr;
    QVBoxLayout* verticalLayout_14 = nullptr;
    QLabel* lblThankYou = nullptr;
    QLabel* lblOrderWaiting = nullptr;
    QDialogButtonBox* buttonBox = nullptr;
    // Page 8: error; its Close button rejects the dialog.
    QWidget* pageError = nullptr;
    QVBoxLayout* verticalLayout_15 = nullptr;
    QLabel* label = nullptr;
    QLabel* lblError = nullptr;
    QDialogButtonBox* buttonBoxError = nullptr;
    // Bottom row.
    QHBoxLayout* horizontalLayout = nullptr;
    QLabel* lblPoints = nullptr;
    QLabel* lblTransferGuide = nullptr;

    void setupUi(QDialog* ShardTransfer);
    void retranslateUi(QDialog* ShardTransfer);

private:
    // Builds the eight strips, each into its page's layout.
    void BuildBreadCrumbs();
    void setupLoginPages();
    void setupWorldPages();
    void setupLastPages();
};
