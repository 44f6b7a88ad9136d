// The patch client's contract through a host that loads libfettle.so as the
// launcher does (FettleTestHost): the factory, Initialize and the sinks'
// references, the folder setters, the slot order, the proxy settings of
// ./launcher.ini seen at the operator's recording proxy, connecting to the
// operator's patch server and the delivery of results, the test clock, the
// library's log, the host's floating-point state and the library's exports.
//
// Every case runs in a folder of its own as the current folder (the library
// reads ./launcher.ini); HOME and XDG_* name temporary folders for the whole
// program, since the library keeps the log it started first for the rest of
// the process.

#include "FettleTestEnvironment.h"
#include "FettleTestHost.h"
#include "FettleTestSinks.h"

#include "fettle/FettleIds.h"
#include "fettle/IFettle.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/PrivateShm.h"
#include "testsupport/Sanitized.h"
#include "testsupport/TestOperator.h"

#include <corelib/ReportSemaphore.h>

#include <online/ResultCodes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using fettle_test::FettleEnvironment;
using fettle_test::FettleTestHost;
using fettle_test::ReadAll;
using fettle_test::RecordingEventSink;
using fettle_test::RecordingResultSink;
using fettle_test::SinkAnswers;
using fettle_test::SinkCall;
using fettle_test::WriteText;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

using fettle_test::ScopedVariable;

namespace {

// Registered at static initialization so the shared environment's set-up runs before any case;
// gtest takes ownership of the object, and the variable exists only to force the call.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new FettleEnvironment());

// The actions text is pasted in unquoted, so it must already be a JSON array; the default "[]"
// gives the route no scripted actions, and the repost case passes one that answers the first
// request with status 500.
std::string PatchServerRoute(const std::string& actions = "[]")
{
    return R"({"prefix": "/stateless2", "service": "patch_server", "actions": )" + actions + "}";
}

// Each case: its own current folder, a host, and the log lines written
// during the case.
class FettleContract : public fettle_test::FettleCase {
protected:
    // Overwrites the whole file on each call, so a case can rewrite it between clients; the
    // caller's section must end its own lines with "\r\n" like the header does.
    void WriteLauncherIni(const std::string& fettleSection)
    {
        WriteText(m_dir / "launcher.ini", "[Fettle]\r\n" + fettleSection);
    }

    // True once the result sink has recorded at least one OnConnectionResult; used as the stop
    // condition for PumpUntil.
    static bool ConnectionResultArrived(const FettleTestHost::Client& client)
    {
        return !client.results->CallsNamed("OnConnectionResult").empty();
    }
    static HRESULT ConnectionResult(const FettleTestHost::Client& client)
    {
        const auto calls = client.results->CallsNamed("OnConnectionResult");
        // Without a recorded call it returns a fixed code unlike any result these cases expect, so
        // a comparison with S_OK fails instead of reading an empty list.
        return calls.empty() ? MakeHResult(0xDEADBEEFu) : calls.front().result;
    }
    // Each bool adds as 0 or 1, so the count is the number of POSTs in the journal; the retry
    // cases compare it against the number of posts they expect so far.
    static size_t Posts(const TestOperator& op)
    {
        size_t posts = 0;
        for (const OperatorRequest& request : op.Journal())
            posts += request.method == "POST";
        return posts;
    }
};

// For each id the factory must hand back the same IFettle with one reference: AddRef returning 2
// shows that, QueryInterface must return the very same pointer, and the final Release reaching 0
// shows no reference was left behind.
TEST_F(FettleContract, CreateFettleHandsOutTheClientUnderEachOfItsIds)
{
    for (const IID& iid : {IID_IFettle, IID_IFettleAlias1, IID_IFettleAlias2}) {
        void* out = nullptr;
        ASSERT_EQ(m_host->Create(&out, iid), S_OK);
        ASSERT_NE(out, nullptr);
        IFettle* fettle = static_cast<IFettle*>(out);
        EXPECT_EQ(fettle->AddRef(), 2u) << "the host's is the only reference";
        EXPECT_EQ(fettle->Release(), 1u);
        void* again = nullptr;
        ASSERT_EQ(fettle->QueryInterface(IID_IFettle, &again), S_OK);
        EXPECT_EQ(again, out);
        static_cast<IFettle*>(again)->Release();
        EXPECT_EQ(fettle->Release(), 0u);
    }
}

TEST_F(FettleContract, CreateFettleRefusesANullOutAndAnUnknownId)
{
    EXPECT_EQ(m_host->Create(nullptr), E_INVALIDARG);
    // Preset to a non-null value so that the check after the failing call proves the factory
    // clears the out pointer when it refuses.
    void* out = reinterpret_cast<void*>(1);
    // An id that none of the library's ids can match.
    const IID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(m_host->Create(&out, unknown), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // An id the library knows but the client does not implement is refused the same way; the code
    // in the log line is E_NOINTERFACE's value.
    EXPECT_EQ(m_host->Create(&out, IID_IFettleEventSink), E_NOINTERFACE);
    EXPECT_NE(NewLog().find("Could not QI to the desired interface, error 0x80004002"), std::string::npos);
    // The refused objects are gone: the leak check of the sanitizer build
    // finds any left alive.
}

// The client is built by hand rather than through MakeClient, so no Initialize with both sinks has
// run before these calls.
TEST_F(FettleContract, InitializeWithoutEitherSinkKeepsNone)
{
    FettleTestHost::Client client;
    void* out = nullptr;
    ASSERT_EQ(m_host->Create(&out), S_OK);
    client.fettle = static_cast<IFettle*>(out);
    client.results = new RecordingResultSink();
    client.events = new RecordingEventSink();
    // Each call lacks one sink; the unchanged reference counts show the sink that was passed is
    // not kept either.
    EXPECT_EQ(client->Initialize(nullptr, client.events, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(client->Initialize(client.results, nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(client.results->RefCount(), 1u);
    EXPECT_EQ(client.events->RefCount(), 1u);
    // With no successful Initialize both getters stay empty.
    EXPECT_EQ(client->GetResultSink(), nullptr);
    EXPECT_EQ(client->GetEventSink(), nullptr);
}

// MakeClient has already run Initialize with both sinks; the 1 in each count is the test's own
// reference and the 3 come from the client.
TEST_F(FettleContract, EachSinkHoldsThreeReferencesFromTheClientUntilItGoes)
{
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    EXPECT_EQ(client.results->RefCount(), 1u + 3u);
    EXPECT_EQ(client.events->RefCount(), 1u + 3u);
    // A second Initialize replaces the references, it does not add to them.
    ASSERT_EQ(client->Initialize(client.results, client.events, nullptr, nullptr), S_OK);
    // Still 1 + 3 after the second Initialize, so the old references were released before the new
    // ones were taken.
    EXPECT_EQ(client.results->RefCount(), 1u + 3u);
    EXPECT_EQ(client.events->RefCount(), 1u + 3u);
    EXPECT_EQ(client.results->CallCount() + client.events->CallCount(), 0u) << "no sink call from Initialize";
    client.ReleaseClient();
    // Releasing the client gives up all three references on each sink.
    EXPECT_EQ(client.results->RefCount(), 1u);
    EXPECT_EQ(client.events->RefCount(), 1u);
}

TEST_F(FettleContract, RawSlotsFollowTheContractsOrder)
{
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    // The first word of the object is its table of virtual functions; calling slots by index pins
    // the binary order the host depends on, whatever order the header declares.
    void** table = *reinterpret_cast<void***>(client.fettle);
    using SetThrottle = void (*)(IFettle*, uint32_t);
    using GetThrottle = uint32_t (*)(IFettle*);
    using GetSink = void* (*)(IFettle*);
    // The edge values, including 0 and all ones, must read back unchanged, so the setter neither
    // clamps nor rejects.
    for (uint32_t value : {0u, 1u, 65536u, 0xFFFFFFFFu}) {
        reinterpret_cast<SetThrottle>(table[25])(client.fettle, value);
        EXPECT_EQ(reinterpret_cast<GetThrottle>(table[29])(client.fettle), value);
    }
    const uint32_t before = client.results->RefCount();
    // Compared with the interface pointer rather than the recording object, since the getter
    // returns the interface and its address may differ from the derived object's.
    EXPECT_EQ(reinterpret_cast<GetSink>(table[9])(client.fettle),
        static_cast<IOEComponentAsyncResultSink*>(client.results));
    EXPECT_EQ(reinterpret_cast<GetSink>(table[10])(client.fettle),
        static_cast<IOEComponentEventSink*>(client.events));
    EXPECT_EQ(client.results->RefCount(), before) << "the getters add no reference";
    // PatchProduct and PatchDatFiles in their places refuse without a
    // check; RevertFilePatches finds nothing to revert.
    using NoArgs = HRESULT (*)(IFettle*);
    EXPECT_EQ(reinterpret_cast<NoArgs>(table[12])(client.fettle), E_UNEXPECTED);
    EXPECT_EQ(reinterpret_cast<NoArgs>(table[14])(client.fettle), E_UNEXPECTED);
    EXPECT_EQ(reinterpret_cast<NoArgs>(table[16])(client.fettle), S_FALSE);
    using IsNeeded = uint32_t (*)(IFettle*);
    // A freshly made client reports 0 from this slot.
    EXPECT_EQ(reinterpret_cast<IsNeeded>(table[23])(client.fettle), 0u);
}

TEST_F(FettleContract, TheFolderSettersCheckTheFolderAndLeaveNothingBehind)
{
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);

    // A missing folder: asked of the system, nothing made (a setter runs
    // before the check has vetted the folders).
    EXPECT_EQ(client->SetTempDirectory(u"t/a/b"), S_OK);
    EXPECT_FALSE(fs::exists(m_dir / "t"));

    // Backslashes separate, ".." is resolved in the text.
    EXPECT_EQ(client->SetTempDirectory(u"u\\a\\..\\b"), S_OK);
    EXPECT_FALSE(fs::exists(m_dir / "u"));
    EXPECT_FALSE(fs::exists(m_dir / "u/a"));
    EXPECT_FALSE(fs::exists(m_dir / "u/b"));
    // No file or folder anywhere under the case folder has a backslash in its name, so backslashes
    // were never kept as name characters.
    for (const auto& entry : fs::recursive_directory_iterator(m_dir))
        EXPECT_EQ(entry.path().filename().string().find('\\'), std::string::npos) << entry.path();

    // An existing file is no folder; an existing folder takes a probe file,
    // which goes again.
    WriteText(m_dir / "plain", "x");
    // A path naming a regular file is refused with E_FAIL.
    EXPECT_EQ(client->SetApplicationDirectory(u"plain"), E_FAIL);
    fs::create_directories(m_dir / "install");
    // Member function pointers let the same existing folder go through all four setters; after
    // each one the folder must be empty again.
    for (auto setter : {&IFettle::SetApplicationDirectory, &IFettle::SetForwardDirectory,
             &IFettle::SetTempDirectory, &IFettle::SetBackupDirectory}) {
        EXPECT_EQ((client.fettle->*setter)(u"install"), S_OK);
        EXPECT_TRUE(fs::is_empty(m_dir / "install"));
    }
    // The absolute form of the same folder is accepted as well.
    const std::u16string absolute = (m_dir / "install").u16string();
    EXPECT_EQ(client->SetBackupDirectory(absolute.c_str()), S_OK);
    EXPECT_TRUE(fs::is_empty(m_dir / "install"));

    // A folder that cannot be made: its parent is a file.
    EXPECT_NE(client->SetForwardDirectory(u"plain/below"), S_OK);
    EXPECT_FALSE(fs::exists(m_dir / "plain/below"));
    // Null and empty paths are refused with E_INVALIDARG before any file system work.
    EXPECT_EQ(client->SetTempDirectory(nullptr), E_INVALIDARG);
    EXPECT_EQ(client->SetTempDirectory(u""), E_INVALIDARG);
}

// Proxy settings from ./launcher.ini, seen at the operator's recording proxy.
class FettleProxy : public FettleContract {
protected:
    // The space in the user and the colon in the password are characters that proxy credential
    // encoding must carry intact; in HTTP Basic a colon separates user from password.
    static constexpr const char* kUser = "pat ch";
    static constexpr const char* kPassword = "se:cret-Pw0rd";

    // The operator acts as both the recording proxy and the patch server; with credentials it
    // demands them from every proxied request.
    void StartOperator(bool withCredentials)
    {
        const std::string proxy = withCredentials
            ? std::string(R"({"user": ")") + kUser + R"(", "password": ")" + kPassword + R"("})"
            : std::string("{}");
        m_operator = std::make_unique<TestOperator>(
            R"({"proxy": )" + proxy + R"(, "routes": [)" + PatchServerRoute() + "]}");
    }
    // Connects to a host name that only the proxy can serve.
    HRESULT ConnectThroughProxy(FettleTestHost::Client& client)
    {
        const HRESULT hr = client->Connect("patch.invalid", 8080);
        EXPECT_EQ(hr, OEC_S_ASYNCCALLPENDING);
        return hr;
    }
    // The proxy address is the operator's own port on loopback.
    std::string Proxy() const { return "127.0.0.1:" + std::to_string(m_operator->Port()); }

    std::unique_ptr<TestOperator> m_operator;
};

TEST_F(FettleProxy, ANamedProxyInLowerCaseCarriesTheConnection)
{
    StartOperator(false);
    // "proxy" in lower case must select the named proxy, so the value is matched without regard to
    // case.
    WriteLauncherIni("HttpProxyAccess=proxy\r\nHttpProxy=" + Proxy() + "\r\n");
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    ConnectThroughProxy(client);
    ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return ConnectionResultArrived(client); }));
    EXPECT_EQ(ConnectionResult(client), S_OK);
    const auto journal = m_operator->Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[0].method, "POST");
    // The journal records the host and port asked for through the proxy and the absolute URL form
    // that a proxied request carries.
    EXPECT_EQ(journal[0].proxy, "patch.invalid:8080");
    EXPECT_EQ(journal[0].target, "http://patch.invalid:8080/stateless2");
    // The empty angle brackets show that no bypass list was configured.
    EXPECT_NE(NewLog().find("Configuring proxy: <" + Proxy() + "> with bypass <>"), std::string::npos);
}

TEST_F(FettleProxy, ProxyCredentialsReachTheProxyAndThePasswordNoFile)
{
    StartOperator(true);
    WriteLauncherIni("HttpProxyAccess=Proxy\r\nHttpProxy=" + Proxy() +
        "\r\nHttpProxyAuthenticate=yes\r\nHttpProxyUsername=" + kUser + "\r\nHttpProxyPassword=" + kPassword +
        "\r\n");
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    ConnectThroughProxy(client);
    ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return ConnectionResultArrived(client); }));
    EXPECT_EQ(ConnectionResult(client), S_OK);
    // Status 200 on the first request shows the credentials were accepted at once, with no 407
    // round.
    EXPECT_EQ(m_operator->Journal().at(0).status, 200);
    EXPECT_NE(
        NewLog().find(std::string("Proxy authentication with user: <") + kUser + ">"), std::string::npos);
    // Every regular file in the log's folder is searched, not only the log itself.
    for (const auto& entry : fs::recursive_directory_iterator(FettleEnvironment::LogPath().parent_path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(ReadAll(entry.path()).find(kPassword), std::string::npos) << entry.path();
        }
    }
}

// The password is wrong, so the operator answers each proxied POST with 407.
TEST_F(FettleProxy, AWrongProxyPasswordFailsTheConnection)
{
    StartOperator(true);
    WriteLauncherIni("HttpProxyAccess=Proxy\r\nHttpProxy=" + Proxy() + "\r\nHttpProxyAuthenticate=true\r\n" +
        "HttpProxyUsername=" + kUser + "\r\nHttpProxyPassword=wrong\r\n");
    // The fake clock must be installed before the client is made; builds without the hook skip the
    // case.
    if (!m_host->InstallFakeTime())
        GTEST_SKIP() << "built without test hooks";
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    ConnectThroughProxy(client);
    // Each refusal is posted again 5 s later; the third one fails the
    // connection. The fake clock jumps over the waits.
    for (size_t posts = 1; posts <= 3; ++posts) {
        // Waits for the post with this number; the short pump lets the refusal be processed and
        // the retry be scheduled, and the 5.5 s jump passes the wait. Trace: post 1, jump, post 2,
        // jump, post 3, jump, then the failure is delivered.
        ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return Posts(*m_operator) >= posts; }));
        FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(100));
        m_host->Time().AdvanceSeconds(5.5);
    }
    ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return ConnectionResultArrived(client); }));
    EXPECT_EQ(ConnectionResult(client), OEC_E_CONNECTIONFAILED);
    // Every recorded request, retries included, must have been refused.
    for (const OperatorRequest& request : m_operator->Journal())
        EXPECT_EQ(request.status, 407);
}

TEST_F(FettleProxy, DirectIgnoresTheEnvironmentAndPreconfigUsesIt)
{
    StartOperator(false);
    // http_proxy points at the operator, while the ini's HttpProxy names some other address; a
    // request that reaches the operator as a proxy therefore came by way of the environment.
    const ScopedVariable proxy("http_proxy", "http://" + Proxy());
    struct Case {
        const char* access;
        const char* host; // what Connect names
        bool proxied;
        const char* logged; // nullptr: none of the proxy lines
    };
    const Case cases[] = {
        {"Direct", "127.0.0.1", false, "Configuring direct HTTP connection."},
        {"Preconfig", "patch.invalid", true, "preconfigured proxy settings."},
        {"PRECONFIG", "patch.invalid", true, "preconfigured proxy settings."},
        {"Automatic", "patch.invalid", true, nullptr},
        {"", "patch.invalid", true, nullptr},
    };
    // The operator and its journal persist across iterations, so each iteration reads only the
    // journal entries and log text added after its own start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        WriteLauncherIni(std::string("HttpProxyAccess=") + c.access + "\r\nHttpProxy=10.1.2.3:9\r\n");
        const size_t before = m_operator->Journal().size();
        const std::string logBefore = NewLog();
        FettleTestHost::Client client = m_host->MakeClient();
        ASSERT_NE(client.fettle, nullptr);
        // Proxied cases name an address that only the proxy can serve and use port 8080; the
        // direct case connects to the operator's real port.
        const uint32_t port = c.proxied ? 8080 : m_operator->Port();
        ASSERT_EQ(client->Connect(c.host, port), OEC_S_ASYNCCALLPENDING);
        ASSERT_TRUE(
            FettleTestHost::PumpUntil(client.fettle, [&] { return ConnectionResultArrived(client); }));
        EXPECT_EQ(ConnectionResult(client), S_OK);
        const auto journal = m_operator->Journal();
        ASSERT_GT(journal.size(), before);
        // The first request of this iteration: proxied cases must show the host and port asked
        // for, the direct case an empty proxy field.
        EXPECT_EQ(journal[before].proxy, c.proxied ? std::string(c.host) + ":8080" : "");
        const std::string logged = NewLog().substr(logBefore.size());
        for (const char* line :
            {"Configuring direct HTTP connection.", "preconfigured proxy settings.", "Configuring proxy:"}) {
            // Exactly the one expected line may appear; Automatic and an empty value must log none
            // of the three, and "PRECONFIG" shows the value is matched without regard to case.
            const bool expected = c.logged && std::string(c.logged) == line;
            EXPECT_EQ(logged.find(line) != std::string::npos, expected) << line;
        }
    }
}

// The ini asks for a direct connection, so a request that reaches the operator as a proxy, with
// credentials it accepts, shows the setters' values won for this Connect.
TEST_F(FettleProxy, SetProxyAndItsCredentialsReplaceTheIniValuesForTheNextConnect)
{
    StartOperator(true);
    WriteLauncherIni("HttpProxyAccess=Direct\r\n");
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    const std::string proxyText = Proxy();
    // Widened one char at a time, which is exact because the address, user and password are all
    // ASCII.
    const std::u16string proxy(proxyText.begin(), proxyText.end());
    const std::u16string user(kUser, kUser + std::char_traits<char>::length(kUser));
    const std::u16string password(kPassword, kPassword + std::char_traits<char>::length(kPassword));
    EXPECT_EQ(client->SetProxy(3, proxy.c_str(), u""), S_OK);
    EXPECT_EQ(client->SetProxyCredentials(user.c_str(), password.c_str()), S_OK);
    ConnectThroughProxy(client);
    ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return ConnectionResultArrived(client); }));
    EXPECT_EQ(ConnectionResult(client), S_OK);
    EXPECT_EQ(m_operator->Journal().at(0).proxy, "patch.invalid:8080");
    // Neither the ini nor the setters may bring the password into the log.
    EXPECT_EQ(NewLog().find(kPassword), std::string::npos);
}

class FettleConnection : public FettleContract {
protected:
    void StartOperator(const std::string& actions = "[]")
    {
        // Only the patch server route, with no proxy.
        m_operator = std::make_unique<TestOperator>(R"({"routes": [)" + PatchServerRoute(actions) + "]}");
    }
    // Counts journal entries whose decoded reply has a non-null certificate; entries with no
    // decoded body are skipped.
    size_t Certificates() const
    {
        size_t issued = 0;
        for (const OperatorRequest& request : m_operator->Journal()) {
            const testsupport::JsonValue* reply =
                request.decoded.IsNull() ? nullptr : request.decoded.Find("reply");
            if (reply && reply->Find("certificate") && !(*reply)["certificate"].IsNull())
                ++issued;
        }
        return issued;
    }
    std::unique_ptr<TestOperator> m_operator;
};

TEST_F(FettleConnection, ResultsArriveOnlyInsideUseTimeOnTheCallingThread)
{
    StartOperator();
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    // Connect returns at once with the pending code; the result comes only later, through pumping.
    ASSERT_EQ(client->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
    EXPECT_NE(NewLog().find("Connecting to patchserver at 127.0.0.1:" + std::to_string(m_operator->Port())),
        std::string::npos);

    // A host that does not pump receives nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // 200 ms of waiting without pumping delivers nothing, even though the operator may have
    // answered long before.
    EXPECT_EQ(client.results->CallCount(), 0u);

    ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return ConnectionResultArrived(client); }));
    const auto calls = client.results->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].result, S_OK);
    // The one result is delivered on the pumping thread itself.
    EXPECT_EQ(calls[0].thread, gettid());
    EXPECT_EQ(client.events->CallCount(), 0u);

    EXPECT_EQ(client->Disconnect(), S_OK);
    EXPECT_EQ(client.results->CallsNamed("OnDisconnectionResult").size(), 1u) << "inside Disconnect";
    // Shutdown still succeeds after Disconnect.
    EXPECT_EQ(client->Shutdown(), S_OK);
}

TEST_F(FettleConnection, APortOfAllOnesTakesTheSettingsPort)
{
    StartOperator();
    {
        // No settings file anywhere: nothing to connect to, and no result.
        FettleTestHost::Client client = m_host->MakeClient();
        ASSERT_NE(client.fettle, nullptr);
        // With the settings port asked for but no settings file found, Connect fails
        // synchronously, no result is delivered, and the operator never sees a request.
        EXPECT_EQ(client->Connect("127.0.0.1", 0xFFFFFFFFu), OEC_E_BADNETWORKCONFIGURATION);
        FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(100));
        EXPECT_EQ(client.results->CallCount(), 0u);
        EXPECT_TRUE(m_operator->Journal().empty());
    }
    const fs::path ini = m_dir / "elsewhere" / "online.ini";
    fs::create_directories(ini.parent_path());
    // The settings file sits away from the case folder; the COREONLINEINI variable points the
    // library at it for the second client.
    WriteText(ini, "[Fettle]\r\nserverport=" + std::to_string(m_operator->Port()) + "\r\n");
    const ScopedVariable redirect("COREONLINEINI", ini.string());
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    ASSERT_EQ(client->Connect("127.0.0.1", 0xFFFFFFFFu), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return ConnectionResultArrived(client); }));
    EXPECT_EQ(ConnectionResult(client), S_OK);
}

// The first client is released in the middle of its Connect; the two clients that follow must each
// still get a result of their own while their Connects run side by side.
TEST_F(FettleConnection, AClientReleasedWithoutShutdownLeavesTheNextOneFreeToConnect)
{
    StartOperator();
    {
        FettleTestHost::Client first = m_host->MakeClient();
        ASSERT_NE(first.fettle, nullptr);
        ASSERT_EQ(first->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
        first.ReleaseClient(); // the launcher's retry: no Shutdown, no pump
    }
    FettleTestHost::Client second = m_host->MakeClient();
    FettleTestHost::Client third = m_host->MakeClient();
    ASSERT_NE(second.fettle, nullptr);
    ASSERT_NE(third.fettle, nullptr);
    ASSERT_EQ(second->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
    ASSERT_EQ(third->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
    // Both clients are pumped together until both results are in.
    ASSERT_TRUE(FettleTestHost::PumpUntil({second.fettle, third.fettle},
        [&] { return ConnectionResultArrived(second) && ConnectionResultArrived(third); }));
    EXPECT_EQ(ConnectionResult(second), S_OK);
    EXPECT_EQ(ConnectionResult(third), S_OK);
    EXPECT_GE(Certificates(), 2u);
    std::set<std::string> tokens;
    for (const OperatorRequest& request : m_operator->Journal()) {
        if (!request.decoded.IsNull() && request.decoded.Find("reply"))
            tokens.insert(request.decoded["reply"]["certificate"]["token"].AsString());
    }
    EXPECT_GE(tokens.size(), 2u) << "each client has a session of its own";
}

TEST_F(FettleConnection, TheRepostWaitsForTheFakeClock)
{
    // The operator answers the first request with 500 once, so the connection needs exactly one
    // repost.
    StartOperator(R"([{"on": "initial", "status": 500, "times": 1}])");
    if (!m_host->InstallFakeTime())
        GTEST_SKIP() << "built without test hooks";
    // Wall time for the whole case must stay below 1 s, which holds only if the 5 s wait is taken
    // on the fake clock.
    const auto start = std::chrono::steady_clock::now();
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    ASSERT_EQ(client->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return Posts(*m_operator) >= 1; }));
    // The failure arrives; without the clock moving nothing is posted again.
    FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(150));
    EXPECT_EQ(Posts(*m_operator), 1u);
    // Trace: 4.9 s keeps one post; adding 0.2 s makes 5.1 s, past the wait, so the repost goes
    // out, succeeds, and the count becomes 2.
    m_host->Time().AdvanceSeconds(4.9);
    FettleTestHost::PumpFor({client.fettle}, std::chrono::milliseconds(50));
    EXPECT_EQ(Posts(*m_operator), 1u) << "posted again before 5 s of the fake clock";
    m_host->Time().AdvanceSeconds(0.2);
    ASSERT_TRUE(FettleTestHost::PumpUntil(client.fettle, [&] { return ConnectionResultArrived(client); }));
    EXPECT_EQ(Posts(*m_operator), 2u);
    EXPECT_EQ(ConnectionResult(client), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The sink answering fewer interfaces changes how many references Initialize keeps and whether it
// logs a failed cast, but in both cases the connection result is still delivered and releasing the
// client returns the count to 1.
TEST_F(FettleConnection, TheResultSinkMayAnswerLessThanItsOwnId)
{
    StartOperator();
    struct Case {
        const char* name;
        SinkAnswers answers;
        bool castFailureLogged;
        uint32_t clientReferences; // what Initialize takes on the result sink
    };
    const Case cases[] = {
        {"only the base interface", SinkAnswers::BaseOnly, false, 3},
        {"only IUnknown", SinkAnswers::UnknownOnly, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logBefore = NewLog();
        FettleTestHost::Client client = m_host->MakeClient(c.answers);
        ASSERT_NE(client.fettle, nullptr);
        // The references the client takes on the result sink depend on what the sink answers: 3
        // with the base interface, only 1 with IUnknown alone.
        EXPECT_EQ(client.results->RefCount(), 1u + c.clientReferences);
        EXPECT_EQ(
            NewLog().substr(logBefore.size()).find("Failed casting the result sink") != std::string::npos,
            c.castFailureLogged);
        ASSERT_EQ(client->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
        ASSERT_TRUE(
            FettleTestHost::PumpUntil(client.fettle, [&] { return ConnectionResultArrived(client); }));
        EXPECT_EQ(ConnectionResult(client), S_OK);
        client.ReleaseClient();
        EXPECT_EQ(client.results->RefCount(), 1u);
    }
}

TEST_F(FettleConnection, TheCredentialsSettersChooseWhatConnectPresents)
{
    StartOperator();
    struct Case {
        const char* name;
        // Each case may call one setter; the authenticator kind and name in the first recorded
        // request are compared with the table.
        std::function<HRESULT(IFettle*)> set; // nullptr: none set
        int64_t kind;
        const char* presentedName; // nullptr: a GUID's text
    };
    const Case cases[] = {
        {"none set", nullptr, 0x40000002, "none"},
        {"name and password", [](IFettle* f) { return f->SetCredentials(u"player", "pa55-w0rd"); },
            0x40000002, "player"},
        {"name only", [](IFettle* f) { return f->SetCredentials(u"player", ""); }, 1, "player"},
        {"anonymous", [](IFettle* f) { return f->SetAnonymousCredentials(); }, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = m_operator->Journal().size();
        FettleTestHost::Client client = m_host->MakeClient();
        ASSERT_NE(client.fettle, nullptr);
        // A null or empty name is refused before each case's own setter runs, and the refusal
        // leaves the later choice unaffected.
        EXPECT_EQ(client->SetCredentials(nullptr, "x"), E_INVALIDARG);
        EXPECT_EQ(client->SetCredentials(u"", "x"), E_INVALIDARG);
        if (c.set) {
            ASSERT_EQ(c.set(client.fettle), S_OK);
        }
        ASSERT_EQ(client->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
        ASSERT_TRUE(
            FettleTestHost::PumpUntil(client.fettle, [&] { return ConnectionResultArrived(client); }));
        EXPECT_EQ(ConnectionResult(client), S_OK);
        const auto journal = m_operator->Journal();
        ASSERT_GT(journal.size(), before);
        const testsupport::JsonValue& auth = journal[before].decoded["authenticator"];
        EXPECT_EQ(auth["kind"].AsInt(), c.kind);
        if (c.presentedName) {
            EXPECT_EQ(auth["name"].AsString(), c.presentedName);
        } else {
            // The 36 characters with a dash at index 8 match a GUID's 8-4-4-4-12 text form.
            EXPECT_EQ(auth["name"].AsString().size(), 36u) << auth["name"].AsString();
            EXPECT_EQ(auth["name"].AsString()[8], '-');
        }
    }
    // Checked once after all cases, so the password from the second case never reached the log.
    EXPECT_EQ(NewLog().find("pa55-w0rd"), std::string::npos);
}

TEST_F(FettleContract, TheLogIsTheAppDataFolderFettleLog)
{
    FettleTestHost::Client client = m_host->MakeClient();
    ASSERT_NE(client.fettle, nullptr);
    // The log file exists as soon as a client has been made; no launcher.ini is written in this
    // case.
    EXPECT_TRUE(fs::is_regular_file(FettleEnvironment::LogPath()));
    EXPECT_NE(NewLog().find("preconfigured proxy settings."), std::string::npos);
}

// Runs the helper program with the library path, a mode and a path; a nonzero exit fails the case,
// and the output is returned for an exact comparison.
std::string RunChild(const std::string& mode, const fs::path& path)
{
    const testsupport::ProcessResult run =
        testsupport::RunProcess({ELD_FETTLE_CHILD, fettle_test::LibraryPath().string(), mode, path.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    return run.output;
}

TEST_F(FettleContract, AFailedLogStartFailsTheCallAndIsTriedAgain)
{
    const fs::path notAFolder = m_dir / "data-home";
    // A file sits where the data folder should be, so the log cannot start there.
    WriteText(notAFolder, "a file where the folder should be");
    // Run as root the folder is looked at name by name (the player's
    // environment may have been kept), and the refusal names it.
    const std::string refused = geteuid() == 0
        ? "Refusing the log folder <" + (notAFolder / "Eldavorn").string() + ">: it is not a folder.\n"
        : std::string();
    // The first call reports E_FAIL's code and a second call S_OK, so a failed log start is not
    // remembered as final.
    EXPECT_EQ(RunChild("logger", notAFolder),
        refused + "Logger init failed\nfirst 0x80004005\nsecond 0x00000000\nlog yes\n");
}

TEST_F(FettleContract, CreateFettleLeavesTheCallersFloatingPointTrapsAlone)
{
    fs::create_directories(m_dir / "data");
    // The helper prints the result of CreateFettle and the floating-point state it checks
    // afterwards; the whole output must match.
    EXPECT_EQ(RunChild("fpu", m_dir / "data"), "result 0x00000000\nexcepts 0\ninf yes\n");
}

TEST_F(FettleContract, TheLibraryExportsItsEntryPointsOnly)
{
    // Lists only the dynamic symbols the library defines; each output line ends with the symbol's
    // name.
    const testsupport::ProcessResult nm =
        testsupport::RunProcess({"/usr/bin/nm", "-D", "--defined-only", fettle_test::LibraryPath().string()});
    ASSERT_EQ(nm.exitStatus, 0);
    std::set<std::string> defined;
    std::istringstream lines(nm.output);
    std::string line;
    while (std::getline(lines, line)) {
        // The name is the text after the last space; a line with no space gives npos + 1, which is
        // 0, so the whole line is taken.
        const std::string name = line.substr(line.rfind(' ') + 1);
        // Names the linker and the sanitizer runtimes make.
        if (name == "_init" || name == "_fini" || name == "_edata" || name == "_end" ||
            name == "__bss_start" || name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0 ||
            name.rfind("__sanitizer", 0) == 0 || name.rfind("__tsan", 0) == 0)
            continue;
        defined.insert(name);
    }
    std::set<std::string> expected{"CreateFettle", "Patch", "PatchW"};
    // The time hook export is expected only when the host found it in this build.
    if (m_host->TimeSourceFunction())
        expected.insert("FettleTestSetTimeSource");
    EXPECT_EQ(defined, expected);
}

// The file of the crash handler's report semaphore of process pid under its
// name choice, as ReportSemaphore::FileFor makes it (the library's own core
// copy is the one that counts, and none is linked here; the sweep of a name
// of ours below shows that the two agree).
std::string SemaphoreFile(pid_t pid, int choice)
{
    // Choice 0 has no suffix and choice n adds ".n", so pid 42 with choice 2 gives a name ending
    // in "PID:42.2"; the "sem." prefix is how glibc names a named semaphore's file in /dev/shm.
    return "/dev/shm/sem.Corvane_Debug_PID:" + std::to_string(pid) +
        (choice > 0 ? "." + std::to_string(choice) : std::string());
}

// The library's first CreateFettle in a process opens the crash handler's
// report semaphore under the process's names in /dev/shm and sweeps dead
// processes' names. Another local user may plant anything there first: a
// FIFO once kept the first CreateFettle from ever returning. Each kind of
// plant, at every name of the host's own id (planted in its process just
// before exec, which keeps the id) or at the first only, and at a dead
// process's names: the call returns S_OK at once and the host ends, and every
// plant stays as it was. With its first name taken the library makes its
// semaphore under the next and sweeps: a name of ours that a killed process
// left goes, so the call did look at these names.
TEST(FettleStart, PlantsInDevShmNeitherHoldTheFirstCreateFettleNorAreTouched)
{
    // The lambda's return value is passed to JudgePrivateRun, which decides the outcome of the
    // whole case.
    const int result = testsupport::InPrivateShm(false, [] {
        constexpr uid_t kOtherUser = testsupport::kPlanter;
        const std::string& ours = testsupport::kOursInShm;
        const std::string& oursText = testsupport::kOursText;
        // The time limit for each helper run is chosen by RoundsForBuild, either 10 or 30 s.
        const auto limit = std::chrono::seconds(testsupport::RoundsForBuild(10, 30));
        const pid_t dead = testsupport::DeadPid();
        // A name under another process id, treated as one left by a process that was killed and
        // kept only for the sweep check.
        const std::string leftByTheKilled = SemaphoreFile(dead + 1, 0);
        // Every name choice, or just choice 0, for the given pid.
        const auto ownNames = [](pid_t pid, bool everyName) {
            std::vector<std::string> names;
            for (int choice = 0; choice < (everyName ? ReportSemaphore::kNameChoices : 1); ++choice)
                names.push_back(SemaphoreFile(pid, choice));
            return names;
        };
        // The dead process's first two names are planted in every round as well.
        const std::vector<std::string> deadsNames = {SemaphoreFile(dead, 0), SemaphoreFile(dead, 1)};
        int round = 0;
        for (const testsupport::Plant plant : testsupport::kEveryPlant) {
            for (const bool everyName : {false, true}) {
                SCOPED_TRACE(std::string(testsupport::PlantName(plant)) +
                    (everyName ? " at every name" : " at the first name"));
                // /dev/shm is emptied each round so that no file from an earlier round's helper is
                // seen.
                for (const auto& entry : fs::directory_iterator("/dev/shm"))
                    fs::remove_all(entry.path());
                WriteText(ours, oursText);
                WriteText(leftByTheKilled, "");
                // Each round gets a data folder of its own, numbered by the round counter.
                const fs::path data = FettleEnvironment::Root() / ("planted-" + std::to_string(round++));
                fs::create_directories(data);
                testsupport::ProcessSetup setup;
                setup.inChild = [&] {
                    // getpid() here is the helper's own pid, so the planted names are the ones the
                    // library will try.
                    std::vector<std::string> names = ownNames(getpid(), everyName);
                    names.insert(names.end(), deadsNames.begin(), deadsNames.end());
                    return testsupport::PlantAs(kOtherUser, plant, names, ours);
                };
                // The "fpu" mode is reused only to get one first CreateFettle and its printed
                // result; the run is stopped at the time limit.
                const testsupport::ProcessResult run = testsupport::RunProcess(
                    {ELD_FETTLE_CHILD, fettle_test::LibraryPath().string(), "fpu", data.string()}, setup, {},
                    limit);
                EXPECT_FALSE(run.timedOut) << "the first CreateFettle waited on a plant";
                EXPECT_EQ(run.exitStatus, 0) << "(120: the plants could not be made) " << run.output;
                EXPECT_EQ(run.output.rfind("result 0x00000000\n", 0), 0u) << run.output;
                // The same names, rebuilt from the helper's pid, are the ones checked afterwards.
                std::vector<std::string> planted = ownNames(run.pid, everyName);
                planted.insert(planted.end(), deadsNames.begin(), deadsNames.end());
                // The last argument is true only in the rounds where just the first name was
                // planted, the only rounds in which a later name is free.
                testsupport::ExpectPlantsKeptAndNothingLeft(
                    plant, kOtherUser, planted, ours, oursText, leftByTheKilled, !everyName);
            }
        }
        return 0;
    });
    testsupport::JudgePrivateRun(result);
}

} // namespace
