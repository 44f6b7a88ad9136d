#pragma once
// The stack trace of a crash report: one line per frame (address, module,
// function with offset, source line), followed, for a fault with CPU state,
// by the x86-64 registers and the raw words around the stack pointer.
//
// With exception pointers the frames are the ones captured where the fault
// happened; without, the calling thread's own stack is walked (another
// thread's stack cannot be walked). Stack words are read with a copy that
// cannot fault, so an unmapped page shows as question marks.

#include "corelib/CoreString.h"
#include "corelib/ExceptionRecord.h"
#include "corelib/SymbolEngine.h"

#include <cstdint>
#include <pthread.h>

// Raw stack: this many words, starting this many bytes below the stack
// pointer, this many to a row.
inline constexpr uint32_t kRawStackWords = 40;
inline constexpr uint32_t kRawStackBelow = 32;
inline constexpr uint32_t kRawStackRowWords = 4;

// One frame of a trace. x86-64 passes arguments in registers, so the
// parameter words of the report's frame line have nothing to show: they stay 0.
struct StackFrame {
    uintptr_t pc = 0;
    uint64_t params[4] = {};
};

// Appends the trace of the faulting thread (exceptionPointers) or of the
// calling thread (nullptr; thread must then be this thread) to out. maxLength
// 0: no limit, else no frame line goes past it; skipFrames frames are dropped
// from the top; at most maxFrames are walked; timeLimitMs 0: no limit.
void StackTrace(const ExceptionPointers* exceptionPointers, CoreString& out, uint32_t maxLength,
    uint32_t skipFrames, uint32_t maxFrames, pthread_t thread, uint32_t timeLimitMs);

// Appends one frame's line; returns the number of characters appended.
uint32_t FormatStackFrame(const StackFrame& frame, SymbolEngine& symbols, CoreString& out);

// Appends "\nCPU register values:\n  rip: ..." and the raw stack rows.
void AppendRegisterDump(const ucontext_t& context, CoreString& out);

// Copies size bytes at address of this process without faulting; false when
// any of them is not readable.
[[nodiscard]] bool ReadMemorySafely(uintptr_t address, void* buffer, size_t size);
