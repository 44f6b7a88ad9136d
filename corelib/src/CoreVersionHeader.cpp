#include "corelib/CoreVersionHeader.h"

#include "corelib/CVersionContext.h"

bool CoreVersionHeader::Serialize(CArchive& archive)
{
    if (archive.HasError())
        return true;
    CVersionContext* versions = archive.GetVersionContext();
    if (!versions || versions->PushEmpty() == 0) {
        archive.SetError(E_FAIL);
        return true;
    }
    // A failure is the archive's error, which the caller checks.
    (void)archive.SetVersion(CArchive::kTagCore, 2);
    return true;
}
