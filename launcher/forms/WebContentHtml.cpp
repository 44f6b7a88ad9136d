#include "forms/WebContentHtml.h"

#include <QHash>
#include <QSet>
#include <QUrl>
#include <QVector>

#include <algorithm>
#include <array>
#include <cctype>

namespace {

// What an element holds.
enum class Content {
    Flow, // text, inline and block elements
    Phrasing, // text and inline elements
    ListItems, // li
    Terms, // dt, dd
    TableParts, // thead, tbody, tfoot, tr (in an implied tbody)
    Rows, // tr
    Cells, // td, th
};

// Where an element may stand.
enum class Place {
    Inline, // in flow or phrasing content
    Block, // in flow content (an open p is closed for it, as the parser does)
    InList, // li: in ul or ol
    InTerms, // dt, dd: in dl
    InTable, // thead, tbody, tfoot: in table
    InSection, // tr: in a section (an implied tbody in a table)
    InRow, // td, th: in tr (implied tr and tbody)
};

// The attributes an element may keep, beyond id and class.
enum Attribute : unsigned {
    kHref = 1u << 0,
    kSrc = 1u << 1,
    kAlt = 1u << 2,
    kSize = 1u << 3, // width, height
    kFont = 1u << 4, // color, size
    kAlign = 1u << 5,
    kValign = 1u << 6,
};

struct Rule {
    const char* name;
    Content content;
    Place place;
    bool isVoid;
    unsigned attributes;
};

// Every element the engine is given. None of them has a parsing rule of its
// own that the balanced writing below does not keep (the formatting
// elements are always closed explicitly, so the parser never opens one
// again; li, dt, dd, cells and rows stand only where the parser keeps them).
constexpr std::array<Rule, 52> kRules = {{
    {"a", Content::Phrasing, Place::Inline, false, kHref},
    {"abbr", Content::Phrasing, Place::Inline, false, 0},
    {"b", Content::Phrasing, Place::Inline, false, 0},
    {"big", Content::Phrasing, Place::Inline, false, 0},
    {"blockquote", Content::Flow, Place::Block, false, 0},
    {"br", Content::Phrasing, Place::Inline, true, 0},
    {"center", Content::Flow, Place::Block, false, 0},
    {"cite", Content::Phrasing, Place::Inline, false, 0},
    {"code", Content::Phrasing, Place::Inline, false, 0},
    {"dd", Content::Flow, Place::InTerms, false, 0},
    {"del", Content::Phrasing, Place::Inline, false, 0},
    {"div", Content::Flow, Place::Block, false, kAlign},
    {"dl", Content::Terms, Place::Block, false, 0},
    {"dt", Content::Phrasing, Place::InTerms, false, 0},
    {"em", Content::Phrasing, Place::Inline, false, 0},
    {"font", Content::Phrasing, Place::Inline, false, kFont},
    {"h1", Content::Phrasing, Place::Block, false, kAlign},
    {"h2", Content::Phrasing, Place::Block, false, kAlign},
    {"h3", Content::Phrasing, Place::Block, false, kAlign},
    {"h4", Content::Phrasing, Place::Block, false, kAlign},
    {"h5", Content::Phrasing, Place::Block, false, kAlign},
    {"h6", Content::Phrasing, Place::Block, false, kAlign},
    {"hr", Content::Flow, Place::Block, true, 0},
    {"i", Content::Phrasing, Place::Inline, false, 0},
    {"img", Content::Phrasing, Place::Inline, true, kSrc | kAlt | kSize},
    {"ins", Content::Phrasing, Place::Inline, false, 0},
    {"kbd", Content::Phrasing, Place::Inline, false, 0},
    {"li", Content::Flow, Place::InList, false, 0},
    {"mark", Content::Phrasing, Place::Inline, false, 0},
    {"ol", Content::ListItems, Place::Block, false, 0},
    {"p", Content::Phrasing, Place::Block, false, kAlign},
    {"pre", Content::Phrasing, Place::Block, false, 0},
    {"q", Content::Phrasing, Place::Inline, false, 0},
    {"s", Content::Phrasing, Place::Inline, false, 0},
    {"samp", Content::Phrasing, Place::Inline, false, 0},
    {"small", Content::Phrasing, Place::Inline, false, 0},
    {"span", Content::Phrasing, Place::Inline, false, 0},
    {"strike", Content::Phrasing, Place::Inline, false, 0},
    {"strong", Content::Phrasing, Place::Inline, false, 0},
    {"sub", Content::Phrasing, Place::Inline, false, 0},
    {"sup", Content::Phrasing, Place::Inline, false, 0},
    {"table", Content::TableParts, Place::Block, false, 0},
    {"tbody", Content::Rows, Place::InTable, false, 0},
    {"td", Content::Flow, Place::InRow, false, kAlign | kValign},
    {"tfoot", Content::Rows, Place::InTable, false, 0},
    {"th", Content::Flow, Place::InRow, false, kAlign | kValign},
    {"thead", Content::Rows, Place::InTable, false, 0},
    {"tr", Content::Cells, Place::InSection, false, 0},
    {"tt", Content::Phrasing, Place::Inline, false, 0},
    {"u", Content::Phrasing, Place::Inline, false, 0},
    {"ul", Content::ListItems, Place::Block, false, 0},
    {"var", Content::Phrasing, Place::Inline, false, 0},
}};

// Elements whose content the tokenizer reads as text up to their end tag
// (raw text and escapable raw text): none is kept, nor their content.
constexpr std::array<const char*, 9> kRawText = {
    "iframe", "noembed", "noframes", "plaintext", "script", "style", "textarea", "title", "xmp"};
// Elements dropped with everything in them: content no page shows (inline
// graphics, media, a template, a form's list, an object's fallback).
constexpr std::array<const char*, 11> kDroppedWithContent = {"applet", "audio", "canvas", "datalist",
    "frameset", "math", "object", "select", "svg", "template", "video"};

constexpr int kMaxUrlLength = 2048;
constexpr int kMaxTextAttribute = 256;
constexpr int kMaxNameAttribute = 64;

// What a tag's name (in lower case) stands for.
struct TagKind {
    const Rule* rule = nullptr; // an element the engine is given
    bool raw = false; // its content is text up to its end tag (and dropped)
    bool dropped = false; // dropped with everything in it
};

TagKind KindOfTag(const QString& name)
{
    static const QHash<QString, TagKind> kinds = [] {
        QHash<QString, TagKind> table;
        for (const Rule& rule : kRules)
            table[QString::fromLatin1(rule.name)].rule = &rule;
        for (const char* name : kRawText)
            table[QString::fromLatin1(name)].raw = true;
        for (const char* name : kDroppedWithContent)
            table[QString::fromLatin1(name)].dropped = true;
        return table;
    }();
    return kinds.value(name);
}

const Rule* RuleOf(const char* name)
{
    return KindOfTag(QString::fromLatin1(name)).rule;
}

bool IsSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
        c == QLatin1Char('\f') || c == QLatin1Char('\r');
}

bool IsAsciiLetter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// A table, a section, a row or a cell.
bool IsTablePart(const Rule& rule)
{
    return rule.content == Content::TableParts || rule.content == Content::Rows ||
        rule.content == Content::Cells || rule.place == Place::InRow;
}

// The one element whose text keeps its line breaks.
bool IsPreformatted(const Rule& rule)
{
    static const Rule* const pre = RuleOf("pre");
    return &rule == pre;
}

bool IsHeading(QStringView name)
{
    return name.size() == 2 && name[0] == QLatin1Char('h') && name[1] >= QLatin1Char('1') &&
        name[1] <= QLatin1Char('6');
}

// `text` in lower case (ASCII letters only) into `lower`, whose storage is
// used again from one tag to the next.
void LowerAscii(QStringView text, QString* lower)
{
    lower->resize(text.size());
    QChar* out = lower->data();
    for (const QChar c : text)
        *out++ = c.unicode() >= 'A' && c.unicode() <= 'Z' ? QChar(c.unicode() + ('a' - 'A')) : c;
}

// `text` written as an attribute's value in double quotes: character
// references handed on, every character that could end the value or start
// markup escaped, NUL left out.
QString AttributeText(QStringView text)
{
    QString written;
    written.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('"'))
            written += QLatin1String("&quot;");
        else if (c == QLatin1Char('<'))
            written += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            written += QLatin1String("&gt;");
        else if (c.unicode() != 0)
            written += c;
    }
    return written;
}

// `value` with its character references decoded, for an address, as the
// parser decodes an attribute's value: the numeric ones and the few named
// ones addresses use; false for any other named reference ended by ';'
// (the address is then dropped). A name not ended by ';' and followed by
// '=' or a letter or digit is no reference ("?a=1&b=2").
bool DecodeReferences(QStringView value, QString* decoded)
{
    static const std::array<std::pair<const char*, char16_t>, 6> kNamed = {
        {{"amp", u'&'}, {"lt", u'<'}, {"gt", u'>'}, {"quot", u'"'}, {"apos", u'\''}, {"nbsp", u'\u00A0'}}};
    const auto alphanumeric = [](QChar c) { return c.unicode() < 128 && std::isalnum(c.unicode()); };
    decoded->clear();
    for (int i = 0; i < value.size(); ++i) {
        if (value[i] != QLatin1Char('&')) {
            *decoded += value[i];
            continue;
        }
        if (i + 1 < value.size() && value[i + 1] == QLatin1Char('#')) {
            const bool hex = i + 2 < value.size() &&
                (value[i + 2] == QLatin1Char('x') || value[i + 2] == QLatin1Char('X'));
            int at = i + (hex ? 3 : 2);
            uint code = 0;
            int count = 0;
            for (; at < value.size() && count < 8; ++at, ++count) {
                const ushort u = value[at].unicode();
                int digit = -1;
                if (u >= '0' && u <= '9')
                    digit = u - '0';
                else if (hex && u >= 'a' && u <= 'f')
                    digit = u - 'a' + 10;
                else if (hex && u >= 'A' && u <= 'F')
                    digit = u - 'A' + 10;
                if (digit < 0)
                    break;
                code = code * (hex ? 16 : 10) + static_cast<uint>(digit);
            }
            if (count == 0) {
                *decoded += value[i]; // "&#" and no digit: no reference
                continue;
            }
            if (at < value.size() && value[at] == QLatin1Char(';'))
                ++at;
            if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                code = 0xFFFD;
            *decoded += QString::fromUcs4(&code, 1);
            i = at - 1;
            continue;
        }
        int end = i + 1;
        while (end < value.size() && end - i <= 32 && alphanumeric(value[end]))
            ++end;
        const QStringView name = value.mid(i + 1, end - i - 1);
        const bool ended = end < value.size() && value[end] == QLatin1Char(';');
        const auto known = std::find_if(kNamed.begin(), kNamed.end(),
            [&](const auto& named) { return name == QLatin1String(named.first); });
        if (known == kNamed.end()) {
            if (ended && !name.isEmpty())
                return false;
            *decoded += value[i];
            continue;
        }
        const bool followed =
            end < value.size() && (value[end] == QLatin1Char('=') || alphanumeric(value[end]));
        if (!ended && (followed || known->second == u'\'')) {
            *decoded += value[i];
            continue;
        }
        *decoded += QChar(known->second);
        i = ended ? end : end - 1;
    }
    return true;
}

// An address the engine may be given: absolute, of one of `schemes` (a web
// address with a host), written again as Qt reads it, so that the engine
// reads the same address; empty when it is none of those.
QString CheckedAddress(QStringView value, bool mailToo)
{
    QString decoded;
    // An address written here takes at most five characters for one ('&' is
    // "&amp;"): longer, it is too long whatever it decodes to.
    if (value.size() > kMaxUrlLength * 5 || !DecodeReferences(value, &decoded))
        return QString();
    // As the engine reads an address: no white space around it, no tab or
    // line break in it.
    decoded = decoded.trimmed();
    decoded.remove(QLatin1Char('\t')).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    const QUrl url(decoded, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    if (!url.isValid() || !(web || (mailToo && scheme == QLatin1String("mailto"))) ||
        (web && url.host().isEmpty()))
        return QString();
    const QString written = url.toString(QUrl::FullyEncoded);
    if (written.size() > kMaxUrlLength)
        return QString();
    return written;
}

bool Matches(QStringView value, int most, bool (*allowed)(QChar))
{
    if (value.isEmpty() || value.size() > most)
        return false;
    for (const QChar c : value)
        if (!allowed(c))
            return false;
    return true;
}

bool NameCharacter(QChar c)
{
    const ushort u = c.unicode();
    return u < 128 && (std::isalnum(u) || u == '-' || u == '_' || u == ' ');
}

bool ColourCharacter(QChar c)
{
    const ushort u = c.unicode();
    return u < 128 && (std::isalnum(u) || u == '#');
}

// A width or height: at most four digits, or three and a percent sign.
bool IsLength(QStringView value)
{
    const bool percent = value.endsWith(QLatin1Char('%'));
    const QStringView digits = percent ? value.chopped(1) : value;
    return Matches(digits, percent ? 3 : 4, [](QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; });
}

bool IsOneOf(QStringView value, std::initializer_list<const char*> words)
{
    for (const char* word : words)
        if (value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// What a character costs (see TextCost).
qint64 CharacterCost(char32_t c)
{
    if (c > 0xFFFF)
        return 2 * WebContentHtml::Budget::kComplexCost; // a surrogate pair, each half complex
    // Bidirectional formatting characters start or end a run in another
    // direction, as a right-to-left letter does.
    if ((c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
        return WebContentHtml::Budget::kComplexCost;
    // Chinese, Japanese and Korean text (ideographs, kana, Hangul
    // syllables, their punctuation and full-width forms) is laid out a
    // character at a time as well, and a line may end after each: a
    // character where a line may end (measured: 43,000 of them in 2,000
    // inline boxes, or a character a line in a quotation too narrow for
    // more, took some 100 ms), so that a licence in these languages is
    // shown as one in English is. Their combining marks are complex.
    const bool wide = (c >= 0x3000 && c < 0x302A) || (c >= 0x3030 && c < 0x3099) ||
        (c >= 0x309B && c < 0x3100) || (c >= 0x3400 && c < 0x4DC0) || (c >= 0x4E00 && c < 0xA000) ||
        (c >= 0xAC00 && c < 0xD7A4) || (c >= 0xF900 && c < 0xFB00) || (c >= 0xFF01 && c < 0xFFEF);
    if (wide)
        return WebContentHtml::Budget::kBreakCost;
    // What the engine lays out a character at a time: Latin, Greek,
    // Cyrillic, Armenian, their extensions, general punctuation.
    const bool simple = c < 0x0300 || (c >= 0x0370 && c < 0x0590) || (c >= 0x1E00 && c < 0x20D0);
    if (!simple)
        return WebContentHtml::Budget::kComplexCost;
    // Where a line may end (white space, punctuation, symbols: anything but
    // a letter, a digit or a mark), a line may be laid out.
    const QChar character(static_cast<char16_t>(c));
    return character.isLetterOrNumber() || character.isMark() ? 1 : WebContentHtml::Budget::kBreakCost;
}

// The named character references that stand for a character of cost 1 (the
// Latin-1 ones, the markup characters and common punctuation). Any other
// name stands for up to two characters of any cost.
bool IsSimpleReference(QStringView name)
{
    static const QSet<QString> names = [] {
        QSet<QString> set;
        for (const char* name : {"amp", "AMP", "lt", "LT", "gt", "GT", "quot", "QUOT", "apos", "nbsp",
                 "iexcl", "cent", "pound", "curren", "yen", "brvbar", "sect", "uml", "copy", "COPY", "ordf",
                 "laquo", "not", "shy", "reg", "REG", "macr", "deg", "plusmn", "sup2", "sup3", "acute",
                 "micro", "para", "middot", "cedil", "sup1", "ordm", "raquo", "frac14", "frac12", "frac34",
                 "iquest", "Agrave", "Aacute", "Acirc", "Atilde", "Auml", "Aring", "AElig", "Ccedil",
                 "Egrave", "Eacute", "Ecirc", "Euml", "Igrave", "Iacute", "Icirc", "Iuml", "ETH", "Ntilde",
                 "Ograve", "Oacute", "Ocirc", "Otilde", "Ouml", "times", "Oslash", "Ugrave", "Uacute",
                 "Ucirc", "Uuml", "Yacute", "THORN", "szlig", "agrave", "aacute", "acirc", "atilde", "auml",
                 "aring", "aelig", "ccedil", "egrave", "eacute", "ecirc", "euml", "igrave", "iacute", "icirc",
                 "iuml", "eth", "ntilde", "ograve", "oacute", "ocirc", "otilde", "ouml", "divide", "oslash",
                 "ugrave", "uacute", "ucirc", "uuml", "yacute", "thorn", "yuml", "OElig", "oelig", "Scaron",
                 "scaron", "Yuml", "fnof", "circ", "tilde", "ensp", "emsp", "thinsp", "ndash", "mdash",
                 "lsquo", "rsquo", "sbquo", "ldquo", "rdquo", "bdquo", "dagger", "Dagger", "bull", "hellip",
                 "permil", "prime", "Prime", "lsaquo", "rsaquo", "oline", "frasl", "euro"})
            set.insert(QString::fromLatin1(name));
        return set;
    }();
    return names.contains(name.toString());
}

bool IsAsciiAlphanumeric(QChar c)
{
    return c.unicode() < 128 && std::isalnum(c.unicode());
}

// What a named reference other than the simple ones stands for, as far as
// clusters go: it may be a combining mark (&DownBreve; is one), so it is
// taken for one.
constexpr char32_t kNamedReference = 0x0300;

// The character reference `text` starts with (at its '&'): its length, 0
// when none starts there; `cost` what the characters it stands for cost,
// `stands` (when given) the character it stands for.
int ReferenceAt(QStringView text, qint64* cost, char32_t* stands = nullptr)
{
    char32_t ignored = 0;
    char32_t& character = stands != nullptr ? *stands : ignored;
    if (text.size() < 2)
        return 0;
    if (text[1] == QLatin1Char('#')) {
        const bool hex = text.size() > 2 && (text[2] == QLatin1Char('x') || text[2] == QLatin1Char('X'));
        int at = hex ? 3 : 2;
        char32_t code = 0;
        bool large = false;
        const int digits = at;
        for (; at < text.size(); ++at) {
            const ushort u = text[at].unicode();
            int digit = -1;
            if (u >= '0' && u <= '9')
                digit = u - '0';
            else if (hex && u < 128 && std::isxdigit(u))
                digit = std::tolower(u) - 'a' + 10;
            if (digit < 0)
                break;
            code = code * (hex ? 16 : 10) + static_cast<char32_t>(digit);
            large = large || code > 0x10FFFF;
            if (large)
                code = 0x110000;
        }
        if (at == digits)
            return 0;
        if (at < text.size() && text[at] == QLatin1Char(';'))
            ++at;
        // As the parser reads it: what is no character becomes U+FFFD; the
        // C1 controls stand for the characters of windows-1252 (priced as
        // complex, as some are).
        if (code == 0 || large || (code >= 0xD800 && code <= 0xDFFF))
            code = 0xFFFD;
        *cost = code >= 0x80 && code <= 0x9F ? WebContentHtml::Budget::kComplexCost : CharacterCost(code);
        character = code;
        return at;
    }
    int end = 1;
    while (end < text.size() && IsAsciiAlphanumeric(text[end]))
        ++end;
    if (end == 1)
        return 0;
    if (end < text.size() && text[end] == QLatin1Char(';')) {
        const bool simple = IsSimpleReference(text.mid(1, end - 1));
        *cost = simple ? 1 : 2 * WebContentHtml::Budget::kComplexCost;
        character = simple ? U'a' : kNamedReference;
        return end + 1;
    }
    // A name not ended by ';' stands for a Latin-1 character if anything.
    *cost = 1;
    character = U'a';
    return end;
}

// A grapheme cluster: what the engine shapes and measures as one. Each time
// it measures a part of a line it shapes the clusters there whole, so a
// cluster costs it about the square of its length (one of 10,000 combining
// marks held an alert more than a second, as many marks on letters of their
// own a twentieth of that).
struct Cluster {
    qint64 length = 0; // characters in the cluster so far
    char32_t last = 0; // its last character; 0 before any
};

bool IsJamo(char32_t c)
{
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xD7B0 && c <= 0xD7FF);
}

// The characters that join the one after them (Unicode's Prepend).
bool IsPrepend(char32_t c)
{
    return (c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F || c == 0x0890 || c == 0x0891 ||
        c == 0x08E2 || c == 0x0D4E || c == 0x110BD || c == 0x110CD || c == 0x111C2 || c == 0x111C3 ||
        c == 0x1193F || c == 0x11941 || c == 0x11A3A || (c >= 0x11A84 && c <= 0x11A89) || c == 0x11D46;
}

// Whether `c` after `last` continues a cluster: a mark, a joiner, a
// variation selector, an emoji modifier or tag, a Hangul jamo after a jamo
// or a syllable, anything after a joiner or a prepended character. A few
// characters Unicode's rules would start a cluster with are taken as
// continuing one: a cluster is never priced as shorter than it is.
bool Continues(char32_t last, char32_t c)
{
    if (last == 0)
        return false;
    if (last == 0x200D || IsPrepend(last))
        return true;
    switch (QChar::category(static_cast<uint>(c))) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing: return true;
    default: break;
    }
    if (c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
        (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF) || c == kNamedReference)
        return true;
    return IsJamo(c) && (IsJamo(last) || (last >= 0xAC00 && last <= 0xD7A3));
}

// What a character costs beyond its own as part of `cluster`: as many as
// the characters already in the cluster it continues (a cluster of n
// characters n(n - 1)/2 in all), nothing when it starts one.
qint64 ClusterCost(Cluster& cluster, char32_t c)
{
    const bool continues = Continues(cluster.last, c);
    const qint64 cost = continues ? cluster.length : 0;
    cluster.length = continues ? cluster.length + 1 : 1;
    cluster.last = c;
    return cost;
}

// How text is read for its cost.
enum class Reading {
    Plain, // characters only
    Markup, // character references stand for what they name
    Preformatted, // markup in which each line break starts a line
};

// What the piece of `text` at `at` costs (a character; a surrogate pair; in
// markup a character reference: what it stands for, and no less than its
// own characters; in preformatted markup a line break kLineCost more) and
// in `length` how long it is.
qint64 PieceCost(QStringView text, int at, Reading reading, int* length, Cluster& cluster)
{
    const QChar c = text[at];
    if (c.isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
        *length = 2;
        return 2 * WebContentHtml::Budget::kComplexCost +
            ClusterCost(cluster, QChar::surrogateToUcs4(c, text[at + 1]));
    }
    if (reading != Reading::Plain && c == QLatin1Char('&')) {
        qint64 stands = 0;
        char32_t character = 0;
        if (const int reference = ReferenceAt(text.mid(at), &stands, &character); reference > 0) {
            *length = reference;
            return qMax<qint64>(reference, stands) + ClusterCost(cluster, character);
        }
    }
    *length = 1;
    const qint64 clustered = ClusterCost(cluster, c.unicode());
    if (reading == Reading::Preformatted && (c == QLatin1Char('\n') || c == QLatin1Char('\r'))) {
        // "\r\n" is one line break.
        if (c == QLatin1Char('\r') && at + 1 < text.size() && text[at + 1] == QLatin1Char('\n'))
            *length = 2;
        return *length + WebContentHtml::Budget::kLineCost + clustered;
    }
    return CharacterCost(c.unicode()) + clustered;
}

qint64 CostOf(QStringView text, Reading reading)
{
    Cluster cluster;
    qint64 cost = 0;
    for (int at = 0, length = 0; at < text.size(); at += length)
        cost += PieceCost(text, at, reading, &length, cluster);
    return cost;
}

// How much of `text` the budget's text takes (whole pieces: never half a
// surrogate pair or a reference), taken from it; the budget is exhausted
// when that is not all. `cluster` is the cluster the text may continue (the
// text written before it, when no element came between).
int Affordable(QStringView text, Reading reading, WebContentHtml::Budget& budget, Cluster& cluster)
{
    qint64 cost = 0;
    int taken = 0;
    for (int length = 0; taken < text.size(); taken += length) {
        const qint64 one = PieceCost(text, taken, reading, &length, cluster);
        if (cost + one > budget.textCost)
            break;
        cost += one;
    }
    if (taken < text.size())
        budget.exhausted = true;
    budget.textCost -= cost;
    return taken;
}

// Where each attribute an element may keep is in Attributes (the order of
// its kNames, valign last).
enum AttributeIndex {
    kId,
    kClass,
    kHrefIndex,
    kSrcIndex,
    kAltIndex,
    kWidth,
    kHeight,
    kColor,
    kSizeIndex,
    kAlignIndex,
    kValignIndex
};

// The attributes a start tag carried that an element could keep (the first
// of each name, as the parser keeps).
struct Attributes {
    static constexpr std::array<const char*, 10> kNames = {
        "id", "class", "href", "src", "alt", "width", "height", "color", "size", "align"};
    std::array<QStringView, 11> values;
    std::array<bool, 11> present{};

    // Index of `name` (lower case), -1 for a name no element keeps.
    static int IndexOf(QStringView name)
    {
        if (name.compare(QLatin1String("valign"), Qt::CaseInsensitive) == 0)
            return 10;
        for (size_t i = 0; i < kNames.size(); ++i)
            if (name.compare(QLatin1String(kNames[i]), Qt::CaseInsensitive) == 0)
                return static_cast<int>(i);
        return -1;
    }
    void Set(int index, QStringView value)
    {
        if (index >= 0 && !present[index]) {
            present[index] = true;
            values[index] = value;
        }
    }
    QStringView Get(int index) const { return present[index] ? values[index] : QStringView(); }
    bool Has(int index) const { return present[index]; }
};

// Where the comment whose text starts at `from` ends: after the first "-->"
// or "--!>", found in one pass (not each searched to the end of `s`, which
// every comment of a document without the other would do), or the end.
int CommentEnd(QStringView s, int from)
{
    for (int at = s.indexOf(QLatin1String("--"), from); at >= 0;
         at = s.indexOf(QLatin1String("--"), at + 1)) {
        if (at + 2 < s.size() && s[at + 2] == QLatin1Char('>'))
            return at + 3;
        if (at + 3 < s.size() && s[at + 2] == QLatin1Char('!') && s[at + 3] == QLatin1Char('>'))
            return at + 4;
    }
    return s.size();
}

// What a plain writing writes for `rule`: blocks as they are; a list's
// items, a definition list's terms and a table's cells as blocks of their
// own ("div"), the lists, the tables and their parts not at all (null: they
// are still read, so that their items end one another as the parser ends
// them, and what text stands in them goes to the block around them).
// Inline elements are left out before they get here.
const char* PlainName(const Rule& rule)
{
    if (rule.place == Place::InList || rule.place == Place::InTerms || rule.place == Place::InRow)
        return "div";
    if (rule.content != Content::Flow && rule.content != Content::Phrasing)
        return nullptr;
    return rule.name;
}

// One open element.
struct Open {
    const Rule* rule;
    const char* written; // the name written; null when the element is not (in a dropped cell, or plainly)
    bool dropped; // a dropped cell itself
    int cells; // a row's cells so far
};

// Reads a peer's markup and writes what the engine may be given of it.
class Writer {
public:
    // `plain`: the text and its blocks only, however many they are (see
    // PlainName): no inline element (a line break and a picture aside), no
    // cell dropped, no text left out for want of elements.
    explicit Writer(WebContentHtml::Budget& budget, bool plain = false)
        : m_budget(budget), m_plain(plain), m_stopped(budget.exhausted)
    {
    }

    void Read(QStringView html);
    // Closes every element still open; the markup written.
    QString Finish();

private:
    void OnText(QStringView text);
    void OnStartTag(QStringView name, const TagKind& kind, const Attributes& attributes, bool selfClosing);
    void OnEndTag(QStringView name, const TagKind& kind);

    // `text` within the budget's text, escaped as the engine must read it as
    // text; the rest is left out (and the budget ends).
    void WriteText(QStringView text);
    // Opens `rule` (writes its start tag, unless in a dropped cell) within
    // the depth and the budget; false when it could not.
    bool OpenElement(const Rule* rule, const Attributes& attributes, bool dropped = false);
    // Closes the open elements from the top down to `index`, which included.
    void CloseDownTo(int index);
    QString AttributesOf(const Rule& rule, const Attributes& attributes) const;
    Content CurrentContent() const { return m_open.isEmpty() ? Content::Flow : m_open.last().rule->content; }
    bool Writing() const { return m_dropped == 0 && !m_stopped; }
    void Stop()
    {
        m_budget.exhausted = true;
        m_stopped = true;
    }

    void PlaceInline(const Rule* rule, const Attributes& attributes);
    void PlaceBlock(const Rule* rule, const Attributes& attributes);
    void PlaceListItem(const Rule* rule, const Attributes& attributes);
    void PlaceInTable(const Rule* rule, const Attributes& attributes);

    WebContentHtml::Budget& m_budget;
    const bool m_plain;
    QString m_out;
    // The cluster the next text written continues: text read after a tag
    // that was left out joins the text before it.
    Cluster m_cluster;
    QVector<Open> m_open;
    int m_dropped = 0; // dropped cells open
    int m_preformatted = 0; // pre elements open
    bool m_stopped;
    QString m_name; // the tag being read, in lower case
    // The element being dropped with its content, and how deep in it.
    QString m_skipping;
    int m_skipDepth = 0;
};

void Writer::Read(QStringView s)
{
    const int n = s.size();
    int i = 0;
    const auto skipTo = [&](QLatin1String end, int from) {
        const int at = s.indexOf(end, from);
        return at < 0 ? n : at + end.size();
    };
    while (i < n && !m_stopped) {
        if (s[i] != QLatin1Char('<')) {
            int next = s.indexOf(QLatin1Char('<'), i);
            if (next < 0)
                next = n;
            OnText(s.mid(i, next - i));
            i = next;
            continue;
        }
        if (i + 1 >= n) {
            OnText(s.mid(i));
            break;
        }
        const QChar c = s[i + 1];
        if (c == QLatin1Char('!')) {
            if (s.mid(i + 2).startsWith(QLatin1String("--"))) {
                // A comment: "<!-->" and "<!--->" end at once.
                const int body = i + 4;
                if (s.mid(body).startsWith(QLatin1Char('>')))
                    i = body + 1;
                else if (s.mid(body).startsWith(QLatin1String("->")))
                    i = body + 2;
                else
                    i = CommentEnd(s, body);
            } else {
                i = skipTo(QLatin1String(">"), i + 2); // a document type, CDATA, anything else
            }
            continue;
        }
        if (c == QLatin1Char('?')) {
            i = skipTo(QLatin1String(">"), i + 2);
            continue;
        }
        const bool end = c == QLatin1Char('/');
        const int nameAt = i + (end ? 2 : 1);
        if (nameAt >= n) {
            OnText(s.mid(i));
            break;
        }
        if (!IsAsciiLetter(s[nameAt])) {
            if (!end) {
                OnText(s.mid(i, 1)); // a '<' that starts no tag
                ++i;
            } else if (s[nameAt] == QLatin1Char('>')) {
                i = nameAt + 1; // "</>"
            } else {
                i = skipTo(QLatin1String(">"), nameAt); // "</" and no letter: a comment
            }
            continue;
        }
        int k = nameAt;
        while (k < n && !IsSpace(s[k]) && s[k] != QLatin1Char('/') && s[k] != QLatin1Char('>'))
            ++k;
        LowerAscii(s.mid(nameAt, k - nameAt), &m_name);
        const QString& name = m_name;
        Attributes attributes;
        bool selfClosing = false;
        bool closed = false;
        while (k < n) {
            while (k < n && IsSpace(s[k]))
                ++k;
            if (k >= n)
                break;
            if (s[k] == QLatin1Char('>')) {
                ++k;
                closed = true;
                break;
            }
            if (s[k] == QLatin1Char('/')) {
                ++k;
                if (k < n && s[k] == QLatin1Char('>')) {
                    selfClosing = true;
                    ++k;
                    closed = true;
                    break;
                }
                continue;
            }
            const int attributeAt = k++;
            while (k < n && !IsSpace(s[k]) && s[k] != QLatin1Char('/') && s[k] != QLatin1Char('>') &&
                s[k] != QLatin1Char('='))
                ++k;
            const int index =
                k - attributeAt <= 6 ? Attributes::IndexOf(s.mid(attributeAt, k - attributeAt)) : -1;
            int after = k;
            while (after < n && IsSpace(s[after]))
                ++after;
            QStringView value;
            if (after < n && s[after] == QLatin1Char('=')) {
                k = after + 1;
                while (k < n && IsSpace(s[k]))
                    ++k;
                if (k < n && (s[k] == QLatin1Char('"') || s[k] == QLatin1Char('\''))) {
                    const int close = s.indexOf(s[k], k + 1);
                    if (close < 0) {
                        k = n;
                        break;
                    }
                    value = s.mid(k + 1, close - k - 1);
                    k = close + 1;
                } else {
                    const int valueAt = k;
                    while (k < n && !IsSpace(s[k]) && s[k] != QLatin1Char('>'))
                        ++k;
                    value = s.mid(valueAt, k - valueAt);
                }
            }
            attributes.Set(index, value);
        }
        // A tag the document ends in is no tag.
        if (!closed)
            break;
        i = k;
        const TagKind kind = KindOfTag(name);
        if (end) {
            OnEndTag(name, kind);
            continue;
        }
        OnStartTag(name, kind, attributes, selfClosing);
        if (kind.raw) {
            // Its content is text up to its end tag, and dropped.
            if (name == QLatin1String("plaintext"))
                break;
            int at = i;
            for (;;) {
                at = s.indexOf(QLatin1String("</"), at);
                if (at < 0 ||
                    (s.mid(at + 2).startsWith(name, Qt::CaseInsensitive) &&
                        (at + 2 + name.size() >= n || IsSpace(s[at + 2 + name.size()]) ||
                            s[at + 2 + name.size()] == QLatin1Char('/') ||
                            s[at + 2 + name.size()] == QLatin1Char('>'))))
                    break;
                at += 2;
            }
            i = at < 0 ? n : at;
        }
    }
}

void Writer::OnText(QStringView text)
{
    if (m_skipDepth > 0 || !Writing())
        return;
    const Content content = CurrentContent();
    // Lists and tables hold no text of their own; plainly, what stands in
    // one goes to the block around it (they are not written).
    if (content != Content::Flow && content != Content::Phrasing && !m_plain)
        return;
    WriteText(text);
}

void Writer::WriteText(QStringView text)
{
    // A reference the text ends in unfinished ("&#15", "&rl") would read on
    // into the next text written, where a tag the door leaves out stood
    // between them ("&rl<x>m;" is no "&rlm;"): one the engine reads as it is
    // (a number, a known name) is ended with ';' as it reads the same, any
    // other's '&' is written as text, which is what the engine shows of it.
    // NUL is left out first, so that what follows is read as it is written.
    QString written = text.toString().remove(QChar(0));
    if (const int amp = written.lastIndexOf(QLatin1Char('&')); amp >= 0 &&
        std::all_of(written.cbegin() + amp + 1, written.cend(),
            [](QChar c) { return IsAsciiAlphanumeric(c) || c == QLatin1Char('#'); })) {
        const QStringView tail = QStringView(written).mid(amp + 1);
        qint64 stands = 0;
        const bool end = (tail.startsWith(QLatin1Char('#')) &&
                             ReferenceAt(QStringView(written).mid(amp), &stands) == tail.size() + 1) ||
            (!tail.isEmpty() && IsSimpleReference(tail));
        if (end)
            written += QLatin1Char(';');
        else
            written.replace(amp, 1, QLatin1String("&amp;"));
    }
    text = written;
    const int taken =
        Affordable(text, m_preformatted > 0 ? Reading::Preformatted : Reading::Markup, m_budget, m_cluster);
    m_out.reserve(m_out.size() + taken);
    for (int i = 0; i < taken; ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('<'))
            m_out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            m_out += QLatin1String("&gt;");
        else if (c.unicode() != 0)
            m_out += c;
    }
    if (taken < text.size())
        Stop();
}

void Writer::OnStartTag(QStringView name, const TagKind& kind, const Attributes& attributes, bool selfClosing)
{
    if (m_skipDepth > 0) {
        if (name == m_skipping && !selfClosing)
            ++m_skipDepth;
        return;
    }
    if (kind.dropped) {
        // Inline graphics close themselves as XML does.
        if (!(selfClosing && (name == QLatin1String("svg") || name == QLatin1String("math")))) {
            m_skipping = name.toString();
            m_skipDepth = 1;
        }
        return;
    }
    const Rule* rule = kind.rule;
    if (rule == nullptr)
        return; // the tag only: what it holds stays
    switch (rule->place) {
    case Place::Inline: PlaceInline(rule, attributes); break;
    case Place::Block: PlaceBlock(rule, attributes); break;
    case Place::InList:
    case Place::InTerms: PlaceListItem(rule, attributes); break;
    case Place::InTable:
    case Place::InSection:
    case Place::InRow: PlaceInTable(rule, attributes); break;
    }
}

void Writer::PlaceInline(const Rule* rule, const Attributes& attributes)
{
    const Content content = CurrentContent();
    if (content != Content::Flow && content != Content::Phrasing)
        return;
    if (m_plain && !rule->isVoid)
        return; // plainly, no formatting and no link: the tag only
    // A picture is its address: without one the engine may load, none.
    if ((rule->attributes & kSrc) && CheckedAddress(attributes.Get(kSrcIndex), false).isEmpty())
        return;
    if (rule->name == QLatin1String("a")) {
        // A link in a link: the parser ends the first; so is it ended here.
        for (int i = m_open.size() - 1; i >= 0 && m_open[i].rule->place == Place::Inline; --i) {
            if (m_open[i].rule == rule) {
                CloseDownTo(i);
                break;
            }
        }
    }
    // Lines of text in inline elements are laid out as boxes in boxes: past
    // the bound, the tag only.
    if (!rule->isVoid && std::count_if(m_open.begin(), m_open.end(), [](const Open& open) {
            return open.rule->place == Place::Inline;
        }) >= WebContentHtml::Budget::kMaxInlineDepth)
        return;
    // Text in a big is larger than around it, in a big in a big larger
    // again, and so on: 31 of them, glyphs of thousands of pixels. So one
    // only: a big in a big is its tag only.
    if (rule->name == QLatin1String("big") &&
        std::any_of(m_open.begin(), m_open.end(), [rule](const Open& open) { return open.rule == rule; }))
        return;
    (void)OpenElement(rule, attributes); // past the depth: the tag only
}

void Writer::PlaceBlock(const Rule* rule, const Attributes& attributes)
{
    if (CurrentContent() == Content::Phrasing) {
        // The parser ends an open paragraph for a block; nothing else that
        // holds only phrasing content takes one (the tag is dropped).
        int i = m_open.size() - 1;
        while (i >= 0 && m_open[i].rule->place == Place::Inline)
            --i;
        if (i >= 0 && m_open[i].rule->name == QLatin1String("p"))
            CloseDownTo(i);
    }
    if (CurrentContent() != Content::Flow)
        return;
    (void)OpenElement(rule, attributes);
}

void Writer::PlaceListItem(const Rule* rule, const Attributes& attributes)
{
    const bool item = rule->place == Place::InList;
    const Content list = item ? Content::ListItems : Content::Terms;
    // As the parser looks for the item to end: past paragraphs, divisions
    // and inline elements, no further.
    for (int i = m_open.size() - 1; i >= 0; --i) {
        const Rule* open = m_open[i].rule;
        if (open->place == rule->place) {
            CloseDownTo(i);
            break;
        }
        if (open->content == list)
            break;
        if (open->place != Place::Inline && open->name != QLatin1String("p") &&
            open->name != QLatin1String("div"))
            return;
    }
    if (CurrentContent() == list)
        (void)OpenElement(rule, attributes);
}

void Writer::PlaceInTable(const Rule* rule, const Attributes& attributes)
{
    static const Rule* const tbody = RuleOf("tbody");
    static const Rule* const tr = RuleOf("tr");
    static const Attributes none;
    // Down to the nearest table part that takes `rule`: cells, rows and
    // sections in the way are ended, as the parser ends them.
    for (int i = m_open.size() - 1; i >= 0; --i) {
        const Place open = m_open[i].rule->place;
        const Content content = m_open[i].rule->content;
        if (open == Place::InRow || (open == Place::InSection && rule->place != Place::InRow) ||
            (open == Place::InTable && rule->place == Place::InTable)) {
            CloseDownTo(i);
            continue; // the same index again: its parent now
        }
        if (content == Content::Cells || content == Content::Rows || content == Content::TableParts) {
            // A section in a table, a row in a section (or a table: an
            // implied section), a cell in a row (or a section or table:
            // implied ones).
            if (content == Content::TableParts && rule->place != Place::InTable && !OpenElement(tbody, none))
                return;
            if (CurrentContent() == Content::Rows && rule->place == Place::InRow && !OpenElement(tr, none))
                return;
            if (rule->place == Place::InRow) {
                Open& row = m_open.last();
                // A row's cells past the bound are dropped with all they hold.
                const bool dropped = row.cells >= WebContentHtml::Budget::kMaxCells && !m_plain;
                if (!dropped)
                    ++row.cells;
                (void)OpenElement(rule, attributes, dropped);
                return;
            }
            (void)OpenElement(rule, attributes);
            return;
        }
    }
}

void Writer::OnEndTag(QStringView name, const TagKind& kind)
{
    if (m_skipDepth > 0) {
        if (name == m_skipping)
            --m_skipDepth;
        return;
    }
    const Rule* rule = kind.rule;
    if (rule == nullptr || rule->isVoid)
        return;
    const bool heading = IsHeading(name);
    for (int i = m_open.size() - 1; i >= 0; --i) {
        const Rule* open = m_open[i].rule;
        if (open == rule || (heading && IsHeading(QString::fromLatin1(open->name)))) {
            CloseDownTo(i);
            return;
        }
        // What the parser does not close across for this end tag.
        if (rule->place == Place::Inline) {
            if (open->place != Place::Inline)
                return;
        } else if (open->content == Content::TableParts) {
            return; // a table (not the one ended)
        } else if (!IsTablePart(*rule) &&
            (open->place == Place::InRow ||
                (rule->place == Place::InList && open->content == Content::ListItems) ||
                (rule->place == Place::InTerms && open->content == Content::Terms))) {
            return;
        }
    }
}

bool Writer::OpenElement(const Rule* rule, const Attributes& attributes, bool dropped)
{
    // A block past the depth or the elements of a plain writing is its tag
    // only, its text set apart from the text before it.
    const auto apart = [&] {
        if (m_plain && (rule->place != Place::Inline || rule->isVoid))
            WriteText(u" ");
        return false;
    };
    if (m_open.size() >= WebContentHtml::Budget::kMaxDepth)
        return apart();
    const char* name = m_plain ? PlainName(*rule) : rule->name;
    const bool writing = Writing() && !dropped && name != nullptr;
    if (writing) {
        if (m_budget.elements <= 0 && m_plain)
            return apart();
        const Rule& written = name == rule->name ? *rule : *RuleOf(name);
        const QString attributesWritten = AttributesOf(written, attributes);
        const qint64 cost = CostOf(attributesWritten, Reading::Markup);
        if (m_budget.elements <= 0 || cost > m_budget.textCost) {
            Stop();
            return false;
        }
        --m_budget.elements;
        m_budget.textCost -= cost;
        m_out += QLatin1Char('<') + QLatin1String(name) + attributesWritten + QLatin1Char('>');
        m_cluster = Cluster();
    }
    if (!rule->isVoid) {
        m_open.append({rule, writing ? name : nullptr, dropped, 0});
        if (dropped)
            ++m_dropped;
        if (IsPreformatted(*rule))
            ++m_preformatted;
    }
    return true;
}

void Writer::CloseDownTo(int index)
{
    while (m_open.size() > index) {
        const Open top = m_open.takeLast();
        if (top.written != nullptr) {
            m_out += QLatin1String("</") + QLatin1String(top.written) + QLatin1Char('>');
            m_cluster = Cluster();
        }
        if (top.dropped)
            --m_dropped;
        if (IsPreformatted(*top.rule))
            --m_preformatted;
    }
}

QString Writer::AttributesOf(const Rule& rule, const Attributes& attributes) const
{
    QString written;
    const auto add = [&](const char* name, const QString& value) {
        written += QLatin1Char(' ') + QLatin1String(name) + QLatin1String("=\"") + value + QLatin1Char('"');
    };
    for (const auto& [index, name] : {std::pair{kId, "id"}, std::pair{kClass, "class"}}) {
        const QStringView value = attributes.Get(index);
        if (Matches(value, kMaxNameAttribute, NameCharacter))
            add(name, value.toString());
    }
    if (rule.attributes & kHref) {
        const QString address = CheckedAddress(attributes.Get(kHrefIndex), true);
        if (!address.isEmpty())
            add("href", AttributeText(QString(address).replace(QLatin1Char('&'), QLatin1String("&amp;"))));
    }
    if (rule.attributes & kSrc) {
        const QString address = CheckedAddress(attributes.Get(kSrcIndex), false);
        if (!address.isEmpty())
            add("src", AttributeText(QString(address).replace(QLatin1Char('&'), QLatin1String("&amp;"))));
    }
    if ((rule.attributes & kAlt) && attributes.Has(kAltIndex)) {
        // Bounded as written (escaped), so that it reads back the same.
        const QString alternative = AttributeText(attributes.Get(kAltIndex));
        if (alternative.size() <= kMaxTextAttribute)
            add("alt", alternative);
    }
    if (rule.attributes & kSize) {
        for (const auto& [index, name] : {std::pair{kWidth, "width"}, std::pair{kHeight, "height"}})
            if (IsLength(attributes.Get(index)))
                add(name, attributes.Get(index).toString());
    }
    if (rule.attributes & kFont) {
        if (Matches(attributes.Get(kColor), 32, ColourCharacter))
            add("color", attributes.Get(kColor).toString());
        const QStringView size = attributes.Get(kSizeIndex);
        const QStringView digit =
            size.startsWith(QLatin1Char('+')) || size.startsWith(QLatin1Char('-')) ? size.mid(1) : size;
        if (digit.size() == 1 && digit[0] >= QLatin1Char('1') && digit[0] <= QLatin1Char('7'))
            add("size", size.toString());
    }
    if ((rule.attributes & kAlign) &&
        IsOneOf(attributes.Get(kAlignIndex), {"left", "right", "center", "justify"}))
        add("align", attributes.Get(kAlignIndex).toString().toLower());
    if ((rule.attributes & kValign) &&
        IsOneOf(attributes.Get(kValignIndex), {"top", "middle", "bottom", "baseline"}))
        add("valign", attributes.Get(kValignIndex).toString().toLower());
    return written;
}

QString Writer::Finish()
{
    CloseDownTo(0); // the end tags of what is open, stopped or not
    return m_out;
}

} // namespace

QString WebContentHtml::Fragment(const QString& html, Budget& budget)
{
    Writer writer(budget);
    writer.Read(html);
    return writer.Finish();
}

QString WebContentHtml::Text(const QString& text, Budget& budget)
{
    if (budget.exhausted)
        return QString();
    Cluster cluster;
    QString escaped = text.left(Affordable(text, Reading::Plain, budget, cluster)).toHtmlEscaped();
    return escaped.remove(QChar(0));
}

QByteArray WebContentHtml::Document(const QString& html, Budget& budget, bool* complete, bool* plain)
{
    // Whole if it fits; else plainly (the text and its blocks), so that a
    // long document of much formatting is still shown whole.
    Budget whole = budget;
    QString body;
    {
        Writer writer(whole);
        writer.Read(html);
        body = writer.Finish();
    }
    const bool plainly = whole.exhausted;
    if (plainly) {
        whole = budget;
        Writer writer(whole, true);
        writer.Read(html);
        body = writer.Finish();
    }
    budget = whole;
    if (complete != nullptr)
        *complete = !budget.exhausted;
    if (plain != nullptr)
        *plain = plainly;
    return QByteArrayLiteral("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>") +
        body.toUtf8() + QByteArrayLiteral("</body></html>");
}

qint64 WebContentHtml::TextCost(QStringView text)
{
    return CostOf(text, Reading::Plain);
}
