#pragma once
// One input for the progress-record reader: the bytes as a record's text.
// Checks what holds for any input: a text the reader accepts in the current
// format is written back in the same form (the format has one spelling), one
// in an earlier format is written in the current one, and what it reads is
// what the writer wrote. Returns false when that breaks.
#include "renewer/ProgressRecord.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

inline bool RenewerProgressParseOne(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<RenewerProgress> progress = ParseProgressRecord(text);
    if (!progress)
        return true;
    const std::string written = FormatProgressRecord(*progress);
    if (IsCurrentProgressFormat(text) ? written != text : !IsCurrentProgressFormat(written))
        return false;
    const std::optional<RenewerProgress> again = ParseProgressRecord(written);
    return again && *again == *progress;
}
