/*
 * Loads one probe library with dlopen and looks up each of its exported C functions by name into
 * public function pointers, so a call such as a.Register reaches that library's own core copy
 * rather than this program's. RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps
 * the library's symbols out of the lookup scope of libraries loaded later. A failed load or a
 * missing export throws from the constructor. ProbePair builds both probes as fixture members, so
 * every test that uses it has a and b loaded before its body runs.
 */
#pragma once
// Loads one of the probe libraries (SharedTableProbe.cpp) by absolute path and
// binds its functions.

#include "corelib/ResultCodeRegistry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <dlfcn.h>
#include <stdexcept>
#include <string>

namespace corelib_test {

class SharedTableProbe {
public:
    explicit SharedTableProbe(const char* path) : m_handle(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (!m_handle)
            throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
        Bind(CopyId, "ProbeCopyId");
        Bind(TableOpen, "ProbeTableOpen");
        Bind(TableClose, "ProbeTableClose");
        Bind(TableIsShared, "ProbeTableIsShared");
        Bind(TableInsert, "ProbeTableInsert");
        Bind(TableFind, "ProbeTableFind");
        Bind(TableCount, "ProbeTableCount");
        Bind(Register, "ProbeRegister");
        Bind(Find, "ProbeFind");
        Bind(AddOwnFormatter, "ProbeAddOwnFormatter");
        Bind(RemoveOwnFormatter, "ProbeRemoveOwnFormatter");
        Bind(Offer, "ProbeOffer");
    }
    // The library is linked never to unload; the handle is dropped all the same.
    ~SharedTableProbe() { dlclose(m_handle); }
    // Copying is deleted because two copies would each dlclose the same handle.
    SharedTableProbe(const SharedTableProbe&) = delete;
    SharedTableProbe& operator=(const SharedTableProbe&) = delete;

    const void* (*CopyId)() = nullptr;
    void* (*TableOpen)(const char* name) = nullptr;
    void (*TableClose)(void* table) = nullptr;
    int (*TableIsShared)(void* table) = nullptr;
    int (*TableInsert)(void* table, int32_t key, uint32_t value) = nullptr;
    int (*TableFind)(void* table, int32_t key, uint32_t* value) = nullptr;
    uint32_t (*TableCount)(void* table) = nullptr;
    int (*Register)(int32_t code, const char* name, const char* text) = nullptr;
    int (*Find)(int32_t code, ResultCodeRecord* record) = nullptr;
    int (*AddOwnFormatter)() = nullptr;
    int (*RemoveOwnFormatter)() = nullptr;
    int (*Offer)(ResultCodeRecord* record) = nullptr;

private:
    // Casts the dlsym result to the pointer's own type and throws on null, so every function
    // pointer is non-null once construction has finished.
    template <typename F> void Bind(F& function, const char* name)
    {
        function = reinterpret_cast<F>(dlsym(m_handle, name));
        if (!function)
            throw std::runtime_error(std::string("missing export ") + name);
    }

    void* m_handle;
};

// Both probe libraries, loaded for one test (PROBE_A and PROBE_B name them).
class ProbePair : public ::testing::Test {
protected:
    // Members are built in declaration order, a before b, and destroyed in reverse. If loading b
    // throws, a is unloaded again.
    SharedTableProbe a{PROBE_A};
    SharedTableProbe b{PROBE_B};
};

} // namespace corelib_test
