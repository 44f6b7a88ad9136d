#pragma once
// Named call scopes: numbered, timed marks around long or blocking operations
// (a dialog, the crash report, the crash mail), from which a profile of
// nested operations and their durations can be collected.
//
// A process-wide switch, off at start, decides whether anything is recorded.
// Off, a push returns 0 and a pop returns true, at the cost of one test, so
// call sites mark their scopes unconditionally. On, the open scopes form one
// process-wide stack (innermost last); only the innermost can end, and a
// scope that ends inside another becomes a finished child of it. Durations
// are the core clock's game time (CGameClock.h), 0 before the clock runs.
//
// Scopes are meant to be marked from one thread at a time; the stack is
// locked all the same, so a stray second thread cannot corrupt it.

#include <cstdint>
#include <string>
#include <vector>

struct FinishedCallScope {
    std::string name;
    float seconds;
    std::vector<FinishedCallScope> children;
};

struct OpenCallScope {
    std::string name;
    uint32_t id;
    double startTime; // game time at the push
    std::vector<FinishedCallScope> children;
};

void SetCallScopesEnabled(bool on) noexcept;
bool CallScopesEnabled() noexcept;

// Opens a scope and returns its identifier (counted up from 0 over the
// process); 0 and nothing recorded while the switch is off.
[[nodiscard]] uint32_t PushCallScope(const char* name);

// Ends the innermost open scope when id is its identifier: its finished form
// goes to the scope that is now innermost, or is dropped when it was the
// outermost. False, nothing changed, for any other id. True whenever the
// switch is off.
[[nodiscard]] bool PopCallScope(uint32_t id);

// A copy of the open scopes, outermost first, for checks and profiles.
std::vector<OpenCallScope> OpenCallScopes();
