/*
 * Builds the shared form of the two developer viewers. setupTreeUi lays a grid holding one
 * sortable, word-wrapping two-column tree onto the dialog, and each viewer's setupUi calls it with
 * its own dialog and tree names, then keeps the tree under its own member name. retranslateTreeUi
 * sets the title and header texts in the fixed context each viewer passes. AddRow fills the tree
 * later, so it needs setupTreeUi to have run first.
 */
#include "forms/Ui_DbgViewers.h"

#include "core/InstalledPicture.h"

#include <QCoreApplication>
#include <QDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QIcon>
#include <QTreeWidget>

void Ui_DbgTreeViewer::setupTreeUi(QDialog* dialog, const char* dialogName, const char* treeName)
{
    // A name the dialog already has is kept; dialogName is only a fallback, but retranslation
    // still uses dialogName as its context either way.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QString::fromUtf8(dialogName));
    dialog->resize(548, 385);
    const QIcon icon = installed_picture::Icon(QStringLiteral(":/icons/themes/nimra.ico"));
    dialog->setWindowIcon(icon);
    dialog->setSizeGripEnabled(true);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QString::fromUtf8("gridLayout"));
    tree = new QTreeWidget(dialog);
    tree->setObjectName(QString::fromUtf8(treeName));
    // Two columns match the two texts AddRow gives each row and the two header texts set in
    // retranslateTreeUi.
    tree->setColumnCount(2);
    tree->setIndentation(20);
    tree->setSortingEnabled(true);
    tree->setWordWrap(true);
    tree->header()->setCascadingSectionResizes(true);
    tree->header()->setDefaultSectionSize(150);
    gridLayout->addWidget(tree, 0, 0, 1, 2);
    retranslateTreeUi(dialog, dialogName);
}

QTreeWidgetItem* Ui_DbgTreeViewer::AddRow(QTreeWidgetItem* parent, const QString& name, const QString& value)
{
    // The item is built before it has a place; addChild or addTopLevelItem hands it to the tree,
    // which owns it from then on.
    auto* item = new QTreeWidgetItem(QStringList{name, value});
    if (parent != nullptr)
        parent->addChild(item);
    else
        tree->addTopLevelItem(item);
    item->setExpanded(true);
    return item;
}

void Ui_DbgTreeViewer::retranslateTreeUi(QDialog* dialog, const char* context)
{
    dialog->setWindowTitle(QCoreApplication::translate(context, "Dialog", nullptr));
    QTreeWidgetItem* header = tree->headerItem();
    // The "Name" header is set as is, while the "Value" header goes through translation.
    header->setText(0, QString::fromUtf8("Name"));
    header->setText(1, QCoreApplication::translate(context, "Value", nullptr));
}

void Ui_DbgSettingsViewer::setupUi(QDialog* DbgSettingsViewer)
{
    setupTreeUi(DbgSettingsViewer, "DbgSettingsViewer", "treeDataCenterInfo");
    // setupTreeUi filled the base member `tree`; the viewer's own member points at the same
    // widget.
    treeDataCenterInfo = tree;
}

void Ui_DbgSettingsViewer::retranslateUi(QDialog* DbgSettingsViewer)
{
    retranslateTreeUi(DbgSettingsViewer, "DbgSettingsViewer");
}

void Ui_DbgAccountViewer::setupUi(QDialog* DbgAccountViewer)
{
    setupTreeUi(DbgAccountViewer, "DbgAccountViewer", "treeAccountInfo");
    treeAccountInfo = tree;
}

void Ui_DbgAccountViewer::retranslateUi(QDialog* DbgAccountViewer)
{
    retranslateTreeUi(DbgAccountViewer, "DbgAccountViewer");
}
