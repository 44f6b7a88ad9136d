#include "forms/WebContentHtml.h"

#include <QHash>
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

// How much of `text` the budget's text takes (never half a surrogate
// pair), taken from it; the budget is exhausted when that is not all.
int Affordable(QStringView text, WebContentHtml::Budget& budget)
{
    qint64 cost = 0;
    int taken = 0;
    for (; taken < text.size(); ++taken) {
        const qint64 one = WebContentHtml::TextCost(text.mid(taken, 1));
        if (cost + one > budget.textCost)
            break;
        cost += one;
    }
    if (taken < text.size()) {
        budget.exhausted = true;
        if (taken > 0 && text[taken - 1].isHighSurrogate()) {
            --taken;
            cost -= WebContentHtml::Budget::kComplexCost;
        }
    }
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

// One open element.
struct Open {
    const Rule* rule;
    bool written; // false in a dropped cell: nothing in it is written
    bool dropped; // a dropped cell itself
    int cells; // a row's cells so far
};

// Reads a peer's markup and writes what the engine may be given of it.
class Writer {
public:
    explicit Writer(WebContentHtml::Budget& budget) : m_budget(budget), m_stopped(budget.exhausted) { }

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
    QString m_out;
    QVector<Open> m_open;
    int m_dropped = 0; // dropped cells open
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
                else {
                    const int end = skipTo(QLatin1String("-->"), body);
                    const int bang = skipTo(QLatin1String("--!>"), body);
                    i = qMin(end, bang);
                }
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
    if (content != Content::Flow && content != Content::Phrasing)
        return; // lists and tables hold no text of their own
    WriteText(text);
}

void Writer::WriteText(QStringView text)
{
    const int taken = Affordable(text, m_budget);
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
                const bool dropped = row.cells >= WebContentHtml::Budget::kMaxCells;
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
    if (m_open.size() >= WebContentHtml::Budget::kMaxDepth)
        return false;
    const bool writing = Writing() && !dropped;
    if (writing) {
        const QString written = AttributesOf(*rule, attributes);
        const qint64 cost = WebContentHtml::TextCost(written);
        if (m_budget.elements <= 0 || cost > m_budget.textCost) {
            Stop();
            return false;
        }
        --m_budget.elements;
        m_budget.textCost -= cost;
        m_out += QLatin1Char('<') + QLatin1String(rule->name) + written + QLatin1Char('>');
    }
    if (!rule->isVoid) {
        m_open.append({rule, writing, dropped, 0});
        if (dropped)
            ++m_dropped;
    }
    return true;
}

void Writer::CloseDownTo(int index)
{
    while (m_open.size() > index) {
        const Open top = m_open.takeLast();
        if (top.written)
            m_out += QLatin1String("</") + QLatin1String(top.rule->name) + QLatin1Char('>');
        if (top.dropped)
            --m_dropped;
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
    QString escaped = text.left(Affordable(text, budget)).toHtmlEscaped();
    return escaped.remove(QChar(0));
}

QByteArray WebContentHtml::Document(const QString& html, Budget& budget, bool* complete)
{
    const QString body = Fragment(html, budget);
    if (complete != nullptr)
        *complete = !budget.exhausted;
    return QByteArrayLiteral("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>") +
        body.toUtf8() + QByteArrayLiteral("</body></html>");
}

qint64 WebContentHtml::TextCost(QStringView text)
{
    qint64 cost = 0;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // What the engine lays out a character at a time: Latin, Greek,
        // Cyrillic, Armenian, their extensions, general punctuation.
        const bool simple = u < 0x0300 || (u >= 0x0370 && u < 0x0590) || (u >= 0x1E00 && u < 0x20D0);
        cost += simple ? 1 : Budget::kComplexCost;
    }
    return cost;
}
