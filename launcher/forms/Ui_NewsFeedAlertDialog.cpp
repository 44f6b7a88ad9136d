/*
 * Builds the news-alert dialog's form: a web view for the alert with no context menu and no drops,
 * above a button box holding only OK, whose accepted() closes the dialog through accept().
 * retranslateUi sets only the window title.
 */
#include "forms/Ui_NewsFeedAlertDialog.h"

#include "core/InstalledPicture.h"
#include "core/WidgetText.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QIcon>
#include <QMetaObject>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebView>

void Ui_NewsFeedAlertDialog::setupUi(QDialog* NewsFeedAlertDialog)
{
    if (NewsFeedAlertDialog->objectName().isEmpty())
        NewsFeedAlertDialog->setObjectName(QString::fromUtf8("NewsFeedAlertDialog"));
    NewsFeedAlertDialog->resize(481, 354);
    const QIcon icon = installed_picture::Icon(QStringLiteral(":/icons/themes/nimra.ico"));
    NewsFeedAlertDialog->setWindowIcon(icon);

    verticalLayout = new QVBoxLayout(NewsFeedAlertDialog);
    verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
    webView = new QWebView(NewsFeedAlertDialog);
    webView->setObjectName(QString::fromUtf8("webView"));
    // No context menu on the view, and drops are refused on the next line, so a dragged item is
    // not loaded into it.
    webView->setContextMenuPolicy(Qt::NoContextMenu);
    webView->setAcceptDrops(false);
    webView->setUrl(QUrl(QString::fromUtf8("about:blank")));
    verticalLayout->addWidget(webView);
    buttonBox = new QDialogButtonBox(NewsFeedAlertDialog);
    buttonBox->setObjectName(QString::fromUtf8("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    // OK is the only button, so accepted() is the one signal the box ever emits from a button.
    buttonBox->setStandardButtons(QDialogButtonBox::Ok);
    verticalLayout->addWidget(buttonBox);

    retranslateUi(NewsFeedAlertDialog);
    widget_text::PlainLabels(NewsFeedAlertDialog);
    // A function-pointer connect, checked when compiled, unlike the string-based connects of the
    // other forms.
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, NewsFeedAlertDialog, &QDialog::accept);
    QMetaObject::connectSlotsByName(NewsFeedAlertDialog);
}

void Ui_NewsFeedAlertDialog::retranslateUi(QDialog* NewsFeedAlertDialog)
{
    NewsFeedAlertDialog->setWindowTitle(
        QCoreApplication::translate("NewsFeedAlertDialog", "Important Alerts", nullptr));
}
