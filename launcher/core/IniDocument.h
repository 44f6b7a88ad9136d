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
// text, where its line is not well formed). Lines end at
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
// escaped as reading expects. A text read with the byte order mark is written
// with it, so the next reading takes it as UTF-8 again (QSettings drops the
// mark and writes UTF-8, which its next reading takes for Latin-1: "J\xc3\xb6rg"
// for "J\xf6rg", for good). Such a text's values are encoded a whole
// character at a time, and a lone surrogate or a U+FEFF as an escape:
// QSettings encodes one UTF-16 unit at a time, so a character past the Basic
// Multilingual Plane or a lone surrogate vanished, and reading takes a U+FEFF
// where a run of text begins for a mark and drops it. So every text written
// reads back as it was set, in Qt's reading as in this one.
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

#include <functional>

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
    // Whether `written` keeps what `original` holds, decided by the bytes:
    // the number (from 1, as FirstUnreadLine counts) of the first line of
    // `original` that `written` does not hold, in a section of the same
    // line, as the same bytes; 0 when it holds every one. Blank lines hold
    // nothing; blanks at a line's ends and around its first '=', a leading
    // byte order mark, the line breaks and the order of sections and lines
    // are no part of a line (reading drops them), and a section line read
    // whole ("[name]") holds nothing its key lines do not. A comment, a line
    // that cannot be read, a line a quote or a '\' joins to the next, a
    // value read otherwise than it is written (a '\' before a line break, a
    // ';' in it, a key given twice, Latin-1 after a byte order mark) are
    // never in what ToBytes writes. With `concerned`, a key line missing
    // counts only when `concerned` refuses its key (its section's name, '/',
    // its own name, as Parse reads them): what a change concerns, it
    // changes; every other line counts.
    static int FirstLineNotIn(const QByteArray& original, const QByteArray& written,
        const std::function<bool(const QString& key)>& concerned = {});
    // A document without keys that writes in this one's encoding.
    IniDocument Blank() const;
    // A key as the accessors take it, as QSettings does: without a leading,
    // a trailing or a doubled '/'.
    static QString NormalizedKey(const QString& key);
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

    // Whether what ToBytes writes reads back as what was changed, `reread`
    // being its text read again: the first key set since Parse that reads
    // otherwise or not at all (as written: "true" is the bool true, "4" the
    // number 4), or removed since and there again; empty when none. A write
    // is made only when every value it sets reads back as set.
    QString FirstChangeNotIn(const IniDocument& reread) const;
    // Whether `value` set under `key` reads back as set in this document's
    // form (with the byte order mark or without); *bytes (when asked) is the
    // size of that text alone (its section line, its line, the mark).
    bool Stores(const QString& key, const QVariant& value, qint64* bytes = nullptr) const;

#if defined(ELD_TEST_HOOKS)
    // Writes text past ASCII after a byte order mark one UTF-16 unit at a
    // time, as QSettings does (a character past the Basic Multilingual Plane
    // or a lone surrogate then vanishes): the tests of the read-back check.
    static void EncodeUnitAtATimeForTest(bool on);
#endif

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
};
