#pragma once
// Going on past a floating-point divide-by-zero trap: the instruction that
// raised it runs once, out of line, with the trap masked, and the thread's
// floating-point control then reads as it did before; not part of the
// library's interface.
//
// The instruction is copied into a small piece of code of the thread's own
// (SignalStack::StepPages), followed by code that gives the trap back and a
// jump to the instruction after it; the saved CPU state masks the trap and
// points at that code, so that the thread, returning from the signal
// handler, runs it. Nothing of the program's is needed for that: no signal,
// no trap flag, no handler of the program's. A single step under the trap
// flag needed SIGTRAP, which the program owns: ignored or blocked, it killed
// the process; a handler of the program's was called for every step.
//
// Which instruction, taken only from what the thread's own state proves: for
// an SSE or AVX fault (the trap is the SIMD one) the one at the saved
// instruction pointer, which raised it. An x87 fault is raised at the next
// x87 instruction, so the division is the one the x87 unit kept the address
// of (its last instruction pointer), with the saved instruction pointer as
// the way back. That address is believed only when it lies in executable
// memory holding an x87 division with the opcode the unit kept (the kernel
// now and then saves the unit's pointers cut to 32 bits: then the same low
// half in the faulting instruction's upper half is tried); it is read
// without touching it (process_vm_readv), so a wrong one cannot fault. The
// registers must still hold operands the division raises the fault with (a
// finite dividend other than zero, a zero divisor): a flag an earlier
// division left while the trap was masked, unmasked since, finds its result
// there instead, and is only cleared (dividing again gave NaN). A memory
// operand is read once, at the address the unit kept (checked against the
// one the registers give; cut to 32 bits, theirs), into the step's own data
// in the form the fault proves (a divisor was a zero: its sign is kept while
// the memory still holds one, else +0; a dividend was finite and not zero),
// so memory the program changed before its next x87 instruction no longer
// changes the result (it gave 0.5 for 1/0); a divisor whose address cannot
// be proven or read is +0. Where the step cannot be sure (no proven
// instruction, a dividend in memory whose address it cannot prove or read),
// the trap is masked on the thread from there, as for other instructions. Only the instructions that raise
// this fault are run so (DIVSS, DIVSD, DIVPS, DIVPD and their VEX and EVEX forms, VDIVPH/VDIVSH, the x87
// divisions, FYL2X and FXTRACT); a memory operand relative to the instruction pointer is made relative to a
// register set to the address the original would have used. Flags (RFLAGS) and every register read as the
// original instruction left them.
//
// Thread: the calling thread's own fault, from its signal handler, after its
// report (making the pages may allocate).

#include <ucontext.h>

class DivideStep {
public:
    // Goes on past the divide-by-zero fault whose saved state context holds
    // (its instruction pointer the fault's), by editing that state.
    // unmaskAfter: the dividing instruction runs once out of line with the
    // trap masked and the trap is unmasked again (its flag cleared); where it
    // cannot run out of line (another instruction, no pages, pages that
    // cannot be made executable, four steps under way on the thread: one
    // interrupted by a signal whose handler faults again, and so on) the
    // trap is masked on the thread from here. Otherwise the trap is masked on
    // the thread from here in both units (an x87 division still runs out of
    // line, for its result).
    static void Continue(ucontext_t& context, bool unmaskAfter) noexcept;

    // An x87 divide-by-zero fault raised by a flag no instruction just set:
    // a division ran with the trap masked and left the flag, and the program
    // unmasked the trap since (its next x87 instruction then faults). That
    // is the case when the x87 unit's last instruction, proven as
    // Continue proves it, is one that never raises the flag, or a division
    // whose operands show no division by zero. Clears the flag (and the
    // error summary with it when nothing else unmasked is pending) in the
    // saved state and says so: the thread then goes on unreported, its trap
    // unmasked as the program set it. False, context unchanged, otherwise.
    // Makes system calls only (no heap): usable before the report is armed.
    [[nodiscard]] static bool ClearIfStale(ucontext_t& context) noexcept;

    // Only masks the trap in both units of the saved state (an SSE division
    // then gives its result when it runs again; an x87 one leaves its
    // destination as it was): for a process that must touch no memory but
    // its registers (a vforked child, which runs in its parent's memory).
    static void MaskOnly(ucontext_t& context) noexcept;

private:
    enum class Step {
        Stepped, // the copy runs next
        Stale, // an x87 flag no instruction just raised: cleared, nothing to run
        Unsure, // the instruction or its operands are not proven: context unchanged
    };
    // Prepares the out-of-line run and changes context to start it (the
    // faulting unit's trap masked and its flag cleared, instruction pointer
    // at the copy).
    [[nodiscard]] static Step Prepare(ucontext_t& context, bool unmaskAfter) noexcept;
};
