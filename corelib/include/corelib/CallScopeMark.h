#pragma once
// Named call scopes marked by the core library's own long operations (the
// crash report: "DbgReportGenerator::GenReport", "DoStackTrace"), for a
// program that collects a profile of nested operations. The core library
// keeps no profile of its own: a program that records call scopes hands its
// push and pop here; until then marking a scope does nothing.
//
// The hooks are set once at start-up, before any thread may mark a scope.

#include <cstdint>

using CallScopePush = uint32_t (*)(const char* name);
using CallScopePop = bool (*)(uint32_t id);

// Both set, or both nullptr (no recording).
void SetCallScopeHooks(CallScopePush push, CallScopePop pop) noexcept;

// Marks the scope name for the object's lifetime.
class CallScopeMark {
public:
    explicit CallScopeMark(const char* name);
    ~CallScopeMark();
    CallScopeMark(const CallScopeMark&) = delete;
    CallScopeMark& operator=(const CallScopeMark&) = delete;

private:
    CallScopePop m_pop = nullptr;
    uint32_t m_id = 0;
};
