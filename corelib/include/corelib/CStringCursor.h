#pragma once
// CStringCursor (narrow) and CWStringCursor (wide): a position and a mark over
// a counted string that the cursor does not own; the string must outlive the
// cursor. The position never passes the length; the character at or beyond
// the length reads as 0. Not thread-safe.

#include "corelib/CoreString.h"

#include <cstdint>

template <typename CharT> class BasicStringCursor {
public:
    using String = BasicCoreString<CharT>;

    explicit BasicStringCursor(String& text) noexcept : m_text(&text) { }

    // Characters, terminator not counted.
    uint32_t Length() const noexcept { return m_text->Length(); }
    // Pointer to character i, or to the terminator at or beyond the length.
    const CharT* PtrAt(uint32_t i) const noexcept { return m_text->PtrAt(i); }
    CharT At(uint32_t i) const noexcept { return *PtrAt(i); }
    CharT Current() const noexcept { return At(m_position); }
    String& Text() const noexcept { return *m_text; }

    uint32_t Position() const noexcept { return m_position; }
    // Clamped to the length; false when clamping was needed.
    [[nodiscard]] bool SetPosition(uint32_t position) noexcept;
    // Position + n, clamped to the length; false when clamping was needed.
    [[nodiscard]] bool Advance(uint32_t n) noexcept;

    uint32_t Mark() const noexcept { return m_mark; }
    void SetMark(uint32_t mark) noexcept { m_mark = mark; }

    // Inserts text at the position. The position, and the mark when it lies
    // at or after the position, move on by the inserted length. An empty text
    // changes nothing. False (nothing changed) when memory runs out or the
    // length would overflow.
    [[nodiscard]] bool Insert(const String& text);

private:
    uint32_t m_position = 0;
    uint32_t m_mark = 0;
    String* m_text;
};

extern template class BasicStringCursor<char>;
extern template class BasicStringCursor<char16_t>;

using CStringCursor = BasicStringCursor<char>;
using CWStringCursor = BasicStringCursor<char16_t>;
