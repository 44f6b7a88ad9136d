#pragma once
// The forms of the two developer viewers, DbgSettingsViewer and
// DbgAccountViewer: a 548 x 385 dialog with a grid layout holding one
// two-column tree ("Name", "Value"). The two forms differ only in their
// object names and the translation context of their texts (the dialog's
// object name). Beyond the form, AddRow adds a row the way both viewers do.

class QDialog;
class QGridLayout;
class QString;
class QTreeWidget;
class QTreeWidgetItem;

class Ui_DbgTreeViewer {
public:
    QGridLayout* gridLayout = nullptr;
    QTreeWidget* tree = nullptr;

    // A row of two texts (name, value), top-level when `parent` is null,
    // expanded as soon as it is in the tree.
    QTreeWidgetItem* AddRow(QTreeWidgetItem* parent, const QString& name, const QString& value);

protected:
    // Builds the form on `dialog`, naming the dialog `dialogName` unless it
    // has a name, and the tree `treeName`.
    void setupTreeUi(QDialog* dialog, const char* dialogName, const char* treeName);
    void retranslateTreeUi(QDialog* dialog, const char* context);
};

class Ui_DbgSettingsViewer : public Ui_DbgTreeViewer {
public:
    QTreeWidget* treeDataCenterInfo = nullptr;
    void setupUi(QDialog* DbgSettingsViewer);
    void retranslateUi(QDialog* DbgSettingsViewer);
};

class Ui_DbgAccountViewer : public Ui_DbgTreeViewer {
public:
    QTreeWidget* treeAccountInfo = nullptr;
    void setupUi(QDialog* DbgAccountViewer);
    void retranslateUi(QDialog* DbgAccountViewer);
};
