/*
 * A printf-style formatter for char and char16_t text that writes into a caller's array, cutting
 * off what does not fit but counting the whole length, as snprintf does. Run walks the format,
 * copying literal text in runs and handing each '%' conversion to ParseDirective, which fills a
 * Directive. Run then reads any '*' width or precision, and Convert picks a helper by Kind that
 * reads the argument and writes through the shared Sink. Numbers go through the C library's
 * snprintf under the "C" locale; strings and characters of the other width are re-encoded through
 * the utf helpers. Any parse, conversion or length failure makes the result -1.
 */
#include "corelib/CoreVFormat.h"

#include "Utf.h"

#include <climits>
#include <cstdio>
#include <locale.h>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace {

// Bit values that are OR-ed into Directive::flags, so one conversion can carry several at once.
enum Flag : uint8_t {
    kLeft = 1,
    kPlus = 2,
    kSpace = 4,
    kAlternate = 8,
    kZero = 16,
};

// The length modifier. The comments give the letters that ParseSize maps to each value.
enum class Size : uint8_t {
    kNone,
    kChar, // hh
    kShort, // h
    kLong, // l, w
    kLongLong, // ll, I64, j
    kSizeT, // I, z, t
    kInt32, // I32
    kLongDouble, // L
};

// What a conversion letter prints.
enum class Kind : uint8_t {
    kUnknown,
    kSigned, // d i
    kUnsigned, // u o x X
    kFloat, // e E f F g G a A
    kPointer, // p
    kChar, // c C
    kString, // s S
    kCount, // n: refused
};

// Maps a conversion letter to the kind of argument it reads. Any letter not listed gives kUnknown,
// which SizeFits and Convert both refuse.
Kind KindOf(char conversion) noexcept
{
    switch (conversion) {
    case 'd':
    case 'i': return Kind::kSigned;
    case 'u':
    case 'o':
    case 'x':
    case 'X': return Kind::kUnsigned;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': return Kind::kFloat;
    case 'p': return Kind::kPointer;
    case 'c':
    case 'C': return Kind::kChar;
    case 's':
    case 'S': return Kind::kString;
    case 'n': return Kind::kCount;
    default: return Kind::kUnknown;
    }
}

// One conversion: everything between '%' and the conversion letter.
template <typename CharT> struct Directive {
    uint8_t flags = 0;
    bool widthFromArgs = false;
    bool precisionFromArgs = false;
    bool hasPrecision = false;
    int width = 0;
    int precision = 0;
    Size size = Size::kNone;
    char conversion = 0;
    Kind kind = Kind::kUnknown;
    // Lets CoreAdaptNarrowFormat splice a new modifier in between the width or precision and the
    // conversion letter.
    const CharT* sizeBegin = nullptr; // where the length modifier starts
    const CharT* end = nullptr; // just past the conversion letter
};

template <typename CharT> bool IsDigit(CharT c) noexcept
{
    return c >= '0' && c <= '9';
}

// Reads decimal digits; false when the value exceeds INT_MAX.
template <typename CharT> [[nodiscard]] bool ParseNumber(const CharT*& p, int& value) noexcept
{
    // The accumulator is a long long and is checked after every digit, so it can never overflow
    // before the test runs. For example, "2147483648" fails on its last digit. When there are no
    // digits at all, value is set to 0.
    long long n = 0;
    for (; IsDigit(*p); ++p) {
        n = n * 10 + (*p - '0');
        if (n > INT_MAX)
            return false;
    }
    value = static_cast<int>(n);
    return true;
}

template <typename CharT> Size ParseSize(const CharT*& p) noexcept
{
    // Moves p past the modifier's units and gives back the Size that was chosen.
    auto take = [&p](int units, Size size) {
        p += units;
        return size;
    };
    switch (*p) {
    // "hh" and "ll" are checked before the one-letter forms, so "%hhd" becomes kChar rather than
    // kShort followed by the letter 'h'.
    case 'h': return p[1] == 'h' ? take(2, Size::kChar) : take(1, Size::kShort);
    case 'l': return p[1] == 'l' ? take(2, Size::kLongLong) : take(1, Size::kLong);
    case 'w': return take(1, Size::kLong);
    case 'L': return take(1, Size::kLongDouble);
    case 'j': return take(1, Size::kLongLong);
    case 'z':
    case 't': return take(1, Size::kSizeT);
    // p[2] is read only when p[1] is '6' or '3', so this can never read past the terminator. A
    // bare 'I' means size_t.
    case 'I':
        if (p[1] == '6' && p[2] == '4')
            return take(3, Size::kLongLong);
        if (p[1] == '3' && p[2] == '2')
            return take(3, Size::kInt32);
        return take(1, Size::kSizeT);
    default: return Size::kNone;
    }
}

// Which length modifiers each kind of conversion accepts.
bool SizeFits(Kind kind, Size size) noexcept
{
    // Examples: "%Lf" and "%ld" pass, while "%Ld", "%lp" and "%hf" fail the whole format. kCount
    // passes here so that Convert can refuse it.
    switch (kind) {
    case Kind::kSigned:
    case Kind::kUnsigned: return size != Size::kLongDouble;
    case Kind::kFloat: return size == Size::kNone || size == Size::kLong || size == Size::kLongDouble;
    case Kind::kChar:
    case Kind::kString: return size == Size::kNone || size == Size::kShort || size == Size::kLong;
    case Kind::kPointer: return size == Size::kNone;
    case Kind::kCount: return true;
    default: return false;
    }
}

// Parses the conversion that follows a '%' (p points after it). False for an
// incomplete or unknown conversion. Reads no arguments: '*' is only noted.
template <typename CharT>
[[nodiscard]] bool ParseDirective(const CharT* p, Directive<CharT>& directive) noexcept
{
    // Flags can repeat and come in any order. A '0' here is always a flag, so in "%05d" the flag
    // is 0 and the width is 5.
    for (;; ++p) {
        switch (*p) {
        case '-': directive.flags |= kLeft; continue;
        case '+': directive.flags |= kPlus; continue;
        case ' ': directive.flags |= kSpace; continue;
        case '#': directive.flags |= kAlternate; continue;
        case '0': directive.flags |= kZero; continue;
        default: break;
        }
        break;
    }
    if (*p == '*') {
        directive.widthFromArgs = true;
        ++p;
    } else if (!ParseNumber(p, directive.width)) {
        return false;
    }
    // A '.' with no digits after it sets precision 0, as in printf.
    if (*p == '.') {
        ++p;
        directive.hasPrecision = true;
        if (*p == '*') {
            directive.precisionFromArgs = true;
            ++p;
        } else if (!ParseNumber(p, directive.precision)) {
            return false;
        }
    }
    directive.sizeBegin = p;
    directive.size = ParseSize(p);
    const CharT c = *p;
    // Rejects a format that ends inside the conversion (for example "%5") and rejects non-ASCII
    // units, which narrowing to char could otherwise turn into a valid letter.
    if (c == 0 || static_cast<uint32_t>(c) > 0x7F)
        return false;
    directive.conversion = static_cast<char>(c);
    directive.kind = KindOf(directive.conversion);
    directive.end = p + 1;
    return SizeFits(directive.kind, directive.size);
}

// Writes into a caller's array of capacity units, keeping room for the
// terminator, and counts every unit of the whole text.
template <typename CharT> class Sink {
public:
    // One unit is kept back for the terminator. With capacity 10, at most 9 units are stored. A
    // capacity of 0 stores nothing but still counts.
    Sink(CharT* out, size_t capacity) noexcept
        : m_out(capacity ? out : nullptr), m_room(capacity ? capacity - 1 : 0)
    {
    }

    size_t Count() const noexcept { return m_count; }
    // Units that can still be written.
    size_t Room() const noexcept { return m_count < m_room ? m_room - m_count : 0; }
    // Counts n units without writing them (they would not fit).
    void Skip(size_t n) noexcept { m_count += n; }

    void Put(CharT c) noexcept
    {
        if (m_count < m_room)
            m_out[m_count] = c;
        ++m_count;
    }
    void Put(const CharT* text, size_t n) noexcept
    {
        // The count grows by the full n even when only part of it fits, so Count() always gives
        // the length of the untruncated text.
        for (size_t k = 0; k < n && m_count + k < m_room; ++k)
            m_out[m_count + k] = text[k];
        m_count += n;
    }
    void Fill(CharT c, size_t n) noexcept
    {
        for (size_t k = 0; k < n && m_count + k < m_room; ++k)
            m_out[m_count + k] = c;
        m_count += n;
    }
    // ASCII text from the C library, widened unit by unit.
    void PutAscii(const char* text, size_t n) noexcept
    {
        for (size_t k = 0; k < n && m_count + k < m_room; ++k)
            m_out[m_count + k] = static_cast<CharT>(text[k]);
        m_count += n;
    }
    void Terminate() noexcept
    {
        // Puts the terminator after the last stored unit. With capacity 1 it lands at index 0.
        if (m_out)
            m_out[m_count < m_room ? m_count : m_room] = 0;
    }

private:
    CharT* m_out;
    size_t m_room;
    size_t m_count = 0;
};

// Wraps the va_list so helpers can read arguments through a reference.
struct ArgList {
    // On some platforms va_list is an array type. Wrapping it lets every helper advance the same
    // argument position by reference.
    va_list ap;
};

// The "C" locale for the C library's number formatting. Switching the
// calling thread to it (uselocale) is cheap and leaves other threads alone.
locale_t CLocale() noexcept
{
    // Created once and shared by all threads. If newlocale fails this is null, and CLocaleScope
    // then leaves the locale alone.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

class CLocaleScope {
public:
    // uselocale returns the thread's previous locale, and the destructor puts it back. m_old stays
    // null only when no switch was made.
    CLocaleScope() noexcept : m_old(CLocale() ? uselocale(CLocale()) : nullptr) { }
    ~CLocaleScope()
    {
        if (m_old)
            uselocale(m_old);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t m_old;
};

// Prints one number with snprintf: the conversion's flags, width and
// precision, the given length modifier ("ll", "L" or "") and conversion letter.
template <typename CharT, typename T>
[[nodiscard]] bool PutNumber(
    Sink<CharT>& out, const Directive<CharT>& directive, const char* modifier, char conversion, T value)
{
    // The longest possible format is '%', five flags, "*.*", "ll", the letter and the terminator:
    // 13 chars.
    char format[16];
    char* q = format;
    *q++ = '%';
    if (directive.flags & kLeft)
        *q++ = '-';
    if (directive.flags & kPlus)
        *q++ = '+';
    if (directive.flags & kSpace)
        *q++ = ' ';
    if (directive.flags & kAlternate)
        *q++ = '#';
    if (directive.flags & kZero)
        *q++ = '0';
    *q++ = '*';
    if (directive.hasPrecision) {
        *q++ = '.';
        *q++ = '*';
    }
    while (*modifier)
        *q++ = *modifier++;
    *q++ = conversion;
    *q = 0;

    // Keeps the decimal point as '.' whatever locale the process has set.
    const CLocaleScope locale;
    auto print = [&](char* buffer, size_t size) {
        return directive.hasPrecision
            ? std::snprintf(buffer, size, format, directive.width, directive.precision, value)
            : std::snprintf(buffer, size, format, directive.width, value);
    };
    // The first pass tells how long the full text is. When the result fits, small already holds
    // it.
    char small[128];
    const int n = print(small, sizeof small);
    if (n < 0)
        return false;
    // Only the part that fits the output is printed; the rest is counted.
    const size_t length = static_cast<size_t>(n);
    // Example: with length 300 and Room() 200, a 201-byte buffer is printed again, 200 chars are
    // written, and the other 100 are only counted.
    const size_t shown = length < out.Room() ? length : out.Room();
    if (shown < sizeof small) {
        out.PutAscii(small, shown);
    } else {
        std::unique_ptr<char[]> big(new (std::nothrow) char[shown + 1]);
        if (!big || print(big.get(), shown + 1) != n)
            return false;
        out.PutAscii(big.get(), shown);
    }
    out.Skip(length - shown);
    return true;
}

template <typename CharT>
[[nodiscard]] bool PutSigned(Sink<CharT>& out, const Directive<CharT>& directive, ArgList& args)
{
    // Arguments narrower than int arrive promoted to int and are truncated back here. For example,
    // "%hhd" with 300 prints 44. Every case is widened so that the one "ll" format fits all of
    // them.
    long long value;
    switch (directive.size) {
    case Size::kChar: value = static_cast<signed char>(va_arg(args.ap, int)); break;
    case Size::kShort: value = static_cast<short>(va_arg(args.ap, int)); break;
    case Size::kLong: value = va_arg(args.ap, long); break;
    case Size::kLongLong: value = va_arg(args.ap, long long); break;
    case Size::kSizeT: value = va_arg(args.ap, ptrdiff_t); break;
    case Size::kInt32: value = va_arg(args.ap, int32_t); break;
    default: value = va_arg(args.ap, int); break;
    }
    return PutNumber(out, directive, "ll", directive.conversion, value);
}

template <typename CharT>
[[nodiscard]] bool PutUnsigned(Sink<CharT>& out, const Directive<CharT>& directive, ArgList& args)
{
    unsigned long long value;
    switch (directive.size) {
    // Same truncation as in PutSigned: "%hhu" with 300 prints 44.
    case Size::kChar: value = static_cast<unsigned char>(va_arg(args.ap, unsigned)); break;
    case Size::kShort: value = static_cast<unsigned short>(va_arg(args.ap, unsigned)); break;
    case Size::kLong: value = va_arg(args.ap, unsigned long); break;
    case Size::kLongLong: value = va_arg(args.ap, unsigned long long); break;
    case Size::kSizeT: value = va_arg(args.ap, size_t); break;
    case Size::kInt32: value = va_arg(args.ap, uint32_t); break;
    default: value = va_arg(args.ap, unsigned); break;
    }
    return PutNumber(out, directive, "ll", directive.conversion, value);
}

template <typename CharT>
[[nodiscard]] bool PutFloat(Sink<CharT>& out, const Directive<CharT>& directive, ArgList& args)
{
    // A float argument is promoted to double, so both 'l' and no modifier read a double.
    if (directive.size == Size::kLongDouble)
        return PutNumber(out, directive, "L", directive.conversion, va_arg(args.ap, long double));
    return PutNumber(out, directive, "", directive.conversion, va_arg(args.ap, double));
}

// "%p": the address as 16 upper-case hexadecimal digits; only the width and
// the '-' flag apply.
template <typename CharT>
[[nodiscard]] bool PutPointer(Sink<CharT>& out, Directive<CharT> directive, ArgList& args)
{
    // A precision of 16 zero-pads the address, so 0x1234 prints as 0000000000001234. Clearing the
    // other flags keeps '#' from adding "0X" and '+' or ' ' from adding a sign.
    const auto value = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args.ap, void*)));
    directive.flags &= kLeft;
    directive.hasPrecision = true;
    directive.precision = 16;
    return PutNumber(out, directive, "ll", 'X', value);
}

// Whether a string or character conversion reads wide text.
template <typename CharT> bool ReadsWide(const Directive<CharT>& directive) noexcept
{
    // 'h' always means narrow and 'l' always means wide. Otherwise s and c match the format's own
    // width and S and C take the other one. For example, "%S" in a char format reads a char16_t
    // string.
    if (directive.size == Size::kShort)
        return false;
    if (directive.size == Size::kLong)
        return true;
    const bool wideFormat = std::is_same_v<CharT, char16_t>;
    const bool upper = directive.conversion == 'S' || directive.conversion == 'C';
    return upper ? !wideFormat : wideFormat;
}

template <typename CharT> void PadBefore(Sink<CharT>& out, const Directive<CharT>& directive, size_t units)
{
    // The '0' flag pads strings and characters with zeros too.
    const auto width = static_cast<size_t>(directive.width);
    if (!(directive.flags & kLeft) && width > units)
        out.Fill(CharT((directive.flags & kZero) ? '0' : ' '), width - units);
}

template <typename CharT> void PadAfter(Sink<CharT>& out, const Directive<CharT>& directive, size_t units)
{
    const auto width = static_cast<size_t>(directive.width);
    if ((directive.flags & kLeft) && width > units)
        out.Fill(CharT(' '), width - units);
}

// Output units that text takes, at most limit, never cutting a character.
// False when text of the other width cannot be converted. Reads no further
// than the terminator or the limit.
template <typename OutT, typename InT>
[[nodiscard]] bool CountUnits(const InT* text, size_t limit, size_t& units) noexcept
{
    units = 0;
    if constexpr (std::is_same_v<OutT, InT>) {
        while (units < limit && text[units] != 0)
            ++units;
    } else {
        // Decodes one character at a time and stops before a character whose encoding would go
        // past limit. For example, with limit 1 and a first character that needs two output units,
        // the result is 0. units never exceeds limit, so the subtraction cannot wrap.
        while (*text != 0) {
            const char32_t cp = utf::Decode(text);
            if (cp == utf::kInvalid)
                return false;
            const size_t n = utf::EncodedLength<OutT>(cp);
            if (n > limit - units)
                break;
            units += n;
        }
    }
    return true;
}

// Writes the first units output units of text (as counted by CountUnits).
template <typename OutT, typename InT> void PutUnits(Sink<OutT>& out, const InT* text, size_t units) noexcept
{
    if constexpr (std::is_same_v<OutT, InT>) {
        out.Put(text, units);
    } else {
        OutT encoded[4];
        // Decodes again from the start. written ends exactly at units because CountUnits added up
        // the same encoded lengths.
        for (size_t written = 0; written < units;) {
            const size_t n = utf::Encode(utf::Decode(text), encoded);
            out.Put(encoded, n);
            written += n;
        }
    }
}

template <typename CharT, typename InT>
[[nodiscard]] bool PutString(Sink<CharT>& out, const Directive<CharT>& directive, const InT* text)
{
    // A null string prints as "(null)". The precision still applies, so "%.3s" gives "(nu".
    static constexpr InT kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!text)
        text = kNull;
    size_t units;
    // Without a precision the limit is SIZE_MAX, which means the text runs to its terminator.
    if (!CountUnits<CharT>(text, directive.hasPrecision ? size_t(directive.precision) : SIZE_MAX, units))
        return false;
    PadBefore(out, directive, units);
    PutUnits(out, text, units);
    PadAfter(out, directive, units);
    return true;
}

// One character, passed as int. A 0 character is written like any other.
template <typename CharT>
[[nodiscard]] bool PutChar(Sink<CharT>& out, const Directive<CharT>& directive, ArgList& args)
{
    const int value = va_arg(args.ap, int);
    CharT encoded[4];
    size_t units;
    if (ReadsWide(directive)) {
        // A wide character is taken as a single UTF-16 unit, so any bits above 16 are dropped.
        const auto unit = static_cast<char16_t>(value);
        if (unit >= 0xD800 && unit <= 0xDFFF && !std::is_same_v<CharT, char16_t>)
            return false; // half a character cannot be converted
        units = utf::Encode(char32_t(unit), encoded);
    } else {
        // A narrow character is reduced to one byte. A byte of 0x80 or more goes out only when the
        // output is char.
        const auto byte = static_cast<unsigned char>(value);
        if (byte >= 0x80 && !std::is_same_v<CharT, char>)
            return false; // one byte of a multi-byte character
        encoded[0] = static_cast<CharT>(byte);
        units = 1;
    }
    PadBefore(out, directive, units);
    out.Put(encoded, units);
    PadAfter(out, directive, units);
    return true;
}

template <typename CharT>
[[nodiscard]] bool Convert(Sink<CharT>& out, const Directive<CharT>& directive, ArgList& args)
{
    switch (directive.kind) {
    case Kind::kSigned: return PutSigned(out, directive, args);
    case Kind::kUnsigned: return PutUnsigned(out, directive, args);
    case Kind::kFloat: return PutFloat(out, directive, args);
    case Kind::kPointer: return PutPointer(out, directive, args);
    case Kind::kChar: return PutChar(out, directive, args);
    case Kind::kString:
        if (ReadsWide(directive))
            return PutString(out, directive, va_arg(args.ap, const char16_t*));
        return PutString(out, directive, va_arg(args.ap, const char*));
    default: return false; // "%n" included: a format never writes through an argument
    }
}

template <typename CharT> [[nodiscard]] bool Run(Sink<CharT>& out, const CharT* format, ArgList& args)
{
    const CharT* p = format;
    // Literal text up to the next '%' is copied with one Put.
    while (*p) {
        if (*p != '%') {
            const CharT* begin = p;
            while (*p && *p != '%')
                ++p;
            out.Put(begin, static_cast<size_t>(p - begin));
            continue;
        }
        // "%%" prints one '%'. A lone '%' at the end fails in ParseDirective, and the format
        // returns -1.
        if (p[1] == '%') {
            out.Put(CharT('%'));
            p += 2;
            continue;
        }
        Directive<CharT> directive;
        // Units already written stay in the output even when parsing fails, but CoreVFormat still
        // returns -1.
        if (!ParseDirective(p + 1, directive))
            return false;
        if (directive.widthFromArgs) {
            // The width is read before the precision and the value, which is printf's argument
            // order. A negative width means left-justified. INT_MIN is refused because negating it
            // would overflow.
            const int width = va_arg(args.ap, int);
            if (width == INT_MIN)
                return false;
            if (width < 0)
                directive.flags |= kLeft;
            directive.width = width < 0 ? -width : width;
        }
        if (directive.precisionFromArgs) {
            // A negative precision counts as if no precision had been given.
            directive.precision = va_arg(args.ap, int);
            if (directive.precision < 0)
                directive.hasPrecision = false;
        }
        // The check runs after every conversion so the count can still be returned as an int.
        if (!Convert(out, directive, args) || out.Count() > INT_MAX)
            return false;
        p = directive.end;
    }
    return out.Count() <= INT_MAX;
}

} // namespace

template <typename CharT>
int CoreVFormat(CharT* out, size_t capacity, const CharT* format, va_list args) noexcept
{
    // A null out makes the capacity 0, so the call only measures. For example, a null out with
    // "%d" and 42 returns 2.
    Sink<CharT> sink(out, out ? capacity : 0);
    if (!format) {
        sink.Terminate();
        return -1;
    }
    // Working on a copy leaves the caller's va_list unconsumed.
    ArgList copy;
    va_copy(copy.ap, args);
    const bool ok = Run(sink, format, copy);
    va_end(copy.ap);
    sink.Terminate();
    // Returns the full length even after truncation. With capacity 4 and "hello", "hel" is stored
    // and 5 is returned.
    return ok ? static_cast<int>(sink.Count()) : -1;
}

// Only these two instantiations exist, so only char and char16_t formats link.
template int CoreVFormat<char>(char*, size_t, const char*, va_list) noexcept;
template int CoreVFormat<char16_t>(char16_t*, size_t, const char16_t*, va_list) noexcept;

// Rewrites a UTF-16 format so that bare s and c get 'h' and bare S and C become 'l' with
// lower-case s or c. The result is counted. For example, "%-5S" becomes "%-5ls" and the count is
// 1. Any conversion that already has a modifier is copied as it stands.
uint32_t CoreAdaptNarrowFormat(const CoreWString& format, CoreWString& adapted)
{
    std::u16string out;
    uint32_t count = 0;
    const char16_t* p = format.Data();
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        // "%%" is kept as it is, so it is never parsed as a conversion.
        if (p[1] == '%') {
            out += u"%%";
            p += 2;
            continue;
        }
        Directive<char16_t> directive;
        // At the first conversion that cannot be parsed, the loop stops and the rest of the format
        // is appended unchanged.
        if (!ParseDirective(p + 1, directive))
            break;
        // Copies the '%', flags, width and precision exactly as written.
        out.append(p, directive.sizeBegin);
        const char c = directive.conversion;
        if (directive.size == Size::kNone && (c == 's' || c == 'c')) {
            out += u'h';
            out += char16_t(c);
            ++count;
        } else if (directive.size == Size::kNone && (c == 'S' || c == 'C')) {
            out += u'l';
            // Turns 'S' into 's' and 'C' into 'c'.
            out += char16_t(c - 'A' + 'a');
            ++count;
        } else {
            out.append(directive.sizeBegin, directive.end);
        }
        p = directive.end;
    }
    out.append(p);
    adapted = CoreWString(std::u16string_view(out));
    return count;
}
