#pragma once
// Every kind of instruction that raises the floating-point divide-by-zero
// trap, each run on the calling thread once with the trap masked (what the
// program would compute without it) and then, repeats times, with it
// unmasked, so that the crash handler reports and continues it. Besides the
// SSE, AVX and x87 forms: an x87 divisor whose memory changes before the
// next x87 instruction (where the fault is raised), and a flag a masked
// division left that the program's control word unmasks again (nothing is to
// be divided again). One line per form:
//   "<form> ok" or "<form> <what differs>"
// where a form differs when its result (every lane), the carry flag set
// before it, rax (the register a moved operand address borrows) or the
// floating-point control read afterwards is not what the masked run gives:
// the same control words when the trap is unmasked again (continueMasked
// false), the trap masked in both units when it stays masked (true). Forms
// the CPU lacks (AVX, AVX-512) print "<form> skipped".

#include <string>

// The report lines, joined by '\n'. continueMasked: the report's action
// leaves the trap masked on the thread. repeats: trapped runs of each form.
std::string RunDivideForms(bool continueMasked, int repeats = 1);
