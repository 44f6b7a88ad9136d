#pragma once
// Test support shared by the archive tests, the robustness test and the
// libFuzzer target: a record shaped like the patch client's digest cache
// file, and a harness that pushes arbitrary bytes through every archive
// reader.

#include "corelib/CBufferArchive.h"
#include "corelib/CoreString.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One record of a patchcache.bin-shaped archive.
struct CacheRecord {
    CoreWString path;
    CoreString digest;
    uint64_t lastWrite = 0;
    uint64_t creation = 0;
    uint32_t size = 0;

    friend bool operator==(const CacheRecord&, const CacheRecord&) = default;
};

// The versions such an archive declares: 'Core' 2 and ("ChecksumCache", 1).
uint32_t ChecksumCacheTag();

// Writes records as a versioned archive; empty when writing fails.
CBuffer WriteCacheImage(const std::vector<CacheRecord>& records);

// Reads a versioned cache archive. Records read before damage stay in out;
// the result is true only when the whole archive was read and finished.
bool ReadCacheImage(const CBuffer& data, std::vector<CacheRecord>& out);

// Pushes the bytes through every archive reader (the cache reader, a
// type-directed reader with and without a version header, nested archives)
// and checks the invariants every reader keeps. Aborts on a broken one.
// Reports whether the cache reader accepted the bytes.
bool ArchiveLoadOne(const uint8_t* data, size_t size);
