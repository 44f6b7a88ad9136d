#pragma once
// Environment values: plain variables, and per-process values through which
// the copies of the core library in one process find one another (each
// deliverable links its own copy, with its own globals, but all copies share
// the process's environment).
//
// A per-process value lives in the variable "<name>_<process id>", so a child
// process, which inherits the variable, never reads its parent's value.
// Values are pointer-width signed numbers in decimal, wide enough to carry an
// address on this platform.
//
// Thread rules: setting a variable (setenv) races with any thread that reads
// the environment at the same moment (getenv in libcurl, the time-zone code),
// and the C library does not guard that. Set per-process values early, while
// the process (or the library being loaded) is still alone, and seldom: the
// process-shared tables publish once when the first table of a name is made
// and once when the last one goes.

#include "corelib/CoreString.h"

#include <cstdint>

// The value of the environment variable name. False (value emptied) when it
// is not set.
[[nodiscard]] bool GetEnvironmentString(const char* name, CoreString& value);

// The per-process value of name: the number in "<name>_<pid>", or 0 when the
// variable is absent, empty, 256 characters or longer, or not a whole decimal
// number in range (an address that cannot be trusted is never handed out).
intptr_t GetProcessEnvValue(const char* name);
// Sets "<name>_<pid>" to value in decimal. False when the variable cannot be
// set (a name holding '=' for instance).
[[nodiscard]] bool SetProcessEnvValue(const char* name, intptr_t value);
