/*
 * Loads the dat library once per process, after pointing HOME and the XDG folders at a scratch
 * folder and snapshotting the crash signals' handlers, so tests can see whether loading replaced
 * them. ResponseBytes hand-writes a response: a little-endian body, wrapped in a versionless
 * payload, then in an archive with a message type and declared versions. RecordingSink logs each
 * progress call under one mutex. Its condition variable lets a test wait for done, or hold the
 * worker inside a chosen status call until released.
 */
#include "ManagerTestUtil.h"

#include "testsupport/ScratchFolder.h"

#include "ControllerTestUtil.h"

#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/SimpleDiskController.h"

#include "online/VersionlessArchive.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CBufferArchive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kvxfettle;

namespace kvxfettle_test {

namespace {

// The signals a crash handler would take.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGPIPE};

// Only each handler and its flags are compared; the signal masks are not.
bool SameHandlers(const struct sigaction (&before)[std::size(kSignals)])
{
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction now { };
        sigaction(kSignals[i], nullptr, &now);
        if (now.sa_handler != before[i].sa_handler || now.sa_flags != before[i].sa_flags)
            return false;
    }
    return true;
}

// Writes the low byte first, so 0x01020304 becomes 04 03 02 01.
void PutU32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes the low word and then the high word, which is little-endian overall.
void PutU64(Bytes& out, uint64_t v)
{
    PutU32(out, static_cast<uint32_t>(v));
    PutU32(out, static_cast<uint32_t>(v >> 32));
}

// An iteration set: the count, each number on its own, then (with 'Iter' 2)
// no stamps.
void PutSet(Bytes& out, const std::vector<int32_t>& numbers, bool stamps)
{
    PutU32(out, static_cast<uint32_t>(numbers.size()));
    for (int32_t n : numbers)
        PutU32(out, static_cast<uint32_t>(n));
    if (stamps)
        PutU32(out, 0);
}

// Writes the prime index byte, then a one-byte entry count, then each entry's identity and its
// set.
void PutSetMap(Bytes& out, const std::vector<SetEntry>& entries, uint8_t primeIndex, bool stamps)
{
    out.push_back(primeIndex);
    // A packed count below 0x80 is one byte.
    out.push_back(static_cast<uint8_t>(entries.size()));
    for (const SetEntry& e : entries) {
        PutU64(out, e.identity);
        PutSet(out, e.numbers, stamps);
    }
}

} // namespace

// Reads the file in binary; a file that cannot be opened yields an empty string.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Library::Path()
{
    return KVXFETTLE_LIBRARY_PATH;
}

Library& Library::Get()
{
    // Initialised once on first use. The environment is set before dlopen, so the library sees the
    // scratch folders from its first load.
    static Library* const library = [] {
        auto* lib = new Library();
        lib->home = testsupport::MakeScratchFolder("kvxlib").string();
        lib->dataHome = lib->home + "/data";
        setenv("HOME", lib->home.c_str(), 1);
        setenv("XDG_DATA_HOME", lib->dataHome.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (lib->home + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (lib->home + "/cache").c_str(), 1);
        // Handlers are recorded before dlopen so SameHandlers can compare them after the load.
        struct sigaction before[std::size(kSignals)] = {};
        for (size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], nullptr, &before[i]);
        lib->handle = dlopen(Path().c_str(), RTLD_NOW | RTLD_LOCAL);
        // If dlopen fails, the failure is recorded and create stays null, so this and every later
        // Get throws.
        if (!lib->handle) {
            ADD_FAILURE() << dlerror();
            return lib;
        }
        lib->signalsUnchanged = SameHandlers(before);
        // Only create is checked; the other symbols may be null if the library does not export
        // them.
        lib->create =
            reinterpret_cast<CreateDatFileFettleByGUIDFn>(dlsym(lib->handle, KVXFETTLE_CREATE_EXPORT));
        lib->forward =
            reinterpret_cast<HRESULT (*)(void**)>(dlsym(lib->handle, "CreateForwardPatchingManager"));
        lib->patchtime = reinterpret_cast<HRESULT (*)(void**)>(dlsym(lib->handle, "CreatePatchtimeManager"));
        lib->setTimeSource =
            reinterpret_cast<void (*)(const void*)>(dlsym(lib->handle, "KVXFettleTestSetTimeSource"));
        return lib;
    }();
    if (!library->create)
        throw std::runtime_error("libKVXFettle.so did not load");
    return *library;
}

// Picks the IID for the requested manager. The pointer returned on success carries the one
// reference Create gave.
IForwardPatchingManager* Library::Make(bool forwardManager) const
{
    void* out = nullptr;
    const HRESULT hr = Create(forwardManager ? IID_IForwardPatchingManager : IID_IPatchtimeManager, &out);
    return SUCCEEDED(hr) ? static_cast<IForwardPatchingManager*>(out) : nullptr;
}

void BuildInstall(const std::string& folder)
{
    std::filesystem::create_directories(folder + "/bindat");
    CreateInstallDat(folder, "client_general.dat", kGeneral);
    CreateInstallDat(folder, "client_cell.dat", kCell);
    CreateInstallDat(folder, "client_local_English.dat", kEnglish);
    CreateInstallDat(folder, "client_local_DE.dat", kGerman);
}

Bytes ResponseBytes(const ResponseSpec& spec)
{
    Bytes body;
    body.push_back(0); // flags byte
    PutU32(body, static_cast<uint32_t>(spec.values.size()));
    for (uint32_t v : spec.values)
        PutU32(body, v);
    // Downloads and extra keys share primeIndex. Their sets carry a stamp count only when 'Iter'
    // is declared.
    PutSetMap(body, spec.downloads, spec.primeIndex, spec.declareIter);
    PutSetMap(body, spec.extraKeys, spec.primeIndex, spec.declareIter);
    PutU32(body, static_cast<uint32_t>(spec.extraValues.size()));
    for (int64_t v : spec.extraValues)
        PutU64(body, static_cast<uint64_t>(v));
    // One id list per entry, each with its own count; no count of lists is written.
    for (const auto& ids : spec.dataIds) {
        PutU32(body, static_cast<uint32_t>(ids.size()));
        for (uint32_t id : ids)
            PutU32(body, id);
    }
    CBuffer payload;
    EXPECT_EQ(SaveVersionless(payload,
                  [&body](CArchive& archive) {
                      // The body is copied into the space Consume reserves; if Consume returns
                      // null, nothing is copied.
                      uint8_t* at = archive.Consume(static_cast<uint32_t>(body.size()));
                      if (at)
                          std::memcpy(at, body.data(), body.size());
                  }),
        S_OK);
    CBufferArchive archive;
    EXPECT_TRUE(archive.DeclaredVersions().Add(CArchive::kTagCore, 2));
    if (spec.declareIter) {
        EXPECT_TRUE(archive.DeclaredVersions().Add(0x49746572, 2)); // 'Iter'
    }
    // The archive holds the message type word, then the payload buffer.
    EXPECT_TRUE(archive.BeginWrite());
    uint32_t type = spec.messageType;
    ArchiveU32(type, archive);
    ArchiveBuffer(payload, archive);
    EXPECT_TRUE(archive.Finish());
    const CBuffer written = archive.GetWritten();
    return Bytes(written.Data(), written.Data() + written.Size());
}

void RecordingSink::OnApplyForwardIterationsBegin(uint32_t total)
{
    std::lock_guard lock(m_lock);
    // The calling thread is kept so tests can check the worker ran off the test thread.
    m_calls.push_back({'B', total, 0, S_OK, pthread_self()});
    m_changed.notify_all();
}

void RecordingSink::OnApplyForwardIterationStatus(uint32_t done, uint32_t total)
{
    std::unique_lock lock(m_lock);
    m_calls.push_back({'S', done, total, S_OK, pthread_self()});
    // m_holdAt counts status calls down; with HoldStatus(3), two calls pass and the third is held.
    // A zero count is never decremented. While held, wait releases m_lock, so ReleaseHeld can
    // clear m_held.
    if (m_holdAt != 0 && --m_holdAt == 0) {
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_held; });
    }
    m_changed.notify_all();
}

void RecordingSink::OnApplyForwardIterationsDone(HRESULT result)
{
    std::lock_guard lock(m_lock);
    m_calls.push_back({'D', 0, 0, result, pthread_self()});
    // m_done stays set, so a WaitDone called after the done call returns at once.
    m_done = true;
    m_changed.notify_all();
}

bool RecordingSink::WaitDone()
{
    std::unique_lock lock(m_lock);
    // Returns false if done has not arrived within 20 seconds.
    return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_done; });
}

bool RecordingSink::WaitHeld()
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_held; });
}

void RecordingSink::ReleaseHeld()
{
    std::lock_guard lock(m_lock);
    m_held = false;
    m_changed.notify_all();
}

// Returns a copy taken under the lock, so the worker can keep appending while the test reads it.
std::vector<RecordingSink::Call> RecordingSink::Calls()
{
    std::lock_guard lock(m_lock);
    return m_calls;
}

} // namespace kvxfettle_test
