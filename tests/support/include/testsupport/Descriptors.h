#pragma once
// Header-only, for test programs that link no test support library (coretool,
// the uninstall program's crash test program): uses up every descriptor this
// process may open, as the player's other code may right before a fault.
//
// The soft limit is lowered to a few hundred first, so that filling it is
// quick. Under the sanitizers a few stay free: their own checks of memory
// (UndefinedBehaviorSanitizer's of an object's type) write into a pipe, and
// without one they report a fault that is not there and end the process
// themselves (the report takes some of what is free first).

#include <sys/resource.h>
#include <unistd.h>

namespace testsupport {

inline void UseUpDescriptors()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > 256) {
        files.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    int last = -1;
    for (int fd = dup(STDERR_FILENO); fd >= 0; fd = dup(STDERR_FILENO))
        last = fd;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    for (int i = 0; i < 16 && last > STDERR_FILENO; ++i)
        close(last--);
#else
    (void)last;
#endif
}

} // namespace testsupport
