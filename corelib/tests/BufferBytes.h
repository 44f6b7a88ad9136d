#pragma once
// The bytes of a buffer as a vector, for comparing in tests.

#include "corelib/CBuffer.h"

#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const CBuffer& buffer)
{
    const uint8_t* data = buffer.Data();
    return data ? Bytes(data, data + buffer.Size()) : Bytes();
}
