#pragma once
// Bytes as hexadecimal text and back.

#include "corelib/CBuffer.h"
#include "corelib/CoreString.h"

#include <cstdint>

// Two upper-case hexadecimal digits per byte, high nibble first.
CoreString BufferToHex(const CBuffer& buffer);
CoreString BufferToHex(const void* data, uint32_t size);

// Reads pairs of hexadecimal digits (high nibble first) into at most
// length / 2 bytes, skipping white space before the first pair and after each
// pair. A character that is not a hexadecimal digit counts as 0: this is no
// validation (a digest check follows wherever it matters). When anything but
// white space is left over once the output is full, or a lone digit remains,
// the result is empty (as it is when memory runs out).
CBuffer HexToBuffer(const CoreString& text);
