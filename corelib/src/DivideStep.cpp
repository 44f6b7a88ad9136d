#include "DivideStep.h"

#include "SignalStack.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <sys/mman.h>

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

// The x87 instruction at fip whose opcode the x87 unit kept (fop: the low
// three bits of the first opcode byte, then the ModRM byte), with its memory
// operand at fdp. Only its segment override matters besides opcode and
// ModRM: the kept address is the operand's offset.
bool CopyX87Divide(const uint8_t* fip, uint16_t fop, uint64_t fdp, CopiedInstruction& out)
{
    int i = 0;
    uint8_t segment = 0;
    while (i < kMaxInstructionLength && (IsLegacyInstructionPrefix(fip[i]) || (fip[i] & 0xF0) == 0x40)) {
        if (fip[i] == 0x64 || fip[i] == 0x65)
            segment = fip[i];
        ++i;
    }
    if (i + 1 >= kMaxInstructionLength)
        return false;
    const uint8_t opcode = fip[i];
    if (opcode < 0xD8 || opcode > 0xDF)
        return false;
    const uint8_t modrm = fip[i + 1];
    if (fop != 0 && static_cast<uint16_t>(((opcode & 7) << 8) | modrm) != (fop & 0x7FF))
        return false; // not the instruction the unit kept
    const uint8_t mod = modrm >> 6;
    const uint8_t reg = (modrm >> 3) & 7;
    const bool divide = reg == 6 || reg == 7;
    bool raises = false;
    switch (opcode) {
    case 0xD8: // FDIV, FDIVR m32fp and st(0), st(i)
    case 0xDC: // m64fp and st(i), st(0)
    case 0xDE: raises = divide; break; // FIDIV, FIDIVR m16int; FDIVP, FDIVRP
    case 0xDA: raises = divide && mod != 3; break; // FIDIV, FIDIVR m32int
    case 0xD9: raises = modrm == 0xF1 || modrm == 0xF4; break; // FYL2X, FXTRACT
    default: break;
    }
    if (!raises)
        return false;
    int n = 0;
    if (segment != 0)
        out.bytes[n++] = segment;
    out.bytes[n++] = opcode;
    if (mod == 3) {
        out.bytes[n++] = modrm;
    } else {
        out.bytes[n++] = static_cast<uint8_t>(reg << 3); // [rax]
        out.usesBase = true;
        out.operandBase = fdp;
    }
    out.length = n;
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

} // namespace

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
    if (!Prepare(context, true))
        MaskBothUnits(context);
}

bool DivideStep::Prepare(ucontext_t& context, bool unmaskAfter) noexcept
{
    auto* fp = context.uc_mcontext.fpregs;
    if (!fp)
        return false;
    const greg_t trap = context.uc_mcontext.gregs[REG_TRAPNO];
    const auto pc = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
    CopiedInstruction copied;
    uint64_t resume = 0;
    if (trap == kStepTrapSimd) {
        if (!CopySseDivide(reinterpret_cast<const uint8_t*>(pc), copied))
            return false;
        resume = pc + static_cast<uint64_t>(copied.length);
        copied.operandBase = resume;
    } else if (trap == kStepTrapX87) {
        if (fp->rip == 0 ||
            !CopyX87Divide(reinterpret_cast<const uint8_t*>(fp->rip), fp->fop, fp->rdp, copied))
            return false;
        resume = pc; // the x87 instruction that raised it, which has not run
    } else {
        return false;
    }
    unsigned char* data = nullptr;
    unsigned char* code = nullptr;
    size_t dataSize = 0;
    size_t codeSize = 0;
    if (!SignalStack::StepPages(data, dataSize, code, codeSize) || dataSize < sizeof(StepData) ||
        codeSize < kStepSlots * kStepSlotCode)
        return false;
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
        return false;
    StepSlotData& slot = steps->slots[index];
    const bool x87 = trap == kStepTrapX87;
    const uint16_t controlAnd = x87 && unmaskAfter ? static_cast<uint16_t>(~kStepX87ZeroDivide) : 0xFFFF;
    const uint16_t statusAnd = x87 && unmaskAfter ? static_cast<uint16_t>(~kStepX87ZeroDivide) : 0xFFFF;
    const uint32_t mxcsrAnd = !x87 && unmaskAfter ? ~(kStepMxcsrMask | kStepMxcsrFlag) : 0xFFFFFFFFu;
    uint8_t buffer[kStepSlotCode];
    unsigned char* at = code + index * kStepSlotCode;
    StepCodeWriter writer(buffer, sizeof buffer, reinterpret_cast<uint64_t>(at));
    WriteStepCode(writer, copied, slot, controlAnd, statusAnd, mxcsrAnd);
    if (!writer.Fits())
        return false;
    // Never writable and executable at once.
    if (mprotect(code, codeSize, PROT_READ | PROT_WRITE) != 0)
        return false;
    std::memcpy(at, buffer, writer.Used());
    if (mprotect(code, codeSize, PROT_READ | PROT_EXEC) != 0) {
        mprotect(code, codeSize, PROT_NONE);
        return false;
    }
    slot.resume = resume;
    slot.operandBase = copied.operandBase;
    slot.inUse = 1;
    steps->next = (index + 1) % kStepSlots;
    if (x87) {
        fp->cwd = static_cast<uint16_t>(fp->cwd | kStepX87ZeroDivide);
        fp->swd = static_cast<uint16_t>(fp->swd & ~kStepX87ZeroDivide);
        // No unmasked x87 exception left pending: the summary bits go too,
        // so the copy does not trap on a stale flag.
        if ((fp->swd & ~fp->cwd & kStepX87ExceptionBits) == 0)
            fp->swd = static_cast<uint16_t>(fp->swd & ~kStepX87Summary);
    } else {
        fp->mxcsr = (fp->mxcsr | kStepMxcsrMask) & ~kStepMxcsrFlag;
    }
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uint64_t>(at));
    return true;
}
