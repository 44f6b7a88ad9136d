/*
 * Builds the agreement dialog's widgets onto a given QDialog and sets their texts. setupUi stacks
 * a bold centred title, a web view that starts on about:blank and a row of three buttons into one
 * vertical layout. It then calls retranslateUi, which writes into every one of those widgets,
 * before wiring the buttons. Most of the tooltips share one text telling the reader to scroll to
 * the end before agreeing.
 */
#include "forms/Ui_EULADialog.h"

#include "core/InstalledPicture.h"
#include "core/WidgetText.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebView>

void Ui_EULADialog::setupUi(QDialog* EULADialog)
{
    if (EULADialog->objectName().isEmpty())
        EULADialog->setObjectName(QString::fromUtf8("EULADialog"));
    // Application-modal: while the dialog is shown, no other window of the launcher takes input.
    EULADialog->setWindowModality(Qt::ApplicationModal);
    EULADialog->resize(505, 491);
    EULADialog->setFocusPolicy(Qt::NoFocus);
    const QIcon icon = installed_picture::Icon(QStringLiteral(":/icons/themes/nimra.ico"));
    EULADialog->setWindowIcon(icon);
    EULADialog->setSizeGripEnabled(true);

    verticalLayout = new QVBoxLayout(EULADialog);
    verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
    lblTitle = new QLabel(EULADialog);
    lblTitle->setObjectName(QString::fromUtf8("lblTitle"));
    QFont font;
    font.setPointSize(10);
    font.setBold(true);
    lblTitle->setFont(font);
    lblTitle->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(lblTitle);
    docBrowser = new QWebView(EULADialog);
    docBrowser->setObjectName(QString::fromUtf8("docBrowser"));
    // The view starts empty at about:blank; nothing in this form loads the agreement into it.
    docBrowser->setUrl(QUrl(QString::fromUtf8("about:blank")));
    verticalLayout->addWidget(docBrowser);
    widget = new QWidget(EULADialog);
    widget->setObjectName(QString::fromUtf8("widget"));
    horizontalLayout = new QHBoxLayout(widget);
    horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
    btnPrint = new QPushButton(widget);
    btnPrint->setObjectName(QString::fromUtf8("btnPrint"));
    horizontalLayout->addWidget(btnPrint);
    // The expanding spacer pushes Quit and I Agree to the right edge and leaves Print alone at the
    // left.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);
    btnQuit = new QPushButton(widget);
    btnQuit->setObjectName(QString::fromUtf8("btnQuit"));
    horizontalLayout->addWidget(btnQuit);
    btnAgree = new QPushButton(widget);
    btnAgree->setObjectName(QString::fromUtf8("btnAgree"));
    horizontalLayout->addWidget(btnAgree);
    verticalLayout->addWidget(widget);

    // retranslateUi has to come after every widget exists, since it writes into lblTitle,
    // docBrowser and all three buttons.
    retranslateUi(EULADialog);
    // The agreement's title comes from its file.
    widget_text::PlainLabels(EULADialog);
    // The dialog class declares these slots.
    QObject::connect(btnQuit, SIGNAL(pressed()), EULADialog, SLOT(reject()));
    // pressed() fires as soon as the button goes down, so agreeing or quitting does not wait for
    // the release that a clicked() would need.
    QObject::connect(btnAgree, SIGNAL(pressed()), EULADialog, SLOT(accept()));
    QObject::connect(btnPrint, SIGNAL(pressed()), EULADialog, SLOT(OnRequestPrint()));
    // Also ties any dialog slot named on_<object>_<signal> to these children by the object names
    // set above, so those names must not change.
    QMetaObject::connectSlotsByName(EULADialog);
}

void Ui_EULADialog::retranslateUi(QDialog* EULADialog)
{
    // One text serves as the tooltip of the dialog, the title, the document view and I Agree.
    const QString scroll = QCoreApplication::translate("EULADialog",
        "Scroll to the bottom of the document and then click \"I Agree\" to accept the agreement.", nullptr);
    EULADialog->setToolTip(scroll);
    lblTitle->setToolTip(scroll);
    // Until another text is put there, the title shows the translation of "TextLabel".
    lblTitle->setText(QCoreApplication::translate("EULADialog", "TextLabel", nullptr));
    docBrowser->setToolTip(scroll);
    btnPrint->setToolTip(QCoreApplication::translate("EULADialog", "Print the document.", nullptr));
    btnPrint->setText(QCoreApplication::translate("EULADialog", "Print ...", nullptr));
    btnQuit->setToolTip(
        QCoreApplication::translate("EULADialog", "Exit without accepting the agreement.", nullptr));
    btnQuit->setText(QCoreApplication::translate("EULADialog", "Quit", nullptr));
    btnAgree->setToolTip(scroll);
    btnAgree->setText(QCoreApplication::translate("EULADialog", "I Agree", nullptr));
}
