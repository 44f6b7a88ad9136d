#pragma once
// Feeds any bytes to the player settings' INI codec and checks what must hold
// whatever the bytes: reading never fails, and writing settles: the text
// written after the launcher's kind of change (an option set, an account
// group removed), read and changed the same way again, is written to the
// same bytes the second time as the first (the first writing may change a
// text: it puts the sections and keys in order, drops unreadable lines and
// a byte order mark, and reads a key "general/x" back as "General/x").
// Shared by the replay of the seed corpus and the fuzz target.

#include "core/IniDocument.h"

#include <QByteArray>
#include <QString>

// The bytes `text` is written to after the change.
inline QByteArray WriteSettingsIniChanged(const QByteArray& text)
{
    IniDocument document = IniDocument::Parse(text);
    document.SetValue(QStringLiteral("Launcher/FirstRun"), false);
    document.Remove(QStringLiteral("User_2"));
    return document.ToBytes();
}

// Empty when the rules hold for `bytes`; else what broke.
inline QString CheckSettingsIni(const QByteArray& bytes)
{
    const QByteArray once = WriteSettingsIniChanged(bytes);
    const QByteArray twice = WriteSettingsIniChanged(once);
    if (WriteSettingsIniChanged(twice) != twice)
        return QStringLiteral("writing does not settle");
    const IniDocument read = IniDocument::Parse(twice);
    if (!read.IsWellFormed())
        return QStringLiteral("what was written does not read back well formed");
    if (read.Value(QStringLiteral("Launcher/FirstRun")).toString() != QLatin1String("false"))
        return QStringLiteral("the value set does not read back");
    return QString();
}
