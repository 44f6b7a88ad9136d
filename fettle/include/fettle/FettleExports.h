#pragma once
// The entry points of libfettle.so, as a host resolves them with dlsym
// (the file name comes from platform/ModuleNames.h, "fettle").
//
// CreateFettle(out, iid, crashFeaturesOff): makes a patch client and hands
// out the interface iid (IID_IFettle or an alias) holding the host's only
// reference. crashFeaturesOff names crash-handler features to switch off
// (corelib/Debug.h flag bits; the launcher passes 0); only the first call
// in a process uses it. The first call also starts the library's log
// (GameAppDataDir()/Fettle.log); when that fails it prints "Logger init
// failed\n" on stdout and returns E_FAIL, and the next call tries again.
// E_INVALIDARG for a null out; E_NOINTERFACE for an id the client does not
// answer (nothing is left alive); E_OUTOFMEMORY. The calling thread's
// floating-point environment is as it was before the call.
//
// FettleTestSetTimeSource(source): only in builds with ELD_TEST_HOOKS.
// Installs a test's time source in the library's own core copy, before or
// after CreateFettle; clocks already running follow it. NULL puts the
// system's back. See corelib/TimeSource.h.

#include <platform/Types.h>

#include <cstdint>

struct EldTestTimeSource;

extern "C" {
using CreateFettleFn = HRESULT (*)(void** out, const IID* iid, uint32_t crashFeaturesOff);
using FettleTestSetTimeSourceFn = void (*)(const EldTestTimeSource* source);
}

inline constexpr const char* kCreateFettleExport = "CreateFettle";
inline constexpr const char* kFettleTestSetTimeSourceExport = "FettleTestSetTimeSource";
