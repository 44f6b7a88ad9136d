#include "core/IniDocument.h"

#include <QDataStream>
#include <QDateTime>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTextCodec>
#include <QTimeZone>

#include <algorithm>
#include <climits>
#include <cstring>

// Named as well, so the library's unity build never meets these names in
// another source's unit.
namespace ini_codec {
namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool IsLineSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The characters that end a run of plain text on a line.
bool IsLineSpecial(char c)
{
    return c == '\n' || c == '\r' || c == '"' || c == ';' || c == '=' || c == '\\';
}

// One logical line of `data` from `pos` on: where it starts, how long it is
// and where its first '=' outside quotes lies (-1: none). Blank lines and
// comment lines before it are skipped; `pos` moves past it. False at the end.
struct IniLine {
    int start = 0;
    int length = 0;
    int equals = -1;
};

bool ReadLine(const QByteArray& data, int& pos, IniLine* line)
{
    const int size = data.size();
    bool inQuotes = false;
    line->equals = -1;
    int start = pos;
    while (start < size && IsLineSpace(data.at(start)))
        ++start;
    int i = start;
    bool ended = false;
    while (i < size && !ended) {
        char ch = data.at(i);
        while (!IsLineSpecial(ch)) {
            if (++i == size)
                break;
            ch = data.at(i);
        }
        if (i == size)
            break;
        ++i;
        if (ch == '=') {
            if (!inQuotes && line->equals == -1)
                line->equals = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            if (i == start + 1) {
                ++start;
            } else if (!inQuotes) {
                --i;
                ended = true;
            }
        } else if (ch == '\\') {
            if (i < size) {
                const char escaped = data.at(i++);
                if (i < size) {
                    const char after = data.at(i);
                    if ((escaped == '\n' && after == '\r') || (escaped == '\r' && after == '\n'))
                        ++i;
                }
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else { // ';'
            if (i == start + 1) {
                while (i < size && data.at(i) != '\n' && data.at(i) != '\r')
                    ++i;
                while (i < size && IsLineSpace(data.at(i)))
                    ++i;
                start = i;
            } else if (!inQuotes) {
                --i;
                ended = true;
            }
        }
    }
    pos = i;
    line->start = start;
    line->length = i - start;
    return line->length > 0;
}

// The number (from 1) of the line `offset` lies in: CR, LF and CR LF each
// end one.
int LineNumberAt(const QByteArray& data, int offset)
{
    int number = 1;
    for (int i = 0; i < offset; ++i) {
        const char c = data.at(i);
        if (c == '\n' || (c == '\r' && (i + 1 >= data.size() || data.at(i + 1) != '\n')))
            ++number;
    }
    return number;
}

// Appends the key `data[from, to)` to `result`: '\' is '/', "%XX" and
// "%UXXXX" a character; anything else a Latin-1 character.
void UnescapeKey(const QByteArray& data, int from, int to, QString& result)
{
    int i = from;
    while (i < to) {
        const int ch = uchar(data.at(i));
        if (ch == '\\') {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        if (ch != '%' || i == to - 1) {
            result += QLatin1Char(char(ch));
            ++i;
            continue;
        }
        int digits = 2;
        int first = i + 1;
        if (data.at(i + 1) == 'U') {
            ++first;
            digits = 4;
        }
        if (first + digits > to) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        bool ok = false;
        const int code = data.mid(first, digits).toInt(&ok, 16);
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(code);
        i = first + digits;
    }
}

// The key prefix of the section a "[name]" line names ("name/"; "" for
// "General" in any letter case, and "General/" for "%General").
QString SectionPrefix(const QByteArray& name)
{
    const QByteArray trimmed = name.trimmed();
    if (trimmed.compare("general", Qt::CaseInsensitive) == 0)
        return QString();
    QString prefix;
    if (trimmed.compare("%general", Qt::CaseInsensitive) == 0)
        prefix = QString::fromLatin1(trimmed.mid(1));
    else
        UnescapeKey(trimmed, 0, trimmed.size(), prefix);
    return prefix + QLatin1Char('/');
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One line of a text as the check of a write compares it (see
// IniDocument::FirstLineNotIn).
struct TextLine {
    int number = 0;
    // The section line of the section it lies in ("[General]" before the
    // first) and the line, each with what reading drops dropped; a section
    // line that cannot be read whole, as it stands.
    QByteArray text;
    bool section = false;
    // A key line's key: the section's prefix and [keyFrom, keyEnd) of the
    // text, escaped (keyFrom -1: no key line). Made into a key only when
    // asked for: most lines are only looked up.
    QString prefix;
    int keyFrom = -1;
    int keyEnd = -1;
};

// The whole key of a key line of `text`; empty for other lines.
QString KeyOf(const QByteArray& text, const TextLine& line)
{
    if (line.keyFrom < 0)
        return QString();
    QString key = line.prefix;
    UnescapeKey(text, line.keyFrom, line.keyEnd, key);
    return key;
}

// Calls `each` with every line of `text` that holds something, in order,
// until it returns false: a blank line does not, nor does a section line read
// whole ("[name]", which its key lines carry). CR, LF and CR LF each end a
// line, as LineNumberAt counts them.
template <typename Each> void ForEachLine(const QByteArray& text, Each each)
{
    const int size = text.size();
    int pos = text.startsWith("\xef\xbb\xbf") ? 3 : 0;
    QString prefix; // of General until a section line
    QByteArray section = "[General]\n";
    TextLine line;
    for (line.number = 1;; ++line.number) {
        int end = pos;
        while (end < size && text.at(end) != '\n' && text.at(end) != '\r')
            ++end;
        int from = pos;
        int to = end;
        while (from < to && IsBlank(text.at(from)))
            ++from;
        while (to > from && IsBlank(text.at(to - 1)) && !(to - 2 >= from && text.at(to - 2) == '\\'))
            --to; // a blank a '\' escapes stays
        const char* const bytes = text.constData() + from;
        const int length = to - from;
        const auto find = [bytes, length](char c) {
            const auto* found = static_cast<const char*>(std::memchr(bytes, c, size_t(length)));
            return found == nullptr ? -1 : int(found - bytes);
        };
        line.keyFrom = -1;
        line.section = length > 0 && bytes[0] == '[';
        // Whether reading reads this line as it stands: one logical line
        // that ends where the line ends (no ';' cuts it short, no quote or
        // '\' joins the next to it), and its first '=' where reading finds
        // it. A line read otherwise is compared as its bytes stand and is no
        // key line, so that no change can excuse it.
        IniLine logical;
        int next = from;
        // Reading keeps the byte order mark in what stands right behind it
        // (a key read there starts with the mark), so that line too is
        // compared as its bytes stand.
        const bool behindMark = line.number == 1 && pos == 3 && !line.section;
        const bool asItStands = length > 0 && bytes[0] != ';' && !behindMark &&
            ReadLine(text, next, &logical) && logical.start == from && logical.start + logical.length == end;
        if (line.section) {
            const int close = find(']');
            prefix = SectionPrefix(QByteArray(bytes + 1, close < 0 ? length - 1 : close - 1));
            section = QByteArray(bytes, length) + '\n';
            if (close != length - 1 || !asItStands) {
                line.text = QByteArray(bytes, length);
                if (!each(line))
                    return;
            }
        } else if (length > 0) {
            line.text = section;
            const int equals = bytes[0] == ';' ? -1 : find('=');
            if (equals < 0 || !asItStands || logical.equals != from + equals) {
                if (equals >= 0)
                    line.text += '\n'; // no key line has these bytes
                line.text.append(bytes, length);
            } else {
                // A blank a '\' escapes is part of the key.
                int keyEnd = equals;
                while (keyEnd > 0 && IsBlank(bytes[keyEnd - 1]) && (keyEnd < 2 || bytes[keyEnd - 2] != '\\'))
                    --keyEnd;
                int valueStart = equals + 1;
                while (valueStart < length && IsBlank(bytes[valueStart]))
                    ++valueStart;
                line.text.append(bytes, keyEnd);
                line.text += '=';
                line.text.append(bytes + valueStart, length - valueStart);
                line.prefix = prefix;
                line.keyFrom = from;
                line.keyEnd = from + keyEnd;
            }
            if (!each(line))
                return;
        }
        if (end >= size)
            return;
        pos = end + (text.at(end) == '\r' && end + 1 < size && text.at(end + 1) == '\n' ? 2 : 1);
    }
}

void ChopTrailingSpaces(QString& text, int limit)
{
    int n = text.size() - 1;
    while (n >= limit && (text.at(n) == QLatin1Char(' ') || text.at(n) == QLatin1Char('\t')))
        text.truncate(n--);
}

// Reads the value `data[from, to)`: into `single`, or, when it holds an
// unquoted ',', into `list` (true). Plain text is Latin-1, or, with a codec,
// decoded by it.
bool UnescapeValue(
    const QByteArray& data, int from, int to, QString& single, QStringList& list, const QTextCodec* codec)
{
    static const char kEscapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'},
        {'t', '\t'}, {'v', '\v'}, {'"', '"'}, {'?', '?'}, {'\'', '\''}, {'\\', '\\'}};
    enum class State {
        SkipSpaces,
        Normal,
        Hex,
        Octal,
        End
    };
    bool isList = false;
    bool inQuotes = false;
    bool quoted = false;
    uint escaped = 0;
    int chopLimit = 0;
    int i = from;
    State state = State::SkipSpaces;
    while (state != State::End) {
        switch (state) {
        case State::SkipSpaces:
            while (i < to && (data.at(i) == ' ' || data.at(i) == '\t'))
                ++i;
            state = State::Normal;
            break;
        case State::Normal: {
            chopLimit = single.size();
            State next = State::Normal;
            bool leave = false;
            while (i < to && !leave) {
                const char ch = data.at(i);
                if (ch == '\\') {
                    ++i;
                    if (i >= to) {
                        next = State::End;
                        leave = true;
                        break;
                    }
                    const char code = data.at(i++);
                    bool known = false;
                    for (const auto& escape : kEscapes) {
                        if (code == escape[0]) {
                            single += QLatin1Char(escape[1]);
                            known = true;
                            break;
                        }
                    }
                    if (known) {
                        leave = true; // a fresh run: the escaped character is never chopped
                        break;
                    }
                    if (code == 'x') {
                        escaped = 0;
                        if (i >= to) {
                            next = State::End;
                            leave = true;
                            break;
                        }
                        const char digit = data.at(i);
                        if ((digit >= '0' && digit <= '9') || (digit >= 'A' && digit <= 'F') ||
                            (digit >= 'a' && digit <= 'f')) {
                            next = State::Hex;
                            leave = true;
                            break;
                        }
                    } else if (code >= '0' && code <= '7') {
                        escaped = uint(code - '0');
                        next = State::Octal;
                        leave = true;
                        break;
                    } else if (code == '\n' || code == '\r') {
                        if (i < to) {
                            const char after = data.at(i);
                            if ((after == '\n' || after == '\r') && after != code)
                                ++i;
                        }
                    }
                    chopLimit = single.size();
                } else if (ch == '"') {
                    ++i;
                    quoted = true;
                    inQuotes = !inQuotes;
                    if (!inQuotes) {
                        next = State::SkipSpaces;
                        leave = true;
                    }
                } else if (ch == ',' && !inQuotes) {
                    if (!quoted)
                        ChopTrailingSpaces(single, chopLimit);
                    if (!isList) {
                        isList = true;
                        list.clear();
                    }
                    list.append(single);
                    single.clear();
                    quoted = false;
                    ++i;
                    next = State::SkipSpaces;
                    leave = true;
                } else {
                    int j = i + 1;
                    while (j < to && data.at(j) != '\\' && data.at(j) != '"' && data.at(j) != ',')
                        ++j;
                    if (codec != nullptr)
                        single += codec->toUnicode(data.constData() + i, j - i);
                    else
                        single += QString::fromLatin1(data.constData() + i, j - i);
                    i = j;
                }
            }
            if (!leave) {
                if (!quoted)
                    ChopTrailingSpaces(single, chopLimit);
                next = State::End;
            }
            state = next;
            break;
        }
        case State::Hex: {
            if (i >= to) {
                single += QChar(escaped);
                state = State::End;
                break;
            }
            char ch = data.at(i);
            if (ch >= 'a')
                ch = char(ch - ('a' - 'A'));
            if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) {
                escaped = (escaped << 4) + uint(std::strchr(kHexDigits, ch) - kHexDigits);
                ++i;
            } else {
                single += QChar(escaped);
                state = State::Normal;
            }
            break;
        }
        case State::Octal: {
            if (i >= to) {
                single += QChar(escaped);
                state = State::End;
                break;
            }
            const char ch = data.at(i);
            if (ch >= '0' && ch <= '7') {
                escaped = (escaped << 3) + uint(ch - '0');
                ++i;
            } else {
                single += QChar(escaped);
                state = State::Normal;
            }
            break;
        }
        case State::End: break;
        }
    }
    if (isList)
        list.append(single);
    return isList;
}

// "@Rect(1 2 3 4)": the words between the parentheses, from `open` on.
QStringList SplitArguments(const QString& text, int open)
{
    QStringList result;
    QString item;
    for (int i = open + 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(')')) {
            result.append(item);
        } else if (c == QLatin1Char(' ')) {
            result.append(item);
            item.clear();
        } else {
            item.append(c);
        }
    }
    return result;
}

// The types a "@Variant" or "@DateTime" form is read as: those whose reading
// allocates no more than the text holds. Qt's reader of a list or a map
// first makes room for as many items as the text claims (a damaged count of
// 2^31 asks for gigabytes, in QSettings as here), and a type this program
// does not know cannot be read at all; such a value is left unread.
bool ReadsWithinItsText(int type)
{
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QChar:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
    case QMetaType::QUrl:
    case QMetaType::QUuid:
    case QMetaType::QRect:
    case QMetaType::QRectF:
    case QMetaType::QSize:
    case QMetaType::QSizeF:
    case QMetaType::QLine:
    case QMetaType::QLineF:
    case QMetaType::QPoint:
    case QMetaType::QPointF: return true;
    default: return false;
    }
}

// Whether Qt can write `value` to a data stream. A date-time in a time zone
// that does not exist (a damaged "@DateTime" or "@Variant" read it so) makes
// Qt's own writer crash, in QSettings as here.
bool SerializesSafely(const QVariant& value)
{
    const int type = value.userType();
    if (type == QMetaType::QDateTime) {
        const QDateTime time = value.toDateTime();
        return time.timeSpec() != Qt::TimeZone || time.timeZone().isValid();
    }
    if (type == QMetaType::QVariantList) {
        const QVariantList items = value.toList();
        return std::all_of(items.cbegin(), items.cend(), SerializesSafely);
    }
    if (type == QMetaType::QVariantMap) {
        const QVariantMap items = value.toMap();
        return std::all_of(items.cbegin(), items.cend(), SerializesSafely);
    }
    if (type == QMetaType::QVariantHash) {
        const QVariantHash items = value.toHash();
        return std::all_of(items.cbegin(), items.cend(), SerializesSafely);
    }
    return true;
}

// The value `text` reads as. *asRead is set when the value must be written
// back as the text it was (one left unread, or one Qt cannot write again).
QVariant StringToVariant(const QString& text, bool* asRead)
{
    *asRead = false;
    if (!text.startsWith(QLatin1Char('@')))
        return QVariant(text);
    if (text.endsWith(QLatin1Char(')'))) {
        if (text.startsWith(QLatin1String("@ByteArray(")))
            return QVariant(text.midRef(11, text.size() - 12).toLatin1());
        if (text.startsWith(QLatin1String("@String(")))
            return QVariant(text.midRef(8, text.size() - 9).toString());
        if (text.startsWith(QLatin1String("@Variant(")) || text.startsWith(QLatin1String("@DateTime("))) {
            const bool dateTime = text.at(1) == QLatin1Char('D');
            QByteArray bytes = text.midRef(dateTime ? 10 : 9).toLatin1();
            QDataStream stream(&bytes, QIODevice::ReadOnly);
            stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            // A value begins with its type's number.
            quint32 type = 0;
            stream >> type;
            if (stream.status() != QDataStream::Ok || type > quint32(INT_MAX) ||
                !ReadsWithinItsText(int(type))) {
                *asRead = true;
                return QVariant();
            }
            stream.device()->seek(0);
            QVariant result;
            stream >> result;
            *asRead = !SerializesSafely(result);
            return result;
        }
        if (text.startsWith(QLatin1String("@Rect("))) {
            const QStringList args = SplitArguments(text, 5);
            if (args.size() == 4)
                return QVariant(QRect(args[0].toInt(), args[1].toInt(), args[2].toInt(), args[3].toInt()));
        } else if (text.startsWith(QLatin1String("@Size("))) {
            const QStringList args = SplitArguments(text, 5);
            if (args.size() == 2)
                return QVariant(QSize(args[0].toInt(), args[1].toInt()));
        } else if (text.startsWith(QLatin1String("@Point("))) {
            const QStringList args = SplitArguments(text, 6);
            if (args.size() == 2)
                return QVariant(QPoint(args[0].toInt(), args[1].toInt()));
        } else if (text == QLatin1String("@Invalid()")) {
            return QVariant();
        }
    }
    if (text.startsWith(QLatin1String("@@")))
        return QVariant(text.mid(1));
    return QVariant(text);
}

// A list read from the file: plain strings, unless one starts with a single
// '@', when every item is read as a value of its own. *asRead as for
// StringToVariant, when it holds for an item.
QVariant ListToVariant(const QStringList& items, bool* asRead)
{
    *asRead = false;
    QStringList plain = items;
    for (int i = 0; i < plain.size(); ++i) {
        const QString& item = plain.at(i);
        if (!item.startsWith(QLatin1Char('@')))
            continue;
        if (item.size() >= 2 && item.at(1) == QLatin1Char('@')) {
            plain[i].remove(0, 1);
            continue;
        }
        QVariantList values;
        values.reserve(items.size());
        for (const QString& each : items) {
            bool itemAsRead = false;
            values.append(StringToVariant(each, &itemAsRead));
            *asRead = *asRead || itemAsRead;
        }
        return values;
    }
    return plain;
}

QString VariantToString(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType: return QStringLiteral("@Invalid()");
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return QLatin1String("@ByteArray(") + QLatin1String(bytes.constData(), bytes.size()) +
            QLatin1Char(')');
    }
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
    case QMetaType::Double:
    case QMetaType::QKeySequence: {
        QString text = value.toString();
        if (text.contains(QChar::Null))
            return QLatin1String("@String(") + text + QLatin1Char(')');
        if (text.startsWith(QLatin1Char('@')))
            text.prepend(QLatin1Char('@'));
        return text;
    }
    case QMetaType::QRect: {
        const QRect r = value.toRect();
        return QString::asprintf("@Rect(%d %d %d %d)", r.x(), r.y(), r.width(), r.height());
    }
    case QMetaType::QSize: {
        const QSize s = value.toSize();
        return QString::asprintf("@Size(%d %d)", s.width(), s.height());
    }
    case QMetaType::QPoint: {
        const QPoint p = value.toPoint();
        return QString::asprintf("@Point(%d %d)", p.x(), p.y());
    }
    default: {
        if (!SerializesSafely(value))
            return QStringLiteral("@Invalid()"); // never from a text read: that keeps its own
        const bool dateTime = value.userType() == QMetaType::QDateTime;
        QByteArray bytes;
        {
            QDataStream stream(&bytes, QIODevice::WriteOnly);
            stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            stream << value;
        }
        return QLatin1String(dateTime ? "@DateTime(" : "@Variant(") +
            QLatin1String(bytes.constData(), bytes.size()) + QLatin1Char(')');
    }
    }
}

// Appends `key` escaped: letters, digits, '_', '-' and '.' as they are, '/'
// as '\', other characters as "%XX" or "%UXXXX".
void EscapeKey(const QString& key, QByteArray& result)
{
    for (const QChar c : key) {
        uint ch = c.unicode();
        if (ch == '/') {
            result += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
            ch == '_' || ch == '-' || ch == '.') {
            result += char(ch);
        } else if (ch <= 0xFF) {
            result += '%';
            result += kHexDigits[ch / 16];
            result += kHexDigits[ch % 16];
        } else {
            result += "%U";
            char code[4];
            for (int i = 3; i >= 0; --i) {
                code[i] = kHexDigits[ch % 16];
                ch >>= 4;
            }
            result.append(code, 4);
        }
    }
}

#if defined(ELD_TEST_HOOKS)
bool g_unitAtATime = false;
#endif

// What `codec` makes of the character (one UTF-16 unit, or a surrogate pair)
// at `at` in `text`, when reading gives it back as it was; empty when not.
QByteArray EncodedWhole(const QString& text, int at, int units, const QTextCodec* codec)
{
    const QByteArray encoded = codec->fromUnicode(text.constData() + at, units);
    // A lone surrogate has no UTF-8 form (the codec gives nothing), and a
    // U+FEFF where a run of text begins is taken for a byte order mark by
    // reading and dropped: both are escaped instead.
    if (encoded.isEmpty() || codec->toUnicode(encoded) != QStringView(text.constData() + at, units))
        return QByteArray();
    return encoded;
}

// Appends `text` escaped as a value: control characters and everything past
// ASCII as escapes (a hex digit right after a numeric escape escaped too, so
// it is not read as part of it), in quotes when it holds ';', ',' or '=' or
// begins or ends with a blank. With a codec, text past ASCII is encoded by it
// instead (but not in the "@ByteArray" and "@Variant" forms), a whole
// character at a time (a surrogate pair is one), and what it would not give
// back as it was (a lone surrogate, U+FEFF) is escaped. QSettings encodes one
// UTF-16 unit at a time: a character past the Basic Multilingual Plane or a
// lone surrogate was dropped, and a U+FEFF at a value's start read as nothing.
void EscapeValue(const QString& text, QByteArray& result, const QTextCodec* codec)
{
    const bool useCodec = codec != nullptr && !text.startsWith(QLatin1String("@ByteArray(")) &&
        !text.startsWith(QLatin1String("@Variant("));
    bool needsQuotes = false;
    bool escapeNextIfDigit = false;
    const int startPos = result.size();
    for (int at = 0; at < text.size(); ++at) {
        const QChar c = text.at(at);
        const uint ch = c.unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        if (escapeNextIfDigit &&
            ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
            result += "\\x" + QByteArray::number(ch, 16);
            continue;
        }
        escapeNextIfDigit = false;
        switch (ch) {
        case '\0':
            result += "\\0";
            escapeNextIfDigit = true;
            break;
        case '\a': result += "\\a"; break;
        case '\b': result += "\\b"; break;
        case '\f': result += "\\f"; break;
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        case '\v': result += "\\v"; break;
        case '"':
        case '\\':
            result += '\\';
            result += char(ch);
            break;
        default: {
#if defined(ELD_TEST_HOOKS)
            if (g_unitAtATime && useCodec && ch >= 0x7F) {
                result += codec->fromUnicode(&c, 1); // as QSettings writes: a lone unit vanishes
                break;
            }
#endif
            QByteArray encoded;
            if (useCodec && ch >= 0x7F) {
                const int units =
                    c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate() ? 2 : 1;
                encoded = EncodedWhole(text, at, units, codec);
                if (!encoded.isEmpty())
                    at += units - 1;
            }
            if (!encoded.isEmpty()) {
                result += encoded;
            } else if (ch <= 0x1F || ch >= 0x7F) {
                result += "\\x" + QByteArray::number(ch, 16);
                escapeNextIfDigit = true;
            } else {
                result += char(ch);
            }
        }
        }
    }
    if (needsQuotes ||
        (startPos < result.size() && (result.at(startPos) == ' ' || result.at(result.size() - 1) == ' '))) {
        result.insert(startPos, '"');
        result += '"';
    }
}

// Whether `read` is `set` as writing gives it: the same text written for
// each item ("true" read back is the bool true set, "4" the number 4). A
// value Qt cannot write is never given back.
bool ReadsAsSet(const QVariant& read, const QVariant& set)
{
    if (!SerializesSafely(set))
        return false;
    const auto items = [](const QVariant& value) {
        QStringList texts;
        if (value.userType() == QMetaType::QStringList ||
            (value.userType() == QMetaType::QVariantList && value.toList().size() != 1)) {
            const QVariantList list = value.toList();
            for (const QVariant& item : list)
                texts << VariantToString(item);
            texts.prepend(QStringLiteral("@list")); // a list of one text is no text
        } else {
            texts << VariantToString(value);
        }
        return texts;
    };
    return items(read) == items(set);
}

// A key as QSettings takes it: without leading, trailing or doubled '/'.
QString NormalizedKey(const QString& key)
{
    QString result;
    result.reserve(key.size());
    for (const QChar c : key) {
        if (c == QLatin1Char('/') && (result.isEmpty() || result.endsWith(QLatin1Char('/'))))
            continue;
        result += c;
    }
    if (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

// Reads the lines of one section into `values`; false when one is not a
// "key=value" line. A value to be written back as it was read keeps its text
// in `raw`.
bool ReadSection(const QString& prefix, const QByteArray& data, QMap<QString, QVariant>& values,
    QHash<QString, IniText>& raw, const QTextCodec* codec)
{
    bool wellFormed = true;
    int pos = 0;
    IniLine line;
    while (ReadLine(data, pos, &line)) {
        if (line.equals == -1) {
            if (data.at(line.start) != ';')
                wellFormed = false;
            continue;
        }
        int keyEnd = line.equals;
        while (keyEnd > line.start && (data.at(keyEnd - 1) == ' ' || data.at(keyEnd - 1) == '\t'))
            --keyEnd;
        QString key = prefix;
        UnescapeKey(data, line.start, keyEnd, key);
        QString single;
        QStringList list;
        const bool isList =
            UnescapeValue(data, line.equals + 1, line.start + line.length, single, list, codec);
        bool asRead = false;
        const QVariant value = isList ? ListToVariant(list, &asRead) : StringToVariant(single, &asRead);
        if (asRead)
            raw.insert(key, {isList ? list : QStringList{single}, isList});
        else
            raw.remove(key);
        values.insert(key, value);
    }
    return wellFormed;
}

} // namespace
} // namespace ini_codec

IniDocument IniDocument::Parse(const QByteArray& bytes)
{
    IniDocument document;
    // Each section's lines, under its key prefix ("" or "name/"); a section
    // that comes twice is read as one. They are read in name order, so of two
    // sections that give one key the later name wins.
    QMap<QString, QByteArray> sections;
    QString current;
    int currentStart = 0;
    auto keep = [&](int end) {
        QByteArray& text = sections[current];
        if (!text.isEmpty())
            text.append('\n');
        text += bytes.mid(currentStart, end - currentStart);
    };
    // A text that opens with the UTF-8 byte order mark is read and written as
    // UTF-8; the mark itself stays in the first section's text.
    int pos = 0;
    if (bytes.startsWith("\xef\xbb\xbf")) {
        document.m_utf8 = true;
        pos = 3;
    }
    const QTextCodec* codec = document.Codec();
    ini_codec::IniLine line;
    const auto unread = [&](int start) {
        if (document.m_firstUnreadLine == 0)
            document.m_firstUnreadLine = ini_codec::LineNumberAt(bytes, start);
    };
    while (ini_codec::ReadLine(bytes, pos, &line)) {
        if (bytes.at(line.start) != '[') {
            // The test ReadSection makes of the same line, for its number.
            if (line.equals == -1 && bytes.at(line.start) != ';')
                unread(line.start);
            continue;
        }
        keep(line.start);
        QByteArray name;
        // The ']' is looked for in the line only: a search to the end of the
        // text for each line made a text of lone '[' lines quadratic.
        const char* const lineText = bytes.constData() + line.start;
        const auto* close = static_cast<const char*>(std::memchr(lineText, ']', size_t(line.length)));
        if (close == nullptr) {
            document.m_wellFormed = false;
            unread(line.start);
            name = bytes.mid(line.start + 1, line.length - 1);
        } else {
            name = bytes.mid(line.start + 1, int(close - lineText) - 1);
        }
        current = ini_codec::SectionPrefix(name);
        currentStart = pos;
    }
    keep(bytes.size());
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        if (!ini_codec::ReadSection(section.key(), section.value(), document.m_values, document.m_raw, codec))
            document.m_wellFormed = false;
    }
    document.m_read = document.m_values.keys();
    return document;
}

int IniDocument::FirstLineNotIn(const QByteArray& original, const QByteArray& written,
    const std::function<bool(const QString& key)>& concerned)
{
    if (original == written)
        return 0;
    QSet<QByteArray> kept;
    ini_codec::ForEachLine(written, [&kept](const ini_codec::TextLine& line) {
        kept.insert(line.text);
        return true;
    });
    int missing = 0;
    ini_codec::ForEachLine(original, [&](const ini_codec::TextLine& line) {
        if (kept.contains(line.text))
            return true;
        if (concerned && line.keyFrom >= 0 && concerned(ini_codec::KeyOf(original, line)))
            return true;
        missing = line.number;
        return false;
    });
    return missing;
}

IniDocument IniDocument::Blank() const
{
    IniDocument blank;
    blank.m_utf8 = m_utf8;
    return blank;
}

QString IniDocument::NormalizedKey(const QString& key)
{
    return ini_codec::NormalizedKey(key);
}

bool IniDocument::Contains(const QString& key) const
{
    return m_values.contains(ini_codec::NormalizedKey(key));
}

QVariant IniDocument::Value(const QString& key, const QVariant& fallback) const
{
    if (key.isEmpty())
        return QVariant(); // as QSettings answers: no fallback either
    return m_values.value(ini_codec::NormalizedKey(key), fallback);
}

void IniDocument::SetValue(const QString& key, const QVariant& value)
{
    const QString normalized = ini_codec::NormalizedKey(key);
    m_values.insert(normalized, value);
    m_raw.remove(normalized);
    m_removed.remove(normalized);
    m_added.insert(normalized);
}

void IniDocument::Remove(const QString& key)
{
    const QString normalized = ini_codec::NormalizedKey(key);
    if (normalized.isEmpty()) {
        m_values.clear();
        m_raw.clear();
        m_added.clear();
        m_removed = QSet<QString>(m_read.cbegin(), m_read.cend());
        return;
    }
    const QString prefix = normalized + QLatin1Char('/');
    const auto below = [&](const QString& each) { return each == normalized || each.startsWith(prefix); };
    for (auto entry = m_values.lowerBound(normalized); entry != m_values.end();) {
        if (below(entry.key())) {
            m_raw.remove(entry.key());
            entry = m_values.erase(entry);
        } else if (entry.key() > prefix && !entry.key().startsWith(prefix))
            break;
        else
            ++entry;
    }
    for (auto added = m_added.begin(); added != m_added.end();) {
        if (below(*added))
            added = m_added.erase(added);
        else
            ++added;
    }
    // Every key the text held below it counts as removed, also one removed
    // before (QSettings writes a file only when a key was set or removed).
    for (auto read = std::lower_bound(m_read.cbegin(), m_read.cend(), normalized);
         read != m_read.cend() && (*read == normalized || read->startsWith(normalized)); ++read) {
        if (below(*read))
            m_removed.insert(*read);
    }
}

const QTextCodec* IniDocument::Codec() const
{
    return m_utf8 ? QTextCodec::codecForName("UTF-8") : nullptr;
}

QByteArray IniDocument::ToBytes() const
{
    const QTextCodec* codec = Codec();
    // Section name -> its keys without the section's part (with the whole key).
    struct SectionKey {
        QString key;
        QString full;
        bool operator<(const SectionKey& other) const { return key < other.key; }
    };
    QMap<QString, QMap<SectionKey, QVariant>> sections;
    for (auto entry = m_values.cbegin(); entry != m_values.cend(); ++entry) {
        const int slash = entry.key().indexOf(QLatin1Char('/'));
        const QString section = slash == -1 ? QString() : entry.key().left(slash);
        const SectionKey key{slash == -1 ? entry.key() : entry.key().mid(slash + 1), entry.key()};
        // Of two keys that write alike ("x" and "/x") the later stays, as in QSettings.
        QMap<SectionKey, QVariant>& keys = sections[section];
        keys.remove(key);
        keys.insert(key, entry.value());
    }
    // The mark a text was read with stays: without it, the next reading would
    // take the UTF-8 written here for Latin-1.
    QByteArray result = m_utf8 ? QByteArray("\xef\xbb\xbf") : QByteArray();
    bool first = true;
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        QByteArray name;
        ini_codec::EscapeKey(section.key(), name);
        if (!first)
            result += '\n';
        first = false;
        if (name.isEmpty())
            result += "[General]";
        else if (name.compare("general", Qt::CaseInsensitive) == 0)
            result += "[%General]";
        else
            result += '[' + name + ']';
        result += '\n';
        for (auto entry = section.value().cbegin(); entry != section.value().cend(); ++entry) {
            ini_codec::EscapeKey(entry.key().key, result);
            result += '=';
            const QVariant& value = entry.value();
            // What was left unread, or Qt cannot write again, is written as
            // it was read.
            const auto raw = m_raw.constFind(entry.key().full);
            if (raw != m_raw.cend()) {
                for (int i = 0; i < raw->items.size(); ++i) {
                    if (i != 0)
                        result += ", ";
                    ini_codec::EscapeValue(raw->items.at(i), result, codec);
                }
            } else if (value.userType() == QMetaType::QStringList ||
                (value.userType() == QMetaType::QVariantList && value.toList().size() != 1)) {
                const QVariantList items = value.toList();
                if (items.isEmpty())
                    result += "@Invalid()";
                for (int i = 0; i < items.size(); ++i) {
                    if (i != 0)
                        result += ", ";
                    ini_codec::EscapeValue(ini_codec::VariantToString(items.at(i)), result, codec);
                }
            } else {
                ini_codec::EscapeValue(ini_codec::VariantToString(value), result, codec);
            }
            result += '\n';
        }
    }
    return result;
}

QString IniDocument::FirstChangeNotIn(const IniDocument& reread) const
{
    for (const QString& key : m_added) {
        const auto found = reread.m_values.constFind(key);
        if (found == reread.m_values.cend() || !ini_codec::ReadsAsSet(*found, m_values.value(key)))
            return key;
    }
    for (const QString& key : m_removed) {
        if (reread.m_values.contains(key))
            return key;
    }
    return QString();
}

bool IniDocument::Stores(const QString& key, const QVariant& value, qint64* bytes) const
{
    IniDocument alone = Blank();
    alone.SetValue(key, value);
    const QByteArray written = alone.ToBytes();
    if (bytes != nullptr)
        *bytes = written.size();
    return alone.FirstChangeNotIn(Parse(written)).isEmpty();
}

#if defined(ELD_TEST_HOOKS)
void IniDocument::EncodeUnitAtATimeForTest(bool on)
{
    ini_codec::g_unitAtATime = on;
}
#endif
