#pragma once
// The object tables of the launcher's forms (tests/data/*form_objects.tsv):
// one object a line, tab-separated, starting with its name, class, QObject
// parent ("-" for the form's root) and the layout holding it ("-" for none);
// a form may add columns after these. Empty lines and lines starting with
// '#' are skipped.

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QObject;

struct FormObjectRow {
    QString name;
    QString className;
    QString parent;
    QString layout;
    QStringList extra; // the columns after the fourth
};

// The rows of the table at `path`; a row without `columns` fields fails the
// running test and is left out. Empty when the file cannot be read.
std::vector<FormObjectRow> ReadFormObjectTable(const QString& path, int columns);

// Checks one row against the form built on `root`: the object is the one
// child of that name (the root itself for parent "-"), of that class, with
// that parent, and held by that layout. Returns the object, or null (with a
// test failure) when it cannot be found.
const QObject* ExpectFormObject(const QObject& root, const FormObjectRow& row);

// One action on a form and the one slot of the test dialog it must reach.
struct FormConnectionCase {
    std::function<void()> act;
    const char* slot;
};

// Runs each case with `calls` (slot name -> times called, which the test
// dialog's slots count) emptied first: the case's slot is reached once and
// no other slot at all.
void ExpectFormConnections(QMap<QString, int>& calls, const std::vector<FormConnectionCase>& cases);
