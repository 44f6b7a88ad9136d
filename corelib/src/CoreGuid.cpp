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

bool CreateGuid(GUID* out) noexcept
{
    uint8_t bytes[16];
    size_t filled = 0;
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
    guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
    guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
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
