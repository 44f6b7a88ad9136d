#pragma once
// One input for the command-line reader: the bytes are UTF-16LE units (an odd
// last byte is dropped), read by parseRenewerCommandLine into a fresh
// context, with the post arguments then expanded as the restart expands them.
// Checks what holds for any input: the result is S_OK or E_INVALIDARG; a
// parsed pid is never 0; no name is empty; the post arguments always split
// (each was quoted whole). Returns false when an invariant breaks.
#include "Renewer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

inline bool RenewerParseOne(const uint8_t* data, size_t size)
{
    std::vector<char16_t> units(size / 2 + 1, u'\0');
    for (size_t i = 0; i + 1 < size; i += 2)
        units[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    RenewerContext context;
    const HRESULT result = parseRenewerCommandLine(context, units.data());
    if (result != S_OK && result != E_INVALIDARG)
        return false;
    if (result == S_OK) {
        if (context.parentPid == 0)
            return false;
        for (const CoreWString& name : context.pendingFiles) {
            if (name.IsEmpty())
                return false;
        }
        std::vector<CoreWString> arguments;
        if (!expandPostArguments(context.postArguments, arguments))
            return false;
    }
    return true;
}
