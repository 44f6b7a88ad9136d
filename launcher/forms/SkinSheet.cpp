/*
 * Rewrites a skin's Qt style sheet into a bounded, canonical sheet. Scanner splits the text, cut
 * to kMaxBytes, into tokens that carry their line numbers and always end with one End token.
 * Writer walks those tokens rule by rule, rebuilding each selector and declaration only from parts
 * it recognizes and bounding every number; each rule, selector or declaration it cannot read is
 * dropped, counted in `left` and noted up to kMaxNotes. Picture references are checked as paths
 * and then placed through the caller's PictureFor. Selector and declaration counts accumulate over
 * the whole sheet, so the order of rules decides which ones fit the bounds.
 */
#include "forms/SkinSheet.h"

#include <QRegularExpression>
#include <QSet>

#include <cmath>
#include <vector>

// Inside a namespace of its own: the sources of the launcher are compiled
// together, and the web views' door has a Writer of its own.
namespace {
namespace qss {

// --- Tokens ------------------------------------------------------------------

enum class Kind {
    Space,
    Ident, // a name
    Function, // a name and its '(' ("rgb(")
    AtKeyword, // "@import"
    Hash, // "#name"
    String, // its text, without the quotes
    Url, // its reference
    // The unit is lower-cased on reading, so "12PX" gives unit "px".
    Number, // value and unit ("" for none, "%" for a percentage)
    Colon,
    Semicolon,
    Comma,
    LeftBrace,
    RightBrace,
    LeftParen,
    RightParen,
    LeftBracket,
    RightBracket,
    Delim, // any other single character
    // The text holds a reason, but the Writer refuses any Bad token as a part it does not take,
    // without reading that text.
    Bad, // what the reader does not take: an escape, a string or url it cannot end
    // All ends with exactly one End token, which Writer::Peek returns for any position past the
    // end.
    End,
};

struct Token {
    Kind kind = Kind::End;
    QString text; // a name, a string's text, a reference, a number's unit, a delimiter
    double number = 0;
    // The line on which the token starts, used in the Writer's notes.
    int line = 1;
};

bool IsNameStart(QChar c)
{
    const ushort u = c.unicode();
    // Every character from 0x80 up starts a name, so non-ASCII names are read as one token;
    // IsPlainName refuses them later, when writing.
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

bool IsNameChar(QChar c)
{
    const ushort u = c.unicode();
    return IsNameStart(c) || (u >= '0' && u <= '9') || u == '-';
}

bool IsDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

bool IsSpace(QChar c)
{
    const ushort u = c.unicode();
    // The CSS white-space set only; any other space from 0x80 up counts as a name character.
    return u == ' ' || u == '\t' || u == '\r' || u == '\n' || u == '\f';
}

// The tokens of `text`, comments left out (an unended comment ends the text).
class Scanner {
public:
    // Keeps a reference to the text, which must outlive the scanner; the Writer builds and drains
    // it within one expression.
    explicit Scanner(const QString& text) : m_text(text) { }

    // Reads the whole text at once; the End token is pushed before the vector is returned.
    std::vector<Token> All()
    {
        std::vector<Token> tokens;
        for (;;) {
            Token token = Next();
            const bool end = token.kind == Kind::End;
            tokens.push_back(std::move(token));
            if (end)
                return tokens;
        }
    }

private:
    QChar At(int offset = 0) const
    {
        const int at = m_at + offset;
        // Past the end it gives a null QChar, so lookaheads one or two characters ahead simply
        // fail to match.
        return at < m_text.size() ? m_text[at] : QChar();
    }
    bool AtEnd() const { return m_at >= m_text.size(); }
    void Advance(int count = 1)
    {
        // Stops at the end whatever the count, so a count larger than what is left is harmless;
        // each newline passed raises the line number.
        for (int i = 0; i < count && m_at < m_text.size(); ++i, ++m_at)
            if (m_text[m_at] == QLatin1Char('\n'))
                ++m_line;
    }

    Token Make(Kind kind, const QString& text = QString())
    {
        Token token;
        token.kind = kind;
        token.text = text;
        // m_tokenLine is the line at the token's start, set by Next before reading, not the line
        // Advance has reached.
        token.line = m_tokenLine;
        return token;
    }

    QString Name()
    {
        const int from = m_at;
        while (!AtEnd() && IsNameChar(At()))
            Advance();
        return m_text.mid(from, m_at - from);
    }

    // A string from its quote; Bad when it holds an escape (read past, as a
    // style engine reads it) or a line break (which ends it), or never ends.
    Token QuotedString()
    {
        const QChar quote = At();
        Advance();
        const int from = m_at;
        bool escaped = false;
        while (!AtEnd() && At() != quote) {
            // A line break returns Bad at once without consuming the break, so scanning goes on
            // from it as white space.
            if (At() == QLatin1Char('\n') || At() == QLatin1Char('\r') || At() == QLatin1Char('\f'))
                return Make(Kind::Bad, QStringLiteral("a string with a line break"));
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string; the string is read to its close and then refused whole, so "a\"b" gives one
            // Bad token.
            if (At() == QLatin1Char('\\')) {
                escaped = true;
                Advance();
            }
            Advance();
        }
        // A string that reaches the end of the text without its closing quote takes the rest of
        // the text with it.
        if (AtEnd())
            return Make(Kind::Bad, QStringLiteral("a string that does not end"));
        const QString text = m_text.mid(from, m_at - from);
        Advance();
        if (escaped)
            return Make(Kind::Bad, QStringLiteral("a string with an escape"));
        return Make(Kind::String, text);
    }

    // After "url(": a reference, quoted or not, then ')'.
    Token UrlRest()
    {
        while (!AtEnd() && IsSpace(At()))
            Advance();
        QString reference;
        // A quoted reference is read by QuotedString; a Bad string makes the whole url Bad.
        if (At() == QLatin1Char('"') || At() == QLatin1Char('\'')) {
            const Token string = QuotedString();
            if (string.kind != Kind::String)
                return SkipBadUrl();
            reference = string.text;
        } else {
            const int from = m_at;
            // An unquoted reference ends at ')' or white space; a quote, '(', a backslash or a
            // control character inside it makes it Bad.
            while (!AtEnd() && At() != QLatin1Char(')') && !IsSpace(At())) {
                const ushort u = At().unicode();
                if (u == '(' || u == '"' || u == '\'' || u == '\\' || u < 0x20 || u == 0x7F)
                    return SkipBadUrl();
                Advance();
            }
            reference = m_text.mid(from, m_at - from);
        }
        while (!AtEnd() && IsSpace(At()))
            Advance();
        // Only white space may follow the reference: "url( a b )" reads "a", finds 'b' instead of
        // ')' and becomes Bad.
        if (At() != QLatin1Char(')'))
            return SkipBadUrl();
        Advance();
        return Make(Kind::Url, reference);
    }

    Token SkipBadUrl()
    {
        // The skip consumes a ')' where it ends but stops before ';' or '}', which are left for
        // the Writer to end the declaration or block, so a broken url cannot take in the rest of
        // the sheet.
        while (!AtEnd() && At() != QLatin1Char(')') && At() != QLatin1Char(';') && At() != QLatin1Char('}'))
            Advance();
        if (At() == QLatin1Char(')'))
            Advance();
        return Make(Kind::Bad, QStringLiteral("a picture's address the reader does not take"));
    }

    Token NumberToken()
    {
        const int from = m_at;
        // An optional sign and digits are read, and a fraction only when a digit follows the dot.
        // No exponent is read, so "1e3" gives 1 with unit "e3", which CheckedNumber refuses.
        if (At() == QLatin1Char('+') || At() == QLatin1Char('-'))
            Advance();
        while (!AtEnd() && IsDigit(At()))
            Advance();
        if (At() == QLatin1Char('.') && IsDigit(At(1))) {
            Advance();
            while (!AtEnd() && IsDigit(At()))
                Advance();
        }
        bool ok = false;
        const double value = m_text.mid(from, m_at - from).toDouble(&ok);
        Token token = Make(Kind::Number);
        token.number = ok ? value : 0;
        if (!ok)
            token.kind = Kind::Bad;
        // A unit must follow directly: "50%" gives unit "%" and "12.5pt" unit "pt", while "12 px"
        // gives a plain 12 and then a separate name.
        if (At() == QLatin1Char('%')) {
            Advance();
            token.text = QStringLiteral("%");
        } else if (!AtEnd() && (IsNameStart(At()) || At() == QLatin1Char('-'))) {
            token.text = Name().toLower();
        }
        return token;
    }

    bool StartsNumber() const
    {
        // ".5", "-.5" and "+3" start numbers; "-a" and a lone "-" do not.
        if (IsDigit(At()) || (At() == QLatin1Char('.') && IsDigit(At(1))))
            return true;
        if (At() == QLatin1Char('+') || At() == QLatin1Char('-'))
            return IsDigit(At(1)) || (At(1) == QLatin1Char('.') && IsDigit(At(2)));
        return false;
    }

    Token Next()
    {
        for (;;) {
            m_tokenLine = m_line;
            if (AtEnd())
                return Make(Kind::End);
            const QChar c = At();
            // An unended comment skips to the end of the text; a comment yields no token, and the
            // loop reads on.
            if (c == QLatin1Char('/') && At(1) == QLatin1Char('*')) {
                const int close = m_text.indexOf(QLatin1String("*/"), m_at + 2);
                Advance(close < 0 ? m_text.size() - m_at : close + 2 - m_at);
                continue;
            }
            if (IsSpace(c)) {
                while (!AtEnd() && IsSpace(At()))
                    Advance();
                return Make(Kind::Space);
            }
            if (c == QLatin1Char('"') || c == QLatin1Char('\''))
                return QuotedString();
            if (StartsNumber())
                return NumberToken();
            // A name may start with '-' when a name character or another '-' follows, as in
            // "-qt-background-role".
            if (IsNameStart(c) ||
                (c == QLatin1Char('-') && (IsNameStart(At(1)) || At(1) == QLatin1Char('-')))) {
                const QString name = Name();
                // A name followed at once by '(' is a function, the '(' consumed with it; "url("
                // goes to UrlRest, so its reference and ')' become one Url token.
                if (At() == QLatin1Char('(')) {
                    Advance();
                    if (name.compare(QLatin1String("url"), Qt::CaseInsensitive) == 0)
                        return UrlRest();
                    return Make(Kind::Function, name);
                }
                return Make(Kind::Ident, name);
            }
            Advance();
            switch (c.unicode()) {
            // '@' and '#' take the name after them, which may be empty: "#" alone gives an empty
            // Hash that IsPlainName later refuses.
            case '@': return Make(Kind::AtKeyword, Name());
            case '#': return Make(Kind::Hash, Name());
            case ':': return Make(Kind::Colon);
            case ';': return Make(Kind::Semicolon);
            case ',': return Make(Kind::Comma);
            case '{': return Make(Kind::LeftBrace);
            case '}': return Make(Kind::RightBrace);
            case '(': return Make(Kind::LeftParen);
            case ')': return Make(Kind::RightParen);
            case '[': return Make(Kind::LeftBracket);
            case ']': return Make(Kind::RightBracket);
            // Backslash escapes are not read, so they are Bad wherever they occur.
            case '\\': return Make(Kind::Bad, QStringLiteral("an escape"));
            default: return Make(Kind::Delim, QString(c));
            }
        }
    }

    const QString& m_text;
    int m_at = 0;
    int m_line = 1;
    int m_tokenLine = 1;
};

// --- Writing again -------------------------------------------------------------

// A name as the written sheet holds it: ASCII letters, digits, '_' and '-'.
bool IsPlainName(const QString& name)
{
    // Empty names and names over kMaxString are refused, as is any character other than ASCII
    // letters, digits, '_' and '-'.
    if (name.isEmpty() || name.size() > SkinSheet::kMaxString)
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                u == '-'))
            return false;
    }
    return true;
}

// A string the written sheet holds in double quotes: no quote, markup,
// control character or line break, at most kMaxString characters.
bool IsPlainString(const QString& text)
{
    // An empty string passes; each refused character is one that could not sit unescaped inside
    // Quoted's double quotes or that the sheet must not hold.
    if (text.size() > SkinSheet::kMaxString)
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7F || u == '"' || u == '\'' || u == '\\' || u == '<' ||
            (u >= 0x80 && u <= 0x9F) || c.isSurrogate() || u == 0x2028 || u == 0x2029)
            return false;
    }
    return true;
}

QString Quoted(const QString& text)
{
    // Nothing is escaped here; callers pass only text that IsPlainString or Picture has checked.
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// A number as the sheet writes it: in decimals, never with an exponent
// (which would read back as a unit).
QString NumberText(double value)
{
    // Four decimals are written, then trailing zeros and a bare dot are cut. 12.5 gives "12.5000",
    // then "12.5"; 3 gives "3"; 0.33333 gives "0.3333"; -0.00001 gives "-0.0000", then "-0",
    // written as "0".
    QString text = QString::number(value, 'f', 4);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}

// How a property's numbers are bounded.
enum class Measure {
    Size, // a widget's size or position, a border picture's slices: kMaxSizePixels
    Largest, // max-width, max-height: any size (a larger bound only limits less)
    FontSize, // kMaxFontPixels, a plain number being pixels
    Font, // the shorthand: a size with a unit kMaxFontPixels, a plain number (a weight) kMaxNumber
    Count, // a weight, an opacity, a character, a delay: a plain number kMaxNumber
    Length, // any other length: kMaxLengthPixels, a plain number being pixels
};

// The property arrives lower-cased from Declaration; anything not listed is measured as a Length.
Measure MeasureOf(const QString& property)
{
    static const QSet<QString> sizes = {QStringLiteral("width"), QStringLiteral("height"),
        QStringLiteral("min-width"), QStringLiteral("min-height"), QStringLiteral("icon-size"),
        QStringLiteral("left"), QStringLiteral("top"), QStringLiteral("right"), QStringLiteral("bottom"),
        QStringLiteral("border-image")};
    static const QSet<QString> counts = {QStringLiteral("font-weight"), QStringLiteral("opacity"),
        QStringLiteral("lineedit-password-character"), QStringLiteral("lineedit-password-mask-delay"),
        QStringLiteral("widget-animation-duration"), QStringLiteral("messagebox-text-interaction-flags"),
        QStringLiteral("button-layout")};
    if (sizes.contains(property))
        return Measure::Size;
    if (counts.contains(property))
        return Measure::Count;
    if (property == QLatin1String("max-width") || property == QLatin1String("max-height"))
        return Measure::Largest;
    if (property == QLatin1String("font-size"))
        return Measure::FontSize;
    if (property == QLatin1String("font"))
        return Measure::Font;
    return Measure::Length;
}

// The functions a value may call and whose parts are numbers, names and
// colours: colours, gradients, the palette's roles.
bool IsKnownFunction(const QString& name)
{
    static const QSet<QString> functions = {QStringLiteral("rgb"), QStringLiteral("rgba"),
        QStringLiteral("hsv"), QStringLiteral("hsva"), QStringLiteral("hsl"), QStringLiteral("hsla"),
        QStringLiteral("qlineargradient"), QStringLiteral("qradialgradient"),
        QStringLiteral("qconicalgradient"), QStringLiteral("palette")};
    // Letter case is ignored here, and Value writes the name lower-cased.
    return functions.contains(name.toLower());
}

// A number in a value, written again; an empty text, with `why`, when it is
// past its bound or of a unit the engine does not read.
QString CheckedNumber(const Token& token, Measure measure, bool inFunction, QString* why)
{
    // The unit decides first: a percentage is bounded by 100 everywhere, inside a function or not.
    const QString& unit = token.text;
    const bool plain = unit.isEmpty();
    double scale = 1;
    double bound = SkinSheet::kMaxLengthPixels;
    if (unit == QLatin1String("%")) {
        bound = 100;
    } else if (inFunction) {
        bound = SkinSheet::kMaxNumber;
        if (!plain && unit != QLatin1String("px")) {
            *why = QStringLiteral("a unit the skin does not take (") + unit + QLatin1Char(')');
            return QString();
        }
    } else {
        if (unit == QLatin1String("pt")) {
            // Points are scaled by 4/3 before the bound, so 12pt is checked as 16 pixels; em and
            // ex are checked as if one of them were kMaxFontPixels pixels.
            scale = 4.0 / 3;
        } else if (unit == QLatin1String("em") || unit == QLatin1String("ex")) {
            scale = SkinSheet::kMaxFontPixels;
        } else if (!plain && unit != QLatin1String("px")) {
            *why = QStringLiteral("a unit the skin does not take (") + unit + QLatin1Char(')');
            return QString();
        }
        switch (measure) {
        case Measure::Size: bound = SkinSheet::kMaxSizePixels; break;
        // QWIDGETSIZE_MAX, Qt's largest widget size.
        case Measure::Largest: bound = 16777215; break;
        case Measure::FontSize: bound = SkinSheet::kMaxFontPixels; break;
        case Measure::Font: bound = plain ? SkinSheet::kMaxNumber : SkinSheet::kMaxFontPixels; break;
        case Measure::Count: bound = plain ? SkinSheet::kMaxNumber : SkinSheet::kMaxLengthPixels; break;
        case Measure::Length: break;
        }
    }
    // Non-finite values are refused, and negatives are bounded by their size. The text keeps the
    // unit as read, so 12pt is written "12pt", not as 16 pixels.
    if (!std::isfinite(token.number) || std::fabs(token.number) * scale > bound) {
        *why = QStringLiteral("a number past its bound");
        return QString();
    }
    return NumberText(token.number) + unit;
}

// The first token of `tokens` from `at` that is not white space.
size_t PastSpace(const std::vector<Token>& tokens, size_t at)
{
    while (at < tokens.size() && tokens[at].kind == Kind::Space)
        ++at;
    return at;
}

// Whether the token at `at` is a plain name.
bool IsPlainIdent(const std::vector<Token>& tokens, size_t at)
{
    return at < tokens.size() && tokens[at].kind == Kind::Ident && IsPlainName(tokens[at].text);
}

// Whether the widgets `selector` (as written) matches are of a kind whose
// text a skin may set: its last compound selector names a button or a label.
bool NamesAButtonOrLabel(const QString& selector)
{
    static const QSet<QString> kinds = {QStringLiteral("QPushButton"), QStringLiteral("QToolButton"),
        QStringLiteral("QCheckBox"), QStringLiteral("QRadioButton"), QStringLiteral("MainPageButton"),
        QStringLiteral("QLabel")};
    // The last blank-separated part is the last compound, since written selectors separate
    // compounds and combinators by single blanks: "QFrame > QPushButton#play:hover" gives
    // "QPushButton#play:hover".
    QString last = selector.section(QLatin1Char(' '), -1);
    // A leading '.' is dropped, so ".QLabel" counts as QLabel.
    if (last.startsWith(QLatin1Char('.')))
        last.remove(0, 1);
    // The type ends at the first '#', '.', ':' or '[', so "QPushButton#play:hover" gives
    // "QPushButton". A compound without a type, "#play" or "*", gives "" or "*", which match no
    // kind.
    const int end = last.indexOf(QRegularExpression(QStringLiteral("[#.:\\[]")));
    return kinds.contains(end < 0 ? last : last.left(end));
}

class Writer {
public:
    // The tokens are read at once; the PictureFor is kept by reference and must outlive Run.
    Writer(const QString& text, const SkinSheet::PictureFor& picture)
        : m_tokens(Scanner(text).All()), m_picture(picture)
    {
    }

    SkinSheet::Written Run()
    {
        // Every branch moves past at least one token, because Rule is reached only on a token it
        // takes into its prelude. A stray '}' or ';' at the top is passed over without a note.
        while (Peek().kind != Kind::End) {
            const Token& token = Peek();
            if (token.kind == Kind::Space) {
                ++m_at;
            } else if (token.kind == Kind::AtKeyword) {
                Note(token.line, QStringLiteral("an at-rule"));
                SkipRule();
            } else if (token.kind == Kind::RightBrace || token.kind == Kind::Semicolon) {
                ++m_at;
            } else {
                Rule();
            }
        }
        return m_written;
    }

private:
    const Token& Peek(int offset = 0) const
    {
        const size_t at = static_cast<size_t>(m_at + offset);
        // Past the end it returns the final End token, so any lookahead beyond the tokens reads
        // End.
        return at < m_tokens.size() ? m_tokens[at] : m_tokens.back();
    }

    void Note(int line, const QString& why)
    {
        // `left` counts every dropped item, including those after notes reach kMaxNotes and are no
        // longer kept.
        ++m_written.left;
        if (m_written.notes.size() < SkinSheet::kMaxNotes)
            m_written.notes << QStringLiteral("line %1: %2").arg(line).arg(why);
    }

    // Passes over a rule or at-rule: to a ';' outside any block, or past the
    // block that ends it.
    void SkipRule()
    {
        // Example: for "@media x { A { } } B", depth goes 1, 2, 1, 0 and the skip stops after the
        // second '}', so B starts a new rule. A '}' met at depth 0 is consumed and ends the skip.
        int depth = 0;
        while (Peek().kind != Kind::End) {
            const Kind kind = m_tokens[static_cast<size_t>(m_at++)].kind;
            if (kind == Kind::LeftBrace) {
                ++depth;
            } else if (kind == Kind::RightBrace) {
                if (--depth <= 0)
                    return;
            } else if (kind == Kind::Semicolon && depth == 0) {
                return;
            }
        }
    }

    // The tokens from here to the end of the block whose '{' was just passed
    // (nested blocks inside it kept as they are), the '}' passed too.
    std::vector<Token> Block()
    {
        // Returns the tokens before the matching '}', which is consumed but not kept; an unclosed
        // block takes every token to the end.
        std::vector<Token> block;
        int depth = 0;
        while (Peek().kind != Kind::End) {
            const Token& token = m_tokens[static_cast<size_t>(m_at++)];
            if (token.kind == Kind::LeftBrace)
                ++depth;
            if (token.kind == Kind::RightBrace && depth-- == 0)
                break;
            block.push_back(token);
        }
        return block;
    }

    void Rule()
    {
        const int line = Peek().line;
        // A selector holds no block or ';': the first of these ends it.
        std::vector<Token> prelude;
        while (Peek().kind != Kind::End) {
            const Token& token = Peek();
            if (token.kind == Kind::LeftBrace || token.kind == Kind::Semicolon ||
                token.kind == Kind::RightBrace)
                break;
            prelude.push_back(token);
            ++m_at;
        }
        // A ';' or '}' before any '{' ends the rule as not read; that token is consumed so that
        // the scan moves on.
        if (Peek().kind != Kind::LeftBrace) {
            Note(line, QStringLiteral("a rule without a block"));
            if (Peek().kind != Kind::End)
                ++m_at;
            return;
        }
        ++m_at;
        const std::vector<Token> block = Block();
        // Once one rule has not fit the selector bound, every later rule is dropped as well, even
        // a small one; its block is still passed over first.
        if (m_full) {
            Note(line, QStringLiteral("a rule past the bound of selectors"));
            return;
        }
        QString why;
        int count = 0;
        const QString selectors = Selectors(prelude, &count, &why);
        if (selectors.isEmpty()) {
            Note(line, QStringLiteral("a rule whose selector is not read (") + why + QLatin1Char(')'));
            return;
        }
        // The bound counts only the selectors of rules that were written.
        if (m_written.selectors + count > SkinSheet::kMaxSelectors) {
            m_full = true;
            Note(line, QStringLiteral("a rule past the bound of selectors"));
            return;
        }
        // A text only for buttons and labels: a field's text (the login's
        // name or password) is the player's.
        bool texts = true;
        // texts stays true only when every part split at ", " names a button or a label, so one
        // selector of another kind keeps qproperty-text out of the whole rule.
        for (const QString& selector : selectors.split(QStringLiteral(", ")))
            texts = texts && NamesAButtonOrLabel(selector);
        const QStringList declarations = Declarations(block, texts);
        if (declarations.isEmpty())
            return; // nothing for the engine to match
        // Counts rise only here, after the declarations are known, so a rule that writes nothing
        // uses none of the selector bound.
        m_written.selectors += count;
        m_written.sheet += selectors + QStringLiteral(" {\n");
        for (const QString& declaration : declarations)
            m_written.sheet += QStringLiteral("    ") + declaration + QStringLiteral(";\n");
        m_written.sheet += QStringLiteral("}\n");
    }

    // The selectors of `prelude` written again ("A B, C > D"), their number in
    // `count`; empty, with `why`, when one is not read.
    QString Selectors(const std::vector<Token>& prelude, int* count, QString* why) const
    {
        QStringList selectors;
        std::vector<Token> one;
        // The loop runs one past the end to flush the last selector. An empty one, as in "A,,B" or
        // after a trailing comma, makes Selector refuse, and the whole rule is refused with it.
        for (size_t i = 0; i <= prelude.size(); ++i) {
            if (i < prelude.size() && prelude[i].kind != Kind::Comma) {
                one.push_back(prelude[i]);
                continue;
            }
            const QString selector = Selector(one, why);
            if (selector.isEmpty())
                return QString();
            selectors << selector;
            one.clear();
        }
        *count = selectors.size();
        return selectors.join(QStringLiteral(", "));
    }

    // One selector: compound selectors and their combinators.
    QString Selector(const std::vector<Token>& tokens, QString* why) const
    {
        QString written;
        QString compound;
        QString combinator;
        int compounds = 0;
        bool inCompound = false;
        // Closes the compound being built: it is joined to what is written with the pending
        // combinator, a descendant being a single blank, and counted against kMaxCompounds.
        // Example: "QFrame>QPushButton" gives "QFrame > QPushButton".
        const auto endCompound = [&] {
            if (compound.isEmpty())
                return true;
            if (++compounds > SkinSheet::kMaxCompounds) {
                *why = QStringLiteral("too many compound selectors");
                return false;
            }
            if (!written.isEmpty())
                written += combinator.isEmpty() ? QStringLiteral(" ")
                                                : QLatin1Char(' ') + combinator + QLatin1Char(' ');
            written += compound;
            compound.clear();
            combinator.clear();
            inCompound = false;
            return true;
        };
        for (size_t i = 0; i < tokens.size(); ++i) {
            const Token& token = tokens[i];
            const auto next = [&](size_t ahead) -> const Token* {
                return i + ahead < tokens.size() ? &tokens[i + ahead] : nullptr;
            };
            switch (token.kind) {
            case Kind::Space:
                if (!endCompound())
                    return QString();
                break;
            case Kind::Delim:
                if (token.text == QLatin1String(">") || token.text == QLatin1String("+") ||
                    token.text == QLatin1String("~")) {
                    if (!endCompound())
                        return QString();
                    // A combinator must follow a compound, not another combinator: "> A" and "A >
                    // + B" are refused.
                    if (written.isEmpty() || !combinator.isEmpty()) {
                        *why = QStringLiteral("a combinator without a selector before it");
                        return QString();
                    }
                    combinator = token.text;
                } else if (token.text == QLatin1String("*") && !inCompound) {
                    compound += token.text;
                    inCompound = true;
                } else if (token.text == QLatin1String(".") && next(1) != nullptr &&
                    next(1)->kind == Kind::Ident && IsPlainName(next(1)->text)) {
                    // A '.' followed by a plain name is a class; ".5" scans as a number and falls
                    // to the default case.
                    compound += QLatin1Char('.') + next(1)->text;
                    inCompound = true;
                    ++i;
                } else {
                    *why = QStringLiteral("'") + token.text + QStringLiteral("'");
                    return QString();
                }
                break;
            case Kind::Ident:
                // A type name must open its compound: "[flat]QLabel" is refused.
                if (inCompound || !IsPlainName(token.text)) {
                    *why = QStringLiteral("a name the skin does not take");
                    return QString();
                }
                compound += token.text;
                inCompound = true;
                break;
            case Kind::Hash:
                if (!IsPlainName(token.text)) {
                    *why = QStringLiteral("an object name the skin does not take");
                    return QString();
                }
                compound += QLatin1Char('#') + token.text;
                inCompound = true;
                break;
            case Kind::Colon: {
                // ":state", ":!state" or "::sub-control".
                QString pseudo = QStringLiteral(":");
                size_t at = i + 1;
                if (at < tokens.size() && tokens[at].kind == Kind::Colon) {
                    pseudo += QLatin1Char(':');
                    ++at;
                } else if (at < tokens.size() && tokens[at].kind == Kind::Delim &&
                    tokens[at].text == QLatin1String("!")) {
                    pseudo += QLatin1Char('!');
                    ++at;
                }
                // The state must be a plain name, so ":nth-child(2)" is refused, because
                // "nth-child(" scans as a Function token.
                if (at >= tokens.size() || tokens[at].kind != Kind::Ident || !IsPlainName(tokens[at].text)) {
                    *why = QStringLiteral("a state the skin does not take");
                    return QString();
                }
                compound += pseudo + tokens[at].text;
                inCompound = true;
                i = at;
                break;
            }
            case Kind::LeftBracket: {
                // "[name]" or "[name=value]" ('=', "~=", "|=").
                size_t at = i + 1;
                const auto skipSpace = [&] { at = PastSpace(tokens, at); };
                skipSpace();
                if (!IsPlainIdent(tokens, at)) {
                    *why = QStringLiteral("an attribute the skin does not take");
                    return QString();
                }
                // Example: [text = "Play"] is written [text="Play"], with the blanks inside the
                // brackets dropped; a string value stays quoted and a name value stays bare.
                QString attribute = QLatin1Char('[') + tokens[at++].text;
                skipSpace();
                if (at < tokens.size() && tokens[at].kind == Kind::Delim &&
                    (tokens[at].text == QLatin1String("=") ||
                        ((tokens[at].text == QLatin1String("~") || tokens[at].text == QLatin1String("|")) &&
                            at + 1 < tokens.size() && tokens[at + 1].kind == Kind::Delim &&
                            tokens[at + 1].text == QLatin1String("=")))) {
                    // "~=" and "|=" arrive as two Delim tokens and are written joined.
                    attribute += tokens[at].text == QLatin1String("=") ? QStringLiteral("=")
                                                                       : tokens[at].text + QLatin1Char('=');
                    at += tokens[at].text == QLatin1String("=") ? 1 : 2;
                    skipSpace();
                    if (at < tokens.size() && tokens[at].kind == Kind::String &&
                        IsPlainString(tokens[at].text))
                        attribute += Quoted(tokens[at].text);
                    else if (at < tokens.size() && tokens[at].kind == Kind::Ident &&
                        IsPlainName(tokens[at].text))
                        attribute += tokens[at].text;
                    else {
                        *why = QStringLiteral("an attribute's value the skin does not take");
                        return QString();
                    }
                    ++at;
                    skipSpace();
                }
                if (at >= tokens.size() || tokens[at].kind != Kind::RightBracket) {
                    *why = QStringLiteral("an attribute the skin does not take");
                    return QString();
                }
                compound += attribute + QLatin1Char(']');
                inCompound = true;
                i = at;
                break;
            }
            // Functions, numbers, strings, urls and Bad tokens have no place in a selector.
            default: *why = QStringLiteral("a part the skin does not take"); return QString();
            }
        }
        if (!endCompound())
            return QString();
        if (written.isEmpty() || !combinator.isEmpty()) {
            *why = QStringLiteral("an empty selector");
            return QString();
        }
        return written;
    }

    // The declarations of a block written again ("name: value"), each one
    // that is not read left out with a note.
    QStringList Declarations(const std::vector<Token>& block, bool texts)
    {
        QStringList written;
        std::vector<Token> one;
        int depth = 0;
        // depth counts braces, brackets, parentheses and Function tokens, which carry their own
        // '(', so a ';' inside them does not split. The loop runs one past the end to flush a last
        // declaration that has no ';'.
        for (size_t i = 0; i <= block.size(); ++i) {
            if (i < block.size()) {
                const Kind kind = block[i].kind;
                if (kind == Kind::LeftBrace || kind == Kind::LeftParen || kind == Kind::Function ||
                    kind == Kind::LeftBracket)
                    ++depth;
                // A closer with nothing open is kept in the declaration rather than taking depth
                // below zero.
                if ((kind == Kind::RightBrace || kind == Kind::RightParen || kind == Kind::RightBracket) &&
                    depth > 0)
                    --depth;
                if (kind != Kind::Semicolon || depth > 0) {
                    one.push_back(block[i]);
                    continue;
                }
            }
            // A declaration of white space only, as between ";;", is dropped without a note.
            if (std::any_of(one.begin(), one.end(), [](const Token& t) { return t.kind != Kind::Space; })) {
                QString why;
                const QString declaration = Declaration(one, texts, &why);
                if (declaration.isEmpty()) {
                    Note(one.front().line,
                        QStringLiteral("a declaration that is not read (") + why + QLatin1Char(')'));
                } else if (m_written.declarations >= SkinSheet::kMaxDeclarations) {
                    Note(one.front().line, QStringLiteral("a declaration past the bound of declarations"));
                } else {
                    ++m_written.declarations;
                    written << declaration;
                }
            }
            one.clear();
            depth = 0;
        }
        return written;
    }

    QString Declaration(const std::vector<Token>& tokens, bool texts, QString* why)
    {
        size_t at = PastSpace(tokens, 0);
        const auto skipSpace = [&] { at = PastSpace(tokens, at); };
        if (!IsPlainIdent(tokens, at)) {
            *why = QStringLiteral("no property");
            return QString();
        }
        // A property of the engine's in lower case; a "qproperty-" names a
        // property of the widget's, whose letter case counts.
        QString property = tokens[at++].text;
        // "QProperty-wordWrap" becomes "qproperty-wordWrap", while "Background-Color" becomes
        // "background-color".
        if (property.startsWith(QLatin1String("qproperty-"), Qt::CaseInsensitive))
            property = QStringLiteral("qproperty-") + property.mid(10);
        else
            property = property.toLower();
        skipSpace();
        if (at >= tokens.size() || tokens[at].kind != Kind::Colon) {
            *why = QStringLiteral("no ':' after ") + property;
            return QString();
        }
        ++at;
        // The value is everything after the first ':', blanks included; Value and Property skip
        // the blanks themselves.
        const std::vector<Token> value(tokens.begin() + static_cast<std::ptrdiff_t>(at), tokens.end());
        if (property.startsWith(QLatin1String("qproperty-")))
            return Property(property, value, texts, why);
        // The password field shows each character typed for as long as this
        // says: a skin does not decide that.
        if (property == QLatin1String("lineedit-password-mask-delay")) {
            *why = QStringLiteral("a property the skin does not set: ") + property;
            return QString();
        }
        // Every other property goes through Value; a flag such as "!important" is refused there,
        // since '!' is a delimiter it does not take.
        const QString written = Value(property, value, why);
        return written.isEmpty() ? QString() : property + QStringLiteral(": ") + written;
    }

    // The "qproperty-" declarations the skin may give: a text, an alignment,
    // two switches.
    static QString Property(
        const QString& property, const std::vector<Token>& value, bool texts, QString* why)
    {
        std::vector<Token> parts;
        for (const Token& token : value)
            if (token.kind != Kind::Space)
                parts.push_back(token);
        const QString name = property.mid(10);
        // Exactly one non-space part is taken, so "AlignLeft | AlignTop", with three parts, is
        // refused. A text is written only when all the rule's selectors name buttons or labels,
        // and true and false are matched case-sensitively.
        if (parts.size() == 1) {
            const Token& part = parts.front();
            if (name == QLatin1String("text") && texts && part.kind == Kind::String &&
                IsPlainString(part.text))
                return property + QStringLiteral(": ") + Quoted(part.text);
            if (name == QLatin1String("alignment") && part.kind == Kind::Ident && IsPlainName(part.text) &&
                part.text.startsWith(QLatin1String("Align")))
                return property + QStringLiteral(": ") + part.text;
            if ((name == QLatin1String("flat") || name == QLatin1String("wordWrap")) &&
                part.kind == Kind::Ident &&
                (part.text == QLatin1String("true") || part.text == QLatin1String("false")))
                return property + QStringLiteral(": ") + part.text;
        }
        *why = QStringLiteral("a property the skin does not set, or a value it does not give it: ") + name;
        return QString();
    }

    // A value written again: its parts separated by one blank, functions and
    // their arguments as read.
    QString Value(const QString& property, const std::vector<Token>& tokens, QString* why)
    {
        // Every non-space token counts against kMaxValueParts, including ')', ',' and ':'.
        const Measure measure = MeasureOf(property);
        QString written;
        int parts = 0;
        int depth = 0;
        for (const Token& token : tokens) {
            if (token.kind == Kind::Space)
                continue;
            if (++parts > SkinSheet::kMaxValueParts) {
                *why = QStringLiteral("a value of too many parts");
                return QString();
            }
            QString piece;
            switch (token.kind) {
            case Kind::Ident:
                if (!IsPlainName(token.text)) {
                    *why = QStringLiteral("a name the skin does not take");
                    return QString();
                }
                piece = token.text;
                break;
            case Kind::Number:
                // Inside a function a number takes the function's bounds, whatever the property.
                piece = CheckedNumber(token, measure, depth > 0, why);
                if (piece.isEmpty())
                    return QString();
                break;
            case Kind::Hash:
                // A colour of at most eight name characters, as long as "#RRGGBBAA".
                if (!IsPlainName(token.text) || token.text.size() > 8) {
                    *why = QStringLiteral("a colour the skin does not take");
                    return QString();
                }
                piece = QLatin1Char('#') + token.text;
                break;
            case Kind::String:
                if (!IsPlainString(token.text)) {
                    *why = QStringLiteral("a string the skin does not take");
                    return QString();
                }
                piece = Quoted(token.text);
                break;
            case Kind::Url: {
                // A picture is taken only at the top level of a value, never as a function's
                // argument.
                if (depth > 0) {
                    *why = QStringLiteral("a picture inside a function");
                    return QString();
                }
                const QString file = Picture(token.text, why);
                if (file.isEmpty())
                    return QString();
                piece = QStringLiteral("url(") + Quoted(file) + QLatin1Char(')');
                break;
            }
            case Kind::Function:
                // At most two levels nest: a gradient may hold rgba(), but a function inside that
                // is refused.
                if (!IsKnownFunction(token.text) || depth >= 2) {
                    *why = QStringLiteral("a function the skin does not take: ") + token.text;
                    return QString();
                }
                ++depth;
                piece = token.text.toLower() + QLatin1Char('(');

                break;
            case Kind::RightParen:
                if (depth == 0) {
                    *why = QStringLiteral("')' without '('");
                    return QString();
                }
                --depth;
                // ')' and separators are written without a blank before them, and only ',' gets
                // one after it; ':' is taken only inside a function, as in "x1:0" or "stop:0".
                written += QLatin1Char(')');
                continue;
            case Kind::Comma:
            case Kind::Colon:
                if (depth == 0 && token.kind == Kind::Colon) {
                    *why = QStringLiteral("':' in a value");
                    return QString();
                }
                written += token.kind == Kind::Comma ? QStringLiteral(", ") : QStringLiteral(":");
                continue;
            case Kind::Delim:
                if (token.text == QLatin1String("/") || token.text == QLatin1String("|")) {
                    piece = token.text;
                    break;
                }
                *why = QStringLiteral("'") + token.text + QStringLiteral("' in a value");
                return QString();
            default: *why = QStringLiteral("a part the skin does not take"); return QString();
            }
            // One blank between parts, whether the sheet had one or not:
            // parts written together could read as one ("#e8e4" ".8").
            if (!written.isEmpty() && !written.endsWith(QLatin1Char('(')) &&
                !written.endsWith(QLatin1Char(':')) && !written.endsWith(QLatin1Char(' ')))
                written += QLatin1Char(' ');
            // Example: "rgba(0,0,0,50%)" is written "rgba(0, 0, 0, 50%)", and "1px solid #fff"
            // stays "1px solid #fff".
            written += piece;
        }
        // An unclosed function refuses the whole value.
        if (depth != 0) {
            *why = QStringLiteral("a function that does not end");
            return QString();
        }
        // An empty result goes back with its reason; the caller treats an empty value as not read.
        if (written.isEmpty())
            *why = QStringLiteral("no value");
        return written;
    }

    // The file written in place of the picture `reference`: a resource as it
    // is, a relative path inside the launcher's folder as `m_picture` places
    // it.
    QString Picture(const QString& reference, QString* why)
    {
        // A ":/" resource keeps its prefix and is returned unchanged once its path passes the
        // checks.
        const bool resource = reference.startsWith(QLatin1String(":/"));
        const QString path = resource ? reference.mid(2) : reference;
        bool plain =
            !path.isEmpty() && !path.startsWith(QLatin1Char('/')) && path.size() <= SkinSheet::kMaxString;
        // Each segment must be non-empty and not "..", so "//", a trailing '/' and "../x.png" are
        // refused; since ':' is refused below, no drive letter or scheme such as "file:" gets
        // through.
        for (const QStringRef& part : path.splitRef(QLatin1Char('/')))
            plain = plain && !part.isEmpty() && part != QLatin1String("..");
        for (const QChar c : path) {
            const ushort u = c.unicode();
            plain = plain && u >= 0x20 && u != 0x7F && u != ':' && u != '\\' && u != '"' && u != '\'' &&
                !c.isSurrogate() && !(u >= 0x80 && u <= 0x9F);
        }
        if (!plain) {
            *why = QStringLiteral("a picture outside the launcher's folder");
            return QString();
        }
        if (resource)
            return reference;
        // Other references go to the caller's PictureFor. An empty function or an empty answer
        // drops the picture, and the answer must itself pass IsPlainString, because it is written
        // in quotes.
        const QString file = m_picture ? m_picture(reference) : QString();
        if (file.isEmpty() || !IsPlainString(file)) {
            *why = QStringLiteral("a picture that is not shown: ") + reference;
            return QString();
        }
        return file;
    }

    const std::vector<Token> m_tokens;
    const SkinSheet::PictureFor& m_picture;
    int m_at = 0;
    // Set once a rule would pass kMaxSelectors; from then on every rule is dropped.
    bool m_full = false;
    SkinSheet::Written m_written;
};

} // namespace qss
} // namespace

SkinSheet::Written SkinSheet::Write(const QString& text, const PictureFor& picture)
{
    // kMaxBytes is applied with QString::left, which counts UTF-16 code units. The cut text and
    // the caller's picture stay alive until Run returns.
    return qss::Writer(text.left(kMaxBytes), picture).Run();
}
