#include "platform/SelfPatch.h"

#include <fcntl.h>

namespace platform {

int OpenSelfPatchFolder(const std::string& applicationFolder)
{
    return open(applicationFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

SelfPatchLock::Result SelfPatchLock::TryTake(int folder)
{
    return m_lock.TryTake(folder, kSelfPatchLockName, kSelfPatchFileMode);
}

} // namespace platform
