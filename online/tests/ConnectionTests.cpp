// The stateless connection and the component framework against the test
// operator's patch server on loopback, with the test key pair: a test
// component connects, sends an echo message, renews its certificate, reposts
// failed requests and fails the way the connection must; the test clock
// drives reposts, renewals and request time-outs, so nothing waits for them.

#include "OnlineTestSupport.h"
#include "RouterTestSupport.h"

#include "online/COEComponent.h"
#include "online/COEMessageFactoryRegistry.h"
#include "online/COERequestMessage.h"
#include "online/COEResponseMessage.h"
#include "online/PatchServerKey.h"
#include "online/ResultCodes.h"
#include "online/ServiceEngineChannel.h"

#include "corelib/ArchiveFields.h"

#include "testsupport/TestOperator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using online_test::LogCapture;
using online_test::TempDir;
using online_test::TestClock;
using testsupport::JsonValue;
using testsupport::OperatorRequest;
using testsupport::TestOperator;

namespace {

// The component's own service id and the id its messages go to. The echo test checks that the
// server sees kRemote's two parts as the message's "service" pair.
constexpr OEServiceId kLocal{402, 0x06000000};
constexpr OEServiceId kRemote{401, 0x06000000};
constexpr uint32_t kComponentId = 0x0f000000; // response mask 0x2f100000
// Both types must match the scenario's "messages" map in PatchServerScenario and the factory
// registration below. Otherwise the server would not answer an echo, or its reply could not be
// built.
constexpr uint32_t kEchoType = 0x2f000077;
constexpr uint32_t kEchoReplyType = 0x2f100077;

// The initial request's inner archive with the placeholder credentials, byte
// for byte: header word (table at 0x27), authenticator present, kind
// 0x40000002, flags 4, third 0, name "none", blob (packed "abcd"), empty
// payload, then the table: 2 entries, ("OEStatelessServer", 1), ('Core', 2).
constexpr const char* kInitialInnerHex = "27000080"
                                         "01"
                                         "02000040"
                                         "04000000"
                                         "00000000"
                                         "04"
                                         "6e006f006e006500"
                                         "05000000"
                                         "0461626364"
                                         "00000000"
                                         "02000000"
                                         "c21a6500"
                                         "01000000"
                                         "65726f43"
                                         "02000000";

// Declared ahead so that IEchoHandler::OnEcho can take an EchoResponse pointer before that class
// is defined.
class EchoResponse;

// {6B2D1E10-8F0C-4B43-9A52-3C2E7E1D5A01}: the test component's response handler.
constexpr IID IID_IEchoHandler = {
    0x6B2D1E10, 0x8F0C, 0x4B43, {0x9A, 0x52, 0x3C, 0x2E, 0x7E, 0x1D, 0x5A, 0x01}};
class IEchoHandler : public IUnknown {
public:
    virtual void OnEcho(EchoResponse* response) = 0;

protected:
    // Protected and non-virtual: holders give up a handler through Release and never delete it
    // through this interface.
    ~IEchoHandler() = default;
};

// The test's request: a number and a text after the context number.
class EchoRequest final : public COERequestMessage {
public:
    EchoRequest(uint32_t value, const char* text) : COERequestMessage(kEchoType), m_value(value), m_text(text)
    {
    }
    // The base class writes its own fields (the context number) first, then the value and the text
    // follow in the order the server decodes them. The result is false if the base fails or the
    // archive reports an error.
    bool SerializeFields(CArchive& archive) override
    {
        if (!COERequestMessage::SerializeFields(archive))
            return false;
        ArchiveU32(m_value, archive);
        ArchiveString(m_text, archive);
        return !archive.HasError();
    }

private:
    uint32_t m_value;
    CoreString m_text;
};

// The reply: context number, result, then the request's fields echoed.
class EchoResponse final : public COEResponseMessage {
public:
    EchoResponse() : COEResponseMessage(kEchoReplyType) { }
    // Read in the same order as EchoRequest writes its fields, since the server echoes them back
    // after the response's own fields.
    bool SerializeFields(CArchive& archive) override
    {
        if (!COEResponseMessage::SerializeFields(archive))
            return false;
        ArchiveU32(value, archive);
        ArchiveString(text, archive);
        return !archive.HasError();
    }
    // Finds the component's handler through the tracker it was delivered to.
    HRESULT Dispatch(OECallResult* callResult) override
    {
        // A reply with no call result, or with no target to deliver to, fails with E_POINTER and
        // reaches no handler.
        if (!callResult || !callResult->Target())
            return E_POINTER;
        void* handler = nullptr;
        // The target is the request tracker, which passes the question on to its component, as
        // AnswersItsInterfaces checks. A successful query adds a reference, which the Release
        // after OnEcho gives back.
        const HRESULT hr = callResult->Target()->QueryInterface(IID_IEchoHandler, &handler);
        if (FAILED(hr))
            return hr;
        static_cast<IEchoHandler*>(handler)->OnEcho(this);
        static_cast<IEchoHandler*>(handler)->Release();
        return S_OK;
    }

    uint32_t value = 0;
    CoreString text;
};

// Registers a factory for kEchoReplyType at namespace scope, so a reply of that type is built as
// an EchoResponse and dispatched to its handler.
const bool g_registered = COEMessageFactoryRegistry::Instance().Register(
    kEchoReplyType, [] { return static_cast<COEMessage*>(new EchoResponse()); });

// A copy of one reply's fields, taken in OnEcho, so tests can check it after the response object
// is gone. localContext is the value given to SendEcho.
struct Echo {
    uint32_t context;
    HRESULT result;
    uint32_t value;
    std::string text;
    uintptr_t localContext;
};

// A sink of the host, counted but owned by the test.
template <typename Interface> class HostSink : public Interface {
public:
    // Answers no interface and clears out, so a host sink is only ever used through the pointer
    // the test hands to Initialize.
    HRESULT QueryInterface(const IID&, void** out) override
    {
        if (out)
            *out = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release only count and never delete, because the sinks are fixture members. refs
    // starts at 1 for the test's own hold, so a component holding the sink shows as 2.
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    uint32_t refs = 1;
};

class ResultSink final : public HostSink<IOEComponentAsyncResultSink> {
public:
    // Results are kept in order, so a test can compare the whole vector and see that exactly one
    // result came.
    void OnConnectionResult(HRESULT result) override { connections.push_back(result); }
    void OnDisconnectionResult() override { ++disconnections; }
    std::vector<HRESULT> connections;
    int disconnections = 0;
};

class EventSink final : public HostSink<IOEComponentEventSink> {
public:
    void OnNetworkDisconnected() override { ++networkDisconnected; }
    int networkDisconnected = 0;
};

// The component of the tests: the test public key (or another key), no
// proxy, and a handler for echo replies.
class TestComponent final : public COEComponent, public IEchoHandler {
public:
    // The fixture's clock is passed in, so a test that moves the clock controls reposts, renewals
    // and time-outs. The key is kept and served by GetServerPublicKey.
    TestComponent(CClock* clock, std::vector<uint8_t> key)
        : COEComponent(kLocal, kRemote, kComponentId, "test", u"Fettle", clock), m_key(std::move(key))
    {
    }

    // IEchoHandler and IUnknown are answered here with a reference added. IUnknown gives the
    // IOEComponent base, so that identity does not depend on the path taken. Everything else,
    // including a null out, goes to COEComponent, which AnswersItsInterfaces shows returns
    // E_POINTER for null.
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        if (out && iid == IID_IEchoHandler) {
            AddRef();
            *out = static_cast<IEchoHandler*>(this);
            return S_OK;
        }
        if (out && iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IOEComponent*>(this);
            return S_OK;
        }
        return COEComponent::QueryInterface(iid, out);
    }
    // Both bases resolve to COEComponent's count, so a reference taken through IEchoHandler is one
    // on the component.
    uint32_t AddRef() override { return COEComponent::AddRef(); }
    uint32_t Release() override { return COEComponent::Release(); }

    // No proxy and empty proxy settings, so posts go straight to the loopback server.
    uint32_t GetProxyAccessType() override { return CHttpClient::kProxyNone; }
    CoreWString GetProxy() override { return CoreWString(); }
    CoreWString GetProxyBypass() override { return CoreWString(); }
    CoreWString GetProxyUser() override { return CoreWString(); }
    CoreWString GetProxyPassword() override { return CoreWString(); }
    // The span points into m_key and stays valid as long as the component does.
    std::span<const uint8_t> GetServerPublicKey() override { return m_key; }

    void OnEcho(EchoResponse* response) override
    {
        echoes.push_back({response->GetContextNumber(), response->GetResult(), response->value,
            response->text.Data(), response->GetLocalContext()});
    }

    // The tracker's result is passed straight back. It is OEC_S_ASYNCCALLPENDING even when not
    // connected, in which case the failure arrives as a response instead.
    HRESULT SendEcho(uint32_t value, const char* text, uintptr_t localContext)
    {
        CountedPtr<EchoRequest> request = MakeCounted<EchoRequest>(value, text);
        return GetTracker()->SendRequest(request.Get(), localContext);
    }

    std::vector<Echo> echoes;

private:
    std::vector<uint8_t> m_key;
};

// A copy of the built-in public key, so a test can damage or cut its own copy.
std::vector<uint8_t> TestKey()
{
    const std::span<const uint8_t> key = patchServerPublicKey();
    return std::vector<uint8_t>(key.begin(), key.end());
}

// Points COREONLINEINI somewhere for one test and puts it back.
class IniRedirect {
public:
    // Saves any earlier value before overwriting, so the destructor can put it back.
    explicit IniRedirect(const std::string& path)
    {
        if (const char* old = std::getenv("COREONLINEINI"))
            m_old = old;
        setenv("COREONLINEINI", path.c_str(), 1);
    }
    // Restores the saved value, or removes the variable if there was none, so later tests see the
    // environment as before.
    ~IniRedirect()
    {
        if (m_old)
            setenv("COREONLINEINI", m_old->c_str(), 1);
        else
            unsetenv("COREONLINEINI");
    }

private:
    std::optional<std::string> m_old;
};

// A single route on /stateless2. extra is placed before "messages" and must end with ", ", like
// the certificate_lifetime and faults fragments the tests pass. actions must be a JSON array. The
// messages map answers an echo with the reply type, result 0 and the request's fields echoed.
std::string PatchServerScenario(const std::string& actions, const std::string& extra = "")
{
    return R"({"routes": [{"prefix": "/stateless2", "service": "patch_server", )" + extra +
        R"("messages": {"0x2f000077": {"type": "0x2f100077", "result": 0, "echo": true}},
          "actions": )" +
        actions + "}]}";
}

class ConnectionTest : public ::testing::Test {
protected:
    // A fresh test clock for each test, so no clock time carries over from one test to the next.
    void SetUp() override { m_clock = MakeCounted<TestClock>(); }
    // Releases whatever component a test left in m_component, then checks that the shared HTTP
    // client has no users left. Tests that release their own component set m_component to null
    // first, so it is not released twice.
    void TearDown() override
    {
        if (m_component)
            m_component->Release();
        m_component = nullptr;
        EXPECT_EQ(httpGlobalUsers(), 0u); // every component gave its client back
    }

    void StartOperator(const std::string& actions = "[]", const std::string& extra = "")
    {
        // Replacing the operator stops the previous server, so a loop can start a new scenario on
        // each pass.
        m_operator = std::make_unique<TestOperator>(PatchServerScenario(actions, extra));
    }

    // A new component, initialised without a settings file.
    TestComponent* MakeComponent(std::vector<uint8_t> key = TestKey())
    {
        // Initialize is given no settings file and no section. The fixture takes the reference
        // from new and gives it up in TearDown.
        auto* component = new TestComponent(m_clock.Get(), std::move(key));
        EXPECT_EQ(component->Initialize(&m_results, &m_events, nullptr, nullptr), S_OK);
        return component;
    }

    // Uses ASSERTs, which return only from this helper. A failure here shows up as a test failure,
    // but the caller goes on unless it checks.
    void Connect()
    {
        m_component = MakeComponent();
        ASSERT_EQ(m_component->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
        ASSERT_TRUE(PumpUntil([&] { return !m_results.connections.empty(); }));
        ASSERT_EQ(m_results.connections.back(), S_OK);
        ASSERT_TRUE(m_component->IsConnected());
    }

    // Connects m_component to a server that fails every post: the two
    // reposts come 5 s apart on the test clock, and the third failure ends
    // the attempt.
    void ConnectThroughThreeFailures()
    {
        // Needs m_component made and initialised beforehand. Each Posts call waits until the
        // failed reply has been handled, so the repost timer is running before the clock moves.
        // 5.1 s is just past the 5 s interval.
        ASSERT_EQ(m_component->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
        ASSERT_EQ(Posts(1).size(), 1u);
        m_clock->now += 5.1;
        ASSERT_EQ(Posts(2).size(), 2u);
        m_clock->now += 5.1;
        ASSERT_TRUE(PumpUntil([&] { return !m_results.connections.empty(); }));
        EXPECT_EQ(m_results.connections, (std::vector<HRESULT>{OEC_E_CONNECTIONFAILED}));
    }

    // Pumps the component until done() holds, for at most 10 s of real time.
    bool PumpUntil(const std::function<bool()>& done, IOEComponent* component = nullptr)
    {
        // done() is checked before each pump and again before waiting, so the loop never sleeps
        // once the condition holds. The 10 s deadline is real time and has nothing to do with the
        // test clock.
        component = component ? component : m_component;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Without a call to UseTime, nothing moves: replies are handled and timers fire only
            // inside it.
            component->UseTime();
            if (!done()) {
                // Waits on the shared client only while one exists, since none exists before the
                // first Initialize or after the last Release.
                if (CountedPtr<CHttpClient> http = getGlobalHttpClient())
                    http->Wait(10);
            }
        }
        return true;
    }
    // Pumps for a while and expects nothing to happen meanwhile.
    void PumpFor(std::chrono::milliseconds duration)
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            // Every pump must return S_OK, so this also checks that idle pumping raises no error.
            EXPECT_EQ(m_component->UseTime(), S_OK);
            if (CountedPtr<CHttpClient> http = getGlobalHttpClient())
                http->Wait(5);
        }
    }
    // The posts the server has seen, once it has seen count of them and the
    // last one's reply has been handled.
    std::vector<OperatorRequest> Posts(size_t count)
    {
        std::vector<OperatorRequest> seen;
        EXPECT_TRUE(PumpUntil([&] {
            seen = m_operator->Journal();
            // The journal is read again on each poll. The test moves on only once no request is
            // outstanding, so the last reply has been handled before the clock is moved.
            return seen.size() >= count && !m_component->IsRequestOutstanding();
        })) << "the server saw "
            << seen.size() << " posts, not " << count;
        return seen;
    }

    static bool Logged(const LogCapture& log, const std::string& text)
    {
        // A substring match on each captured line, so the text may be part of a longer log line.
        for (const auto& line : log.Lines()) {
            if (line.text.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Destroyed after TearDown has released the component, so the sinks and the clock outlive
    // every component that holds them.
    CountedPtr<TestClock> m_clock;
    std::unique_ptr<TestOperator> m_operator;
    ResultSink m_results;
    EventSink m_events;
    TestComponent* m_component = nullptr;
};

TEST_F(ConnectionTest, ConnectsWithThePlaceholderCredentialsEncryptedEndToEnd)
{
    LogCapture log;
    // The reply to the first request carries a message; it must not be read.
    StartOperator(R"([{"on": "initial", "out_of_band": "0x80004005"}])");
    Connect();
    EXPECT_EQ(m_results.connections, (std::vector<HRESULT>{S_OK}));
    EXPECT_EQ(m_component->GetState(), OEStatelessServer::kStateConnected);
    EXPECT_FALSE(Logged(log, "out of band"));

    const std::vector<OperatorRequest> journal = m_operator->Journal();
    ASSERT_EQ(journal.size(), 1u);
    const OperatorRequest& first = journal[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/stateless2");
    EXPECT_EQ(first.status, 200);
    // 233 bytes: header word (table at 213), crypto header, encrypted inner
    // archive, version table.
    ASSERT_EQ(first.body.size(), 233u);
    // 213 is 0xd5, written little-endian as the body's first word.
    EXPECT_EQ(first.body.substr(0, 4), std::string("\xd5\x00\x00\x80", 4));
    const JsonValue& decoded = first.decoded;
    ASSERT_EQ(decoded.Find("error"), nullptr) << decoded["error"].AsString();
    EXPECT_EQ(decoded["kind"].AsString(), "initial");
    EXPECT_EQ(decoded["cipher"].AsString(), "3des");
    // 3DES takes a 24-byte key, which is the key length expected here.
    EXPECT_EQ(decoded["wrapped_key_length"].AsInt(), 128);
    EXPECT_EQ(decoded["key_length"].AsInt(), 24);
    EXPECT_EQ(decoded["inner_hex"].AsString(), kInitialInnerHex);
    const JsonValue& auth = decoded["authenticator"];
    EXPECT_EQ(auth["kind"].AsInt(), 0x40000002);
    EXPECT_EQ(auth["flags"].AsInt(), 4);
    EXPECT_EQ(auth["name"].AsString(), "none");
    EXPECT_EQ(auth["blob_hex"].AsString(), "0461626364");
    EXPECT_EQ(decoded["payload_length"].AsInt(), 0);

    // The certificate's authenticator is presented from now on.
    CNetAuthenticator* presented = m_component->GetPresentedAuthenticator();
    ASSERT_NE(presented, nullptr);
    // Once connected, the presented authenticator is the certificate's, of kind 1, in place of the
    // placeholder kind 0x40000002 sent with the first request.
    EXPECT_EQ(presented->GetKind(), 1u);
    EXPECT_EQ(std::string(presented->GetName().ToNarrow().Data()),
        decoded["reply"]["certificate"]["token"].AsString());
    // The test clock has not moved since the connect, so the expiry is exactly the server's
    // lifetime past the wall time.
    EXPECT_EQ(m_component->GetCertificateExpiry(), m_component->WallTime() + 3600);
    EXPECT_EQ(m_component->Connect("127.0.0.1", m_operator->Port()), OEC_E_ALREADYCONNECTED);
}

TEST_F(ConnectionTest, AnEchoReachesTheTrackerAndTheHandlerWithTheCertificatePresented)
{
    StartOperator();
    Connect();
    // The local context 7 must come back unchanged in the reply, which is what links a reply to
    // its send.
    ASSERT_EQ(m_component->SendEcho(42, "hello", 7), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(PumpUntil([&] { return !m_component->echoes.empty(); }));
    const Echo& echo = m_component->echoes[0];
    EXPECT_EQ(echo.result, S_OK);
    EXPECT_EQ(echo.value, 42u);
    EXPECT_EQ(echo.text, "hello");
    EXPECT_EQ(echo.localContext, 7u);

    const std::vector<OperatorRequest> journal = m_operator->Journal();
    ASSERT_EQ(journal.size(), 2u);
    const JsonValue& message = journal[1].decoded;
    EXPECT_EQ(message["kind"].AsString(), "message");
    EXPECT_EQ(message["authenticator"]["kind"].AsInt(), 1);
    EXPECT_EQ(message["authenticator"]["name"].AsString(),
        journal[0].decoded["reply"]["certificate"]["token"].AsString());
    EXPECT_EQ(message["message"]["type"].AsInt(), kEchoType);
    EXPECT_EQ(message["message"]["service"][0].AsInt(), 401);
    EXPECT_EQ(message["message"]["service"][1].AsInt(), 0x06000000);
    EXPECT_EQ(static_cast<uint32_t>(message["message"]["context"].AsInt()), echo.context);
    // u32 42, then "hello" as a packed narrow string.
    EXPECT_EQ(message["message"]["fields_hex"].AsString(), "2a0000000568656c6c6f");
    // A fresh session key for every post.
    EXPECT_NE(message["key_id"].AsString(), journal[0].decoded["key_id"].AsString());
}

TEST_F(ConnectionTest, ASecondSendWaitsForTheFirstReply)
{
    StartOperator();
    Connect();
    ASSERT_EQ(m_component->SendEcho(1, "one", 1), OEC_S_ASYNCCALLPENDING);
    EXPECT_TRUE(m_component->echoes.empty());
    // The first reply has not been handled yet, so this send must wait for it before posting.
    ASSERT_EQ(m_component->SendEcho(2, "two", 2), OEC_S_ASYNCCALLPENDING);
    // The second send pumped the connection until the first reply was in.
    ASSERT_EQ(m_component->echoes.size(), 1u);
    EXPECT_EQ(m_component->echoes[0].value, 1u);
    ASSERT_TRUE(PumpUntil([&] { return m_component->echoes.size() == 2; }));
    EXPECT_EQ(m_component->echoes[1].value, 2u);
}

// A clock that follows real time: a send that waits for its turn pumps the
// connection inside the call, where no test can move a test clock on.
class RealTimeClock final : public CClock {
public:
    // Seconds since the steady clock's epoch, as a double. Only differences matter to timers.
    double Now() override
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

// The first echo is held 3 s by the server; the second, sent 0.3 s later,
// waits inside its send for the first reply. Its 2 s time-out runs from its
// posting, not from the call: it is answered, while the first one times out.
TEST_F(ConnectionTest, ARequestWaitingForItsTurnIsTimedFromItsPosting)
{
    // The first post (the connect) is delayed 1 ms, and the second (the first echo) is held 3 s.
    StartOperator("[]", R"("faults": [{"delay_ms": 1, "times": 1, "comment": "the connect"},
                                      {"delay_ms": 3000, "times": 1, "comment": "the first echo"}], )");
    CountedPtr<RealTimeClock> clock = MakeCounted<RealTimeClock>();
    m_component = new TestComponent(clock.Get(), TestKey());
    ASSERT_EQ(m_component->Initialize(&m_results, &m_events, nullptr, nullptr), S_OK);
    ASSERT_EQ(m_component->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(PumpUntil([&] { return !m_results.connections.empty(); }));
    ASSERT_EQ(m_results.connections.back(), S_OK);
    // Set after connecting, so only the echoes are timed with 2 s.
    m_component->GetTracker()->SetRequestTimeout(2.0);

    ASSERT_EQ(m_component->SendEcho(1, "held", 1), OEC_S_ASYNCCALLPENDING);
    PumpFor(std::chrono::milliseconds(300));
    const auto second = std::chrono::steady_clock::now();
    // Had this send been timed from the call at about 0.3 s, it would have expired at about 2.3 s,
    // before the held reply returns at about 3 s and lets it be posted.
    ASSERT_EQ(m_component->SendEcho(2, "queued", 2), OEC_S_ASYNCCALLPENDING);
    // The send waited for the held reply; meanwhile only the first echo,
    // posted 2 s before, timed out.
    EXPECT_GE(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(2000));
    ASSERT_EQ(m_component->echoes.size(), 1u);
    EXPECT_EQ(m_component->echoes[0].localContext, 1u);
    EXPECT_EQ(m_component->echoes[0].result, OEC_E_CONNECTIONTIMEDOUT);

    ASSERT_TRUE(PumpUntil([&] { return m_component->echoes.size() == 2; }));
    EXPECT_EQ(m_component->echoes[1].localContext, 2u);
    EXPECT_EQ(m_component->echoes[1].result, S_OK);
    EXPECT_EQ(m_component->echoes[1].value, 2u);
    const std::vector<OperatorRequest> journal = Posts(3);
    ASSERT_EQ(journal.size(), 3u);
    // The echoed fields start with the value 2 as a little-endian u32.
    EXPECT_EQ(journal[2].decoded["message"]["fields_hex"].AsString().substr(0, 8), "02000000");
    EXPECT_TRUE(m_component->IsConnected());
}

// A reply holds a certificate and one message: one that declares more than
// that bound fails its POST before its body is kept (no memory is taken for
// it), like any transport error; one within the bound is read.
TEST_F(ConnectionTest, AReplyPastTheBoundFailsBeforeItIsKept)
{
    {
        LogCapture log;
        // The reply is padded to the bound itself, which counts as past it, so every connect post
        // fails.
        StartOperator(
            "[]", "\"faults\": [{\"pad\": " + std::to_string(OEStatelessServer::kMaxReplyBytes) + "}], ");
        m_component = MakeComponent();
        const CountedPtr<CHttpClient> http = getGlobalHttpClient();
        ASSERT_TRUE(http);
        // The number of body buffers the client has made so far. It must not change, because an
        // oversized reply is refused before a buffer is made for it.
        const uint64_t allocations = http->BodyAllocations();
        ASSERT_NO_FATAL_FAILURE(ConnectThroughThreeFailures());
        EXPECT_TRUE(Logged(log, "Error recieved 0x8007000e\n."));
        EXPECT_EQ(http->BodyAllocations(), allocations);
        m_component->Release();
        m_component = nullptr;
    }
    {
        // A reply of 2 MiB, past the game services' bound, is read and
        // connects (what follows the reply's own fields is not read). The
        // cap's exact edge is the HTTP client's, tested with it.
        LogCapture log;
        // Clears the first block's connection results so that the second block's checks see only
        // their own.
        m_results = ResultSink();
        StartOperator("[]", "\"faults\": [{\"pad\": " + std::to_string(2 * 1024 * 1024) + "}], ");
        m_component = MakeComponent();
        ASSERT_EQ(m_component->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
        ASSERT_TRUE(PumpUntil([&] { return !m_results.connections.empty(); }));
        EXPECT_EQ(m_results.connections, (std::vector<HRESULT>{S_OK}));
        EXPECT_FALSE(Logged(log, "Error"));
        EXPECT_EQ(m_operator->Journal().size(), 1u);
    }
}

TEST_F(ConnectionTest, AShortCertificateIsRenewed)
{
    // A 121 s lifetime puts the certificate just above the renewal point. The two clock steps
    // below bracket that point between 120.5 s and 119 s left.
    StartOperator("[]", R"("certificate_lifetime": 121, )");
    Connect();
    const std::string firstToken =
        m_operator->Journal()[0].decoded["reply"]["certificate"]["token"].AsString();
    m_clock->now += 0.5; // 120.5 s left: nothing yet
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(m_operator->Journal().size(), 1u);
    m_clock->now += 1.5; // 119 s left: renew
    const std::vector<OperatorRequest> journal = Posts(2);
    ASSERT_EQ(journal.size(), 2u);
    const JsonValue& renewal = journal[1].decoded;
    EXPECT_EQ(renewal["kind"].AsString(), "renewal");
    // The renewal is presented with the old certificate's token.
    EXPECT_EQ(renewal["authenticator"]["name"].AsString(), firstToken);
    EXPECT_EQ(renewal["payload_length"].AsInt(), 0);
    const std::string secondToken = renewal["reply"]["certificate"]["token"].AsString();
    EXPECT_EQ(
        std::string(m_component->GetPresentedAuthenticator()->GetName().ToNarrow().Data()), secondToken);
    // The new certificate has 121 s again: no renewal on every pump.
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(m_operator->Journal().size(), 2u);
    EXPECT_TRUE(m_component->IsConnected());
    EXPECT_EQ(m_events.networkDisconnected, 0);
}

TEST_F(ConnectionTest, TwoFailedPostsAreRepostedFiveSecondsApartThenConnect)
{
    StartOperator(R"([{"on": "initial", "status": 500, "times": 2}])");
    m_component = MakeComponent();
    ASSERT_EQ(m_component->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
    ASSERT_EQ(Posts(1).size(), 1u);
    // 4.9 s after the first failure, under the 5 s repost interval.
    m_clock->now += 4.9;
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(m_operator->Journal().size(), 1u); // not yet
    // Now 5.1 s after the first failure, past the interval.
    m_clock->now += 0.2;
    ASSERT_EQ(Posts(2).size(), 2u);
    // While reposting, the host hears nothing; only the final outcome is reported.
    EXPECT_TRUE(m_results.connections.empty());
    m_clock->now += 5.1;
    ASSERT_TRUE(PumpUntil([&] { return !m_results.connections.empty(); }));
    EXPECT_EQ(m_results.connections, (std::vector<HRESULT>{S_OK}));
    const std::vector<OperatorRequest> journal = m_operator->Journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].status, 500);
    EXPECT_EQ(journal[1].status, 500);
    EXPECT_EQ(journal[2].status, 200);
    // Reposts of the first request keep the placeholder credentials.
    for (const OperatorRequest& post : journal)
        EXPECT_EQ(post.decoded["authenticator"]["name"].AsString(), "none");
    // Every repost has a key of its own.
    EXPECT_NE(journal[0].decoded["key_id"].AsString(), journal[1].decoded["key_id"].AsString());
    EXPECT_NE(journal[1].decoded["key_id"].AsString(), journal[2].decoded["key_id"].AsString());
}

TEST_F(ConnectionTest, ThreeFailuresWhileConnectedDropTheConnectionAndFailThePendingRequest)
{
    LogCapture log;
    StartOperator(R"([{"on": "message", "status": 500, "times": 3}])");
    Connect();
    ASSERT_EQ(m_component->SendEcho(5, "lost", 9), OEC_S_ASYNCCALLPENDING);
    // The connect post plus the first failed message post.
    ASSERT_EQ(Posts(2).size(), 2u);
    m_clock->now += 5.1;
    ASSERT_EQ(Posts(3).size(), 3u);
    EXPECT_TRUE(m_component->echoes.empty());
    // Two failures are not enough: the connection stays up and no disconnect event has come yet.
    EXPECT_EQ(m_events.networkDisconnected, 0);
    m_clock->now += 5.1;
    ASSERT_EQ(Posts(4).size(), 4u);
    ASSERT_TRUE(PumpUntil([&] { return m_events.networkDisconnected > 0; }));
    EXPECT_EQ(m_events.networkDisconnected, 1);
    // 0x1f4 is 500, the status the scenario returns for each message post.
    EXPECT_TRUE(Logged(log, "Error recieved 0x800441f4\n."));
    EXPECT_TRUE(Logged(log, "Request failed."));
    EXPECT_FALSE(m_component->IsConnected());
    EXPECT_EQ(m_component->GetState(), OEStatelessServer::kStateNotConnected);
    // Dropping the connection also drops the certificate, so a new connection must start with the
    // placeholder credentials.
    EXPECT_FALSE(m_component->HasCertificate());
    ASSERT_EQ(m_component->echoes.size(), 1u);
    // The pending echo is failed with a response, not left waiting, and keeps its local context.
    EXPECT_EQ(m_component->echoes[0].result, OEC_E_NOTCONNECTED);
    EXPECT_EQ(m_component->echoes[0].localContext, 9u);
    // Sending now fails at once, with a response all the same.
    EXPECT_EQ(m_component->SendEcho(6, "after", 10), OEC_S_ASYNCCALLPENDING);
    ASSERT_EQ(m_component->echoes.size(), 2u);
    EXPECT_EQ(m_component->echoes[1].result, OEC_E_NOTCONNECTED);
}

TEST_F(ConnectionTest, UnreadableRepliesWhileConnectingFailTheConnection)
{
    struct Case {
        const char* action;
        const char* logged;
    };
    // Each case releases its component at the end of its pass, so TearDown finds m_component null.
    for (const Case& c : {
             Case{R"([{"on": "initial", "garbage": true}])", "Error de"},
             Case{R"([{"on": "initial", "no_certificate": true}])", "the server returned no certificate."},
         }) {
        SCOPED_TRACE(c.action);
        LogCapture log;
        m_results = ResultSink();
        StartOperator(c.action);
        m_component = MakeComponent();
        ASSERT_EQ(m_component->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
        ASSERT_TRUE(PumpUntil([&] { return !m_results.connections.empty(); }));
        EXPECT_EQ(m_results.connections, (std::vector<HRESULT>{OEC_E_CONNECTIONFAILED}));
        EXPECT_FALSE(m_component->IsConnected());
        // A failed connect attempt leaves the state at connecting, not at not-connected.
        EXPECT_EQ(m_component->GetState(), OEStatelessServer::kStateConnecting);
        EXPECT_TRUE(Logged(log, c.logged));
        m_component->Release();
        m_component = nullptr;
    }
}

TEST_F(ConnectionTest, ThreeFailedFirstPostsFailTheConnection)
{
    LogCapture log;
    StartOperator(R"([{"on": "initial", "empty_body": true}])");
    m_component = MakeComponent();
    ASSERT_NO_FATAL_FAILURE(ConnectThroughThreeFailures());
    // After the third failed post, no more posts come even when the clock moves well past the
    // repost interval.
    EXPECT_TRUE(Logged(log, "Error recieved 0x80004005\n.")); // an empty body
    EXPECT_EQ(m_component->GetState(), OEStatelessServer::kStateConnecting);
    EXPECT_EQ(m_operator->Journal().size(), 3u);
    m_clock->now += 10;
    PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(m_operator->Journal().size(), 3u); // no more posts
}

TEST_F(ConnectionTest, RepliesWithoutTheirMessageEndTheRequestAtTheTimeOut)
{
    LogCapture log;
    // A reply without the echo, a reply for another service id, and a reply carrying only an
    // out-of-band result.
    StartOperator(R"([{"on": "message", "no_message": true, "times": 1},
                      {"on": "message", "service_id": [999, 100663296], "times": 1},
                      {"on": "message", "out_of_band": 0, "times": 1}])");
    Connect();
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_EQ(m_component->SendEcho(i, "unanswered", i), OEC_S_ASYNCCALLPENDING);
    ASSERT_EQ(Posts(4).size(), 4u);
    EXPECT_TRUE(m_component->echoes.empty());
    // The out-of-band result is taken by the connection and logged.
    EXPECT_TRUE(Logged(log, "Received an out of band connection result - net status was 3"));
    // All three requests were posted at the same test-clock time, so they share one deadline. One
    // second before the default time-out, nothing has expired.
    m_clock->now += COERequestTracker::kDefaultRequestTimeout - 1;
    EXPECT_EQ(m_component->UseTime(), S_OK);
    EXPECT_TRUE(m_component->echoes.empty());
    // At exactly the time-out, all three expire in one pump.
    m_clock->now += 1;
    EXPECT_EQ(m_component->UseTime(), S_OK);
    ASSERT_EQ(m_component->echoes.size(), 3u);
    for (const Echo& echo : m_component->echoes)
        EXPECT_EQ(echo.result, OEC_E_CONNECTIONTIMEDOUT);
    EXPECT_TRUE(m_component->IsConnected()); // the connection itself is fine
}

TEST_F(ConnectionTest, DisconnectReportsInsideTheCallAndFailsPendingRequests)
{
    StartOperator(R"([{"on": "message", "no_message": true}])");
    Connect();
    ASSERT_EQ(m_component->SendEcho(1, "pending", 1), OEC_S_ASYNCCALLPENDING);
    ASSERT_EQ(Posts(2).size(), 2u);
    // The disconnection is reported inside Disconnect itself, and the pending echo is failed with
    // OEC_E_NOTCONNECTED before the call returns.
    EXPECT_EQ(m_component->Disconnect(), S_OK);
    EXPECT_EQ(m_results.disconnections, 1);
    EXPECT_FALSE(m_component->IsConnected());
    EXPECT_EQ(m_component->GetState(), OEStatelessServer::kStateNotConnected);
    EXPECT_EQ(m_component->GetPresentedAuthenticator(), nullptr);
    ASSERT_EQ(m_component->echoes.size(), 1u);
    EXPECT_EQ(m_component->echoes[0].result, OEC_E_NOTCONNECTED);
    // And it can connect again.
    ASSERT_EQ(m_component->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(PumpUntil([&] { return m_results.connections.size() == 2; }));
    EXPECT_EQ(m_results.connections.back(), S_OK);
}

TEST_F(ConnectionTest, NeedsAPortAndAHost)
{
    TempDir dir;
    // With the settings path pointing at an absent file, no settings can supply a host or port.
    IniRedirect redirect((dir.Path() / "absent.ini").string()); // no settings file anywhere
    m_component = MakeComponent();
    // Port 0 and 65536 fall outside the valid range, and an empty host is refused too. None of
    // these reaches the result sink.
    EXPECT_EQ(m_component->Connect("127.0.0.1", 0), OEC_E_BADNETWORKCONFIGURATION);
    EXPECT_EQ(m_component->Connect("127.0.0.1", 65536), OEC_E_BADNETWORKCONFIGURATION);
    EXPECT_EQ(m_component->Connect("", 80), OEC_E_BADNETWORKCONFIGURATION);
    EXPECT_EQ(m_component->GetState(), OEStatelessServer::kStateConnecting);
    EXPECT_TRUE(m_results.connections.empty());
    // Connect before Initialize.
    auto* bare = new TestComponent(m_clock.Get(), TestKey());
    // Connect on a component that was never initialised is refused before any address check.
    EXPECT_EQ(bare->Connect("127.0.0.1", 80), OEC_E_NOTINITIALIZED);
    bare->Release();
}

TEST_F(ConnectionTest, InitializeChecksTheSettingsFileAndSection)
{
    StartOperator();
    TempDir dir;
    const auto ini = dir.Path() / "coreonline.ini";
    const std::string text = "[Other]\nserverport=1\n[Fettle]\nserveraddress=127.0.0.1\nserverport=" +
        std::to_string(m_operator->Port()) + "\n";
    online_test::WriteFile(ini, std::vector<uint8_t>(text.begin(), text.end()));
    online_test::WriteFile(dir.Path() / "empty.ini", {});
    const CoreWString iniPath = CoreWString::FromCodePage(ini.c_str(), kCodePageUtf8);
    const CoreWString emptyPath =
        CoreWString::FromCodePage((dir.Path() / "empty.ini").c_str(), kCodePageUtf8);
    const CoreWString missing =
        CoreWString::FromCodePage((dir.Path() / "missing.ini").c_str(), kCodePageUtf8);
    LogCapture log;

    auto* component = new TestComponent(m_clock.Get(), TestKey());
    // A null result sink is refused first, before the settings file is even read.
    EXPECT_EQ(component->Initialize(nullptr, &m_events, iniPath.Data(), u"Fettle"), E_POINTER);
    EXPECT_EQ(component->Initialize(&m_results, &m_events, missing.Data(), u"Fettle"), OEC_E_INIFILENOTFOUND);
    EXPECT_TRUE(Logged(
        log, "The specified INI file [" + (dir.Path() / "missing.ini").string() + "] could not be read"));
    // An empty settings file counts as unreadable, the same as a missing one.
    EXPECT_EQ(
        component->Initialize(&m_results, &m_events, emptyPath.Data(), u"Fettle"), OEC_E_INIFILENOTFOUND);
    // Section names are matched case-sensitively, so "fettle" does not find the "[Fettle]"
    // section.
    EXPECT_EQ(
        component->Initialize(&m_results, &m_events, iniPath.Data(), u"fettle"), OEC_E_INISECTIONNOTFOUND);
    EXPECT_TRUE(Logged(log, "The specified INI section [fettle] could not be found in the file ["));
    // Failed attempts store no sinks and take no HTTP client, so a later successful Initialize
    // starts clean.
    EXPECT_EQ(component->GetResultSink(), nullptr); // nothing stored on failure
    EXPECT_EQ(httpGlobalUsers(), 0u);
    EXPECT_EQ(component->Initialize(&m_results, &m_events, iniPath.Data(), u"Fettle"), S_OK);
    EXPECT_EQ(component->GetResultSink(), &m_results);
    EXPECT_EQ(component->GetEventSink(), &m_events);
    EXPECT_EQ(m_results.refs, 2u); // the component holds one
    EXPECT_TRUE(Logged(log, "Using settings from INI file [" + ini.string() + "], section [Fettle]"));
    // Host and port from the settings.
    ASSERT_EQ(component->Connect(nullptr, 0), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(PumpUntil([&] { return !m_results.connections.empty(); }, component));
    EXPECT_EQ(m_results.connections.back(), S_OK);
    EXPECT_EQ(component->Shutdown(), S_OK);
    component->Release();
    // Shutdown and Release together give back the component's hold on the result sink.
    EXPECT_EQ(m_results.refs, 1u);

    // Without a file: the default settings file, found through COREONLINEINI.
    IniRedirect redirect(ini.string());
    component = new TestComponent(m_clock.Get(), TestKey());
    // With no file given, the path in COREONLINEINI is used. The redirect puts the variable back
    // when the test ends.
    EXPECT_EQ(component->Initialize(&m_results, &m_events, nullptr, u"Fettle"), S_OK);
    EXPECT_EQ(component->GetPort(), m_operator->Port());
    component->Release();
}

TEST_F(ConnectionTest, AKeyThatDoesNotImportFailsSetup)
{
    LogCapture log;
    StartOperator();
    std::vector<uint8_t> wrongTag = TestKey();
    wrongTag[0] ^= 0xff; // not a DER sequence
    std::vector<uint8_t> truncated = TestKey();
    truncated.resize(70);
    // Each key fails Initialize with E_FAIL, stores no sink and gives the HTTP client back.
    // Connect then reports that the component is not initialised.
    for (const std::vector<uint8_t>& key : {wrongTag, truncated, std::vector<uint8_t>{}}) {
        auto* component = new TestComponent(m_clock.Get(), key);
        EXPECT_EQ(component->Initialize(&m_results, &m_events, nullptr, nullptr), E_FAIL);
        EXPECT_EQ(component->GetResultSink(), nullptr);
        EXPECT_EQ(httpGlobalUsers(), 0u); // the HTTP client was given back
        EXPECT_EQ(component->Connect("127.0.0.1", m_operator->Port()), OEC_E_NOTINITIALIZED);
        component->Release();
    }
    EXPECT_TRUE(Logged(log, "Could not import public key"));
    EXPECT_TRUE(m_operator->Journal().empty()); // nothing was ever posted
}

TEST_F(ConnectionTest, ComponentsShareTheHttpClientAndCanBeMadeAgain)
{
    StartOperator();
    // The first component is released without Shutdown, as the launcher does.
    Connect();
    // Releasing the only component, without Shutdown, ends the shared client, so a later
    // Initialize must create a new one.
    m_component->Release();
    m_component = nullptr;
    EXPECT_EQ(httpGlobalUsers(), 0u);
    EXPECT_FALSE(getGlobalHttpClient());

    m_results = ResultSink();
    Connect();
    // A second one beside it.
    ResultSink otherResults;
    EventSink otherEvents;
    auto* other = new TestComponent(m_clock.Get(), TestKey());
    ASSERT_EQ(other->Initialize(&otherResults, &otherEvents, nullptr, nullptr), S_OK);
    // Both initialised components count as users of one shared client.
    EXPECT_EQ(httpGlobalUsers(), 1u); // one client for both
    ASSERT_EQ(other->Connect("127.0.0.1", m_operator->Port()), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(PumpUntil([&] { return !otherResults.connections.empty(); }, other));
    EXPECT_EQ(otherResults.connections.back(), S_OK);
    ASSERT_EQ(other->SendEcho(3, "other", 3), OEC_S_ASYNCCALLPENDING);
    // Released while its echo is outstanding; the reply later handled on the shared client must
    // not reach the freed component.
    other->Release(); // its reply must never reach it
    ASSERT_EQ(m_component->SendEcho(4, "mine", 4), OEC_S_ASYNCCALLPENDING);
    ASSERT_TRUE(PumpUntil([&] { return !m_component->echoes.empty(); }));
    EXPECT_EQ(m_component->echoes[0].value, 4u);
    EXPECT_EQ(httpGlobalUsers(), 1u);
}

// The other connection is made half a second of the shared clock later,
// and the export and import happen later still: both turn the clock's time
// into the same wall-clock second, so the expiry comes across exactly.
TEST_F(ConnectionTest, TheCertificateCanBeExportedAndImported)
{
    StartOperator();
    Connect();
    IOEBuffer* exported = nullptr;
    // A null out pointer is refused before anything is exported.
    EXPECT_EQ(m_component->ExportCertificate(nullptr), E_POINTER);
    const std::string token = m_operator->Journal()[0].decoded["reply"]["certificate"]["token"].AsString();

    m_clock->now += 0.5;
    auto* other = new TestComponent(m_clock.Get(), TestKey());
    m_clock->now += 0.6;
    ASSERT_EQ(m_component->ExportCertificate(&exported), S_OK);
    ASSERT_EQ(other->Initialize(&m_results, &m_events, nullptr, nullptr), S_OK);
    void* store = nullptr;
    ASSERT_EQ(other->QueryInterface(IID_IOECertificateStore, &store), S_OK);
    auto* certificates = static_cast<IOECertificateStore*>(store);
    const uint8_t cut[] = {2, 0, 0, 0}; // a header word and nothing else
    // A header word with nothing after it is refused, and the later full import still succeeds.
    EXPECT_EQ(certificates->ImportCertificate(cut, sizeof cut), E_FAIL);
    ASSERT_EQ(certificates->ImportCertificate(exported->GetData(), exported->GetSize()), S_OK);
    EXPECT_EQ(std::string(other->GetPresentedAuthenticator()->GetName().ToNarrow().Data()), token);
    // Both components turn the shared clock into the same wall-clock second, so the imported
    // expiry matches exactly.
    EXPECT_EQ(other->GetCertificateExpiry(), m_component->GetCertificateExpiry());
    certificates->Release();
    exported->Release();
    other->Release();
}

TEST_F(ConnectionTest, AnswersItsInterfaces)
{
    StartOperator();
    m_component = MakeComponent();
    struct Case {
        IID iid;
        bool answered;
    };
    for (const Case& c : {Case{IID_COERequestTracker, true}, Case{IID_OEService, true},
             Case{IID_OEObjectSelf, true}, Case{IID_OEServerBase, true}, Case{IID_IOECertificateStore, true},
             Case{IID_IEchoHandler, true}, Case{IID_IOEBuffer, false}}) {
        // out starts non-null, so a refused query is seen to set it to null.
        void* out = reinterpret_cast<void*>(1);
        const HRESULT hr = m_component->QueryInterface(c.iid, &out);
        EXPECT_EQ(hr, c.answered ? S_OK : E_NOINTERFACE);
        // The tracker's interfaces return the tracker itself with a reference on it, which is
        // released through the tracker. The other interfaces hold a reference on the component.
        if (c.iid == IID_COERequestTracker || c.iid == IID_OEService || c.iid == IID_OEObjectSelf) {
            EXPECT_EQ(out, m_component->GetTracker());
            m_component->GetTracker()->Release();
        } else if (SUCCEEDED(hr)) {
            m_component->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(m_component->QueryInterface(IID_IEchoHandler, nullptr), E_POINTER);
    // The tracker hands questions on to its component.
    void* handler = nullptr;
    // Asking the tracker for the echo handler reaches the component's QueryInterface, which is how
    // EchoResponse::Dispatch finds the handler.
    ASSERT_EQ(m_component->GetTracker()->QueryInterface(IID_IEchoHandler, &handler), S_OK);
    EXPECT_EQ(handler, static_cast<IEchoHandler*>(m_component));
    m_component->Release();

    EXPECT_EQ(serviceEngineChannel("GLS"), LogChannelId("ServiceEngine::GLS"));
    EXPECT_EQ(serviceEngineChannel("Patch"), LogChannelId("ServiceEngine::Patch"));
    EXPECT_EQ(serviceEngineChannel("Chat"), LogChannelId("ServiceEngine::Chat"));
    // Matching is case-sensitive, and unknown or null names go to the shared channel.
    EXPECT_EQ(serviceEngineChannel("patch"), LogChannelId("ServiceEngine::Shared"));
    EXPECT_EQ(serviceEngineChannel(nullptr), LogChannelId("ServiceEngine::Shared"));
}

TEST(NetAuthenticator, MakesTheClientCredentials)
{
    // A non-empty secret gives the secret kind with the blob flag set.
    CountedPtr<CNetAuthenticator> secret = CNetAuthenticator::FromCredentials(u"dummy", "abcde");
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->GetKind(), CNetAuthenticator::kKindSecret);
    EXPECT_EQ(secret->GetFlags(), CNetAuthenticator::kFlagBlob);
    EXPECT_EQ(online_test::ToHex(secret->GetBlob()), "056162636465");
    // An empty secret gives a name-only authenticator with no flags and no blob.
    CountedPtr<CNetAuthenticator> name = CNetAuthenticator::FromCredentials(u"dummy", "");
    EXPECT_EQ(name->GetKind(), CNetAuthenticator::kKindName);
    EXPECT_EQ(name->GetFlags(), 0u);
    EXPECT_TRUE(name->GetBlob().IsEmpty());
    CountedPtr<CNetAuthenticator> anonymous = CNetAuthenticator::Anonymous();
    const std::string text = anonymous->GetName().ToNarrow().Data();
    // An anonymous name is 36 characters, each an upper-case hex digit or a dash.
    ASSERT_EQ(text.size(), 36u);
    for (char c : text)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << text;
}

} // namespace
