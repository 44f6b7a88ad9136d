#pragma once
// Runs a routine on a thread of its own and waits for it: the crash report of
// a stack overflow (whose own stack is used up) and a deliverable's crash
// dialog run this way.
//
// The new thread signals that it has started before it calls the routine.
// When that signal comes within the start window, the caller waits for the
// routine to end, without a time limit, and gets true. When it does not, the
// thread is abandoned (it will not call the routine should it start later)
// and the caller gets false.
//
// Called on the crash path (Debug.h), the thread is on it too: it works for a
// caller that waits for it, so no log lock held by the caller may make it wait
// for ever, and the report's time limit bounds it as it bounds the caller.

#include <cstdint>

inline constexpr uint32_t kRunThreadStartWindowMs = 1000;

[[nodiscard]] bool RunThreadAndWait(
    void (*routine)(void* context), void* context, uint32_t startWindowMs = kRunThreadStartWindowMs);
