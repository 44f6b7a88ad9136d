#pragma once
// IForwardPatchingManager: the dat manager interface that the patch client
// calls in the dat-file library (libKVXFettle.so). Both managers, the
// forward-patching one and the patch-time one, have this layout of 19
// slots; IPatchtimeManager.h names the same layout for the patch-time one.
//
// Strings that cross the boundary: folders are UTF-16 (char16_t, the
// Windows wide strings of the protocol), names and filters narrow. An
// IOEBuffer handed to the other library is read only through GetSize and
// GetData: each library's own buffers keep their own CopyTo rule.
//
// The order of a data patch: create (DatFileFettleExport.h), Init,
// GetIterationList (sent in the data check), LoadIterationResponse (the
// reply's blob), GetPatchByteCount; then, on the patch thread,
// GetIterationCount, GetIterationName and GetIterationValue per index,
// StoreForwardIteration per downloaded iteration, WriteHistory with a
// progress sink (the commit; the caller waits for the sink's done), Release.
// The other name of a slot the patch client's side uses is given beside it.
#include "kvxfettle/IForwardIterationSink.h"

#include <online/IOEBuffer.h>
#include <platform/Types.h>
#include <platform/Unknown.h>

#include <cstdint>

namespace kvxfettle {

// A selection of dats for InitInternal; the library's own type.
class DatFilter;

class IForwardPatchingManager : public IUnknown {
public:
    // Slot 3: InitWithKindAndStamp with an all-zero stamp.
    virtual HRESULT InitWithKind(const char16_t* folder, uint32_t kind, uint32_t flags) = 0;
    // Slot 4: closes every dat; S_OK.
    virtual HRESULT Shutdown() = 0;
    // Slot 5: the installation's iteration state, serialised, in a new
    // buffer holding one reference for the caller.
    virtual HRESULT GetIterationList(IOEBuffer** out) = 0;
    // Slot 6 (not used by the patch client): LoadIterationResponse, then
    // WriteHistory.
    virtual HRESULT ApplyAndRecord(
        IOEBuffer* response, IForwardIterationSink* sink, const char16_t* folder) = 0;
    // Slot 7: the number of iterations to download.
    virtual HRESULT GetIterationCount(uint32_t* out) = 0;
    // Slot 8 ("GetBytesToFetch"): the response's byte count.
    virtual HRESULT GetPatchByteCount(uint32_t* out) = 0;
    // Slot 9: the name of listed iteration `index`, zero-terminated; E_FAIL
    // when the index is not below the count or the name does not fit.
    virtual HRESULT GetIterationName(uint32_t index, char* buffer, uint32_t capacity) = 0;
    // Slot 10: keeps one downloaded iteration; `out` (may be null) gets the
    // stored flag or the item's hand-back value.
    virtual HRESULT StoreForwardIteration(const char* name, IOEBuffer* data, uint32_t* out) = 0;
    // Slot 11: Init with an all-zero stamp.
    virtual HRESULT InitWithName(const char16_t* folder, const char* filter, uint32_t flags) = 0;
    // Slot 12 ("ApplyIterationData"): reads the server's reply blob.
    virtual HRESULT LoadIterationResponse(IOEBuffer* response) = 0;
    // Slot 13: checks and writes every dat's history, then starts the
    // commit, whose end the sink hears. `folder` may be null.
    virtual HRESULT WriteHistory(IForwardIterationSink* sink, const char16_t* folder) = 0;
    // Slot 14 ("GetIterationSize"): the response's value of listed
    // iteration `index` (its byte size for a download).
    virtual uint32_t GetIterationValue(uint32_t index) = 0;
    // Slot 15: InitInternal with a kind filter.
    virtual HRESULT InitWithKindAndStamp(
        const char16_t* folder, uint32_t kind, uint32_t flags, const uint8_t* stamp16) = 0;
    // Slot 16: InitInternal with a name filter (the language); the low byte
    // of flags is the high-detail flag, stamp16 the product's 16 bytes.
    virtual HRESULT Init(
        const char16_t* folder, const char* filter, uint32_t flags, const uint8_t* stamp16) = 0;
    // Slot 17: opens the folder's dats and keeps those the filter accepts.
    virtual HRESULT InitInternal(
        const char16_t* folder, const DatFilter* filter, uint32_t flags, const uint8_t* stamp16) = 0;
    // Slot 18: the destructor; callers use Release.
    virtual void Destroy(uint8_t freeMemory) = 0;

protected:
    ~IForwardPatchingManager() = default;
};

} // namespace kvxfettle
