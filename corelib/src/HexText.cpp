/*
 * Converts between bytes and hexadecimal text. BufferToHex writes two uppercase digits per byte.
 * HexToBuffer reads digit pairs, skipping whitespace before and between pairs but not inside one.
 */
#include "corelib/HexText.h"

#include <cctype>

namespace {

uint8_t NibbleValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    // Any other character reads as 0 rather than failing the conversion.
    return 0;
}

bool IsSpace(char c) noexcept
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

CoreString BufferToHex(const void* data, uint32_t size)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    CoreString out;
    // Empty input gives an empty string; the limit keeps size * 2 within 0x7FFFFFFE.
    if (size == 0 || size > 0x7FFFFFFEu / 2 || !out.Prepare(size * 2))
        return out;
    char* chars = out.GetBuffer();
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < size; ++i) {
        chars[2 * i] = kDigits[bytes[i] >> 4];
        chars[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    // Fits: Prepare made room for size * 2 characters.
    (void)out.SetLength(size * 2);
    return out;
}

CoreString BufferToHex(const CBuffer& buffer)
{
    return BufferToHex(buffer.Data(), buffer.Size());
}

CBuffer HexToBuffer(const CoreString& text)
{
    const std::string_view v = text.View();
    // Half the text length bounds the byte count: "0A 1b" has length 5, so capacity 2, and yields
    // bytes 0x0A and 0x1B.
    const uint32_t capacity = static_cast<uint32_t>(v.size() / 2);
    CBuffer out;
    if (capacity == 0 || !out.Resize(capacity, 0))
        return CBuffer();
    uint8_t* bytes = out.Data();
    uint32_t count = 0;
    size_t i = 0;
    while (i < v.size() && IsSpace(v[i]))
        ++i;
    while (count < capacity && i + 1 < v.size()) {
        bytes[count++] = static_cast<uint8_t>(NibbleValue(v[i]) << 4 | NibbleValue(v[i + 1]));
        i += 2;
        while (i < v.size() && IsSpace(v[i]))
            ++i;
    }
    // Characters left over, such as a lone final digit, make the whole result an empty buffer.
    if (i < v.size())
        return CBuffer();
    // A shrink, which cannot fail.
    (void)out.Resize(count, CBuffer::kResizeAllowShrink);
    return out;
}
