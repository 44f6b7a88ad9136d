#pragma once
// The 64-bit value in a dat's header that names what the dat holds: byte 6 is
// its kind and byte 7, the top byte, its sub-kind. The header stores it as two
// words, the high one at 0x0C and the low one at 0x10.

#include <cstdint>

namespace kvxfettle {

class DatIdentity {
public:
    constexpr DatIdentity() = default;
    constexpr explicit DatIdentity(uint64_t value) : m_value(value) { }
    constexpr DatIdentity(uint32_t high, uint32_t low) : m_value(uint64_t{high} << 32 | low) { }

    // The identity stored as (high, low) in a header. A high word below
    // 0x10000 is the older compact form, converted here: with k its low 16
    // bits, k = 1 or 4 gives high ((k << 8) | low byte of low) << 16 and low 0;
    // any other k gives high (bits 16-23 of low + (k << 8)) << 16 and low the
    // low 16 bits of low (32-bit arithmetic, as stored).
    static constexpr DatIdentity FromHeaderWords(uint32_t high, uint32_t low)
    {
        if (high >= 0x10000)
            return DatIdentity(high, low);
        const uint32_t k = high & 0xFFFF;
        if (k == 1 || k == 4)
            return DatIdentity(((k << 8) | (low & 0xFF)) << 16, 0);
        return DatIdentity((((low >> 16) & 0xFF) + (k << 8)) << 16, low & 0xFFFF);
    }

    constexpr uint64_t Value() const { return m_value; }
    constexpr uint32_t High() const { return static_cast<uint32_t>(m_value >> 32); }
    constexpr uint32_t Low() const { return static_cast<uint32_t>(m_value); }
    constexpr uint8_t Kind() const { return static_cast<uint8_t>(m_value >> 48); }
    constexpr uint8_t SubKind() const { return static_cast<uint8_t>(m_value >> 56); }
    constexpr bool IsEmpty() const { return m_value == 0; }

    friend constexpr bool operator==(DatIdentity a, DatIdentity b) = default;

private:
    uint64_t m_value = 0;
};

} // namespace kvxfettle
