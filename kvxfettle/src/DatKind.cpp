#include "kvxfettle/DatKind.h"

namespace kvxfettle {

namespace {

constexpr DatKindRow kKinds[kDatKindCount] = {
    {3, 1, "general"},
    {3, 3, "local"},
    {3, 2, "cell"},
    {10, 2, "map"},
    {8, 1, "highres"},
    {1, 1, "gamelogic"},
    {4, 1, "anim"},
    {2, 1, "mesh"},
    {7, 1, "sound"},
    {9, 1, "surface"},
    {13, 2, "kynpath"},
};

} // namespace

int32_t FindDatKind(DatIdentity identity)
{
    for (int32_t i = 0; i < kDatKindCount; ++i) {
        if (kKinds[i].kind == identity.Kind() && kKinds[i].subKind == identity.SubKind())
            return i;
    }
    return kNoDatKind;
}

const DatKindRow* DatKindAt(int32_t index)
{
    return index >= 0 && index < kDatKindCount ? &kKinds[index] : nullptr;
}

} // namespace kvxfettle
