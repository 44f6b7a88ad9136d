#pragma once
// Helpers of the dat-library tests: the library loaded once by its absolute
// path (with HOME and the XDG folders pointed at a scratch folder first),
// an install of dats built by the test, a response written by hand and a
// progress sink that records what it hears.

#include "TestFiles.h"

#include "kvxfettle/DatFileFettleExport.h"
#include "kvxfettle/DatManagers.h"
#include "kvxfettle/IForwardIterationSink.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kvxfettle_test {

using Bytes = std::vector<uint8_t>;

struct Library {
    static Library& Get();
    static std::string Path();

    HRESULT Create(const IID& id, void** out) const
    {
        const kvxfettle::DatFileFettleIdWords w = kvxfettle::ToIdWords(id);
        return create(w[0], w[1], w[2], w[3], out);
    }
    // A new manager (one reference) or null.
    kvxfettle::IForwardPatchingManager* Make(bool forward) const;

    void* handle = nullptr;
    CreateDatFileFettleByGUIDFn create = nullptr;
    HRESULT (*forward)(void**) = nullptr;
    HRESULT (*patchtime)(void**) = nullptr;
    void (*setTimeSource)(const void*) = nullptr;
    std::string home;
    std::string dataHome;
    bool signalsUnchanged = false;
};

std::string ReadText(const std::string& path);

// Identities of the install's dats (version 112: kind value = byte 1 << 24 | byte 0).
constexpr uint64_t kGeneral = 0x0103000000000000ull;
constexpr uint64_t kCell = 0x0203000000000000ull;
constexpr uint64_t kEnglish = 0x0303000000000001ull;
constexpr uint64_t kGerman = 0x0303000000000002ull;

// client_general.dat, client_cell.dat, client_local_English.dat and
// client_local_DE.dat in `folder`, each with records 1..3 at iteration 1 and
// an empty history; an empty "bindat".
void BuildInstall(const std::string& folder);

// The response message's fields, written by hand into its blob.
struct SetEntry {
    uint64_t identity;
    std::vector<int32_t> numbers;
};
struct ResponseSpec {
    std::vector<uint32_t> values;
    std::vector<SetEntry> downloads;
    std::vector<SetEntry> extraKeys;
    std::vector<int64_t> extraValues;
    std::vector<std::vector<uint32_t>> dataIds; // per sorted extra key
    uint32_t messageType = 185;
    bool declareIter = true;
    uint8_t primeIndex = 1;
};
Bytes ResponseBytes(const ResponseSpec& spec);

// A buffer of the test's own (read through GetSize/GetData only).
class TestBuffer final : public IOEBuffer {
public:
    explicit TestBuffer(Bytes bytes) : m_bytes(std::move(bytes)) { }
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    uint32_t GetSize() override { return static_cast<uint32_t>(m_bytes.size()); }
    const uint8_t* GetData() override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    HRESULT CopyTo(void*, uint32_t*, uint32_t) override { return E_NOTIMPL; }

private:
    Bytes m_bytes;
};

// Records the sink's calls with their threads; can hold the worker in a
// status call until released.
class RecordingSink final : public kvxfettle::IForwardIterationSink {
public:
    struct Call {
        char kind; // 'B' begin, 'S' status, 'D' done
        uint32_t a = 0;
        uint32_t b = 0;
        HRESULT result = S_OK;
        pthread_t thread{};
    };
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override { return --m_refs; }
    void OnApplyForwardIterationsBegin(uint32_t total) override;
    void OnApplyForwardIterationStatus(uint32_t done, uint32_t total) override;
    void OnApplyForwardIterationsDone(HRESULT result) override;

    // Waits up to 20 s for done.
    bool WaitDone();
    // Holds the nth status call from now (1: the next) until ReleaseHeld.
    void HoldStatus(uint32_t nth = 1) { m_holdAt = nth; }
    bool WaitHeld();
    void ReleaseHeld();
    std::vector<Call> Calls();
    uint32_t Refs() const { return m_refs; }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::atomic<uint32_t> m_refs{1};
    std::atomic<uint32_t> m_holdAt{0};
    bool m_held = false;
    bool m_done = false;
};

} // namespace kvxfettle_test
