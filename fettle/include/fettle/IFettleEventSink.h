#pragma once
// IFettleEventSink: the host's sink for the patch client's events (progress
// and failures of a patch operation). Implemented by the host; the client
// asks the event sink given to Initialize for IID_IFettleEventSink.
//
// Every call comes on the host's thread inside IFettle::UseTime (or inside
// Shutdown or the Release that ends the client, for a stopped operation's
// last events). String arguments are UTF-16, never null (empty text where
// the client has none) and valid only for the call. Counts and sizes are
// unsigned 32-bit. The client ignores what the calls return.
//
// Slots (one table with the base's):
//   0-2  IUnknown              9  OnDownloadComplete
//   3    OnNetworkDisconnected 10 OnDecryptStatus
//   4    OnDownloadStatus      11 OnBackupStatus
//   5    OnError               12 OnApplyStatus
//   6    OnPatchBegin          13 OnApplyForwardIterationsBegin
//   7    OnPatchEnd            14 OnApplyForwardIterationStatus
//   8    OnFileInUse           15 OnApplyForwardIterationsDone

#include "fettle/FettleIds.h"
#include "fettle/PatchOperation.h"

#include <online/IOEComponentEventSink.h>
#include <platform/Types.h>

#include <cstdint>

class IFettleEventSink : public IOEComponentEventSink {
public:
    // i_patchBytesDownloaded: bytes of this file so far;
    // i_totalBytesDownloaded: bytes of the operation so far.
    virtual void OnDownloadStatus(const char16_t* i_patchName, uint32_t i_patchNumber,
        uint32_t i_patchBytesDownloaded, uint32_t i_totalBytesDownloaded) = 0;
    virtual void OnError(HRESULT i_result, PatchOperation i_operation, const char16_t* i_patchName,
        const char16_t* i_source, const char16_t* i_dest) = 0;
    virtual void OnPatchBegin(const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_patchBytes) = 0;
    // Carries the file names the host watches for (its own files being
    // replaced).
    virtual void OnPatchEnd(HRESULT i_result, const char16_t* i_patchName, uint32_t i_patchNumber,
        uint32_t i_patchBytesDownloaded) = 0;
    virtual void OnFileInUse(HRESULT i_result, const char16_t* i_patchName, const char16_t* i_fileName) = 0;
    virtual void OnDownloadComplete(HRESULT i_result, const char16_t* i_patchName, uint32_t i_patchNumber,
        uint32_t i_patchBytesDownloaded) = 0;
    virtual void OnDecryptStatus(const char16_t* i_patchName, uint32_t i_patchNumber,
        uint32_t i_bytesDecrypted, uint32_t i_bytesInFile) = 0;
    virtual void OnBackupStatus(const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesBackedUp,
        uint32_t i_bytesInFile) = 0;
    virtual void OnApplyStatus(const char16_t* i_patchName, uint32_t i_patchNumber, uint32_t i_bytesApplied,
        uint32_t i_bytesInFile) = 0;
    virtual void OnApplyForwardIterationsBegin(uint32_t i_total) = 0;
    virtual void OnApplyForwardIterationStatus(uint32_t i_current, uint32_t i_total) = 0;
    virtual void OnApplyForwardIterationsDone(HRESULT i_result) = 0;

protected:
    ~IFettleEventSink() = default;
};
