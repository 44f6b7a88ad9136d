#pragma once
// The kinds of dat this library knows, by bytes 6 (kind) and 7 (sub-kind) of
// the identity, searched in this order:
//
//   index  kind  sub-kind  name
//     0     3      1       general
//     1     3      3       local
//     2     3      2       cell
//     3    10      2       map
//     4     8      1       highres
//     5     1      1       gamelogic
//     6     4      1       anim
//     7     2      1       mesh
//     8     7      1       sound
//     9     9      1       surface
//    10    13      2       kynpath
//
// Flags of a row: 0x40 keeps a compressed record of a forward-patch item
// compressed when it is stored (else it is stored decompressed). Every kind
// carries 0x40, so such records are decompressed only when read.

#include "kvxfettle/DatIdentity.h"

#include <cstdint>

namespace kvxfettle {

struct DatKindRow {
    uint8_t kind;
    uint8_t subKind;
    const char* name;
    uint32_t flags;
};

inline constexpr uint32_t kDatKindFlagKeepCompressed = 0x40;

inline constexpr int32_t kDatKindCount = 11;
inline constexpr int32_t kNoDatKind = -1;

// The first row whose kind and sub-kind match the identity's; -1 when none.
[[nodiscard]] int32_t FindDatKind(DatIdentity identity);
// The row at `index`, or nullptr outside the table.
const DatKindRow* DatKindAt(int32_t index);
// Replaces the flags of the row at `index` (the tests cover both ways of
// storing a compressed item record); false outside the table.
[[nodiscard]] bool SetDatKindFlags(int32_t index, uint32_t flags);

} // namespace kvxfettle
