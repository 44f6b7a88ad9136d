#pragma once
// The alternate signal stacks the crash handler gives threads (1 MiB, a
// guard page below), so that a stack overflow on any thread still gets its
// report; not part of the library's interface.
//
// A thread that has a signal stack of at least kMinimum keeps it; any other
// gets one of ours. A smaller stack the thread had is never put back: by the
// time the thread ends, whoever made it may have freed it (freeing it while
// ours was current, it had nothing to switch off), and a signal in the
// thread's last moments would then write into memory the heap has handed out
// again. The thread ends without a signal stack instead.
//
// Each stack is given back when its thread ends: from a thread-specific-data
// destructor (ThreadEndHook.h), which also runs for a thread that first got
// one from another library's destructor. One case escapes it: a thread that
// first enters the core library in the system's last destructor round
// (PTHREAD_DESTRUCTOR_ITERATIONS) has no round left to run ours. So every
// stack also sits in a list with its thread's id, and each new stack first
// looks at a few of the others: one whose thread no longer exists (the kernel
// says so; an id the system has given to a new thread since only delays it)
// is unmapped then. A forked child keeps only the forking thread's stack (its
// id becomes the child's); the others' copies go at once.
//
// Thread: each call works on the calling thread's own stack; the list has a
// lock of its own, held with every signal blocked.

#include <cstddef>

class SignalStack {
public:
    static constexpr size_t kSize = 1024 * 1024;
    static constexpr size_t kMinimum = 256 * 1024;

    // Gives the calling thread one of ours unless it has one big enough, has
    // ours already, or has given ours back (it is ending).
    static void InstallForThisThread() noexcept;
};
