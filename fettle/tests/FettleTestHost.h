#pragma once
// FettleTestHost: a host of libfettle.so for tests, as the launcher is one.
// It loads the library by absolute path (dlopen; optionally a copy placed in
// a temporary install folder, for tests that need files beside it),
// resolves CreateFettle with dlsym, makes clients, gives them recording
// sinks (FettleTestSinks.h), pumps UseTime, and owns a fake time source that
// the test advances and installs in the library's own clock.
//
//     FettleTestHost host;
//     FettleTestHost::Client client = host.MakeClient();   // CreateFettle + Initialize
//     ASSERT_EQ(client->Connect("127.0.0.1", port), OEC_S_ASYNCCALLPENDING);
//     ASSERT_TRUE(host.PumpUntil(client, [&] { return client.results->CallCount() > 0; }));
//
// The library stays loaded for the rest of the process (it is linked with
// -z nodelete), and with it its log and its time source: install the fake
// source only through InstallFakeTime, which the host undoes when it goes.
// One thread: the test's, which is the clients' owner thread.

#include "FettleTestSinks.h"

#include "fettle/FettleExports.h"
#include "fettle/IFettle.h"

#include "corelib/TimeSource.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace fettle_test {

// The library file the tests load (the build's libfettle.so).
std::filesystem::path LibraryPath();

// A time source that moves only when the test advances it, starting at an
// arbitrary large value. A sleep of the library advances it by the time
// slept (so a library thread that sleeps and polls still makes progress)
// and pauses for a thousandth of it in real time, so the clock runs no more
// than about a thousand times faster than the real one, busy machine or not.
class FakeTimeSource {
public:
    FakeTimeSource();
    void Advance(std::chrono::nanoseconds by) { m_now.fetch_add(static_cast<uint64_t>(by.count())); }
    void AdvanceSeconds(double seconds)
    {
        Advance(std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)));
    }
    uint64_t Now() const { return m_now.load(); }
    // The C table the library takes; valid as long as this object.
    const EldTestTimeSource* Table() const { return &m_table; }

private:
    std::atomic<uint64_t> m_now;
    EldTestTimeSource m_table;
};

class FettleTestHost {
public:
    // A crash-feature mask that leaves the test process's own fault handling
    // (the sanitizers', GoogleTest's) alone: the crash handler's filter off.
    static constexpr uint32_t kTestCrashFeaturesOff = 0x200;

    // A client with its two recording sinks. Releases the client first and
    // the sinks' host references after it, as the launcher does.
    struct Client {
        IFettle* fettle = nullptr;
        RecordingResultSink* results = nullptr;
        RecordingEventSink* events = nullptr;

        Client() = default;
        Client(Client&& other) noexcept;
        Client& operator=(Client&& other) noexcept;
        ~Client();
        IFettle* operator->() const { return fettle; }
        // Releases the client (its last reference) now; the sinks stay.
        void ReleaseClient();
    };

    // Loads the build's libfettle.so (or the file at path); a failure is a
    // test failure (fatal in the calling test).
    FettleTestHost();
    explicit FettleTestHost(const std::filesystem::path& library);
    // Restores the system's time source when the fake one was installed.
    ~FettleTestHost();
    FettleTestHost(const FettleTestHost&) = delete;
    FettleTestHost& operator=(const FettleTestHost&) = delete;

    // Copies the build's library into folder (made if missing) and returns
    // the copy's path, for a host made on it. A copy is a library of its own,
    // with its own log: in a process that already uses the build's library
    // it cannot open the Fettle.log the first one holds, so load a copy in a
    // process that uses no other.
    static std::filesystem::path InstallCopy(const std::filesystem::path& folder);

    bool IsLoaded() const { return m_create != nullptr; }
    CreateFettleFn CreateFunction() const { return m_create; }
    // Null in a build without test hooks.
    FettleTestSetTimeSourceFn TimeSourceFunction() const { return m_setTimeSource; }

    // CreateFettle through the resolved entry point.
    HRESULT Create(
        void** out, const IID& iid = IID_IFettle, uint32_t crashFeaturesOff = kTestCrashFeaturesOff);
    // CreateFettle and Initialize (no settings file, no section) with new
    // recording sinks; fatal test failures when either fails.
    Client MakeClient(
        SinkAnswers resultAnswers = SinkAnswers::Full, SinkAnswers eventAnswers = SinkAnswers::Full);

    // Installs the fake time source in the library. False without test hooks.
    bool InstallFakeTime();
    void RestoreSystemTime();
    FakeTimeSource& Time() { return m_time; }

    // One UseTime of each client.
    static void Pump(std::initializer_list<IFettle*> clients);
    // Pumps the clients (sleeping a millisecond of real time between rounds)
    // until done() or the real-time limit; done()'s last answer.
    static bool PumpUntil(std::initializer_list<IFettle*> clients, const std::function<bool()>& done,
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    static bool PumpUntil(IFettle* client, const std::function<bool()>& done,
        std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return PumpUntil({client}, done, limit);
    }
    // Pumps for the given real time.
    static void PumpFor(std::initializer_list<IFettle*> clients, std::chrono::milliseconds duration);

private:
    void Load(const std::filesystem::path& library);

    void* m_handle = nullptr;
    CreateFettleFn m_create = nullptr;
    FettleTestSetTimeSourceFn m_setTimeSource = nullptr;
    FakeTimeSource m_time;
    bool m_fakeInstalled = false;
};

} // namespace fettle_test
