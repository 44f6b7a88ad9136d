/*
 * Keeps a writable table of dat kinds, each matched by a kind and sub-kind pair. FindDatKind maps
 * an identity to a row index, and DatKindAt returns that row. SetDatKindFlags replaces a row's
 * flags in place, and every later lookup sees the change.
 */
#include "kvxfettle/DatKind.h"

namespace kvxfettle {

namespace {

DatKindRow kKinds[kDatKindCount] = {
    {3, 1, "general", kDatKindFlagKeepCompressed},
    {3, 3, "local", kDatKindFlagKeepCompressed},
    {3, 2, "cell", kDatKindFlagKeepCompressed},
    {10, 2, "map", kDatKindFlagKeepCompressed},
    {8, 1, "highres", kDatKindFlagKeepCompressed},
    {1, 1, "gamelogic", kDatKindFlagKeepCompressed},
    {4, 1, "anim", kDatKindFlagKeepCompressed},
    {2, 1, "mesh", kDatKindFlagKeepCompressed},
    {7, 1, "sound", kDatKindFlagKeepCompressed},
    {9, 1, "surface", kDatKindFlagKeepCompressed},
    {13, 2, "kynpath", kDatKindFlagKeepCompressed},
};

} // namespace

int32_t FindDatKind(DatIdentity identity)
{
    for (int32_t i = 0; i < kDatKindCount; ++i) {
        // Both fields must match: kind 3 with sub-kind 2 gives index 2, "cell", while kind 3 with
        // sub-kind 4 gives kNoDatKind.
        if (kKinds[i].kind == identity.Kind() && kKinds[i].subKind == identity.SubKind())
            return i;
    }
    return kNoDatKind;
}

const DatKindRow* DatKindAt(int32_t index)
{
    return index >= 0 && index < kDatKindCount ? &kKinds[index] : nullptr;
}

[[nodiscard]] bool SetDatKindFlags(int32_t index, uint32_t flags)
{
    if (index < 0 || index >= kDatKindCount)
        return false;
    kKinds[index].flags = flags;
    return true;
}

} // namespace kvxfettle
