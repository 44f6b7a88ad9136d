/*
 * Keeps a position and a mark in a string reached through m_text, for char and char16_t text.
 * Moves clamp to the string's current length and report whether the request fit. Insert rebuilds
 * the string with the new text spliced in at the position, then moves the position, and a mark at
 * or past it, beyond the inserted text.
 */
#include "corelib/CStringCursor.h"

#include <cstring>

template <typename CharT> bool BasicStringCursor<CharT>::SetPosition(uint32_t position) noexcept
{
    // An out-of-range request is clamped and reported: with length 5, SetPosition(9) leaves the
    // position at 5 and returns false.
    const uint32_t length = Length();
    m_position = position > length ? length : position;
    return position <= length;
}

template <typename CharT> bool BasicStringCursor<CharT>::Advance(uint32_t n) noexcept
{
    // The sum is taken in 64 bits so that a large n cannot wrap: 0xFFFFFFF0 + 0x20 stays above the
    // length instead of becoming 0x10.
    const uint64_t target = uint64_t(m_position) + n;
    const uint32_t length = Length();
    m_position = target > length ? length : static_cast<uint32_t>(target);
    return target <= length;
}

template <typename CharT> bool BasicStringCursor<CharT>::Insert(const String& text)
{
    const uint32_t added = text.Length();
    if (added == 0)
        return true;
    const uint32_t length = Length();
    // The string may have shrunk since the position was set.
    const uint32_t at = m_position > length ? length : m_position;
    if (uint64_t(length) + added >= 0xFFFFFFFEu)
        return false;
    String joined;
    if (!joined.Prepare(length + added))
        return false;
    CharT* out = joined.GetBuffer();
    const CharT* old = m_text->Data();
    std::memcpy(out, old, at * sizeof(CharT));
    std::memcpy(out + at, text.Data(), added * sizeof(CharT));
    std::memcpy(out + at + added, old + at, (length - at) * sizeof(CharT));
    // Fits: Prepare made room for length + added characters.
    (void)joined.SetLength(length + added);
    *m_text = joined;
    // A mark at the insertion point also moves, so it stays after the inserted text.
    if (m_mark >= at)
        m_mark += added;
    m_position = at + added;
    return true;
}

template class BasicStringCursor<char>;
template class BasicStringCursor<char16_t>;
