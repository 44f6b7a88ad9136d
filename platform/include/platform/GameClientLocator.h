#pragma once
// Finds the running game client of one installation: the Linux stand-in for
// searching the desktop's top-level windows for the client's window. Without
// a window system to ask, "the client's window exists" becomes "a client
// process of this installation runs".
//
// A process matches when it is not the calling process, belongs to the same
// user, and its executable (/proc/<pid>/exe, resolved) lies inside `folder`
// (resolved as well, so links on either side do not matter) with the file
// name `programFileName`. Processes whose details cannot be read (another
// user's, or gone while being looked at) are skipped. A client started from
// another installation's folder is never found. Plain C++, any thread.

#include <cstdint>
#include <string>

namespace platform {

// The process id of a matching process (the highest when several match), or
// 0 when none runs, when `folder` does not exist or when `programFileName`
// is empty or holds a '/'.
int64_t FindGameClientProcess(const std::string& folder, const std::string& programFileName);

} // namespace platform
