/*
 * Formats printf-style text into an array of N characters inside the object, so short results need
 * no allocation, and otherwise falls back to the embedded CoreString's own formatting. The array's
 * header starts with a reference count of 2, and only at 2 is the array reused. Detach points the
 * string back at the shared empty text before each format and in the destructor, leaving the
 * array's count untouched.
 */
#include "corelib/FixedFormatString.h"

#include "corelib/CoreVFormat.h"

#include <atomic>

template <uint32_t N> FixedFormatString<N>::FixedFormatString() noexcept
{
    // The characters are left unset: the log writer makes one of these per line.
    m_fixed.header = {2, N, CoreStringHeader::kNoHash, 1};
    m_fixed.chars[0] = 0;
}

template <uint32_t N> FixedFormatString<N>::~FixedFormatString()
{
    Detach();
}

template <uint32_t N> void FixedFormatString<N>::Detach() noexcept
{
    if (!IsInPlace()) {
        m_string.Empty();
        return;
    }
    m_string.m_chars = CoreString::SharedEmpty();
    CoreString::AddRef(m_string.m_chars);
}

template <uint32_t N> uint32_t FixedFormatString<N>::FormatV(const char* format, va_list args)
{
    Detach();
    // Above 2 a copy of the previous text still shares the array.
    const bool arrayFree =
        std::atomic_ref<uint32_t>(m_fixed.header.refCount).load(std::memory_order_acquire) == 2;
    if (arrayFree) {
        const int n = CoreVFormat<char>(m_fixed.chars, N, format, args);
        // n excludes the terminator, so with N = 128 a 127-character result fits and a
        // 128-character one does not; a negative n is a formatting error.
        if (n >= 0 && static_cast<uint32_t>(n) < N) {
            m_fixed.header = {2, N, CoreStringHeader::kNoHash, static_cast<uint32_t>(n) + 1};
            // Drops the shared-empty reference that Detach took before m_string is pointed at the
            // array.
            CoreString::Release(m_string.m_chars);
            m_string.m_chars = m_fixed.chars;
            return static_cast<uint32_t>(n);
        }
    }
    // Too long, failed, or the array still shared: the text goes to the heap-backed string
    // instead.
    return m_string.FormatV(format, args, kCodePageUtf8);
}

template <uint32_t N> uint32_t FixedFormatString<N>::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const uint32_t n = FormatV(format, args);
    va_end(args);
    return n;
}

template class FixedFormatString<128>;
template class FixedFormatString<256>;
template class FixedFormatString<4096>;
