#pragma once
// Memory dumps of the running process, written in-process from a fault's
// saved state as an ELF core file that gdb reads (saved under the ".mdmp"
// name the crash dialog offers).
//
// Only the faulting thread is in the dump: reading the others would need
// ptrace from a child, which many containers and Yama scopes refuse. The
// dump holds the notes gdb needs (the thread's registers, the process's
// identity with its command line as the crash report shows it, secrets
// blanked, the auxiliary vector, the mapped files, the signal) and the
// readable memory the dump type asks for, read through process_vm_readv on
// our own pid so that an unreadable page is left out instead of faulting.

#include "corelib/DbgReportSection.h"

#include <cstdint>
#include <functional>
#include <string>

namespace sweepout {

// Dump types.
inline constexpr uint32_t kDumpFull = 0x802; // every readable mapping
// The faulting stack, the private writable mappings, and what names the
// frames of the shared libraries: the headers of the mapped files, the vDSO,
// the dynamic sections and the dynamic linker's list of loaded objects.
inline constexpr uint32_t kDumpMini = 0;

// Longest progress line, its line end included.
inline constexpr size_t kDumpProgressLineMax = 310;

// Receives each progress line (already printed to stdout); answers false
// once the person has cancelled the dump.
using DumpProgress = std::function<bool(const std::string& line)>;

// Writes the dump of this process for the fault of context to path (created
// owner-only, never through a symbolic link). outcome gets the result text
// ("Successfully wrote <path>.\r\n", the cancel text or the failure text).
// A failed or cancelled dump leaves no file. True when the dump was written.
// pauseMs: the pause after each progress event.
[[nodiscard]] bool WriteDumpFile(const std::string& path, uint32_t dumpType, const DbgReportContext& context,
    const DbgThreadInfo& threadInfo, const DumpProgress& progress, std::string& outcome,
    uint32_t pauseMs = 10);

} // namespace sweepout
