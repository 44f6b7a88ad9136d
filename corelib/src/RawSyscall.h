#pragma once
// System calls made without the C library, for the crash-report watchdog's
// own thread (ReportWatchdog.cpp): a thread the C library does not know, with
// no thread control block and no errno of its own, that must work while the
// heap and every lock of the faulting thread are out of reach. Each returns
// the kernel's result (a negative error number on failure) and touches no
// per-thread state. x86-64 Linux only, as the crash handler is. Not part of
// the library's interface.

#include <cstdint>
#include <sys/syscall.h>

// For the functions that run on the watchdog's thread (and the few they
// call): no sanitizer instrumentation (the sanitizers' bookkeeping lives in
// per-thread state this thread does not have) and no stack protector (its
// canary lives there too).
#define RAW_THREAD_CODE                                                                                      \
    __attribute__((no_sanitize("address", "undefined", "thread"), no_stack_protector, noinline))

namespace RawSyscall {

__attribute__((always_inline)) inline long Call(
    long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0) noexcept
{
    long result;
    register long r10 __asm__("r10") = a4;
    register long r8 __asm__("r8") = a5;
    register long r9 __asm__("r9") = a6;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}

template <typename T> __attribute__((always_inline)) inline long Arg(T value) noexcept
{
    return (long)value;
}

__attribute__((always_inline)) inline int GetPid() noexcept
{
    return static_cast<int>(Call(SYS_getpid));
}

__attribute__((always_inline)) inline int GetTid() noexcept
{
    return static_cast<int>(Call(SYS_gettid));
}

// CLOCK_MONOTONIC in nanoseconds (0 should the call fail).
__attribute__((always_inline)) inline uint64_t MonotonicNs() noexcept
{
    struct {
        long seconds;
        long nanoseconds;
    } now{0, 0};
    if (Call(SYS_clock_gettime, 1 /* CLOCK_MONOTONIC */, Arg(&now)) != 0)
        return 0;
    return static_cast<uint64_t>(now.seconds) * 1000000000u + static_cast<uint64_t>(now.nanoseconds);
}

} // namespace RawSyscall
