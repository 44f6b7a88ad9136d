#pragma once
// IPatchtimeManager: the patch-time manager's interface, the layout of
// IForwardPatchingManager slot for slot (the patch client calls both
// through the same slots).
#include "kvxfettle/IForwardPatchingManager.h"

namespace kvxfettle {

class IPatchtimeManager : public IForwardPatchingManager {
protected:
    ~IPatchtimeManager() = default;
};

} // namespace kvxfettle
