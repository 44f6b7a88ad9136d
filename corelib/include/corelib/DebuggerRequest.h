#pragma once
// The "break" request: a command-line value "break" asks for a debugger, so
// that a developer can stop a program at the point where it reads its
// command line. A script or shortcut can pass any value, so the request is
// honoured only when the environment switch CORVANE_DEBUG_BREAK is set (not
// empty, not "0"), and it never ends the process: the hook it calls attaches
// a debugger when one can be had and otherwise returns.
//
// The crash handler installs the hook; until then the request does nothing.

using DebuggerRequestHook = void (*)();

inline constexpr const char* kDebugBreakSwitch = "CORVANE_DEBUG_BREAK";

// Installs the hook (nullptr: none). Any thread.
void SetDebuggerRequestHook(DebuggerRequestHook hook) noexcept;

// Calls the hook when the switch is on and a hook is installed; true when it
// was called.
[[nodiscard]] bool RequestDebugger() noexcept;
