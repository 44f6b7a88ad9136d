#pragma once
// Counted strings: CoreString (8-bit characters in some code page) and
// CoreWString (UTF-16 code units). A string is one pointer to its first
// character; the 16 bytes before the characters hold a CoreStringHeader.
// Copies share the buffer; a string copies the characters into a buffer of
// its own before it writes into a shared one (copy before write).
//
// Thread rules: reference counts change atomically, so one buffer may be
// shared by strings on different threads. A string object itself is not
// protected: it must not be written on one thread while another thread reads
// or writes the same object.
//
// A string never crosses a library boundary: each library links its own copy
// of this code with its own allocator. Pass zero-terminated text instead.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

// Code pages of the narrow text. The system ANSI code page (0) is UTF-8 on
// this platform, the same as 65001; other code pages go through iconv
// (CodePage.h).
inline constexpr uint32_t kCodePageAnsi = 0;
inline constexpr uint32_t kCodePageUtf8 = 65001;

template <uint32_t N> class FixedFormatString;

// The header in front of every string buffer, heap or static. Its layout
// (four u32 fields, characters right after it) is fixed.
struct CoreStringHeader {
    uint32_t refCount; // changed only atomically
    uint32_t capacity; // characters the buffer holds, terminator included
    uint32_t hash; // cached hash; CoreStringHeader::kNoHash when not computed
    uint32_t length; // characters in use, terminator included ("" has 1)

    static constexpr uint32_t kNoHash = 0xFFFFFFFF;
};
static_assert(sizeof(CoreStringHeader) == 16);

// A string buffer in initialised data, laid out exactly like a heap buffer,
// whose count starts at 2 so that no release ever frees it and no string ever
// writes into it. Declare constant strings with it and build strings from it:
//
//     constinit CoreStaticString s_lineEnd{"\r\n"};
//     const CoreString& LineEnd() { static const CoreString s(s_lineEnd); return s; }
//
// The object must stay writable (not const): holders change its count and may
// store its hash.
template <typename CharT, size_t N> struct CoreStaticString {
    static_assert(N >= 1 && N <= 0xFFFFFFFF);

    CoreStringHeader header;
    CharT chars[N];

    constexpr CoreStaticString(const CharT (&text)[N])
        : header{2, static_cast<uint32_t>(N), CoreStringHeader::kNoHash, static_cast<uint32_t>(N)}, chars{}
    {
        for (size_t i = 0; i < N; ++i)
            chars[i] = text[i];
    }
};

template <typename CharT> class BasicCoreString {
public:
    using ViewType = std::basic_string_view<CharT>;

    // The shared empty string of this width.
    BasicCoreString() noexcept;
    // NULL or "" give the shared empty string; else an exact buffer (capacity
    // n + 1). When the allocator fails the string is empty.
    BasicCoreString(const CharT* text);
    // The characters of the view, zeros included, in an exact buffer.
    explicit BasicCoreString(ViewType text);
    // Shares a static buffer.
    template <size_t N>
    explicit BasicCoreString(CoreStaticString<CharT, N>& buffer) noexcept : m_chars(buffer.chars)
    {
        if constexpr (N == 1)
            m_chars = SharedEmpty();
        AddRef(m_chars);
    }
    BasicCoreString(const BasicCoreString& other) noexcept;
    // Leaves the source as the shared empty string.
    BasicCoreString(BasicCoreString&& other) noexcept;
    ~BasicCoreString();

    // Shares the other's buffer (nothing when both already share one).
    BasicCoreString& operator=(const BasicCoreString& other) noexcept;
    BasicCoreString& operator=(BasicCoreString&& other) noexcept;
    // Same as Assign.
    BasicCoreString& operator=(const CharT* text);

    // Replaces the value with zero-terminated text. NULL or "" give the
    // shared empty string. A sole owner whose capacity holds the text copies
    // it in place; otherwise an exact buffer replaces the old one. The text
    // may lie inside this string's own buffer. On allocation failure the
    // string keeps its value.
    void Assign(const CharT* text);
    // Points at the shared empty string.
    void Empty() noexcept;
    // Makes this string the sole owner of its buffer (copying the characters
    // into a buffer sized by the growth rule when it is shared) and resets the
    // cached hash. False only when the allocator fails; the string is then
    // unchanged.
    [[nodiscard]] bool MakeUnique();
    // A string that shares the source's buffer.
    static BasicCoreString Copy(const BasicCoreString& source) noexcept;

    // Reading.
    const CharT* Data() const noexcept { return m_chars; }
    ViewType View() const noexcept { return ViewType(m_chars, Length()); }
    // Characters, terminator not counted.
    uint32_t Length() const noexcept { return Header(m_chars)->length - 1; }
    // Characters the buffer holds, terminator included.
    uint32_t Capacity() const noexcept { return Header(m_chars)->capacity; }
    bool IsEmpty() const noexcept { return Length() == 0; }
    // The buffer's reference count at this moment (for checks and tests).
    uint32_t RefCount() const noexcept;
    // Pointer to character i, or to the terminator when i is at or past the end.
    const CharT* PtrAt(uint32_t i) const noexcept;
    // Different lengths: unequal. Both cached hashes known and different:
    // unequal. Otherwise the characters decide.
    bool operator==(const BasicCoreString& other) const noexcept;
    // ordinal 0: case-insensitive with ASCII-only folding (to lower case);
    // otherwise by code unit. Returns -1, 0 or 1. The whole length is compared.
    int Compare(const BasicCoreString& other, uint32_t ordinal) const noexcept;
    // Ordinal less-than by code unit (the comparator of sorted maps).
    bool Less(const BasicCoreString& other) const noexcept;
    // Parses an unsigned number as the C library's strtoul with base 0 does
    // ("0x" hexadecimal, a leading "0" octal, else decimal; leading white
    // space and a sign accepted; a minus sign negates modulo 2^32). errno is
    // cleared first and set to ERANGE on overflow, which gives 0xFFFFFFFF.
    // When end is given it receives the index of the first character not
    // used (0 when no number was found).
    uint32_t ToULong(uint32_t* end = nullptr) const noexcept;

    // The cached hash, CoreStringHeader::kNoHash when not yet computed.
    uint32_t CachedHash() const noexcept;
    // The string's hash (hashString or hashWideString of its text), computed
    // once and cached in the buffer's header, even a shared or static one.
    uint32_t Hash() const noexcept;

    // Editing. Each one copies a shared buffer first, so other holders never
    // see the change. None of them writes anything when the allocator fails.

    // Appends n characters from text. Nothing when text is NULL, its first
    // character is 0, n is 0 or the length would overflow. Copying stops at a
    // 0 in the source and fills the rest of the n positions with 0; the
    // length counts all n. The text may lie inside this string's buffer.
    void Append(const CharT* text, uint32_t n);
    // Other empty: nothing. This empty: shares the other's buffer. Else
    // appends the other's characters.
    void AppendString(const BasicCoreString& other);
    void AppendIfNotEmpty(const BasicCoreString& other);
    // A new string a + b in a buffer sized by the growth rule.
    static BasicCoreString Concat(const BasicCoreString& a, const BasicCoreString& b);
    // Makes room for n more characters without changing the text. False when
    // the length would overflow or the allocator fails.
    [[nodiscard]] bool Reserve(uint32_t n);
    // i past the terminator: ignored. Character already c: nothing. i at the
    // terminator: appends c. Else stores c; storing 0 truncates the length to i.
    void SetAt(uint32_t i, CharT c);
    // Leaves the string empty with room for n characters: a sole owner whose
    // length (terminator included) is at least n + 1 keeps its buffer, else an
    // exact buffer (capacity n + 1) replaces it. False only when the allocator
    // fails; the string is then unchanged. Fill it through GetBuffer, then
    // call SetLength.
    [[nodiscard]] bool Prepare(uint32_t n);
    // The characters for writing while this string is the sole owner of its
    // buffer (after Prepare or MakeUnique); resets the cached hash. nullptr
    // when the buffer is shared or static.
    CharT* GetBuffer() noexcept;
    // Sets the length to n characters and writes the terminator after them.
    // False (nothing changed) when the buffer is shared or static, or when n
    // characters and the terminator do not fit the capacity.
    [[nodiscard]] bool SetLength(uint32_t n) noexcept;
    // Removes characters found in set from the start (left) and the end
    // (right). When nothing is removed the buffer is untouched; otherwise the
    // string is rebuilt from the kept characters.
    void Trim(bool left, bool right, const BasicCoreString& set = TrimSet());
    // Replaces every non-overlapping occurrence of find (searched from the
    // start) by with, always into a new buffer. Returns the number of
    // replacements; 0 (string untouched) when find is empty, does not occur
    // or the result does not fit.
    uint32_t ReplaceAll(ViewType find, ViewType with);
    uint32_t Replace(ViewType find, ViewType with) { return ReplaceAll(find, with); }

    // The default trim set: blank, line feed, carriage return, tab, form feed.
    static BasicCoreString TrimSet() noexcept;

    // Formatting, by the rules of the core library's printf engine
    // (CoreVFormat.h: "%s" is text of the format's width, "%ls" is UTF-16 and
    // "%hs" narrow in both widths).

    // Replaces the value with the formatted text and returns its length. The
    // old buffer is released only after formatting, so the string may be one
    // of its own arguments. Narrow strings: when the narrow pass fails, the
    // format is widened (code page 0), adapted to the wide rules
    // (CoreAdaptNarrowFormat), formatted wide, and the result converted to
    // codePage with WideToCodePage. codePage is used only there and only by
    // narrow strings. A format that fails in every pass gives "" and 0.
    uint32_t FormatV(const CharT* format, va_list args, uint32_t codePage = kCodePageUtf8);
    // A new string from FormatV (narrow: code page 65001 for the fall-back).
    static BasicCoreString Format(const CharT* format, ...);
    // FormatV into this string; returns the length.
    uint32_t Printf(const CharT* format, ...);
    // Formats into a temporary and appends it (sharing it when this string is
    // empty); returns the formatted length.
    uint32_t AppendFormat(const CharT* format, ...);

    // Conversions across widths (CodePage.h has the rules). A conversion that
    // fails gives "" (never an error text); one that meets characters the
    // code page cannot hold gives their <0xXXXX> rendering (U+FFFD in UTF-8).
    // Both report false. Without a code page: the system ANSI code page.

    // Narrow strings: a new wide string converted from this text.
    BasicCoreString<char16_t> ToWide(
        uint32_t codePage = kCodePageAnsi) const requires std::is_same_v<CharT, char>;
    // Narrow strings: appends the converted text (shares it when this string
    // is empty); returns the conversion's result.
    [[nodiscard]] bool AppendFromWide(const BasicCoreString<char16_t>& text,
        uint32_t codePage = kCodePageAnsi) requires std::is_same_v<CharT, char>;
    [[nodiscard]] bool AppendFromWideSz(
        const char16_t* text, uint32_t codePage = kCodePageAnsi) requires std::is_same_v<CharT, char>;
    static BasicCoreString FromWide(const char16_t* text) requires std::is_same_v<CharT, char>;
    [[nodiscard]] bool AssignFromWide(const char16_t* text) requires std::is_same_v<CharT, char>;

    // Wide strings: a new wide string converted from narrow text.
    static BasicCoreString FromCodePage(
        const char* text, uint32_t codePage) requires std::is_same_v<CharT, char16_t>;
    // Wide strings: appends the converted text (shares it when this string is
    // empty); returns the conversion's result.
    [[nodiscard]] bool AppendFromCodePage(const BasicCoreString<char>& text,
        uint32_t codePage = kCodePageAnsi) requires std::is_same_v<CharT, char16_t>;
    [[nodiscard]] bool AppendFromCodePageSz(
        const char* text, uint32_t codePage = kCodePageAnsi) requires std::is_same_v<CharT, char16_t>;
    // Wide strings: a new narrow string converted from this text or from text.
    BasicCoreString<char> ToNarrow(
        uint32_t codePage = kCodePageAnsi) const requires std::is_same_v<CharT, char16_t>;
    static BasicCoreString<char> ToNarrowCopy(const BasicCoreString& text,
        uint32_t codePage = kCodePageAnsi) requires std::is_same_v<CharT, char16_t>;
    static BasicCoreString FromNarrow(const char* text) requires std::is_same_v<CharT, char16_t>;
    [[nodiscard]] bool AssignFromNarrow(const char* text) requires std::is_same_v<CharT, char16_t>;

    // Buffer capacity for n characters plus the terminator. exact: n + 1.
    // Growth rule: n <= 8192 gives the smallest power of two greater than 2n
    // (0 gives 1); above, n - n % 8192 + 8192. Returns 0 when the capacity
    // does not fit in 32 bits.
    static uint32_t CapacityFor(uint32_t n, bool exact) noexcept;

private:
    // Points a narrow string at its in-object buffer without taking a count.
    template <uint32_t N> friend class FixedFormatString;

    static CoreStringHeader* Header(const CharT* chars) noexcept
    {
        return reinterpret_cast<CoreStringHeader*>(
            const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(chars)) -
            sizeof(CoreStringHeader));
    }
    static CharT* SharedEmpty() noexcept;
    static void AddRef(CharT* chars) noexcept;
    // Drops one reference; frees the block when it was the last.
    static void Release(CharT* chars) noexcept;
    bool IsSoleOwner() const noexcept;
    void ResetHash() noexcept;
    // Points the string at a fresh buffer for n characters (count 1, no hash,
    // length n + 1, terminator at n) without releasing the old one, which the
    // caller releases after copying. False, nothing changed, when the
    // allocator fails or the size does not fit.
    [[nodiscard]] bool AllocBuffer(uint32_t n, bool exact) noexcept;
    // Builds an exact buffer holding the n characters at text; the old buffer
    // is released afterwards, so text may lie inside it.
    [[nodiscard]] bool AssignChars(const CharT* text, uint32_t n) noexcept;
    // Converts text of the other width (CodePage.h) and appends or assigns
    // the result; returns the conversion's result.
    template <typename OtherT> [[nodiscard]] bool AppendConverted(const OtherT* text, uint32_t codePage);
    template <typename OtherT> [[nodiscard]] bool AssignConverted(const OtherT* text, uint32_t codePage);

    CharT* m_chars;
};

extern template class BasicCoreString<char>;
extern template class BasicCoreString<char16_t>;

using CoreString = BasicCoreString<char>;
using CoreWString = BasicCoreString<char16_t>;

// Ordinal ordering for sorted maps, e.g. std::map<CoreWString, T, CoreWStringLess>.
template <typename CharT> struct BasicCoreStringLess {
    bool operator()(const BasicCoreString<CharT>& a, const BasicCoreString<CharT>& b) const noexcept
    {
        return a.Less(b);
    }
};
using CoreStringLess = BasicCoreStringLess<char>;
using CoreWStringLess = BasicCoreStringLess<char16_t>;

// The string hash that names archive version entries, log channels and hash
// table keys (the ELF hash): h = (h << 4) + c; the top four bits, when set,
// are folded back in. A narrow character counts as a signed byte, a wide one
// as an unsigned 16-bit value. NULL and "" give 0. 0xFFFFFFFF is never
// returned (it is given as 0xFFFFFFFE), since it marks a hash not computed.
uint32_t hashString(const char* text) noexcept;
uint32_t hashWideString(const char16_t* text) noexcept;

// A one-character string; the zero character gives the shared empty string.
CoreString CoreStringFromChar(char c);
