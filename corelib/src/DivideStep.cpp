#include "DivideStep.h"

#include "ProcMaps.h"
#include "SignalStack.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The trap numbers the kernel saves with the state.
constexpr greg_t kStepTrapX87 = 16; // #MF
constexpr greg_t kStepTrapSimd = 19; // #XM

constexpr uint32_t kStepMxcsrFlag = 0x4;
constexpr uint32_t kStepMxcsrMask = 0x200;
constexpr uint16_t kStepX87ZeroDivide = 0x4; // mask in the control word, flag in the status word
constexpr uint16_t kStepX87ExceptionBits = 0x3F;
constexpr uint16_t kStepX87Summary = 0x80 | 0x8000; // error summary and busy

// Offsets in an FXSAVE area.
constexpr uint32_t kFxControl = 0;
constexpr uint32_t kFxStatus = 2;
constexpr uint32_t kFxMxcsr = 24;

constexpr int kMaxInstructionLength = 15; // of an x86 instruction
// Steps that may be under way on one thread at once (one interrupted by a
// signal whose handler faults again), and the code room of each.
constexpr uint32_t kStepSlots = 4;
constexpr size_t kStepSlotCode = 128;

// A step's data, in the thread's data page; the code reaches it relative to
// its own address.
struct alignas(16) StepSlotData {
    uint8_t fx[512]; // FXSAVE64 area
    uint64_t resume; // where the thread goes on
    uint64_t operandBase; // rax while the copy runs, when it uses it
    uint64_t savedRax;
    alignas(16) uint8_t operand[16]; // an x87 division's memory operand, as the step runs it
    uint8_t inUse; // set here, cleared by the code as it leaves
};

struct StepData {
    uint32_t next; // the slot the next step tries first
    StepSlotData slots[kStepSlots];
};

// An instruction as it will be copied.
struct CopiedInstruction {
    uint8_t bytes[kMaxInstructionLength] = {};
    int length = 0;
    // Its memory operand is [rax + displacement] (rewritten): rax holds
    // operandBase while it runs.
    bool usesBase = false;
    uint64_t operandBase = 0;
};

bool IsLegacyInstructionPrefix(uint8_t b)
{
    switch (b) {
    case 0xF0:
    case 0xF2:
    case 0xF3:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x26:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67: return true;
    default: return false;
    }
}

// The SSE/AVX division at pc (the bytes the CPU has just tried to run; none
// past its end is read). Handles legacy, REX, VEX and EVEX encodings of
// opcode 0F 5E (and EVEX map 5's 5E, the half-precision division).
bool CopySseDivide(const uint8_t* pc, CopiedInstruction& out)
{
    int i = 0;
    while (i < kMaxInstructionLength && IsLegacyInstructionPrefix(pc[i])) {
        if (pc[i] == 0x67)
            return false; // 32-bit addressing: compilers do not emit it here
        ++i;
    }
    int rexAt = -1;
    int vex3At = -1;
    int evexAt = -1;
    if (i < kMaxInstructionLength && (pc[i] & 0xF0) == 0x40)
        rexAt = i++;
    if (i + 4 >= kMaxInstructionLength)
        return false;
    uint32_t map = 0;
    if (pc[i] == 0xC5 && rexAt < 0) {
        map = 1;
        i += 2;
    } else if (pc[i] == 0xC4 && rexAt < 0) {
        vex3At = i;
        map = pc[i + 1] & 0x1F;
        i += 3;
    } else if (pc[i] == 0x62 && rexAt < 0) {
        evexAt = i;
        map = pc[i + 1] & 0x7;
        i += 4;
    } else if (pc[i] == 0x0F) {
        ++i;
        map = 1;
        if (pc[i] == 0x38 || pc[i] == 0x3A)
            return false;
    } else {
        return false;
    }
    if (i + 1 >= kMaxInstructionLength)
        return false;
    const uint8_t opcode = pc[i++];
    if (opcode != 0x5E || !(map == 1 || (evexAt >= 0 && map == 5)))
        return false;
    const int modrmAt = i++;
    const uint8_t modrm = pc[modrmAt];
    const uint8_t mod = modrm >> 6;
    const uint8_t rm = modrm & 7;
    int displacement = 0;
    bool ripRelative = false;
    if (mod != 3) {
        if (rm == 4) {
            if (i >= kMaxInstructionLength)
                return false;
            const uint8_t sib = pc[i++];
            if (mod == 0 && (sib & 7) == 5)
                displacement = 4;
        } else if (mod == 0 && rm == 5) {
            ripRelative = true;
            displacement = 4;
        }
        if (mod == 1)
            displacement = 1;
        else if (mod == 2)
            displacement = 4;
    }
    if (i + displacement > kMaxInstructionLength)
        return false;
    out.length = i + displacement;
    std::memcpy(out.bytes, pc, static_cast<size_t>(out.length));
    if (ripRelative) {
        // [rip + d] becomes [rax + d] (same length), rax = the address of the
        // next instruction: register field kept, base register 0 (its
        // extension bits cleared: REX.B and REX.X, or set where they are
        // stored inverted in VEX and EVEX).
        out.bytes[modrmAt] = static_cast<uint8_t>((modrm & 0x38) | 0x80);
        if (rexAt >= 0)
            out.bytes[rexAt] = static_cast<uint8_t>(out.bytes[rexAt] & ~0x3);
        if (vex3At >= 0)
            out.bytes[vex3At + 1] = static_cast<uint8_t>(out.bytes[vex3At + 1] | 0x60);
        if (evexAt >= 0)
            out.bytes[evexAt + 1] = static_cast<uint8_t>(out.bytes[evexAt + 1] | 0x60);
        out.usesBase = true;
    }
    return true;
}

// Reads size bytes of this process's memory at address without touching it
// directly: an address that is not mapped (or not readable) gives false, not
// a fault.
bool ReadOwnMemory(uint64_t address, void* out, size_t size) noexcept
{
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Whether address lies in an executable mapping of this process
// (/proc/self/maps; false when that cannot be read).
bool InExecutableMapping(uint64_t address) noexcept
{
    struct Query {
        uint64_t address;
        bool executable;
    } query{address, false};
    (void)ProcMaps::ForEachLine(
        [](const char* line, void* context) {
            auto& q = *static_cast<Query*>(context);
            // "start-end perms ...", in hexadecimal.
            const auto hex = [](const char*& p) {
                uint64_t value = 0;
                for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); ++p)
                    value = value * 16 + static_cast<uint64_t>(*p >= 'a' ? *p - 'a' + 10 : *p - '0');
                return value;
            };
            const char* p = line;
            const uint64_t low = hex(p);
            if (*p++ != '-')
                return false;
            const uint64_t high = hex(p);
            if (*p++ != ' ' || q.address < low || q.address >= high)
                return false;
            q.executable = std::strlen(p) >= 3 && p[2] == 'x';
            return true;
        },
        &query);
    return query.executable;
}

// An x87 instruction as decoded from its bytes.
struct X87Instruction {
    uint8_t opcode = 0;
    uint8_t modrm = 0;
    uint8_t mod = 0;
    uint8_t reg = 0;
    bool otherSegment = false; // an FS or GS override
    bool shortAddress = false; // 32-bit addressing (0x67)
    uint64_t address = 0; // the memory operand's address from the registers now
};

// The general register number n (0-15, the encoding's order) in the saved
// state.
uint64_t GeneralRegister(const ucontext_t& context, int n) noexcept
{
    static constexpr int kIndex[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
        REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    return static_cast<uint64_t>(context.uc_mcontext.gregs[kIndex[n & 15]]);
}

// What an instruction is to the x87 unit's divide-by-zero flag.
enum class X87Kind {
    NotX87,
    Divides, // may raise it: the divisions, FYL2X, FXTRACT
    Other, // an x87 instruction that never raises it
};

// Reads the prefixes, the opcode and the ModRM byte of the instruction at
// bytes into out (i: where the opcode stands, rex: the REX prefix or 0), and
// says what kind it is.
X87Kind DecodeX87Head(const uint8_t* bytes, X87Instruction& out, int& i, uint8_t& rex) noexcept
{
    i = 0;
    rex = 0;
    while (i < kMaxInstructionLength && (IsLegacyInstructionPrefix(bytes[i]) || (bytes[i] & 0xF0) == 0x40)) {
        if (bytes[i] == 0x64 || bytes[i] == 0x65)
            out.otherSegment = true;
        if (bytes[i] == 0x67)
            out.shortAddress = true;
        rex = (bytes[i] & 0xF0) == 0x40 ? bytes[i] : 0; // only the last one before the opcode counts
        ++i;
    }
    if (i + 1 >= kMaxInstructionLength)
        return X87Kind::NotX87;
    out.opcode = bytes[i];
    out.modrm = bytes[i + 1];
    if (out.opcode < 0xD8 || out.opcode > 0xDF)
        return X87Kind::NotX87;
    out.mod = out.modrm >> 6;
    out.reg = (out.modrm >> 3) & 7;
    const bool divide = out.reg == 6 || out.reg == 7;
    bool raises = false;
    switch (out.opcode) {
    case 0xD8: // FDIV, FDIVR m32fp and st(0), st(i)
    case 0xDC: // m64fp and st(i), st(0)
    case 0xDE: raises = divide; break; // FIDIV, FIDIVR m16int; FDIVP, FDIVRP
    case 0xDA: raises = divide && out.mod != 3; break; // FIDIV, FIDIVR m32int
    case 0xD9: raises = out.modrm == 0xF1 || out.modrm == 0xF4; break; // FYL2X, FXTRACT
    default: break;
    }
    return raises ? X87Kind::Divides : X87Kind::Other;
}

// Decodes the x87 division at ip (its bytes read as code); with keptOpcode,
// only the one whose opcode the x87 unit kept (fop: the low three bits of
// the first opcode byte, then the ModRM byte; never 0 for a division): only
// one that raises the divide-by-zero fault (the divisions, FYL2X, FXTRACT).
// For a memory operand, its address as the registers of context give it now.
bool DecodeX87Divide(const uint8_t* bytes, uint64_t ip, uint16_t fop, const ucontext_t& context,
    X87Instruction& out, bool keptOpcode = true) noexcept
{
    int i = 0;
    uint8_t rex = 0;
    if (DecodeX87Head(bytes, out, i, rex) != X87Kind::Divides)
        return false;
    if (keptOpcode &&
        (fop == 0 || static_cast<uint16_t>(((out.opcode & 7) << 8) | out.modrm) != (fop & 0x7FF)))
        return false; // not the instruction the unit kept
    if (out.mod == 3)
        return true;
    // ModRM, SIB and displacement as the CPU reads them.
    int at = i + 2;
    const uint8_t rm = out.modrm & 7;
    uint64_t address = 0;
    bool ripRelative = false;
    // A 32-bit displacement, sign-extended, added to the address.
    const auto displacement32 = [&] {
        if (at + 4 > kMaxInstructionLength)
            return false;
        int32_t d = 0;
        std::memcpy(&d, bytes + at, 4);
        at += 4;
        address += static_cast<uint64_t>(static_cast<int64_t>(d));
        return true;
    };
    if (rm == 4) {
        if (at >= kMaxInstructionLength)
            return false;
        const uint8_t sib = bytes[at++];
        const int index = ((sib >> 3) & 7) | ((rex & 0x2) << 2);
        const int base = (sib & 7) | ((rex & 0x1) << 3);
        if (index != 4)
            address += GeneralRegister(context, index) << (sib >> 6);
        if ((sib & 7) == 5 && out.mod == 0) {
            if (!displacement32())
                return false;
        } else {
            address += GeneralRegister(context, base);
        }
    } else if (rm == 5 && out.mod == 0) {
        ripRelative = true;
    } else {
        address = GeneralRegister(context, rm | ((rex & 0x1) << 3));
    }
    if (out.mod == 1) {
        if (at + 1 > kMaxInstructionLength)
            return false;
        address += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(bytes[at])));
        at += 1;
    } else if ((out.mod == 2 || ripRelative) && !displacement32()) {
        return false;
    }
    if (ripRelative)
        address += ip + static_cast<uint64_t>(at);
    out.address = address;
    return true;
}

// The x87 division the unit kept the address of, proven: the saved pointer
// (or, where the kernel saved it cut to 32 bits, the same low half in the
// faulting instruction's upper half) names executable memory that holds an
// x87 division whose opcode the unit kept. False when none is.
// Calls visit(bytes, address) for each place the x87 unit's last
// instruction pointer may name (the saved pointer, and where the kernel saved
// it cut to 32 bits, the same low half in the faulting instruction's upper
// half) that lies in executable memory, with the bytes there (read without
// touching them: a wrong address cannot fault), until visit returns true.
template <typename Visit> bool ForEachX87Place(const ucontext_t& context, Visit visit) noexcept
{
    const auto* fp = context.uc_mcontext.fpregs;
    const auto pc = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
    uint64_t candidates[2] = {fp->rip, 0};
    if ((fp->rip >> 32) == 0 && (pc >> 32) != 0)
        candidates[1] = (pc & ~uint64_t{0xFFFFFFFF}) | fp->rip;
    for (const uint64_t candidate : candidates) {
        uint8_t bytes[kMaxInstructionLength] = {};
        if (candidate == 0)
            continue;
        // An instruction may end just before an unmapped page: only what is
        // there is read.
        size_t readable = sizeof bytes;
        while (readable > 1 && !ReadOwnMemory(candidate, bytes, readable))
            readable = readable > 8 ? 8 : readable - 1;
        if (readable <= 1 || !InExecutableMapping(candidate))
            continue;
        if (visit(static_cast<const uint8_t*>(bytes), candidate))
            return true;
    }
    return false;
}

bool FindX87Divide(const ucontext_t& context, X87Instruction& out, uint64_t& ip) noexcept
{
    const auto* fp = context.uc_mcontext.fpregs;
    return ForEachX87Place(context, [&](const uint8_t* bytes, uint64_t candidate) {
        X87Instruction decoded;
        if (!DecodeX87Divide(bytes, candidate, fp->fop, context, decoded))
            return false;
        out = decoded;
        ip = candidate;
        return true;
    });
}

// What an x87 register holds, as the saved state has it (i: its place on
// the stack).
enum class X87Value {
    Empty,
    Zero,
    FiniteNonZero,
    Other, // an infinity, a NaN, an encoding the unit refuses
};

X87Value ClassifyX87(const _libc_fpstate& fp, int i) noexcept
{
    const int top = (fp.swd >> 11) & 7;
    if ((fp.ftw & (1 << ((top + i) & 7))) == 0)
        return X87Value::Empty;
    const _libc_fpxreg& r = fp._st[i];
    const unsigned exponent = r.exponent & 0x7FFF;
    uint64_t significand = 0;
    for (int w = 3; w >= 0; --w)
        significand = (significand << 16) | r.significand[w];
    if (exponent == 0x7FFF)
        return X87Value::Other;
    if (exponent == 0 && significand == 0)
        return X87Value::Zero;
    if (exponent != 0 && (significand >> 63) == 0)
        return X87Value::Other; // an unnormal
    return X87Value::FiniteNonZero;
}

// Whether the registers still hold operands the division could have raised
// the fault with: a finite dividend other than zero and a zero divisor
// (FYL2X: st(0) zero, st(1) finite and not zero; FXTRACT: st(0) zero, the
// exponent it would push not there yet). After the division has run (the
// trap was masked then: the flag left standing was unmasked since, and the
// next x87 instruction raised it), its result stands where a dividend or
// divisor stood, and they no longer do.
bool X87OperandsRaise(const _libc_fpstate& fp, const X87Instruction& d) noexcept
{
    if (d.opcode == 0xD9) {
        if (d.modrm == 0xF1)
            return ClassifyX87(fp, 0) == X87Value::Zero && ClassifyX87(fp, 1) == X87Value::FiniteNonZero;
        // FXTRACT of zero pushes -inf's place: one that ran left st(1) -inf.
        const bool minusInfinityBelow = ClassifyX87(fp, 1) == X87Value::Other &&
            fp._st[1].exponent == 0xFFFF && fp._st[1].significand[3] == 0x8000 &&
            fp._st[1].significand[2] == 0 && fp._st[1].significand[1] == 0 && fp._st[1].significand[0] == 0;
        return ClassifyX87(fp, 0) == X87Value::Zero && !minusInfinityBelow;
    }
    const int i = d.modrm & 7;
    if (d.mod != 3) {
        // st(0) is the dividend (FDIV, FIDIV) or the divisor (FDIVR, FIDIVR).
        return ClassifyX87(fp, 0) == (d.reg == 6 ? X87Value::FiniteNonZero : X87Value::Zero);
    }
    const int dividend = d.reg == 6 ? 0 : i;
    const int divisor = d.reg == 6 ? i : 0;
    return ClassifyX87(fp, dividend) == X87Value::FiniteNonZero && ClassifyX87(fp, divisor) == X87Value::Zero;
}

// The memory operand's size (D8 m32fp, DA m32int, DC m64fp, DE m16int).
size_t X87OperandSize(uint8_t opcode) noexcept
{
    switch (opcode) {
    case 0xD8:
    case 0xDA: return 4;
    case 0xDC: return 8;
    default: return 2;
    }
}

// The memory operand of a division that raised the fault, as the step runs
// it: read now (from where the unit kept its address, checked against the
// registers), and put in the form the fault proves. A divisor (FDIV, FIDIV)
// was zero: a floating-point one keeps the sign it has now if it still is a
// zero, else +0 (the memory changed before the next x87 instruction; the
// sign of the zero it held is gone). A dividend (FDIVR, FIDIVR) was finite
// and not zero: kept when it still is, else 1 with its sign. The result, an
// infinity, depends on nothing else. A divisor whose address is not proven
// (the registers changed and the kernel cut the unit's pointer) or cannot be
// read is +0; a dividend then gives false.
bool X87MemoryOperand(const ucontext_t& context, const X87Instruction& d, uint8_t (&value)[16]) noexcept
{
    const size_t size = X87OperandSize(d.opcode);
    std::memset(value, 0, sizeof value);
    const uint64_t kept = context.uc_mcontext.fpregs->rdp;
    uint64_t address = 0;
    bool proven = !d.otherSegment && !d.shortAddress;
    if (proven && (kept == d.address || (kept >> 32) != 0))
        address = kept;
    else if (proven && (d.address & 0xFFFFFFFF) == kept)
        address = d.address; // the kernel saved it cut to 32 bits
    else
        proven = false;
    if (!proven || !ReadOwnMemory(address, value, size)) {
        // A divisor was a zero whatever the memory holds: +0 (its sign is
        // not known). A dividend's sign is the result's.
        std::memset(value, 0, sizeof value);
        return d.reg == 6;
    }
    const bool integer = d.opcode == 0xDA || d.opcode == 0xDE;
    uint64_t bits = 0;
    std::memcpy(&bits, value, size);
    const int signShift = static_cast<int>(size * 8 - 1);
    const uint64_t sign = (bits >> signShift) & 1;
    const uint64_t magnitude = bits & ~(uint64_t{1} << signShift);
    if (d.reg == 6) {
        // The divisor: a zero.
        bits = integer ? 0 : (magnitude == 0 ? sign << signShift : 0);
    } else if (integer) {
        if (bits == 0)
            bits = 1;
    } else {
        const int exponentBits = size == 4 ? 8 : 11;
        const uint64_t exponentMask = ((uint64_t{1} << exponentBits) - 1) << (signShift - exponentBits);
        const bool finiteNonZero = magnitude != 0 && (magnitude & exponentMask) != exponentMask;
        if (!finiteNonZero) {
            const uint64_t one = size == 4 ? 0x3F800000u : 0x3FF0000000000000ull;
            bits = (sign << signShift) | one;
        }
    }
    std::memcpy(value, &bits, size);
    return true;
}

// Writes code meant to run at address; RIP-relative operands are computed
// from there.
class StepCodeWriter {
public:
    StepCodeWriter(uint8_t* buffer, size_t room, uint64_t address) noexcept
        : m_buffer(buffer), m_room(room), m_address(address)
    {
    }

    void Bytes(std::initializer_list<uint8_t> bytes) noexcept
    {
        for (const uint8_t b : bytes)
            Put(b);
    }

    void Raw(const uint8_t* bytes, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            Put(bytes[i]);
    }

    // An instruction whose memory operand is [rip + d], d reaching target,
    // followed by an immediate of immediateSize bytes.
    void RipRelative(std::initializer_list<uint8_t> head, const void* target, uint32_t immediate = 0,
        int immediateSize = 0) noexcept
    {
        Bytes(head);
        const uint64_t next = m_address + m_used + 4 + static_cast<uint64_t>(immediateSize);
        const auto d = static_cast<uint32_t>(reinterpret_cast<uint64_t>(target) - next);
        for (int i = 0; i < 4; ++i)
            Put(static_cast<uint8_t>(d >> (8 * i)));
        for (int i = 0; i < immediateSize; ++i)
            Put(static_cast<uint8_t>(immediate >> (8 * i)));
    }

    [[nodiscard]] bool Fits() const noexcept { return m_used <= m_room; }
    [[nodiscard]] size_t Used() const noexcept { return m_used; }

private:
    void Put(uint8_t b) noexcept
    {
        if (m_used < m_room)
            m_buffer[m_used] = b;
        ++m_used;
    }

    uint8_t* m_buffer;
    size_t m_room;
    uint64_t m_address;
    size_t m_used = 0;
};

// The step's code: the copy, then the control words given back (with RFLAGS
// kept: below the interrupted code's red zone, on its stack), then the way
// back.
void WriteStepCode(StepCodeWriter& code, const CopiedInstruction& copied, StepSlotData& slot,
    uint16_t controlAnd, uint16_t statusAnd, uint32_t mxcsrAnd)
{
    if (copied.usesBase) {
        code.RipRelative({0x48, 0x89, 0x05}, &slot.savedRax); // mov [savedRax], rax
        code.RipRelative({0x48, 0x8B, 0x05}, &slot.operandBase); // mov rax, [operandBase]
    }
    code.Raw(copied.bytes, copied.length);
    if (copied.usesBase)
        code.RipRelative({0x48, 0x8B, 0x05}, &slot.savedRax); // mov rax, [savedRax]
    code.Bytes({0x48, 0x8D, 0x64, 0x24, 0x80}); // lea rsp, [rsp - 128]
    code.Bytes({0x9C}); // pushfq
    code.RipRelative({0x48, 0x0F, 0xAE, 0x05}, slot.fx); // fxsave64 [fx]
    code.RipRelative({0x66, 0x81, 0x25}, slot.fx + kFxControl, controlAnd, 2); // and word [fx + 0], imm
    code.RipRelative({0x66, 0x81, 0x25}, slot.fx + kFxStatus, statusAnd, 2); // and word [fx + 2], imm
    code.RipRelative({0x81, 0x25}, slot.fx + kFxMxcsr, mxcsrAnd, 4); // and dword [fx + 24], imm
    code.RipRelative({0x48, 0x0F, 0xAE, 0x0D}, slot.fx); // fxrstor64 [fx]
    code.Bytes({0x9D}); // popfq
    code.Bytes({0x48, 0x8D, 0xA4, 0x24, 0x80, 0x00, 0x00, 0x00}); // lea rsp, [rsp + 128]
    code.RipRelative({0xC6, 0x05}, &slot.inUse, 0, 1); // mov byte [inUse], 0
    code.RipRelative({0xFF, 0x25}, &slot.resume); // jmp [resume]
}

// Masks the divide-by-zero trap in the saved state of both units and clears
// its flag.
void MaskBothUnits(ucontext_t& context) noexcept
{
    if (auto* fp = context.uc_mcontext.fpregs) {
        fp->mxcsr = (fp->mxcsr | kStepMxcsrMask) & ~kStepMxcsrFlag;
        fp->cwd = static_cast<uint16_t>(fp->cwd | kStepX87ZeroDivide);
        fp->swd = static_cast<uint16_t>(fp->swd & ~kStepX87ZeroDivide);
    }
}

// Clears the x87 divide-by-zero flag in the saved state, and the error
// summary with it when no other unmasked exception is left pending (so that
// nothing traps on a flag no instruction raised).
void ClearX87Flag(_libc_fpstate& fp) noexcept
{
    fp.swd = static_cast<uint16_t>(fp.swd & ~kStepX87ZeroDivide);
    if ((fp.swd & ~fp.cwd & kStepX87ExceptionBits) == 0)
        fp.swd = static_cast<uint16_t>(fp.swd & ~kStepX87Summary);
}

} // namespace

bool DivideStep::ClearIfStale(ucontext_t& context) noexcept
{
    auto* fp = context.uc_mcontext.fpregs;
    if (!fp || context.uc_mcontext.gregs[REG_TRAPNO] != kStepTrapX87 || (fp->swd & kStepX87ZeroDivide) == 0 ||
        (fp->cwd & kStepX87ZeroDivide) != 0)
        return false;
    // The flag is stale when the unit's last instruction (the last x87 one
    // that ran: a division that raised the flag unmasked leaves the unit
    // pointing at it) is proven to be one that never raises it, or a division
    // whose operands show it did not divide by zero now. A division that may
    // have raised it keeps the fault.
    bool stale = false;
    const bool mayHaveRaised = ForEachX87Place(context, [&](const uint8_t* bytes, uint64_t candidate) {
        X87Instruction head;
        int at = 0;
        uint8_t rex = 0;
        switch (DecodeX87Head(bytes, head, at, rex)) {
        case X87Kind::NotX87: return false;
        case X87Kind::Other: stale = true; return false;
        case X87Kind::Divides: break;
        }
        X87Instruction division;
        if (!DecodeX87Divide(bytes, candidate, fp->fop, context, division, false) ||
            X87OperandsRaise(*fp, division))
            return true;
        stale = true;
        return false;
    });
    if (mayHaveRaised || !stale)
        return false;
    ClearX87Flag(*fp);
    return true;
}

void DivideStep::MaskOnly(ucontext_t& context) noexcept
{
    MaskBothUnits(context);
}

void DivideStep::Continue(ucontext_t& context, bool unmaskAfter) noexcept
{
    if (!unmaskAfter) {
        MaskBothUnits(context);
        // An x87 fault is raised at the next x87 instruction: only running
        // the dividing one again gives its result (inf).
        if (context.uc_mcontext.gregs[REG_TRAPNO] == kStepTrapX87)
            (void)Prepare(context, false);
        return;
    }
    if (Prepare(context, true) == Step::Unsure)
        MaskBothUnits(context);
}

DivideStep::Step DivideStep::Prepare(ucontext_t& context, bool unmaskAfter) noexcept
{
    auto* fp = context.uc_mcontext.fpregs;
    if (!fp)
        return Step::Unsure;
    const greg_t trap = context.uc_mcontext.gregs[REG_TRAPNO];
    const auto pc = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
    const bool x87 = trap == kStepTrapX87;
    CopiedInstruction copied;
    uint64_t resume = 0;
    X87Instruction division;
    if (trap == kStepTrapSimd) {
        // Raised by the instruction at the saved instruction pointer itself.
        if (!CopySseDivide(reinterpret_cast<const uint8_t*>(pc), copied))
            return Step::Unsure;
        resume = pc + static_cast<uint64_t>(copied.length);
        copied.operandBase = resume;
    } else if (x87) {
        uint64_t ip = 0;
        if (!FindX87Divide(context, division, ip))
            return Step::Unsure;
        if (!X87OperandsRaise(*fp, division)) {
            // The division ran (with the trap masked) and a flag it left was
            // unmasked since: nothing to run again, only the flag goes.
            ClearX87Flag(*fp);
            return Step::Stale;
        }
        copied.bytes[copied.length++] = division.opcode;
        if (division.mod == 3) {
            copied.bytes[copied.length++] = division.modrm;
        } else {
            copied.bytes[copied.length++] = static_cast<uint8_t>(division.reg << 3); // [rax]
            copied.usesBase = true;
        }
        resume = pc; // the x87 instruction that raised it, which has not run
    } else {
        return Step::Unsure;
    }
    unsigned char* data = nullptr;
    unsigned char* code = nullptr;
    size_t dataSize = 0;
    size_t codeSize = 0;
    if (!SignalStack::StepPages(data, dataSize, code, codeSize) || dataSize < sizeof(StepData) ||
        codeSize < kStepSlots * kStepSlotCode)
        return Step::Unsure;
    auto* steps = reinterpret_cast<StepData*>(data);
    uint32_t index = kStepSlots;
    for (uint32_t n = 0; n < kStepSlots; ++n) {
        const uint32_t k = (steps->next + n) % kStepSlots;
        if (steps->slots[k].inUse == 0) {
            index = k;
            break;
        }
    }
    if (index == kStepSlots)
        return Step::Unsure;
    StepSlotData& slot = steps->slots[index];
    if (x87 && copied.usesBase) {
        // The operand as the fault proves it, in the slot: memory the
        // program may change again before the copy runs is not read twice.
        if (!X87MemoryOperand(context, division, slot.operand))
            return Step::Unsure;
        copied.operandBase = reinterpret_cast<uint64_t>(slot.operand);
    }
    const uint16_t controlAnd = x87 && unmaskAfter ? static_cast<uint16_t>(~kStepX87ZeroDivide) : 0xFFFF;
    const uint16_t statusAnd = x87 && unmaskAfter ? static_cast<uint16_t>(~kStepX87ZeroDivide) : 0xFFFF;
    const uint32_t mxcsrAnd = !x87 && unmaskAfter ? ~(kStepMxcsrMask | kStepMxcsrFlag) : 0xFFFFFFFFu;
    uint8_t buffer[kStepSlotCode];
    unsigned char* at = code + index * kStepSlotCode;
    StepCodeWriter writer(buffer, sizeof buffer, reinterpret_cast<uint64_t>(at));
    WriteStepCode(writer, copied, slot, controlAnd, statusAnd, mxcsrAnd);
    if (!writer.Fits())
        return Step::Unsure;
    // Never writable and executable at once.
    if (mprotect(code, codeSize, PROT_READ | PROT_WRITE) != 0)
        return Step::Unsure;
    std::memcpy(at, buffer, writer.Used());
    if (mprotect(code, codeSize, PROT_READ | PROT_EXEC) != 0) {
        mprotect(code, codeSize, PROT_NONE);
        return Step::Unsure;
    }
    slot.resume = resume;
    slot.operandBase = copied.operandBase;
    slot.inUse = 1;
    steps->next = (index + 1) % kStepSlots;
    if (x87) {
        fp->cwd = static_cast<uint16_t>(fp->cwd | kStepX87ZeroDivide);
        // No unmasked x87 exception left pending: the summary bits go too,
        // so the copy does not trap on a stale flag.
        ClearX87Flag(*fp);
    } else {
        fp->mxcsr = (fp->mxcsr | kStepMxcsrMask) & ~kStepMxcsrFlag;
    }
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uint64_t>(at));
    return Step::Stepped;
}
