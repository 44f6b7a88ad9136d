#pragma once
// Character searches over counted strings, used by the path routines (with
// the separator set "\\/:") and the parsers. Indexes count characters from 0;
// -1 means not found.

#include <cstdint>
#include <string_view>

// Index of the first occurrence of c, or -1.
[[nodiscard]] int32_t FindCharA(std::string_view text, char c) noexcept;
[[nodiscard]] int32_t FindCharW(std::u16string_view text, char16_t c) noexcept;

// The first index (fromEnd: the last index) whose character is one of set;
// -1 when none matches or text is empty. The wide form matches each wide
// character against the narrow set's bytes (0-255).
[[nodiscard]] int32_t FindFirstOfA(std::string_view text, std::string_view set, bool fromEnd) noexcept;
[[nodiscard]] int32_t FindFirstOfW(std::u16string_view text, std::string_view set, bool fromEnd) noexcept;
