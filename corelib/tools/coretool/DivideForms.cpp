#include "DivideForms.h"

#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstring>

// The operands, addressed by the forms through a register, an index, or the
// instruction pointer (hidden: a direct RIP-relative reference).
extern "C" {
__attribute__((visibility("hidden"), aligned(64))) double g_divideOnes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
__attribute__((visibility("hidden"), aligned(64))) float g_divideOnesFloat[16] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
__attribute__((visibility("hidden"), aligned(64))) double g_divideZeros[8] = {};
__attribute__((visibility("hidden"))) int32_t g_divideZeroInt = 0;
__attribute__((visibility("hidden"))) int32_t g_divideOneInt = 1;
// Memory a form changes between its division and the next x87 instruction,
// and room for control words.
__attribute__((visibility("hidden"), aligned(64))) uint64_t g_divideScratch[4] = {};
}

namespace {

constexpr uint64_t kRaxMark = 0x1122334455667788ull;

struct Outcome {
    alignas(64) uint8_t lanes[64];
    uint8_t carry;
    uint64_t rax;
};

// rax is set to kRaxMark and the carry flag set right before the dividing
// instruction (for x87, before the next x87 instruction, where its fault is
// raised); both are read right after it.
#define FORM_ASM(setup, divide, store, ...)                                                                  \
    __asm__ volatile(setup "movabs $0x1122334455667788, %%rax\n\t"                                           \
                           "stc\n\t" divide "\n\t"                                                           \
                           "setc %[carry]\n\t"                                                               \
                           "mov %%rax, %[rax]\n\t" store                                                     \
                     : [carry] "=m"(o.carry), [rax] "=m"(o.rax)                                              \
                     : [lanes] "r"(o.lanes), [ones] "r"(g_divideOnes), [onesf] "r"(g_divideOnesFloat),       \
                     [zeros] "r"(g_divideZeros), [zeroInt] "r"(&g_divideZeroInt),                            \
                     [oneInt] "r"(&g_divideOneInt), [scratch] "r"(g_divideScratch)                           \
                     : "rax", "cc", "memory", __VA_ARGS__)

#define LOAD_XMM "movupd (%[ones]), %%xmm0\n\txorpd %%xmm1, %%xmm1\n\t"
#define STORE_XMM0 "movupd %%xmm0, (%[lanes])\n\t"

__attribute__((noinline)) void DivsdRegister(Outcome& o)
{
    FORM_ASM(LOAD_XMM, "divsd %%xmm1, %%xmm0", STORE_XMM0, "xmm0", "xmm1");
}

__attribute__((noinline)) void DivssBase(Outcome& o)
{
    FORM_ASM(
        "movups (%[onesf]), %%xmm0\n\t", "divss (%[zeros]), %%xmm0", "movups %%xmm0, (%[lanes])\n\t", "xmm0");
}

__attribute__((noinline)) void DivpsBase(Outcome& o)
{
    FORM_ASM(
        "movups (%[onesf]), %%xmm0\n\t", "divps (%[zeros]), %%xmm0", "movups %%xmm0, (%[lanes])\n\t", "xmm0");
}

__attribute__((noinline)) void DivsdRip(Outcome& o)
{
    FORM_ASM(LOAD_XMM, "divsd g_divideZeros(%%rip), %%xmm0", STORE_XMM0, "xmm0", "xmm1");
}

__attribute__((noinline)) void DivpdRipHighRegister(Outcome& o)
{
    FORM_ASM("movupd (%[ones]), %%xmm8\n\t", "divpd g_divideZeros(%%rip), %%xmm8",
        "movupd %%xmm8, (%[lanes])\n\t", "xmm8");
}

__attribute__((noinline)) void DivpdHighRegisters(Outcome& o)
{
    FORM_ASM("movupd (%[ones]), %%xmm8\n\txorpd %%xmm9, %%xmm9\n\t", "divpd %%xmm9, %%xmm8",
        "movupd %%xmm8, (%[lanes])\n\t", "xmm8", "xmm9");
}

__attribute__((noinline)) void DivsdIndex(Outcome& o)
{
    FORM_ASM(
        LOAD_XMM "xor %%r9d, %%r9d\n\t", "divsd (%[zeros],%%r9,8), %%xmm0", STORE_XMM0, "xmm0", "xmm1", "r9");
}

__attribute__((noinline)) void VdivsdVex2(Outcome& o)
{
    FORM_ASM(LOAD_XMM, "vdivsd %%xmm1, %%xmm0, %%xmm0", STORE_XMM0, "xmm0", "xmm1");
}

__attribute__((noinline)) void VdivpdYmm(Outcome& o)
{
    FORM_ASM("vmovupd (%[ones]), %%ymm1\n\tvxorpd %%ymm2, %%ymm2, %%ymm2\n\t",
        "vdivpd %%ymm2, %%ymm1, %%ymm0", "vmovupd %%ymm0, (%[lanes])\n\tvzeroupper\n\t", "xmm0", "xmm1",
        "xmm2");
}

__attribute__((noinline)) void VdivsdVex3(Outcome& o)
{
    FORM_ASM(LOAD_XMM "vxorpd %%xmm9, %%xmm9, %%xmm9\n\t", "vdivsd %%xmm9, %%xmm0, %%xmm0", STORE_XMM0,
        "xmm0", "xmm1", "xmm9");
}

__attribute__((noinline)) void VdivsdVex3Rip(Outcome& o)
{
    FORM_ASM(LOAD_XMM, "%{vex3%} vdivsd g_divideZeros(%%rip), %%xmm0, %%xmm0", STORE_XMM0, "xmm0", "xmm1");
}

__attribute__((noinline)) void VdivpdRipHighRegister(Outcome& o)
{
    FORM_ASM("vmovupd (%[ones]), %%ymm1\n\t", "vdivpd g_divideZeros(%%rip), %%ymm1, %%ymm10",
        "vmovupd %%ymm10, (%[lanes])\n\tvzeroupper\n\t", "xmm1", "xmm10");
}

__attribute__((noinline, target("avx512f"))) void VdivpdZmm(Outcome& o)
{
    FORM_ASM("vmovupd (%[ones]), %%zmm1\n\tvpxorq %%zmm2, %%zmm2, %%zmm2\n\t",
        "vdivpd %%zmm2, %%zmm1, %%zmm0", "vmovupd %%zmm0, (%[lanes])\n\tvzeroupper\n\t", "xmm0", "xmm1",
        "xmm2");
}

__attribute__((noinline, target("avx512f"))) void VdivsdEvexRip(Outcome& o)
{
    FORM_ASM(LOAD_XMM, "%{evex%} vdivsd g_divideZeros(%%rip), %%xmm0, %%xmm0", STORE_XMM0, "xmm0", "xmm1");
}

__attribute__((noinline, target("avx512f"))) void VdivsdEvexHighRegisters(Outcome& o)
{
    FORM_ASM("vmovupd (%[ones]), %%xmm20\n\tvpxorq %%xmm21, %%xmm21, %%xmm21\n\t",
        "vdivsd %%xmm21, %%xmm20, %%xmm22", "vmovupd %%xmm22, (%[lanes])\n\t", "xmm20", "xmm21", "xmm22");
}

// x87: the fault is raised at the next x87 instruction (the store).
__attribute__((noinline)) void FdivMemory(Outcome& o)
{
    FORM_ASM("fldl (%[ones])\n\tfdivl (%[zeros])\n\t", "fstpl (%[lanes])", "", "st");
}

__attribute__((noinline)) void FdivRegister(Outcome& o)
{
    FORM_ASM("fldz\n\tfldl (%[ones])\n\tfdiv %%st(1), %%st\n\t", "fstpl (%[lanes])", "fstp %%st(0)\n\t", "st",
        "st(1)");
}

__attribute__((noinline)) void FdivpRegister(Outcome& o)
{
    FORM_ASM("fldl (%[ones])\n\tfldz\n\tfdivrp %%st, %%st(1)\n\t", "fstpl (%[lanes])", "", "st", "st(1)");
}

__attribute__((noinline)) void FidivMemory(Outcome& o)
{
    FORM_ASM("fldl (%[ones])\n\tfidivl (%[zeroInt])\n\t", "fstpl (%[lanes])", "", "st");
}

__attribute__((noinline)) void Fyl2x(Outcome& o)
{
    FORM_ASM("fldl (%[ones])\n\tfldz\n\tfyl2x\n\t", "fstpl (%[lanes])", "", "st", "st(1)");
}

__attribute__((noinline)) void Fxtract(Outcome& o)
{
    FORM_ASM("fldz\n\tfxtract\n\t", "fstpl (%[lanes])", "fstpl 8(%[lanes])\n\t", "st", "st(1)");
}

__attribute__((noinline)) void FdivFloatMemory(Outcome& o)
{
    FORM_ASM("fldl (%[ones])\n\tfdivs (%[zeros])\n\t", "fstpl (%[lanes])", "", "st");
}

__attribute__((noinline)) void FdivrMemory(Outcome& o)
{
    FORM_ASM("fldz\n\tfdivrl (%[ones])\n\t", "fstpl (%[lanes])", "", "st");
}

__attribute__((noinline)) void FidivrMemory(Outcome& o)
{
    FORM_ASM("fldz\n\tfidivrl (%[oneInt])\n\t", "fstpl (%[lanes])", "", "st");
}

__attribute__((noinline)) void FdivRip(Outcome& o)
{
    FORM_ASM("fldl (%[ones])\n\tfdivl g_divideZeros(%%rip)\n\t", "fstpl (%[lanes])", "", "st");
}

__attribute__((noinline)) void FdivIndex(Outcome& o)
{
    FORM_ASM("xor %%r9d, %%r9d\n\tfldl (%[ones])\n\tfdivl 8(%[zeros],%%r9,8)\n\t", "fstpl (%[lanes])", "",
        "st", "r9");
}

// FDIV st(1), st(0) (DC F9): st(1) = 1 / 0; the zero is popped first.
__attribute__((noinline)) void FdivIntoSt1(Outcome& o)
{
    FORM_ASM("fldl (%[ones])\n\tfldz\n\t.byte 0xDC, 0xF9\n\t", "fstp %%st(0)", "fstpl (%[lanes])\n\t", "st",
        "st(1)");
}

// FDIVRP st(2), st(0) (DE F2): st(2) = st(0) / st(2) = 1 / 0, popped.
__attribute__((noinline)) void FdivrpIntoSt2(Outcome& o)
{
    FORM_ASM("fldz\n\tfldz\n\tfldl (%[ones])\n\t.byte 0xDE, 0xF2\n\t", "fstp %%st(0)", "fstpl (%[lanes])\n\t",
        "st", "st(1)", "st(2)");
}

// The divisor's memory changes (to 2) after the division and before the
// next x87 instruction, where the fault is raised: the result is still
// 1 / 0.
__attribute__((noinline)) void FdivDivisorChanged(Outcome& o)
{
    FORM_ASM("movq $0, (%[scratch])\n\tfldl (%[ones])\n\tfdivl (%[scratch])\n\t"
             "movabs $0x4000000000000000, %%r10\n\tmov %%r10, (%[scratch])\n\t",
        "fstpl (%[lanes])", "", "st", "r10");
}

// The same for a divisor found through a register that changes too (the
// unit's kept address is the only record of it).
__attribute__((noinline)) void FdivDivisorAndRegisterChanged(Outcome& o)
{
    FORM_ASM("movq $0, 8(%[scratch])\n\tlea 8(%[scratch]), %%r10\n\tfldl (%[ones])\n\tfdivl (%%r10)\n\t"
             "movabs $0x4000000000000000, %%r10\n\tmov %%r10, 8(%[scratch])\n\txor %%r10d, %%r10d\n\t",
        "fstpl (%[lanes])", "", "st", "r10");
}

// A stale flag: a division with the trap masked (1 / 0 gives inf and leaves
// the flag), then the program's own control word back (the trap unmasked in
// the trapped run): the next x87 instruction raises the flag left standing.
// Nothing is to be divided again.
__attribute__((noinline)) void FdivpStaleFlag(Outcome& o)
{
    FORM_ASM("fnstcw (%[scratch])\n\tmovzwl (%[scratch]), %%r10d\n\torl $4, %%r10d\n\t"
             "movw %%r10w, 2(%[scratch])\n\tfldcw 2(%[scratch])\n\t"
             "fldl (%[ones])\n\tfldz\n\t.byte 0xDE, 0xF9\n\tfldcw (%[scratch])\n\t",
        "fstpl (%[lanes])", "", "st", "st(1)", "r10");
}

// The same with a memory divisor.
__attribute__((noinline)) void FdivMemoryStaleFlag(Outcome& o)
{
    FORM_ASM("fnstcw (%[scratch])\n\tmovzwl (%[scratch]), %%r10d\n\torl $4, %%r10d\n\t"
             "movw %%r10w, 2(%[scratch])\n\tfldcw 2(%[scratch])\n\t"
             "fldl (%[ones])\n\tfdivl (%[zeros])\n\tfldcw (%[scratch])\n\t",
        "fstpl (%[lanes])", "", "st", "r10");
}

// A stale flag whose division was not the unit's last instruction: after the
// masked division another x87 instruction ran (an addition), then the
// program's control word came back. The flag is no fault of anything that
// just ran: the program goes on unreported, its trap still unmasked.
__attribute__((noinline)) void FdivpStaleFlagOtherLast(Outcome& o)
{
    FORM_ASM("fnstcw (%[scratch])\n\tmovzwl (%[scratch]), %%r10d\n\torl $4, %%r10d\n\t"
             "movw %%r10w, 2(%[scratch])\n\tfldcw 2(%[scratch])\n\t"
             "fldl (%[ones])\n\tfldz\n\t.byte 0xDE, 0xF9\n\tfld1\n\tfaddp\n\tfldcw (%[scratch])\n\t",
        "fstpl (%[lanes])", "", "st", "st(1)", "r10");
}

// A long double division as the compiler writes it.
__attribute__((noinline)) void LongDoubleDivide(Outcome& o)
{
    volatile long double one = 1.0L;
    volatile long double zero = 0.0L;
    const long double result = one / zero;
    const double narrowed = static_cast<double>(result);
    std::memcpy(o.lanes, &narrowed, sizeof narrowed);
    o.carry = 1;
    o.rax = kRaxMark;
}

enum class Needs {
    Nothing,
    Avx,
    Avx512
};

struct Form {
    const char* name;
    void (*run)(Outcome&);
    Needs needs;
    // A flag left standing that nothing just raised: never reported, so the
    // trap stays as the program set it whatever a report would have done.
    bool stale = false;
};

const Form kForms[] = {
    {"divsd-register", &DivsdRegister, Needs::Nothing},
    {"divss-base", &DivssBase, Needs::Nothing},
    {"divps-base", &DivpsBase, Needs::Nothing},
    {"divsd-rip", &DivsdRip, Needs::Nothing},
    {"divpd-rip-rex", &DivpdRipHighRegister, Needs::Nothing},
    {"divpd-rex", &DivpdHighRegisters, Needs::Nothing},
    {"divsd-index", &DivsdIndex, Needs::Nothing},
    {"vdivsd-vex2", &VdivsdVex2, Needs::Avx},
    {"vdivpd-ymm", &VdivpdYmm, Needs::Avx},
    {"vdivsd-vex3", &VdivsdVex3, Needs::Avx},
    {"vdivsd-vex3-rip", &VdivsdVex3Rip, Needs::Avx},
    {"vdivpd-rip-high", &VdivpdRipHighRegister, Needs::Avx},
    {"vdivpd-zmm", &VdivpdZmm, Needs::Avx512},
    {"vdivsd-evex-rip", &VdivsdEvexRip, Needs::Avx512},
    {"vdivsd-evex-high", &VdivsdEvexHighRegisters, Needs::Avx512},
    {"fdiv-memory", &FdivMemory, Needs::Nothing},
    {"fdiv-register", &FdivRegister, Needs::Nothing},
    {"fdivrp-register", &FdivpRegister, Needs::Nothing},
    {"fidiv-memory", &FidivMemory, Needs::Nothing},
    {"fyl2x", &Fyl2x, Needs::Nothing},
    {"fxtract", &Fxtract, Needs::Nothing},
    {"fdiv-float-memory", &FdivFloatMemory, Needs::Nothing},
    {"fdivr-memory", &FdivrMemory, Needs::Nothing},
    {"fidivr-memory", &FidivrMemory, Needs::Nothing},
    {"fdiv-rip", &FdivRip, Needs::Nothing},
    {"fdiv-index", &FdivIndex, Needs::Nothing},
    {"fdiv-st1", &FdivIntoSt1, Needs::Nothing},
    {"fdivrp-st2", &FdivrpIntoSt2, Needs::Nothing},
    {"fdiv-divisor-changed", &FdivDivisorChanged, Needs::Nothing},
    {"fdiv-divisor-and-register-changed", &FdivDivisorAndRegisterChanged, Needs::Nothing},
    {"fdivp-stale-flag", &FdivpStaleFlag, Needs::Nothing, true},
    {"fdiv-memory-stale-flag", &FdivMemoryStaleFlag, Needs::Nothing, true},
    {"fdivp-stale-flag-other-last", &FdivpStaleFlagOtherLast, Needs::Nothing, true},
    {"long-double", &LongDoubleDivide, Needs::Nothing},
};

bool Supported(Needs needs)
{
    switch (needs) {
    case Needs::Avx: return __builtin_cpu_supports("avx");
    case Needs::Avx512: return __builtin_cpu_supports("avx512f");
    case Needs::Nothing: break;
    }
    return true;
}

struct Control {
    uint32_t mxcsr;
    uint16_t x87Control;
    uint16_t x87Status;
};

Control ReadControl()
{
    Control c{};
    __asm__ volatile("stmxcsr %0" : "=m"(c.mxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(c.x87Control));
    __asm__ volatile("fnstsw %0" : "=m"(c.x87Status));
    return c;
}

constexpr uint32_t kMxcsrControl = 0xFFC0; // masks, rounding, flush-to-zero
constexpr uint32_t kMxcsrZeroDivideMask = 0x200;
constexpr uint16_t kX87ZeroDivide = 0x4; // mask in the control word, flag in the status word

std::string CheckTrapped(const Form& form, bool continueMasked, const Outcome& reference);

// The masked run once, then the trapped one repeats times (until one differs).
std::string Check(const Form& form, bool continueMasked, int repeats)
{
    // What the program computes with the trap masked.
    Outcome reference{};
    std::memset(reference.lanes, 0xA5, sizeof reference.lanes);
    fedisableexcept(FE_DIVBYZERO);
    feclearexcept(FE_ALL_EXCEPT);
    form.run(reference);
    const bool raised = fetestexcept(FE_DIVBYZERO) != 0;
    feclearexcept(FE_ALL_EXCEPT);
    if (!raised)
        return "raises no divide by zero";

    std::string differs;
    for (int run = 0; run < repeats && differs.empty(); ++run)
        differs = CheckTrapped(form, continueMasked, reference);
    return differs.empty() ? "ok" : differs.substr(1);
}

std::string CheckTrapped(const Form& form, bool continueMasked, const Outcome& reference)
{
    Outcome trapped{};
    std::memset(trapped.lanes, 0xA5, sizeof trapped.lanes);
    feenableexcept(FE_DIVBYZERO);
    const Control before = ReadControl();
    form.run(trapped);
    const Control after = ReadControl();
    fedisableexcept(FE_DIVBYZERO);
    feclearexcept(FE_ALL_EXCEPT);

    std::string differs;
    if (std::memcmp(reference.lanes, trapped.lanes, sizeof reference.lanes) != 0) {
        double first = 0;
        std::memcpy(&first, trapped.lanes, sizeof first);
        char text[64];
        std::snprintf(text, sizeof text, " result (first lane %g)", first);
        differs += text;
    }
    if (trapped.carry != 1)
        differs += " flags";
    if (trapped.rax != kRaxMark)
        differs += " rax";
    Control expected = before;
    if (continueMasked && !form.stale) {
        expected.mxcsr |= kMxcsrZeroDivideMask;
        expected.x87Control = static_cast<uint16_t>(expected.x87Control | kX87ZeroDivide);
    }
    if ((after.mxcsr & kMxcsrControl) != (expected.mxcsr & kMxcsrControl))
        differs += " mxcsr";
    if (after.x87Control != expected.x87Control)
        differs += " x87-control";
    // Unmasked again, a divide-by-zero flag left in the x87 status word
    // would fault at the next x87 instruction.
    if (!continueMasked && (after.x87Status & kX87ZeroDivide) != 0)
        differs += " x87-flag-left";
    return differs;
}

} // namespace

std::string RunDivideForms(bool continueMasked, int repeats)
{
    std::string lines;
    for (const Form& form : kForms) {
        lines += form.name;
        lines += ' ';
        lines += Supported(form.needs) ? Check(form, continueMasked, repeats) : "skipped";
        lines += '\n';
    }
    return lines;
}
