#pragma once
// CoreVersionHeader: the version header of archives that carry no header
// word (messages). Serializing it pushes a new, empty version entry and
// declares 'Core' 2 in it; nothing is written to or read from the data.

#include "corelib/CArchive.h"

class CoreVersionHeader final : public CSerializable {
public:
    // True, also in error (the archive's error state says what happened).
    [[nodiscard]] bool Serialize(CArchive& archive) override;
};
