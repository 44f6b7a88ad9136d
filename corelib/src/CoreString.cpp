/*
 * Implements a reference-counted, copy-on-write string of char or char16_t whose characters follow
 * a CoreStringHeader holding the reference count, the capacity, a cached hash and the length plus
 * one. Copies share a buffer. Any write first checks IsSoleOwner and otherwise gets a fresh buffer
 * from AllocBuffer, and it releases the old buffer only after the new text is built, because
 * arguments may point into it. Empty strings share a static buffer, the hash is computed lazily
 * and cleared on every in-place change, and formatting and code-page conversion go through
 * CoreVFormat and the CodePage routines.
 */
#include "corelib/CoreString.h"

#include "corelib/CodePage.h"
#include "corelib/CoreAlloc.h"
#include "corelib/CoreVFormat.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace {

// The library's static buffers. Their count starts at 2 and every string that
// points at one holds a further reference, so they never reach 0 or 1.
constinit CoreStaticString<char, 1> s_emptyString{""};
constinit CoreStaticString<char16_t, 1> s_emptyWString{u""};
constinit CoreStaticString<char, 6> s_trimSet{" \n\r\t\f"};
constinit CoreStaticString<char16_t, 6> s_trimSetW{u" \n\r\t\f"};

using NarrowStatic = CoreStaticString<char, 1>;
using WideStatic = CoreStaticString<char16_t, 6>;
// Header(chars) steps back one header from the characters, so the static buffers need their chars
// to start exactly where an allocated buffer's would.
static_assert(offsetof(NarrowStatic, chars) == sizeof(CoreStringHeader));
static_assert(offsetof(WideStatic, chars) == sizeof(CoreStringHeader));

constexpr uint32_t kMaxLength = 0xFFFFFFFE; // characters, so that length + 1 fits

// The header fields are plain integers that threads share through the buffer; atomic_ref gives
// atomic access to each one without changing the header's layout.
std::atomic_ref<uint32_t> Atomic(uint32_t& field) noexcept
{
    return std::atomic_ref<uint32_t>(field);
}

// The ELF hash over the code units up to the terminator; a null pointer hashes to 0.
template <typename CharT> uint32_t ElfHash(const CharT* text) noexcept
{
    uint32_t h = 0;
    if (!text)
        return 0;
    for (; *text; ++text) {
        uint32_t c;
        // A narrow byte is sign-extended first, so a byte of 0x80 or above adds a value with the
        // top bits set: 0xE9 adds 0xFFFFFFE9.
        if constexpr (std::is_same_v<CharT, char>)
            c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*text)));
        else
            c = static_cast<uint16_t>(*text);
        h = (h << 4) + c;
        const uint32_t g = h & 0xF0000000u;
        if (g != 0)
            h = (h & 0x0FFFFFFFu) ^ (g >> 24);
    }
    // The sentinel for "not computed" can never be a stored result; a text that hashes to it gets
    // 0xFFFFFFFE instead.
    return h == CoreStringHeader::kNoHash ? 0xFFFFFFFEu : h;
}

// Goes through the unsigned type of the same width, so a narrow byte compares as 0 to 255 rather
// than as a negative value.
template <typename CharT> uint32_t CodeUnit(CharT c) noexcept
{
    return static_cast<std::make_unsigned_t<CharT>>(c);
}

uint32_t FoldAscii(uint32_t c) noexcept
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

bool IsSpace(uint32_t c) noexcept
{
    // Space, plus tab, line feed, vertical tab, form feed and carriage return (codes 9 to 13).
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Value of a digit in bases up to 36; 36 for anything else.
uint32_t DigitValue(uint32_t c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 36;
}

} // namespace

uint32_t hashString(const char* text) noexcept
{
    return ElfHash(text);
}

uint32_t hashWideString(const char16_t* text) noexcept
{
    return ElfHash(text);
}

CoreString CoreStringFromChar(char c)
{
    const char text[2] = {c, 0};
    return CoreString(text);
}

// Default and emptied strings of each width point at these static buffers, so an empty string
// costs no allocation.
template <typename CharT> CharT* BasicCoreString<CharT>::SharedEmpty() noexcept
{
    if constexpr (std::is_same_v<CharT, char>)
        return s_emptyString.chars;
    else
        return s_emptyWString.chars;
}

template <typename CharT> void BasicCoreString<CharT>::AddRef(CharT* chars) noexcept
{
    Atomic(Header(chars)->refCount).fetch_add(1, std::memory_order_relaxed);
}

// The holder that drops the count from 1 to 0 frees the whole block, header included; acq_rel
// makes the other holders' writes visible before the free.
template <typename CharT> void BasicCoreString<CharT>::Release(CharT* chars) noexcept
{
    CoreStringHeader* header = Header(chars);
    if (Atomic(header->refCount).fetch_sub(1, std::memory_order_acq_rel) == 1)
        CoreFree(header);
}

// Every in-place write is gated by this test: with a count of 1, no other string can see the
// buffer. The static buffers never pass it.
template <typename CharT> bool BasicCoreString<CharT>::IsSoleOwner() const noexcept
{
    return Atomic(Header(m_chars)->refCount).load(std::memory_order_acquire) == 1;
}

template <typename CharT> uint32_t BasicCoreString<CharT>::RefCount() const noexcept
{
    return Atomic(Header(m_chars)->refCount).load(std::memory_order_relaxed);
}

template <typename CharT> void BasicCoreString<CharT>::ResetHash() noexcept
{
    Atomic(Header(m_chars)->hash).store(CoreStringHeader::kNoHash, std::memory_order_relaxed);
}

template <typename CharT> uint32_t BasicCoreString<CharT>::CachedHash() const noexcept
{
    return Atomic(Header(m_chars)->hash).load(std::memory_order_relaxed);
}

// Computed on the first request and cached in the header until an in-place change resets it.
template <typename CharT> uint32_t BasicCoreString<CharT>::Hash() const noexcept
{
    uint32_t hash = CachedHash();
    if (hash != CoreStringHeader::kNoHash)
        return hash;
    hash = ElfHash(m_chars);
    // Any holder may store it, even into a shared buffer: all compute the same value.
    Atomic(Header(m_chars)->hash).store(hash, std::memory_order_relaxed);
    return hash;
}

// With exact set, the result is room for n characters and the terminator, or 0 when n is too long.
// Otherwise it is the smallest power of two above 2n: n = 5 steps through 1, 2, 4 and 8 and stops
// at 16. Above 8192 it is the next multiple of 8192 past n.
template <typename CharT> uint32_t BasicCoreString<CharT>::CapacityFor(uint32_t n, bool exact) noexcept
{
    if (exact)
        return n > kMaxLength ? 0 : n + 1;
    if (n <= 8192) {
        uint32_t capacity = 1;
        while (capacity <= 2 * n)
            capacity <<= 1;
        return capacity;
    }
    // Not a continuation of the doubling above: 8192 gives 32768, 8193 gives 16384.
    const uint64_t capacity = uint64_t(n) - n % 8192 + 8192;
    return capacity > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(capacity);
}

// Points m_chars at a new buffer with one reference and length n, terminated at n, without
// touching the old one. Callers keep the old pointer and release it themselves; on failure m_chars
// is unchanged.
template <typename CharT> bool BasicCoreString<CharT>::AllocBuffer(uint32_t n, bool exact) noexcept
{
    const uint32_t capacity = CapacityFor(n, exact);
    if (capacity == 0)
        return false;
    // The whole block, header included, must fit the 32-bit size that CoreAlloc takes.
    const uint64_t bytes = sizeof(CoreStringHeader) + uint64_t(capacity) * sizeof(CharT);
    if (bytes > 0xFFFFFFFFu)
        return false;
    void* block = CoreAlloc(static_cast<uint32_t>(bytes));
    if (!block)
        return false;
    // The length field is stored as n + 1, counting the terminator.
    auto* header = new (block) CoreStringHeader{1, capacity, CoreStringHeader::kNoHash, n + 1};
    m_chars = reinterpret_cast<CharT*>(header + 1);
    m_chars[n] = 0;
    return true;
}

// n == 0 moves to the shared empty buffer instead of allocating. Otherwise the text is copied into
// an exactly sized buffer before the old one is released, so text may lie inside that old buffer.
template <typename CharT> bool BasicCoreString<CharT>::AssignChars(const CharT* text, uint32_t n) noexcept
{
    if (n == 0) {
        Empty();
        return true;
    }
    CharT* old = m_chars;
    if (!AllocBuffer(n, true))
        return false;
    std::memcpy(m_chars, text, n * sizeof(CharT));
    Release(old);
    return true;
}

// Each string holds one reference on its buffer, the shared empty one included, so the destructor
// can always call Release.
template <typename CharT> BasicCoreString<CharT>::BasicCoreString() noexcept : m_chars(SharedEmpty())
{
    AddRef(m_chars);
}

template <typename CharT> BasicCoreString<CharT>::BasicCoreString(const CharT* text) : BasicCoreString()
{
    if (!text || !*text)
        return;
    const size_t n = std::char_traits<CharT>::length(text);
    if (n <= kMaxLength)
        // A constructor has no result: out of memory leaves the string empty.
        (void)AssignChars(text, static_cast<uint32_t>(n));
}

template <typename CharT> BasicCoreString<CharT>::BasicCoreString(ViewType text) : BasicCoreString()
{
    if (!text.empty() && text.size() <= kMaxLength)
        // A constructor has no result: out of memory leaves the string empty.
        (void)AssignChars(text.data(), static_cast<uint32_t>(text.size()));
}

template <typename CharT>
BasicCoreString<CharT>::BasicCoreString(const BasicCoreString& other) noexcept : m_chars(other.m_chars)
{
    AddRef(m_chars);
}

// The moved-from string is left on the shared empty buffer with its own reference, so it stays
// valid and destructible.
template <typename CharT>
BasicCoreString<CharT>::BasicCoreString(BasicCoreString&& other) noexcept : m_chars(other.m_chars)
{
    other.m_chars = SharedEmpty();
    AddRef(other.m_chars);
}

template <typename CharT> BasicCoreString<CharT>::~BasicCoreString()
{
    Release(m_chars);
}

template <typename CharT>
BasicCoreString<CharT>& BasicCoreString<CharT>::operator=(const BasicCoreString& other) noexcept
{
    // Strings that share a buffer are already equal; returning here avoids a needless AddRef and
    // Release.
    if (m_chars == other.m_chars)
        return *this;
    AddRef(other.m_chars);
    CharT* old = m_chars;
    m_chars = other.m_chars;
    Release(old);
    return *this;
}

template <typename CharT>
BasicCoreString<CharT>& BasicCoreString<CharT>::operator=(BasicCoreString&& other) noexcept
{
    if (this == &other)
        return *this;
    CharT* old = m_chars;
    m_chars = other.m_chars;
    other.m_chars = SharedEmpty();
    AddRef(other.m_chars);
    Release(old);
    return *this;
}

template <typename CharT> BasicCoreString<CharT>& BasicCoreString<CharT>::operator=(const CharT* text)
{
    Assign(text);
    return *this;
}

template <typename CharT> void BasicCoreString<CharT>::Assign(const CharT* text)
{
    if (!text || !*text) {
        Empty();
        return;
    }
    const size_t length = std::char_traits<CharT>::length(text);
    if (length > kMaxLength)
        return;
    const auto n = static_cast<uint32_t>(length);
    // The write happens in place only when no other string shares the buffer and its capacity
    // holds the n characters plus the terminator.
    if (IsSoleOwner() && Capacity() > n) {
        // memmove: the text may lie inside this very buffer.
        std::memmove(m_chars, text, n * sizeof(CharT));
        m_chars[n] = 0;
        Header(m_chars)->length = n + 1;
        ResetHash();
        return;
    }
    // Out of memory leaves the string as it was.
    (void)AssignChars(text, n);
}

template <typename CharT> void BasicCoreString<CharT>::Empty() noexcept
{
    if (m_chars == SharedEmpty())
        return;
    CharT* old = m_chars;
    m_chars = SharedEmpty();
    AddRef(m_chars);
    Release(old);
}

// Ensures this string alone holds its buffer before a write. A sole owner just drops its cached
// hash; a shared buffer is copied into a fresh one with growth room. false means out of memory,
// with the string unchanged.
template <typename CharT> bool BasicCoreString<CharT>::MakeUnique()
{
    if (IsSoleOwner()) {
        ResetHash();
        return true;
    }
    const uint32_t length = Length();
    CharT* old = m_chars;
    if (!AllocBuffer(length, false))
        return false;
    std::memcpy(m_chars, old, length * sizeof(CharT));
    Release(old);
    return true;
}

template <typename CharT>
BasicCoreString<CharT> BasicCoreString<CharT>::Copy(const BasicCoreString& source) noexcept
{
    BasicCoreString copy;
    copy = source;
    return copy;
}

template <typename CharT> const CharT* BasicCoreString<CharT>::PtrAt(uint32_t i) const noexcept
{
    const uint32_t length = Length();
    return m_chars + (i < length ? i : length);
}

// Strings are equal only with equal length and contents. Two cached hashes that differ prove
// inequality without a character comparison; equal hashes still need it.
template <typename CharT> bool BasicCoreString<CharT>::operator==(const BasicCoreString& other) const noexcept
{
    if (m_chars == other.m_chars)
        return true;
    const uint32_t length = Length();
    if (length != other.Length())
        return false;
    const uint32_t hash = CachedHash();
    const uint32_t otherHash = other.CachedHash();
    if (hash != CoreStringHeader::kNoHash && otherHash != CoreStringHeader::kNoHash && hash != otherHash)
        return false;
    return std::char_traits<CharT>::compare(m_chars, other.m_chars, length) == 0;
}

// Compares unit by unit as unsigned values. With ordinal 0, only ASCII A to Z are folded to lower
// case, so "abc" against "ABD" gives -1 at the third unit. A string that is a prefix of the other
// sorts first.
template <typename CharT>
int BasicCoreString<CharT>::Compare(const BasicCoreString& other, uint32_t ordinal) const noexcept
{
    const uint32_t length = Length();
    const uint32_t otherLength = other.Length();
    const uint32_t common = length < otherLength ? length : otherLength;
    for (uint32_t i = 0; i < common; ++i) {
        uint32_t a = CodeUnit(m_chars[i]);
        uint32_t b = CodeUnit(other.m_chars[i]);
        if (ordinal == 0) {
            a = FoldAscii(a);
            b = FoldAscii(b);
        }
        if (a != b)
            return a < b ? -1 : 1;
    }
    if (length == otherLength)
        return 0;
    return length < otherLength ? -1 : 1;
}

// Any non-zero ordinal compares exact code units, so this order is case-sensitive.
template <typename CharT> bool BasicCoreString<CharT>::Less(const BasicCoreString& other) const noexcept
{
    return Compare(other, 1) < 0;
}

// Parses like strtoul over the string's own length: leading white space, an optional sign, then
// base 16 after "0x", base 8 after a leading 0, else base 10. "0x1F" gives 31 with *end set to 4;
// "-1" gives 0xFFFFFFFF, the negation taken modulo 2^32. *end receives the index just past the
// last digit.
template <typename CharT> uint32_t BasicCoreString<CharT>::ToULong(uint32_t* end) const noexcept
{
    errno = 0;
    const uint32_t length = Length();
    uint32_t i = 0;
    while (i < length && IsSpace(CodeUnit(m_chars[i])))
        ++i;
    bool negative = false;
    if (i < length && (m_chars[i] == '+' || m_chars[i] == '-')) {
        negative = m_chars[i] == '-';
        ++i;
    }
    uint32_t base = 10;
    if (i < length && m_chars[i] == '0') {
        // "0x" counts as a prefix only when a hexadecimal digit follows;
        // otherwise the number is the octal "0" and parsing stops at the 'x'.
        if (i + 2 < length && (m_chars[i + 1] == 'x' || m_chars[i + 1] == 'X') &&
            DigitValue(CodeUnit(m_chars[i + 2])) < 16) {
            base = 16;
            i += 2;
        } else {
            base = 8;
        }
    }
    const uint32_t first = i;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < length; ++i) {
        const uint32_t digit = DigitValue(CodeUnit(m_chars[i]));
        if (digit >= base)
            break;
        value = value * base + digit;
        // The value is clamped but the loop goes on, so the remaining digits are still consumed
        // and *end lands after them; errno then becomes ERANGE.
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    // With no digit at all, *end is 0 even when white space or a sign was skipped, and errno stays
    // 0.
    if (i == first) {
        if (end)
            *end = 0;
        return 0;
    }
    if (end)
        *end = i;
    if (overflow) {
        errno = ERANGE;
        return 0xFFFFFFFFu;
    }
    const auto result = static_cast<uint32_t>(value);
    return negative ? 0u - result : result;
}

// Appends n units: copying stops early at a terminator in text and the rest of the n is filled
// with zeros, so the length always grows by exactly n. An empty text, n == 0 or a result over
// kMaxLength leaves the string unchanged.
template <typename CharT> void BasicCoreString<CharT>::Append(const CharT* text, uint32_t n)
{
    if (!text || text[0] == 0 || n == 0)
        return;
    const uint32_t oldLength = Length();
    if (uint64_t(oldLength) + n > kMaxLength)
        return;
    const uint32_t newLength = oldLength + n;
    CharT* old = m_chars;
    // A shared buffer, or one too small, is replaced by a new grown buffer; otherwise the length
    // and hash are updated in place.
    const bool moved = !IsSoleOwner() || newLength + 1 > Capacity();
    if (moved) {
        if (!AllocBuffer(newLength, false))
            return;
        std::memcpy(m_chars, old, oldLength * sizeof(CharT));
    } else {
        Header(m_chars)->length = newLength + 1;
        ResetHash();
    }
    CharT* out = m_chars + oldLength;
    uint32_t k = 0;
    for (; k < n && text[k] != 0; ++k)
        out[k] = text[k];
    for (; k < n; ++k)
        out[k] = 0;
    m_chars[newLength] = 0;
    // Released only now: the appended text may come from the old buffer.
    if (moved)
        Release(old);
}

template <typename CharT> void BasicCoreString<CharT>::AppendString(const BasicCoreString& other)
{
    if (other.IsEmpty())
        return;
    // Appending to an empty string just shares the other string's buffer instead of copying it.
    if (IsEmpty()) {
        *this = other;
        return;
    }
    Append(other.m_chars, other.Length());
}

template <typename CharT> void BasicCoreString<CharT>::AppendIfNotEmpty(const BasicCoreString& other)
{
    if (!other.IsEmpty())
        AppendString(other);
}

// Builds a followed by b in one buffer sized for both. An empty or oversized total, or out of
// memory, gives an empty string.
template <typename CharT>
BasicCoreString<CharT> BasicCoreString<CharT>::Concat(const BasicCoreString& a, const BasicCoreString& b)
{
    BasicCoreString result;
    const uint64_t length = uint64_t(a.Length()) + b.Length();
    if (length == 0 || length > kMaxLength)
        return result;
    CharT* empty = result.m_chars;
    if (!result.AllocBuffer(static_cast<uint32_t>(length), false))
        return result;
    std::memcpy(result.m_chars, a.m_chars, a.Length() * sizeof(CharT));
    std::memcpy(result.m_chars + a.Length(), b.m_chars, b.Length() * sizeof(CharT));
    Release(empty);
    return result;
}

// Makes room for n more characters beyond the current length without changing the text. It copies
// into a grown buffer only when the buffer is shared or too small, and it carries over the cached
// hash because the contents stay the same.
template <typename CharT> bool BasicCoreString<CharT>::Reserve(uint32_t n)
{
    if (n == 0)
        return true;
    const uint32_t length = Length();
    if (uint64_t(length) + n > kMaxLength)
        return false;
    if (IsSoleOwner() && length + 1 + n <= Capacity())
        return true;
    const uint32_t hash = CachedHash();
    CharT* old = m_chars;
    if (!AllocBuffer(length + n, false))
        return false;
    std::memcpy(m_chars, old, length * sizeof(CharT));
    m_chars[length] = 0;
    Header(m_chars)->length = length + 1;
    Header(m_chars)->hash = hash;
    Release(old);
    return true;
}

// When i equals the length, c is appended; a larger i, or a character already equal to c, does
// nothing. Writing 0 cuts the string: SetAt(2, 0) on "abcd" leaves "ab".
template <typename CharT> void BasicCoreString<CharT>::SetAt(uint32_t i, CharT c)
{
    const uint32_t length = Length();
    if (i > length || m_chars[i] == c)
        return;
    if (i == length) {
        Append(&c, 1);
        return;
    }
    if (!MakeUnique())
        return;
    m_chars[i] = c;
    if (c == 0)
        Header(m_chars)->length = i + 1;
}

// Leaves an empty, solely owned string that can take n characters through GetBuffer. It reuses the
// buffer when the test allows, and otherwise allocates exactly n + 1 units.
template <typename CharT> bool BasicCoreString<CharT>::Prepare(uint32_t n)
{
    // The test is on the length in use, not on the capacity.
    if (IsSoleOwner() && Header(m_chars)->length >= uint64_t(n) + 1) {
        m_chars[0] = 0;
        Header(m_chars)->length = 1;
        ResetHash();
        return true;
    }
    CharT* old = m_chars;
    if (!AllocBuffer(n, true))
        return false;
    m_chars[0] = 0;
    Header(m_chars)->length = 1;
    Release(old);
    return true;
}

// Gives direct write access only to a sole owner and returns nullptr otherwise. The hash is
// dropped because the caller may change the text; SetLength records a new length.
template <typename CharT> CharT* BasicCoreString<CharT>::GetBuffer() noexcept
{
    if (!IsSoleOwner())
        return nullptr;
    ResetHash();
    return m_chars;
}

// Sets the length after writes through GetBuffer. It fails on a shared buffer, or when n plus the
// terminator exceeds the capacity.
template <typename CharT> bool BasicCoreString<CharT>::SetLength(uint32_t n) noexcept
{
    if (!IsSoleOwner() || uint64_t(n) + 1 > Capacity())
        return false;
    m_chars[n] = 0;
    Header(m_chars)->length = n + 1;
    ResetHash();
    return true;
}

// Strips the characters found in set from the chosen ends: with TrimSet's characters, " ab\t"
// becomes "ab". The kept part is copied into a new buffer, read from the old one before that
// buffer is released.
template <typename CharT> void BasicCoreString<CharT>::Trim(bool left, bool right, const BasicCoreString& set)
{
    const ViewType text = View();
    const ViewType remove = set.View();
    size_t begin = 0;
    size_t end = text.size();
    if (left) {
        while (begin < end && remove.find(text[begin]) != ViewType::npos)
            ++begin;
    }
    if (right) {
        while (end > begin && remove.find(text[end - 1]) != ViewType::npos)
            --end;
    }
    if (begin == 0 && end == text.size())
        return;
    // Out of memory leaves the string untrimmed.
    (void)AssignChars(m_chars + begin, static_cast<uint32_t>(end - begin));
}

// Counts the non-overlapping matches from left to right first, so the new length is known: in
// "aaaa", "aa" matches twice, and with "b" the result is "bb". Returns the count, or 0 when
// nothing matched, find is empty, the result would exceed kMaxLength or memory ran out.
template <typename CharT> uint32_t BasicCoreString<CharT>::ReplaceAll(ViewType find, ViewType with)
{
    if (find.empty() || with.size() > kMaxLength)
        return 0;
    const ViewType text = View();
    uint32_t count = 0;
    for (size_t pos = text.find(find); pos != ViewType::npos; pos = text.find(find, pos + find.size()))
        ++count;
    if (count == 0)
        return 0;
    uint64_t newLength = text.size() - uint64_t(count) * find.size();
    // Dividing the room left by count tests count * with.size() without overflowing.
    if (with.size() > (kMaxLength - newLength) / count)
        return 0;
    newLength += uint64_t(count) * with.size();
    if (newLength == 0) {
        Empty();
        return count;
    }
    // Always a new buffer; the old one (which find and with may point into)
    // is released once the text is built.
    CharT* old = m_chars;
    if (!AllocBuffer(static_cast<uint32_t>(newLength), false))
        return 0;
    CharT* out = m_chars;
    size_t from = 0;
    for (size_t pos = text.find(find); pos != ViewType::npos; pos = text.find(find, from)) {
        out = std::char_traits<CharT>::copy(out, text.data() + from, pos - from) + (pos - from);
        out = std::char_traits<CharT>::copy(out, with.data(), with.size()) + with.size();
        from = pos + find.size();
    }
    out = std::char_traits<CharT>::copy(out, text.data() + from, text.size() - from) + (text.size() - from);
    *out = 0;
    Release(old);
    return count;
}

template <typename CharT> BasicCoreString<CharT> BasicCoreString<CharT>::TrimSet() noexcept
{
    if constexpr (std::is_same_v<CharT, char>)
        return BasicCoreString(s_trimSet);
    else
        return BasicCoreString(s_trimSetW);
}

namespace {

// The narrow fall-back: the format widened and adapted to the wide rules,
// formatted wide, and the result converted to the code page.
CoreString FormatThroughWide(const char* format, va_list args, uint32_t codePage)
{
    CoreString result;
    CoreWString wideFormat;
    if (!CodePageToWide(format, wideFormat, kCodePageAnsi))
        return result;
    CoreWString adapted;
    CoreAdaptNarrowFormat(wideFormat, adapted);
    CoreWString wide;
    wide.FormatV(adapted.Data(), args);
    // An unconvertible text keeps its rendering (bytes and "<0x....>" escapes)
    (void)WideToCodePage(wide.Data(), result, codePage);
    return result;
}

} // namespace

// Measures with a first CoreVFormat call that writes nothing, then writes into an exactly sized
// buffer; a second count that differs from the first discards the result. A negative count on the
// narrow side retries through the wide formatter. Every failure leaves the string empty and
// returns 0.
template <typename CharT>
uint32_t BasicCoreString<CharT>::FormatV(const CharT* format, va_list args, uint32_t codePage)
{
    const int n = CoreVFormat<CharT>(nullptr, 0, format, args);
    if (n > 0) {
        // The old buffer stays until the text is written: it may be an argument.
        CharT* old = m_chars;
        if (!AllocBuffer(static_cast<uint32_t>(n), true)) {
            Empty();
            return 0;
        }
        if (CoreVFormat<CharT>(m_chars, static_cast<size_t>(n) + 1, format, args) != n) {
            // Puts the old pointer back and releases the new buffer, so the Empty call then drops
            // the old buffer.
            Release(std::exchange(m_chars, old));
            Empty();
            return 0;
        }
        Release(old);
        return static_cast<uint32_t>(n);
    }
    if constexpr (std::is_same_v<CharT, char>) {
        if (n < 0) {
            *this = FormatThroughWide(format, args, codePage);
            return Length();
        }
    }
    Empty();
    return 0;
}

template <typename CharT> BasicCoreString<CharT> BasicCoreString<CharT>::Format(const CharT* format, ...)
{
    BasicCoreString result;
    va_list args;
    va_start(args, format);
    result.FormatV(format, args);
    va_end(args);
    return result;
}

template <typename CharT> uint32_t BasicCoreString<CharT>::Printf(const CharT* format, ...)
{
    va_list args;
    va_start(args, format);
    const uint32_t n = FormatV(format, args);
    va_end(args);
    return n;
}

// Formats into a separate string and appends it; the result is the formatted length, not the new
// total length.
template <typename CharT> uint32_t BasicCoreString<CharT>::AppendFormat(const CharT* format, ...)
{
    BasicCoreString formatted;
    va_list args;
    va_start(args, format);
    const uint32_t n = formatted.FormatV(format, args);
    va_end(args);
    AppendString(formatted);
    return n;
}

namespace {

// The overloads differ in source width, so the templates below pick the direction: narrow to wide,
// or wide to the code page.
[[nodiscard]] bool ConvertText(const char* text, CoreWString& out, uint32_t codePage)
{
    return CodePageToWide(text, out, codePage);
}

[[nodiscard]] bool ConvertText(const char16_t* text, CoreString& out, uint32_t codePage)
{
    return WideToCodePage(text, out, codePage);
}

} // namespace

// The converted text is appended even when the conversion reports failure; the result only tells
// whether it succeeded.
template <typename CharT>
template <typename OtherT>
bool BasicCoreString<CharT>::AppendConverted(const OtherT* text, uint32_t codePage)
{
    BasicCoreString converted;
    const bool ok = ConvertText(text, converted, codePage);
    AppendString(converted);
    return ok;
}

// The string is replaced by the conversion's output whatever the outcome.
template <typename CharT>
template <typename OtherT>
bool BasicCoreString<CharT>::AssignConverted(const OtherT* text, uint32_t codePage)
{
    BasicCoreString converted;
    const bool ok = ConvertText(text, converted, codePage);
    *this = std::move(converted);
    return ok;
}

// The width-specific members below keep their bodies behind `if constexpr`:
// clang instantiates every member on the explicit class instantiations, even
// those whose constraints exclude the width.
template <typename CharT>
BasicCoreString<char16_t> BasicCoreString<CharT>::ToWide(
    uint32_t codePage) const requires std::is_same_v<CharT, char>
{
    if constexpr (std::is_same_v<CharT, char>) {
        return narrowToWideString(m_chars, codePage);
    } else {
        return {};
    }
}

template <typename CharT>
bool BasicCoreString<CharT>::AppendFromWide(
    const BasicCoreString<char16_t>& text, uint32_t codePage) requires std::is_same_v<CharT, char>
{
    if constexpr (std::is_same_v<CharT, char>) {
        return AppendConverted(text.Data(), codePage);
    } else {
        return {};
    }
}

template <typename CharT>
bool BasicCoreString<CharT>::AppendFromWideSz(
    const char16_t* text, uint32_t codePage) requires std::is_same_v<CharT, char>
{
    if constexpr (std::is_same_v<CharT, char>) {
        return AppendConverted(text, codePage);
    } else {
        return {};
    }
}

// Uses kCodePageAnsi, as do AssignFromWide, FromNarrow and AssignFromNarrow; the other
// width-specific members take the code page from the caller.
template <typename CharT>
BasicCoreString<CharT> BasicCoreString<CharT>::FromWide(
    const char16_t* text) requires std::is_same_v<CharT, char>
{
    if constexpr (std::is_same_v<CharT, char>) {
        BasicCoreString converted;
        // An unconvertible text keeps its rendering (bytes and "<0x....>" escapes)
        (void)converted.AssignConverted(text, kCodePageAnsi);
        return converted;
    } else {
        return {};
    }
}

template <typename CharT>
bool BasicCoreString<CharT>::AssignFromWide(const char16_t* text) requires std::is_same_v<CharT, char>
{
    if constexpr (std::is_same_v<CharT, char>) {
        return AssignConverted(text, kCodePageAnsi);
    } else {
        return {};
    }
}

template <typename CharT>
BasicCoreString<CharT> BasicCoreString<CharT>::FromCodePage(
    const char* text, uint32_t codePage) requires std::is_same_v<CharT, char16_t>
{
    if constexpr (std::is_same_v<CharT, char16_t>) {
        return narrowToWideString(text, codePage);
    } else {
        return {};
    }
}

template <typename CharT>
bool BasicCoreString<CharT>::AppendFromCodePage(
    const BasicCoreString<char>& text, uint32_t codePage) requires std::is_same_v<CharT, char16_t>
{
    if constexpr (std::is_same_v<CharT, char16_t>) {
        return AppendConverted(text.Data(), codePage);
    } else {
        return {};
    }
}

template <typename CharT>
bool BasicCoreString<CharT>::AppendFromCodePageSz(
    const char* text, uint32_t codePage) requires std::is_same_v<CharT, char16_t>
{
    if constexpr (std::is_same_v<CharT, char16_t>) {
        return AppendConverted(text, codePage);
    } else {
        return {};
    }
}

template <typename CharT>
BasicCoreString<char> BasicCoreString<CharT>::ToNarrow(
    uint32_t codePage) const requires std::is_same_v<CharT, char16_t>
{
    if constexpr (std::is_same_v<CharT, char16_t>) {
        BasicCoreString<char> converted;
        // An unconvertible text keeps its rendering (bytes and "<0x....>" escapes)
        (void)ConvertText(m_chars, converted, codePage);
        return converted;
    } else {
        return {};
    }
}

template <typename CharT>
BasicCoreString<char> BasicCoreString<CharT>::ToNarrowCopy(
    const BasicCoreString& text, uint32_t codePage) requires std::is_same_v<CharT, char16_t>
{
    if constexpr (std::is_same_v<CharT, char16_t>) {
        return text.ToNarrow(codePage);
    } else {
        return {};
    }
}

template <typename CharT>
BasicCoreString<CharT> BasicCoreString<CharT>::FromNarrow(
    const char* text) requires std::is_same_v<CharT, char16_t>
{
    if constexpr (std::is_same_v<CharT, char16_t>) {
        return narrowToWideString(text, kCodePageAnsi);
    } else {
        return {};
    }
}

template <typename CharT>
bool BasicCoreString<CharT>::AssignFromNarrow(const char* text) requires std::is_same_v<CharT, char16_t>
{
    if constexpr (std::is_same_v<CharT, char16_t>) {
        return AssignConverted(text, kCodePageAnsi);
    } else {
        return {};
    }
}

// Only these two widths are built, so the member definitions can stay in this file.
template class BasicCoreString<char>;
template class BasicCoreString<char16_t>;
