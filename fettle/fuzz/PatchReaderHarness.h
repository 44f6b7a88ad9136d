#pragma once
// One input through every reader of the patch client's received and stored
// bytes: the file-check and data-check replies and requests (as message
// bodies) and patchcache.bin. Shared by the libFuzzer target and the tests
// that replay its seed corpus. Aborts when an invariant breaks; returns a
// bit mask of the readers that accepted the input (1 file-check reply, 2
// file-check request, 4 cache, 8 data-check reply, 16 data-check request).

#include <cstddef>
#include <cstdint>

uint32_t PatchReadersRunOne(const uint8_t* data, size_t size);
