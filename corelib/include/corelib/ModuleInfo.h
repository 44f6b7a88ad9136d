#pragma once
// The modules of the process: the executable and the shared libraries loaded
// into it. A module handle is the lowest address of the module's mapped image
// (what dladdr reports as its base); nullptr is no module, or, where a
// function says so, the executable.

#include "corelib/CBuffer.h"
#include "corelib/CoreString.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using ModuleHandle = const void*;

// The module whose image holds address; nullptr when none does.
ModuleHandle GetModuleOfAddress(const void* address) noexcept;

// The module that holds the code calling this function.
ModuleHandle GetCallerModule() noexcept;

// The program's executable.
ModuleHandle GetExecutableModule() noexcept;

// The file of a module (nullptr: the executable, read from procfs); empty
// when the handle names no loaded module.
CoreString GetModuleFileNameA(ModuleHandle module);

// Copies the descriptor of the first ELF note with this owner name and type
// from the note segments of a loaded module (nullptr: the executable). False
// when the module is not loaded or carries no such note (descriptor is then
// empty).
[[nodiscard]] bool ReadModuleNote(
    ModuleHandle module, std::string_view owner, uint32_t type, CBuffer& descriptor);

// The file base names of every module loaded into the process, in load
// order: the executable's (from procfs; its loader entry has no name), then
// each shared object's as the loader knows it, followed by its resolved
// (links followed) base name where that differs ("libQt5Core.so.5" then
// "libQt5Core.so.5.15.8"). Unnamed entries (the vDSO) give no name, so the
// list never holds an empty string.
std::vector<std::string> LoadedModuleBaseNames();
