/*
 * Creates random version 4 GUIDs, parses their 36-character text form and renders that form in
 * narrow or wide characters. The text gives Data1, Data2 and Data3 as big-endian hex groups, then
 * Data4's bytes in order with a dash after the second, so FormatGuid writes and ParseGuidText
 * reads the same layout. Output digits are upper case; parsing accepts either case.
 */
#include "corelib/CoreGuid.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

constexpr uint32_t kGuidTextLength = 36;

// Fills out[0..35] with the text form; CharT is char or char16_t.
template <typename CharT> void FormatGuid(const GUID& guid, CharT* out) noexcept
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    uint32_t at = 0;
    // Writes the given number of low nibbles of value, most significant first. The shared index at
    // moves through out, so the calls below must run in text order.
    auto hex = [&](uint64_t value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            out[at++] = static_cast<CharT>(kDigits[(value >> shift) & 0xF]);
    };
    auto dash = [&] { out[at++] = static_cast<CharT>('-'); };
    hex(guid.Data1, 8);
    dash();
    hex(guid.Data2, 4);
    dash();
    hex(guid.Data3, 4);
    dash();
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            dash();
        hex(guid.Data4[i], 2);
    }
}

template <typename CharT> BasicCoreString<CharT> GuidText(const GUID& guid)
{
    CharT text[kGuidTextLength];
    FormatGuid(guid, text);
    return BasicCoreString<CharT>(std::basic_string_view<CharT>(text, kGuidTextLength));
}

} // namespace

[[nodiscard]] bool CreateGuid(GUID* out) noexcept
{
    uint8_t bytes[16];
    size_t filled = 0;
    // getrandom may return fewer bytes than asked, or be interrupted by a signal; the loop keeps
    // the bytes already filled and retries until all 16 are there. Any other failure zeroes *out
    // and returns false.
    while (filled < sizeof bytes) {
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::memset(out, 0, sizeof *out);
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    GUID guid;
    std::memcpy(&guid, bytes, sizeof guid);
    // Sets the version nibble to 4 and the top two bits of Data4[0] to the variant 10, the layout
    // of a random UUID.
    guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
    guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    *out = guid;
    return true;
}

[[nodiscard]] bool ParseGuidText(GUID* out, const char* text) noexcept
{
    GUID guid{};
    *out = guid;
    if (!text)
        return false;
    uint8_t bytes[16]; // the digits in text order, two per byte
    uint32_t at = 0;
    for (uint32_t i = 0; i < kGuidTextLength; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
            continue;
        }
        uint8_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint8_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint8_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint8_t>(c - 'a' + 10);
        else
            return false; // also the terminator of a short text
        // Even digit positions set a byte's high nibble and odd ones OR in the low: for
        // "00112233-4455-6677-8899-AABBCCDDEEFF", Data1 becomes 0x00112233, Data2 0x4455 and Data4
        // starts with 0x88.
        bytes[at / 2] = static_cast<uint8_t>(at % 2 == 0 ? digit << 4 : bytes[at / 2] | digit);
        ++at;
    }
    if (text[kGuidTextLength] != '\0')
        return false;
    guid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, sizeof guid.Data4);
    *out = guid;
    return true;
}

CoreString GuidToStringA(const GUID& guid)
{
    return GuidText<char>(guid);
}

CoreWString GuidToStringW(const GUID& guid)
{
    return GuidText<char16_t>(guid);
}
