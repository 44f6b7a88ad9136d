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
// "general/x" back as "General/x".
//
// The check of a write (IniDocument::FirstLineNotIn) is held to its promises
// on the same input (CheckSettingsIniLineCheck): a text compared with itself,
// or with its own lines rearranged as the check ignores (sections and lines
// in another order, blank lines dropped, blanks at the ends, other line
// breaks, the byte order mark taken away or put in), misses no line either
// way; where the check finds that the text written back (or written after
// the launcher's kind of change) misses no line, the text was understood
// whole and every key (that the change does not concern) reads back with its
// value; a line deleted (the input's bytes choose which) is the first line
// named, unless it is blank, a whole section line or there twice; a line
// named is one of the text's and holds something; a `concerned` that refuses
// every key changes nothing, one that takes every key names no earlier line.
// Every text a change sets reads back as set, in both forms of the text (with
// the byte order mark and without), and what is written is written again to
// the same bytes (CheckSettingsIniReadBack).
// Shared by the replay of the seed corpus and the fuzz target.

#include "core/IniDocument.h"

#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>
#include <functional>
#include <random>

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

// --- The check of a write ---------------------------------------------------

const char kSettingsIniMark[] = "\xef\xbb\xbf";

// A text's lines as the check of a write counts them (CR, LF and CR LF each
// end one), without their breaks; a leading byte order mark is no part of
// the first.
struct SettingsIniLines {
    bool marked = false;
    QList<QByteArray> text;
    QList<int> start; // where each begins (the first after the mark)
    QList<int> next; // where the one after begins (the text's size for the last)
};

inline SettingsIniLines SplitSettingsIniLines(const QByteArray& bytes)
{
    SettingsIniLines lines;
    lines.marked = bytes.startsWith(kSettingsIniMark);
    int pos = lines.marked ? 3 : 0;
    for (;;) {
        int end = pos;
        while (end < bytes.size() && bytes.at(end) != '\n' && bytes.at(end) != '\r')
            ++end;
        int next = end;
        if (next < bytes.size())
            next += bytes.at(next) == '\r' && next + 1 < bytes.size() && bytes.at(next + 1) == '\n' ? 2 : 1;
        lines.text << bytes.mid(pos, end - pos);
        lines.start << pos;
        lines.next << next;
        if (end == bytes.size())
            return lines;
        pos = next;
    }
}

inline bool IsSettingsIniBlank(char c)
{
    return c == ' ' || c == '\t';
}

inline QByteArray TrimSettingsIniBlanks(const QByteArray& line)
{
    int from = 0;
    int to = line.size();
    while (from < to && IsSettingsIniBlank(line.at(from)))
        ++from;
    while (to > from && IsSettingsIniBlank(line.at(to - 1)))
        --to;
    return line.mid(from, to - from);
}

// A trimmed line that starts a section.
inline bool IsSettingsIniSection(const QByteArray& trimmed)
{
    return trimmed.startsWith('[');
}

// A trimmed section line without a byte that reading may take otherwise: a
// ';' may cut it short, a quote or a '\\' join the next line to it or hide
// its ']'. Whether reading reads one with such a byte whole is left open.
inline bool IsPlainSettingsIniSection(const QByteArray& trimmed)
{
    return IsSettingsIniSection(trimmed) && !trimmed.contains(';') && !trimmed.contains('"') &&
        !trimmed.contains('\\');
}

// A trimmed section line read whole: "[name]", its only ']' the last byte,
// plain.
inline bool IsWholeSettingsIniSection(const QByteArray& trimmed)
{
    return IsPlainSettingsIniSection(trimmed) && trimmed.indexOf(']') == trimmed.size() - 1;
}

// A trimmed line without the blanks next to any '=': two lines the check
// takes for one are alike so, and more lines besides.
inline QByteArray LoosenedSettingsIniLine(const QByteArray& trimmed)
{
    QByteArray loose;
    for (int i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed.at(i);
        if (IsSettingsIniBlank(c)) {
            int j = i;
            while (j < trimmed.size() && IsSettingsIniBlank(trimmed.at(j)))
                ++j;
            if ((!loose.isEmpty() && loose.endsWith('=')) || (j < trimmed.size() && trimmed.at(j) == '=')) {
                i = j - 1;
                continue;
            }
        }
        loose += c;
    }
    return loose;
}

inline quint32 SettingsIniChoice(const QByteArray& bytes)
{
    quint32 hash = 2166136261u; // FNV-1a
    for (const char c : bytes)
        hash = (hash ^ quint8(c)) * 16777619u;
    return hash;
}

// `bytes` with its lines rearranged in ways the check of a write ignores:
// the sections (but the lines before the first, which stay first) in another
// order, each section's lines in another order, blank lines dropped, blanks
// added at the lines' ends, each line ended by LF, CR or CR LF, the byte
// order mark put in or taken away. Every line stays in a section of the same
// line.
inline QByteArray RearrangedSettingsIni(const QByteArray& bytes, std::mt19937& random)
{
    const SettingsIniLines lines = SplitSettingsIniLines(bytes);
    QList<QList<QByteArray>> blocks{{}}; // each: its section line, then its lines
    for (const QByteArray& line : lines.text) {
        const QByteArray trimmed = TrimSettingsIniBlanks(line);
        if (IsSettingsIniSection(trimmed))
            blocks.append(QList<QByteArray>{line});
        else if (!trimmed.isEmpty())
            blocks.last().append(line);
    }
    for (int b = 0; b < blocks.size(); ++b) {
        QList<QByteArray>& block = blocks[b];
        const int from = b == 0 ? 0 : 1;
        if (block.size() - from > 1) {
            if (random() % 2)
                std::reverse(block.begin() + from, block.end());
            else
                std::rotate(block.begin() + from, block.begin() + from + 1, block.end());
        }
    }
    for (int b = blocks.size() - 1; b > 1; --b)
        std::swap(blocks[b], blocks[1 + int(random() % quint32(b))]);
    static const char* const kBreaks[] = {"\n", "\r\n", "\r"};
    static const char* const kBlanks[] = {"", " ", "\t", " \t "};
    QByteArray result;
    for (const QList<QByteArray>& block : qAsConst(blocks)) {
        for (const QByteArray& line : block) {
            // A line that opens with the mark's bytes keeps them when it comes
            // first; the mark is put in only before a section line (reading
            // takes the mark into a key right behind it).
            if (result.isEmpty() &&
                (line.startsWith(kSettingsIniMark) ||
                    (random() % 2 && IsSettingsIniSection(TrimSettingsIniBlanks(line)))))
                result += kSettingsIniMark;
            result += kBlanks[random() % 4];
            result += line;
            result += kBlanks[random() % 4];
            result += kBreaks[random() % 3];
        }
    }
    return result;
}

// Empty when the check of a write keeps its promises on `bytes`, of which
// `changed` is the write after the launcher's kind of change; else what broke.
inline QString CheckSettingsIniLineCheck(const QByteArray& bytes, const QByteArray& changed)
{
    using Concerned = std::function<bool(const QString&)>;
    const Concerned refusesAll = [](const QString&) { return false; };
    const Concerned acceptsAll = [](const QString&) { return true; };
    std::mt19937 random(SettingsIniChoice(bytes));
    QString broken;
    // The check of `written` against `original`, and what holds for any line
    // it names: one of the text's, not blank, not a whole section line.
    const auto notIn = [&broken](const char* what, const QByteArray& original, const QByteArray& written,
                           const Concerned& concerned = {}) {
        const int line = IniDocument::FirstLineNotIn(original, written, concerned);
        const SettingsIniLines lines = SplitSettingsIniLines(original);
        if (line < 0 || line > lines.text.size()) {
            broken = QStringLiteral("%1: line %2 named, of %3").arg(what).arg(line).arg(lines.text.size());
        } else if (line > 0) {
            const QByteArray trimmed = TrimSettingsIniBlanks(lines.text.at(line - 1));
            if (trimmed.isEmpty() || IsWholeSettingsIniSection(trimmed))
                broken = QStringLiteral("%1: line %2 named, which holds nothing").arg(what).arg(line);
        }
        return line;
    };
    const auto agree = [&](const char* what, const QByteArray& original, const QByteArray& written) {
        const int plain = notIn(what, original, written);
        if (notIn(what, original, written, refusesAll) != plain)
            broken = QStringLiteral("%1: a concerned refusing every key changes the line named").arg(what);
        const int excused = notIn(what, original, written, acceptsAll);
        if (excused != 0 && (plain == 0 || excused < plain))
            broken = QStringLiteral("%1: with every key concerned, line %2 is named before line %3")
                         .arg(what)
                         .arg(excused)
                         .arg(plain);
        return plain;
    };

    // Itself, and itself rearranged as the check ignores, both ways; also
    // for the text as the codec writes it back.
    const IniDocument parsed = IniDocument::Parse(bytes);
    const QByteArray back = parsed.ToBytes();
    // Rearranging is neutral only for lines reading reads as they stand:
    // a quote or a '\\' may join a line to the next or escape a blank or a
    // break, and a ';' past a line's start cuts it short.
    const auto eachLineAsItStands = [](const QByteArray& text) {
        const SettingsIniLines lines = SplitSettingsIniLines(text);
        // A key right behind the mark starts with it (rearranging drops
        // the blank lines before the first that holds something).
        if (lines.marked) {
            for (const QByteArray& line : lines.text) {
                const QByteArray trimmed = TrimSettingsIniBlanks(line);
                if (trimmed.isEmpty())
                    continue;
                if (!IsSettingsIniSection(trimmed))
                    return false;
                break;
            }
        }
        for (const QByteArray& line : lines.text) {
            const QByteArray trimmed = TrimSettingsIniBlanks(line);
            if (trimmed.contains('"') || trimmed.contains('\\') || trimmed.indexOf(';') > 0)
                return false;
        }
        return true;
    };
    for (const QByteArray& text : {bytes, back}) {
        const QByteArray rearranged = RearrangedSettingsIni(text, random);
        if (agree("itself", text, text) != 0)
            return QStringLiteral("a text compared with itself misses a line");
        if (!eachLineAsItStands(text))
            continue;
        if (const int line = agree("rearranged", text, rearranged))
            return QStringLiteral("line %1 is missed in the text rearranged: %2")
                .arg(line)
                .arg(QString::fromLatin1(rearranged.toPercentEncoding()));
        if (const int line = agree("rearranged", rearranged, text))
            return QStringLiteral("line %1 of the text rearranged is missed in the text: %2")
                .arg(line)
                .arg(QString::fromLatin1(rearranged.toPercentEncoding()));
        if (!broken.isEmpty())
            return broken;
    }

    // What the check finds kept is kept: the text was understood whole, and
    // every key reads back with its value (after the change: every key it
    // does not concern).
    const Concerned concernedByChange = [](const QString& key) {
        return key == QLatin1String("Launcher/FirstRun") || key == QLatin1String("User_2") ||
            key.startsWith(QLatin1String("User_2/"));
    };
    const QStringList read = parsed.Keys();
    const bool oddKeys = std::any_of(read.cbegin(), read.cend(), HasEmptyKeyPart);
    const struct {
        const char* what;
        QByteArray written;
        Concerned concerned;
    } writes[] = {{"written back", back, {}}, {"changed", changed, concernedByChange}};
    for (const auto& write : writes) {
        const int line = notIn(write.what, bytes, write.written, write.concerned);
        if (!broken.isEmpty())
            return broken;
        if (line != 0)
            continue;
        if (parsed.FirstUnreadLine() != 0)
            return QStringLiteral("%1: no line missed, but line %2 cannot be read")
                .arg(write.what)
                .arg(parsed.FirstUnreadLine());
        if (oddKeys)
            continue; // "x" and "/x" write alike; "x/" writes a line that reads otherwise
        const IniDocument again = IniDocument::Parse(write.written);
        const QStringList kept = again.Keys();
        for (const QString& key : read) {
            if (write.concerned && write.concerned(key))
                continue;
            const QVariant was = parsed.Value(key);
            const QVariant now = again.Value(key);
            if (!std::binary_search(kept.cbegin(), kept.cend(), key) ||
                ((now.userType() != was.userType() || now != was) && StreamRoundTrips(was)))
                return QStringLiteral("%1: no line missed, but the key %2 does not read back")
                    .arg(write.what, key);
        }
    }

    // A line deleted (the input chooses which) is named first, unless it
    // holds nothing or another line is the same; the lines before it never.
    for (const QByteArray& text : {bytes, back}) {
        const SettingsIniLines lines = SplitSettingsIniLines(text);
        const int n = 1 + int(random() % quint32(lines.text.size()));
        const QByteArray deleted = text.left(lines.start.at(n - 1)) + text.mid(lines.next.at(n - 1));
        const int line = agree("deleted", text, deleted);
        if (!broken.isEmpty())
            return broken;
        if (line != 0 && line < n)
            return QStringLiteral("line %1 deleted, line %2 before it named").arg(n).arg(line);
        const QByteArray trimmed = TrimSettingsIniBlanks(lines.text.at(n - 1));
        const QByteArray loose = LoosenedSettingsIniLine(trimmed);
        // The section line each line lies in (null before the first).
        QList<QByteArray> sections;
        for (const QByteArray& each : lines.text) {
            sections << (sections.isEmpty() ? QByteArray() : sections.last());
            const QByteArray eachTrimmed = TrimSettingsIniBlanks(each);
            if (IsSettingsIniSection(eachTrimmed))
                sections.last() = eachTrimmed;
        }
        bool alike = false; // the same but for the blanks next to '=', in any section
        bool same = false; // the same bytes in a section of the same line
        for (int m = 0; m < lines.text.size(); ++m) {
            if (m == n - 1)
                continue;
            const QByteArray each = TrimSettingsIniBlanks(lines.text.at(m));
            alike = alike || LoosenedSettingsIniLine(each) == loose;
            same = same || (each == trimmed && sections.at(m) == sections.at(n - 1));
        }
        const bool holds = !trimmed.isEmpty() && !IsWholeSettingsIniSection(trimmed);
        const bool openQuestion = IsSettingsIniSection(trimmed) && !IsPlainSettingsIniSection(trimmed);
        if (holds && !alike && !openQuestion && line != n)
            return QStringLiteral("line %1 deleted, line %2 named").arg(n).arg(line);
        // Taking the first line away may make the next one's bytes a leading mark.
        const bool markMade =
            n == 1 && !lines.marked && lines.text.size() > 1 && lines.text.at(1).startsWith(kSettingsIniMark);
        if (!IsSettingsIniSection(trimmed) && (!holds || same) && !markMade && line != 0)
            return QStringLiteral("line %1 deleted, which holds nothing or is there twice, line %2 named")
                .arg(n)
                .arg(line);
    }
    return QString();
}

// --- What a change sets reads back as set ----------------------------------

// Texts a change sets that the file must hold as they are: a server's world
// and agreement names, the player's account, proxy user name and password,
// the locale. Past the Basic Multilingual Plane, lone surrogates, U+FEFF
// (leading, alone, behind a quote or an escape), NUL, line breaks, quotes,
// '%' escapes, ';', '\\', '=', ',', blanks at the ends, the "@" forms.
inline QStringList SettingsIniHardTexts()
{
    const QChar high(0xD83D);
    const QChar low(0xDC09);
    const QString dragon = QString(high) + low; // U+1F409
    const QChar mark(0xFEFF);
    const QChar nul(0);
    return {
        QStringLiteral("W1") + dragon,
        dragon + QStringLiteral("rider"),
        QStringLiteral("x") + dragon + QStringLiteral("y"),
        dragon,
        QString(high),
        QString(low),
        QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"),
        QString(low) + high,
        QString(high) + QStringLiteral("A1"),
        QString(mark) + QStringLiteral("W"),
        QString(mark),
        QStringLiteral("a") + mark,
        QStringLiteral("\"") + mark + QStringLiteral("\""),
        QStringLiteral("\t") + mark,
        QString(mark) + dragon,
        QStringLiteral("a") + nul + QStringLiteral("b"),
        QString(nul) + QStringLiteral("12"),
        QStringLiteral("a\r\nb"),
        QStringLiteral("\r"),
        QStringLiteral("\"quoted\""),
        QStringLiteral("%41%U0041%"),
        QStringLiteral("a;b"),
        QStringLiteral(";"),
        QStringLiteral("back\\slash\\"),
        QStringLiteral("a=b"),
        QStringLiteral("a,b"),
        QStringLiteral(" lead and trail "),
        QStringLiteral("@x"),
        QStringLiteral("@String(x)"),
        QStringLiteral("@ByteArray(y)"),
        QString::fromUtf8("J\xc3\xb6rg \xc3\x86r\xc3\xb8 \xe2\x82\xac"),
        QString(QChar(0xFFFE)) + QChar(0xFFFF) + QChar(0xDBFF) + QChar(0xDFFF),
        QString(QChar(0x7F)) + QChar(0x80) + QChar(0x9F) + QChar(0xFF),
    };
}

// The keys a launcher's change sets a text under.
inline QStringList SettingsIniTextKeys()
{
    return {QStringLiteral("User_1/UserName"), QStringLiteral("User_1/WorldName_1"),
        QStringLiteral("User_1/UserFileName_1"), QStringLiteral("HttpProxy/HttpProxyUsername"),
        QStringLiteral("HttpProxy/HttpProxyPassword"), QStringLiteral("Launcher/LastLocale")};
}

// Empty when every text set, in the form of `bytes` and in the other (the
// byte order mark put in or taken away), reads back as set from what is
// written (in the codec's own reading, which IniDocument::FirstChangeNotIn
// agrees with), and what is written is written again to the same bytes at
// the next start (so it never refuses it); else what broke. The texts are
// the hard ones and those the bytes themselves give (as UTF-16 units, which
// makes lone surrogates and NULs, as UTF-8 and as Latin-1).
inline QString CheckSettingsIniReadBack(const QByteArray& bytes)
{
    QStringList texts = SettingsIniHardTexts();
    QString units;
    for (int i = 0; i + 1 < bytes.size() && units.size() < 48; i += 2)
        units += QChar(ushort(quint8(bytes.at(i)) | quint8(bytes.at(i + 1)) << 8));
    texts << units << QString::fromUtf8(bytes.left(96)) << QString::fromLatin1(bytes.left(96));
    const QStringList keys = SettingsIniTextKeys();
    const bool marked = bytes.startsWith(kSettingsIniMark);
    const QByteArray forms[] = {bytes, marked ? bytes.mid(3) : kSettingsIniMark + bytes};
    const int first = int(SettingsIniChoice(bytes) % quint32(texts.size()));
    for (const QByteArray& form : forms) {
        // Two rounds of the texts over the keys, the input's own last.
        for (int round = 0; round < 2; ++round) {
            IniDocument document = IniDocument::Parse(form);
            for (int k = 0; k < keys.size(); ++k) {
                const int t = round == 1 && k == 0 ? texts.size() - 3 + int(SettingsIniChoice(form) % 3)
                                                   : (first + k + round * keys.size()) % texts.size();
                document.SetValue(keys.at(k), texts.at(t));
            }
            const QByteArray written = document.ToBytes();
            const IniDocument reread = IniDocument::Parse(written);
            if (const QString key = document.FirstChangeNotIn(reread); !key.isEmpty())
                return QStringLiteral("the text set under %1 does not read back as set: %2")
                    .arg(key, QString::fromLatin1(written.toPercentEncoding()));
            for (const QString& key : keys) {
                const QString set = document.Value(key).toString();
                if (reread.Value(key).toString() != set || !document.Stores(key, set))
                    return QStringLiteral("%1 reads back otherwise than the check says: %2")
                        .arg(key, QString::fromLatin1(written.toPercentEncoding()));
            }
            // What the launcher would write (every line of the text kept but
            // those of the keys set) its next start writes to the same bytes,
            // so it never refuses it. ("x/" writes a line that reads otherwise.)
            const QStringList read = reread.Keys();
            const auto set = [&keys](const QString& key) { return keys.contains(key); };
            if (IniDocument::FirstLineNotIn(form, written, set) == 0 &&
                std::none_of(read.cbegin(), read.cend(), HasEmptyKeyPart) && reread.ToBytes() != written)
                return QStringLiteral("what was written is written otherwise at the next start: %1")
                    .arg(QString::fromLatin1(written.toPercentEncoding()));
        }
    }
    return QString();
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
    if (const QString broken = CheckSettingsIniLineCheck(bytes, once); !broken.isEmpty())
        return broken;
    return CheckSettingsIniReadBack(bytes);
}
