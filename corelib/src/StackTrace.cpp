/*
 * Turns a list of return addresses into readable report lines. StackTrace takes the frames from
 * the exception pointers or from backtrace on the calling thread, drops skipped and null ones,
 * stops at the time limit, then formats each kept frame through one SymbolEngine with
 * FormatStackFrame until maxLength would be passed. When a CPU context came with the exception, a
 * register dump and raw stack words from AppendRegisterDump follow the frames.
 */
#include "corelib/StackTrace.h"

#include <chrono>
#include <execinfo.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

uint64_t NowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Returns a pointer into path just past its last '/', e.g. "/usr/lib/libc.so.6" gives "libc.so.6";
// a path with no '/' is returned whole. The pointer is only valid while path lives.
const char* BaseName(const CoreString& path)
{
    const char* text = path.Data();
    for (const char* p = text; *p; ++p) {
        if (*p == '/')
            text = p + 1;
    }
    return text;
}

} // namespace

[[nodiscard]] bool ReadMemorySafely(uintptr_t address, void* buffer, size_t size)
{
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // Reading through process_vm_readv makes an unmapped address fail with an error instead of
    // faulting inside the report code; a partial read also counts as failure.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void AppendRegisterDump(const ucontext_t& context, CoreString& out)
{
    const greg_t* r = context.uc_mcontext.gregs;
    const auto u = [](greg_t value) { return static_cast<unsigned long long>(value); };
    out.AppendFormat("\nCPU register values:\n  rip: 0x%016llX\n  rsp: 0x%016llX\n  rbp: 0x%016llX\n"
                     "  rdi: 0x%016llX\n  rsi: 0x%016llX\n  rbx: 0x%016llX\n  rdx: 0x%016llX\n"
                     "  rcx: 0x%016llX\n  rax: 0x%016llX\n\nRaw stack",
        u(r[REG_RIP]), u(r[REG_RSP]), u(r[REG_RBP]), u(r[REG_RDI]), u(r[REG_RSI]), u(r[REG_RBX]),
        u(r[REG_RDX]), u(r[REG_RCX]), u(r[REG_RAX]));
    const uintptr_t sp = static_cast<uintptr_t>(r[REG_RSP]);
    // The dump starts kRawStackBelow bytes below the stack pointer, so the words just below it are
    // shown too.
    const uintptr_t start = sp - kRawStackBelow;
    for (uint32_t i = 0; i < kRawStackWords; ++i) {
        const uintptr_t address = start + i * sizeof(uint64_t);
        // A row header is written every kRawStackRowWords words, e.g. with 4 words per row, words
        // 0, 4 and 8 start rows; the '-' marks a row that starts exactly at the stack pointer.
        if (i % kRawStackRowWords == 0)
            out.AppendFormat(
                "\n%c 0x%016llX :", address == sp ? '-' : ' ', static_cast<unsigned long long>(address));
        uint64_t word = 0;
        if (ReadMemorySafely(address, &word, sizeof word))
            out.AppendFormat(" 0x%016llX", static_cast<unsigned long long>(word));
        else
            out.Append(" 0x????????????????", 19);
    }
    out.Append("\n", 1);
}

// One frame becomes "address module: symbol [+ n bytes] (params: ...)", then an optional
// tab-indented "file, Line n" line; the return value is how many characters were appended to out.
uint32_t FormatStackFrame(const StackFrame& frame, SymbolEngine& symbols, CoreString& out)
{
    const uint32_t before = out.Length();
    out.AppendFormat("0x%p ", reinterpret_cast<const void*>(frame.pc));
    CoreString module;
    if (symbols.FindModule(frame.pc, module))
        out.AppendFormat("%s: ", BaseName(module));
    else
        out.Append("<unknown module>: ", 18);
    CoreString name;
    uint64_t displacement = 0;
    const bool found = symbols.FindSymbol(frame.pc, name, displacement);
    if (!found)
        out.Append("<unknown symbol> ", 17);
    else if (displacement != 0)
        out.AppendFormat("%s + %d bytes ", name.Data(), static_cast<int>(displacement));
    else
        out.AppendFormat("%s ", name.Data());
    out.AppendFormat("(params: %08llx, %08llx, %08llx, %08llx)",
        static_cast<unsigned long long>(frame.params[0]), static_cast<unsigned long long>(frame.params[1]),
        static_cast<unsigned long long>(frame.params[2]), static_cast<unsigned long long>(frame.params[3]));
    CoreString file;
    uint32_t line = 0;
    uint64_t lineDisplacement = 0;
    // FindLine gets the function's start, pc minus the symbol displacement, so it can reject line
    // entries that lie before it; the lookup is only tried when a symbol was found, since
    // otherwise the displacement is 0.
    if (found && symbols.FindLine(frame.pc, frame.pc - displacement, file, line, lineDisplacement)) {
        out.AppendFormat("\n\t\t%s, Line %d", file.Data(), static_cast<int>(line));
        if (lineDisplacement != 0)
            out.AppendFormat(" + %d bytes", static_cast<int>(lineDisplacement));
    }
    out.Append("\n", 1);
    return out.Length() - before;
}

void StackTrace(const ExceptionPointers* exceptionPointers, CoreString& out, uint32_t maxLength,
    uint32_t skipFrames, uint32_t maxFrames, pthread_t thread, uint32_t timeLimitMs)
{
    const uint64_t startMs = NowMs();
    std::vector<void*> own;
    void* const* frames = nullptr;
    uint32_t frameCount = 0;
    if (exceptionPointers) {
        frames = exceptionPointers->frames;
        frameCount = exceptionPointers->frameCount;
    } else {
        // Without exception pointers the frames can only come from backtrace, which sees only the
        // calling thread.
        if (!pthread_equal(thread, pthread_self())) {
            out.Append("Could not get context for the current thread!", 46);
            return;
        }
        // Room for maxFrames plus the frames to be skipped.
        own.resize(static_cast<size_t>(maxFrames) + skipFrames);
        const int n = backtrace(own.data(), static_cast<int>(own.size()));
        frames = own.data();
        frameCount = n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    CoreString registers;
    // Built before the frames are formatted but appended after them.
    if (exceptionPointers && exceptionPointers->context)
        AppendRegisterDump(*exceptionPointers->context, registers);

    std::vector<StackFrame> kept;
    for (uint32_t i = 0; i < frameCount && i < maxFrames; ++i) {
        // A time limit of 0 means none; the clock is only checked while collecting frames, not
        // while symbols are looked up.
        if (timeLimitMs != 0 && NowMs() - startMs > timeLimitMs)
            break;
        // Skipped and null entries use up indices below maxFrames as well.
        if (i < skipFrames || !frames[i])
            continue;
        StackFrame frame;
        frame.pc = reinterpret_cast<uintptr_t>(frames[i]);
        kept.push_back(frame);
    }
    SymbolEngine symbols;
    for (const StackFrame& frame : kept) {
        CoreString line;
        FormatStackFrame(frame, symbols, line);
        // A frame that would take out past maxLength ends the list, so no frame is cut in half;
        // the register dump is appended whatever its length.
        if (maxLength != 0 && out.Length() + line.Length() > maxLength)
            break;
        out.AppendString(line);
    }
    out.AppendString(registers);
}
