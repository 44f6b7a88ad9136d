#pragma once
// The form of the news-alert dialog: a web view above an OK-only button box,
// 481 x 354, titled "Important Alerts" (context "NewsFeedAlertDialog").
// Members are null until setupUi; the widgets belong to the dialog.

class QDialog;
class QDialogButtonBox;
class QVBoxLayout;
class QWebView;

class Ui_NewsFeedAlertDialog {
public:
    QVBoxLayout* verticalLayout;
    QWebView* webView;
    QDialogButtonBox* buttonBox;

    // Builds the form on `NewsFeedAlertDialog`; buttonBox accepted() goes to
    // its accept() (rejected() is left to Escape and closing the window).
    void setupUi(QDialog* NewsFeedAlertDialog);
    void retranslateUi(QDialog* NewsFeedAlertDialog);
};
