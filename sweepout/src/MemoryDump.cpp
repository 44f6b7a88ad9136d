/*
 * Writes an x86-64 ELF core file of this process from inside a crash handler. WriteDumpFile opens
 * the target and reports each module as a progress event. It builds the notes: thread status with
 * registers from the signal context, process info, FP registers, signal info, the auxiliary vector
 * and the file table. It then copies readable mappings through process_vm_readv into page-aligned
 * LOAD segments after the notes. It writes the notes, the program headers and the ELF header last.
 * Mini dumps keep only the stack, private writable memory and the pages LibraryListPages finds;
 * full dumps keep every readable mapping. A cancel or a failure removes the file, and outcome gets
 * the message.
 */
#include "sweepout/MemoryDump.h"

#include "platform/CommandLine.h"
#include "platform/FdIo.h"
#include "platform/Win32Error.h"
#include "sweepout/ResultCodeNames.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <sstream>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace sweepout {

namespace {

// Unit for rounding addresses and file offsets and for the page-by-page retry.
constexpr size_t kPage = 4096;
// Size of each read and write of memory, and of the copy buffer (1 MiB).
constexpr size_t kReadChunk = 1u << 20;
constexpr uint32_t kNoteFile = 0x46494c45; // NT_FILE
constexpr uint32_t kNoteSigInfo = 0x53494749; // NT_SIGINFO

// One line of /proc/self/maps; offset is the file offset of the mapping's start.
struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    bool read = false;
    bool write = false;
    bool priv = false;
    uint64_t offset = 0;
    std::string path;
};

// For example, "7f00-7f10 r-xp 00000000 08:01 1234 /usr/lib/x.so" gives start 0x7f00, end 0x7f10,
// readable, not writable, private, path "/usr/lib/x.so". %n is not counted, so five fields are
// needed; shorter lines are skipped.
std::vector<Mapping> ReadMappings()
{
    std::vector<Mapping> maps;
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        Mapping m;
        char perms[8] = {};
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %llu %n", &start, &end, perms, &offset, &inode,
                &pathAt) < 5)
            continue;
        m.start = start;
        m.end = end;
        m.read = perms[0] == 'r';
        m.write = perms[1] == 'w';
        m.priv = perms[3] == 'p';
        m.offset = offset;
        // An anonymous mapping has nothing after the inode, so its path stays empty.
        if (pathAt > 0 && static_cast<size_t>(pathAt) < line.size())
            m.path = line.substr(static_cast<size_t>(pathAt));
        maps.push_back(std::move(m));
    }
    return maps;
}

// These mappings are kept out of the module list, the file table and the memory copy.
bool IsSpecial(const Mapping& m)
{
    return m.path == "[vvar]" || m.path == "[vsyscall]" || m.path.rfind("[vvar", 0) == 0 ||
        m.path.rfind("/dev/", 0) == 0;
}

// The readable runs of [start, end) of our own memory, read through the
// kernel so that a page we cannot read is skipped, never touched.
bool ReadOwn(uint64_t address, void* buffer, size_t size)
{
    // Only a read of all size bytes counts; a partial read is reported as failure.
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Pads to a multiple of 4; for example, "CORE" with its NUL is 5 bytes and gets 3 zero bytes.
void Append(std::string& out, const void* data, size_t size)
{
    out.append(static_cast<const char*>(data), size);
    out.append((4 - size % 4) % 4, '\0');
}

// The sizes in the header are the unpadded ones; the name includes its NUL.
void AddNote(std::string& notes, uint32_t type, const char* name, const void* desc, size_t size)
{
    Elf64_Nhdr header{};
    header.n_namesz = static_cast<Elf64_Word>(std::strlen(name) + 1);
    header.n_descsz = static_cast<Elf64_Word>(size);
    header.n_type = type;
    notes.append(reinterpret_cast<const char*>(&header), sizeof header);
    Append(notes, name, header.n_namesz);
    Append(notes, desc, size);
}

// A file that cannot be opened gives an empty string.
std::string ReadProcFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Maps exception codes onto POSIX signals; code 0 (no record) and any unknown code give SIGABRT.
int SignalOf(uint32_t code)
{
    switch (code) {
    case kExceptionAccessViolation:
    case kExceptionStackOverflow:
    case kExceptionGuardPage: return SIGSEGV;
    case kExceptionDatatypeMisalignment:
    case kExceptionInPageError: return SIGBUS;
    case kExceptionIllegalInstruction:
    case kExceptionPrivInstruction: return SIGILL;
    case kExceptionBreakpoint:
    case kExceptionSingleStep: return SIGTRAP;
    case kExceptionFltDivideByZero:
    case kExceptionFltInexactResult:
    case kExceptionFltInvalidOperation:
    case kExceptionFltOverflow:
    case kExceptionFltUnderflow:
    case kExceptionIntDivideByZero:
    case kExceptionIntOverflow: return SIGFPE;
    default: return SIGABRT;
    }
}

// The registers of a signal context in the kernel's core-file order.
void FillRegisters(elf_gregset_t& regs, const ucontext_t* context, uint64_t fsBase)
{
    // Zeroed first, so a missing context yields all-zero registers.
    std::memset(&regs, 0, sizeof regs);
    if (!context)
        return;
    // The kernel's register array has the layout of user_regs_struct.
    auto* r = reinterpret_cast<user_regs_struct*>(&regs);
    const greg_t* g = context->uc_mcontext.gregs;
    r->r15 = static_cast<unsigned long long>(g[REG_R15]);
    r->r14 = static_cast<unsigned long long>(g[REG_R14]);
    r->r13 = static_cast<unsigned long long>(g[REG_R13]);
    r->r12 = static_cast<unsigned long long>(g[REG_R12]);
    r->rbp = static_cast<unsigned long long>(g[REG_RBP]);
    r->rbx = static_cast<unsigned long long>(g[REG_RBX]);
    r->r11 = static_cast<unsigned long long>(g[REG_R11]);
    r->r10 = static_cast<unsigned long long>(g[REG_R10]);
    r->r9 = static_cast<unsigned long long>(g[REG_R9]);
    r->r8 = static_cast<unsigned long long>(g[REG_R8]);
    r->rax = static_cast<unsigned long long>(g[REG_RAX]);
    r->rcx = static_cast<unsigned long long>(g[REG_RCX]);
    r->rdx = static_cast<unsigned long long>(g[REG_RDX]);
    r->rsi = static_cast<unsigned long long>(g[REG_RSI]);
    r->rdi = static_cast<unsigned long long>(g[REG_RDI]);
    // All ones is the kernel's marker for a thread that is not in a system call.
    r->orig_rax = ~0ull;
    r->rip = static_cast<unsigned long long>(g[REG_RIP]);
    const auto csgsfs = static_cast<unsigned long long>(g[REG_CSGSFS]);
    // cs is the low 16 bits of the packed CSGSFS register.
    r->cs = csgsfs & 0xffff;
    r->eflags = static_cast<unsigned long long>(g[REG_EFL]);
    r->rsp = static_cast<unsigned long long>(g[REG_RSP]);
    r->ss = 0x2b;
    r->fs_base = fsBase;
}

// The dump's progress: each line printed, handed on, then a pause.
class Progress {
public:
    // Keeps a reference to the sink, so the sink must outlive the Progress object.
    Progress(const DumpProgress& sink, uint32_t pauseMs) : m_sink(sink), m_pauseMs(pauseMs) { }

    // False once the dump is cancelled.
    bool Event(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once cancelled, nothing more is printed or handed on, and no pause is taken.
        if (m_cancelled)
            return false;
        // Longer lines are cut to kDumpProgressLineMax characters.
        char line[kDumpProgressLineMax + 1];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        Line(line);
        // The line is printed before the sink sees it; a false answer cancels, and the cancel
        // message is printed only.
        if (!m_cancelled && m_sink && !m_sink(line)) {
            m_cancelled = true;
            Line("Cancelling dump!\r\n");
        }
        if (m_pauseMs != 0) {
            timespec pause{0, static_cast<long>(m_pauseMs) * 1000000L};
            // The time still left is written back into pause, so an interrupted sleep resumes
            // rather than restarts.
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) { }
        }
        return !m_cancelled;
    }

    bool Cancelled() const noexcept { return m_cancelled; }

private:
    static void Line(const char* line)
    {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }

    const DumpProgress& m_sink;
    uint32_t m_pauseMs;
    bool m_cancelled = false;
};

// A run of addresses, [start, end).
struct Range {
    uint64_t start;
    uint64_t end;
};

// Bounds of the walk over the dynamic linker's list, against a list that a
// fault has damaged.
constexpr size_t kMaxObjects = 4096;
constexpr size_t kMaxDynamicEntries = 1024;
constexpr size_t kMaxProgramHeaders = 256;
constexpr size_t kMaxNameBytes = 4096;

// Address 0 is always refused, so a null pointer in the linker's list ends a walk.
template <typename T> bool ReadValue(uint64_t address, T& value)
{
    return address != 0 && ReadOwn(address, &value, sizeof value);
}

// Rounds out to whole pages; for example, address 0x1010 with size 0x20 gives [0x1000, 0x2000). An
// empty range, null address or wrapping sum adds nothing.
void AddPages(std::vector<Range>& ranges, uint64_t address, uint64_t size)
{
    if (address == 0 || size == 0 || address + size < address)
        return;
    const uint64_t start = address / kPage * kPage;
    const uint64_t end = (address + size + kPage - 1) / kPage * kPage;
    ranges.push_back(Range{start, end});
}

// The bytes of the text at address up to its NUL (at most max), found
// without touching an unreadable page.
uint64_t TextSize(uint64_t address, size_t max)
{
    // Chunks never cross a page boundary, so an unreadable next page does not lose the readable
    // part. For example, at 0x1ff0 only 16 bytes are read first. The result counts the NUL;
    // without one it is the bytes read before max or the first unreadable page.
    char chunk[256];
    uint64_t size = 0;
    while (size < max) {
        const uint64_t at = address + size;
        const size_t toPageEnd = kPage - at % kPage;
        const size_t n = std::min({sizeof chunk, toPageEnd, max - static_cast<size_t>(size)});
        if (!ReadOwn(at, chunk, n))
            break;
        if (const void* nul = std::memchr(chunk, '\0', n))
            return size + static_cast<uint64_t>(static_cast<const char*>(nul) - chunk) + 1;
        size += n;
    }
    return size;
}

// The bytes of the dynamic section at address, up to its DT_NULL entry.
uint64_t DynamicSize(uint64_t address)
{
    // The count includes the DT_NULL entry; for example, three entries and DT_NULL give 4 × 16 =
    // 64 bytes. It stops early at an unreadable entry or after 1024 entries.
    Elf64_Dyn entry{};
    size_t count = 0;
    while (count < kMaxDynamicEntries && ReadValue(address + count * sizeof entry, entry)) {
        ++count;
        if (entry.d_tag == DT_NULL)
            break;
    }
    return count * sizeof entry;
}

// The pages, beyond the stack and the private writable memory, that a
// debugger needs to find the shared libraries in a mini dump and name their
// frames: the ELF and program headers (and the build-id note after them) at
// the start of every mapped file, the vDSO, the program's dynamic section,
// whose DT_DEBUG entry leads to the dynamic linker's list, and that list
// itself (r_debug, each link_map with its name and dynamic section). Sorted
// and merged.
std::vector<Range> LibraryListPages(const std::vector<Mapping>& maps, const std::string& auxv)
{
    std::vector<Range> pages;
    uint64_t phdr = 0;
    uint64_t phnum = 0;
    // The auxiliary vector is a run of (type, value) pairs of 64-bit words.
    for (size_t at = 0; at + 2 * sizeof(uint64_t) <= auxv.size(); at += 2 * sizeof(uint64_t)) {
        uint64_t entry[2];
        std::memcpy(entry, auxv.data() + at, sizeof entry);
        if (entry[0] == AT_PHDR)
            phdr = entry[1];
        else if (entry[0] == AT_PHNUM)
            phnum = entry[1];
    }
    for (const Mapping& m : maps) {
        // The vDSO is taken whole.
        if (m.path == "[vdso]") {
            AddPages(pages, m.start, m.end - m.start);
            continue;
        }
        // Only the first mapping of each file (offset 0) with an absolute path holds its ELF
        // header.
        if (m.offset != 0 || !m.read || m.path.empty() || m.path[0] != '/' || IsSpecial(m))
            continue;
        // At least one page, more when the program headers reach past it. For example, e_phoff 64
        // with 13 headers ends at 792, so one page stays enough.
        uint64_t size = kPage;
        Elf64_Ehdr header{};
        if (ReadValue(m.start, header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
            header.e_phnum <= kMaxProgramHeaders)
            size = std::max<uint64_t>(size, header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf64_Phdr));
        // Never beyond the mapping itself.
        AddPages(pages, m.start, std::min(size, m.end - m.start));
    }

    uint64_t dynamic = 0;
    if (phdr != 0 && phnum != 0 && phnum <= kMaxProgramHeaders) {
        std::vector<Elf64_Phdr> headers(static_cast<size_t>(phnum));
        if (ReadOwn(phdr, headers.data(), headers.size() * sizeof(Elf64_Phdr))) {
            // The bias is the load address minus the link-time address of the program headers.
            uint64_t bias = 0; // a program without PT_PHDR is not position-independent
            for (const Elf64_Phdr& h : headers) {
                if (h.p_type == PT_PHDR)
                    bias = phdr - h.p_vaddr;
            }
            for (const Elf64_Phdr& h : headers) {
                if (h.p_type == PT_DYNAMIC)
                    dynamic = bias + h.p_vaddr;
            }
        }
    }
    uint64_t debug = 0;
    if (dynamic != 0) {
        const uint64_t size = DynamicSize(dynamic);
        AddPages(pages, dynamic, size);
        for (uint64_t at = dynamic; at < dynamic + size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            // The dynamic linker fills DT_DEBUG; while it is zero, debug stays 0 and the list walk
            // below is skipped.
            if (ReadValue(at, entry) && entry.d_tag == DT_DEBUG)
                debug = entry.d_un.d_ptr;
        }
    }
    r_debug list{};
    if (ReadValue(debug, list)) {
        AddPages(pages, debug, sizeof list);
        uint64_t at = reinterpret_cast<uint64_t>(list.r_map);
        link_map object{};
        // The walk stops at a null or unreadable l_next, or after kMaxObjects objects.
        for (size_t n = 0; n < kMaxObjects && ReadValue(at, object); ++n) {
            AddPages(pages, at, sizeof object);
            const uint64_t name = reinterpret_cast<uint64_t>(object.l_name);
            AddPages(pages, name, TextSize(name, kMaxNameBytes));
            const uint64_t ld = reinterpret_cast<uint64_t>(object.l_ld);
            AddPages(pages, ld, DynamicSize(ld));
            at = reinterpret_cast<uint64_t>(object.l_next);
        }
    }

    // Overlapping or touching ranges are merged; for example, [0x1000,0x3000) and [0x3000,0x4000)
    // become [0x1000,0x4000).
    std::sort(pages.begin(), pages.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> merged;
    for (const Range& r : pages) {
        if (!merged.empty() && r.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    return merged;
}

// One LOAD segment: address and size in memory, and where its bytes start in the file.
struct Segment {
    uint64_t address;
    uint64_t size;
    uint32_t flags;
    uint64_t offset = 0; // in the file
};

// Loops over short writes and retries on EINTR; a write of zero bytes counts as failure.
bool WriteAt(int fd, const void* data, size_t size, uint64_t offset)
{
    const char* p = static_cast<const char*>(data);
    while (size != 0) {
        const ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace

bool WriteDumpFile(const std::string& path, uint32_t dumpType, const DbgReportContext& context,
    const DbgThreadInfo& threadInfo, const DumpProgress& progressSink, std::string& outcome, uint32_t pauseMs)
{
    char text[kDumpProgressLineMax * 2];
    // The person may name a file in a folder others can write (/tmp): what
    // stands there is opened without waiting and without following a link,
    // and used only when it is this user's own regular file with no other
    // name; it is emptied only then. A FIFO held the dump for good, and
    // another user's file would have been given the process's memory.
    int fd = platform::OpenInSharedPlace(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT);
    // The file is emptied only after the open succeeded, and errno is restored for the message
    // below.
    if (fd >= 0 && ftruncate(fd, 0) != 0) {
        const int error = errno;
        close(fd);
        fd = -1;
        errno = error;
    }
    if (fd < 0) {
        // The errno value is shown as a Win32 error code.
        std::snprintf(text, sizeof text, "Dump file creation: CreateFile failed. Error: %d\r\n",
            static_cast<int>(platform::Win32ErrorFromErrno(errno)));
        outcome = text;
        return false;
    }
    Progress progress(progressSink, pauseMs);
    const ExceptionPointers* pointers = context.exceptionPointers;
    // Without exception pointers there are no registers, code 0 and stack pointer 0, so no mapping
    // counts as the stack.
    const ucontext_t* cpu = pointers ? pointers->context : nullptr;
    const uint32_t code = pointers && pointers->record ? pointers->record->code : 0;
    // A zero thread id in threadInfo means the calling thread.
    const int tid =
        threadInfo.threadId != 0 ? static_cast<int>(threadInfo.threadId) : static_cast<int>(gettid());
    const uint64_t stackPointer = cpu ? static_cast<uint64_t>(cpu->uc_mcontext.gregs[REG_RSP]) : 0;

    const std::vector<Mapping> maps = ReadMappings();
    std::vector<std::string> modules;
    // Unique absolute paths in map order. The check against the last entry skips consecutive
    // mappings of one file before the full scan.
    for (const Mapping& m : maps) {
        if (!m.path.empty() && m.path[0] == '/' && !IsSpecial(m) &&
            (modules.empty() || modules.back() != m.path)) {
            bool seen = false;
            for (const std::string& name : modules)
                seen |= name == m.path;
            if (!seen)
                modules.push_back(m.path);
        }
    }
    bool ok = true;
    // ok short-circuits, so after a cancel no further events are sent.
    for (const std::string& name : modules)
        ok = ok && progress.Event("Dumping module %s\r\n", name.c_str());
    ok = ok && progress.Event("Dumping thread ID %d (0x%04x)\r\n", tid, static_cast<unsigned>(tid));
    // Printed when the dump runs on a thread other than the one that crashed.
    if (ok && gettid() != tid)
        ok = progress.Event("Excluding worker threadID %d.\r\n", static_cast<int>(gettid()));

    // Notes.
    std::string notes;
    elf_prstatus status{};
    status.pr_info.si_signo = SignalOf(code);
    status.pr_cursig = static_cast<short>(status.pr_info.si_signo);
    status.pr_pid = tid;
    status.pr_ppid = getppid();
    status.pr_pgrp = getpgrp();
    status.pr_sid = getsid(0);
    // glibc's thread handle is the thread's control block, which fs points at.
    FillRegisters(status.pr_reg, cpu, static_cast<uint64_t>(threadInfo.threadHandle));
    // FP registers are written only when the signal context has them.
    status.pr_fpvalid = cpu && cpu->uc_mcontext.fpregs ? 1 : 0;
    AddNote(notes, NT_PRSTATUS, "CORE", &status, sizeof status);
    elf_prpsinfo info{};
    info.pr_sname = 'R';
    info.pr_uid = getuid();
    info.pr_gid = getgid();
    info.pr_pid = getpid();
    info.pr_ppid = getppid();
    info.pr_pgrp = getpgrp();
    info.pr_sid = getsid(0);
    const std::string comm = ReadProcFile("/proc/self/comm");
    // The name is cut to fit, and the trailing newline from /proc is removed.
    std::strncpy(info.pr_fname, comm.c_str(), sizeof info.pr_fname - 1);
    if (char* nl = std::strchr(info.pr_fname, '\n'))
        *nl = '\0';
    // The command line as the crash report shows it: no secret in the dump's
    // process record.
    std::string args;
    for (const std::string& argument : platform::BlankSecrets(platform::OwnArguments()))
        args += (args.empty() ? "" : " ") + argument;
    std::strncpy(info.pr_psargs, args.c_str(), sizeof info.pr_psargs - 1);
    AddNote(notes, NT_PRPSINFO, "CORE", &info, sizeof info);
    if (status.pr_fpvalid)
        AddNote(notes, NT_FPREGSET, "CORE", cpu->uc_mcontext.fpregs, sizeof(user_fpregs_struct));
    siginfo_t signal{};
    signal.si_signo = status.pr_info.si_signo;
    // code equals the access-violation code only when a record exists; its second parameter
    // becomes the fault address.
    if (code == kExceptionAccessViolation && pointers->record->paramCount > 1)
        signal.si_addr = reinterpret_cast<void*>(pointers->record->params[1]);
    AddNote(notes, kNoteSigInfo, "CORE", &signal, sizeof signal);
    const std::string auxv = ReadProcFile("/proc/self/auxv");
    AddNote(notes, NT_AUXV, "CORE", auxv.data(), auxv.size());
    {
        // File table layout: the entry count and page size, then a start, end and page offset for
        // each file, then the NUL-terminated names in the same order.
        std::vector<uint64_t> table;
        std::string names;
        for (const Mapping& m : maps) {
            if (m.path.empty() || m.path[0] != '/' || IsSpecial(m))
                continue;
            table.insert(table.end(), {m.start, m.end, m.offset / kPage});
            names.append(m.path.c_str(), m.path.size() + 1);
        }
        std::string desc;
        const uint64_t head[2] = {table.size() / 3, kPage};
        desc.append(reinterpret_cast<const char*>(head), sizeof head);
        desc.append(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(uint64_t));
        desc += names;
        AddNote(notes, kNoteFile, "CORE", desc.data(), desc.size());
    }

    // Memory: the program headers go after the data, where their number is
    // known (readers find them through e_phoff).
    const uint64_t notesOffset = sizeof(Elf64_Ehdr);
    // Memory data starts at the first page boundary after the notes; for example, 64 + 3000 bytes
    // of notes gives 4096.
    uint64_t offset = (notesOffset + notes.size() + kPage - 1) / kPage * kPage;
    std::vector<Segment> segments;
    std::vector<char> buffer(kReadChunk);
    int writeError = 0;
    // The library pages are computed only for mini dumps.
    const std::vector<Range> libraryPages =
        dumpType == kDumpMini ? LibraryListPages(maps, auxv) : std::vector<Range>();
    for (const Mapping& m : maps) {
        if (!ok || writeError)
            break;
        if (!m.read || IsSpecial(m))
            continue;
        // The mapping that holds the crashed thread's stack pointer is always taken whole.
        const bool stack = stackPointer >= m.start && stackPointer < m.end;
        std::vector<Range> parts;
        // A full dump takes each readable, non-special mapping. A mini dump takes the stack,
        // private writable mappings, and the library pages clipped to each mapping.
        if (dumpType != kDumpMini || stack || (m.write && m.priv)) {
            parts.push_back(Range{m.start, m.end});
        } else {
            for (const Range& r : libraryPages) {
                if (r.start < m.end && r.end > m.start)
                    parts.push_back(Range{std::max(r.start, m.start), std::min(r.end, m.end)});
            }
        }
        if (parts.empty())
            continue;
        ok = progress.Event("Got the MemoryCallback.\r\n");
        // Segments record read and write only; execute is not recorded.
        const uint32_t flags = PF_R | (m.write ? PF_W : 0u);
        for (const Range& part : parts) {
            for (uint64_t at = part.start; ok && !writeError && at < part.end;) {
                const size_t size = static_cast<size_t>(std::min<uint64_t>(kReadChunk, part.end - at));
                size_t good = size;
                if (!ReadOwn(at, buffer.data(), size)) {
                    // Page by page: the readable prefix is kept, an unreadable
                    // page is skipped.
                    good = 0;
                    // The page-by-page retry starts again at the chunk's start and stops at the
                    // first unreadable page.
                    while (good < size && ReadOwn(at + good, buffer.data() + good, kPage))
                        good += kPage;
                }
                if (good != 0) {
                    // A run that continues the previous segment in memory with the same flags
                    // extends it; its file bytes follow on too, since offset grows by exactly
                    // good.
                    if (!segments.empty() && segments.back().address + segments.back().size == at &&
                        segments.back().flags == flags) {
                        segments.back().size += good;
                    } else {
                        segments.push_back(Segment{at, good, flags, offset});
                    }
                    if (!WriteAt(fd, buffer.data(), good, offset))
                        writeError = errno ? errno : EIO;
                    offset += good;
                }
                // After a short read, the readable prefix and one unreadable page are passed over.
                // For example, three readable pages out of a 1 MiB chunk move at forward by 16384.
                at += good == size ? size : good + kPage;
            }
        }
    }

    // The headers are written only when the dump was neither cancelled nor failed.
    if (ok && !writeError) {
        std::vector<Elf64_Phdr> headers;
        // The note segment comes first, ahead of all LOAD segments.
        Elf64_Phdr note{};
        note.p_type = PT_NOTE;
        note.p_offset = notesOffset;
        note.p_filesz = notes.size();
        headers.push_back(note);
        for (const Segment& s : segments) {
            Elf64_Phdr load{};
            load.p_type = PT_LOAD;
            load.p_flags = s.flags;
            load.p_offset = s.offset;
            load.p_vaddr = s.address;
            load.p_filesz = s.size;
            load.p_memsz = s.size;
            load.p_align = kPage;
            headers.push_back(load);
        }
        Elf64_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_ident[EI_OSABI] = ELFOSABI_NONE;
        header.e_type = ET_CORE;
        header.e_machine = EM_X86_64;
        header.e_version = EV_CURRENT;
        // The program headers sit right after the last memory byte.
        header.e_phoff = offset;
        header.e_ehsize = sizeof header;
        header.e_phentsize = sizeof(Elf64_Phdr);
        // When the count reaches PN_XNUM, e_phnum holds PN_XNUM.
        header.e_phnum = static_cast<Elf64_Half>(headers.size() < PN_XNUM ? headers.size() : PN_XNUM);
        // The ELF header is written last, after everything it points to, and fsync pushes the file
        // to disk before close.
        if (!WriteAt(fd, notes.data(), notes.size(), notesOffset) ||
            !WriteAt(fd, headers.data(), headers.size() * sizeof(Elf64_Phdr), offset) ||
            !WriteAt(fd, &header, sizeof header, 0) || fsync(fd) != 0)
            writeError = errno ? errno : EIO;
    }
    // A close error is reported only when there was no earlier error.
    const bool closed = close(fd) == 0;
    if (!writeError && !closed)
        writeError = errno;

    // A cancel is reported before any write error, and the partial file is removed in both cases.
    if (progress.Cancelled() || !ok) {
        unlink(path.c_str());
        outcome = "Dump cancelled by user.\r\n";
        return false;
    }
    if (writeError) {
        unlink(path.c_str());
        const uint32_t error = platform::Win32ErrorFromErrno(writeError);
        // The result name is looked up for 0x80070000 combined with the low 16 bits of the Win32
        // error; for example, error 0x70 gives 0x80070070. The pid and descriptor are printed as
        // handle values.
        std::snprintf(text, sizeof text,
            "Failed to write %s!\r\nLastError %d (%08X) %s\r\nhProcess %p, hFile %p, pid %d, dump type "
            "0x%08X\r\n",
            path.c_str(), static_cast<int>(error), error,
            ResultCodeName(static_cast<int32_t>(0x80070000u | (error & 0xFFFFu))).Data(),
            reinterpret_cast<void*>(static_cast<uintptr_t>(getpid())),
            reinterpret_cast<void*>(static_cast<uintptr_t>(fd)), static_cast<int>(getpid()), dumpType);
        outcome = text;
        std::fputs(text, stdout);
        return false;
    }
    std::snprintf(text, sizeof text, "Successfully wrote %s.\r\n", path.c_str());
    outcome = text;
    std::fputs(text, stdout);
    std::fflush(stdout);
    return true;
}

} // namespace sweepout
