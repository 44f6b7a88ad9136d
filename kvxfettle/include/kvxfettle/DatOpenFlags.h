#pragma once
// Open flags of a dat file, as far as the storage layers read them. They are
// the low bits of the controller's open flags; the other bits pass through.

#include <cstdint>

namespace kvxfettle {

inline constexpr uint32_t kDatOpenWritable = 0x2; // the file may grow
inline constexpr uint32_t kDatOpenReadOnly = 0x4; // read access, shared with other readers
inline constexpr uint32_t kDatOpenCreate = 0x8; // create, or truncate an existing file
inline constexpr uint32_t kDatOpenAlways = 0x10; // open, creating the file when missing
inline constexpr uint32_t kDatOpenJournaled = 0x100; // writes go through the journal
inline constexpr uint32_t kDatOpenSequentialBuild = 0x400; // skip all-zero writes, grow on demand
inline constexpr uint32_t kDatOpenRepairShort = 0x800; // repair a file shorter than its header says
inline constexpr uint32_t kDatOpenUpgrade = 0x40000; // upgrade a version-111 file

} // namespace kvxfettle
