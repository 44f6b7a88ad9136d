#pragma once
// PatchSettings: what a patch operation runs with. The client keeps two, one
// for file patching and one for dat patching; the folder, language and
// throttle setters write the same value into both.
//
// Each record holds its own reference to the host's sinks (taken by
// Initialize). The result sink may answer only the base interface; such a
// sink receives no check or patch results (FettleResultSink is null).

#include "HeldFolders.h"
#include "PatchCache.h"

#include "fettle/IFettleAsyncResultSink.h"
#include "fettle/IFettleEventSink.h"

#include "corelib/CoreString.h"

#include <corelib/CountedPtr.h>

#include <cstdint>
#include <memory>
#include <vector>

struct PatchSettings {
    CountedPtr<IOEComponentAsyncResultSink> resultSink;
    bool resultSinkIsFettle = false; // resultSink answered IID_IFettleAsyncResultSink
    CountedPtr<IFettleEventSink> eventSink;
    CoreWString applicationFolder;
    CoreWString forwardFolder;
    CoreWString tempFolder;
    CoreWString backupFolder;
    // The four folders opened by the last check (HeldFolders.h); a job started
    // without them opens them itself.
    std::shared_ptr<const HeldFolders> folders;
    // The installation's root as the dat manager made by the last data check
    // reaches it (/proc/self/fd/<n> of this descriptor): held as long as a
    // copy of these settings, so as long as the manager.
    std::shared_ptr<const platform::UniqueFd> datRoot;
    uint32_t throttle = 0; // bytes per second; 0: no limit
    CoreWString language{u"english"};
    CoreWString platform{u"win32"}; // the patch server's platform word
    PatchCache patchCache; // the digests of the files in the folders
    std::vector<CoreWString> fileServers; // base addresses, in the server's order
    uint32_t minimumSpeed = 0; // bytes per second a download should reach
    bool forwardMode = false; // the last check's forward flag, copied when a file job starts
    uint32_t proxyAccess = 0; // 0 from the environment, 1 direct, 3 the named proxy
    CoreWString proxy;
    CoreWString proxyBypass;
    CoreWString proxyUser;
    CoreWString proxyPassword; // never logged

    IFettleAsyncResultSink* FettleResultSink() const noexcept
    {
        return resultSinkIsFettle ? static_cast<IFettleAsyncResultSink*>(resultSink.Get()) : nullptr;
    }
};
