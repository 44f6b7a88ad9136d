#pragma once
// IFettle: the patch client, as hosts (the launcher, the command-line
// patcher) see it. Made by CreateFettle (FettleExports.h); the factory's
// result holds the host's only reference.
//
// Threads: one owner thread, the one that calls the client. Every sink call
// happens on it, and only inside UseTime (events and results), Disconnect
// (OnDisconnectionResult), Initialize (QueryInterface and AddRef on the
// sinks) and Shutdown or the Release that ends the client (a stopped
// operation's last events). A host that never pumps UseTime receives nothing
// but OnDisconnectionResult.
//
// References: Initialize takes the client's own references to both sinks
// (by QueryInterface and AddRef); the client releases every one it took when
// it is destroyed.
//
// Strings: UTF-16, owned by the caller and valid for the call; the host of
// Connect and the password of SetCredentials are narrow UTF-8. Booleans are
// 32-bit, non-zero meaning true. "Pending" operations return
// OEC_S_ASYNCCALLPENDING and report later through the named sink call; one
// that fails before it starts returns the failure and calls no sink.
//
//   slot operation                  result / reported through
//   0-10 IOEComponent (IUnknown, Initialize, SetCredentials, Connect,
//        UseTime, Disconnect, Shutdown, GetResultSink, GetEventSink)
//   11   CheckProduct               pending, OnCheckProductResult
//   12   PatchProduct               pending, events then OnPatchProductResult
//   13   CheckDatFiles              pending, OnCheckDatFilesResult
//   14   PatchDatFiles              pending, events then OnPatchDatFilesResult
//   15   AbortPatch                 none; the running operation ends with E_ABORT
//   16   RevertFilePatches          synchronous
//   17   SetProductCode             none
//   18   SetLanguage                none
//   19   SetApplicationDirectory    synchronous (folder probe)
//   20   SetForwardDirectory        synchronous (folder probe)
//   21   SetTempDirectory           synchronous (folder probe)
//   22   SetBackupDirectory         synchronous (folder probe)
//   23   IsRenewerNeeded            1 or 0
//   24   SetupRenewer               synchronous
//   25   SetDownloadThrottle        none (0: no limit)
//   26   SetAnonymousCredentials    synchronous
//   27   SetProxy                   S_OK
//   28   SetProxyCredentials        S_OK
//   29   GetDownloadThrottle        bytes per second
//   30-33 the client's own internal methods; hosts never call them.
//
// The table has no virtual destructor (it would add slots): declaration
// order is slot order.

#include "fettle/FettleIds.h"
#include "fettle/IFettleAsyncResultSink.h"
#include "fettle/IFettleEventSink.h"

#include <online/IOEComponent.h>
#include <platform/Types.h>

#include <cstdint>

// Types of the internal slots; defined inside the library.
class PatchListEntry;
class PatchEntryList;
class PatchEntryQueue;
class StartStateList;

class IFettle : public IOEComponent {
public:
    // forwardPatches: also fetch ahead the forward copies (the launcher
    // passes 0).
    virtual HRESULT CheckProduct(uint32_t forwardPatches) = 0;
    virtual HRESULT PatchProduct() = 0;
    virtual HRESULT CheckDatFiles(uint32_t forward, uint32_t highDetail) = 0;
    virtual HRESULT PatchDatFiles() = 0;
    virtual void AbortPatch() = 0;
    virtual HRESULT RevertFilePatches() = 0;
    virtual void SetProductCode(const char16_t* code) = 0;
    virtual void SetLanguage(const char16_t* language) = 0;
    // The folder setters make the path absolute, keep it, and check the
    // folder: an existing one must be a folder that takes a file; a missing
    // one must be creatable (it is created and removed again, its parents
    // stay).
    virtual HRESULT SetApplicationDirectory(const char16_t* path) = 0;
    virtual HRESULT SetForwardDirectory(const char16_t* path) = 0;
    virtual HRESULT SetTempDirectory(const char16_t* path) = 0;
    virtual HRESULT SetBackupDirectory(const char16_t* path) = 0;
    virtual uint32_t IsRenewerNeeded() = 0;
    // Either text may be null.
    virtual HRESULT SetupRenewer(const char16_t* statusText, const char16_t* postPatchCommand) = 0;
    virtual void SetDownloadThrottle(uint32_t bytesPerSecond) = 0;
    virtual HRESULT SetAnonymousCredentials() = 0;
    // accessType: 0 the system's settings (the environment's proxy
    // variables), 1 direct, 3 the named proxy. Used from the next Connect.
    virtual HRESULT SetProxy(uint32_t accessType, const char16_t* proxy, const char16_t* bypass) = 0;
    virtual HRESULT SetProxyCredentials(const char16_t* user, const char16_t* password) = 0;
    virtual uint32_t GetDownloadThrottle() = 0;

    // Internal slots 30-33: member functions of the client, called only from
    // inside the library.
    virtual uint8_t ShouldPatchFile(
        const PatchListEntry& entry, uint32_t forwardPatches, uint32_t* startState) = 0;
    virtual HRESULT SelectFilesToPatch(const PatchEntryList& received, uint32_t forwardPatches,
        PatchEntryQueue& selected, StartStateList& startStates) = 0;
    virtual HRESULT MakeForwardPatchingManager(
        const char16_t* folder, const char16_t* language, uint32_t highDetail, IUnknown** manager) = 0;
    virtual HRESULT MakePatchtimeManager(
        const char16_t* folder, const char16_t* language, uint32_t highDetail, IUnknown** manager) = 0;

protected:
    ~IFettle() = default;
};
