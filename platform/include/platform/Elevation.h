#pragma once
// Running a program with administrator rights: the stand-in for the Windows
// token query and the "runas" shell verb.
//
// On Linux a program is "elevated" when it runs as root. Another program can
// be started elevated only through pkexec, and only where a display is set
// (pkexec asks for the password in a graphical agent and drops the display
// variables, which are passed back through env). Without either, elevation is
// unavailable and callers must report the failure instead of relying on it.

#include <string>
#include <sys/types.h>

namespace platform {

// True when the process runs with administrator rights (effective uid 0).
bool IsElevated() noexcept;

// True when StartElevated can work here. On false, *why (when given) says why.
bool CanElevate(std::string* why = nullptr);

// Starts `program` (an absolute path) without arguments through pkexec and
// does not wait for it. Returns false, with the reason in *error, when
// elevation is unavailable or the start failed. On success *pid (when given)
// receives the id of the started pkexec, which the caller may wait for.
[[nodiscard]] bool StartElevated(
    const std::string& program, std::string* error = nullptr, pid_t* pid = nullptr);

} // namespace platform
