/*
 * Converts a directory entry to and from its 32-byte little-endian stored form: flags, format, id,
 * offset, length, time, iteration, first block size, and a reserved word. SetPlace points an entry
 * at a block and keeps the fragment-list flag in step with it.
 */
#include "kvxfettle/DirEntry.h"

#include "corelib/LittleEndian.h"

namespace kvxfettle {

// Reads 32 bytes from bytes, which must all be readable.
DirEntry DirEntry::Load(const uint8_t* bytes)
{
    DirEntry entry;
    entry.flags = LoadLE16(bytes);
    entry.format = LoadLE16(bytes + 2);
    entry.dataId = LoadLE32(bytes + 4);
    entry.offset = LoadLE32(bytes + 8);
    entry.length = LoadLE32(bytes + 12);
    entry.time = LoadLE32(bytes + 16);
    entry.iteration = static_cast<int32_t>(LoadLE32(bytes + 20));
    entry.firstBlockSize = LoadLE32(bytes + 24);
    entry.reserved = LoadLE32(bytes + 28);
    return entry;
}

void DirEntry::Store(uint8_t* bytes) const
{
    StoreLE16(bytes, flags);
    StoreLE16(bytes + 2, format);
    StoreLE32(bytes + 4, dataId);
    StoreLE32(bytes + 8, offset);
    StoreLE32(bytes + 12, length);
    StoreLE32(bytes + 16, time);
    StoreLE32(bytes + 20, static_cast<uint32_t>(iteration));
    StoreLE32(bytes + 24, firstBlockSize);
    // The reserved word is always written as 0, so a nonzero value read by Load does not survive a
    // store.
    StoreLE32(bytes + 28, 0);
}

void DirEntry::SetPlace(const BlockPtr& place)
{
    offset = place.offset;
    firstBlockSize = place.size;
    // Only the fragment-list bit changes. It is set when the place is a fragment list and cleared
    // otherwise; every other flag bit is kept.
    flags = static_cast<uint16_t>(
        (flags & ~kFragmentListFlag) | (place.kind == kFragmentList ? kFragmentListFlag : 0));
}

} // namespace kvxfettle
