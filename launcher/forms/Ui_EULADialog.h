#pragma once
// The form of the agreements dialog: a title, the document view and a row of
// Print, Quit and I Agree, 505 x 491, application-modal (context
// "EULADialog"). The buttons act on pressed(): Quit -> reject(), I Agree ->
// accept(), Print -> OnRequestPrint() (the dialog class declares it).
// Members are null until setupUi; the widgets belong to the dialog.

class QDialog;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
class QWebView;
class QWidget;

class Ui_EULADialog {
public:
    QVBoxLayout* verticalLayout;
    QLabel* lblTitle;
    QWebView* docBrowser;
    QWidget* widget;
    QHBoxLayout* horizontalLayout;
    QPushButton* btnPrint;
    QSpacerItem* horizontalSpacer;
    QPushButton* btnQuit;
    QPushButton* btnAgree;

    void setupUi(QDialog* EULADialog);
    void retranslateUi(QDialog* EULADialog);
};
