#pragma once
// The dat-file library's factory export and the manager interface ids.
//
// The interface id crosses as four 32-bit words: w0 = Data1,
// w1 = Data2 | Data3 << 16, w2 and w3 = Data4 bytes 0-3 and 4-7 as
// little-endian words (DatFileFettleIdWords). Passing the 16-byte id by
// value would be passed differently on x86-64, so both sides use this one
// declaration. On success *out holds one reference of a manager.
#include <platform/Types.h>

#include <array>
#include <cstdint>

namespace kvxfettle {

// Forward-patching manager ids; the last is the one the patch client asks for.
inline constexpr IID IID_ForwardPatchingManager1 = {
    0x54061C4D, 0xC1F6, 0x421B, {0x9F, 0x85, 0xE9, 0x9F, 0x6D, 0x5F, 0xCF, 0x6D}};
inline constexpr IID IID_ForwardPatchingManager2 = {
    0xC57A73AD, 0xB442, 0x4DF5, {0xA8, 0x4F, 0xB9, 0x71, 0x46, 0x60, 0xB2, 0x47}};
inline constexpr IID IID_ForwardPatchingManager3 = {
    0xA0BA1D8A, 0xEAED, 0x4A86, {0x9A, 0x5C, 0x86, 0x04, 0x65, 0x96, 0x57, 0x8B}};
inline constexpr IID IID_IForwardPatchingManager = {
    0xE8A483B9, 0x7372, 0x4DA6, {0xA9, 0xA9, 0x2C, 0xEF, 0x90, 0x4D, 0x5B, 0xB1}};
// Patch-time manager ids; the last is the one the patch client asks for.
inline constexpr IID IID_PatchtimeManager1 = {
    0x4AFE75E3, 0xB01A, 0x4850, {0x9F, 0x5B, 0x55, 0xB8, 0xE7, 0x78, 0xDB, 0xBC}};
inline constexpr IID IID_PatchtimeManager2 = {
    0x3E294061, 0x5FAB, 0x4036, {0xBC, 0xA2, 0xE6, 0xE1, 0xEB, 0x83, 0xF3, 0x5A}};
inline constexpr IID IID_PatchtimeManager3 = {
    0x824A28A7, 0x0B6B, 0x4949, {0xA7, 0xF4, 0xF7, 0xC3, 0x25, 0x6E, 0xC2, 0x5D}};
inline constexpr IID IID_IPatchtimeManager = {
    0x11E8B22C, 0x0EE2, 0x44ED, {0x88, 0x8E, 0x98, 0x88, 0xFD, 0x74, 0xA1, 0x4B}};

using DatFileFettleIdWords = std::array<uint32_t, 4>;

constexpr DatFileFettleIdWords ToIdWords(const IID& id)
{
    const auto word = [&id](int first) {
        return uint32_t{id.Data4[first]} | uint32_t{id.Data4[first + 1]} << 8 |
            uint32_t{id.Data4[first + 2]} << 16 | uint32_t{id.Data4[first + 3]} << 24;
    };
    return {id.Data1, uint32_t{id.Data2} | uint32_t{id.Data3} << 16, word(0), word(4)};
}

constexpr IID FromIdWords(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
{
    IID id{w0, static_cast<uint16_t>(w1), static_cast<uint16_t>(w1 >> 16), {}};
    for (int i = 0; i < 4; ++i) {
        id.Data4[i] = static_cast<uint8_t>(w2 >> (8 * i));
        id.Data4[4 + i] = static_cast<uint8_t>(w3 >> (8 * i));
    }
    return id;
}

} // namespace kvxfettle

extern "C" {
// The export's type, for dlsym.
typedef HRESULT (*CreateDatFileFettleByGUIDFn)(
    uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, void** out);
// The name dlsym looks up.
#define KVXFETTLE_CREATE_EXPORT "CreateDatFileFettleByGUID"
}
