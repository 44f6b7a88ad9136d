#pragma once
// The player settings' INI text, read and written in memory exactly as
// QSettings (IniFormat, no text codec) reads and writes its files, so files
// written by earlier launchers read the same and files written here read the
// same in them. It needs no file of its own: QSettings can only work on a file
// by name, and a working copy of the settings in a shared place is one more
// place for the proxy password.
//
// Reading (Parse): the text is Latin-1 (after a UTF-8 byte order mark, values
// are UTF-8, in writing too; the mark itself stays in the first section's
// text, where its line is not well formed, and is not written). Lines end at
// CR or LF outside double quotes; a backslash before a line break joins the
// next line; ';' starts a comment. "[name]" starts a section ("General", in
// any letter case, is the one without a name; "%General" names a section
// "General"); a key is its section's name, '/', and its own name, where '\'
// stands for '/' and "%XX" or "%UXXXX" for a character. A value is a string
// (quotes, the C escapes, "\x" and octal escapes), a list of them where it
// holds an unquoted ',', or one of the "@" forms ("@ByteArray(...)",
// "@Variant(...)", "@DateTime(...)", "@Rect", "@Size", "@Point", "@Invalid()",
// "@String(...)"; "@@" for a leading "@"). A line without '=' or a section
// without ']' makes the text not well formed; the rest is read anyway. Of two
// equal keys the later wins.
//
// Writing (ToBytes): the sections in name order, "General" first, with a blank
// line between two; in each the keys in name order, one "key=value" line each,
// escaped as reading expects.
//
// Where QSettings fails on a damaged text, this does not: a "@Variant" or
// "@DateTime" of a list, a map or a type this program does not know is left
// unread (Qt's reader makes room for as many items as the text claims, so a
// damaged count asked for gigabytes), and one Qt cannot write again (a
// date-time in a time zone that does not exist crashes Qt's writer) is read
// but not written from its value. The first reads as no value, the second as
// Qt reads it; both are written back as the text they were. Such a value set
// by a caller is written as "@Invalid()".
//
// Keys given to the accessors are taken as QSettings takes them: a leading,
// a trailing and a doubled '/' do not count. A plain value type; not bound to
// a thread.

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

class QTextCodec;

// A value's text as read: its items when it was a list.
struct IniText {
    QStringList items;
    bool list = false;
};

class IniDocument {
public:
    // The keys and values `bytes` holds.
    static IniDocument Parse(const QByteArray& bytes);

    // Whether every line could be read (QSettings: no FormatError; a text
    // that opens with a byte order mark never is, see above).
    bool IsWellFormed() const { return m_wellFormed; }
    // The number (from 1; CR, LF and CR LF each end a line) of the first line
    // that could not be read: a line without '=' that is no comment, or a
    // section without ']'. 0 when the text was understood whole: as
    // IsWellFormed, but the byte order mark, which this codec understands,
    // counts as read. A text with such a line must not be written over: its
    // line would be lost.
    int FirstUnreadLine() const { return m_firstUnreadLine; }
    // Why the text is not understood whole, naming the first line at fault;
    // empty when it is. Besides a line that cannot be read: a section named
    // twice, a quote that runs on past its line's end (no writer breaks a
    // line inside quotes: the quote swallowed the lines after it), a NUL
    // byte (written as "\0"), and a byte order mark before text that is not
    // UTF-8. Each reads as a value or a section this text does not hold as
    // written, so a text with one must not be written over either.
    QString Damage() const { return m_damage; }
    bool Contains(const QString& key) const;
    QVariant Value(const QString& key, const QVariant& fallback = QVariant()) const;
    void SetValue(const QString& key, const QVariant& value);
    // Removes the key and every key below it ("key/..."); an empty key removes all.
    void Remove(const QString& key);
    // Every key, in name order.
    QStringList Keys() const { return m_values.keys(); }
    // The keys whose values are written back as the text they were read
    // from (see above), in no order.
    QStringList KeptAsText() const { return m_raw.keys(); }
    // Whether a value is set, or a key the text held removed, since Parse
    // (QSettings writes its file only then; a key set and removed again
    // counts for nothing).
    bool IsChanged() const { return !m_added.isEmpty() || !m_removed.isEmpty(); }

    QByteArray ToBytes() const;

private:
    // The text codec of values past ASCII: none (Latin-1 and escapes), or
    // UTF-8 for a text that opened with its byte order mark.
    const QTextCodec* Codec() const;

    QMap<QString, QVariant> m_values;
    // The text of each value read that is written back as it was: one left
    // unread, or one Qt cannot write again.
    QHash<QString, IniText> m_raw;
    QStringList m_read; // the keys Parse found, in name order
    QSet<QString> m_added; // set since
    QSet<QString> m_removed; // of those read, removed since
    bool m_utf8 = false;
    bool m_wellFormed = true;
    int m_firstUnreadLine = 0;
    QString m_damage;
};
