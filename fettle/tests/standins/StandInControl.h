#pragma once
// The control of the stand-in dat library (libKVXFettle.so built from
// StandInDatLibrary.cpp): a manager that plays the dat side of the patch
// client's data path as the test scripts it, and records every call with
// its bytes. A test reaches it through the export "KvxStandInControl" on
// the handle of the loaded stand-in (dlopen of the same path gives the
// same library). A process without that way in (one started through
// rundll32) names its iterations in ELD_KVX_STANDIN_ITERATIONS instead.
//
// Slots are numbered as in the manager interface (IForwardPatchingManager.h).

#include <platform/Types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

inline constexpr const char* kControlExport = "KvxStandInControl";

enum class CommitMode : uint32_t {
    Thread = 0, // WriteHistory reports begin, two statuses and done from a thread of its own
    Never = 1, // the commit never reports anything
    OnRequest = 2, // done comes only when the test calls CommitNow
};

struct Iteration {
    std::string name;
    uint32_t size = 0;
};

struct Script {
    std::vector<Iteration> iterations; // slots 7, 9 and 14
    std::vector<uint8_t> blob; // what GetIterationList (slot 5) gives
    uint32_t byteCount = 0; // slot 8
    HRESULT byteCountResult = S_OK; // slot 8's result
    bool byteCountWritten = true; // slot 8 writes byteCount (even when it fails)
    HRESULT countResult = S_OK; // slot 7's result (nothing written when it fails)
    HRESULT initResult = S_OK; // slot 16
    HRESULT listResult = S_OK; // slot 5
    HRESULT loadResult = S_OK; // slot 12
    HRESULT commitResult = S_OK; // the done report's result
    CommitMode commit = CommitMode::Thread;
    std::string refuseStore; // slot 10 refuses this name with refuseResult
    HRESULT refuseResult = S_OK;
};

struct Call {
    uint32_t slot = 0;
    std::string text; // a name, a language, a folder (UTF-8)
    std::vector<uint8_t> bytes; // a buffer's bytes, when one was passed
    bool nullBuffer = false; // the buffer argument was null
    uint32_t number = 0; // flags, an index
};

struct Record {
    std::vector<Call> calls;
    std::vector<uint32_t> createdWith; // the four id words of the last create
    int liveManagers = 0; // managers made and not yet released
    uint32_t pendingCommits = 0; // commits waiting for CommitNow
    uint32_t commitThreadReports = 0; // reports made from the stand-in's own threads
};

class Control {
public:
    virtual void Reset(const Script& script) = 0;
    virtual Record Snapshot() = 0;
    // Reports done (result) to every waiting commit, each from a thread of
    // its own, and waits for those threads.
    virtual void CommitNow(HRESULT result) = 0;
    // Waits for the stand-in's threads.
    virtual void JoinThreads() = 0;

protected:
    ~Control() = default;
};

using ControlFn = Control* (*)();

} // namespace standin
