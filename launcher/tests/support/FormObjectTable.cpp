/*
 * Reads the tab-separated form tables and checks a built form against them with gtest.
 * ReadFormObjectTable yields rows, and ExpectFormObject finds each row's object under the root and
 * checks its class, parent and layout. ExpectFormConnections runs actions against a shared call
 * counter. Problems are reported with ADD_FAILURE or EXPECT, so a test goes on past a bad row.
 */
#include "FormObjectTable.h"

#include <QFile>
#include <QLayout>
#include <QObject>
#include <QWidget>

#include <gtest/gtest.h>

std::vector<FormObjectRow> ReadFormObjectTable(const QString& path, int columns)
{
    std::vector<FormObjectRow> rows;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    // A trailing newline leaves an empty last piece, which the empty check skips; a carriage
    // return before a newline stays in the row's last field.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
        // With columns below 4, every row is refused, because the first four fields are taken
        // without a further check.
        if (fields.size() != columns || columns < 4) {
            ADD_FAILURE() << "bad row: " << line.constData();
            continue;
        }
        rows.push_back({fields[0], fields[1], fields[2], fields[3], fields.mid(4)});
    }
    return rows;
}

const QObject* ExpectFormObject(const QObject& root, const FormObjectRow& row)
{
    const QObject* object = &root;
    // For parent "-", the root itself is checked. Otherwise findChildren searches the whole tree
    // recursively, so the name must be unique across it, not just among siblings.
    if (row.parent != QStringLiteral("-")) {
        const QList<QObject*> found = root.findChildren<QObject*>(row.name);
        if (found.size() != 1) {
            ADD_FAILURE() << row.name.toStdString() << ": " << found.size()
                          << " objects, the name must be unique";
            return nullptr;
        }
        object = found[0];
        // An object without a parent is compared as an empty string.
        EXPECT_EQ(object->parent() != nullptr ? object->parent()->objectName() : QString(), row.parent);
    }
    EXPECT_EQ(object->objectName(), row.name);
    EXPECT_STREQ(object->metaObject()->className(), row.className.toLatin1().constData());
    if (row.layout != QStringLiteral("-")) {
        const QLayout* layout = root.findChild<QLayout*>(row.layout);
        if (layout == nullptr || !object->isWidgetType()) {
            ADD_FAILURE() << row.name.toStdString() << ": no layout " << row.layout.toStdString()
                          << " or not a widget";
            return object;
        }
        // indexOf gives -1 for a widget the layout does not hold; findChild above takes the first
        // layout of that name under the root.
        EXPECT_GE(layout->indexOf(const_cast<QWidget*>(static_cast<const QWidget*>(object))), 0)
            << "not in " << row.layout.toStdString();
    }
    return object;
}

void ExpectFormConnections(QMap<QString, int>& calls, const std::vector<FormConnectionCase>& cases)
{
    for (const FormConnectionCase& c : cases) {
        SCOPED_TRACE(c.slot);
        // Clearing first drops counts left from building the form or from earlier cases, so a size
        // of 1 means only this action's slot fired.
        calls.clear();
        c.act();
        EXPECT_EQ(calls.value(QString::fromUtf8(c.slot)), 1);
        EXPECT_EQ(calls.size(), 1) << "nothing else fired";
    }
}
