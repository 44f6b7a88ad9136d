#pragma once
// Feeds any bytes to the player settings' INI codec and checks what must hold
// whatever the bytes: reading never fails, and what is written reads back:
// the text written after the launcher's kind of change (an option set, an
// account group removed) reads back well formed with the value set, and,
// written again after the same change, gives every key the same value (and
// type). Keys with an empty part ("//x", which writing shortens by a '/' each
// time, or "x/", whose last '\' escapes the '=', as QSettings writes them; no
// key the launcher asks for) are left out, and a text with one may write a
// line that does not read back; so are values Qt's own data stream does not
// give back as they were (a damaged "@Variant" naming a type this program
// cannot load). The
// first writing may change a text: it puts the sections and keys in order,
// drops unreadable lines (a byte order mark stays), and reads a key
// "general/x" back as "General/x". Shared by the replay of the seed corpus and the fuzz
// target.

#include "core/IniDocument.h"

#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>

// The bytes `text` is written to after the change.
inline QByteArray WriteSettingsIniChanged(const QByteArray& text)
{
    IniDocument document = IniDocument::Parse(text);
    document.SetValue(QStringLiteral("Launcher/FirstRun"), false);
    document.Remove(QStringLiteral("User_2"));
    return document.ToBytes();
}

// Whether Qt's data stream gives `value` back as it was. A date-time in a
// time zone that does not exist is not written at all (Qt's writer crashes
// on it; the codec keeps such a value's text).
inline bool StreamRoundTrips(const QVariant& value)
{
    if (value.userType() == QMetaType::QDateTime && value.toDateTime().timeSpec() == Qt::TimeZone &&
        !value.toDateTime().timeZone().isValid())
        return false;
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << value;
    }
    QDataStream in(bytes);
    QVariant back;
    in >> back;
    return back.userType() == value.userType() && back == value;
}

inline bool HasEmptyKeyPart(const QString& key)
{
    return key.startsWith(QLatin1Char('/')) || key.endsWith(QLatin1Char('/')) ||
        key.contains(QLatin1String("//"));
}

// Empty when the rules hold for `bytes`; else what broke.
inline QString CheckSettingsIni(const QByteArray& bytes)
{
    // The launcher writes over a text only when every line was understood:
    // exactly when it is well formed but for a byte order mark, which the
    // codec understands and the well-formed verdict (QSettings's) does not.
    const IniDocument parsed = IniDocument::Parse(bytes);
    const bool marked = bytes.startsWith("\xef\xbb\xbf");
    if ((parsed.FirstUnreadLine() == 0) != IniDocument::Parse(marked ? bytes.mid(3) : bytes).IsWellFormed())
        return QStringLiteral("the first unread line (%1) disagrees with the well-formed verdict")
            .arg(parsed.FirstUnreadLine());
    if (parsed.FirstUnreadLine() > bytes.count('\n') + bytes.count('\r') + 1)
        return QStringLiteral("the first unread line (%1) lies past the text").arg(parsed.FirstUnreadLine());
    const QStringList read = parsed.Keys();
    const bool oddKeys = std::any_of(read.cbegin(), read.cend(), HasEmptyKeyPart);
    const QByteArray once = WriteSettingsIniChanged(bytes);
    const IniDocument first = IniDocument::Parse(once);
    // Read back understood whole (a byte order mark kept from the text is,
    // though QSettings's verdict counts it as a line it cannot read).
    if (first.FirstUnreadLine() != 0 && !oddKeys)
        return QStringLiteral("what was written does not read back well formed");
    if (first.Value(QStringLiteral("Launcher/FirstRun")).toString() != QLatin1String("false"))
        return QStringLiteral("the value set does not read back");
    const IniDocument second = IniDocument::Parse(WriteSettingsIniChanged(once));
    for (const QString& key : first.Keys()) {
        if (key.startsWith(QLatin1Char('/')) || key.endsWith(QLatin1Char('/')) ||
            key.contains(QLatin1String("//")))
            continue;
        const QVariant was = first.Value(key);
        const QVariant now = second.Value(key);
        if (!second.Contains(key) ||
            ((now.userType() != was.userType() || now != was) && StreamRoundTrips(was)))
            return QStringLiteral("the key %1 does not read back the same after a second writing").arg(key);
    }
    return QString();
}
