/*
 * Loads the library with dlopen, resolves its create function and its optional time hook, then
 * builds clients wired to recording sinks and drives them by calling UseTime in real-time loops.
 * The fake clock reaches the library as a C table whose callbacks cast their context back to the
 * FakeTimeSource, so the library's clock reads and sleeps go to the test's counter. Create and
 * MakeClient do nothing useful unless loading succeeded, and an installed fake clock is withdrawn
 * only by RestoreSystemTime or the destructor.
 */
#include "FettleTestHost.h"

#include "corelib/TimeSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>
#include <thread>

namespace fettle_test {

std::filesystem::path LibraryPath()
{
    return ELD_FETTLE_LIBRARY;
}

namespace {

// The context is the FakeTimeSource that the table carries as its first member.
uint64_t FakeNanoseconds(void* context)
{
    return static_cast<FakeTimeSource*>(context)->Now();
}

// The sleeper gives up the processor for a thousandth of the time it asked
// for (at least a moment, whatever it asked): the fake clock then runs at most
// about a thousand times faster than the real one, on an idle machine and on
// a busy one alike. (A bare yield costs next to nothing on an idle machine and
// a whole time slice on a busy one, so a long wait of sleeps took minutes
// there.)
void FakeSleep(void* context, uint32_t milliseconds)
{
    static_cast<FakeTimeSource*>(context)->Advance(std::chrono::milliseconds(milliseconds));
    // Asked for 500 ms, the fake clock moves 500 ms and the thread sleeps 500 microseconds; asked
    // for 0, the clock stays and the thread still sleeps 1 microsecond.
    std::this_thread::sleep_for(std::chrono::microseconds(std::max<uint32_t>(milliseconds, 1)));
}

} // namespace

// The clock starts at 10^12 nanoseconds, which is 1000 seconds.
FakeTimeSource::FakeTimeSource() : m_now(1000000000000ull), m_table{this, &FakeNanoseconds, &FakeSleep}
{
}

// The other's pointers are nulled, so only one Client releases each reference.
FettleTestHost::Client::Client(Client&& other) noexcept
    : fettle(std::exchange(other.fettle, nullptr)),
      results(std::exchange(other.results, nullptr)),
      events(std::exchange(other.events, nullptr))
{
}

// Destroying first releases this client's own references; the self check keeps it from releasing
// the pointers it is about to move from.
FettleTestHost::Client& FettleTestHost::Client::operator=(Client&& other) noexcept
{
    if (this != &other) {
        this->~Client();
        new (this) Client(std::move(other));
    }
    return *this;
}

FettleTestHost::Client::~Client()
{
    ReleaseClient();
    if (results)
        results->Release();
    if (events)
        events->Release();
}

// The pointer is nulled before Release, so a second call or the destructor does nothing more.
void FettleTestHost::Client::ReleaseClient()
{
    if (fettle)
        std::exchange(fettle, nullptr)->Release();
}

FettleTestHost::FettleTestHost()
{
    Load(LibraryPath());
}

FettleTestHost::FettleTestHost(const std::filesystem::path& library)
{
    Load(library);
}

FettleTestHost::~FettleTestHost()
{
    RestoreSystemTime();
}

// The ASSERT macros return from this void function on failure, so m_create stays null and IsLoaded
// reports it to the caller.
void FettleTestHost::Load(const std::filesystem::path& library)
{
    ASSERT_TRUE(library.is_absolute()) << library;
    // RTLD_NOW resolves every symbol now, so a missing dependency fails here instead of at a later
    // call.
    m_handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_handle, nullptr) << dlerror();
    m_create = reinterpret_cast<CreateFettleFn>(dlsym(m_handle, kCreateFettleExport));
    ASSERT_NE(m_create, nullptr) << "no CreateFettle in " << library;
    // Not asserted: without the export this stays null and InstallFakeTime returns false.
    m_setTimeSource =
        reinterpret_cast<FettleTestSetTimeSourceFn>(dlsym(m_handle, kFettleTestSetTimeSourceExport));
}

std::filesystem::path FettleTestHost::InstallCopy(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    const std::filesystem::path copy = folder / LibraryPath().filename();
    std::filesystem::copy_file(LibraryPath(), copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
}

// E_UNEXPECTED when loading failed and there is no entry point.
HRESULT FettleTestHost::Create(void** out, const IID& iid, uint32_t crashFeaturesOff)
{
    if (!m_create)
        return E_UNEXPECTED;
    return m_create(out, &iid, crashFeaturesOff);
}

FettleTestHost::Client FettleTestHost::MakeClient(SinkAnswers resultAnswers, SinkAnswers eventAnswers)
{
    // The sinks are made before Create, so even when creation fails the returned Client owns them
    // and releases them, with fettle left null.
    Client client;
    client.results = new RecordingResultSink(resultAnswers);
    client.events = new RecordingEventSink(eventAnswers);
    void* made = nullptr;
    const HRESULT created = Create(&made);
    EXPECT_EQ(created, S_OK);
    if (created != S_OK)
        return client;
    client.fettle = static_cast<IFettle*>(made);
    const HRESULT initialized = client.fettle->Initialize(client.results, client.events, nullptr, nullptr);
    EXPECT_EQ(initialized, S_OK);
    return client;
}

bool FettleTestHost::InstallFakeTime()
{
    if (!m_setTimeSource)
        return false;
    m_setTimeSource(m_time.Table());
    m_fakeInstalled = true;
    return true;
}

void FettleTestHost::RestoreSystemTime()
{
    // Only a host that installed the fake source clears it, and since the flag is reset, a second
    // call does nothing.
    if (m_fakeInstalled && m_setTimeSource)
        m_setTimeSource(nullptr);
    m_fakeInstalled = false;
}

void FettleTestHost::Pump(std::initializer_list<IFettle*> clients)
{
    for (IFettle* client : clients) {
        // Null entries are skipped, so the fettle of a Client whose creation failed can be passed.
        if (client)
            client->UseTime();
    }
}

bool FettleTestHost::PumpUntil(std::initializer_list<IFettle*> clients, const std::function<bool()>& done,
    std::chrono::milliseconds limit)
{
    // The limit is real steady time, not fake time: the default of 10 s allows roughly ten
    // thousand rounds of a pump and a 1 ms sleep.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Pump(clients);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FettleTestHost::PumpFor(std::initializer_list<IFettle*> clients, std::chrono::milliseconds duration)
{
    // done is always false, so the loop runs the whole duration and the result carries no
    // information.
    PumpUntil(
        clients, [] { return false; }, duration);
}

} // namespace fettle_test
